#include "driver/kernel/ExpectedInterpreters.h"

#include <gtest/gtest.h>

#include <chrono>

namespace gardelin::driver::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = ExpectedInterpreters::Clock;
using File = ExpectedInterpreters::File;

const Clock::time_point kStart{};
const File kLoader{"/lib64/ld-linux-x86-64.so.2"};
const File kShell{"/bin/sh"};

// An entry answers one exec event, and only within its lifetime.
TEST(ExpectedInterpretersTest, AnEntryIsTakenOnceAndOnlyBeforeItExpires) {
    struct Case {
        const char* name;
        Clock::duration takenAfter;
        bool taken;
    };
    for (const Case& c : {Case{"at once", 0s, true}, Case{"just before expiry", 5s - 1ns, true},
                          Case{"at expiry", 5s, false}, Case{"long after", 60s, false}}) {
        SCOPED_TRACE(c.name);
        ExpectedInterpreters table;
        table.Expect(7, kLoader, kStart);
        EXPECT_EQ(table.Take(8, kStart), std::nullopt) << "another process";
        EXPECT_EQ(table.Take(7, kStart + c.takenAfter), c.taken ? std::optional(kLoader) : std::nullopt);
        EXPECT_EQ(table.Take(7, kStart + c.takenAfter), std::nullopt) << "taken a second time";
        EXPECT_EQ(table.Size(), 0u);
    }
}

// A process that exec'd again before its first entry expired is expected to open the second
// exec's interpreter until the second entry expires: dropping the first exec's expiry must
// not drop the entry that replaced it.
TEST(ExpectedInterpretersTest, AReusedProcessIdKeepsItsLaterEntryPastTheEarlierExpiry) {
    ExpectedInterpreters table;
    table.Expect(7, kLoader, kStart);
    table.Expect(7, kShell, kStart + 3s);
    // Another exec after the first entry's expiry drops that expiry.
    table.Expect(9, kLoader, kStart + 6s);
    EXPECT_EQ(table.Queued(), 2u);
    EXPECT_EQ(table.Take(7, kStart + 7s), kShell);

    // The same with the later entry taken and the process expected a third time meanwhile.
    table.Expect(11, kLoader, kStart + 10s);
    EXPECT_EQ(table.Take(11, kStart + 10s), kLoader);
    table.Expect(11, kShell, kStart + 12s);
    table.Expect(12, kLoader, kStart + 15s);
    EXPECT_EQ(table.Take(11, kStart + 16s), kShell);
}

// Entries whose interpreter never opens (a loader on a filesystem that is not marked) are
// dropped as they expire, however fast they come: the table holds what is live and no more.
TEST(ExpectedInterpretersTest, TheTableHoldsOnlyWhatMayStillBeTaken) {
    ExpectedInterpreters table;
    constexpr auto kStep = 1ms;
    const size_t live = static_cast<size_t>(ExpectedInterpreters::kLifetime / kStep);
    Clock::time_point now = kStart;
    for (uint32_t exec = 0; exec < 50000; ++exec) {
        now += kStep;
        // Process ids come round again, as the kernel's do.
        table.Expect(1000 + exec % 30000, kLoader, now);
        ASSERT_LE(table.Size(), live);
        ASSERT_LE(table.Queued(), live);
    }
    EXPECT_EQ(table.Size(), live);
    // Every live one is still taken, the most recent and the oldest alike.
    EXPECT_EQ(table.Take(1000 + 49999 % 30000, now), kLoader);
    EXPECT_EQ(table.Take(1000 + (50000 - live) % 30000, now), kLoader);
    EXPECT_EQ(table.Take(1000 + (50000 - live - 1) % 30000, now), std::nullopt);
}

}  // namespace
}  // namespace gardelin::driver::kernel
