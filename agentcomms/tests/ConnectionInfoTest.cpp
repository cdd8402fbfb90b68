// The first stage of the management-agent link against real listeners on 127.0.0.1: the
// owner checks, the read of the connection information in its many shapes, and the schema's
// decoding rules that the read relies on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agentcomms/AgentComms.h"
#include "agentcomms/AgentConnectionInfo.h"
#include "agentcomms/SocketPeer.h"
#include "corvane-agent-client.pb.h"
#include "foundation/ProcessInfo.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"
#include "tests/peers/ManagementAgentPeer.h"

namespace gardelin {
namespace {

using testing::ConnInfoWriter;
using testing::LogCapture;
using Piece = ConnInfoWriter::Piece;
using Ending = ConnInfoWriter::Ending;

constexpr uint32_t kStepMs = 40;

AgentConnectionInfo::FetchOptions ShortSteps() {
    AgentConnectionInfo::FetchOptions options;
    options.stepMs = kStepMs;
    return options;
}

// For stages that end with what the peer sends, not with the passes running out. Short
// passes (five of 40 ms) raced the writer's thread: on a loaded machine its message came
// after the last pass, and the stage ended with "Invalid format". Here only a broken build
// sees the passes end, and a set wake-up signal skips the waits before each validation try.
AgentConnectionInfo::FetchOptions AmpleSteps() {
    static Signal awake;
    awake.Set();
    AgentConnectionInfo::FetchOptions options;
    options.stepMs = 6000;
    options.wake = &awake;
    return options;
}

proto::ConnInfo FullInfo() {
    proto::ConnInfo info;
    info.set_addr("127.0.0.1:4443");
    info.set_server_name("localhost");
    info.set_token("secret-token");
    info.set_ca_cert("-----BEGIN CERTIFICATE-----\nca\n-----END CERTIFICATE-----\n");
    info.set_peer_cert("-----BEGIN CERTIFICATE-----\npeer\n-----END CERTIFICATE-----\n");
    info.set_peer_key("-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n");
    return info;
}

// The process ids the agent-process callbacks were given.
std::vector<uint32_t>& SeenPids() {
    static std::vector<uint32_t> seen;
    return seen;
}
void RecordPid(uint32_t pid) {
    SeenPids().push_back(pid);
}

class ConnectionInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        SeenPids().clear();
        ASSERT_EQ(AgentComms::RegisterAgentProcessCallback("test", RecordPid), 0);
    }
    void TearDown() override { AgentComms::UnregisterAgentProcessCallback("test"); }
};

TEST_F(ConnectionInfoTest, WholeMessageFromPrivilegedListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "the listener must be privileged";
    ConnInfoWriter writer;
    ASSERT_TRUE(writer.Start());
    const proto::ConnInfo sent = FullInfo();
    writer.ScriptWhole(sent.SerializeAsString());
    LogCapture log;

    proto::ConnInfo received;
    ASSERT_EQ(AgentConnectionInfo::Fetch(writer.Port(), &received, AmpleSteps()), 0);
    EXPECT_EQ(received.SerializeAsString(), sent.SerializeAsString());
    EXPECT_TRUE(log.Contains("Validated agent is root/admin"));
    EXPECT_TRUE(log.Contains("Established stage 1 connection to agent"));
    // The owner of the connection is the agent process, and the callbacks learn it.
    EXPECT_EQ(AgentComms::AgentProcessId(), static_cast<int32_t>(::getpid()));
    EXPECT_EQ(SeenPids(), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
    // Secrets never reach the log.
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find("secret-token"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
    }
}

TEST_F(ConnectionInfoTest, MessageInPiecesWaitsForEveryField) {
    if (::geteuid() != 0) GTEST_SKIP() << "the listener must be privileged";
    // Cut right after the token: the first piece parses on its own, as a message without
    // certificates; the stage must wait for the rest.
    const std::string bytes = FullInfo().SerializeAsString();
    proto::ConnInfo head;
    head.set_addr(FullInfo().addr());
    head.set_server_name(FullInfo().server_name());
    head.set_token(FullInfo().token());
    const size_t cut = head.ByteSizeLong();
    ConnInfoWriter writer;
    ASSERT_TRUE(writer.Start());
    writer.Script({Piece{std::chrono::milliseconds(0), bytes.substr(0, cut)},
                   Piece{std::chrono::milliseconds(2 * kStepMs), bytes.substr(cut)}});

    proto::ConnInfo received;
    ASSERT_EQ(AgentConnectionInfo::Fetch(writer.Port(), &received, AmpleSteps()), 0);
    EXPECT_EQ(received.peer_key(), FullInfo().peer_key());
    EXPECT_TRUE(AgentConnectionInfo::HasAllFields(received));
}

TEST_F(ConnectionInfoTest, MessagesThatNeverCompleteAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the listener must be privileged";
    proto::ConnInfo oversized = FullInfo();
    oversized.set_ca_cert(std::string(AgentConnectionInfo::kMaxBytes + 100, 'c'));
    proto::ConnInfo partial;
    partial.set_addr("127.0.0.1:1");
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        Ending ending;
        Status expected;
    };
    const Case cases[] = {
        {"silent", {}, Ending::Hold, Status::InvalidFormat},
        {"over 1 MiB",
         {Piece{std::chrono::milliseconds(0), oversized.SerializeAsString()}},
         Ending::Hold,
         Status::InvalidFormat},
        {"cut inside a field, then ended",
         {Piece{std::chrono::milliseconds(0), FullInfo().SerializeAsString().substr(0, 20)}},
         Ending::HalfClose,
         Status::InvalidFormat},
        // A partial message still open when the passes end is not taken.
        {"partial, left open",
         {Piece{std::chrono::milliseconds(0), partial.SerializeAsString()}},
         Ending::Hold,
         Status::InvalidFormat},
    };
    for (const Case& c : cases) {
        ConnInfoWriter writer;
        ASSERT_TRUE(writer.Start()) << c.name;
        writer.Script(c.pieces, c.ending);
        proto::ConnInfo received;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(AgentConnectionInfo::Fetch(writer.Port(), &received, ShortSteps()), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    }
}

TEST_F(ConnectionInfoTest, PartialMessageIsTakenOnceThePeerEndsItsWriting) {
    if (::geteuid() != 0) GTEST_SKIP() << "the listener must be privileged";
    proto::ConnInfo partial;
    partial.set_addr("127.0.0.1:1");
    ConnInfoWriter writer;
    ASSERT_TRUE(writer.Start());
    writer.Script({Piece{std::chrono::milliseconds(0), partial.SerializeAsString()}}, Ending::HalfClose);
    proto::ConnInfo received;
    // The end of the message is the end of the peer's writing; its end stays held for the check.
    ASSERT_EQ(AgentConnectionInfo::Fetch(writer.Port(), &received, AmpleSteps()), 0);
    EXPECT_EQ(received.addr(), "127.0.0.1:1");
    EXPECT_FALSE(AgentConnectionInfo::HasAllFields(received));
}

// Any local user could once hand the agent its policy: as nobody, bind the port, fork, and exec
// a setuid-root program that inherits the listener while the child accepts, writes its own
// connection information and closes at once. The owner check took the lowest pid holding the
// listener, counted a process privileged by its effective uid or a permitted capability, and,
// the accepted end gone, let the listener vouch for the connection. Only a socket that is
// root's, held only by processes root by every uid, and still seen after the message is read
// is trusted.
TEST_F(ConnectionInfoTest, OnlyAServerEndHeldByRootIsTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "making listeners of other users needs root";
    using Holder = testing::UnprivilegedListener::Holder;
    const std::string message = FullInfo().SerializeAsString();
    struct Case {
        const char* name;
        std::optional<Holder> hostile;  // none: root's own writer
        Ending ending;
        Status expected;
    };
    const Case cases[] = {
        {"unprivileged listener", Holder::Nobody, Ending::Hold, Status::NotRoot},
        {"setuid-root shape (real uid nobody)", Holder::SetuidRoot, Ending::Hold, Status::NotRoot},
        {"effective uid nobody", Holder::EffectiveNobody, Ending::Hold, Status::NotRoot},
        {"listener inherited by a setuid-root program", Holder::InheritedBySetuidRoot, Ending::Close,
         Status::NotRoot},
        {"root's server end closed at once", std::nullopt, Ending::Close, Status::NotRoot},
        {"root's peer", std::nullopt, Ending::Hold, Status::Success},
    };
    for (const Case& c : cases) {
        SeenPids().clear();
        ConnInfoWriter writer;
        testing::UnprivilegedListener listener;
        uint16_t port = 0;
        if (c.hostile) {
            ASSERT_TRUE(listener.Start(*c.hostile, message)) << c.name;
            port = listener.Port();
        } else {
            ASSERT_TRUE(writer.Start()) << c.name;
            writer.Script({Piece{std::chrono::milliseconds(0), message}}, c.ending);
            port = writer.Port();
        }
        proto::ConnInfo received;
        EXPECT_EQ(AgentConnectionInfo::Fetch(port, &received, AmpleSteps()), c.expected) << c.name;
        if (c.expected == Status::Success) {
            EXPECT_EQ(received.token(), FullInfo().token()) << c.name;
            EXPECT_EQ(SeenPids(), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())}) << c.name;
        } else {
            EXPECT_FALSE(AgentConnectionInfo::HasAllFields(received)) << c.name;
            EXPECT_TRUE(SeenPids().empty()) << c.name;
        }
    }
}

TEST_F(ConnectionInfoTest, ListenerThatCannotBeValidated) {
    // A port nobody listens on: a listener made and closed again.
    uint16_t freePort = 0;
    {
        ConnInfoWriter probe;
        ASSERT_TRUE(probe.Start());
        freePort = probe.Port();
    }
    testing::UnprivilegedListener unprivileged;
    const bool haveUnprivileged = unprivileged.Start(testing::UnprivilegedListener::Holder::Nobody,
                                                     FullInfo().SerializeAsString());
    struct Case {
        const char* name;
        uint16_t port;
        const char* message;
    };
    std::vector<Case> cases = {
        {"nothing listening", freePort,
         "Failed to find connection to validate. Is Agent listening on 127.0.0.1:6788?"},
    };
    if (haveUnprivileged)
        cases.push_back({"unprivileged owner", unprivileged.Port(),
                         "Failed to validate connection. Is Agent running as root/admin?"});
    for (const Case& c : cases) {
        SeenPids().clear();
        const int32_t pidBefore = AgentComms::AgentProcessId();
        LogCapture log;
        proto::ConnInfo received;
        EXPECT_EQ(AgentConnectionInfo::Fetch(c.port, &received, ShortSteps()), Status::NotRoot) << c.name;
        EXPECT_EQ(log.Count(c.message), AgentConnectionInfo::kValidationTries) << c.name;
        EXPECT_TRUE(log.Contains("Agent process is not root/admin or validation failed, disconnecting"))
            << c.name;
        EXPECT_FALSE(log.Contains("Established stage 1 connection")) << c.name;
        EXPECT_EQ(AgentComms::AgentProcessId(), pidBefore) << c.name;
        EXPECT_TRUE(SeenPids().empty()) << c.name;
    }
}

TEST_F(ConnectionInfoTest, StopEndsTheStage) {
    std::atomic<bool> stop{true};
    AgentConnectionInfo::FetchOptions options = ShortSteps();
    options.stopping = [&stop] { return stop.load(); };
    LogCapture log;
    proto::ConnInfo received;
    EXPECT_EQ(AgentConnectionInfo::Fetch(1, &received, options), Status::NotRoot);
    EXPECT_TRUE(log.Contains("Aborting due to shutdown"));
}

// A connection of this process to 127.0.0.1:port.
int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

// The holder of the server end of a connection, as the owner check on the connection made
// sees it.
TEST(SocketPeerTest, FindsWhoHoldsTheServerEnd) {
    ConnInfoWriter writer;
    ASSERT_TRUE(writer.Start());
    Platform::Descriptor own(ConnectLoopback(writer.Port()));
    uint32_t pid = 0;
    EXPECT_TRUE(testing::Eventually([&] { return SocketPeer::FindServerOwner(own.Get(), &pid) == 0; }));
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    own.Reset();

    testing::UnprivilegedListener unprivileged;
    if (!unprivileged.Start()) GTEST_SKIP() << "needs root to make an unprivileged listener";
    Platform::Descriptor other(ConnectLoopback(unprivileged.Port()));
    EXPECT_TRUE(testing::Eventually([&] { return SocketPeer::FindServerOwner(other.Get(), &pid) == 0; }));
    EXPECT_EQ(pid, static_cast<uint32_t>(unprivileged.Pid()));
    EXPECT_FALSE(Processes::IsPrivilegedProcess(pid));
    other.Reset();
    EXPECT_EQ(SocketPeer::FindServerOwner(-1, &pid), Status::InvalidParameter);
}

// The gRPC channel is a connection of its own to the address the connection information
// names: a process that took that port first must not be handed the agent's streams.
TEST(SocketPeerTest, ChannelServerMustBeRootsOnEveryConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another user needs root";
    ConnInfoWriter root;
    ASSERT_TRUE(root.Start());
    testing::UnprivilegedListener nobody;
    ASSERT_TRUE(nobody.Start());
    const Platform::Descriptor toRoot(ConnectLoopback(root.Port()));
    const Platform::Descriptor toNobody(ConnectLoopback(nobody.Port()));
    const std::string rootTarget = "127.0.0.1:" + std::to_string(root.Port());
    // Accepted by then: the root writer's end is held once its client count moves.
    ASSERT_TRUE(testing::Eventually([&] { return root.Accepted() == 1; }));
    struct Case {
        std::string target;
        Status expected;
    };
    const Case cases[] = {
        {rootTarget, Status::Success},
        {"ipv4:" + rootTarget, Status::Success},
        {"localhost:" + std::to_string(root.Port()), Status::Success},
        {"127.0.0.1:" + std::to_string(nobody.Port()), Status::NotRoot},
        {"127.0.0.1:1", Status::NotRoot},  // no connection of ours there
        {"[::1]:443", Status::NotRoot},    // not a form that can be checked
        {"unix:/run/agent.sock", Status::NotRoot},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(testing::Eventually([&] { return SocketPeer::CheckChannelServer(c.target) == c.expected; }))
            << c.target;
    }
}

// What the read judges from the bytes received so far.
TEST(ConnInfoJudgeTest, DecidesWhenReadingEnds) {
    const std::string whole = FullInfo().SerializeAsString();
    proto::ConnInfo head;
    head.set_addr(FullInfo().addr());
    const std::string betweenFields = head.SerializeAsString();
    const std::string insideField = whole.substr(0, betweenFields.size() + 3);
    // A string field of invalid UTF-8, built by hand: field 1, length 2, bytes C3 28.
    const std::string invalidUtf8("\x0a\x02\xc3\x28", 4);
    struct Case {
        const char* name;
        std::string bytes;
        bool peerClosed;
        bool final;
        bool done;
        Status status;
    };
    const Case cases[] = {
        {"whole message, open", whole, false, false, true, Status::Success},
        {"nothing yet", "", false, false, false, Status::InvalidFormat},
        {"nothing, closed", "", true, false, true, Status::InvalidFormat},
        {"between fields, open", betweenFields, false, false, false, Status::InvalidFormat},
        {"between fields, closed", betweenFields, true, false, true, Status::Success},
        {"between fields, passes over", betweenFields, false, true, true, Status::InvalidFormat},
        {"inside a field, open", insideField, false, false, false, Status::InvalidFormat},
        {"inside a field, closed", insideField, true, false, true, Status::InvalidFormat},
        {"invalid UTF-8, closed", invalidUtf8, true, false, true, Status::InvalidFormat},
    };
    for (const Case& c : cases) {
        proto::ConnInfo out;
        bool done = !c.done;
        EXPECT_EQ(AgentConnectionInfo::JudgeReceived(c.bytes, c.peerClosed, c.final, &out, &done), c.status)
            << c.name;
        EXPECT_EQ(done, c.done) << c.name;
    }
}

TEST(AgentSchemaTest, DecodingRules) {
    // An empty StateExpected: RUNNING, index 0, no configuration.
    proto::StateExpected expected;
    expected.set_state(proto::StateExpected::STOPPING);
    ASSERT_TRUE(expected.ParseFromString(""));
    EXPECT_EQ(expected.state(), proto::StateExpected::RUNNING);
    EXPECT_EQ(expected.config_state_idx(), 0u);
    EXPECT_TRUE(expected.config().empty());

    // A ConnInfo cut between fields decodes with the rest empty; cut inside a field it does not.
    const std::string whole = FullInfo().SerializeAsString();
    proto::ConnInfo head;
    head.set_addr(FullInfo().addr());
    head.set_server_name(FullInfo().server_name());
    proto::ConnInfo decoded;
    ASSERT_TRUE(decoded.ParseFromString(whole.substr(0, head.ByteSizeLong())));
    EXPECT_EQ(decoded.server_name(), "localhost");
    EXPECT_TRUE(decoded.token().empty());
    EXPECT_FALSE(decoded.ParseFromString(whole.substr(0, head.ByteSizeLong() + 2)));

    // Invalid UTF-8 in a string field does not decode; the same bytes in a bytes field do.
    EXPECT_FALSE(decoded.ParseFromString(std::string("\x1a\x02\xc3\x28", 4)));  // token
    EXPECT_TRUE(decoded.ParseFromString(std::string("\x22\x02\xc3\x28", 4)));   // ca_cert

    // The method names the peer serves.
    EXPECT_STREQ(proto::CorvaneAgent::service_full_name(), "proto.CorvaneAgent");
    EXPECT_EQ(proto::StateObserved::Status_descriptor()->full_name(), "proto.StateObserved.Status");
}

}  // namespace
}  // namespace gardelin
