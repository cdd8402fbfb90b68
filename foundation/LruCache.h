// LruCache<K, V>: the agent's bounded map from a key to a shared value. It holds at most
// `capacity` entries, forgets the least recently used one when a new entry would exceed
// that, counts its hits and misses, and logs those counts when it is destroyed (under the
// log source of the component that owns it).
//
// Values are shared through SharedHandle: a value handed out by Get stays alive after its
// entry is evicted or removed.
//
// Threads: every operation holds the cache's own lock from start to end, so one instance
// may be shared by any number of threads. Value handles that leave the cache (evicted,
// removed, cleared) are released after the lock is dropped, so a value's destructor may
// itself use the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

template <typename K, typename V, typename Hash = std::hash<K>, typename Equal = std::equal_to<K>>
class LruCache {
public:
    // logSource names the owning component in the statistics line; it must outlive the
    // cache (a string literal).
    explicit LruCache(size_t capacity, const char* logSource = "LruCache")
        : capacity_(capacity), logSource_(logSource ? logSource : "LruCache") {
        index_.max_load_factor(1.0f);
        index_.rehash(kInitialBuckets);
    }

    virtual ~LruCache() {
        const char* kLogSource = logSource_;
        GLOG(Logging::Debug, "Cache statistics: %lld Hits %lld Misses", static_cast<long long>(hits_),
             static_cast<long long>(misses_));
    }

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // Inserts or replaces the key as the most recently used entry. When that makes the
    // cache hold more than its capacity, the least recently used entry is evicted and its
    // value handed to evicted when given. -6 (OutOfMemory) out of memory (nothing changed);
    // -37 (UnexpectedFailure) the index and the list disagreed (the cache is cleared).
    Status Put(const K& key, const SharedHandle<V>& value, SharedHandle<V>* evicted = nullptr) {
        List dropped;  // released after the lock
        SharedHandle<V> released;
        SharedHandle<V> victim;
        Status status = Status::Success;
        {
            MutexGuard guard(lock_);
            status = PutLocked(key, value, &victim, &dropped, &released);
        }
        if (evicted && !victim.IsEmpty()) evicted->Swap(victim);
        if (status != Status::Success) {
            const char* kLogSource = logSource_;
            GLOG_STATUS(status);
        }
        return status;
    }

    // 0 with the value, which becomes the most recently used entry; -7 (NotFound, not logged)
    // when absent; -2 (InvalidParameter) for a null out.
    Status Get(const K& key, SharedHandle<V>* out) {
        if (!out) {
            const char* kLogSource = logSource_;
            GLOG_STATUS(Status::InvalidParameter);
            return Status::InvalidParameter;
        }
        SharedHandle<V> copy;
        {
            MutexGuard guard(lock_);
            auto found = index_.find(key);
            if (found == index_.end()) {
                ++misses_;
                return Status::NotFound;
            }
            ++hits_;
            entries_.splice(entries_.begin(), entries_, found->second);
            copy = found->second->value;
        }
        // The caller's previous value is released outside the lock.
        out->Swap(copy);
        return Status::Success;
    }

    // Forgets the key when present.
    void Remove(const K& key) {
        List dropped;
        bool broken = false;
        {
            MutexGuard guard(lock_);
            auto found = index_.find(key);
            if (found == index_.end()) return;
            if (found->second == entries_.end()) {
                ClearLocked(&dropped);
                broken = true;
            } else {
                dropped.splice(dropped.begin(), entries_, found->second);
                index_.erase(found);
            }
        }
        if (broken) {
            const char* kLogSource = logSource_;
            GLOG_STATUS(Status::UnexpectedFailure);
        }
    }

    // Every key, most recently used first. -2 (InvalidParameter) for a null out;
    // -6 (OutOfMemory) out of memory.
    Status ListKeys(std::vector<K>* keys) const {
        const char* kLogSource = logSource_;
        if (!keys) {
            GLOG_STATUS(Status::InvalidParameter);
            return Status::InvalidParameter;
        }
        try {
            MutexGuard guard(lock_);
            keys->clear();
            keys->reserve(entries_.size());
            for (const auto& item : entries_) keys->push_back(item.key);
        } catch (const std::bad_alloc&) {
            GLOG_STATUS(Status::OutOfMemory);
            return Status::OutOfMemory;
        }
        return Status::Success;
    }

    // Forgets every entry and sets both counters to zero.
    virtual void Clear() {
        List dropped;
        MutexGuard guard(lock_);
        ClearLocked(&dropped);
        // dropped is destroyed after the guard releases the lock
    }

    size_t Capacity() const { return capacity_; }
    size_t Size() const {
        MutexGuard guard(lock_);
        return index_.size();
    }
    uint64_t Hits() const {
        MutexGuard guard(lock_);
        return hits_;
    }
    uint64_t Misses() const {
        MutexGuard guard(lock_);
        return misses_;
    }

private:
    struct Item {
        K key;
        SharedHandle<V> value;
    };
    using List = std::list<Item>;
    using Index = std::unordered_map<K, typename List::iterator, Hash, Equal>;

    static constexpr size_t kInitialBuckets = 8;

    Status PutLocked(const K& key, const SharedHandle<V>& value, SharedHandle<V>* victim, List* dropped,
                     SharedHandle<V>* released) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            if (found->second == entries_.end()) {
                ClearLocked(dropped);
                return Status::UnexpectedFailure;
            }
            // Replacing an entry neither adds one nor evicts one: the value changes and the
            // item moves to the front.
            *released = std::move(found->second->value);
            found->second->value = value;
            entries_.splice(entries_.begin(), entries_, found->second);
            return Status::Success;
        }

        try {
            entries_.push_front(Item{key, value});
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        try {
            index_.emplace(key, entries_.begin());
        } catch (const std::bad_alloc&) {
            entries_.pop_front();
            return Status::OutOfMemory;
        }

        if (index_.size() > capacity_) {
            auto last = std::prev(entries_.end());
            auto lastEntry = index_.find(last->key);
            if (lastEntry == index_.end()) {
                ClearLocked(dropped);
                return Status::UnexpectedFailure;
            }
            *victim = last->value;
            index_.erase(lastEntry);
            dropped->splice(dropped->begin(), entries_, last);
        }
        return Status::Success;
    }

    void ClearLocked(List* dropped) {
        dropped->splice(dropped->end(), entries_);
        Index empty;
        index_.swap(empty);
        index_.max_load_factor(1.0f);
        try {
            index_.rehash(kInitialBuckets);
        } catch (const std::bad_alloc&) {
            // An empty index works with the bucket it has.
        }
        hits_ = 0;
        misses_ = 0;
    }

    mutable CriticalSectionMutex lock_;
    List entries_;  // most recently used first
    Index index_;
    const size_t capacity_;
    uint64_t misses_ = 0;
    uint64_t hits_ = 0;
    const char* const logSource_;
};

}  // namespace gardelin
