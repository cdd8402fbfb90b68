// EventsState: the events plugin's process-wide state, constructed at program start and
// destroyed at exit: the events queue and its thread, the collect and send masks, the
// delayed-event queue, the process cache and the flags the sources and the queue thread
// share. Every source pushes into `queue` (TryPush; a refusal is counted by the queue),
// where each class of events has places no other class can take (EventsQueue.h).
//
// Threads: `lock` guards the collect mask, the running flag and the source switch; the send
// mask is atomic (read per event without the lock, replaced by every configuration);
// `delayedLock` guards the delayed queue; the cache has its own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "collection/EventsQueue.h"
#include "collection/ProcessCache.h"
#include "datamodel/Event.h"
#include "foundation/BlockingQueue.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Thread.h"

namespace gardelin {

struct EventsState {
    static constexpr uint32_t kInitialMask = 0x3FDF;
    static constexpr uint32_t kQueueCapacity = 20000;

    EventsState();
    ~EventsState();

    Thread queueThread{"EventsQueueThread"};
    Signal wake;                        // set at shutdown: ends the queue thread's sleep between passes
    RecursiveMutex lock;                // the events lock
    std::atomic<bool> running{false};   // collection switched on
    std::atomic<bool> stopping{false};  // set at shutdown
    uint32_t collectMask = kInitialMask;       // under `lock`
    std::atomic<uint32_t> sendMask{kInitialMask};
    EventsQueue queue{kQueueCapacity};  // items are SharedHandle<Event>
    RecursiveMutex delayedLock;
    std::deque<SharedHandle<Event>> delayed;   // under `delayedLock`
    std::atomic<uint64_t> delayedRefused{0};
    // The refusals of the events queue and the delayed queue that the queue thread has
    // already reported (only the queue thread touches them).
    uint64_t queueRefusedReported = 0;
    uint64_t delayedRefusedReported = 0;
    // Ends that waited in the delayed queue for a start that never came (no document), and
    // how many of them the queue thread has reported.
    std::atomic<uint64_t> endsWithoutStart{0};
    uint64_t endsWithoutStartReported = 0;
    // Passes of the queue thread completed (each takes what the queue held when it began,
    // up to its capacity), and documents of handled events the output did not take.
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> unsent{0};
    // At the stop: `unsent` when the flush into the document log began (the core thread).
    uint64_t unsentAtStop = 0;
    bool stopCounted = false;
    ProcessCache cache;
    uint32_t agentPid = 0;
};

namespace Events {
// The process-wide state.
EventsState& State();
}  // namespace Events

}  // namespace gardelin
