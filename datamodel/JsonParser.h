// The JSON parser: JSON text into a Map (Map::FromJson). Configuration documents, artifact
// manifests, stored state, messages between plugins and server replies all enter the value
// tree here.
//
// Two layers:
// - JsonDeserializer, the tokenizer (JsonParser.cpp): it keeps its own copy of the text (checked
//   strict UTF-8 once, up front) and reads single tokens from it: strings, numbers and literals.
// - Deserializer::JsonToMap and its walkers (JsonTreeBuilder.cpp): objects and arrays into a
//   Map and its Vectors, numbers in the class that fits them (a negative integer as S64, a
//   non-negative one as U64, anything with a decimal point or an exponent as Double).
//
// Rules of the accepted text (beyond plain JSON):
// - The top level must be an object; bytes after its closing brace are not examined (they
//   must still be valid UTF-8). The text ends at its first NUL byte.
// - An array directly inside an array is refused; an array under a key that already holds a
//   Vector (a repeated key) appends to it; a repeated key otherwise keeps the later value.
// - Strings are not copied: the value holds a StringRef into the tokenizer's copy of the text,
//   which lives on as long as any such value does.
// - A \u escape pair of surrogates becomes one 4-byte UTF-8 sequence; a lone surrogate becomes
//   U+FFFD; an escape of an unknown character drops the backslash and that character. So
//   every string stored is well-formed UTF-8.
// - Objects and arrays nest at most kMaxDepth deep; deeper text is refused.
//
// Failures are -3 "Invalid input" for refused text, -37 "Unexpected failure" where a walker or
// literal reader is called on the wrong token (so also for a member without a value, as in
// {"a":}), -9 "Invalid type" for an array under a repeated key that holds another class,
// -6 (OutOfMemory) when memory runs out. Each failing routine
// logs its trace line (sources `JsonDeserializer`, `Deserializer`, `Map`). Map::FromJson leaves
// its map unchanged when it refuses the text; on success every view of the map sees the new
// content.
//
// Memory: the tokenizer copies the text into the first block of an arena, and the tree builder
// allocates the values it makes (scalars, strings, the Map and Vector objects) from the same
// arena. String values refer to the copy, escaped ones too (escapes are decoded in place). The
// arena goes with the last value or reference that came from it, on whatever thread that is
// released; a value kept from a large document therefore keeps the document's arena.
//
// Threads: a tokenizer belongs to one thread. Parsing into a Map needs the same exclusive
// access to that Map as any other change. Values made by a parse may be read and released
// from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/JsonScan.h"
#include "datamodel/Map.h"
#include "datamodel/Value.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class Unicode;
class JsonParseArena;

// The classification of the byte at the tokenizer's cursor.
enum class JsonTokenKind : int32_t {
    Invalid = 0,      // any byte not listed below, all bytes 0x80-0xFF included
    End = 1,          // the cursor is at the end of the text
    ObjectStart = 2,  // {
    ObjectEnd = 3,    // }
    ArrayStart = 4,   // [
    ArrayEnd = 5,     // ]
    String = 6,       // "
    Number = 7,       // - and 0-9
    True = 8,         // t
    False = 9,        // f
    Null = 10,        // n
    Comma = 11,       // ,
    Colon = 12,       // :
    Whitespace = 13,  // tab, line feed, carriage return, space; skipped, never returned by Peek
};

// A number read by JsonDeserializer::ReadNumber.
struct JsonNumber {
    // The double's bits, or the 64-bit integer (two's complement when is_negative).
    uint64_t value = 0;
    bool is_integer = false;
    bool is_negative = false;

    double AsDouble() const noexcept { return std::bit_cast<double>(value); }
    uint64_t AsU64() const noexcept { return value; }
    int64_t AsS64() const noexcept { return static_cast<int64_t>(value); }
};

class JsonDeserializer {
public:
    // Objects and arrays nested deeper than this are refused with -3 (InvalidInput).
    static constexpr uint32_t kMaxDepth = 256;

    JsonDeserializer() noexcept = default;
    // Lets go of the copy and the arena; values that still come from them keep them alive.
    ~JsonDeserializer() { Reset(); }
    JsonDeserializer(const JsonDeserializer&) = delete;
    JsonDeserializer& operator=(const JsonDeserializer&) = delete;

    // Drops any previous text and takes a copy of this one, converted to UTF-8.
    // -3 (InvalidInput) for an empty text, one whose first byte is NUL and one that is not
    // valid in its encoding. With `validate` set, the whole text must also be exactly one JSON
    // value (Validate); the cursor is then rewound to 0. Any failure leaves the tokenizer
    // without text.
    Status Init(const Unicode& text, bool validate);
    // The same for UTF-8 bytes (the text ends at the first NUL byte), without going through
    // a Unicode.
    Status Init(std::string_view utf8, bool validate);
    Status Init(const std::string& utf8, bool validate) { return Init(std::string_view(utf8), validate); }
    Status Init(const char* utf8, bool validate) {
        return Init(std::string_view(utf8 ? utf8 : ""), validate);
    }
    // Back to a tokenizer without text.
    void Reset() noexcept;
    bool HasText() const noexcept { return data_ != nullptr; }

    // The byte class table (built at compile time).
    static JsonTokenKind ByteClass(uint8_t byte) noexcept;

    // The kind of the token at the cursor after moving over whitespace; End at the end;
    // Invalid (logged) for a byte of no class, without moving. End without text.
    JsonTokenKind Peek() {
        // Between tokens of compact text there is nothing to skip: answer that case here.
        if (data_ != nullptr) {
            const JsonTokenKind kind = kByteClasses[static_cast<uint8_t>(data_[cursor_])];
            if (kind != JsonTokenKind::Invalid && kind != JsonTokenKind::Whitespace) return kind;
        }
        return PeekAfterBlanks();
    }
    // One byte forward, never past the end.
    void Advance() noexcept {
        if (cursor_ < length_) ++cursor_;
    }
    // The byte at the cursor, then one forward. -3 (InvalidInput) at the end (not logged),
    // -37 (UnexpectedFailure) without text.
    Status ReadChar(char* out);
    // The string at the cursor into *text (replaced), escapes decoded. When `ref` is given and
    // the string has no escapes, *ref becomes a reference into the tokenizer's copy and *text
    // stays empty. -3 (InvalidInput) when the cursor is not at a string, for a malformed
    // escape and for an unterminated string (*text emptied). Escapes are decoded in the copy
    // itself: after a failed string read the rest of the text is not to be read any further.
    Status ReadString(std::string* text, StringRef* ref);
    // The number at the cursor (output optional). -3 (InvalidInput) for malformed text ("01",
    // "0x1", "1.", a lone "-") and for values out of range: doubles outside the normal finite
    // range, integers outside 64 bits.
    Status ReadNumber(JsonNumber* out);
    // true / false at the cursor; -37 (UnexpectedFailure) for any other token,
    // -3 (InvalidInput) for a mangled literal.
    Status ReadBool(bool* out);
    // null at the cursor; -37 (UnexpectedFailure) for any other token, -3 (InvalidInput) for a
    // mangled literal.
    Status ReadNull();
    // Reads the literal's bytes one by one: -3 (InvalidInput) at the end or at a different
    // byte (already consumed); -37 (UnexpectedFailure) for a null or empty literal.
    Status ExpectLiteral(const char* text, size_t length);
    // Whether the text from the cursor is exactly one JSON value followed by the end;
    // -3 (InvalidInput) otherwise. Escapes other than \" \/ \\ \b \f \n \r \t and \u with four
    // hex digits log "Invalid escape sequence" (error) and are refused.
    Status Validate();

    size_t Cursor() const noexcept { return cursor_; }
    size_t Length() const noexcept { return length_; }

    // ---- For the tree walkers ------------------------------------------------------------

    // ReadString without copying: *out is the string's bytes in the tokenizer's copy, escapes
    // decoded in place (the decoded form is never longer than the escaped one).
    // MakeReference turns such a view into a StringRef.
    Status ReadStringView(std::string_view* out) {
        // A string without escapes is read right here, inline in the walkers' loops.
        if (data_ != nullptr && data_[cursor_] == '"') {
            char* begin = data_ + cursor_ + 1;
            const char* hit = JsonScan::FindQuoteBackslashOrEnd(begin);
            if (*hit == '"') {
                *out = std::string_view(begin, static_cast<size_t>(hit - begin));
                cursor_ = static_cast<size_t>(hit + 1 - data_);
                return Status::Success;
            }
        }
        return ReadEscapedStringView(out);
    }
    // A StringRef owned by the tokenizer's copy, for a view that ReadStringView returned.
    StringRef MakeReference(std::string_view view) const noexcept {
        return StringRef(owner_, view.data(), view.size());
    }
    // The arena of the current text (null without text).
    JsonParseArena* Arena() const noexcept { return arena_; }
    // Members of the objects being read, waiting to be stored in key order (a stack: each
    // object uses the part above where it started).
    struct PendingMember {
        std::string_view key;
        SharedHandle<Base> value;
    };
    std::vector<PendingMember>& Pending() noexcept { return pending_; }
    // Elements of the arrays being read, waiting to be appended to their Vector in one piece
    // (a stack in the same way).
    std::vector<SharedHandle<Base>>& PendingElements() noexcept { return elements_; }
    // Nesting bookkeeping of the walkers: Enter refuses (false) beyond kMaxDepth.
    bool EnterNesting() noexcept { return ++depth_ <= kMaxDepth; }
    void LeaveNesting() noexcept { --depth_; }

private:
    // Log source of the tokenizer's failures (the walkers log as `Deserializer`).
    static constexpr char kLogSource[] = "JsonDeserializer";

    // The class of every byte value.
    static const std::array<JsonTokenKind, 256> kByteClasses;

    JsonTokenKind PeekAfterBlanks();
    Status ReadEscapedStringView(std::string_view* out);
    Status DecodeRestOfString(char* begin, const char* backslash, std::string_view* out);
    Status TakeCopy(const char* bytes, size_t length);
    Status ValidateValue(uint32_t depth);
    Status SkipString();

    // The arena (this tokenizer's reference to it) and the copy of the text in its first
    // block, followed by zero padding so that block scans may read past the end without a
    // bounds check. `owner_` is what StringRefs into the copy hold.
    JsonParseArena* arena_ = nullptr;
    SharedHandle<char> owner_;
    size_t cursor_ = 0;
    char* data_ = nullptr;
    size_t length_ = 0;
    uint32_t depth_ = 0;
    std::vector<PendingMember> pending_;
    std::vector<SharedHandle<Base>> elements_;
};

// The tree builder. Failures are logged under the source `Deserializer`.
namespace Deserializer {

// Reads a JSON object into the target. The text must start (after blanks) with an object;
// the target is left untouched unless the whole object is accepted, and then holds exactly
// its members (every view of the target sees them).
Status JsonToMap(std::string_view text, Map& target);
// Reads the object at the tokenizer's cursor into the target (-37 (UnexpectedFailure) when the
// cursor is not at an opening brace).
Status JsonObjectToMap(Map& target, JsonDeserializer& tokenizer);
// Reads the array at the tokenizer's cursor into the Vector at the key of the target
// (-37 (UnexpectedFailure) when the cursor is not at an opening bracket). An empty array
// leaves an empty Vector under the key; elements are appended to a Vector the key already
// holds; a key holding another class is -9 (InvalidType).
Status JsonArrayToKey(Map& target, JsonDeserializer& tokenizer, std::string_view key);

}  // namespace Deserializer
}  // namespace gardelin
