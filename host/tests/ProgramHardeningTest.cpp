// The corvane-gardelin program against what an attacker or a careless administrator leaves
// under its root, and against the signals a terminal sends: the real binary on temporary
// roots, one table of cases per behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/Files.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/tests/AgentProgram.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::ReadFile;

// The first apply does not wait for a management agent that tests never start; the file
// handler writes everything the console shows.
constexpr char kPolicyWithLogFile[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n          logging:\n            file: debug\n";

constexpr uid_t kOtherUid = 65534;

// One run of the program. Standard error goes to a file; standard output to a file too, or
// to the write end of a pipe the test reads (and may close, as `| head -1` does).
testing::AgentProgram RunAgent(const std::string& root, std::vector<std::string> arguments, int stdoutFd = -1) {
    const std::string base = root + "/agent-" + std::to_string(::getpid());
    return testing::AgentProgram(root, std::move(arguments), base + ".out",
                                 {.errorPath = base + ".err", .outputFd = stdoutFd});
}

// A temporary root with the policy installed as an administrator would.
class AgentRoot {
public:
    AgentRoot() {
        ::chmod(Path().c_str(), 0755);
        fs::create_directories(Install());
        std::ofstream(Install() + "/corvane-gardelin.yaml") << kPolicyWithLogFile;
        ::chmod((Install() + "/corvane-gardelin.yaml").c_str(), 0600);
    }
    const std::string& Path() const { return temp_.Path(); }
    std::string Install() const { return Path() + "/opt/Corvane/Gardelin"; }
    std::string State() const { return Install() + "/state"; }
    std::string LogDir() const { return State() + "/log"; }
    std::string LogFile() const { return LogDir() + "/gardelin-000000.log"; }
    std::string Socket() const { return Path() + "/run/corvane-gardelin/CorvaneGardelinServiceComms"; }

private:
    testing::TempDir temp_{"hardening"};
};

// The plugins of the run function's table, in the order the core unloads them: policy,
// the rest by name, logging.
const std::vector<std::string> kUnloadOrder = {
    "policy",     "agentComms",   "alerts", "brindlebaseComms", "documentLogging", "endUserNotification",
    "events",     "fileScore",    "kernel", "metadata",         "osintegration",   "qa",
    "ransomware", "serviceComms", "logging"};

// The order in which a log shows those plugins unloaded.
std::vector<std::string> UnloadOrder(const std::string& log) {
    std::vector<std::string> order;
    const std::regex line("Unloading plugin: ([A-Za-z]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        if (std::find(kUnloadOrder.begin(), kUnloadOrder.end(), name) != kUnloadOrder.end()) {
            order.push_back(name);
        }
    }
    return order;
}

void MakeLogDirectory(const AgentRoot& root) {
    fs::create_directories(root.LogDir());
    ::chmod(root.State().c_str(), 0700);
    ::chmod(root.LogDir().c_str(), 0700);
}

// Regression: the log directory and files were trusted whoever owned them. A `state` that
// was a link was followed, a log file another user planted in the log directory received
// every record, an existing 0644 log stayed readable by everyone, and when the file could
// not be opened the records were dropped while the policy response said logging was
// configured.
TEST(ProgramLogFiles, UnsafeLogLocationsAreRefusedAndNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        const char* name;
        std::function<void(const AgentRoot&)> plant;
        // The refusal line, after the root's path; empty when the log is accepted.
        std::string refusal;
        // What must hold of the root after the run.
        std::function<void(const AgentRoot&)> check;
    };
    const std::string planted = "planted by another user\n";
    const std::vector<Case> cases = {
        {"log file owned by another user",
         [&](const AgentRoot& root) {
             MakeLogDirectory(root);
             std::ofstream(root.LogFile()) << planted;
             ASSERT_EQ(::chown(root.LogFile().c_str(), kOtherUid, kOtherUid), 0);
         },
         "/opt/Corvane/Gardelin/state/log/gardelin-000000.log: it is owned by another user (uid 65534)",
         [&](const AgentRoot& root) { EXPECT_EQ(ReadFile(root.LogFile()), planted); }},
        {"state is a link",
         [](const AgentRoot& root) {
             fs::create_directories(root.Path() + "/elsewhere");
             ::chmod((root.Path() + "/elsewhere").c_str(), 0700);
             fs::create_directory_symlink(root.Path() + "/elsewhere", root.State());
         },
         "/opt/Corvane/Gardelin/state: it is a symbolic link",
         [](const AgentRoot& root) { EXPECT_TRUE(fs::is_empty(root.Path() + "/elsewhere")); }},
        {"log directory writable by others",
         [](const AgentRoot& root) {
             MakeLogDirectory(root);
             ::chmod(root.LogDir().c_str(), 0777);
         },
         "/opt/Corvane/Gardelin/state/log: it is writable by group or others (mode 0777)",
         [](const AgentRoot& root) { EXPECT_FALSE(fs::exists(root.LogFile())); }},
        {"log directory owned by another user",
         [](const AgentRoot& root) {
             MakeLogDirectory(root);
             ASSERT_EQ(::chown(root.LogDir().c_str(), kOtherUid, kOtherUid), 0);
         },
         "/opt/Corvane/Gardelin/state/log: it is owned by another user (uid 65534)",
         [](const AgentRoot& root) { EXPECT_FALSE(fs::exists(root.LogFile())); }},
        {"existing log readable by everyone",
         [&](const AgentRoot& root) {
             MakeLogDirectory(root);
             std::ofstream(root.LogFile()) << "{}\n";
             ::chmod(root.LogFile().c_str(), 0644);
         },
         "",
         [](const AgentRoot& root) {
             struct stat info {};
             ASSERT_EQ(::stat(root.LogFile().c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 07777, 0600u);
             const std::string log = ReadFile(root.LogFile());
             EXPECT_EQ(log.rfind("{}\n", 0), 0u);
             EXPECT_NE(log.find("Starting Gardelin main execution"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRoot root;
        c.plant(root);
        if (::testing::Test::HasFatalFailure()) return;
        auto agent = RunAgent(root.Path(), {"run", "--log", "stdout"});
        // Other parts of the agent that keep files in `state` may refuse to start without it;
        // the log's own refusal comes first either way.
        ASSERT_TRUE(testing::Eventually(
            [&] {
                return agent.Output().find("Starting Gardelin main execution") != std::string::npos ||
                       !agent.Running();
            },
            std::chrono::seconds(30)))
            << agent.Output();
        const bool ran = agent.Running();
        ASSERT_TRUE(ran || c.name == std::string("state is a link")) << agent.Output();
        agent.Signal(SIGTERM);
        const int exitCode = agent.Wait();
        if (ran) {
            EXPECT_EQ(exitCode, 0) << agent.Output();
        }
        const std::string output = agent.Output();
        const std::string action = "Policy action configure_logging: ";
        if (c.refusal.empty()) {
            EXPECT_EQ(output.find("Refusing "), std::string::npos) << output;
            EXPECT_NE(output.find(action + "success"), std::string::npos) << output;
        } else {
            const bool file = c.refusal.find(".log:") != std::string::npos;
            EXPECT_NE(output.find("Refusing " + std::string(file ? "log file " : "directory ") + root.Path() +
                                  c.refusal),
                      std::string::npos)
                << output;
            EXPECT_NE(output.find("The file log handler cannot write its log files"), std::string::npos)
                << output;
            if (ran) {
                EXPECT_NE(output.find(action + "failure - Failed to configure logging"), std::string::npos)
                    << output;
            }
        }
        c.check(root);
    }
}

// Regression: a console run died on the spot of SIGPIPE (its output piped into `head`),
// SIGHUP (its terminal closed) and SIGQUIT, skipping the shutdown: queued log records were
// lost and the command socket was left behind.
TEST(ProgramSignals, TerminalSignalsStopTheAgentInOrder) {
    for (const int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        AgentRoot root;
        auto agent = RunAgent(root.Path(), {"run", "--log", "stdout"});
        ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
        agent.Signal(signal);
        ASSERT_EQ(agent.Wait(), 0) << agent.Output();
        const std::string output = agent.Output();
        EXPECT_NE(output.find("Exiting due to signal"), std::string::npos) << output;
        EXPECT_EQ(UnloadOrder(output), kUnloadOrder) << output;
        EXPECT_NE(output.find("Shutdown complete"), std::string::npos) << output;
        // The records queued before the stop reached the log file too.
        EXPECT_EQ(UnloadOrder(ReadFile(root.LogFile())), kUnloadOrder);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.Socket()))) << root.Socket();
    }
}

TEST(ProgramSignals, OutputReaderThatGoesAwayIsNoReasonToDie) {
    // `run --log stdout | head -1`: the reader takes one line and closes the pipe.
    AgentRoot root;
    gardelin::testing::PipeEnds pipeFds;
    ASSERT_TRUE(pipeFds.Open(O_CLOEXEC));
    auto agent = RunAgent(root.Path(), {"run", "--log", "stdout"}, pipeFds[1]);
    pipeFds.Reset(1);
    // A signal that cuts the read short must not close the pipe before the first line: the
    // agent may not yet ignore SIGPIPE then.
    std::string first;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(pipeFds[0], &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || c == '\n') break;
        first.push_back(c);
    }
    pipeFds.Reset(0);
    EXPECT_FALSE(first.empty()) << (agent.Exited() ? "the agent ended" : "the agent runs") << agent.ErrorOutput();

    // Every line after the first is written to a closed pipe; the agent runs on and its log
    // file keeps everything.
    ASSERT_TRUE(testing::Eventually(
        [&] {
            return ReadFile(root.LogFile()).find("Starting Gardelin main execution") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << agent.ErrorOutput();
    ASSERT_TRUE(agent.Running());
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0) << agent.ErrorOutput();
    EXPECT_EQ(UnloadOrder(ReadFile(root.LogFile())), kUnloadOrder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.Socket())));
}

// `stop` exits 0 even when no agent answers; without a log destination the failure line
// went nowhere, so nobody saw that the agent might still be running.
TEST(ProgramStop, FailureLineReachesStandardErrorWithoutLogDestination) {
    AgentRoot root;
    struct Case {
        std::vector<std::string> arguments;
        bool onStderr;
    };
    for (const Case& c : {Case{{"stop"}, true}, Case{{"stop", "--log", "stdout"}, false}}) {
        SCOPED_TRACE(c.arguments.size());
        auto stop = RunAgent(root.Path(), c.arguments);
        EXPECT_EQ(stop.Wait(), 0);
        const std::string line = "Failure sending StopService message. Send status: ";
        EXPECT_EQ(stop.ErrorOutput().find(line) != std::string::npos, c.onStderr) << stop.ErrorOutput();
        if (!c.onStderr) {
            EXPECT_NE(stop.Output().find(line), std::string::npos) << stop.Output();
        }
    }
}

}  // namespace
}  // namespace gardelin
