#include "foundation/File.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Oplock.h"
#include "foundation/Thread.h"
#include "platform/FileOpen.h"
#include "platform/LastError.h"
#include "platform/PathResolution.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "File";

// Chunks of ReadAll never exceed this, so one read call stays within Read's range.
constexpr uint64_t kMaxReadChunk = 0x40000000;

const Unicode& ExclusionText() {
    // Made once and never destroyed: files may still be opened during static destruction.
    static const Unicode* text = new Unicode(u":\\System Volume Information\\tracking.log");
    return *text;
}

// Moves up to `length` bytes by calls of `step(done)` (one read or write from offset `done`),
// retrying interrupted calls; stops after the first call unless `all`, at a call that moves
// nothing, or at a failure. Returns the bytes moved; *err is the failure's errno when a call
// failed before anything moved (0 otherwise: what moved before a failure is the answer).
template <typename Step>
size_t Transfer(size_t length, bool all, int* err, Step step) {
    size_t total = 0;
    *err = 0;
    while (total < length) {
        const ssize_t moved = step(total);
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (total == 0) *err = errno != 0 ? errno : EIO;
            break;
        }
        total += static_cast<size_t>(moved);
        if (moved == 0 || !all) break;
    }
    return total;
}

bool ThreadPropertySet(const char* name) {
    std::string value;
    return Thread::GetCurrentProperty(name, value) == Status::Success && value == "1";
}

}  // namespace

// ---- Paths ----------------------------------------------------------------------------------

Status File::ToNativePath(const Unicode& path, std::string* out) {
    if (out == nullptr || path.IsEmpty()) return Status::InvalidParameter;
    Buffer bytes;
    Status status;
    if (path.GetEncoding() == UnicodeEncoding::Utf8) {
        status = path.GetBytes(&bytes);
        if (status != Status::Success) return status;
        out->assign(bytes.CharData(), bytes.Size());
    } else {
        // UTF-16 names come from the driver's records (or were made like them): the bytes
        // they stand for, escapes of bytes that are not UTF-8 included (Strings.h).
        // A UTF-16LE text hands its units over as they are; another form converts strictly.
        const std::u16string wide = path.GetWide(false);
        if (wide.empty()) return Status::InvalidParameter;
        status = Strings::WideToFileName(wide, out);
        if (status != Status::Success) return status;
    }
    if (out->find('\0') != std::string::npos) {
        out->clear();
        return Status::InvalidParameter;
    }
    return Status::Success;
}

bool File::IsExcludedPath(const Unicode& path) {
    if (path.IsEmpty()) return false;
    return path.Find(ExclusionText(), Unicode::CaseMode::IgnoreCase, Unicode::PositionUnit::CodeUnit) >= 0;
}

bool File::IsReparsePoint(const Unicode& path) {
    std::string native;
    struct stat st {};
    if (ToNativePath(path, &native) != Status::Success) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    if (Platform::StatNoLinks(AT_FDCWD, native, &st) != 0) {
        // A link before the last component makes the whole path one that leads elsewhere.
        if (errno == ELOOP) return true;
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    return S_ISLNK(st.st_mode);
}

// ---- Handles ------------------------------------------------------------------------------

File::~File() {
    Close();
}

File::File(File&& other) noexcept : handle_(other.handle_), oplock_(std::move(other.oplock_)) {
    other.handle_ = kInvalidFileHandle;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        oplock_ = std::move(other.oplock_);
        other.handle_ = kInvalidFileHandle;
    }
    return *this;
}

void File::CloseHandleIfValid(FileHandle* handle) {
    if (handle == nullptr || !IsValidHandle(*handle)) return;
    Platform::CloseFile(*handle);
    *handle = kInvalidFileHandle;
}

void File::Close() {
    CloseHandleIfValid(&handle_);
    oplock_.Reset();
}

void File::TakeHandle(FileHandle handle, SharedHandle<OplockRef> oplock) {
    CloseHandleIfValid(&handle_);
    handle_ = handle;
    oplock_ = std::move(oplock);  // the previous reference goes after the old handle
}

Status File::Attach(FileHandle handle) {
    if (!IsValidHandle(handle)) return GLOG_FAIL(Status::InvalidParameter);
    TakeHandle(handle, SharedHandle<OplockRef>());
    return Status::Success;
}

FileHandle File::Detach() {
    const FileHandle handle = handle_;
    handle_ = kInvalidFileHandle;
    oplock_.Reset();
    return handle;
}

bool File::IsOplockHeld() const {
    return !oplock_.IsEmpty() && oplock_->IsHeld();
}

// ---- Opening ----------------------------------------------------------------------------

Status File::Open(const Unicode& path, uint32_t access, bool append, uint32_t shareMode, bool truncate) {
    const Status status =
        OpenInternal(truncate ? FileDisposition::TruncateExisting : FileDisposition::OpenExisting, path,
                     access, append, shareMode, 0666);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status File::Create(const Unicode& path, uint32_t access, bool append, uint32_t mode, uint32_t reserved,
                    uint32_t shareMode) {
    (void)reserved;
    return OpenInternal(FileDisposition::OpenAlways, path, access, append, shareMode, mode);
}

Status File::CreateNew(const Unicode& path, uint32_t access, uint32_t mode, uint32_t shareMode) {
    return OpenInternal(FileDisposition::CreateNew, path, access, false, shareMode, mode);
}

Status File::OpenInternal(uint32_t disposition, const Unicode& path, uint32_t access, bool append,
                          uint32_t shareMode, uint32_t mode) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    if (IsExcludedPath(path)) return GLOG_FAIL(Status::InvalidFile);
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The layer never follows links, anywhere along the path (the open below refuses them
    // too, without a race).
    struct stat linkStat {};
    if (Platform::StatNoLinks(AT_FDCWD, native, &linkStat) == 0 ? S_ISLNK(linkStat.st_mode)
                                                                : errno == ELOOP) {
        return GLOG_FAIL(Status::InvalidFile);
    }

    // Only a plain read is turned into a guarded read by the calling thread's properties.
    if (access == FileAccess::Read && ThreadPropertySet("SyncWorker")) access = FileAccess::ReadSyncWorker;
    if ((access == FileAccess::Read || access == FileAccess::ReadSyncWorker) &&
        ThreadPropertySet("RequireOplocks")) {
        access = FileAccess::ReadRequireOplock;
    }

    bool nativeOpen = false;
    bool needOplock = false;
    uint32_t nativeAccess = 0;
    uint32_t options = NtCreateOptions::SynchronousIoNonAlert;
    int plainFlags = 0;
    switch (access) {
        case FileAccess::Read: plainFlags = O_RDONLY; break;
        case FileAccess::Write: plainFlags = O_WRONLY; break;
        case FileAccess::ReadWrite:
        case FileAccess::ReadWriteDelete: plainFlags = O_RDWR; break;
        case FileAccess::ReadSyncWorker:
            if (Oplocks::IsFileBusy(path)) return GLOG_FAIL(Status::SharingViolation);
            nativeOpen = true;
            nativeAccess = FileRights::FileGenericRead;
            break;
        case FileAccess::ReadRequireOplock:
            needOplock = true;
            nativeOpen = true;
            nativeAccess = FileRights::FileGenericRead;
            shareMode = FileShare::All;
            break;
        case FileAccess::NativeWrite:
            nativeOpen = true;
            nativeAccess = FileRights::FileGenericWrite;
            break;
        case FileAccess::NativeWriteCompleteIfOplocked:
            nativeOpen = true;
            nativeAccess = FileRights::FileGenericWrite;
            options |= NtCreateOptions::CompleteIfOplocked;
            break;
        default: return GLOG_FAIL(Status::InvalidParameter);
    }

    SharedHandle<OplockRef> oplock;
    if (needOplock) {
        status = Oplocks::Acquire(native, &oplock, true);
        if (status != Status::Success) return GLOG_FAIL(status);
    }

    FileHandle handle = kInvalidFileHandle;
    if (nativeOpen) {
        uint32_t ntDisposition = 0;
        status = ToNtDisposition(disposition, &ntDisposition);
        if (status == Status::Success) {
            status = NtOpen(path, nativeAccess, shareMode, ntDisposition, options, &handle);
        }
        if (status != Status::Success) return GLOG_FAIL(status);
    } else {
        int flags = plainFlags;
        switch (disposition) {
            case FileDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
            case FileDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
            case FileDisposition::OpenAlways: flags |= O_CREAT; break;
            case FileDisposition::TruncateExisting: flags |= O_TRUNC; break;
            default: break;
        }
        int err = 0;
        if ((flags & O_TRUNC) != 0 && plainFlags == O_RDONLY) {
            err = EACCES;  // truncating needs write access
        } else {
            handle =
                Platform::OpenFile(native, flags, mode, Platform::OpenWait::ForLeaseBreak, false).Release();
            if (handle < 0) err = errno;
        }
        if (err != 0) {
            if (err == ETXTBSY) {
                status = Status::SharingViolation;
            } else if (err == ELOOP) {
                status = Status::InvalidFile;  // a link put in place since the check above
            } else if (err == EEXIST && disposition == FileDisposition::CreateNew) {
                status = Status::AlreadyExists;
            } else {
                status = Status::ExternalFailure;
            }
            return GLOG_FAIL_ERRNO(status, err);
        }
    }

    if (append) {
        status = SetPointer(handle, 0, FileSeek::End, nullptr);
        if (status != Status::Success) {
            Platform::CloseFile(handle);
            return GLOG_FAIL(status);
        }
    }
    TakeHandle(handle, std::move(oplock));
    return Status::Success;
}

Status File::CreateWriteThrough(File* out, const Unicode& path, bool openAlways, uint32_t access, bool append,
                                uint32_t mode, uint32_t reserved, uint32_t shareMode) {
    (void)append;
    (void)reserved;
    (void)shareMode;
    int flags = 0;
    if (access == FileAccess::Read) {
        flags = O_RDONLY;
    } else if (access == FileAccess::Write) {
        flags = O_WRONLY;
    } else if (access == FileAccess::ReadWrite) {
        flags = O_RDWR;
    } else {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::string native;
    if (out == nullptr || ToNativePath(path, &native) != Status::Success) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    flags |= O_DSYNC;
    if (openAlways) flags |= O_CREAT;
    Platform::Descriptor fd =
        Platform::OpenFile(native, flags, mode, Platform::OpenWait::ForLeaseBreak, false);
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::CreateFileFailed, errno);
    out->TakeHandle(fd.Release(), SharedHandle<OplockRef>());
    return Status::Success;
}

// ---- Reading and writing -------------------------------------------------------------------

int32_t File::Read(void* buffer, size_t length, bool readAll) {
    if (buffer == nullptr || length > static_cast<size_t>(INT32_MAX)) {
        GLOG_STATUS(Status::InvalidParameter);
        return -1;
    }
    if (!IsOpen()) {
        GLOG_STATUS(Status::InvalidState);
        return -1;
    }
    int err = 0;
    const size_t total = Transfer(length, readAll, &err, [&](size_t done) {
        return ::read(handle_, static_cast<uint8_t*>(buffer) + done, length - done);
    });
    if (err != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, err);
        return -1;
    }
    return static_cast<int32_t>(total);
}

int32_t File::Write(const void* data, size_t length, bool writeAll) {
    if (data == nullptr || length > static_cast<size_t>(INT32_MAX)) {
        GLOG_ERRNO_STATUS(Status::InvalidParameter, EINVAL);
        return -1;
    }
    if (!IsOpen()) {
        GLOG_STATUS(Status::InvalidState);
        return -1;
    }
    int err = 0;
    const size_t total = Transfer(length, writeAll, &err, [&](size_t done) {
        return ::write(handle_, static_cast<const uint8_t*>(data) + done, length - done);
    });
    if (err != 0) {
        GLOG_ERRNO_STATUS(Status::IoError, err);
        return -1;
    }
    return static_cast<int32_t>(total);
}

int32_t File::WriteBuffer(const Buffer& buffer, bool writeAll) {
    return Write(buffer.Data(), buffer.Size(), writeAll);
}

Status File::SetPointer(FileHandle handle, int64_t distance, uint32_t method, int64_t* position) {
    int whence = 0;
    switch (method) {
        case FileSeek::Begin: whence = SEEK_SET; break;
        case FileSeek::Current: whence = SEEK_CUR; break;
        case FileSeek::End: whence = SEEK_END; break;
        default: whence = -1; break;
    }
    if (!IsValidHandle(handle) || whence < 0) return GLOG_FAIL(Status::InvalidParameter);
    const off_t result = ::lseek(handle, static_cast<off_t>(distance), whence);
    if (result < 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
    if (position != nullptr) *position = static_cast<int64_t>(result);
    return Status::Success;
}

Status File::Seek(int64_t distance, uint32_t method, int64_t* position) {
    return SetPointer(handle_, distance, method, position);
}

Status File::GetSize(uint64_t* size) const {
    if (!IsOpen()) return GLOG_FAIL(Status::InvalidState);
    struct stat st {};
    if (size == nullptr || ::fstat(handle_, &st) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, size == nullptr ? EINVAL : errno);
    }
    *size = static_cast<uint64_t>(st.st_size);
    return Status::Success;
}

Status File::ReadAll(Buffer* out, bool addTerminator, uint32_t limit) {
    if (out == nullptr || !IsOpen() || limit == 0) return GLOG_FAIL(Status::InvalidParameter);
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    if (S_ISDIR(st.st_mode)) return GLOG_FAIL(Status::InvalidType);
    uint64_t size = 0;
    Status status = GetSize(&size);
    if (status != Status::Success) return status;
    if (size > limit) return GLOG_FAIL(Status::TooBig);

    // One chunk holds the whole file as it stands, so an unchanging file takes one read
    // that fills it and one that finds the end.
    uint64_t chunk = (size + 8192) & ~static_cast<uint64_t>(8191);
    if (chunk > kMaxReadChunk) chunk = kMaxReadChunk;
    Buffer data;
    uint64_t total = 0;
    for (;;) {
        if (data.Resize(static_cast<size_t>(total + chunk)) != Status::Success) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
        const int32_t got = Read(data.Data() + total, static_cast<size_t>(chunk), true);
        if (got < 0) return GLOG_FAIL(Status::ExternalFailure);
        total += static_cast<uint64_t>(got);
        if (total > limit) return GLOG_FAIL(Status::TooBig);
        if (got == 0) break;
        if (static_cast<uint64_t>(got) < chunk) {
            // The read met the end of the file; a small read confirms it (the file may be
            // growing) without growing the buffer by another chunk.
            uint8_t probe[8192];
            const int32_t more = Read(probe, sizeof(probe), true);
            if (more < 0) return GLOG_FAIL(Status::ExternalFailure);
            if (more == 0) break;
            if (total + static_cast<uint64_t>(more) > limit) return GLOG_FAIL(Status::TooBig);
            if (data.Resize(static_cast<size_t>(total + static_cast<uint64_t>(more))) != Status::Success) {
                return GLOG_FAIL(Status::OutOfMemory);
            }
            std::memcpy(data.Data() + total, probe, static_cast<size_t>(more));
            total += static_cast<uint64_t>(more);
        }
    }
    if (data.Resize(static_cast<size_t>(total + (addTerminator ? 1 : 0))) != Status::Success) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    *out = std::move(data);
    return Status::Success;
}

Status File::ReadFile(const Unicode& path, Buffer* out, bool addTerminator, uint32_t limit, FileKinds kinds) {
    File file;
    Status status = file.Open(path, FileAccess::Read, false, FileShare::All, false);
    if (status != Status::Success) return status;
    if (kinds == FileKinds::RegularOnly) {
        // Checked on what was opened: a FIFO, socket or device named in place of a file is
        // refused before anything waits on it.
        struct stat st {};
        if (::fstat(file.GetHandle(), &st) != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
        if (!S_ISREG(st.st_mode)) return GLOG_FAIL(Status::InvalidType);
    }
    status = file.ReadAll(out, addTerminator, limit);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// ---- Facts about an open file ---------------------------------------------------------------

Status File::GetFinalPath(Unicode* out) const {
    if (!IsOpen()) return GLOG_FAIL(Status::InvalidState);
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", handle_);
    std::vector<char> target(256);
    for (;;) {
        const ssize_t got = ::readlink(link, target.data(), target.size());
        if (got < 0) return GLOG_FAIL_ERRNO(Status::InvalidFile, errno);
        if (static_cast<size_t>(got) < target.size()) {
            *out = Unicode(target.data(), static_cast<size_t>(got), UnicodeEncoding::Utf8);
            return Status::Success;
        }
        if (target.size() >= 1u << 20) return GLOG_FAIL(Status::InvalidFile);
        target.resize(target.size() * 2);
    }
}

Status File::GetOwner(Unicode* out) const {
    if (!IsOpen()) return GLOG_FAIL(Status::InvalidState);
    struct stat st {};
    if (out == nullptr || ::fstat(handle_, &st) != 0) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, out == nullptr ? EINVAL : errno);
    }
    return AccountName(st.st_uid, out);
}

Status File::AccountName(uint32_t user, Unicode* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int err = 0;
    while ((err = ::getpwuid_r(user, &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (1u << 20)) {
        scratch.resize(scratch.size() * 2);
    }
    if (err != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err != 0 ? err : ENOENT);
    }
    *out = Unicode(std::string(found->pw_name));
    return Status::Success;
}

}  // namespace gardelin