#include "driver/kernel/ServedImages.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/Descriptor.h"
#include "platform/ServedFiles.h"

namespace gardelin::driver::kernel {

int OpenImage(int located, uint32_t processId, bool* served) {
    *served = false;
    if (located < 0) return -1;
    if (Platform::ServedByUser(located, processId)) {
        *served = true;
        return located;
    }
    // Reopened through the descriptor: the same file, whatever its name has become.
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", located);
    const int readable = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int error = errno;
    ::close(located);
    errno = error;
    return readable;
}

bool ImageFacts(int fd, struct stat* facts) {
    struct statx kernel {};
    if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &kernel) != 0)
        return false;
    *facts = {};
    facts->st_dev = makedev(kernel.stx_dev_major, kernel.stx_dev_minor);
    facts->st_ino = kernel.stx_ino;
    facts->st_mode = kernel.stx_mode;
    facts->st_size = static_cast<off_t>(kernel.stx_size);
    facts->st_uid = kernel.stx_uid;
    facts->st_gid = kernel.stx_gid;
    facts->st_nlink = kernel.stx_nlink;
    facts->st_ctim = {kernel.stx_ctime.tv_sec, kernel.stx_ctime.tv_nsec};
    facts->st_mtim = {kernel.stx_mtime.tv_sec, kernel.stx_mtime.tv_nsec};
    return true;
}

int WalkBounded(uint64_t key, std::function<int()> walk) {
    struct Outcome {
        std::mutex lock;
        bool taken = false;
        int fd = -1;
        int error = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool returned = Platform::RunBounded(
        static_cast<dev_t>(key),
        [outcome, walk = std::move(walk)] {
            const int fd = walk();
            const int error = errno;
            std::lock_guard guard(outcome->lock);
            // The caller gave up: the descriptor is no one's.
            if (outcome->taken) {
                if (fd >= 0) ::close(fd);
                return;
            }
            outcome->fd = fd;
            outcome->error = error;
        },
        kNamedWalkLimit);
    std::lock_guard guard(outcome->lock);
    outcome->taken = true;
    if (!returned) {
        if (outcome->fd >= 0) ::close(outcome->fd);
        errno = ETIMEDOUT;
        return -1;
    }
    errno = outcome->error;
    return outcome->fd;
}

int OpenBelow(int root, const std::string& relative, uint64_t flags, uint64_t resolve, uint64_t key) {
    const auto walk = [root, relative, flags, resolve](uint64_t cached) {
        open_how how{};
        how.flags = flags;
        how.resolve = resolve | cached;
        return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof(how)));
    };
    const int found = walk(RESOLVE_CACHED);
    if (found >= 0 || errno != EAGAIN) return found;
    // The helper's own root: the caller's may be closed once it gives up.
    auto own = std::make_shared<Platform::Descriptor>(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!own->Valid()) return -1;
    return WalkBounded(key, [own, relative, flags, resolve] {
        open_how how{};
        how.flags = flags;
        how.resolve = resolve;
        return static_cast<int>(::syscall(SYS_openat2, own->Get(), relative.c_str(), &how, sizeof(how)));
    });
}

}  // namespace gardelin::driver::kernel
