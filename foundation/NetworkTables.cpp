#include "foundation/NetworkTables.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/SystemStatus.h"
#include "platform/LastError.h"

namespace gardelin {
namespace Network {
namespace {

constexpr char kLogSource[] = "Network";

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kAnyAddress[16] = {};

std::string NetBiosForm(const std::string& host) {
    std::string name = host.substr(0, 15);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// An IPv6 row that also serves IPv4: an IPv4-mapped address, or the any-address.
bool ServesIpv4(const Platform::ProcNet::SocketRow& row, uint8_t* local, uint8_t* remote) {
    if (std::memcmp(row.localAddress, kAnyAddress, 16) == 0) {
        std::memset(local, 0, 4);
    } else if (std::memcmp(row.localAddress, kV4MappedPrefix, 12) == 0) {
        std::memcpy(local, row.localAddress + 12, 4);
    } else {
        return false;
    }
    if (std::memcmp(row.remoteAddress, kAnyAddress, 16) == 0) {
        std::memset(remote, 0, 4);
    } else if (std::memcmp(row.remoteAddress, kV4MappedPrefix, 12) == 0) {
        std::memcpy(remote, row.remoteAddress + 12, 4);
    } else {
        return false;
    }
    return true;
}

}  // namespace

Status GetComputerName(uint32_t format, char** out) {
    if (out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidParameter);
    utsname names{};
    if (::uname(&names) != 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    std::string name;
    try {
        const std::string full = names.nodename;
        const size_t dot = full.find('.');
        const std::string host = full.substr(0, dot);
        const std::string domain = dot == std::string::npos ? std::string() : full.substr(dot + 1);
        switch (format) {
            case kComputerNameNetBios:
            case kComputerNamePhysicalNetBios: name = NetBiosForm(host); break;
            case kComputerNameDnsHostname:
            case kComputerNamePhysicalDnsHostname: name = host; break;
            case kComputerNameDnsDomain:
            case kComputerNamePhysicalDnsDomain: name = domain; break;
            case kComputerNameDnsFullyQualified:
            case kComputerNamePhysicalDnsFullyQualified: name = full; break;
            default:
                SystemStatus::Set(static_cast<int32_t>(Platform::kErrorInvalidParameter));
                return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    char* copy = static_cast<char*>(Memory::Alloc(name.size() + 1));
    if (copy == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    std::memcpy(copy, name.data(), name.size());
    *out = copy;
    return Status::Success;
}

Status GetHostName(char** out) {
    const Status status = GetComputerName(kComputerNamePhysicalDnsHostname, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void ConnectionsFromRows(const std::vector<Platform::ProcNet::SocketRow>& rows,
                         const std::unordered_map<uint64_t, uint32_t>& owners,
                         std::vector<NetworkConnection>* out) {
    for (const Platform::ProcNet::SocketRow& row : rows) {
        NetworkConnection connection;
        if (row.ipv6) {
            if (!ServesIpv4(row, connection.localAddress, connection.remoteAddress)) continue;
        } else {
            std::memcpy(connection.localAddress, row.localAddress, 4);
            std::memcpy(connection.remoteAddress, row.remoteAddress, 4);
        }
        connection.layer3 = Socket::kLayer3Ipv4;
        connection.layer4 = Socket::kLayer4Tcp;
        connection.localPort = row.localPort;
        connection.remotePort = row.remotePort;
        connection.state = Socket::TcpStateFromMib(Platform::ProcNet::MibStateFromLinux(row.state));
        connection.stateValid = true;
        connection.socketUid = row.uid;
        connection.socketInode = row.inode;
        const auto owner = row.inode != 0 ? owners.find(row.inode) : owners.end();
        if (owner != owners.end()) {
            connection.ownerValid = true;
            connection.ownerPid = owner->second;
        }
        out->push_back(connection);
    }
}

namespace {

// The IPv4 TCP table, owners looked up in *owners when given (none marked valid otherwise).
Status ReadTcpTable(std::vector<NetworkConnection>* out, const std::unordered_map<uint64_t, uint32_t>* owners) {
    try {
        std::vector<Platform::ProcNet::SocketRow> v4;
        std::vector<Platform::ProcNet::SocketRow> v6;
        if (!Platform::ProcNet::ReadTable("/proc/net/tcp", false, &v4)) {
            const int err = errno != 0 ? errno : EIO;
            return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
        }
        // A kernel without IPv6 has no tcp6 table; that is no failure.
        (void)Platform::ProcNet::ReadTable("/proc/net/tcp6", true, &v6);
        const std::unordered_map<uint64_t, uint32_t> none;
        ConnectionsFromRows(v4, owners != nullptr ? *owners : none, out);
        ConnectionsFromRows(v6, owners != nullptr ? *owners : none, out);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace

Status GetTcpConnections(std::vector<NetworkConnection>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        const auto owners = Platform::ProcNet::SocketOwners();
        return ReadTcpTable(out, &owners);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

const NetworkConnection* FindInTable(const std::vector<NetworkConnection>& table, const SocketAddress& local,
                                     uint32_t state) {
    const NetworkConnection* anyAddress = nullptr;
    for (const NetworkConnection& row : table) {
        if (row.layer3 != local.layer3 || row.layer4 != local.layer4 || row.localPort != local.port ||
            !row.stateValid || row.state != state) {
            continue;
        }
        if (std::memcmp(row.localAddress, local.address, 4) == 0) return &row;
        if (anyAddress == nullptr && std::memcmp(row.localAddress, kAnyAddress, 4) == 0) anyAddress = &row;
    }
    return anyAddress;
}

Status FindTcpConnection(const SocketAddress* local, uint32_t state, NetworkConnection* out, OwnerScan scanOwners) {
    if (local == nullptr || out == nullptr || scanOwners == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<NetworkConnection> table;
    const Status status = ReadTcpTable(&table, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    const NetworkConnection* row = FindInTable(table, *local, state);
    if (row == nullptr) return GLOG_FAIL(Status::NotFound);
    NetworkConnection found = *row;
    // The owner scan walks every process's descriptors: only the row asked for pays for it,
    // and no row (nothing listening) costs nothing.
    if (found.socketInode != 0) {
        try {
            const auto owners = scanOwners();
            const auto owner = owners.find(found.socketInode);
            if (owner != owners.end()) {
                found.ownerValid = true;
                found.ownerPid = owner->second;
            }
        } catch (const std::bad_alloc&) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
    }
    *out = found;
    return Status::Success;
}

Status FindTcpConnection(const SocketAddress* local, uint32_t state, NetworkConnection* out) {
    return FindTcpConnection(local, state, out, [] { return Platform::ProcNet::SocketOwners(); });
}

}  // namespace Network

namespace Interfaces {
namespace {

constexpr char kLogSource[] = "Interfaces";

}  // namespace

Status FromAddresses(const std::vector<Platform::ProcNet::InterfaceAddress>& addresses,
                     std::vector<NetworkInterface>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        // getifaddrs lists one entry per address; adapters keep the order of their first one.
        std::vector<NetworkInterface> adapters;
        for (const Platform::ProcNet::InterfaceAddress& address : addresses) {
            if (address.name.empty()) {
                GLOG(Logging::Warning, "A system interface does not have a name");
                continue;
            }
            NetworkInterface* adapter = nullptr;
            for (NetworkInterface& known : adapters) {
                if (known.name == address.name) adapter = &known;
            }
            if (adapter == nullptr) {
                adapters.emplace_back();
                adapter = &adapters.back();
                adapter->name = address.name;
            }
            if (address.family == AF_INET && address.bytes.size() == 4) {
                uint32_t ipv4 = 0;
                std::memcpy(&ipv4, address.bytes.data(), 4);
                adapter->ipv4.push_back(ipv4);
            } else if (address.family == AF_INET6 && address.bytes.size() == 16) {
                std::array<uint8_t, 16> ipv6{};
                std::memcpy(ipv6.data(), address.bytes.data(), 16);
                adapter->ipv6.push_back(ipv6);
            } else if (address.family == AF_PACKET) {
                // The loopback device reports six zero bytes: no hardware address at all.
                static constexpr uint8_t kZero[6] = {};
                if (address.bytes.size() == 6 && std::memcmp(address.bytes.data(), kZero, 6) != 0) {
                    adapter->macPresent = true;
                    std::memcpy(adapter->mac, address.bytes.data(), 6);
                }
            } else {
                GLOG(Logging::Warning, "Unhandled address family %d for interface %s", address.family,
                     address.name.c_str());
            }
        }
        for (NetworkInterface& adapter : adapters) out->push_back(std::move(adapter));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status List(std::vector<NetworkInterface>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::vector<Platform::ProcNet::InterfaceAddress> addresses;
    if (!Platform::ProcNet::ListInterfaceAddresses(&addresses)) {
        const int err = errno;
        GLOG(Logging::Error, "GetAdaptersAddresses failed to retrieve adapters");
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    return FromAddresses(addresses, out);
}

}  // namespace Interfaces
}  // namespace gardelin
