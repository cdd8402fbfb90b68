// DropReport: the count of records a bounded queue refused, and when to tell it.
//
// Drops come in bursts: a consumer falls behind, its queue fills, records are refused until
// it catches up. A burst is told in lines, never one per record:
// - its first drop at once (Line::kFirst);
// - while it goes on, at most once per interval, with the drops since the last line
//   (Line::kOngoing), so a flood that never ends is still seen growing;
// - once it ends, with the drops not told yet (Line::kEnded): the owner calls BurstEnded
//   when its queue has drained (its consumer found it empty), which a burst always comes
//   to, so no count waits for the next drop to be told.
// The caller logs the line itself, with its own text, at the place that saw the drop.
//
// Time is passed in (monotonic milliseconds), so that the reporting is tested without
// sleeping. Safe from any thread; BurstEnded costs one atomic load while nothing is untold.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace gardelin {

class DropReport {
public:
    struct Line {
        enum Kind { kNone, kFirst, kOngoing, kEnded };
        Kind kind = kNone;
        // Drops told by this line (for kFirst: those of the first call), and every drop since
        // construction.
        uint64_t count = 0;
        uint64_t total = 0;
        explicit operator bool() const { return kind != kNone; }
    };

    explicit DropReport(uint64_t intervalMs) : intervalMs_(intervalMs) {}
    DropReport(const DropReport&) = delete;
    DropReport& operator=(const DropReport&) = delete;

    // `count` records dropped at nowMs (a producer that counts its own drops hands over
    // what it counted since it last looked): the line to log, if any.
    Line Drop(uint64_t nowMs, uint64_t count = 1);
    // The queue drained: a kEnded line when drops are untold, else none.
    Line BurstEnded();

    uint64_t Total() const { return total_.load(std::memory_order_relaxed); }
    // Drops not told by a line yet.
    uint64_t Untold() const { return untold_.load(std::memory_order_relaxed); }

private:
    const uint64_t intervalMs_;
    std::mutex lock_;
    // Written under lock_; read without it only by BurstEnded's quick test.
    std::atomic<bool> inBurst_{false};
    std::atomic<uint64_t> untold_{0};
    std::atomic<uint64_t> total_{0};
    uint64_t lastLineMs_ = 0;  // under lock_
};

}  // namespace gardelin
