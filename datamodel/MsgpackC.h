// MsgpackC: the agent's own MessagePack stream reader and writer.
//
// Plain functions over a Context that carries two callbacks, so the same code reads from
// and writes to any byte store (an owned read buffer, a Lua bridge, a socket). The reader
// handles one object header at a time: after a string, binary or extension header the
// caller reads or skips exactly the announced payload itself before the next ReadObject;
// after an array or map header the following objects are its elements (a map's entries
// as key, value, key, value, ...). The writer emits every value and container header in
// its shortest MessagePack form. All multi-byte numbers on the wire are big-endian.
//
// The reader never allocates and never recurses: a declared length is handed to the caller,
// who must check it against the bytes it really has before trusting it.
//
// Threading: a Context belongs to one thread; the functions keep no other state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gardelin::MsgpackC {

// The kind of object a marker byte announces (the first byte of every object).
enum ObjectType : uint8_t {
    PositiveFixnum = 0,  // 0x00-0x7f
    FixMap = 1,          // 0x80-0x8f
    FixArray = 2,        // 0x90-0x9f
    FixStr = 3,          // 0xa0-0xbf
    Nil = 4,             // 0xc0
    Boolean = 5,         // 0xc2, 0xc3
    Bin8 = 6,            // 0xc4
    Bin16 = 7,           // 0xc5
    Bin32 = 8,           // 0xc6
    Ext8 = 9,            // 0xc7
    Ext16 = 10,          // 0xc8
    Ext32 = 11,          // 0xc9
    Float = 12,          // 0xca
    Double = 13,         // 0xcb
    Uint8 = 14,          // 0xcc
    Uint16 = 15,         // 0xcd
    Uint32 = 16,         // 0xce
    Uint64 = 17,         // 0xcf
    Int8 = 18,           // 0xd0
    Int16 = 19,          // 0xd1
    Int32 = 20,          // 0xd2
    Int64 = 21,          // 0xd3
    FixExt1 = 22,        // 0xd4
    FixExt2 = 23,        // 0xd5
    FixExt4 = 24,        // 0xd6
    FixExt8 = 25,        // 0xd7
    FixExt16 = 26,       // 0xd8
    Str8 = 27,           // 0xd9
    Str16 = 28,          // 0xda
    Str32 = 29,          // 0xdb
    Array16 = 30,        // 0xdc
    Array32 = 31,        // 0xdd
    Map16 = 32,          // 0xde
    Map32 = 33,          // 0xdf
    NegativeFixnum = 34  // 0xe0-0xff
};

// The last error of a context (Context::error); ErrorText gives the texts.
enum Error : uint8_t {
    NoError = 0,
    StrDataLengthTooLong = 1,
    BinDataLengthTooLong = 2,
    ArrayLengthTooLong = 3,
    MapLengthTooLong = 4,
    InputValueTooLarge = 5,
    FixedValueWriting = 6,
    TypeMarkerReading = 7,
    TypeMarkerWriting = 8,
    DataReading = 9,
    DataWriting = 10,
    ExtTypeReading = 11,
    ExtTypeWriting = 12,
    InvalidType = 13,
    LengthReading = 14,
    LengthWriting = 15
};

struct Context;

// Copies exactly `count` bytes into `destination`, or fails.
using ReadCallback = bool (*)(Context* context, void* destination, size_t count);
// Writes `count` bytes and returns how many were written; anything short is a failure.
using WriteCallback = size_t (*)(Context* context, const void* source, size_t count);

struct Context {
    uint8_t error = NoError;  // the last error, NoError when none
    void* buffer = nullptr;   // the caller's store, handed to the callbacks unchanged
    ReadCallback read = nullptr;
    WriteCallback write = nullptr;
};

struct ExtHeader {
    int8_t type;
    uint32_t size;
};

// One object header. Which member of `as` holds the value depends on `type`:
// u8 (PositiveFixnum, Uint8), s8 (NegativeFixnum, Int8), u16/s16/u32/s32/u64/s64 for the
// wider integers, flt, dbl, boolean, size (the length or element count of strings,
// binaries, arrays and maps) and ext (every extension kind).
struct Object {
    uint8_t type = Nil;
    union {
        uint8_t u8;
        int8_t s8;
        uint16_t u16;
        int16_t s16;
        uint32_t u32;
        int32_t s32;
        uint64_t u64;
        int64_t s64;
        float flt;
        double dbl;
        bool boolean;
        uint32_t size;
        ExtHeader ext;
    } as{};
};

// Stores the buffer and callbacks and clears the error. Either callback may be null when
// only the other direction is used.
void Init(Context* context, void* buffer, ReadCallback read, WriteCallback write);

// Reads one marker and the header bytes that belong to it into `object`. False with
// `error` set on failure: 7 no marker (or no read callback), 13 the invalid marker 0xc1,
// 14 a truncated binary or extension size, 11 a missing ext type, 9 a truncated value,
// string length or container count.
bool ReadObject(Context* context, Object* object);

// The text of the context's error for codes 1 to 15; "" for 0, codes from 16 up and a
// null context.
const char* ErrorText(const Context* context);

// Container headers and strings take size_t lengths: a length beyond 0xFFFFFFFF is refused
// with the matching "too long" error before anything is written.
bool WriteArray(Context* context, size_t count);
bool WriteMap(Context* context, size_t count);
// A string header and its bytes (one write for the bytes, none when the length is 0).
bool WriteStr(Context* context, const void* data, size_t length);
// A binary header and its bytes.
bool WriteBin(Context* context, const void* data, size_t length);
// Integers in their shortest form.
bool WriteInteger(Context* context, int64_t value);
bool WriteUinteger(Context* context, uint64_t value);
bool WriteDouble(Context* context, double value);
bool WriteNil(Context* context);
bool WriteTrue(Context* context);
bool WriteFalse(Context* context);

// The single-byte forms; a value outside the form's range is refused with error 5 (the
// writers above never pass one).
bool WritePositiveFixnum(Context* context, uint8_t value);             // 0..127
bool WriteNegativeFixnum(Context* context, int8_t value);              // -32..-1
bool WriteFixArray(Context* context, uint8_t count);                   // 0..15
bool WriteFixMap(Context* context, uint8_t count);                     // 0..15
bool WriteFixStr(Context* context, const void* data, uint8_t length);  // 0..31

// Helpers for readers of objects.
// True for the eight integer kinds and their fixnums; the value then goes to `value`:
// signed kinds sign-extended, unsigned kinds zero-extended, uint64 as its bit pattern.
bool IntegerValue(const Object& object, int64_t* value);
bool IsString(const Object& object);
bool IsBinary(const Object& object);
bool IsArray(const Object& object);
bool IsMap(const Object& object);
bool IsExt(const Object& object);

}  // namespace gardelin::MsgpackC
