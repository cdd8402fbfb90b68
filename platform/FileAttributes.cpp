#include "platform/FileAttributes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Descriptor.h"
#include "platform/LastError.h"

namespace gardelin::Platform {

namespace {

constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kNameAlphabetSize = sizeof(kNameAlphabet) - 1;
constexpr int kCreateAttempts = 100;

bool RandomBytes(unsigned char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::getrandom(bytes + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            SetLastError(Win32FromErrno(errno));
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

uint32_t GetFileAttributes(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        SetLastError(path.empty() ? kErrorPathNotFound : kErrorInvalidName);
        return kInvalidFileAttributes;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        SetLastError(Win32FromErrno(errno));
        return kInvalidFileAttributes;
    }
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= kFileAttributeReparsePoint;
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            attributes |= kFileAttributeDirectory;
        }
    } else if (S_ISDIR(st.st_mode)) {
        attributes |= kFileAttributeDirectory;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode)) {
        attributes |= kFileAttributeReadOnly;
    }
    return attributes == 0 ? kFileAttributeNormal : attributes;
}

bool CreateUniqueFile(const std::string& directory, const std::string& prefix, std::string* path) {
    if (path == nullptr || directory.empty() || prefix.find('/') != std::string::npos ||
        prefix.find('\0') != std::string::npos || directory.find('\0') != std::string::npos) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // A directory another user could write to (or swap) would let that user race us for
    // the name; refuse it rather than hand out a guessable or hijackable path.
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }

    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        unsigned char random[6];
        if (!RandomBytes(random, sizeof(random))) return false;
        std::string candidate = directory;
        candidate += '/';
        candidate += prefix;
        for (unsigned char byte : random) candidate += kNameAlphabet[byte % kNameAlphabetSize];

        Descriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid()) {
            fd.Reset();
            *path = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            SetLastError(Win32FromErrno(errno));
            return false;
        }
    }
    SetLastError(kErrorFileExists);
    return false;
}

}  // namespace gardelin::Platform
