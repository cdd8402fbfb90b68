// The permission group's pool on a tmpfs the test mounts: a decision that never ends holds
// only its own opener, and only until the question time-out; with every worker held, the
// group is still read and each open goes on at its own time-out. Every open runs in a child
// with a time limit: a hung open must fail the test, never hang it.
#include "driver/kernel/PermissionGroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/testing/TmpfsMount.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTimeoutMs = 1500;
constexpr int kRead = 0;
constexpr int kRefused = 77;
constexpr int kFailed = 78;

// A child that opens `path` at once; the group answers this program's own opens unasked.
class OpeningChild {
public:
    explicit OpeningChild(const std::string& path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? kRead : (errno == EPERM || errno == EACCES ? kRefused : kFailed));
        }
    }
    ~OpeningChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Its exit code, or nullopt when it had not ended by `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        if (!gardelin::testing::Eventually([&] { return Ended(); }, limit)) return std::nullopt;
        return code_;
    }
    // True once it has ended (its exit code is kept, nullopt for a signal); never waits.
    bool Ended() {
        int status = 0;
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
        return true;
    }
    std::optional<int> Code() const { return code_; }

    // True while the child waits inside its open (held by the kernel for the group's answer).
    bool InsideOpen() const {
        std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
        long number = -1;
        return pid_ > 0 && (syscall >> number) && number == SYS_openat;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

class PermissionGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount, fanotify)";
        if (!mount_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
        for (const char* name : {"held", "denied", "other"}) std::ofstream(mount_.Path() + "/" + name) << "x";
    }
    void TearDown() override {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
        if (group_) group_->Stop();
    }

    // A group whose decision of "held" waits until the test ends, "denied" is refused and
    // anything else allowed.
    void Start(uint32_t workers, uint32_t timeoutMs = kTimeoutMs) {
        ASSERT_NO_FATAL_FAILURE(Open(workers, timeoutMs));
        group_->Run();
    }
    // The same, opened (its marks hold every open) but not read yet.
    void Open(uint32_t workers, uint32_t timeoutMs = kTimeoutMs) {
        KernelOptions options;
        options.messageTimeoutMs = timeoutMs;
        kernel_ = std::make_unique<Kernel>(options);
        PermissionGroupOptions group;
        group.markPaths = {mount_.Path()};
        group.mask = FAN_OPEN_PERM;
        group.workers = workers;
        group.name = "test opens";
        group.decide = [this](const HeldEvent& held) { return Decide(held); };
        group_ = std::make_unique<PermissionGroup>(*kernel_, std::move(group));
        std::string error;
        ASSERT_EQ(group_->Open(&error), 0) << error;
    }

    uint32_t Decide(const HeldEvent& held) {
        char link[64];
        char name[4096];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", held.fd.Get());
        const ssize_t length = ::readlink(link, name, sizeof(name));
        const std::string path(name, length > 0 ? static_cast<size_t>(length) : 0);
        if (path.ends_with("/denied")) return FAN_DENY;
        if (path.ends_with("/held")) {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return released_; });
        }
        return FAN_ALLOW;
    }

    std::string PathOf(const char* name) const { return mount_.Path() + "/" + name; }

    testing::TmpfsMount mount_{"permgroup"};
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<PermissionGroup> group_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
};

// The held open goes on at its time-out, not before and not much later, while opens after it
// are decided at once. The two other openers must be started and answered within the held
// one's time-out, which takes seconds on a loaded machine: this time-out is longer.
TEST_F(PermissionGroupTest, ADecisionThatNeverEndsHoldsOnlyItsOwnOpenerUntilTheTimeOut) {
    const uint32_t timeoutMs = gardelin::testing::ScaledMs(6000);
    ASSERT_NO_FATAL_FAILURE(Start(2, timeoutMs));
    const auto began = Clock::now();
    OpeningChild held(PathOf("held"));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return group_->Pending() == 1; }, 2000ms));
    EXPECT_EQ(OpeningChild(PathOf("denied")).Wait(2000ms), kRefused);
    EXPECT_EQ(OpeningChild(PathOf("other")).Wait(2000ms), kRead);
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(timeoutMs))
        << "the others waited for the held one";
    EXPECT_EQ(held.Wait(std::chrono::milliseconds(timeoutMs) + 5000ms), kRead);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(timeoutMs));
    EXPECT_EQ(group_->Pending(), 0u);
}

// With its one worker held, the pool still reads the group: a second open is held too, and
// goes on at its own time-out.
TEST_F(PermissionGroupTest, WithEveryWorkerHeldEachOpenStillGoesOnAtItsTimeOut) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    OpeningChild held(PathOf("held"));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return group_->Pending() == 1; }, 2000ms));
    const auto second = Clock::now();
    OpeningChild other(PathOf("other"));
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return group_->Pending() == 2; }, 2000ms))
        << "the second open was not read";
    EXPECT_EQ(held.Wait(5000ms), kRead);
    EXPECT_EQ(other.Wait(5000ms), kRead);
    EXPECT_GE(Clock::now() - second, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(group_->Pending(), 0u);
}

// More opens at once than one read of the group takes (an event is 24 bytes, a read 8 KiB):
// the group's wait reports new events only, so a pool that read once per wake would leave the
// rest unread until some later open, and their openers waiting. Every one goes on.
TEST_F(PermissionGroupTest, ABurstLargerThanOneReadIsAnsweredWhole) {
    ASSERT_NO_FATAL_FAILURE(Open(2));
    constexpr int kOpeners = 400;
    std::vector<std::unique_ptr<OpeningChild>> openers;
    for (int i = 0; i < kOpeners; ++i) openers.push_back(std::make_unique<OpeningChild>(PathOf("other")));
    // All held before the pool reads anything: they come as one burst.
    ASSERT_TRUE(gardelin::testing::Eventually([&] {
        return std::all_of(openers.begin(), openers.end(), [](const auto& opener) { return opener->InsideOpen(); });
    }));
    group_->Run();
    EXPECT_TRUE(gardelin::testing::Eventually([&] {
        return std::all_of(openers.begin(), openers.end(), [](auto& opener) { return opener->Ended(); });
    }));
    EXPECT_EQ(std::count_if(openers.begin(), openers.end(), [](auto& opener) { return opener->Code() == kRead; }),
              kOpeners);
    EXPECT_EQ(group_->EventsRead(), static_cast<uint64_t>(kOpeners));
}

}  // namespace
}  // namespace gardelin::driver::kernel
