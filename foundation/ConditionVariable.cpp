#include "foundation/ConditionVariable.h"

#include "foundation/Logging.h"
#include "platform/Futex.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ConditionVariable";
}

Status ConditionVariable::Wait() {
    (void)Sleep(Signal::kInfinite);
    return Status::Success;
}

Status ConditionVariable::WaitFor(uint32_t milliseconds) {
    if (milliseconds == 0) return GLOG_FAIL(Status::UnexpectedFailure);
    return Sleep(milliseconds) ? Status(Status::Success) : Status(Status::Timeout);
}

namespace {
constexpr uint64_t kOneWaiter = uint64_t{1} << 32;
constexpr uint64_t kWakesMask = kOneWaiter - 1;

uint64_t WaitersOf(uint64_t word) {
    return word >> 32;
}
uint64_t WakesOf(uint64_t word) {
    return word & kWakesMask;
}
}  // namespace

bool ConditionVariable::Sleep(uint32_t milliseconds) {
    // The counter read, then counted, while the lock is held: a notifier that changes the
    // condition under the lock after this release sees the count. In this order a late
    // notifier (one that changed the condition before this waiter looked) that counts this
    // waiter moves the counter on after it was read, so the wake it makes is not lost on a
    // waiter that sleeps on the moved counter.
    const uint32_t seen = wakes_.load();
    waiters_.fetch_add(kOneWaiter);
    mutex_.unlock();
    const bool woken = Platform::FutexWait(
        wakes_, seen, milliseconds == Signal::kInfinite ? Platform::kFutexInfinite : milliseconds);
    // Leaves, taking a wake made for a waiter when there is one (this one's or another's
    // that left early: either way the count of waiters without a wake stays true).
    uint64_t word = waiters_.load();
    while (!waiters_.compare_exchange_weak(word, word - kOneWaiter - (WakesOf(word) != 0 ? 1 : 0))) {
    }
    mutex_.lock();
    return woken;
}

void ConditionVariable::Notify(uint32_t count) {
    uint64_t word = waiters_.load();
    for (;;) {
        const uint64_t waiting = WaitersOf(word);
        const uint64_t wakes = WakesOf(word);
        // Every waiter has a wake made for it already (or none waits).
        if (wakes >= waiting) return;
        const uint64_t made = count == 1 ? 1 : waiting - wakes;
        if (waiters_.compare_exchange_weak(word, word + made)) break;
    }
    wakes_.fetch_add(1);
    // All: every sleeper, also one whose wake went to a waiter that left early.
    Platform::FutexWake(wakes_, count);
}

void Signal::Set() {
    condition_.Lock();
    set_.store(true, std::memory_order_release);
    condition_.Unlock();
    condition_.NotifyAll();
}

void Signal::Notify() {
    condition_.Lock();
    notified_ = true;
    condition_.Unlock();
    condition_.NotifyAll();
}

void Signal::Reset() {
    condition_.Lock();
    set_.store(false, std::memory_order_release);
    notified_ = false;
    condition_.Unlock();
}

int Signal::Wait(uint32_t milliseconds) {
    condition_.Lock();
    int result;
    if (set_.load(std::memory_order_acquire)) {
        result = kSet;
    } else {
        if (!notified_) (void)condition_.WaitFor(milliseconds);  // the flags below say why it woke
        result = set_.load(std::memory_order_acquire) ? kSet : (notified_ ? kNotified : kTimedOut);
    }
    notified_ = false;
    condition_.Unlock();
    return result;
}

int Signal::WaitSeconds(uint32_t seconds) {
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
    return Wait(ms > 0xFFFFFFFFull ? kInfinite : static_cast<uint32_t>(ms));
}

}  // namespace gardelin
