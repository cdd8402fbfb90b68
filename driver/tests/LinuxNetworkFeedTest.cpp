// The machine's TCP connections through the network callouts: the real kernel programs
// watching a connection between two loopback addresses of this machine (a client bound to
// 127.43.x.y, a server on 127.42.x.y, x.y from the test's pid; each a child of the test, which is the connected agent
// and whose own flows are never reported), and the feed's bookkeeping of the kernel's
// records (an inbound connection waits for its accept; segments that come first wait too).
//
// The HTTP programs look at a cgroup the test makes under the machine's cgroup v2 mount and
// removes; both children join it. Needs root to load the programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/NetworkState.h"
#include "driver/kernel/LinuxNetworkFeed.h"
#include "driver/testing/RunningDriver.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TestCgroup.h"
#include "platform/BpfSupport.h"
#include "platform/ByteReader.h"
#include "platform/Volumes.h"

namespace gardelin::driver {
namespace {

using kernel::FlowDirection;
using kernel::Ipv4;
using kernel::LinuxNetworkFeed;
using kernel::NetworkFeedRecord;
using Code = KernelCommandCode;
using Type = NetworkFeedRecord::Type;

constexpr uint16_t kServerPort = 47400;
// Loopback addresses of this test process's own: two copies of the suite (two build folders
// tested at once) would otherwise both bind the server's port on one address.
uint32_t OwnLoopback(uint8_t second) {
    const auto pid = static_cast<unsigned>(::getpid());
    return Ipv4(127, second, static_cast<uint8_t>((pid >> 8) & 0xff), static_cast<uint8_t>(pid % 254 + 1));
}
const uint32_t kServerAddress = OwnLoopback(42);
const uint32_t kClientAddress = OwnLoopback(43);
// How long a test waits to see that no record comes.
constexpr uint32_t kQuietMs = 300;
const std::string kRequest = "GET /netconn HTTP/1.1\r\nHost: 127.0.0.42\r\nUser-Agent: feed-test\r\n\r\n";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');

std::array<uint8_t, 16> RecordV4(uint32_t address) {
    std::array<uint8_t, 16> out{};
    byteorder::StoreLittle(out.data(), address);
    return out;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Reads until `until` has been seen or `count` bytes came.
std::string ReadSome(int fd, std::string_view until, size_t count) {
    std::string got;
    char buffer[4096];
    while (got.find(until) == std::string::npos && got.size() < count) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

sockaddr_in Address(uint32_t hostOrder, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(hostOrder);
    address.sin_port = htons(port);
    return address;
}

// A child stays until the test closes the pipe's other end, so its executable can still be
// read when its records are handled: the path of a process already gone is not known.
void Linger(const gardelin::testing::PipeEnds& linger) {
    ::close(linger[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(linger[0], &byte, 1);
}

// The server child: listens on the server address, says so on `ready`, accepts one connection, reads
// the request head and answers it. Exits 0 when all went well.
pid_t StartServer(const gardelin::testing::TestCgroup& cgroup, int ready, const gardelin::testing::PipeEnds& linger) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!gardelin::testing::JoinCgroup(cgroup.Procs())) ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = Address(kServerAddress, kServerPort);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 4) != 0) {
        ::_exit(3);
    }
    if (::write(ready, "r", 1) != 1) ::_exit(4);
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) ::_exit(5);
    if (ReadSome(connection, "\r\n\r\n", kRequest.size()) != kRequest) ::_exit(6);
    if (!WriteAll(connection, kResponse)) ::_exit(7);
    ReadSome(connection, "never", 1);  // the client's close
    ::close(connection);
    Linger(linger);
    ::_exit(0);
}

// The client child: from the client address, sends the request and reads the whole answer.
pid_t StartClient(const gardelin::testing::TestCgroup& cgroup, const gardelin::testing::PipeEnds& linger) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!gardelin::testing::JoinCgroup(cgroup.Procs())) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in local = Address(kClientAddress, 0);
    const sockaddr_in server = Address(kServerAddress, kServerPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        ::_exit(3);
    }
    if (!WriteAll(fd, kRequest)) ::_exit(4);
    if (ReadSome(fd, "never", kResponse.size()) != kResponse) ::_exit(5);
    ::close(fd);
    Linger(linger);
    ::_exit(0);
}

int ExitOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A loaded driver with the test agent connected and network events on.
class LinuxNetworkFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(driver_.DriverEntry(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(running_.ConnectAgent(), NtStatus::STATUS_SUCCESS);
    }

    // The next network record about the test's connection (the machine's others skipped).
    std::optional<NetworkRecord> NextOfOurs(uint32_t timeoutMs = testing::kRecordWaitMs) {
        for (;;) {
            auto record = running_.Next<NetworkRecord>(KernelMessageType::AsyncMsgNetwork, timeoutMs);
            if (!record) return std::nullopt;
            const bool ours = (record->localPort == kServerPort || record->remotePort == kServerPort) &&
                              (record->localAddress == RecordV4(kServerAddress) ||
                               record->localAddress == RecordV4(kClientAddress));
            if (ours) return record;
        }
    }

    testing::TestRoot root_{"network-feed"};
    testing::RunningDriver running_;
    Driver& driver_ = running_.D();
};

TEST_F(LinuxNetworkFeedTest, AConnectionBetweenTwoAddressesIsReportedWithItsProcessesBytesAndRequest) {
    std::string missing;
    ASSERT_TRUE(Platform::Bpf::Check(&missing)) << missing;
    gardelin::testing::TestCgroup cgroup("gardelin-netconn");
    ASSERT_TRUE(cgroup.Ok()) << cgroup.Error();
    LinuxNetworkFeed feed(driver_.Network().Platform(), {cgroup.Path()});
    std::string refusal = "not started";
    driver_.Network().AddFilteringSource({[&] { refusal = feed.Start(&refusal) ? "" : refusal; },
                                          [&] { feed.Stop(); }});
    ASSERT_EQ(running_.Agent().Command(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    // Filtering stops before the feed goes, whatever the test's end.
    struct StopFiltering {
        NetworkState& network;
        ~StopFiltering() { (void)network.qvSetNetworkSwitches(0, 0); }
    } stopFiltering{driver_.Network()};
    ASSERT_TRUE(feed.Running()) << refusal;

    gardelin::testing::PipeEnds ready;
    gardelin::testing::PipeEnds linger;
    ASSERT_TRUE(ready.Open(O_CLOEXEC) && linger.Open(O_CLOEXEC));
    const pid_t server = StartServer(cgroup, ready[1], linger);
    ASSERT_GT(server, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the server did not listen";
    const pid_t client = StartClient(cgroup, linger);
    ASSERT_GT(client, 0);
    struct Reap {
        gardelin::testing::PipeEnds& linger;
        pid_t client, server;
        ~Reap() {
            linger.Reset(1);
            EXPECT_EQ(ExitOf(client), 0);
            EXPECT_EQ(ExitOf(server), 0);
        }
    } reap{linger, client, server};

    // Two flows, one per end, each established, seen carrying the request, and closed.
    std::optional<NetworkRecord> established[2], request[2], closed[2];  // [0] the client's, [1] the server's
    for (int n = 0; n < 6; ++n) {
        auto record = NextOfOurs();
        ASSERT_TRUE(record) << "records so far: " << n << " (client " << !!established[0] << !!request[0]
                            << !!closed[0] << ", server " << !!established[1] << !!request[1] << !!closed[1] << ")";
        const int end = record->localPort == kServerPort ? 1 : 0;
        auto& slot = record->kind == 1 ? established[end] : record->kind == 4 ? request[end] : closed[end];
        EXPECT_FALSE(slot) << "a second record of kind " << record->kind;
        slot = record;
    }
    for (int end = 0; end < 2; ++end) {
        SCOPED_TRACE(end == 0 ? "client" : "server");
        ASSERT_TRUE(established[end] && request[end] && closed[end]);
        const uint32_t pid = static_cast<uint32_t>(end == 0 ? client : server);
        const uint32_t direction = end == 0 ? 2 : 1;
        const uint32_t local = end == 0 ? kClientAddress : kServerAddress;
        const uint32_t remote = end == 0 ? kServerAddress : kClientAddress;
        for (const auto* record : {&*established[end], &*request[end], &*closed[end]}) {
            EXPECT_EQ(record->processId, pid) << "kind " << record->kind;
            EXPECT_EQ(record->direction, direction);
            EXPECT_EQ(record->transport, 4u);
            EXPECT_EQ(record->ipVersion, 0u);
            EXPECT_EQ(record->localAddress, RecordV4(local));
            EXPECT_EQ(record->remoteAddress, RecordV4(remote));
            EXPECT_EQ(record->flowHandle, established[end]->flowHandle);
        }
        // The test's own binary ran both ends.
        EXPECT_EQ(established[end]->applicationPath, closed[end]->applicationPath);
        EXPECT_FALSE(established[end]->applicationPath.empty());
        EXPECT_EQ(closed[end]->bytesSent, end == 0 ? kRequest.size() : kResponse.size());
        EXPECT_EQ(closed[end]->bytesReceived, end == 0 ? kResponse.size() : kRequest.size());
        EXPECT_EQ(std::string(request[end]->request.begin(), request[end]->request.end()), kRequest);
        EXPECT_EQ(request[end]->requestLength, kRequest.size());
    }
    EXPECT_EQ(established[0]->remotePort, kServerPort);
    EXPECT_EQ(established[1]->localPort, kServerPort);
    EXPECT_EQ(established[1]->remotePort, established[0]->localPort);

    // Events off stops filtering, and with it the programs.
    ASSERT_EQ(running_.Agent().Command(Code::NetworkEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(feed.Running());
    EXPECT_EQ(feed.Dropped(), 0u);
}

// A feed that cannot start says why in one line and leaves filtering (and so the engine's
// own records and isolation) running; nothing of it stays.
TEST_F(LinuxNetworkFeedTest, AFeedThatCannotStartLeavesFilteringRunning) {
    std::string mount;
    ASSERT_EQ(Platform::FindCgroup2Mount(&mount), 0u);
    LinuxNetworkFeed feed(driver_.Network().Platform(), {mount + "/gardelin-netconn-absent"});
    std::string refusal;
    driver_.Network().AddFilteringSource({[&] { (void)feed.Start(&refusal); }, [&] { feed.Stop(); }});
    struct StopFiltering {
        NetworkState& network;
        ~StopFiltering() { (void)network.qvSetNetworkSwitches(0, 0); }
    } stopFiltering{driver_.Network()};
    ASSERT_EQ(running_.Agent().Command(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(driver_.Network().FilteringRunning());
    EXPECT_FALSE(feed.Running());
    EXPECT_NE(refusal.find("gardelin-netconn-absent"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
}

// The feed's bookkeeping on records as the kernel sends them, without the programs.
class NetworkFeedRecordsTest : public LinuxNetworkFeedTest {
protected:
    void SetUp() override {
        LinuxNetworkFeedTest::SetUp();
        ASSERT_EQ(running_.Agent().Command(Code::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    }

    static NetworkFeedRecord Record(Type type, uint32_t processId = 0) {
        NetworkFeedRecord record;
        record.type = type;
        record.processId = processId;
        record.local = kernel::Ipv4Address(kServerAddress);
        record.remote = kernel::Ipv4Address(kClientAddress);
        record.localPort = kServerPort;
        record.remotePort = 50123;
        return record;
    }
    static NetworkFeedRecord Data(const std::string& bytes) {
        NetworkFeedRecord record = Record(Type::Data);
        record.direction = FlowDirection::Inbound;
        record.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return record;
    }

    // The next `count` records of the test's connection, by kind: the driver's workers send
    // records in parallel, so a flow's records may reach the agent in any order.
    std::map<uint32_t, NetworkRecord> NextOfOursByKind(size_t count) {
        std::map<uint32_t, NetworkRecord> byKind;
        for (size_t n = 0; n < count; ++n) {
            auto record = NextOfOurs();
            if (!record) break;
            EXPECT_TRUE(byKind.emplace(record->kind, *record).second) << "a second record of kind " << record->kind;
        }
        return byKind;
    }

    LinuxNetworkFeed feed_{driver_.Network().Platform(), {}};
};

TEST_F(NetworkFeedRecordsTest, AnInboundConnectionIsEstablishedAtItsAcceptWithTheSegmentsThatCameFirst) {
    // The segment that completes the handshake comes before the connection; the accept
    // names the process.
    feed_.Handle(Data(kRequest));
    feed_.Handle(Record(Type::InboundEstablished));
    EXPECT_FALSE(NextOfOurs(kQuietMs).has_value()) << "nothing before the accept";
    feed_.Handle(Record(Type::Accepted, 4242));
    auto records = NextOfOursByKind(2);
    ASSERT_TRUE(records.contains(1) && records.contains(4));
    EXPECT_EQ(records[1].processId, 4242u);
    EXPECT_EQ(records[1].direction, 1u);
    EXPECT_EQ(records[4].processId, 4242u);

    NetworkFeedRecord closed = Record(Type::Closed);
    closed.bytesSent = 10;
    closed.bytesReceived = 20;
    feed_.Handle(closed);
    auto end = NextOfOurs();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, 2u);
    EXPECT_EQ(end->processId, 4242u);
    EXPECT_EQ(end->bytesSent, 10u);
    EXPECT_EQ(end->bytesReceived, 20u);
    EXPECT_EQ(feed_.Followed(), 0u);
}

TEST_F(NetworkFeedRecordsTest, AConnectionClosedBeforeItsAcceptIsReportedWithoutAProcess) {
    feed_.Handle(Record(Type::InboundEstablished));
    feed_.Handle(Record(Type::Closed));
    auto records = NextOfOursByKind(2);
    ASSERT_TRUE(records.contains(1) && records.contains(2));
    EXPECT_EQ(records[1].processId, 0xFFFFFFFFu);
    EXPECT_EQ(records[2].processId, 0xFFFFFFFFu);
    // An accept or a close of a connection the feed never saw establish is no record.
    feed_.Handle(Record(Type::Accepted, 4242));
    feed_.Handle(Record(Type::Closed));
    EXPECT_FALSE(NextOfOurs(kQuietMs).has_value());
}

TEST(NetworkFeedRecordTest, OnlyWholeRecordsDecode) {
    std::vector<uint8_t> data(kernel::kNetworkFeedRecordSize + 9, 0);
    byteorder::StoreLittle<uint32_t>(data.data(), 5);          // data
    byteorder::StoreLittle<uint16_t>(data.data() + 10, 2);     // outbound
    data[16] = 127, data[19] = 43;                             // local 127.0.0.43
    byteorder::StoreLittle<uint32_t>(data.data() + 64, 9);     // payload length
    std::memcpy(data.data() + kernel::kNetworkFeedRecordSize, "GET / HTT", 9);
    auto decoded = kernel::ParseNetworkFeedRecord(data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->local.v4, Ipv4(127, 0, 0, 43));
    EXPECT_EQ(decoded->direction, FlowDirection::Outbound);
    EXPECT_EQ(std::string(decoded->data.begin(), decoded->data.end()), "GET / HTT");

    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        size_t size;
    };
    const Case cases[] = {
        {"payload longer than the record", 64, 10, data.size()},
        {"payload beyond the data room", 64, kernel::kNetworkFeedDataRoom + 1, data.size()},
        {"no direction", 10, 0, data.size()},
        {"unknown type", 0, 6, data.size()},
        {"cut header", 0, 5, kernel::kNetworkFeedRecordSize - 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = data;
        if (c.offset == 10) {
            byteorder::StoreLittle<uint16_t>(bad.data() + c.offset, static_cast<uint16_t>(c.value));
        } else {
            byteorder::StoreLittle<uint32_t>(bad.data() + c.offset, c.value);
        }
        bad.resize(c.size);
        EXPECT_FALSE(kernel::ParseNetworkFeedRecord(bad)) << c.what;
    }
}

}  // namespace
}  // namespace gardelin::driver
