// The DNS capture on a cgroup of the test's own: every response a process of the cgroup gets
// from port 53 reaches the sink with its pid, or, when the ring buffer is full because the
// reader is held, is counted as dropped: none is lost uncounted. After Stop nothing more is
// seen. Root only: it loads eBPF programs and makes (and removes) the cgroup.
#include "platform/DnsCapture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/testing/Wait.h"

namespace gardelin::Platform {
namespace {

constexpr char kResponder[] = "127.0.0.56";
constexpr char kCgroupRoot[] = "/sys/fs/cgroup/unified";

sockaddr_in ResponderAddress() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, kResponder, &at.sin_addr);
    return at;
}

// Answers every datagram on 127.0.0.56:53 with itself, marked as a response.
class EchoResponder {
public:
    bool Start() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in at = ResponderAddress();
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
        thread_ = std::thread([this] {
            uint8_t buffer[512];
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 50) <= 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 12) continue;
                buffer[2] |= 0x80;
                (void)::sendto(fd_, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
        return true;
    }
    ~EchoResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A child in the cgroup that asks `count` questions on one connected socket, each waiting for
// its answer: the number answered, as its exit status (capped at 255: 255 means all).
pid_t AskInCgroup(const std::string& cgroup, int count) {
    const std::string procs = cgroup + "/cgroup.procs";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(0);
    ::close(fd);
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in at = ResponderAddress();
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(0);
    uint8_t query[24] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        query[0] = static_cast<uint8_t>(i >> 8);
        query[1] = static_cast<uint8_t>(i);
        if (::send(sock, query, 24, 0) != 24) break;
        pollfd waiting{sock, POLLIN, 0};
        if (::poll(&waiting, 1, 2000) <= 0) break;
        uint8_t answer[64];
        if (::recv(sock, answer, sizeof answer, 0) > 0) ++answered;
    }
    ::_exit(answered == count ? 255 : answered > 254 ? 254 : answered);
}

int Wait(pid_t pid) {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DnsCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to load eBPF programs and make a cgroup";
        cgroup_ = std::string(kCgroupRoot) + "/gardelin-dnscapture-" + std::to_string(::getpid());
        ASSERT_EQ(::mkdir(cgroup_.c_str(), 0755), 0) << cgroup_ << ": " << std::strerror(errno);
        ASSERT_TRUE(responder_.Start()) << std::strerror(errno);
    }
    void TearDown() override {
        if (cgroup_.empty()) return;
        capture_.Stop();
        EXPECT_EQ(::rmdir(cgroup_.c_str()), 0) << cgroup_ << ": " << std::strerror(errno);
    }

    std::string cgroup_;
    EchoResponder responder_;
    DnsCapture capture_;
};

TEST_F(DnsCaptureTest, EveryResponseIsHandedOverOrCountedAndNoneAfterStop) {
    // The sink is held on its first response until the asker is done, so the ring buffer
    // fills and the rest of the burst is dropped in the kernel.
    std::mutex lock;
    std::condition_variable changed;
    bool held = true;
    uint64_t received = 0;
    uint64_t wrongPid = 0;
    std::atomic<uint64_t> dropped{0};
    std::atomic<pid_t> asker{0};
    auto onResponse = [&](const DnsCapture::Response& response) {
        std::unique_lock guard(lock);
        ++received;
        if (response.pid != static_cast<uint32_t>(asker.load()) || response.tcp || response.family != 4 ||
            response.payload.size() != 24 || (response.payload[2] & 0x80) == 0) {
            ++wrongPid;
        }
        changed.wait(guard, [&] { return !held; });
    };
    std::string missing;
    ASSERT_TRUE(capture_.Start(cgroup_, onResponse, [&](uint64_t total) { dropped = total; }, &missing)) << missing;
    EXPECT_TRUE(capture_.Running());
    std::string again;
    EXPECT_FALSE(capture_.Start(cgroup_, onResponse, nullptr, &again));
    EXPECT_NE(again.find("runs already"), std::string::npos);

    constexpr int kQuestions = 1500;
    {
        std::lock_guard guard(lock);  // the pid is known before a response is looked at
        asker = AskInCgroup(cgroup_, kQuestions);
    }
    ASSERT_GT(asker.load(), 0);
    ASSERT_EQ(Wait(asker), 255);
    {
        std::lock_guard guard(lock);
        held = false;
    }
    changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + gardelin::testing::Scaled(std::chrono::seconds(10));
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (received + dropped.load() >= kQuestions || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(received + dropped.load(), static_cast<uint64_t>(kQuestions));
        EXPECT_GT(dropped.load(), 0u);
        EXPECT_GT(received, 1u);
        EXPECT_EQ(wrongPid, 0u);
    }

    capture_.Stop();
    EXPECT_FALSE(capture_.Running());
    const uint64_t before = received;
    asker = AskInCgroup(cgroup_, 3);
    EXPECT_EQ(Wait(asker), 255);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard guard(lock);
    EXPECT_EQ(received, before);
}

TEST_F(DnsCaptureTest, ACgroupThatCannotBeOpenedIsNamed) {
    std::string missing;
    EXPECT_FALSE(capture_.Start(cgroup_ + "/absent", [](const DnsCapture::Response&) {}, nullptr, &missing));
    EXPECT_NE(missing.find(cgroup_ + "/absent"), std::string::npos) << missing;
    EXPECT_FALSE(capture_.Running());
}

}  // namespace
}  // namespace gardelin::Platform
