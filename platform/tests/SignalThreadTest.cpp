#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/testing/Wait.h"
#include "platform/SignalThread.h"

namespace gardelin::Platform {
namespace {

// True when every thread of the process blocks the signal, so that a process-directed one
// can only be taken by sigwait (a thread that does not block it would die of it).
bool AllThreadsBlock(int signal) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool all = true;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((mask & (1ULL << (signal - 1))) == 0) all = false;
        }
    }
    ::closedir(tasks);
    return all;
}

TEST(SignalThread, TakesSigintAndSigtermOnItsThread) {
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &previous), 0);

    // Checked before the signal thread starts: a thread inside sigwait shows the signals
    // it waits for as unblocked.
    ASSERT_EQ(SignalThread::BlockSignals(), 0);
    if (!AllThreadsBlock(SIGINT) || !AllThreadsBlock(SIGTERM)) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        GTEST_SKIP() << "a thread of the test process does not block SIGINT/SIGTERM";
    }

    SignalThread signals;
    EXPECT_EQ(signals.Start(nullptr), EINVAL);
    std::atomic<int> last{0};
    std::atomic<bool> onOtherThread{false};
    const std::thread::id testThread = std::this_thread::get_id();
    ASSERT_EQ(signals.Start([&](int signal) {
        onOtherThread = std::this_thread::get_id() != testThread;
        last = signal;
    }),
              0);
    EXPECT_EQ(signals.Start([](int) {}), EALREADY);

    auto waitFor = [&](uint64_t count) { return testing::Eventually([&] { return signals.Handled() >= count; }); };
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(last.load(), SIGINT);
    EXPECT_TRUE(onOtherThread.load());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(last.load(), SIGTERM);

    // Stopping wakes the thread without calling the handler.
    signals.Stop();
    EXPECT_FALSE(signals.IsRunning());
    EXPECT_EQ(signals.Handled(), 2u);

    // The lease-break signals keep their handlers: they are not blocked here.
    sigset_t now;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    EXPECT_EQ(sigismember(&now, SIGIO), sigismember(&previous, SIGIO));
    EXPECT_EQ(sigismember(&now, SIGRTMIN + 3), sigismember(&previous, SIGRTMIN + 3));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
}  // namespace gardelin::Platform
