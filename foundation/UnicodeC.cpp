#include "foundation/UnicodeC.h"

#include <cstdint>
#include <cstring>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin::UnicodeC {

namespace {

constexpr char kLogSource[] = "UnicodeC";

// Room kept free in a growable buffer: the longest encoded form of one code point.
constexpr size_t kMaxEncodedSize = 4;

uint16_t Load16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Load32(const uint8_t* p, bool bigEndian) {
    if (bigEndian) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    }
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void Store16(uint8_t* p, uint16_t unit, bool bigEndian) {
    if (bigEndian) {
        p[0] = static_cast<uint8_t>(unit >> 8);
        p[1] = static_cast<uint8_t>(unit);
    } else {
        p[0] = static_cast<uint8_t>(unit);
        p[1] = static_cast<uint8_t>(unit >> 8);
    }
}

void Store32(uint8_t* p, uint32_t value, bool bigEndian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        p[i] = static_cast<uint8_t>(value >> shift);
    }
}

bool IsBigEndian(UnicodeEncoding encoding) {
    return encoding == UnicodeEncoding::Utf16BE || encoding == UnicodeEncoding::Utf32BE;
}

// Strict decoding of one code point without logging. On success advances and returns true;
// on failure consumes nothing.
bool DecodeOne(UnicodeEncoding encoding, const uint8_t** data, size_t* remaining, uint32_t* codePoint) {
    const uint8_t* p = *data;
    const size_t left = *remaining;
    size_t consumed = 0;
    uint32_t value = 0;
    switch (encoding) {
        case UnicodeEncoding::Utf8:
            consumed = Utf8SequenceLength(p, left, &value);
            if (consumed == 0) return false;
            break;
        case UnicodeEncoding::Utf16LE:
        case UnicodeEncoding::Utf16BE: {
            const bool bigEndian = IsBigEndian(encoding);
            if (left < 2) return false;
            const uint16_t first = Load16(p, bigEndian);
            if (first < 0xD800 || first > 0xDFFF) {
                value = first;
                consumed = 2;
                break;
            }
            if (first > 0xDBFF || left < 4) return false;
            const uint16_t second = Load16(p + 2, bigEndian);
            if (second < 0xDC00 || second > 0xDFFF) return false;
            value = 0x10000 + ((uint32_t{first} - 0xD800) << 10) + (uint32_t{second} - 0xDC00);
            consumed = 4;
            break;
        }
        case UnicodeEncoding::Utf32LE:
        case UnicodeEncoding::Utf32BE:
            if (left < 4) return false;
            value = Load32(p, IsBigEndian(encoding));
            if (!IsScalarValue(value)) return false;
            consumed = 4;
            break;
        default: return false;
    }
    *codePoint = value;
    *data = p + consumed;
    *remaining = left - consumed;
    return true;
}

// The work of the five decoders, unlogged: each decoder logs a failure at its own line.
Status PublicDecode(UnicodeEncoding encoding, const uint8_t** data, size_t* remaining, uint32_t* codePoint) {
    if (!data || !remaining || !codePoint || !*data) return Status::UnexpectedFailure;
    if (!DecodeOne(encoding, data, remaining, codePoint)) return Status::InvalidInput;
    return Status::Success;
}

// Logs a failure of one of the public coders at that coder's line.
Status LoggedAt(unsigned line, Status status) noexcept {
    return status == Status::Success ? status : Logging::Failed(kLogSource, line, status);
}

// The encoded size of a value the encoding can hold; 0 when it cannot hold it. Only scalar
// values are encodable, so that no encoder writes what the decoders refuse.
size_t EncodedSize(UnicodeEncoding encoding, uint32_t codePoint) {
    if (!IsScalarValue(codePoint)) return 0;
    switch (encoding) {
        case UnicodeEncoding::Utf8:
            return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
        case UnicodeEncoding::Utf16LE:
        case UnicodeEncoding::Utf16BE: return codePoint < 0x10000 ? 2 : 4;
        case UnicodeEncoding::Utf32LE:
        case UnicodeEncoding::Utf32BE: return 4;
        default: return 0;
    }
}

void WriteEncoded(UnicodeEncoding encoding, uint8_t* out, uint32_t codePoint, size_t size) {
    switch (encoding) {
        case UnicodeEncoding::Utf8:
            if (size == 1) {
                out[0] = static_cast<uint8_t>(codePoint);
                return;
            }
            // Lead byte: `size` high one bits, then the top value bits.
            out[0] = static_cast<uint8_t>((0xFF00u >> size) | (codePoint >> (6 * (size - 1))));
            for (size_t i = 1; i < size; ++i) {
                out[i] = static_cast<uint8_t>(0x80 | ((codePoint >> (6 * (size - 1 - i))) & 0x3F));
            }
            return;
        case UnicodeEncoding::Utf16LE:
        case UnicodeEncoding::Utf16BE: {
            const bool bigEndian = IsBigEndian(encoding);
            if (size == 2) {
                Store16(out, static_cast<uint16_t>(codePoint), bigEndian);
            } else {
                Store16(out, static_cast<uint16_t>(0xD7C0 + (codePoint >> 10)), bigEndian);
                Store16(out + 2, static_cast<uint16_t>(0xDC00 | (codePoint & 0x3FF)), bigEndian);
            }
            return;
        }
        default: Store32(out, codePoint, IsBigEndian(encoding)); return;
    }
}

// Makes room for `needed` more bytes (growth keeps kMaxEncodedSize free) or reports why not.
Status MakeRoom(uint8_t** buffer, size_t* used, size_t* capacity, size_t unit, size_t needed,
                bool allowGrowth) {
    if (*buffer == nullptr) {
        if (*used != 0 || *capacity != 0) return Status::UnexpectedFailure;
        if (!allowGrowth) return Status::InvalidInput;
        void* block = Memory::Alloc(kInitialCapacity);
        if (!block) return Status::OutOfMemory;
        *buffer = static_cast<uint8_t*>(block);
        *capacity = kInitialCapacity;
        return Status::Success;
    }
    if (*used % unit != 0 || *used > *capacity) return Status::UnexpectedFailure;
    if (!allowGrowth) return *capacity - *used < needed ? Status::InvalidInput : Status::Success;
    size_t newCapacity = *capacity;
    while (newCapacity - *used < kMaxEncodedSize) {
        if (newCapacity > SIZE_MAX / 2) return Status::Overflow;
        newCapacity = newCapacity == 0 ? kInitialCapacity : newCapacity * 2;
    }
    if (newCapacity != *capacity) {
        void* block = Memory::Realloc(*buffer, newCapacity);
        if (!block) return Status::OutOfMemory;
        *buffer = static_cast<uint8_t*>(block);
        *capacity = newCapacity;
    }
    return Status::Success;
}

// One encoder for all five encodings; logs only the impossible-value lines, the caller logs
// the failure status.
Status EncodeOne(UnicodeEncoding encoding, uint8_t** buffer, size_t* used, size_t* capacity,
                 uint32_t codePoint, bool allowGrowth) {
    if (!buffer || !used || !capacity) return Status::UnexpectedFailure;
    const size_t size = EncodedSize(encoding, codePoint);
    if (size == 0) {
        switch (encoding) {
            case UnicodeEncoding::Utf8:
                GLOG(Logging::Error, "Impossible UTF8 codepoint (0x%x)", codePoint);
                return Status::ConversionFailure;
            case UnicodeEncoding::Utf16LE:
            case UnicodeEncoding::Utf16BE:
                GLOG(Logging::Error, "Impossible UTF16 codepoint (0x%x)", codePoint);
                return Status::OutOfRange;
            default:
                GLOG(Logging::Error, "Impossible UTF32 codepoint (0x%x)", codePoint);
                return Status::ConversionFailure;
        }
    }
    const Status room = MakeRoom(buffer, used, capacity, UnitSize(encoding), size, allowGrowth);
    if (room != Status::Success) return room;
    WriteEncoded(encoding, *buffer + *used, codePoint, size);
    *used += size;
    return Status::Success;
}

Status ConvertImpl(UnicodeEncoding sourceEncoding, const void* source, size_t length,
                   UnicodeEncoding targetEncoding, uint8_t** out, size_t* outLength, bool allowReplacement,
                   bool* corrupt, bool stopAtZero) {
    if (!source || !out || *out || !IsKnownEncoding(sourceEncoding) || !IsKnownEncoding(targetEncoding)) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const size_t unit = UnitSize(sourceEncoding);
    const uint8_t* p = static_cast<const uint8_t*>(source);
    size_t remaining = length;
    uint8_t* buffer = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    bool bad = false;
    bool terminated = false;
    Status status = Status::Success;

    // An empty source counts as corrupt for the zero-ended form only; the whole-length form
    // treats it as the empty text it is.
    if (remaining == 0 && stopAtZero) bad = true;
    if (bad && !allowReplacement) status = Status::ConversionFailure;

    while (status == Status::Success && remaining > 0) {
        uint32_t codePoint = 0;
        if (remaining < unit) {
            p += remaining;
            remaining = 0;
            codePoint = kReplacementCharacter;
            bad = true;
        } else if (!DecodeOne(sourceEncoding, &p, &remaining, &codePoint)) {
            p += unit;
            remaining -= unit;
            codePoint = kReplacementCharacter;
            bad = true;
        }
        if (bad && !allowReplacement) {
            status = Status::ConversionFailure;
            break;
        }
        status = EncodeOne(targetEncoding, &buffer, &used, &capacity, codePoint, true);
        if (status == Status::OutOfRange || status == Status::ConversionFailure) {
            bad = true;
            if (!allowReplacement) {
                status = Status::ConversionFailure;
                break;
            }
            status = EncodeOne(targetEncoding, &buffer, &used, &capacity, kReplacementCharacter, true);
        }
        if (status != Status::Success) break;
        if (codePoint == 0 && stopAtZero) terminated = true;
        if (terminated) break;
    }
    if (status == Status::Success && !terminated) {
        status = EncodeOne(targetEncoding, &buffer, &used, &capacity, 0, true);
    }
    if (status != Status::Success) {
        Memory::Free(buffer);
        if (bad) GLOG(Logging::Warning, "Converted a corrupt unicode string");
        return GLOG_FAIL(status);
    }
    *out = buffer;
    if (outLength) *outLength = used;
    if (corrupt) *corrupt = bad;
    return Status::Success;
}

}  // namespace

size_t Utf8SequenceLength(const uint8_t* data, size_t remaining, uint32_t* codePoint) noexcept {
    if (!data || remaining == 0) return 0;
    const uint8_t b0 = data[0];
    uint32_t value = 0;
    size_t length = 0;
    // The second byte's allowed range excludes overlong forms (E0, F0), encoded surrogates
    // (ED) and values above U+10FFFF (F4).
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (b0 < 0x80) {
        if (codePoint) *codePoint = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (remaining < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = data[i];
        if (i == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    if (codePoint) *codePoint = value;
    return length;
}

Status DecodeUtf8(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept {
    return LoggedAt(__LINE__, PublicDecode(UnicodeEncoding::Utf8, data, remaining, codePoint));
}
Status DecodeUtf16LE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept {
    return LoggedAt(__LINE__, PublicDecode(UnicodeEncoding::Utf16LE, data, remaining, codePoint));
}
Status DecodeUtf16BE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept {
    return LoggedAt(__LINE__, PublicDecode(UnicodeEncoding::Utf16BE, data, remaining, codePoint));
}
Status DecodeUtf32LE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept {
    return LoggedAt(__LINE__, PublicDecode(UnicodeEncoding::Utf32LE, data, remaining, codePoint));
}
Status DecodeUtf32BE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept {
    return LoggedAt(__LINE__, PublicDecode(UnicodeEncoding::Utf32BE, data, remaining, codePoint));
}

Status EncodeUtf8(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                  bool allowGrowth) noexcept {
    return LoggedAt(__LINE__, EncodeOne(UnicodeEncoding::Utf8, buffer, used, capacity, codePoint, allowGrowth));
}
Status EncodeUtf16LE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept {
    return LoggedAt(__LINE__, EncodeOne(UnicodeEncoding::Utf16LE, buffer, used, capacity, codePoint, allowGrowth));
}
Status EncodeUtf16BE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept {
    return LoggedAt(__LINE__, EncodeOne(UnicodeEncoding::Utf16BE, buffer, used, capacity, codePoint, allowGrowth));
}
Status EncodeUtf32LE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept {
    return LoggedAt(__LINE__, EncodeOne(UnicodeEncoding::Utf32LE, buffer, used, capacity, codePoint, allowGrowth));
}
Status EncodeUtf32BE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept {
    return LoggedAt(__LINE__, EncodeOne(UnicodeEncoding::Utf32BE, buffer, used, capacity, codePoint, allowGrowth));
}

Status DecodeNext(UnicodeEncoding encoding, const uint8_t** data, size_t* remaining, uint32_t* codePoint,
                  bool* error) noexcept {
    if (!data || !remaining || !codePoint || !error || !*data) return GLOG_FAIL(Status::UnexpectedFailure);
    if (!IsKnownEncoding(encoding)) return GLOG_FAIL(Status::InvalidParameter);
    const size_t unit = UnitSize(encoding);
    if (*remaining < unit) {
        *codePoint = *remaining > 0 ? kReplacementCharacter : 0;
        *data += *remaining;
        *remaining = 0;
        *error = true;
        return Status::Success;
    }
    if (!DecodeOne(encoding, data, remaining, codePoint)) {
        *codePoint = kReplacementCharacter;
        *data += unit;
        *remaining -= unit;
        *error = true;
    }
    return Status::Success;
}

Status Convert(UnicodeEncoding sourceEncoding, const void* source, size_t length,
               UnicodeEncoding targetEncoding, uint8_t** out, size_t* outLength, bool allowReplacement,
               bool* corrupt) noexcept {
    return ConvertImpl(sourceEncoding, source, length, targetEncoding, out, outLength, allowReplacement,
                       corrupt, true);
}

Status ConvertAll(UnicodeEncoding sourceEncoding, const void* source, size_t length,
                  UnicodeEncoding targetEncoding, uint8_t** out, size_t* outLength, bool allowReplacement,
                  bool* corrupt) noexcept {
    return ConvertImpl(sourceEncoding, source, length, targetEncoding, out, outLength, allowReplacement,
                       corrupt, false);
}

Status EncodeCodePoint(UnicodeEncoding encoding, uint32_t codePoint, uint8_t* buffer,
                       size_t* length) noexcept {
    if (!buffer || !length || !IsKnownEncoding(encoding)) return GLOG_FAIL(Status::InvalidParameter);
    uint8_t* target = buffer;
    size_t used = 0;
    size_t capacity = *length;
    Status status = EncodeOne(encoding, &target, &used, &capacity, codePoint, false);
    if (status == Status::Success) {
        *length = used;
        return status;
    }
    used = 0;
    status = EncodeOne(encoding, &target, &used, &capacity, kReplacementCharacter, false);
    if (status == Status::Success) {
        *length = used;
        status = Status::ConversionFailure;
    } else {
        *length = 0;
    }
    return GLOG_FAIL(status);
}

Status CheckUtf8(const void* bytes, size_t length) noexcept {
    if (!bytes) return GLOG_FAIL(Status::InvalidParameter);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t remaining = length;
    while (remaining > 0) {
        // ASCII runs are the common case; skip them without the sequence decoder.
        if (*p < 0x80) {
            ++p;
            --remaining;
            continue;
        }
        const size_t step = Utf8SequenceLength(p, remaining, nullptr);
        if (step == 0) return GLOG_FAIL(Status::InvalidInput);
        p += step;
        remaining -= step;
    }
    return Status::Success;
}

bool IsValid(UnicodeEncoding encoding, const void* data, size_t length) noexcept {
    if (!data || !IsKnownEncoding(encoding)) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    if (encoding == UnicodeEncoding::Utf8) return CheckUtf8(data, length) == Status::Success;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t remaining = length;
    while (remaining > 0) {
        uint32_t codePoint = 0;
        if (!DecodeOne(encoding, &p, &remaining, &codePoint)) {
            GLOG_STATUS(Status::InvalidInput);
            return false;
        }
    }
    return true;
}

}  // namespace gardelin::UnicodeC
