// ConditionVariable: a condition variable with the lock that guards it.
//
// The wait sleeps on a wake counter of its own (platform/Futex.h) rather than in the C
// library's condition variable, which takes the lock back after a wake marked as contended,
// so that the woken thread's next unlock costs a wake-up call even when nobody waits for the
// lock. Here a woken waiter takes the lock as any other thread does. A notification finds the
// waiters by their count and costs nothing while none waits or every waiter has been woken
// already; it may be made with the lock held or after it was released (after: the woken
// waiter does not then sleep again on the lock), but a change it tells of is made under the
// lock. Waits may return without a notification (callers look at their condition again).
// Signal: a settable, resettable event with a one-shot notification.
//
// Signal::Wait returns 2 while the signal is set (until Reset), 1 when a notification was
// pending or arrived (the first waiter to re-take the lock consumes it), 0 when the wait
// ended without either. A notification made while nobody waits stays pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/Status.h"

namespace gardelin {

class ConditionVariable {
public:
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // The same, so that std::lock_guard and std::unique_lock can hold the lock.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // With the lock held. Wait has no time limit.
    Status Wait();
    // With the lock held: 0 woken, -17 (Timeout) timed out (not logged),
    // -37 (UnexpectedFailure) for 0 ms (logged, no wait).
    Status WaitFor(uint32_t milliseconds);

    // With or without the lock held.
    void NotifyOne() { Notify(1); }
    void NotifyAll() { Notify(0xFFFFFFFFu); }

private:
    void Notify(uint32_t count);
    // One sleep of at most `milliseconds` (Signal::kInfinite: no limit); false when timed out.
    bool Sleep(uint32_t milliseconds);

    std::mutex mutex_;
    // Waiters in the high half, wakes made for them and not yet taken in the low half, in
    // one word so that both change together. A waiter reads the wake counter and counts
    // itself under the lock, and takes one made wake (when there is one) as it leaves; a
    // notifier wakes only while some waiter has no wake made for it, so a burst of
    // notifications wakes a waiter once, not once each. A wake moves the counter on first,
    // so that a waiter not yet asleep does not sleep on the old value.
    std::atomic<uint64_t> waiters_{0};
    std::atomic<uint32_t> wakes_{0};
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
