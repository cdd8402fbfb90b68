#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "foundation/Directory.h"
#include "foundation/File.h"
#include "foundation/tests/FileTestSupport.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;

class DirectoryTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }

    // tree/{a.txt, ro.txt (read-only), sub/{b.txt, deeper/c.txt}}
    void MakeTree(const std::string& root) {
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/sub/deeper").c_str(), 0755), 0);
        WriteFile(root + "/a.txt", "a");
        WriteFile(root + "/ro.txt", "ro", {.mode = 0444});
        WriteFile(root + "/sub/b.txt", "b");
        WriteFile(root + "/sub/deeper/c.txt", "c");
    }

    static std::vector<std::string> Texts(const std::vector<Unicode>& entries) {
        std::vector<std::string> texts;
        for (const Unicode& entry : entries) texts.push_back(entry.GetUtf8(true));
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    TempDirectory dir_;
};

TEST_F(DirectoryTest, CreateAndRemoveDirectory) {
    EXPECT_EQ(File::CreateDirectory(Unicode(Path("d"))), Status::Success);
    WriteFile(Path("d/inside"), "x");
    EXPECT_EQ(File::CreateDirectory(Unicode(Path("d"))), Status::ExternalFailure);
    EXPECT_EQ(ReadFile(Path("d/inside")), "x");
    EXPECT_EQ(File::CreateDirectory(Unicode("")), Status::InvalidParameter);

    EXPECT_EQ(File::RemoveDirectory(Unicode(Path("d"))), Status::IoError);
    ASSERT_EQ(::unlink(Path("d/inside").c_str()), 0);
    EXPECT_EQ(File::RemoveDirectory(Unicode(Path("d"))), Status::Success);
    EXPECT_FALSE(Exists(Path("d")));
    EXPECT_EQ(File::RemoveDirectory(Unicode("")), Status::InvalidParameter);
}

TEST_F(DirectoryTest, DeleteTreeRemovesEverythingWithOrWithoutATrailingSlash) {
    for (const std::string suffix : {"", "/", "//"}) {
        SCOPED_TRACE(suffix);
        MakeTree(Path("tree"));
        EXPECT_EQ(File::DeleteTree(Unicode(Path("tree") + suffix)), Status::Success);
        EXPECT_FALSE(Exists(Path("tree")));
    }
    EXPECT_EQ(File::DeleteTree(Unicode("")), Status::InvalidParameter);
    EXPECT_EQ(File::DeleteTree(Unicode(Path("missing"))), Status::ExternalFailure);
}

TEST_F(DirectoryTest, DeleteTreeRemovesLinksWithoutFollowingThem) {
    MakeTree(Path("outside"));
    MakeTree(Path("tree"));
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/to-directory").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside/a.txt").c_str(), Path("tree/sub/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", Path("tree/dangling").c_str()), 0);

    EXPECT_EQ(File::DeleteTree(Unicode(Path("tree"))), Status::Success);
    EXPECT_FALSE(Exists(Path("tree")));
    EXPECT_EQ(ReadFile(Path("outside/a.txt")), "a");
    EXPECT_EQ(ReadFile(Path("outside/sub/deeper/c.txt")), "c");

    // A tree named through a link is not walked at all.
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("alias").c_str()), 0);
    EXPECT_EQ(File::DeleteTree(Unicode(Path("alias"))), Status::ExternalFailure);
    EXPECT_TRUE(Exists(Path("alias")));
    EXPECT_EQ(ReadFile(Path("outside/sub/b.txt")), "b");
}

TEST_F(DirectoryTest, DeleteTreeNeverCrossesIntoAnotherMount) {
    MakeTree(Path("outside"));
    MakeTree(Path("tree"));
    ASSERT_EQ(::mkdir(Path("tree/sub/mounted").c_str(), 0755), 0);
    if (::mount(Path("outside").c_str(), Path("tree/sub/mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(errno);
    }
    // A bind mount of the same file system keeps the device number: only the mount id
    // tells it apart.
    const Status status = File::DeleteTree(Unicode(Path("tree")));
    ::umount2(Path("tree/sub/mounted").c_str(), MNT_DETACH);

    EXPECT_EQ(status, Status::IoError);  // the mount point could not be removed
    EXPECT_EQ(ReadFile(Path("outside/a.txt")), "a");
    EXPECT_EQ(ReadFile(Path("outside/sub/deeper/c.txt")), "c");
    EXPECT_TRUE(Exists(Path("tree/sub/mounted")));
    EXPECT_FALSE(Exists(Path("tree/a.txt")));
    EXPECT_FALSE(Exists(Path("tree/sub/deeper")));
}

TEST_F(DirectoryTest, DeleteTreeStopsAtAFileItCannotDelete) {
    MakeTree(Path("tree"));
    WriteFile(Path("tree/sub/deeper/d.txt"), "d");
    // An immutable file resists even root; without root a read-only directory will do.
    const std::string stuck = Path("tree/sub/deeper/c.txt");
    int flags = 0;
    Platform::Descriptor fd(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    bool immutable = false;
    if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable = ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!immutable) {
        if (::geteuid() == 0) {
            fd.Reset();
            GTEST_SKIP() << "no immutable files here";
        }
        ASSERT_EQ(::chmod(Path("tree/sub/deeper").c_str(), 0555), 0);
    }

    EXPECT_EQ(File::DeleteTree(Unicode(Path("tree"))), Status::IoError);
    EXPECT_EQ(ReadFile(stuck), "c");
    // The walk of that directory stopped; the rest of the tree went on.
    EXPECT_TRUE(Exists(Path("tree/sub/deeper")));
    EXPECT_FALSE(Exists(Path("tree/a.txt")));

    if (immutable) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
    }
    fd.Reset();
    ::chmod(Path("tree/sub/deeper").c_str(), 0755);
}

// The fault: the walk recursed once per level with no limit, so a deep tree (about 15,000
// levels, easy for any user to make) overflowed the stack and ended the process.
TEST_F(DirectoryTest, DeleteTreeRemovesATwentyThousandLevelTree) {
    constexpr int kLevels = 20000;
    // Kept in memory where the machine has a tmpfs: removing 20,000 directories from a disk
    // costs many seconds of metadata writes that say nothing about the walk.
    char memory[] = "/dev/shm/gardelin-deep-XXXXXX";
    const bool inMemory = ::mkdtemp(memory) != nullptr;
    const std::string deep = (inMemory ? std::string(memory) : dir_.Path()) + "/deep";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    Platform::Descriptor current(::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(current.Get(), 0);
    for (int level = 0; level < kLevels; ++level) {
        ASSERT_EQ(::mkdirat(current.Get(), "d", 0755), 0) << level;
        if (level % 1000 == 0) {
            const Platform::Descriptor file(
                ::openat(current.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
            ASSERT_GE(file.Get(), 0);
        }
        current.Reset(::openat(current.Get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(current.Get(), 0) << level;
    }
    current.Reset();

    EXPECT_EQ(File::DeleteTree(Unicode(deep)), Status::Success);
    EXPECT_FALSE(Exists(deep));
    if (inMemory) ::rmdir(memory);
}

TEST_F(DirectoryTest, ListGivesFullPathsOfOneLevel) {
    MakeTree(Path("tree"));
    ASSERT_EQ(::symlink(Path("tree/sub").c_str(), Path("tree/link").c_str()), 0);
    const std::vector<std::string> all = {Path("tree/a.txt"), Path("tree/link"), Path("tree/ro.txt"),
                                          Path("tree/sub")};
    for (const std::string suffix : {"", "/"}) {
        std::vector<Unicode> entries;
        ASSERT_EQ(Dir::List(Unicode(Path("tree") + suffix), &entries, false), Status::Success);
        EXPECT_EQ(Texts(entries), all);
    }
    std::vector<Unicode> files = {Unicode("kept")};
    ASSERT_EQ(Dir::List(Unicode(Path("tree")), &files, true), Status::Success);
    EXPECT_EQ(Texts(files), (std::vector<std::string>{Path("tree/a.txt"), Path("tree/ro.txt"), "kept"}));

    std::vector<Unicode> none;
    EXPECT_EQ(Dir::List(Unicode(Path("missing")), &none, false), Status::InvalidFile);
    EXPECT_EQ(Dir::List(Unicode(Path("tree/link")), &none, false), Status::InvalidFile);
    EXPECT_EQ(Dir::List(Unicode(Path("tree/a.txt")), &none, false), Status::InvalidFile);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(Dir::List(Unicode(Path("tree")), nullptr, false), Status::InvalidParameter);

    std::vector<Unicode> root;
    ASSERT_EQ(Dir::List(Unicode("/"), &root, false), Status::Success);
    const std::vector<std::string> rootTexts = Texts(root);
    EXPECT_NE(std::find(rootTexts.begin(), rootTexts.end(), "/tmp"), rootTexts.end());
}

}  // namespace
}  // namespace gardelin
