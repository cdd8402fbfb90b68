// Socket: a small wrapper of IPv4 TCP and UDP sockets.
//
// Create (optionally bound), connect, poll a non-blocking connect, receive, switch the
// blocking mode, print addresses. The management-agent link opens its TCP connection to
// 127.0.0.1 with it and reads the first answer without blocking. The class also maps the
// Windows TCP table states to the agent's own TCP state numbers for the network tables.
//
// Statuses keep the Winsock vocabulary the rest of the agent knows: failures are mapped
// from errno to the Winsock code (Socket::WsaFromErrno) and then to a status
// (Socket::StatusFromWsa): would-block and in-progress -27 (Pending), unreachable
// -30 (Unreachable), not connected -28 (NotConnected), timed out -17 (Timeout), refused
// -29 (Denied). Failures are logged at trace level (source "Socket"), system failures with the
// system status.
//
// Ownership and threads: a Socket owns its descriptor (closed by Close and the destructor,
// never inherited by child processes) and belongs to one thread at a time; nothing is
// locked.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Status.h"
#include "platform/Descriptor.h"

namespace gardelin {

// One socket address as callers describe it.
struct SocketAddress {
    uint32_t layer3 = 0;       // 1 IPv4; nothing else is supported
    uint8_t address[16] = {};  // IPv4: the first four bytes in network order (127,0,0,1)
    uint32_t layer4 = 0;       // 1 TCP, 2 UDP
    uint16_t port = 0;         // host byte order
};

class Socket {
public:
    static constexpr uint32_t kLayer3Ipv4 = 1;
    static constexpr uint32_t kLayer4Tcp = 1;
    static constexpr uint32_t kLayer4Udp = 2;

    // Winsock codes produced by WsaFromErrno and understood by StatusFromWsa.
    static constexpr uint32_t kWsaEwouldblock = 10035;
    static constexpr uint32_t kWsaEinprogress = 10036;
    static constexpr uint32_t kWsaEnetunreach = 10051;
    static constexpr uint32_t kWsaEnotconn = 10057;
    static constexpr uint32_t kWsaEtimedout = 10060;
    static constexpr uint32_t kWsaEconnrefused = 10061;

    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Closes the descriptor when there is one and forgets the layers and the connected flag.
    void Close();

    // A new socket of the address's kind, bound to it when `bind` is set; it replaces the
    // object's previous socket only on success. -2 (InvalidParameter) null address;
    // -22 (NotImplemented) unsupported layer 3 or 4; -5 (ExternalFailure) when the system
    // refuses the socket or the bind (an address already bound by another socket is refused:
    // binding is exclusive).
    Status Create(const SocketAddress* address, bool bind);

    // Connects to the address; on a non-blocking socket a connect in progress gives
    // -27 (Pending). -2 (InvalidParameter) null address; -4 (InvalidState) without a socket;
    // -3 (InvalidInput) when the address's layers differ from the socket's; otherwise the
    // mapped failure (-29 (Denied) refused, -30 (Unreachable) unreachable, ...).
    Status Connect(const SocketAddress* address);

    // Without waiting: 0 when a started connect has completed, -28 (NotConnected) not yet,
    // -29 (Denied) refused, -30 (Unreachable) unreachable, -17 (Timeout) timed out;
    // -4 (InvalidState) without a socket, -5 (ExternalFailure) when the state cannot be read.
    Status PollConnected();

    // Receives up to `length` bytes; with `waitForAll` it keeps receiving until `length`
    // bytes arrived, the peer closed, or (non-blocking) nothing more is waiting. Returns
    // the bytes received (0 when nothing was waiting on a healthy connection, or when the
    // peer closed), or -1 on failure (-2 (InvalidParameter) null buffer or length above
    // 0x7FFFFFFF, -4 (InvalidState) without a socket, -12 (IoError) an error before any byte
    // arrived; each logged). `endOfStream` (optional) tells the two zeros apart: it is set
    // true exactly when the peer closed the connection, false otherwise.
    int32_t Receive(void* buffer, size_t length, bool waitForAll, bool* endOfStream = nullptr);

    // -4 (InvalidState) without a socket, -5 (ExternalFailure) when the mode cannot be
    // changed.
    Status SetBlocking(bool blocking);

    // The descriptor, -1 when none (for waiting on it with poll).
    int Handle() const { return fd_.Get(); }
    uint32_t Layer3() const { return layer3_; }
    uint32_t Layer4() const { return layer4_; }

    // Fills an IPv4 sockaddr_in (port in network order) and sets the length to 16.
    // -2 (InvalidParameter) for a null argument; -22 (NotImplemented) for a layer 4 other than
    // TCP or UDP, or (logged at level 7) a layer 3 other than IPv4; -3 (InvalidInput) when the
    // given length is below 16.
    static Status ToSockaddr(const SocketAddress* address, sockaddr* out, socklen_t* length);
    // "a.b.c.d:port", or "(error)" for a null or unconvertible address.
    static std::string AddressText(const SocketAddress* address);
    // "a.b.c.d:port" of an IPv4 sockaddr; "(error)" for a null one, a length below 16
    // (-2 (InvalidParameter) logged) or another family (-22 (NotImplemented) logged).
    static std::string SockaddrText(const sockaddr* address, socklen_t length);

    // The Winsock code for an errno value (EINPROGRESS 10036, ECONNREFUSED 10061, ...);
    // unmapped values give their Win32 code.
    static uint32_t WsaFromErrno(int err);
    // 0 -> 0; 10035, 10036 -> -27 (Pending); 10051 -> -30 (Unreachable); 10057 ->
    // -28 (NotConnected); 10060 -> -17 (Timeout); 10061 -> -29 (Denied); anything else logs
    // "Unexpected status: %u" at level 3 and gives -1.
    static Status StatusFromWsa(uint32_t code);
    // Windows MIB TCP state (1 CLOSED .. 12 DELETE_TCB) -> the agent's TCP state number;
    // 0 for anything else.
    static uint32_t TcpStateFromMib(uint32_t mibState);

private:
    Platform::Descriptor fd_;
    uint32_t layer3_ = 0;
    uint32_t layer4_ = 0;
    // Kept for the Winsock-era contract: no operation sets it, Close clears it, and Connect
    // refuses while it is set.
    bool connectedFlag_ = false;
};

}  // namespace gardelin
