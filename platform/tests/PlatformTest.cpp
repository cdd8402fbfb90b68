#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace gardelin::Platform {
namespace {

TEST(LastError, ErrnoMapping) {
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {{0, 0},        {ENOENT, 2},    {EACCES, 5},        {EEXIST, 183},
                 {EINVAL, 87},  {ETIMEDOUT, 1460}, {ENOSPC, 112},   {ENOTEMPTY, 145},
                 {12345, 31}};
    for (const auto& c : cases) EXPECT_EQ(Win32FromErrno(c.err), c.code) << c.err;
    EXPECT_EQ(SetLastErrorFromErrno(EACCES), 5u);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_NE(FormatMessage(kErrorAccessDenied), nullptr);
    EXPECT_EQ(FormatMessage(424242u), nullptr);
}

// A Win32 code and an errno are different numbers for the same failure (EACCES is 13, its code
// 5): neither type may be made from the other's integer, nor silently turn back into one.
TEST(LastError, CodesAndErrnosDoNotMix) {
    static_assert(std::is_convertible_v<uint32_t, ErrorCode> && !std::is_convertible_v<int, ErrorCode>);
    static_assert(std::is_convertible_v<int, Errno> && !std::is_convertible_v<uint32_t, Errno>);
    static_assert(!std::is_convertible_v<Errno, ErrorCode> && !std::is_convertible_v<ErrorCode, Errno>);
    static_assert(!std::is_convertible_v<ErrorCode, uint32_t> && !std::is_convertible_v<Errno, int>);
    EXPECT_TRUE(ErrorCode(kErrorSuccess) == 0);
    EXPECT_TRUE(Win32FromErrno(Errno(EACCES)) != 0);
    // Failure messages and streams show the number itself.
    EXPECT_EQ(testing::PrintToString(Win32FromErrno(EACCES)), "5");
    EXPECT_EQ(testing::PrintToString(Errno(EACCES)), std::to_string(EACCES));
}

int64_t Fake() { return 5'000'000'000LL; }

TEST(Clock, Replaceable) {
    SetMonotonicClock(Fake);
    EXPECT_EQ(TickCount64(), 5000u);
    EXPECT_EQ(MonotonicNowMs(), 5000);
    SetMonotonicClock(nullptr);
    EXPECT_NE(MonotonicNowNs(), 5'000'000'000LL);
    EXPECT_GT(WallNowNs(), 1'600'000'000LL * 1'000'000'000LL);
}

TEST(Paths, DeriveFromRoot) {
    SetRoot("/tmp/cg-root/");
    EXPECT_EQ(InstallDir(), "/tmp/cg-root/opt/Corvane/Gardelin");
    EXPECT_EQ(SocketDir(), "/tmp/cg-root/run/corvane-gardelin");
    EXPECT_EQ(UnderRoot("/etc/machine-id"), "/tmp/cg-root/etc/machine-id");
    SetRoot("/");
    EXPECT_EQ(InstallDir(), "/opt/Corvane/Gardelin");
    SetRoot("");
}

// Nothing raised the soft limit of open descriptors: the agent stopped at the usual 1024
// while the hard limit allowed far more.
TEST(Process, OpenFileLimitIsRaisedToTheHardLimitOnce) {
    struct rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_GT(original.rlim_max, 64u);
    struct rlimit lowered = original;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    uint64_t soft = 0, hard = 0;
    bool raised = false;
    EXPECT_TRUE(RaiseOpenFileLimit(&soft, &hard, &raised));
    EXPECT_TRUE(raised);
    EXPECT_EQ(soft, original.rlim_max);
    EXPECT_EQ(hard, original.rlim_max);
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);

    EXPECT_TRUE(RaiseOpenFileLimit(&soft, &hard, &raised));
    EXPECT_FALSE(raised);  // already there
    EXPECT_FALSE(RaiseOpenFileLimit(nullptr, &hard, &raised));
    ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace gardelin::Platform
