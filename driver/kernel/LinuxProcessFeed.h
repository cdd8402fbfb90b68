// The real machine's processes feeding the driver's process notify routine, in place of
// the simulation's list.
//
// Exec decisions: a fanotify permission group (content class) marks whole filesystems for
// FAN_OPEN_EXEC_PERM. Each exec of a file on them is held by the kernel until this feed
// answers: the exec is put to the driver as a process creation (Kernel::RaiseProcessCreation)
// on a small worker pool, so one slow question never holds the others, and answered
// FAN_DENY when the driver leaves STATUS_VIRUS_INFECTED, FAN_ALLOW otherwise. fanotify
// itself never gives up on a held exec, so the feed answers FAN_ALLOW on its own once the
// driver's question time-out (KernelOptions::messageTimeoutMs) has passed, and answers every
// held exec FAN_ALLOW when it stops. The driver's own process and the connected agent's are
// answered at once, before any other work: either may exec while the driver waits on it.
//
// The image's name comes from the event's descriptor (readlink of /proc/self/fd/<fd>); the
// file is never opened by name here. At the time of the event the exec has not happened yet:
// /proc/<pid> still shows the process as it was before (its parent and start time hold, its
// old command line does not), so the creation's command line is the image path.
//
// Exits: the netlink process connector reports each thread group's end with its exit code;
// the feed raises Kernel::RaiseProcessExit, and the kernel's lookups see the ending process
// with that exit status while the routine runs.
//
// Process list: the snapshot at start and lookups by id read /proc (creation times from the
// start ticks, as the agent computes them), installed with Kernel::SetProcessSource and
// SetProcessLookup when the feed starts and removed when it stops.
//
// Which filesystems: only the mount paths the feed is given; pseudo filesystems (proc, sysfs,
// cgroup, devtmpfs and the like) and the filesystem of the driver's socket directory are
// never marked, whatever is asked: holding an exec there can block the machine or the agent.
//
// Threads: Start, BeginStop and Stop belong to one owner thread. One thread reads the
// fanotify group (and answers overdue execs), `workers` threads ask the driver (both
// PermissionGroup's), one reads the connector.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/PermissionGroup.h"

namespace gardelin::driver::kernel {

struct LinuxProcessFeedOptions {
    // Mount paths whose filesystems are watched for execs; none marks nothing.
    std::vector<std::string> markPaths;
    // The connected agent's process id (0 when none): its execs are never held.
    std::function<uint32_t()> agentProcessId;
    // Threads that put execs to the driver.
    uint32_t workers = 4;
    // Whether to read the process connector (exits).
    bool processConnector = true;
};

// True for the filesystem types (as /proc/self/mountinfo names them) that are never marked.
bool IsPseudoFilesystem(std::string_view type);
// Whether a mount path may be marked by a fanotify group: ENOENT when no mount holds it;
// else 0 with the filesystem type in *type and, in *refusal, why it must not be marked (a
// pseudo filesystem, or the one holding the driver's sockets) or empty when it may be.
int CheckMarkPath(const std::string& path, std::string* type, std::string* refusal);
// The facts of one running process from /proc; nullopt when it is gone or unreadable.
std::optional<ProcessFacts> ReadProcessFacts(uint32_t processId);
// Every process /proc lists, with the facts above.
std::vector<ProcessFacts> ReadRunningProcesses();
// The exit status of a wait status as the exit record carries it: the exit code, or
// 128 plus the signal number for a process ended by a signal (the shell's convention).
uint32_t ExitStatusOf(uint32_t waitStatus);

class LinuxProcessFeed {
public:
    LinuxProcessFeed(Kernel& kernel, LinuxProcessFeedOptions options);
    ~LinuxProcessFeed();  // Stop
    LinuxProcessFeed(const LinuxProcessFeed&) = delete;
    LinuxProcessFeed& operator=(const LinuxProcessFeed&) = delete;

    // Installs the process list, opens the group, marks the filesystems, joins the connector
    // and starts the threads. 0, or the errno of the failing step with the reason in `error`
    // (nothing left running). A refused (pseudo) mount path is skipped with a debugger line,
    // not a failure.
    int Start(std::string* error);
    // Stops taking events and answers every held exec FAN_ALLOW, so nothing waits on the
    // feed any more; workers still asking the driver finish on their own.
    void BeginStop();
    // BeginStop, then joins every thread and removes the process list.
    void Stop();

    // The mount paths actually marked.
    std::vector<std::string> Marked() const;
    // Execs held right now (answered ones excluded).
    size_t Pending() const;

private:
    void ConnectorLoop();
    bool AnswerAtOnce(const FanotifyEvent& event) const;
    uint32_t Decide(const HeldEvent& held);
    int OpenConnector(std::string* error);
    void ReportExit(uint32_t processId, uint32_t exitCode);
    std::optional<ProcessFacts> Lookup(uint32_t processId);
    std::vector<ProcessFacts> List();

    Kernel& kernel_;
    LinuxProcessFeedOptions options_;
    PermissionGroup group_;
    int connector_ = -1;
    int stopEvent_ = -1;  // wakes the connector thread
    bool started_ = false;
    bool stopping_ = false;
    std::thread exits_;

    std::mutex exitingLock_;
    std::map<uint32_t, ProcessFacts> exiting_;  // processes whose exit routine is running
};

}  // namespace gardelin::driver::kernel
