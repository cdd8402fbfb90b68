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

// Drops after the first are reported at most this often.
constexpr uint64_t kDropReportIntervalMs = 1000;
// How often an orderly stop looks whether the listener has caught up.
constexpr uint32_t kHandledPollMs = 2;
}  // namespace

KernelEventQueue::KernelEventQueue() {
    // Closed until Start: a record that arrives before is refused, not kept for a listener
    // that does not run.
    items_.Stop(true);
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
        running_.store(false, std::memory_order_release);
        items_.Stop(true);
        return status;
    }
    return Status::Success;
}

Status KernelEventQueue::Open() {
    if (IsRunning()) return GLOG_FAIL(Status::UnexpectedFailure);
    items_.Reset();
    reportedFirstDrop_.store(false, std::memory_order_relaxed);
    running_.store(true, std::memory_order_release);
    return Status::Success;
}

Status KernelEventQueue::StartListener() {
    if (!IsRunning() || listening_) return GLOG_FAIL(Status::UnexpectedFailure);
    // A listener left joined by the last Stop is made startable again.
    if (listener_.GetState() != Thread::kStateIdle && listener_.Reset() != Status::Success)
        return GLOG_FAIL(Status::UnexpectedFailure);
    if (listener_.Start(KernelMessageListenerThread, this) != Status::Success)
        return GLOG_FAIL(Status::ThreadCreateFailed);
    listening_ = true;
    return Status::Success;
}

void KernelEventQueue::Stop() {
    // The listener leaves at once; what waits is freed unbuilt. Records that still arrive
    // until the classes are off are refused (counted as dropped while stopped).
    running_.store(false, std::memory_order_release);
    items_.Stop(true);

    (void)Kernel::DisableVolumeEvents();
    (void)Kernel::DisableNetworkEvents();
    (void)Kernel::DisableFileEvents();
    (void)Kernel::DisableRegistryEvents();
    (void)Kernel::DisableProcessEvents();
    (void)Kernel::DisableImageLoadEvents();

    listener_.JoinIfStarted();
    listening_ = false;
    droppedStopped_.fetch_add(items_.Size(), std::memory_order_relaxed);
    items_.Clear();
}

bool KernelEventQueue::Push(SharedHandle<KernelEventItem> item) {
    if (item.IsEmpty()) return false;
    if (!IsRunning()) {
        droppedStopped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Counted first, so that a record is never seen handed on before it was counted.
    accepted_.fetch_add(1, std::memory_order_acq_rel);
    if (items_.TryPush(std::move(item))) return true;
    accepted_.fetch_sub(1, std::memory_order_acq_rel);
    // Stop clears the running flag before it closes the queue: a refusal seen with the flag
    // clear came from the stop, any other from a full queue.
    if (!IsRunning()) {
        droppedStopped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        CountFull();
    }
    return false;
}

void KernelEventQueue::CountFull() {
    const uint64_t dropped = droppedFull_.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t now = Platform::TickCount64();
    if (!reportedFirstDrop_.exchange(true, std::memory_order_acq_rel)) {
        lastDropReportMs_.store(now, std::memory_order_relaxed);
        GLOG(Logging::Warning, "Kernel message queue full.");
        return;
    }
    uint64_t last = lastDropReportMs_.load(std::memory_order_relaxed);
    if (now <= last || now - last < kDropReportIntervalMs) return;
    // One thread of those that see the second pass reports.
    if (!lastDropReportMs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    GLOG(Logging::Warning, "Kernel message queue full. %llu kernel messages dropped so far.",
         static_cast<unsigned long long>(dropped));
}

uint32_t KernelEventQueue::RunListener() {
    SharedHandle<KernelEventItem> item;
    // Pop returns false once the queue is stopped: Stop discards what waits, so the loop
    // ends without building it.
    while (items_.Pop(item)) {
        if (!IsRunning()) break;
        Kernel::HandleItem(*item);
        item.Reset();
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
