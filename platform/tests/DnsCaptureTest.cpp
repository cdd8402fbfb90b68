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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"

#include "foundation/testing/Wait.h"

namespace gardelin::Platform {
namespace {

constexpr char kResponder[] = "127.0.0.56";

sockaddr_in ResponderAddress() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, kResponder, &at.sin_addr);
    return at;
}

// Answers every datagram on 127.0.0.56:53 with itself, marked as a response. With tricks on,
// each question gets four replies that answer nothing asked around the honest one: another
// id, another name and another type before it, and the same answer again after it.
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
                auto reply = [&](size_t at, uint8_t value) {
                    uint8_t copy[512];
                    std::memcpy(copy, buffer, static_cast<size_t>(got));
                    if (at < static_cast<size_t>(got)) copy[at] = value;
                    (void)::sendto(fd_, copy, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
                };
                if (tricks_) {
                    reply(0, static_cast<uint8_t>(buffer[0] ^ 0x55));  // another id
                    reply(13, 'b');                                     // another name: "b.test"
                    reply(21, 0x1C);                                    // another type: 28 in place of 1
                }
                reply(0, buffer[0]);
                if (tricks_) reply(0, buffer[0]);
            }
        });
        return true;
    }
    void SetTricks(bool on) { tricks_ = on; }
    ~EchoResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> tricks_{false};
    std::thread thread_;
};

// A child in the cgroup that asks `count` questions on one connected socket, each waiting for
// its `replies` answers, as user `uid` (root when 0), once the pipe `go` (when given) is closed
// by its writer: the number answered, as its exit status (capped at 255: 255 means all).
pid_t AskInCgroup(const std::string& cgroup, int count, int replies = 1, uid_t uid = 0, const int* go = nullptr) {
    const std::string procs = cgroup + "/cgroup.procs";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(0);
    ::close(fd);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(0);
    char ignored = 0;
    if (go != nullptr && (::close(go[1]) != 0 || ::read(go[0], &ignored, 1) != 0)) ::_exit(0);
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in at = ResponderAddress();
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(0);
    uint8_t query[24] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        query[0] = static_cast<uint8_t>(i >> 8);
        query[1] = static_cast<uint8_t>(i);
        if (::send(sock, query, 24, 0) != 24) break;
        int got = 0;
        for (; got < replies; ++got) {
            pollfd waiting{sock, POLLIN, 0};
            uint8_t answer[64];
            if (::poll(&waiting, 1, 2000) <= 0 || ::recv(sock, answer, sizeof answer, 0) <= 0) break;
        }
        if (got == replies) ++answered;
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
        testCgroup_ = std::make_unique<gardelin::testing::TestCgroup>("gardelin-dnscapture");
        ASSERT_TRUE(testCgroup_->Ok()) << testCgroup_->Error();
        cgroup_ = testCgroup_->Path();
        ASSERT_TRUE(responder_.Start()) << std::strerror(errno);
    }
    void TearDown() override { capture_.Stop(); }

    std::unique_ptr<gardelin::testing::TestCgroup> testCgroup_;
    std::string cgroup_;
    EchoResponder responder_;
    DnsCapture capture_;
};

TEST_F(DnsCaptureTest, EveryResponseIsHandedOverOrCountedAndNoneAfterStop) {
    // The sink is held on its first response until the askers are done, so the ring buffer
    // fills and the rest of the burst is dropped in the kernel. Each asker stays within its
    // budget; together they ask more than the ring buffer holds.
    std::mutex lock;
    std::condition_variable changed;
    bool held = true;
    uint64_t received = 0;
    uint64_t wrongPid = 0;
    std::atomic<uint64_t> dropped{0};
    std::set<uint32_t> askers;
    auto onResponse = [&](const DnsCapture::Response& response) {
        std::unique_lock guard(lock);
        ++received;
        if (askers.count(response.pid) == 0 || response.tcp || response.family != 4 || response.payload.size() != 24 ||
            (response.payload[2] & 0x80) == 0) {
            ++wrongPid;
        }
        changed.wait(guard, [&] { return !held; });
    };
    std::string missing;
    ASSERT_TRUE(capture_.Start(cgroup_, {onResponse, [&](uint64_t total) { dropped = total; }}, &missing)) << missing;
    EXPECT_TRUE(capture_.Running());
    std::string again;
    EXPECT_FALSE(capture_.Start(cgroup_, {onResponse}, &again));
    EXPECT_NE(again.find("runs already"), std::string::npos);

    constexpr int kAskers = 15;
    constexpr int kEach = static_cast<int>(DnsCapture::kBudgetPerSecond);
    constexpr int kQuestions = kAskers * kEach;
    std::vector<pid_t> children;
    {
        std::lock_guard guard(lock);  // the pids are known before a response is looked at
        for (int i = 0; i < kAskers; ++i) {
            // Each a user of its own: the ring buffer, not a user's budget, is what fills.
            children.push_back(AskInCgroup(cgroup_, kEach, 1, static_cast<uid_t>(60000 + i)));
            askers.insert(static_cast<uint32_t>(children.back()));
        }
    }
    for (const pid_t child : children) ASSERT_EQ(Wait(child), 255);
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
    EXPECT_EQ(Wait(AskInCgroup(cgroup_, 3)), 255);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard guard(lock);
    EXPECT_EQ(received, before);
}

// Any user can answer their own lookups as fast as the machine goes. A process's answers past
// its budget are counted in the kernel and never handed on (they would cost the agent and
// crowd the others' out of the ring buffer); the first of them is told once.
TEST_F(DnsCaptureTest, AnswersPastAProcesssBudgetAreCountedNotHandedOn) {
    std::mutex lock;
    std::map<uint32_t, uint64_t> received;
    std::vector<std::pair<uint32_t, uint64_t>> notices;
    DnsCapture::Sinks sinks;
    sinks.responses = [&](const DnsCapture::Response& response) {
        std::lock_guard guard(lock);
        ++received[response.pid];
    };
    sinks.overBudget = [&](uint32_t pid, uint64_t overBefore) {
        std::lock_guard guard(lock);
        notices.emplace_back(pid, overBefore);
    };
    std::string missing;
    ASSERT_TRUE(capture_.Start(cgroup_, sinks, &missing)) << missing;

    constexpr int kFlood = 250;
    const auto flooder = static_cast<uint32_t>(AskInCgroup(cgroup_, kFlood));
    ASSERT_EQ(Wait(static_cast<pid_t>(flooder)), 255);
    const auto other = static_cast<uint32_t>(AskInCgroup(cgroup_, 5));
    ASSERT_EQ(Wait(static_cast<pid_t>(other)), 255);

    ASSERT_TRUE(testing::Eventually([&] {
        std::lock_guard guard(lock);
        return received[other] == 5 && !notices.empty();
    }));
    DnsCapture::Budget budget;
    ASSERT_TRUE(capture_.BudgetOf(flooder, &budget));
    std::lock_guard guard(lock);
    EXPECT_EQ(received[flooder] + budget.over, static_cast<uint64_t>(kFlood));
    EXPECT_GE(received[flooder], DnsCapture::kBudgetPerSecond);
    EXPECT_LT(received[flooder], static_cast<uint64_t>(kFlood) - 50) << "a second's budget, and what refilled";
    EXPECT_EQ(notices, (std::vector<std::pair<uint32_t, uint64_t>>{{flooder, 0}}));
    EXPECT_FALSE(capture_.BudgetOf(other, &budget) && budget.over != 0);
}

// Each process had a budget of its own and nothing more: 400 processes of one user, each within
// its own, had 145,085 of 163,244 answers handed on in 17 s, at the agent's cost. The
// processes of one user now share a budget as well, told once as it starts; another user's
// lookups go on.
TEST_F(DnsCaptureTest, FourHundredProcessesOfOneUserStayWithinTheUsersBudget) {
    constexpr uid_t kUser = 65534;
    constexpr int kProcesses = 400;
    constexpr int kEach = 20;  // well within each process's own budget
    std::mutex lock;
    std::map<uint32_t, uint64_t> received;
    std::atomic<uint64_t> dropped{0};
    std::vector<std::pair<uint32_t, uint64_t>> notices;
    DnsCapture::Sinks sinks;
    sinks.responses = [&](const DnsCapture::Response& response) {
        std::lock_guard guard(lock);
        ++received[response.pid];
    };
    sinks.drops = [&](uint64_t total) { dropped = total; };
    sinks.userOverBudget = [&](uint32_t uid, uint64_t overBefore) {
        std::lock_guard guard(lock);
        notices.emplace_back(uid, overBefore);
    };
    std::string missing;
    ASSERT_TRUE(capture_.Start(cgroup_, sinks, &missing)) << missing;

    // All made first, then let go at once.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(AskInCgroup(cgroup_, kEach, 1, kUser, go));
        if (children.back() <= 0) break;
    }
    ::close(go[0]);
    const auto start = std::chrono::steady_clock::now();
    ::close(go[1]);
    // A question the responder's socket had no room for goes unanswered: only answers count.
    uint64_t answered = 0;
    for (const pid_t child : children) {
        const int status = Wait(child);
        answered += status == 255 ? kEach : status > 0 ? static_cast<uint64_t>(status) : 0;
    }
    ASSERT_EQ(children.size(), static_cast<size_t>(kProcesses));
    ASSERT_GT(answered, uint64_t{kProcesses} * kEach * 9 / 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto other = static_cast<uint32_t>(AskInCgroup(cgroup_, 5));
    ASSERT_EQ(Wait(static_cast<pid_t>(other)), 255);

    uint64_t flood = 0;
    DnsCapture::Budget user;
    ASSERT_TRUE(testing::Eventually([&] {
        std::lock_guard guard(lock);
        flood = 0;
        for (const pid_t child : children) flood += received[static_cast<uint32_t>(child)];
        return received[other] == 5 && capture_.BudgetOfUser(kUser, &user) &&
               flood + user.over + dropped.load() == answered;
    })) << "every answer is handed on or counted";
    std::lock_guard guard(lock);
    EXPECT_EQ(dropped.load(), 0u) << flood << " handed on, " << user.over << " over the user's budget";
    EXPECT_GE(flood, DnsCapture::kUserBudgetPerSecond) << "a second's budget at once";
    // A second's budget, what refilled while they asked, and a few that racing processors let by.
    EXPECT_LE(static_cast<double>(flood), DnsCapture::kUserBudgetPerSecond * (1 + seconds) + 50)
        << "in " << seconds << " s";
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0], (std::pair<uint32_t, uint64_t>{kUser, 0}));
    for (const auto& notice : notices) EXPECT_EQ(notice.first, kUser);
    for (const pid_t child : children) {
        DnsCapture::Budget own;
        EXPECT_FALSE(capture_.BudgetOf(static_cast<uint32_t>(child), &own) && own.over != 0) << "process " << child;
    }
    EXPECT_FALSE(capture_.BudgetOfUser(0, &user) && user.over != 0) << "root's lookups counted over";
}

// A socket that had asked once used to take any later reply from port 53 as an answer: a
// spoofed one naming an address of the sender's choice became a lookup of the asking
// process. Only the answer to a question its socket asked goes on, and only once.
TEST_F(DnsCaptureTest, OnlyTheAnswerToAQuestionItsSocketAskedIsHandedOverAndOnlyOnce) {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> received;
    std::string missing;
    ASSERT_TRUE(capture_.Start(cgroup_,
                               {[&](const DnsCapture::Response& response) {
                                   std::lock_guard guard(lock);
                                   received.emplace_back(response.payload.begin(), response.payload.end());
                               }},
                               &missing))
        << missing;
    responder_.SetTricks(true);
    constexpr int kQuestions = 3;
    ASSERT_EQ(Wait(AskInCgroup(cgroup_, kQuestions, 5)), 255);

    ASSERT_TRUE(testing::Eventually([&] {
        std::lock_guard guard(lock);
        return received.size() >= kQuestions && capture_.Unmatched() >= 4 * kQuestions;
    })) << received.size() << " answers, " << capture_.Unmatched() << " unmatched";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard guard(lock);
    ASSERT_EQ(received.size(), static_cast<size_t>(kQuestions));
    EXPECT_EQ(capture_.Unmatched(), static_cast<uint64_t>(4 * kQuestions));
    for (int i = 0; i < kQuestions; ++i) {
        ASSERT_EQ(received[i].size(), 24u);
        EXPECT_EQ(received[i][1], i) << "the id asked";
        EXPECT_EQ(received[i][13], 'a') << "the name asked";
        EXPECT_EQ(received[i][21], 1) << "the type asked";
    }
}

TEST_F(DnsCaptureTest, ACgroupThatCannotBeOpenedIsNamed) {
    std::string missing;
    EXPECT_FALSE(capture_.Start(cgroup_ + "/absent", {[](const DnsCapture::Response&) {}}, &missing));
    EXPECT_NE(missing.find(cgroup_ + "/absent"), std::string::npos) << missing;
    EXPECT_FALSE(capture_.Running());
}

}  // namespace
}  // namespace gardelin::Platform
