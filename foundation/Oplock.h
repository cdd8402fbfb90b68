// Oplocks: read a file that other processes may want without getting in their way (log
// source "Oplocks").
//
// On Linux an oplock is a read lease (platform/FileLease.h) on a descriptor of its own,
// opened for reading only. While the lease is held, nobody has opened the file for writing
// since it was granted. When another process opens the file for writing or truncates it,
// the kernel breaks the lease; the agent's signal handler gives it up at once, so that
// process never waits for the agent, and IsHeld turns false. A reader that holds an
// OplockRef tests IsHeld between chunks and stops when it turns false.
//
// One Oplock per path text (compared exactly: two spellings of one file are two entries)
// is shared by every holder that needs one, counted in a process-wide table; the last
// reference released gives the lease up and closes its descriptor. A broken Oplock stays
// in the table while references remain, and acquisitions of its path fail with
// -5 (ExternalFailure) until the last holder is gone.
//
// Statuses: -5 (ExternalFailure) the lease has been broken; -7 (NotFound) no oplock for the
// path and create not asked (not logged); -79 (OpenFileFailed) the file could not be opened
// for the lease; -151 (SharingViolation) the lease was refused because the file is open for
// writing somewhere (it is in use: try again later); -175 (IoctlFailed) the file cannot be
// leased (not a regular file, no lease support, no right to it). All but -7 (NotFound) are
// logged at trace level.
//
// Threads: any thread may acquire and release. The table lock guards the table and every
// reference count; each Oplock's own lock guards its descriptor and flag. The table lock
// may be held while an Oplock's lock is taken, never the reverse; a lease is requested
// after the table lock has been released.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "platform/Descriptor.h"

namespace gardelin {

class Oplock {
public:
    explicit Oplock(std::string path);
    // Releases the lease and closes the descriptor.
    ~Oplock();
    Oplock(const Oplock&) = delete;
    Oplock& operator=(const Oplock&) = delete;

    // Requests the lease: 0 at once while one is held; -5 (ExternalFailure) when a lease was
    // requested and has been broken since (it is not requested again); -79 (OpenFileFailed)
    // the file cannot be opened; -151 (SharingViolation) the file is open for writing
    // somewhere; -175 (IoctlFailed) it cannot be leased. A failed request leaves the Oplock
    // not requested.
    Status Request();
    // Gives the lease up and closes the descriptor; the Oplock is then not requested. 0.
    Status Release();
    // Requested and unbroken.
    bool IsHeld();

    const std::string& GetPath() const { return path_; }

private:
    friend class Oplocks;

    CriticalSectionMutex lock_;
    const std::string path_;
    Platform::Descriptor fd_;
    bool requested_ = false;
    uint32_t references_ = 0;  // guarded by the table lock
};

// One counted reference to an Oplock, shared through SharedHandle (a File keeps one); the
// last holder returns it with Oplocks::ReleaseRef.
class OplockRef {
public:
    explicit OplockRef(Oplock* oplock) : oplock_(oplock) {}
    ~OplockRef();
    OplockRef(const OplockRef&) = delete;
    OplockRef& operator=(const OplockRef&) = delete;

    bool IsHeld() const { return oplock_->IsHeld(); }
    const std::string& GetPath() const { return oplock_->GetPath(); }

private:
    Oplock* const oplock_;
};

class Oplocks {
public:
    // A reference to the path's oplock in *out (replacing what it held), the lease
    // requested when it is not held yet; with create, a missing oplock is made first.
    // On failure *out is unchanged and a just-made oplock is removed again.
    static Status Acquire(const Unicode& path, SharedHandle<OplockRef>* out, bool create);
    static Status Acquire(const std::string& nativePath, SharedHandle<OplockRef>* out, bool create);

    // Returns one reference; the last one releases the oplock and removes it.
    static void ReleaseRef(const std::string& nativePath);

    // Whether another process keeps the file busy: not busy when the agent itself holds an
    // unbroken oplock on the path, else a probe asks for a read lease and reports busy
    // when it is not granted at once (the probe gives it back before returning). A file
    // that does not exist is not busy: the open that follows reports it missing.
    static bool IsFileBusy(const Unicode& path);

    // The number of references counted for the path; 0 without an entry.
    static uint32_t ReferenceCount(const std::string& nativePath);
};

}  // namespace gardelin
