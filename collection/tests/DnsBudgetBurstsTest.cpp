// The lines that tell a process's DNS lookups over its budget: at the burst's start (the
// caller's), once a minute while it lasts, and at its end with what it cost; never one per
// lookup. The counts are the capture's, played here by a table.
#include "collection/DnsBudgetBursts.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace gardelin {
namespace {

using Line = DnsBudgetBursts::Line;

// pid -> {lookups over budget so far, milliseconds since the last}; a pid missing is forgotten.
struct Counts {
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> of;
    DnsBudgetBursts::BudgetOf Reader() {
        return [this](uint32_t pid, uint64_t* over, uint64_t* quietMs) {
            const auto found = of.find(pid);
            if (found == of.end()) return false;
            *over = found->second.first;
            *quietMs = found->second.second;
            return true;
        };
    }
};

TEST(DnsBudgetBursts, ABurstIsToldWhileItLastsAndAtItsEnd) {
    DnsBudgetBursts bursts;
    Counts counts;
    EXPECT_FALSE(bursts.Started(7, 0, 1000));
    counts.of[7] = {500, 10};
    EXPECT_TRUE(bursts.Due(2000, counts.Reader()).empty()) << "still going, told a moment ago";

    // A minute after its start: what came since the first line.
    counts.of[7] = {9000, 10};
    auto lines = bursts.Due(1000 + DnsBudgetBursts::kOngoingIntervalMs, counts.Reader());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Line::kOngoing);
    EXPECT_EQ(lines[0].count, 8999u);
    EXPECT_EQ(lines[0].total, 9000u);

    // A quiet second ends it, with the whole burst's count.
    counts.of[7] = {9100, DnsBudgetBursts::kEndQuietMs};
    lines = bursts.Due(70000, counts.Reader());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Line::kEnded);
    EXPECT_EQ(lines[0].pid, 7u);
    EXPECT_EQ(lines[0].count, 100u);
    EXPECT_EQ(lines[0].total, 9100u);
    EXPECT_EQ(bursts.Watched(), 0u);

    // The next burst counts from where this one ended.
    EXPECT_FALSE(bursts.Started(7, 9100, 80000));
    counts.of[7] = {9130, 2000};
    lines = bursts.Due(82000, counts.Reader());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].total, 30u);
}

TEST(DnsBudgetBursts, EveryBurstEndsOnceWhateverHappensToItsCounts) {
    DnsBudgetBursts bursts;
    Counts counts;
    // Started again before its end was seen: the first ends with what it had.
    EXPECT_FALSE(bursts.Started(1, 0, 0));
    counts.of[1] = {40, 5};
    EXPECT_TRUE(bursts.Due(100, counts.Reader()).empty());
    const auto ended = bursts.Started(1, 45, 3000);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->total, 45u);
    EXPECT_EQ(bursts.Watched(), 1u);

    // Counts the capture forgot (a process gone for newer ones): the burst ends as last seen.
    counts.of.erase(1);
    auto lines = bursts.Due(3100, counts.Reader());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Line::kEnded);
    EXPECT_EQ(lines[0].total, 1u);

    // Past the bursts followed, a newcomer is told at its start only.
    for (uint32_t pid = 100; pid < 100 + DnsBudgetBursts::kMaxWatched + 5; ++pid) {
        EXPECT_FALSE(bursts.Started(pid, 0, 4000));
        counts.of[pid] = {10, 5000};
    }
    EXPECT_EQ(bursts.Watched(), DnsBudgetBursts::kMaxWatched);
    EXPECT_EQ(bursts.Due(5000, counts.Reader()).size(), DnsBudgetBursts::kMaxWatched);
    EXPECT_EQ(bursts.Watched(), 0u);
}

}  // namespace
}  // namespace gardelin
