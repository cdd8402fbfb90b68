#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"
#include "platform/FileLease.h"
#include "platform/FileOpen.h"

namespace gardelin::Platform {
namespace {

class FileLeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ + "/leased";
        Platform::Descriptor fd(::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_GE(fd.Get(), 0);
        ASSERT_EQ(::write(fd.Get(), "abc", 3), 3);
        fd.Reset();
    }

    // A child process that opens the file for writing (the open that breaks a read lease)
    // and exits 0 once the open returned. The child's exit status, or -1 when it did not
    // finish within the time.
    int BreakFromOtherProcess(std::chrono::milliseconds within) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path_.c_str(), O_WRONLY);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        if (testing::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, within)) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }

    testing::TempDir temp_{"file-lease"};
    std::string dir_ = temp_.Path();
    std::string path_;
};

TEST_F(FileLeaseTest, AnotherProcessBreakingTheLeaseIsReleasedAtOnce) {
    const int fd = OpenFile(path_, O_RDONLY, 0, OpenWait::Never, true).Release();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(AcquireReadLease(fd), 0);
    EXPECT_TRUE(IsReadLeaseHeld(fd));
    const uint64_t before = LeaseBreaksHandled();

    // The lease-break time is 45 s by default: finishing well within it means the agent
    // side gave the lease up itself, and this process is still here to check.
    EXPECT_EQ(BreakFromOtherProcess(std::chrono::seconds(5)), 0);
    EXPECT_FALSE(IsReadLeaseHeld(fd));
    EXPECT_GT(LeaseBreaksHandled(), before);

    ReleaseLease(fd);
    CloseFile(fd);
}

TEST_F(FileLeaseTest, PlainSigioStillReleasesAndNeverEndsTheProcess) {
    const int fd = OpenFile(path_, O_RDONLY, 0, OpenWait::Never, true).Release();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(AcquireReadLease(fd), 0);
    // Without a chosen signal the kernel reports the break with plain SIGIO, as it does
    // when the real-time queue is full: the descriptor is not named.
    ASSERT_EQ(::fcntl(fd, F_SETSIG, 0), 0);

    EXPECT_EQ(BreakFromOtherProcess(std::chrono::seconds(5)), 0);
    EXPECT_FALSE(IsReadLeaseHeld(fd));

    // A stray SIGIO (or the lease signal sent by hand) is harmless.
    ASSERT_EQ(::raise(SIGIO), 0);
    ASSERT_EQ(::raise(LeaseBreakSignal()), 0);

    ReleaseLease(fd);
    CloseFile(fd);
}

TEST_F(FileLeaseTest, RefusedWhileTheFileIsOpenForWriting) {
    Platform::Descriptor writer(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.Get(), 0);
    const int fd = OpenFile(path_, O_RDONLY, 0, OpenWait::Never, true).Release();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AcquireReadLease(fd), EAGAIN);
    EXPECT_EQ(HoldReadLease(fd), EAGAIN);
    EXPECT_FALSE(IsReadLeaseHeld(fd));
    CloseFile(fd);
    writer.Reset();
}

// A file under judgement: the writer that comes meanwhile waits in its open until the
// judged descriptor closes, and its break ends nothing here.
TEST_F(FileLeaseTest, AHeldLeaseKeepsAWriterWaitingUntilItsDescriptorCloses) {
    Platform::Descriptor judged(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(judged.Get(), 0);
    ASSERT_EQ(HoldReadLease(judged.Get()), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        // Its copy of the judged descriptor would keep the lease until it ends.
        ::close(judged.Get());
        ::_exit(::open(path_.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    int status = 0;
    const auto ended = [&] { return ::waitpid(writer, &status, WNOHANG) == writer; };
    EXPECT_TRUE(testing::StaysFalse(ended, std::chrono::milliseconds(300)));
    EXPECT_FALSE(IsReadLeaseHeld(judged.Get())) << "the break has begun";
    judged.Reset();
    if (!testing::Eventually(ended, std::chrono::seconds(10))) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, &status, 0);
        FAIL() << "the writer still waits after the close";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileLeaseTest, NativeOpenDoesNotWaitForAnotherHoldersLease) {
    // A write lease of this process stands for another program's lease: a read open that
    // must not wait fails at once, one that may wait gets the file after the break.
    // The break it starts is reported with SIGIO, which the installed handler absorbs.
    ASSERT_TRUE(InstallLeaseBreakHandlers());
    Platform::Descriptor holder(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(holder.Get(), 0);
    ASSERT_EQ(::fcntl(holder.Get(), F_SETLEASE, F_WRLCK), 0);

    const int fd = OpenFile(path_, O_RDONLY, 0, OpenWait::Never, false).Release();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    ASSERT_EQ(::fcntl(holder.Get(), F_SETLEASE, F_UNLCK), 0);
    const int after = OpenFile(path_, O_RDONLY, 0, OpenWait::ForLeaseBreak, false).Release();
    EXPECT_GE(after, 0);
    EXPECT_EQ(::fcntl(after, F_GETFL) & O_NONBLOCK, 0);
    CloseFile(after);
    holder.Reset();
}

TEST_F(FileLeaseTest, OpenFileNeverFollowsALink) {
    const std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    EXPECT_FALSE(OpenFile(link, O_RDONLY, 0, OpenWait::ForLeaseBreak, false).Valid());
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
}  // namespace gardelin::Platform
