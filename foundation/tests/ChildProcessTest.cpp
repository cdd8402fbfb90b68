#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/ChildProcess.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/ProcFs.h"

namespace gardelin {
namespace {

const std::string kHelper = GARDELIN_CHILD_HELPER;

std::string Text(const Buffer& buffer) {
    return std::string(buffer.View());
}

using testing::Eventually;

// Waits (in real time) until the monitor has finished.
bool WaitEnded(const ChildProcess& child) {
    return Eventually([&] { return !child.IsRunning(); });
}

// A monotonic clock the tests move forward; time limits are tested without waiting for them.
// Its reads are counted, to know when the monitor has looked at a new time.
std::atomic<int64_t> g_fakeNow{0};
std::atomic<uint64_t> g_fakeReads{0};
int64_t FakeNow() {
    g_fakeReads.fetch_add(1);
    return g_fakeNow.load();
}

class ChildProcessTest : public ::testing::Test {
protected:
    void TearDown() override { Platform::SetMonotonicClock(nullptr); }

    // Output collected every 20 ms, so no test waits out the agent's one-second period.
    static ChildProcessOptions Fast() {
        ChildProcessOptions options;
        options.pollIntervalMs = 20;
        return options;
    }
};

TEST_F(ChildProcessTest, CapturesBothStreamsAndExitCode) {
    ChildProcess child(Fast());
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
    ChildProcess child(Fast());
    // Quotes group, \" is a literal quote, and shell syntax means nothing.
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode(R"(args "a b" c\"d $(id) ; 'e')"), 30, false), 0);
    ASSERT_TRUE(WaitEnded(child));
    EXPECT_EQ(Text(child.TakeStdout()), "a b\nc\"d\n$(id)\n;\n'e'\n");
}

TEST_F(ChildProcessTest, StandardInputIsClosedAndDescriptorsDoNotLeak) {
    Platform::Descriptor leaked(
        ::dup(1));  // close-on-exec is not set on a dup: it must still not reach the child
    ChildProcess child(Fast());
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("stdin fds"), 30, false), 0);
    ASSERT_TRUE(WaitEnded(child));
    leaked.Reset();
    EXPECT_EQ(Text(child.TakeStdout()), "stdin 0\nfds 3\n");
}

TEST_F(ChildProcessTest, KilledAtItsLimitIsReportedAsTimedOut) {
    g_fakeNow.store(1'000'000'000);
    Platform::SetMonotonicClock(&FakeNow);
    ChildProcess child(Fast());
    ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("text started sleep 60000"), 5, false), 0);
    // The limit counts from the resume; output collected proves the clock was read.
    std::string out;
    Eventually([&] {
        out = Text(child.TakeStdout());
        return !out.empty();
    });
    EXPECT_EQ(out, "started\n");
    // Within the limit the child keeps running: a second read of the clock after the move
    // means the monitor judged the first one and went on.
    g_fakeNow.fetch_add(4'000'000'000);
    const uint64_t reads = g_fakeReads.load();
    ASSERT_TRUE(Eventually([&] { return g_fakeReads.load() >= reads + 2; }));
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
    ChildProcess child(Fast());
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
    ChildProcess child(Fast());
    EXPECT_EQ(child.Start(Unicode(""), Unicode(""), 5, false), Status::InvalidParameter);
    EXPECT_EQ(child.Start(Unicode(kHelper), Unicode(""), 0, false), Status::InvalidParameter);
    EXPECT_EQ(child.Start(Unicode(kHelper), Unicode(""), -1, false), Status::InvalidParameter);
    ChildProcess missing(Fast());
    EXPECT_EQ(missing.Start(Unicode("/nonexistent/program"), Unicode(""), 5, false), Status::ExternalFailure);
    EXPECT_FALSE(missing.IsRunning());
}

TEST_F(ChildProcessTest, MonitorThatCannotStartFailsStartAndEndsTheChild) {
    testing::LogCapture capture;
    ChildProcessOptions options = Fast();
    options.startMonitor = [](Thread*, Thread::Routine, void*) -> Status { return Status::ExternalFailure; };
    ChildProcess child(options);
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
    Eventually([&] {
        const Status status = launcher.GetExitCode(&code);
        EXPECT_EQ(status, 0);
        return status != 0 || code != ProcessLauncher::kStillActive;
    });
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
    // Held at the gate: running, nothing printed (a child let through would print and end).
    EXPECT_TRUE(testing::StaysFalse([&] { return !launcher.IsRunning(); }, std::chrono::milliseconds(50)));
    EXPECT_TRUE(launcher.IsRunning());
    uint8_t buffer[16] = {};
    EXPECT_EQ(launcher.ReadStdout(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(launcher.ReadStdout(nullptr, 4), 0u);
    ASSERT_EQ(launcher.Resume(), 0);
    EXPECT_EQ(launcher.Resume(), Status::InvalidState);
    Eventually([&] { return !launcher.IsRunning(); });
    EXPECT_EQ(launcher.ReadStdout(buffer, 2), 2u);
    EXPECT_EQ(launcher.ReadStdout(buffer + 2, sizeof(buffer)), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "hi\n");
    EXPECT_EQ(launcher.Terminate(9), 0);  // already ended
    ASSERT_EQ(launcher.GetExitCode(&value), 0);
    EXPECT_EQ(value, 0u);
}

TEST_F(ChildProcessTest, LaunchAsAnotherUserWithItsEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
#if defined(__SANITIZE_THREAD__)
    // The C library switches the user of every thread it knows of by a signal; in the child of
    // a ThreadSanitizer process it still counts the runtime's thread and the signal ends it.
    GTEST_SKIP() << "a user switch in a forked child does not survive ThreadSanitizer's runtime";
#endif
    ProcessLauncher launcher;
    const Platform::UserCredentials nobody{65534, 65534};
    const std::vector<std::string> environment{"GARDELIN_TEST=yes"};
    ASSERT_EQ(launcher.Launch(Unicode(kHelper), Unicode("ids env GARDELIN_TEST env HOME"), true, false, true,
                              &nobody, &environment),
              0);
    // A launch as a user is never suspended.
    EXPECT_EQ(launcher.Resume(), Status::InvalidState);
    Eventually([&] { return !launcher.IsRunning(); });
    std::vector<uint8_t> capture;
    ASSERT_EQ(ChildProcess::DrainPipe(&capture, &launcher, ChildProcess::Stream::Stdout), 0);
    EXPECT_EQ(std::string(capture.begin(), capture.end()), "uid 65534 gid 65534\nyes\n<unset>\n");
}

// A process seen once, told apart from a later one given the same pid by its start time.
struct Seen {
    uint32_t pid = 0;
    uint64_t startTicks = 0;

    // Ended: gone, a zombie waiting for its new parent, or the pid names another process.
    bool Ended() const {
        Platform::ProcStat stat;
        return !Platform::ReadStat(pid, &stat) || stat.startTicks != startTicks || stat.state == 'Z';
    }
    // So that a failing test leaves nothing sleeping behind.
    void EndIfLeft() const {
        if (pid != 0 && !Ended()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

// Fault: only the direct child was killed, at the limit as by Stop; what it had started
// kept running as root, unwatched, after the agent believed the child ended.
TEST_F(ChildProcessTest, EndingAChildEndsWhatItStarted) {
    enum class End { AtTheLimit, ByStop };
    for (const End end : {End::AtTheLimit, End::ByStop}) {
        SCOPED_TRACE(end == End::AtTheLimit ? "at the limit" : "by Stop");
        g_fakeNow.store(1'000'000'000);
        Platform::SetMonotonicClock(&FakeNow);
        ChildProcess child(Fast());
        ASSERT_EQ(child.Start(Unicode(kHelper), Unicode("grandchild 60000 sleep 60000"), 5, false), 0);
        std::string out;
        ASSERT_TRUE(Eventually([&] {
            out += Text(child.TakeStdout());
            return out.find('\n') != std::string::npos;
        }));
        ASSERT_EQ(out.rfind("grandchild ", 0), 0u) << out;
        Seen grandchild;
        grandchild.pid = static_cast<uint32_t>(std::stoul(out.substr(11)));
        Platform::ProcStat stat;
        ASSERT_TRUE(Platform::ReadStat(grandchild.pid, &stat));
        grandchild.startTicks = stat.startTicks;
        EXPECT_FALSE(grandchild.Ended());

        if (end == End::AtTheLimit) {
            g_fakeNow.fetch_add(5'000'000'000);
            ASSERT_TRUE(WaitEnded(child));
            EXPECT_TRUE(child.TimedOut());
        } else {
            EXPECT_EQ(child.Stop(3), 0);
        }
        EXPECT_TRUE(child.WasKilled());
        EXPECT_TRUE(Eventually([&] { return grandchild.Ended(); }));
        grandchild.EndIfLeft();
        Platform::SetMonotonicClock(nullptr);
    }
}

// Fault: a failed wait was ignored, so a child reaped by someone else read as running
// forever, and Terminate then sent SIGKILL to its pid, which may name another process by
// then. Now the state is reported unreadable (0xFFFFFFFF, -5 (ExternalFailure)) and nothing is
// signalled.
TEST_F(ChildProcessTest, AChildReapedElsewhereIsAFailureAndNeverSignalled) {
    ProcessLauncher launcher;
    ASSERT_EQ(launcher.Launch(Unicode(kHelper), Unicode("exit 3"), true, false, false, nullptr, nullptr), 0);
    uint32_t pid = 0;
    ASSERT_EQ(launcher.GetProcessId(&pid), 0);
    Platform::ProcStat stat;
    ASSERT_TRUE(Eventually([&] { return Platform::ReadStat(pid, &stat) && stat.state == 'Z'; }));
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));

    testing::LogCapture capture;
    uint32_t code = 0;
    EXPECT_EQ(launcher.GetExitCode(&code), Status::ExternalFailure);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_TRUE(capture.Contains("Function returned error status (Failure in an external software component) "
                                 "because of system status (6/"));
    EXPECT_FALSE(launcher.IsRunning());
    EXPECT_EQ(launcher.Terminate(9), Status::ExternalFailure);
}

// Fault: the agent's whole environment went to every child, the loader's variables with
// it, so an LD_PRELOAD set for the agent loaded its library into every program run as root.
TEST_F(ChildProcessTest, LoaderVariablesNeverReachAChild) {
    struct Saved {
        const char* name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved;
    for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "GARDELIN_KEPT"}) {
        const char* value = ::getenv(name);
        saved.push_back({name, value != nullptr ? value : "", value != nullptr});
    }
    // Values the loader ignores or cannot use, so a leak shows in the output and nothing else.
    ::setenv("LD_PRELOAD", "", 1);
    ::setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
    ::setenv("GARDELIN_KEPT", "kept", 1);
    ChildProcess child(Fast());
    const Status started =
        child.Start(Unicode(kHelper), Unicode("env LD_PRELOAD env LD_LIBRARY_PATH env GARDELIN_KEPT"), 30, false);
    for (const Saved& entry : saved) {
        if (entry.present) {
            ::setenv(entry.name, entry.value.c_str(), 1);
        } else {
            ::unsetenv(entry.name);
        }
    }
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(WaitEnded(child));
    EXPECT_EQ(Text(child.TakeStdout()), "<unset>\n<unset>\nkept\n");
}

}  // namespace
}  // namespace gardelin
