#include "driver/kernel/MountSelection.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "driver/kernel/LinuxProcessFeed.h"
#include "platform/Descriptor.h"

namespace gardelin::driver::kernel {

namespace {

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Whether a throwaway group of the kind `use` needs may mark the filesystem at `path`; the
// reason in *why when not.
bool AcceptsMark(const std::string& path, MarkUse use, std::string* why) {
    const bool permission = use == MarkUse::Permission;
    const Platform::Descriptor group(
        permission ? ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC)
                   : ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME,
                                     O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group.Valid()) {
        *why = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    const uint64_t mask = permission ? FAN_OPEN_EXEC_PERM
                                     : (FAN_CREATE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_DELETE);
    const bool accepted =
        ::fanotify_mark(group.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, path.c_str()) == 0;
    if (!accepted) *why = std::string("the kernel refuses the mark: ") + std::strerror(errno);
    return accepted;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        if (!(rest >> type)) continue;
        out.push_back(MountEntry{id, parent, device, Unescape(mountPoint), type, Unescape(root)});
    }
    return out;
}

bool IsRemoteOrFuseFilesystem(std::string_view type) {
    static constexpr std::string_view kRemote[] = {"nfs",  "nfs4",      "cifs",   "smb3", "smbfs", "ncpfs",
                                                   "afs",  "ceph",      "9p",     "glusterfs", "lustre",
                                                   "gfs2", "ocfs2",     "virtiofs", "fuse", "fuseblk"};
    if (type.starts_with("fuse.")) return true;
    return std::find(std::begin(kRemote), std::end(kRemote), type) != std::end(kRemote);
}

std::string MarkPathRefusal(const std::string& path, std::string_view mountTable) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path + ": " + std::strerror(errno);
    const std::string canonical = resolved;
    // The mount a lookup of the path ends in: the longest mount point above it, the last one
    // listed where several are mounted on one point (each hides the one before).
    const MountEntry* holder = nullptr;
    const std::vector<MountEntry> mounts = ParseMountInfo(mountTable);
    for (const MountEntry& mount : mounts) {
        const std::string& point = mount.mountPoint;
        const bool above = point == "/" || canonical == point ||
                           (canonical.size() > point.size() && canonical.compare(0, point.size(), point) == 0 &&
                            canonical[point.size()] == '/');
        if (above && (holder == nullptr || point.size() >= holder->mountPoint.size())) holder = &mount;
    }
    if (holder == nullptr) return path + ": no mount holds it";
    if (holder->mountPoint != canonical) {
        return path + " is not a mount point: marking it would mark the whole " + holder->type +
               " filesystem mounted at " + holder->mountPoint +
               "; name that mount point, or a filesystem of its own mounted on an empty directory "
               "(mkdir -p /mnt/gardelin-marks && mount -t tmpfs gardelin-marks /mnt/gardelin-marks; one mounted at " +
               path + " would hide what it holds)";
    }
    if (holder->root != "/") {
        return path + " mounts only the directory " + holder->root + " of its " + holder->type +
               " filesystem: marking it would mark all of that filesystem; name a mount point of the whole "
               "filesystem, or mount a filesystem of its own at " + path;
    }
    return {};
}

std::vector<std::string> DefaultMarkPaths(MarkUse use, std::vector<std::string>* skipped) {
    std::ifstream file("/proc/self/mountinfo");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::set<std::string> seen;  // devices already decided
    auto skip = [skipped](const MountEntry& mount, const std::string& reason) {
        if (skipped) skipped->push_back(mount.mountPoint + " (" + mount.type + ", " + reason + ")");
    };
    for (const MountEntry& mount : ParseMountInfo(text)) {
        if (!seen.insert(mount.device).second) continue;
        if (IsRemoteOrFuseFilesystem(mount.type)) {
            skip(mount, "a network or user-space filesystem");
            continue;
        }
        struct stat facts {};
        std::string type;
        std::string refusal;
        if (::stat(mount.mountPoint.c_str(), &facts) != 0 ||
            std::to_string(major(facts.st_dev)) + ":" + std::to_string(minor(facts.st_dev)) != mount.device ||
            CheckMarkPath(mount.mountPoint, &type, &refusal) != 0) {
            // Mounted over, or gone since the table was read: another mount point of the
            // same filesystem may still serve.
            seen.erase(mount.device);
            continue;
        }
        if (!refusal.empty()) {
            skip(mount, refusal);
            continue;
        }
        std::string why;
        if (!AcceptsMark(mount.mountPoint, use, &why)) {
            skip(mount, why);
            continue;
        }
        out.push_back(mount.mountPoint);
    }
    return out;
}

}  // namespace gardelin::driver::kernel
