#include "agentcomms/SocketPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Logging.h"
#include "platform/ProcNet.h"

namespace gardelin::SocketPeer {
namespace {

constexpr char kLogSource[] = "SocketPeer";

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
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

Status FindServerOwner(int fd, uint32_t* pid) {
    if (fd < 0 || pid == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof(local);
    socklen_t remoteLength = sizeof(remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET) return GLOG_FAIL(Status::NotSupported);
    uint8_t serverAddress[4];
    uint8_t clientAddress[4];
    std::memcpy(serverAddress, &remote.sin_addr.s_addr, 4);
    std::memcpy(clientAddress, &local.sin_addr.s_addr, 4);
    uint64_t inode = 0;
    uint32_t uid = 0;
    const Status found = FindTcpSocket(serverAddress, ntohs(remote.sin_port), clientAddress,
                                       ntohs(local.sin_port), &inode, &uid);
    if (found != Status::Success) return found;
    if (inode == 0) return Status::NotFound;
    const auto owners = Platform::ProcNet::SocketOwners();
    const auto owner = owners.find(inode);
    if (owner == owners.end()) return Status::NotFound;
    *pid = owner->second;
    return Status::Success;
}

}  // namespace gardelin::SocketPeer
