#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/Memory.h"
#include "foundation/NetworkTables.h"
#include "foundation/testing/LogCapture.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

using Platform::ProcNet::InterfaceAddress;
using Platform::ProcNet::SocketRow;
using testing::LogCapture;

SocketRow Row(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort,
              uint32_t linuxState, uint64_t inode) {
    SocketRow row;
    inet_pton(AF_INET, local, row.localAddress);
    inet_pton(AF_INET, remote, row.remoteAddress);
    row.localPort = localPort;
    row.remotePort = remotePort;
    row.state = linuxState;
    row.inode = inode;
    return row;
}

SocketAddress Address(const char* ip, uint16_t port) {
    SocketAddress address;
    address.layer3 = Socket::kLayer3Ipv4;
    address.layer4 = Socket::kLayer4Tcp;
    inet_pton(AF_INET, ip, address.address);
    address.port = port;
    return address;
}

constexpr uint32_t kListen = 11;  // the agent's numbers
constexpr uint32_t kClosing = 10;
constexpr uint32_t kEstablished = 1;

TEST(NetworkTablesTest, RowsBecomeConnectionsInTheAgentsNumbering) {
    SocketRow mapped;
    mapped.ipv6 = true;
    inet_pton(AF_INET6, "::ffff:10.0.0.5", mapped.localAddress);
    mapped.localPort = 443;
    mapped.state = 1;
    SocketRow pureV6;
    pureV6.ipv6 = true;
    inet_pton(AF_INET6, "fe80::1", pureV6.localAddress);
    pureV6.state = 10;

    const std::vector<SocketRow> rows = {Row("127.0.0.1", 22, "0.0.0.0", 0, 10, 7),
                                         Row("127.0.0.1", 8080, "127.0.0.3", 40000, 11, 0), mapped, pureV6};
    std::vector<NetworkConnection> table;
    Network::ConnectionsFromRows(rows, {{7, 1234}}, &table);
    ASSERT_EQ(table.size(), 3u);  // the link-local IPv6 socket is no IPv4 row
    EXPECT_EQ(table[0].state, kListen);
    EXPECT_TRUE(table[0].stateValid);
    EXPECT_TRUE(table[0].ownerValid);
    EXPECT_EQ(table[0].ownerPid, 1234u);
    EXPECT_FALSE(table[0].creationTimeValid);
    EXPECT_EQ(table[0].creationTime, TimeSpec{});
    EXPECT_EQ(table[0].layer3, Socket::kLayer3Ipv4);
    EXPECT_EQ(table[0].layer4, Socket::kLayer4Tcp);
    EXPECT_EQ(table[1].state, kClosing);
    EXPECT_FALSE(table[1].ownerValid);
    EXPECT_EQ(table[1].remotePort, 40000);
    EXPECT_EQ(table[2].state, kEstablished);
    EXPECT_EQ(std::memcmp(table[2].localAddress, "\x0a\x00\x00\x05", 4), 0);
}

TEST(NetworkTablesTest, FindPicksTheListenerAndAcceptsTheAnyAddress) {
    std::vector<NetworkConnection> table;
    Network::ConnectionsFromRows(
        {Row("127.0.0.1", 9000, "127.0.0.1", 50001, 1, 1), Row("127.0.0.1", 9000, "127.0.0.1", 50002, 1, 2),
         Row("127.0.0.1", 9000, "0.0.0.0", 0, 10, 3), Row("0.0.0.0", 9100, "0.0.0.0", 0, 10, 4),
         Row("127.0.0.1", 9100, "0.0.0.0", 0, 10, 5)},
        {{3, 30}, {4, 40}, {5, 50}}, &table);
    const NetworkConnection* row = Network::FindInTable(table, Address("127.0.0.1", 9000), kListen);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ownerPid, 30u);
    // An exact address wins over the any-address; the any-address serves every address.
    row = Network::FindInTable(table, Address("127.0.0.1", 9100), kListen);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ownerPid, 50u);
    row = Network::FindInTable(table, Address("10.1.2.3", 9100), kListen);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ownerPid, 40u);
    EXPECT_EQ(Network::FindInTable(table, Address("127.0.0.1", 9001), kListen), nullptr);
    EXPECT_EQ(Network::FindInTable(table, Address("127.0.0.1", 9100), kEstablished), nullptr);
}

// A listening socket on an ephemeral port of `ip` (network order).
int Listen(in_addr_t ip, uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

TEST(NetworkTablesTest, FindsOwnListenersInTheLiveTable) {
    uint16_t loopbackPort = 0;
    uint16_t anyPort = 0;
    Platform::Descriptor loopback(Listen(htonl(INADDR_LOOPBACK), &loopbackPort));
    Platform::Descriptor any(Listen(htonl(INADDR_ANY), &anyPort));

    NetworkConnection found;
    const SocketAddress viaLoopback = Address("127.0.0.1", loopbackPort);
    ASSERT_EQ(Network::FindTcpConnection(&viaLoopback, kListen, &found), Status::Success);
    EXPECT_EQ(found.localPort, loopbackPort);
    EXPECT_TRUE(found.ownerValid);
    EXPECT_EQ(found.ownerPid, static_cast<uint32_t>(::getpid()));
    const SocketAddress viaAny = Address("127.0.0.1", anyPort);
    ASSERT_EQ(Network::FindTcpConnection(&viaAny, kListen, &found), Status::Success);
    EXPECT_EQ(found.ownerPid, static_cast<uint32_t>(::getpid()));
    loopback.Reset();
    any.Reset();
    EXPECT_EQ(Network::FindTcpConnection(&viaAny, kListen, &found), Status::NotFound);
    EXPECT_EQ(Network::FindTcpConnection(nullptr, kListen, &found), Status::InvalidParameter);
    EXPECT_EQ(Network::GetTcpConnections(nullptr), Status::InvalidParameter);
}

// The owner scan walks every process's descriptors. It does not run for a port nothing
// listens on: the management-agent connection manager would pay for it every second on
// machines without a management agent.
int g_ownerScans = 0;

TEST(NetworkTablesTest, ScansOwnersOnlyForAMatchingRow) {
    const Network::OwnerScan countingScan = [] {
        ++g_ownerScans;
        return Platform::ProcNet::SocketOwners();
    };
    uint16_t port = 0;
    Platform::Descriptor listener(Listen(htonl(INADDR_LOOPBACK), &port));
    const SocketAddress address = Address("127.0.0.1", port);
    NetworkConnection found;
    g_ownerScans = 0;
    ASSERT_EQ(Network::FindTcpConnection(&address, kListen, &found, countingScan), Status::Success);
    EXPECT_EQ(g_ownerScans, 1);
    EXPECT_TRUE(found.ownerValid);
    EXPECT_EQ(found.ownerPid, static_cast<uint32_t>(::getpid()));

    listener.Reset();  // the port now refuses connections
    g_ownerScans = 0;
    EXPECT_EQ(Network::FindTcpConnection(&address, kListen, &found, countingScan), Status::NotFound);
    EXPECT_EQ(g_ownerScans, 0);
    EXPECT_EQ(Network::FindTcpConnection(&address, kListen, &found, nullptr), Status::InvalidParameter);
}

TEST(NetworkTablesTest, HostName) {
    char* name = nullptr;
    ASSERT_EQ(Network::GetHostName(&name), Status::Success);
    ASSERT_NE(name, nullptr);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(std::strchr(name, '.'), nullptr);
    char* held = name;
    EXPECT_EQ(Network::GetHostName(&name), Status::InvalidParameter);
    EXPECT_EQ(name, held);
    Memory::Free(name);

    char* netbios = nullptr;
    ASSERT_EQ(Network::GetComputerName(Network::kComputerNameNetBios, &netbios), Status::Success);
    EXPECT_LE(std::strlen(netbios), 15u);
    Memory::Free(netbios);
    char* bad = nullptr;
    EXPECT_EQ(Network::GetComputerName(99, &bad), Status::ExternalFailure);
    EXPECT_EQ(bad, nullptr);
}

TEST(NetworkTablesTest, InterfacesGroupTheirAddresses) {
    auto entry = [](const char* name, int family, std::vector<uint8_t> bytes) {
        InterfaceAddress address;
        address.name = name;
        address.family = family;
        address.bytes = std::move(bytes);
        return address;
    };
    std::vector<uint8_t> v6a(16, 0), v6b(16, 0);
    v6a[0] = 0xfe;
    v6b[15] = 1;
    LogCapture log;
    std::vector<NetworkInterface> adapters;
    ASSERT_EQ(Interfaces::FromAddresses(
                  {entry("lo", AF_PACKET, {0, 0, 0, 0, 0, 0}),
                   entry("eth0", AF_PACKET, {0x52, 0x54, 0, 0x12, 0x34, 0x56}),
                   entry("lo", AF_INET, {127, 0, 0, 1}), entry("eth0", AF_INET, {10, 0, 0, 2}),
                   entry("eth0", AF_INET6, v6a), entry("eth0", AF_INET6, v6b), entry("eth0", AF_NETLINK, {}),
                   entry("", AF_INET, {1, 2, 3, 4})},
                  &adapters),
              Status::Success);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].name, "lo");
    EXPECT_FALSE(adapters[0].macPresent);
    EXPECT_EQ(adapters[1].name, "eth0");
    EXPECT_TRUE(adapters[1].macPresent);
    EXPECT_EQ(adapters[1].mac[5], 0x56);
    ASSERT_EQ(adapters[1].ipv4.size(), 1u);
    EXPECT_EQ(std::memcmp(&adapters[1].ipv4[0], "\x0a\x00\x00\x02", 4), 0);
    ASSERT_EQ(adapters[1].ipv6.size(), 2u);
    EXPECT_EQ(adapters[1].ipv6[1][15], 1);
    EXPECT_TRUE(log.Contains("Unhandled address family 16 for interface eth0"));
    EXPECT_TRUE(log.Contains("A system interface does not have a name"));

    std::vector<NetworkInterface> live;
    ASSERT_EQ(Interfaces::List(&live), Status::Success);
    EXPECT_FALSE(live.empty());
    EXPECT_EQ(Interfaces::List(nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
