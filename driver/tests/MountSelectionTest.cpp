#include "driver/kernel/MountSelection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/kernel/LinuxMountWatch.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/testing/TmpfsMount.h"

namespace gardelin::driver::kernel {
namespace {

TEST(MountSelectionTest, ReadsTheMountTableWithItsEscapesAndOptionalFields) {
    const std::string table =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 29 0:35 / /mnt/my\\040disk rw shared:5 master:2 - tmpfs none rw\n"
        "41 29 8:1 /srv /bind rw - ext4 /dev/sda1 rw\n"
        "garbage line\n"
        "42 29 0:40 / /no-type rw -\n";
    const std::vector<MountEntry> mounts = ParseMountInfo(table);
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].type, "proc");
    EXPECT_EQ(mounts[1].mountPoint, "/");
    EXPECT_EQ(mounts[1].device, "8:1");
    EXPECT_EQ(mounts[2].mountPoint, "/mnt/my disk");
    EXPECT_EQ(mounts[2].type, "tmpfs");
    EXPECT_EQ(mounts[3].device, "8:1");
}

TEST(MountSelectionTest, NetworkAndUserSpaceFilesystemsAreLeftOut) {
    for (const char* type : {"nfs", "nfs4", "cifs", "9p", "fuse", "fuse.sshfs", "fuseblk", "ceph"}) {
        EXPECT_TRUE(IsRemoteOrFuseFilesystem(type)) << type;
    }
    for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "vfat"}) {
        EXPECT_FALSE(IsRemoteOrFuseFilesystem(type)) << type;
    }
}

// A mount that appears after the start, in any mount namespace, is marked when the marks cover
// it: any local filesystem without narrowed marks, else one beneath a mount of a marked
// filesystem (however deep, whichever namespace's copy of it). Never a pseudo, network or
// user-space filesystem, an overlay (its files run from their real files' filesystems) or the
// filesystem of the driver's sockets.
TEST(MountSelectionTest, AMountThatAppearsLaterIsMarkedWhenTheMarksCoverIt) {
    const std::vector<MountEntry> table = ParseMountInfo(
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "30 27 0:26 / /run rw - tmpfs run rw\n"
        "44 27 0:40 / /srv/marked rw - tmpfs x rw\n"
        "52 44 0:48 / /srv/marked/a rw - tmpfs y rw\n"
        "53 52 0:49 / /srv/marked/a/b rw - ramfs z rw\n"
        "54 44 0:50 / /srv/marked/proc rw - proc proc rw\n"
        "55 44 0:51 / /srv/marked/fuse rw - fuse.sshfs host: rw\n"
        "56 44 0:52 / /srv/marked/layers rw - overlay none rw,lowerdir=/srv/marked\n"
        "57 27 0:53 / /elsewhere rw - tmpfs w rw\n"
        "58 58 0:54 / /loop rw - tmpfs v rw\n"
        "59 30 0:26 /sub /srv/marked/c rw - tmpfs run rw\n");
    const std::set<std::string> marked = {"0:40"};
    const auto decide = [&](const std::string& point, bool coverAll) {
        for (const MountEntry& mount : table)
            if (mount.mountPoint == point) return DecideMount(mount, table, marked, coverAll, "0:26");
        ADD_FAILURE() << point << " is not in the table";
        return false;
    };
    const struct {
        const char* point;
        bool narrowed;
        bool coverAll;
    } cases[] = {
        {"/srv/marked/a", true, true},      {"/srv/marked/a/b", true, true},   {"/elsewhere", false, true},
        {"/srv/marked/proc", false, false}, {"/srv/marked/fuse", false, false}, {"/srv/marked/layers", false, false},
        {"/loop", false, true},             {"/srv/marked/c", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide(c.point, false), c.narrowed) << c.point << " with narrowed marks";
        EXPECT_EQ(decide(c.point, true), c.coverAll) << c.point << " with every local filesystem marked";
    }
}

// On the machine itself: a tmpfs the test mounts is chosen, once per filesystem, and no
// pseudo filesystem ever is.
TEST(MountSelectionTest, ChoosesEveryLocalFilesystemOnceAndNoPseudoOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to mark";
    testing::TmpfsMount mount("markselect");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const MarkUse use : {MarkUse::Permission, MarkUse::Changes}) {
        std::vector<std::string> skipped;
        const std::vector<std::string> paths = DefaultMarkPaths(use, &skipped);
        EXPECT_NE(std::find(paths.begin(), paths.end(), mount.Path()), paths.end());
        for (const std::string& path : paths) {
            std::string type;
            std::string refusal;
            const int checked = CheckMarkPath(path, &type, &refusal);
            // Tests running beside this one mount and unmount their own filesystems: one that
            // went between the listing and the check is no longer there to be marked.
            struct stat gone {};
            if (checked == ENOENT && path != mount.Path() && ::stat(path.c_str(), &gone) != 0) continue;
            ASSERT_EQ(checked, 0) << path;
            EXPECT_TRUE(refusal.empty()) << path << ": " << refusal;
            EXPECT_FALSE(IsPseudoFilesystem(type)) << path;
        }
        std::vector<std::string> sorted = paths;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        const bool procSkipped = std::any_of(skipped.begin(), skipped.end(), [](const std::string& line) {
            return line.find("(proc,") != std::string::npos;
        });
        EXPECT_TRUE(procSkipped);
    }
}

}  // namespace
}  // namespace gardelin::driver::kernel
