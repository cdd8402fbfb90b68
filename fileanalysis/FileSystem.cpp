#include "fileanalysis/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/SystemStatus.h"
#include "foundation/Time.h"
#include "platform/Descriptor.h"
#include "platform/FileAttributes.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileSystem";

// The status of a failed attribute query: nothing at the path (the file, or a directory on
// the way to it, is missing) is -72 (ResolvePathFailed); any other refusal is
// -5 (ExternalFailure).
Status QueryFailure(Platform::ErrorCode code) {
    return code == Platform::kErrorFileNotFound || code == Platform::kErrorPathNotFound
               ? Status::ResolvePathFailed
               : Status::ExternalFailure;
}

uint64_t FileTimeOf(const struct statx_timestamp& time) {
    return WinTime::FromUnixTime(time.tv_sec, time.tv_nsec);
}

// Closes a directory stream when the listing ends.
struct DirectoryCloser {
    DIR* stream = nullptr;
    ~DirectoryCloser() {
        if (stream != nullptr) ::closedir(stream);
    }
};

}  // namespace

namespace FileSystem {

Status GetFileDetails(const std::u16string& path, FileDetails* details, const FileDetailsOptions& options) {
    if (path.empty() || details == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    details->path = path;

    std::string native;
    Status status = File::ToNativePath(Unicode(path), &native);
    if (status != Status::Success) return GLOG_FAIL(Status::ExternalFailure);

    const uint32_t attributes = Platform::GetFileAttributes(native);
    if (attributes == Platform::kInvalidFileAttributes) {
        const Platform::ErrorCode code = Platform::GetLastError();
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(QueryFailure(code));
    }
    // The numbers come from the entry itself, never from what a link leads to.
    const uint64_t readTime = WinTime::GetSystemTimeAsFileTime();
    struct statx st {};
    if (::statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(QueryFailure(Platform::Win32FromErrno(err)), err);
    }

    details->attributes = attributes;
    // Size, identity and the two times that tell versions apart, as File::GetVersion reads them.
    const FileVersion version = File::VersionOf(st, readTime);
    details->device = version.device;
    details->inode = version.inode;
    const bool directory = (attributes & Platform::kFileAttributeDirectory) != 0;
    if (directory) {
        details->size = 0;
        if (details->path.back() != u'/') details->path += u'/';
    } else {
        details->size = st.stx_size;
    }
    if (options.times) {
        details->lastWriteTime = version.lastWriteTime;
        details->lastAccessTime = FileTimeOf(st.stx_atime);
        details->creationTime = FileTimeOf((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime);
        details->changeTime = version.changeTime;
    }
    if (!options.hashes && !options.peInfo && !options.importHash) return Status::Success;
    if (directory) return Status::Success;

    // One private copy of a small file serves every digest and parse below.
    MappedView view;
    if (details->size > 0 && details->size < kMapLimit) {
        (void)File::MapReadOnly(Unicode(path), &view, static_cast<uint32_t>(kMapLimit));
    }
    const auto* bytes = static_cast<const uint8_t*>(view.base);

    if (options.hashes) {
        FileHashes& hashes = details->hashes;
        const bool md5 = hashes.md5.empty();
        const bool sha1 = hashes.sha1.empty();
        const bool sha256 = hashes.sha256.empty();
        if (md5 || sha1 || sha256) {
            FileHashes computed;
            status = bytes != nullptr
                         ? Hash::HashBuffer(bytes, view.size, &computed, md5, sha1, sha256)
                         : Hash::HashFile(Unicode(path), &computed, md5, sha1, sha256, 0, options.largeFiles);
            if (status != Status::Success) {
                GLOG_STATUS(status);
            } else {
                if (md5) hashes.md5 = computed.md5;
                if (sha1) hashes.sha1 = computed.sha1;
                if (sha256) hashes.sha256 = computed.sha256;
            }
        }
    }

    int32_t parseOptions = 0;
    if (options.peInfo) {
        parseOptions = PeParseOptions::Full;
    } else if (options.importHash) {
        parseOptions = PeParseOptions::Basic;
    }
    if (parseOptions != 0 && !details->peInfoPresent) {
        PeInfo parsed;
        if (bytes != nullptr) {
            parsed.SetPath(Unicode(path));
            status = PeInfo::ParseBuffer(bytes, view.size, &parsed, parseOptions, false);
        } else {
            status = PeInfo::ParseFile(path, &parsed, parseOptions);
        }
        if (status == Status::Success) {
            // The record may be large (its parse budget's worth): copying it may fail too.
            try {
                details->peInfo = parsed;
                details->peInfoPresent = true;
            } catch (const std::bad_alloc&) {
                GLOG_STATUS(Status::OutOfMemory);
            }
        } else {
            GLOG_STATUS(status);
        }
    }
    if (options.importHash && details->peInfoPresent && !details->peInfo.importHashEntries.empty()) {
        status = PeInfo::ComputeImpHash(details->peInfo.importHashEntries, &details->importHash);
        if (status != Status::Success) GLOG_STATUS(status);
    }
    view.Unmap();
    return Status::Success;
}

Status GetFileDetailsU(const Unicode& path, FileDetails* details, const FileDetailsOptions& options) {
    const Status status = GetFileDetails(path.Wide(true), details, options);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status ListDirectory(const Unicode& directory, std::vector<Unicode>* entries, bool filesOnly) {
    if (directory.IsEmpty() || entries == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string base;
    if (File::ToNativePath(directory, &base) != Status::Success) return GLOG_FAIL(Status::InvalidParameter);
    if (!base.empty() && base.back() == '/') base.pop_back();

    // The directory itself is not followed when it is a link, nor is any entry.
    Platform::Descriptor fd(
        ::open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::InvalidFile, errno);
    DirectoryCloser closer;
    closer.stream = ::fdopendir(fd.Get());
    if (closer.stream == nullptr) return GLOG_FAIL_ERRNO(Status::InvalidFile, errno);
    fd.Release();  // closedir closes it

    std::vector<Unicode> listed;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(closer.stream);
        if (entry == nullptr) {
            if (errno != 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (filesOnly) {
            unsigned char kind = entry->d_type;
            if (kind == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(closer.stream), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            if (kind == DT_DIR || kind == DT_LNK) continue;
        }
        listed.emplace_back(base + "/" + name);
    }
    entries->insert(entries->end(), listed.begin(), listed.end());
    return Status::Success;
}

}  // namespace FileSystem
}  // namespace gardelin
