// Memory dumps of the running agent on request: the server side (Exception::MemoryDumpHandler,
// command 3 of the service pipe) and the `memorydump` command's client side
// (MemoryDump::RequestMemoryDump). Log source "Exception".
//
// A request whose payload is exactly "compress" (case matters) asks for a zip archive. The
// handler writes a full dump (kind 1) of the agent to "corvanegardelin.dmp" in the
// installation's cache directory and answers with its path; with compress it replaces
// "corvanegardelin.dmp.zip" by an archive holding the dump as "corvanegardelin.dmp", removes
// the dump and answers with the archive's path.
//
//   - One dump at a time: a request that arrives while one is being written is refused with
//     -244 (TooManyRequests) and the text "A memory dump is already in progress.".
//   - At most one dump a minute: a request up to 60,000 ms after the last successful one
//     (monotonic clock, platform/Clock.h) is refused with -244 (TooManyRequests) and "Ignoring
//     too frequent memory dump request, please wait %llu seconds." (61 minus the whole seconds
//     passed). Before the first successful dump no request is refused for this reason, however
//     soon after the machine started.
//   - The dump directory must pass the directory check (platform/DirectoryCheck.h: owned by
//     the agent's user, writable by nobody else, no link on the way); otherwise the request
//     fails with -52 (FileWriteFailed) and "Dump failed.".
//   - Files are 0600 and never written through a link: the dump is written under a
//     temporary name created exclusively and renamed into place (Exception::Internal::
//     WriteDumpFile); the archive is written by the zip support through its own temporary
//     file and renamed, then set to 0600.
//
// Threads: the handler runs on a service-pipe dispatch thread; its state is under its own
// lock. The client runs on the command's main thread.
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin {

namespace Exception {

inline constexpr char kCompressPayload[] = "compress";
inline constexpr uint64_t kMinimumDumpIntervalMs = 60000;

Status MemoryDumpHandler(const std::string& payload, std::string& reply);

// Forgets the last successful dump (tests: each starts as a fresh agent does).
void ResetMemoryDumpStateForTesting();

}  // namespace Exception

namespace MemoryDump {

// Sends command 3 ("compress" or an empty payload) with a 10,000 ms time-out and prints the
// outcome on standard output: "Unable to communicate with Gardelin: %s\n" (the call's status
// name; that status is returned), "Unable to perform memory dump: %s, %s\n" (the service's
// status name and reply text) or "Memory dump has been saved to: %s\n" (the reply text); 0
// whenever the service answered.
Status RequestMemoryDump(bool compress);

}  // namespace MemoryDump

}  // namespace gardelin
