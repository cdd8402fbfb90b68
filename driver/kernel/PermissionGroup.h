// A fanotify permission group (content class) on whole filesystems: every event of `mask`
// on them is held by the kernel until the group answers it. The machine's exec and file-open
// feeds differ only in which events they take and how they decide one; the holding, the
// answering and the stopping are this class.
//
// The event thread reads the group. The driver's own process is answered FAN_ALLOW at once
// (it may touch watched files while the driver waits on it), and so is every event the
// owner's `answerAtOnce` filter takes: the common case must cost the opener one write.
// Every other event is held with a deadline and put to `workers` threads, so one slow
// decision never holds the others; `decide` returns FAN_ALLOW or FAN_DENY for it.
// fanotify itself never gives up on a held event, so the group answers FAN_ALLOW on its own
// once the driver's question time-out (KernelOptions::messageTimeoutMs) has passed, and
// answers every held event FAN_ALLOW when it stops. Each event is answered exactly once,
// whichever of these comes first; `decide` may answer early itself (Answer) and go on with
// work that must not hold the opener.
//
// Which filesystems: only the mount paths given; pseudo filesystems and the filesystem of
// the driver's sockets are never marked (CheckMarkPath).
//
// Threads: Open, Run, BeginStop and Stop belong to one owner thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/FanotifyEvent.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

// One event the kernel holds until it is answered. The descriptor is closed when the last
// owner lets go, never while a worker may still read its link: a number closed early could
// name another file by then.
struct HeldEvent {
    HeldEvent() = default;
    ~HeldEvent();
    HeldEvent(const HeldEvent&) = delete;
    HeldEvent& operator=(const HeldEvent&) = delete;

    uint64_t number = 0;  // arrival order
    int fd = -1;          // the file the event is about, opened by the kernel for us
    uint32_t processId = 0;
};

struct PermissionGroupOptions {
    // Mount paths whose filesystems are marked; none marks nothing.
    std::vector<std::string> markPaths;
    // The permission events marked (FAN_OPEN_PERM, FAN_OPEN_EXEC_PERM).
    uint64_t mask = 0;
    // Threads running `decide`; at least one.
    uint32_t workers = 4;
    // Debugger lines: "<name>: not marking <path> (<type>, <why>)", and for a marked path
    // "<name>: <heldWhat> on <path> (<type>) <waits>".
    std::string name;
    std::string heldWhat;
    std::string waits;
    // On the event thread, for an event of `mask` from another process than the driver's:
    // true answers it FAN_ALLOW at once. Must be cheap; empty holds every event.
    std::function<bool(const FanotifyEvent&)> answerAtOnce;
    // On a worker: FAN_ALLOW or FAN_DENY for a held event.
    std::function<uint32_t(const HeldEvent&)> decide;
};

class PermissionGroup {
public:
    PermissionGroup(Kernel& kernel, PermissionGroupOptions options);
    ~PermissionGroup();  // Stop
    PermissionGroup(const PermissionGroup&) = delete;
    PermissionGroup& operator=(const PermissionGroup&) = delete;

    // Opens the group and marks the filesystems; nothing runs yet. 0, or the errno of the
    // failing step with the reason in `error` (nothing left open). A refused (pseudo) mount
    // path is skipped with a debugger line, not a failure.
    int Open(std::string* error);
    // Starts the event thread and the workers of an open group.
    void Run();
    // Stops taking events and answers every held event FAN_ALLOW, so nothing waits on the
    // group any more; workers still deciding finish on their own.
    void BeginStop();
    // BeginStop, then joins every thread and closes every descriptor.
    void Stop();

    // Writes the answer unless one was written already (or the group is closed).
    void Answer(const HeldEvent& event, uint32_t response);

    // The mount paths actually marked.
    std::vector<std::string> Marked() const { return marked_; }
    // Events held right now (answered ones excluded).
    size_t Pending() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<HeldEvent> event;
        Clock::time_point deadline;
    };
    void EventLoop();
    void WorkerLoop();
    void AnswerOverdue();
    // Writes an answer under lock_ for an entry still in held_, and forgets it.
    void AnswerLocked(std::map<uint64_t, Entry>::iterator entry, uint32_t response);
    // An answer written straight from the event thread, for an event never held.
    void AnswerNow(int fd, uint32_t response);

    Kernel& kernel_;
    PermissionGroupOptions options_;
    std::vector<std::string> marked_;
    int group_ = -1;
    int stopEvent_ = -1;
    uint32_t ownProcessId_ = 0;
    bool open_ = false;
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::thread events_;
    std::vector<std::thread> workers_;

    mutable std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<HeldEvent>> queue_;
    std::map<uint64_t, Entry> held_;  // by arrival number, unanswered only
    uint64_t nextHeld_ = 1;
};

}  // namespace gardelin::driver::kernel
