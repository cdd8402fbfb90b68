#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"
#include "platform/Dmi.h"
#include "platform/Paths.h"
#include "platform/ProcNet.h"

namespace gardelin::Platform {
namespace {

namespace fs = std::filesystem;

// Rows as the kernel prints them: a LISTEN socket (Linux state 0A) on 127.0.0.1:22, an
// established one, a CLOSING one (0B), a malformed line and an IPv6 row.
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 "
    "0 0 10 0\n"
    "   1: 0100007F:0016 0200007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0 20 "
    "4 30 10 -1\n"
    "   2: 0100007F:1F90 0300007F:9C40 0B 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
    "   3: garbage\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   0        0 777 1 0 100 0 0 10 0\n";

TEST(ProcNetTest, ParsesKernelRowsAndStates) {
    const std::vector<ProcNet::SocketRow> rows = ProcNet::ParseTable(kTcp, false);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].localAddress[0], 127);
    EXPECT_EQ(rows[0].localAddress[3], 1);
    EXPECT_EQ(rows[0].localPort, 22);
    EXPECT_EQ(rows[0].state, 10u);
    EXPECT_EQ(rows[0].inode, 4242u);
    EXPECT_EQ(rows[1].remoteAddress[3], 2);
    EXPECT_EQ(rows[1].remotePort, 0xD431);
    EXPECT_EQ(rows[1].uid, 1000u);
    EXPECT_EQ(rows[2].state, 11u);

    const std::vector<ProcNet::SocketRow> rows6 = ProcNet::ParseTable(kTcp6, true);
    ASSERT_EQ(rows6.size(), 1u);
    EXPECT_TRUE(rows6[0].ipv6);
    EXPECT_EQ(rows6[0].localAddress[10], 0xFF);
    EXPECT_EQ(rows6[0].localAddress[12], 127);
    EXPECT_EQ(rows6[0].localAddress[15], 1);
    EXPECT_EQ(rows6[0].localPort, 80);
    EXPECT_TRUE(ProcNet::ParseTable("", false).empty());

    // The kernel's LISTEN (10) and CLOSING (11) are the system's 2 and 9.
    EXPECT_EQ(ProcNet::MibStateFromLinux(10), 2u);
    EXPECT_EQ(ProcNet::MibStateFromLinux(11), 9u);
    EXPECT_EQ(ProcNet::MibStateFromLinux(1), 5u);
    EXPECT_EQ(ProcNet::MibStateFromLinux(6), 11u);
    EXPECT_EQ(ProcNet::MibStateFromLinux(0), 0u);
    EXPECT_EQ(ProcNet::MibStateFromLinux(13), 0u);
}

TEST(ProcNetTest, FindsTheOwnerOfOwnSocket) {
    uint64_t inode = 0;
    EXPECT_TRUE(ProcNet::SocketInodeFromLink("socket:[123]", &inode));
    EXPECT_EQ(inode, 123u);
    EXPECT_FALSE(ProcNet::SocketInodeFromLink("pipe:[123]", &inode));
    EXPECT_FALSE(ProcNet::SocketInodeFromLink("socket:[]", &inode));
    EXPECT_FALSE(ProcNet::SocketInodeFromLink("socket:[12x]", &inode));

    Platform::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.Get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd.Get(), 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    std::vector<ProcNet::SocketRow> rows;
    ASSERT_TRUE(ProcNet::ReadTable("/proc/net/tcp", false, &rows));
    const auto owners = ProcNet::SocketOwners();
    bool seen = false;
    for (const auto& row : rows) {
        if (row.localPort != ntohs(address.sin_port) || row.state != 10) continue;
        seen = true;
        ASSERT_EQ(owners.count(row.inode), 1u);
        EXPECT_EQ(owners.at(row.inode), static_cast<uint32_t>(::getpid()));
    }
    EXPECT_TRUE(seen);
}

TEST(ProcNetTest, ListsInterfaceAddresses) {
    std::vector<ProcNet::InterfaceAddress> addresses;
    ASSERT_TRUE(ProcNet::ListInterfaceAddresses(&addresses));
    bool loopback = false;
    for (const auto& a : addresses) {
        if (a.family == AF_INET && a.bytes.size() == 4 && a.bytes[0] == 127) loopback = true;
    }
    EXPECT_TRUE(loopback);
}

TEST(ProcNetTest, DmiFieldsComeFromTheRoot) {
    testing::TempDir temp("dmi");
    const std::string root = temp.Path();
    SetRoot(root);
    fs::create_directories(root + "/sys/class/dmi/id");
    std::ofstream(root + "/sys/class/dmi/id/product_uuid") << "4c4c4544-0042-3510-8052-b4c04f4e4d32\n";
    std::string text;
    EXPECT_TRUE(Dmi::ReadField("product_uuid", &text));
    EXPECT_EQ(text, "4c4c4544-0042-3510-8052-b4c04f4e4d32");
    EXPECT_FALSE(Dmi::ReadField("product_serial", &text));
    EXPECT_FALSE(Dmi::ReadField("../id/product_uuid", &text));
    SetRoot("");
}

}  // namespace
}  // namespace gardelin::Platform
