// Path resolution that no symbolic link can redirect: the one way the file layer turns a
// path into a descriptor.
//
// A path is resolved from a directory descriptor (AT_FDCWD for the working directory; an
// absolute path starts at "/") without following a symbolic link anywhere along it: a
// link as any component, the last one included, fails with ELOOP. Where the kernel has
// openat2 this is one call with RESOLVE_NO_SYMLINKS (magic links of /proc refused too);
// elsewhere the path is walked one component at a time, each directory opened from the
// one before without following links. Every later step of an operation then works
// through the descriptors it got (the *at calls), never by looking the path up again, so
// a directory swapped for a link between two steps cannot move the operation elsewhere.
//
// The kernel's own names of the calling process ("/proc/self", "/proc/thread-self") are
// links nobody can plant or swap; they are read as the process's and thread's numbered
// directories, so such paths still resolve.
//
// Failures return -1 with errno set. Every descriptor is close-on-exec. Reentrant.
#pragma once

#include <sys/stat.h>

#include <string>

namespace gardelin::Platform {

// openat(2) of `path` from `dirFd` with the given flags and mode, resolved as above.
[[nodiscard]] int OpenNoLinks(int dirFd, const std::string& path, int flags, unsigned mode) noexcept;

// Opens the directory that holds the last component of `path` (O_PATH | O_DIRECTORY,
// resolved as above) and stores that component in *name. Trailing slashes are not part of
// the name; a path without a slash has the directory `dirFd` itself (or the working
// directory) as its parent; "/" is the root with the name ".".
[[nodiscard]] int OpenParentNoLinks(int dirFd, const std::string& path, std::string* name) noexcept;

// fstatat(2) of `path` without following any link along it: a link in the last component
// is described itself (as lstat does); one before it fails with ELOOP. 0 or -1 with errno.
[[nodiscard]] int StatNoLinks(int dirFd, const std::string& path, struct stat* out) noexcept;

// For tests: resolve by the component walk even where openat2 exists, so both ways are
// exercised on the machine the tests run on.
void ForceComponentWalk(bool on) noexcept;

}  // namespace gardelin::Platform
