// The real program on temporary roots: one agent per root, a command pipe that idle
// clients cannot hold, and refusals that say why.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Status.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/ServiceCommsClient.h"
#include "host/tests/AgentProgram.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin {
namespace {

using testing::AgentProgram;

// The first apply does not wait for a management agent that tests never start.
constexpr char kValidPolicy[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n";

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class AgentInstanceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
    }

    void WriteConfig(const std::string& text) {
        testing::WriteFile(root_ + "/opt/Corvane/Gardelin/corvane-gardelin.yaml", text,
                           {.mode = 0600, .makeDirectories = true});
    }
    std::string Out(const std::string& name) const { return root_ + "/" + name + ".out"; }
    std::string SocketDir() const { return root_ + "/run/corvane-gardelin"; }
    std::string PipePath() const { return SocketDir() + "/CorvaneGardelinServiceComms"; }
    std::string LockPath() const { return SocketDir() + "/corvane-gardelin.lock"; }

    testing::TempDir temp_{"instance"};
    std::string root_;
};

// Fault: two agents on one root could both run (the stale-socket probe, unlink and bind
// raced), and stopping either removed the other's socket, leaving an agent that no `stop`
// could reach. Now the second leaves at once, before it has touched anything, and `stop`
// reaches the one that runs.
TEST_F(AgentInstanceProgramTest, OfTwoAgentsStartedTogetherExactlyOneRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
    constexpr int kRounds = 20;
    const std::string base = root_;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round on a root of its own: what one agent leaves behind never decides the
        // next round.
        root_ = base + "/round-" + std::to_string(round);
        std::filesystem::create_directories(root_);
        WriteConfig(kValidPolicy);
        AgentProgram first(root_, {"run", "--log", "stdout"}, Out("first"));
        AgentProgram second(root_, {"run", "--log", "stdout"}, Out("second"));
        ASSERT_TRUE(testing::Eventually([&] { return first.Exited() || second.Exited(); }, testing::kProgramWaitLimit))
            << first.Output() << second.Output();
        const bool firstLost = first.Exited();
        AgentProgram& loser = firstLost ? first : second;
        AgentProgram& winner = firstLost ? second : first;
        ASSERT_EQ(loser.Wait(), 35) << loser.Output();
        EXPECT_TRUE(loser.Contains("Gardelin is already running on this root")) << loser.Output();
        EXPECT_FALSE(loser.Contains("Loading plugin")) << loser.Output();

        ASSERT_TRUE(winner.WaitForOutput("Starting Gardelin main execution")) << winner.Output();
        EXPECT_FALSE(winner.Exited()) << winner.Output();
        AgentProgram stop(root_, {"stop"}, Out("stop"));
        EXPECT_EQ(stop.Wait(), 0);
        EXPECT_EQ(stop.Output(), "");
        ASSERT_EQ(winner.Wait(), 0) << winner.Output();
        EXPECT_TRUE(winner.Contains("Initiated Shutdown")) << winner.Output();
        EXPECT_FALSE(std::filesystem::exists(PipePath()));
        // The lock file stays for the next agent: removing it would let two agents lock two
        // different files of one name.
        struct stat st {};
        ASSERT_EQ(::lstat(LockPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

// Fault: the server read one client at a time for up to 2 seconds each, so one idle client
// delayed every other and 16 filled the backlog: `stop` could not connect and the agent
// kept running.
TEST_F(AgentInstanceProgramTest, IdleClientsDoNotHoldTheCommandPipe) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent serves uid 0 only";
    WriteConfig(kValidPolicy);
    AgentProgram agent(root_, {"run", "--log", "stdout"}, Out("agent"));
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();

    std::vector<Platform::SeqPacketSocket> idle(16);
    for (auto& client : idle) ASSERT_EQ(client.Connect(PipePath(), 1000), 0);
    // A valid request is answered before the server gives up on any idle client (its read
    // deadline): none of them held the pipe. Command 5 has no handler.
    ServiceCommsLib::ClientOptions options;
    options.path = PipePath();
    Status replyStatus = Status::Success;
    std::string replyText = "stale";
    ASSERT_EQ(ServiceCommsLib::SendRequest(10000, 5, "", replyStatus, replyText, options), Status::Success);
    EXPECT_EQ(replyStatus, Status::NotFound);
    EXPECT_EQ(replyText, "");
    for (const auto& client : idle) {
        char byte = 0;
        // Open and silent: no end of stream yet from the server's side.
        EXPECT_EQ(::recv(client.Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "an idle client was dropped first";
        EXPECT_EQ(errno, EAGAIN);
    }

    AgentProgram stop(root_, {"stop"}, Out("stop"));
    EXPECT_EQ(stop.Wait(), 0);
    EXPECT_EQ(stop.Output(), "");
    ASSERT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_TRUE(agent.Contains("Initiated Shutdown")) << agent.Output();
    EXPECT_FALSE(std::filesystem::exists(PipePath()));
}

// Fault: refusals that hid their reason ("Cannot listen on ..." alone). Each untrusted or
// occupied path ends the run with its own exit code and a line that names the reason.
TEST_F(AgentInstanceProgramTest, UnusableLockOrPipePathsAreRefusedWithTheirReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
    struct Case {
        const char* name;
        std::function<void()> plant;
        int exitCode;
        std::string message;
    } cases[] = {
        {"a link at the lock file's path",
         [&] { std::filesystem::create_symlink(root_ + "/Agent.out", LockPath()); }, 29,
         "Cannot take the agent's instance lock " + LockPath() + ": it is a symbolic link"},
        {"a lock file of another user",
         [&] {
             std::ofstream(LockPath()) << "";
             ASSERT_EQ(::chown(LockPath().c_str(), 65534, 65534), 0);
         },
         29, "Cannot take the agent's instance lock " + LockPath() + ": it is owned by another user (uid 65534)"},
        {"a socket directory of another user",
         [&] { ASSERT_EQ(::chown(SocketDir().c_str(), 65534, 65534), 0); }, 29,
         "Cannot take the agent's instance lock " + LockPath() + ": Refusing directory " + SocketDir() +
             ": it is owned by another user (uid 65534)"},
        {"a file at the pipe's path",
         [&] { std::ofstream(PipePath()) << ""; }, 5,
         "Cannot listen on " + PipePath() + ": something other than a socket is at that path"},
    };
    WriteConfig(kValidPolicy);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(SocketDir());
        std::filesystem::create_directories(SocketDir());
        ::chmod(SocketDir().c_str(), 0700);
        c.plant();
        AgentProgram agent(root_, {"run", "--log", "stdout"}, Out("agent"));
        EXPECT_EQ(agent.Wait(), c.exitCode) << agent.Output();
        EXPECT_TRUE(agent.Contains(c.message)) << agent.Output();
    }
    // The planted link's target was never created or changed.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/Agent.out"));
}

// `stop` exits 0 even when no agent answers; without a log destination the failure line
// also goes to standard error, so whoever ran it sees that the agent may still run.
TEST_F(AgentInstanceProgramTest, StopFailureIsSeenWithoutALogDestination) {
    struct Case {
        std::vector<std::string> arguments;
        size_t lines;
    } cases[] = {
        {{"stop"}, 1},
        // Logged to standard error already: not written twice.
        {{"stop", "--log", "stderr"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size());
        AgentProgram stop(root_, c.arguments, Out("stop"));
        EXPECT_EQ(stop.Wait(), 0);
        EXPECT_EQ(Occurrences(stop.Output(), "Failure sending StopService message. Send status: Not found. "
                                             "Command Status: Success"),
                  c.lines)
            << stop.Output();
    }
}

}  // namespace
}  // namespace gardelin
