#include "foundation/Encoding.h"

#include <cstdint>
#include <exception>
#include <string>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin::Encoding {

namespace {

constexpr char kLogSource[] = "Encoding";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks every byte outside the alphabet ("=" included: it is handled apart).
constexpr uint8_t kInvalid = 0xFF;

struct DecodeTable {
    uint8_t values[256];
    constexpr DecodeTable() : values{} {
        for (auto& value : values) value = kInvalid;
        for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = i;
    }
};
constexpr DecodeTable kDecode;

// The text of `length` bytes into `out`, which has room for it (TextLength); no terminator
// is written.
void EncodeInto(const uint8_t* in, size_t length, char* out) noexcept {
    size_t i = 0;
    for (; length - i >= 3; i += 3) {
        const uint32_t triple = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[(triple >> 18) & 0x3F];
        *out++ = kAlphabet[(triple >> 12) & 0x3F];
        *out++ = kAlphabet[(triple >> 6) & 0x3F];
        *out++ = kAlphabet[triple & 0x3F];
    }
    const size_t rest = length - i;
    if (rest != 0) {
        const uint32_t triple = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        *out++ = kAlphabet[(triple >> 18) & 0x3F];
        *out++ = kAlphabet[(triple >> 12) & 0x3F];
        *out++ = rest == 2 ? kAlphabet[(triple >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
}

// Four characters per started group of three bytes; false when that does not fit in size_t
// with room for a terminator.
bool TextLength(size_t length, size_t* textLength) noexcept {
    const size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    if (groups > (SIZE_MAX - 1) / 4) return false;
    *textLength = groups * 4;
    return true;
}

}  // namespace

Status Base64Encode(const void* bytes, size_t length, char** outText, size_t* outLength) noexcept {
    if (!bytes || !outText || *outText || !outLength) return GLOG_FAIL(Status::InvalidParameter);
    size_t textLength = 0;
    if (!TextLength(length, &textLength)) return GLOG_FAIL(Status::Overflow);
    char* text = static_cast<char*>(Memory::Alloc(textLength + 1));
    if (!text) return GLOG_FAIL(Status::OutOfMemory);
    EncodeInto(static_cast<const uint8_t*>(bytes), length, text);
    text[textLength] = '\0';

    *outText = text;
    *outLength = textLength;
    return Status::Success;
}

Status Base64Append(const void* bytes, size_t length, std::string* out) noexcept {
    if (!bytes || !out) return GLOG_FAIL(Status::InvalidParameter);
    size_t textLength = 0;
    if (!TextLength(length, &textLength) || textLength > out->max_size() - out->size())
        return GLOG_FAIL(Status::Overflow);
    const size_t at = out->size();
    try {
        out->resize(at + textLength);
    } catch (const std::exception&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    EncodeInto(static_cast<const uint8_t*>(bytes), length, out->data() + at);
    return Status::Success;
}

Status Base64DecodeEx(const char* text, size_t length, size_t extraZeroBytes, uint8_t** outBytes,
                      size_t* outCount) noexcept {
    if (!text || length % 4 != 0 || !outBytes || *outBytes || !outCount) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const size_t maxCount = length / 4 * 3;
    if (extraZeroBytes > SIZE_MAX - 1 - maxCount) return GLOG_FAIL(Status::Overflow);
    uint8_t* bytes = static_cast<uint8_t*>(Memory::Alloc(maxCount + extraZeroBytes + 1));
    if (!bytes) return GLOG_FAIL(Status::OutOfMemory);

    const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
    size_t count = 0;
    for (size_t i = 0; i < length; i += 4) {
        const bool lastGroup = i + 4 == length;
        uint32_t quad = 0;
        int pads = 0;
        for (size_t k = 0; k < 4; ++k) {
            const uint8_t c = in[i + k];
            if (c == '=') {
                // Padding only in the last two places of the whole text.
                if (!lastGroup || k < 2) {
                    Memory::Free(bytes);
                    return GLOG_FAIL(Status::InvalidInput);
                }
                ++pads;
                quad <<= 6;
                continue;
            }
            const uint8_t value = kDecode.values[c];
            if (value == kInvalid || pads != 0) {
                Memory::Free(bytes);
                return GLOG_FAIL(Status::InvalidInput);
            }
            quad = (quad << 6) | value;
        }
        bytes[count++] = static_cast<uint8_t>(quad >> 16);
        if (pads < 2) bytes[count++] = static_cast<uint8_t>(quad >> 8);
        if (pads < 1) bytes[count++] = static_cast<uint8_t>(quad);
    }
    // The terminator and the extra zero bytes come zeroed from the allocator.

    *outBytes = bytes;
    *outCount = count;
    return Status::Success;
}

Status Base64Decode(const char* text, size_t length, uint8_t** outBytes, size_t* outCount) noexcept {
    return Base64DecodeEx(text, length, 0, outBytes, outCount);
}

}  // namespace gardelin::Encoding
