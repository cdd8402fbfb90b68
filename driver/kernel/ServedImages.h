// The exec coverage's way to the file a start runs when a user's server may answer for it
// (platform/ServedFiles.h): such a file is reached without a question to the server (an
// O_PATH descriptor, attributes without a sync) and handed to the agent as it is, which reads
// it within a bound of its own; a path walk that may pass through such a filesystem runs on a
// helper, waited for a bounded time. Any other file is opened for reading as before.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace gardelin::driver::kernel {

// How long a walk to the image an exec named may take.
inline constexpr std::chrono::milliseconds kNamedWalkLimit{500};

// A descriptor of the image behind the O_PATH descriptor `located` (of process `processId`):
// readable (a new one; `located` is closed) where no user's server answers for it, else
// `located` itself, with `*served` set. -1 when it cannot be reached.
int OpenImage(int located, uint32_t processId, bool* served);

// The image's identity and mode as the kernel holds them, never asked of its server.
bool ImageFacts(int fd, struct stat* facts);

// `walk` (which opens an O_PATH descriptor, or -1) run on a helper for at most
// kNamedWalkLimit; -1 with errno ETIMEDOUT when it has not returned by then (what it opens
// later it closes itself). `key` groups walks that one held walk makes wait (a mount
// namespace): after one is held, the next of the group is refused at once.
int WalkBounded(uint64_t key, std::function<int()> walk);

// openat2 of `relative` below the directory `root` with `flags` and `resolve`, made from the
// kernel's caches alone where it can be (RESOLVE_CACHED: no filesystem asked), else by
// WalkBounded(`key`, ...). `flags` must be O_PATH ones: an open that asks a server is not
// bounded by the walk.
int OpenBelow(int root, const std::string& relative, uint64_t flags, uint64_t resolve, uint64_t key);

}  // namespace gardelin::driver::kernel
