// The performance monitor: the /proc counter parsers, the CPU histogram bands, and the
// monitor sampling the test process itself (busy thread, allocation, no statistics before the
// first sample).
#include "outputs/PerformanceMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/testing/Wait.h"
#include "platform/PerformanceCounters.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
namespace Counters = Platform::PerformanceCounters;

TEST(PerformanceCountersTest, StatTimesAreCountedAfterTheLastParenthesis) {
    uint64_t user = 0;
    uint64_t kernel = 0;
    // A command name with blanks and parentheses must not shift the fields.
    const char* line = "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194560 500 0 0 0 731 52 0 0 20 0 3 0 99 0 0\n";
    ASSERT_TRUE(Counters::ParseStatTimes(line, &user, &kernel));
    EXPECT_EQ(user, 731u);
    EXPECT_EQ(kernel, 52u);

    for (const char* bad : {"", "4242 noparen S 1", "4242 (x) S 1 2 3", "4242 (x) S 1 4242 4242 0 -1 4 5 0 0 0 7x1 52"}) {
        EXPECT_FALSE(Counters::ParseStatTimes(bad, &user, &kernel)) << bad;
    }
}

TEST(PerformanceCountersTest, StatusMemoryMapsToTheCounters) {
    const char* text =
        "Name:\tgardelin\nVmPeak:\t  300000 kB\nVmSize:\t  250000 kB\nVmHWM:\t   9000 kB\nVmRSS:\t   8000 kB\n"
        "RssAnon:\t    5000 kB\nRssFile:\t    3000 kB\nVmSwap:\t     700 kB\n";
    Counters::ProcessSample sample;
    ASSERT_TRUE(Counters::ParseStatusMemory(text, &sample));
    EXPECT_EQ(sample.workingSet, 8000u * 1024);
    EXPECT_EQ(sample.privateWorkingSet, 5000u * 1024);
    EXPECT_EQ(sample.workingSetPeak, 9000u * 1024);
    EXPECT_EQ(sample.privateBytes, (5000u + 700u) * 1024);
    EXPECT_EQ(sample.virtualBytes, 250000u * 1024);
    EXPECT_EQ(sample.virtualBytesPeak, 300000u * 1024);

    // A kernel thread has no VmRSS; a malformed figure is no figure.
    EXPECT_FALSE(Counters::ParseStatusMemory("Name:\tkthreadd\nState:\tS\n", &sample));
    EXPECT_FALSE(Counters::ParseStatusMemory("VmRSS:\t  12x kB\nVmSize:\t 1 kB\n", &sample));
}

TEST(PerformanceCountersTest, CpuPercentNeedsTwoOrderedSamples) {
    Counters::ProcessSample first;
    first.cpuValid = true;
    first.monotonicNs = 1'000'000'000;
    Counters::ProcessSample second = first;
    const uint64_t ticks = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    second.monotonicNs += 2'000'000'000;  // two seconds later
    second.userTicks = 3 * ticks;         // three CPU seconds of user time
    second.kernelTicks = 1 * ticks;
    double total = 0;
    double user = 0;
    double kernel = 0;
    ASSERT_TRUE(Counters::CpuPercent(first, second, &total, &user, &kernel));
    // Four CPU seconds in two wall seconds: two processors' worth, 200 with no cap at 100.
    EXPECT_DOUBLE_EQ(total, 200.0);
    EXPECT_DOUBLE_EQ(user, 150.0);
    EXPECT_DOUBLE_EQ(kernel, 50.0);

    EXPECT_FALSE(Counters::CpuPercent(second, first, &total, &user, &kernel));
    EXPECT_FALSE(Counters::CpuPercent(first, first, &total, &user, &kernel));
    Counters::ProcessSample invalid = second;
    invalid.cpuValid = false;
    EXPECT_FALSE(Counters::CpuPercent(first, invalid, &total, &user, &kernel));
}

TEST(TrackingInfoTest, ProcessorSamplesFallIntoFivePercentBandsOfTheWholeMachine) {
    struct Case {
        double sample;
        size_t band;
    };
    // Four processors: one band is 20 points of the per-processor counter.
    const std::vector<Case> cases = {
        {0.0, 0},    {19.9, 0},   {20.0, 1},  {210.5, 10}, {399.0, 19}, {400.0, 19},
        {1000.0, 19}, {1e300, 19}, {-5.0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& test : cases) {
        TrackingInfo info;
        info.processorCount = 4;
        info.Add(test.sample, 1.0, 2.0);
        for (size_t band = 0; band < kHistogramBands; ++band) {
            EXPECT_EQ(info.histogram[band], band == test.band ? 1u : 0u) << test.sample << " band " << band;
        }
        EXPECT_EQ(info.cpu[PerfStatIndex::CpuPrivileged].Last(), 1.0);
        EXPECT_EQ(info.cpu[PerfStatIndex::CpuUser].Last(), 2.0);
    }

    // Without a processor count the statistics still take the sample; no band is counted.
    TrackingInfo none;
    none.processorCount = 0;
    none.Add(50.0, 0.0, 0.0);
    EXPECT_EQ(none.cpu[PerfStatIndex::CpuProcessor].Count(), 1u);
    for (const uint32_t count : none.histogram) EXPECT_EQ(count, 0u);
}

class PerfmonTest : public ::testing::Test {
protected:
    void TearDown() override { monitor_.Reset(); }

    // Statistics once at least `count` samples were taken.
    void StatsAfter(uint64_t count, PerfStats* stats) {
        EXPECT_TRUE(testing::Eventually(
            [&] {
                return monitor_.GetStats(stats) == Status::Success &&
                       stats->tracking.cpu[PerfStatIndex::CpuProcessor].Count() >= count;
            },
            20000ms));
    }

    Perfmon monitor_;
};

TEST_F(PerfmonTest, NoStatisticsBeforeTheFirstSample) {
    monitor_.SetSamplingPeriodForTesting(60000);
    ASSERT_EQ(monitor_.Start(), Status::Success);
    PerfStats stats;
    EXPECT_EQ(monitor_.GetStats(&stats), Status::InvalidState);
    EXPECT_EQ(monitor_.Start(), Status::InvalidState);
    EXPECT_EQ(monitor_.Stop(), Status::Success);
    EXPECT_EQ(monitor_.Stop(), Status::InvalidState);
    EXPECT_EQ(monitor_.GetStats(&stats), Status::InvalidState);
}

TEST_F(PerfmonTest, OpenRefusesASecondQueryAndAMissingProcess) {
    ASSERT_EQ(monitor_.Open(), Status::Success);
    EXPECT_EQ(monitor_.Open(), Status::UnexpectedFailure);
    monitor_.Close();

    std::string instance;
    EXPECT_EQ(Perfmon::FindProcessInstance(static_cast<uint32_t>(::getpid()), &instance), Status::Success);
    EXPECT_EQ(instance, "/proc/" + std::to_string(::getpid()));
    // Process ids never reach this value (pid_max is at most 2^22).
    monitor_.SetProcessIdForTesting(0x7FFFFFF0u);
    EXPECT_EQ(monitor_.Open(), Status::NotFound);
    EXPECT_EQ(monitor_.Start(), Status::NotFound);
    PerfStats stats;
    EXPECT_EQ(monitor_.GetStats(&stats), Status::InvalidState);
}

TEST_F(PerfmonTest, BusyThreadRaisesTheCpuAndAllocationRaisesPrivateBytes) {
    monitor_.SetSamplingPeriodForTesting(100);
    ASSERT_EQ(monitor_.Start(), Status::Success);
    PerfStats before;
    StatsAfter(1, &before);
    const double privateBefore = before.memory[PerfStatIndex::MemoryPrivateBytes].Last();
    EXPECT_GT(privateBefore, 0);
    EXPECT_GT(before.memory[PerfStatIndex::MemoryVirtualBytes].Last(), privateBefore);
    EXPECT_GT(before.handles.Last(), 2);
    EXPECT_EQ(before.memory[PerfStatIndex::MemoryPoolPaged].Last(), 0);

    // A thread spinning for at least two full samples.
    std::atomic<bool> spin{true};
    std::thread busy([&] {
        volatile uint64_t counter = 0;
        while (spin.load(std::memory_order_relaxed)) counter = counter + 1;
    });
    // However loaded the machine, a spinning thread soon shows in a sample.
    PerfStats during;
    EXPECT_TRUE(testing::Eventually(
        [&] {
            return monitor_.GetStats(&during) == Status::Success &&
                   during.tracking.cpu[PerfStatIndex::CpuProcessor].Maximum() > 20.0 &&
                   during.tracking.cpu[PerfStatIndex::CpuUser].Maximum() > 15.0 &&
                   during.tracking.cpu[PerfStatIndex::CpuProcessor].Mean() >
                       before.tracking.cpu[PerfStatIndex::CpuProcessor].Mean();
        },
        20000ms));
    spin = false;
    busy.join();
    uint64_t counted = 0;
    for (const uint32_t count : during.tracking.histogram) counted += count;
    EXPECT_EQ(counted, during.tracking.cpu[PerfStatIndex::CpuProcessor].Count());

    // 64 MiB of touched private memory shows in the next samples. The rise is measured from
    // a sample taken just before: memory the process freed earlier (the sanitizer hands its
    // freed blocks back to the system in the background) may leave in the meantime, so the
    // first sample of the test is no fixed floor.
    PerfStats beforeBlock;
    StatsAfter(during.tracking.cpu[PerfStatIndex::CpuProcessor].Count() + 1, &beforeBlock);
    const double privateBeforeBlock = beforeBlock.memory[PerfStatIndex::MemoryPrivateBytes].Last();
    EXPECT_GT(privateBeforeBlock, 0);
    constexpr size_t kSize = 64u << 20;
    std::unique_ptr<char[]> block(new char[kSize]);
    std::memset(block.get(), 0x5A, kSize);
    PerfStats stats;
    EXPECT_TRUE(testing::Eventually(
        [&] {
            return monitor_.GetStats(&stats) == Status::Success &&
                   stats.memory[PerfStatIndex::MemoryPrivateBytes].Last() >= privateBeforeBlock + 48.0 * (1 << 20);
        },
        20000ms));
    EXPECT_GE(static_cast<double>(stats.peakWorkingSet), stats.memory[PerfStatIndex::MemoryWorkingSet].Last());
    EXPECT_GE(stats.memory[PerfStatIndex::MemoryPrivateBytes].Maximum(),
              stats.memory[PerfStatIndex::MemoryPrivateBytes].Mean());
    EXPECT_NE(block[kSize - 1], 0);
}

}  // namespace
}  // namespace gardelin
