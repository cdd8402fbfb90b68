#include "foundation/ConditionVariable.h"

#include "foundation/Logging.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ConditionVariable";
}

Status ConditionVariable::Wait() {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();
    return Status::Success;
}

Status ConditionVariable::WaitFor(uint32_t milliseconds) {
    if (milliseconds == 0) return GLOG_FAIL(Status::UnexpectedFailure);
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    std::cv_status result = std::cv_status::no_timeout;
    if (milliseconds == Signal::kInfinite) {
        condition_.wait(held);
    } else {
        result = condition_.wait_for(held, std::chrono::milliseconds(milliseconds));
    }
    held.release();
    return result == std::cv_status::timeout ? Status(Status::Timeout) : Status(Status::Success);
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
