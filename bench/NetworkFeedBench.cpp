// Connection cost with the network feed: connect, send 1 KB, close, on loopback between two
// addresses (a client bound to 127.0.0.45, a server on 127.0.0.44), with the feed off and on.
//
// The driver runs in this process with a connected test agent that counts the records it
// receives; the agent's own connections are never reported, so the connections are made by
// a child process (a server thread and the measuring loop). Side by side: the child runs
// blocks of connections, and between blocks this process turns network events on or off
// (which starts or stops the feed), alternating, so both modes share whatever state the
// machine is in. Every connection with the feed on gives four records (established and
// closed at each end); a block with the feed on ends once the agent has them all, so their
// handling is part of the cost (on the feed's thread, beside the connections).
//
// Aim: the mean, p50 and p99 time per connection with the feed on at most 1.2x off. Needs
// root (the kernel programs); a refused step prints why.
//
// Beside it, with no aim: what one plain system call (getppid) costs any process of the
// machine with the feed on and off. The accepted-connection watch runs at every system
// call's exit, so the whole machine pays for it while network events are on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "driver/NetworkState.h"
#include "driver/kernel/LinuxNetworkFeed.h"
#include "driver/testing/RunningDriver.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/PipeEnds.h"
#include "platform/BpfSupport.h"

namespace {

using namespace gardelin;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 47401;
const int kRounds = bench::FullOrShort(20, 2);
const int kPerBlock = bench::FullOrShort(200, 20);
constexpr size_t kPayload = 1024;
// Plain system calls timed after each block of connections.
const int kCalls = bench::FullOrShort(200000, 20000);

sockaddr_in Address(const char* text, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// The child: a server thread that drains each connection, and on each byte from `go` a block
// of connections, each timed, then kCalls plain system calls timed together; the block's
// times (ns, int64 each), then the calls' mean in picoseconds, go back on `times`.
[[noreturn]] void Child(int go, int times) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in server = Address("127.0.0.44", kPort);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
        ::listen(listener, 128) != 0) {
        ::_exit(2);
    }
    std::thread([listener] {
        char buffer[4096];
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            while (::read(fd, buffer, sizeof(buffer)) > 0) {
            }
            ::close(fd);
        }
    }).detach();
    const std::string payload(kPayload, 'n');
    const sockaddr_in local = Address("127.0.0.45", 0);
    std::vector<int64_t> block(static_cast<size_t>(kPerBlock) + 1);
    char byte = 0;
    while (::read(go, &byte, 1) == 1) {
        for (int i = 0; i < kPerBlock; ++i) {
            int64_t& ns = block[static_cast<size_t>(i)];
            const auto start = Clock::now();
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
                ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
                ::_exit(3);
            }
            ::close(fd);
            ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        }
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) (void)::syscall(SYS_getppid);
        const auto calls = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        block.back() = calls * 1000 / kCalls;
        const auto size = static_cast<ssize_t>(block.size() * sizeof(int64_t));
        if (::write(times, block.data(), static_cast<size_t>(size)) != size) ::_exit(4);
    }
    ::_exit(0);
}

struct Figures {
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
};

Figures Summarise(std::vector<int64_t> ns) {
    Figures figures;
    if (ns.empty()) return figures;
    std::sort(ns.begin(), ns.end());
    double sum = 0;
    for (int64_t value : ns) sum += static_cast<double>(value);
    figures.mean = sum / static_cast<double>(ns.size()) / 1000.0;
    figures.p50 = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    figures.p99 = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
    return figures;
}

bool ReadAll(int fd, void* into, size_t size) {
    auto* bytes = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    std::string missing;
    if (::geteuid() != 0 || !Platform::Bpf::Check(&missing)) {
        std::printf("NetworkFeedBench: skipped: %s\n", ::geteuid() != 0 ? "needs root" : missing.c_str());
        return 0;
    }
    driver::testing::TestRoot root("network-feed-bench");
    driver::testing::RunningDriver running;
    driver::Driver& driver = running.D();
    if (driver.DriverEntry() != driver::NtStatus::STATUS_SUCCESS || running.ConnectAgent() != 0) {
        std::printf("NetworkFeedBench: the driver did not start\n");
        return 1;
    }
    running.Agent().KeepRecords(false);
    driver::kernel::LinuxNetworkFeed feed(driver.Network().Platform(), {});
    std::string refusal;
    driver.Network().AddFilteringSource({[&] { (void)feed.Start(&refusal); }, [&] { feed.Stop(); }});

    testing::PipeEnds go;
    testing::PipeEnds times;
    if (!go.Open(O_CLOEXEC) || !times.Open(O_CLOEXEC)) return 1;
    const pid_t child = ::fork();
    if (child == 0) Child(go[0], times[1]);
    go.Reset(0);
    times.Reset(1);

    std::vector<int64_t> off;
    std::vector<int64_t> on;
    // Plain system call, ps each, per block.
    std::vector<int64_t> callsOff;
    std::vector<int64_t> callsOn;
    bool failed = false;
    size_t expected = 0;  // records the agent should have by now
    for (int round = 0; round < kRounds && !failed; ++round) {
        for (const bool feedOn : {false, true}) {
            const auto code = feedOn ? driver::KernelCommandCode::NetworkEventsOn : driver::KernelCommandCode::NetworkEventsOff;
            if (running.Agent().Command(code) != driver::NtStatus::STATUS_SUCCESS || feed.Running() != feedOn) {
                std::printf("NetworkFeedBench: the feed did not %s: %s\n", feedOn ? "start" : "stop", refusal.c_str());
                failed = true;
                break;
            }
            std::vector<int64_t> block(static_cast<size_t>(kPerBlock) + 1);
            const char byte = 1;
            if (::write(go[1], &byte, 1) != 1 || !ReadAll(times[0], block.data(), block.size() * sizeof(int64_t))) {
                std::printf("NetworkFeedBench: the measuring child failed\n");
                failed = true;
                break;
            }
            (feedOn ? callsOn : callsOff).push_back(block.back());
            block.pop_back();
            (feedOn ? on : off).insert((feedOn ? on : off).end(), block.begin(), block.end());
            if (feedOn) {
                // The block's records reach the agent before the feed stops: their handling is
                // part of what the feed costs, and a stop would cut it short.
                expected += 4 * static_cast<size_t>(kPerBlock);
                const auto limit = Clock::now() + std::chrono::seconds(10);
                while (running.Agent().Received() < expected && Clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
    }
    (void)running.Agent().Command(driver::KernelCommandCode::NetworkEventsOff);
    go.Reset(1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (failed) return 1;

    const Figures a = Summarise(off);
    const Figures b = Summarise(on);
    std::printf("connect, send 1 KB, close (127.0.0.45 -> 127.0.0.44), %d rounds of %d each, side by side\n", kRounds,
                kPerBlock);
    std::printf("%-10s %10s %10s %10s\n", "feed", "mean us", "p50 us", "p99 us");
    std::printf("%-10s %10.1f %10.1f %10.1f\n", "off", a.mean, a.p50, a.p99);
    std::printf("%-10s %10.1f %10.1f %10.1f\n", "on", b.mean, b.p50, b.p99);
    const double mean = b.mean / a.mean;
    const double p50 = b.p50 / a.p50;
    const double p99 = b.p99 / a.p99;
    std::printf("%-10s %9.2fx %9.2fx %9.2fx   (aim: at most 1.20x)\n", "on/off", mean, p50, p99);
    std::sort(callsOff.begin(), callsOff.end());
    std::sort(callsOn.begin(), callsOn.end());
    const double callOff = static_cast<double>(callsOff[callsOff.size() / 2]) / 1000.0;
    const double callOn = static_cast<double>(callsOn[callsOn.size() / 2]) / 1000.0;
    std::printf("a plain system call (getppid) in any process, median of the blocks: off %.0f ns, on %.0f ns "
                "(%.2fx, %+.0f ns)\n",
                callOff, callOn, callOn / callOff, callOn - callOff);
    std::printf("records received by the agent: %zu of %zu; ring-buffer drops: %llu\n", running.Agent().Received(),
                expected, static_cast<unsigned long long>(feed.Dropped()));
    return 0;
}
