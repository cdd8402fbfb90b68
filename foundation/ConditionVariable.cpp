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

bool ConditionVariable::Sleep(uint32_t milliseconds) {
    // Counted and the counter read while the lock is held: a notifier that changes the
    // condition under the lock after this release sees the count.
    waiters_.fetch_add(1);
    const uint32_t seen = wakes_.load();
    mutex_.unlock();
    const bool woken = Platform::FutexWait(
        wakes_, seen, milliseconds == Signal::kInfinite ? Platform::kFutexInfinite : milliseconds);
    mutex_.lock();
    waiters_.fetch_sub(1);
    return woken;
}

void ConditionVariable::Notify(uint32_t count) {
    if (waiters_.load() == 0) return;
    wakes_.fetch_add(1);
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
