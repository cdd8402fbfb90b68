// DnsBudgetBursts: the bursts of processes over their DNS budget, and when to tell them.
//
// The capture keeps each process to a budget of lookups a second in the kernel and counts
// what goes beyond it (Platform::DnsCapture); it says when a process goes over after a quiet
// second. A burst is told in lines, never one per lookup: its start by the caller at once,
// once a minute while it lasts (kOngoing: the lookups not reported since the last line), and
// at its end (kEnded: a second without a lookup over budget, with what the whole burst cost).
// At most kMaxWatched bursts are followed at once; one beyond is told at its start alone.
// The same serves the budgets of users: their ids in place of process ids.
//
// The counts are read through `BudgetOf` (the capture's, in the agent), time is passed in
// (monotonic milliseconds), so the tests need neither a kernel nor a clock. Not thread-safe:
// one thread (the capture's reader) owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace gardelin {

class DnsBudgetBursts {
public:
    static constexpr size_t kMaxWatched = 256;
    static constexpr uint64_t kEndQuietMs = 1000;
    static constexpr uint64_t kOngoingIntervalMs = 60 * 1000;

    struct Line {
        enum Kind { kOngoing, kEnded };
        Kind kind = kEnded;
        uint32_t pid = 0;
        uint64_t count = 0;  // lookups not reported since the burst's last line
        uint64_t total = 0;  // lookups not reported in the whole burst
    };
    // Reads a process's lookups over budget so far and the milliseconds since the last of
    // them: false when they are no longer known.
    using BudgetOf = std::function<bool(uint32_t pid, uint64_t* over, uint64_t* quietMs)>;

    // `pid` went over its budget, with `overBefore` lookups over it counted before this burst;
    // its first lookup over budget is told by the caller's line. A burst of the same process
    // not yet seen to end ends first: its line.
    std::optional<Line> Started(uint32_t pid, uint64_t overBefore, uint64_t nowMs);
    // The lines due at nowMs; a burst that ended (or whose counts are gone) is forgotten.
    std::vector<Line> Due(uint64_t nowMs, const BudgetOf& budgetOf);

    size_t Watched() const { return watched_.size(); }

private:
    struct Watch {
        uint32_t pid = 0;
        uint64_t firstOver = 0;  // the count before the burst's first lookup over budget
        uint64_t toldOver = 0;   // the count its last line told up to
        uint64_t lastOver = 0;   // the count last read
        uint64_t lastLineMs = 0;
    };
    std::vector<Watch> watched_;
};

}  // namespace gardelin
