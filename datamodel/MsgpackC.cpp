#include "datamodel/MsgpackC.h"

#include <cstring>
#include <iterator>
#include <limits>

namespace gardelin::MsgpackC {
namespace {

constexpr const char* kErrorTexts[] = {
    "",  // 0 has no text: ErrorText never says "No Error"
    "Specified string data length is too long (> 0xFFFFFFFF)",
    "Specified binary data length is too long (> 0xFFFFFFFF)",
    "Specified array length is too long (> 0xFFFFFFFF)",
    "Specified map length is too long (> 0xFFFFFFFF)",
    "Input value is too large",
    "Error writing fixed value",
    "Error reading type marker",
    "Error writing type marker",
    "Error reading packed data",
    "Error writing packed data",
    "Error reading ext type",
    "Error writing ext type",
    "Invalid type",
    "Error reading size",
    "Error writing size",
};

// Leaves the error in the context for ErrorText; the reader and writer log nothing, their
// callers do.
bool SetError(Context* context, Error error) {
    context->error = error;
    return false;
}

template <typename To, typename From>
To BitCast(From from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

// ---- Reading ------------------------------------------------------------------------------

// Reads a `width`-byte (1, 2, 4 or 8) big-endian number in one read of the callback.
bool ReadBigEndian(Context* context, unsigned width, uint64_t* value) {
    uint8_t bytes[8] = {};
    if (!context->read(context, bytes, width)) return false;
    uint64_t result = 0;
    for (unsigned i = 0; i < width; ++i) result = (result << 8) | bytes[i];
    *value = result;
    return true;
}

// The markers whose single byte is the whole header: fixnums, the short containers and
// strings. False for every other marker.
bool DecodeMarkerOnly(uint8_t marker, Object* result) {
    if (marker <= 0x7f) {
        result->type = PositiveFixnum;
        result->as.u8 = marker;
    } else if (marker <= 0x8f) {
        result->type = FixMap;
        result->as.size = marker & 0x0fu;
    } else if (marker <= 0x9f) {
        result->type = FixArray;
        result->as.size = marker & 0x0fu;
    } else if (marker <= 0xbf) {
        result->type = FixStr;
        result->as.size = marker & 0x1fu;
    } else if (marker >= 0xe0) {
        result->type = NegativeFixnum;
        result->as.s8 = static_cast<int8_t>(marker);
    } else {
        return false;
    }
    return true;
}

// What follows a marker of 0xc0-0xdf.
enum class Form : uint8_t {
    Invalid,   // 0xc1, never valid
    Nil,       // nothing
    Boolean,   // nothing: the marker is the value
    Binary,    // a `width`-byte length
    Ext,       // a `width`-byte length, then the extension type
    Float,     // the 4-byte IEEE value
    Double,    // the 8-byte IEEE value
    Unsigned,  // a `width`-byte number
    Signed,    // a `width`-byte two's-complement number
    FixExt,    // the extension type; `width` is the payload size
    Counted,   // a `width`-byte string length or element count
};

struct MarkerForm {
    Form form;
    uint8_t type;  // ObjectType
    uint8_t width;
};

// Indexed by marker - 0xc0.
constexpr MarkerForm kMarkerForms[32] = {
    {Form::Nil, Nil, 0},              // 0xc0
    {Form::Invalid, Nil, 0},          // 0xc1
    {Form::Boolean, Boolean, 0},      // 0xc2
    {Form::Boolean, Boolean, 0},      // 0xc3
    {Form::Binary, Bin8, 1},          // 0xc4
    {Form::Binary, Bin16, 2},         // 0xc5
    {Form::Binary, Bin32, 4},         // 0xc6
    {Form::Ext, Ext8, 1},             // 0xc7
    {Form::Ext, Ext16, 2},            // 0xc8
    {Form::Ext, Ext32, 4},            // 0xc9
    {Form::Float, Float, 4},          // 0xca
    {Form::Double, Double, 8},        // 0xcb
    {Form::Unsigned, Uint8, 1},       // 0xcc
    {Form::Unsigned, Uint16, 2},      // 0xcd
    {Form::Unsigned, Uint32, 4},      // 0xce
    {Form::Unsigned, Uint64, 8},      // 0xcf
    {Form::Signed, Int8, 1},          // 0xd0
    {Form::Signed, Int16, 2},         // 0xd1
    {Form::Signed, Int32, 4},         // 0xd2
    {Form::Signed, Int64, 8},         // 0xd3
    {Form::FixExt, FixExt1, 1},       // 0xd4
    {Form::FixExt, FixExt2, 2},       // 0xd5
    {Form::FixExt, FixExt4, 4},       // 0xd6
    {Form::FixExt, FixExt8, 8},       // 0xd7
    {Form::FixExt, FixExt16, 16},     // 0xd8
    {Form::Counted, Str8, 1},         // 0xd9
    {Form::Counted, Str16, 2},        // 0xda
    {Form::Counted, Str32, 4},        // 0xdb
    {Form::Counted, Array16, 2},      // 0xdc
    {Form::Counted, Array32, 4},      // 0xdd
    {Form::Counted, Map16, 2},        // 0xde
    {Form::Counted, Map32, 4},        // 0xdf
};

// The extension type byte that follows an extension's marker or length.
bool ReadExtType(Context* context, int8_t* type) {
    uint8_t byte = 0;
    if (!context->read(context, &byte, 1)) return SetError(context, ExtTypeReading);
    *type = static_cast<int8_t>(byte);
    return true;
}

void StoreUnsigned(unsigned width, uint64_t value, Object* result) {
    switch (width) {
        case 1: result->as.u8 = static_cast<uint8_t>(value); break;
        case 2: result->as.u16 = static_cast<uint16_t>(value); break;
        case 4: result->as.u32 = static_cast<uint32_t>(value); break;
        default: result->as.u64 = value; break;
    }
}

void StoreSigned(unsigned width, uint64_t value, Object* result) {
    switch (width) {
        case 1: result->as.s8 = static_cast<int8_t>(static_cast<uint8_t>(value)); break;
        case 2: result->as.s16 = static_cast<int16_t>(static_cast<uint16_t>(value)); break;
        case 4: result->as.s32 = static_cast<int32_t>(static_cast<uint32_t>(value)); break;
        default: result->as.s64 = static_cast<int64_t>(value); break;
    }
}

// Reads what follows a marker of 0xc0-0xdf. A length before a payload that the caller reads
// (binary, extension) fails as a length; the numbers, string lengths and element counts
// fail as data.
bool ReadAfterMarker(Context* context, uint8_t marker, Object* result) {
    const MarkerForm& form = kMarkerForms[marker - 0xc0u];
    result->type = form.type;
    uint64_t value = 0;
    switch (form.form) {
        case Form::Invalid: return SetError(context, InvalidType);
        case Form::Nil: return true;
        case Form::Boolean: result->as.boolean = marker == 0xc3; return true;
        case Form::Binary:
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, LengthReading);
            result->as.size = static_cast<uint32_t>(value);
            return true;
        case Form::Ext: {
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, LengthReading);
            int8_t type = 0;
            if (!ReadExtType(context, &type)) return false;
            result->as.ext = ExtHeader{type, static_cast<uint32_t>(value)};
            return true;
        }
        case Form::Float:
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, DataReading);
            result->as.flt = BitCast<float>(static_cast<uint32_t>(value));
            return true;
        case Form::Double:
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, DataReading);
            result->as.dbl = BitCast<double>(value);
            return true;
        case Form::Unsigned:
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, DataReading);
            StoreUnsigned(form.width, value, result);
            return true;
        case Form::Signed:
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, DataReading);
            StoreSigned(form.width, value, result);
            return true;
        case Form::FixExt: {
            int8_t type = 0;
            if (!ReadExtType(context, &type)) return false;
            result->as.ext = ExtHeader{type, form.width};
            return true;
        }
        case Form::Counted:
            if (!ReadBigEndian(context, form.width, &value)) return SetError(context, DataReading);
            result->as.size = static_cast<uint32_t>(value);
            return true;
    }
    return SetError(context, InvalidType);
}

// ---- Writing ------------------------------------------------------------------------------

template <typename T>
void StoreBigEndian(uint8_t* out, T value) {
    for (size_t i = sizeof(T); i > 0; --i) {
        out[i - 1] = static_cast<uint8_t>(value & 0xff);
        if constexpr (sizeof(T) > 1) value = static_cast<T>(value >> 8);
    }
}

// Every write must report every byte written; a short write is a failure.
bool WriteAll(Context* context, const void* source, size_t count) {
    return context->write != nullptr && context->write(context, source, count) == count;
}

// The first byte of a value: `error` is the code to leave when the write fails (6 when
// the byte is the whole value, 8 when it is a marker followed by more bytes).
bool WriteMarker(Context* context, uint8_t marker, Error error) {
    if (!WriteAll(context, &marker, 1)) return SetError(context, error);
    return true;
}

// A marker followed by a big-endian number; the number's write failure is `sizeError`.
template <typename T>
bool WriteMarkerAndNumber(Context* context, uint8_t marker, T value, Error sizeError) {
    if (!WriteMarker(context, marker, TypeMarkerWriting)) return false;
    uint8_t bytes[sizeof(T)];
    StoreBigEndian(bytes, value);
    if (!WriteAll(context, bytes, sizeof(T))) return SetError(context, sizeError);
    return true;
}

bool WritePayload(Context* context, const void* data, size_t length) {
    if (length == 0) return true;
    if (data == nullptr || !WriteAll(context, data, length)) return SetError(context, DataWriting);
    return true;
}

}  // namespace

void Init(Context* context, void* buffer, ReadCallback read, WriteCallback write) {
    if (context == nullptr) return;
    context->error = NoError;
    context->buffer = buffer;
    context->read = read;
    context->write = write;
}

bool ReadObject(Context* context, Object* object) {
    if (context == nullptr) return false;
    if (context->read == nullptr) return SetError(context, TypeMarkerReading);
    if (object == nullptr) return SetError(context, InvalidType);

    uint8_t marker = 0;
    if (!context->read(context, &marker, 1)) return SetError(context, TypeMarkerReading);

    // Built aside so that a failed read leaves the caller's object as it was.
    Object result;
    if (!DecodeMarkerOnly(marker, &result) && !ReadAfterMarker(context, marker, &result)) return false;
    *object = result;
    return true;
}

const char* ErrorText(const Context* context) {
    if (context == nullptr || context->error >= std::size(kErrorTexts)) return "";
    return kErrorTexts[context->error];
}

bool WritePositiveFixnum(Context* context, uint8_t value) {
    if (context == nullptr) return false;
    if (value > 0x7f) return SetError(context, InputValueTooLarge);
    return WriteMarker(context, value, FixedValueWriting);
}

bool WriteNegativeFixnum(Context* context, int8_t value) {
    if (context == nullptr) return false;
    if (value < -32 || value >= 0) return SetError(context, InputValueTooLarge);
    return WriteMarker(context, static_cast<uint8_t>(value), FixedValueWriting);
}

bool WriteFixArray(Context* context, uint8_t count) {
    if (context == nullptr) return false;
    if (count > 15) return SetError(context, InputValueTooLarge);
    return WriteMarker(context, static_cast<uint8_t>(0x90 | count), FixedValueWriting);
}

bool WriteFixMap(Context* context, uint8_t count) {
    if (context == nullptr) return false;
    if (count > 15) return SetError(context, InputValueTooLarge);
    return WriteMarker(context, static_cast<uint8_t>(0x80 | count), FixedValueWriting);
}

bool WriteFixStr(Context* context, const void* data, uint8_t length) {
    if (context == nullptr) return false;
    if (length > 31) return SetError(context, InputValueTooLarge);
    if (!WriteMarker(context, static_cast<uint8_t>(0xa0 | length), FixedValueWriting)) return false;
    return WritePayload(context, data, length);
}

bool WriteArray(Context* context, size_t count) {
    if (context == nullptr) return false;
    if (count <= 15) return WriteFixArray(context, static_cast<uint8_t>(count));
    if (count <= 0xffff)
        return WriteMarkerAndNumber(context, 0xdc, static_cast<uint16_t>(count), LengthWriting);
    if (count <= 0xffffffff) {
        return WriteMarkerAndNumber(context, 0xdd, static_cast<uint32_t>(count), LengthWriting);
    }
    return SetError(context, ArrayLengthTooLong);
}

bool WriteMap(Context* context, size_t count) {
    if (context == nullptr) return false;
    if (count <= 15) return WriteFixMap(context, static_cast<uint8_t>(count));
    if (count <= 0xffff)
        return WriteMarkerAndNumber(context, 0xde, static_cast<uint16_t>(count), LengthWriting);
    if (count <= 0xffffffff) {
        return WriteMarkerAndNumber(context, 0xdf, static_cast<uint32_t>(count), LengthWriting);
    }
    return SetError(context, MapLengthTooLong);
}

bool WriteStr(Context* context, const void* data, size_t length) {
    if (context == nullptr) return false;
    if (length <= 31) return WriteFixStr(context, data, static_cast<uint8_t>(length));
    bool ok = false;
    if (length <= 0xff) {
        ok = WriteMarkerAndNumber(context, 0xd9, static_cast<uint8_t>(length), LengthWriting);
    } else if (length <= 0xffff) {
        ok = WriteMarkerAndNumber(context, 0xda, static_cast<uint16_t>(length), LengthWriting);
    } else if (length <= 0xffffffff) {
        ok = WriteMarkerAndNumber(context, 0xdb, static_cast<uint32_t>(length), LengthWriting);
    } else {
        return SetError(context, StrDataLengthTooLong);
    }
    return ok && WritePayload(context, data, length);
}

bool WriteBin(Context* context, const void* data, size_t length) {
    if (context == nullptr) return false;
    bool ok = false;
    if (length <= 0xff) {
        ok = WriteMarkerAndNumber(context, 0xc4, static_cast<uint8_t>(length), LengthWriting);
    } else if (length <= 0xffff) {
        ok = WriteMarkerAndNumber(context, 0xc5, static_cast<uint16_t>(length), LengthWriting);
    } else if (length <= 0xffffffff) {
        ok = WriteMarkerAndNumber(context, 0xc6, static_cast<uint32_t>(length), LengthWriting);
    } else {
        return SetError(context, BinDataLengthTooLong);
    }
    return ok && WritePayload(context, data, length);
}

bool WriteUinteger(Context* context, uint64_t value) {
    if (context == nullptr) return false;
    if (value <= 0x7f) return WritePositiveFixnum(context, static_cast<uint8_t>(value));
    if (value <= 0xff) return WriteMarkerAndNumber(context, 0xcc, static_cast<uint8_t>(value), DataWriting);
    if (value <= 0xffff)
        return WriteMarkerAndNumber(context, 0xcd, static_cast<uint16_t>(value), DataWriting);
    if (value <= 0xffffffff) {
        return WriteMarkerAndNumber(context, 0xce, static_cast<uint32_t>(value), DataWriting);
    }
    return WriteMarkerAndNumber(context, 0xcf, value, DataWriting);
}

bool WriteInteger(Context* context, int64_t value) {
    if (context == nullptr) return false;
    if (value >= 0) return WriteUinteger(context, static_cast<uint64_t>(value));
    if (value >= -32) return WriteNegativeFixnum(context, static_cast<int8_t>(value));
    if (value >= std::numeric_limits<int8_t>::min()) {
        return WriteMarkerAndNumber(context, 0xd0, static_cast<uint8_t>(value), DataWriting);
    }
    if (value >= std::numeric_limits<int16_t>::min()) {
        return WriteMarkerAndNumber(context, 0xd1, static_cast<uint16_t>(value), DataWriting);
    }
    if (value >= std::numeric_limits<int32_t>::min()) {
        return WriteMarkerAndNumber(context, 0xd2, static_cast<uint32_t>(value), DataWriting);
    }
    return WriteMarkerAndNumber(context, 0xd3, static_cast<uint64_t>(value), DataWriting);
}

bool WriteDouble(Context* context, double value) {
    if (context == nullptr) return false;
    return WriteMarkerAndNumber(context, 0xcb, BitCast<uint64_t>(value), DataWriting);
}

bool WriteNil(Context* context) {
    if (context == nullptr) return false;
    return WriteMarker(context, 0xc0, TypeMarkerWriting);
}

bool WriteTrue(Context* context) {
    if (context == nullptr) return false;
    return WriteMarker(context, 0xc3, TypeMarkerWriting);
}

bool WriteFalse(Context* context) {
    if (context == nullptr) return false;
    return WriteMarker(context, 0xc2, TypeMarkerWriting);
}

bool IntegerValue(const Object& object, int64_t* value) {
    int64_t result = 0;
    switch (object.type) {
        case PositiveFixnum:
        case Uint8: result = object.as.u8; break;
        case Uint16: result = object.as.u16; break;
        case Uint32: result = object.as.u32; break;
        case Uint64: result = static_cast<int64_t>(object.as.u64); break;
        case NegativeFixnum:
        case Int8: result = object.as.s8; break;
        case Int16: result = object.as.s16; break;
        case Int32: result = object.as.s32; break;
        case Int64: result = object.as.s64; break;
        default: return false;
    }
    if (value != nullptr) *value = result;
    return true;
}

bool IsString(const Object& object) {
    return object.type == FixStr || object.type == Str8 || object.type == Str16 || object.type == Str32;
}

bool IsBinary(const Object& object) {
    return object.type == Bin8 || object.type == Bin16 || object.type == Bin32;
}

bool IsArray(const Object& object) {
    return object.type == FixArray || object.type == Array16 || object.type == Array32;
}

bool IsMap(const Object& object) {
    return object.type == FixMap || object.type == Map16 || object.type == Map32;
}

bool IsExt(const Object& object) {
    return (object.type >= Ext8 && object.type <= Ext32) ||
           (object.type >= FixExt1 && object.type <= FixExt16);
}

}  // namespace gardelin::MsgpackC
