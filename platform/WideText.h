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

// "YYYY-MM-DDTHH:MM:SS.fffffffZ" of a FILETIME (100 ns since 1601-01-01 UTC, proleptic
// Gregorian calendar).
std::u16string FileTimeText(uint64_t fileTime);

}  // namespace gardelin::Platform
