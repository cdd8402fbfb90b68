#include "datamodel/JsonParser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "datamodel/JsonParseArena.h"
#include "datamodel/JsonScan.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/StringC.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "foundation/UnicodeC.h"

namespace gardelin {

using JsonScan::FindQuoteBackslashOrEnd;
using JsonScan::kPadding;
using JsonScan::ReadHex4;

namespace {

constexpr std::array<JsonTokenKind, 256> BuildByteClasses() {
    std::array<JsonTokenKind, 256> table{};
    for (auto& kind : table) kind = JsonTokenKind::Invalid;
    table['{'] = JsonTokenKind::ObjectStart;
    table['}'] = JsonTokenKind::ObjectEnd;
    table['['] = JsonTokenKind::ArrayStart;
    table[']'] = JsonTokenKind::ArrayEnd;
    table['"'] = JsonTokenKind::String;
    table['-'] = JsonTokenKind::Number;
    for (int c = '0'; c <= '9'; ++c) table[c] = JsonTokenKind::Number;
    table['t'] = JsonTokenKind::True;
    table['f'] = JsonTokenKind::False;
    table['n'] = JsonTokenKind::Null;
    table[','] = JsonTokenKind::Comma;
    table[':'] = JsonTokenKind::Colon;
    table['\t'] = JsonTokenKind::Whitespace;
    table['\n'] = JsonTokenKind::Whitespace;
    table['\r'] = JsonTokenKind::Whitespace;
    table[' '] = JsonTokenKind::Whitespace;
    return table;
}

inline bool IsDigit(char c) noexcept {
    return static_cast<unsigned char>(c - '0') < 10;
}

// The length of the text up to its first zero byte when everything before it is strict
// UTF-8, or SIZE_MAX. Reads the padded copy: ASCII runs go by in 16-byte blocks, every other
// sequence through the library's one UTF-8 decoder.
size_t ScanUtf8UpToNul(const char* text, size_t length) noexcept {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + length;
    while (p < end) {
#if defined(__SSE2__)
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int special =
            _mm_movemask_epi8(block) | _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128()));
        if (special == 0) {
            p += 16;
            continue;
        }
        p += __builtin_ctz(static_cast<unsigned>(special));
        if (p >= end) break;
#endif
        if (*p == 0) return static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(text));
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const size_t step = UnicodeC::Utf8SequenceLength(p, static_cast<size_t>(end - p), nullptr);
        if (step == 0) return SIZE_MAX;
        p += step;
    }
    return length;
}

// Powers of ten that doubles hold exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The exact double of a short decimal without a second pass: its digits (integer part, then
// fraction) make an integer below 2^53 and the power of ten it is scaled by is at most 10^22
// either way, so both are exact doubles and one multiplication or division rounds correctly
// (as from_chars would). `digits` is the first integer digit; the exponent, when there is one,
// follows the fraction. false (nothing written) for everything else, which takes the full path.
bool ShortDecimal(const char* digits, size_t integerDigits, size_t fractionDigits, bool hasExponent,
                  bool negative, double* out) noexcept {
    if (integerDigits + fractionDigits == 0 || integerDigits + fractionDigits > 15) return false;
    uint64_t mantissa = 0;
    const char* p = digits;
    for (size_t i = 0; i < integerDigits; ++i) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    if (fractionDigits != 0) ++p;  // the decimal point
    for (size_t i = 0; i < fractionDigits; ++i) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    int64_t scale = -static_cast<int64_t>(fractionDigits);
    if (hasExponent) {
        if (*p == '.') ++p;  // "1.e5" has a point without fraction digits
        ++p;  // e or E
        const bool negativeExponent = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        int64_t exponent = 0;
        for (size_t count = 0; IsDigit(*p); ++count, ++p) {
            if (count == 4) return false;  // far out of the exact range either way
            exponent = exponent * 10 + (*p - '0');
        }
        scale += negativeExponent ? -exponent : exponent;
    }
    if (scale < -22 || scale > 22) return false;
    double value = static_cast<double>(mantissa);
    value = scale < 0 ? value / kExactPowersOfTen[-scale] : value * kExactPowersOfTen[scale];
    *out = negative ? -value : value;
    return true;
}

// The first block: the text with its padding, and room for the values of a typical document
// of that size (more blocks follow as needed).
size_t FirstBlockSize(size_t length) noexcept {
    const size_t values = std::clamp<size_t>(length * 4, 256, 16 * 1024);
    return length + kPadding + values;
}

}  // namespace

// ---- Tokenizer ------------------------------------------------------------------------------

constinit const std::array<JsonTokenKind, 256> JsonDeserializer::kByteClasses = BuildByteClasses();

JsonTokenKind JsonDeserializer::ByteClass(uint8_t byte) noexcept {
    return kByteClasses[byte];
}

void JsonDeserializer::Reset() noexcept {
    owner_.Reset();
    if (arena_ != nullptr) arena_->Seal();
    arena_ = nullptr;
    cursor_ = 0;
    data_ = nullptr;
    length_ = 0;
    depth_ = 0;
}

Status JsonDeserializer::TakeCopy(const char* bytes, size_t length) {
    Reset();
    if (length == 0 || bytes[0] == '\0') return GLOG_FAIL(Status::InvalidInput);
    if (length > SIZE_MAX / 8) return GLOG_FAIL(Status::OutOfMemory);
    JsonParseArena* arena = JsonParseArena::Create(FirstBlockSize(length));
    if (arena == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    char* copy = static_cast<char*>(arena->Allocate(length + kPadding, 1));
    std::memcpy(copy, bytes, length);
    std::memset(copy + length, 0, kPadding);
    const size_t used = ScanUtf8UpToNul(copy, length);
    if (used == SIZE_MAX) {
        arena->Release();  // the copy's allocation
        arena->Seal();
        return GLOG_FAIL(Status::InvalidInput);
    }
    // The copy's allocation is handed to the owner: its deleter gives it back. The owner's
    // control block is one small heap block per parse, beside the arena's own blocks.
    try {
        owner_ = SharedHandle<char>(std::shared_ptr<char>(copy, [arena](char*) { arena->Release(); }));
    } catch (const std::bad_alloc&) {
        // The owner's constructor has already handed the copy to the deleter.
        arena->Seal();
        return GLOG_FAIL(Status::OutOfMemory);
    }
    arena_ = arena;
    data_ = copy;
    length_ = used;
    return Status::Success;
}

Status JsonDeserializer::Init(std::string_view utf8, bool validate) {
    Status status = TakeCopy(utf8.data(), utf8.size());
    if (status != Status::Success) return status;
    if (validate) {
        status = Validate();
        if (status != Status::Success) {
            Reset();
            return GLOG_FAIL(status);
        }
        cursor_ = 0;
    }
    return Status::Success;
}

Status JsonDeserializer::Init(const Unicode& text, bool validate) {
    Reset();
    if (!text.IsValid()) return GLOG_FAIL(Status::InvalidInput);
    if (text.GetEncoding() == UnicodeEncoding::Utf8 || text.GetEncoding() == UnicodeEncoding::Unset) {
        // Only the raw bytes: the UTF-8 getter would stop at nothing and copy twice.
        Buffer bytes;
        const Status status = text.GetBytes(&bytes);
        if (status != Status::Success) return GLOG_FAIL(status);
        return Init(bytes.View(), validate);
    }
    const std::string utf8 = text.GetUtf8(false);
    return Init(std::string_view(utf8), validate);
}

JsonTokenKind JsonDeserializer::PeekAfterBlanks() {
    if (data_ == nullptr) return JsonTokenKind::End;
    // The cursor is kept in a register while the bytes are read: stored back at every step,
    // each byte read would have to wait for the store (a char may alias any object).
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data_);
    size_t cursor = cursor_;
    JsonTokenKind kind = kByteClasses[bytes[cursor]];
    while (kind == JsonTokenKind::Whitespace) {
        ++cursor;
        kind = kByteClasses[bytes[cursor]];
    }
    cursor_ = cursor;
    if (kind == JsonTokenKind::Invalid) {
        if (cursor_ >= length_) return JsonTokenKind::End;
        GLOG_STATUS(Status::InvalidInput);
    }
    return kind;
}

Status JsonDeserializer::ReadChar(char* out) {
    if (data_ == nullptr || out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (cursor_ >= length_) return Status::InvalidInput;
    *out = data_[cursor_++];
    return Status::Success;
}

Status JsonDeserializer::ExpectLiteral(const char* text, size_t length) {
    if (text == nullptr || length == 0) return GLOG_FAIL(Status::UnexpectedFailure);
    for (size_t i = 0; i < length; ++i) {
        char c = 0;
        const Status status = ReadChar(&c);
        if (status != Status::Success || c != text[i]) {
            const Status failure =
                status == Status::UnexpectedFailure ? Status::UnexpectedFailure : Status::InvalidInput;
            return GLOG_FAIL(failure);
        }
    }
    return Status::Success;
}

Status JsonDeserializer::ReadBool(bool* out) {
    const JsonTokenKind kind = Peek();
    Status status = Status::UnexpectedFailure;
    bool value = false;
    if (kind == JsonTokenKind::True) {
        status = ExpectLiteral("true", 4);
        value = true;
    } else if (kind == JsonTokenKind::False) {
        status = ExpectLiteral("false", 5);
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    if (out) *out = value;
    return Status::Success;
}

Status JsonDeserializer::ReadNull() {
    const Status status =
        Peek() == JsonTokenKind::Null ? ExpectLiteral("null", 4) : Status(Status::UnexpectedFailure);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

namespace {

// Decodes the escape whose character (after the backslash) is at *read, writing the result at
// *write and moving both past it. The result is never longer than the escape, so decoding in
// place never overtakes the reading. `end` is the end of the text.
Status DecodeEscapeInPlace(const char** read, char** write, const char* end) {
    const char* p = *read;
    char* out = *write;
    switch (*p) {
        case '"':
        case '/':
        case '\\': *out++ = *p; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            uint32_t unit = 0;
            if (!ReadHex4(p + 1, &unit)) return Status::InvalidInput;
            p += 4;
            uint32_t codePoint = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate joins the low one of a following escape into one character;
                // alone it cannot be written as UTF-8 and becomes U+FFFD.
                uint32_t low = 0;
                if (p[1] == '\\' && p[2] == 'u' && ReadHex4(p + 3, &low) && low >= 0xDC00 && low <= 0xDFFF) {
                    codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                } else {
                    codePoint = UnicodeC::kReplacementCharacter;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                codePoint = UnicodeC::kReplacementCharacter;
            }
            uint8_t bytes[4];
            size_t length = sizeof(bytes);
            // Only scalar values get here, which the encoder always takes.
            (void)UnicodeC::EncodeCodePoint(UnicodeEncoding::Utf8, codePoint, bytes, &length);
            std::memcpy(out, bytes, length);
            out += length;
            break;
        }
        case '\0':
            // The text ends inside the escape.
            return Status::InvalidInput;
        default: {
            // An escape of anything else disappears with its backslash. The whole character
            // goes, not just its first byte, so the string stays well-formed UTF-8.
            const size_t step = UnicodeC::Utf8SequenceLength(reinterpret_cast<const uint8_t*>(p),
                                                             static_cast<size_t>(end - p), nullptr);
            *read = p + (step == 0 ? 1 : step);
            *write = out;
            return Status::Success;
        }
    }
    *read = p + 1;
    *write = out;
    return Status::Success;
}

}  // namespace

// ReadStringView's other cases: a string with escapes, an unterminated one, no string.
Status JsonDeserializer::ReadEscapedStringView(std::string_view* out) {
    if (data_ == nullptr || data_[cursor_] != '"') return GLOG_FAIL(Status::InvalidInput);
    char* begin = data_ + cursor_ + 1;
    const char* hit = FindQuoteBackslashOrEnd(begin);
    if (*hit != '"') return DecodeRestOfString(begin, hit, out);
    *out = std::string_view(begin, static_cast<size_t>(hit - begin));
    cursor_ = static_cast<size_t>(hit + 1 - data_);
    return Status::Success;
}

// The rest of a string from its first backslash (or from the end, when it has no closing
// quote): escapes decoded in place.
Status JsonDeserializer::DecodeRestOfString(char* begin, const char* backslash, std::string_view* out) {
    const char* read = backslash;
    char* write = const_cast<char*>(read);
    while (*read == '\\') {
        ++read;
        const Status status = DecodeEscapeInPlace(&read, &write, data_ + length_);
        if (status != Status::Success) return GLOG_FAIL(status);
        const char* hit = FindQuoteBackslashOrEnd(read);
        const size_t run = static_cast<size_t>(hit - read);
        std::memmove(write, read, run);
        write += run;
        read = hit;
    }
    if (*read != '"') {
        // No closing quote before the end.
        return GLOG_FAIL(Status::InvalidInput);
    }
    *out = std::string_view(begin, static_cast<size_t>(write - begin));
    cursor_ = static_cast<size_t>(read + 1 - data_);
    return Status::Success;
}

Status JsonDeserializer::ReadString(std::string* text, StringRef* ref) {
    if (text == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    text->clear();
    if (Peek() != JsonTokenKind::String) return GLOG_FAIL(Status::InvalidInput);
    const size_t start = cursor_;
    std::string_view view;
    const Status status = ReadStringView(&view);
    if (status != Status::Success) return GLOG_FAIL(status);
    // Without escapes the string ends right before its closing quote.
    const bool escaped = view.size() != cursor_ - start - 2;
    if (ref != nullptr && !escaped) {
        *ref = MakeReference(view);
    } else {
        text->assign(view);
    }
    return Status::Success;
}

Status JsonDeserializer::ReadNumber(JsonNumber* out) {
    if (Peek() != JsonTokenKind::Number) return GLOG_FAIL(Status::InvalidInput);
    // The text is the longest prefix of: an optional minus, digits with at most one decimal
    // point (at least one digit), then an exponent when digits follow its letter and sign.
    const char* start = data_ + cursor_;
    const char* p = start;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p[0] == '0' && (IsDigit(p[1]) || p[1] == 'x' || p[1] == 'X')) return GLOG_FAIL(Status::InvalidInput);
    const char* digits = p;
    // Up to 19 digits always fit in 64 bits: the common integers need no second pass.
    uint64_t magnitude = 0;
    while (IsDigit(*p)) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    const size_t integerDigits = static_cast<size_t>(p - digits);
    bool fractional = false;
    size_t fractionDigits = 0;
    if (*p == '.') {
        fractional = true;
        const char* fraction = ++p;
        while (IsDigit(*p)) ++p;
        fractionDigits = static_cast<size_t>(p - fraction);
    }
    if (integerDigits + fractionDigits == 0) {
        // Nothing that converts: "-", "-.", "-x".
        return GLOG_FAIL(Status::InvalidInput);
    }
    bool exponent = false;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (IsDigit(*e)) {
            while (IsDigit(*e)) ++e;
            p = e;
            exponent = true;
        }
    }
    if (fractional && fractionDigits == 0 && !exponent) {
        // "1." ends with its decimal point.
        return GLOG_FAIL(Status::InvalidInput);
    }
    const size_t length = static_cast<size_t>(p - start);
    JsonNumber number;
    if (!fractional && !exponent) {
        number.is_integer = true;
        Status status = Status::Success;
        if (!negative && integerDigits <= 19) {
            number.value = magnitude;
        } else if (negative && integerDigits <= 18) {
            // "-0" is the unsigned 0.
            number.is_negative = magnitude != 0;
            number.value = 0 - magnitude;
        } else if (!negative) {
            status = StringC::ParseUint64(digits, integerDigits, &number.value);
        } else {
            int64_t signedValue = 0;
            status = StringC::ParseJsonInt64(start, length, &signedValue);
            number.value = static_cast<uint64_t>(signedValue);
            number.is_negative = true;
        }
        if (status != Status::Success) {
            // Beyond 64 bits. A text too long for even a double is a plain range error.
            double ignored = 0;
            const std::from_chars_result result = std::from_chars(start, p, ignored);
            if (result.ec != std::errc::result_out_of_range) {
                GLOG(Logging::Error, "Full precision assumption violated.");
            }
            return GLOG_FAIL(Status::InvalidInput);
        }
    } else if (double value = 0; ShortDecimal(digits, integerDigits, fractionDigits, exponent, negative, &value)) {
        number.value = std::bit_cast<uint64_t>(value);
    } else {
        // from_chars reads the C locale's form whatever the process locale is.
        const std::from_chars_result result = std::from_chars(start, p, value, std::chars_format::general);
        if (result.ec != std::errc() || result.ptr != p) return GLOG_FAIL(Status::InvalidInput);
        if (!std::isfinite(value) || (value != 0 && std::fabs(value) < DBL_MIN)) {
            GLOG(Logging::Error, "Number is too large or too negative or too small(%.*s)",
                 static_cast<int>(length), start);
            return GLOG_FAIL(Status::InvalidInput);
        }
        number.value = std::bit_cast<uint64_t>(value);
    }
    cursor_ += length;
    if (out) *out = number;
    return Status::Success;
}

}  // namespace gardelin
