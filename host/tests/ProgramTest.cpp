// The corvane-gardelin program end to end, as an administrator uses it: the real binary
// under a temporary root, its output and exit codes, Ctrl-C, the pipe's stop command and a
// service run against a test notify socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/Main.h"
#include "host/tests/AgentProgram.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

using Clock = std::chrono::steady_clock;

// The first apply does not wait for a management agent that tests never start.
constexpr char kValidPolicy[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n";

using testing::AgentProgram;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
    }

    std::string ConfigPath() const { return root_ + "/opt/Corvane/Gardelin/corvane-gardelin.yaml"; }
    void WriteConfig(const std::string& text) {
        testing::WriteFile(ConfigPath(), text, {.mode = 0600, .makeDirectories = true});
    }
    std::string Out(const char* name) const { return root_ + "/" + name + ".out"; }

    testing::TempDir temp_{"program"};
    std::string root_;
};

TEST_F(ProgramTest, VersionPrintsTheBuildDescription) {
    for (const char* word : {"version", "VERSION"}) {
        AgentProgram program(root_, {word, "--log", "nowhere"}, Out("version"));
        ASSERT_EQ(program.Wait(), 0) << word;
        const std::regex form(
            "version: [0-9]+\\.[0-9]+\\.[0-9]+, compiled: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
            "[0-9]{4}, branch: [^ ,]+, commit: [0-9a-f]{40}\n");
        EXPECT_TRUE(std::regex_match(program.Output(), form)) << program.Output();
    }
}

TEST_F(ProgramTest, VersionIsTheBuildDescriptionThatDocumentsCarry) {
    AgentProgram program(root_, {"version"}, Out("version"));
    ASSERT_EQ(program.Wait(), 0);
    Map document;
    ASSERT_EQ(Kordex::WriteHeader(document, DocumentKind::Metadata), Status::Success);
    std::string original;
    std::string version;
    ASSERT_EQ(Map::GetStringByPath(document, "agent.build.original", &original), Status::Success);
    ASSERT_EQ(Map::GetStringByPath(document, "agent.version", &version), Status::Success);
    EXPECT_EQ(program.Output(), original + "\n");
    EXPECT_EQ(original.rfind("version: " + version + ", compiled: ", 0), 0u) << original;
}

// The order the core unloads the agent's plugins in: policy, the rest by name, logging.
std::vector<std::string> UnloadOrder(const std::string& output) {
    const std::vector<std::string> loaded = {
        "logging",   "documentLogging", "brindlebaseComms", "policy",       "metadata",
        "qa",        "kernel",          "events",           "alerts",       "endUserNotification",
        "fileScore", "ransomware",      "osintegration",    "serviceComms", "agentComms"};
    std::vector<std::string> order;
    const std::regex line("Unloading plugin: ([A-Za-z]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator();
         ++it) {
        const std::string name = (*it)[1];
        if (std::find(loaded.begin(), loaded.end(), name) != loaded.end()) order.push_back(name);
    }
    return order;
}

const std::vector<std::string> kUnloadOrder = {
    "policy",     "agentComms",   "alerts", "brindlebaseComms", "documentLogging", "endUserNotification",
    "events",     "fileScore",    "kernel", "metadata",         "osintegration",   "qa",
    "ransomware", "serviceComms", "logging"};

TEST_F(ProgramTest, ConsoleRunStopsInOrderOnCtrlC) {
    WriteConfig(kValidPolicy);
    // SIGTERM (the system going down under a console run) stops it as Ctrl-C does.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        AgentProgram agent(root_, {"run", "--log", "stdout", "--log-level", "debug"}, Out("agent"));
        ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
        agent.Signal(signal);
        ASSERT_EQ(agent.Wait(), 0) << agent.Output();
        const std::string output = agent.Output();
        EXPECT_NE(output.find("Exiting due to signal"), std::string::npos);
        EXPECT_EQ(UnloadOrder(output), kUnloadOrder) << output;
        EXPECT_NE(output.find("Shutdown complete"), std::string::npos);
    }
}

TEST_F(ProgramTest, LogFileOptionWritesTheRotatingLogFile) {
    // The policy names no log handler: the file comes from the command line alone, and the
    // records logged before the logging plugin started its writer are in it too.
    WriteConfig(kValidPolicy);
    const std::string logPath = root_ + "/opt/Corvane/Gardelin/state/log/gardelin-000000.log";
    const auto logText = [&logPath] { return testing::ReadFile(logPath); };
    AgentProgram agent(root_, {"run", "--LOG", "file", "--log-level", "INFO"}, Out("agent"));
    ASSERT_TRUE(testing::Eventually(
        [&] { return logText().find("Starting Gardelin main execution") != std::string::npos; },
        std::chrono::seconds(30)))
        << agent.Output();
    agent.Signal(SIGINT);
    ASSERT_EQ(agent.Wait(), 0) << agent.Output();

    struct stat info {};
    ASSERT_EQ(::stat(logPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::istringstream lines(logText());
    std::string line;
    std::string all;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        EXPECT_EQ(line.find(R"("level":"debug")"), std::string::npos) << line;
        all += line + "\n";
    }
    EXPECT_NE(all.find("Loading plugin: logging"), std::string::npos) << all;
    EXPECT_NE(all.find("Exiting due to signal"), std::string::npos) << all;
    // Nothing went to the console.
    EXPECT_EQ(agent.Output().find("Starting Gardelin main execution"), std::string::npos) << agent.Output();
}

TEST_F(ProgramTest, StopCommandStopsTheRunningAgent) {
    WriteConfig(kValidPolicy);
    AgentProgram agent(root_, {"run", "--log", "stdout"}, Out("agent"));
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
    AgentProgram stop(root_, {"stop"}, Out("stop"));
    EXPECT_EQ(stop.Wait(), 0) << stop.Output();
    ASSERT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_NE(agent.Output().find("Initiated Shutdown"), std::string::npos) << agent.Output();
    EXPECT_EQ(UnloadOrder(agent.Output()), kUnloadOrder);
}

TEST_F(ProgramTest, RunAppliesThePolicyOnDiskAndWritesTheLogFile) {
    // The file handler at info through the agent-wide key, stdout at debug through the
    // Windows policy's advanced key.
    WriteConfig(std::string(kValidPolicy) +
                "          logging:\n            stdout: debug\n"
                "pellory:\n  agent:\n    logging:\n      level: info\n");
    AgentProgram agent(root_, {"run"}, Out("agent"));
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0) << agent.Output();
    const std::string output = agent.Output();
    // Without artifacts and a management agent the first policy fails and stays in force.
    EXPECT_NE(output.find("Policy action configure_logging: success - Successfully configured logging"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Policy action agent_connectivity: failure - Failed to connect to Agent"),
              std::string::npos);
    EXPECT_NE(output.find("Failed to apply initial policy from on disk configuration "
                          "(Initial Policy Application Failed)"),
              std::string::npos);

    const std::string logPath = root_ + "/opt/Corvane/Gardelin/state/log/gardelin-000000.log";
    struct stat info {};
    ASSERT_EQ(::stat(logPath.c_str(), &info), 0) << output;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(logPath);
    std::string line;
    size_t records = 0;
    bool sawApply = false;
    bool sawDebug = false;
    while (std::getline(file, line)) {
        ++records;
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        if (line.find("Applying policy") != std::string::npos) sawApply = true;
        if (line.find(R"("level":"debug")") != std::string::npos) sawDebug = true;
    }
    EXPECT_GT(records, 0u);
    EXPECT_TRUE(sawApply);
    // The file handler stops at info.
    EXPECT_FALSE(sawDebug);
}

TEST_F(ProgramTest, StopWithoutAgentStillExitsZero) {
    AgentProgram stop(root_, {"stop", "--log", "stderr"}, Out("stop"));
    EXPECT_EQ(stop.Wait(), 0);
    EXPECT_NE(stop.Output().find("Failure sending StopService message"), std::string::npos) << stop.Output();
}

// The service manager's end of the notify protocol: a datagram socket.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : path_(path) {
        fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ =
            fd_.Get() >= 0 && ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    bool bound() const { return bound_; }
    // Reads datagrams until one holds the field; every one read is kept in received.
    bool WaitFor(const std::string& field, int milliseconds = 20000) {
        const auto deadline = Clock::now() + testing::Scaled(std::chrono::milliseconds(milliseconds));
        while (Clock::now() < deadline) {
            if (received.find(field) != std::string::npos) return true;
            pollfd entry{fd_.Get(), POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1) {
                char buffer[4096];
                const ssize_t length = ::recv(fd_.Get(), buffer, sizeof(buffer), 0);
                if (length > 0) received.append(buffer, static_cast<size_t>(length)).append("\n");
            }
        }
        return received.find(field) != std::string::npos;
    }
    std::string received;

private:
    std::string path_;
    Platform::Descriptor fd_;
    bool bound_ = false;
};

TEST_F(ProgramTest, ServiceRunReportsReadyAndStoppingAndStopsOnSigterm) {
    WriteConfig(kValidPolicy);
    const std::string socketPath = root_ + "/notify";
    NotifyListener manager(socketPath);
    ASSERT_TRUE(manager.bound());
    AgentProgram agent(root_, {"run", "--log", "stdout"}, Out("agent"), {.notifySocket = socketPath});
    ASSERT_TRUE(manager.WaitFor("READY=1")) << agent.Output();
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", 2000)) << manager.received;
    EXPECT_TRUE(manager.WaitFor("EXIT_STATUS=0", 2000)) << manager.received;
    EXPECT_EQ(UnloadOrder(agent.Output()), kUnloadOrder);
}

// A relative root does not fail the run with "Config was not specified, or does not exist":
// it is made absolute against the directory the program starts in.
TEST_F(ProgramTest, ARelativeRootIsTakenFromTheStartingDirectory) {
    WriteConfig(kValidPolicy);
    const std::string relative = std::filesystem::relative(root_, std::filesystem::current_path()).string();
    ASSERT_FALSE(relative.empty());
    ASSERT_NE(relative.front(), '/');
    AgentProgram agent(relative, {"run", "--log", "stdout"}, Out("agent"));
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

TEST_F(ProgramTest, ServiceRunThatFailsToStartReportsItsStatusAndExitsZero) {
    const std::string socketPath = root_ + "/notify";
    NotifyListener manager(socketPath);
    ASSERT_TRUE(manager.bound());
    AgentProgram agent(root_, {"run"}, Out("agent"), {.notifySocket = socketPath});
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_TRUE(manager.WaitFor("EXIT_STATUS=-33", 2000)) << manager.received;
    EXPECT_NE(manager.received.find("STOPPING=1"), std::string::npos) << manager.received;
}

struct ExitCase {
    const char* name;
    const char* config;  // null: no configuration file
    std::vector<std::string> arguments;
    int exitCode;
    const char* output;
};

class ProgramExitTest : public ProgramTest {
protected:
    void Check(const std::vector<ExitCase>& cases) {
        for (const ExitCase& c : cases) {
            std::filesystem::remove_all(root_ + "/opt");
            if (c.config != nullptr) WriteConfig(c.config);
            AgentProgram program(root_, c.arguments, Out("case"));
            EXPECT_EQ(program.Wait(), c.exitCode) << c.name << "\n" << program.Output();
            EXPECT_NE(program.Output().find(c.output), std::string::npos) << c.name << "\n"
                                                                          << program.Output();
        }
    }
};

TEST_F(ProgramExitTest, ConfigurationThatCannotRun) {
    Check({
        {"missing configuration",
         nullptr,
         {"run", "--log", "stderr"},
         33,
         "Config was not specified, or does not exist"},
        {"invalid YAML",
         "inputs: [unclosed\n  - : :\n",
         {"run", "--log", "stderr"},
         33,
         "Failed to parse configuration file"},
        {"YAML that is no mapping",
         "- just\n- a list\n",
         {"run", "--log", "stderr"},
         33,
         "Failed to parse configuration file"},
    });
}

TEST_F(ProgramExitTest, CommandLineErrors) {
    Check({
        {"unknown command", kValidPolicy, {"launch"}, 3, "Error: Unknown command: launch"},
        {"no command", kValidPolicy, {}, 3, "Error: Invalid command line"},
        // Every command-line mistake ends with what the program takes.
        {"no command: usage", kValidPolicy, {}, 3, "\nUsage: corvane-gardelin version|run|stop"},
        {"help", kValidPolicy, {"help"}, 3, "Error: Unknown command: help\nUsage: corvane-gardelin "},
        {"-h", kValidPolicy, {"-h"}, 3, "Error: Unknown command: -h\nUsage: corvane-gardelin "},
        {"unknown run option",
         kValidPolicy,
         {"run", "--now"},
         3,
         "Error: Unknown option for run command: --now"},
        {"missing log level", kValidPolicy, {"run", "--log-level"}, 3, "Error: Missing log level"},
        {"-l in capitals is no log option",
         kValidPolicy,
         {"stop", "-L", "stdout"},
         3,
         "Error: Unknown option for stop command: -L"},
        {"install without resources", kValidPolicy, {"install"}, 3, "Error: --resources argument is missing"},
    });
}

TEST_F(ProgramExitTest, CommandsThatAnswerWithoutRunningTheAgent) {
    Check({
        // A Security Center verb anywhere is only forwarded; nothing is installed.
        {"registration verb",
         kValidPolicy,
         {"install", "/enable"},
         0,
         "Antivirus registration update failed"},
        {"popup without its arguments", kValidPolicy, {"popup", "a", "b"}, 2, ""},
        // A log option that names nothing is reported and the command still runs.
        {"invalid log destination",
         kValidPolicy,
         {"stop", "--log", "nowhere"},
         0,
         "Error: Invalid log destination: nowhere"},
        {"invalid log level",
         kValidPolicy,
         {"stop", "--log", "stderr", "--log-level", "verbose"},
         0,
         "Error: Invalid log level: verbose"},
        // Nothing is installed under the test's root: there is no installed program to ask.
        {"verify without an installation", kValidPolicy, {"verify"}, 1, ""},
    });
}

TEST(ProgramExitCode, IsTheNegatedStatusClampedIntoOneTo255) {
    EXPECT_EQ(Main::ExitCode(Status::Success), 0);
    EXPECT_EQ(Main::ExitCode(Status::InvalidInput), 3);
    EXPECT_EQ(Main::ExitCode(Status::RestartRequired), 209);
    EXPECT_EQ(Main::ExitCode(Status(-255)), 255);
    // A negation that is a multiple of 256 would read as success.
    EXPECT_EQ(Main::ExitCode(Status(-256)), 255);
    EXPECT_EQ(Main::ExitCode(Status(-1000)), 255);
    EXPECT_EQ(Main::ExitCode(Status(7)), 1);
}

TEST_F(ProgramTest, NonAdministratorIsRefused) {
    WriteConfig(kValidPolicy);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    if (::access(GARDELIN_AGENT_PROGRAM, X_OK) != 0) GTEST_SKIP();
    AgentProgram program(root_, {"run"}, Out("nobody"), {.uid = 65534});
    const int code = program.Wait();
    if (code == 127) GTEST_SKIP() << "the program is not reachable by an unprivileged user here";
    EXPECT_EQ(code, 108) << program.Output();
    EXPECT_NE(program.Output().find("Error: This program must be run as Administrator"), std::string::npos)
        << program.Output();
}

}  // namespace
}  // namespace gardelin
