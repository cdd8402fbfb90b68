#include "driver/LinuxVolumeFeed.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "driver/VolumeMonitor.h"
#include "driver/wire/Layout.h"
#include "foundation/Strings.h"
#include "platform/Descriptor.h"
#include "platform/NamedThread.h"
#include "platform/PollWait.h"

namespace gardelin::driver {

namespace {

namespace fs = std::filesystem;

// Volumes come and go on the kernel's behalf, not a user process's: the records name the
// System process as the simulation's mount manager does.
constexpr uint32_t kSystemProcessId = 4;
// The kernel's table is a few kilobytes; a host with thousands of mounts stays far below.
constexpr size_t kMaxMountTable = 16 * 1024 * 1024;
// A sysfs attribute is at most a page.
constexpr size_t kMaxAttribute = 4096;
// How far above the disk's device a serial number is looked for (a USB stick's lies on
// the USB device, a handful of levels up).
constexpr int kSerialSearchDepth = 8;
constexpr size_t kFieldCapacity = layout::Utf16Capacity(volume::kDriveLetter);
static_assert(layout::Utf16Capacity(volume::kDeviceName) == kFieldCapacity);

// Overlay and the in-memory file systems the platform list does not name: they have no
// disk of their own.
bool HasNoDisk(std::string_view type) {
    return type == "overlay" || type == "squashfs" || type == "zram" || type == "fuse" ||
           type.starts_with("fuse.");
}

bool ReadWhole(const std::string& path, size_t limit, std::string* out, int* error) {
    Platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        *error = errno;
        return false;
    }
    out->clear();
    char block[16384];
    bool ok = true;
    while (out->size() < limit) {
        const ssize_t got = ::read(fd.Get(), block, std::min(sizeof(block), limit - out->size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            ok = false;
            break;
        }
        if (got == 0) break;
        out->append(block, static_cast<size_t>(got));
    }
    return ok;
}

std::u16string ReadAttribute(const fs::path& path) {
    std::string text;
    int error = 0;
    if (!ReadWhole(path.string(), kMaxAttribute, &text, &error)) return {};
    return qvCleanDescriptorString(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool IsNumbered(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    for (const char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// USB host controllers appear as "usb1", "usb2" in the device path of everything behind
// them; FireWire nodes as "fw0", "fw1" under the "firewire" or "ieee1394" core.
uint32_t BusKindOf(const fs::path& devicePath) {
    bool firewire = false;
    for (const fs::path& part : devicePath) {
        const std::string name = part.string();
        if (IsNumbered(name, "usb")) return 1;
        if (IsNumbered(name, "fw") || name == "firewire" || name == "ieee1394") firewire = true;
    }
    return firewire ? 2 : 0;
}

// A mount table text (UTF-8 by custom, any bytes in fact) as a record string, cut to the
// record's field without splitting a surrogate pair. Mount points are file names: bytes that
// are not UTF-8 take the one reversible form of every name the driver records (Strings.h).
std::u16string FieldText(const std::string& text) {
    std::u16string wide = Strings::FileNameToWide(text);
    if (wide.size() > kFieldCapacity) {
        size_t cut = kFieldCapacity;
        if (wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
        wide.resize(cut);
    }
    return wide;
}

}  // namespace

bool IsBlockDeviceMount(const Platform::MountEntry& entry) {
    if (!entry.source.starts_with("/dev/") || entry.source.size() == 5) return false;
    // The kernel escapes what a path may hold; a zero byte means the table is not its own.
    if (entry.source.find('\0') != std::string::npos || entry.mountPoint.find('\0') != std::string::npos)
        return false;
    if (!Platform::IsVolumeFileSystem(entry.fsType) || HasNoDisk(entry.fsType)) return false;
    // A bind mount of a directory inside a file system is no volume of its own.
    return entry.root == "/";
}

DiskIdentity ReadDiskIdentity(const std::string& sysfsRoot, const std::string& source, uint32_t major,
                              uint32_t minor) {
    DiskIdentity identity;
    std::error_code ec;
    // The device's own sysfs entry, by the name of its node; a node under another name
    // ("/dev/mapper/...", "/dev/disk/by-id/...") by its device number.
    const std::string name = source.substr(source.rfind('/') + 1);
    fs::path entry;
    if (!name.empty() && name != "." && name != "..") {
        entry = fs::path(sysfsRoot) / "class" / "block" / name;
    }
    if (entry.empty() || !fs::exists(entry, ec)) {
        if (major == 0) return identity;
        entry = fs::path(sysfsRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    }
    const fs::path block = fs::canonical(entry, ec);
    if (ec) return identity;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) return identity;
    // Nothing outside sysfs is read, whatever a link says.
    const auto inside = [&](const fs::path& path) {
        const auto [end, at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        return end == root.end();
    };
    if (!inside(block)) return identity;

    // A partition has no device of its own: its disk, the directory above, has.
    fs::path device = fs::canonical(block / "device", ec);
    if (ec) device = fs::canonical(block.parent_path() / "device", ec);
    if (ec || !inside(device)) {
        identity.busKind = BusKindOf(block.lexically_relative(root));
        return identity;
    }
    identity.vendorId = ReadAttribute(device / "vendor");
    identity.productId = ReadAttribute(device / "model");
    identity.serialNumber = ReadAttribute(device / "serial");
    fs::path above = device.parent_path();
    for (int level = 0; identity.serialNumber.empty() && level < kSerialSearchDepth; ++level) {
        if (above == root || !inside(above) || above == above.parent_path()) break;
        identity.serialNumber = ReadAttribute(above / "serial");
        above = above.parent_path();
    }
    identity.busKind = BusKindOf(device.lexically_relative(root));
    return identity;
}

LinuxVolumeFeed::LinuxVolumeFeed(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging,
                                 LinuxVolumeFeedOptions options)
    : kernel_(kernel), settings_(settings), messaging_(messaging), options_(std::move(options)) {}

LinuxVolumeFeed::~LinuxVolumeFeed() {
    Stop();
}

int LinuxVolumeFeed::Start(std::string* error) {
    if (thread_.joinable()) return 0;
    // Opened before the first read: a change after this moment signals, so none between
    // the read and the first wait is missed.
    table_.Reset(::open(options_.mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!table_.Valid()) {
        const int code = errno;
        if (error) *error = "cannot open " + options_.mountInfoPath + ": " + std::strerror(code);
        return code;
    }
    if (!wake_.Open()) {
        const int code = errno;
        if (error) *error = std::string("cannot make the wake event: ") + std::strerror(code);
        return code;
    }
    stopping_.store(false);
    // Every mount present now is reported, a restart's too.
    volumes_.clear();
    Scan();
    thread_ = Platform::StartNamedThread("VolumeFeed", [this] { Loop(); });
    return 0;
}

void LinuxVolumeFeed::Stop() {
    if (thread_.joinable()) {
        stopping_.store(true);
        Wake();
        thread_.join();
    }
    wake_.Close();
    table_.Reset();
}

void LinuxVolumeFeed::Wake() {
    // A full counter still wakes the thread: the write may fail, the event stays readable.
    if (wake_.IsOpen()) wake_.Signal();
}

void LinuxVolumeFeed::Loop() {
    pollfd table{table_.Get(), POLLPRI, 0};
    while (!stopping_.load()) {
        const Platform::WaitResult result = Platform::WaitAny({&table, 1}, wake_.Fd(), Platform::kWaitForever);
        if (result == Platform::WaitResult::Error) {
            kernel_.DebugPrint(std::string("volume feed: poll failed: ") + std::strerror(errno));
            return;
        }
        bool changed = false;
        if (result == Platform::WaitResult::Woken) {
            (void)wake_.Consume();
            if (stopping_.load()) return;
            changed = true;
        }
        if (table.revents & (POLLPRI | POLLERR)) changed = true;
        // A table that cannot be polled is still read on a wake.
        if (table.revents & POLLNVAL) table.fd = -1;
        if (changed) Scan();
    }
}

void LinuxVolumeFeed::Scan() {
    std::string text;
    int error = 0;
    if (!ReadWhole(options_.mountInfoPath, kMaxMountTable, &text, &error)) {
        // A table that cannot be read says nothing about the volumes: keep the set.
        kernel_.DebugPrint("volume feed: cannot read " + options_.mountInfoPath + ": " +
                           std::strerror(error));
        return;
    }
    scans_.fetch_add(1);

    std::map<uint32_t, Volume> current;
    std::vector<uint32_t> appeared;
    std::vector<Volume> replaced;
    std::set<std::pair<uint32_t, uint32_t>> devices;
    for (const Platform::MountEntry& entry : Platform::ParseMountInfo(text)) {
        if (!IsBlockDeviceMount(entry)) continue;
        // A device listed again (bound elsewhere, or a malformed duplicate id) counts once.
        if (!devices.insert({entry.major, entry.minor}).second || current.contains(entry.mountId)) continue;
        if (const auto known = volumes_.find(entry.mountId); known != volumes_.end()) {
            // The kernel gives a mount's id to the next mount once it is unmounted: the same id
            // with another source or place is a volume gone and one come.
            if (known->second.mountPoint == FieldText(entry.mountPoint) &&
                known->second.source == FieldText(entry.source)) {
                current.emplace(entry.mountId, known->second);
                continue;
            }
            replaced.push_back(known->second);
        }
        Volume volume{FieldText(entry.mountPoint), FieldText(entry.source),
                      ReadDiskIdentity(options_.sysfsRoot, entry.source, entry.major, entry.minor)};
        current.emplace(entry.mountId, std::move(volume));
        appeared.push_back(entry.mountId);
    }
    for (const auto& [id, volume] : volumes_) {
        if (!current.contains(id)) Report(volume, 1);
    }
    for (const Volume& volume : replaced) Report(volume, 1);
    for (const uint32_t id : appeared) Report(current.at(id), 0);
    volumes_ = std::move(current);
}

void LinuxVolumeFeed::Report(const Volume& volume, uint32_t dismounted) {
    VolumeRecord record;
    record.time = kernel_.SystemTime();
    record.processId = kSystemProcessId;
    record.dismounted = dismounted;
    record.driveLetter = volume.mountPoint;
    record.deviceName = volume.source;
    record.vendorId = volume.disk.vendorId;
    record.productId = volume.disk.productId;
    record.serialNumber = volume.disk.serialNumber;
    record.busKind = volume.disk.busKind;
    (void)messaging_.Report(record, settings_.volumeEvents.load() != 0);
}

}  // namespace gardelin::driver
