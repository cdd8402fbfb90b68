// open(2) as the agent's file layer uses it, in place of CreateFileW and NtCreateFile.
//
// Every path is resolved without following a symbolic link anywhere along it
// (platform/PathResolution.h): a link as any component, the last one included, fails with
// ELOOP. Every open is close-on-exec. It is made with O_NONBLOCK, so that neither a FIFO
// nor another process's lease can hold the caller up:
// - OpenWait::Never keeps it that way: a file whose lease must first be broken fails at
//   once with EWOULDBLOCK (the "oplock break in progress" case of a native open);
// - OpenWait::ForLeaseBreak opens once more without O_NONBLOCK when (and only when) a lease
//   stood in the way, so the open waits for the lease holder as a plain open waits for an
//   oplock break; a regular file is then switched to blocking I/O. Anything else (a FIFO,
//   a socket, a device) stays non-blocking: a silent writer must never hold a reader up.
// With noAtime the open asks for O_NOATIME (reads leave the last-access time alone); the
// system grants it only to the file's owner or a privileged caller, so on EPERM the open is
// made once more without it.
//
// The descriptor comes back owned. Failures return an empty one with errno set and the
// calling thread's last error (LastError.h) set from it. Reentrant.
#pragma once

#include <string>

#include "platform/Descriptor.h"

namespace gardelin::Platform {

enum class OpenWait { Never, ForLeaseBreak };

Descriptor OpenFile(const std::string& path, int flags, unsigned mode, OpenWait wait, bool noAtime) noexcept;

// The same from a directory descriptor: `path` is resolved from `dirFd` (AT_FDCWD for the
// working directory), as the *at calls do.
Descriptor OpenFileAt(int dirFd, const std::string& path, int flags, unsigned mode, OpenWait wait,
                      bool noAtime) noexcept;

// close(2) that keeps errno and ignores -1.
void CloseFile(int fd) noexcept;

}  // namespace gardelin::Platform
