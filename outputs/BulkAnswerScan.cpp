#include "outputs/BulkAnswerScan.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gardelin::BulkAnswerScan {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The first byte from p on that ends or interrupts a plain string: a double quote, a
// backslash, a control character or any byte of 0x80 and above; `end` when there is none.
const char* FindStringStop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed: the bytes 0x80-0xFF compare below a space as the control characters do.
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                         _mm_cmplt_epi8(block, space));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) return p;
    }
    return end;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    Verdict Run() {
        SkipBlanks();
        if (p_ == end_ || *p_ != '{' || !Object(1, true)) return Verdict::NeedsParse;
        SkipBlanks();
        if (p_ != end_ || errorsSeen_ != 1 || errors_) return Verdict::NeedsParse;
        return Verdict::AllCreated;
    }

private:
    void SkipBlanks() {
        // Compact answers have no blanks: one compare tells most tokens apart from them.
        while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && IsBlank(*p_)) ++p_;
    }

    // At '"': the string's raw bytes (escapes left as they are) into *text; *escaped tells
    // whether it holds any.
    bool String(std::string_view* text, bool* escaped) {
        const char* begin = ++p_;
        *escaped = false;
        for (;;) {
            p_ = FindStringStop(p_, end_);
            if (p_ == end_ || *p_ != '\\') break;
            if (end_ - p_ < 2) return false;
            switch (p_[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                default: return false;  // \u and the rest: left to the parser
            }
            *escaped = true;
            p_ += 2;
        }
        if (p_ == end_ || *p_ != '"') return false;
        *text = std::string_view(begin, static_cast<size_t>(p_ - begin));
        ++p_;
        return true;
    }

    // A non-negative integer that fits any integer class: "0" or up to 18 digits without a
    // leading zero. Fractions, exponents and signs are left to the parser.
    bool Number() {
        const char* begin = p_;
        while (p_ < end_ && IsDigit(*p_)) ++p_;
        const size_t digits = static_cast<size_t>(p_ - begin);
        if (digits == 0 || digits > 18 || (digits > 1 && *begin == '0')) return false;
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }

    template <size_t N>
    bool Literal(const char (&word)[N]) {
        constexpr size_t length = N - 1;
        if (static_cast<size_t>(end_ - p_) < length) return false;
        for (size_t i = 0; i < length; ++i) {
            if (p_[i] != word[i]) return false;
        }
        p_ += length;
        return true;
    }

    bool Value(size_t depth, bool inArray) {
        if (p_ == end_) return false;
        std::string_view text;
        bool escaped = false;
        switch (*p_) {
            case '{': return Object(depth + 1, false);
            case '[': return !inArray && Array(depth + 1);
            case '"': return String(&text, &escaped);
            case 't': return Literal("true");
            case 'f': return Literal("false");
            case 'n': return Literal("null");
            default: return Number();
        }
    }

    // At '{'. `top` marks the answer's own object, where "errors" is read.
    bool Object(size_t depth, bool top) {
        if (depth > kMaxDepth) return false;
        ++p_;
        SkipBlanks();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        // The keys seen so far: an array under a key the object already holds is appended to
        // it, or refused, by the parser.
        const char* keyData[kRememberedKeys];  // written before read: no need to clear them
        size_t keySize[kRememberedKeys];
        size_t count = 0;
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            std::string_view key;
            bool escaped = false;
            // A key with escapes could equal another in a form the scan does not compare.
            if (!String(&key, &escaped) || escaped) return false;
            SkipBlanks();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            SkipBlanks();
            if (p_ == end_) return false;
            if (*p_ == '[') {
                if (count > kRememberedKeys) return false;
                for (size_t i = 0; i < count; ++i) {
                    if (key == std::string_view(keyData[i], keySize[i])) return false;
                }
            }
            if (top && key == "errors") {
                ++errorsSeen_;
                if (Literal("false")) {
                    errors_ = false;
                } else if (Literal("true")) {
                    errors_ = true;
                } else {
                    return false;
                }
            } else if (!Value(depth, false)) {
                return false;
            }
            if (count < kRememberedKeys) {
                keyData[count] = key.data();
                keySize[count] = key.size();
            }
            ++count;
            SkipBlanks();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            SkipBlanks();
        }
    }

    // At '['.
    bool Array(size_t depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        SkipBlanks();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!Value(depth, true)) return false;
            SkipBlanks();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            SkipBlanks();
        }
    }

    const char* p_;
    const char* end_;
    size_t errorsSeen_ = 0;
    bool errors_ = true;
};

}  // namespace

Verdict Scan(std::string_view answer) {
    return Scanner(answer).Run();
}

}  // namespace gardelin::BulkAnswerScan
