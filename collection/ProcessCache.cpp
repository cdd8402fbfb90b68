#include "collection/ProcessCache.h"

#include <utility>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ProcessCache";

// What a probe of a cached process tells: still the process the cache opened, ended (gone,
// a zombie, or its pid now names another process), or nothing known this time (a read of
// /proc that failed for another reason, such as a full descriptor table, is no proof that
// the process ended and must not retire a running one).
enum class Liveness { Running, Ended, Unknown };

Liveness Probe(uint32_t pid, uint64_t startTicks) {
    Platform::ProcessRef ref;
    ref.pid = pid;
    ref.startTicks = startTicks;
    ref.open = true;
    if (Platform::StillSame(ref)) return Liveness::Running;
    return Platform::GetLastError() == Platform::kErrorInvalidParameter ? Liveness::Ended : Liveness::Unknown;
}

const std::string& EntityIdOf(const SharedHandle<ProcessCacheEntry>& entry) {
    return entry->ProcessEntityIdValue();
}

// A name that is not UTF-8 shows in its escaped form, never as "path/not/set".
std::string PathForLog(const SharedHandle<ProcessCacheEntry>& entry) {
    if (!entry->HasProcessPath() || entry->ProcessPath().empty()) return "path/not/set";
    return Strings::FileNameForLog(entry->ProcessPath());
}

}  // namespace

ProcessCache::ProcessCache(uint32_t retentionSeconds)
    : active_(kCapacity, kLogSource), retired_(kCapacity, kLogSource), retentionSeconds_(retentionSeconds) {}

ProcessCache::~ProcessCache() = default;

Status ProcessCache::Lookup(uint32_t pid, SharedHandle<ProcessCacheEntry>* out, bool includeRetired) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    if (active_.Get(pid, out) == Status::Success) return Status::Success;
    if (includeRetired && retired_.Get(pid, out) == Status::Success) return Status::Success;
    return GLOG_FAIL(Status::ProcessNotFound);
}

Status ProcessCache::LookupRetired(uint32_t pid, SharedHandle<ProcessCacheEntry>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    if (retired_.Get(pid, out) == Status::Success) return Status::Success;
    return GLOG_FAIL(Status::ProcessNotFound);
}

Status ProcessCache::Add(uint32_t pid, const SharedHandle<ProcessCacheEntry>& entry) {
    if (entry.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    // The tree and the retired cache know an entry by its entity id; without one it could
    // never leave the tree.
    if (!entry->IsBaseAssigned(Event::kMarkProcessEntityId) || EntityIdOf(entry).empty())
        return GLOG_FAIL(Status::InvalidState);
    // The entry's id is set before it is cached and never changes after.
    const std::string& uniqueId = EntityIdOf(entry);

    if (entry->ProcessHandle() == ProcessCacheEntry::kInvalidProcessHandle) {
        // The process is opened by its start time, not by a descriptor: the cache may hold
        // thousands of processes and must not hold a descriptor for each.
        Platform::ProcessRef ref;
        if (!Platform::OpenProcess(pid, &ref)) {
            GLOG(Logging::Debug, "Failed to open handle to process [%d]; adding to cache anyway", static_cast<int>(pid));
        } else {
            (void)entry->TrySetProcessHandle(ref.startTicks);  // another thread may have opened it first
        }
    }

    ExclusiveLockGuard guard(lock_);
    Status status = tree_.Add(uniqueId, entry);
    if (status != Status::Success) return status;

    SharedHandle<ProcessCacheEntry> current;
    if (active_.Get(pid, &current) == Status::Success && !current.IsEmpty() && current != entry &&
        EntityIdOf(current) != uniqueId) {
        // Every cached entry was prepared as started; another process under its pid means
        // its end was never reported. It goes to the retired cache like any ended process,
        // so that its events still find it and its tree node leaves with it.
        GLOG(Logging::Warning, "Missed a termination event for [%d::%s]", static_cast<int>(pid),
             PathForLog(current).c_str());
        active_.Remove(pid);
        (void)RetireLocked(pid, current);  // logged by the cache
    }

    // The same process registered again after it was retired: one record of it only.
    SharedHandle<ProcessCacheEntry> retired;
    if (retired_.Get(pid, &retired) == Status::Success && !retired.IsEmpty() && EntityIdOf(retired) == uniqueId)
        retired_.Remove(pid);

    entry->SetRetireDeadline(0);
    SharedHandle<ProcessCacheEntry> evicted;
    status = active_.Put(pid, entry, &evicted);
    if (status != Status::Success) return status;  // logged by the cache
    if (!evicted.IsEmpty()) {
        const uint32_t evictedPid = evicted->HasPid() ? evicted->Pid() : 0;
        (void)RetireLocked(evictedPid, evicted);  // logged by the cache
    }
    return Status::Success;
}

Status ProcessCache::Retire(uint32_t pid) {
    ExclusiveLockGuard guard(lock_);
    SharedHandle<ProcessCacheEntry> entry;
    if (active_.Get(pid, &entry) != Status::Success) return GLOG_FAIL(Status::ProcessNotFound);
    if (entry.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    active_.Remove(pid);
    return RetireLocked(pid, entry);
}

Status ProcessCache::RetireLocked(uint32_t pid, const SharedHandle<ProcessCacheEntry>& entry) {
    entry->SetRetireDeadline(Platform::TickCount64() + static_cast<uint64_t>(retentionSeconds_) * 1000u);

    // A retired entry of an earlier process of this pid is replaced below: its node goes now,
    // or nothing would ever remove it.
    SharedHandle<ProcessCacheEntry> previous;
    if (retired_.Get(pid, &previous) == Status::Success && !previous.IsEmpty() && previous != entry &&
        EntityIdOf(previous) != EntityIdOf(entry)) {
        (void)tree_.Remove(EntityIdOf(previous));  // NotFound: already gone
    }

    SharedHandle<ProcessCacheEntry> evicted;
    const Status status = retired_.Put(pid, entry, &evicted);
    if (status != Status::Success) {
        // The entry is in neither cache now: its node goes with it.
        (void)tree_.Remove(EntityIdOf(entry));  // the Put failure is reported
        return status;  // logged by the cache
    }
    if (!evicted.IsEmpty()) (void)tree_.Remove(EntityIdOf(evicted));  // NotFound: already gone
    return Status::Success;
}

Status ProcessCache::Maintain() {
    {
        ExclusiveLockGuard guard(lock_);
        const uint64_t now = Platform::TickCount64();

        // Keys are listed most recent first and walked the other way: each Get moves its
        // entry to the front, so walking from the least recent keeps the caches' order.
        std::vector<uint64_t> keys;
        const Status status = retired_.ListKeys(&keys);
        if (status != Status::Success) return status;  // logged by the cache
        size_t left = 0;
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            SharedHandle<ProcessCacheEntry> entry;
            if (retired_.Get(*key, &entry) != Status::Success || entry.IsEmpty()) continue;
            if (now < entry->RetireDeadline()) continue;
            (void)tree_.Remove(EntityIdOf(entry));  // NotFound: already gone
            retired_.Remove(*key);
            ++left;
        }
        if (left != 0) GLOG(Logging::Debug, "%zu ended processes left the process cache", left);
    }

    // The active entries whose process has ended. The probes read /proc, thousands of them
    // on a busy machine: they run outside the cache lock, so that process starts are not
    // held up behind them, and the result counts only for the entry that was probed.
    std::vector<std::pair<uint64_t, SharedHandle<ProcessCacheEntry>>> candidates;
    {
        SharedLockGuard guard(lock_);
        std::vector<uint64_t> keys;
        const Status status = active_.ListKeys(&keys);
        if (status != Status::Success) return status;  // logged by the cache
        candidates.reserve(keys.size());
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            SharedHandle<ProcessCacheEntry> entry;
            if (active_.Get(*key, &entry) != Status::Success || entry.IsEmpty()) continue;
            if (entry->ProcessHandle() == ProcessCacheEntry::kInvalidProcessHandle) continue;
            candidates.emplace_back(*key, std::move(entry));
        }
    }
    std::vector<std::pair<uint64_t, SharedHandle<ProcessCacheEntry>>> ended;
    for (auto& [key, entry] : candidates) {
        if (Probe(static_cast<uint32_t>(key), entry->ProcessHandle()) == Liveness::Ended)
            ended.emplace_back(key, std::move(entry));
    }
    if (ended.empty()) return Status::Success;

    ExclusiveLockGuard guard(lock_);
    for (auto& [key, probed] : ended) {
        SharedHandle<ProcessCacheEntry> entry;
        if (active_.Get(key, &entry) != Status::Success || entry != probed) continue;
        // Seen ended once: marked; seen again on the next pass: retired. The termination
        // event normally arrives in between and retires it first.
        if (entry->RetireDeadline() == 0) {
            entry->SetRetireDeadline(1);
            continue;
        }
        active_.Remove(key);
        (void)RetireLocked(static_cast<uint32_t>(key), entry);  // logged by the cache
    }
    return Status::Success;
}

uint32_t ProcessCache::TotalCount() {
    SharedLockGuard guard(lock_);
    return static_cast<uint32_t>(active_.Size() + retired_.Size());
}

Status ProcessCache::FindTreeNode(uint32_t pid, std::set<std::string>* uniqueIds) {
    SharedLockGuard guard(lock_);
    return tree_.Find(pid, uniqueIds);
}

void ProcessCache::Clear() {
    ExclusiveLockGuard guard(lock_);
    active_.Clear();
    retired_.Clear();
    tree_.Clear();
}

}  // namespace gardelin
