#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "foundation/RunningStats.h"

namespace gardelin {
namespace {

// Two-pass figures of a stored sample set, to check the streaming ones against.
struct Reference {
    double mean = 0, variance = 0, minimum = 0, maximum = 0;
};

Reference Compute(const std::vector<double>& samples) {
    Reference r;
    if (samples.empty()) return r;
    double sum = 0;
    r.minimum = r.maximum = samples[0];
    for (double x : samples) {
        sum += x;
        r.minimum = std::min(r.minimum, x);
        r.maximum = std::max(r.maximum, x);
    }
    r.mean = sum / samples.size();
    if (samples.size() >= 2) {
        double squares = 0;
        for (double x : samples) squares += (x - r.mean) * (x - r.mean);
        r.variance = squares / (samples.size() - 1);
    }
    return r;
}

void ExpectMatches(const std::vector<double>& samples) {
    RunningStats stats;
    for (double x : samples) stats.Add(x);
    RunningStats snapshot;
    stats.Snapshot(&snapshot);
    const Reference r = Compute(samples);
    const double scale = std::max(1.0, std::fabs(r.mean));
    EXPECT_EQ(snapshot.Count(), samples.size());
    EXPECT_NEAR(snapshot.Mean(), r.mean, 1e-12 * scale);
    // Both methods round; the naive sum-of-squares form would be off by orders of magnitude.
    EXPECT_NEAR(snapshot.Variance(), r.variance, 1e-6 * std::max(1.0, r.variance));
    EXPECT_NEAR(snapshot.StandardDeviation(), std::sqrt(r.variance), 1e-6 * std::max(1.0, r.variance));
    EXPECT_EQ(snapshot.Minimum(), r.minimum);
    EXPECT_EQ(snapshot.Maximum(), r.maximum);
    EXPECT_EQ(snapshot.Last(), samples.empty() ? 0 : samples.back());
    // The live object carries no variance; only snapshots do.
    EXPECT_EQ(stats.Variance(), 0);
    EXPECT_EQ(stats.StandardDeviation(), 0);
}

TEST(RunningStats, TextbookSamples) {
    RunningStats stats;
    for (double x : {2, 4, 4, 4, 5, 5, 7, 9}) stats.Add(x);
    RunningStats snapshot;
    stats.Snapshot(&snapshot);
    EXPECT_EQ(snapshot.Count(), 8u);
    EXPECT_DOUBLE_EQ(snapshot.Mean(), 5);
    EXPECT_EQ(snapshot.Minimum(), 2);
    EXPECT_EQ(snapshot.Maximum(), 9);
    EXPECT_EQ(snapshot.Last(), 9);
    EXPECT_DOUBLE_EQ(snapshot.M2(), 32);
    EXPECT_DOUBLE_EQ(snapshot.Variance(), 32.0 / 7);
    EXPECT_DOUBLE_EQ(snapshot.StandardDeviation(), std::sqrt(32.0 / 7));
}

TEST(RunningStats, AgreesWithTwoPassFigures) {
    ExpectMatches({});
    ExpectMatches({3.5});
    ExpectMatches({-1, 1});
    ExpectMatches({7, 7, 7, 7});
    ExpectMatches({9, 1, -4, 12.25, 0, 3});
    // Large offset, small spread: the naive sum-of-squares formula loses everything here.
    std::vector<double> offset;
    for (int i = 0; i < 1000; ++i) offset.push_back(1e9 + (i % 7) * 0.5);
    ExpectMatches(offset);
    // A deterministic pseudo-random stream.
    std::vector<double> random;
    uint64_t state = 12345;
    for (int i = 0; i < 5000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        random.push_back(static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * 200 - 100);
    }
    ExpectMatches(random);
}

TEST(RunningStats, EmptyAndSingleSample) {
    RunningStats empty, snapshot;
    empty.Snapshot(&snapshot);
    EXPECT_EQ(snapshot.Count(), 0u);
    EXPECT_EQ(snapshot.Mean(), 0);
    EXPECT_EQ(snapshot.Minimum(), 0);
    EXPECT_EQ(snapshot.Maximum(), 0);
    EXPECT_EQ(snapshot.Last(), 0);
    EXPECT_EQ(snapshot.M2(), 0);
    EXPECT_EQ(snapshot.Variance(), 0);
    EXPECT_EQ(snapshot.StandardDeviation(), 0);

    RunningStats one;
    one.Add(-2.5);
    one.Snapshot(&snapshot);
    EXPECT_EQ(snapshot.Count(), 1u);
    EXPECT_EQ(snapshot.Mean(), -2.5);
    EXPECT_EQ(snapshot.Minimum(), -2.5);
    EXPECT_EQ(snapshot.Maximum(), -2.5);
    EXPECT_EQ(snapshot.Last(), -2.5);
    EXPECT_EQ(snapshot.Variance(), 0);
    EXPECT_EQ(snapshot.StandardDeviation(), 0);
}

TEST(RunningStats, CopyFrom) {
    RunningStats source, copy;
    for (double x : {1, 2, 3, 4}) source.Add(x);
    copy.Add(100);
    copy.CopyFrom(source);
    EXPECT_EQ(copy.Count(), 4u);
    EXPECT_DOUBLE_EQ(copy.Mean(), 2.5);
    EXPECT_DOUBLE_EQ(copy.Variance(), 5.0 / 3);
    EXPECT_EQ(copy.Last(), 4);

    // A copy onto itself changes nothing (and in particular fills no variance).
    source.CopyFrom(source);
    EXPECT_EQ(source.Count(), 4u);
    EXPECT_EQ(source.Variance(), 0);

    // Adding to a copy continues the stream.
    copy.Add(5);
    EXPECT_EQ(copy.Count(), 5u);
    EXPECT_DOUBLE_EQ(copy.Mean(), 3);
}

TEST(RunningStats, ConcurrentAdds) {
    RunningStats stats;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 1; i <= 10000; ++i) stats.Add(i);
        });
    }
    // Readers snapshot while the writers run.
    threads.emplace_back([&] {
        RunningStats snapshot;
        for (int i = 0; i < 2000; ++i) stats.Snapshot(&snapshot);
    });
    for (auto& thread : threads) thread.join();
    RunningStats snapshot;
    stats.Snapshot(&snapshot);
    EXPECT_EQ(snapshot.Count(), 40000u);
    EXPECT_NEAR(snapshot.Mean(), 5000.5, 1e-9);
    EXPECT_EQ(snapshot.Minimum(), 1);
    EXPECT_EQ(snapshot.Maximum(), 10000);
}

// Two objects copied into each other at the same time: holding the destination's lock
// while taking the source's would deadlock here.
TEST(RunningStats, CrossCopiesDoNotDeadlock) {
    RunningStats x, y;
    x.Add(1);
    y.Add(1);
    std::thread first([&] {
        for (int i = 0; i < 20000; ++i) x.CopyFrom(y);
    });
    std::thread second([&] {
        for (int i = 0; i < 20000; ++i) y.CopyFrom(x);
    });
    first.join();
    second.join();
    EXPECT_EQ(x.Count(), 1u);
    EXPECT_EQ(y.Count(), 1u);
}

}  // namespace
}  // namespace gardelin
