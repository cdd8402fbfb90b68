// ProcessCache: every process the agent has seen start, under its pid, so that events and
// alerts can be enriched with the acting process's facts long after its process event was
// sent. Running processes live in the active cache; ended ones stay in the retired cache for
// the retention period (30 s) and then leave it and the process tree.
//
// Beside it (over the process-wide instance in the events state, EventsState.h):
// - Cache: the wrappers the sources and the enrichment call, the maintenance job, the
//   delayed-event queue's flush, and the image facts of a process event;
// - Utils::PrepareProcessStart / Utils::FindParentEntry / EventsInternal::FillAncestry: a
//   starting process's cache entry, its parent (accepted only when it did not start after
//   the child: pids are reused) and its ancestry (at most 20 entity ids, nearest first).
//
// Threads: the cache lock is shared for lookups, exclusive for changes; the tree and each
// LruCache have their own locks, taken inside it. Lock order: the delayed-queue lock, then
// the cache lock, then the tree lock, then each LruCache's own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "collection/ProcessTree.h"
#include "datamodel/Event.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/ProcessEvent.h"
#include "foundation/LruCache.h"
#include "foundation/Mutex.h"
#include "foundation/ProcessSnapshot.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class ProcessCache {
public:
    static constexpr size_t kCapacity = 4096;
    static constexpr uint32_t kRetentionSeconds = 30;

    explicit ProcessCache(uint32_t retentionSeconds = kRetentionSeconds);
    ~ProcessCache();
    ProcessCache(const ProcessCache&) = delete;
    ProcessCache& operator=(const ProcessCache&) = delete;

    // The active cache, then (includeRetired) the retired one: -199 (ProcessNotFound, logged)
    // when neither holds the pid. A hit becomes the most recently used entry of its cache.
    Status Lookup(uint32_t pid, SharedHandle<ProcessCacheEntry>* out, bool includeRetired);
    // The retired cache alone (-199 (ProcessNotFound, logged) when it does not hold the pid):
    // the parent linking asks it when the active holder of a pid started after the child.
    Status LookupRetired(uint32_t pid, SharedHandle<ProcessCacheEntry>* out);
    // Opens the process when the entry holds no handle yet (its start time from /proc: no
    // descriptor is held, however many processes are cached), adds the tree node, then caches
    // the entry. An active entry of another process under the same pid ("Missed a
    // termination event") is retired, not dropped; an active or retired record of the same
    // process (same entity id) is replaced and keeps its tree node. An entry evicted from the
    // active cache is retired. -2 (InvalidParameter) null entry; -4 (InvalidState) an entry
    // without entity id or pid.
    Status Add(uint32_t pid, const SharedHandle<ProcessCacheEntry>& entry);
    // Moves the pid's active entry to the retired cache with its expiry set:
    // -199 (ProcessNotFound) when not active. An entry that leaves the retired cache (evicted,
    // or replaced by a later retirement of the same pid) leaves the tree by its unique id.
    Status Retire(uint32_t pid);
    // Drops expired retired entries (and their tree nodes); retires active entries whose
    // process has ended when seen so on a second pass. The processes are probed outside the
    // cache lock; a probe that fails for another reason than the process being gone (no
    // descriptor left, say) counts as nothing seen.
    Status Maintain();
    uint32_t TotalCount();
    Status FindTreeNode(uint32_t pid, std::set<std::string>* uniqueIds);
    void Clear();

    ProcessTree& Tree() { return tree_; }

private:
    // Under the exclusive lock: the entry (already out of the active cache) gets its expiry
    // and goes into the retired cache.
    Status RetireLocked(uint32_t pid, const SharedHandle<ProcessCacheEntry>& entry);

    ReadWriteMutex lock_;
    LruCache<uint64_t, ProcessCacheEntry> active_;
    LruCache<uint64_t, ProcessCacheEntry> retired_;
    ProcessTree tree_;
    uint32_t retentionSeconds_;
};

// The process-wide cache (the events state's) and the delayed-event queue.
namespace Cache {

ProcessCache& Instance();
Status Lookup(uint32_t pid, SharedHandle<ProcessCacheEntry>* out, bool includeRetired);
Status AddProcess(uint32_t pid, const SharedHandle<ProcessCacheEntry>& entry);
Status RetireProcess(uint32_t pid);
// With retired entries: the lookup's -199 (ProcessNotFound) when the pid is not cached (the
// image-load builder delays its event on it), -4 (InvalidState) when the lookup yields an
// empty entry. A name or path the entry lacks leaves *name / *path unchanged (0); the entity
// id is copied as it is (empty when never set).
Status GetProcessName(uint32_t pid, std::u16string* name);
Status GetProcessPath(uint32_t pid, std::u16string* path);
Status GetEntityId(uint32_t pid, std::string* entityId);
// The termination of the process that started at `creationTime` (the driver's file time) was
// learnt: its entry, running or retired, is marked ended (nothing when the cache holds no
// entry of that start).
void MarkEnded(uint32_t pid, uint64_t creationTime);
// Whether the cache holds an entry, running or retired, of the process that started at
// `creationTime` (any entry of the pid when either start time is unknown).
bool HoldsStart(uint32_t pid, uint64_t creationTime);
// Delayed ends that waited for their start until their time-out, since the process started.
uint64_t EndsWithoutStart();
void Clear();
// The Cron job: Maintain on every fifth call.
void MaintenanceTick(void* context);
// Pushes into the events queue the delayed events of the pid (0: none) and those older than
// 20 s (or without a time to age by); the rest stay, in their order. Only file, process,
// registry and image-load events are released by pid: another type is passed over (the pass
// goes on) and released by age alone. A push the full events queue refuses loses the event
// (the queue counts it).
Status FlushDelayed(uint64_t pid);
// Pushes every delayed event into the events queue, whatever its age: at an orderly stop,
// once nothing can register their processes any more.
void ReleaseDelayed();
// Appends an event at the back of the delayed queue; false (counted in DelayedRefused) when
// the queue holds kDelayedCapacity events already.
inline constexpr size_t kDelayedCapacity = 20000;
bool Delay(const SharedHandle<Event>& event);
size_t DelayedCount();
uint64_t DelayedRefused();
// User, hashes and signature facts of the process's image: the user from the process (given
// snapshot or a new one), MD5/SHA-1/SHA-256 of the file, and once file analysis is installed
// (FileFactsProvider.h) the import hash and the signature's result. The file facts carry no
// signer name and no version information on this system, so AuthenticodeExists and
// AuthenticodeTrusted are false and VersionInfoOriginalFilename stays unset. With a snapshot,
// an image's facts are computed once per snapshot. -37 (UnexpectedFailure) for a null event.
// `callerUid`, for a start: the effective user of the exec's caller as the driver's record
// tells it, when it does (a root caller, by its system integrity). It is the start's user
// when the image cannot change the user, and /proc is then not read for it again.
Status EnrichFromImage(ProcessEvent* event, const std::u16string& imagePath, uint32_t pid,
                       const SharedHandle<ProcessSnapshot>* snapshot,
                       std::optional<uint32_t> callerUid = std::nullopt);
// Registers every process of a /proc snapshot (name, path, parent, command line, user,
// start time as CreationTime and Timestamp, opcode 3, entity id), parents before children,
// each linked to its parent entry and given its ancestry, so that processes started before
// collection are known; returns the number registered in *count. Image hashes are left to
// the snapshot's process events (EnrichFromImage).
Status SeedFromSnapshot(uint32_t* count);

}  // namespace Cache

namespace Utils {
// The cache entry of a starting process (opcode 1 or 3): the cached entry of this very
// process (same entity id) completed from the event, or a new one (never the record of an
// earlier holder of the pid); entity id, parent entity id, true parent's entity id,
// arguments. An exec keeps the pid and start time (the entity id): a start's record (opcode
// 1) takes the place of an entry of the process found running (opcode 3), and a record of
// it found running leaves the entry of its start as it is (the listing may show the program
// before the exec). -37 (UnexpectedFailure) null event; -4 (InvalidState) no Pid.
Status PrepareProcessStart(ProcessEvent* event, SharedHandle<ProcessCacheEntry>* entry);
// The same for a record made as an entry, whose parent's entry the caller found already
// with FindParentEntry (empty when none): no second look-up, and the record itself becomes
// the entry; when the cache holds an entry of this very process, the record's values move
// into it (or into its replacement) instead of being copied (the record keeps its marks, not
// its texts).
Status TakeProcessStart(const SharedHandle<ProcessCacheEntry>& record, const SharedHandle<ProcessCacheEntry>& parent,
                        SharedHandle<ProcessCacheEntry>* entry);
// The cached entry of the event's Ppid, accepted only when it started no later than the
// child; when the pid's active holder started later, its retired holder is tried.
// -5 (ExternalFailure) null event, -7 (NotFound) no Ppid, -199 (ProcessNotFound) no entry,
// -3 (InvalidInput) started later or no start time (all logged).
Status FindParentEntry(ProcessEvent* event, SharedHandle<ProcessCacheEntry>* parent);
// Copies the parent's image facts (path, name, command line, arguments) into the event.
void CopyParentImage(ProcessEvent* event, const ProcessCacheEntry& parent);
// The parent the cache does not hold (a process forked without an exec, which runs the image
// it inherited), as /proc shows its Ppid now: its path and name, when that process started no
// later than the event's; nothing otherwise.
void ReadLiveParentImage(ProcessEvent* event);
}  // namespace Utils

namespace EventsInternal {
// ProcessAncestry = the parent's entity id, then the parent's own ancestry, at most 20.
Status FillAncestry(Event* event, ProcessCacheEntry* parent);
}  // namespace EventsInternal

}  // namespace gardelin
