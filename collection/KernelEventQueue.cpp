// The kernel-event queue and its listener thread.
#include "collection/KernelEventQueue.h"

#include <utility>

#include "collection/KernelEvents.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Kernel";

// How often an orderly stop looks whether the listener has caught up.
constexpr uint32_t kHandledPollMs = 2;
}  // namespace

KernelEventQueue::KernelEventQueue() {
    // Closed until Start: a record that arrives before is refused, not kept for a listener
    // that does not run.
    items_.Stop(true);
    items_.SetGathering(kGatherMs, kGatherWakeAt);
}

KernelEventQueue::~KernelEventQueue() {
    if (IsRunning()) Stop();
}

KernelEventQueue& KernelEventQueue::Instance() {
    static KernelEventQueue* queue = new KernelEventQueue();
    return *queue;
}

Status KernelEventQueue::Start() {
    if (const Status status = Open(); status != Status::Success) return status;
    if (const Status status = StartListener(); status != Status::Success) {
        items_.Stop(true);
        return status;
    }
    return Status::Success;
}

Status KernelEventQueue::Open() {
    if (IsRunning()) return GLOG_FAIL(Status::UnexpectedFailure);
    items_.Reset();
    heldInBurst_.store(0, std::memory_order_relaxed);
    running_.store(true, std::memory_order_release);
    return Status::Success;
}

Status KernelEventQueue::StartListener() {
    if (!IsRunning() || listening_.load(std::memory_order_acquire)) return GLOG_FAIL(Status::UnexpectedFailure);
    // A listener left joined by the last Stop is made startable again.
    if (listener_.GetState() != Thread::kStateIdle && listener_.Reset() != Status::Success)
        return GLOG_FAIL(Status::UnexpectedFailure);
    if (listener_.Start(KernelMessageListenerThread, this) != Status::Success) {
        // Nobody would make room: producers are refused rather than held for ever.
        running_.store(false, std::memory_order_release);
        items_.Stop(false);
        room_.WakeAll();
        return GLOG_FAIL(Status::ThreadCreateFailed);
    }
    listening_.store(true, std::memory_order_release);
    return Status::Success;
}

void KernelEventQueue::Stop() {
    // The listener leaves at once; what waits is freed unbuilt. Records that still arrive
    // until the classes are off are refused (counted as dropped while stopped).
    running_.store(false, std::memory_order_release);
    items_.Stop(true);
    // Producers waiting for room leave, refused.
    room_.WakeAll();

    CloseIntake();

    listener_.JoinIfStarted();
    listening_.store(false, std::memory_order_release);
    droppedStopped_.fetch_add(items_.Size(), std::memory_order_relaxed);
    items_.Clear();
}

void KernelEventQueue::CloseIntake() {
    // Each switch waits for the producers still inside its callbacks, whose records are
    // then queued (or, once the queue is stopped, refused).
    (void)Kernel::DisableVolumeEvents();
    (void)Kernel::DisableNetworkEvents();
    (void)Kernel::DisableFileEvents();
    (void)Kernel::DisableRegistryEvents();
    (void)Kernel::DisableProcessEvents();
    (void)Kernel::DisableImageLoadEvents();
}

bool KernelEventQueue::Push(SharedHandle<KernelEventItem> item, Origin origin) {
    if (item.IsEmpty()) return false;
    if (!IsRunning()) {
        droppedStopped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Counted first, so that a record is never seen handed on before it was counted.
    accepted_.fetch_add(1, std::memory_order_acq_rel);
    // A question waits only while a listener makes room (see the header).
    const uint32_t limit = origin == Origin::Notification                ? kNotificationLimit
                           : listening_.load(std::memory_order_acquire) ? kCapacity
                                                                        : kQuestionLimitUnheard;
    bool waited = false;
    const bool queued = room_.PushWait(items_, item, limit, [this] { return IsRunning(); }, &waited);
    if (waited) {
        // Counted once the wait is over, by the producer; the listener tells the burst.
        heldBack_.fetch_add(1, std::memory_order_relaxed);
        heldInBurst_.fetch_add(1, std::memory_order_relaxed);
    }
    if (queued) return true;
    accepted_.fetch_sub(1, std::memory_order_acq_rel);
    // Only a stopped queue refuses (or one without memory, counted the same way).
    droppedStopped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void KernelEventQueue::ReportDrained() {
    if (heldInBurst_.load(std::memory_order_relaxed) == 0) return;
    const uint64_t held = heldInBurst_.exchange(0, std::memory_order_relaxed);
    if (held == 0) return;
    GLOG(Logging::Info, "Kernel message queue drained: %llu kernel messages waited for room, none dropped",
         static_cast<unsigned long long>(held));
}

uint32_t KernelEventQueue::RunListener() {
    SharedHandle<KernelEventItem> item;
    // Pop returns false once the queue is stopped: Stop discards what waits, so the loop
    // ends without building it.
    while (items_.Pop(item)) {
        if (!IsRunning()) break;
        room_.Freed();
        Kernel::HandleItem(*item);
        item.Reset();
        if (items_.Size() == 0) ReportDrained();
        handled_.fetch_add(1, std::memory_order_acq_rel);
    }
    return 0;
}

bool KernelEventQueue::WaitUntilHandled(int64_t deadlineMs) {
    const uint64_t target = accepted_.load(std::memory_order_acquire);
    while (IsRunning() && handled_.load(std::memory_order_acquire) < target) {
        if (Platform::MonotonicNowMs() >= deadlineMs) return false;
        Utils::SleepMilliseconds(kHandledPollMs);
    }
    return true;
}

uint32_t KernelMessageListenerThread(void* queue) {
    if (queue == nullptr) return static_cast<uint32_t>(GLOG_FAIL(Status::InvalidInput));
    return static_cast<KernelEventQueue*>(queue)->RunListener();
}

}  // namespace gardelin
