// A count of in-flight users that can be drained once.
//
// Acquire succeeds while the protection is active; WaitForRundown ends activity and
// returns when the last holder has released. There is no way back to active. Lock-free
// apart from the final wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace gardelin {

class RundownProtection {
public:
    virtual ~RundownProtection() = default;

    bool Acquire();
    void Release();
    void WaitForRundown();

private:
    static constexpr uint32_t kActive = 0x80000000u;

    void SetDrained();

    std::atomic<uint32_t> count_{kActive};
    std::mutex eventLock_;
    std::condition_variable eventCondition_;
    bool drained_ = false;
};

}  // namespace gardelin
