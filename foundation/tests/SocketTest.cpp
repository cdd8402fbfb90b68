#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/Socket.h"
#include "foundation/testing/LogCapture.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

SocketAddress Loopback(uint16_t port, uint32_t layer4 = Socket::kLayer4Tcp) {
    SocketAddress address;
    address.layer3 = Socket::kLayer3Ipv4;
    address.address[0] = 127;
    address.address[3] = 1;
    address.layer4 = layer4;
    address.port = port;
    return address;
}

// A plain listening TCP socket on 127.0.0.1 with a port chosen by the system.
class Listener {
public:
    explicit Listener(int backlog = 8) {
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_.Get(), backlog), 0);
        socklen_t length = sizeof(address);
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    uint16_t port() const { return port_; }
    // Waits for and accepts one connection.
    int Accept() {
        const int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        accepted_.emplace_back(fd);
        return fd;
    }

private:
    Platform::Descriptor fd_;
    uint16_t port_ = 0;
    std::vector<Platform::Descriptor> accepted_;
};

// A port on 127.0.0.1 that nothing listens on (taken from the system, then released).
uint16_t ClosedPort() {
    Listener listener;
    return listener.port();
}

bool WaitFor(int fd, short events) {
    pollfd waiter{fd, events, 0};
    return ::poll(&waiter, 1, 5000) == 1;
}

TEST(Socket, CreateRefusesUnsupportedLayersBeforeMakingASocket) {
    testing::LogCapture log;
    Socket socket;
    SocketAddress address = Loopback(0);
    address.layer3 = 2;
    EXPECT_EQ(socket.Create(&address, false), Status::NotImplemented);
    EXPECT_TRUE(log.Contains("Socket:"));
    EXPECT_TRUE(log.Contains("Unsupported Layer 3 Proto: 2"));
    EXPECT_FALSE(log.Contains("Proto is IPv4"));
    EXPECT_EQ(socket.Handle(), -1);

    address = Loopback(0, 3);
    EXPECT_EQ(socket.Create(&address, false), Status::NotImplemented);
    EXPECT_EQ(socket.Create(nullptr, false), Status::InvalidParameter);
    EXPECT_EQ(socket.Handle(), -1);
}

TEST(Socket, CreateLogsTheAddressAndBindsExclusively) {
    testing::LogCapture log;
    Socket first;
    SocketAddress address = Loopback(0, Socket::kLayer4Udp);
    ASSERT_EQ(first.Create(&address, true), Status::Success);
    EXPECT_TRUE(log.Contains("Create: 127.0.0.1:0"));
    EXPECT_TRUE(log.Contains("Proto is IPv4"));
    EXPECT_EQ(first.Layer4(), Socket::kLayer4Udp);
    EXPECT_NE(::fcntl(first.Handle(), F_GETFD) & FD_CLOEXEC, 0);

    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(first.Handle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    address.port = ntohs(bound.sin_port);

    // A second bind to the same address fails and the object keeps its socket.
    Socket second;
    SocketAddress other = Loopback(0, Socket::kLayer4Udp);
    ASSERT_EQ(second.Create(&other, false), Status::Success);
    const int kept = second.Handle();
    EXPECT_EQ(second.Create(&address, true), Status::ExternalFailure);
    EXPECT_EQ(second.Handle(), kept);
    EXPECT_TRUE(log.Contains("because of system status"));
}

TEST(Socket, NonBlockingConnectToAClosedPortIsPendingThenRefused) {
    Socket socket;
    SocketAddress address = Loopback(ClosedPort());
    ASSERT_EQ(socket.Create(&address, false), Status::Success);
    ASSERT_EQ(socket.SetBlocking(false), Status::Success);
    const Status status = socket.Connect(&address);
    // Loopback may refuse within the call; elsewhere the connect is pending.
    if (status == Status::Pending) {
        ASSERT_TRUE(WaitFor(socket.Handle(), POLLOUT));
        EXPECT_EQ(socket.PollConnected(), Status::Denied);
    } else {
        EXPECT_EQ(status, Status::Denied);
    }
}

TEST(Socket, NonBlockingConnectToAListenerIsPendingThenConnected) {
    Listener listener;
    Socket socket;
    SocketAddress address = Loopback(listener.port());
    ASSERT_EQ(socket.Create(&address, false), Status::Success);
    ASSERT_EQ(socket.SetBlocking(false), Status::Success);
    const Status status = socket.Connect(&address);
    ASSERT_TRUE(status == Status::Pending || status == Status::Success) << status.value;
    ASSERT_TRUE(WaitFor(socket.Handle(), POLLOUT));
    EXPECT_EQ(socket.PollConnected(), Status::Success);

    // A connect with other layers than the socket's is refused.
    SocketAddress udp = Loopback(listener.port(), Socket::kLayer4Udp);
    EXPECT_EQ(socket.Connect(&udp), Status::InvalidInput);
}

TEST(Socket, ReceiveTellsNothingWaitingFromEndOfStream) {
    Listener listener;
    Socket socket;
    SocketAddress address = Loopback(listener.port());
    ASSERT_EQ(socket.Create(&address, false), Status::Success);
    ASSERT_EQ(socket.Connect(&address), Status::Success);  // blocking connect
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(socket.SetBlocking(false), Status::Success);

    char buffer[100];
    bool endOfStream = true;
    // Healthy connection, nothing waiting.
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), true, &endOfStream), 0);
    EXPECT_FALSE(endOfStream);

    // 10 of the 100 wanted bytes are waiting: wait-for-all on a non-blocking socket
    // returns what is there.
    ASSERT_EQ(::send(peer, "0123456789", 10, 0), 10);
    ASSERT_TRUE(WaitFor(socket.Handle(), POLLIN));
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), true, &endOfStream), 10);
    EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);
    EXPECT_FALSE(endOfStream);

    // The peer closes: 0 again, but marked as the end of the stream.
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(WaitFor(socket.Handle(), POLLIN));
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), true, &endOfStream), 3);
    EXPECT_TRUE(endOfStream);
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), false, &endOfStream), 0);
    EXPECT_TRUE(endOfStream);
}

TEST(Socket, BlockingReceiveWithWaitForAllGathersEveryChunk) {
    Listener listener;
    Socket socket;
    SocketAddress address = Loopback(listener.port());
    ASSERT_EQ(socket.Create(&address, false), Status::Success);
    ASSERT_EQ(socket.Connect(&address), Status::Success);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    std::thread sender([peer] {
        std::vector<char> chunk(50, 'x');
        ::send(peer, chunk.data(), chunk.size(), 0);
        chunk.assign(50, 'y');
        ::send(peer, chunk.data(), chunk.size(), 0);
    });
    char buffer[100];
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), true), 100);
    sender.join();
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(buffer[99], 'y');
}

// A listener whose accept queue is full drops new handshakes, so a connect to it stays in
// progress: Receive must call that a failure, not "nothing waiting".
TEST(Socket, ReceiveFailsOnAConnectionStillBeingSetUp) {
    Listener listener(0);
    SocketAddress address = Loopback(listener.port());
    Socket first;
    ASSERT_EQ(first.Create(&address, false), Status::Success);
    ASSERT_EQ(first.Connect(&address), Status::Success);  // fills the queue of one
    Socket waiting[3];
    for (Socket& socket : waiting) {
        ASSERT_EQ(socket.Create(&address, false), Status::Success);
        ASSERT_EQ(socket.SetBlocking(false), Status::Success);
        EXPECT_EQ(socket.Connect(&address), Status::Pending);
    }
    Socket& last = waiting[2];
    EXPECT_EQ(last.PollConnected(), Status::NotConnected);

    testing::LogCapture log;
    char buffer[10];
    bool endOfStream = true;
    EXPECT_EQ(last.Receive(buffer, sizeof(buffer), true, &endOfStream), -1);
    EXPECT_FALSE(endOfStream);
    EXPECT_TRUE(log.Contains("(I/O error)"));

    // A socket that never connected fails the same way.
    Socket unconnected;
    ASSERT_EQ(unconnected.Create(&address, false), Status::Success);
    EXPECT_EQ(unconnected.Receive(buffer, sizeof(buffer), false), -1);
    EXPECT_EQ(unconnected.PollConnected(), Status::NotConnected);
}

TEST(Socket, RefusesMissingArgumentsAndSocket) {
    testing::LogCapture log;
    Socket socket;
    char buffer[4];
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), false), -1);
    EXPECT_TRUE(log.Contains("(Invalid or unpermitted state encountered)"));
    EXPECT_EQ(socket.Receive(nullptr, 4, false), -1);
    EXPECT_EQ(socket.Receive(buffer, size_t{0x80000000}, false), -1);
    EXPECT_EQ(socket.SetBlocking(true), Status::InvalidState);
    EXPECT_EQ(socket.PollConnected(), Status::InvalidState);
    SocketAddress address = Loopback(1);
    EXPECT_EQ(socket.Connect(&address), Status::InvalidState);
    EXPECT_EQ(socket.Connect(nullptr), Status::InvalidParameter);
}

TEST(Socket, AddressConversionAndText) {
    testing::LogCapture log;
    SocketAddress address = Loopback(6788);
    sockaddr_in native{};
    socklen_t length = sizeof(native);
    ASSERT_EQ(Socket::ToSockaddr(&address, reinterpret_cast<sockaddr*>(&native), &length), Status::Success);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(native.sin_family, AF_INET);
    EXPECT_EQ(native.sin_port, htons(6788));
    EXPECT_EQ(native.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(Socket::SockaddrText(reinterpret_cast<sockaddr*>(&native), length), "127.0.0.1:6788");
    EXPECT_EQ(Socket::AddressText(&address), "127.0.0.1:6788");

    socklen_t shortLength = 15;
    EXPECT_EQ(Socket::ToSockaddr(&address, reinterpret_cast<sockaddr*>(&native), &shortLength),
              Status::InvalidInput);
    EXPECT_EQ(Socket::ToSockaddr(nullptr, reinterpret_cast<sockaddr*>(&native), &length),
              Status::InvalidParameter);
    EXPECT_EQ(Socket::ToSockaddr(&address, nullptr, &length), Status::InvalidParameter);
    SocketAddress bad = address;
    bad.layer4 = 0;
    EXPECT_EQ(Socket::ToSockaddr(&bad, reinterpret_cast<sockaddr*>(&native), &length),
              Status::NotImplemented);
    bad = address;
    bad.layer3 = 2;
    EXPECT_EQ(Socket::ToSockaddr(&bad, reinterpret_cast<sockaddr*>(&native), &length),
              Status::NotImplemented);
    EXPECT_TRUE(log.Contains("Unsupported layer 3 protocol: 2"));
    EXPECT_EQ(Socket::AddressText(&bad), "(error)");
    EXPECT_EQ(Socket::AddressText(nullptr), "(error)");

    EXPECT_EQ(Socket::SockaddrText(nullptr, 16), "(error)");
    EXPECT_EQ(Socket::SockaddrText(reinterpret_cast<sockaddr*>(&native), 15), "(error)");
    native.sin_family = AF_INET6;
    EXPECT_EQ(Socket::SockaddrText(reinterpret_cast<sockaddr*>(&native), 16), "(error)");
}

TEST(Socket, StatusAndTcpStateTables) {
    testing::LogCapture log;
    EXPECT_EQ(Socket::StatusFromWsa(0), Status::Success);
    EXPECT_EQ(Socket::StatusFromWsa(10035), Status::Pending);
    EXPECT_EQ(Socket::StatusFromWsa(10036), Status::Pending);
    EXPECT_EQ(Socket::StatusFromWsa(10051), Status::Unreachable);
    EXPECT_EQ(Socket::StatusFromWsa(10057), Status::NotConnected);
    EXPECT_EQ(Socket::StatusFromWsa(10060), Status::Timeout);
    EXPECT_EQ(Socket::StatusFromWsa(10061), Status::Denied);
    EXPECT_EQ(Socket::StatusFromWsa(10054), Status::UndefinedError);
    EXPECT_TRUE(log.Contains("Unexpected status: 10054"));

    EXPECT_EQ(Socket::StatusFromWsa(Socket::WsaFromErrno(EINPROGRESS)), Status::Pending);
    EXPECT_EQ(Socket::StatusFromWsa(Socket::WsaFromErrno(EAGAIN)), Status::Pending);
    EXPECT_EQ(Socket::StatusFromWsa(Socket::WsaFromErrno(ECONNREFUSED)), Status::Denied);
    EXPECT_EQ(Socket::StatusFromWsa(Socket::WsaFromErrno(ENETUNREACH)), Status::Unreachable);
    EXPECT_EQ(Socket::StatusFromWsa(Socket::WsaFromErrno(ETIMEDOUT)), Status::Timeout);
    EXPECT_EQ(Socket::StatusFromWsa(Socket::WsaFromErrno(ENOTCONN)), Status::NotConnected);

    const uint32_t expected[] = {0, 7, 11, 2, 3, 1, 4, 5, 8, 10, 9, 6, 12, 0};
    for (uint32_t mib = 0; mib < std::size(expected); ++mib)
        EXPECT_EQ(Socket::TcpStateFromMib(mib), expected[mib]);
}

}  // namespace
}  // namespace gardelin
