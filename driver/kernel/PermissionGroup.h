// A fanotify permission group (content class) on whole filesystems: every event of `mask`
// on them is held by the kernel until the group answers it. The machine's exec and file-open
// feeds differ only in which events they take and how they decide one; the holding, the
// answering and the stopping are this class.
//
// A small pool of threads (`workers`, plus one) serves the group, one of them at a time
// reading it (the reader). The driver's own process is answered FAN_ALLOW at once (it may
// touch watched files while the driver waits on it), and so is every event the owner's
// `answerAtOnce` filter takes: the common case must cost the opener one write. Every other
// event is held with a deadline, and the reader decides it itself with `decide` (FAN_ALLOW
// or FAN_DENY), still reading the group, and hands the reading to an idle thread of the
// pool only when the decision is about to wait for another process (WaitHint: the
// communication port says so before it waits for the agent). An event thus costs no
// hand-off between threads, a decision that never waits none at all, and one slow decision
// never holds the others. When no thread would be left idle for the reading, the reader
// keeps reading and queues the event for the first thread that comes back, so the group is
// always read and its deadlines kept.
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
#include "platform/Descriptor.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver::kernel {

// One event the kernel holds until it is answered. The descriptor is closed when the last
// owner lets go, never while a worker may still read its link: a number closed early could
// name another file by then.
struct HeldEvent {
    HeldEvent() = default;
    HeldEvent(const HeldEvent&) = delete;
    HeldEvent& operator=(const HeldEvent&) = delete;

    uint64_t number = 0;      // arrival order
    Platform::Descriptor fd;  // the file the event is about, opened by the kernel for us
    uint32_t processId = 0;
    uint64_t readAt = 0;  // system time when the group's read returned the event
};

struct PermissionGroupOptions {
    // Mount paths whose filesystems are marked; none marks nothing.
    std::vector<std::string> markPaths;
    // The permission events marked (FAN_OPEN_PERM, FAN_OPEN_EXEC_PERM).
    uint64_t mask = 0;
    // Threads that may run `decide` at once; at least one. The pool has one thread more,
    // so that the group is read while every one of these decides.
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

    // Whether the kernel gives the group its events: an open group holds them; Hold(false)
    // takes the marks' events off every marked path, so that nothing wakes the group while
    // its owner would answer every event at once anyway, and Hold(true) puts them back.
    // Events already given are still read and answered. 0, or the errno of the first mark
    // that could not be changed (the others are changed all the same).
    int Hold(bool on);
    // Events of `mask` the group has read so far.
    uint64_t EventsRead() const { return eventsRead_.load(); }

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
    // One thread of the pool: reads the group while it is the reader, decides events.
    void ThreadLoop();
    // The reader's turn: waits for the group (answering overdue events meanwhile), reads one
    // buffer, answers what needs no decision and appends the events to hold to `batch`.
    // False when the group is stopping or can no longer be read.
    bool ReadBatch(std::vector<std::shared_ptr<HeldEvent>>* batch);
    // Runs `decide` on a held event and writes its answer.
    void DecideAndAnswer(const HeldEvent& held);
    void AnswerOverdue();
    // Writes an answer under lock_ for an entry still in held_, and forgets it.
    void AnswerLocked(std::map<uint64_t, Entry>::iterator entry, uint32_t response);
    // An answer written straight from the event thread, for an event never held.
    void AnswerNow(int fd, uint32_t response);

    Kernel& kernel_;
    PermissionGroupOptions options_;
    std::vector<std::string> marked_;
    Platform::Descriptor group_;
    Platform::WakeEvent stop_;
    uint32_t ownProcessId_ = 0;
    bool open_ = false;
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> eventsRead_{0};
    // Whether the marked paths carry the mask now (Hold); changed under holdLock_.
    std::mutex holdLock_;
    bool holding_ = false;

    mutable std::mutex lock_;
    // Signalled when an event is queued, the reading is free, or the group stops.
    std::condition_variable queued_;
    // Signalled when the reader gives up its turn.
    std::condition_variable readerLeft_;
    std::deque<std::shared_ptr<HeldEvent>> queue_;
    bool reading_ = false;  // a thread of the pool is the reader
    uint32_t idle_ = 0;     // threads waiting for an event or the reading
    // The reader's read buffer (fanotify event headers are 8-byte aligned).
    alignas(8) uint8_t buffer_[8192];
    std::map<uint64_t, Entry> held_;  // by arrival number, unanswered only
    uint64_t nextHeld_ = 1;
};

}  // namespace gardelin::driver::kernel
