#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/ThreadRegistry.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/ThreadState.h"
#include "foundation/testing/Wait.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin {
namespace {

using gardelin::testing::OpenDescriptors;

using Clock = std::chrono::steady_clock;

// The server logs a refusal after it dropped the client: wait for the line.
bool Logged(const testing::LogCapture& log, const char* text) {
    return testing::Eventually([&] { return log.Contains(text); });
}

// The kernel id of the live registered thread with this name, or 0.
pid_t ThreadNamed(const std::string& name) {
    ThreadsSnapshot snapshot;
    if (ThreadRegistry::Snapshot(&snapshot) != Status::Success) return 0;
    for (const auto& row : snapshot.threads) {
        if (row->name == name) return static_cast<pid_t>(row->threadId);
    }
    return 0;
}

// A real server on the pipe under a temporary root, serving the test's own user (the agent
// serves uid 0 only).
class ServiceCommsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        options_.requiredUid = ::geteuid();
        options_.readDeadlineMs = 300;
        client_.requiredUid = ::geteuid();
    }
    void TearDown() override {
        server_.Stop();
        Platform::SetRoot("");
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

    testing::TempDir temp_{"servicecomms"};
    std::string root_;
    ServiceComms::Options options_;
    ServiceCommsLib::ClientOptions client_;
    ServiceComms server_;
    Platform::SeqPacketSocket blocker_;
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

// Fault: the server read one client at a time, each for up to the whole request deadline,
// so every idle client delayed all others by 2 seconds and 16 of them filled the backlog
// until no `stop` could connect. Now all clients are read together, each with its own
// deadline: a request is answered at once however many idle clients are connected.
TEST_F(ServiceCommsTest, IdleClientsDoNotDelayOthers) {
    options_.readDeadlineMs = 60000;
    StartServer();
    testing::LogCapture log;
    std::vector<Platform::SeqPacketSocket> idle;
    for (int i = 0; i < 16; ++i) idle.push_back(RawClient());
    for (int round = 0; round < 3; ++round) {
        Status replyStatus = -1;
        std::string reply;
        const auto start = Clock::now();
        ASSERT_EQ(Send(4, "", replyStatus, reply, 1000), Status::Success) << round;
        EXPECT_EQ(replyStatus, Status::Success);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(stops_.load(), 3);
    // Nobody was dropped for them: the idle clients are all still connected.
    EXPECT_FALSE(log.Contains("no request in time"));
    EXPECT_FALSE(log.Contains("too many idle clients"));
    for (auto& client : idle) {
        char buffer[16];
        size_t got = 0;
        EXPECT_EQ(client.Receive(buffer, sizeof(buffer), got, 0), ETIMEDOUT);
    }
}

TEST_F(ServiceCommsTest, TheOldestIdleClientMakesRoomWhenTooManyWait) {
    options_.readDeadlineMs = 60000;
    options_.maxPendingConnections = 4;
    StartServer();
    testing::LogCapture log;
    std::vector<Platform::SeqPacketSocket> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(RawClient());
    ASSERT_TRUE(testing::Eventually([&] { return log.Count("too many idle clients, dropping the oldest") == 2; }));
    char buffer[16];
    size_t got = 0;
    // The two oldest were dropped without a reply; the four newest still wait.
    for (size_t i = 0; i < idle.size(); ++i) {
        EXPECT_EQ(idle[i].Receive(buffer, sizeof(buffer), got, i < 2 ? 2000 : 0), i < 2 ? ENOTCONN : ETIMEDOUT)
            << i;
    }
    // A waiting client whose request arrives is served even when it is the oldest.
    const std::string request = ServiceCommsLib::EncodeRequest(ServiceCommsLib::kStopService, "");
    ASSERT_EQ(idle[2].Send(request.data(), request.size(), 1000), 0);
    ASSERT_EQ(idle[2].Receive(buffer, sizeof(buffer), got, 2000), 0);
    EXPECT_EQ(got, ServiceCommsLib::kReplyHeaderSize);
    Status replyStatus = -1;
    std::string reply;
    EXPECT_EQ(Send(4, "", replyStatus, reply, 1000), Status::Success);
    EXPECT_EQ(stops_.load(), 2);
}

// Fault: stopping a server removed the socket file at its path even when another server had
// bound that path since, leaving that server unreachable.
TEST_F(ServiceCommsTest, StopLeavesAnotherServersSocketAlone) {
    StartServer();
    ASSERT_EQ(::unlink(ServiceCommsLib::PipePath().c_str()), 0);
    Platform::SeqPacketSocket other;
    ASSERT_EQ(other.Listen(ServiceCommsLib::PipePath()), 0);
    server_.Stop();
    Platform::SeqPacketSocket client;
    EXPECT_EQ(client.Connect(ServiceCommsLib::PipePath(), 100), 0);
}

// Fault: "Cannot listen on ..." gave no reason, so an administrator could not tell what to
// mend.
TEST_F(ServiceCommsTest, ListenFailureNamesItsReason) {
    const std::string directory = Platform::SocketDir();
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
        bool needsRoot;
    } cases[] = {
        {"a file at the pipe's path",
         [&] { testing::WriteFile(ServiceCommsLib::PipePath(), "", {.mode = 0600}); },
         "something other than a socket is at that path", false},
        {"a socket directory of another user",
         [&] { ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0); },
         "the socket directory or a level above it belongs to another user", true},
        {"a socket directory others may write to", [&] { ASSERT_EQ(::chmod(directory.c_str(), 0777), 0); },
         "the socket directory or a level above it is writable by others", false},
        {"a live server at the path", [&] { ASSERT_EQ(blocker_.Listen(ServiceCommsLib::PipePath()), 0); },
         "another server is listening there", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        blocker_.Close();
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        ::chmod(directory.c_str(), 0700);
        c.plant();
        testing::LogCapture log;
        EXPECT_EQ(server_.Start(options_), Status::ExternalFailure);
        EXPECT_TRUE(log.Contains("Cannot listen on " + ServiceCommsLib::PipePath() + ": " + c.reason))
            << (log.Lines().empty() ? "" : log.Lines().front().text);
        EXPECT_FALSE(server_.IsRunning());
    }
    blocker_.Close();
}

TEST_F(ServiceCommsTest, StopEndsTheWaitForASilentClient) {
    options_.readDeadlineMs = 60000;
    StartServer();
    pid_t server = 0;
    ASSERT_TRUE(testing::Eventually([&] { return (server = ThreadNamed("serviceCommsThread")) != 0; }));
    const size_t before = OpenDescriptors();
    Platform::SeqPacketSocket silent = RawClient();
    // The server has taken the client once it holds a descriptor of its own for it and
    // sleeps waiting for the request.
    ASSERT_TRUE(testing::Eventually([&] { return OpenDescriptors() >= before + 2 && testing::IsBlocked(server); }));
    const auto start = Clock::now();
    server_.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_FALSE(server_.IsRunning());
    // Stop cleared the handlers and removed the socket.
    EXPECT_EQ(server_.UnregisterHandler(4), Status::NotFound);
    EXPECT_NE(::access(ServiceCommsLib::PipePath().c_str(), F_OK), 0);
}

// Start and Stop are ordered and the event's writer never touches a closed descriptor. A Stop
// reading the stop event's descriptor with no order against a Start on another thread, which
// closes and re-makes the event, could write into whatever took the closed number next, and a
// stop during the restart could be swallowed or leave a server nobody joins.
TEST_F(ServiceCommsTest, StopRacingARestartIsNeitherLostNorWrittenElsewhere) {
    std::atomic<bool> done{false};
    std::atomic<int> strayWrites{0};
    // Eventfds made meanwhile take the numbers the server frees: a stop written to a stale
    // number shows as a count in one of them.
    std::thread sentinel([&] {
        while (!done.load()) {
            Platform::Descriptor fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            uint64_t count = 0;
            if (::read(fd.Get(), &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) ++strayWrites;
        }
    });
    std::thread stopper([&] {
        while (!done.load()) server_.Stop();
    });
    // The other thread's stops may come at any point of a run, or before it: each Start
    // still finds the server idle and each Stop still ends it.
    int round = 0;
    for (; round < 200; ++round) {
        if (server_.Start(options_) != Status::Success) break;
        server_.Stop();
        if (server_.IsRunning()) break;
    }
    done.store(true);
    stopper.join();
    sentinel.join();
    EXPECT_EQ(round, 200) << "a Start failed or a Stop left the server running";
    EXPECT_EQ(strayWrites.load(), 0);
    server_.Stop();

    // Neither a stop of an earlier run nor the race left the event signalled: a new run
    // serves requests until its own stop.
    StartServer();
    Status replyStatus = -1;
    std::string reply;
    ASSERT_EQ(Send(ServiceCommsLib::kStopService, "", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::Success);
    EXPECT_TRUE(server_.IsRunning());
    server_.Stop();
    EXPECT_FALSE(server_.IsRunning());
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
    ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));

    Status replyStatus = -1;
    std::string reply;
    ASSERT_EQ(Send(4, "", replyStatus, reply), Status::Success);
    EXPECT_EQ(replyStatus, Status::ThreadCreateFailed);
    EXPECT_EQ(stops_.load(), 0);

    release.Set();
    first.join();
    EXPECT_EQ(firstStatus, Status::Success);
    // Once the busy thread has ended and is reaped, requests are served again.
    EXPECT_TRUE(testing::Eventually([&] {
        const Status sent = Send(4, "", replyStatus, reply);
        EXPECT_EQ(sent, Status::Success);
        return sent != Status::Success || replyStatus != Status::ThreadCreateFailed;
    }));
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
