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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the program under test"
#endif

namespace gardelin {
namespace {

namespace fs = std::filesystem;

// The first apply does not wait for a management agent that tests never start; the file
// handler writes everything the console shows.
constexpr char kPolicyWithLogFile[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n          logging:\n            file: debug\n";

constexpr uid_t kOtherUid = 65534;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program. Standard error goes to a file; standard output to a file too, or
// to the write end of a pipe the test reads (and may close, as `| head -1` does).
class Agent {
public:
    Agent(const std::string& root, std::vector<std::string> arguments, int stdoutFd = -1) : root_(root) {
        std::vector<std::string> environment = {"CORVANE_ROOT=" + root, "PATH=/usr/bin:/bin"};
        arguments.insert(arguments.begin(), GARDELIN_AGENT_PROGRAM);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int out = stdoutFd >= 0
                            ? stdoutFd
                            : ::open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (stdoutFd < 0) ::close(out);
        ::close(err);
    }
    ~Agent() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string Out() const { return ReadText(OutPath()); }
    std::string Err() const { return ReadText(ErrPath()); }
    bool WaitForOutput(const std::string& text) const {
        return testing::Eventually([&] { return Out().find(text) != std::string::npos; },
                                   std::chrono::seconds(30));
    }
    void Signal(int number) {
        if (!Reaped()) ::kill(pid_, number);
    }
    bool Running() { return !Reaped(); }
    // The exit code, 128 + the signal for a death by signal, -1 when it did not end in time.
    int Wait() {
        if (!testing::Eventually([&] { return Reaped(); }, std::chrono::seconds(30))) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    std::string OutPath() const { return root_ + "/agent-" + std::to_string(::getpid()) + ".out"; }
    std::string ErrPath() const { return root_ + "/agent-" + std::to_string(::getpid()) + ".err"; }

    bool Reaped() {
        if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    std::string root_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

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
         [&](const AgentRoot& root) { EXPECT_EQ(ReadText(root.LogFile()), planted); }},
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
             const std::string log = ReadText(root.LogFile());
             EXPECT_EQ(log.rfind("{}\n", 0), 0u);
             EXPECT_NE(log.find("Starting Gardelin main execution"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRoot root;
        c.plant(root);
        if (::testing::Test::HasFatalFailure()) return;
        Agent agent(root.Path(), {"run", "--log", "stdout"});
        // Other parts of the agent that keep files in `state` may refuse to start without it;
        // the log's own refusal comes first either way.
        ASSERT_TRUE(testing::Eventually(
            [&] {
                return agent.Out().find("Starting Gardelin main execution") != std::string::npos ||
                       !agent.Running();
            },
            std::chrono::seconds(30)))
            << agent.Out();
        const bool ran = agent.Running();
        ASSERT_TRUE(ran || c.name == std::string("state is a link")) << agent.Out();
        agent.Signal(SIGTERM);
        const int exitCode = agent.Wait();
        if (ran) {
            EXPECT_EQ(exitCode, 0) << agent.Out();
        }
        const std::string output = agent.Out();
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
        Agent agent(root.Path(), {"run", "--log", "stdout"});
        ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Out();
        agent.Signal(signal);
        ASSERT_EQ(agent.Wait(), 0) << agent.Out();
        const std::string output = agent.Out();
        EXPECT_NE(output.find("Exiting due to signal"), std::string::npos) << output;
        EXPECT_EQ(UnloadOrder(output), kUnloadOrder) << output;
        EXPECT_NE(output.find("Shutdown complete"), std::string::npos) << output;
        // The records queued before the stop reached the log file too.
        EXPECT_EQ(UnloadOrder(ReadText(root.LogFile())), kUnloadOrder);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.Socket()))) << root.Socket();
    }
}

TEST(ProgramSignals, OutputReaderThatGoesAwayIsNoReasonToDie) {
    // `run --log stdout | head -1`: the reader takes one line and closes the pipe.
    AgentRoot root;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    Agent agent(root.Path(), {"run", "--log", "stdout"}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string first;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') first.push_back(c);
    ::close(pipeFds[0]);
    EXPECT_FALSE(first.empty());

    // Every line after the first is written to a closed pipe; the agent runs on and its log
    // file keeps everything.
    ASSERT_TRUE(testing::Eventually(
        [&] {
            return ReadText(root.LogFile()).find("Starting Gardelin main execution") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << agent.Err();
    ASSERT_TRUE(agent.Running());
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0) << agent.Err();
    EXPECT_EQ(UnloadOrder(ReadText(root.LogFile())), kUnloadOrder);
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
        Agent stop(root.Path(), c.arguments);
        EXPECT_EQ(stop.Wait(), 0);
        const std::string line = "Failure sending StopService message. Send status: ";
        EXPECT_EQ(stop.Err().find(line) != std::string::npos, c.onStderr) << stop.Err();
        if (!c.onStderr) {
            EXPECT_NE(stop.Out().find(line), std::string::npos) << stop.Out();
        }
    }
}

}  // namespace
}  // namespace gardelin
