// The /proc readers behind process, thread, module, token and memory queries, and the
// account and capability facts that stand in for Windows tokens and privileges.
//
// Each reader takes a process id and reads fresh from /proc (nothing is cached). A false
// result means the fact could not be read: the process has ended, access was refused, or the
// file did not parse; the calling thread's last error (platform/LastError.h) then holds the
// Win32 code of the cause (ERROR_INVALID_PARAMETER 87 for a process that does not exist, as
// OpenProcess reports it).
//
// Process identity: a pid alone may be reused by a new process at any time. `ProcessRef`
// stands in for an open process handle: it records the start time seen when it was opened,
// and `StillSame` tells whether the pid still names that process. Callers read a fact, then
// check `StillSame`, and discard the fact when the process has gone in between.
//
// Thread-safe and reentrant, except SetProcRootForTesting, which tests call before any reader
// runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Descriptor.h"

namespace gardelin::Platform {

struct ProcStat {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    char state = 0;
    std::string comm;  // the kernel's short name (at most 15 bytes)
    uint32_t threadCount = 0;
    uint64_t startTicks = 0;  // clock ticks after boot
    uint64_t argStart = 0;    // address range of the argument strings in the process
    uint64_t argEnd = 0;
};

struct ProcStatus {
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    uint32_t savedUid = 0;
    uint32_t filesystemUid = 0;
    uint64_t capPermitted = 0;
    uint64_t capEffective = 0;
    uint32_t groupCount = 0;
};

struct MapRegion {
    uint64_t start = 0;
    uint64_t end = 0;  // one past the last byte
    bool read = false;
    bool write = false;
    bool execute = false;
    bool shared = false;
    uint64_t offset = 0;
    uint64_t inode = 0;
    std::string path;  // empty for anonymous memory; "[heap]" and the like kept as is
};

// An opened process: the pid and the start time that identifies it among reuses of the pid.
struct ProcessRef {
    uint32_t pid = 0;
    uint64_t startTicks = 0;
    bool open = false;
};

// An open /proc/<pid> directory: it holds on to the process it was opened for, so the facts
// read through it are that process's own or none. Once that process has been reaped, reads
// fail (ERROR_INVALID_PARAMETER) even when its pid names another process by then: no start
// time has to be read again to tell. Several facts of one process cost one path look-up of
// the pid instead of one each.
class ProcessDirectory {
public:
    // False (the last error set) when no process has the pid.
    [[nodiscard]] bool Open(uint32_t pid);
    uint32_t Pid() const { return pid_; }
    [[nodiscard]] bool ReadStat(ProcStat* out) const;
    [[nodiscard]] bool ReadStatus(ProcStatus* out) const;
    [[nodiscard]] bool ReadExePath(std::string* out) const;

private:
    Descriptor directory_;
    uint32_t pid_ = 0;
};

// Replaces "/proc" for tests that need a tree a real system cannot show. Empty restores it.
void SetProcRootForTesting(const std::string& root);

// Every numeric entry of /proc, in directory order.
[[nodiscard]] bool ListProcessIds(std::vector<uint32_t>* out);
[[nodiscard]] bool ReadStat(uint32_t pid, ProcStat* out);
[[nodiscard]] bool ReadStatus(uint32_t pid, ProcStatus* out);
// The effective user of the process: the owner of its /proc directory, which the kernel
// gives the process's effective user whatever the process's dumpable state (the files in
// it, by contrast, belong to root once the process changed its credentials). One stat
// where the status file would be opened, formatted, read and parsed.
[[nodiscard]] bool ReadEffectiveUid(uint32_t pid, uint32_t* out);
// The same for one thread (/proc/<pid>/task/<tid>/status): credentials belong to each thread,
// and the process's own status shows only its first thread's.
[[nodiscard]] bool ReadTaskStatus(uint32_t pid, uint32_t tid, ProcStatus* out);
// The target of /proc/<pid>/exe ("/usr/bin/sleep"); a deleted image keeps the kernel's
// " (deleted)" suffix.
[[nodiscard]] bool ReadExePath(uint32_t pid, std::string* out);
// The argument vector from /proc/<pid>/cmdline (empty for kernel threads).
[[nodiscard]] bool ReadCommandLine(uint32_t pid, std::vector<std::string>* out);
// The arguments in a process's argument area as the kernel lays it out (each ended by a NUL;
// a last one cut short may lack it).
void SplitArgumentArea(std::string_view area, std::vector<std::string>* out);
// Thread ids from /proc/<pid>/task.
[[nodiscard]] bool ListThreadIds(uint32_t pid, std::vector<uint32_t>* out);
[[nodiscard]] bool ReadMaps(uint32_t pid, std::vector<MapRegion>* out);
// Open descriptors of the process: descriptor number and the link's target text
// ("/etc/passwd", "socket:[1234]", "anon_inode:[eventfd]", ...).
struct FdEntry {
    uint32_t fd = 0;
    std::string target;
};
[[nodiscard]] bool ListDescriptors(uint32_t pid, std::vector<FdEntry>* out);

// Reads up to size bytes at address in the process's memory (process_vm_readv). The number
// of bytes read (0 when the first byte is unreadable), or -1 with the last error set.
int64_t ReadProcessMemory(uint32_t pid, uint64_t address, void* buffer, size_t size);

// Opens the process: it must exist; its start time is recorded.
[[nodiscard]] bool OpenProcess(uint32_t pid, ProcessRef* out);
// The same from the process's stat just read by ReadStat, for a caller that needed the stat
// anyway: /proc is not read a second time.
[[nodiscard]] bool OpenProcessFromStat(const ProcStat& stat, ProcessRef* out);
// True while the pid still names the process that was opened.
bool StillSame(const ProcessRef& ref);

// The moment the machine booted as a FILETIME (100-ns ticks since 1601), exact to the clock
// tick (the wall clock less CLOCK_BOOTTIME, rounded to the tick), read once per process. The
// driver and the agent both take it from here, so their start times of one process agree.
// 0 when no clock can be read.
uint64_t BootTimeAsFileTime();
// One reading of the clocks the boot is worked out from: the wall clock, CLOCK_BOOTTIME, the
// wall clock again, in that order.
struct BootClockReading {
    timespec before{};
    timespec boot{};
    timespec after{};
};
// The boot as nanoseconds of the wall clock, rounded to `tickNs`, from readings `read` takes
// (false: a clock cannot be read): the one whose wall-clock pair brackets its boot clock most
// tightly, of at most kBootReadings, taken until one brackets it within kBootBracketNs. A
// preemption between the reads widens a bracket (by hundreds of milliseconds on a busy virtual
// machine): taken as it is, it would put the boot of this process, and every start time it
// computes, apart from another program's. 0 when no reading could be taken.
inline constexpr int kBootReadings = 64;
inline constexpr int64_t kBootBracketNs = 10000;
int64_t BootWallNs(bool (*read)(BootClockReading*, void*), void* context, int64_t tickNs);
// The creation time of a process as a FILETIME, from its start ticks (/proc/<pid>/stat) and
// the boot time above: exact to the clock tick. 0 when the boot time cannot be read.
uint64_t StartTicksToFileTime(uint64_t startTicks);
// The other way: the start ticks that StartTicksToFileTime turns into `fileTime` exactly, for
// a creation time read from a process's stat line elsewhere (the driver's record of a start).
// False when no tick count gives that time (a time not made from start ticks).
[[nodiscard]] bool FileTimeToStartTicks(uint64_t fileTime, uint64_t* startTicks);

// Raises a capability of the permitted set into the effective set of this process. False
// with ERROR_NOT_ALL_ASSIGNED (1300) when the capability is not permitted.
[[nodiscard]] bool EnableCapability(int capability);
// Whether the capability is in the process's permitted set (bit of ProcStatus::capPermitted).
inline bool HasCapability(uint64_t set, int capability) {
    return capability >= 0 && capability < 64 && ((set >> capability) & 1u) != 0;
}

// The account name of a uid (getpwuid_r; the buffer grows as needed, so a long name is
// never cut). False with ERROR_NONE_MAPPED (1332) when the uid has no account.
[[nodiscard]] bool LookupUserName(uint32_t uid, std::string* out);
// The machine's host name (uname), the domain of its local accounts.
[[nodiscard]] bool HostName(std::string* out);

}  // namespace gardelin::Platform
