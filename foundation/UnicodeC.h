// The transcoder: plain routines that decode and encode code points in the five encodings
// of UnicodeEncoding, check whether bytes are well formed, and re-encode whole buffers.
//
// Every encoding holds exactly the Unicode scalar values (U+0000..U+D7FF, U+E000..U+10FFFF):
// - UTF-8 is strict: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no 5-
//   and 6-byte forms. The decoder, the validator and the encoder agree, so one byte string
//   never gets two answers (valid for one routine, corrupt for another).
// - UTF-16 holds surrogates to strict pairing.
// - UTF-32 holds one scalar value per unit; surrogates and values above U+10FFFF are invalid.
//
// Input is a pointer and a remaining byte count that the decoders advance together. Buffers
// handed out through an out-parameter come from Memory::Alloc; the out-parameter must hold
// null on entry (-2 (InvalidParameter) otherwise) and the caller frees the buffer with
// Memory::Free. A failed routine leaves no buffer behind.
//
// Threads: no state; every routine may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Status.h"

namespace gardelin {

// The encoding tag of a text. Values outside 0..5 can be formed with a cast; routines
// refuse them as documented.
enum class UnicodeEncoding : int32_t {
    Unset = 0,
    Utf8 = 1,
    Utf16LE = 2,
    Utf16BE = 3,
    Utf32LE = 4,
    Utf32BE = 5,
};

namespace UnicodeC {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;
inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;
// The first capacity of a growable output buffer; it doubles when full.
inline constexpr size_t kInitialCapacity = 256;

// True for 1..5.
constexpr bool IsKnownEncoding(UnicodeEncoding encoding) noexcept {
    return static_cast<int32_t>(encoding) >= 1 && static_cast<int32_t>(encoding) <= 5;
}

// Bytes per code unit: 1, 2, 2, 4, 4 for 1..5; 0 for any other value (Unset included).
constexpr size_t UnitSize(UnicodeEncoding encoding) noexcept {
    switch (encoding) {
        case UnicodeEncoding::Utf8: return 1;
        case UnicodeEncoding::Utf16LE:
        case UnicodeEncoding::Utf16BE: return 2;
        case UnicodeEncoding::Utf32LE:
        case UnicodeEncoding::Utf32BE: return 4;
        default: return 0;
    }
}

// True for a Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool IsScalarValue(uint32_t codePoint) noexcept {
    return codePoint <= kMaxCodePoint && (codePoint < 0xD800 || codePoint > 0xDFFF);
}

// The length of the well-formed UTF-8 sequence at `data` (1 to 4) with its value in
// *codePoint (optional), or 0 when the bytes there are malformed or truncated. No log, no
// argument check beyond null data (0): the building block of every UTF-8 test in the
// library, so that all of them agree.
size_t Utf8SequenceLength(const uint8_t* data, size_t remaining, uint32_t* codePoint) noexcept;

// Strict decoders of one code point. 0 on success (pointer and count advanced);
// -3 (InvalidInput) for an invalid or incomplete sequence (nothing consumed);
// -37 (UnexpectedFailure) for a missing argument or a null data pointer.
Status DecodeUtf8(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept;
Status DecodeUtf16LE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept;
Status DecodeUtf16BE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept;
Status DecodeUtf32LE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept;
Status DecodeUtf32BE(const uint8_t** data, size_t* remaining, uint32_t* codePoint) noexcept;

// Encoders of one code point into a growable buffer {*buffer, *used, *capacity} (bytes).
// With growth allowed a null buffer (used and capacity 0) is allocated at 256 bytes and the
// capacity doubles whenever fewer than 4 bytes remain; without growth the encoded form must
// fit in capacity - used. 0 on success (*used advanced); -3 (InvalidInput) when the buffer is
// absent or too small and growth is not allowed; -6 (OutOfMemory) when growth fails (the old
// buffer stays); -16 (Overflow) when the capacity would overflow; -32 (OutOfRange) (UTF-16,
// "Impossible UTF16 codepoint") or -41 (ConversionFailure) (UTF-8 and UTF-32, "Impossible
// UTF8/UTF32 codepoint") for a value that is not a scalar value; -37 (UnexpectedFailure) for a
// missing argument, a used count that is not a multiple of the unit size or exceeds the
// capacity, or a capacity without a buffer.
Status EncodeUtf8(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                  bool allowGrowth) noexcept;
Status EncodeUtf16LE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept;
Status EncodeUtf16BE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept;
Status EncodeUtf32LE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept;
Status EncodeUtf32BE(uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint,
                     bool allowGrowth) noexcept;

// The forgiving decoder used to walk text. Always 0 for bad input:
// - fewer bytes than one code unit: *codePoint is U+FFFD when some remain (they are
//   consumed) and 0 at the very end; the count becomes 0 and *error is set;
// - an invalid sequence: *codePoint is U+FFFD, exactly one code unit is consumed (the walk
//   resynchronises on the next unit) and *error is set;
// - otherwise the code point, pointer and count advanced; *error is not touched (callers
//   clear it before each call).
// -37 (UnexpectedFailure) for a missing argument or a null data pointer; -2 (InvalidParameter)
// for an encoding outside 1..5.
Status DecodeNext(UnicodeEncoding encoding, const uint8_t** data, size_t* remaining, uint32_t* codePoint,
                  bool* error) noexcept;

// Re-encodes `length` bytes of `source` into a new buffer of the target encoding that ends
// with one zero unit; *outLength (optional) is its byte length including that unit.
// An undecodable unit, a partial trailing unit and a value the target cannot hold are
// corrupt: each becomes U+FFFD when allowReplacement is set, else the conversion fails with
// -41 (ConversionFailure) ("Converted a corrupt unicode string" logged). An empty source is
// corrupt too (just the terminator). *corrupt (optional) tells whether anything was replaced.
// A zero code point ends the conversion: everything after the first zero is dropped.
// -2 (InvalidParameter) null source, out-parameter missing or not null on entry, an encoding
// outside 1..5; -6 (OutOfMemory) out of memory; -16 (Overflow) size overflow.
Status Convert(UnicodeEncoding sourceEncoding, const void* source, size_t length,
               UnicodeEncoding targetEncoding, uint8_t** out, size_t* outLength, bool allowReplacement,
               bool* corrupt) noexcept;

// Convert over the whole length: zero code points inside are kept like any other, and an
// empty source gives just the terminator without being corrupt. Used by the text type, whose
// texts may hold zero units, so that every conversion path keeps the same characters.
Status ConvertAll(UnicodeEncoding sourceEncoding, const void* source, size_t length,
                  UnicodeEncoding targetEncoding, uint8_t** out, size_t* outLength, bool allowReplacement,
                  bool* corrupt) noexcept;

// Encodes one code point into the caller's buffer without growth: *length gives the
// capacity in bytes and receives the bytes written. When the value cannot be encoded or does
// not fit, U+FFFD is written in its place (and *length set to its size) and the result is
// -41 (ConversionFailure); when that fails too its failure is returned and *length is 0.
// -2 (InvalidParameter) for a missing argument or an encoding outside 1..5.
Status EncodeCodePoint(UnicodeEncoding encoding, uint32_t codePoint, uint8_t* buffer,
                       size_t* length) noexcept;

// 0 when all `length` bytes (zero bytes included) are well-formed strict UTF-8;
// -3 (InvalidInput) at the first malformed or truncated sequence; -2 (InvalidParameter) for
// null bytes.
Status CheckUtf8(const void* bytes, size_t length) noexcept;

// True when the whole byte range is well formed in the encoding (every unit, zero units
// included; an empty range is valid; a partial trailing unit is not). Null data or an
// encoding outside 1..5 logs -2 (InvalidParameter) and gives false; invalid text logs
// -3 (InvalidInput).
bool IsValid(UnicodeEncoding encoding, const void* data, size_t length) noexcept;

}  // namespace UnicodeC
}  // namespace gardelin
