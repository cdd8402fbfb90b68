#include "platform/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace gardelin::Platform {

bool FutexWait(std::atomic<uint32_t>& word, uint32_t seen, uint32_t timeoutMs) noexcept {
    struct timespec limit {};
    struct timespec* timeout = nullptr;
    if (timeoutMs != kFutexInfinite) {
        limit.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        timeout = &limit;
    }
    // The time-out is relative (monotonic clock).
    const long result = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
                                  timeout, nullptr, 0);
    return result == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<uint32_t>& word, uint32_t count) noexcept {
    const int wakes = count > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, wakes, nullptr, nullptr, 0);
}

}  // namespace gardelin::Platform
