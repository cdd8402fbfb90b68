// ProcessInfo: what the agent knows about one running process, filled by Collect with
// exactly the facts a ProcessInfoFlags bit set asks for. The system-wide tables that several
// collections share live in a ProcessSnapshot passed through a SharedHandle; a collection
// without one makes its own.
//
// Not locked: one thread fills a record at a time, with a snapshot no other thread uses
// meanwhile. Copies share the module records. Log source "Processes".
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/FileFactsProvider.h"
#include "foundation/Handles.h"
#include "foundation/ProcessSnapshot.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace ProcessInfoFlags {
inline constexpr uint32_t ParentAndStart = 0x2;
inline constexpr uint32_t ImageAndCommandLine = 0x4;
inline constexpr uint32_t MemoryRegions = 0x8;
inline constexpr uint32_t Modules = 0x10;
inline constexpr uint32_t ModuleFiles = 0x20;
inline constexpr uint32_t Threads = 0x40;
inline constexpr uint32_t User = 0x80;
inline constexpr uint32_t Handles = 0x100;
inline constexpr uint32_t UserStatistics = 0x200;
inline constexpr uint32_t ModuleHashes = 0x1000;
inline constexpr uint32_t Integrity = 0x2000;
}  // namespace ProcessInfoFlags

struct ModuleInfo {
    uint64_t baseAddress = 0;
    SharedHandle<ModuleFile> file;
    std::u16string path;
    std::string md5;
    std::string sha1;
    std::string sha256;
};

struct ThreadInfo {
    uint32_t ownerPid = 0;
    uint32_t threadId = 0;
};

struct MemoryRegion {
    uint32_t baseAddress = 0;
    uint32_t size = 0;
    uint32_t protection = 0;
    bool readWriteExecute = false;
    bool executableOutsideImage = false;
};

struct ProcessMemoryInfo {
    std::vector<MemoryRegion> regions;
    uint32_t readWriteExecuteCount = 0;
    uint32_t readWriteExecuteBytes = 0;
    uint32_t executableOutsideImageCount = 0;
    uint32_t executableOutsideImageBytes = 0;
};

// TOKEN_STATISTICS as the system returns it (56 bytes, little-endian): token id (8),
// authentication id (8), expiration time (8), token type (4), impersonation level (4),
// dynamic charged (4), dynamic available (4), group count (4), privilege count (4),
// modified id (8).
using TokenStatistics = std::array<uint8_t, 56>;

struct ProcessUserInfo {
    std::u16string id;  // the effective uid as decimal text (Users::IdForUid)
    std::u16string domain;
    std::u16string userName;
    TokenStatistics statistics{};
    bool haveStatistics = false;
};

struct ProcessTokenInfo {
    bool elevated = false;
    Unicode integrityLevel;
    Unicode elevationType;
};

class ProcessInfo {
public:
    ProcessInfo() = default;

    // Fills the record for pid. Facts of the process table survive a process that ends
    // meanwhile; the facts read from the process itself are then left empty. -7 (NotFound)
    // when the pid is not in the process table, -37 (UnexpectedFailure) when no table could be
    // read.
    Status Collect(uint32_t flags, SharedHandle<ProcessSnapshot> snapshot);
    void MarkCollected(uint32_t bits) { collected |= bits; }
    // Fills the user of a process the caller has opened already (Collect's User step
    // without opening it again); empty when the process has gone meanwhile.
    void CollectUserOf(const Platform::ProcessRef& process);
    // Fills the user from the status the caller has just read of the process with that pid
    // (through a directory that holds the process, so no identity check is needed).
    void CollectUserFromStatus(uint32_t processId, const Platform::ProcStatus& status);
    // The same from the process's effective user id alone.
    void CollectUserFromUid(uint32_t processId, uint32_t effectiveUid);
    // Fills handles from the snapshot's handle table (32-bit systems only:
    // -13 (InvalidOperation) here).
    Status CollectHandles(const SharedHandle<ProcessSnapshot>& snapshot);

    // By creation time, then pid (signed), then address.
    bool operator<(const ProcessInfo& other) const;

    uint32_t collected = 0;
    uint64_t pid = 0;
    uint64_t parentPid = 0;
    uint64_t creationTime = 0;
    std::u16string imagePath;
    std::u16string imageName;
    std::u16string commandLine;
    std::vector<SharedHandle<ModuleInfo>> modules;
    std::vector<ThreadInfo> threads;
    ProcessMemoryInfo memory;
    ProcessUserInfo user;
    std::set<HandleInfo> handles;
    ProcessTokenInfo token;

private:
    Status CollectModules(uint32_t flags, ProcessSnapshot& snapshot);
    Status CollectThreads(ProcessSnapshot& snapshot);
    Status CollectMemory();
    void CollectUser(const Platform::ProcessRef& process, bool statistics);
    void FillUser(uint32_t effectiveUid);
    Status CollectIntegrity(const Platform::ProcessRef& process);
};

namespace Processes {

// One collected record per process of the process table, appended in table order whatever
// each collection gave. Null out: -2 (InvalidParameter); no table: -37 (UnexpectedFailure).
Status EnumerateProcesses(std::vector<ProcessInfo>* out, uint32_t flags,
                          SharedHandle<ProcessSnapshot> snapshot);
// Ids of the processes whose image name equals name ignoring the case of A-Z, appended.
Status FindProcessIdsByName(std::vector<uint32_t>* out, const std::u16string& name);
// Runs as LocalSystem: every thread's real, effective, saved and file-system uid is 0. A
// setuid-root program started by another user (real uid not 0) and a process that only holds
// capabilities are not privileged. False when the process cannot be read.
bool IsPrivilegedProcess(uint32_t pid);

Unicode IntegrityLevelName(uint32_t rid);
// 1 "default", 2 "full", 3 "limited"; another type leaves name unchanged and gives
// -5 (ExternalFailure).
Status ElevationTypeName(uint32_t type, Unicode* name);

}  // namespace Processes

}  // namespace gardelin
