// Network facts of the machine (log sources "Network" and "Interfaces"): the host name, the
// IPv4 TCP connection table with the owning processes, and the network interfaces with
// their addresses.
//
// On Linux the connection table comes from /proc/net/tcp and /proc/net/tcp6 (IPv4-mapped
// and any-address IPv6 sockets count as IPv4: a dual-stack socket serves IPv4 too), the
// owners from /proc/<pid>/fd, the interfaces from getifaddrs. The kernel keeps no creation
// time of a connection, so creation times are never valid; a row whose owner cannot be
// seen (another user's process while not running as root) has its owner marked invalid.
//
// Threads: no state; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Socket.h"
#include "foundation/Status.h"
#include "foundation/Time.h"
#include "platform/ProcNet.h"

namespace gardelin {

// One row of the connection table.
struct NetworkConnection {
    uint32_t layer3 = 0;            // 1 IPv4 (socket-layer numbering)
    uint8_t localAddress[16] = {};  // IPv4 in the first four bytes, network order
    uint8_t remoteAddress[16] = {};
    uint32_t layer4 = 0;     // 1 TCP
    uint16_t localPort = 0;  // host order
    uint16_t remotePort = 0;
    bool stateValid = false;
    uint32_t state = 0;  // the agent's TCP state number (Socket::TcpStateFromMib; 11 LISTEN)
    bool ownerValid = false;
    uint32_t ownerPid = 0;
    // The kernel's own facts of the socket: the uid it belongs to (the creator's; 0 also for a
    // socket no file holds any more) and its inode (0 when no file holds it).
    uint32_t socketUid = 0;
    uint64_t socketInode = 0;
    bool creationTimeValid = false;
    TimeSpec creationTime;
};

// One network adapter.
struct NetworkInterface {
    std::string name;
    bool macPresent = false;
    uint8_t mac[6] = {};
    std::vector<uint32_t> ipv4;  // network order
    std::vector<std::array<uint8_t, 16>> ipv6;
};

namespace Network {

// COMPUTER_NAME_FORMAT.
inline constexpr uint32_t kComputerNameNetBios = 0;
inline constexpr uint32_t kComputerNameDnsHostname = 1;
inline constexpr uint32_t kComputerNameDnsDomain = 2;
inline constexpr uint32_t kComputerNameDnsFullyQualified = 3;
inline constexpr uint32_t kComputerNamePhysicalNetBios = 4;
inline constexpr uint32_t kComputerNamePhysicalDnsHostname = 5;
inline constexpr uint32_t kComputerNamePhysicalDnsDomain = 6;
inline constexpr uint32_t kComputerNamePhysicalDnsFullyQualified = 7;

// The machine's name in the given form, as a new UTF-8 text from Memory::Alloc (the caller
// frees it with Memory::Free). The node name stands for the fully qualified name: its first
// label is the host name, the rest the domain; the NetBIOS forms are the host name cut to 15
// characters in upper case. *out must hold null (-2 (InvalidParameter)); an unknown format is
// -5 (ExternalFailure) with system status 87; -6 (OutOfMemory) without memory.
Status GetComputerName(uint32_t format, char** out);
// GetComputerName with kComputerNamePhysicalDnsHostname.
Status GetHostName(char** out);

// The IPv4 TCP table (appended to *out). Null out: -2 (InvalidParameter); -5 (ExternalFailure)
// when the table cannot be read.
Status GetTcpConnections(std::vector<NetworkConnection>* out);

// The first row whose local end matches the address (layer 3, the four IPv4 bytes, layer 4,
// port) in the given state; a row bound to the any-address (0.0.0.0) matches every address
// of its port when no row matches exactly. -7 (NotFound) when none; -2 (InvalidParameter) for
// a null argument.
Status FindTcpConnection(const SocketAddress* local, uint32_t state, NetworkConnection* out);
// The same with the owner scan given (Platform::ProcNet::SocketOwners for the one above): it
// runs only once a row matches, for that row alone. Null scan: -2 (InvalidParameter).
using OwnerScan = std::unordered_map<uint64_t, uint32_t> (*)();
Status FindTcpConnection(const SocketAddress* local, uint32_t state, NetworkConnection* out, OwnerScan scanOwners);

// The rows of kernel table rows, owners looked up by socket inode (appended to *out).
void ConnectionsFromRows(const std::vector<Platform::ProcNet::SocketRow>& rows,
                         const std::unordered_map<uint64_t, uint32_t>& owners,
                         std::vector<NetworkConnection>* out);
// The row FindTcpConnection picks from a table; null when none.
const NetworkConnection* FindInTable(const std::vector<NetworkConnection>& table, const SocketAddress& local,
                                     uint32_t state);

}  // namespace Network

namespace Interfaces {

// Every adapter with its hardware address (when it has a non-zero one of 6 bytes) and its
// IPv4 and IPv6 addresses, in the system's order (appended to *out). Null out:
// -2 (InvalidParameter); -5 (ExternalFailure) when the system cannot list them.
Status List(std::vector<NetworkInterface>* out);

// The adapters of a list of interface addresses (appended to *out); other address families
// are logged ("Unhandled address family %d for interface %s") and skipped.
Status FromAddresses(const std::vector<Platform::ProcNet::InterfaceAddress>& addresses,
                     std::vector<NetworkInterface>* out);

}  // namespace Interfaces
}  // namespace gardelin
