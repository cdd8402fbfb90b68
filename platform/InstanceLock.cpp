#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin::Platform {

InstanceLock::~InstanceLock() {
    Release();
}

std::string InstanceLock::DefaultPath() {
    return SocketDir() + "/" + kFileName;
}

Errno InstanceLock::Acquire(const std::string& path, std::string* refusal) {
    if (fd_.Valid()) return EBUSY;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (Errno err = SeqPacketSocket::PrepareDirectory(path.substr(0, slash), refusal); err != 0) return err;
    }
    const auto refuse = [refusal](int err, std::string reason) {
        if (refusal != nullptr) *refusal = std::move(reason);
        return err;
    };
    // O_NONBLOCK: a FIFO planted at the path must not hold the start-up.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.Valid()) {
        const int err = errno;
        return refuse(err, err == ELOOP ? "it is a symbolic link" : std::strerror(err));
    }
    struct stat st {};
    int err = 0;
    std::string reason;
    if (::fstat(fd.Get(), &st) != 0) {
        err = errno;
        reason = std::strerror(err);
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        reason = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        // Whoever owns the file may hold its lock for us or take it away.
        err = EPERM;
        reason = "it is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.Get(), 0600) != 0) {
        err = errno;
        reason = std::strerror(err);
    } else {
        while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            // EWOULDBLOCK (another holder) is no refusal of the file: no reason given.
            err = errno;
            break;
        }
    }
    if (err != 0) return reason.empty() ? err : refuse(err, std::move(reason));
    fd_ = std::move(fd);
    return 0;
}

void InstanceLock::Release() {
    fd_.Reset();
}

}  // namespace gardelin::Platform
