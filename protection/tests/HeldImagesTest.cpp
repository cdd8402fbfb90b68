// Images of allowed starts held against writers a while after the answer.
#include "protection/HeldImages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/FileLease.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;

// A writer of the file in a child: its open waits while the file is held. It tells when its
// open returned (TickCount64 milliseconds), so that a test can judge the wait against the
// hold's own clock, whatever a loaded machine does to the fork.
class Writer {
public:
    explicit Writer(const std::string& path) {
        if (::pipe2(report_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its copies of the held descriptors would keep the hold until it ends.
            const int report = ::fcntl(report_[1], F_DUPFD, 1000);
            ::close_range(3, 999, 0);
            const bool opened = ::open(path.c_str(), O_WRONLY) >= 0;
            const uint64_t at = Platform::TickCount64();
            ::_exit(opened && ::write(report, &at, sizeof at) == sizeof at ? 0 : 1);
        }
        ::close(report_[1]);
    }
    ~Writer() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(report_[0]);
    }
    bool Ended() {
        int status = 0;
        if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                     ::read(report_[0], &openedAt_, sizeof openedAt_) == sizeof openedAt_;
        }
        return ended_;
    }
    // When its open returned; 0 until it ended.
    uint64_t OpenedAt() const { return openedAt_; }

private:
    int report_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ended_ = false;
    uint64_t openedAt_ = 0;
};

class HeldImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(path_) << "MZ image";
        image_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(image_.Valid());
        ASSERT_EQ(Platform::HoldReadLease(image_.Get()), 0);
        ASSERT_EQ(held_.Start(), Status::Success);
    }

    testing::TempDir dir_{"held-images"};
    std::string path_ = dir_ / "image.exe";
    Platform::Descriptor image_;
    HeldImages held_;
};

// The image stays held once its own descriptor (the driver's, in the agent's life) has gone,
// and no longer than the hold.
TEST_F(HeldImagesTest, AWriterWaitsUntilTheHoldEndsAfterTheAnswer) {
    const uint64_t kept = Platform::TickCount64();
    held_.Keep(image_.Get());
    EXPECT_EQ(held_.HeldForTesting(), 1u);
    image_.Reset();
    Writer writer(path_);
    ASSERT_TRUE(testing::Eventually([&] { return writer.Ended(); }, 10s));
    // The hold runs from the moment it was kept: no open for writing got through before.
    EXPECT_GE(writer.OpenedAt(), kept + HeldImages::kHoldAfterAnswerMs) << "opened " << writer.OpenedAt() - kept
                                                                        << " ms after the hold began";
    EXPECT_EQ(held_.HeldForTesting(), 0u);
}

// A stop lets every writer through at once; nothing is kept while stopped.
TEST_F(HeldImagesTest, AStopEndsEveryHoldAndKeepsNothingAfter) {
    held_.Keep(image_.Get());
    image_.Reset();
    Writer writer(path_);
    held_.Stop();
    EXPECT_TRUE(testing::Eventually([&] { return writer.Ended(); }, 10s));
    Platform::Descriptor again(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    held_.Keep(again.Get());
    EXPECT_EQ(held_.HeldForTesting(), 0u);
}

}  // namespace
}  // namespace gardelin
