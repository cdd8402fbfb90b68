// Memory dumps of a process in the public minidump format (log source "Processes").
//
// The writer is our own: a header, the stream directory, the system information, the thread
// list, the module list (every mapped file), the memory list and the caller's user streams.
// Memory holds the main stack in a normal dump (kind 0); a full dump (kind 1) adds the heap
// and the private writable regions, each region up to 8 MiB and 64 MiB in all (a sanitizer's
// reservations run into terabytes). Threads carry no register context: reading another
// thread's registers would mean stopping it, which a dump taken from inside a crashing
// agent must not do.
//
// The file is created anew (an existing one of the same name is replaced), mode 0600,
// without following a symbolic link at its name. A file that was created but could not be
// written is left as it is.
//
// Threads: no state between calls except the build identity; callers serialise their dumps.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin {

// MINIDUMP_EXCEPTION_INFORMATION.
struct MinidumpExceptionInformation {
    uint32_t threadId = 0;
    const void* exceptionPointers = nullptr;
    bool clientPointers = false;
};

// MINIDUMP_USER_STREAM and MINIDUMP_USER_STREAM_INFORMATION.
struct MinidumpUserStream {
    uint32_t type = 0;
    uint32_t size = 0;
    const void* buffer = nullptr;
};
struct MinidumpUserStreamInformation {
    uint32_t count = 0;
    const MinidumpUserStream* streams = nullptr;
};

// The program's build, as the self dump's identification stream carries it.
struct BuildIdentity {
    uint64_t buildTime = 0;       // seconds since 1970-01-01 UTC
    std::string version;          // the agent's version text
    std::string manifestVersion;  // the version text of artifact manifest names
    std::string commitId;         // 40 hex characters
};

namespace Processes {

inline constexpr uint32_t kDumpNormal = 0;
inline constexpr uint32_t kDumpFull = 1;
inline constexpr uint32_t kBuildStreamType = 0x10000;
inline constexpr uint32_t kBuildStreamSize = 176;

// Writes a dump of the process to the path. -2 (InvalidParameter) for another kind or an empty
// path; -5 (ExternalFailure) when the process cannot be read (after a second attempt);
// -52 (FileWriteFailed) (logged "Failed to open dump file (GLE %u): %s") when the file cannot
// be created; -5 (ExternalFailure) with the system status when it cannot be written. The
// exception information, when given, is recorded as the exception stream's thread id.
Status WriteMinidump(uint32_t processId, const std::u16string& path, uint32_t kind,
                     const MinidumpExceptionInformation* exception,
                     const MinidumpUserStreamInformation* userStreams);

// A dump of this process with the build-identification stream (type 0x10000, 176 bytes).
Status WriteSelfMinidump(const std::u16string& path, uint32_t kind,
                         const MinidumpExceptionInformation* exception);

// The identity the self dump records; the host sets it once at start.
void SetBuildIdentity(const BuildIdentity& identity);
// The 176-byte stream of an identity: build time (u64 LE), then version, manifest version
// and commit id each zero-padded (and cut) to 64, 64 and 40 bytes.
void FormatBuildStream(const BuildIdentity& identity, uint8_t out[176]);

}  // namespace Processes
}  // namespace gardelin
