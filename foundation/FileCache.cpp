#include "foundation/FileCache.h"

#include <new>
#include <vector>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "platform/Clock.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "FileCache";

std::string KeyForLog(const std::u16string& key) {
    return Unicode(key).GetUtf8(true);
}

}  // namespace

FileCache::FileCache() : LruCache(kCapacity, kLogSource), thread_("File Cache") {}

FileCache::~FileCache() {
    StopThread();
}

FileCache& FileCache::Instance() {
    static FileCache cache;
    return cache;
}

Status FileCache::Start() {
    GLOG(Logging::Info, "Starting file cache");
    return Instance().StartThread();
}

void FileCache::Stop() {
    GLOG(Logging::Info, "Stopping file cache");
    Instance().StopThread();
}

Status FileCache::AddFile(const Unicode& path, const SharedHandle<Buffer>& buffer, int64_t modificationTime) {
    return Instance().Add(path, buffer, modificationTime);
}

void FileCache::Remove(const Unicode& path) {
    Instance().RemoveKey(path);
}

std::u16string FileCache::KeyOf(const Unicode& path) {
    std::u16string lower;
    (void)Utils::ToLowerWide(path.GetWide(true), &lower);
    return lower;
}

Status FileCache::Add(const Unicode& path, const SharedHandle<Buffer>& buffer, int64_t modificationTime) {
    // A first filter without the lock; Insert tests again under it.
    if (!IsRunning()) return GLOG_FAIL(Status::InvalidState);
    if (File::IsExcludedPath(path)) return GLOG_FAIL(Status::NotPermitted);
    if (modificationTime == 0) {
        FileStat stat;
        const Status status = File::GetStat(path, &stat);
        if (status != Status::Success) return GLOG_FAIL(status);
        modificationTime = stat.modificationTime;
    }
    SharedHandle<FileCacheEntry> entry(new (std::nothrow)
                                           FileCacheEntry{Platform::TickCount64(), modificationTime, buffer});
    if (entry.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = Insert(path, entry);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void FileCache::RemoveKey(const Unicode& path) {
    LruCache::Remove(KeyOf(path));
}

Status FileCache::Insert(const Unicode& path, const SharedHandle<FileCacheEntry>& entry) {
    MutexGuard guard(stateLock_);
    if (!IsRunning()) {
        GLOG(Logging::Warning, "File cache is not running");
        return GLOG_FAIL(Status::InvalidState);
    }
    if (entry.IsEmpty() || entry->buffer.IsEmpty()) {
        GLOG(Logging::Warning, "File cache cannot accept NULL buffer");
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (entry->buffer->Size() > kMaxBufferSize) {
        GLOG(Logging::Warning, "File cache file too big %s", path.GetUtf8(true).c_str());
        return GLOG_FAIL(Status::TooBig);
    }
    return Put(KeyOf(path), entry);  // an evicted entry is simply released
}

Status FileCache::StartThread() {
    MutexGuard guard(stateLock_);
    if (IsRunning()) return Status::Success;
    stop_.store(false, std::memory_order_release);
    wake_.Reset();
    const Status status = thread_.Start(ThreadMain, this);
    if (status != Status::Success) {
        // Without its expiry thread the cache would keep what it holds until evicted:
        // report the failure and stay stopped.
        (void)thread_.Reset();  // the start failure is the status
        return GLOG_FAIL(status);
    }
    running_.store(true, std::memory_order_release);
    return Status::Success;
}

void FileCache::StopThread() {
    MutexGuard guard(stateLock_);
    if (IsRunning()) {
        stop_.store(true, std::memory_order_release);
        wake_.Set();
        (void)thread_.Join();  // Join logs its own failure
        (void)thread_.Reset();
        wake_.Reset();
        running_.store(false, std::memory_order_release);
    }
    Clear();
}

uint32_t FileCache::ThreadMain(void* argument) {
    FileCache* cache = static_cast<FileCache*>(argument);
    while (!cache->stop_.load(std::memory_order_acquire)) {
        // Waits a second between passes; a stop ends the wait at once.
        cache->wake_.Wait(kPassIntervalMilliseconds);
        if (cache->stop_.load(std::memory_order_acquire)) break;
        cache->ExpireOld();
    }
    return 0;
}

void FileCache::ExpireOld() {
    const uint64_t now = Platform::TickCount64();
    std::vector<std::u16string> keys;
    if (ListKeys(&keys) != Status::Success) return;
    GLOG(Logging::Trace, "File cache contains %zu items", keys.size());
    for (const std::u16string& key : keys) {
        SharedHandle<FileCacheEntry> entry;
        if (Get(key, &entry) != Status::Success) {
            GLOG(Logging::Warning, "Failed to retrieve file we expected %s", KeyForLog(key).c_str());
            continue;
        }
        if (now > entry->insertionTick && now - entry->insertionTick > kExpiryMilliseconds) {
            GLOG(Logging::Info, "Expiring %s from the cache", KeyForLog(key).c_str());
            LruCache::Remove(key);
        }
    }
}

}  // namespace gardelin
