#include <gtest/gtest.h>

#include <regex>

#include "platform/LastError.h"
#include "platform/Volumes.h"

namespace gardelin::Platform {
namespace {

// A table as a machine with two disks, a network share, a container layer and the usual
// pseudo file systems shows it, plus lines the parser must survive.
constexpr char kMountInfo[] =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
    "27 1 8:1 / / rw,relatime shared:1 master:2 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "28 27 8:17 / /mnt/data\\040disk rw,relatime - xfs /dev/sdb1 rw\n"
    "29 27 0:40 / /run rw,nosuid - tmpfs tmpfs rw,mode=755\n"
    "30 27 0:41 / /srv/share rw - nfs4 server:/export rw,vers=4.2\n"
    "31 27 8:1 /var/lib/docker/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
    "32 27 0:50 / /var/lib/docker/overlay2/merged rw - overlay overlay rw,lowerdir=/a\n"
    "33 27 0:51 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "not a mount line\n"
    "34 27 8:x / /broken rw - ext4 /dev/sdc rw\n"
    "35 27 8:2 / /no-separator rw ext4 /dev/sdd rw\n"
    "\n";

TEST(Volumes, ParsesMountInfo) {
    const std::vector<MountEntry> entries = ParseMountInfo(kMountInfo);
    ASSERT_EQ(entries.size(), 9u);
    const MountEntry& root = entries[2];
    EXPECT_EQ(root.mountId, 27u);
    EXPECT_EQ(root.parentId, 1u);
    EXPECT_EQ(root.major, 8u);
    EXPECT_EQ(root.minor, 1u);
    EXPECT_EQ(root.root, "/");
    EXPECT_EQ(root.mountPoint, "/");
    EXPECT_EQ(root.mountOptions, "rw,relatime");
    EXPECT_EQ(root.fsType, "ext4");
    EXPECT_EQ(root.source, "/dev/sda1");
    EXPECT_EQ(root.superOptions, "rw,errors=remount-ro");
    EXPECT_EQ(entries[3].mountPoint, "/mnt/data disk");
    EXPECT_EQ(entries[6].root, "/var/lib/docker/hosts");
}

TEST(Volumes, KeepsDataFileSystemsInTableOrder) {
    const std::vector<VolumeEntry> volumes = VolumesFromMountInfo(kMountInfo);
    std::vector<std::string> points;
    for (const VolumeEntry& volume : volumes) points.push_back(volume.mountPath);
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/mnt/data disk", "/srv/share", "/etc/hosts",
                                                "/var/lib/docker/overlay2/merged"}));
    EXPECT_EQ(volumes[0].devicePath, "/dev/sda1");
    EXPECT_EQ(volumes[0].fileSystem, "ext4");
    EXPECT_EQ(volumes[2].devicePath, "server:/export");
    EXPECT_EQ(volumes[2].fileSystem, "nfs4");
}

TEST(Volumes, GuidNamesAreStablePerDeviceAndRoot) {
    const std::vector<MountEntry> entries = ParseMountInfo(kMountInfo);
    const std::regex form(
        R"(\\\\\?\\Volume\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}\\)");
    for (const MountEntry& entry : entries) EXPECT_TRUE(std::regex_match(VolumeGuidName(entry), form));

    MountEntry again = entries[2];
    again.mountId = 99;
    again.mountPoint = "/elsewhere";
    EXPECT_EQ(VolumeGuidName(again), VolumeGuidName(entries[2]));
    EXPECT_NE(VolumeGuidName(entries[2]), VolumeGuidName(entries[3]));  // another device
    EXPECT_NE(VolumeGuidName(entries[2]), VolumeGuidName(entries[6]));  // same device, a subtree
}

TEST(Volumes, FindsTheCgroup2HierarchyOfEitherLayout) {
    // Debian 12 mounts it at /sys/fs/cgroup; a hybrid host below the v1 controllers, at
    // /sys/fs/cgroup/unified; a mount namespace of the first kind made on the second lists both.
    const struct {
        const char* layout;
        const char* table;
        std::vector<std::string> points;
    } cases[] = {
        {"unified", "33 27 0:51 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {"/sys/fs/cgroup"}},
        {"hybrid",
         "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
         "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup/unified"}},
        {"unified over hybrid",
         "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
         "90 40 0:24 / /containers/one rw - cgroup2 none rw\n"
         "91 31 0:24 / /sys/fs/cgroup rw - cgroup2 none rw\n",
         {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/containers/one"}},
        {"none", "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Cgroup2MountPoints(c.table), c.points) << c.layout;

    // This machine has one, whichever layout it uses.
    std::string path;
    ASSERT_EQ(FindCgroup2Mount(&path), 0u);
    EXPECT_TRUE(path == "/sys/fs/cgroup" || path == "/sys/fs/cgroup/unified") << path;
}

TEST(Volumes, LiveQueries) {
    std::vector<VolumeEntry> volumes;
    ASSERT_EQ(ListVolumes(&volumes), 0u);
    EXPECT_TRUE(
        std::any_of(volumes.begin(), volumes.end(), [](const VolumeEntry& v) { return v.mountPath == "/"; }));
    std::string fsType;
    ASSERT_EQ(GetVolumeFileSystem("/", &fsType), 0u);
    EXPECT_FALSE(fsType.empty());
    ASSERT_EQ(GetVolumeFileSystem("/proc/self/", &fsType), 0u);
    EXPECT_EQ(fsType, "proc");
    EXPECT_EQ(GetVolumeFileSystem("/no/such/volume", &fsType), kErrorFileNotFound);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    ASSERT_EQ(GetDiskFreeSpace("/", &freeBytes, &totalBytes), 0u);
    EXPECT_GT(totalBytes, 0u);
    EXPECT_LE(freeBytes, totalBytes);
    EXPECT_EQ(GetDiskFreeSpace("/no/such/volume", &freeBytes, &totalBytes), kErrorFileNotFound);
}

}  // namespace
}  // namespace gardelin::Platform
