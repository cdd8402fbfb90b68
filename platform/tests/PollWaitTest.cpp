#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/testing/ThreadState.h"
#include "platform/Descriptor.h"
#include "platform/PollWait.h"
#include "platform/WakeEvent.h"

namespace gardelin::Platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    Pipe() { EXPECT_TRUE(OpenPipe(&readEnd, &writeEnd, O_CLOEXEC | O_NONBLOCK)); }
    void Write() { ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1); }
    Descriptor readEnd;
    Descriptor writeEnd;
};

// What one wait answers for each state of its two sources and its wake: the wake wins, yet
// the sources' revents are still reported; a closed source is skipped.
TEST(PollWait, AnswersForEachStateOfTheSourcesAndTheWake) {
    struct Case {
        const char* label;
        bool firstReady;
        bool secondReady;
        bool woken;
        bool firstClosed;
        WaitResult result;
    };
    const Case cases[] = {
        {"nothing: a look without waiting", false, false, false, false, WaitResult::TimedOut},
        {"the second source", false, true, false, false, WaitResult::Ready},
        {"both sources", true, true, false, false, WaitResult::Ready},
        {"the wake alone", false, false, true, false, WaitResult::Woken},
        {"the wake wins over a ready source", true, false, true, false, WaitResult::Woken},
        {"a skipped source is never ready", false, false, false, true, WaitResult::TimedOut},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        Pipe first, second;
        WakeEvent wake;
        ASSERT_TRUE(wake.Open());
        if (test.firstReady) first.Write();
        if (test.secondReady) second.Write();
        if (test.woken) {
            ASSERT_TRUE(wake.Signal());
        }
        pollfd sources[2] = {{test.firstClosed ? -1 : first.readEnd.Get(), POLLIN, POLLIN},
                             {second.readEnd.Get(), POLLIN, POLLIN}};
        EXPECT_EQ(WaitAny(sources, wake.Fd(), 0), test.result);
        EXPECT_EQ(sources[0].revents != 0, test.firstReady);
        EXPECT_EQ(sources[1].revents != 0, test.secondReady);
    }
}

// A hang-up is an event too: the loop's next read reports it.
TEST(PollWait, AHangUpCountsAsReady) {
    Pipe pipe;
    pipe.writeEnd.Reset();
    pollfd source{pipe.readEnd.Get(), POLLIN, 0};
    EXPECT_EQ(WaitAny({&source, 1}, -1, kWaitForever), WaitResult::Ready);
    EXPECT_NE(source.revents & POLLHUP, 0);
}

TEST(PollWait, WaitsUntilWokenOrTheLimit) {
    Pipe pipe;
    WakeEvent wake;
    ASSERT_TRUE(wake.Open());
    pollfd source{pipe.readEnd.Get(), POLLIN, 0};
    const auto start = Clock::now();
    EXPECT_EQ(WaitAny({&source, 1}, wake.Fd(), 30), WaitResult::TimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

    std::thread waker([&] { EXPECT_TRUE(wake.Signal()); });
    EXPECT_EQ(WaitAny({&source, 1}, wake.Fd(), kWaitForever), WaitResult::Woken);
    waker.join();
    EXPECT_EQ(source.revents, 0);
}

// A signal that interrupts the wait resumes it: a loop must not take it for a failure, a
// time-out or a wake.
TEST(PollWait, ASignalDoesNotEndTheWait) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGURG, &quiet, &previous), 0);
    Pipe pipe;
    std::atomic<pid_t> tid{0};
    std::atomic<int> answer{-1};
    pthread_t waiter{};
    std::thread thread([&] {
        pollfd source{pipe.readEnd.Get(), POLLIN, 0};
        tid.store(testing::CurrentTid());
        answer.store(static_cast<int>(WaitAny({&source, 1}, -1, 60000)));
    });
    waiter = thread.native_handle();
    ASSERT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(testing::EventuallyBlocked(tid.load()));
        ASSERT_EQ(::pthread_kill(waiter, SIGURG), 0);
    }
    ASSERT_TRUE(testing::EventuallyBlocked(tid.load()));
    EXPECT_EQ(answer.load(), -1);
    pipe.Write();
    thread.join();
    EXPECT_EQ(answer.load(), static_cast<int>(WaitResult::Ready));
    ASSERT_EQ(::sigaction(SIGURG, &previous, nullptr), 0);
}

}  // namespace
}  // namespace gardelin::Platform
