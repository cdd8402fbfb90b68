// VerdictCache: the paths of files already judged benign (or covered by an exception
// list), so that a process start or a document open from such a file is allowed without
// scoring it again.
//
// Keys are the paths as given (UTF-16), case and all: Linux paths are case-sensitive, so a
// benign /x/A says nothing of /x/a. Every entry also carries the version of the file that was
// judged (FileVersion: device, inode, size, modification and change time): a lookup reads the
// file's version again and a hit whose version differs (the file was replaced or rewritten
// without a report reaching us) counts as a miss and drops the entry. A file that cannot be
// examined is a miss. A verdict on a version that had not settled when it was read (a file
// still being written) is not kept: a later write in the same clock tick would leave the
// version unchanged under bytes nobody judged.
//
// At most 65,536 entries; a full cache forgets its least recently used one. The counts of
// hits and misses are logged when the cache is destroyed.
//
// Threads: every operation holds the cache's own lock (LruCache); any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/File.h"
#include "foundation/LruCache.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

class VerdictCache {
public:
    static constexpr size_t kCapacity = 65536;
    // The only verdict stored.
    static constexpr uint8_t kBenign = 1;

    explicit VerdictCache(size_t capacity = kCapacity);
    VerdictCache(const VerdictCache&) = delete;
    VerdictCache& operator=(const VerdictCache&) = delete;

    // Remembers the verdict of the file at the path with the version given (read before its
    // bytes were read for scoring, see FileScoreEvent::GetFileVersion); an unsettled version
    // is not stored (0 all the same). -3 (InvalidInput) for an empty path; -6 (OutOfMemory)
    // out of memory.
    Status Insert(const Unicode& path, uint8_t verdict, const FileVersion& version);
    // The same with the version read now; its failure is returned and nothing is stored.
    Status Insert(const Unicode& path, uint8_t verdict);

    // The stored verdict when the path is held and the file's version is still the one
    // stored; 0 otherwise (-3 (InvalidInput) logged for an empty path, -7 (NotFound) at trace
    // level for a miss).
    uint8_t Lookup(const Unicode& path);
    // The same for a file already open (the very file a question is about): its version,
    // not that of whatever the path names now, must be the one stored.
    uint8_t Lookup(const Unicode& path, const FileVersion& version);

    // Forgets the path. -3 (InvalidInput) for an empty path.
    Status Remove(const Unicode& path);

    // Forgets everything (counters zeroed).
    void Clear();

    size_t Size() const { return cache_.Size(); }
    uint64_t Hits() const { return cache_.Hits(); }
    uint64_t Misses() const { return cache_.Misses(); }

private:
    // `known`: the version of the file as open; null reads the path's now.
    uint8_t Lookup(const Unicode& path, const FileVersion* known);

    struct Entry {
        uint8_t verdict = 0;
        FileVersion version;
    };

    LruCache<std::u16string, Entry> cache_;
};

}  // namespace gardelin
