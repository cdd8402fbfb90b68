// String utilities on standard strings and raw byte ranges: printf-style formatting,
// strict UTF-8 <-> UTF-16 conversion, JSON escaping, marking of invalid UTF-8, hexadecimal
// and decimal parsing, hexadecimal and base64 text of bytes, splitting and tokenizing,
// trimming, replacing, affix tests, byte-pattern search, bounded UTF-16 copies, environment
// expansion and ASCII case folding.
//
// Conventions:
// - std::string holds UTF-8 and std::u16string UTF-16 (the "wide" strings); wchar_t is never
//   used. Conversions between the two are strict: no overlong UTF-8, no encoded surrogates,
//   nothing above U+10FFFF, no 5- and 6-byte forms, no lone UTF-16 surrogates. Invalid input
//   is refused with -5 (ExternalFailure) and the system status of an untranslatable character
//   (1113).
// - Every routine that can fail returns a Status and logs the failure at trace level where
//   it is detected; routines that return a pointer or a bool report failure as null or
//   false after logging. Out-parameters are pointers; a missing one is -2 (InvalidParameter).
// - Formats are standard C printf formats (checked by -Wformat). The wide formatters take a
//   narrow (UTF-8) format and produce UTF-16: pass UTF-16 arguments converted to UTF-8
//   with "%s".
// - Texts handed out by the *Alloc routines come from Memory::Alloc, are zero-terminated
//   (with room for one more zero unit) and are freed by the caller with Memory::Free. Their
//   out-pointers must hold null on entry (-2 (InvalidParameter) otherwise).
// - Case folding (the *NoCase and ToLowerAscii routines) maps the ASCII letters A-Z only;
//   every other byte or unit, non-ASCII letters included, is left alone.
//
// Threads: no routine keeps state; all may be called from any thread. A StringTokenizer is
// used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Status.h"

namespace gardelin {

class Buffer;

namespace Strings {

// ---- Formatting ----------------------------------------------------------------------

// Formats into *out (replacing its content). A null format: -2 (InvalidParameter), empty
// output. The C formatter failing, or giving two different lengths for the same arguments:
// -5 (ExternalFailure), empty output. -6 (OutOfMemory) when memory runs out. The caller's
// argument list is not consumed.
Status VFormat(std::string* out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
Status Format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A new zero-terminated text (two zero bytes after it), or null on failure: null format
// -2 (InvalidParameter), formatter failure -5 (ExternalFailure), no memory -6 (OutOfMemory).
// Free with Memory::Free.
char* VFormatAlloc(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
char* FormatAlloc(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same in UTF-16: the narrow (UTF-8) format is formatted, the text converted strictly
// and handed out with two zero units after it. Null on failure (formatted text that is not
// valid UTF-8 included). Free with Memory::Free.
char16_t* VFormatAllocW(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// VFormatAllocW into *out; any failure is -5 (ExternalFailure, output emptied).
Status FormatW(std::u16string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats narrow, then Utf8ToWide: -5 (ExternalFailure) when formatting fails, else the
// conversion's status.
Status FormatToWide(std::u16string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- UTF-8 <-> UTF-16 ----------------------------------------------------------------

// Converts every byte (zero bytes inside included). Empty input: empty output, 0. Invalid
// UTF-8: -5 (ExternalFailure) with the system status, output emptied. -6 (OutOfMemory) out of
// memory; -221 (UnknownException) any other exception. The Raw form takes a byte range; null
// bytes: -2 (InvalidParameter).
Status Utf8ToWide(const std::string& text, std::u16string* out);
Status Utf8ToWideRaw(const char* bytes, size_t length, std::u16string* out);

// Converts every unit (zero units inside included). Invalid UTF-16 (a lone surrogate):
// -5 (ExternalFailure) with the system status, output emptied. The Raw form takes a unit
// range; null units: -2 (InvalidParameter).
Status WideToUtf8(const std::u16string& text, std::string* out);
Status WideToUtf8Raw(const char16_t* units, size_t count, std::string* out);

// Converts into a new zero-terminated text (*outLength, when given, excludes the
// terminator). Null units, out missing or not null on entry: -2 (InvalidParameter); no memory:
// -6 (OutOfMemory); invalid UTF-16: -5 (ExternalFailure). Free with Memory::Free.
Status WideToUtf8Alloc(const char16_t* units, size_t count, char** out, size_t* outLength = nullptr);

// ---- File-system names <-> UTF-16 ---------------------------------------------------------
//
// A Linux file name is any string of bytes; driver records and the agent's texts carry
// UTF-16. One reversible mapping joins them ("surrogate escape"), used by the driver for
// every name it records and by the agent for every path it opens (File::ToNativePath):
// - each strict UTF-8 sequence (no overlong form, no encoded surrogate, nothing above
//   U+10FFFF) becomes its character, so valid UTF-8 is never changed;
// - every other byte b (always 0x80-0xFF) becomes the lone low surrogate U+DC00 + b, that is
//   U+DC80-U+DCFF, which no valid UTF-8 ever yields.
// Back, a lone U+DC80-U+DCFF is its byte again and every character is written as UTF-8, so
// bytes -> UTF-16 -> bytes gives back the very bytes for any name. A lone surrogate the
// mapping never makes (U+D800-U+DBFF, U+DC00-U+DC7F, U+DD00-U+DFFF) does not map back.
// Documents show such a name as its bytes in the one escaped form of every text that is not
// UTF-8: each byte outside a strict sequence as "\x" and two lower-case hex digits, the raw
// bytes kept beside it (datamodel/RawValue.h).
std::u16string FileNameToWide(std::string_view bytes);
// One command line of a process's arguments: each argument as UTF-8 text (a byte that is not
// kept as a character of its own), joined by spaces and quoted where it is empty or holds
// white space or a quote, so that a split by the usual rules gives the arguments back.
std::u16string ArgumentsToCommandLine(const std::vector<std::string>& arguments);
// The joining alone, of arguments that are text already.
std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);
// 0 with the bytes; -5 (ExternalFailure, output emptied) for a lone surrogate outside
// U+DC80-U+DCFF.
Status WideToFileName(std::u16string_view wide, std::string* out);
// True when the text is UTF-16 that only the mapping's escapes keep from being valid: every
// lone surrogate in it is one of U+DC80-U+DCFF (and there is at least one).
bool HasOnlyFileNameEscapes(std::u16string_view wide);

// UTF-16 as UTF-8 for a log line: never fails; a lone surrogate shows as U+FFFD.
std::string ForLog(const std::u16string& text);
// A file name for a log line: the bytes the mapping above gives back, in the escaped form
// (so two names never show alike); a text the mapping cannot take back shows as ForLog.
std::string FileNameForLog(std::u16string_view wide);

// ---- Escaping ------------------------------------------------------------------------

// True when some byte needs escaping inside a JSON string (the control bytes, the double
// quote and the backslash; bytes 0x80-0xFF never do). Null bytes: -2 (InvalidParameter)
// logged, false.
bool NeedsJsonEscape(const char* bytes, size_t length);

// The bytes escaped for a JSON string: \b \t \n \f \r \" \\ and \u00xx (lower-case hex) for
// the other control bytes; everything else, 0x7F, 0x80-0xFF and "/" included, unchanged.
// Null bytes: -2 (InvalidParameter).
Status JsonEscape(const char* bytes, size_t length, std::string* out);
Status JsonEscapeString(const std::string& text, std::string* out);

// Copies every complete strict UTF-8 sequence and writes every other byte as "\x" and two
// lower-case hex digits, going on at the next byte; sets *escaped (never clears it) when
// something was escaped. Null bytes or out-parameters: -2 (InvalidParameter); failure while
// building the output: -37 (UnexpectedFailure) with the output emptied.
Status EscapeInvalidUtf8(const char* bytes, size_t length, std::string* out, bool* escaped);

// ---- Numbers and byte text -----------------------------------------------------------

// Hex digits 0-9 a-f A-F only, no prefix or sign, leading zeros allowed. Null text or
// out-value, length 0: -2 (InvalidParameter); another character: -3 (InvalidInput); a value
// beyond 64 (32) bits: -16 (Overflow).
Status ParseHex64(const char* text, size_t length, uint64_t* value);
Status ParseHex32(const char* text, size_t length, uint32_t* value);

// Strict decimal (see StringC): no sign, no leading zeros, no white space.
Status ParseUint16(const char* text, size_t length, uint16_t* value);
Status ParseUint32(const char* text, size_t length, uint32_t* value);
Status ParseUint64(const char* text, size_t length, uint64_t* value);

// Lower-case hex, two digits per byte. Null bytes, out missing or not null on entry:
// -2 (InvalidParameter); -16 (Overflow) when the text's size overflows; -6 (OutOfMemory) no
// memory. Free with Memory::Free.
Status ToHexAlloc(const void* bytes, size_t length, char** out, size_t* outLength = nullptr);
Status ToHex(const void* bytes, size_t length, std::string* out);

// Standard base64 of the buffer's bytes into *out; an empty buffer leaves *out as it was.
Status Base64EncodeBuffer(const Buffer& buffer, std::string* out);

// ---- Splitting -----------------------------------------------------------------------

// The non-empty pieces between delimiters, in order (*pieces is replaced). Empty text:
// -3 (InvalidInput); a delimiter that does not occur: -36 (InvalidFormat), *pieces unchanged.
Status Split(const std::string& text, char delimiter, std::vector<std::string>* pieces);

// Split through UTF-8 at an ASCII delimiter; any failure is returned with *pieces
// unchanged.
Status SplitWide(const std::u16string& text, char delimiter, std::vector<std::u16string>* pieces);

// A block of zero-separated strings (the registry's multi-string layout): up to two zero
// units at the end are dropped, then every piece between zeros, empty ones included,
// replaces *pieces. Null units or count 0: -2 (InvalidParameter).
Status SplitMultiString(const char16_t* units, size_t count, std::vector<std::u16string>* pieces);

// ---- Editing and searching -----------------------------------------------------------

// Removes tab, line feed, carriage return and space at the chosen ends of a
// zero-terminated text, in place. Null text: -2 (InvalidParameter).
Status TrimInPlace(char* text, bool leading, bool trailing);

// Removes every tab, line feed, carriage return and space, in place. Null text:
// -2 (InvalidParameter).
Status RemoveWhitespaceInPlace(char* text);

// The same on a copy that ends at the first zero byte of text. Empty text: -3 (InvalidInput).
Status RemoveWhitespace(const std::string& text, std::string* out);

// Replaces every occurrence left to right; the search goes on after each inserted
// replacement. Empty pattern: -3 (InvalidInput).
Status ReplaceAll(std::string* text, std::string_view pattern, std::string_view replacement);
Status ReplaceAllW(std::u16string* text, std::u16string_view pattern, std::u16string_view replacement);

// *result = the prefix (suffix) begins (ends) the text, compared as strncmp over the
// affix's length. An affix longer than the text gives false. Null text or affix, or
// either length 0: -2 (InvalidParameter).
Status StartsWithRaw(const char* text, size_t length, const char* prefix, size_t prefixLength, bool* result);
Status EndsWithRaw(const char* text, size_t length, const char* suffix, size_t suffixLength, bool* result);

// The raw tests on whole strings; an empty string is logged and gives false.
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);

// The first occurrence of the pattern wholly inside the range; null when absent, when a
// pointer is null or when the pattern is longer than the range. An empty pattern matches
// at the start.
const void* MemFind(const void* bytes, size_t length, const void* pattern, size_t patternLength);

// Copies a zero-terminated source with its terminator when capacity (in units) is at least
// its length + 1; otherwise logs a warning and returns -10 (TooBig) without writing. Null
// destination or source: -37 (UnexpectedFailure).
Status CopyWide(char16_t* destination, size_t capacity, const char16_t* source);

// Replaces every %NAME% whose environment variable is set (names matched exactly first,
// then ignoring ASCII case) by its value; references to unset variables stay as written.
// `out` may be `&text`. Empty text: -2 (InvalidParameter); a value or name that cannot be
// converted: -5 (ExternalFailure) with the system status; -6 (OutOfMemory) out of memory;
// -221 (UnknownException) any other exception.
Status ExpandEnvironment(const std::u16string& text, std::u16string* out);
Status ExpandEnvironment(const std::string& text, std::string* out);

// ---- ASCII case folding --------------------------------------------------------------

constexpr char ToLowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char16_t ToLowerAscii(char16_t c) noexcept {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
void ToLowerAsciiInPlace(std::string* text) noexcept;
void ToLowerAsciiInPlace(std::u16string* text) noexcept;

// Compares zero-terminated texts ignoring ASCII case, as unsigned units: <0, 0 or >0.
// A null text sorts before any other.
int CompareNoCase(const char* a, const char* b) noexcept;
int CompareNoCase(const char16_t* a, const char16_t* b) noexcept;

// Equal length and equal units ignoring ASCII case.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) noexcept;

// The first occurrence of needle in haystack (both zero-terminated) ignoring ASCII case;
// null when absent or either is null; an empty needle matches at the start.
const char* FindNoCase(const char* haystack, const char* needle) noexcept;
const char16_t* FindNoCase(const char16_t* haystack, const char16_t* needle) noexcept;

}  // namespace Strings

// Splits a private copy of a text at a delimiter text, one token per Next call. A text
// that ends with the delimiter yields a final empty token; two adjacent delimiters yield an
// empty token between them; then Next gives null. Tokens point into the private copy and
// stay valid until the tokenizer is assigned or destroyed; each ends at its first zero.
class StringTokenizer {
public:
    StringTokenizer() = default;  // exhausted
    explicit StringTokenizer(const std::string& text);
    explicit StringTokenizer(const char* text);  // null: -37 (UnexpectedFailure) logged, exhausted

    void Assign(const std::string& text);
    void Assign(const char* text);

    // The next token, or null when exhausted. A null delimiter: -37 (UnexpectedFailure)
    // logged, null. An empty delimiter: -37 (UnexpectedFailure) logged, the token at the
    // position without advancing.
    const char* Next(const char* delimiter);

    bool IsExhausted() const noexcept { return position_ > end_; }

private:
    // Copies the bytes (null: exhausted).
    void AssignBytes(const char* text, size_t length);

    std::string copy_;
    size_t position_ = 1;
    size_t end_ = 0;
};

}  // namespace gardelin
