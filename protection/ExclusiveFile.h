// ExclusiveFile: a file held open so that no other process can open it meanwhile.
//
// "No sharing" is a write lease (F_SETLEASE, F_WRLCK): the kernel grants it only while no
// other descriptor (of any process, this one included) has the file open, and while it is
// held another open of the file waits until the holder lets go (or until the system's
// lease-break time has passed). The lease-break signal is the one of platform/FileLease.h,
// whose handlers are installed first so that a break never ends the agent; those handlers
// leave this lease alone (it is not in their registry), so the opener waits for Close.
// A lease refused because the file is open elsewhere is -151 "Sharing violation
// encountered": the caller retries later.
//
// The descriptor is opened read-only with O_NOFOLLOW (a running program can still be held,
// and reading changes nothing). Its final path comes from /proc/self/fd.
//
// Threads: one owner; destroying the object closes the file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "foundation/File.h"
#include "foundation/Status.h"
#include "platform/Descriptor.h"

namespace gardelin {

class ExclusiveFile {
public:
    ExclusiveFile() = default;
    ~ExclusiveFile() { Close(); }
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Takes the open file's descriptor (the file forgets it) and leases it. -14 (InvalidFile)
    // when the file is not open; otherwise as Lease.
    Status Attach(File& file);
    // Opens the path (read-only, O_NOFOLLOW, without waiting for another holder's lease)
    // and leases it. -2 (InvalidParameter) empty path; -7 (NotFound) missing;
    // -151 (SharingViolation) held elsewhere (open or leased); -79 (OpenFileFailed) any other
    // refusal (a link, not a regular file, a file system without leases).
    Status Open(const std::string& path);
    // The same relative to a directory descriptor.
    Status OpenAt(int directoryFd, const std::string& name);

    // The path that names the open file now. -4 (InvalidState) not open; -7 (NotFound) the
    // file has no name left; -72 (ResolvePathFailed) when it cannot be read.
    Status GetPath(std::string* out) const;
    // Moves the file to the target without replacing anything there (renameat2
    // RENAME_NOREPLACE), then checks that the target names this very file (else it is
    // moved back and -72 (ResolvePathFailed) returned). -4 (InvalidState) not open;
    // -77 (RenameFailed) refused (an existing target too).
    Status Rename(const std::string& target);

    // True while the lease is held and no other process is waiting to open the file.
    bool IsHeld() const;
    bool IsOpen() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    // The stat of the open file. -4 (InvalidState) not open.
    Status Stat(struct stat* out) const;
    // Gives the lease up and closes the descriptor.
    void Close();

private:
    Status Lease();

    Platform::Descriptor fd_;
};

}  // namespace gardelin
