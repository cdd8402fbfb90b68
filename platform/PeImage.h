// The NT-headers locator of PE images in memory, registered in the routine table as
// "ntdll.dll" / "RtlImageNtHeader".
//
// It answers only "where are the NT headers of this image": the bytes start with "MZ", the
// 32-bit e_lfanew at offset 0x3C lies inside the buffer, and the four bytes at e_lfanew are
// "PE\0\0" inside the buffer. Unlike the system routine it is told the buffer's size, so
// no hostile e_lfanew can make it read outside the buffer. Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace gardelin::Platform {

// The address of the NT headers (base + e_lfanew), or null when the bytes are not a PE
// image by the rule above (null base included).
const void* RtlImageNtHeader(const void* base, uint64_t size) noexcept;

// The routine's type, as looked up by name.
using RtlImageNtHeaderFunction = const void* (*)(const void* base, uint64_t size);

}  // namespace gardelin::Platform
