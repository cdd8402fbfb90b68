// The whole-file operations of File (by path): raw reads, new files, copies, renames,
// deletes, stat and read-only views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Utils.h"
#include "platform/FileOpen.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "File";
constexpr size_t kCopyBlock = 128 * 1024;

std::string Utf8ForLog(const Unicode& text) {
    return text.GetUtf8(true);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RandomName(std::string* out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    size_t done = 0;
    while (done < sizeof(bytes)) {
        const ssize_t got = ::getrandom(bytes + done, sizeof(bytes) - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    out->clear();
    for (unsigned char byte : bytes) out->push_back(kAlphabet[byte % (sizeof(kAlphabet) - 1)]);
    return true;
}

// A new, private file beside `destination`, made with O_EXCL so it can never be an
// existing file or link. -1 with errno on failure.
int CreateTempBeside(const std::string& destination, mode_t mode, std::string* tempPath) {
    const std::string directory = DirectoryOf(destination);
    const std::string name = NameOf(destination);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        if (!RandomName(&suffix)) return -1;
        std::string candidate = directory == "/" ? "/" : directory + "/";
        candidate += "." + name.substr(0, 200) + "." + suffix + ".tmp";
        const int fd = Platform::OpenFile(candidate, O_WRONLY | O_CREAT | O_EXCL, mode,
                                          Platform::OpenWait::Never, false);
        if (fd >= 0) {
            *tempPath = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Copies the whole of one descriptor into the other; false with errno.
bool CopyContents(int from, int to) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kCopyBlock]);
    if (!block) {
        errno = ENOMEM;
        return false;
    }
    for (;;) {
        const ssize_t got = ::read(from, block.get(), kCopyBlock);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            const ssize_t put = ::write(to, block.get() + written, static_cast<size_t>(got) - written);
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            written += static_cast<size_t>(put);
        }
    }
}

// rename without replacing: renameat2 where the file system has it, else link and unlink
// (files) or a check just before the rename (directories).
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return -1;
        return ::unlink(from.c_str());
    }
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// Copies a regular file to `destination` through a temporary file renamed into place.
// -1 with errno.
int CopyRegularFile(const std::string& source, const std::string& destination, bool replace) {
    const int in = Platform::OpenFile(source, O_RDONLY, 0, Platform::OpenWait::ForLeaseBreak, false);
    if (in < 0) return -1;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        Platform::CloseFile(in);
        errno = err;
        return -1;
    }
    std::string temp;
    const int out = CreateTempBeside(destination, st.st_mode & 0777, &temp);
    if (out < 0) {
        Platform::CloseFile(in);
        return -1;
    }
    int err = 0;
    if (!CopyContents(in, out)) err = errno;
    if (err == 0) {
        // The bits asked for, whatever the umask took away; and the source's times.
        if (::fchmod(out, st.st_mode & 0777) != 0) err = errno;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    Platform::CloseFile(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err == 0) {
        const int renamed =
            replace ? ::rename(temp.c_str(), destination.c_str()) : RenameNoReplace(temp, destination);
        if (renamed != 0) err = errno;
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

Status File::ReadAllRaw(const std::u16string& path, uint8_t** bytes, size_t* length) {
    if (bytes == nullptr || *bytes != nullptr || length == nullptr || path.empty()) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    const Unicode text(path);
    if (IsExcludedPath(text)) {
        GLOG_STATUS(Status::InvalidFile);
        return Status::InvalidFile;
    }
    std::string native;
    Status status = ToNativePath(text, &native);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    const int fd = Platform::OpenFile(native, O_RDONLY, 0, Platform::OpenWait::ForLeaseBreak, false);
    if (fd < 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return Status::ExternalFailure;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        Platform::CloseFile(fd);
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kReadAllRawLimit) {
        Platform::CloseFile(fd);
        GLOG_STATUS(Status::TooBig);
        return Status::TooBig;
    }
    uint8_t* block = static_cast<uint8_t*>(Memory::Alloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (block == nullptr) {
        Platform::CloseFile(fd);
        GLOG_STATUS(Status::OutOfMemory);
        return Status::OutOfMemory;
    }
    size_t total = 0;
    int err = 0;
    while (total < size) {
        const ssize_t got = ::read(fd, block + total, static_cast<size_t>(size) - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (got == 0) break;  // the file shrank while read: what it still had
        total += static_cast<size_t>(got);
    }
    Platform::CloseFile(fd);
    if (err != 0) {
        Memory::Free(block);
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    *bytes = block;
    *length = total;
    return Status::Success;
}

Status File::WriteNewFile(const Unicode& path, const Buffer& buffer) {
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    struct stat st {};
    if (::lstat(native.c_str(), &st) == 0) {
        GLOG_STATUS(Status::AlreadyExists);
        return Status::AlreadyExists;
    }
    File file;
    status = file.CreateNew(path, FileAccess::Write, 0666, FileShare::Read);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    const int32_t written = file.WriteBuffer(buffer, true);
    if (written < 0 || static_cast<size_t>(written) < buffer.Size()) {
        file.Close();
        // The file is ours (just made): a partial one would only stand in the way.
        ::unlink(native.c_str());
        GLOG_STATUS(Status::IoError);
        return Status::IoError;
    }
    return Status::Success;
}

// ---- Whole-file operations ---------------------------------------------------------------------

Status File::Copy(const Unicode& source, const Unicode& destination, bool overwrite) {
    std::string from;
    std::string to;
    if (source.IsEmpty() || destination.IsEmpty() || ToNativePath(source, &from) != Status::Success ||
        ToNativePath(destination, &to) != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    struct stat st {};
    if (!overwrite && ::lstat(to.c_str(), &st) == 0) {
        GLOG_STATUS(Status::AlreadyExists);
        return Status::AlreadyExists;
    }
    if (CopyRegularFile(from, to, overwrite) != 0) {
        GLOG_ERRNO_STATUS(Status::CopyFileFailed, errno);
        return Status::CopyFileFailed;
    }
    return Status::Success;
}

Status File::Rename(const Unicode& source, const Unicode& destination, bool replace) {
    GLOG(Logging::Info, "Renaming %s => %s", Utf8ForLog(source).c_str(), Utf8ForLog(destination).c_str());
    if (source.IsEmpty() || destination.IsEmpty()) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    Unicode fullSource;
    Unicode fullDestination;
    Status status = Utils::GetFullPathName(source, &fullSource);
    if (status == Status::Success) status = Utils::GetFullPathName(destination, &fullDestination);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    if (fullSource.Compare(fullDestination, Unicode::CaseMode::Exact) == 0) return Status::Success;

    std::string from;
    std::string to;
    status = ToNativePath(fullSource, &from);
    if (status == Status::Success) status = ToNativePath(fullDestination, &to);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    int result = replace ? ::rename(from.c_str(), to.c_str()) : RenameNoReplace(from, to);
    if (result != 0 && errno == EXDEV) {
        // Another file system: a regular file is copied, then the source removed.
        struct stat st {};
        if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            struct stat target {};
            if (!replace && ::lstat(to.c_str(), &target) == 0) {
                errno = EEXIST;
            } else if (CopyRegularFile(from, to, replace) == 0) {
                result = ::unlink(from.c_str());
            }
        } else {
            errno = EXDEV;
        }
    }
    if (result != 0) {
        GLOG_ERRNO_STATUS(Status::CopyFileFailed, errno);
        return Status::CopyFileFailed;
    }
    return Status::Success;
}

Status File::Delete(const Unicode& path) {
    std::string native;
    if (ToNativePath(path, &native) != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    struct stat st {};
    const bool known = ::lstat(native.c_str(), &st) == 0;
    if (!known && errno == ENOENT) {
        GLOG_STATUS(Status::NotFound);
        return Status::NotFound;
    }
    GLOG(Logging::Debug, "Removing [%s]", native.c_str());
    if (::unlink(native.c_str()) == 0) return Status::Success;
    int err = errno;

    // A file without write permission is made writable for one more try, as a read-only
    // file is; links and directories are left alone.
    bool changed = false;
    if (known && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && err != EISDIR) {
        if (::fchmodat(AT_FDCWD, native.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0) {
            changed = true;
            if (::unlink(native.c_str()) == 0) return Status::Success;
            err = errno;
        }
    }
    if (changed && ::fchmodat(AT_FDCWD, native.c_str(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
        GLOG(Logging::Info, "Attempted deletion failed, failed to reset file attributes for %s",
             native.c_str());
    }
    GLOG_ERRNO_STATUS(Status::IoError, err);
    return Status::IoError;
}

int32_t File::Stat(const char16_t* path, FileBasicStat* out) {
    if (path == nullptr || out == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return -1;
    }
    std::string native;
    struct stat st {};
    if (ToNativePath(Unicode(path), &native) != Status::Success || ::lstat(native.c_str(), &st) != 0) {
        GLOG_STATUS(Status::InvalidFile);
        return -1;
    }
    out->mode = S_ISDIR(st.st_mode) ? kFileModeDirectory : kFileModeRegular;
    out->size = static_cast<uint64_t>(st.st_size);
    return 0;
}

Status File::GetStat(const Unicode& path, FileStat* out) {
    std::string native;
    if (out == nullptr || ToNativePath(path, &native) != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
        GLOG_STATUS(Status::InvalidFile);
        return Status::InvalidFile;
    }
    out->mode = static_cast<uint16_t>(st.st_mode & 0xFFFF);
    out->modificationTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    out->size = static_cast<int64_t>(st.st_size);
    return Status::Success;
}

// ---- Views --------------------------------------------------------------------------------------

Status File::MapReadOnly(const Unicode& path, const void** base, uint32_t* size, uint32_t limit) {
    const std::string forLog = Utf8ForLog(path);
    auto fail = [&](Status status) {
        GLOG(Logging::Debug, "Failed to map %s", forLog.c_str());
        return status;
    };
    std::string native;
    if (path.IsEmpty() || base == nullptr || *base != nullptr || size == nullptr || limit == 0) {
        GLOG_STATUS(Status::InvalidParameter);
        return fail(Status::InvalidParameter);
    }
    if (IsExcludedPath(path)) {
        GLOG_STATUS(Status::InvalidFile);
        return fail(Status::InvalidFile);
    }
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return fail(status);
    }

    const int fd = Platform::OpenFile(native, O_RDONLY, 0, Platform::OpenWait::ForLeaseBreak, false);
    if (fd < 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return fail(Status::ExternalFailure);
    }
    // The checks are made on what was opened, so the path cannot change under them.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        Platform::CloseFile(fd);
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return fail(Status::ExternalFailure);
    }
    status = Status::Success;
    if (!S_ISREG(st.st_mode)) {
        status = Status::InvalidType;
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        status = Status::TooBig;
    } else if (st.st_size == 0) {
        status = Status::InvalidParameter;
    }
    if (status != Status::Success) {
        Platform::CloseFile(fd);
        GLOG_STATUS(status);
        return fail(status);
    }

    const size_t length = static_cast<size_t>(st.st_size);
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (view == MAP_FAILED) {
        const int err = errno;
        Platform::CloseFile(fd);
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return fail(Status::ExternalFailure);
    }
    size_t done = 0;
    int err = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd, static_cast<uint8_t*>(view) + done, length - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (got == 0) {
            err = EIO;  // the file shrank while it was read
            break;
        }
        done += static_cast<size_t>(got);
    }
    Platform::CloseFile(fd);
    if (err == 0 && ::mprotect(view, length, PROT_READ) != 0) err = errno;
    if (err != 0) {
        ::munmap(view, length);
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return fail(Status::ExternalFailure);
    }
    *base = view;
    *size = static_cast<uint32_t>(length);
    return Status::Success;
}

Status File::MapReadOnly(const Unicode& path, MappedView* view, uint32_t limit) {
    if (view == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    const void* base = nullptr;
    uint32_t size = 0;
    if (view->base != nullptr) base = view->base;  // refused below: a view is already held
    const Status status = MapReadOnly(path, &base, &size, limit);
    if (status == Status::Success) {
        view->base = base;
        view->size = size;
    }
    return status;
}

Status File::UnmapView(const void* base, uint32_t size) {
    if (base == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    if (::munmap(const_cast<void*>(base), size) != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return Status::ExternalFailure;
    }
    return Status::Success;
}

void MappedView::Unmap() {
    if (base == nullptr) return;
    File::UnmapView(base, size);
    base = nullptr;
    size = 0;
}
}  // namespace gardelin
