#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "foundation/UniqueId.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

bool InAlphabet(const std::string& id) {
    return id.size() == UniqueId::kLength && std::all_of(id.begin(), id.end(), [](char c) {
               return c != '\0' && std::strchr(UniqueId::kAlphabet, c);
           });
}

TEST(UniqueId, LayoutOfTheBytes) {
    ASSERT_EQ(std::strlen(UniqueId::kAlphabet), 64u);
    EXPECT_TRUE(std::is_sorted(UniqueId::kAlphabet, UniqueId::kAlphabet + 64));

    UniqueId::Generator zero(0, 0);
    std::string id;
    zero.Generate(&id);
    EXPECT_EQ(id, "+++++++++++++++++++++++/");  // the counter's first value, 1

    // Creation time big-endian, then the random part's little-endian bytes, then the counter.
    UniqueId::Generator known(0x01020304u, 0xff);
    known.Generate(&id);
    EXPECT_EQ(id.substr(0, 8), "+E61/Dw+");
    EXPECT_EQ(id.substr(16), "+++++++/");
    for (int i = 0; i < 63; ++i) known.Generate(&id);
    EXPECT_EQ(id.substr(16), "++++++/+");  // counter 64
    known.Generate(nullptr);               // ignored
}

TEST(UniqueId, ProcessIdsAreOrderedAndShareTheirPrefix) {
    std::string first;
    std::string second;
    UniqueId::Generate(&first);
    UniqueId::Generate(&second);
    EXPECT_TRUE(InAlphabet(first));
    EXPECT_TRUE(InAlphabet(second));
    EXPECT_LT(first, second);
    EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
}

TEST(UniqueId, UniqueAndOrderedAcrossThreads) {
    UniqueId::Generator generator;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&generator, &made, t] {
            std::string id;
            for (int i = 0; i < kPerThread; ++i) {
                generator.Generate(&id);
                made[t].push_back(id);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& ids : made) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

int64_t g_wallNs = 0;
int64_t FakeWall() {
    return g_wallNs;
}

TEST(UniqueId, WallClockGoingBackChangesNothingWithinAGenerator) {
    g_wallNs = 1'700'000'000LL * 1'000'000'000LL;
    Platform::SetWallClock(FakeWall);
    UniqueId::Generator earlier;
    std::string before;
    for (int i = 0; i < 1000; ++i) earlier.Generate(&before);

    g_wallNs -= 3600LL * 1'000'000'000LL;  // the clock is set back an hour
    std::string after;
    earlier.Generate(&after);
    EXPECT_LT(before, after);
    EXPECT_EQ(before.substr(0, 16), after.substr(0, 16));

    // A generator made a second later sorts after, whatever the earlier one's counter.
    g_wallNs += 3601LL * 1'000'000'000LL;
    UniqueId::Generator later;
    std::string next;
    later.Generate(&next);
    EXPECT_LT(after, next);
    Platform::SetWallClock(nullptr);
}

}  // namespace
}  // namespace gardelin
