// Files a user's own server answers for (FUSE: any user may mount one through /dev/fuse and
// answer, or not, each request as it likes), met by the threads that judge starts. Every
// touch of such a file may wait on that server, without end: a stat, an open, a read, even
// the close of a readable descriptor (its flush). These routines tell such a file without
// asking its server, and run what must touch it on a helper thread, waited for a bounded
// time.
//
// Threads: every routine from any thread. The helpers are the process's own, made as needed
// (at most kMaxHelpers) and never ended: one held by a server that does not answer stays held
// until that server answers or goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace gardelin::Platform {

// Whether the file open as `fd` (any descriptor, an O_PATH one too) may be answered by a
// user's server: it lies on a FUSE filesystem, or its filesystem cannot be told (a mount of
// another namespace whose process is gone, a mount taken away), which is treated alike. Asks
// the kernel's tables only (statx without a sync, then statmount in the namespace of
// `processId`, the process that runs it, when not in this one): never waits on the server.
bool ServedByUser(int fd, uint32_t processId = 0);

// Whether reaching `path` (a path of this process's mount namespace) by name may be answered
// by a user's server: a FUSE filesystem is mounted on it or on a directory above it, so each
// look-up of a name on the way may wait on that server. Told from this namespace's mount
// table alone (re-read only once it has changed): never walks the path, never asks a server.
// A path that is not absolute is treated alike: where it leads cannot be told.
bool PathServedByUser(std::string_view path);

// The helpers' limit: past it, RunBounded refuses at once.
inline constexpr unsigned kMaxHelpers = 16;

// Runs `work` on a helper thread and waits for it at most `limit`. True once it has returned;
// false when it has not by then (it goes on alone, so everything it touches must be its own:
// copies, duplicated descriptors, shared state), or at once when no helper may take it: all
// kMaxHelpers are held, or one that ran for the same `device` has not returned past its own
// limit (the server that held it is not asked again meanwhile).
bool RunBounded(dev_t device, std::function<void()> work, std::chrono::milliseconds limit);

// Helpers held now past their limit, for the logs and tests.
unsigned HeldHelpers();

// The bytes of the file open as `fd` (an O_PATH descriptor will do), read on a helper within
// `limit` into a new memfd: the memfd (the caller's to close) at offset 0, or -1 with errno
// ETIMEDOUT (not read in time, or refused as RunBounded refuses), EFBIG (more than
// `maxBytes`) or the error of the open or read.
int CopyBounded(int fd, std::chrono::milliseconds limit, uint64_t maxBytes);

}  // namespace gardelin::Platform
