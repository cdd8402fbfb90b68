#include "foundation/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/File.h"
#include "foundation/FileSecurity.h"
#include "foundation/Logging.h"
#include "platform/FileOpen.h"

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

std::string Join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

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
    if (::unlinkat(directoryFd, name.c_str(), 0) != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, errno);
        return Status::IoError;
    }
    return Status::Success;
}

Status RemoveEntryAsDirectory(int directoryFd, const std::string& name) {
    if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, errno);
        return Status::IoError;
    }
    return Status::Success;
}

// Deletes everything inside the directory open at fd (named `path` in log lines), which
// lies on `mount`. A file that cannot be deleted stops the walk (*stopped set) with its
// status; other failures are remembered and the last one is returned.
Status DeleteContents(int fd, const std::string& path, const MountIdentity& mount, bool* stopped) {
    *stopped = false;
    const int listFd = ::dup(fd);
    std::vector<std::string> names;
    if (listFd < 0 || !ReadNames(listFd, &names)) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return Status::ExternalFailure;
    }

    Status remembered = Status::Success;
    for (const std::string& name : names) {
        const std::string child = Join(path, name);
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            st.st_mode = 0;                 // unknown: removed as a file
        }
        if (!S_ISDIR(st.st_mode)) {
            // Files and links alike: a link is removed itself, never what it leads to.
            const Status status = RemoveEntryAsFile(fd, name, child);
            if (status != Status::Success) {
                *stopped = true;
                return status;
            }
            continue;
        }

        const int childFd =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (childFd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                // Replaced by a link or a file since it was looked at.
                const Status status = RemoveEntryAsFile(fd, name, child);
                if (status != Status::Success) {
                    *stopped = true;
                    return status;
                }
            } else {
                GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
                remembered = Status::ExternalFailure;
            }
            continue;
        }
        MountIdentity childMount;
        if (!GetMountIdentity(childFd, &childMount) || !SameMount(childMount, mount)) {
            // Another mount (or one that cannot be told apart): never entered. Removing the
            // mount point itself fails while it is mounted, and is remembered.
            Platform::CloseFile(childFd);
            const Status status = RemoveEntryAsDirectory(fd, name);
            if (status != Status::Success) remembered = status;
            continue;
        }
        bool childStopped = false;
        Status status = DeleteContents(childFd, child, mount, &childStopped);
        Platform::CloseFile(childFd);
        if (!childStopped) {
            const Status removed = RemoveEntryAsDirectory(fd, name);
            if (removed != Status::Success) status = removed;
        }
        if (status != Status::Success) remembered = status;
    }
    return remembered;
}

Status CreateDirectoryNative(const std::string& native, const SecurityAttributes* attributes) {
    const bool secured = attributes != nullptr && attributes->descriptor.has_value();
    // A secured directory starts private and is opened up (at most) to its descriptor.
    if (::mkdir(native.c_str(), secured ? 0700 : 0777) != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return Status::ExternalFailure;
    }
    if (secured) {
        const int err = FileSecurity::ApplyDescriptor(native, *attributes->descriptor);
        if (err != 0) {
            GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
            return Status::ExternalFailure;
        }
    }
    return Status::Success;
}

}  // namespace

Status File::CreateDirectoryW(const std::u16string& path, const SecurityAttributes* attributes) {
    std::string native;
    if (path.empty() || ToNativePath(Unicode(path), &native) != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    return CreateDirectoryNative(native, attributes);
}

Status File::CreateDirectory(const Unicode& path) {
    return CreateDirectoryWithSecurity(path, nullptr);
}

Status File::CreateDirectoryWithSecurity(const Unicode& path, const SecurityAttributes* attributes) {
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    status = CreateDirectoryNative(native, attributes);
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

Status File::RemoveDirectory(const Unicode& path) {
    std::string native;
    if (ToNativePath(path, &native) != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    if (::rmdir(native.c_str()) != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, errno);
        return Status::IoError;
    }
    return Status::Success;
}

Status File::DeleteTree(const Unicode& path) {
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    while (native.size() > 1 && native.back() == '/') native.pop_back();

    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    MountIdentity mount;
    if (fd < 0 || !GetMountIdentity(fd, &mount)) {
        const int err = errno;
        Platform::CloseFile(fd);
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    bool stopped = false;
    status = DeleteContents(fd, native, mount, &stopped);
    Platform::CloseFile(fd);
    if (stopped) return status;
    if (::rmdir(native.c_str()) != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, errno);
        status = Status::IoError;
    }
    return status;
}

Status Dir::List(const Unicode& directory, std::vector<Unicode>* out, bool filesOnly) {
    constexpr char kLogSource[] = "Dir";
    if (out == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    std::string native;
    if (File::ToNativePath(directory, &native) != Status::Success) {
        GLOG_STATUS(Status::InvalidFile);
        return Status::InvalidFile;
    }
    if (native.size() > 1 && native.back() == '/') native.pop_back();

    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        const int err = errno;
        Platform::CloseFile(fd);
        GLOG_ERRNO_STATUS(Status::InvalidFile, err);
        return Status::InvalidFile;
    }
    std::vector<Unicode> found;
    while (struct dirent* entry = ::readdir(stream)) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        if (filesOnly) {
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                }
            }
            if (type == DT_DIR || type == DT_LNK) continue;
        }
        found.emplace_back(Join(native, entry->d_name));
    }
    ::closedir(stream);
    for (Unicode& entry : found) out->push_back(std::move(entry));
    return Status::Success;
}

}  // namespace gardelin
