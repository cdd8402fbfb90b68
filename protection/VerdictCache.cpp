// The verdict cache: benign paths bound to the identity of the file that was judged.
#include "protection/VerdictCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fileanalysis/FileSystem.h"
#include "foundation/File.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileScore";
}  // namespace

Status FileIdentity::Read(const Unicode& path, FileIdentity* out) {
    if (out == nullptr || path.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    FileDetails details;
    FileDetailsOptions options;
    options.times = true;
    const Status status = FileSystem::GetFileDetailsU(path, &details, options);
    if (status != Status::Success) return GLOG_FAIL(status);
    out->device = details.device;
    out->inode = details.inode;
    out->size = details.size;
    out->changeTime = details.changeTime;
    return Status::Success;
}

Status FileIdentity::Of(int file, FileIdentity* out) {
    struct statx facts {};
    if (out == nullptr || file < 0 ||
        ::statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &facts) != 0) {
        return GLOG_FAIL_ERRNO(Status::OpenFileFailed, file < 0 ? EBADF : errno);
    }
    const FileVersion version = File::VersionOf(facts);
    out->device = version.device;
    out->inode = version.inode;
    out->size = version.size;
    out->changeTime = version.changeTime;
    return Status::Success;
}

VerdictCache::VerdictCache(size_t capacity) : cache_(capacity, kLogSource) {}

Status VerdictCache::Insert(const Unicode& path, uint8_t verdict, const FileIdentity& identity) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidInput);
    auto entry = MakeShared<Entry>();
    if (entry.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    entry->verdict = verdict;
    entry->identity = identity;
    return cache_.Put(path.GetWide(true), entry);
}

Status VerdictCache::Insert(const Unicode& path, uint8_t verdict) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidInput);
    FileIdentity identity;
    const Status status = FileIdentity::Read(path, &identity);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Insert(path, verdict, identity);
}

uint8_t VerdictCache::Lookup(const Unicode& path) {
    return Lookup(path, nullptr);
}

uint8_t VerdictCache::Lookup(const Unicode& path, const FileIdentity& identity) {
    return Lookup(path, &identity);
}

uint8_t VerdictCache::Lookup(const Unicode& path, const FileIdentity* known) {
    if (path.IsEmpty()) {
        GLOG_STATUS(Status::InvalidInput);
        return 0;
    }
    const std::u16string key = path.GetWide(true);
    SharedHandle<Entry> entry;
    if (cache_.Get(key, &entry) != Status::Success || entry.IsEmpty()) {
        GLOG_STATUS(Status::NotFound);
        return 0;
    }
    // A verdict speaks only for the version of the file that was judged.
    FileIdentity now;
    if (known != nullptr) {
        now = *known;
    } else if (FileIdentity::Read(path, &now) != Status::Success) {
        cache_.Remove(key);
        GLOG_STATUS(Status::NotFound);
        return 0;
    }
    if (!(now == entry->identity)) {
        cache_.Remove(key);
        GLOG_STATUS(Status::NotFound);
        return 0;
    }
    return entry->verdict;
}

Status VerdictCache::Remove(const Unicode& path) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidInput);
    cache_.Remove(path.GetWide(true));
    return Status::Success;
}

void VerdictCache::Clear() { cache_.Clear(); }

}  // namespace gardelin
