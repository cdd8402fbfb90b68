// DropReport: how a burst of drops is told, with the time passed in.
//
// The queues once told a burst by its first drop and then, with the count, only when another
// drop came at least an interval after the last line: a burst that ended within the interval
// kept its count untold until the next burst (a minute later, or never). Every drop is now
// told by a line: its first, the ongoing count at most once per interval, and the rest when
// the owner's queue has drained.
#include "foundation/DropReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gardelin {
namespace {

using Kind = DropReport::Line::Kind;

struct Step {
    // 'd': a drop at `ms`; 'e': the queue drained.
    char op;
    uint64_t ms;
    Kind kind;
    uint64_t count;
    uint64_t total;
    // Drops handed over by the step ('d').
    uint64_t dropped = 1;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(DropReportTest, EveryDropOfABurstIsToldByTheEndOfIt) {
    const Case cases[] = {
        {"a burst shorter than the interval is told at its end",
         {{'d', 100, Kind::kFirst, 1, 1},
          {'d', 200, Kind::kNone, 0, 0},
          {'d', 300, Kind::kNone, 0, 0},
          {'e', 0, Kind::kEnded, 2, 3},
          {'e', 0, Kind::kNone, 0, 0}}},
        {"a single drop needs no end line, and the next drop starts a new burst",
         {{'d', 100, Kind::kFirst, 1, 1}, {'e', 0, Kind::kNone, 0, 0}, {'d', 150, Kind::kFirst, 1, 2}}},
        {"a long burst is told once per interval, then its rest at the end",
         {{'d', 0, Kind::kFirst, 1, 1},
          {'d', 999, Kind::kNone, 0, 0},
          {'d', 1000, Kind::kOngoing, 2, 3},
          {'d', 1500, Kind::kNone, 0, 0},
          {'d', 2000, Kind::kOngoing, 2, 5},
          {'e', 0, Kind::kNone, 0, 0},
          {'d', 2100, Kind::kFirst, 1, 6}}},
        {"a burst ending right after an ongoing line has nothing more to tell",
         {{'d', 0, Kind::kFirst, 1, 1}, {'d', 1000, Kind::kOngoing, 1, 2}, {'e', 0, Kind::kNone, 0, 0}}},
        {"a clock that goes back counts as no time passed",
         {{'d', 5000, Kind::kFirst, 1, 1}, {'d', 10, Kind::kNone, 0, 0}, {'e', 0, Kind::kEnded, 1, 2}}},
        {"a drained queue without drops tells nothing", {{'e', 0, Kind::kNone, 0, 0}}},
        {"drops a producer counted itself are told by their number; none tells nothing",
         {{'d', 0, Kind::kFirst, 5, 5, 5},
          {'d', 10, Kind::kNone, 0, 0, 3},
          {'d', 20, Kind::kNone, 0, 0, 0},
          {'d', 1000, Kind::kOngoing, 4, 9, 1},
          {'d', 1100, Kind::kNone, 0, 0, 2},
          {'e', 0, Kind::kEnded, 2, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DropReport report(1000);
        uint64_t drops = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            DropReport::Line line;
            if (step.op == 'd') {
                drops += step.dropped;
                line = report.Drop(step.ms, step.dropped);
            } else {
                line = report.BurstEnded();
            }
            EXPECT_EQ(line.kind, step.kind);
            if (step.kind != Kind::kNone) {
                EXPECT_EQ(line.count, step.count);
                EXPECT_EQ(line.total, step.total);
            }
            EXPECT_EQ(report.Total(), drops);
        }
    }
}

}  // namespace
}  // namespace gardelin
