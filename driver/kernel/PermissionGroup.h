// A fanotify permission group (content class) on whole filesystems: every event of `mask`
// on them is held by the kernel until the group answers it. The machine's exec and file-open
// feeds differ only in which events they take and how they decide one; the holding, the
// answering and the stopping are this class.
//
// A small pool of threads (`workers`, plus one) serves the group. The idle ones wait on the
// group together, and each new event wakes one of them (platform/HandOffWait.h), which reads
// what is there and decides the first event itself with `decide` (FAN_ALLOW or FAN_DENY),
// while another thread stays idle for the next event: an event costs one wake, and no
// hand-off between threads. The driver's own process is answered FAN_ALLOW at once (it may
// touch watched files while the driver waits on it), and so is every event the owner's
// `answerAtOnce` filter takes: the common case must cost the opener one write. More events in
// one read, and any event read by the last idle thread, are queued for the next thread free,
// so that one slow decision never holds the others and one thread is always left to read the
// group.
// fanotify itself never gives up on a held event, so the group answers FAN_ALLOW on its own
// once the driver's question time-out (KernelOptions::messageTimeoutMs) has passed (a timer
// due at the first held event's time-out wakes an idle thread), and answers every held event
// FAN_ALLOW when it stops. Each event is answered exactly once, whichever of these comes
// first; `decide` may answer early itself (Answer) and go on with work that must not hold the
// opener.
//
// Which filesystems: the mount paths given; pseudo filesystems and the filesystem of the
// driver's sockets are never marked (CheckMarkPath). The owner may mark more while the group
// runs (AddMark: a filesystem mounted since, a memfd).
//
// Threads: Open, Run, BeginStop and Stop belong to one owner thread; AddMark any thread.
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
#include "platform/HandOffWait.h"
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

    // Marks one more object while the group runs: the filesystem of the file or directory
    // `path` names relative to `directory` (null: `directory` itself, which must not be an
    // O_PATH descriptor), or with `inodeOnly` that one file. Not undone by Hold. 0, or the
    // errno of the refused mark.
    int AddMark(int directory, const char* path, bool inodeOnly);
    // Marks (or with `remove` unmarks) the one file or directory the descriptor `object` names
    // (an O_PATH one will do) for the group's mask and `extra` (FAN_EVENT_ON_CHILD, say). 0, or
    // the errno of the refused change.
    int MarkObject(int object, uint64_t extra, bool remove);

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
    // What the pool's wait reports.
    enum WaitTag : uint64_t { kGroupReady = 1, kQueueReady, kTimerDue, kStopping };
    static constexpr size_t kReadBytes = 8192;
    // One thread of the pool: waits for the group, reads it, decides events.
    void ThreadLoop();
    // Reads what the group has into `buffer` (until a read leaves room: the pool's wait
    // reports only new events), answers what needs no decision and appends the events to hold
    // to `batch`.
    void ReadBatch(uint8_t* buffer, std::vector<std::shared_ptr<HeldEvent>>* batch);
    // Runs `decide` on a held event and writes its answer.
    void DecideAndAnswer(const HeldEvent& held);
    // Under lock_: answers what is overdue, then sets the timer to the first held event's
    // time-out unless it is set already.
    void AnswerOverdueLocked();
    void SetTimerLocked();
    // Writes an answer under lock_ for an entry still in held_, and forgets it.
    void AnswerLocked(std::map<uint64_t, Entry>::iterator entry, uint32_t response);
    // An answer written straight from the event thread, for an event never held.
    void AnswerNow(int fd, uint32_t response);

    Kernel& kernel_;
    PermissionGroupOptions options_;
    std::vector<std::string> marked_;
    Platform::Descriptor group_;
    Platform::WakeEvent stop_;
    // The pool's wait: the group (each new event wakes one thread), queued events, the
    // time-out timer, and the stop (wakes every thread).
    Platform::HandOffWait wait_;
    Platform::WakeEvent queueReady_;
    Platform::Descriptor timer_;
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
    // Signalled when the last thread reading the group is done with it.
    std::condition_variable readerLeft_;
    std::deque<std::shared_ptr<HeldEvent>> queue_;
    uint32_t reading_ = 0;  // threads reading the group now
    uint32_t idle_ = 0;     // threads in (or on their way to) the pool's wait
    bool timerSet_ = false;  // the timer is due at a held event's time-out (or has fired unread)
    std::map<uint64_t, Entry> held_;  // by arrival number, unanswered only
    uint64_t nextHeld_ = 1;
};

}  // namespace gardelin::driver::kernel
