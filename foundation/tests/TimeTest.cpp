#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "foundation/Memory.h"
#include "foundation/Time.h"
#include "foundation/testing/LogCapture.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

constexpr uint64_t kEpoch = WinTime::kUnixEpochFileTime;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::atomic<int64_t> g_wallNs{0};
std::atomic<int64_t> g_monotonicNs{0};
int64_t FakeWall() {
    return g_wallNs.load();
}
int64_t FakeMonotonic() {
    return g_monotonicNs.load();
}

// Replaces both clocks for the test and restores the system's afterwards.
class TimeClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetWallClock(FakeWall);
        Platform::SetMonotonicClock(FakeMonotonic);
    }
    void TearDown() override {
        Platform::SetWallClock(nullptr);
        Platform::SetMonotonicClock(nullptr);
    }
};

// ---- FILETIME conversions ------------------------------------------------------------------

TEST(TimeFileTime, ConversionTable) {
    struct Case {
        const char* what;
        uint64_t fileTime;
        int64_t seconds;
        int32_t nanoseconds;
    } cases[] = {
        {"epoch", kEpoch, 0, 0},
        {"one unit after epoch", kEpoch + 1, 0, 100},
        {"last unit of the first second", kEpoch + 9999999, 0, 999999900},
        {"2000-02-29 (leap, divisible by 400)", kEpoch + 951782400ULL * 10000000ULL, 951782400, 0},
        {"2024-02-29 12:00:00.5", kEpoch + 1709208000ULL * 10000000ULL + 5000000ULL, 1709208000, 500000000},
        {"2100-03-01 (2100 is no leap year)", kEpoch + 4107542400ULL * 10000000ULL, 4107542400, 0},
        // Before 1970 the unsigned difference wraps around to a huge count of seconds.
        {"one unit before epoch", kEpoch - 1, 1844674407370, 955161500},
        {"largest FILETIME", kMax, 1833029933770, 955161500},
    };
    for (const auto& c : cases) {
        TimeSpec converted;
        EXPECT_EQ(WinTime::FileTimeToTimeSpec(c.fileTime, &converted), Status::Success) << c.what;
        EXPECT_EQ(converted.seconds, c.seconds) << c.what;
        EXPECT_EQ(converted.nanoseconds, c.nanoseconds) << c.what;
        TimeSpec raw;
        EXPECT_EQ(WinTime::FileTimeToTimeSpecRaw(c.fileTime, &raw), Status::Success) << c.what;
        EXPECT_EQ(raw, converted) << c.what;
    }
}

TEST(TimeFileTime, RoundTripThroughTimeSpec) {
    const uint64_t fileTimes[] = {kEpoch, kEpoch + 1, kEpoch + 123456789012345ULL, 0x01DA5B3C4D5E6F70ULL,
                                  kMax};
    for (uint64_t fileTime : fileTimes) {
        TimeSpec converted;
        ASSERT_EQ(WinTime::FileTimeToTimeSpecRaw(fileTime, &converted), Status::Success);
        ASSERT_GE(converted.nanoseconds, 0);
        ASSERT_LT(converted.nanoseconds, 1000000000);
        const uint64_t back = static_cast<uint64_t>(converted.seconds) * 10000000ULL +
                              static_cast<uint64_t>(converted.nanoseconds) / 100 + kEpoch;
        EXPECT_EQ(back, fileTime);
    }
}

TEST(TimeFileTime, ZeroIsRefusedQuietlyButRawConvertsIt) {
    testing::LogCapture capture;
    TimeSpec converted{7, 7};
    EXPECT_EQ(WinTime::FileTimeToTimeSpec(0, &converted), Status::InvalidParameter);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(converted, (TimeSpec{7, 7}));

    EXPECT_EQ(WinTime::FileTimeToTimeSpecRaw(0, &converted), Status::Success);
    EXPECT_EQ(converted.seconds, 1833029933770);
    EXPECT_EQ(converted.nanoseconds, 955161600);
}

TEST(TimeFileTime, MissingOutputsAreLogged) {
    testing::LogCapture capture;
    uint32_t seconds = 0;
    EXPECT_EQ(WinTime::FileTimeToTimeSpec(kEpoch, nullptr), Status::InvalidParameter);
    EXPECT_EQ(WinTime::FileTimeToTimeSpecRaw(kEpoch, nullptr), Status::InvalidParameter);
    EXPECT_EQ(WinTime::FileTimeToUnixSeconds(nullptr, kEpoch), Status::InvalidParameter);
    EXPECT_EQ(WinTime::Now(nullptr), Status::InvalidParameter);
    EXPECT_EQ(capture.Count("Time:"), 4u);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid parameter)"), 4u);
    EXPECT_EQ(seconds, 0u);
}

TEST(TimeFileTime, UnixSecondsKeepTheLow32Bits) {
    struct Case {
        uint64_t fileTime;
        uint32_t seconds;
    } cases[] = {
        {kEpoch, 0},
        {kEpoch + 1700000000ULL * 10000000ULL + 9999999ULL, 1700000000u},
        {kEpoch + 4294967295ULL * 10000000ULL, 4294967295u},  // 2106-02-07 06:28:15
        {kEpoch + 4294967301ULL * 10000000ULL, 5u},           // wrapped past 2^32
        {0, static_cast<uint32_t>(1833029933770ULL)},         // the raw conversion's wrap
    };
    for (const auto& c : cases) {
        uint32_t seconds = 1;
        EXPECT_EQ(WinTime::FileTimeToUnixSeconds(&seconds, c.fileTime), Status::Success);
        EXPECT_EQ(seconds, c.seconds) << c.fileTime;
    }
}

TEST_F(TimeClockTest, SystemTimeComesFromTheWallClock) {
    struct Case {
        int64_t wallNs;
        uint64_t fileTime;
    } cases[] = {
        {0, kEpoch},
        {1700000000123456789LL, kEpoch + 17000000001234567ULL},  // sub-100-ns digits dropped
        {-1, kEpoch - 1},                                        // before 1970: rounds down
        {-200, kEpoch - 2},
        {std::numeric_limits<int64_t>::min(), 24211015631452241ULL},  // the clock's earliest: 1677
    };
    for (const auto& c : cases) {
        g_wallNs = c.wallNs;
        EXPECT_EQ(WinTime::GetSystemTimeAsFileTime(), c.fileTime) << c.wallNs;
    }

    g_wallNs = 1700000000123456789LL;
    TimeSpec now;
    ASSERT_EQ(WinTime::Now(&now), Status::Success);
    EXPECT_EQ(now, (TimeSpec{1700000000, 123456700}));
}

// ---- Time ----------------------------------------------------------------------------------

TEST(TimeValue, AdditionsRefuseOverflowAndKeepTheValue) {
    struct Case {
        const char* what;
        uint64_t start;
        bool seconds;
        uint64_t add;
        int32_t status;
        uint64_t result;
        size_t overflowLines;
    } cases[] = {
        {"ns to zero", 0, false, 5, Status::Success, 5, 0},
        {"ns up to the largest value", kMax - 1, false, 1, Status::Success, kMax, 0},
        {"ns past the largest value", kMax, false, 1, Status::Overflow, kMax, 1},
        {"ns wrapping far", 10, false, kMax, Status::Overflow, 10, 1},
        {"largest seconds on zero", 0, true, 18446744073ULL, Status::Success, 18446744073000000000ULL, 0},
        {"seconds whose product overflows", 0, true, 18446744074ULL, Status::Overflow, 0, 1},
        // The sum overflows: logged by the nanosecond addition and again by AddSeconds.
        {"seconds whose sum overflows", kMax - 5, true, 1, Status::Overflow, kMax - 5, 2},
        {"seconds on a set value", 1000, true, 2, Status::Success, 2000001000ULL, 0},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        Time t(c.start);
        const Status status = c.seconds ? t.AddSeconds(c.add) : t.AddNanoseconds(c.add);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(t.Nanoseconds(), c.result) << c.what;
        EXPECT_EQ(capture.Count("(Overflow detected)"), c.overflowLines) << c.what;
    }
}

TEST(TimeValue, Compare) {
    EXPECT_EQ(Time().Nanoseconds(), 0u);
    EXPECT_EQ(Time(5).Compare(Time(5)), 0);
    EXPECT_EQ(Time(4).Compare(Time(5)), -1);
    EXPECT_EQ(Time(kMax).Compare(Time(0)), 1);
    EXPECT_EQ(Time().Compare(Time(0)), 0);
}

TEST_F(TimeClockTest, SetNowTakesWholeSeconds) {
    Time t(42);
    g_wallNs = 1700000000999999999LL;
    EXPECT_EQ(t.SetNow(), Status::Success);
    EXPECT_EQ(t.Nanoseconds(), 1700000000000000000ULL);

    g_wallNs = 0;
    EXPECT_EQ(t.SetNow(), Status::Success);
    EXPECT_EQ(t.Nanoseconds(), 0u);
}

TEST_F(TimeClockTest, SetNowBefore1970FailsWithSystemStatus) {
    testing::LogCapture capture;
    Time t(42);
    g_wallNs = -1;  // 1969-12-31 23:59:59.999999999: a negative second
    EXPECT_EQ(t.SetNow(), Status::ExternalFailure);
    EXPECT_EQ(t.Nanoseconds(), 42u);
    EXPECT_TRUE(capture.Contains("because of system status ("));
}

// ---- Stopwatch -----------------------------------------------------------------------------

TEST_F(TimeClockTest, StopwatchSubtractsTheCounterOverhead) {
    EXPECT_EQ(Stopwatch::Frequency(), 1000000000u);
    const uint64_t overhead = Stopwatch::Overhead();
    Stopwatch watch;
    g_monotonicNs = 1000;
    watch.Start();
    EXPECT_EQ(watch.StopCount(), 0u);

    // Stopped before the overhead has passed: nothing measurable.
    g_monotonicNs = 1000 + static_cast<int64_t>(overhead) - (overhead > 0 ? 1 : 0);
    watch.Stop();
    EXPECT_EQ(watch.ElapsedMicroseconds(), 0u);
    EXPECT_EQ(watch.ElapsedMilliseconds(), 0u);

    g_monotonicNs = 1000 + static_cast<int64_t>(overhead) + 2'500'999;
    watch.Stop();
    EXPECT_EQ(watch.ElapsedMicroseconds(), 2500u);
    EXPECT_EQ(watch.ElapsedMilliseconds(), 2u);

    // A stopped watch ignores the clock; a running one reads it.
    g_monotonicNs = 10'000'000'000LL;
    EXPECT_EQ(watch.ElapsedMicroseconds(), 2500u);
    watch.Start();
    g_monotonicNs += static_cast<int64_t>(overhead) + 7'000'000;
    EXPECT_EQ(watch.ElapsedMilliseconds(), 7u);
}

TEST(TimeStopwatch, OverheadIsSmall) {
    // Two back-to-back reads of a real counter: well under a millisecond.
    EXPECT_LT(Stopwatch::MeasureOverhead(), 1000000u);
    EXPECT_LT(Stopwatch::Overhead(), 1000000u);
}

// ---- Time zone -----------------------------------------------------------------------------

// Sets TZ for one test and restores the previous value.
class TimeZoneTest : public TimeClockTest {
protected:
    void SetUp() override {
        TimeClockTest::SetUp();
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        TimeClockTest::TearDown();
    }
    std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, ReportsStateBiasAndStandardName) {
    constexpr int64_t kJanuary = 1705320000LL * 1000000000LL;  // 2024-01-15 12:00 UTC
    constexpr int64_t kJuly = 1721044800LL * 1000000000LL;     // 2024-07-15 12:00 UTC
    struct Case {
        const char* tz;
        int64_t wallNs;
        int32_t state;
        int32_t bias;
        const char* name;
    } cases[] = {
        {"UTC0", kJuly, WinTime::kTimeZoneNoDaylight, 0, "UTC"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary, WinTime::kTimeZoneStandard, -3600, "CET"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly, WinTime::kTimeZoneDaylight, -3600, "CET"},
        {"EST5EDT,M3.2.0,M11.1.0", kJuly, WinTime::kTimeZoneDaylight, 18000, "EST"},
        {"EST5EDT,M3.2.0,M11.1.0", kJanuary, WinTime::kTimeZoneStandard, 18000, "EST"},
        {"IST-5:30", kJanuary, WinTime::kTimeZoneNoDaylight, -19800, "IST"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        g_wallNs = c.wallNs;
        int32_t state = -1;
        int32_t bias = -1;
        char* name = nullptr;
        ASSERT_EQ(WinTime::GetTimeZone(&state, &name, &bias), Status::Success) << c.tz;
        EXPECT_EQ(state, c.state) << c.tz;
        EXPECT_EQ(bias, c.bias) << c.tz;
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.tz;
        Memory::Free(name);
    }
}

TEST_F(TimeZoneTest, RefusesMissingOrOccupiedOutputs) {
    testing::LogCapture capture;
    int32_t state = 9;
    int32_t bias = 9;
    char existing[] = "keep";
    char* name = existing;
    EXPECT_EQ(WinTime::GetTimeZone(&state, &name, &bias), Status::InvalidParameter);
    EXPECT_EQ(name, existing);  // nothing allocated, nothing replaced
    EXPECT_EQ(state, 9);
    EXPECT_EQ(bias, 9);
    name = nullptr;
    EXPECT_EQ(WinTime::GetTimeZone(nullptr, &name, &bias), Status::InvalidParameter);
    EXPECT_EQ(WinTime::GetTimeZone(&state, nullptr, &bias), Status::InvalidParameter);
    EXPECT_EQ(WinTime::GetTimeZone(&state, &name, nullptr), Status::InvalidParameter);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(capture.Count("(Invalid parameter)"), 4u);
}

}  // namespace
}  // namespace gardelin
