#include "agentcomms/SocketPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/ProcessInfo.h"
#include "platform/Descriptor.h"
#include "platform/ProcNet.h"

namespace gardelin::SocketPeer {
namespace {

constexpr char kLogSource[] = "SocketPeer";

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    int Get() const { return fd_.Get(); }

private:
    Platform::Descriptor fd_;
};

}  // namespace

Status FindTcpSocket(const uint8_t localAddress[4], uint16_t localPort, const uint8_t remoteAddress[4],
                     uint16_t remotePort, uint64_t* inode, uint32_t* uid) {
    if (localAddress == nullptr || remoteAddress == nullptr || inode == nullptr || uid == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    const NetlinkSocket netlink;
    if (netlink.Get() < 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(localPort);
    message.request.id.idiag_dport = htons(remotePort);
    std::memcpy(&message.request.id.idiag_src[0], localAddress, 4);
    std::memcpy(&message.request.id.idiag_dst[0], remoteAddress, 4);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.Get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t length = 0;
    do {
        length = ::recv(netlink.Get(), reply, sizeof(reply), 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);

    auto* header = reinterpret_cast<nlmsghdr*>(reply);
    int remaining = static_cast<int>(length);
    // NLMSG_OK's test, with its unsigned length compared as such.
    const auto fits = [](const nlmsghdr* message, int left) {
        return left >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
               message->nlmsg_len <= static_cast<unsigned int>(left);
    };
    for (; fits(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return GLOG_FAIL(Status::ExternalFailure);
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // The kernel's answer for a 4-tuple it does not hold.
            if (error->error == -ENOENT) return Status::NotFound;
            return GLOG_FAIL_ERRNO(Status::ExternalFailure, -error->error);
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return GLOG_FAIL(Status::ExternalFailure);
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        *inode = found->idiag_inode;
        *uid = found->idiag_uid;
        return Status::Success;
    }
    return Status::NotFound;
}

namespace {

// An IPv4 endpoint, also from a dual-stack IPv6 socket's IPv4-mapped address (gRPC makes
// such sockets for IPv4 targets).
bool Ipv4Endpoint(const sockaddr_storage& address, uint8_t bytes[4], uint16_t* port) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(bytes, &in.sin_addr.s_addr, 4);
        *port = ntohs(in.sin_port);
        return true;
    }
    if (address.ss_family != AF_INET6) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
    std::memcpy(bytes, &in6.sin6_addr.s6_addr[12], 4);
    *port = ntohs(in6.sin6_port);
    return true;
}

// The peer of the connected socket `fd` as an IPv4 endpoint; false otherwise.
bool PeerEndpoint(int fd, uint8_t bytes[4], uint16_t* port) {
    sockaddr_storage remote{};
    socklen_t length = sizeof(remote);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0 && Ipv4Endpoint(remote, bytes, port);
}

// The server end of the connected socket `fd`: its inode and uid.
Status FindServerEnd(int fd, uint64_t* inode, uint32_t* uid) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = sizeof(local);
    socklen_t remoteLength = sizeof(remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }
    uint8_t serverAddress[4];
    uint8_t clientAddress[4];
    uint16_t serverPort = 0;
    uint16_t clientPort = 0;
    if (!Ipv4Endpoint(remote, serverAddress, &serverPort) || !Ipv4Endpoint(local, clientAddress, &clientPort))
        return GLOG_FAIL(Status::NotSupported);
    return FindTcpSocket(serverAddress, serverPort, clientAddress, clientPort, inode, uid);
}

}  // namespace

Status FindServerOwner(int fd, uint32_t* pid) {
    if (fd < 0 || pid == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t inode = 0;
    uint32_t uid = 0;
    const Status found = FindServerEnd(fd, &inode, &uid);
    if (found != Status::Success) return found;
    if (inode == 0) return Status::NotFound;
    const auto owners = Platform::ProcNet::SocketOwners();
    const auto owner = owners.find(inode);
    if (owner == owners.end()) return Status::NotFound;
    *pid = owner->second;
    return Status::Success;
}

Status CheckRootSocket(uint64_t inode, uint32_t socketUid, uint32_t* lowestHolder) {
    if (lowestHolder == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (inode == 0) return Status::NotFound;
    if (socketUid != 0) return Status::NotRoot;
    std::vector<uint32_t> holders;
    const bool complete = Platform::ProcNet::SocketHolders(inode, &holders);
    if (holders.empty()) return complete ? Status::NotFound : Status::NotRoot;
    // A holder we could not see might be anyone.
    if (!complete) return Status::NotRoot;
    for (const uint32_t pid : holders) {
        if (!Processes::IsPrivilegedProcess(pid)) return Status::NotRoot;
    }
    *lowestHolder = holders.front();
    return Status::Success;
}

Status CheckServerEnd(int fd, uint32_t* lowestHolder) {
    if (fd < 0 || lowestHolder == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t inode = 0;
    uint32_t uid = 0;
    const Status found = FindServerEnd(fd, &inode, &uid);
    if (found != Status::Success) return found == Status::NotFound ? found : Status(Status::NotRoot);
    return CheckRootSocket(inode, uid, lowestHolder);
}

namespace {

// "host:port" of a gRPC target as an IPv4 address (network order) and port.
bool ParseTarget(std::string target, in_addr* address, uint16_t* port) {
    for (const char* prefix : {"ipv4:", "dns:///"}) {
        if (target.rfind(prefix, 0) == 0) target.erase(0, std::strlen(prefix));
    }
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = target.substr(0, colon);
    const std::string portText = target.substr(colon + 1);
    uint32_t value = 0;
    const auto [end, errc] = std::from_chars(portText.data(), portText.data() + portText.size(), value, 10);
    if (portText.empty() || errc != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 0xFFFF) {
        return false;
    }
    if (host == "localhost") host = "127.0.0.1";
    if (::inet_pton(AF_INET, host.c_str(), address) != 1) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

Status CheckChannelServer(const std::string& target) {
    in_addr address{};
    uint16_t port = 0;
    if (!ParseTarget(target, &address, &port)) return Status::NotRoot;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) return GLOG_FAIL_ERRNO(Status::NotRoot, errno);
    size_t checked = 0;
    Status result = Status::Success;
    while (const dirent* entry = ::readdir(descriptors)) {
        int fd = 0;
        const char* name = entry->d_name;
        const auto [end, errc] = std::from_chars(name, name + std::strlen(name), fd, 10);
        if (errc != std::errc() || *end != 0 || fd == ::dirfd(descriptors)) continue;
        int type = 0;
        socklen_t typeLength = sizeof(type);
        uint8_t peer[4];
        uint16_t peerPort = 0;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            !PeerEndpoint(fd, peer, &peerPort) || std::memcmp(peer, &address.s_addr, 4) != 0 || peerPort != port) {
            continue;
        }
        ++checked;
        uint32_t holder = 0;
        if (CheckServerEnd(fd, &holder) != Status::Success) result = Status::NotRoot;
    }
    ::closedir(descriptors);
    if (checked == 0) return Status::NotRoot;
    return result;
}

}  // namespace gardelin::SocketPeer
