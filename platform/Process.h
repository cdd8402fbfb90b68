// Facts about this process and its end: the program's own path, the working directory,
// the operating system's width, administrator rights, its descriptor limit, and ending the
// process at once.
//
// Every call sets the calling thread's last error (platform/LastError.h) when it fails.
// Reentrant.
#pragma once

#include <cstdint>
#include <string>

namespace gardelin::Platform {

// The full path of the running program (GetModuleFileName of the process module), from
// /proc/self/exe. False when it cannot be read or does not fit in PATH_MAX bytes (never a
// truncated path).
[[nodiscard]] bool GetExecutablePath(std::string* out);

// The process's working directory.
[[nodiscard]] bool GetCurrentDirectory(std::string* out);

// True when the operating system is 64-bit (the kernel's machine name, so a 32-bit build
// on a 64-bit kernel also answers true).
bool IsOs64Bit() noexcept;

// True when the process runs with administrator rights: effective user id 0.
bool IsElevated() noexcept;

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard limit, so that a
// busy machine does not run the agent out of descriptors at the distribution's default soft
// limit. The limits in force afterwards go to *soft and *hard; *raised tells whether the
// soft limit was changed. False (last error set) when the limits cannot be read or set.
[[nodiscard]] bool RaiseOpenFileLimit(uint64_t* soft, uint64_t* hard, bool* raised) noexcept;

// Ends this process at once with the exit code (TerminateProcess of the current process):
// no destructors, no exit handlers, no stdio flush. Returns only when that fails.
[[nodiscard]] bool TerminateCurrentProcess(uint32_t exitCode) noexcept;

}  // namespace gardelin::Platform
