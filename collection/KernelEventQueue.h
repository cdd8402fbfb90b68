// KernelEventQueue: the hand-over between the threads that receive driver records (the
// completion port's consumers, the synchronous-message workers) and the one listener thread
// that turns each record into a typed event for the events queue (collection/KernelEvents.h).
//
// An item is a decoded driver record of one of the six kinds the agent turns into events,
// with its message time and, for a file change, what the agent read of the file before
// queuing it. Records are decoded once, when they are queued, so the queue holds only the
// facts each record carries (its strings as long as they are), never the 6,016-byte frame.
//
// Bounds and refusals: at most kCapacity (1,024) items wait. A record that finds the queue
// full is dropped and counted (DroppedFull); the first drop of a run is logged at warning
// level with "Kernel message queue full.", and later drops at most once a second with the
// count so far, so a flood never turns into a flood of log lines. A record that arrives
// while the queue is stopped (collection is being switched off) is counted apart
// (DroppedStopped) without a log line.
//
// Life cycle (called by the source switch, one call at a time): Start opens the queue and
// starts the listener (or Open, then StartListener); Stop stops the queue (the listener
// leaves at once, what is waiting is freed unbuilt and counted as dropped while stopped;
// an orderly stop waits for the listener first, WaitUntilHandled), disables every kernel event class
// (Kernel::Disable*), joins the listener and frees whatever is still left. Start after Stop
// starts afresh.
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

#include "collection/SyncKernelMessageManager.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"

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
};

class KernelEventQueue {
public:
    static constexpr uint32_t kCapacity = 1024;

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

    // Opens the queue and starts the listener: 0; -37 when it is running already; -112
    // when the thread cannot be started (the queue is then closed again).
    Status Start();
    // Start in two steps, for a start sequence that reports the running processes between
    // them (so their events precede what the driver reports meanwhile): Open accepts records
    // (they wait); StartListener then starts draining them. Open: 0, or -37 when open
    // already. StartListener: -37 unless open and without a listener; -112 as above (the
    // queue stays open: Stop closes it).
    Status Open();
    Status StartListener();
    // See the top of this file. Safe when not running (it still disables every class).
    void Stop();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

    // Queues an item: true when queued; false when refused (full or stopped: counted and
    // reported as described at the top), the item then left to the caller.
    bool Push(SharedHandle<KernelEventItem> item);
    // Items waiting now.
    size_t Size() { return items_.Size(); }

    // Waits until the listener has handed on every record queued before the call (or the
    // queue stopped): true then, false when `deadlineMs` (Platform::MonotonicNowMs) passed.
    bool WaitUntilHandled(int64_t deadlineMs);

    // Records dropped because the queue was full, and because it was stopped (refused, or
    // left waiting when it stopped), since the process started.
    uint64_t DroppedFull() const { return droppedFull_.load(std::memory_order_relaxed); }
    uint64_t DroppedStopped() const { return droppedStopped_.load(std::memory_order_relaxed); }

    bool ClassEnabled(Class which) const { return flags_[which].load(std::memory_order_acquire); }
    void SetClassEnabled(Class which, bool on) { flags_[which].store(on, std::memory_order_release); }

    // The two synchronous registrations (all zero: not registered).
    SyncRegistrationHandle processRegistration;
    SyncRegistrationHandle fileRegistration;

    // The listener's loop (KernelMessageListenerThread): takes items until the queue is
    // stopped and hands each to Kernel::HandleItem.
    uint32_t RunListener();

private:
    void CountFull();

    FifoBlockingQueue<KernelEventItem> items_{kCapacity};
    std::atomic<bool> flags_[kClassCount]{};
    std::atomic<bool> running_{false};
    bool listening_ = false;  // the source switch's thread only
    Thread listener_{"KernelMessageListenerThread"};

    // Records queued, and records the listener has handed on, since the process started.
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> handled_{0};
    std::atomic<uint64_t> droppedFull_{0};
    std::atomic<uint64_t> droppedStopped_{0};
    // Drop reports: whether this run has reported its first drop, and when the last report
    // was made (monotonic milliseconds).
    std::atomic<bool> reportedFirstDrop_{false};
    std::atomic<uint64_t> lastDropReportMs_{0};
};

// The listener's thread procedure: -3 (as its exit code) for a null queue, 0 once stopped.
uint32_t KernelMessageListenerThread(void* queue);

}  // namespace gardelin
