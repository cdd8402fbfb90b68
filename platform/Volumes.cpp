#include "platform/Volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/Descriptor.h"
#include "platform/LastError.h"

namespace gardelin::Platform {

namespace {

// The kernel's table is a few kilobytes; a container host with thousands of mounts stays
// far below this.
constexpr size_t kMaxMountInfo = 16 * 1024 * 1024;

constexpr unsigned long kCgroup2Magic = 0x63677270;
constexpr char kUnifiedCgroupPoint[] = "/sys/fs/cgroup";
constexpr char kHybridCgroupPoint[] = "/sys/fs/cgroup/unified";

// Mount points are octal-escaped in the table: "\040" is a blank.
std::string Unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1];
            const char b = field[i + 2];
            const char c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool ParseNumber(std::string_view text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start < line.size()) {
        const size_t end = line.find(' ', start);
        const size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > start) fields.push_back(line.substr(start, stop - start));
        start = stop + 1;
    }
    return fields;
}

bool ParseLine(std::string_view line, MountEntry* entry) {
    const std::vector<std::string_view> fields = Fields(line);
    // Six fixed fields, optional fields, the "-" separator, then type, source, options.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 6 || separator + 2 >= fields.size()) return false;
    const std::string_view device = fields[2];
    const size_t colon = device.find(':');
    if (colon == std::string_view::npos) return false;
    if (!ParseNumber(fields[0], &entry->mountId) || !ParseNumber(fields[1], &entry->parentId) ||
        !ParseNumber(device.substr(0, colon), &entry->major) ||
        !ParseNumber(device.substr(colon + 1), &entry->minor)) {
        return false;
    }
    entry->root = Unescape(fields[3]);
    entry->mountPoint = Unescape(fields[4]);
    entry->mountOptions = Unescape(fields[5]);
    entry->fsType = Unescape(fields[separator + 1]);
    entry->source = Unescape(fields[separator + 2]);
    entry->superOptions = separator + 3 < fields.size() ? Unescape(fields[separator + 3]) : std::string();
    return !entry->mountPoint.empty() && entry->mountPoint.front() == '/';
}

uint64_t Fnv1a64(std::string_view text, uint64_t hash) {
    for (const char c : text) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

ErrorCode ReadMountInfo(std::string* text) {
    Descriptor fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return SetLastErrorFromErrno(errno);
    text->clear();
    char block[16384];
    while (true) {
        const ssize_t got = ::read(fd.Get(), block, sizeof(block));
        if (got < 0) {
            if (errno == EINTR) continue;
            const ErrorCode code = SetLastErrorFromErrno(errno);
            return code;
        }
        if (got == 0) break;
        if (text->size() + static_cast<size_t>(got) > kMaxMountInfo) break;
        text->append(block, static_cast<size_t>(got));
    }
    return kErrorSuccess;
}

// Attributes without waking an automounter or asking a network server.
int StatCached(const std::string& path, struct statx* stx) {
    return ::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, stx);
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        MountEntry entry;
        if (ParseLine(line, &entry)) entries.push_back(std::move(entry));
    }
    return entries;
}

bool IsVolumeFileSystem(std::string_view fsType) {
    static constexpr std::string_view kPseudo[] = {
        "proc",      "sysfs",   "cgroup",      "cgroup2",  "devpts",     "devtmpfs", "mqueue",
        "debugfs",   "tracefs", "securityfs",  "pstore",   "bpf",        "configfs", "fusectl",
        "hugetlbfs", "autofs",  "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs",
        "tmpfs",     "ramfs",   "nfsd",        "sockfs",   "pipefs",     "rootfs"};
    if (fsType.empty()) return false;
    for (const std::string_view pseudo : kPseudo) {
        if (fsType == pseudo) return false;
    }
    return true;
}

std::string VolumeGuidName(const MountEntry& entry) {
    char device[32];
    std::snprintf(device, sizeof(device), "%u:%u", entry.major, entry.minor);
    std::string identity = device;
    identity.push_back('\0');
    identity += entry.root;
    const uint64_t high = Fnv1a64(identity, 0xcbf29ce484222325ull);
    const uint64_t low = Fnv1a64(identity, high ^ 0x9e3779b97f4a7c15ull);
    char text[64];
    std::snprintf(text, sizeof(text), "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                  static_cast<unsigned>(high & 0xffff), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xffffffffffffull));
    return text;
}

std::vector<VolumeEntry> VolumesFromMountInfo(std::string_view text) {
    std::vector<VolumeEntry> volumes;
    for (const MountEntry& entry : ParseMountInfo(text)) {
        if (!IsVolumeFileSystem(entry.fsType)) continue;
        volumes.push_back(VolumeEntry{entry.mountPoint, entry.source, entry.fsType, VolumeGuidName(entry)});
    }
    return volumes;
}

ErrorCode ListVolumes(std::vector<VolumeEntry>* out) {
    if (out == nullptr) return SetLastErrorFromErrno(EINVAL);
    std::string text;
    if (const ErrorCode code = ReadMountInfo(&text); code != 0) return code;
    out->clear();
    for (VolumeEntry& volume : VolumesFromMountInfo(text)) {
        struct statx stx {};
        if (StatCached(volume.mountPath, &stx) == 0 && S_ISDIR(stx.stx_mode))
            out->push_back(std::move(volume));
    }
    return kErrorSuccess;
}

ErrorCode GetVolumeFileSystem(const std::string& path, std::string* fsType) {
    if (fsType == nullptr || path.empty() || path.front() != '/') return SetLastErrorFromErrno(EINVAL);
    struct statx stx {};
    if (StatCached(path, &stx) != 0) return SetLastErrorFromErrno(errno);
    std::string wanted = path;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    std::string text;
    if (const ErrorCode code = ReadMountInfo(&text); code != 0) return code;
    const MountEntry* best = nullptr;
    const std::vector<MountEntry> entries = ParseMountInfo(text);
    for (const MountEntry& entry : entries) {
        const std::string& point = entry.mountPoint;
        const bool holds = wanted == point || point == "/" ||
                           (wanted.size() > point.size() && wanted.compare(0, point.size(), point) == 0 &&
                            wanted[point.size()] == '/');
        if (holds && (best == nullptr || point.size() >= best->mountPoint.size())) best = &entry;
    }
    if (best == nullptr) {
        SetLastError(kErrorNotFound);
        return kErrorNotFound;
    }
    *fsType = best->fsType;
    return kErrorSuccess;
}

std::vector<std::string> Cgroup2MountPoints(std::string_view text) {
    std::vector<std::string> points;
    for (const MountEntry& entry : ParseMountInfo(text)) {
        if (entry.fsType != "cgroup2") continue;
        if (std::find(points.begin(), points.end(), entry.mountPoint) == points.end()) points.push_back(entry.mountPoint);
    }
    auto rank = [](const std::string& point) {
        return point == kUnifiedCgroupPoint ? 0 : point == kHybridCgroupPoint ? 1 : 2;
    };
    std::stable_sort(points.begin(), points.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return points;
}

ErrorCode FindCgroup2Mount(std::string* path) {
    if (path == nullptr) return SetLastErrorFromErrno(EINVAL);
    std::string text;
    if (const ErrorCode code = ReadMountInfo(&text); code != 0) return code;
    for (const std::string& point : Cgroup2MountPoints(text)) {
        struct statfs info {};
        if (::statfs(point.c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == kCgroup2Magic) {
            *path = point;
            return kErrorSuccess;
        }
    }
    SetLastError(kErrorNotFound);
    return kErrorNotFound;
}

ErrorCode GetDiskFreeSpace(const std::string& path, uint64_t* totalFreeBytes, uint64_t* totalBytes) {
    if (totalFreeBytes == nullptr || totalBytes == nullptr) return SetLastErrorFromErrno(EINVAL);
    struct statvfs info {};
    int result;
    do {
        result = ::statvfs(path.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return SetLastErrorFromErrno(errno);
    const uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    *totalFreeBytes = static_cast<uint64_t>(info.f_bfree) * unit;
    *totalBytes = static_cast<uint64_t>(info.f_blocks) * unit;
    return kErrorSuccess;
}

}  // namespace gardelin::Platform
