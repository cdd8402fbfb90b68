#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/NamedThread.h"
#include "platform/WakeEvent.h"

namespace gardelin::Platform {
namespace {

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Ownership moves with the object, Release hands it over unclosed, and every close keeps the
// errno a caller is about to read.
TEST(Descriptor, ClosesOnceAndKeepsErrno) {
    Descriptor readEnd;
    Descriptor writeEnd;
    ASSERT_TRUE(OpenPipe(&readEnd, &writeEnd, O_CLOEXEC));
    const int fd = readEnd.Get();

    Descriptor moved(std::move(readEnd));
    EXPECT_FALSE(readEnd.Valid());
    EXPECT_EQ(moved.Get(), fd);

    errno = ENOSPC;
    moved.Reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(IsOpen(fd));

    const int released = writeEnd.Release();
    EXPECT_FALSE(writeEnd.Valid());
    { Descriptor none; }  // an empty owner closes nothing
    EXPECT_TRUE(IsOpen(released));
    EXPECT_EQ(Descriptor(released).Close(), 0);
    EXPECT_FALSE(IsOpen(released));
}

// A durable write must hear of a failed close: Close reports it instead of dropping it.
TEST(Descriptor, CloseReportsTheFailure) {
    Descriptor readEnd;
    Descriptor writeEnd;
    ASSERT_TRUE(OpenPipe(&readEnd, &writeEnd, O_CLOEXEC));
    ASSERT_EQ(::close(readEnd.Get()), 0);  // closed behind the owner's back
    EXPECT_EQ(readEnd.Close(), EBADF);
    EXPECT_FALSE(readEnd.Valid());
    EXPECT_EQ(readEnd.Close(), 0);  // nothing held, nothing to report
}

TEST(WakeEvent, WakesAPollUntilConsumed) {
    WakeEvent wake;
    ASSERT_TRUE(wake.Open());
    pollfd waiting{wake.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);

    std::thread signaller([&] { EXPECT_TRUE(wake.Signal()); });
    waiting.revents = 0;
    EXPECT_EQ(::poll(&waiting, 1, -1), 1);
    signaller.join();
    EXPECT_TRUE(wake.Signal());
    EXPECT_EQ(wake.Consume(), 2u);
    EXPECT_EQ(wake.Consume(), 0u);
    waiting.revents = 0;
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);

    wake.Close();
    EXPECT_FALSE(wake.IsOpen());
    EXPECT_FALSE(wake.Signal());
}

// Signal read the descriptor and wrote to it with nothing to keep the owner from closing it
// in between: a stop racing a re-creation wrote its wake into whatever took the closed number
// next. Eventfds opened right after each close take those numbers; none may ever be written.
// The storm is bounded by effort as well as rounds: each round needs the signallers scheduled
// beside the owner, which on a loaded 2-core machine made 20000 rounds last many minutes.
TEST(WakeEvent, ASignalRacingCloseAndOpenNeverReachesAReusedNumber) {
    WakeEvent wake;
    ASSERT_TRUE(wake.Open());
    std::atomic<bool> done{false};
    std::vector<std::thread> signallers;
    for (int i = 0; i < 2; ++i) {
        signallers.emplace_back([&] {
            while (!done.load()) {
                (void)wake.Signal();
                (void)wake.Consume();
            }
        });
    }
    int strays = 0;
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int round = 0; round < 20000 && strays == 0 && std::chrono::steady_clock::now() < budget; ++round) {
        wake.Close();
        Descriptor taker(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        ASSERT_TRUE(taker.Valid());
        std::this_thread::yield();
        uint64_t count = 0;
        if (::read(taker.Get(), &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) ++strays;
        taker.Reset();
        ASSERT_TRUE(wake.Open());
    }
    done.store(true);
    for (std::thread& signaller : signallers) signaller.join();
    EXPECT_EQ(strays, 0);
    // Still a working event after the storm.
    (void)wake.Consume();
    EXPECT_TRUE(wake.Signal());
    EXPECT_EQ(wake.Consume(), 1u);
}

std::string ThreadName(pid_t thread) {
    std::ifstream comm("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(NamedThread, NamedBeforeItsBodyRunsAndCutToTheSystemLength) {
    std::string seen;
    std::string seenLong;
    std::thread named = StartNamedThread("FeedReader", [&] { seen = ThreadName(::gettid()); });
    std::thread cut = StartNamedThread("AVeryLongThreadName", [&] { seenLong = ThreadName(::gettid()); });
    JoinIfStarted(named);
    JoinIfStarted(cut);
    EXPECT_EQ(seen, "FeedReader");
    EXPECT_EQ(seenLong, std::string("AVeryLongThreadName").substr(0, kSystemThreadNameLength));

    std::thread never;
    JoinIfStarted(never);  // a thread never started is left alone
    JoinIfStarted(named);  // as is one joined already
    EXPECT_FALSE(named.joinable());
}

}  // namespace
}  // namespace gardelin::Platform
