#include "driver/kernel/MountSelection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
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


// A process in a mount namespace of its own that mounts and unmounts tmpfs filesystems when
// told to, until it goes. Given a depth, it can also make a directory of that many long names
// inside the tmpfs at point 0 and stack bind mounts of it on itself (Stack), and mount a tmpfs
// inside the top one (MountInside).
class NamespaceChild {
public:
    explicit NamespaceChild(size_t points, size_t depth = 0) {
        // Their paths are taken before the fork: the child allocates nothing.
        for (size_t i = 0; i < points; ++i) {
            points_.push_back(std::make_unique<gardelin::testing::TempDir>("mountwatch"));
            paths_.push_back(points_.back()->Path());
        }
        for (size_t level = 0; level < depth; ++level)
            deep_.push_back((deep_.empty() ? paths_.at(0) : deep_.back()) + "/" + std::string(200, 'd'));
        if (depth != 0) inside_ = deep_.back() + "/inside";
        if (!toChild_.Open(O_CLOEXEC) || !fromChild_.Open(O_CLOEXEC)) return;
        child_ = ::fork();
        if (child_ == 0) Serve();
        toChild_.Reset(0);
        fromChild_.Reset(1);
        char made = 0;
        ready_ = child_ > 0 && ::read(fromChild_[0], &made, 1) == 1;
    }
    ~NamespaceChild() {
        toChild_.Reset(1);
        int status = 0;
        if (child_ > 0) ::waitpid(child_, &status, 0);
    }
    NamespaceChild(const NamespaceChild&) = delete;
    NamespaceChild& operator=(const NamespaceChild&) = delete;

    bool Ready() const { return ready_; }
    uint32_t Pid() const { return static_cast<uint32_t>(child_); }
    // Mounts a tmpfs at point `index`: its device (0 when refused).
    dev_t Mount(size_t index) { return Ask('m', index); }
    bool Unmount(size_t index) { return Ask('u', index) == 1; }
    // Stacks `count` bind mounts of the deep directory on itself (at most 255 a call).
    bool Stack(size_t count) { return Ask('b', count) == 1; }
    dev_t MountInside() { return Ask('i', 0); }
    const std::string& Inside() const { return inside_; }
    const std::string& Point(size_t index) const { return paths_.at(index); }

private:
    dev_t Ask(char what, size_t index) {
        const char command[2] = {what, static_cast<char>(index)};
        dev_t answer = 0;
        if (::write(toChild_[1], command, 2) != 2 || ::read(fromChild_[0], &answer, sizeof(answer)) != sizeof(answer))
            return 0;
        return answer;
    }
    [[noreturn]] void Serve() {
        toChild_.Reset(1);
        fromChild_.Reset(0);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::write(fromChild_[1], "n", 1) != 1) {
            ::_exit(1);
        }
        char command[2];
        while (::read(toChild_[0], command, 2) == 2) {
            const char* point = paths_[command[0] == 'b' ? 0 : static_cast<size_t>(command[1])].c_str();
            dev_t answer = 0;
            struct stat facts {};
            if (command[0] == 'b') {
                const char* deep = deep_.back().c_str();
                answer = 1;
                for (const std::string& level : deep_)
                    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) answer = 0;
                for (int bind = 0; answer == 1 && bind < static_cast<unsigned char>(command[1]); ++bind)
                    if (::mount(deep, deep, nullptr, MS_BIND, nullptr) != 0) answer = 0;
            } else if (command[0] == 'i') {
                if (::mkdir(inside_.c_str(), 0755) == 0 && ::mount("none", inside_.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                    ::stat(inside_.c_str(), &facts) == 0)
                    answer = facts.st_dev;
            } else if (command[0] == 'm') {
                if (::mount("none", point, "tmpfs", 0, "size=1m") == 0 && ::stat(point, &facts) == 0) answer = facts.st_dev;
            } else {
                // Busy while the watch still holds the mount point it marked through.
                for (int attempt = 0; attempt < 10000 && answer == 0; ++attempt) {
                    if (::umount2(point, 0) == 0) answer = 1;
                    else if (errno != EBUSY) break;
                    else ::usleep(1000);
                }
            }
            if (::write(fromChild_[1], &answer, sizeof(answer)) != sizeof(answer)) break;
        }
        ::_exit(0);
    }

    std::vector<std::unique_ptr<gardelin::testing::TempDir>> points_;
    std::vector<std::string> paths_;
    std::vector<std::string> deep_;
    std::string inside_;
    gardelin::testing::PipeEnds toChild_;
    gardelin::testing::PipeEnds fromChild_;
    pid_t child_ = -1;
    bool ready_ = false;
};

// What a mount watch marked, and the watch, over every local filesystem.
struct MarkedDevices {
    std::mutex lock;
    std::vector<dev_t> devices;

    LinuxMountWatchOptions Options() {
        LinuxMountWatchOptions options;
        options.coverAll = true;
        options.mark = [this](int mountPoint) {
            struct stat facts {};
            if (::fstat(mountPoint, &facts) != 0) return errno;
            std::lock_guard guard(lock);
            devices.push_back(facts.st_dev);
            return 0;
        };
        return options;
    }
    // Whether `device` was marked, by the marks from the `from`th on (the kernel gives a
    // device number of a filesystem gone to the next one).
    bool Has(dev_t device, size_t from = 0) {
        std::lock_guard guard(lock);
        return device != 0 && from <= devices.size() &&
               std::find(devices.begin() + static_cast<std::ptrdiff_t>(from), devices.end(), device) != devices.end();
    }
    size_t Count() {
        std::lock_guard guard(lock);
        return devices.size();
    }
};

// A namespace's mount table was read first and waited for after: a mount made in between was
// told by neither (the table's poll tells a change once, to the first poll after it, and
// epoll polls a descriptor as it is added and again before reporting it), so a tmpfs a user
// mounted just as the driver took up their namespace stayed unmarked, and what ran from it
// ran unasked. A namespace told of before the watch had started was dropped, and never told
// again. Here the child's namespace is told of before the start, and it mounts while the
// watch is inside its first reading of it.
TEST(LinuxMountWatchTest, AMountMadeWhileItsNamespaceIsFirstReadIsMarked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
    NamespaceChild child(1);
    ASSERT_TRUE(child.Ready()) << "the child got no mount namespace";
    Kernel kernel;
    MarkedDevices marked;
    std::atomic<dev_t> mounted{0};
    LinuxMountWatchOptions options = marked.Options();
    options.readingDone = [&](uint64_t, bool first) {
        if (first) mounted = child.Mount(0);
    };
    LinuxMountWatch watch(kernel, std::move(options));
    const uint64_t space = MountNamespaceOf(child.Pid());
    ASSERT_NE(space, 0u);
    watch.Watch(child.Pid(), space);
    std::string error;
    ASSERT_EQ(watch.Start(&error), 0) << error;
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return watch.Watched() == 2; })) << "the namespace told of first";
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return marked.Has(mounted.load()); }))
        << "the tmpfs mounted during the first reading was not marked";
    watch.Stop();
}

std::string DeviceText(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The mount id (as mount tables give it) of the mount at `path` in the namespace of `processId`.
uint64_t TableIdAt(uint32_t processId, const std::string& path) {
    const std::string through = "/proc/" + std::to_string(processId) + "/root" + path;
    struct statx facts {};
    if (::statx(AT_FDCWD, through.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &facts) != 0 ||
        (facts.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return facts.stx_mnt_id;
}

// Each test runs both ways the watch knows mounts: by the unique ids the kernel lists (where it
// does), and by reading the mount tables (an older kernel's way).
class LinuxMountWatchWaysTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
        if (!GetParam() && !KernelListsMounts()) GTEST_SKIP() << "this kernel lists no mounts by their unique ids";
    }
    LinuxMountWatchOptions Options(MarkedDevices& marked) {
        LinuxMountWatchOptions options = marked.Options();
        options.readTables = GetParam();
        return options;
    }
};
INSTANTIATE_TEST_SUITE_P(Ways, LinuxMountWatchWaysTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& way) { return way.param ? "Read" : "Listed"; });

// The kernel gives an unmounted mount's id to the next mount (and its device number to the
// next filesystem), and the watch knew a mount by its id alone: a tmpfs mounted after
// another one went took its id, counted as decided, and was never marked (seen under load,
// where other tests' mounts come and go in every namespace that copies them).
TEST_P(LinuxMountWatchWaysTest, AMountThatTakesTheIdOfOneGoneIsMarked) {
    NamespaceChild child(2);
    ASSERT_TRUE(child.Ready()) << "the child got no mount namespace";
    Kernel kernel;
    MarkedDevices marked;
    LinuxMountWatch watch(kernel, Options(marked));
    std::string error;
    ASSERT_EQ(watch.Start(&error), 0) << error;
    watch.Watch(child.Pid(), MountNamespaceOf(child.Pid()));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return watch.Watched() == 2; }));
    const dev_t first = child.Mount(0);
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return marked.Has(first); }));
    ASSERT_TRUE(child.Unmount(0));
    const size_t before = marked.Count();
    const dev_t second = child.Mount(1);
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return marked.Has(second, before); }))
        << "the tmpfs that took the id of the one unmounted was not marked";
    watch.Stop();
}

// A mount table was read whole into memory, and one past 16 MiB was given up on without a
// word, at every change from then on: 3,000 stacked bind mounts of a directory with a long
// path in a user's own namespace (18 MB of table) hid every tmpfs mounted there later, and
// what ran from one ran unasked. Mounts are now listed by their ids (only the new ones looked
// at), or the table read through as a stream of any size.
TEST_P(LinuxMountWatchWaysTest, AMountBeneathTheMarksIsMarkedWhateverTheTableSize) {
    NamespaceChild child(1, 15);
    ASSERT_TRUE(child.Ready()) << "the child got no mount namespace";
    const dev_t base = child.Mount(0);
    ASSERT_NE(base, 0u);
    for (size_t stacked = 0; stacked < 3000; stacked += 250) ASSERT_TRUE(child.Stack(250)) << std::strerror(errno);
    std::ifstream file("/proc/" + std::to_string(child.Pid()) + "/mountinfo");
    const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(table.size(), size_t{16} << 20) << "the table is not past the size once given up on";

    Kernel kernel;
    MarkedDevices marked;
    LinuxMountWatchOptions options = Options(marked);
    options.coverAll = false;
    options.markedDevices = {DeviceText(base)};
    LinuxMountWatch watch(kernel, std::move(options));
    std::string error;
    ASSERT_EQ(watch.Start(&error), 0) << error;
    watch.Watch(child.Pid(), MountNamespaceOf(child.Pid()));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return watch.Watched() == 2; }));
    const dev_t later = child.MountInside();
    ASSERT_NE(later, 0u);
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return marked.Has(later); }))
        << "the tmpfs mounted at " << child.Inside().size() << " characters deep, in a table of " << table.size()
        << " bytes, was not marked";
    watch.Stop();
}

// With narrowed marks the start counted every mount of the driver's namespace as decided:
// a filesystem mounted beneath a marked one before the driver (re)started was never marked,
// and a blocked program on it passed after a restart. The start now decides them as it does
// a later mount: the one beneath the mark is marked, nothing else.
TEST_P(LinuxMountWatchWaysTest, AFilesystemBeneathAMarkAtTheStartIsMarked) {
    testing::TmpfsMount mark("mountwatch-start");
    ASSERT_TRUE(mark.Mounted());
    const std::string sub = mark.Path() + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(::mount("none", sub.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const std::unique_ptr<const char, void (*)(const char*)> unmount(sub.c_str(),
                                                                      [](const char* path) { ::umount2(path, MNT_DETACH); });
    struct stat markFacts {}, subFacts {};
    ASSERT_EQ(::stat(mark.Path().c_str(), &markFacts), 0);
    ASSERT_EQ(::stat(sub.c_str(), &subFacts), 0);

    Kernel kernel;
    MarkedDevices marked;
    LinuxMountWatchOptions options = Options(marked);
    options.coverAll = false;
    options.markedDevices = {DeviceText(markFacts.st_dev)};
    LinuxMountWatch watch(kernel, std::move(options));
    std::string error;
    ASSERT_EQ(watch.Start(&error), 0) << error;
    EXPECT_TRUE(marked.Has(subFacts.st_dev)) << "the tmpfs beneath the mark at the start was not marked";
    EXPECT_EQ(marked.Count(), 1u) << "a filesystem beneath no mark was marked";
    watch.Stop();
}

// A tmpfs unmounted and mounted again at the same point while the watch was busy took back the
// id, the device and the mount point it had, so the watch counted it as decided and never
// marked it. Mounts are now known by the unique id the kernel never gives twice (a kernel
// without one: docs/Limits.md). Here the mount is made again from the watch's own thread,
// right after a reading, ten times.
TEST(LinuxMountWatchTest, ATmpfsMountedAgainInPlaceIsMarkedEachTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
    if (!KernelListsMounts()) GTEST_SKIP() << "this kernel lists no mounts by their unique ids";
    NamespaceChild child(1);
    ASSERT_TRUE(child.Ready()) << "the child got no mount namespace";
    const uint64_t space = MountNamespaceOf(child.Pid());
    Kernel kernel;
    MarkedDevices marked;
    std::atomic<bool> armed{false};
    std::atomic<dev_t> remounted{0};
    LinuxMountWatchOptions options = marked.Options();
    options.readingDone = [&](uint64_t reading, bool) {
        if (reading != space || !armed.exchange(false)) return;
        if (child.Unmount(0)) remounted = child.Mount(0);
    };
    LinuxMountWatch watch(kernel, std::move(options));
    std::string error;
    ASSERT_EQ(watch.Start(&error), 0) << error;
    watch.Watch(child.Pid(), space);
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return watch.Watched() == 2; }));
    dev_t device = child.Mount(0);
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return marked.Has(device); }));
    const std::string point = child.Point(0);
    size_t same = 0;
    for (int round = 0; round < 10; ++round) {
        const uint64_t id = TableIdAt(child.Pid(), point);
        const size_t before = marked.Count();
        remounted = 0;
        armed = true;
        watch.Watch(child.Pid(), space);  // read again, and mounted again right after
        ASSERT_TRUE(gardelin::testing::Eventually([&] { return remounted.load() != 0; })) << "round " << round;
        EXPECT_TRUE(gardelin::testing::Eventually([&] { return marked.Has(remounted.load(), before); }))
            << "the tmpfs mounted again in place was not marked, round " << round;
        if (remounted.load() == device && TableIdAt(child.Pid(), point) == id) ++same;
        device = remounted.load();
    }
    EXPECT_GT(same, 0u) << "the kernel never gave a mount back its id and device: the case was not made";
    watch.Stop();
}

}  // namespace
}  // namespace gardelin::driver::kernel
