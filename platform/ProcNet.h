// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6), the owners of sockets
// (/proc/<pid>/fd) and the addresses of the network interfaces (getifaddrs): what Windows
// answers through its IP helper tables.
//
// The parsers take text, so tests feed rows the running kernel cannot show on demand.
// Linux numbers TCP states its own way (LISTEN is 10, CLOSING 11); MibStateFromLinux gives
// the Windows MIB_TCP_STATE number every caller above this layer works with.
//
// Threads: no state; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gardelin::Platform::ProcNet {

struct SocketRow {
    bool ipv6 = false;
    uint8_t localAddress[16] = {};  // network byte order; IPv4 in the first four bytes
    uint16_t localPort = 0;         // host byte order
    uint8_t remoteAddress[16] = {};
    uint16_t remotePort = 0;
    uint32_t state = 0;  // the kernel's own state number
    uint32_t uid = 0;
    uint64_t inode = 0;  // 0 for sockets without one (TIME_WAIT)
};

// Rows of a /proc/net/{tcp,udp}[6] text: the header line and malformed lines are skipped.
std::vector<SocketRow> ParseTable(std::string_view text, bool ipv6);

// Reads and parses one table file; false when it cannot be read.
[[nodiscard]] bool ReadTable(const std::string& path, bool ipv6, std::vector<SocketRow>* rows);

// Linux TCP state (1 ESTABLISHED .. 12 NEW_SYN_RECV) -> MIB_TCP_STATE (1 CLOSED ..
// 12 DELETE_TCB); 0 for an unknown state.
uint32_t MibStateFromLinux(uint32_t linuxState);

// "socket:[12345]" -> 12345; false for any other link text.
[[nodiscard]] bool SocketInodeFromLink(std::string_view link, uint64_t* inode);

// Socket inode -> the process holding it (the lowest pid when several do), by walking
// <procDir>/<pid>/fd. Processes whose descriptors cannot be read are passed over.
std::unordered_map<uint64_t, uint32_t> SocketOwners(const std::string& procDir = "/proc");

// Every process holding the socket inode, in ascending pid order: a descriptor of any of its
// threads (<procDir>/<pid>/task/<tid>/fd, so a thread with a descriptor table of its own is
// seen too) links to it. False when some process's descriptors could not be read for a reason
// other than its ending: the list may then miss a holder, and a caller deciding trust on it
// must refuse.
[[nodiscard]] bool SocketHolders(uint64_t inode, std::vector<uint32_t>* pids, const std::string& procDir = "/proc");

// One address of an interface as getifaddrs lists it.
struct InterfaceAddress {
    std::string name;
    int family = 0;              // AF_INET, AF_INET6, AF_PACKET, ...
    std::vector<uint8_t> bytes;  // IPv4 4 bytes, IPv6 16 (network order); AF_PACKET the hardware address
};

// Every address of every interface, in the system's order. False (errno kept) on failure.
[[nodiscard]] bool ListInterfaceAddresses(std::vector<InterfaceAddress>* out);

}  // namespace gardelin::Platform::ProcNet
