#include "platform/PathResolution.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Descriptor.h"
#include "platform/ThreadId.h"

namespace gardelin::Platform {

namespace {

enum Openat2State : int { kUnknown = 0, kAvailable = 1, kMissing = 2 };

std::atomic<int> openat2State{kUnknown};
std::atomic<bool> walkForced{false};

long Openat2(int dirFd, const char* path, int flags, unsigned mode) noexcept {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a mode where no file can be made.
    how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof(how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether openat2 can be used: absent on old kernels (ENOSYS) and refused by some
// container filters (ENOSYS or EPERM). Probed once on a path that always resolves.
bool UseOpenat2() noexcept {
    if (walkForced.load(std::memory_order_relaxed)) return false;
    int state = openat2State.load(std::memory_order_acquire);
    if (state == kUnknown) {
        const int savedErrno = errno;
        const long fd = Openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0) {
            Descriptor(static_cast<int>(fd)).Reset();
            state = kAvailable;
        } else {
            state = (errno == ENOSYS || errno == EPERM) ? kMissing : kAvailable;
        }
        openat2State.store(state, std::memory_order_release);
        errno = savedErrno;
    }
    return state == kAvailable;
}

int OpenAtRetrying(int dirFd, const char* name, int flags, unsigned mode) noexcept {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseKeepingErrno(int fd) noexcept {
    Descriptor(fd).Reset();
}

// "/proc/self..." and "/proc/thread-self..." as the numbered directories they stand for.
std::string WithoutSelfLinks(const std::string& path) {
    static constexpr char kSelf[] = "/proc/self";
    static constexpr char kThreadSelf[] = "/proc/thread-self";
    auto startsWith = [&](const char* prefix, size_t length) {
        return path.compare(0, length, prefix) == 0 && (path.size() == length || path[length] == '/');
    };
    const std::string pid = std::to_string(::getpid());
    if (startsWith(kSelf, sizeof(kSelf) - 1)) return "/proc/" + pid + path.substr(sizeof(kSelf) - 1);
    if (startsWith(kThreadSelf, sizeof(kThreadSelf) - 1)) {
        return "/proc/" + pid + "/task/" + std::to_string(CurrentThreadId()) +
               path.substr(sizeof(kThreadSelf) - 1);
    }
    return path;
}

// A directory opened from `from` by one component, never through a link: O_PATH needs no
// read permission (search of the directories above is enough) and, with O_NOFOLLOW,
// opens a link itself, which is then refused.
int StepInto(int from, const char* component) noexcept {
    Descriptor fd(OpenAtRetrying(from, component, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.Valid()) return -1;
    struct stat st {};
    int err = 0;
    if (::fstat(fd.Get(), &st) != 0) {
        err = errno;
    } else if (S_ISLNK(st.st_mode)) {
        err = ELOOP;
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd.Release();
}

// The component walk: every directory from the start to the last component's parent,
// then the last component opened with O_NOFOLLOW from that parent.
int WalkOpen(int dirFd, const std::string& path, int flags, unsigned mode) noexcept {
    int current;
    size_t position = 0;
    if (path[0] == '/') {
        current = OpenAtRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        while (position < path.size() && path[position] == '/') ++position;
    } else {
        current = OpenAtRetrying(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    }
    if (current < 0) return -1;

    std::string component;
    for (;;) {
        const size_t slash = path.find('/', position);
        component.assign(path, position, slash == std::string::npos ? std::string::npos : slash - position);
        size_t next = slash == std::string::npos ? path.size() : slash;
        while (next < path.size() && path[next] == '/') ++next;
        const bool last = next >= path.size();
        const bool trailingSlash = last && slash != std::string::npos;
        if (last) {
            // A trailing slash asks for a directory; the name itself is opened without it,
            // since a trailing slash would make the system follow a link there.
            int lastFlags = flags | O_NOFOLLOW | O_CLOEXEC;
            if (trailingSlash && (flags & O_CREAT) == 0) lastFlags |= O_DIRECTORY;
            const char* name = component.empty() ? "." : component.c_str();
            int fd;
            if (trailingSlash && (flags & O_CREAT) != 0) {
                fd = -1;
                errno = EISDIR;
            } else {
                fd = OpenAtRetrying(current, name, lastFlags, mode);
                struct stat st {};
                if (fd < 0 && errno == ENOTDIR && ::fstatat(current, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    errno = ELOOP;  // a link asked to be a directory: refused as a link, as openat2 does
                }
            }
            CloseKeepingErrno(current);
            return fd;
        }
        if (!component.empty() && component != ".") {
            const int step = StepInto(current, component.c_str());
            CloseKeepingErrno(current);
            if (step < 0) return -1;
            current = step;
        }
        position = next;
    }
}

bool ValidPath(const std::string& path) noexcept {
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = path.empty() ? ENOENT : EINVAL;
        return false;
    }
    return true;
}

}  // namespace

int OpenNoLinks(int dirFd, const std::string& path, int flags, unsigned mode) noexcept {
    if (!ValidPath(path)) return -1;
    std::string resolved;
    try {
        resolved = WithoutSelfLinks(path);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (UseOpenat2()) {
        return static_cast<int>(Openat2(dirFd, resolved.c_str(), flags | O_CLOEXEC, mode));
    }
    try {
        return WalkOpen(dirFd, resolved, flags, mode);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int OpenParentNoLinks(int dirFd, const std::string& path, std::string* name) noexcept {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!ValidPath(path)) return -1;
    try {
        size_t end = path.size();
        while (end > 1 && path[end - 1] == '/') --end;
        if (end == 1 && path[0] == '/') {
            *name = ".";
            return OpenNoLinks(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
        }
        const size_t slash = path.rfind('/', end - 1);
        if (slash == std::string::npos) {
            *name = path.substr(0, end);
            return OpenNoLinks(dirFd, ".", O_PATH | O_DIRECTORY, 0);
        }
        *name = path.substr(slash + 1, end - slash - 1);
        return OpenNoLinks(dirFd, slash == 0 ? std::string("/") : path.substr(0, slash), O_PATH | O_DIRECTORY,
                           0);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int StatNoLinks(int dirFd, const std::string& path, struct stat* out) noexcept {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string name;
    const int parent = OpenParentNoLinks(dirFd, path, &name);
    if (parent < 0) return -1;
    const int result = ::fstatat(parent, name.c_str(), out, AT_SYMLINK_NOFOLLOW);
    CloseKeepingErrno(parent);
    return result;
}

void ForceComponentWalk(bool on) noexcept {
    walkForced.store(on, std::memory_order_relaxed);
}

}  // namespace gardelin::Platform
