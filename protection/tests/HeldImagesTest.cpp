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
#include "platform/Descriptor.h"
#include "platform/FileLease.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;

// A writer of the file in a child: its open waits while the file is held.
class Writer {
public:
    explicit Writer(const std::string& path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its copies of the held descriptors would keep the hold until it ends.
            ::close_range(3, ~0u, 0);
            ::_exit(::open(path.c_str(), O_WRONLY) >= 0 ? 0 : 1);
        }
    }
    ~Writer() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Ended() {
        int status = 0;
        if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return ended_;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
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
    held_.Keep(image_.Get());
    EXPECT_EQ(held_.HeldForTesting(), 1u);
    image_.Reset();
    Writer writer(path_);
    EXPECT_TRUE(testing::StaysFalse([&] { return writer.Ended(); }, 50ms));
    EXPECT_TRUE(testing::Eventually([&] { return writer.Ended(); }, 10s));
    EXPECT_EQ(held_.HeldForTesting(), 0u);
}

// A stop lets every writer through at once; nothing is kept while stopped.
TEST_F(HeldImagesTest, AStopEndsEveryHoldAndKeepsNothingAfter) {
    held_.Keep(image_.Get());
    image_.Reset();
    Writer writer(path_);
    EXPECT_TRUE(testing::StaysFalse([&] { return writer.Ended(); }, 30ms));
    held_.Stop();
    EXPECT_TRUE(testing::Eventually([&] { return writer.Ended(); }, 10s));
    Platform::Descriptor again(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    held_.Keep(again.Get());
    EXPECT_EQ(held_.HeldForTesting(), 0u);
}

}  // namespace
}  // namespace gardelin
