// The write-suppression cache over a replaced monotonic clock: which writes of a burst are
// suppressed, when the last one is replayed, and that nothing held back is lost.
#include "protection/WriteSuppressionCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "driver/wire/KernelMessage.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

std::atomic<int64_t> clockMs{1'000'000};

int64_t TestClock() { return clockMs.load() * 1'000'000; }

std::vector<uint8_t> Write(const std::u16string& path, uint64_t sequence,
                           driver::KernelMessageType type = driver::KernelMessageType::SyncMsgFileModified) {
    driver::FileModifiedRecord record;
    record.type = type;
    record.action = 1;
    record.name = path;
    record.sequence = sequence;
    return driver::EncodeKernelMessage(record);
}

struct Replay {
    driver::FileModifiedRecord record;
};

class WriteSuppressionCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetMonotonicClock(&TestClock);
        cache_.SetReplay([this](std::span<const uint8_t> report) {
            Replay replay;
            ASSERT_TRUE(driver::DecodeKernelMessage(report, &replay.record));
            replayed_.push_back(replay);
        });
    }
    void TearDown() override { Platform::SetMonotonicClock(nullptr); }

    // Reports `count` writes of the path `gapMs` apart (the first one now) and returns which
    // of them were suppressed (1-based).
    std::vector<int> Burst(const std::u16string& path, int count, int64_t gapMs, uint64_t firstSequence = 1) {
        std::vector<int> suppressed;
        for (int i = 1; i <= count; ++i) {
            if (i > 1) clockMs += gapMs;
            if (cache_.IsSuppressed(Write(path, firstSequence + i - 1))) suppressed.push_back(i);
        }
        return suppressed;
    }

    static std::vector<int> Range(int from, int to) {
        std::vector<int> values;
        for (int i = from; i <= to; ++i) values.push_back(i);
        return values;
    }

    WriteSuppressionCache cache_;
    std::vector<Replay> replayed_;
};

TEST_F(WriteSuppressionCacheTest, ABurstIsSuppressedAndItsLastWriteReplayedOnce) {
    EXPECT_EQ(Burst(u"/data/app.exe", 20, 100), Range(11, 20));
    auto entry = cache_.Find(u"/data/app.exe");
    ASSERT_FALSE(entry.IsEmpty());
    EXPECT_EQ(entry->GetIntervalCount(), 20u);
    EXPECT_EQ(entry->GetSuppressed(), 10u);

    clockMs += 4900;
    cache_.Flush();
    EXPECT_TRUE(replayed_.empty()) << "not quiet for five seconds yet";

    clockMs += 101;
    cache_.Flush();
    ASSERT_EQ(replayed_.size(), 1u);
    EXPECT_EQ(replayed_[0].record.sequence, 20u);
    EXPECT_EQ(replayed_[0].record.replayMark, 1u);
    EXPECT_EQ(replayed_[0].record.type, driver::KernelMessageType::AsyncMsgFileModified);
    EXPECT_EQ(replayed_[0].record.name, u"/data/app.exe");

    clockMs += 2000;
    cache_.Flush();
    EXPECT_EQ(replayed_.size(), 1u);
    EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(WriteSuppressionCacheTest, WhatEndsOrPreventsSuppression) {
    // One write: an entry, nothing held back, nothing replayed.
    EXPECT_TRUE(Burst(u"/once", 1, 0).empty());
    EXPECT_EQ(cache_.Size(), 1u);

    // Writes 600 ms apart: the mean interval stays above 500 ms.
    EXPECT_TRUE(Burst(u"/slow", 30, 600).empty());

    // A pause of five seconds ends the entry; that write is scored and counting starts over.
    EXPECT_EQ(Burst(u"/pause", 12, 100), Range(11, 12));
    clockMs += 5000;
    EXPECT_FALSE(cache_.IsSuppressed(Write(u"/pause", 13)));
    EXPECT_TRUE(cache_.Find(u"/pause").IsEmpty());
    EXPECT_EQ(Burst(u"/pause", 11, 100, 14), Range(11, 11));

    // A file rewritten without pause: the write that finds more than 500 samples is scored
    // and the entry starts over.
    const std::vector<int> busy = Burst(u"/busy", 503, 1);
    EXPECT_EQ(busy.front(), 11);
    EXPECT_EQ(std::count(busy.begin(), busy.end(), 502), 0);
    EXPECT_EQ(std::count(busy.begin(), busy.end(), 503), 0);
    EXPECT_EQ(busy.size(), 491u);

    clockMs += 10'000;
    cache_.Flush();
    std::vector<std::u16string> paths;
    for (const Replay& replay : replayed_) paths.push_back(replay.record.name);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"/pause"})) << "only entries that held a write back replay";
}

TEST_F(WriteSuppressionCacheTest, EvictedAndClearedEntriesStillReplay) {
    WriteSuppressionCache small(1);
    std::vector<uint64_t> sequences;
    small.SetReplay([&](std::span<const uint8_t> report) {
        driver::FileModifiedRecord record;
        ASSERT_TRUE(driver::DecodeKernelMessage(report, &record));
        EXPECT_EQ(record.replayMark, 1u);
        sequences.push_back(record.sequence);
    });
    for (uint64_t i = 1; i <= 12; ++i, clockMs += 10) (void)small.IsSuppressed(Write(u"/a", i));
    EXPECT_FALSE(small.IsSuppressed(Write(u"/b", 100)));  // pushes /a out
    EXPECT_EQ(small.PendingCount(), 1u);
    small.Flush();  // at once: the write held back is not made to wait any longer
    EXPECT_EQ(sequences, (std::vector<uint64_t>{12}));

    for (uint64_t i = 200; i <= 211; ++i, clockMs += 10) (void)small.IsSuppressed(Write(u"/b", i));
    small.Clear();
    EXPECT_EQ(small.Size(), 0u);
    small.Flush();
    EXPECT_EQ(sequences, (std::vector<uint64_t>{12, 211}));
}

TEST_F(WriteSuppressionCacheTest, OnlyWriteReportsAreConsidered) {
    driver::FileOpenRecord open;
    open.type = driver::KernelMessageType::SyncMsgFileOpen;
    open.name = u"/doc";
    const std::vector<uint8_t> openReport = driver::EncodeKernelMessage(open);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(cache_.IsSuppressed(openReport));
    const std::vector<uint8_t> shortReport(100, 0);
    EXPECT_FALSE(cache_.IsSuppressed(shortReport));
    EXPECT_EQ(cache_.Size(), 0u);

    // Asynchronous reports count the same as synchronous ones.
    EXPECT_EQ(Burst(u"/mixed", 5, 10).size(), 0u);
    for (uint64_t i = 0; i < 6; ++i) {
        clockMs += 10;
        (void)cache_.IsSuppressed(Write(u"/mixed", 10 + i, driver::KernelMessageType::AsyncMsgFileModified));
    }
    EXPECT_EQ(cache_.Find(u"/mixed")->GetSuppressed(), 1u);
}

TEST_F(WriteSuppressionCacheTest, WithoutAReplayFunctionNothingDueIsDropped) {
    WriteSuppressionCache cache;
    for (uint64_t i = 1; i <= 12; ++i, clockMs += 10) (void)cache.IsSuppressed(Write(u"/held", i));
    clockMs += 6000;
    cache.Flush();
    EXPECT_EQ(cache.Size(), 1u);
    std::vector<uint64_t> sequences;
    cache.SetReplay([&](std::span<const uint8_t> report) {
        driver::FileModifiedRecord record;
        ASSERT_TRUE(driver::DecodeKernelMessage(report, &record));
        sequences.push_back(record.sequence);
    });
    cache.Flush();
    EXPECT_EQ(sequences, (std::vector<uint64_t>{12}));
}

}  // namespace
}  // namespace gardelin
