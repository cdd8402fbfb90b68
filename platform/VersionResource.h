// The version-information routines of PE files, registered in the routine table under
// "Version.dll": GetFileVersionInfoSizeExW, GetFileVersionInfoExW and VerQueryValueW.
//
// They read the image's own VS_VERSIONINFO resource from the file at the path (the first
// name and language under resource type 16), with small positioned reads checked against
// the file's size: the file is never mapped and never loaded. The block they hand out is
// the resource as stored (at most 64 KiB, the most a version block can describe), and
// VerQueryValueW walks it with every node checked against its parent and against the
// block's own length, so a hostile resource can only make a query fail.
//
// Failures return 0/false and leave a Win32 code in the thread's last-error slot: the
// open's own code, 87 for bad arguments, 193 for a file that is no PE image, 1812 for a
// resource tree that cannot be followed, 1813 when the image has no version resource,
// 122 for a caller's buffer too small to hold the block's header, 1813 from
// VerQueryValueW when the sub-block is absent. Success clears the slot.
//
// Paths are UTF-16 (char16_t), zero-terminated. Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace gardelin::Platform {

inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorResourceDataNotFound = 1812;
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;

// The byte size of the file's version block; 0 on failure. `handle` (optional) gets 0.
uint32_t GetFileVersionInfoSizeExW(uint32_t flags, const char16_t* path, uint32_t* handle) noexcept;

// Copies the version block (at most `size` bytes) into `data`; the block's length word is
// lowered to what was copied. Nonzero on success.
int32_t GetFileVersionInfoExW(uint32_t flags, const char16_t* path, uint32_t handle, uint32_t size,
                              void* data) noexcept;

// The value of a sub-block ("\\" the fixed file information, "\\VarFileInfo\\Translation",
// "\\StringFileInfo\\040904b0\\CompanyName"; names compared without regard to ASCII case)
// inside a block filled by GetFileVersionInfoExW: a pointer into the block and its length,
// in characters for text values and in bytes otherwise. Nonzero when found.
int32_t VerQueryValueW(const void* block, const char16_t* subBlock, void** value, uint32_t* length) noexcept;

using GetFileVersionInfoSizeExWFunction = uint32_t (*)(uint32_t, const char16_t*, uint32_t*);
using GetFileVersionInfoExWFunction = int32_t (*)(uint32_t, const char16_t*, uint32_t, uint32_t, void*);
using VerQueryValueWFunction = int32_t (*)(const void*, const char16_t*, void**, uint32_t*);

}  // namespace gardelin::Platform
