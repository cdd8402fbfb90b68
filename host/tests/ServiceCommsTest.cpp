#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/testing/LogCapture.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin {
namespace {

using Clock = std::chrono::steady_clock;

// The server logs a refusal after it dropped the client: give it a moment.
bool Logged(const testing::LogCapture& log, const char* text) {
    for (int i = 0; i < 200 && !log.Contains(text); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return log.Contains(text);
}

// A real server on the pipe under a temporary root, serving the test's own user (the agent
// serves uid 0 only).
class ServiceCommsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cg-servicecomms-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        Platform::SetRoot(root_);
        options_.requiredUid = ::geteuid();
        options_.readDeadlineMs = 300;
        client_.requiredUid = ::geteuid();
    }
    void TearDown() override {
        server_.Stop();
        Platform::SetRoot("");
        std::filesystem::remove_all(root_);
    }

    void StartServer() {
        ASSERT_EQ(server_.RegisterHandler(ServiceCommsLib::kStopService,
                                          [this](const std::string&, std::string& reply) {
                                              ++stops_;
                                              reply.clear();
                                              return Status(Status::Success);
                                          }),
                  Status::Success);
        ASSERT_EQ(server_.RegisterHandler(ServiceCommsLib::kRequestMemoryDump,
                                          [](const std::string& payload, std::string& reply) {
                                              reply = "dump:" + payload;
                                              return Status(Status::IoError);
                                          }),
                  Status::Success);
        ASSERT_EQ(server_.Start(options_), Status::Success);
    }

    Status Send(int32_t command, const std::string& payload, Status& replyStatus, std::string& reply,
                uint32_t timeoutMs = 3000) {
        return ServiceCommsLib::SendRequest(timeoutMs, command, payload, replyStatus, reply, client_);
    }

    // A raw client that connects (and sends what the test wants).
    Platform::SeqPacketSocket RawClient() {
        Platform::SeqPacketSocket socket;
        EXPECT_EQ(socket.Connect(ServiceCommsLib::PipePath(), 1000), 0);
        return socket;
    }

    std::string root_;
    ServiceComms::Options options_;
    ServiceCommsLib::ClientOptions client_;
    ServiceComms server_;
    std::atomic<int> stops_{0};
};

TEST_F(ServiceCommsTest, RequestsAreAnsweredByTheirHandlers) {
    StartServer();
    struct stat st {};
    ASSERT_EQ(::stat(ServiceCommsLib::PipePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Status replyStatus = -1;
    std::string reply = "stale";
    ASSERT_EQ(Send(ServiceCommsLib::kStopService, "", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::Success);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(stops_.load(), 1);

    ASSERT_EQ(Send(ServiceCommsLib::kRequestMemoryDump, "compress", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::IoError);
    EXPECT_EQ(reply, "dump:compress");

    // Command 5 never has a handler, command 2 has none registered here.
    for (int32_t command : {2, 5}) {
        ASSERT_EQ(Send(command, "", replyStatus, reply), Status::Success);
        EXPECT_EQ(replyStatus, Status::NotFound) << command;
        EXPECT_EQ(reply, "");
    }

    // The largest payload and reply pass whole.
    std::string big(ServiceCommsLib::kMaxPayload - 5, 'x');
    ASSERT_EQ(Send(ServiceCommsLib::kRequestMemoryDump, big, replyStatus, reply), Status::Success);
    EXPECT_EQ(reply, "dump:" + big);
}

TEST_F(ServiceCommsTest, ClientRefusesBeforeConnecting) {
    Status replyStatus = 0;
    std::string reply;
    // Nobody listens yet.
    EXPECT_EQ(Send(4, "", replyStatus, reply), Status::NotFound);
    StartServer();
    EXPECT_EQ(Send(4, std::string(65536, 'x'), replyStatus, reply), Status::TooBig);
    EXPECT_EQ(Send(6, "", replyStatus, reply), Status::InvalidCommand);
    EXPECT_EQ(stops_.load(), 0);
}

TEST_F(ServiceCommsTest, MalformedRequestsGetNoReplyAndTheServerGoesOn) {
    StartServer();
    testing::LogCapture log;
    struct Case {
        const char* name;
        std::string message;
        const char* logged;
    } cases[] = {
        {"version 2", std::string("\x02\x00\x00\x04", 4), "Version: 0x02, Command: 4"},
        {"command 0", std::string("\x01\x00\x00\x00", 4), "Command: 0"},
        {"command 6", std::string("\x01\x00\x00\x06", 4), "Command: 6"},
        {"short header", std::string("\x01\x00", 2), "Read: 2/4 bytes"},
        {"10 bytes announced, 9 sent", std::string("\x01\x0a\x00\x03", 4) + std::string(9, 'p'),
         "Bad format for ServiceComms message"},
        {"padded", std::string("\x01\x01\x00\x03", 4) + std::string(2, 'p'),
         "Bad format for ServiceComms message"},
        {"oversize", std::string("\x01\xff\xff\x03", 4) + std::string(65536, 'p'), "(Last Error: 234)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        Platform::SeqPacketSocket socket = RawClient();
        ASSERT_EQ(socket.Send(c.message.data(), c.message.size(), 1000), 0);
        char buffer[16];
        size_t got = 0;
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), got, 2000), ENOTCONN);
        EXPECT_TRUE(Logged(log, c.logged));
    }
    Status replyStatus = -1;
    std::string reply;
    ASSERT_EQ(Send(4, "", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::Success);
}

TEST_F(ServiceCommsTest, SilentClientDoesNotHoldTheServer) {
    StartServer();
    testing::LogCapture log;
    Platform::SeqPacketSocket silent = RawClient();
    Status replyStatus = -1;
    std::string reply;
    const auto start = Clock::now();
    ASSERT_EQ(Send(4, "", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::Success);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(Logged(log, "ServiceComms client sent no request in time"));
    // The silent client was dropped without a reply.
    char buffer[16];
    size_t got = 0;
    EXPECT_EQ(silent.Receive(buffer, sizeof(buffer), got, 1000), ENOTCONN);
}

TEST_F(ServiceCommsTest, StopEndsTheWaitForASilentClient) {
    options_.readDeadlineMs = 60000;
    StartServer();
    Platform::SeqPacketSocket silent = RawClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server take it
    const auto start = Clock::now();
    server_.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_FALSE(server_.IsRunning());
    // Stop cleared the handlers and removed the socket.
    EXPECT_EQ(server_.UnregisterHandler(4), Status::NotFound);
    EXPECT_NE(::access(ServiceCommsLib::PipePath().c_str(), F_OK), 0);
}

TEST_F(ServiceCommsTest, PeersOfAnotherUserAreRefusedOnBothSides) {
    testing::LogCapture log;
    options_.requiredUid = ::geteuid() + 1;
    StartServer();
    Status replyStatus = -1;
    std::string reply;
    // The server drops a client that is not the required user, without a reply.
    EXPECT_EQ(Send(4, "", replyStatus, reply), Status::ExternalFailure);
    EXPECT_EQ(stops_.load(), 0);
    EXPECT_TRUE(Logged(log, "ServiceComms refused a client run as uid"));
    // A client talks only to a server of the required user.
    client_.requiredUid = ::geteuid() + 1;
    EXPECT_EQ(Send(4, "", replyStatus, reply), Status::Denied);
    EXPECT_EQ(stops_.load(), 0);
}

TEST_F(ServiceCommsTest, DispatchThreadsAreBounded) {
    options_.maxDispatchThreads = 1;
    Signal release;
    std::atomic<bool> entered{false};
    ASSERT_EQ(server_.RegisterHandler(1,
                                      [&](const std::string&, std::string&) {
                                          entered = true;
                                          release.Wait(5000);
                                          return Status(Status::Success);
                                      }),
              Status::Success);
    StartServer();
    Status firstStatus = -1;
    std::string firstReply;
    std::thread first([&] { EXPECT_EQ(Send(1, "", firstStatus, firstReply), Status::Success); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    Status replyStatus = -1;
    std::string reply;
    ASSERT_EQ(Send(4, "", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::ThreadCreateFailed);
    EXPECT_EQ(stops_.load(), 0);

    release.Set();
    first.join();
    EXPECT_EQ(firstStatus, Status::Success);
    // Once the busy thread has ended and is reaped, requests are served again.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Send(4, "", replyStatus, reply), Status::Success);
        if (replyStatus != Status::ThreadCreateFailed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(replyStatus, Status::Success);
    server_.Stop();
}

TEST_F(ServiceCommsTest, ConcurrentClientsAreAllServed) {
    StartServer();
    constexpr int kClients = 8;
    constexpr int kRequests = 10;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int j = 0; j < kRequests; ++j) {
                Status replyStatus = -1;
                std::string reply;
                const std::string payload = std::to_string(i) + "/" + std::to_string(j);
                if (Send(ServiceCommsLib::kRequestMemoryDump, payload, replyStatus, reply) ==
                        Status::Success &&
                    replyStatus == Status::IoError && reply == "dump:" + payload) {
                    ++answered;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
}

TEST_F(ServiceCommsTest, ClientGivesUpAtItsTimeOut) {
    Signal release;
    ASSERT_EQ(server_.RegisterHandler(1,
                                      [&](const std::string&, std::string&) {
                                          release.Wait(5000);
                                          return Status(Status::Success);
                                      }),
              Status::Success);
    StartServer();
    Status replyStatus = -1;
    std::string reply;
    const auto start = Clock::now();
    EXPECT_EQ(Send(1, "", replyStatus, reply, 200), Status::Timeout);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    release.Set();
    // The handler's dispatch thread ends before the signal it waits on goes away.
    server_.Stop();
}

TEST_F(ServiceCommsTest, HandlerRegistration) {
    auto handler = [](const std::string&, std::string&) { return Status(Status::Success); };
    EXPECT_EQ(server_.RegisterHandler(3, handler), Status::Success);
    EXPECT_EQ(server_.RegisterHandler(3, handler), Status::AlreadyExists);
    EXPECT_EQ(server_.RegisterHandler(2, nullptr), Status::InvalidInput);
    EXPECT_EQ(server_.UnregisterHandler(3), Status::Success);
    EXPECT_EQ(server_.UnregisterHandler(3), Status::NotFound);
    EXPECT_STREQ(ServiceComms::PluginName(), "serviceComms");
    EXPECT_EQ(ServiceComms::PluginInit(nullptr, nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
