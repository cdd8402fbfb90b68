#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/ChildProcess.h"
#include "foundation/testing/LogCapture.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

const std::string kHelper = GARDELIN_CHILD_HELPER;

std::string Text(const Buffer& buffer) {
    return std::string(buffer.View());
}

// Waits (in real time) until the monitor has finished, at most a few seconds.
bool WaitEnded(const ChildProcess& child) {
    for (int i = 0; i < 500 && child.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !child.IsRunning();
}

// A monotonic clock the tests move forward; time limits are tested without waiting for them.
std::atomic<int64_t> g_fakeNow{0};
int64_t FakeNow() {
    return g_fakeNow.load();
}

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ChildProcess::SetPollIntervalForTesting(20); }
    void TearDown() override {
        ChildProcess::SetPollIntervalForTesting(0);
        ChildProcess::SetMonitorStartFailureForTesting(0);
        Platform::SetMonotonicClock(nullptr);
    }
};

TEST_F(ChildProcessTest, CapturesBothStreamsAndExitCode) {
    ChildProcess child;
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("print 100000 print 5 err text done exit 7"), 30, false),
              0);
    ASSERT_TRUE(WaitEnded(child));
    size_t length = 0;
    const Buffer out = child.TakeStdout(&length);
    EXPECT_EQ(length, 100005u);
    EXPECT_EQ(Text(out).substr(0, 12), "012345678901");
    EXPECT_EQ(Text(out).substr(100000), "done\n");
    EXPECT_EQ(out.Data()[out.Size()], 0);  // terminated
    EXPECT_EQ(Text(child.TakeStderr()), "01234");
    // Taken captures are emptied.
    EXPECT_EQ(child.TakeStdout(&length).Size(), 0u);
    EXPECT_EQ(length, 0u);
    uint32_t code = 0;
    EXPECT_EQ(child.GetExitCode(&code), 0);
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(child.WasKilled());
    EXPECT_FALSE(child.TimedOut());
}

TEST_F(ChildProcessTest, ArgumentsFollowWindowsRulesWithoutAShell) {
    ChildProcess child;
    // Quotes group, \" is a literal quote, and shell syntax means nothing.
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode(R"(args "a b" c\"d $(id) ; 'e')"), 30, false), 0);
    ASSERT_TRUE(WaitEnded(child));
    EXPECT_EQ(Text(child.TakeStdout()), "a b\nc\"d\n$(id)\n;\n'e'\n");
}

TEST_F(ChildProcessTest, StandardInputIsClosedAndDescriptorsDoNotLeak) {
    const int leaked = ::dup(1);  // close-on-exec is not set on a dup: it must still not reach the child
    ChildProcess child;
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("stdin fds"), 30, false), 0);
    ASSERT_TRUE(WaitEnded(child));
    ::close(leaked);
    EXPECT_EQ(Text(child.TakeStdout()), "stdin 0\nfds 3\n");
}

TEST_F(ChildProcessTest, KilledAtItsLimitIsReportedAsTimedOut) {
    g_fakeNow.store(1'000'000'000);
    Platform::SetMonotonicClock(&FakeNow);
    ChildProcess child;
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("text started sleep 60000"), 5, false), 0);
    // The limit counts from the resume; output collected proves the clock was read.
    std::string out;
    for (int i = 0; i < 500 && out.empty(); ++i) {
        out = Text(child.TakeStdout());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(out, "started\n");
    // Within the limit the child keeps running.
    g_fakeNow.fetch_add(4'000'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(child.IsRunning());
    g_fakeNow.fetch_add(1'000'000'000);  // exactly at the limit
    ASSERT_TRUE(WaitEnded(child));
    EXPECT_TRUE(child.WasKilled());
    EXPECT_TRUE(child.TimedOut());
    uint32_t code = 0;
    EXPECT_EQ(child.GetExitCode(&code), Status::Timeout);
    EXPECT_EQ(code, ChildProcess::kTimedOutExitCode);
}

TEST_F(ChildProcessTest, StopKillsWithTheGivenCodeAndCopiesShareTheChild) {
    ChildProcess child;
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("sleep 60000"), 600, false), 0);
    ChildProcess copy = child;
    EXPECT_TRUE(copy.IsRunning());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(copy.Stop(42), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_FALSE(child.IsRunning());
    EXPECT_TRUE(child.WasKilled());
    EXPECT_FALSE(child.TimedOut());
    uint32_t code = 0;
    EXPECT_EQ(child.GetExitCode(&code), 0);
    EXPECT_EQ(code, 42u);
    // A second start of the same child is refused by the launcher.
    EXPECT_EQ(child.Start(Unicode(kHelper), Unicode(""), 5, false), Status::InvalidState);
}

TEST_F(ChildProcessTest, RefusesBadInputAndReportsStartFailures) {
    ChildProcess child;
    EXPECT_EQ(child.Start(Unicode(""), Unicode(""), 5, false), Status::InvalidParameter);
    EXPECT_EQ(child.Start(Unicode(kHelper), Unicode(""), 0, false), Status::InvalidParameter);
    EXPECT_EQ(child.Start(Unicode(kHelper), Unicode(""), -1, false), Status::InvalidParameter);
    ChildProcess missing;
    EXPECT_EQ(missing.Start(Unicode("/nonexistent/program"), Unicode(""), 5, false), Status::ExternalFailure);
    EXPECT_FALSE(missing.IsRunning());
}

TEST_F(ChildProcessTest, MonitorThatCannotStartFailsStartAndEndsTheChild) {
    testing::LogCapture capture;
    ChildProcess::SetMonitorStartFailureForTesting(Status::ExternalFailure);
    ChildProcess child;
    EXPECT_EQ(child.Start(Unicode(kHelper), Unicode("sleep 60000"), 5, false), Status::ExternalFailure);
    EXPECT_TRUE(
        capture.Contains("Failed to start a thread to monitor an executed process (Failure in an external "
                         "software component)"));
    EXPECT_FALSE(child.IsRunning());
    EXPECT_TRUE(child.WasKilled());
    uint32_t code = 1;
    EXPECT_EQ(child.GetExitCode(&code), 0);
    EXPECT_EQ(code, 0u);
}

TEST_F(ChildProcessTest, DrainStopsExactlyAtTheCap) {
    ProcessLauncher launcher;
    ASSERT_EQ(launcher.Launch(Unicode(kHelper), Unicode("print 5000"), true, false, false, nullptr, nullptr),
              0);
    uint32_t code = ProcessLauncher::kStillActive;
    for (int i = 0; i < 500 && code == ProcessLauncher::kStillActive; ++i) {
        ASSERT_EQ(launcher.GetExitCode(&code), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(code, 0u);
    // 1,000 bytes of room: reads of 512, 256, ... fill it exactly, and no more is taken.
    std::vector<uint8_t> capture(ChildProcess::kCaptureLimit - 1000, 'x');
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ChildProcess::DrainPipe(&capture, &launcher, ChildProcess::Stream::Stdout), 0);
    }
    ASSERT_EQ(capture.size(), ChildProcess::kCaptureLimit);
    EXPECT_EQ(capture[ChildProcess::kCaptureLimit - 1000], '0');
    EXPECT_EQ(capture[ChildProcess::kCaptureLimit - 1], '9');  // byte 999 of the output
    EXPECT_EQ(ChildProcess::DrainPipe(nullptr, &launcher, ChildProcess::Stream::Stdout),
              Status::InvalidParameter);
}

TEST_F(ChildProcessTest, LauncherQueriesAndSuspendedStart) {
    ProcessLauncher launcher;
    uint32_t value = 0;
    EXPECT_EQ(launcher.GetExitCode(&value), Status::InvalidState);
    EXPECT_EQ(launcher.Terminate(0), Status::InvalidState);
    EXPECT_EQ(launcher.GetProcessId(&value), 0);
    EXPECT_EQ(value, 0u);
    uint8_t byte = 0;
    EXPECT_EQ(launcher.ReadStdout(&byte, 1), 0u);  // not redirected

    ASSERT_EQ(launcher.Launch(Unicode(kHelper), Unicode("text hi"), true, false, true, nullptr, nullptr), 0);
    EXPECT_EQ(launcher.Launch(Unicode(kHelper), Unicode(""), true, false, false, nullptr, nullptr),
              Status::InvalidState);
    EXPECT_EQ(launcher.GetCommandLine().GetUtf8(false), kHelper + " text hi");
    EXPECT_EQ(launcher.GetProcessId(&value), 0);
    EXPECT_GT(value, 0u);
    // Held at the gate: running, nothing printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(launcher.IsRunning());
    uint8_t buffer[16] = {};
    EXPECT_EQ(launcher.ReadStdout(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(launcher.ReadStdout(nullptr, 4), 0u);
    ASSERT_EQ(launcher.Resume(), 0);
    EXPECT_EQ(launcher.Resume(), Status::InvalidState);
    for (int i = 0; i < 500 && launcher.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(launcher.ReadStdout(buffer, 2), 2u);
    EXPECT_EQ(launcher.ReadStdout(buffer + 2, sizeof(buffer)), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "hi\n");
    EXPECT_EQ(launcher.Terminate(9), 0);  // already ended
    ASSERT_EQ(launcher.GetExitCode(&value), 0);
    EXPECT_EQ(value, 0u);
}

TEST_F(ChildProcessTest, LaunchAsAnotherUserWithItsEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ProcessLauncher launcher;
    const Platform::UserCredentials nobody{65534, 65534};
    const std::vector<std::string> environment{"GARDELIN_TEST=yes"};
    ASSERT_EQ(launcher.Launch(Unicode(kHelper), Unicode("ids env GARDELIN_TEST env HOME"), true, false, true,
                              &nobody, &environment),
              0);
    // A launch as a user is never suspended.
    EXPECT_EQ(launcher.Resume(), Status::InvalidState);
    for (int i = 0; i < 500 && launcher.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<uint8_t> capture;
    ASSERT_EQ(ChildProcess::DrainPipe(&capture, &launcher, ChildProcess::Stream::Stdout), 0);
    EXPECT_EQ(std::string(capture.begin(), capture.end()), "uid 65534 gid 65534\nyes\n<unset>\n");
}

}  // namespace
}  // namespace gardelin
