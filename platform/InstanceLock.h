// InstanceLock: at most one agent per root.
//
// Two agents on one root would race for the command pipe's socket, and stopping either
// would remove the other's socket, leaving an agent that no `stop` can reach. The agent
// therefore holds an exclusive lock (flock) on a lock file in the socket directory for the
// life of its process; a second agent finds it taken and must leave before it touches
// anything. The kernel drops the lock when the process ends, however it ends, so a crashed
// agent never leaves a stale lock behind. The file itself is never removed: removing it
// would let two agents lock two different files of the same name.
//
// The lock file is opened without following a link, must be a regular file of this
// process's user and is made 0600; its directory is prepared as the socket directory is
// (SeqPacketSocket::PrepareDirectory: every level judged by platform/DirectoryCheck.h,
// the directory itself ours and 0700).
//
// Errors are errno values (0 on success); nothing is logged here.
//
// Ownership and threads: an InstanceLock owns its descriptor (close-on-exec, so a child
// never keeps the lock alive) and belongs to one thread at a time. flock locks belong to
// the open file description: a second InstanceLock on the same file in the same process
// is refused like another process.
#pragma once

#include <string>

#include "platform/Descriptor.h"
#include "platform/ErrorCode.h"

namespace gardelin::Platform {

class InstanceLock {
public:
    // The lock file's name in the socket directory.
    static constexpr char kFileName[] = "corvane-gardelin.lock";

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // SocketDir()/corvane-gardelin.lock.
    static std::string DefaultPath();

    // Takes the lock without waiting. EWOULDBLOCK: another holder has it. For a lock file
    // that cannot be trusted: ELOOP it is a symbolic link, EPERM it belongs to another user,
    // EINVAL it is not a regular file; the directory's refusals are DirectoryCheck's (ELOOP,
    // ENOTDIR, EPERM, EACCES). Other errno values from the system calls. Taking a lock
    // already held by this object gives EBUSY. On a refusal of the file or its directory,
    // `refusal` (when given) receives the reason in words.
    Errno Acquire(const std::string& path, std::string* refusal = nullptr);

    // Gives the lock up (closing the descriptor); nothing when not held.
    void Release();

    bool IsHeld() const { return fd_.Valid(); }

private:
    Descriptor fd_;
};

}  // namespace gardelin::Platform
