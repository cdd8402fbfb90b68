// The real machine's volumes feeding the driver's volume records, in place of the filter
// manager's instance setup and teardown.
//
// A volume on Linux is a block device mounted somewhere: the feed keeps the set of such
// mounts from the mount table (/proc/self/mountinfo) and reports AsyncMsgVolume, mounted
// (0) for each mount that appears and dismounted (1) for each that goes, as the System
// process (4), under the volumeEvents switch. The mounts present when the feed starts are
// reported as mounted, as a filter's instances are set up on the volumes already there.
//
// What is a volume: a mount whose source is a device node ("/dev/..."), of a file system
// that holds data (not proc, sysfs, tmpfs and the like, nor overlay), mounting the root of
// that file system; a device mounted at several places (bind mounts) counts once, at the
// first place the table lists. Network and pseudo mounts have no disk to name.
//
// Record fields: the drive-letter field carries the mount point, the device name the mount
// source; vendor, product and serial come from the disk's sysfs attributes (the
// partition's own device or its parent disk's, the serial also from the nearest ancestor
// that has one, as a USB stick's lies on its USB device), cleaned as the descriptor strings
// are; the bus kind is 1 when the device's sysfs path passes through a USB bus, 2 through
// FireWire, else 0. Every string is cut to its record field; sysfs reads are bounded.
//
// Change detection: the mount table signals a change with POLLPRI on an open descriptor;
// each change re-reads the whole table (opened afresh, so a test may replace the file) and
// reports the difference. A regular file never signals, so a test that rewrites its own
// table calls Wake.
//
// Threads: Start, Wake and Stop belong to one owner; one thread watches and reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/kernel/Kernel.h"
#include "driver/wire/KernelMessage.h"
#include "platform/Descriptor.h"
#include "platform/Volumes.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver {

struct LinuxVolumeFeedOptions {
    std::string mountInfoPath = "/proc/self/mountinfo";
    // Where sysfs is mounted ("<root>/class/block/<name>").
    std::string sysfsRoot = "/sys";
};

// The identity of a disk as the volume record carries it.
struct DiskIdentity {
    std::u16string vendorId;
    std::u16string productId;
    std::u16string serialNumber;
    uint32_t busKind = 0;  // 1 USB, 2 IEEE 1394, 0 other
};

// Whether a mount table line names a volume (see above; duplicates aside).
bool IsBlockDeviceMount(const Platform::MountEntry& entry);
// The identity of the block device `source` ("/dev/sdb1") names, read under `sysfsRoot`;
// empty strings and bus 0 for whatever cannot be read.
DiskIdentity ReadDiskIdentity(const std::string& sysfsRoot, const std::string& source, uint32_t major,
                              uint32_t minor);

class LinuxVolumeFeed {
public:
    LinuxVolumeFeed(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging,
                    LinuxVolumeFeedOptions options = {});
    ~LinuxVolumeFeed();  // Stop
    LinuxVolumeFeed(const LinuxVolumeFeed&) = delete;
    LinuxVolumeFeed& operator=(const LinuxVolumeFeed&) = delete;

    // Opens the table, reports the mounts present and starts the watching thread. 0, or the
    // errno of the failing step with the reason in `error` (nothing left running).
    int Start(std::string* error);
    // Ends the thread; no record is reported after it returns. Mounts are not reported as
    // dismounted: the volumes stay, only the driver goes.
    void Stop();
    // Re-reads the table now (the thread does it; this returns at once).
    void Wake();

    // Mount tables read so far (the one at start included).
    uint64_t Scans() const { return scans_.load(); }

private:
    struct Volume {
        std::u16string mountPoint;
        std::u16string source;
        DiskIdentity disk;
    };
    void Loop();
    void Scan();
    void Report(const Volume& volume, uint32_t dismounted);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    Messaging& messaging_;
    LinuxVolumeFeedOptions options_;
    Platform::Descriptor table_;  // held open for POLLPRI only; each scan reads a fresh descriptor
    Platform::WakeEvent wake_;    // a count of wakes, or the stop mark
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> scans_{0};
    std::thread thread_;
    std::map<uint32_t, Volume> volumes_;  // by mount id; the watching thread's only
};

}  // namespace gardelin::driver
