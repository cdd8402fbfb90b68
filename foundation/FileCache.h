// FileCache: the bytes of files the agent has just read whole, kept for a few seconds and
// keyed by path (log source "FileCache").
//
// File analysis adds a file's bytes after reading it; file scoring removes the path when it
// is done with the file. A thread named "File Cache" expires every entry more than three
// seconds after it was added (a pass about once a second, on the monotonic tick count of
// platform/Clock.h, which tests replace). At most 20 entries are held (the least recently
// used goes first); a buffer of up to 10 MiB is accepted. Keys are the paths with A-Z
// lower-cased, so two spellings that differ only in case share one entry.
//
// One process-wide cache is made at static construction: the host starts it early in
// start-up (FileCache::Start) and stops it late in shutdown (FileCache::Stop, which also
// empties it). Additions while stopped are refused with -4 (InvalidState); removals work in
// any state. When the expiry thread cannot be started, Start reports the failure and the cache
// stays stopped (an unexpired cache would hold up to 200 MiB until evicted).
//
// Threads: callers add and remove from any thread. The state lock serialises start, stop
// and insertion; it is taken before the cache's own lock, never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/ConditionVariable.h"
#include "foundation/LruCache.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct FileCacheEntry {
    uint64_t insertionTick = 0;    // TickCount64 (ms) when the entry was made
    int64_t modificationTime = 0;  // seconds since 1970
    SharedHandle<Buffer> buffer;
};

class FileCache : public LruCache<std::u16string, FileCacheEntry> {
public:
    static constexpr size_t kCapacity = 20;
    static constexpr size_t kMaxBufferSize = 0xA00000;
    static constexpr uint64_t kExpiryMilliseconds = 3000;
    static constexpr uint32_t kPassIntervalMilliseconds = 1000;

    FileCache();
    // Stops the thread; the cache statistics are logged as the cache goes.
    ~FileCache() override;

    // The process-wide cache.
    static FileCache& Instance();

    // Logs "Starting file cache" (info) and starts the process-wide cache: 0, or the
    // status of the failed thread start.
    static Status Start();
    // Logs "Stopping file cache" (info) and stops the process-wide cache.
    static void Stop();
    // Caches the bytes of a file the caller has read, in the process-wide cache. A
    // modification time of 0 means unknown: it is then read from the file. -4 (InvalidState)
    // while stopped, -15 (NotPermitted) for an excluded path, the failure of reading the time
    // or of Insert.
    static Status AddFile(const Unicode& path, const SharedHandle<Buffer>& buffer,
                          int64_t modificationTime = 0);
    // Forgets the path in the process-wide cache.
    static void Remove(const Unicode& path);

    // The same on this cache.
    Status Add(const Unicode& path, const SharedHandle<Buffer>& buffer, int64_t modificationTime);
    void RemoveKey(const Unicode& path);

    // Under the state lock: -4 (InvalidState) not running ("File cache is not running"),
    // -2 (InvalidParameter) no entry or no buffer ("File cache cannot accept NULL buffer"),
    // -10 (TooBig) a buffer over 10 MiB ("File cache file too big %s"); each logged at warning
    // level. 0 once cached.
    Status Insert(const Unicode& path, const SharedHandle<FileCacheEntry>& entry);

    // Starts the expiry thread when not running (a second start does nothing): 0, or the
    // thread's start failure (the cache then stays stopped).
    Status StartThread();
    // Stops and joins the expiry thread when running, then empties the cache (counters
    // included); the thread can be started again.
    void StopThread();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

    // One expiry pass: every entry added more than 3,000 ms before now is removed.
    void ExpireOld();

    // The key of a path: its UTF-16 form with A-Z lower-cased.
    static std::u16string KeyOf(const Unicode& path);

private:
    static uint32_t ThreadMain(void* argument);

    CriticalSectionMutex stateLock_;
    Thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    Signal wake_;  // set by StopThread to end the wait between passes at once
};

}  // namespace gardelin
