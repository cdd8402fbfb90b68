#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/LruCache.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;
using Cache = LruCache<std::string, std::string>;

SharedHandle<std::string> Value(const char* text) {
    return MakeShared<std::string>(text);
}

std::vector<std::string> Keys(const Cache& cache) {
    std::vector<std::string> keys{"stale"};
    EXPECT_EQ(cache.ListKeys(&keys), Status::Success);
    return keys;
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
    Cache cache(2);
    ASSERT_EQ(cache.Put("A", Value("a")), Status::Success);
    ASSERT_EQ(cache.Put("B", Value("b")), Status::Success);
    EXPECT_EQ(Keys(cache), (std::vector<std::string>{"B", "A"}));

    SharedHandle<std::string> out;
    ASSERT_EQ(cache.Get("A", &out), Status::Success);
    EXPECT_EQ(*out, "a");
    EXPECT_EQ(Keys(cache), (std::vector<std::string>{"A", "B"}));

    SharedHandle<std::string> evicted;
    ASSERT_EQ(cache.Put("C", Value("c"), &evicted), Status::Success);
    ASSERT_FALSE(evicted.IsEmpty());
    EXPECT_EQ(*evicted, "b");
    EXPECT_EQ(Keys(cache), (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(cache.Get("B", &out), Status::NotFound);
    EXPECT_EQ(cache.Size(), 2u);

    // Without an out-parameter the evicted value is simply released.
    ASSERT_EQ(cache.Put("D", Value("d")), Status::Success);
    EXPECT_EQ(Keys(cache), (std::vector<std::string>{"D", "C"}));
}

TEST(LruCache, PutOfExistingKeyReplacesWithoutEvicting) {
    Cache cache(2);
    ASSERT_EQ(cache.Put("A", Value("a1")), Status::Success);
    ASSERT_EQ(cache.Put("B", Value("b")), Status::Success);
    SharedHandle<std::string> evicted;
    ASSERT_EQ(cache.Put("A", Value("a2"), &evicted), Status::Success);
    EXPECT_TRUE(evicted.IsEmpty());
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(Keys(cache), (std::vector<std::string>{"A", "B"}));
    SharedHandle<std::string> out;
    ASSERT_EQ(cache.Get("A", &out), Status::Success);
    EXPECT_EQ(*out, "a2");
    // B is now the oldest: the next new key evicts it.
    ASSERT_EQ(cache.Put("C", Value("c"), &evicted), Status::Success);
    EXPECT_EQ(*evicted, "b");
}

TEST(LruCache, CapacityZeroKeepsNothing) {
    Cache cache(0);
    auto value = Value("a");
    SharedHandle<std::string> evicted;
    ASSERT_EQ(cache.Put("A", value, &evicted), Status::Success);
    EXPECT_EQ(evicted, value);  // the entry just added
    EXPECT_EQ(cache.Size(), 0u);
    SharedHandle<std::string> out;
    EXPECT_EQ(cache.Get("A", &out), Status::NotFound);
    EXPECT_EQ(Keys(cache), std::vector<std::string>{});
}

TEST(LruCache, CountersAndClear) {
    Cache cache(4);
    SharedHandle<std::string> out;
    {
        LogCapture capture;
        EXPECT_EQ(cache.Get("absent", &out), Status::NotFound);
        EXPECT_TRUE(capture.Lines().empty());  // a miss is not logged
    }
    EXPECT_TRUE(out.IsEmpty());
    ASSERT_EQ(cache.Put("A", Value("a")), Status::Success);
    ASSERT_EQ(cache.Get("A", &out), Status::Success);
    ASSERT_EQ(cache.Get("A", &out), Status::Success);
    EXPECT_EQ(cache.Hits(), 2u);
    EXPECT_EQ(cache.Misses(), 1u);

    cache.Clear();
    EXPECT_EQ(cache.Hits(), 0u);
    EXPECT_EQ(cache.Misses(), 0u);
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Get("A", &out), Status::NotFound);
    // The value handed out before the clear is still the caller's.
    EXPECT_EQ(*out, "a");
    EXPECT_EQ(cache.Get("A", nullptr), Status::InvalidParameter);
    EXPECT_EQ(cache.ListKeys(nullptr), Status::InvalidParameter);
}

TEST(LruCache, RemoveForgetsOnlyThatKey) {
    Cache cache(3);
    ASSERT_EQ(cache.Put("A", Value("a")), Status::Success);
    ASSERT_EQ(cache.Put("B", Value("b")), Status::Success);
    cache.Remove("A");
    cache.Remove("absent");
    EXPECT_EQ(Keys(cache), std::vector<std::string>{"B"});
    // The freed slot is reused without eviction.
    SharedHandle<std::string> evicted;
    ASSERT_EQ(cache.Put("C", Value("c"), &evicted), Status::Success);
    ASSERT_EQ(cache.Put("D", Value("d"), &evicted), Status::Success);
    EXPECT_TRUE(evicted.IsEmpty());
    EXPECT_EQ(Keys(cache), (std::vector<std::string>{"D", "C", "B"}));
}

struct Tracked {
    explicit Tracked(int* destroyed) : destroyed(destroyed) {}
    ~Tracked() { ++*destroyed; }
    int* destroyed;
};

TEST(LruCache, ValuesOutliveTheirEntries) {
    int destroyed = 0;
    LruCache<int, Tracked> cache(1);
    ASSERT_EQ(cache.Put(1, MakeShared<Tracked>(&destroyed)), Status::Success);
    SharedHandle<Tracked> held;
    ASSERT_EQ(cache.Get(1, &held), Status::Success);
    ASSERT_EQ(cache.Put(2, MakeShared<Tracked>(&destroyed)), Status::Success);  // evicts 1
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(held->destroyed, &destroyed);
    held.Reset();
    EXPECT_EQ(destroyed, 1);
    cache.Remove(2);
    EXPECT_EQ(destroyed, 2);
}

TEST(LruCache, DestructionLogsStatisticsUnderOwnersSource) {
    LogCapture capture;
    {
        LruCache<std::u16string, int> cache(8, "FileCache");
        ASSERT_EQ(cache.Put(u"C:\\a.exe", MakeShared<int>(1)), Status::Success);
        SharedHandle<int> out;
        ASSERT_EQ(cache.Get(u"C:\\a.exe", &out), Status::Success);
        ASSERT_EQ(cache.Get(u"C:\\a.exe", &out), Status::Success);
        EXPECT_EQ(cache.Get(u"C:\\b.exe", &out), Status::NotFound);
        EXPECT_FALSE(capture.Contains("Cache statistics"));
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logging::Debug);
    EXPECT_EQ(lines[0].text.rfind("FileCache:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" Cache statistics: 2 Hits 1 Misses"), std::string::npos) << lines[0].text;
}

TEST(LruCache, SharedBetweenThreadsStaysConsistent) {
    LruCache<int, int> cache(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint32_t state = 7u + t;
            for (int i = 0; i < 5000; ++i) {
                state = state * 1103515245u + 12345u;
                const int key = static_cast<int>((state >> 16) % 64);
                SharedHandle<int> out;
                if (cache.Get(key, &out) == Status::Success) {
                    EXPECT_EQ(*out, key * 10);
                } else {
                    EXPECT_EQ(cache.Put(key, MakeShared<int>(key * 10)), Status::Success);
                }
                if (i % 97 == 0) cache.Remove(key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> keys;
    ASSERT_EQ(cache.ListKeys(&keys), Status::Success);
    EXPECT_LE(keys.size(), 16u);
    EXPECT_EQ(keys.size(), cache.Size());
    EXPECT_EQ(cache.Hits() + cache.Misses(), 20000u);
}

}  // namespace
}  // namespace gardelin
