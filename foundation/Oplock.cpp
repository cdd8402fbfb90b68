#include "foundation/Oplock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <new>
#include <utility>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "platform/FileLease.h"
#include "platform/FileOpen.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Oplocks";

// The process-wide table. Made on first use and never destroyed, so that a File released
// during static destruction still finds it.
struct OplockTable {
    CriticalSectionMutex lock;
    std::map<std::string, Oplock*> oplocks;
};

OplockTable& Table() {
    static OplockTable* table = new OplockTable();
    return *table;
}

// Opens the path for a lease: reading only (a read lease needs that), never following a
// link, never waiting for another holder's lease, leaving the access time alone.
Platform::Descriptor OpenForLease(const std::string& path) {
    return Platform::OpenFile(path, O_RDONLY, 0, Platform::OpenWait::Never, true);
}

}  // namespace

// ---- Oplock ------------------------------------------------------------------------------

Oplock::Oplock(std::string path) : path_(std::move(path)) {}

Oplock::~Oplock() {
    (void)Release();  // a destructor has no one to tell
}

Status Oplock::Request() {
    MutexGuard guard(lock_);
    if (requested_) {
        if (Platform::IsReadLeaseHeld(fd_.Get())) return Status::Success;
        return GLOG_FAIL(Status::ExternalFailure);  // broken; never requested again
    }

    Platform::Descriptor fd = OpenForLease(path_);
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    struct stat st {};
    Platform::Errno err;
    if (::fstat(fd.Get(), &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;  // only regular files take leases
    } else {
        err = Platform::AcquireReadLease(fd.Get());
    }
    if (err != 0) {
        // Refused because someone has the file open for writing: the file is in use, which
        // readers (file scoring) answer by trying again later.
        if (err == EAGAIN || err == EBUSY) return GLOG_FAIL_ERRNO(Status::SharingViolation, err);
        return GLOG_FAIL_ERRNO(Status::IoctlFailed, err);
    }
    fd_ = std::move(fd);
    requested_ = true;
    return Status::Success;
}

Status Oplock::Release() {
    MutexGuard guard(lock_);
    if (fd_.Valid()) {
        Platform::ReleaseLease(fd_.Get());
        fd_.Reset();
    }
    requested_ = false;
    return Status::Success;
}

bool Oplock::IsHeld() {
    MutexGuard guard(lock_);
    return requested_ && Platform::IsReadLeaseHeld(fd_.Get());
}

OplockRef::~OplockRef() {
    // A copy: the last release destroys the Oplock that owns the text.
    const std::string path = oplock_->GetPath();
    Oplocks::ReleaseRef(path);
}

// ---- Oplocks -----------------------------------------------------------------------------

Status Oplocks::Acquire(const Unicode& path, SharedHandle<OplockRef>* out, bool create) {
    std::string native;
    const Status status = File::ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Acquire(native, out, create);
}

Status Oplocks::Acquire(const std::string& nativePath, SharedHandle<OplockRef>* out, bool create) {
    if (out == nullptr || nativePath.empty()) return GLOG_FAIL(Status::InvalidParameter);

    Oplock* oplock = nullptr;
    {
        OplockTable& table = Table();
        MutexGuard guard(table.lock);
        auto found = table.oplocks.find(nativePath);
        if (found != table.oplocks.end()) {
            oplock = found->second;
        } else if (create) {
            oplock = new (std::nothrow) Oplock(nativePath);
            if (oplock == nullptr) return GLOG_FAIL(Status::OutOfMemory);
            try {
                table.oplocks.emplace(nativePath, oplock);
            } catch (const std::bad_alloc&) {
                delete oplock;
                return GLOG_FAIL(Status::OutOfMemory);
            }
        }
        if (oplock == nullptr) return Status::NotFound;  // an answer, not a failure
        ++oplock->references_;
    }

    // The reference is made outside the table lock: dropping it takes that lock.
    OplockRef* raw = new (std::nothrow) OplockRef(oplock);
    if (raw == nullptr) {
        ReleaseRef(nativePath);
        return GLOG_FAIL(Status::OutOfMemory);
    }
    SharedHandle<OplockRef> reference(raw);  // returns the count itself if it fails
    if (reference.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);

    const Status status = oplock->Request();
    if (status != Status::Success) {
        return GLOG_FAIL(status);  // the reference goes, and with the last one the oplock
    }
    out->Swap(reference);
    return Status::Success;
}

void Oplocks::ReleaseRef(const std::string& nativePath) {
    OplockTable& table = Table();
    MutexGuard guard(table.lock);
    auto found = table.oplocks.find(nativePath);
    if (found == table.oplocks.end()) return;
    Oplock* oplock = found->second;
    if (oplock->references_ > 0) --oplock->references_;
    if (oplock->references_ == 0) {
        table.oplocks.erase(found);
        (void)oplock->Release();  // the entry goes either way
        delete oplock;
    }
}

uint32_t Oplocks::ReferenceCount(const std::string& nativePath) {
    OplockTable& table = Table();
    MutexGuard guard(table.lock);
    auto found = table.oplocks.find(nativePath);
    return found == table.oplocks.end() ? 0 : found->second->references_;
}

bool Oplocks::IsFileBusy(const Unicode& path) {
    std::string native;
    const Status converted = File::ToNativePath(path, &native);
    if (converted != Status::Success) {
        // Nothing can keep a file busy that no path names; the open reports the path.
        GLOG_STATUS(converted);
        return false;
    }

    {
        SharedHandle<OplockRef> own;
        if (Acquire(native, &own, false) == Status::Success) return false;
    }

    Platform::Descriptor fd = OpenForLease(native);
    if (!fd.Valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return false;
        GLOG_ERRNO_STATUS(Status::OpenFileFailed, err);
        return true;
    }
    const Platform::Errno err = Platform::AcquireReadLease(fd.Get());
    if (err == 0) Platform::ReleaseLease(fd.Get());
    fd.Reset();
    if (err != 0) {
        GLOG_ERRNO_STATUS(Status::IoctlFailed, err);
        return true;
    }
    return false;
}

}  // namespace gardelin
