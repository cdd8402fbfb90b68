// Small UTF-16 text routines the emulated Windows facilities share (trace sessions, event
// channels, login records): they produce the texts those facilities give their callers.
//
// Threads: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Guid.h"

namespace gardelin::Platform {

// ASCII (or Latin-1) bytes widened one to one.
void AppendAscii(std::u16string* out, const char* text);
std::u16string AsciiText(const char* text);

// UTF-8 to UTF-16; every byte that does not start a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(const uint8_t* bytes, size_t size);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::u16string GuidText(const Guid& guid);

// Reads that form (hex digits of either case, as the class-id parser reads it): false,
// and *guid untouched, for any other text.
[[nodiscard]] bool GuidFromText(const std::u16string& text, Guid* guid);

// The text form ("S-1-5-18") of a binary SID of exactly `size` bytes: revision 1, at most
// 15 sub-authorities, 8 + 4 * count bytes; the authority in decimal below 2^32, else as
// "0x" and 12 upper-case hex digits. False for anything else.
[[nodiscard]] bool SidText(const uint8_t* sid, size_t size, std::u16string* out);

// "YYYY-MM-DDTHH:MM:SS.fffffffZ" of a FILETIME (100 ns since 1601-01-01 UTC, proleptic
// Gregorian calendar).
std::u16string FileTimeText(uint64_t fileTime);

}  // namespace gardelin::Platform
