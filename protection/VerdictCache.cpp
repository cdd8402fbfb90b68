// The verdict cache: benign paths bound to the version of the file that was judged.
#include "protection/VerdictCache.h"

#include "foundation/File.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileScore";
}  // namespace

VerdictCache::VerdictCache(size_t capacity) : cache_(capacity, kLogSource) {}

Status VerdictCache::Insert(const Unicode& path, uint8_t verdict, const FileVersion& version) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidInput);
    // The bytes judged may not be all the bytes this version stands for.
    if (!version.settled) return Status::Success;
    auto entry = MakeShared<Entry>();
    if (entry.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    entry->verdict = verdict;
    entry->version = version;
    return cache_.Put(path.GetWide(true), entry);
}

Status VerdictCache::Insert(const Unicode& path, uint8_t verdict) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidInput);
    FileVersion version;
    const Status status = File::GetVersion(path, &version);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Insert(path, verdict, version);
}

uint8_t VerdictCache::Lookup(const Unicode& path) {
    return Lookup(path, nullptr);
}

uint8_t VerdictCache::Lookup(const Unicode& path, const FileVersion& version) {
    return Lookup(path, &version);
}

uint8_t VerdictCache::Lookup(const Unicode& path, const FileVersion* known) {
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
    FileVersion now;
    if (known != nullptr) {
        now = *known;
    } else if (File::GetVersion(path, &now) != Status::Success) {
        cache_.Remove(key);
        GLOG_STATUS(Status::NotFound);
        return 0;
    }
    if (!(now == entry->version)) {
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
