// The machine's execs that no fanotify mark of the exec feed held, told by a kernel program at
// the exec tracepoint (bpf/ExecGuard.bpf.c), so that the feed can
// - report every start on the machine to the agent, from any filesystem, and end one the agent
//   says must not run: a start the program tells is held (stopped in the exec, before the
//   program's first instruction) until the feed continues it (Unhold, then SIGCONT) or ends it;
// - mark, as soon as it runs something, a filesystem (or a memfd) the marks are meant to cover
//   but do not yet: one mounted a moment ago, or a memfd, which takes no filesystem mark (the
//   record's `window`);
// - watch the mount table of each mount namespace once a process of it has run something.
//
// The program runs in the kernel for every exec of the machine, or only those of the processes
// of one cgroup v2 (`scopeCgroup`: tests scope it to their own processes). It is unloaded when
// the coverage stops, whatever ended it (its links are the program's own). A kernel without
// eBPF, or that refuses the program, leaves the coverage off with one line saying what is
// missing: the marks hold what they hold, and nothing more is told.
//
// The same program reads the arguments of every exec it looks at (held by a mark or not) as
// the exec completes; each exec's arguments go to the kernel's process notify routine as a
// ProcessCreation with `argumentsOnly` set, for the start the driver asked about or told.
//
// Stop continues every start still held (the feed judges none any more).
//
// Threads: Start and Stop belong to one owner thread; Unhold from any thread. One thread of
// its own reads the records and calls the handler with each; the handler must not block for
// long. A start outside the marks wakes it at once; the arguments of an exec and the end of an
// awaited one reach it within a few tens of milliseconds, gathered while execs keep coming.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

// One record of the program, as ParseExecRecord decodes it (the layout of
// struct gardelin_exec_record).
struct ExecRecord {
    enum class Kind : uint32_t { Start = 1, Namespace = 2, Executed = 3 };
    Kind kind = Kind::Start;
    uint32_t processId = 0;
    uint64_t startNanoseconds = 0;  // the process's start, since boot
    uint64_t mountNamespace = 0;    // its mount namespace's id
    // Start: the file that runs (an interpreter's or handler's, when one ran the image).
    uint64_t inode = 0;
    dev_t device = 0;
    bool window = false;       // the marks are meant to cover that file, and did not yet
    bool finalHeld = false;    // a mark held that file
    bool interpreted = false;  // an interpreter or handler ran the image
    bool held = false;         // stopped before its first instruction, until Unhold
    uint32_t user = 0;         // the process's real user
    std::string filename;      // the path the exec was asked for, as the process gave it
    uint32_t parentId = 0;     // the process's parent when it ran the file
};
inline constexpr size_t kExecRecordSize = 304;
std::optional<ExecRecord> ParseExecRecord(std::span<const uint8_t> bytes);

// The arguments of one exec, as the program read them from the new image as the exec
// completed (the layout of struct gardelin_args_record, decoded by ParseArgumentsRecord).
struct ExecArguments {
    uint32_t processId = 0;
    uint32_t parentId = 0;
    uint64_t startNanoseconds = 0;  // the process's start, since boot
    uint64_t execNanoseconds = 0;   // the exec's completion, since boot
    std::string filename;           // the path the exec was asked for, as the process gave it
    std::vector<std::string> arguments;
    bool cut = false;               // the area was longer than the record holds
    uint32_t totalBytes = 0;        // the whole area's length
};
// The record's fixed part; its argument bytes follow, at most kArgumentsRoom - 1 of them.
inline constexpr size_t kArgumentsRecordHead = 296;
inline constexpr size_t kArgumentsRoom = 4096;
// nullopt for a malformed record, or one that says nothing of the arguments (they could not be
// read).
std::optional<ExecArguments> ParseArgumentsRecord(std::span<const uint8_t> bytes);

struct LinuxExecCoverageOptions {
    // No mark path narrowed the marks: every local filesystem is meant to be marked.
    bool coverAll = false;
    // The cgroup v2 directory whose processes alone are looked at; empty: every process.
    std::string scopeCgroup;
    // Whether a start the program tells is held until the feed settles it; false: told only,
    // it runs on (a feed that only reports the starts outside the marks).
    bool holdStarts = true;
    // The connected agent's process id (0 when none): its execs are left alone.
    std::function<uint32_t()> agentProcessId;
    // Called on the coverage's thread with every record.
    std::function<void(const ExecRecord&)> handler;
};

class LinuxExecCoverage {
public:
    LinuxExecCoverage(Kernel& kernel, LinuxExecCoverageOptions options);
    ~LinuxExecCoverage();  // Stop
    LinuxExecCoverage(const LinuxExecCoverage&) = delete;
    LinuxExecCoverage& operator=(const LinuxExecCoverage&) = delete;

    // Loads and attaches the program and starts the thread: true, or false with what is
    // missing in `error` (nothing left loaded).
    bool Start(std::string* error);
    void Stop();
    bool Running() const { return running_; }

    // A filesystem the feed leaves unmarked on purpose (or whose mark was refused): an exec
    // there is outside the marks, never one they are meant to cover.
    void SetUnmarked(dev_t device);
    // Ends the hold of a start the record told held, before the caller continues or ends it:
    // from then on a continue from anyone reaches it. The continues others sent it while it
    // was held (each answered with another stop; a process can slip a few instructions
    // between the two), 0 when none.
    uint32_t Unhold(uint32_t processId);
    // Asks for an Executed record when process `processId` next completes an exec (any
    // process, whatever the cgroup): false when the program's table is full.
    bool Await(uint32_t processId);

    // The start (a system time, as /proc dates it) of process `processId` as its last exec's
    // record (of a start outside the marks, or of its arguments) gave it, when that record came
    // in the last few seconds: the start of a process that has ended since.
    std::optional<uint64_t> StartOf(uint32_t processId) const;

    // Hands on, on the calling thread, every record the program has put in its buffers so far
    // (the reader would a moment later): a caller about to tell a process's exit learns first
    // of the exec that process made. Safe while the coverage runs.
    void TakeWaiting();

private:
    struct Programs;
    void ReadLoop();
    // Continues every start still held, at Stop.
    void ContinueHeld();

    Kernel& kernel_;
    LinuxExecCoverageOptions options_;
    std::unique_ptr<Programs> programs_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    // Held while records are taken from the buffers (the reader's and TakeWaiting's).
    std::mutex takingLock_;
    bool running_ = false;
    uint64_t droppedSeen_ = 0;
    uint64_t argumentsDroppedSeen_ = 0;
    // The starts of the processes whose execs were told last, oldest first.
    struct RecentStart {
        uint32_t processId = 0;
        uint64_t creationTime = 0;
        std::chrono::steady_clock::time_point seen;
    };
    mutable std::mutex recentLock_;
    std::deque<RecentStart> recent_;
    // Clock ticks per second, for the start time the records give in nanoseconds.
    uint64_t nanosecondsPerTick_ = 10000000;
    // Hands one exec's arguments to the process notify routine.
    void TellArguments(const ExecArguments& arguments);
    // Keeps the start of a process whose exec was told, for StartOf.
    void RememberStart(uint32_t processId, uint64_t startNanoseconds);
};

}  // namespace gardelin::driver::kernel
