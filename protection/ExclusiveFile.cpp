#include "protection/ExclusiveFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/Logging.h"
#include "platform/FileLease.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ExclusiveFile";

// O_NONBLOCK: an open never waits for another holder's lease (EWOULDBLOCK instead).
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Status OpenFailure(int err) {
    if (err == ENOENT || err == ENOTDIR) return Status::NotFound;
    if (err == EWOULDBLOCK || err == ETXTBSY) return Status::SharingViolation;
    return Status::OpenFileFailed;
}
}  // namespace

Status ExclusiveFile::Attach(File& file) {
    if (!file.IsOpen()) return GLOG_FAIL(Status::InvalidFile);
    Close();
    fd_.Reset(file.Detach());
    const Status status = Lease();
    if (status != Status::Success) {
        Close();
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status ExclusiveFile::Open(const std::string& path) {
    if (path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    return OpenAt(AT_FDCWD, path);
}

Status ExclusiveFile::OpenAt(int directoryFd, const std::string& name) {
    if (name.empty()) return GLOG_FAIL(Status::InvalidParameter);
    Close();
    const int fd = ::openat(directoryFd, name.c_str(), kOpenFlags);
    if (fd < 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(OpenFailure(err), err);
    }
    fd_.Reset(fd);
    const Status status = Lease();
    if (status != Status::Success) {
        Close();
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status ExclusiveFile::Lease() {
    struct stat info {};
    if (::fstat(fd_.Get(), &info) != 0) return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    if (!S_ISREG(info.st_mode)) return GLOG_FAIL(Status::OpenFileFailed);
    // The handlers must be in place before the lease exists: a break signal with no
    // handler would end the process.
    if (!Platform::InstallLeaseBreakHandlers()) return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    if (::fcntl(fd_.Get(), F_SETSIG, Platform::LeaseBreakSignal()) != 0 ||
        ::fcntl(fd_.Get(), F_SETOWN, ::getpid()) != 0) {
        return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    }
    if (::fcntl(fd_.Get(), F_SETLEASE, F_WRLCK) != 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(err == EAGAIN || err == EBUSY ? Status::SharingViolation : Status::OpenFileFailed, err);
    }
    return Status::Success;
}

bool ExclusiveFile::IsHeld() const {
    return fd_.Valid() && ::fcntl(fd_.Get(), F_GETLEASE) == F_WRLCK;
}

Status ExclusiveFile::Stat(struct stat* out) const {
    if (!fd_.Valid()) return GLOG_FAIL(Status::InvalidState);
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (::fstat(fd_.Get(), out) != 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
    return Status::Success;
}

Status ExclusiveFile::GetPath(std::string* out) const {
    if (!fd_.Valid()) return GLOG_FAIL(Status::InvalidState);
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    struct stat info {};
    if (::fstat(fd_.Get(), &info) != 0) return GLOG_FAIL_ERRNO(Status::ResolvePathFailed, errno);
    if (info.st_nlink == 0) return GLOG_FAIL(Status::NotFound);
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd_.Get());
    std::vector<char> target(256);
    for (;;) {
        const ssize_t got = ::readlink(link, target.data(), target.size());
        if (got < 0) return GLOG_FAIL_ERRNO(Status::ResolvePathFailed, errno);
        if (static_cast<size_t>(got) < target.size()) {
            out->assign(target.data(), static_cast<size_t>(got));
            return Status::Success;
        }
        if (target.size() >= (1u << 16)) return GLOG_FAIL(Status::ResolvePathFailed);
        target.resize(target.size() * 2);
    }
}

Status ExclusiveFile::Rename(const std::string& target) {
    if (!fd_.Valid()) return GLOG_FAIL(Status::InvalidState);
    if (target.empty()) return GLOG_FAIL(Status::InvalidParameter);
    std::string current;
    Status status = GetPath(&current);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return GLOG_FAIL_ERRNO(Status::RenameFailed, errno);
    }
    // The rename went by name: make sure it moved this file and not one put in its place.
    struct stat mine {};
    struct stat moved {};
    if (::fstat(fd_.Get(), &mine) != 0 ||
        ::fstatat(AT_FDCWD, target.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != moved.st_dev || mine.st_ino != moved.st_ino) {
        (void)::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE);
        return GLOG_FAIL(Status::ResolvePathFailed);
    }
    return Status::Success;
}

void ExclusiveFile::Close() {
    if (!fd_.Valid()) return;
    (void)::fcntl(fd_.Get(), F_SETLEASE, F_UNLCK);
    fd_.Reset();
}

}  // namespace gardelin
