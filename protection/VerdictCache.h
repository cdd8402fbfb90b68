// VerdictCache: the paths of files already judged benign (or covered by an exception
// list), so that a process start or a document open from such a file is allowed without
// scoring it again.
//
// Keys are the paths as given (UTF-16), case and all: Linux paths are case-sensitive, so a
// benign /x/A says nothing of /x/a. Every entry also carries the file's identity when it was
// judged (device, inode, size and change time): a lookup reads the file's identity again and
// a hit whose identity differs (the file was replaced or rewritten without a report reaching
// us) counts as a miss and drops the entry. A file that cannot be examined is a miss.
//
// At most 65,536 entries; a full cache forgets its least recently used one. The counts of
// hits and misses are logged when the cache is destroyed.
//
// Threads: every operation holds the cache's own lock (LruCache); any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/LruCache.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// What identifies one version of a file on disk.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    // The change time (a Windows file time, as FileSystem gives it).
    uint64_t changeTime = 0;

    bool operator==(const FileIdentity&) const = default;

    // The identity of the file at the path now: the file system's query status on failure
    // (-2 empty path).
    static Status Read(const Unicode& path, FileIdentity* out);
    // The identity of an open file: -79 when it cannot be examined.
    static Status Of(int file, FileIdentity* out);
};

class VerdictCache {
public:
    static constexpr size_t kCapacity = 65536;
    // The only verdict stored.
    static constexpr uint8_t kBenign = 1;

    explicit VerdictCache(size_t capacity = kCapacity);
    VerdictCache(const VerdictCache&) = delete;
    VerdictCache& operator=(const VerdictCache&) = delete;

    // Remembers the verdict of the file at the path with the identity given (read before its
    // bytes were read for scoring, see FileScoreEvent::GetFileIdentity). -3 for an empty
    // path; -6 out of memory.
    Status Insert(const Unicode& path, uint8_t verdict, const FileIdentity& identity);
    // The same with the identity read now; its failure is returned and nothing is stored.
    Status Insert(const Unicode& path, uint8_t verdict);

    // The stored verdict when the path is held and the file's identity is still the one
    // stored; 0 otherwise (-3 logged for an empty path, -7 at trace level for a miss).
    uint8_t Lookup(const Unicode& path);
    // The same for a file already open (the very file a question is about): its identity,
    // not that of whatever the path names now, must be the one stored.
    uint8_t Lookup(const Unicode& path, const FileIdentity& identity);

    // Forgets the path. -3 for an empty path.
    Status Remove(const Unicode& path);

    // Forgets everything (counters zeroed).
    void Clear();

    size_t Size() const { return cache_.Size(); }
    uint64_t Hits() const { return cache_.Hits(); }
    uint64_t Misses() const { return cache_.Misses(); }

private:
    // `known`: the identity of the file as open; null reads the path's now.
    uint8_t Lookup(const Unicode& path, const FileIdentity* known);

    struct Entry {
        uint8_t verdict = 0;
        FileIdentity identity;
    };

    LruCache<std::u16string, Entry> cache_;
};

}  // namespace gardelin
