// The machine's volumes: which mount-table lines become volume records, the disk identity
// read from sysfs, and the records the connected agent receives as mounts come and go.
// The mount table and sysfs are files of the test's own root, so no real mount is needed.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver/LinuxVolumeFeed.h"
#include "driver/VolumeMonitor.h"
#include "driver/testing/RunningDriver.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::WriteFile;

constexpr char kRootLine[] = "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw";
constexpr char kStickLine[] = "36 22 8:17 / /media/stick rw,nosuid - vfat /dev/sdb1 rw";
// Lines of mounts that are no volumes: pseudo and memory file systems, overlay, and a bind
// mount of a directory of the root disk.
const std::vector<std::string> kNoVolumes = {
    "23 22 0:21 / /proc rw,nosuid - proc proc rw",
    "24 22 0:22 / /run rw - tmpfs tmpfs rw,mode=755",
    "25 22 0:23 / /sys rw - sysfs sysfs rw",
    "26 22 0:45 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=/a",
    "27 22 259:2 /home /srv/home rw - ext4 /dev/nvme0n1p2 rw",
    "28 22 0:24 / /dev rw - devtmpfs udev rw",
};

void Link(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

// A sysfs tree as the kernel lays it out: class/block links into the devices tree, a
// partition below its disk, the disk's "device" link to its SCSI or NVMe device.
class SysfsTree {
public:
    explicit SysfsTree(fs::path root) : root_(std::move(root)) {}
    const fs::path& Root() const { return root_; }

    // A USB stick: the SCSI device has vendor and model, the USB device above has the serial.
    void UsbStick(const std::string& partition = "sdb1", const std::string& disk = "sdb") {
        const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb2/2-1";
        WriteFile(usb / "serial", "  4C530001230515109165 \n", {.makeDirectories = true});
        const fs::path scsi = usb / "2-1:1.0/host6/target6:0:0/6:0:0:0";
        WriteFile(scsi / "vendor", "SanDisk \n", {.makeDirectories = true});
        WriteFile(scsi / "model", " Cruzer Blade    \n", {.makeDirectories = true});
        Partition(scsi / "block" / disk, scsi, partition);
    }
    // An NVMe disk with the serial on its controller.
    void NvmeDisk() {
        const fs::path controller = root_ / "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
        WriteFile(controller / "model", "Samsung SSD 970 EVO Plus 1TB            \n",
                  {.makeDirectories = true});
        WriteFile(controller / "serial", "S4EWNX0R123456      \n", {.makeDirectories = true});
        Partition(controller / "nvme0n1", controller, "nvme0n1p2");
    }
    void FirewireDisk() {
        const fs::path scsi =
            root_ / "devices/pci0000:00/0000:00:1e.0/0000:05:00.0/fw0/fw0.0/host7/target7:0:0/7:0:0:0";
        WriteFile(scsi / "vendor", "LaCie\n", {.makeDirectories = true});
        WriteFile(scsi / "model", "d2 Quadra\n", {.makeDirectories = true});
        Partition(scsi / "block/sdc", scsi, "sdc1");
    }

private:
    void Partition(const fs::path& disk, const fs::path& device, const std::string& partition) {
        WriteFile(disk / partition / "partition", "1\n", {.makeDirectories = true});
        Link(disk / "device", device);
        Link(root_ / "class/block" / partition, disk / partition);
    }
    fs::path root_;
};

VolumeRecord Expected(uint32_t dismounted, std::u16string mountPoint, std::u16string source,
                      std::u16string vendor, std::u16string product, std::u16string serial, uint32_t bus) {
    VolumeRecord record;
    record.processId = 4;
    record.dismounted = dismounted;
    record.driveLetter = std::move(mountPoint);
    record.deviceName = std::move(source);
    record.vendorId = std::move(vendor);
    record.productId = std::move(product);
    record.serialNumber = std::move(serial);
    record.busKind = bus;
    return record;
}

const VolumeRecord kRootMounted =
    Expected(0, u"/", u"/dev/nvme0n1p2", u"", u"Samsung SSD 970 EVO Plus 1TB", u"S4EWNX0R123456", 0);
const VolumeRecord kStickMounted =
    Expected(0, u"/media/stick", u"/dev/sdb1", u"SanDisk", u"Cruzer Blade", u"4C530001230515109165", 1);

class LinuxVolumeFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        sysfs_.UsbStick();
        sysfs_.NvmeDisk();
        ASSERT_EQ(running_.D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    }
    void TearDown() override { feed_.Stop(); }

    void Connect(uint32_t volumeEvents) {
        PortConnectionContext context;
        context.volumeEvents = volumeEvents;
        ASSERT_EQ(running_.ConnectAgent(context), NtStatus::STATUS_SUCCESS);
    }
    // Replaces the table the way an editor would, so the feed must read it afresh.
    void Table(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        WriteFile(table_.string() + ".new", text, {.makeDirectories = true});
        fs::rename(table_.string() + ".new", table_);
    }
    void Start() {
        std::string error;
        ASSERT_EQ(feed_.Start(&error), 0) << error;
    }
    // The next volume record, its time cleared (the kernel's clock, not ours to predict).
    std::optional<VolumeRecord> Next() {
        auto record = running_.Next<VolumeRecord>(KernelMessageType::AsyncMsgVolume);
        if (record) record->time = 0;
        return record;
    }

    testing::TestRoot root_{"linux-volume-feed"};
    fs::path table_ = fs::path(root_.Path()) / "mountinfo";
    SysfsTree sysfs_{fs::path(root_.Path()) / "sys"};
    testing::RunningDriver running_;
    LinuxVolumeFeed feed_{running_.Kernel(), running_.D().Settings(), running_.D().Messages(),
                          LinuxVolumeFeedOptions{table_.string(), sysfs_.Root().string()}};
};

// The records arrive in table order, so a line that produced a record would show up
// before the one expected next: the mounts that are no volumes give none.
TEST_F(LinuxVolumeFeedTest, UsbStickComesAndGoesWithItsIdentity) {
    Connect(1);
    std::vector<std::string> lines = kNoVolumes;
    lines.insert(lines.begin() + 2, kRootLine);
    Table(lines);
    Start();
    EXPECT_EQ(Next(), kRootMounted);

    lines.push_back(kStickLine);
    lines.push_back("37 22 8:17 / /mnt/again rw - vfat /dev/sdb1 rw");  // the same stick, bound again
    lines.push_back("38 36 0:50 / /media/stick/tmp rw - tmpfs tmpfs rw");
    Table(lines);
    feed_.Wake();
    EXPECT_EQ(Next(), kStickMounted);

    lines.erase(std::find(lines.begin(), lines.end(), kStickLine));
    lines.pop_back();
    lines.pop_back();
    Table(lines);
    feed_.Wake();
    VolumeRecord gone = kStickMounted;
    gone.dismounted = 1;
    EXPECT_EQ(Next(), gone);

    // The root stayed: nothing more until the next change, which is the stick again.
    lines.push_back(kStickLine);
    Table(lines);
    feed_.Wake();
    EXPECT_EQ(Next(), kStickMounted);
}

// The kernel gives an unmounted mount's id to the next mount, and the feed knew a volume by
// that id alone: a disk mounted where another had just gone, under the id it left, was
// neither told mounted nor the one gone told dismounted.
TEST_F(LinuxVolumeFeedTest, AVolumeThatTakesTheIdOfOneGoneIsToldWithIt) {
    sysfs_.FirewireDisk();
    Connect(1);
    std::vector<std::string> lines = kNoVolumes;
    lines.push_back(kStickLine);
    Table(lines);
    Start();
    EXPECT_EQ(Next(), kStickMounted);

    lines.back() = "36 22 8:33 / /media/disk rw,nosuid - ext4 /dev/sdc1 rw";
    Table(lines);
    feed_.Wake();
    VolumeRecord gone = kStickMounted;
    gone.dismounted = 1;
    EXPECT_EQ(Next(), gone);
    EXPECT_EQ(Next(), Expected(0, u"/media/disk", u"/dev/sdc1", u"LaCie", u"d2 Quadra", u"", 2));
}

TEST_F(LinuxVolumeFeedTest, NothingIsBuiltWhileVolumeEventsAreOff) {
    Connect(0);
    Table({kRootLine});
    const uint64_t before = running_.RecordsBuilt();
    Start();
    EXPECT_GE(feed_.Scans(), 1u);
    EXPECT_EQ(running_.RecordsBuilt(), before);

    ASSERT_EQ(running_.Agent().Command(KernelCommandCode::VolumeEventsOn), NtStatus::STATUS_SUCCESS);
    Table({kRootLine, kStickLine});
    feed_.Wake();
    // The root, mounted while the switch was off, is not reported late.
    EXPECT_EQ(Next(), kStickMounted);
}

// Lines the parser must refuse without reading past them; a line too long to carry is cut
// to its field. The good lines around them still count.
TEST_F(LinuxVolumeFeedTest, MalformedTableLinesAreSkipped) {
    Connect(1);
    const std::vector<std::string> hostile = {
        "",
        "garbage",
        std::string("40 22 8:33 / /m\0x rw - vfat /dev/sdc1 rw", 40),
        "41 22 8:33 / /m rw - vfat",                        // no source
        "x 22 8:33 / /m rw - vfat /dev/sdc1 rw",            // no mount id
        "42 22 8 / /m rw - vfat /dev/sdc1 rw",              // no device number
        "99999999999 22 8:33 / /m rw - vfat /dev/sdc1 rw",  // id beyond 32 bits
        "43 22 8:33 / relative rw - vfat /dev/sdc1 rw",     // mount point not absolute
        "44 22 8:33 / /m rw vfat /dev/sdc1 rw",             // no separator
        "45 22 8:33 / /m rw - - -",
        "46 22 8:33 / /m rw - vfat /dev/ rw",  // a source that names no device
        std::string(70000, ' '),
        std::string(70000, '-'),
    };
    std::vector<std::string> lines = hostile;
    lines.push_back(kRootLine);
    Table(lines);
    Start();
    EXPECT_EQ(Next(), kRootMounted);

    // A mount point longer than the field, from a device sysfs does not know.
    const std::string longPoint = "/" + std::string(5000, 'a');
    lines.push_back("47 22 8:49 / " + longPoint + " rw - ext4 /dev/../../etc/passwd rw");
    Table(lines);
    feed_.Wake();
    const auto cut = Next();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->driveLetter, u"/" + std::u16string(258, u'a'));
    EXPECT_EQ(cut->deviceName, u"/dev/../../etc/passwd");
    EXPECT_EQ(cut->vendorId, u"");
    EXPECT_EQ(cut->serialNumber, u"");
}

// The machine's own table signals a mount with POLLPRI: the feed reads it again without
// being woken. A tmpfs under the test's root is mounted and unmounted (it is no volume, so
// nothing is reported; only the re-reads show).
TEST_F(LinuxVolumeFeedTest, TheMachineTableSignalsMounts) {
    LinuxVolumeFeed machine(running_.Kernel(), running_.D().Settings(), running_.D().Messages());
    std::string error;
    ASSERT_EQ(machine.Start(&error), 0) << error;
    const fs::path point = fs::path(root_.Path()) / "mnt";
    fs::create_directories(point);
    const uint64_t before = machine.Scans();
    if (::mount("volume-feed-test", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return machine.Scans() > before; }));
    const uint64_t mounted = machine.Scans();
    ASSERT_EQ(::umount(point.c_str()), 0);
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return machine.Scans() > mounted; }));
    machine.Stop();
}

TEST(LinuxVolumeFeedIdentity, BusKindAndStringsFromSysfs) {
    gardelin::testing::TempDir directory("volume-identity");
    SysfsTree sysfs(fs::path(directory.Path()) / "sys");
    sysfs.UsbStick();
    sysfs.NvmeDisk();
    sysfs.FirewireDisk();
    // A disk known only by its device number ("/dev/mapper/..." names no sysfs entry).
    Link(sysfs.Root() / "dev/block/8:17", sysfs.Root() / "class/block/sdb1");
    const std::string root = sysfs.Root().string();

    struct Case {
        const char* source;
        uint32_t major, minor;
        DiskIdentity expected;
    };
    const Case cases[] = {
        {"/dev/sdb1", 8, 17, {u"SanDisk", u"Cruzer Blade", u"4C530001230515109165", 1}},
        {"/dev/nvme0n1p2", 259, 2, {u"", u"Samsung SSD 970 EVO Plus 1TB", u"S4EWNX0R123456", 0}},
        {"/dev/sdc1", 8, 33, {u"LaCie", u"d2 Quadra", u"", 2}},
        {"/dev/mapper/stick", 8, 17, {u"SanDisk", u"Cruzer Blade", u"4C530001230515109165", 1}},
        {"/dev/sdz9", 8, 999, {}},
        {"/dev/..", 0, 0, {}},
        {"/dev/../../../etc", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const DiskIdentity identity = ReadDiskIdentity(root, c.source, c.major, c.minor);
        EXPECT_EQ(identity.vendorId, c.expected.vendorId);
        EXPECT_EQ(identity.productId, c.expected.productId);
        EXPECT_EQ(identity.serialNumber, c.expected.serialNumber);
        EXPECT_EQ(identity.busKind, c.expected.busKind);
    }

    // An attribute of a page of junk is cleaned and cut like a descriptor string.
    WriteFile(
        sysfs.Root() / "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/vendor",
        "\x01\x02 " + std::string(4000, 'V') + " \n", {.makeDirectories = true});
    EXPECT_EQ(ReadDiskIdentity(root, "/dev/sdb1", 8, 17).vendorId,
              std::u16string(kDescriptorStringLimit, u'V'));
}

}  // namespace
}  // namespace gardelin::driver
