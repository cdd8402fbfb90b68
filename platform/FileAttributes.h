// File attributes of a path (GetFileAttributes) and private temporary files.
//
// Reentrant; failures set the calling thread's last error (platform/LastError.h).
#pragma once

#include <cstdint>
#include <string>

namespace gardelin::Platform {

inline constexpr uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// The attributes of a path, or kInvalidFileAttributes when it does not exist or cannot be
// queried. A symbolic link exists even when dangling (reparse point); it carries the
// directory attribute when it leads to a directory. Read-only: no write permission bit.
uint32_t GetFileAttributes(const std::string& path);

// Creates a new empty file "<directory>/<prefix>XXXXXX" (the six characters random
// letters and digits) atomically: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, never following
// or reusing an existing name. The directory must be a directory owned by this process's
// user and writable by nobody else (else access denied). The prefix must not contain "/".
// True with the path in *path.
[[nodiscard]] bool CreateUniqueFile(const std::string& directory, const std::string& prefix, std::string* path);

}  // namespace gardelin::Platform
