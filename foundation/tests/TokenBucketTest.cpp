#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/TokenBucket.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

std::atomic<int64_t> g_nowNs{0};
int64_t FakeMonotonic() {
    return g_nowNs.load();
}

class TokenBucketTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nowNs = 1'000'000'000;
        Platform::SetMonotonicClock(FakeMonotonic);
    }
    void TearDown() override { Platform::SetMonotonicClock(nullptr); }
    static void AdvanceMs(int64_t ms) { g_nowNs += ms * 1'000'000; }
};

TEST_F(TokenBucketTest, BurstThenRefillAtRate) {
    TokenBucket bucket;
    bucket.Init(10, 10.0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.TryConsume(1)) << i;
    EXPECT_FALSE(bucket.TryConsume(1));
    AdvanceMs(99);
    EXPECT_FALSE(bucket.TryConsume(1));
    AdvanceMs(1);
    EXPECT_TRUE(bucket.TryConsume(1));
    EXPECT_FALSE(bucket.TryConsume(1));
    AdvanceMs(350);  // 3.5 tokens: three now, the half kept
    EXPECT_EQ(bucket.Available(), 3u);
    AdvanceMs(50);
    EXPECT_EQ(bucket.Available(), 4u);
}

TEST_F(TokenBucketTest, SlowBucketPolledOftenStillRefills) {
    TokenBucket bucket;
    bucket.Init(1, 1.0);
    EXPECT_TRUE(bucket.TryConsume(1));
    int granted = 0;
    for (int i = 0; i < 20; ++i) {  // ten seconds of polls every 500 ms
        AdvanceMs(500);
        if (bucket.TryConsume(1)) ++granted;
    }
    EXPECT_EQ(granted, 10);

    // A rate of one token every ten seconds, polled every 100 ms.
    TokenBucket slow;
    slow.Init(5, 0.1);
    EXPECT_TRUE(slow.TryConsume(5));
    granted = 0;
    for (int i = 0; i < 300; ++i) {  // 30 seconds
        AdvanceMs(100);
        if (slow.TryConsume(1)) ++granted;
    }
    EXPECT_EQ(granted, 3);
}

TEST_F(TokenBucketTest, NeverAboveCapacity) {
    TokenBucket bucket;
    bucket.Init(3, 1000.0);
    EXPECT_FALSE(bucket.TryConsume(4));  // more than the capacity: never
    AdvanceMs(3'600'000);
    EXPECT_EQ(bucket.Available(), 3u);
    EXPECT_FALSE(bucket.TryConsume(4));
    EXPECT_TRUE(bucket.TryConsume(3));
    EXPECT_TRUE(bucket.TryConsume(0));

    // Time spent full earns nothing afterwards.
    TokenBucket full;
    full.Init(2, 1.0);
    AdvanceMs(10'000);
    EXPECT_TRUE(full.TryConsume(2));
    AdvanceMs(999);
    EXPECT_FALSE(full.TryConsume(1));
    AdvanceMs(1);
    EXPECT_TRUE(full.TryConsume(1));
}

TEST_F(TokenBucketTest, ExtremeRatesAndCapacities) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    TokenBucket huge;
    huge.Init(kMax, 1e30);  // refills beyond 64 bits clamp to the capacity
    EXPECT_TRUE(huge.TryConsume(kMax));
    AdvanceMs(1);
    EXPECT_EQ(huge.Available(), kMax);

    TokenBucket infinite;
    infinite.Init(5, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(infinite.TryConsume(5));
    AdvanceMs(1);
    EXPECT_EQ(infinite.Available(), 5u);

    for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        TokenBucket dead;
        dead.Init(2, rate);
        EXPECT_TRUE(dead.TryConsume(2));
        AdvanceMs(1'000'000);
        EXPECT_FALSE(dead.TryConsume(1)) << rate;
    }

    TokenBucket empty;
    empty.Init(0, 10.0);
    AdvanceMs(1000);
    EXPECT_FALSE(empty.TryConsume(1));

    // A clock that steps back neither refills nor breaks the bucket.
    TokenBucket back;
    back.Init(1, 1.0);
    EXPECT_TRUE(back.TryConsume(1));
    g_nowNs -= 5'000'000'000;
    EXPECT_FALSE(back.TryConsume(1));
}

TEST_F(TokenBucketTest, ConcurrentConsumersNeverOverdraw) {
    TokenBucket bucket;
    bucket.Init(1000, 1.0);  // the fake clock stands still: exactly 1,000 tokens
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (bucket.TryConsume(1)) ++granted;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1000);
}

}  // namespace
}  // namespace gardelin
