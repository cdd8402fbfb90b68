#include "platform/DirectoryCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"

namespace gardelin::Platform {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<DirectoryRefusalReporter> g_reporter{nullptr};

// Closes the descriptor it holds, unless it is the working directory's stand-in.
class Level {
public:
    explicit Level(int fd) : owned_(fd), fd_(fd) {}
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd) {
        owned_.Reset(fd);
        fd_ = fd;
    }
    int Release() {
        owned_.Release();
        return std::exchange(fd_, AT_FDCWD);
    }

private:
    Descriptor owned_;  // none while fd_ is AT_FDCWD or a failed open
    int fd_;
};

int Refuse(int err, const std::string& directory, const std::string& reason, std::string* message) {
    std::string text =
        "Refusing directory " + (directory.empty() ? std::string("/") : directory) + ": " + reason;
    if (const DirectoryRefusalReporter reporter = g_reporter.load(std::memory_order_acquire))
        reporter(text.c_str());
    if (message != nullptr) *message = std::move(text);
    return err;
}

// Judges one opened level (see the header).
int JudgeLevel(int fd, const std::string& shown, bool target, std::string* message) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return Refuse(err, shown, std::strerror(err), message);
    }
    if (!S_ISDIR(st.st_mode)) return Refuse(ENOTDIR, shown, "it is not a directory", message);
    const uid_t self = ::geteuid();
    char detail[96];
    if (st.st_uid != self && (target || st.st_uid != 0)) {
        std::snprintf(detail, sizeof(detail), "it is owned by another user (uid %u)",
                      static_cast<unsigned>(st.st_uid));
        return Refuse(EPERM, shown, detail, message);
    }
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (writableByOthers && (target || (st.st_mode & S_ISVTX) == 0)) {
        std::snprintf(detail, sizeof(detail), "it is writable by group or others (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return Refuse(EACCES, shown, detail, message);
    }
    return 0;
}

// Why a level could not be opened as a directory: a link, something else, or the errno.
int RefuseUnopened(int parent, const std::string& name, int err, const std::string& shown,
                   std::string* message) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Refuse(ELOOP, shown, "it is a symbolic link", message);
        if (!S_ISDIR(st.st_mode)) return Refuse(ENOTDIR, shown, "it is not a directory", message);
    }
    return Refuse(err, shown, std::strerror(err), message);
}

}  // namespace

Errno OpenSecureDirectory(const std::string& path, bool create, int* fd, std::string* message) {
    if (fd == nullptr) return EINVAL;
    *fd = -1;
    if (path.empty()) return Refuse(EINVAL, path, "the path is empty", message);

    const bool absolute = path.front() == '/';
    Level current(absolute ? ::open("/", kDirectoryFlags) : AT_FDCWD);
    if (absolute && current.Get() < 0) {
        const int err = errno;
        return Refuse(err, "/", std::strerror(err), message);
    }
    std::string shown = absolute ? "" : ".";

    // The names of the levels, empty ones and "." left out.
    std::vector<std::string> names;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = end + 1;
    }
    if (absolute) {
        // "/" itself is a level above everything the agent uses.
        if (int err = JudgeLevel(current.Get(), "/", names.empty(), message); err != 0) return err;
    }

    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        shown = shown == "." ? name : shown + "/" + name;
        if (name == "..") return Refuse(EINVAL, shown, "the path climbs with \"..\"", message);
        int next = ::openat(current.Get(), name.c_str(), kDirectoryFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                const int err = errno;
                return Refuse(err, shown, std::strerror(err), message);
            }
            next = ::openat(current.Get(), name.c_str(), kDirectoryFlags);
        }
        if (next < 0) {
            const int err = errno;
            // A directory that is not there yet is no danger; its caller says what it lacks.
            if (err == ENOENT && !create) return err;
            return RefuseUnopened(current.Get(), name, err, shown, message);
        }
        current.Reset(next);
        if (int err = JudgeLevel(current.Get(), shown, i + 1 == names.size(), message); err != 0) return err;
    }
    if (!absolute && names.empty()) {
        // The working directory itself was asked for.
        current.Reset(::open(".", kDirectoryFlags));
        if (current.Get() < 0) {
            const int err = errno;
            return Refuse(err, ".", std::strerror(err), message);
        }
        if (int err = JudgeLevel(current.Get(), ".", true, message); err != 0) return err;
    }
    *fd = current.Release();
    return 0;
}

Errno CheckSecureDirectory(const std::string& path, bool create, std::string* message) {
    int fd = -1;
    const Errno err = OpenSecureDirectory(path, create, &fd, message);
    Descriptor(fd).Reset();
    return err;
}

void SetDirectoryRefusalReporter(DirectoryRefusalReporter reporter) {
    g_reporter.store(reporter, std::memory_order_release);
}

}  // namespace gardelin::Platform
