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
#include <utility>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/Utils.h"
#include "platform/FileOpen.h"
#include "platform/PathResolution.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "File";
constexpr size_t kCopyBlock = 128 * 1024;

std::string Utf8ForLog(const Unicode& text) {
    return text.GetUtf8(true);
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

// A name in a directory held open: the directory a path's last component lies in, opened
// without following any link along the path, and that component. Every step after the
// lookup works from the descriptor, so a directory of the path swapped for a link
// meanwhile cannot send the operation elsewhere.
class Entry {
public:
    Entry() = default;
    ~Entry() { Platform::CloseFile(directory_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // False with errno.
    bool Open(const std::string& path) {
        directory_ = Platform::OpenParentNoLinks(AT_FDCWD, path, &name_);
        return directory_ >= 0;
    }
    int Directory() const { return directory_; }
    const char* Name() const { return name_.c_str(); }
    const std::string& NameText() const { return name_; }

private:
    int directory_ = -1;
    std::string name_;
};

bool EntryExists(const Entry& entry) {
    struct stat st {};
    return ::fstatat(entry.Directory(), entry.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A new, private file beside the entry, in the same directory, made with O_EXCL so it can
// never be an existing file or link. None, with errno, on failure.
Platform::Descriptor CreateTempBeside(const Entry& destination, mode_t mode, std::string* tempName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        if (!RandomName(&suffix)) return Platform::Descriptor();
        std::string candidate = "." + destination.NameText().substr(0, 200) + "." + suffix + ".tmp";
        Platform::Descriptor fd =
            Platform::OpenFileAt(destination.Directory(), candidate, O_WRONLY | O_CREAT | O_EXCL, mode,
                                 Platform::OpenWait::Never, false);
        if (fd.Valid()) {
            *tempName = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return Platform::Descriptor();
    }
    errno = EEXIST;
    return Platform::Descriptor();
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
int RenameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) {
    if (::renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    struct stat st {};
    if (::fstatat(fromDirectory, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(fromDirectory, from, toDirectory, to, 0) != 0) return -1;
        return ::unlinkat(fromDirectory, from, 0);
    }
    if (::fstatat(toDirectory, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(fromDirectory, from, toDirectory, to);
}

// Copies the regular file open at `in` to the entry through a temporary file in the same
// directory, renamed into place. -1 with errno.
int CopyRegularFile(Platform::Descriptor in, const Entry& destination, bool replace) {
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = S_ISREG(st.st_mode) ? errno : EINVAL;
        return -1;
    }
    std::string temp;
    Platform::Descriptor out = CreateTempBeside(destination, st.st_mode & 0777, &temp);
    if (!out.Valid()) return -1;
    int err = 0;
    if (!CopyContents(in.Get(), out.Get())) err = errno;
    if (err == 0) {
        // The bits asked for, whatever the umask took away; and the source's times.
        if (::fchmod(out.Get(), st.st_mode & 0777) != 0) err = errno;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.Get(), times);
    }
    if (err == 0 && ::fsync(out.Get()) != 0) err = errno;
    in.Reset();
    const Platform::Errno closeErr = out.Close();
    if (err == 0) err = closeErr.Value();
    if (err == 0) {
        const int directory = destination.Directory();
        const int renamed = replace ? ::renameat(directory, temp.c_str(), directory, destination.Name())
                                    : RenameNoReplace(directory, temp.c_str(), directory, destination.Name());
        if (renamed != 0) err = errno;
    }
    if (err != 0) {
        ::unlinkat(destination.Directory(), temp.c_str(), 0);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

Status File::ReadAllRaw(const std::u16string& path, uint8_t** bytes, size_t* length) {
    if (bytes == nullptr || *bytes != nullptr || length == nullptr || path.empty()) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const Unicode text(path);
    if (IsExcludedPath(text)) return GLOG_FAIL(Status::InvalidFile);
    std::string native;
    Status status = ToNativePath(text, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    Platform::Descriptor fd =
        Platform::OpenFile(native, O_RDONLY, 0, Platform::OpenWait::ForLeaseBreak, false);
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    // Regular files only: a FIFO or device named in place of a file is never read.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : EINVAL;
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kReadAllRawLimit) return GLOG_FAIL(Status::TooBig);
    uint8_t* block = static_cast<uint8_t*>(Memory::Alloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (block == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    size_t total = 0;
    int err = 0;
    while (total < size) {
        const ssize_t got = ::read(fd.Get(), block + total, static_cast<size_t>(size) - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (got == 0) break;  // the file shrank while read: what it still had
        total += static_cast<size_t>(got);
    }
    fd.Reset();
    if (err != 0) {
        Memory::Free(block);
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    *bytes = block;
    *length = total;
    return Status::Success;
}

Status File::WriteNewFile(const Unicode& path, const Buffer& buffer) {
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (IsExcludedPath(path)) return GLOG_FAIL(Status::InvalidFile);
    Entry entry;
    if (!entry.Open(native))
        return GLOG_FAIL_ERRNO(errno == ELOOP ? Status::InvalidFile : Status::ExternalFailure, errno);
    if (EntryExists(entry)) return GLOG_FAIL(Status::AlreadyExists);
    Platform::Descriptor opened =
        Platform::OpenFileAt(entry.Directory(), entry.NameText(), O_WRONLY | O_CREAT | O_EXCL, 0666,
                             Platform::OpenWait::ForLeaseBreak, false);
    if (!opened.Valid()) {
        const int err = errno;
        status = err == EEXIST    ? Status::AlreadyExists
                 : err == ETXTBSY ? Status::SharingViolation
                                  : Status::ExternalFailure;
        return GLOG_FAIL_ERRNO(status, err);
    }
    File file;
    const int fd = opened.Get();
    (void)file.Attach(opened.Release());  // the file closes it from here on
    const int32_t written = file.WriteBuffer(buffer, true);
    if (written < 0 || static_cast<size_t>(written) < buffer.Size()) {
        // The file is ours (just made): a partial one would only stand in the way. Removed
        // only while the name still is the file written.
        struct stat made {};
        struct stat named {};
        if (::fstat(fd, &made) == 0 &&
            ::fstatat(entry.Directory(), entry.Name(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == named.st_dev && made.st_ino == named.st_ino) {
            ::unlinkat(entry.Directory(), entry.Name(), 0);
        }
        return GLOG_FAIL(Status::IoError);
    }
    return Status::Success;
}

// ---- Whole-file operations ---------------------------------------------------------------------

Status File::Copy(const Unicode& source, const Unicode& destination, bool overwrite) {
    std::string from;
    std::string to;
    if (source.IsEmpty() || destination.IsEmpty() || ToNativePath(source, &from) != Status::Success ||
        ToNativePath(destination, &to) != Status::Success) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    Entry target;
    if (!target.Open(to)) return GLOG_FAIL_ERRNO(Status::CopyFileFailed, errno);
    if (!overwrite && EntryExists(target)) return GLOG_FAIL(Status::AlreadyExists);
    Platform::Descriptor in = Platform::OpenFile(from, O_RDONLY, 0, Platform::OpenWait::ForLeaseBreak, false);
    if (!in.Valid() || CopyRegularFile(std::move(in), target, overwrite) != 0)
        return GLOG_FAIL_ERRNO(Status::CopyFileFailed, errno);
    return Status::Success;
}

Status File::Rename(const Unicode& source, const Unicode& destination, bool replace) {
    GLOG(Logging::Debug, "Renaming %s => %s", Utf8ForLog(source).c_str(), Utf8ForLog(destination).c_str());
    if (source.IsEmpty() || destination.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    Unicode fullSource;
    Unicode fullDestination;
    Status status = Utils::GetFullPathName(source, &fullSource);
    if (status == Status::Success) status = Utils::GetFullPathName(destination, &fullDestination);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (fullSource.Compare(fullDestination, Unicode::CaseMode::Exact) == 0) return Status::Success;

    std::string from;
    std::string to;
    status = ToNativePath(fullSource, &from);
    if (status == Status::Success) status = ToNativePath(fullDestination, &to);
    if (status != Status::Success) return GLOG_FAIL(status);
    Entry origin;
    Entry target;
    if (!origin.Open(from) || !target.Open(to)) return GLOG_FAIL_ERRNO(Status::CopyFileFailed, errno);
    int result = replace
                     ? ::renameat(origin.Directory(), origin.Name(), target.Directory(), target.Name())
                     : RenameNoReplace(origin.Directory(), origin.Name(), target.Directory(), target.Name());
    if (result != 0 && errno == EXDEV) {
        // Another file system: a regular file is copied, then the source removed.
        struct stat st {};
        if (::fstatat(origin.Directory(), origin.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            if (!replace && EntryExists(target)) {
                errno = EEXIST;
            } else {
                Platform::Descriptor in =
                    Platform::OpenFileAt(origin.Directory(), origin.NameText(), O_RDONLY, 0,
                                         Platform::OpenWait::ForLeaseBreak, false);
                if (in.Valid() && CopyRegularFile(std::move(in), target, replace) == 0) {
                    result = ::unlinkat(origin.Directory(), origin.Name(), 0);
                }
            }
        } else {
            errno = EXDEV;
        }
    }
    if (result != 0) return GLOG_FAIL_ERRNO(Status::CopyFileFailed, errno);
    return Status::Success;
}

Status File::Delete(const Unicode& path) {
    std::string native;
    if (ToNativePath(path, &native) != Status::Success) return GLOG_FAIL(Status::InvalidParameter);
    Entry entry;
    struct stat st {};
    const bool opened = entry.Open(native);
    const bool known = opened && ::fstatat(entry.Directory(), entry.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int lookupErr = known ? 0 : errno;
    if (lookupErr == ENOENT) return GLOG_FAIL(Status::NotFound);
    GLOG(Logging::Debug, "Removing [%s]", native.c_str());
    // A link along the path (ELOOP) is never gone through: the file is not ours to remove.
    if (!opened) return GLOG_FAIL_ERRNO(Status::IoError, lookupErr);
    const int directory = entry.Directory();
    if (::unlinkat(directory, entry.Name(), 0) == 0) return Status::Success;
    int err = errno;

    // A file without write permission is made writable for one more try, as a read-only
    // file is; links and directories are left alone.
    bool changed = false;
    if (known && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && err != EISDIR) {
        if (::fchmodat(directory, entry.Name(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0) {
            changed = true;
            if (::unlinkat(directory, entry.Name(), 0) == 0) return Status::Success;
            err = errno;
        }
    }
    if (changed && ::fchmodat(directory, entry.Name(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
        GLOG(Logging::Info, "Attempted deletion failed, failed to reset file attributes for %s",
             native.c_str());
    }
    return GLOG_FAIL_ERRNO(Status::IoError, err);
}

int32_t File::Stat(const char16_t* path, FileBasicStat* out) {
    if (path == nullptr || out == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return -1;
    }
    std::string native;
    struct stat st {};
    if (ToNativePath(Unicode(path), &native) != Status::Success ||
        Platform::StatNoLinks(AT_FDCWD, native, &st) != 0) {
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
        return GLOG_FAIL(Status::InvalidParameter);
    }
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return GLOG_FAIL(Status::InvalidFile);
    out->mode = static_cast<uint16_t>(st.st_mode & 0xFFFF);
    out->modificationTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    out->size = static_cast<int64_t>(st.st_size);
    return Status::Success;
}

void FileVersion::SettleAt(uint64_t readTime) {
    settled = readTime >= changeTime &&
              readTime - changeTime >= static_cast<uint64_t>(kSettledSeconds) * WinTime::kFileTimeUnitsPerSecond;
}

FileVersion File::VersionOf(const struct statx& facts, uint64_t readTime) {
    FileVersion version;
    version.lastWriteTime = WinTime::FromUnixTime(facts.stx_mtime.tv_sec, facts.stx_mtime.tv_nsec);
    version.changeTime = WinTime::FromUnixTime(facts.stx_ctime.tv_sec, facts.stx_ctime.tv_nsec);
    version.size = S_ISDIR(facts.stx_mode) ? 0 : facts.stx_size;
    version.device = (static_cast<uint64_t>(facts.stx_dev_major) << 32) | facts.stx_dev_minor;
    version.inode = facts.stx_ino;
    version.mode = facts.stx_mode;
    version.SettleAt(readTime);
    return version;
}

Status File::GetVersionOf(int file, FileVersion* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const uint64_t readTime = WinTime::GetSystemTimeAsFileTime();
    struct statx facts {};
    if (file < 0 || ::statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &facts) != 0) {
        return GLOG_FAIL_ERRNO(Status::OpenFileFailed, file < 0 ? EBADF : errno);
    }
    *out = VersionOf(facts, readTime);
    return Status::Success;
}

namespace {

// The version of the entry at a path in the system's form (GetVersion).
Status NativeVersion(const char* native, FileVersion* out, bool* regular) {
    const uint64_t readTime = WinTime::GetSystemTimeAsFileTime();
    struct statx facts {};
    if (::statx(AT_FDCWD, native, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &facts) != 0) {
        const int err = errno;
        const Status status = err == ENOENT || err == ENOTDIR ? Status::ResolvePathFailed : Status::ExternalFailure;
        return GLOG_FAIL_ERRNO(status, err);
    }
    *out = File::VersionOf(facts, readTime);
    if (regular != nullptr) *regular = S_ISREG(facts.stx_mode);
    return Status::Success;
}

}  // namespace

Status File::GetVersion(const Unicode& path, FileVersion* out, bool* regular) {
    std::string native;
    if (out == nullptr || path.IsEmpty() || ToNativePath(path, &native) != Status::Success) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    return NativeVersion(native.c_str(), out, regular);
}

Status File::GetWideVersion(std::u16string_view path, FileVersion* out, bool* regular) {
    // The system's form of the path goes into storage the thread keeps: asked for every
    // process start, the look costs no allocation.
    thread_local std::string native;
    if (out == nullptr || path.empty() || Strings::WideToFileName(path, &native) != Status::Success ||
        native.find('\0') != std::string::npos) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    return NativeVersion(native.c_str(), out, regular);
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
        return fail(GLOG_FAIL(Status::InvalidParameter));
    }
    if (IsExcludedPath(path)) return fail(GLOG_FAIL(Status::InvalidFile));
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) return fail(GLOG_FAIL(status));

    Platform::Descriptor fd =
        Platform::OpenFile(native, O_RDONLY, 0, Platform::OpenWait::ForLeaseBreak, false);
    if (!fd.Valid()) return fail(GLOG_FAIL_ERRNO(Status::ExternalFailure, errno));
    // The checks are made on what was opened, so the path cannot change under them.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        const int err = errno;
        return fail(GLOG_FAIL_ERRNO(Status::ExternalFailure, err));
    }
    status = Status::Success;
    if (!S_ISREG(st.st_mode)) {
        status = Status::InvalidType;
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        status = Status::TooBig;
    } else if (st.st_size == 0) {
        status = Status::InvalidParameter;
    }
    if (status != Status::Success) return fail(GLOG_FAIL(status));

    const size_t length = static_cast<size_t>(st.st_size);
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (view == MAP_FAILED) {
        const int err = errno;
        return fail(GLOG_FAIL_ERRNO(Status::ExternalFailure, err));
    }
    size_t done = 0;
    int err = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd.Get(), static_cast<uint8_t*>(view) + done, length - done, static_cast<off_t>(done));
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
    fd.Reset();
    if (err == 0 && ::mprotect(view, length, PROT_READ) != 0) err = errno;
    if (err != 0) {
        ::munmap(view, length);
        return fail(GLOG_FAIL_ERRNO(Status::ExternalFailure, err));
    }
    *base = view;
    *size = static_cast<uint32_t>(length);
    return Status::Success;
}

Status File::MapReadOnly(const Unicode& path, MappedView* view, uint32_t limit) {
    if (view == nullptr) return GLOG_FAIL(Status::InvalidParameter);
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
    if (base == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (::munmap(const_cast<void*>(base), size) != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    return Status::Success;
}

void MappedView::Unmap() {
    if (base == nullptr) return;
    (void)File::UnmapView(base, size);  // fails only for a range not mapped, which this view never holds
    base = nullptr;
    size = 0;
}
}  // namespace gardelin
