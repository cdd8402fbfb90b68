// Unicode: the agent's text type. One object holds one text in exactly one of five encodings
// (UTF-8, UTF-16LE, UTF-16BE, UTF-32LE, UTF-32BE) or is unset. The stored form is
// authoritative; a caller that needs another form asks a getter for a converted copy.
//
// Texts and sizes:
// - Lengths are in code units of the stored form (Length) or in bytes (ByteLength); a count
//   of characters exists only by walking the text. An unset text has length 0 and every
//   getter gives an empty text.
// - Constructors do not validate; IsValid does on request. A text may hold zero units: the
//   std::string and pointer constructors stop at the first one, the byte constructors keep
//   them, conversions and getters keep them, and Find works on the part before the first one.
// - Conversions are strict unless the caller allows replacement, in which case every unit
//   that does not decode becomes U+FFFD ("Conversion had errors!" logged). A failed getter
//   gives an empty text; a failed conversion leaves the text and its encoding unchanged.
// - Comparison orders texts by their length in characters first ("b" sorts before "aa"),
//   then by their characters (code points), whatever their encodings: a UTF-8 text and a
//   UTF-16 text of the same characters are equal, and operator< is a strict weak ordering
//   usable for map keys across encodings; it is a key order, not an alphabetical one. Units
//   that do not decode count as one character each and compare as themselves, above every
//   character, so texts with different units never compare equal. An unset text equals an
//   empty one and sorts before any other.
// - Case-insensitive comparison, search and ToLower fold the ASCII letters A-Z only.
//
// Threads: every operation takes the object's own (re-entrant) lock, the character cursor
// included. Getters and other read operations hand out values, never pointers into the
// object, and may be called from several threads at once. Operations that change the text
// must not run at the same time as any other use of the same object (the caller's lock);
// the object's lock keeps such misuse from corrupting memory but not from mixing results.
// No operation holds a text's lock while it waits for another text's lock, except a
// comparison, which takes the two locks in address order and logs nothing while it holds
// them; read operations log nothing while they hold the lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Mutex.h"
#include "foundation/Status.h"
#include "foundation/UnicodeC.h"

namespace gardelin {

class Buffer;

class Unicode {
public:
    using Encoding = UnicodeEncoding;

    // 1 ignores the case of the ASCII letters A-Z, 2 is exact.
    enum class CaseMode : int32_t { IgnoreCase = 1, Exact = 2 };
    // 0 counts positions in characters (code points), 1 in code units of the stored form.
    enum class PositionUnit : int32_t { Character = 0, CodeUnit = 1 };

    // The character cursor: the last character position reached by a character-mode seek.
    struct Cursor {
        bool valid = false;
        size_t byteOffset = 0;  // offset of the character in the stored bytes
        size_t index = 0;       // its character index
    };

    // ---- Construction ------------------------------------------------------------------

    Unicode() noexcept;
    // Null: unset; else UTF-8 with the bytes up to the first zero byte.
    Unicode(const char* text);
    // Null: unset; else UTF-16LE with the units up to the first zero unit.
    Unicode(const char16_t* text);
    // Always UTF-8 (also when empty), up to the first zero byte.
    Unicode(const std::string& text);
    // Always UTF-16LE (also when empty), up to the first zero unit.
    Unicode(const std::u16string& text);
    // The raw bytes in the given encoding: UTF-8 takes all bytes, UTF-16 size/2 units,
    // UTF-32 size/4 units (trailing bytes of a partial unit are dropped). Any other encoding
    // logs -37 (UnexpectedFailure) and leaves the text unset.
    Unicode(const Buffer& bytes, UnicodeEncoding encoding);
    // The same from a byte range; null data with a length other than 0 logs
    // -2 (InvalidParameter, unset).
    Unicode(const void* data, size_t byteLength, UnicodeEncoding encoding);
    Unicode(const Unicode& other);
    // Takes other's text; other is left unset.
    Unicode(Unicode&& other) noexcept;
    Unicode& operator=(const Unicode& other);
    Unicode& operator=(Unicode&& other) noexcept;
    ~Unicode();

    // ---- State -------------------------------------------------------------------------

    // Copies other's encoding, text and cursor; nothing when other is this object.
    void Assign(const Unicode& other);
    // Unset, empty, cursor reset.
    void Clear();
    // Overwrites every byte of the stored text's memory with zeros, then Clear.
    void SecureClear();
    // When unset: Clear and take the tag (0..5; another value logs -37 (UnexpectedFailure) and
    // does nothing).
    void SetEncodingIfUnset(UnicodeEncoding encoding);

    UnicodeEncoding GetEncoding() const;
    // "Unset", "UTF8", "UTF16LE", "UTF16BE", "UTF32LE", "UTF32BE"; another value logs
    // -37 (UnexpectedFailure) and gives "Unset". The texts also name encodings outside this
    // class.
    static const char* EncodingName(UnicodeEncoding encoding);
    const char* EncodingName() const;
    // Bytes per code unit of the current encoding; 1 when unset.
    size_t UnitSize() const;

    // Code units of the stored form, plus one when countTerminator; 0 when unset.
    size_t Length(bool countTerminator = false) const;
    // The same in bytes.
    size_t ByteLength(bool countTerminator = false) const;
    bool IsEmpty() const;
    // True for an empty text; else whether every unit is well formed (strict, as UnicodeC);
    // invalid text logs -3 (InvalidInput).
    bool IsValid() const;

    // A copy of the stored bytes in a new block from Memory::Alloc, followed by four zero
    // bytes (zero-terminated in every width); *byteLength excludes them. *data must hold null
    // on entry; a missing out-parameter or a non-null *data: -2 (InvalidParameter). The caller
    // frees the block with Memory::Free.
    Status GetRawData(uint8_t** data, size_t* byteLength) const;
    // Copies the stored bytes into *out and reports the encoding (optional). Null out:
    // -2 (InvalidParameter).
    Status GetBytes(Buffer* out, UnicodeEncoding* encoding = nullptr) const;

    // ---- Comparison --------------------------------------------------------------------

    // -1, 0 or 1 by length in characters, then by characters (see above). An unset text against a non-empty one logs
    // -4 (InvalidState) and is smaller; a mode other than 1 and 2 logs -37 (UnexpectedFailure) and gives -1.
    int Compare(const Unicode& other, CaseMode mode) const;
    bool Equals(const Unicode& other, CaseMode mode) const;
    bool operator==(const Unicode& other) const;
    bool operator<(const Unicode& other) const;

    // ---- Encoding getters --------------------------------------------------------------
    // Each hands out the text converted to its form (a copy; the object is not changed).
    // *length (optional) receives the length in code units. On failure (corrupt text
    // without allowReplacement) the result is empty and the failure is logged.

    std::string GetUtf8(bool allowReplacement, size_t* length = nullptr) const;
    std::u16string GetUtf16LE(bool allowReplacement, size_t* length = nullptr) const;
    // Units whose two bytes lie in memory in big-endian order (the raw UTF-16BE bytes).
    std::u16string GetUtf16BE(bool allowReplacement, size_t* length = nullptr) const;
    std::u32string GetUtf32LE(bool allowReplacement, size_t* length = nullptr) const;
    // Units whose four bytes lie in memory in big-endian order (the raw UTF-32BE bytes).
    std::u32string GetUtf32BE(bool allowReplacement, size_t* length = nullptr) const;
    // UTF-16LE, for callers that hand the text to wide-character interfaces.
    std::u16string GetWide(bool allowReplacement, size_t* length = nullptr) const;
    std::u16string Wide(bool allowReplacement = false) const { return GetWide(allowReplacement); }

    // ---- Conversion --------------------------------------------------------------------

    // Re-encodes the stored text in place. A target outside 1..5 logs "dest encoding %u" and
    // is -37 (UnexpectedFailure); corrupt text without allowReplacement is
    // -41 (ConversionFailure). An unset or empty text just takes the target. On failure
    // nothing changes.
    Status ConvertTo(UnicodeEncoding target, bool allowReplacement);
    // *out becomes a copy of this text in the target encoding (a plain copy when it already
    // is), converted strictly. Null out: -2 (InvalidParameter). On failure *out is left as it
    // was.
    Status AsEncoding(UnicodeEncoding target, Unicode* out) const;
    // The text converted strictly to UTF-8, up to its first zero byte. Null out:
    // -2 (InvalidParameter).
    static Status CopyToStdString(const Unicode& text, std::string* out);

    // ---- Positions (character mode walks from the cursor) -----------------------------

    // Finds the character (or code unit) at a position. A position above the code-unit
    // length is -32 (OutOfRange) in both units; a character walk that runs out of text is
    // -32 (OutOfRange). *codePoint: the character's value (or the unit's value, big-endian
    // forms read in their byte order); *unitOffset: its offset in code units; *noCharacter:
    // set at the end of the text and, in character mode, for a unit that does not decode
    // (value U+FFFD). A missing out-parameter is -2 (InvalidParameter); a unit outside 0..1 is
    // -37 (UnexpectedFailure), as is code-unit mode on an unset text. Seeking backwards from
    // the cursor logs "Non-linear value access (performance risk)".
    Status Seek(size_t position, PositionUnit unit, uint32_t* codePoint, size_t* unitOffset,
                bool* noCharacter) const;
    // The value at a position; 0 on failure, or when there is no character there
    // (-97 (UnicodeConversionFailed) logged).
    uint32_t CodePointAt(size_t position, PositionUnit unit) const;

    // Inserts a text (converted strictly into this encoding) at a position. An unset text
    // takes the encoding of the inserted one; when the insertion fails it is left unset.
    Status Insert(size_t position, const Unicode& text, PositionUnit unit);
    // Insert at the code-unit length.
    Status Append(const Unicode& text);
    // Removes count characters (or code units) from a position. Position 0 and count 0
    // succeed on any text; any other erase in an unset text is -32 (OutOfRange).
    Status Erase(size_t position, size_t count, PositionUnit unit);
    // Erase then Insert; an erase that succeeded is not undone when the insertion fails.
    Status Replace(size_t position, size_t count, const Unicode& replacement, PositionUnit unit);
    // Cuts the text at a position; in character mode the cursor is left at the new end.
    Status Truncate(size_t position, PositionUnit unit);

    // The position of the first match of the needle in the text, both up to their first
    // zero unit; 0 for an empty needle; -1 when absent or on failure (unset text
    // -7 (NotFound), conversion of the needle, unit outside 0..1 -37 (UnexpectedFailure)).
    // Case mode 2 is exact, any other ignores ASCII case.
    int64_t Find(const Unicode& needle, CaseMode mode, PositionUnit unit) const;
    // Whether the text begins (ends) with the affix's code units. An empty affix is always
    // true; an unset text (-7 (NotFound)), an affix longer than the text (-7 (NotFound)), a
    // failed conversion of the affix and a mode other than 1 and 2 (-37 (UnexpectedFailure))
    // give false.
    bool StartsWith(const Unicode& prefix, CaseMode mode) const;
    bool EndsWith(const Unicode& suffix, CaseMode mode) const;

    // Maps A-Z to a-z in every code unit (read in its byte order); nothing else changes.
    void ToLower();
    // Replaces every %NAME% whose environment variable is set (names matched ignoring ASCII
    // case) by its value; references to unset variables stay as written. A failure is
    // logged and leaves the text unchanged.
    void ExpandEnvironmentVariables();

    // Replaces the text by the formatted UTF-8 text (Format) or its UTF-16LE form
    // (FormatW, narrow UTF-8 format). A null format is -2 (InvalidParameter); a formatting
    // failure is -96 (ImproperFormatString); on failure the text is unchanged.
    Status Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Status FormatW(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Status FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    Status FormatVW(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // The cursor as it stands (for diagnostics and tests).
    Cursor GetCursor() const;

private:
    // What a character walk met, logged by the caller once it no longer holds the lock.
    struct WalkReport {
        bool nonLinear = false;   // the walk restarted from the beginning
        size_t decodeErrors = 0;  // units that did not decode
    };

    // Re-encodes raw bytes (whole units of `from`); the result keeps zero units and has no
    // terminator. Failures are logged here.
    static Status ConvertBytes(UnicodeEncoding from, const std::string& bytes, UnicodeEncoding to,
                               bool allowReplacement, std::string* out);
    // Copies the encoding and bytes under the lock.
    void TakeSnapshot(UnicodeEncoding* encoding, std::string* bytes) const;
    // The stored text converted into `target` (a copy). Failures are logged.
    Status ConvertedCopy(UnicodeEncoding target, bool allowReplacement, std::string* out) const;
    // Seek on the stored bytes; the caller holds the lock and logs the failure and report.
    // *byteOffset receives the offset of the character or unit in bytes.
    Status SeekLocked(size_t position, PositionUnit unit, uint32_t* codePoint, size_t* byteOffset,
                      bool* noCharacter, WalkReport* report) const;
    static void LogWalkReport(const WalkReport& report);
    // Insert and Erase on the stored text; the caller holds the lock (changing the text is
    // the caller's exclusive use, so these may log). InsertLocked takes the inserted text's
    // snapshot and inserts at the end when atEnd is set.
    Status InsertLocked(size_t position, bool atEnd, UnicodeEncoding insertedEncoding, std::string* inserted,
                        PositionUnit unit);
    Status EraseLocked(size_t position, size_t count, PositionUnit unit);
    // StartsWith (suffix false) and EndsWith (suffix true).
    bool AffixTest(const Unicode& affix, CaseMode mode, bool suffix) const;

    UnicodeEncoding encoding_ = UnicodeEncoding::Unset;
    // The stored text's raw bytes; only whole code units of encoding_. Empty when unset.
    std::string bytes_;
    mutable Cursor cursor_;
    mutable CriticalSectionMutex lock_;
};

}  // namespace gardelin
