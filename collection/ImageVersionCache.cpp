#include "collection/ImageVersionCache.h"

#include <sys/stat.h>

#include <exception>
#include <new>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "platform/ServedFiles.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ImageVersionCache";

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

bool ServedPath(const std::u16string& path) {
    std::string name;
    return Strings::WideToFileName(path, &name) != Status::Success || Platform::PathServedByUser(name);
}

ImageVersionCache::ImageVersionCache(size_t capacity) : cache_(capacity, kLogSource) {}

ImageVersionCache::Look ImageVersionCache::LookAt(const std::u16string& path) {
    Look look;
    if (ServedPath(path)) return look;
    look.read = File::GetWideVersion(path, &look.version) == Status::Success;
    return look;
}

SharedHandle<ModuleFile> ImageVersionCache::Get(const std::u16string& path) {
    return Get(path, LookAt(path));
}

SharedHandle<ModuleFile> ImageVersionCache::Get(const std::u16string& path, const Look& look) {
    // Only a regular file's version is kept (not a link, a directory or a file that is gone).
    // The path is taken as the hashing opens it: no link is followed.
    const bool known = look.read && S_ISREG(look.version.mode);
    const FileVersion& version = look.version;
    const FileAnalyser analyser = InstalledFileAnalyser();

    SharedHandle<Entry> cached;
    if (known && version.settled && cache_.Get(path, &cached) == Status::Success && !cached.IsEmpty() &&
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
    if (file.IsEmpty() || (!look.read && ServedPath(path))) return file;
    (void)file->ComputeHashes();  // a failure is logged there; the other facts still count
    (void)AnalyseModuleFile(file.Get());
    if (!known || !version.settled || !HasAllHashes(*file) || InstalledFileAnalyser() != analyser) return file;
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
