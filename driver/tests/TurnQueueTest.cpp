#include "driver/kernel/TurnQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/testing/Wait.h"

namespace gardelin::driver::kernel {
namespace {

using namespace std::chrono_literals;

// One queue of 1,024 places for every user's starts outside the marks: a user's storm filled
// it, and another user's start waited behind the whole storm (seconds) or was dropped unjudged.
// Each owner's items now take turns with every other owner's, within a share of their own.
TEST(TurnQueueTest, AnOwnersBurstWaitsBehindItsOwnItemsOnlyAndIsBoundedByItsShare) {
    std::atomic<bool> release{false};
    std::mutex lock;
    std::vector<uint32_t> order;
    TurnQueue queue("TurnQueueTest", 1, 8);
    // The one thread is busy with owner 1's first item until released.
    ASSERT_TRUE(queue.Queue(1, [&](bool) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    }));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return queue.Waiting(1) == 0; }, 10s));
    size_t taken = 0;
    while (queue.Queue(1, [&](bool run) {
        std::lock_guard guard(lock);
        if (run) order.push_back(1);
    }))
        ++taken;
    EXPECT_EQ(taken, 8u) << "the share was not kept";
    ASSERT_TRUE(queue.Queue(2, [&](bool run) {
        std::lock_guard guard(lock);
        if (run) order.push_back(2);
    }));
    release.store(true);
    ASSERT_TRUE(gardelin::testing::Eventually([&] {
        std::lock_guard guard(lock);
        return order.size() == 9;
    }, 10s));
    std::lock_guard guard(lock);
    // Owner 2 had its turn right after owner 1's next item, not after all eight.
    EXPECT_EQ(order[1], 2u);
}

TEST(TurnQueueTest, ShutdownHandsBackWhatNeverRan) {
    std::atomic<bool> release{false};
    std::atomic<int> ran{0}, handedBack{0};
    auto queue = std::make_unique<TurnQueue>("TurnQueueTest", 1, 8);
    ASSERT_TRUE(queue->Queue(1, [&](bool) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    }));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return queue->Waiting(1) == 0; }, 10s));
    for (uint32_t owner = 1; owner <= 3; ++owner)
        ASSERT_TRUE(queue->Queue(owner, [&](bool run) { ++(run ? ran : handedBack); }));
    std::thread stopper([&] { queue->Shutdown(); });
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return handedBack.load() == 3; }, 10s));
    release.store(true);
    stopper.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(queue->Queue(1, [](bool) {}));
}

}  // namespace
}  // namespace gardelin::driver::kernel
