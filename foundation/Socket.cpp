#include "foundation/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/Logging.h"
#include "platform/LastError.h"

// What Winsock needs and Linux does not:
// - WSAStartup/WSACleanup: BSD sockets need no per-process start, so there is no
//   "Winsock not ready" state and the -11 (LoadFailure) refusals of that state cannot occur.
// - SO_EXCLUSIVEADDRUSE: not set because Linux has no such option and needs none: without
//   SO_REUSEADDR/SO_REUSEPORT (never set here) a second bind to an address in use already
//   fails with EADDRINUSE, which is what the option guarantees on Windows.
// - SO_CONNECT_TIME: no analogue. Whether a connect has completed is read from
//   getpeername (it succeeds exactly on a connected socket), with the Windows fallback of
//   a zero-time-out writability test when it does not.

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Socket";
constexpr socklen_t kSockaddrInLength = sizeof(sockaddr_in);
static_assert(sizeof(sockaddr_in) == 16);

}  // namespace

Socket::Socket() = default;

Socket::~Socket() {
    Close();
}

void Socket::Close() {
    fd_.Reset();
    layer3_ = 0;
    layer4_ = 0;
    connectedFlag_ = false;
}

Status Socket::Create(const SocketAddress* address, bool bind) {
    GLOG(Logging::Trace, "Create: %s", AddressText(address).c_str());
    if (address == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (address->layer4 != kLayer4Tcp && address->layer4 != kLayer4Udp) {
        return GLOG_FAIL(Status::NotImplemented);
    }
    if (address->layer3 != kLayer3Ipv4) {
        GLOG(Logging::Debug, "Unsupported Layer 3 Proto: %d", static_cast<int>(address->layer3));
        return GLOG_FAIL(Status::NotImplemented);
    }

    GLOG(Logging::Trace, "Proto is IPv4");
    const bool tcp = address->layer4 == kLayer4Tcp;
    // Close-on-exec: a socket of the agent must never leak into a child process.
    Platform::Descriptor fd(
        ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP));
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);

    sockaddr_in native{};
    socklen_t length = kSockaddrInLength;
    Status status = ToSockaddr(address, reinterpret_cast<sockaddr*>(&native), &length);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (bind && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&native), length) != 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }

    Close();
    fd_ = std::move(fd);
    layer3_ = address->layer3;
    layer4_ = address->layer4;
    return Status::Success;
}

Status Socket::Connect(const SocketAddress* address) {
    GLOG(Logging::Trace, "Connect: %s", AddressText(address).c_str());
    if (address == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!fd_.Valid() || connectedFlag_) return GLOG_FAIL(Status::InvalidState);
    if (address->layer3 != layer3_ || address->layer4 != layer4_) return GLOG_FAIL(Status::InvalidInput);

    sockaddr_in native{};
    socklen_t length = kSockaddrInLength;
    Status status = ToSockaddr(address, reinterpret_cast<sockaddr*>(&native), &length);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&native), length) == 0) return Status::Success;
    const int err = errno;
    // An interrupted connect goes on in the background, as one in progress does.
    const uint32_t code = err == EINTR ? kWsaEinprogress : WsaFromErrno(err);
    status = StatusFromWsa(code);
    if (status != Status::Pending) return GLOG_FAIL_ERRNO(status, err);
    return Status::Pending;
}

Status Socket::PollConnected() {
    if (!fd_.Valid()) return GLOG_FAIL(Status::InvalidState);

    int socketError = 0;
    socklen_t size = sizeof(socketError);
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &socketError, &size) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }

    uint32_t code = 0;
    if (socketError != 0) {
        code = WsaFromErrno(socketError);
    } else {
        sockaddr_in peer{};
        socklen_t peerLength = kSockaddrInLength;
        if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            if (errno != ENOTCONN) {
                code = WsaFromErrno(errno);
            } else {
                pollfd waiter{fd_.Get(), POLLOUT, 0};
                const int ready = ::poll(&waiter, 1, 0);
                if (ready < 0) {
                    code = WsaFromErrno(errno);
                } else if (ready == 0) {
                    code = kWsaEnotconn;
                } else {
                    peerLength = kSockaddrInLength;
                    if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
                        code = WsaFromErrno(errno);
                    }
                }
            }
        }
    }
    return StatusFromWsa(code);
}

int32_t Socket::Receive(void* buffer, size_t length, bool waitForAll, bool* endOfStream) {
    if (endOfStream != nullptr) *endOfStream = false;
    if (buffer == nullptr || length > 0x7FFFFFFF) {
        GLOG_STATUS(Status::InvalidParameter);
        return -1;
    }
    if (!fd_.Valid()) {
        GLOG_STATUS(Status::InvalidState);
        return -1;
    }

    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    bool failed = false;
    for (;;) {
        const ssize_t received = ::recv(fd_.Get(), bytes + total, length - total, 0);
        if (received < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // Nothing waiting: an error only when the connection itself is not sound.
                failed = PollConnected() != Status::Success;
            } else {
                SystemStatus::Set(Platform::Win32FromErrno(err));
                failed = true;
            }
            break;
        }
        if (received == 0) {
            // recv gives 0 only for a closed stream (or an empty request or datagram).
            if (length != 0 && layer4_ == kLayer4Tcp && endOfStream != nullptr) *endOfStream = true;
            break;
        }
        total += static_cast<size_t>(received);
        if (!waitForAll || total >= length) break;
    }

    if (total == 0 && failed) {
        GLOG_STATUS(Status::IoError);
        return -1;
    }
    return static_cast<int32_t>(total);
}

Status Socket::SetBlocking(bool blocking) {
    if (!fd_.Valid()) return GLOG_FAIL(Status::InvalidState);
    const int flags = ::fcntl(fd_.Get(), F_GETFL);
    if (flags < 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd_.Get(), F_SETFL, wanted) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }
    return Status::Success;
}

Status Socket::ToSockaddr(const SocketAddress* address, sockaddr* out, socklen_t* length) {
    if (out == nullptr || length == nullptr || address == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (address->layer4 != kLayer4Tcp && address->layer4 != kLayer4Udp) {
        return GLOG_FAIL(Status::NotImplemented);
    }
    if (address->layer3 != kLayer3Ipv4) {
        GLOG(Logging::Debug, "Unsupported layer 3 protocol: %d", static_cast<int>(address->layer3));
        return GLOG_FAIL(Status::NotImplemented);
    }
    if (*length < kSockaddrInLength) return GLOG_FAIL(Status::InvalidInput);

    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = htons(address->port);
    std::memcpy(&native.sin_addr, address->address, 4);
    std::memcpy(out, &native, sizeof(native));
    *length = kSockaddrInLength;
    return Status::Success;
}

std::string Socket::AddressText(const SocketAddress* address) {
    if (address == nullptr) return "(error)";
    sockaddr_in native{};
    socklen_t length = kSockaddrInLength;
    if (ToSockaddr(address, reinterpret_cast<sockaddr*>(&native), &length) != Status::Success)
        return "(error)";
    return SockaddrText(reinterpret_cast<const sockaddr*>(&native), length);
}

std::string Socket::SockaddrText(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length < kSockaddrInLength) {
        GLOG_STATUS(Status::InvalidParameter);
        return "(error)";
    }
    sockaddr_in native{};
    std::memcpy(&native, address, sizeof(native));
    if (native.sin_family != AF_INET) {
        GLOG_STATUS(Status::NotImplemented);
        return "(error)";
    }
    uint8_t octets[4];
    std::memcpy(octets, &native.sin_addr, 4);
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", octets[0], octets[1], octets[2], octets[3],
                  static_cast<unsigned>(ntohs(native.sin_port)));
    return text;
}

uint32_t Socket::WsaFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
        case EWOULDBLOCK: return kWsaEwouldblock;  // EAGAIN too: the same value on Linux
        case EINPROGRESS: return kWsaEinprogress;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case EOPNOTSUPP: return 10045;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return kWsaEnetunreach;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case ENOBUFS: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return kWsaEnotconn;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return kWsaEtimedout;
        case ECONNREFUSED: return kWsaEconnrefused;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        default: return Platform::Win32FromErrno(err).Value();
    }
}

Status Socket::StatusFromWsa(uint32_t code) {
    switch (code) {
        case 0: return Status::Success;
        case kWsaEwouldblock:
        case kWsaEinprogress: return Status::Pending;
        case kWsaEnetunreach: return Status::Unreachable;
        case kWsaEnotconn: return Status::NotConnected;
        case kWsaEtimedout: return Status::Timeout;
        case kWsaEconnrefused: return Status::Denied;
        default: GLOG(Logging::Error, "Unexpected status: %u", code); return Status::UndefinedError;
    }
}

uint32_t Socket::TcpStateFromMib(uint32_t mibState) {
    switch (mibState) {
        case 1: return 7;    // CLOSED
        case 2: return 11;   // LISTEN
        case 3: return 2;    // SYN_SENT
        case 4: return 3;    // SYN_RCVD
        case 5: return 1;    // ESTAB
        case 6: return 4;    // FIN_WAIT1
        case 7: return 5;    // FIN_WAIT2
        case 8: return 8;    // CLOSE_WAIT
        case 9: return 10;   // CLOSING
        case 10: return 9;   // LAST_ACK
        case 11: return 6;   // TIME_WAIT
        case 12: return 12;  // DELETE_TCB
        default: return 0;
    }
}

}  // namespace gardelin
