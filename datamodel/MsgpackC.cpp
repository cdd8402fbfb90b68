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

bool Fail(Context* context, Error error) {
    context->error = error;
    return false;
}

// Reads sizeof(T) big-endian bytes into an unsigned value of that width.
template <typename T>
bool ReadBigEndian(Context* context, T* value) {
    uint8_t bytes[sizeof(T)];
    if (!context->read(context, bytes, sizeof(T))) return false;
    T result = 0;
    for (uint8_t byte : bytes) result = static_cast<T>((result << 8) | byte);
    *value = result;
    return true;
}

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
    if (!WriteAll(context, &marker, 1)) return Fail(context, error);
    return true;
}

// A marker followed by a big-endian number; the number's write failure is `sizeError`.
template <typename T>
bool WriteMarkerAndNumber(Context* context, uint8_t marker, T value, Error sizeError) {
    if (!WriteMarker(context, marker, TypeMarkerWriting)) return false;
    uint8_t bytes[sizeof(T)];
    StoreBigEndian(bytes, value);
    if (!WriteAll(context, bytes, sizeof(T))) return Fail(context, sizeError);
    return true;
}

bool WritePayload(Context* context, const void* data, size_t length) {
    if (length == 0) return true;
    if (data == nullptr || !WriteAll(context, data, length)) return Fail(context, DataWriting);
    return true;
}

template <typename To, typename From>
To BitCast(From from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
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
    if (context->read == nullptr) return Fail(context, TypeMarkerReading);
    if (object == nullptr) return Fail(context, InvalidType);

    uint8_t marker = 0;
    if (!context->read(context, &marker, 1)) return Fail(context, TypeMarkerReading);

    Object result;
    if (marker <= 0x7f) {
        result.type = PositiveFixnum;
        result.as.u8 = marker;
    } else if (marker <= 0x8f) {
        result.type = FixMap;
        result.as.size = marker & 0x0fu;
    } else if (marker <= 0x9f) {
        result.type = FixArray;
        result.as.size = marker & 0x0fu;
    } else if (marker <= 0xbf) {
        result.type = FixStr;
        result.as.size = marker & 0x1fu;
    } else if (marker >= 0xe0) {
        result.type = NegativeFixnum;
        result.as.s8 = static_cast<int8_t>(marker);
    } else {
        switch (marker) {
            case 0xc0: result.type = Nil; break;
            case 0xc2:
            case 0xc3:
                result.type = Boolean;
                result.as.boolean = marker == 0xc3;
                break;
            case 0xc4:
            case 0xc5:
            case 0xc6: {
                result.type = static_cast<uint8_t>(Bin8 + (marker - 0xc4));
                bool ok = false;
                if (marker == 0xc4) {
                    uint8_t v = 0;
                    ok = ReadBigEndian(context, &v);
                    result.as.size = v;
                } else if (marker == 0xc5) {
                    uint16_t v = 0;
                    ok = ReadBigEndian(context, &v);
                    result.as.size = v;
                } else {
                    ok = ReadBigEndian(context, &result.as.size);
                }
                if (!ok) return Fail(context, LengthReading);
                break;
            }
            case 0xc7:
            case 0xc8:
            case 0xc9: {
                result.type = static_cast<uint8_t>(Ext8 + (marker - 0xc7));
                bool ok = false;
                uint32_t size = 0;
                if (marker == 0xc7) {
                    uint8_t v = 0;
                    ok = ReadBigEndian(context, &v);
                    size = v;
                } else if (marker == 0xc8) {
                    uint16_t v = 0;
                    ok = ReadBigEndian(context, &v);
                    size = v;
                } else {
                    ok = ReadBigEndian(context, &size);
                }
                if (!ok) return Fail(context, LengthReading);
                uint8_t extType = 0;
                if (!context->read(context, &extType, 1)) return Fail(context, ExtTypeReading);
                result.as.ext = ExtHeader{static_cast<int8_t>(extType), size};
                break;
            }
            case 0xca: {
                uint32_t bits = 0;
                if (!ReadBigEndian(context, &bits)) return Fail(context, DataReading);
                result.type = Float;
                result.as.flt = BitCast<float>(bits);
                break;
            }
            case 0xcb: {
                uint64_t bits = 0;
                if (!ReadBigEndian(context, &bits)) return Fail(context, DataReading);
                result.type = Double;
                result.as.dbl = BitCast<double>(bits);
                break;
            }
            case 0xcc:
                result.type = Uint8;
                if (!ReadBigEndian(context, &result.as.u8)) return Fail(context, DataReading);
                break;
            case 0xcd:
                result.type = Uint16;
                if (!ReadBigEndian(context, &result.as.u16)) return Fail(context, DataReading);
                break;
            case 0xce:
                result.type = Uint32;
                if (!ReadBigEndian(context, &result.as.u32)) return Fail(context, DataReading);
                break;
            case 0xcf:
                result.type = Uint64;
                if (!ReadBigEndian(context, &result.as.u64)) return Fail(context, DataReading);
                break;
            case 0xd0: {
                uint8_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = Int8;
                result.as.s8 = static_cast<int8_t>(v);
                break;
            }
            case 0xd1: {
                uint16_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = Int16;
                result.as.s16 = static_cast<int16_t>(v);
                break;
            }
            case 0xd2: {
                uint32_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = Int32;
                result.as.s32 = static_cast<int32_t>(v);
                break;
            }
            case 0xd3: {
                uint64_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = Int64;
                result.as.s64 = static_cast<int64_t>(v);
                break;
            }
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8: {
                const unsigned index = marker - 0xd4u;
                uint8_t extType = 0;
                if (!context->read(context, &extType, 1)) return Fail(context, ExtTypeReading);
                result.type = static_cast<uint8_t>(FixExt1 + index);
                result.as.ext = ExtHeader{static_cast<int8_t>(extType), 1u << index};
                break;
            }
            case 0xd9: {
                uint8_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = Str8;
                result.as.size = v;
                break;
            }
            case 0xda:
            case 0xdc:
            case 0xde: {
                uint16_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = marker == 0xda ? Str16 : marker == 0xdc ? Array16 : Map16;
                result.as.size = v;
                break;
            }
            case 0xdb:
            case 0xdd:
            case 0xdf: {
                uint32_t v = 0;
                if (!ReadBigEndian(context, &v)) return Fail(context, DataReading);
                result.type = marker == 0xdb ? Str32 : marker == 0xdd ? Array32 : Map32;
                result.as.size = v;
                break;
            }
            default:  // 0xc1 is never valid
                return Fail(context, InvalidType);
        }
    }
    *object = result;
    return true;
}

const char* ErrorText(const Context* context) {
    if (context == nullptr || context->error >= std::size(kErrorTexts)) return "";
    return kErrorTexts[context->error];
}

bool WritePositiveFixnum(Context* context, uint8_t value) {
    if (context == nullptr) return false;
    if (value > 0x7f) return Fail(context, InputValueTooLarge);
    return WriteMarker(context, value, FixedValueWriting);
}

bool WriteNegativeFixnum(Context* context, int8_t value) {
    if (context == nullptr) return false;
    if (value < -32 || value >= 0) return Fail(context, InputValueTooLarge);
    return WriteMarker(context, static_cast<uint8_t>(value), FixedValueWriting);
}

bool WriteFixArray(Context* context, uint8_t count) {
    if (context == nullptr) return false;
    if (count > 15) return Fail(context, InputValueTooLarge);
    return WriteMarker(context, static_cast<uint8_t>(0x90 | count), FixedValueWriting);
}

bool WriteFixMap(Context* context, uint8_t count) {
    if (context == nullptr) return false;
    if (count > 15) return Fail(context, InputValueTooLarge);
    return WriteMarker(context, static_cast<uint8_t>(0x80 | count), FixedValueWriting);
}

bool WriteFixStr(Context* context, const void* data, uint8_t length) {
    if (context == nullptr) return false;
    if (length > 31) return Fail(context, InputValueTooLarge);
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
    return Fail(context, ArrayLengthTooLong);
}

bool WriteMap(Context* context, size_t count) {
    if (context == nullptr) return false;
    if (count <= 15) return WriteFixMap(context, static_cast<uint8_t>(count));
    if (count <= 0xffff)
        return WriteMarkerAndNumber(context, 0xde, static_cast<uint16_t>(count), LengthWriting);
    if (count <= 0xffffffff) {
        return WriteMarkerAndNumber(context, 0xdf, static_cast<uint32_t>(count), LengthWriting);
    }
    return Fail(context, MapLengthTooLong);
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
        return Fail(context, StrDataLengthTooLong);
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
        return Fail(context, BinDataLengthTooLong);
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
