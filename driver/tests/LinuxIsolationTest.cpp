// Network isolation on this machine, without isolating it: the real driver program runs with
// its isolation programs attached to a cgroup the test creates, and only processes the test
// puts in that cgroup are isolated.
//
// The peers listen on addresses of this machine that are not loopback: three addresses on a
// veth pair the test creates (and removes), so nothing leaves the host and no interface the
// machine uses is touched, yet the traffic is not 127.0.0.0/8, which always passes. Each
// client binds the first address and talks to the second (not excluded) or the third (in the
// exclusion list); the same address on both ends would count as the machine's own loopback.
//
// The test process itself is the connected agent, whose traffic is never blocked; every
// client runs in a forked child, which joins the test's cgroup (or not) before it starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/testing/DriverProgram.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/Descriptor.h"
#include "platform/Spawn.h"

namespace gardelin::driver {
namespace {

using testing::RunningDriverProgram;

constexpr char kCgroupRoot[] = "/sys/fs/cgroup/unified";
constexpr char kClientAddress[] = "198.18.60.1";
constexpr char kBlockedAddress[] = "198.18.60.2";
constexpr char kExcludedAddress[] = "198.18.60.3";
constexpr uint16_t kTcpPort = 47600;
constexpr uint16_t kUdpPort = 47601;
constexpr uint16_t kInboundPort = 47602;
constexpr uint16_t kDnsPort = 53;

// What a client child exits with.
// kReached: the peer's host answered that nothing listens there.
enum Outcome : int { kPassed = 0, kRefused = 1, kTimedOut = 2, kFailed = 3, kReached = 4 };

const char* OutcomeName(int outcome) {
    switch (outcome) {
        case kPassed: return "passed";
        case kRefused: return "refused";
        case kTimedOut: return "timed out";
        case kReached: return "reached";
        default: return "failed";
    }
}

sockaddr_in Address(const char* text, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// Runs `ip` with its arguments, no shell between, its output to /dev/null.
bool Ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    Platform::SpawnOptions options;
    options.argv = std::move(arguments);
    Platform::SpawnedProcess child;
    if (!Platform::Spawn(options, &child)) return false;
    int status = 0;
    while (::waitpid(child.Pid(), &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A veth pair holding the three addresses, removed with its addresses at the end.
class TestAddresses {
public:
    TestAddresses() : name_("gdliso" + std::to_string(::getpid() % 100000)) {
        ok_ = Ip({"link", "add", name_ + "a", "type", "veth", "peer", "name", name_ + "b"}) &&
              Ip({"link", "set", name_ + "a", "up"}) && Ip({"link", "set", name_ + "b", "up"});
        for (const char* address : {kClientAddress, kBlockedAddress, kExcludedAddress}) {
            ok_ = ok_ && Ip({"addr", "add", std::string(address) + "/32", "dev", name_ + "a"});
        }
    }
    ~TestAddresses() { (void)Ip({"link", "del", name_ + "a"}); }
    bool Ok() const { return ok_; }

private:
    std::string name_;
    bool ok_ = false;
};

// A cgroup of the test's own, removed at the end (its processes are gone by then).
class TestCgroup {
public:
    TestCgroup() : path_(std::string(kCgroupRoot) + "/gardelin-isolation-" + std::to_string(::getpid())) {
        ok_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
    ~TestCgroup() {
        if (ok_) ::rmdir(path_.c_str());
    }
    bool Ok() const { return ok_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
};

// The answer of a blocking wait on `fd` for `events`, `timeoutMs` at most.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & events) != 0;
}

int OutcomeOf(int error) {
    switch (error) {
        case EPERM:
        case EACCES: return kRefused;
        case ETIMEDOUT: return kTimedOut;
        case ECONNREFUSED: return kReached;
        default: return kFailed;
    }
}

// In the child: a TCP connection from the client address, given a second to complete.
int Connect(const char* to, uint16_t port) {
    const Platform::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = socket.Get();
    const sockaddr_in from = Address(kClientAddress, 0);
    const sockaddr_in peer = Address(to, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) return kFailed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
        if (errno != EINPROGRESS) return OutcomeOf(errno);
        if (!WaitFor(fd, POLLOUT, 1000)) return kTimedOut;
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return OutcomeOf(error);
    }
    return kPassed;
}

// In the child: a TCP connection over a dual-stack socket to the IPv4 address `to`.
int ConnectMapped(const char* to, uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ("::ffff:" + std::string(kClientAddress)).c_str(), &from.sin6_addr);
    sockaddr_in6 peer = from;
    peer.sin6_port = htons(port);
    inet_pton(AF_INET6, ("::ffff:" + std::string(to)).c_str(), &peer.sin6_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) return kFailed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) return kPassed;
    if (errno != EINPROGRESS) return OutcomeOf(errno);
    return WaitFor(fd, POLLOUT, 1000) ? kPassed : kTimedOut;
}

// In the child: one datagram from the client address and its echo, given a second.
int Exchange(const char* to, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in from = Address(kClientAddress, 0);
    const sockaddr_in peer = Address(to, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) return kFailed;
    const char query[] = "query";
    if (::sendto(fd, query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) < 0) {
        return OutcomeOf(errno);
    }
    char answer[16];
    if (!WaitFor(fd, POLLIN, 1000)) return kTimedOut;
    return ::recv(fd, answer, sizeof(answer), 0) > 0 ? kPassed : kFailed;
}

// Joins `cgroup` (none: stays where the test is) and runs `client` in a child: its outcome.
template <typename Client>
int InChild(const std::string& cgroup, Client client) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!cgroup.empty()) {
            const int procs = ::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY);
            if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(kFailed);
            ::close(procs);
        }
        ::_exit(client());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kFailed;
    return WEXITSTATUS(status);
}

// A listening TCP socket and a UDP echo on one address, served by the test process.
class Peer {
public:
    Peer(const char* address, uint16_t tcpPort, uint16_t udpPort) {
        const sockaddr_in tcp = Address(address, tcpPort);
        const sockaddr_in udp = Address(address, udpPort);
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        datagrams_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        ok_ = ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&tcp), sizeof(tcp)) == 0 &&
              ::listen(listener_.Get(), 64) == 0 &&
              ::bind(datagrams_.Get(), reinterpret_cast<const sockaddr*>(&udp), sizeof(udp)) == 0;
        if (ok_) echo_ = std::thread([this] { Echo(); });
    }
    ~Peer() {
        stop_ = true;
        if (echo_.joinable()) echo_.join();
    }
    bool Ok() const { return ok_; }

private:
    // Answers datagrams and takes connections off the backlog until stopped.
    void Echo() {
        while (!stop_) {
            pollfd entries[2] = {{datagrams_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
            if (::poll(entries, 2, 50) <= 0) continue;
            if (entries[1].revents & POLLIN) Platform::Descriptor(::accept(listener_.Get(), nullptr, nullptr));
            if (!(entries[0].revents & POLLIN)) continue;
            char buffer[64];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t got =
                ::recvfrom(datagrams_.Get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0) ::sendto(datagrams_.Get(), buffer, got, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Platform::Descriptor listener_;
    Platform::Descriptor datagrams_;
    std::atomic<bool> stop_{false};
    std::thread echo_;
    bool ok_ = false;
};

std::vector<uint8_t> Entry(uint32_t address, uint32_t mask) {
    std::vector<uint8_t> payload(8);
    byteorder::StoreLittle(payload.data(), address);
    byteorder::StoreLittle(payload.data() + 4, mask);
    return payload;
}

class LinuxIsolationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cgroup_.Ok()) << "cannot create " << cgroup_.Path();
        ASSERT_TRUE(addresses_.Ok()) << "cannot create the test's veth pair";
        ASSERT_TRUE(blocked_.Ok() && excluded_.Ok() && dns_.Ok()) << "a peer did not start";
        driver_ = std::make_unique<RunningDriverProgram>(
            1000, true, std::vector<std::string>{"--real-feed", "--no-marks", "--isolation-cgroup", cgroup_.Path()});
        ASSERT_TRUE(driver_->Running()) << driver_->Log();
        HandshakeSecret secret{};
        std::string refusal;
        ASSERT_EQ(LoadHandshakeSecret(&secret, &refusal), 0) << refusal;
        ASSERT_EQ(agent_.Open(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(agent_.Handshake(secret), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(agent_.Connect(), NtStatus::STATUS_SUCCESS);
    }
    void TearDown() override {
        agent_.Disconnect();
        driver_.reset();
    }

    // The exclusion list made of `entries` (address, mask) and committed.
    void Exclude(std::initializer_list<std::pair<const char*, const char*>> entries) {
        ASSERT_EQ(agent_.Command(KernelCommandCode::ExclusionListBegin), NtStatus::STATUS_SUCCESS);
        for (const auto& [address, mask] : entries) {
            ASSERT_EQ(agent_.Command(KernelCommandCode::ExclusionListAdd,
                                     Entry(ntohl(Address(address, 0).sin_addr.s_addr),
                                           ntohl(Address(mask, 0).sin_addr.s_addr))),
                      NtStatus::STATUS_SUCCESS);
        }
        ASSERT_EQ(agent_.Command(KernelCommandCode::ExclusionListCommit), NtStatus::STATUS_SUCCESS);
    }

    // The cgroup v2 this process is in, as a directory.
    static std::string OwnCgroup() {
        std::ifstream file("/proc/self/cgroup");
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("0::")) return std::string(kCgroupRoot) + line.substr(3);
        }
        return {};
    }
    // Moves this whole process (the agent) into `cgroup`.
    static void MoveSelf(const std::string& cgroup) {
        const Platform::Descriptor procs(::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(procs.Valid()) << cgroup;
        const std::string self = std::to_string(::getpid());
        ASSERT_EQ(::write(procs.Get(), self.data(), self.size()), static_cast<ssize_t>(self.size())) << cgroup;
    }

    struct Case {
        const char* name;
        bool inCgroup;
        const char* to;
        enum { Tcp, Udp, MappedTcp } kind;
        uint16_t port;
        int expected;
    };
    void Expect(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string cgroup = c.inCgroup ? cgroup_.Path() : "";
            const int outcome = InChild(cgroup, [&] {
                return c.kind == Case::Tcp ? Connect(c.to, c.port)
                       : c.kind == Case::Udp ? Exchange(c.to, c.port)
                                             : ConnectMapped(c.to, c.port);
            });
            EXPECT_EQ(OutcomeName(outcome), std::string(OutcomeName(c.expected))) << c.name;
        }
    }

    TestCgroup cgroup_;
    TestAddresses addresses_;
    Peer blocked_{kBlockedAddress, kTcpPort, kUdpPort};
    Peer excluded_{kExcludedAddress, kTcpPort, kUdpPort};
    Peer dns_{kBlockedAddress, kInboundPort, kDnsPort};
    std::unique_ptr<RunningDriverProgram> driver_;
    testing::TestAgent agent_;
};

TEST_F(LinuxIsolationTest, IsolatesTheCgroupButItsExclusionsAndDnsUntilSwitchedOff) {
    // A whole network whose mask is not a prefix: 198.18.60.3 is in it, .2 is not.
    Exclude({{"198.18.60.1", "255.255.255.253"}});
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(driver_->LogContains("Network isolation programs attached to " + cgroup_.Path())) << driver_->Log();
    Expect({
        {"tcp to a blocked address", true, kBlockedAddress, Case::Tcp, kTcpPort, kRefused},
        {"udp to a blocked address", true, kBlockedAddress, Case::Udp, kUdpPort, kRefused},
        {"tcp to an excluded address", true, kExcludedAddress, Case::Tcp, kTcpPort, kPassed},
        {"udp to an excluded address", true, kExcludedAddress, Case::Udp, kUdpPort, kPassed},
        {"dns to a blocked address", true, kBlockedAddress, Case::Udp, kDnsPort, kPassed},
        {"tcp over loopback", true, "127.0.0.60", Case::Tcp, 47603, kReached},
        {"dual-stack tcp to a blocked address", true, kBlockedAddress, Case::MappedTcp, kTcpPort, kRefused},
        {"dual-stack tcp to an excluded address", true, kExcludedAddress, Case::MappedTcp, kTcpPort, kPassed},
        {"outside the cgroup", false, kBlockedAddress, Case::Tcp, kTcpPort, kPassed},
    });

    // The agent's own connections pass from inside the cgroup too.
    const std::string home = OwnCgroup();
    ASSERT_FALSE(home.empty());
    MoveSelf(cgroup_.Path());
    const int own = Connect(kBlockedAddress, kTcpPort);
    MoveSelf(home);
    EXPECT_STREQ(OutcomeName(own), OutcomeName(kPassed)) << "the agent's own connection";

    // A new list takes effect at its commit.
    Exclude({});
    Expect({{"tcp once no longer excluded", true, kExcludedAddress, Case::Tcp, kTcpPort, kRefused}});

    // Off: filtering stops with both switches off, and the programs go.
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOff), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(driver_->LogContains("Network isolation programs detached")) << driver_->Log();
    Expect({{"tcp after isolation is off", true, kBlockedAddress, Case::Tcp, kTcpPort, kPassed}});
}

TEST_F(LinuxIsolationTest, InboundConnectionsToTheCgroupAreDroppedAndAKilledDriverLiftsIsolation) {
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);

    // A listener in the cgroup: its packets are dropped, so a connection to it never completes.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t listener = ::fork();
    if (listener == 0) {
        const int procs = ::open((cgroup_.Path() + "/cgroup.procs").c_str(), O_WRONLY);
        if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(kFailed);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = Address(kClientAddress, kInboundPort);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0)
            ::_exit(kFailed);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // From a child outside the cgroup, bound to another address so that the pair is not the
    // machine talking to itself.
    const int inbound = InChild("", []() -> int {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const sockaddr_in from = Address(kBlockedAddress, 0);
        const sockaddr_in to = Address(kClientAddress, kInboundPort);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) return kFailed;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return kPassed;
        if (errno != EINPROGRESS) return OutcomeOf(errno);
        return WaitFor(fd, POLLOUT, 1000) ? kPassed : kTimedOut;
    });
    EXPECT_STREQ(OutcomeName(inbound), OutcomeName(kTimedOut));
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);

    // Killed, the driver leaves nothing attached.
    driver_->Kill();
    Expect({{"tcp after the driver was killed", true, kBlockedAddress, Case::Tcp, kTcpPort, kPassed}});
}

}  // namespace
}  // namespace gardelin::driver
