#include "platform/HandOffWait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/WakeEvent.h"

namespace gardelin::Platform {
namespace {

constexpr uint64_t kData = 7;
constexpr uint64_t kStop = 9;
constexpr int kWaiters = 4;

// Several threads waiting at once on one set; each answers the tags it was given (none when
// its wait timed out).
std::vector<std::vector<uint64_t>> WaitTogether(const HandOffWait& set, uint32_t timeoutMs) {
    std::vector<std::future<std::vector<uint64_t>>> waits;
    for (int i = 0; i < kWaiters; ++i) {
        waits.push_back(std::async(std::launch::async, [&set, timeoutMs] {
            uint64_t tags[4];
            size_t count = 0;
            EXPECT_EQ(set.Wait(tags, count, timeoutMs), 0);
            return std::vector<uint64_t>(tags, tags + count);
        }));
    }
    std::vector<std::vector<uint64_t>> results;
    for (auto& wait : waits) results.push_back(wait.get());
    return results;
}

int CountTag(const std::vector<std::vector<uint64_t>>& results, uint64_t tag) {
    int count = 0;
    for (const auto& tags : results) {
        for (uint64_t got : tags) count += got == tag ? 1 : 0;
    }
    return count;
}

// A one-shot member that is ready wakes one waiter of the pool, not all of them, and nobody
// again until it is rearmed, while a level member (the stop) reaches every waiter.
TEST(HandOffWait, AReadyOneShotMemberWakesOneWaiterAndTheStopWakesEveryOne) {
    Descriptor readEnd;
    Descriptor writeEnd;
    ASSERT_TRUE(OpenPipe(&readEnd, &writeEnd, O_CLOEXEC | O_NONBLOCK));
    WakeEvent stop;
    ASSERT_TRUE(stop.Open());
    HandOffWait set;
    ASSERT_EQ(set.Open(), 0);
    ASSERT_EQ(set.AddOneShot(readEnd.Get(), kData), 0);
    ASSERT_EQ(set.AddLevel(stop.Fd(), kStop), 0);

    // Added disarmed: data there wakes nobody yet.
    ASSERT_EQ(::write(writeEnd.Get(), "xy", 2), 2);
    EXPECT_EQ(CountTag(WaitTogether(set, 100), kData), 0);

    ASSERT_EQ(set.Rearm(readEnd.Get(), kData), 0);
    EXPECT_EQ(CountTag(WaitTogether(set, 300), kData), 1) << "one ready member, one waiter woken";
    // Still readable (nothing was read): rearming hands it to the next waiter, again one.
    ASSERT_EQ(set.Rearm(readEnd.Get(), kData), 0);
    EXPECT_EQ(CountTag(WaitTogether(set, 300), kData), 1);

    ASSERT_TRUE(stop.Signal());
    const auto stopped = WaitTogether(set, 5000);
    EXPECT_EQ(CountTag(stopped, kStop), kWaiters) << "the stop reaches every waiter";
}

// An edge member wakes one waiter for each new readiness, and none for what is still there
// unread: the woken thread takes everything itself.
TEST(HandOffWait, EachNewReadinessOfAnEdgeMemberWakesOneWaiter) {
    Descriptor readEnd;
    Descriptor writeEnd;
    ASSERT_TRUE(OpenPipe(&readEnd, &writeEnd, O_CLOEXEC | O_NONBLOCK));
    HandOffWait set;
    ASSERT_EQ(set.Open(), 0);
    ASSERT_EQ(set.AddEdge(readEnd.Get(), kData), 0);

    ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
    EXPECT_EQ(CountTag(WaitTogether(set, 300), kData), 1) << "one readiness, one waiter woken";
    // Left unread, it wakes nobody again; more data is a new readiness.
    EXPECT_EQ(CountTag(WaitTogether(set, 100), kData), 0);
    ASSERT_EQ(::write(writeEnd.Get(), "y", 1), 1);
    EXPECT_EQ(CountTag(WaitTogether(set, 300), kData), 1);
}

TEST(HandOffWait, AWaitWithNothingReadyTimesOutWithNoTags) {
    HandOffWait unopened;
    uint64_t tags[2];
    size_t count = 5;
    EXPECT_EQ(unopened.Wait(tags, count, 0), EBADF);
    EXPECT_EQ(count, 0u);

    HandOffWait set;
    ASSERT_EQ(set.Open(), 0);
    WakeEvent idle;
    ASSERT_TRUE(idle.Open());
    ASSERT_EQ(set.AddLevel(idle.Fd(), kStop), 0);
    EXPECT_EQ(set.Wait(tags, count, 20), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(set.Wait(std::span<uint64_t>(), count, 0), EINVAL);
}

}  // namespace
}  // namespace gardelin::Platform
