#include "platform/FileOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/PathResolution.h"

namespace gardelin::Platform {

Descriptor OpenFile(const std::string& path, int flags, unsigned mode, OpenWait wait, bool noAtime) noexcept {
    return OpenFileAt(AT_FDCWD, path, flags, mode, wait, noAtime);
}

Descriptor OpenFileAt(int dirFd, const std::string& path, int flags, unsigned mode, OpenWait wait,
                      bool noAtime) noexcept {
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = path.empty() ? ENOENT : EINVAL;
        SetLastError(Win32FromErrno(errno));
        return Descriptor();
    }
    const int base = flags | O_NOFOLLOW | O_CLOEXEC;
    int atime = noAtime ? O_NOATIME : 0;
    int fd = OpenNoLinks(dirFd, path, base | O_NONBLOCK | atime, mode);
    if (fd < 0 && errno == EPERM && atime != 0) {
        // Not ours to keep the access time of.
        atime = 0;
        fd = OpenNoLinks(dirFd, path, base | O_NONBLOCK, mode);
    }
    if (fd < 0 && errno == EWOULDBLOCK && wait == OpenWait::ForLeaseBreak) {
        // Another process holds a lease: wait for it to be broken, as a plain open waits
        // for an oplock break.
        fd = OpenNoLinks(dirFd, path, base | atime, mode);
    }
    if (fd < 0) {
        SetLastError(Win32FromErrno(errno));
        return Descriptor();
    }
    if (wait == OpenWait::ForLeaseBreak) {
        // Leases exist on regular files only, and only they may block a reader.
        struct stat st {};
        const int current = ::fcntl(fd, F_GETFL);
        if (current >= 0 && (current & O_NONBLOCK) != 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
        }
    }
    return Descriptor(fd);
}

void CloseFile(int fd) noexcept {
    Descriptor(fd).Reset();
}

}  // namespace gardelin::Platform
