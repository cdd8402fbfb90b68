// The real machine's processes feeding the driver's process notify routine, in place of
// the simulation's list.
//
// Exec decisions: a fanotify permission group (content class) marks whole filesystems for
// FAN_OPEN_EXEC_PERM. Each exec of a file on them is held by the kernel until this feed
// answers: the exec is put to the driver as a process creation (Kernel::RaiseProcessCreation)
// by the group's thread that read it, while another thread of the group's pool waits for the
// next exec, so one slow question never holds the others (PermissionGroup), and answered
// FAN_DENY when the driver leaves STATUS_VIRUS_INFECTED, FAN_ALLOW otherwise. fanotify
// itself never gives up on a held exec, so the feed answers FAN_ALLOW on its own once the
// driver's question time-out (KernelOptions::messageTimeoutMs) has passed, and answers every
// held exec FAN_ALLOW when it stops. The driver's own process and the connected agent's are
// answered at once, before any other work: either may exec while the driver waits on it.
//
// The image's name comes from the event's descriptor (readlink of /proc/self/fd/<fd>); the
// file is never opened by name here. At the time of the event the exec has not happened yet:
// /proc/<pid> still shows the process as it was before (its parent and start time hold, its
// old command line does not), so the creation's command line is the image path. The question
// is dated when the group's read returned the exec; the process's start (its fork, which an
// exec in place may follow by hours) stays in the creation-time field.
//
// Exits: the netlink process connector reports each thread group's end with its exit code;
// the feed raises Kernel::RaiseProcessExit, and the kernel's lookups see the ending process
// with that exit status while the routine runs.
//
// Process list: the snapshot at start and lookups by id read /proc (creation times from the
// start ticks, as the agent computes them), installed with Kernel::SetProcessSource and
// SetProcessLookup when the feed starts and removed when it stops.
//
// Which filesystems: the mount paths the feed is given; pseudo filesystems (proc, sysfs,
// cgroup, devtmpfs and the like) and the filesystem of the driver's socket directory are
// never marked, whatever is asked: holding an exec there can block the machine or the agent.
//
// Interpreters: an execve opens more than its image for exec (a script's "#!" interpreter, an
// ELF's loader), each on the same process. The file an exec decided here names next is judged
// as a program of its own (the image-load check's record, marked as an interpreter), never as
// a start, and never on the verdict of the file that named it; a version the agent called
// clean goes unasked until the verdict epoch is reset.
//
// Coverage (options.coverage): the execs no mark held are told by a kernel program
// (LinuxExecCoverage): each start outside the marks, held stopped before its first
// instruction, is put to the agent as a start and then continued, or ended with what it made
// when the agent refuses it; a filesystem mounted after
// the start beneath the marks (any local one, without mark paths), in any mount namespace, is
// marked as it appears (LinuxMountWatch), and a file the marks were meant to cover and did not
// yet (a memfd, a filesystem a moment old) is marked when it first runs.
//
// Threads: Start, BeginStop and Stop belong to one owner thread. The group's pool (`workers`
// plus one threads, PermissionGroup) reads the fanotify group, answers overdue execs and
// asks the driver; one thread reads the connector; with coverage, one reads the kernel
// program's records, one the mount tables, and two workers judge the starts outside the marks, each user's in turn.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/kernel/EmulatedImages.h"
#include "driver/kernel/ExecInterpreterCache.h"
#include "driver/kernel/ExpectedInterpreters.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/LinuxExecCoverage.h"
#include "driver/kernel/LinuxMountWatch.h"
#include "driver/kernel/PermissionGroup.h"
#include "driver/kernel/ProcessStartReader.h"
#include "driver/kernel/TurnQueue.h"
#include "driver/kernel/WorkQueue.h"
#include "driver/wire/KernelMessage.h"
#include "platform/Descriptor.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver::kernel {

struct LinuxProcessFeedOptions {
    // Mount paths whose filesystems are watched for execs; none marks nothing.
    std::vector<std::string> markPaths;
    // The connected agent's process id (0 when none): its execs are never held.
    std::function<uint32_t()> agentProcessId;
    // Execs that may wait for the driver at once (the group's pool has one thread more).
    uint32_t workers = 4;
    // Whether to read the process connector (exits).
    bool processConnector = true;
    // The driver's verdict epoch (a tick count): clean verdicts given before it are void.
    // Unset: never reset.
    std::function<uint64_t()> verdictEpoch;
    // Whether the execs no mark holds are followed (LinuxExecCoverage: every start reported,
    // filesystems mounted later marked as they appear, in any mount namespace).
    bool coverage = false;
    // No mark path narrowed the marks: every local filesystem is meant to be marked.
    bool coverAll = false;
    // The cgroup v2 directory whose processes alone the coverage looks at; empty: every one.
    std::string coverageCgroup;
    // The starts outside the marks are only reported: never ended, and asked about as starts
    // that run whatever the verdict (ProcessCreation::reportOnly), so that nothing outside
    // the marks is ended or moved.
    bool reportOutside = false;
};

// True for the filesystem types (as /proc/self/mountinfo names them) that are never marked.
bool IsPseudoFilesystem(std::string_view type);
// Whether a mount path may be marked by a fanotify group: ENOENT when no mount holds it;
// else 0 with the filesystem type in *type and, in *refusal, why it must not be marked (a
// pseudo filesystem, or the one holding the driver's sockets) or empty when it may be.
int CheckMarkPath(const std::string& path, std::string* type, std::string* refusal);
// The device ("major:minor") of the filesystem holding the driver's sockets; empty when unknown.
std::string SocketFilesystemDevice();
// The path of an open file (the readlink of /proc/self/fd/<fd>). A path as long as the buffer
// is cut; a failed read leaves it empty. Either way the agent gets the descriptor itself with
// a question and judges the file by it.
std::string DescriptorPath(int fd);
// A file's version ("device:inode:size:change time") as the feed remembers the images it asked
// about: the same inode written since is another version, asked about again.
std::string IdentityOf(const struct stat& facts);
// The record's integrity of a process, from its effective user (see process::kSystemIntegrity).
inline constexpr uint32_t kSystemIntegrity = process::kSystemIntegrity;
inline constexpr uint32_t kMediumIntegrity = process::kMediumIntegrity;
void ReadTokenFacts(uint32_t processId, ProcessFacts* facts);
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
    // The exits in one datagram of the connector.
    void HandleConnectorMessage(const uint8_t* buffer, size_t length);
    bool AnswerAtOnce(const FanotifyEvent& event) const;
    uint32_t Decide(const HeldEvent& held);
    // The decision on an expected interpreter whose fstat is `facts`.
    uint32_t DecideInterpreter(const HeldEvent& held, const struct stat& facts);
    // The creation question of process `processId` about to run (or running) the file `fd`,
    // asked at `askedAt` (a system time), from the descriptor and /proc.
    ProcessCreation CreationOf(uint32_t processId, int fd, uint64_t askedAt);

    // The execs no mark held (LinuxExecCoverage): started with the feed when asked for.
    void StartCoverage();
    void StopCoverage();
    void OnExecRecord(const ExecRecord& record);
    // A start outside the marks, on a worker (`judge`) or not judged at all: judged, then a
    // held one continued, or ended (`end`, or the verdict) with what it made; never ended when
    // the feed only reports those starts. `apart`: on the lane of the starts whose file a
    // user's server answers for.
    // False when the start was handed to the lane apart, which settles it later.
    bool SettleOutside(const ExecRecord& record, bool judge, bool end = false, bool apart = false);
    enum class Outside { Run, End, Apart };
    // Reported to the agent as a start (what runs in the image's place, where no mark held
    // it, judged as a program of its own): End when it must not run, Apart when its file is
    // one a user's server answers for and it was not judged on that lane (`apart`) yet. A file
    // the marks are meant to cover and did not is marked. `same`: the record's process is
    // still there; `shown` receives the path of what was judged. `emulated` receives the image
    // a binary format's handler runs the start for, which it opens later itself (EmulatedImages).
    Outside JudgeOutside(const ExecRecord& record, bool same, bool apart, std::string* shown,
                         Platform::Descriptor* emulated);
    // Watches what the held start of `record` (run by a handler for the image `image`) opens
    // while it lives; false, said in the log, when it cannot be watched.
    bool WatchEmulated(const ExecRecord& record, uint64_t startTicks, int image);
    // Ends the watched start `watched` whose process `opener` opened `path`, which must not run.
    void EndEmulated(uint32_t watched, uint32_t opener, const std::string& path);
    // Whether the program `fd` (with its fstat) that runs in process `processId` in an image's
    // place must not run: asked as an interpreter, unless its version was called clean.
    bool JudgedBlocked(uint32_t processId, int fd, const struct stat& facts);
    // Stops, then ends, every descendant of `root` in the coverage's cgroup; how many.
    size_t EndDescendants(uint32_t root);
    bool InCoverage(uint32_t processId) const;
    std::unique_ptr<LinuxMountWatch> mounts_;
    std::unique_ptr<LinuxExecCoverage> coverage_;
    std::unique_ptr<TurnQueue> outside_;
    std::unique_ptr<WorkQueue> served_;
    std::atomic<uint64_t> outsideDropped_{0};
    std::atomic<bool> coverageStopping_{false};
    // Whether the images asked about are remembered for the coverage's records.
    std::atomic<bool> rememberImages_{false};
    // Whether any filesystem is marked (with none, nothing is marked later either).
    bool holdsAny_ = false;
    // The device of the kernel's memory filesystem (a memfd's), 0 when unknown.
    dev_t memoryDevice_ = 0;
    int OpenConnector(std::string* error);
    void ReportExit(uint32_t processId, uint32_t exitCode);
    // Tells the exit the connector read (`startKnown`: the facts carry the start time already).
    void TellExit(const ProcessFacts& facts, bool startKnown);

    // A start outside the marks is told once it has been looked at, and a short program has
    // often ended by then: its exit, told first, would reach the agent before the start it
    // ends. From the exec's record until its start is told (StartTold) the start is due; an
    // exit of its process meanwhile waits here and is told right after the start.
    void StartDue(const ExecRecord& record);
    void StartTold(uint32_t processId);
    // Every exit still waiting, told (the coverage is stopping: no start is told any more).
    void TellWaitingExits();
    struct DueStart {
        uint32_t pending = 0;           // records of the pid not settled yet
        uint64_t creationTime = 0;      // the latest one's start (a system time)
        uint32_t parentId = 0;
        std::vector<ProcessFacts> exits;  // exits read meanwhile
    };
    std::mutex dueLock_;
    std::map<uint32_t, DueStart> due_;
    // The coverage whose waiting records an exit is read after (its exec's record may still
    // wait in the program's buffer when the connector tells the exit): set while it runs.
    std::mutex coverageForExitsLock_;
    LinuxExecCoverage* coverageForExits_ = nullptr;
    std::optional<ProcessFacts> Lookup(uint32_t processId, bool withStart);
    std::vector<ProcessFacts> List();

    Kernel& kernel_;
    LinuxProcessFeedOptions options_;
    PermissionGroup group_;
    // What the starts a handler runs open later; runs with the coverage, when it holds starts.
    EmulatedImages emulated_;
    Platform::Descriptor connector_;
    Platform::WakeEvent stop_;  // wakes the connector thread
    bool started_ = false;
    bool stopping_ = false;
    std::thread exits_;

    // Processes whose exit routine is running: what the connector said of them, and their
    // start once someone asked for it (read from /proc then, if the process is still there).
    struct Exiting {
        ProcessFacts facts;
        bool startRead = false;
    };
    std::mutex exitingLock_;
    std::map<uint32_t, Exiting> exiting_;

    // An execve opens more than its image for exec: a script's "#!" interpreter, then the
    // dynamic loader of an ELF. Each raises its own permission event on the same process, so
    // an exec decided here remembers, by pid and for a few seconds, the file it will open next;
    // that event is judged as the exec's interpreter (DecideInterpreter), not as a new start.
    // `facts`: the fstat of `fd` when the caller has it already, else null.
    void ExpectInterpreter(uint32_t processId, int fd, const struct stat* facts);
    // Whether `fd` is the file expected of the process; `facts` receives its fstat when one
    // was taken (`*statted`).
    bool TakeExpectedInterpreter(uint32_t processId, int fd, struct stat* facts, bool* statted);
    std::mutex interpretersLock_;
    ExpectedInterpreters interpreters_;
    // The image each exec asked about was (its device and inode), for a few seconds, while the
    // coverage runs: its record of the same exec then knows the start is reported already.
    ExpectedInterpreters judgedImages_;
    // The files of the execs the feed allowed, kept open until the exec program tells that
    // the exec completed (its files are loaded and the kernel keeps writers off the image),
    // the process ends, or kLoadingKeptMs passed; at most kLoadingKept, the oldest let go
    // first. The agent's read lease on a file it judged lasts while any descriptor of it
    // does, so a writer waits until the bytes judged are the bytes loaded, however late the
    // exec's thread runs after the answer. Only while the coverage runs.
    void KeepUntilExecuted(uint32_t processId, int fd);
    void LetLoadedGo(uint32_t processId);
    static constexpr size_t kLoadingKept = 4096;
    static constexpr int64_t kLoadingKeptMs = 30000;
    struct Loading {
        std::chrono::steady_clock::time_point since;
        uint32_t processId = 0;
        Platform::Descriptor file;
    };
    std::mutex loadingLock_;
    std::deque<Loading> loading_;
    // What each program file names as its interpreter, by file version: a storm of the same
    // program reads its header once.
    ExecInterpreterCache interpreterOfFile_;
    // The /proc stat descriptors of the last processes asked about: a process that execs again
    // (a wrapper running its program in its place) is read with one pread, and a descriptor
    // kept for a process that is gone never reads the process that has its id now.
    static constexpr size_t kStartsKept = 16;
    ProcessStartReader starts_{kStartsKept};
};

}  // namespace gardelin::driver::kernel
