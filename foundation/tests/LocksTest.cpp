#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/RundownProtection.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/ThreadState.h"
#include "foundation/testing/Wait.h"

namespace gardelin {
namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Signal, SetLatchesUntilReset) {
    Signal signal;
    signal.Set();
    EXPECT_EQ(signal.Wait(1000), Signal::kSet);
    EXPECT_EQ(signal.Wait(1000), Signal::kSet);
    EXPECT_TRUE(signal.IsSet());
    signal.Reset();
    EXPECT_FALSE(signal.IsSet());
    EXPECT_EQ(signal.Wait(10), Signal::kTimedOut);
}

TEST(Signal, PendingNotificationIsConsumedOnce) {
    Signal signal;
    signal.Notify();
    auto start = Clock::now();
    EXPECT_EQ(signal.Wait(1000), Signal::kNotified);
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_EQ(signal.Wait(20), Signal::kTimedOut);
    signal.Notify();
    signal.Reset();  // clears the pending notification too
    EXPECT_EQ(signal.Wait(20), Signal::kTimedOut);
}

TEST(Signal, OneNotificationWakesOneWinner) {
    Signal signal;
    std::atomic<pid_t> tids[3] = {};
    std::vector<int> results(3, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = testing::CurrentTid();
            results[i] = signal.Wait(3000);
        });
    }
    // All three wait before the one notification.
    for (auto& tid : tids) {
        ASSERT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
        ASSERT_TRUE(testing::EventuallyBlocked(tid.load()));
    }
    signal.Notify();
    for (auto& t : threads) t.join();
    int ones = 0;
    for (int r : results) ones += r == Signal::kNotified;
    EXPECT_EQ(ones, 1);
}

TEST(Signal, ZeroWaitLogsAndReturnsAtOnce) {
    testing::LogCapture capture;
    Signal signal;
    EXPECT_EQ(signal.Wait(0), Signal::kTimedOut);
    EXPECT_TRUE(capture.Contains("Function returned error status (Unexpected failure)"));
}

TEST(Signal, WaitSecondsOverflowWaitsWithoutLimit) {
    Signal signal;
    const pid_t waiter = testing::CurrentTid();
    std::thread setter([&] {
        EXPECT_TRUE(testing::EventuallyBlocked(waiter));
        signal.Set();
    });
    EXPECT_EQ(signal.WaitSeconds(4294968), Signal::kSet);
    setter.join();
}

TEST(ConditionVariable, TimeoutIsQuiet) {
    testing::LogCapture capture;
    ConditionVariable cv;
    cv.Lock();
    EXPECT_EQ(cv.WaitFor(10), Status::Timeout);
    cv.Unlock();
    EXPECT_TRUE(capture.Lines().empty());
}

// Two threads hand a turn back and forth, each notifying once it has released the lock: a
// notification that lands while the other is between its look and its sleep must still wake
// it. The waits have no limit, so a lost notification stalls the exchange.
TEST(ConditionVariable, NotificationsAfterTheUnlockAreNeverLost) {
    constexpr int kRounds = 20000;
    ConditionVariable cv;
    int turn = 0;  // even: the first player's, odd: the second's
    std::atomic<int> finished{0};
    auto play = [&](int parity) {
        for (int round = 0; round < kRounds; ++round) {
            cv.Lock();
            while (turn % 2 != parity) (void)cv.Wait();
            ++turn;
            cv.Unlock();
            cv.NotifyOne();
        }
        finished.fetch_add(1);
    };
    std::thread first(play, 0);
    std::thread second(play, 1);
    EXPECT_TRUE(testing::Eventually([&] { return finished.load() == 2; }, std::chrono::seconds(60)));
    // A stalled player is woken again so that the test can end.
    while (finished.load() != 2) {
        cv.NotifyAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    first.join();
    second.join();
    EXPECT_EQ(turn, 2 * kRounds);
}

TEST(ReadWriteMutex, UnlockFollowsMode) {
    testing::LogCapture capture;
    ReadWriteMutex lock;
    lock.Unlock();  // never locked
    EXPECT_TRUE(capture.Contains("Mutex:"));
    lock.LockShared();
    EXPECT_EQ(lock.Mode(), ReadWriteMutex::kModeShared);
    lock.Unlock();
    lock.LockExclusive();
    EXPECT_EQ(lock.Mode(), ReadWriteMutex::kModeExclusive);
    lock.Unlock();
    lock.LockExclusive();  // would deadlock if the previous unlock had not released
    lock.Unlock();
}

TEST(ReadWriteMutex, ReadersAndWritersStress) {
    ReadWriteMutex lock;
    int value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ExclusiveLockGuard g(lock);
                ++value;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                SharedLockGuard g(lock);
                EXPECT_GE(value, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(value, 8000);
}

TEST(Mutexes, RecursionAndCrossThreadUnlock) {
    CriticalSectionMutex cs;
    cs.Lock();
    cs.Lock();
    EXPECT_TRUE(cs.TryLock());
    cs.Unlock();
    cs.Unlock();
    cs.Unlock();
    RecursiveMutex rm;
    rm.Lock();
    rm.Lock();
    rm.Unlock();
    rm.Unlock();

    StandardMutex sm;
    sm.Lock();
    std::thread([&] { sm.Unlock(); }).join();
    sm.Lock();  // free again after the other thread's unlock
    sm.Unlock();
}

TEST(RundownProtection, DrainsHoldersOnce) {
    RundownProtection rundown;
    ASSERT_TRUE(rundown.Acquire());
    ASSERT_TRUE(rundown.Acquire());
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        rundown.WaitForRundown();
        done = true;
    });
    // Wait until the waiter has begun the rundown: from then on Acquire fails.
    EXPECT_TRUE(testing::Eventually([&] {
        if (!rundown.Acquire()) return true;
        rundown.Release();
        return false;
    }));
    EXPECT_FALSE(done);
    rundown.Release();
    EXPECT_TRUE(testing::StaysFalse([&] { return done.load(); }, std::chrono::milliseconds(20)));
    EXPECT_FALSE(done);
    rundown.Release();
    waiter.join();
    EXPECT_TRUE(done);
    rundown.WaitForRundown();  // second call returns at once
    EXPECT_FALSE(rundown.Acquire());
}

}  // namespace
}  // namespace gardelin
