// File's directory operations: create (optionally secured), remove, and delete a tree
// without ever following a link or leaving the mount it started on. Each path is resolved
// to its parent directory without following links, and the operation then works from that
// descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/File.h"
#include "foundation/FileSecurity.h"
#include "foundation/Logging.h"
#include "platform/Descriptor.h"
#include "platform/FileOpen.h"
#include "platform/PathResolution.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "File";

// Where a directory lives: a mount is crossed when either the device or the mount id
// changes (a bind mount of the same file system keeps the device).
struct MountIdentity {
    dev_t device = 0;
    uint64_t mountId = 0;
    bool hasMountId = false;
};

bool GetMountIdentity(int fd, MountIdentity* out) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) return false;
    out->device = makedev(info.stx_dev_major, info.stx_dev_minor);
    out->hasMountId = (info.stx_mask & STATX_MNT_ID) != 0;
    out->mountId = info.stx_mnt_id;
    return true;
}

bool SameMount(const MountIdentity& a, const MountIdentity& b) {
    if (a.device != b.device) return false;
    return !a.hasMountId || !b.hasMountId || a.mountId == b.mountId;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

using Platform::Descriptor;

// The names in an open directory ("." and ".." left out). Owns and closes fd. False when
// the directory cannot be read at all.
bool ReadNames(int fd, std::vector<std::string>* names) {
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        Platform::CloseFile(fd);
        return false;
    }
    while (struct dirent* entry = ::readdir(stream)) {
        if (!IsDotOrDotDot(entry->d_name)) names->emplace_back(entry->d_name);
    }
    ::closedir(stream);
    return true;
}

Status RemoveEntryAsFile(int directoryFd, const std::string& name, const std::string& path) {
    GLOG(Logging::Debug, "Removing [%s]", path.c_str());
    if (::unlinkat(directoryFd, name.c_str(), 0) != 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
    return Status::Success;
}

Status RemoveEntryAsDirectory(int directoryFd, const std::string& name) {
    if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) != 0) {
        return GLOG_FAIL_ERRNO(Status::IoError, errno);
    }
    return Status::Success;
}

// Directories of a walk that keep their descriptor open; deeper walks close the ones
// further up and open them again from below (through "..", checked to be the same
// directory), so a tree of any depth needs no more descriptors than this.
constexpr size_t kOpenLevels = 64;

// One directory of the walk: the names still to handle in it.
struct Level {
    int fd = -1;  // -1 while closed to spare descriptors
    bool owned = true;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> names;
    size_t next = 0;
    size_t pathLength = 0;  // of the walk's path text while in this directory
    Status result = Status::Success;
    bool stopped = false;  // a file could not be deleted: the directory stays
};

void CloseLevel(Level* level) {
    if (level->owned) Platform::CloseFile(level->fd);
    level->fd = -1;
}

// Opens the directory of `parent` again from its child's descriptor, and only when ".."
// still is that very directory.
bool ReopenFromChild(Level* parent, int childFd) {
    const int fd = ::openat(childFd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != parent->device || st.st_ino != parent->inode) {
        Platform::CloseFile(fd);
        return false;
    }
    parent->fd = fd;
    return true;
}

// Deletes everything inside the directory open at fd (named `path` in log lines), which
// lies on `mount`, depth first without recursion. A file that cannot be deleted stops the
// walk of its directory (that directory is then kept, *stopped set at the top) with its
// status; other failures are remembered and the last one is returned.
Status DeleteContents(int fd, std::string path, const MountIdentity& mount, bool* stopped) {
    *stopped = false;
    std::vector<Level> levels;
    {
        Level top;
        struct stat st {};
        const int listFd = ::dup(fd);
        if (::fstat(fd, &st) != 0 || listFd < 0 || !ReadNames(listFd, &top.names)) {
            return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
        }
        top.fd = fd;
        top.owned = false;
        top.device = st.st_dev;
        top.inode = st.st_ino;
        top.pathLength = path.size();
        levels.push_back(std::move(top));
    }

    for (;;) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1) break;
            // This directory is done: back to its parent, which removes it.
            Level done = std::move(levels.back());
            levels.pop_back();
            Level& parent = levels.back();
            if (parent.fd < 0 && !ReopenFromChild(&parent, done.fd)) {
                // The tree was moved under the walk: nothing above is touched any more.
                CloseLevel(&done);
                *stopped = true;
                for (Level& open : levels) CloseLevel(&open);
                return GLOG_FAIL_ERRNO(Status::ExternalFailure, ESTALE);
            }
            CloseLevel(&done);
            path.resize(parent.pathLength);
            Status status = done.result;
            if (!done.stopped) {
                const Status removed = RemoveEntryAsDirectory(parent.fd, parent.names[parent.next - 1]);
                if (removed != Status::Success) status = removed;
            }
            if (status != Status::Success) parent.result = status;
            continue;
        }

        const std::string& name = level.names[level.next++];
        path.resize(level.pathLength);
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        struct stat st {};
        if (::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            st.st_mode = 0;                 // unknown: removed as a file
        }
        if (!S_ISDIR(st.st_mode)) {
            // Files and links alike: a link is removed itself, never what it leads to.
            const Status status = RemoveEntryAsFile(level.fd, name, path);
            if (status != Status::Success) {
                level.result = status;
                level.stopped = true;
                level.next = level.names.size();
            }
            continue;
        }

        const int childFd =
            ::openat(level.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (childFd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                // Replaced by a link or a file since it was looked at.
                const Status status = RemoveEntryAsFile(level.fd, name, path);
                if (status != Status::Success) {
                    level.result = status;
                    level.stopped = true;
                    level.next = level.names.size();
                }
            } else {
                GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
                level.result = Status::ExternalFailure;
            }
            continue;
        }
        MountIdentity childMount;
        struct stat opened {};
        if (!GetMountIdentity(childFd, &childMount) || !SameMount(childMount, mount) ||
            ::fstat(childFd, &opened) != 0) {
            // Another mount (or one that cannot be told apart): never entered. Removing the
            // mount point itself fails while it is mounted, and is remembered.
            Platform::CloseFile(childFd);
            const Status status = RemoveEntryAsDirectory(level.fd, name);
            if (status != Status::Success) level.result = status;
            continue;
        }
        Level child;
        child.fd = childFd;
        child.device = opened.st_dev;
        child.inode = opened.st_ino;
        child.pathLength = path.size();
        const int listFd = ::dup(childFd);
        if (listFd < 0 || !ReadNames(listFd, &child.names)) {
            GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
            child.result = Status::ExternalFailure;
            child.names.clear();
        }
        levels.push_back(std::move(child));
        if (levels.size() > kOpenLevels + 1) CloseLevel(&levels[levels.size() - 1 - kOpenLevels]);
    }
    Level& top = levels.front();
    *stopped = top.stopped;
    return top.result;
}

// The directory a path's last component lies in, opened without following any link along
// the path, and that component: -1 with errno when it cannot be opened.
int OpenParent(const std::string& native, std::string* name) {
    return Platform::OpenParentNoLinks(AT_FDCWD, native, name);
}

Status CreateDirectoryNative(const std::string& native, const SecurityAttributes* attributes) {
    const bool secured = attributes != nullptr && attributes->descriptor.has_value();
    std::string name;
    const Descriptor parent(OpenParent(native, &name));
    // A secured directory starts private and is opened up (at most) to its descriptor.
    if (parent.Get() < 0 || ::mkdirat(parent.Get(), name.c_str(), secured ? 0700 : 0777) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }
    if (secured) {
        const Descriptor made(
            ::openat(parent.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int err =
            made.Get() < 0 ? errno : FileSecurity::ApplyDescriptorToOpen(made.Get(), *attributes->descriptor);
        if (err != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    return Status::Success;
}

}  // namespace

Status File::CreateDirectoryW(const std::u16string& path, const SecurityAttributes* attributes) {
    std::string native;
    if (path.empty() || ToNativePath(Unicode(path), &native) != Status::Success) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    return CreateDirectoryNative(native, attributes);
}

Status File::CreateDirectory(const Unicode& path) {
    return CreateDirectoryWithSecurity(path, nullptr);
}

Status File::CreateDirectoryWithSecurity(const Unicode& path, const SecurityAttributes* attributes) {
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(Status::InvalidParameter);
    status = CreateDirectoryNative(native, attributes);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status File::RemoveDirectory(const Unicode& path) {
    std::string native;
    if (ToNativePath(path, &native) != Status::Success) return GLOG_FAIL(Status::InvalidParameter);
    std::string name;
    const Descriptor parent(OpenParent(native, &name));
    if (parent.Get() < 0 || ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) {
        return GLOG_FAIL_ERRNO(Status::IoError, errno);
    }
    return Status::Success;
}

Status File::DeleteTree(const Unicode& path) {
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    while (native.size() > 1 && native.back() == '/') native.pop_back();

    // The tree is opened from its parent, which was reached without following any link, and
    // removed from that same parent at the end: neither step looks the path up again.
    std::string name;
    const Descriptor parent(OpenParent(native, &name));
    const Descriptor tree(parent.Get() < 0
                              ? -1
                              : ::openat(parent.Get(), name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    MountIdentity mount;
    if (tree.Get() < 0 || !GetMountIdentity(tree.Get(), &mount)) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    }
    bool stopped = false;
    status = DeleteContents(tree.Get(), native, mount, &stopped);
    if (stopped) return status;
    if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, errno);
        status = Status::IoError;
    }
    return status;
}

}  // namespace gardelin
