#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"
#include "platform/PathResolution.h"

namespace gardelin::Platform {
namespace {

// Both ways of resolving (openat2 and the component walk) must give the same answers.
class PathResolutionTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ForceComponentWalk(GetParam());
        ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ / "real/sub").c_str(), 0755), 0);
        Platform::Descriptor fd(
            ::open((dir_ / "real/sub/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_GE(fd.Get(), 0);
        fd.Reset();
        ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
        ASSERT_EQ(::symlink("file", (dir_ / "real/sub/file-link").c_str()), 0);
    }
    void TearDown() override { ForceComponentWalk(false); }

    // errno of the open, 0 when it succeeded.
    static int OpenError(int dirFd, const std::string& path, int flags) {
        Platform::Descriptor fd(OpenNoLinks(dirFd, path, flags, 0644));
        if (fd.Get() < 0) return errno;
        const int descriptorFlags = ::fcntl(fd.Get(), F_GETFD);
        fd.Reset();
        return (descriptorFlags & FD_CLOEXEC) != 0 ? 0 : -1;
    }

    testing::TempDir dir_{"resolve"};
};

TEST_P(PathResolutionTest, NoLinkIsFollowedAnywhereAlongThePath) {
    const struct {
        std::string path;
        int flags;
        int error;
    } cases[] = {
        {dir_ / "real/sub/file", O_RDONLY, 0},
        {dir_ / "real//./sub/../sub/file", O_RDONLY, 0},
        {dir_ / "real/sub/", O_RDONLY, 0},
        {dir_ / "real/sub/file/", O_RDONLY, ENOTDIR},
        {dir_ / "link/sub/file", O_RDONLY, ELOOP},       // a link in the middle
        {dir_ / "link", O_RDONLY | O_DIRECTORY, ELOOP},  // a link as the last component
        {dir_ / "real/sub/file-link", O_RDONLY, ELOOP},
        {dir_ / "link/sub/new", O_WRONLY | O_CREAT, ELOOP},  // nothing made through a link
        {dir_ / "real/sub/new", O_WRONLY | O_CREAT, 0},
        {dir_ / "real/missing/file", O_RDONLY, ENOENT},
        {"/proc/self/status", O_RDONLY, 0},  // the kernel's own name for us
        {"/proc/thread-self/stat", O_RDONLY, 0},
        {"/proc/self/fd/0/x", O_RDONLY, ELOOP},  // a magic link
        {"", O_RDONLY, ENOENT},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        EXPECT_EQ(OpenError(AT_FDCWD, item.path, item.flags), item.error);
    }
    struct stat st {};
    EXPECT_NE(::lstat((dir_ / "real/new").c_str(), &st), 0);  // the refused create made nothing

    // Relative paths start at the directory given.
    Platform::Descriptor base(::open(dir_.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(base.Get(), 0);
    EXPECT_EQ(OpenError(base.Get(), "real/sub/file", O_RDONLY), 0);
    EXPECT_EQ(OpenError(base.Get(), "link/sub/file", O_RDONLY), ELOOP);
    EXPECT_EQ(OpenError(base.Get(), "real/../real/sub/file", O_RDONLY), 0);
}

TEST_P(PathResolutionTest, ParentAndStat) {
    const struct {
        std::string path;
        std::string name;
        int error;
    } cases[] = {
        {dir_ / "real/sub/file", "file", 0}, {dir_ / "real/sub//", "sub", 0},
        {dir_ / "link/sub/file", "", ELOOP}, {"/", ".", 0},
        {"relative", "relative", 0},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        std::string name;
        Platform::Descriptor fd(OpenParentNoLinks(AT_FDCWD, item.path, &name));
        EXPECT_EQ(fd.Get() < 0 ? errno : 0, item.error);
        if (fd.Get() >= 0) {
            EXPECT_EQ(name, item.name);
            fd.Reset();
        }
    }
    struct stat st {};
    ASSERT_EQ(StatNoLinks(AT_FDCWD, dir_ / "real/sub/file-link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // described itself
    EXPECT_EQ(StatNoLinks(AT_FDCWD, dir_ / "link/sub/file", &st), -1);
    EXPECT_EQ(errno, ELOOP);
}

INSTANTIATE_TEST_SUITE_P(Resolution, PathResolutionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ComponentWalk") : std::string("Openat2");
                         });

}  // namespace
}  // namespace gardelin::Platform
