// ProcessCacheEntry: the process cache's record of one live or recently ended process. It is
// a ProcessEvent (same type code, kind name, accessors and rendering) with what the cache
// and the event enrichment keep per process:
// - the retire deadline (milliseconds of the monotonic tick counter; 0 until the cache
//   retires the entry and sets it to the tick then plus the retire period);
// - the process handle: the process's start time in clock ticks after boot as the cache saw
//   it when it opened the process (0 until then). A pid with its start time names one
//   process among every holder of the pid, so the entry holds no descriptor: the agent's
//   descriptor use never grows with the number of processes it knows;
// - the end mark: set once the agent has learnt that the process ended (its termination
//   record), before the end's own event is enriched; nothing about a running process need
//   then be read from /proc, which no longer shows it;
// - the file table (path -> count) and the registry table (key path -> count), each under
//   its own reader-writer lock, and the image set under its own critical section. The
//   enrichment uses them to drop repeated file, registry and image-load events of one
//   process; the limits and rules are the enrichment's. The tables are reached only through
//   the With* calls, which hold the table's lock while the callback runs.
//
// Threads: many threads read a cached entry. The deadline, handle and end mark are atomic;
// the marks and the dirty flag are atomic (Event.h); the process properties themselves have
// no lock and must not be set while others read them. A With* callback must not call back
// into the same table (the locks are not re-entrant for writers).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "datamodel/ProcessEvent.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"

namespace gardelin {

class ProcessCacheEntry final : public ProcessEvent {
public:
    using PathCountTable = std::unordered_map<std::u16string, uint64_t>;
    using ImageSet = std::set<std::u16string>;

    static constexpr uint64_t kInvalidProcessHandle = 0;

    ProcessCacheEntry();
    ~ProcessCacheEntry() override;

    // A fresh entry, made again from one that left the cache when the pool holds one (an
    // empty handle when memory runs out). The pool keeps at most a few hundred entries: a
    // busy machine retires an entry for each one it caches, and the retired one's storage
    // serves the next start instead of growing the heap again.
    static SharedHandle<ProcessCacheEntry> Make();
    // Gives every property the value of a fresh entry, keeping the storage of texts and
    // lists, and makes the per-process state afresh (the pool's emptying, when the last
    // handle goes).
    void Empty() noexcept;

    uint64_t RetireDeadline() const noexcept { return state_.retireDeadline.load(std::memory_order_acquire); }
    void SetRetireDeadline(uint64_t tick) noexcept { state_.retireDeadline.store(tick, std::memory_order_release); }

    uint64_t ProcessHandle() const noexcept { return state_.processHandle.load(std::memory_order_acquire); }
    // Stores the start ticks only when none are held yet; false when another thread stored
    // them first (or `handle` is the invalid value).
    bool TrySetProcessHandle(uint64_t handle) noexcept;

    bool HasEnded() const noexcept { return state_.ended.load(std::memory_order_acquire); }
    void MarkEnded() noexcept { state_.ended.store(true, std::memory_order_release); }

    // Whether the parent facts (ParentProcessPath and the rest, or their absence) were taken
    // as the parent was when this process started: its documents take them from here, never
    // from what the parent's pid runs later.
    bool ParentSettled() const noexcept { return state_.parentSettled.load(std::memory_order_acquire); }
    void SettleParent() noexcept { state_.parentSettled.store(true, std::memory_order_release); }

    // The file table under its lock held exclusively (fn(PathCountTable&)) or shared
    // (fn(const PathCountTable&)); returns what fn returns.
    template <typename Fn>
    decltype(auto) WithFileTable(Fn&& fn) {
        ExclusiveLockGuard guard(state_.fileTableLock);
        return std::forward<Fn>(fn)(state_.fileTable);
    }
    template <typename Fn>
    decltype(auto) WithFileTableShared(Fn&& fn) const {
        SharedLockGuard guard(state_.fileTableLock);
        return std::forward<Fn>(fn)(static_cast<const PathCountTable&>(state_.fileTable));
    }

    // The registry table, the same way.
    template <typename Fn>
    decltype(auto) WithRegistryTable(Fn&& fn) {
        ExclusiveLockGuard guard(state_.registryTableLock);
        return std::forward<Fn>(fn)(state_.registryTable);
    }
    template <typename Fn>
    decltype(auto) WithRegistryTableShared(Fn&& fn) const {
        SharedLockGuard guard(state_.registryTableLock);
        return std::forward<Fn>(fn)(static_cast<const PathCountTable&>(state_.registryTable));
    }

    // The image set under its critical section (fn(ImageSet&)).
    template <typename Fn>
    decltype(auto) WithImageSet(Fn&& fn) {
        MutexGuard guard(state_.imageSetLock);
        return std::forward<Fn>(fn)(state_.imageSet);
    }

    // Everything the entry keeps beside its process properties. It is one member, made
    // afresh as a whole by Empty, so that nothing of an ended process survives in a pooled
    // entry; a member added beside it would escape the emptying (the pool's test holds the
    // class to this).
    struct PerProcess {
        std::atomic<uint64_t> retireDeadline{0};
        std::atomic<uint64_t> processHandle{kInvalidProcessHandle};
        std::atomic<bool> ended{false};
        std::atomic<bool> parentSettled{false};
        mutable ReadWriteMutex fileTableLock;
        PathCountTable fileTable;
        mutable ReadWriteMutex registryTableLock;
        PathCountTable registryTable;
        CriticalSectionMutex imageSetLock;
        ImageSet imageSet;
    };

private:
    PerProcess state_;
};

}  // namespace gardelin
