#include "collection/ImageVersionCache.h"

#include <sys/stat.h>

#include <exception>
#include <new>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ImageVersionCache";

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// The version of the regular file at path, and whether it has settled: its last change at
// least kSettledSeconds before now. False for anything else (no such file, a link, a
// directory), which is then never cached. The path is taken as the hashing opens it: no link
// is followed.
bool ReadVersion(const std::u16string& path, ImageVersionCache::Version* version, bool* settled) {
    std::string native;
    if (File::ToNativePath(Unicode(path), &native) != Status::Success) return false;
    const int64_t now = Platform::WallNowNs();
    struct stat facts {};
    if (::lstat(native.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
    version->device = static_cast<uint64_t>(facts.st_dev);
    version->inode = static_cast<uint64_t>(facts.st_ino);
    version->size = static_cast<int64_t>(facts.st_size);
    version->modifiedSeconds = static_cast<int64_t>(facts.st_mtim.tv_sec);
    version->modifiedNanoseconds = static_cast<int64_t>(facts.st_mtim.tv_nsec);
    version->changedSeconds = static_cast<int64_t>(facts.st_ctim.tv_sec);
    version->changedNanoseconds = static_cast<int64_t>(facts.st_ctim.tv_nsec);
    const int64_t changed = version->changedSeconds * kNanosecondsPerSecond + version->changedNanoseconds;
    *settled = now - changed >= ImageVersionCache::kSettledSeconds * kNanosecondsPerSecond;
    return true;
}

bool HasAllHashes(const ModuleFile& file) {
    return !file.hashes.md5.empty() && !file.hashes.sha1.empty() && !file.hashes.sha256.empty();
}

// The analysis's answer depends on the file's bytes alone when it found no PE image.
bool AnalysisIsContentOnly(const ModuleFile& file) {
    return file.loadStatus == Status::InvalidFile;
}

SharedHandle<ModuleFile> NewRecord(const std::u16string& path) {
    auto file = MakeShared<ModuleFile>();
    if (file.IsEmpty()) return file;
    try {
        file->path = path;
    } catch (const std::bad_alloc&) {
        return SharedHandle<ModuleFile>();
    }
    return file;
}

}  // namespace

ImageVersionCache::ImageVersionCache(size_t capacity) : cache_(capacity, kLogSource) {}

SharedHandle<ModuleFile> ImageVersionCache::Get(const std::u16string& path) {
    Version version;
    bool settled = false;
    const bool known = ReadVersion(path, &version, &settled);
    const FileAnalyser analyser = InstalledFileAnalyser();

    SharedHandle<Entry> cached;
    if (known && settled && cache_.Get(path, &cached) == Status::Success && !cached.IsEmpty() &&
        cached->version == version && cached->analyser == analyser && !cached->file.IsEmpty()) {
        if (AnalysisIsContentOnly(*cached->file)) return cached->file;
        // A PE image: the same bytes, but its signature is checked against the trust of now.
        SharedHandle<ModuleFile> file = NewRecord(path);
        if (file.IsEmpty()) return file;
        try {
            file->hashes = cached->file->hashes;
        } catch (const std::bad_alloc&) {
            return SharedHandle<ModuleFile>();
        }
        (void)AnalyseModuleFile(file.Get());  // a failure is logged there
        return file;
    }

    SharedHandle<ModuleFile> file = NewRecord(path);
    if (file.IsEmpty()) return file;
    (void)file->ComputeHashes();  // a failure is logged there; the other facts still count
    (void)AnalyseModuleFile(file.Get());
    if (!known || !settled || !HasAllHashes(*file) || InstalledFileAnalyser() != analyser) return file;
    auto entry = MakeShared<Entry>();
    if (entry.IsEmpty()) return file;
    entry->version = version;
    entry->analyser = analyser;
    entry->file = file;
    (void)cache_.Put(path, entry);  // a failure is logged by the cache; the facts are used anyway
    return file;
}

void ImageVersionCache::Clear() {
    cache_.Clear();
}

}  // namespace gardelin
