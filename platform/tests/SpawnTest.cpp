#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/Wait.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"
#include "platform/Spawn.h"

namespace gardelin::Platform {
namespace {

using Args = std::vector<std::string>;

TEST(SpawnCommandLineTest, SplitsAsTheWindowsRuntime) {
    struct Case {
        const char* line;
        Args expected;
    };
    const Case cases[] = {
        {R"("C:\Program Files\Corvane\agent.exe" version)",
         {R"(C:\Program Files\Corvane\agent.exe)", "version"}},
        // Backslashes in the program name are never escapes, even before a quote.
        {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
        {R"(C:\Program Files\agent.exe run)", {R"(C:\Program)", R"(Files\agent.exe)", "run"}},
        {"prog  a\t b ", {"prog", "a", "b"}},
        {R"(prog "a b" c)", {"prog", "a b", "c"}},
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
        {R"(prog a\\b c\)", {"prog", R"(a\\b)", R"(c\)"}},
        {R"(prog "" x)", {"prog", "", "x"}},
        {R"(prog "a""b")", {"prog", R"(a"b)"}},
        {R"(prog a"b c"d)", {"prog", "ab cd"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.expected) << c.line;
}

TEST(SpawnCommandLineTest, ResolvesProgramsWithoutTheWorkingDirectory) {
    std::string path;
    ASSERT_TRUE(ResolveProgram("true", &path));
    EXPECT_EQ(path.front(), '/');
    EXPECT_FALSE(ResolveProgram("/nonexistent/program", &path));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(ResolveProgram("/etc", &path));  // not a file
    EXPECT_FALSE(ResolveProgram("", &path));
}

TEST(SpawnCommandLineTest, SpawnReportsTheExitAndRefusesMissingPrograms) {
    SpawnOptions options;
    options.argv = {"false"};
    SpawnedProcess process;
    ASSERT_TRUE(Spawn(options, &process));
    int status = 0;
    ASSERT_EQ(::waitpid(process.Pid(), &status, 0), process.Pid());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    options.argv = {"/nonexistent/program"};
    EXPECT_FALSE(Spawn(options, &process));
    options.argv.clear();
    EXPECT_FALSE(Spawn(options, &process));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(SpawnCommandLineTest, AGatedChildNeverRunsWhenAbandoned) {
    SpawnOptions options;
    options.argv = {"true"};
    options.suspended = true;
    pid_t pid = -1;
    {
        SpawnedProcess process;
        ASSERT_TRUE(Spawn(options, &process));
        EXPECT_TRUE(process.IsSuspended());
        pid = process.Pid();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 127);  // left at the gate, not the program's 0
}

// Runs the program to its end; what it printed on standard output.
std::string Output(const Args& argv) {
    gardelin::testing::PipeEnds ends;
    if (!ends.Open(O_CLOEXEC)) return "<no pipe>";
    SpawnOptions options;
    options.argv = argv;
    options.stdoutFd = ends[1];
    SpawnedProcess process;
    const bool started = Spawn(options, &process);
    ends.Reset(1);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while (started && (got = ::read(ends[0], buffer, sizeof(buffer))) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ends.Reset(0);
    int status = 0;
    if (started) ::waitpid(process.Pid(), &status, 0);
    return started ? text : "<not started>";
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status text.
std::string StatusField(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + ":\t");
    if (at == std::string::npos) return "<missing>";
    const size_t start = at + name.size() + 3;
    return text.substr(start, text.find('\n', start) - start);
}

// Fault: the environment passed to children kept the loader's variables.
TEST(SpawnEnvironmentTest, LoaderVariablesAreNeverPassedOn) {
    const Args given{"PATH=/usr/bin",        "LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp",
                     "LD_AUDIT=/tmp/a.so",   "LD_=x",                   "LDX=1",
                     "OLD_LD_PRELOAD=kept",  "ld_preload=lower",        "NOEQUALS",
                     "EMPTY="};
    EXPECT_EQ(ChildEnvironment(&given), (Args{"PATH=/usr/bin", "LDX=1", "OLD_LD_PRELOAD=kept",
                                              "ld_preload=lower", "EMPTY="}));
}

// Fault: a child inherited the loader's variables from our environment, and whatever
// signals its starter ignored (as the service supervisor ignores SIGHUP, SIGINT and
// SIGPIPE) stayed ignored in the program, blocked ones stayed blocked.
TEST(SpawnEnvironmentTest, AChildStartsCleanOfLoaderVariablesAndSignalSettings) {
    const char* preload = ::getenv("LD_PRELOAD");
    const std::string savedPreload = preload != nullptr ? preload : "";
    ::setenv("LD_PRELOAD", "", 1);  // harmless for the loader, visible if passed on
    ::setenv("GARDELIN_SPAWN_KEPT", "yes", 1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldHup {};
    struct sigaction oldPipe {};
    ::sigaction(SIGHUP, &ignore, &oldHup);
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t blockInt;
    sigset_t oldMask;
    ::sigemptyset(&blockInt);
    ::sigaddset(&blockInt, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blockInt, &oldMask);

    const std::string environment = Output({"env"});
    const std::string status = Output({"cat", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::unsetenv("GARDELIN_SPAWN_KEPT");
    if (preload != nullptr) {
        ::setenv("LD_PRELOAD", savedPreload.c_str(), 1);
    } else {
        ::unsetenv("LD_PRELOAD");
    }

    EXPECT_NE(environment.find("GARDELIN_SPAWN_KEPT=yes\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("LD_"), std::string::npos) << environment;
    EXPECT_EQ(StatusField(status, "SigIgn"), "0000000000000000");
    EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
}

// Fault: a pid was signalled without checking that it still named our child. A start time
// that does not match is a stranger (or a reuse of the pid): never signalled.
TEST(SpawnEnvironmentTest, EndProcessGroupSignalsOnlyTheProcessItStarted) {
    SpawnOptions options;
    options.argv = {"sleep", "60"};
    options.newProcessGroup = true;
    SpawnedProcess process;
    ASSERT_TRUE(Spawn(options, &process));
    ASSERT_NE(process.StartTicks(), 0u);
    EXPECT_EQ(::getpgid(process.Pid()), process.Pid());
    const auto ended = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(process.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == process.Pid();
    };
    EXPECT_FALSE(EndProcessGroup(process.Pid(), process.StartTicks() + 1));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_FALSE(EndProcessGroup(process.Pid(), 0));
    EXPECT_TRUE(gardelin::testing::StaysFalse(ended, std::chrono::milliseconds(100)));

    EXPECT_TRUE(EndProcessGroup(process.Pid(), process.StartTicks()));
    int status = 0;
    ASSERT_EQ(::waitpid(process.Pid(), &status, 0), process.Pid());
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace gardelin::Platform
