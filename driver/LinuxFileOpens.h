// The real machine's file opens put to the agent as file-open records, in place of the
// minifilter's pre-create (which the simulation still drives).
//
// A permission-class fanotify group (content class) marks whole filesystems for
// FAN_OPEN_PERM: each open of a file on them is held by the kernel until this feed answers.
// While fileOpenMode is 0 and syncOfficeOpenCheck is not 1 the group holds nothing: the
// marks' events are taken off (PermissionGroup::Hold) and put back when a connection's
// switches ask for opens, so an open costs nothing then. An open already held when the
// switches go off, and every open of the driver's own process and the connected agent's
// (either may open files while the driver waits on it), the event thread answers FAN_ALLOW
// at once, before any other work. Every other open is decided by the group's thread that
// read it, while another thread of the group's pool waits for the next open
// (kernel::PermissionGroup), so one slow question never holds the others:
//   - the name: readlink of /proc/self/fd/<fd>, the event's own descriptor (a watched file
//     is never opened by name here); a name no switch cares about ends the decision here;
//   - who opens: the Office and script-host marks and the parent from the process table;
//     for a process it does not know, the parent from /proc/<pid>/stat (one pread) and the
//     marks from the final component of /proc/<pid>/exe, read only where the marks change
//     the outcome and cached by process id, start time and kernel name (an exec changes
//     the name); a process the agent trusts with 0x4000 is let through unasked;
//   - the classification from the name's extension: watched types only; an Office document
//     opened by an Office application gets 8 while syncOfficeOpenCheck is on; any watched
//     type gets 0x10 while fileOpenMode is on. Executables opened for execution come as
//     FAN_OPEN_EXEC_PERM to the exec feed, never to this group, so 2 is never set here;
//   - the record: the Office question (SyncMsgFileOpen) when syncOfficeOpenCheck is 1 and
//     an Office application opens an Office document; otherwise, with 0x10, a question
//     under fileOpenMode 2 or a report (AsyncMsgFileOpen) under 1. A question answered with
//     a nonzero verdict refuses the open (FAN_DENY, the opener sees EPERM); anything else
//     (no agent, time-out, a failed send) lets it through.
// fanotify never gives up on a held open, so the feed answers FAN_ALLOW on its own once the
// driver's question time-out (KernelOptions::messageTimeoutMs) has passed, and answers every
// held open FAN_ALLOW when it stops. fanotify does not say how the opener opened the file,
// so every open counts as one that reads.
//
// Which filesystems: only the mount paths the feed is given; pseudo filesystems and the
// filesystem of the driver's sockets are never marked (kernel::CheckMarkPath).
//
// Threads: Start, BeginStop and Stop belong to one owner thread. The group's pool (`workers`
// plus one threads, kernel::PermissionGroup) reads the group, answers overdue opens, builds
// the records and asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/PermissionGroup.h"
#include "driver/kernel/ProcessStartReader.h"
#include "foundation/LruCache.h"

namespace gardelin::driver {

struct LinuxFileOpensOptions {
    // Mount paths whose filesystems are watched for opens; none marks nothing.
    std::vector<std::string> markPaths;
    // Opens that may wait for the agent at once (the group's pool has one thread more).
    uint32_t workers = 4;
};

// The open-classification bits of a name opened by a process with `nameMarks`, under the
// switches given (see above): 1 always, 8 Office document by an Office application, 0x10
// file-open reporting applies.
uint32_t ClassifyOpen(const std::string& name, uint32_t nameMarks, uint32_t fileOpenMode,
                      uint32_t syncOfficeOpenCheck);

class LinuxFileOpens {
public:
    LinuxFileOpens(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                   Messaging& messaging, LinuxFileOpensOptions options);
    ~LinuxFileOpens();  // Stop
    LinuxFileOpens(const LinuxFileOpens&) = delete;
    LinuxFileOpens& operator=(const LinuxFileOpens&) = delete;

    // Opens the group, marks the filesystems and starts the threads. 0, or the errno of the
    // failing step with the reason in `error` (nothing left open). A refused (pseudo) mount
    // path is skipped with a debugger line, not a failure.
    int Start(std::string* error);
    // Stops taking events and answers every held open FAN_ALLOW, so nothing waits on the
    // feed any more; workers still asking finish on their own.
    void BeginStop();
    // BeginStop, then joins every thread and closes every descriptor.
    void Stop();

    // The mount paths actually marked.
    std::vector<std::string> Marked() const { return group_.Marked(); }
    // Opens held right now (answered ones excluded).
    size_t Pending() const { return group_.Pending(); }
    // Opens the group has read so far (none while no switch wants them).
    uint64_t OpensRead() const { return group_.EventsRead(); }

private:
    // What is kept of an opener the process table does not know, valid while its start
    // time and its kernel name (which an exec changes) are the same.
    struct OpenerFacts {
        uint64_t startTicks = 0;
        std::string name;
        uint32_t marks = 0;
    };
    static constexpr size_t kOpenerCacheSize = 1024;
    // Openers whose /proc/<pid>/stat stays open between their opens: a process that opens
    // file after file costs one pread per open for its parent. Few, since each is a
    // descriptor of the driver's.
    static constexpr size_t kOpenerStatsKept = 16;

    // Whether a switch asks about or reports opens; while none does, the group holds none.
    bool WantsOpens() const;
    // Holds opens, or stops holding them, as the switches now say.
    void FollowSwitches();
    bool AnswerAtOnce(const kernel::FanotifyEvent& event) const;
    uint32_t Decide(const kernel::HeldEvent& held);
    // The name marks of an opener the table does not know: cached by process id, start time
    // and kernel name, else from the final component of /proc/<pid>/exe.
    uint32_t OpenerMarks(uint32_t processId, const kernel::ProcessStart& start);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
    LruCache<uint32_t, OpenerFacts> openers_;
    kernel::ProcessStartReader openerStats_{kOpenerStatsKept};
    // This process's /proc/self/fd, opened once: an event's link is read relative to it,
    // without walking /proc and its self link on every open.
    Platform::Descriptor ownDescriptors_;
    kernel::PermissionGroup group_;
};

}  // namespace gardelin::driver
