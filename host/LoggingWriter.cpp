#include "host/LoggingWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "foundation/Directory.h"
#include "foundation/Logging.h"
#include "platform/DirectoryCheck.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "LoggingWriter";

// Joins a name onto a directory with one separator.
Unicode JoinPath(const Unicode& directory, const Unicode& name) {
    std::string joined = directory.GetUtf8(true);
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined += name.GetUtf8(true);
    return Unicode(joined);
}

// The bytes of a path as the system takes them (exact, for names listed from disk).
std::string NativeOf(const Unicode& path) {
    std::string native;
    if (File::ToNativePath(path, &native) != Status::Success) native.clear();
    return native;
}

// The part of a path after its last separator.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Unicode LoggingWriter::FileName(const Unicode& prefix, uint32_t index) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "-%06u.log", static_cast<unsigned>(index % kIndexLimit));
    return Unicode(prefix.GetUtf8(true) + digits);
}

Unicode LoggingWriter::PathOfIndex(uint32_t index) const {
    return JoinPath(directory_, FileName(prefix_, index));
}

Status LoggingWriter::Open(const Unicode& directory, const Unicode& prefix, uint64_t sizeLimit,
                           uint32_t keep) {
    if (sizeLimit == 0 || keep == 0 || prefix.IsEmpty() || directory.IsEmpty())
        return GLOG_FAIL(Status::InvalidParameter);
    Reset();
    directory_ = directory;
    prefix_ = prefix;
    sizeLimit_ = sizeLimit;
    keep_ = keep;

    const std::string native = NativeOf(directory_);
    Status status = native.empty() ? Status(Status::InvalidParameter) : SecureDirectory(native);

    if (status == Status::Success) {
        // The prefix is the agent's own word; the unescaped "." before "log" matches any
        // character, as it always has.
        const std::string pattern = "^" + prefix_.GetUtf8(true) + "-([0-9]{6}).log$";
        status = pattern_.Compile(pattern.c_str(), Regex::kCaseless);
    }

    std::vector<LogFileEntry> files;
    if (status == Status::Success) status = ListLogFiles(&files);
    if (status == Status::Success) {
        if (files.empty()) {
            index_ = 0;
            currentPath_ = PathOfIndex(0);
        } else {
            currentPath_ = files.back().path;
            status = IndexFromPath(currentPath_, &index_);
        }
    }
    if (status == Status::Success) status = OpenCurrentFile();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        Reset();
        return status;
    }
    ready_ = true;
    return Status::Success;
}

Status LoggingWriter::IndexFromPath(const Unicode& path, uint32_t* index) const {
    const std::string name = FileNameOf(NativeOf(path));
    std::vector<std::string> groups;
    const Status match = pattern_.MatchSubstrings(name.data(), name.size(), 2, &groups);
    if (match != Status::Success || groups.size() < 2) {
        GLOG(Logging::Error, "%s is not in valid format.", path.GetUtf8(true).c_str());
        return Status::NotFound;
    }
    const std::string& digits = groups[1];
    if (digits.size() != 6) return Status::InvalidValue;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Status::InvalidValue;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    *index = value;
    return Status::Success;
}

Status LoggingWriter::OpenCurrentFile() {
    const std::string native = NativeOf(currentPath_);
    if (native.empty()) return Status::InvalidParameter;
    struct stat info {};
    if (::lstat(native.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return GLOG_FAIL(Status::InvalidFile);
    // Opened for appending, or created owner-only. The open never follows a link that
    // appeared in between, nor waits on anything but a regular file.
    const int fd =
        ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(err == ELOOP ? Status::InvalidFile : Status::IoError, err);
    }
    File file;
    (void)file.Attach(fd);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return GLOG_FAIL(Status::InvalidFile);
    // A file someone else put here (or linked here) would receive every record, and its
    // owner could read them: only the agent's own file is written.
    if (info.st_uid != ::geteuid()) {
        GLOG(Logging::Error, "Refusing log file %s: it is owned by another user (uid %u)", native.c_str(),
             static_cast<unsigned>(info.st_uid));
        return Status::NotPermitted;
    }
    if (info.st_nlink != 1) {
        GLOG(Logging::Error, "Refusing log file %s: it has %u names", native.c_str(),
             static_cast<unsigned>(info.st_nlink));
        return Status::NotPermitted;
    }
    // A file left readable by others (an older build, a copy) is closed to them from now on.
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(Status::SetPermissionsFailed, err);
    }
    bytes_ = static_cast<uint64_t>(info.st_size);
    file_ = std::move(file);
    return Status::Success;
}

Status LoggingWriter::SecureDirectory(const std::string& native) {
    // The directory and every level above it must be the agent's alone; the refusal is
    // logged by the check's reporter with the directory's name. A missing directory is
    // created (0700).
    const Platform::Errno err = Platform::CheckSecureDirectory(native, true);
    if (err == 0) return Status::Success;
    if (err == ENOTDIR || err == ELOOP) return GLOG_FAIL(Status::NotDirectory);
    if (err == EPERM || err == EACCES) return GLOG_FAIL(Status::NotPermitted);
    return GLOG_FAIL_ERRNO(Status::IoError, err);
}

bool LoggingWriter::GiveWay(size_t length) {
    const std::string native = directory_.GetUtf8(true);
    auto room = [&](bool* enough) {
        struct statvfs facts {};
        if (::statvfs(native.c_str(), &facts) != 0) return false;
        const uint64_t total = static_cast<uint64_t>(facts.f_blocks) * facts.f_frsize;
        const uint64_t available = static_cast<uint64_t>(facts.f_bavail) * facts.f_frsize;
        const uint64_t reserve = std::min<uint64_t>(kFreeSpaceReserve, total / 8);
        *enough = available >= reserve && available - reserve >= length;
        return true;
    };
    bool enough = true;
    // Free space that cannot be read is no reason to stop logging.
    if (!room(&enough) || enough) return true;
    std::vector<LogFileEntry> files;
    if (ListLogFiles(&files) != Status::Success) return false;
    const std::string current = currentPath_.GetUtf8(true);
    for (const LogFileEntry& entry : files) {
        if (entry.path.GetUtf8(true) == current) continue;
        (void)File::Delete(entry.path);
        if (!room(&enough) || enough) return true;
    }
    return false;
}

Status LoggingWriter::Write(std::string_view text) {
    if (!ready_) return Status::InvalidState;
    if (!GiveWay(text.size())) return Status::WriteFailed;
    if (!file_.IsOpen()) {
        const Status status = OpenCurrentFile();
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    size_t written = 0;
    Status status = Status::Success;
    while (written < text.size()) {
        // File::Write takes at most INT32_MAX bytes a call.
        const size_t chunk = std::min<size_t>(text.size() - written, 0x40000000);
        const int32_t result = file_.Write(text.data() + written, chunk, true);
        if (result > 0) written += static_cast<size_t>(result);
        if (result != static_cast<int32_t>(chunk)) {
            status = Status::IoError;
            break;
        }
    }
    bytes_ += written;
    if (status != Status::Success) return GLOG_FAIL(status);
    if (bytes_ >= sizeLimit_) return Rotate();
    return Status::Success;
}

Status LoggingWriter::Rotate() {
    if (!ready_) return Status::InvalidState;
    file_.Close();
    bytes_ = 0;
    index_ = (index_ + 1) % kIndexLimit;
    currentPath_ = PathOfIndex(index_);
    return Prune();
}

Status LoggingWriter::Prune() {
    std::vector<LogFileEntry> files;
    const Status status = ListLogFiles(&files);
    if (status != Status::Success) return GLOG_FAIL(status);
    for (size_t i = 0; files.size() - i > keep_; ++i) {
        // A file that cannot be deleted stays; it is tried again at the next rotation.
        (void)File::Delete(files[i].path);
    }
    return Status::Success;
}

Status LoggingWriter::ListLogFiles(std::vector<LogFileEntry>* out) const {
    if (!pattern_.IsCompiled() || out == nullptr) return Status::UnexpectedFailure;
    if (directory_.IsEmpty()) return Status::InvalidParameter;
    std::vector<Unicode> paths;
    Status status = Dir::List(directory_, &paths, true);
    if (status != Status::Success) return status;

    std::vector<LogFileEntry> entries;
    for (const Unicode& path : paths) {
        const std::string name = FileNameOf(NativeOf(path));
        int vector[6] = {};
        size_t count = 0;
        status = pattern_.Exec(name.data(), name.size(), 2, vector, 6, &count);
        if (status == Status::NotFound) continue;
        if (status != Status::Success) return status;
        // The file's own time (a link is never listed, nor followed here); whole seconds
        // would order files rotated within one second at random and prune the newest.
        struct stat info {};
        const std::string native = NativeOf(path);
        if (native.empty() || ::lstat(native.c_str(), &info) != 0) {
            const int err = native.empty() ? EINVAL : errno;
            return GLOG_FAIL_ERRNO(Status::InvalidFile, err);
        }
        entries.push_back(LogFileEntry{path, static_cast<int64_t>(info.st_mtim.tv_sec),
                                       static_cast<int64_t>(info.st_mtim.tv_nsec)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
        if (a.modificationTime != b.modificationTime) return a.modificationTime < b.modificationTime;
        return a.modificationNanoseconds < b.modificationNanoseconds;
    });
    *out = std::move(entries);
    return Status::Success;
}

void LoggingWriter::Reset() {
    file_.Close();
    directory_.Clear();
    prefix_.Clear();
    currentPath_.Clear();
    sizeLimit_ = 0;
    bytes_ = 0;
    keep_ = 0;
    index_ = 0;
    ready_ = false;
    pattern_.Reset();
}

}  // namespace gardelin
