// KernelEventQueue: the hand-over between the threads that receive driver records (the
// completion port's consumers, the synchronous-message workers) and the one listener thread
// that turns each record into a typed event for the events queue (collection/KernelEvents.h).
//
// An item is a decoded driver record of one of the six kinds the agent turns into events,
// with its message time and, for a file change, what the agent read of the file before
// queuing it. Records are decoded once, when they are queued, so the queue holds only the
// facts each record carries (its strings as long as they are), never the 6,016-byte frame.
//
// Bounds and flow control: at most kCapacity (1,024) items wait, and a full queue holds its
// producers back instead of dropping what they bring: Push waits for room. The producers are
// the completion port's consumers (driver notifications), whose wait holds back the reading
// of the driver's port until the listener has caught up, and the synchronous-message workers
// (driver questions: process starts, file changes), whose wait holds the question's
// operation. Notifications may fill the queue only up to kNotificationLimit; the rest is kept
// for question records, so a question never waits for room behind a backlog of
// notifications. A question record waits only for a listener that runs: between Open and
// StartListener (the running processes being described, seconds to a minute) nobody makes
// room, and a question's wait there would hold its answer past the driver's time-out, so
// its record is queued beyond kCapacity then (up to kQuestionLimitUnheard). Nothing is
// dropped while the queue runs; a record that arrives while it is
// stopped (collection is being switched off, or the listener could not start) is refused
// and counted (DroppedStopped) without a log line. When a burst had its producers wait,
// the listener says so once the queue has drained, with the number of records that waited.
//
// Life cycle (called by the source switch, one call at a time): Start opens the queue and
// starts the listener (or Open, then StartListener); Stop stops the queue (the listener
// leaves at once, what is waiting is freed unbuilt and counted as dropped while stopped),
// disables every kernel event class (Kernel::Disable*), joins the listener and frees
// whatever is still left. An orderly stop loses nothing: CloseIntake first (the classes
// off, the listener still running), WaitUntilHandled, then Stop. Start after Stop starts
// afresh.
//
// The class flags say which kernel event classes are subscribed; the Kernel::Enable* and
// Disable* operations set and clear them. The two synchronous registrations (process
// creation and synchronous file change) are kept here as well.
//
// Threads: Push from any number of threads; the flags are atomic; the registration handles
// and Start/Stop belong to the source switch's thread (the events lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "collection/QueueRoom.h"
#include "collection/SyncKernelMessageManager.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "platform/GatherPace.h"

namespace gardelin {

// The kinds of queued records (their codes are the kind codes 1..6).
enum class KernelEventKind : uint32_t {
    Process = 1,
    File = 2,
    Registry = 3,
    ImageLoad = 4,
    Network = 5,
    Volume = 6,
};

// What the agent read of a changed file before the record was queued.
struct ModifiedFileData {
    static constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();

    // The file's size; kUnknownSize when it could not be read (or was not read: a deleted
    // file, a trusted writer).
    uint64_t size = kUnknownSize;
    // Whether bytes were read (FileData is set only then, even for an empty file).
    bool haveData = false;
    // The whole file up to 8,192 bytes, else its first and last 4,096 bytes.
    std::vector<uint8_t> data;
};

struct KernelEventItem {
    using Record = std::variant<driver::ProcessRecord, driver::FileModifiedRecord, driver::RegistryRecord,
                                driver::ImageLoadRecord, driver::NetworkRecord, driver::VolumeRecord>;

    KernelEventKind kind = KernelEventKind::Process;
    // The message time: 100-ns units since 1601.
    uint64_t time = 0;
    Record record;
    // File items only.
    ModifiedFileData file;
    // Process creations only: the agent refused the start (such a record is queued once the
    // verdict is known).
    bool refused = false;
};

class KernelEventQueue {
public:
    static constexpr uint32_t kCapacity = 1024;
    // Places only question records may take.
    static constexpr uint32_t kQuestionReserve = 64;
    static constexpr uint32_t kNotificationLimit = kCapacity - kQuestionReserve;
    // Question records that may wait while no listener runs yet (the queue's storage).
    static constexpr uint32_t kQuestionLimitUnheard = 16 * 1024;
    // Nobody waits on the listener (a question's record is queued, not handed on, before the
    // question is answered): while records keep coming it is woken once per period for all of them, or as soon as
    // this many wait (foundation/BlockingQueue.h, gathering).
    static constexpr uint32_t kGatherMs = Platform::kGatherPeriodMs;
    static constexpr uint32_t kGatherWakeAt = 64;

    // Who brings a record: a driver notification, or a question the driver waits on.
    enum class Origin { Notification, Question };

    // The class flags, in this order.
    enum Class : uint32_t {
        kProcessClass = 0,
        kFileClass,
        kRegistryClass,
        kImageLoadClass,
        kNetworkClass,
        kVolumeClass,
        kClassCount,
    };

    KernelEventQueue();
    // Stops (as Stop) when still running.
    ~KernelEventQueue();
    KernelEventQueue(const KernelEventQueue&) = delete;
    KernelEventQueue& operator=(const KernelEventQueue&) = delete;

    // The process-wide queue (made on first use, never destroyed: driver threads may reach
    // it while static objects are torn down).
    static KernelEventQueue& Instance();

    // Opens the queue and starts the listener: 0; -37 (UnexpectedFailure) when it is running
    // already; -112 (ThreadCreateFailed) when the thread cannot be started (the queue is then
    // closed again).
    Status Start();
    // Start in two steps, for a start sequence that reports the running processes between
    // them (so their events precede what the driver reports meanwhile): Open accepts records
    // (they wait, and a full queue holds their producers back); StartListener then starts
    // draining them. Open: 0, or -37 (UnexpectedFailure) when open already. StartListener:
    // -37 (UnexpectedFailure) unless open and without a listener; -112 (ThreadCreateFailed) as
    // above (the queue then refuses records, so that no producer waits for a listener that
    // never comes; Stop still closes it).
    Status Open();
    Status StartListener();
    // See the top of this file. Safe when not running (it still disables every class).
    void Stop();
    // The first half of an orderly stop: every kernel event class off, so that no record
    // reaches the queue any more, while the listener goes on with what is queued (wait for
    // it with WaitUntilHandled; Stop then finds nothing left). Safe when not running.
    void CloseIntake();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

    // Queues an item, waiting for room while the queue holds the origin's limit or more:
    // true when queued; false when refused (the queue is stopped, also while waiting),
    // counted as described at the top, the item then left to the caller.
    bool Push(SharedHandle<KernelEventItem> item, Origin origin);
    // Items waiting now.
    size_t Size() { return items_.Size(); }

    // Waits until the listener has handed on every record queued before the call (or the
    // queue stopped): true then, false when `deadlineMs` (Platform::MonotonicNowMs) passed.
    bool WaitUntilHandled(int64_t deadlineMs);

    // Records refused because the queue was stopped (refused, or left waiting when it
    // stopped), since the process started.
    uint64_t DroppedStopped() const { return droppedStopped_.load(std::memory_order_relaxed); }
    // Records whose producer had to wait for room, since the process started; producers
    // inside Push now.
    uint64_t HeldBack() const { return heldBack_.load(std::memory_order_relaxed); }
    uint32_t ProducersInside() const { return room_.Waiting(); }

    bool ClassEnabled(Class which) const { return flags_[which].load(std::memory_order_acquire); }
    void SetClassEnabled(Class which, bool on) { flags_[which].store(on, std::memory_order_release); }

    // The two synchronous registrations (all zero: not registered).
    SyncRegistrationHandle processRegistration;
    SyncRegistrationHandle fileRegistration;

    // The listener's loop (KernelMessageListenerThread): takes items until the queue is
    // stopped and hands each to Kernel::HandleItem.
    uint32_t RunListener();

private:
    // The listener found the queue empty: a burst that held producers back is told.
    void ReportDrained();

    FifoBlockingQueue<KernelEventItem> items_{kQuestionLimitUnheard};
    QueueRoom room_;
    std::atomic<bool> flags_[kClassCount]{};
    std::atomic<bool> running_{false};
    // Changed by the source switch's thread only; read by producers (the question limit).
    std::atomic<bool> listening_{false};
    Thread listener_{"KernelMessageListenerThread"};

    // Records queued, and records the listener has handed on, since the process started.
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> handled_{0};
    std::atomic<uint64_t> droppedStopped_{0};
    std::atomic<uint64_t> heldBack_{0};
    // Records held back since the queue last drained.
    std::atomic<uint64_t> heldInBurst_{0};
};

// The listener's thread procedure: -3 (InvalidInput, as its exit code) for a null queue, 0
// once stopped.
uint32_t KernelMessageListenerThread(void* queue);

}  // namespace gardelin
