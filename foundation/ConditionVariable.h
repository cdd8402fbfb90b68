// ConditionVariable: a condition variable with the lock that guards it.
// Signal: a settable, resettable event with a one-shot notification.
//
// Signal::Wait returns 2 while the signal is set (until Reset), 1 when a notification was
// pending or arrived (the first waiter to re-take the lock consumes it), 0 when the wait
// ended without either. A notification made while nobody waits stays pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/Status.h"

namespace gardelin {

class ConditionVariable {
public:
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

    // With the lock held. Wait has no time limit.
    Status Wait();
    // With the lock held: 0 woken, -17 (Timeout) timed out (not logged),
    // -37 (UnexpectedFailure) for 0 ms (logged, no wait).
    Status WaitFor(uint32_t milliseconds);

    void NotifyOne() { condition_.notify_one(); }
    void NotifyAll() { condition_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

class Signal {
public:
    static constexpr int kTimedOut = 0;
    static constexpr int kNotified = 1;
    static constexpr int kSet = 2;
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    void Set();
    void Reset();
    void Notify();
    bool IsSet() const { return set_.load(std::memory_order_acquire); }

    // One wait, no loop: returns 0, 1 or 2 as described above. kInfinite waits without
    // a time limit.
    int Wait(uint32_t milliseconds);
    // Seconds; a value whose milliseconds do not fit in 32 bits waits without limit.
    int WaitSeconds(uint32_t seconds);

private:
    ConditionVariable condition_;
    std::atomic<bool> set_{false};
    bool notified_ = false;
};

}  // namespace gardelin
