#include "driver/kernel/MountSelection.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/LinuxMountWatch.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/testing/TmpfsMount.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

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


// A namespace's mount table was read first and waited for after: a mount made in between was
// told by neither (the table's poll tells a change once, to the first poll after it, and
// epoll polls a descriptor as it is added and again before reporting it), so a tmpfs a user
// mounted just as the driver took up their namespace stayed unmarked, and what ran from it
// ran unasked. A namespace told of before the watch had started was dropped, and never told
// again. Here the child's namespace is told of before the start, and it mounts while the
// watch is inside its first reading of it.
TEST(LinuxMountWatchTest, AMountMadeWhileItsNamespaceIsFirstReadIsMarked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
    gardelin::testing::TempDir point("mountwatch");
    gardelin::testing::PipeEnds toChild;
    gardelin::testing::PipeEnds fromChild;
    ASSERT_TRUE(toChild.Open(O_CLOEXEC) && fromChild.Open(O_CLOEXEC));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of its own; mounts when told to, says the tmpfs's device, and
        // stays until the test closes its end.
        toChild.Reset(1);
        fromChild.Reset(0);
        char go = 0;
        struct stat facts {};
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::write(fromChild[1], "n", 1) != 1 || ::read(toChild[0], &go, 1) != 1 ||
            ::mount("none", point.Path().c_str(), "tmpfs", 0, "size=1m") != 0 ||
            ::stat(point.Path().c_str(), &facts) != 0 ||
            ::write(fromChild[1], &facts.st_dev, sizeof(facts.st_dev)) != sizeof(facts.st_dev)) {
            ::_exit(1);
        }
        while (::read(toChild[0], &go, 1) > 0) {
        }
        ::_exit(0);
    }
    toChild.Reset(0);
    fromChild.Reset(1);
    struct Reap {
        gardelin::testing::PipeEnds& toChild;
        pid_t child;
        ~Reap() {
            toChild.Reset(1);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    } reap{toChild, child};
    char made = 0;
    ASSERT_EQ(::read(fromChild[0], &made, 1), 1) << "the child got no mount namespace";

    Kernel kernel;
    std::mutex lock;
    std::vector<dev_t> marked;
    dev_t mounted = 0;
    LinuxMountWatchOptions options;
    options.coverAll = true;
    options.mark = [&](int mountPoint) {
        struct stat facts {};
        if (::fstat(mountPoint, &facts) != 0) return errno;
        std::lock_guard guard(lock);
        marked.push_back(facts.st_dev);
        return 0;
    };
    options.firstReadingDone = [&](uint64_t) {
        dev_t device = 0;
        if (::write(toChild[1], "m", 1) == 1 && ::read(fromChild[0], &device, sizeof(device)) == sizeof(device)) {
            std::lock_guard guard(lock);
            mounted = device;
        }
    };
    LinuxMountWatch watch(kernel, std::move(options));
    const uint64_t space = MountNamespaceOf(static_cast<uint32_t>(child));
    ASSERT_NE(space, 0u);
    watch.Watch(static_cast<uint32_t>(child), space);
    std::string error;
    ASSERT_EQ(watch.Start(&error), 0) << error;
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return watch.Watched() == 2; })) << "the namespace told of first";
    const bool seen = gardelin::testing::Eventually([&] {
        std::lock_guard guard(lock);
        return mounted != 0 && std::find(marked.begin(), marked.end(), mounted) != marked.end();
    });
    watch.Stop();
    EXPECT_TRUE(seen) << "the tmpfs mounted during the first reading was not marked";
}

}  // namespace
}  // namespace gardelin::driver::kernel
