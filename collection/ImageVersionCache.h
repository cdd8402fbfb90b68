// ImageVersionCache: the analysed facts of program images (MD5, SHA-1, SHA-256, and what the
// file analysis says of the file), kept for as long as the file at the path stays the very
// version they were computed from. An exec storm runs the same few programs over and over;
// reading each of them whole for every start would cost more than everything else the
// agent does for the start.
//
// A version is what identifies a file's content without reading it (File::GetVersion: device,
// inode, size, modification and change time). Two rules keep a cached answer true:
// - facts are kept only for a file whose version had settled when it was read (FileVersion:
//   its change time at least FileVersion::kSettledSeconds behind): file times move in clock
//   ticks, so a write in the same tick as an earlier one (a file still being written) could
//   otherwise leave the version unchanged under other content;
// - only what depends on the bytes alone is reused: the hashes, and the file analysis's
//   answer that the file is no PE image. A PE image's analysis (import hash, signature
//   check against the trust stores of the moment) is run again each time, on a new record
//   that takes the cached hashes. Facts computed under another file analyser (none
//   installed yet, say) are never reused either.
// Files whose version cannot be read, or whose hashes could not all be computed, are
// analysed every time and never kept.
//
// Threads: any number; the LRU holds its own lock, and a record handed out is never changed
// afterwards (FileFactsProvider.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/File.h"
#include "foundation/FileFactsProvider.h"
#include "foundation/LruCache.h"
#include "foundation/SharedHandle.h"

namespace gardelin {

class ImageVersionCache {
public:
    static constexpr size_t kCapacity = 1024;

    explicit ImageVersionCache(size_t capacity = kCapacity);
    ImageVersionCache(const ImageVersionCache&) = delete;
    ImageVersionCache& operator=(const ImageVersionCache&) = delete;

    // The facts of the file at path: hashed (ModuleFile::ComputeHashes) and analysed
    // (AnalyseModuleFile) now, or taken from the cache under the rules above. Empty only
    // when memory runs out. Failures are logged where they happen, as for a new record.
    SharedHandle<ModuleFile> Get(const std::u16string& path);

    // One look at the file at a path (no link followed): its version when it could be read.
    // A caller that needs the file's mode too looks once and hands the look to Get.
    // A path a user's server answers for (ServedPath) is never looked at: its look is
    // unread, and Get gives a record without facts.
    struct Look {
        bool read = false;
        FileVersion version;
    };
    static Look LookAt(const std::u16string& path);
    // Get with the version of that look instead of a new one.
    SharedHandle<ModuleFile> Get(const std::u16string& path, const Look& look);
    void Clear();

private:
    struct Entry {
        FileVersion version;
        FileAnalyser analyser = nullptr;
        SharedHandle<ModuleFile> file;
    };

    LruCache<std::u16string, Entry> cache_;
};

// Whether the file at `path` must not be reached by name from the events' threads: a
// filesystem a user's server answers for lies on the way (Platform::PathServedByUser), where a
// stat, an open or a read may wait on that server without end. Such a file's facts are left
// out; a path that is no file name of this system counts alike.
bool ServedPath(const std::u16string& path);

}  // namespace gardelin
