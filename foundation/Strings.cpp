// Formatting, strict UTF-8/UTF-16 conversion, escaping and byte text of Strings.
// Splitting, editing, searching, environment expansion and case folding live in
// StringOperations.cpp.
#include "foundation/Strings.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/Buffer.h"
#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/StringC.h"
#include "foundation/UnicodeC.h"

namespace gardelin::Strings {

namespace {

constexpr char kLogSource[] = "Strings";

// The system status of a character that has no mapping in the target encoding.
constexpr int32_t kErrorNoUnicodeTranslation = 1113;

// Small outputs are formatted on the stack first; only longer ones pay for a second pass.
constexpr size_t kFirstAttempt = 32;

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that escaping adds for each byte value inside a JSON string.
struct JsonEscapeTable {
    uint8_t added[256];
    constexpr JsonEscapeTable() : added{} {
        for (int i = 0; i < 32; ++i) added[i] = 5;
        added['\b'] = 1;
        added['\t'] = 1;
        added['\n'] = 1;
        added['\f'] = 1;
        added['\r'] = 1;
        added['"'] = 1;
        added['\\'] = 1;
    }
};
constexpr JsonEscapeTable kJsonEscape;

// Sizes *out to `length` units; when memory runs out it is left empty and the failure
// comes back for the caller to log.
template <typename Text>
Status Resize(Text* out, size_t length) {
    try {
        out->resize(length);
        return Status::Success;
    } catch (const std::bad_alloc&) {
        out->clear();
        return Status::OutOfMemory;
    } catch (...) {
        out->clear();
        return Status::UnknownException;
    }
}

// The refusal of text that is not valid in its encoding: stores the system status a
// strict platform converter would leave behind and yields the status for the caller to
// log with it.
Status Untranslatable() {
    SystemStatus::Set(kErrorNoUnicodeTranslation);
    return Status::ExternalFailure;
}

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Appends the UTF-8 form of one scalar value (the caller made room).
char* PutUtf8(char* out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        *out++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

// The UTF-8 length of UTF-16 units; false at the first lone surrogate. With `lenient`, a
// lone surrogate counts as U+FFFD instead (for log lines only).
bool Utf8LengthOf(const char16_t* units, size_t count, bool lenient, size_t* length) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            total += 1;
        } else if (unit < 0x800) {
            total += 2;
        } else if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            total += 4;
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            if (!lenient) return false;
            total += 3;
        } else {
            total += 3;
        }
    }
    *length = total;
    return true;
}

// Writes the UTF-8 form of units whose length Utf8LengthOf gave (lone surrogates become
// U+FFFD: only the lenient count lets them through).
void PutUtf16AsUtf8(const char16_t* units, size_t count, char* out) {
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            *out++ = static_cast<char>(unit);
        } else if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            const uint32_t codePoint = 0x10000 + ((uint32_t{unit} - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            out = PutUtf8(out, codePoint);
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            out = PutUtf8(out, UnicodeC::kReplacementCharacter);
        } else {
            out = PutUtf8(out, unit);
        }
    }
}

// UTF-16 units as UTF-8 for a log line, whatever their validity.
std::string UnitsForLog(const char16_t* units, size_t count) {
    size_t length = 0;
    Utf8LengthOf(units, count, true, &length);
    std::string result(length, '\0');
    PutUtf16AsUtf8(units, count, result.data());
    return result;
}

// A zero-terminated UTF-16 text as UTF-8 for a log line.
std::string Utf16ForLog(const char16_t* text) {
    return UnitsForLog(text, std::char_traits<char16_t>::length(text));
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Formatting ----------------------------------------------------------------------

Status VFormat(std::string* out, const char* format, va_list args) {
    if (!out) return GLOG_FAIL(Status::InvalidParameter);
    if (!format) {
        out->clear();
        return GLOG_FAIL(Status::InvalidParameter);
    }

    // The output is written only at the end: an argument may point into it.
    char first[kFirstAttempt];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(first, sizeof(first), format, copy);
    va_end(copy);
    if (length < 0) {
        out->clear();
        return GLOG_FAIL(Status::ExternalFailure);
    }
    const size_t size = static_cast<size_t>(length);
    try {
        if (size < sizeof(first)) {
            out->assign(first, size);
            return Status::Success;
        }
        // std::string keeps a writable terminator slot behind size(): room for size + 1.
        std::string text(size, '\0');
        va_copy(copy, args);
        const int again = std::vsnprintf(text.data(), size + 1, format, copy);
        va_end(copy);
        if (again != length) {
            out->clear();
            return GLOG_FAIL(Status::ExternalFailure);
        }
        *out = std::move(text);
    } catch (const std::bad_alloc&) {
        out->clear();
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        out->clear();
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status Format(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Status status = VFormat(out, format, args);
    va_end(args);
    return status;
}

char* VFormatAlloc(const char* format, va_list args) {
    if (!format) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        GLOG_STATUS(Status::ExternalFailure);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(length);
    // length <= INT_MAX, so the two terminators cannot overflow size_t.
    char* text = static_cast<char*>(Memory::Alloc(size + 2));
    if (!text) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    va_copy(copy, args);
    const int again = std::vsnprintf(text, size + 1, format, copy);
    va_end(copy);
    if (again != length) {
        Memory::Free(text);
        GLOG_STATUS(Status::ExternalFailure);
        return nullptr;
    }
    return text;
}

char* FormatAlloc(const char* format, ...) {
    if (!format) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    char* text = VFormatAlloc(format, args);
    va_end(args);
    if (!text) GLOG_STATUS(Status::ExternalFailure);
    return text;
}

char16_t* VFormatAllocW(const char* format, va_list args) {
    std::string narrow;
    if (VFormat(&narrow, format, args) != Status::Success) return nullptr;
    std::u16string wide;
    if (Utf8ToWide(narrow, &wide) != Status::Success) return nullptr;
    // Two zero units after the text, as the narrow form keeps two zero bytes.
    if (wide.size() > SIZE_MAX / sizeof(char16_t) - 2) {
        GLOG_STATUS(Status::Overflow);
        return nullptr;
    }
    auto* text = static_cast<char16_t*>(Memory::Alloc((wide.size() + 2) * sizeof(char16_t)));
    if (!text) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    std::memcpy(text, wide.data(), wide.size() * sizeof(char16_t));
    return text;
}

Status FormatW(std::u16string* out, const char* format, ...) {
    if (!out) return GLOG_FAIL(Status::InvalidParameter);
    va_list args;
    va_start(args, format);
    std::string narrow;
    Status status = VFormat(&narrow, format, args);
    va_end(args);
    if (status == Status::Success) status = Utf8ToWide(narrow, out);
    if (status != Status::Success) {
        out->clear();
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

Status FormatToWide(std::u16string* out, const char* format, ...) {
    if (!out) return GLOG_FAIL(Status::InvalidParameter);
    va_list args;
    va_start(args, format);
    std::string narrow;
    const Status status = VFormat(&narrow, format, args);
    va_end(args);
    if (status != Status::Success) {
        out->clear();
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Utf8ToWide(narrow, out);
}

// ---- UTF-8 <-> UTF-16 ----------------------------------------------------------------

Status Utf8ToWide(const std::string& text, std::u16string* out) {
    return Utf8ToWideRaw(text.data(), text.size(), out);
}

Status Utf8ToWideRaw(const char* bytes, size_t length, std::u16string* out) {
    if (!bytes || !out) return GLOG_FAIL(Status::InvalidParameter);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes);

    // First pass: validate and count, so the output is sized once.
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        if (in[i] < 0x80) {
            ++i;
            ++units;
            continue;
        }
        const size_t sequence = UnicodeC::Utf8SequenceLength(in + i, length - i, nullptr);
        if (sequence == 0) {
            out->clear();
            return GLOG_FAIL_SYSTEM(Untranslatable());
        }
        units += sequence == 4 ? 2 : 1;
        i += sequence;
    }

    if (const Status status = Resize(out, units); status != Status::Success) return GLOG_FAIL(status);
    char16_t* target = out->data();
    for (size_t i = 0; i < length;) {
        if (in[i] < 0x80) {
            *target++ = in[i++];
            continue;
        }
        uint32_t codePoint = 0;
        i += UnicodeC::Utf8SequenceLength(in + i, length - i, &codePoint);
        if (codePoint >= 0x10000) {
            *target++ = static_cast<char16_t>(0xD7C0 + (codePoint >> 10));
            *target++ = static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
        } else {
            *target++ = static_cast<char16_t>(codePoint);
        }
    }
    return Status::Success;
}

Status WideToUtf8(const std::u16string& text, std::string* out) {
    return WideToUtf8Raw(text.data(), text.size(), out);
}

Status WideToUtf8Raw(const char16_t* units, size_t count, std::string* out) {
    if (!units || !out) return GLOG_FAIL(Status::InvalidParameter);
    size_t length = 0;
    if (!Utf8LengthOf(units, count, false, &length)) {
        out->clear();
        return GLOG_FAIL_SYSTEM(Untranslatable());
    }
    if (const Status status = Resize(out, length); status != Status::Success) return GLOG_FAIL(status);
    PutUtf16AsUtf8(units, count, out->data());
    return Status::Success;
}

Status WideToUtf8Alloc(const char16_t* units, size_t count, char** out, size_t* outLength) {
    if (!units || !out || *out) return GLOG_FAIL(Status::InvalidParameter);
    size_t length = 0;
    if (!Utf8LengthOf(units, count, false, &length)) return GLOG_FAIL_SYSTEM(Untranslatable());
    if (length == SIZE_MAX) return GLOG_FAIL(Status::Overflow);
    char* text = static_cast<char*>(Memory::Alloc(length + 1));
    if (!text) return GLOG_FAIL(Status::OutOfMemory);
    PutUtf16AsUtf8(units, count, text);
    *out = text;
    if (outLength) *outLength = length;
    return Status::Success;
}

// ---- Escaping ------------------------------------------------------------------------

bool NeedsJsonEscape(const char* bytes, size_t length) {
    if (!bytes) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        if (kJsonEscape.added[in[i]] != 0) return true;
    }
    return false;
}

Status JsonEscape(const char* bytes, size_t length, std::string* out) {
    if (!bytes || !out) return GLOG_FAIL(Status::InvalidParameter);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes);
    size_t added = 0;
    for (size_t i = 0; i < length; ++i) added += kJsonEscape.added[in[i]];
    // Each byte adds at most 5, so the sum itself cannot wrap before the total does.
    if (added > SIZE_MAX - length || length > SIZE_MAX / 6) return GLOG_FAIL(Status::Overflow);

    try {
        if (added == 0) {
            out->assign(bytes, length);
            return Status::Success;
        }
        std::string escaped;
        escaped.resize(length + added);
        char* target = escaped.data();
        for (size_t i = 0; i < length; ++i) {
            const uint8_t byte = in[i];
            if (kJsonEscape.added[byte] == 0) {
                *target++ = static_cast<char>(byte);
                continue;
            }
            *target++ = '\\';
            switch (byte) {
                case '\b': *target++ = 'b'; break;
                case '\t': *target++ = 't'; break;
                case '\n': *target++ = 'n'; break;
                case '\f': *target++ = 'f'; break;
                case '\r': *target++ = 'r'; break;
                case '"': *target++ = '"'; break;
                case '\\': *target++ = '\\'; break;
                default:
                    *target++ = 'u';
                    *target++ = '0';
                    *target++ = '0';
                    *target++ = kHexDigits[byte >> 4];
                    *target++ = kHexDigits[byte & 0xF];
                    break;
            }
        }
        *out = std::move(escaped);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status JsonEscapeString(const std::string& text, std::string* out) {
    return JsonEscape(text.data(), text.size(), out);
}

namespace {

constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kEscapeFirst = 0xDC80;
constexpr char16_t kEscapeLast = 0xDCFF;

void AppendUtf8(uint32_t code, std::string* out) {
    char bytes[4];
    out->append(bytes, static_cast<size_t>(PutUtf8(bytes, code) - bytes));
}

}  // namespace

std::u16string FileNameToWide(std::string_view bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t code = 0;
        const size_t sequence = UnicodeC::Utf8SequenceLength(in + i, bytes.size() - i, &code);
        if (sequence == 0) {
            wide.push_back(static_cast<char16_t>(kEscapeBase + in[i]));
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
        i += sequence;
    }
    return wide;
}

Status WideToFileName(std::u16string_view wide, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // Written in place: a caller that converts path after path into one string keeps its
    // storage.
    std::string& bytes = *out;
    bytes.clear();
    bytes.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = wide[i];
        if (IsHighSurrogate(unit) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
            AppendUtf8(0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (wide[i + 1] - 0xDC00u), &bytes);
            ++i;
        } else if (unit >= kEscapeFirst && unit <= kEscapeLast) {
            bytes.push_back(static_cast<char>(unit - kEscapeBase));
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            out->clear();
            SystemStatus::Set(kErrorNoUnicodeTranslation);
            return GLOG_FAIL(Status::ExternalFailure);
        } else {
            AppendUtf8(unit, &bytes);
        }
    }
    return Status::Success;
}

bool HasOnlyFileNameEscapes(std::u16string_view wide) {
    bool escaped = false;
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = wide[i];
        if (IsHighSurrogate(unit) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
            ++i;
        } else if (unit >= kEscapeFirst && unit <= kEscapeLast) {
            escaped = true;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            return false;
        }
    }
    return escaped;
}

Status EscapeInvalidUtf8(const char* bytes, size_t length, std::string* out, bool* escaped) {
    if (!bytes || !out || !escaped) return GLOG_FAIL(Status::InvalidParameter);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes);
    try {
        // Built aside: the input may lie inside the output.
        std::string result;
        result.reserve(length);
        for (size_t i = 0; i < length;) {
            // Bytes that begin a strict sequence are copied with it; every other byte is
            // marked on its own and the walk resumes at the next one, so a damaged sequence
            // never swallows the valid text behind it.
            const size_t sequence =
                in[i] < 0x80 ? 1 : UnicodeC::Utf8SequenceLength(in + i, length - i, nullptr);
            if (sequence != 0) {
                result.append(bytes + i, sequence);
                i += sequence;
                continue;
            }
            const char mark[4] = {'\\', 'x', kHexDigits[in[i] >> 4], kHexDigits[in[i] & 0xF]};
            result.append(mark, sizeof(mark));
            *escaped = true;
            ++i;
        }
        *out = std::move(result);
    } catch (...) {
        GLOG(Logging::Info, "A string parsing error occurred");
        out->clear();
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    return Status::Success;
}

// ---- Numbers and byte text -----------------------------------------------------------

Status ParseHex64(const char* text, size_t length, uint64_t* value) {
    if (!text || !value || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t result = 0;
    for (size_t i = 0; i < length; ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0) return GLOG_FAIL(Status::InvalidInput);
        // A set top nibble means the next digit is a 17th significant one.
        if ((result >> 60) != 0) return GLOG_FAIL(Status::Overflow);
        result = (result << 4) | static_cast<uint64_t>(digit);
    }
    *value = result;
    return Status::Success;
}

Status ParseHex32(const char* text, size_t length, uint32_t* value) {
    if (!value) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t wide = 0;
    const Status status = ParseHex64(text, length, &wide);
    if (status != Status::Success) return status;
    if (wide > UINT32_MAX) return GLOG_FAIL(Status::Overflow);
    *value = static_cast<uint32_t>(wide);
    return Status::Success;
}

Status ParseUint16(const char* text, size_t length, uint16_t* value) {
    return StringC::ParseUint16(text, length, value);
}

Status ParseUint32(const char* text, size_t length, uint32_t* value) {
    return StringC::ParseUint32(text, length, value);
}

Status ParseUint64(const char* text, size_t length, uint64_t* value) {
    return StringC::ParseUint64(text, length, value);
}

Status ToHexAlloc(const void* bytes, size_t length, char** out, size_t* outLength) {
    if (!bytes || !out || *out) return GLOG_FAIL(Status::InvalidParameter);
    if (length > (SIZE_MAX - 1) / 2) return GLOG_FAIL(Status::Overflow);
    char* text = static_cast<char*>(Memory::Alloc(length * 2 + 1));
    if (!text) return GLOG_FAIL(Status::OutOfMemory);
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[in[i] >> 4];
        text[2 * i + 1] = kHexDigits[in[i] & 0xF];
    }
    *out = text;
    if (outLength) *outLength = length * 2;
    return Status::Success;
}

Status ToHex(const void* bytes, size_t length, std::string* out) {
    if (!bytes || !out) return GLOG_FAIL(Status::InvalidParameter);
    if (length > SIZE_MAX / 2) return GLOG_FAIL(Status::Overflow);
    try {
        // Built aside: the bytes may lie inside the output.
        std::string text(length * 2, '\0');
        const auto* in = static_cast<const uint8_t*>(bytes);
        char* target = text.data();
        for (size_t i = 0; i < length; ++i) {
            *target++ = kHexDigits[in[i] >> 4];
            *target++ = kHexDigits[in[i] & 0xF];
        }
        *out = std::move(text);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status Base64EncodeBuffer(const Buffer& buffer, std::string* out) {
    if (!out) return GLOG_FAIL(Status::InvalidParameter);
    if (buffer.IsEmpty()) return Status::Success;
    char* text = nullptr;
    size_t length = 0;
    Status status = Encoding::Base64Encode(buffer.Data(), buffer.Size(), &text, &length);
    if (status != Status::Success) return GLOG_FAIL(status);
    try {
        out->assign(text, length);
    } catch (const std::bad_alloc&) {
        status = GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        status = GLOG_FAIL(Status::UnknownException);
    }
    Memory::Free(text);
    return status;
}

// ---- Bounded UTF-16 copy -------------------------------------------------------------

Status CopyWide(char16_t* destination, size_t capacity, const char16_t* source) {
    if (!destination || !source) return GLOG_FAIL(Status::UnexpectedFailure);
    const size_t length = std::char_traits<char16_t>::length(source);
    if (capacity == 0 || capacity - 1 < length) {
        std::string shown;
        try {
            shown = Utf16ForLog(source);
        } catch (...) {
            // The warning goes out without the text rather than not at all.
        }
        GLOG(Logging::Warning, "Destination is too small (%zu) for src [%s]", capacity, shown.c_str());
        return Status::TooBig;
    }
    std::memcpy(destination, source, (length + 1) * sizeof(char16_t));
    return Status::Success;
}

std::string ForLog(const std::u16string& text) {
    return UnitsForLog(text.data(), text.size());
}

std::string FileNameForLog(std::u16string_view wide) {
    std::string bytes;
    std::string escaped;
    bool wasEscaped = false;
    if (WideToFileName(wide, &bytes) != Status::Success ||
        EscapeInvalidUtf8(bytes.data(), bytes.size(), &escaped, &wasEscaped) != Status::Success) {
        return UnitsForLog(wide.data(), wide.size());
    }
    return escaped;
}

// ---- Command lines ---------------------------------------------------------------------

namespace {

bool NeedsQuotes(const std::u16string& argument) {
    return argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string::npos;
}

}  // namespace

std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::u16string& argument = arguments[index];
        if (index > 0) line += u' ';
        if (!NeedsQuotes(argument)) {
            line += argument;
            continue;
        }
        line += u'"';
        size_t backslashes = 0;
        for (char16_t unit : argument) {
            if (unit == u'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped; elsewhere they
            // stand for themselves.
            line.append(unit == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
            backslashes = 0;
            line += unit;
        }
        line.append(backslashes * 2, u'\\');
        line += u'"';
    }
    return line;
}

std::u16string ArgumentsToCommandLine(const std::vector<std::string>& arguments) {
    std::vector<std::u16string> wide;
    wide.reserve(arguments.size());
    for (const auto& argument : arguments) {
        std::u16string converted;
        // Arguments are bytes; text that is not UTF-8 is kept readable rather than lost.
        if (Utf8ToWide(argument, &converted) != Status::Success) {
            converted.clear();
            for (unsigned char byte : argument) converted += static_cast<char16_t>(byte);
        }
        wide.push_back(std::move(converted));
    }
    return JoinCommandLine(wide);
}

}  // namespace gardelin::Strings
