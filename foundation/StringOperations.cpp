// Splitting, tokenizing, trimming, replacing, affix tests, byte search, environment
// expansion and ASCII case folding of Strings.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Strings";

// The status a platform expansion leaves when a text cannot be translated.
constexpr int32_t kErrorNoUnicodeTranslation = 1113;

constexpr bool IsBlank(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

template <typename Char>
Status ReplaceAllIn(std::basic_string<Char>* text, std::basic_string_view<Char> pattern,
                    std::basic_string_view<Char> replacement) {
    if (!text) return GLOG_FAIL(Status::InvalidParameter);
    if (pattern.empty()) return GLOG_FAIL(Status::InvalidInput);
    size_t found = text->find(pattern);
    if (found == std::basic_string<Char>::npos) return Status::Success;
    try {
        // Built aside, so the pattern and the replacement may view the text itself.
        std::basic_string<Char> result;
        result.reserve(text->size());
        size_t from = 0;
        while (found != std::basic_string<Char>::npos) {
            result.append(*text, from, found - from);
            result.append(replacement);
            from = found + pattern.size();
            found = text->find(pattern, from);
        }
        result.append(*text, from, std::basic_string<Char>::npos);
        *text = std::move(result);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

// The value of an environment variable: the exact name first, then the first entry whose
// name matches ignoring ASCII case (environment names are case-insensitive on the system
// whose paths the agent expands). Null when unset.
const char* LookUpVariable(std::string_view name) {
    if (name.empty()) return nullptr;
    const std::string exact(name);
    if (const char* value = getenv(exact.c_str())) return value;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals || equals == *entry) continue;
        if (Strings::EqualsNoCase(std::string_view(*entry, static_cast<size_t>(equals - *entry)), name)) {
            return equals + 1;
        }
    }
    return nullptr;
}

// Expands %NAME% references of UTF-8 text. A reference to an unset variable is copied up
// to its closing "%", which may open the next reference ("%UNSET%PATH%" keeps "%UNSET"
// and expands "%PATH%").
std::string ExpandUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%') {
            const size_t close = text.find('%', i + 1);
            if (close != std::string_view::npos) {
                if (const char* value = LookUpVariable(text.substr(i + 1, close - i - 1))) {
                    result.append(value);
                    i = close + 1;
                    continue;
                }
                result.append(text.substr(i, close - i));
                i = close;
                continue;
            }
        }
        result.push_back(text[i]);
        ++i;
    }
    return result;
}

template <typename Char>
int CompareNoCaseIn(const Char* a, const Char* b) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    using Unsigned = std::make_unsigned_t<Char>;
    for (;; ++a, ++b) {
        const auto left = static_cast<Unsigned>(Strings::ToLowerAscii(*a));
        const auto right = static_cast<Unsigned>(Strings::ToLowerAscii(*b));
        if (left != right) return left < right ? -1 : 1;
        if (left == 0) return 0;
    }
}

template <typename Char>
bool EqualsNoCaseIn(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Strings::ToLowerAscii(a[i]) != Strings::ToLowerAscii(b[i])) return false;
    }
    return true;
}

template <typename Char>
const Char* FindNoCaseIn(const Char* haystack, const Char* needle) {
    if (!haystack || !needle) return nullptr;
    if (*needle == 0) return haystack;
    const Char first = Strings::ToLowerAscii(*needle);
    for (; *haystack != 0; ++haystack) {
        if (Strings::ToLowerAscii(*haystack) != first) continue;
        size_t k = 1;
        while (needle[k] != 0 && Strings::ToLowerAscii(haystack[k]) == Strings::ToLowerAscii(needle[k])) ++k;
        if (needle[k] == 0) return haystack;
        // A haystack that ended inside the match cannot hold the needle further on.
        if (haystack[k] == 0) return nullptr;
    }
    return nullptr;
}

}  // namespace

namespace Strings {

// ---- Splitting -----------------------------------------------------------------------

Status Split(const std::string& text, char delimiter, std::vector<std::string>* pieces) {
    if (!pieces) return GLOG_FAIL(Status::InvalidParameter);
    if (text.empty()) return GLOG_FAIL(Status::InvalidInput);
    if (text.find(delimiter) == std::string::npos) return GLOG_FAIL(Status::InvalidFormat);
    try {
        std::vector<std::string> result;
        size_t from = 0;
        while (from <= text.size()) {
            size_t to = text.find(delimiter, from);
            if (to == std::string::npos) to = text.size();
            if (to > from) result.emplace_back(text, from, to - from);
            from = to + 1;
        }
        *pieces = std::move(result);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status SplitWide(const std::u16string& text, char delimiter, std::vector<std::u16string>* pieces) {
    if (!pieces) return GLOG_FAIL(Status::InvalidParameter);
    try {
        std::string narrow;
        Status status = WideToUtf8(text, &narrow);
        if (status != Status::Success) return status;
        std::vector<std::string> narrowPieces;
        status = Split(narrow, delimiter, &narrowPieces);
        if (status != Status::Success) return status;
        std::vector<std::u16string> result(narrowPieces.size());
        for (size_t i = 0; i < narrowPieces.size(); ++i) {
            status = Utf8ToWide(narrowPieces[i], &result[i]);
            if (status != Status::Success) return status;
        }
        *pieces = std::move(result);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status SplitMultiString(const char16_t* units, size_t count, std::vector<std::u16string>* pieces) {
    if (!units || count == 0 || !pieces) return GLOG_FAIL(Status::InvalidParameter);
    // The block ends with the terminator of its last string and the empty string that ends
    // the list; neither is a piece.
    for (int dropped = 0; dropped < 2 && count > 0 && units[count - 1] == 0; ++dropped) --count;
    try {
        std::vector<std::u16string> result;
        size_t from = 0;
        while (from < count) {
            size_t to = from;
            while (to < count && units[to] != 0) ++to;
            result.emplace_back(units + from, to - from);
            from = to + 1;
        }
        *pieces = std::move(result);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

// ---- Editing and searching -----------------------------------------------------------

Status TrimInPlace(char* text, bool leading, bool trailing) {
    if (!text) return GLOG_FAIL(Status::InvalidParameter);
    size_t end = std::strlen(text);
    size_t start = 0;
    if (leading) {
        while (start < end && IsBlank(text[start])) ++start;
    }
    if (trailing) {
        while (end > start && IsBlank(text[end - 1])) --end;
    }
    if (start > 0) std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return Status::Success;
}

Status RemoveWhitespaceInPlace(char* text) {
    if (!text) return GLOG_FAIL(Status::InvalidParameter);
    char* target = text;
    for (const char* source = text; *source != '\0'; ++source) {
        if (!IsBlank(*source)) *target++ = *source;
    }
    *target = '\0';
    return Status::Success;
}

Status RemoveWhitespace(const std::string& text, std::string* out) {
    if (!out) return GLOG_FAIL(Status::InvalidParameter);
    if (text.empty()) return GLOG_FAIL(Status::InvalidInput);
    try {
        std::string result;
        result.reserve(text.size());
        for (const char* source = text.c_str(); *source != '\0'; ++source) {
            if (!IsBlank(*source)) result.push_back(*source);
        }
        *out = std::move(result);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status ReplaceAll(std::string* text, std::string_view pattern, std::string_view replacement) {
    return ReplaceAllIn(text, pattern, replacement);
}

Status ReplaceAllW(std::u16string* text, std::u16string_view pattern, std::u16string_view replacement) {
    return ReplaceAllIn(text, pattern, replacement);
}

Status StartsWithRaw(const char* text, size_t length, const char* prefix, size_t prefixLength, bool* result) {
    if (!text || !prefix || length == 0 || prefixLength == 0 || !result) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    *result = prefixLength <= length && std::strncmp(text, prefix, prefixLength) == 0;
    return Status::Success;
}

Status EndsWithRaw(const char* text, size_t length, const char* suffix, size_t suffixLength, bool* result) {
    if (!text || !suffix || length == 0 || suffixLength == 0 || !result) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    *result =
        suffixLength <= length && std::strncmp(text + (length - suffixLength), suffix, suffixLength) == 0;
    return Status::Success;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    bool result = false;
    return StartsWithRaw(text.data(), text.size(), prefix.data(), prefix.size(), &result) ==
               Status::Success &&
           result;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    bool result = false;
    return EndsWithRaw(text.data(), text.size(), suffix.data(), suffix.size(), &result) == Status::Success &&
           result;
}

const void* MemFind(const void* bytes, size_t length, const void* pattern, size_t patternLength) {
    if (!bytes || !pattern || patternLength > length) return nullptr;
    if (patternLength == 0) return bytes;
    return memmem(bytes, length, pattern, patternLength);
}

Status ExpandEnvironment(const std::string& text, std::string* out) {
    if (!out || text.empty()) return GLOG_FAIL(Status::InvalidParameter);
    try {
        *out = ExpandUtf8(text);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

Status ExpandEnvironment(const std::u16string& text, std::u16string* out) {
    if (!out || text.empty()) return GLOG_FAIL(Status::InvalidParameter);
    std::string narrow;
    std::u16string result;
    try {
        // The environment holds UTF-8: names and values cross over as UTF-8.
        if (WideToUtf8(text, &narrow) != Status::Success ||
            Utf8ToWide(ExpandUtf8(narrow), &result) != Status::Success) {
            SystemStatus::Set(kErrorNoUnicodeTranslation);
            return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
        }
        *out = std::move(result);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    return Status::Success;
}

// ---- ASCII case folding --------------------------------------------------------------

void ToLowerAsciiInPlace(std::string* text) noexcept {
    if (!text) return;
    for (char& c : *text) c = ToLowerAscii(c);
}

void ToLowerAsciiInPlace(std::u16string* text) noexcept {
    if (!text) return;
    for (char16_t& c : *text) c = ToLowerAscii(c);
}

int CompareNoCase(const char* a, const char* b) noexcept {
    return CompareNoCaseIn(a, b);
}
int CompareNoCase(const char16_t* a, const char16_t* b) noexcept {
    return CompareNoCaseIn(a, b);
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    return EqualsNoCaseIn(a, b);
}
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) noexcept {
    return EqualsNoCaseIn(a, b);
}

const char* FindNoCase(const char* haystack, const char* needle) noexcept {
    return FindNoCaseIn(haystack, needle);
}
const char16_t* FindNoCase(const char16_t* haystack, const char16_t* needle) noexcept {
    return FindNoCaseIn(haystack, needle);
}

}  // namespace Strings

// ---- StringTokenizer -----------------------------------------------------------------

StringTokenizer::StringTokenizer(const std::string& text) {
    Assign(text);
}

StringTokenizer::StringTokenizer(const char* text) {
    Assign(text);
}

void StringTokenizer::Assign(const std::string& text) {
    AssignBytes(text.data(), text.size());
}

void StringTokenizer::Assign(const char* text) {
    if (!text) {
        GLOG_STATUS(Status::UnexpectedFailure);
        AssignBytes(nullptr, 0);
        return;
    }
    AssignBytes(text, std::strlen(text));
}

void StringTokenizer::AssignBytes(const char* text, size_t length) {
    copy_.clear();
    position_ = 1;
    end_ = 0;
    if (!text) return;
    try {
        copy_.assign(text, length);
    } catch (...) {
        GLOG_STATUS(Status::OutOfMemory);
        return;
    }
    position_ = 0;
    end_ = length;
}

const char* StringTokenizer::Next(const char* delimiter) {
    if (!delimiter) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return nullptr;
    }
    if (IsExhausted()) return nullptr;
    char* token = copy_.data() + position_;
    const size_t delimiterLength = std::strlen(delimiter);
    if (delimiterLength == 0) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return token;
    }
    // The copy is zero-terminated, so the search stops at its end (or at a zero inside).
    if (char* found = std::strstr(token, delimiter)) {
        std::memset(found, 0, delimiterLength);
        position_ = static_cast<size_t>(found - copy_.data()) + delimiterLength;
    } else {
        position_ = end_ + 1;
    }
    return token;
}

}  // namespace gardelin
