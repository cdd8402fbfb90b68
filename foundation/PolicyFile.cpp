#include "foundation/PolicyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"

namespace gardelin::PolicyFile {
namespace {

constexpr char kLogSource[] = "PolicyFile";

using Platform::Descriptor;

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Logs the failure with the file's path and hands its reason back.
Status Refuse(const std::string& path, const std::string& why, Status status, std::string* reason) {
    std::string text = "Refusing policy file " + path + ": " + why;
    GLOG(Logging::Error, "%s", text.c_str());
    if (reason != nullptr) *reason = std::move(text);
    return status;
}

Status RefuseErrno(const std::string& path, const char* what, int err, std::string* reason) {
    const Platform::ErrorCode code = Platform::SetLastErrorFromErrno(err);
    std::string text =
        "Unable to " + std::string(what) + " policy file " + path + ": " + Platform::FormatMessage(code);
    GLOG(Logging::Error, "%s", text.c_str());
    if (reason != nullptr) *reason = std::move(text);
    return err == ENOENT ? Status::NotFound : Status::InvalidFile;
}

// The file's kind: a link or anything but a regular file is refused before it is opened,
// so that opening it never has a device's or a FIFO's side effects.
Status CheckKind(const std::string& path, mode_t mode, std::string* reason) {
    if (S_ISLNK(mode)) return Refuse(path, "it is a symbolic link", Status::InvalidConfiguration, reason);
    if (!S_ISREG(mode)) return Refuse(path, "it is not a regular file", Status::InvalidType, reason);
    return Status::Success;
}

// The warning for a readable file is given once per file and mode, not at every read.
void WarnReadableByOthers(const std::string& path, const struct stat& info) {
    static std::mutex lock;
    static dev_t lastDevice = 0;
    static ino_t lastInode = 0;
    static mode_t lastMode = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (lastDevice == info.st_dev && lastInode == info.st_ino && lastMode == info.st_mode) return;
        lastDevice = info.st_dev;
        lastInode = info.st_ino;
        lastMode = info.st_mode;
    }
    GLOG(Logging::Warning, "Policy file %s is readable by other users (mode %s); it may hold credentials",
         path.c_str(), Octal(info.st_mode).c_str());
}

}  // namespace

Status Read(const std::string& path, Buffer* out, std::string* reason) {
    if (out == nullptr || path.empty()) {
        if (reason != nullptr) *reason = "No policy file was named";
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return Refuse(path, "it is not a regular file", Status::InvalidType, reason);

    // The directory is held open, and the file is looked up and opened relative to it, so the
    // directory judged is the one the file came from.
    Descriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.Get() < 0) return RefuseErrno(path, "open the directory of", errno, reason);

    struct stat info {};
    if (::fstatat(directoryFd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return RefuseErrno(path, "find", errno, reason);
    }
    Status status = CheckKind(path, info.st_mode, reason);
    if (status != Status::Success) return status;

    Descriptor fileFd(
        ::openat(directoryFd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fileFd.Get() < 0) {
        // A link put in place after the look-up.
        if (errno == ELOOP)
            return Refuse(path, "it is a symbolic link", Status::InvalidConfiguration, reason);
        return RefuseErrno(path, "open", errno, reason);
    }
    // From here on only the opened file counts.
    if (::fstat(fileFd.Get(), &info) != 0) return RefuseErrno(path, "examine", errno, reason);
    status = CheckKind(path, info.st_mode, reason);
    if (status != Status::Success) return status;

    const uid_t self = ::geteuid();
    if (info.st_uid != self) {
        return Refuse(path, "it is owned by another user (uid " + std::to_string(info.st_uid) + ")",
                      Status::InvalidConfiguration, reason);
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Refuse(path, "it is writable by group or others (mode " + Octal(info.st_mode) + ")",
                      Status::InvalidConfiguration, reason);
    }
    struct stat directoryInfo {};
    if (::fstat(directoryFd.Get(), &directoryInfo) != 0) {
        return RefuseErrno(path, "examine the directory of", errno, reason);
    }
    if (directoryInfo.st_uid != 0 && directoryInfo.st_uid != self) {
        return Refuse(path,
                      "it is in a directory owned by another user (" + directory + ", uid " +
                          std::to_string(directoryInfo.st_uid) + ")",
                      Status::InvalidConfiguration, reason);
    }
    if ((directoryInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Refuse(path,
                      "it is in a directory writable by others (" + directory + ", mode " +
                          Octal(directoryInfo.st_mode) + ")",
                      Status::InvalidConfiguration, reason);
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxSize) {
        return Refuse(path, "it is larger than " + std::to_string(kMaxSize) + " bytes", Status::TooBig,
                      reason);
    }
    if ((info.st_mode & S_IROTH) != 0) WarnReadableByOthers(path, info);

    // The bytes come from the descriptor that was judged.
    File file;
    status = file.Attach(fileFd.Release());
    if (status == Status::Success) status = file.ReadAll(out, true, kMaxSize);
    if (status == Status::TooBig) {
        // It grew after the check.
        return Refuse(path, "it is larger than " + std::to_string(kMaxSize) + " bytes", Status::TooBig,
                      reason);
    }
    if (status != Status::Success) {
        const std::string text = "Unable to read policy file " + path + " (" + Status::ToString(status) + ")";
        GLOG(Logging::Error, "%s", text.c_str());
        if (reason != nullptr) *reason = text;
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status Read(const Unicode& path, Buffer* out, std::string* reason) {
    return Read(path.IsEmpty() ? std::string() : path.GetUtf8(true), out, reason);
}

}  // namespace gardelin::PolicyFile
