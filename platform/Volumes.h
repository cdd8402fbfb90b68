// The machine's volumes, from the kernel's mount table, in place of the volume and drive
// enumeration of Windows.
//
// A mounted file system stands in for a volume: its mount point is the volume's root path
// (Linux has no volumes without a mount point that a program can reach), its mount source
// ("/dev/sda1", "server:/export") the device behind it. Pseudo file systems (proc, sysfs,
// cgroups, tmpfs and the like) hold no data of anyone's and are not volumes. Each volume also
// gets a stable GUID-style name, "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\", derived
// from its device number and the part of the file system it mounts, so that the same
// volume keeps its name across mounts and reboots.
//
// The parsers take text so that tests can feed their own tables; ListVolumes reads
// /proc/self/mountinfo. Every routine is reentrant; codes are Win32 codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

// One line of /proc/<pid>/mountinfo (proc(5)), octal escapes decoded.
struct MountEntry {
    uint32_t mountId = 0;
    uint32_t parentId = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;        // the directory of the file system that is mounted
    std::string mountPoint;  // where it is mounted
    std::string mountOptions;
    std::string fsType;
    std::string source;
    std::string superOptions;
};

// Every well-formed line, in order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// False for pseudo file systems that are never volumes.
bool IsVolumeFileSystem(std::string_view fsType);

// "\\?\Volume{...}\" for a mount: the same for the same device and root.
std::string VolumeGuidName(const MountEntry& entry);

struct VolumeEntry {
    std::string mountPath;   // mount point
    std::string devicePath;  // mount source
    std::string fileSystem;  // file-system type ("ext4")
    std::string volumeName;  // VolumeGuidName
};

// The volumes of a mount table, in its order.
std::vector<VolumeEntry> VolumesFromMountInfo(std::string_view text);

// The volumes of this process's mount table whose mount point is a directory (file bind
// mounts such as a container's /etc/hosts are no volume roots). 0, or the code of the
// failed read.
ErrorCode ListVolumes(std::vector<VolumeEntry>* out);

// The type of the file system that holds an existing path (the mount whose point is the
// longest prefix of the path; the most recent of equal ones). 2 when the path does not
// exist, 1168 when no mount holds it.
ErrorCode GetVolumeFileSystem(const std::string& path, std::string* fsType);

// The mount points of the cgroup v2 hierarchy in a mount table, the likeliest first: the
// unified layout's /sys/fs/cgroup (a stock Debian 12), then the hybrid layout's
// /sys/fs/cgroup/unified, then every other cgroup2 mount in table order; each point once.
std::vector<std::string> Cgroup2MountPoints(std::string_view text);

// The directory of this process's mount table where the cgroup v2 hierarchy is reached: the
// first of Cgroup2MountPoints that is a cgroup2 file system when looked at (one hidden under a
// later mount is not). 0, the code of the failed read, or 1168 when none is mounted.
ErrorCode FindCgroup2Mount(std::string* path);

// statvfs: all free bytes and all bytes of the file system that holds the path.
ErrorCode GetDiskFreeSpace(const std::string& path, uint64_t* totalFreeBytes, uint64_t* totalBytes);

}  // namespace gardelin::Platform
