#include "foundation/DropReport.h"

namespace gardelin {

DropReport::Line DropReport::Drop(uint64_t nowMs, uint64_t count) {
    if (count == 0) return Line{};
    std::lock_guard guard(lock_);
    const uint64_t total = total_.load(std::memory_order_relaxed) + count;
    total_.store(total, std::memory_order_relaxed);
    if (!inBurst_.load(std::memory_order_relaxed)) {
        inBurst_.store(true, std::memory_order_relaxed);
        lastLineMs_ = nowMs;
        return Line{Line::kFirst, count, total};
    }
    const uint64_t untold = untold_.load(std::memory_order_relaxed) + count;
    // A clock that went back counts as no time passed.
    if (nowMs < lastLineMs_ || nowMs - lastLineMs_ < intervalMs_) {
        untold_.store(untold, std::memory_order_relaxed);
        return Line{};
    }
    lastLineMs_ = nowMs;
    untold_.store(0, std::memory_order_relaxed);
    return Line{Line::kOngoing, untold, total};
}

DropReport::Line DropReport::BurstEnded() {
    if (!inBurst_.load(std::memory_order_relaxed)) return Line{};
    std::lock_guard guard(lock_);
    if (!inBurst_.load(std::memory_order_relaxed)) return Line{};
    inBurst_.store(false, std::memory_order_relaxed);
    const uint64_t untold = untold_.exchange(0, std::memory_order_relaxed);
    if (untold == 0) return Line{};
    return Line{Line::kEnded, untold, total_.load(std::memory_order_relaxed)};
}

}  // namespace gardelin
