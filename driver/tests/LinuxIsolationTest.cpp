// Network isolation on this machine, without isolating it: the real driver program runs with
// its isolation programs attached to a cgroup the test creates, and only processes the test
// puts in that cgroup are isolated.
//
// The peers live in a network namespace of the test's own, at the far end of a veth pair
// (both removed at the end): 198.18.<n>.2 (not excluded) and .3 (in the exclusion list), with
// this machine's end at .1. So every packet between a client and a peer crosses the veth,
// as it would leave a real host, and nothing leaves the machine. Traffic to an address of
// this machine itself goes over the loopback device and always passes.
//
// The test process itself is the connected agent, whose traffic is never blocked; every
// client runs in a forked child, which joins the test's cgroup (or not) before it starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/testing/DriverProgram.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/Descriptor.h"
#include "platform/Spawn.h"

namespace gardelin::driver {
namespace {

using gardelin::testing::JoinCgroup;
using gardelin::testing::TestCgroup;
using testing::RunningDriverProgram;

// The test network: a /24 of this test process's own in 198.18.0.0/15 (198.18.<n>.0, n from
// its pid). Two copies of the suite run at once (two build folders) would otherwise both route
// one network, each to its own veth, and reach each other's peers.
const std::string kNetwork = "198.18." + std::to_string(::getpid() % 250 + 1) + ".";
const std::string kClientText = kNetwork + "1";
const std::string kBlockedText = kNetwork + "2";
const std::string kExcludedText = kNetwork + "3";
const char* const kClientAddress = kClientText.c_str();
const char* const kBlockedAddress = kBlockedText.c_str();
const char* const kExcludedAddress = kExcludedText.c_str();
constexpr uint16_t kTcpPort = 47600;
constexpr uint16_t kUdpPort = 47601;
constexpr uint16_t kInboundPort = 47602;
constexpr uint16_t kForgedPort = 47604;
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

// The peers' network namespace and the veth pair into it, both removed at the end.
class PeerNetwork {
public:
    PeerNetwork() : name_("gdliso" + std::to_string(::getpid() % 100000)) {
        const std::string here = name_ + "a";
        const std::string there = name_ + "b";
        ok_ = Ip({"netns", "add", name_}) &&
              Ip({"link", "add", here, "type", "veth", "peer", "name", there, "netns", name_}) &&
              Ip({"addr", "add", std::string(kClientAddress) + "/24", "dev", here}) &&
              Ip({"link", "set", here, "up"}) &&
              Ip({"-n", name_, "addr", "add", std::string(kBlockedAddress) + "/24", "dev", there}) &&
              Ip({"-n", name_, "addr", "add", std::string(kExcludedAddress) + "/24", "dev", there}) &&
              Ip({"-n", name_, "link", "set", there, "up"}) && Ip({"-n", name_, "link", "set", "lo", "up"});
    }
    ~PeerNetwork() {
        (void)Ip({"link", "del", name_ + "a"});
        (void)Ip({"netns", "del", name_});
    }
    bool Ok() const { return ok_; }
    std::string Path() const { return "/run/netns/" + name_; }
    std::string PeerInterface() const { return name_ + "b"; }

private:
    std::string name_;
    bool ok_ = false;
};

// While it lives, the calling thread is in the network namespace at `path`: the sockets it
// makes then belong to that namespace for good.
class InNamespace {
public:
    explicit InNamespace(const std::string& path)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const Platform::Descriptor there(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        entered_ = home_.Valid() && there.Valid() && ::setns(there.Get(), CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        if (entered_) (void)::setns(home_.Get(), CLONE_NEWNET);
    }
    bool Entered() const { return entered_; }

private:
    Platform::Descriptor home_;
    bool entered_ = false;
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

// In the child: a TCP connection from `from`, given a second to complete.
int Connect(const char* to, uint16_t port, const char* fromAddress = kClientAddress) {
    const Platform::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = socket.Get();
    const sockaddr_in from = Address(fromAddress, 0);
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

// In the child: raw sockets of both internet families, which only a process with CAP_NET_RAW
// (a container's root, here the test's) may open.
int OpenRaw() {
    for (const int family : {AF_INET, AF_INET6}) {
        const Platform::Descriptor raw(::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!raw.Valid()) return OutcomeOf(errno);
    }
    return kPassed;
}

// Runs `client` in a child that first joins `cgroup` (none: stays where the test is): its
// outcome.
int InChild(const TestCgroup* cgroup, const std::function<int()>& client) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (cgroup != nullptr && !JoinCgroup(cgroup->Procs())) ::_exit(kFailed);
        ::_exit(client());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kFailed;
    return WEXITSTATUS(status);
}

// A listening TCP socket and a UDP echo on one address of the peers' namespace.
class Peer {
public:
    Peer(const PeerNetwork& network, const char* address, uint16_t tcpPort, uint16_t udpPort) {
        const InNamespace there(network.Path());
        if (!there.Entered()) return;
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

uint32_t HostOrder(const char* address) {
    return ntohl(Address(address, 0).sin_addr.s_addr);
}

// A child in `cgroup` waiting for something from the peers' side: it reports being ready
// (bound, with whatever `prepare` made), then `Finish` runs `then` in it and gives its outcome.
class WaitingChild {
public:
    WaitingChild(const TestCgroup& cgroup, std::function<int()> prepare, std::function<int()> then) {
        int ready[2];
        int go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            if (!JoinCgroup(cgroup.Procs())) ::_exit(kFailed);
            const int prepared = prepare();
            (void)!::write(ready[1], prepared == kPassed ? "r" : "x", 1);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(kFailed);
            ::_exit(then());
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1 && byte == 'r';
        ::close(ready[0]);
    }
    ~WaitingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (go_ >= 0) ::close(go_);
    }
    bool Ready() const { return ready_; }
    // Lets it go on; `meanwhile` runs in this process while it does.
    int Finish(const std::function<void()>& meanwhile = [] {}) {
        (void)!::write(go_, "g", 1);
        meanwhile();
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : kFailed;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool ready_ = false;
};

class LinuxIsolationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cgroup_.Ok()) << cgroup_.Error();
        ASSERT_TRUE(network_.Ok()) << "cannot create the test's network namespace and veth pair";
        ASSERT_TRUE(blocked_.Ok() && excluded_.Ok() && dns_.Ok()) << "a peer did not start";
    }
    void TearDown() override {
        agent_.Disconnect();
        driver_.reset();
    }

    // The driver with its isolation on `cgroup` (empty: its default), and the agent connected.
    void StartDriver(const std::string& cgroup, gardelin::testing::ProgramRunOptions options = {}) {
        std::vector<std::string> arguments{"--real-feed", "--no-marks"};
        if (!cgroup.empty()) arguments.insert(arguments.end(), {"--isolation-cgroup", cgroup});
        driver_ = std::make_unique<RunningDriverProgram>(1000, true, arguments, std::move(options));
        ASSERT_TRUE(driver_->Running()) << driver_->Log();
        HandshakeSecret secret{};
        std::string refusal;
        ASSERT_EQ(LoadHandshakeSecret(&secret, &refusal), 0) << refusal;
        ASSERT_EQ(agent_.Open(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(agent_.Handshake(secret), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(agent_.Connect(), NtStatus::STATUS_SUCCESS);
    }

    // The exclusion list made of `entries` (address, mask) and committed.
    void Exclude(std::initializer_list<std::pair<const char*, const char*>> entries) {
        ASSERT_EQ(agent_.Command(KernelCommandCode::ExclusionListBegin), NtStatus::STATUS_SUCCESS);
        for (const auto& [address, mask] : entries) {
            ASSERT_EQ(agent_.Command(KernelCommandCode::ExclusionListAdd, Entry(HostOrder(address), HostOrder(mask))),
                      NtStatus::STATUS_SUCCESS);
        }
        ASSERT_EQ(agent_.Command(KernelCommandCode::ExclusionListCommit), NtStatus::STATUS_SUCCESS);
    }

    // The cgroup v2 this process is in, as a directory under the machine's mount.
    static std::string OwnCgroup() {
        std::string mount;
        if (Platform::FindCgroup2Mount(&mount) != 0) return {};
        std::ifstream file("/proc/self/cgroup");
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("0::")) return mount + line.substr(3);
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

    // Datagrams from the peers' side to a socket of the isolated cgroup on kClientAddress.
    int InboundDatagram() {
        int fd = -1;  // the child's own once it is forked
        WaitingChild receiver(
            cgroup_,
            [&fd]() -> int {
                fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                const sockaddr_in at = Address(kClientAddress, kInboundPort);
                return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0 ? kPassed
                                                                                                     : kFailed;
            },
            [&fd]() -> int {
                char buffer[16];
                if (!WaitFor(fd, POLLIN, 1000)) return kTimedOut;
                return ::recv(fd, buffer, sizeof(buffer), 0) > 0 ? kPassed : kFailed;
            });
        if (!receiver.Ready()) return kFailed;
        return receiver.Finish([&] {
            const InNamespace there(network_.Path());
            const Platform::Descriptor sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in to = Address(kClientAddress, kInboundPort);
            for (int i = 0; i < 5 && there.Entered(); ++i) {
                (void)::sendto(sender.Get(), "inbound", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    struct Case {
        const char* name;
        bool inCgroup;
        enum { Tcp, Udp, MappedTcp, Raw, InboundUdp } kind;
        const char* to;
        uint16_t port;
        int expected;
    };
    void Expect(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            int outcome = kFailed;
            if (c.kind == Case::InboundUdp) {
                outcome = InboundDatagram();
            } else {
                outcome = InChild(c.inCgroup ? &cgroup_ : nullptr, [&] {
                    switch (c.kind) {
                        case Case::Tcp: return Connect(c.to, c.port);
                        case Case::Udp: return Exchange(c.to, c.port);
                        case Case::MappedTcp: return ConnectMapped(c.to, c.port);
                        default: return OpenRaw();
                    }
                });
            }
            EXPECT_EQ(OutcomeName(outcome), std::string(OutcomeName(c.expected))) << c.name;
        }
    }

    TestCgroup cgroup_{"gardelin-isolation"};
    PeerNetwork network_;
    Peer blocked_{network_, kBlockedAddress, kTcpPort, kUdpPort};
    Peer excluded_{network_, kExcludedAddress, kTcpPort, kUdpPort};
    Peer dns_{network_, kBlockedAddress, kInboundPort, kDnsPort};
    std::unique_ptr<RunningDriverProgram> driver_;
    testing::TestAgent agent_;
};

TEST_F(LinuxIsolationTest, IsolatesTheCgroupButItsExclusionsAndDnsUntilSwitchedOff) {
    StartDriver(cgroup_.Path());
    // A whole network whose mask is not a prefix: .3 is in it, .2 is not.
    Exclude({{kClientAddress, "255.255.255.253"}});
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(driver_->LogContains("Network isolation programs attached to " + cgroup_.Path())) << driver_->Log();
    Expect({
        {"tcp to a blocked address", true, Case::Tcp, kBlockedAddress, kTcpPort, kRefused},
        {"udp to a blocked address", true, Case::Udp, kBlockedAddress, kUdpPort, kRefused},
        {"tcp to an excluded address", true, Case::Tcp, kExcludedAddress, kTcpPort, kPassed},
        {"udp to an excluded address", true, Case::Udp, kExcludedAddress, kUdpPort, kPassed},
        {"dns to a blocked address", true, Case::Udp, kBlockedAddress, kDnsPort, kPassed},
        {"tcp over loopback", true, Case::Tcp, "127.0.0.60", 47603, kReached},
        {"dual-stack tcp to a blocked address", true, Case::MappedTcp, kBlockedAddress, kTcpPort, kRefused},
        {"dual-stack tcp to an excluded address", true, Case::MappedTcp, kExcludedAddress, kTcpPort, kPassed},
        {"a raw socket", true, Case::Raw, nullptr, 0, kRefused},
        {"udp from a blocked address", true, Case::InboundUdp, nullptr, 0, kTimedOut},
        {"outside the cgroup", false, Case::Tcp, kBlockedAddress, kTcpPort, kPassed},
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
    Expect({{"tcp once no longer excluded", true, Case::Tcp, kExcludedAddress, kTcpPort, kRefused}});

    // Off: filtering stops with both switches off, and the programs go.
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOff), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(driver_->LogContains("Network isolation programs detached")) << driver_->Log();
    Expect({
        {"tcp after isolation is off", true, Case::Tcp, kBlockedAddress, kTcpPort, kPassed},
        {"udp from outside after isolation is off", true, Case::InboundUdp, nullptr, 0, kPassed},
        {"a raw socket after isolation is off", true, Case::Raw, nullptr, 0, kPassed},
    });
}

// The source address a raw socket writes is the sender's to choose: a packet that claims to
// come from 127.0.0.1, or from the very address it goes to, is no loopback traffic when it
// leaves by the veth, and must not get out. Such a socket made before isolation began still
// sends afterwards; the peers' side watches the wire (a packet socket on its end of the veth).
TEST_F(LinuxIsolationTest, RawPacketsWithAForgedSourceDoNotLeave) {
    StartDriver(cgroup_.Path());
    Platform::Descriptor watch;
    {
        const InNamespace there(network_.Path());
        ASSERT_TRUE(there.Entered());
        watch.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP)));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(::if_nametoindex(network_.PeerInterface().c_str()));
        ASSERT_TRUE(watch.Valid() && at.sll_ifindex != 0 &&
                    ::bind(watch.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0)
            << std::strerror(errno);
    }
    // The markers seen on the wire within `ms`.
    auto seen = [&](int ms) {
        std::string markers;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!WaitFor(watch.Get(), POLLIN, 50)) continue;
            uint8_t frame[2048];
            const ssize_t got = ::recv(watch.Get(), frame, sizeof(frame), 0);
            const std::string bytes(reinterpret_cast<const char*>(frame), got > 0 ? static_cast<size_t>(got) : 0);
            for (const char* marker : {"forged-loopback", "forged-same"}) {
                if (bytes.find(marker) != std::string::npos && markers.find(marker) == std::string::npos) {
                    markers += std::string(markers.empty() ? "" : " ") + marker;
                }
            }
        }
        return markers;
    };
    // A child with its raw socket, made before isolation, sending both forgeries when told.
    int raw = -1;  // each child's own
    auto sender = [&] {
        return std::make_unique<WaitingChild>(
            cgroup_,
            [&raw]() -> int {
                raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
                return raw >= 0 ? kPassed : kFailed;
            },
            [&raw]() -> int {
                for (const auto& [source, marker] : {std::pair{"127.0.0.1", "forged-loopback"},
                                                     std::pair{kBlockedAddress, "forged-same"}}) {
                    uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + 16] = {};
                    auto* ip = reinterpret_cast<iphdr*>(packet);
                    auto* udp = reinterpret_cast<udphdr*>(packet + sizeof(iphdr));
                    ip->version = 4;
                    ip->ihl = 5;
                    ip->ttl = 64;
                    ip->protocol = IPPROTO_UDP;
                    ip->tot_len = htons(sizeof(packet));
                    ip->saddr = Address(source, 0).sin_addr.s_addr;
                    ip->daddr = Address(kBlockedAddress, 0).sin_addr.s_addr;
                    udp->source = htons(kForgedPort);
                    udp->dest = htons(kForgedPort);
                    udp->len = htons(sizeof(udphdr) + 16);
                    std::memcpy(packet + sizeof(iphdr) + sizeof(udphdr), marker, std::strlen(marker));
                    const sockaddr_in to = Address(kBlockedAddress, 0);
                    (void)::sendto(raw, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                }
                return kPassed;
            });
    };

    // Not isolated, both reach the wire: the road is there. The peer's hardware address is
    // learnt first by an honest exchange (a forged source gets no answer to its own request).
    ASSERT_STREQ(OutcomeName(InChild(nullptr, [] { return Exchange(kBlockedAddress, kUdpPort); })),
                 OutcomeName(kPassed));
    auto before = sender();
    ASSERT_TRUE(before->Ready());
    ASSERT_EQ(before->Finish(), kPassed);
    EXPECT_EQ(seen(500), "forged-loopback forged-same");

    auto during = sender();
    ASSERT_TRUE(during->Ready());
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(during->Finish(), kPassed);
    EXPECT_EQ(seen(1000), "");
}

TEST_F(LinuxIsolationTest, InboundConnectionsToTheCgroupAreDroppedAndAKilledDriverLiftsIsolation) {
    StartDriver(cgroup_.Path());
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);

    // A listener in the cgroup: its packets are dropped, so a connection to it never completes.
    WaitingChild listener(
        cgroup_,
        []() -> int {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = Address(kClientAddress, kInboundPort);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0)
                return kFailed;
            return kPassed;
        },
        []() -> int {
            ::pause();
            return kPassed;
        });
    ASSERT_TRUE(listener.Ready());
    // From a child in the peers' namespace.
    const std::string peers = network_.Path();
    const int inbound = InChild(nullptr, [&]() -> int {
        const InNamespace there(peers);
        if (!there.Entered()) return kFailed;
        return Connect(kClientAddress, kInboundPort, kBlockedAddress);
    });
    EXPECT_STREQ(OutcomeName(inbound), OutcomeName(kTimedOut));

    // Killed, the driver leaves nothing attached.
    driver_->Kill();
    Expect({{"tcp after the driver was killed", true, Case::Tcp, kBlockedAddress, kTcpPort, kPassed}});
}

// A stock Debian 12 mounts the cgroup v2 hierarchy at /sys/fs/cgroup, with no "unified"
// below it. The driver runs here in a cgroup and mount namespace laid out that way, whose
// root is the test's cgroup: its default is that mount, and it isolates the test's cgroup.
TEST_F(LinuxIsolationTest, TheDefaultIsTheMachinesCgroupV2MountInEitherLayout) {
    StartDriver("", {.cgroupNamespace = cgroup_.Path()});
    ASSERT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS) << driver_->Log();
    EXPECT_TRUE(driver_->LogContains("Network isolation programs attached to /sys/fs/cgroup\n")) << driver_->Log();
    Expect({
        {"tcp to a blocked address", true, Case::Tcp, kBlockedAddress, kTcpPort, kRefused},
        {"outside the cgroup", false, Case::Tcp, kBlockedAddress, kTcpPort, kPassed},
    });
}

// Isolation that cannot be enforced answers its command with the failure: the caller must
// never believe a host isolated while nothing holds it.
TEST_F(LinuxIsolationTest, IsolationThatCannotAttachIsAnsweredAsAFailure) {
    StartDriver(cgroup_.Path() + "/absent");
    EXPECT_EQ(agent_.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(driver_->LogContains("Network isolation disabled: cgroup " + cgroup_.Path() + "/absent")) << driver_->Log();
    // The query's word, in a message of the 20 bytes it asks for.
    std::vector<uint8_t> query = EncodeKernelCommand(KernelCommandCode::QueryNetworkIsolation, std::vector<uint8_t>(4, 0xFF));
    query.resize(20);
    CommandAnswer answer;
    ASSERT_EQ(agent_.CommandRaw(query, &answer), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(answer.payloadWord, 0u) << "isolation is not on";
    // Network events alone start without the isolation programs.
    EXPECT_EQ(agent_.Command(KernelCommandCode::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
}

}  // namespace
}  // namespace gardelin::driver
