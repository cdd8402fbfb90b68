#include <gtest/gtest.h>

#include "foundation/Oplock.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

using testing::TempDirectory;
using testing::WriterProcess;

class OplockTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "scored.bin";
        testing::WriteFile(path_, "content");
    }

    TempDirectory dir_;
    std::string path_;
};

TEST_F(OplockTest, HoldersOfOnePathShareOneOplockUntilTheLastGoes) {
    SharedHandle<OplockRef> first;
    SharedHandle<OplockRef> second;
    ASSERT_EQ(Oplocks::Acquire(path_, &first, true), Status::Success);
    ASSERT_EQ(Oplocks::Acquire(path_, &second, true), Status::Success);
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 2u);
    EXPECT_TRUE(first->IsHeld());

    first.Reset();
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 1u);
    EXPECT_TRUE(second->IsHeld());
    second.Reset();
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 0u);
}

TEST_F(OplockTest, AnotherProcessWritingBreaksItWithoutWaitingForTheAgent) {
    SharedHandle<OplockRef> first;
    SharedHandle<OplockRef> second;
    ASSERT_EQ(Oplocks::Acquire(path_, &first, true), Status::Success);
    ASSERT_EQ(Oplocks::Acquire(path_, &second, true), Status::Success);

    WriterProcess writer(path_);
    // Well within the system's 45 s lease-break time: the agent gave the lease up itself.
    ASSERT_TRUE(writer.WaitOpened(std::chrono::seconds(5)));
    EXPECT_FALSE(first->IsHeld());
    EXPECT_FALSE(second->IsHeld());

    // A broken oplock is not requested again while holders remain.
    SharedHandle<OplockRef> third;
    EXPECT_EQ(Oplocks::Acquire(path_, &third, true), Status::ExternalFailure);
    EXPECT_TRUE(third.IsEmpty());
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 2u);

    first.Reset();
    second.Reset();
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 0u);
    EXPECT_EQ(writer.Finish(), 0);

    // Once all are gone (and the writer has closed), a new one is made.
    ASSERT_EQ(Oplocks::Acquire(path_, &third, true), Status::Success);
    EXPECT_TRUE(third->IsHeld());
}

TEST_F(OplockTest, FailedAcquisitionsLeaveNoEntry) {
    const std::string missing = dir_ / "missing";
    SharedHandle<OplockRef> reference;
    EXPECT_EQ(Oplocks::Acquire(missing, &reference, true), Status::OpenFileFailed);
    EXPECT_EQ(Oplocks::ReferenceCount(missing), 0u);

    // A file open for writing cannot be leased: it is in use.
    WriterProcess writer(path_);
    ASSERT_TRUE(writer.WaitOpened());
    EXPECT_EQ(Oplocks::Acquire(path_, &reference, true), Status::SharingViolation);
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 0u);
    EXPECT_TRUE(reference.IsEmpty());

    // A directory cannot either.
    EXPECT_EQ(Oplocks::Acquire(dir_.Path(), &reference, true), Status::IoctlFailed);
    EXPECT_EQ(Oplocks::ReferenceCount(dir_.Path()), 0u);
}

TEST_F(OplockTest, AcquireWithoutCreateIsAQuietNotFound) {
    gardelin::testing::LogCapture capture;
    SharedHandle<OplockRef> reference;
    EXPECT_EQ(Oplocks::Acquire(path_, &reference, false), Status::NotFound);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(Oplocks::ReferenceCount(path_), 0u);
}

TEST_F(OplockTest, IsFileBusy) {
    EXPECT_FALSE(Oplocks::IsFileBusy(Unicode(path_)));
    // A missing file is reported by the open that follows, not as a sharing violation.
    EXPECT_FALSE(Oplocks::IsFileBusy(Unicode(dir_ / "missing")));
    {
        SharedHandle<OplockRef> own;
        ASSERT_EQ(Oplocks::Acquire(path_, &own, true), Status::Success);
        EXPECT_FALSE(Oplocks::IsFileBusy(Unicode(path_)));
    }
    WriterProcess writer(path_);
    ASSERT_TRUE(writer.WaitOpened());
    EXPECT_TRUE(Oplocks::IsFileBusy(Unicode(path_)));
    EXPECT_EQ(writer.Finish(), 0);
    EXPECT_FALSE(Oplocks::IsFileBusy(Unicode(path_)));
}

}  // namespace
}  // namespace gardelin
