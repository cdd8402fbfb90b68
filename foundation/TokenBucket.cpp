#include "foundation/TokenBucket.h"

#include <cmath>

#include "platform/Clock.h"

namespace gardelin {

namespace {
constexpr double kNanosecondsPerSecond = 1e9;
// 2^64: the first double that no longer fits in a u64.
constexpr double kU64Limit = 18446744073709551616.0;
}  // namespace

void TokenBucket::Init(uint64_t capacity, double rate) {
    std::lock_guard<std::mutex> guard(lock_);
    capacity_ = capacity;
    tokens_ = capacity;
    rate_ = rate;
    lastRefillNs_ = Platform::MonotonicNowNs();
}

void TokenBucket::Refill() {
    const int64_t now = Platform::MonotonicNowNs();
    if (now <= lastRefillNs_) return;
    if (tokens_ >= capacity_) {
        // Nothing can be added to a full bucket; time spent full earns nothing later.
        lastRefillNs_ = now;
        return;
    }
    if (!(rate_ > 0.0)) return;  // also NaN

    const double elapsed = static_cast<double>(now - lastRefillNs_);
    const double earned = std::floor(elapsed * rate_ / kNanosecondsPerSecond);
    if (earned < 1.0) return;  // keep the partial token for the next call

    const uint64_t room = capacity_ - tokens_;
    if (!(earned < kU64Limit) || static_cast<uint64_t>(earned) >= room) {
        tokens_ = capacity_;
        lastRefillNs_ = now;
        return;
    }
    const uint64_t add = static_cast<uint64_t>(earned);
    tokens_ += add;
    // Advance by the time those whole tokens took (rounded up, so no token is paid twice);
    // the remainder keeps counting towards the next one.
    const double spent = std::ceil(static_cast<double>(add) * kNanosecondsPerSecond / rate_);
    const int64_t step = spent < elapsed ? static_cast<int64_t>(spent) : now - lastRefillNs_;
    lastRefillNs_ += step;
}

bool TokenBucket::TryConsume(uint64_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    Refill();
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
}

uint64_t TokenBucket::Available() {
    std::lock_guard<std::mutex> guard(lock_);
    Refill();
    return tokens_;
}

}  // namespace gardelin
