#include "foundation/RundownProtection.h"

namespace gardelin {

bool RundownProtection::Acquire() {
    uint32_t current = count_.load(std::memory_order_acquire);
    while (current & kActive) {
        if (count_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void RundownProtection::Release() {
    // The last holder after rundown began (count was exactly 1: active bit clear) drains.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) SetDrained();
}

void RundownProtection::SetDrained() {
    {
        std::lock_guard<std::mutex> guard(eventLock_);
        drained_ = true;
    }
    eventCondition_.notify_all();
}

void RundownProtection::WaitForRundown() {
    if (!Acquire()) return;
    count_.fetch_and(~kActive, std::memory_order_acq_rel);
    Release();
    std::unique_lock<std::mutex> guard(eventLock_);
    eventCondition_.wait(guard, [this] { return drained_; });
}

}  // namespace gardelin
