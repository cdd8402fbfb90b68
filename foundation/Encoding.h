// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, "=" padding) on raw bytes.
//
// No line breaks are written or accepted. Output buffers come from Memory::Alloc and are
// handed out through an out-parameter that must hold null on entry (-2 (InvalidParameter)
// otherwise); the caller frees them with Memory::Free. A failed call leaves no buffer behind
// and does not touch the out-parameters. Every failure is logged at trace level where it is
// detected. The routines keep no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::Encoding {

// Encodes `length` bytes into a new zero-terminated text; *outLength is its length
// without the terminator. No bytes give the empty text.
// -2 (InvalidParameter) null bytes, out text missing or not null, out length missing;
// -16 (Overflow) when the text's size does not fit in size_t; -6 (OutOfMemory) out of memory.
Status Base64Encode(const void* bytes, size_t length, char** outText, size_t* outLength) noexcept;
// The same text appended to *out (no terminator of its own), for a caller that builds the
// text in a string it already holds. -2 (InvalidParameter) null bytes or out;
// -16 (Overflow) when the string cannot grow that far; -6 (OutOfMemory) out of memory.
// On failure *out is unchanged.
Status Base64Append(const void* bytes, size_t length, std::string* out) noexcept;

// Decodes `length` characters into new bytes followed by one zero byte and then
// `extraZeroBytes` more zero bytes (room for a wide terminator, for example); *outCount
// excludes them. "=" is accepted only in the last two places, and after a first "=" only
// "=" may follow; bits left over in the last character are ignored.
// -2 (InvalidParameter) null text, a length that is not a multiple of 4, out bytes missing or
// not null, out count missing; -3 (InvalidInput) any character outside the alphabet (white
// space and line ends included) or a misplaced "="; -16 (Overflow) when the size does not fit
// in size_t; -6 (OutOfMemory) out of memory.
Status Base64DecodeEx(const char* text, size_t length, size_t extraZeroBytes, uint8_t** outBytes,
                      size_t* outCount) noexcept;

// Base64DecodeEx without extra zero bytes (the decoded bytes are still zero-terminated).
Status Base64Decode(const char* text, size_t length, uint8_t** outBytes, size_t* outCount) noexcept;

}  // namespace gardelin::Encoding
