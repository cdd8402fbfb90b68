#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/EventsState.h"
#include "collection/ImageVersionCache.h"
#include "collection/LiveStart.h"
#include "collection/ProcessCache.h"
#include "foundation/FileFactsProvider.h"
#include "foundation/Logging.h"
#include "foundation/ProcessInfo.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Cache";

// Delayed events wait this long for their process before they are sent without it.
constexpr int64_t kDelayedTimeoutSeconds = 20;
// Maintenance runs on every fifth tick of the once-a-second Cron.
constexpr uint32_t kMaintenanceInterval = 5;

std::atomic<uint32_t> g_maintenanceTicks{0};

// The pid a delayed event waits for: the types whose Pid names their acting process. Other
// types wait for nothing but their time-out (0).
bool DelayedEventPid(const Event& event, uint32_t* pid) {
    switch (event.Type()) {
        case EventType::File:
        case EventType::Process:
        case EventType::Registry:
        case EventType::ImageLoad:
            *pid = event.IsBaseAssigned(Event::kMarkPid) ? event.Pid() : 0;
            return true;
        default:
            *pid = 0;
            return false;
    }
}

// The event's time in seconds since 1970, when it has one that is not before 1970.
bool EventUnixSeconds(const Event& event, int64_t* seconds) {
    if (!event.IsBaseAssigned(Event::kMarkTimestamp)) return false;
    const uint64_t fileTime = event.TimestampValue();
    if (fileTime < WinTime::kUnixEpochFileTime) return false;
    *seconds = static_cast<int64_t>((fileTime - WinTime::kUnixEpochFileTime) / WinTime::kFileTimeUnitsPerSecond);
    return true;
}

// The facts of the images that processes start with, while each file stays the version
// they were computed from.
ImageVersionCache& StartedImages() {
    static ImageVersionCache cache;
    return cache;
}

// The analysed facts of an image file: the snapshot's record when it has one with hashes,
// else a new one (hashed and analysed once, then kept in the snapshot for the next process
// of the same image). Without a snapshot, the facts of the file's current version.
// `look`, when given, is the caller's look at the image, taken for this process.
SharedHandle<ModuleFile> ImageFacts(const std::u16string& imagePath, const SharedHandle<ProcessSnapshot>* snapshot,
                                    const ImageVersionCache::Look* look) {
    if (snapshot == nullptr || snapshot->IsEmpty())
        return look != nullptr ? StartedImages().Get(imagePath, *look) : StartedImages().Get(imagePath);
    SharedHandle<ModuleFile> cached = (*snapshot)->FindModuleFile(imagePath);
    if (!cached.IsEmpty() && !cached->hashes.sha256.empty()) return cached;
    auto file = MakeShared<ModuleFile>();
    if (file.IsEmpty()) return file;
    try {
        file->path = imagePath;
    } catch (const std::bad_alloc&) {
        return SharedHandle<ModuleFile>();
    }
    if (ServedPath(imagePath)) return file;  // no facts: reading them could wait on its server
    (void)file->ComputeHashes();  // a failure is logged there; the other facts still count
    (void)AnalyseModuleFile(file.Get());
    (*snapshot)->AddModuleFile(imagePath, file);
    return file;
}

}  // namespace

namespace Cache {

ProcessCache& Instance() {
    return Events::State().cache;
}

Status Lookup(uint32_t pid, SharedHandle<ProcessCacheEntry>* out, bool includeRetired) {
    return Instance().Lookup(pid, out, includeRetired);
}

Status AddProcess(uint32_t pid, const SharedHandle<ProcessCacheEntry>& entry) {
    return Instance().Add(pid, entry);
}

Status RetireProcess(uint32_t pid) {
    return Instance().Retire(pid);
}

namespace {

// The cached entry of a pid, retired ones included, for the getters below:
// -2 (InvalidParameter) without an out value, the lookup's -199 (ProcessNotFound, logged
// there) when the cache does not hold it.
Status FindEntry(uint32_t pid, const void* out, SharedHandle<ProcessCacheEntry>* entry) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Status status = Instance().Lookup(pid, entry, true);
    if (status != Status::Success) return status;
    if (entry->IsEmpty()) return GLOG_FAIL(Status::InvalidState);
    return Status::Success;
}

}  // namespace

Status GetProcessName(uint32_t pid, std::u16string* name) {
    SharedHandle<ProcessCacheEntry> entry;
    const Status status = FindEntry(pid, name, &entry);
    if (status == Status::Success && entry->HasProcessName()) *name = entry->ProcessName();
    return status;
}

Status GetProcessPath(uint32_t pid, std::u16string* path) {
    SharedHandle<ProcessCacheEntry> entry;
    const Status status = FindEntry(pid, path, &entry);
    if (status == Status::Success && entry->HasProcessPath()) *path = entry->ProcessPath();
    return status;
}

Status GetEntityId(uint32_t pid, std::string* entityId) {
    SharedHandle<ProcessCacheEntry> entry;
    const Status status = FindEntry(pid, entityId, &entry);
    if (status == Status::Success) *entityId = entry->ProcessEntityIdValue();
    return status;
}

void MarkEnded(uint32_t pid, uint64_t creationTime) {
    SharedHandle<ProcessCacheEntry> entry;
    // Not cached: nothing to mark (the lookup's miss is no failure here).
    if (Instance().Lookup(pid, &entry, true) != Status::Success || entry.IsEmpty()) return;
    if (entry->HasCreationTime() && entry->CreationTime() == creationTime) entry->MarkEnded();
}

bool HoldsStart(uint32_t pid, uint64_t creationTime) {
    SharedHandle<ProcessCacheEntry> entry;
    if (Instance().Lookup(pid, &entry, true) != Status::Success || entry.IsEmpty()) return false;
    return creationTime == 0 || !entry->HasCreationTime() || entry->CreationTime() == 0 ||
           entry->CreationTime() == creationTime;
}

uint64_t EndsWithoutStart() {
    return Events::State().endsWithoutStart.load(std::memory_order_relaxed);
}

void Clear() {
    Instance().Clear();
}

void MaintenanceTick(void* context) {
    ProcessCache& cache = context != nullptr ? *static_cast<ProcessCache*>(context) : Instance();
    if (g_maintenanceTicks.fetch_add(1, std::memory_order_acq_rel) + 1 < kMaintenanceInterval) return;
    g_maintenanceTicks.store(0, std::memory_order_release);
    (void)cache.Maintain();  // failures are logged where they happen
}

Status FlushDelayed(uint64_t pid) {
    TimeSpec nowSpec;
    const Status status = WinTime::Now(&nowSpec);
    if (status != Status::Success) return GLOG_FAIL(status);
    const int64_t now = nowSpec.seconds;

    EventsState& state = Events::State();
    MutexGuard guard(state.delayedLock);
    auto& delayed = state.delayed;
    for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->IsEmpty()) {
            it = delayed.erase(it);
            continue;
        }
        const Event& event = **it;
        uint32_t eventPid = 0;
        if (!DelayedEventPid(event, &eventPid)) {
            // Only image loads are delayed today; another type waits for its time-out alone
            // instead of holding up the rest of the queue.
            GLOG_STATUS(Status::UnexpectedFailure);
        }
        int64_t eventTime = 0;
        const bool timed = EventUnixSeconds(event, &eventTime);
        if (!timed || eventTime + kDelayedTimeoutSeconds < now) {
            // An event without a usable time can never age: it goes at once rather than
            // staying for ever.
            GLOG(Logging::Debug, "Flushing event from delayed queue, because the timeout expired.");
            // A process's end that waited for its start in vain: it goes on, and without a
            // start its end is no document; counted, and told by the queue thread.
            if (event.Type() == EventType::Process && event.IsBaseAssigned(Event::kMarkOpcode) && event.Opcode() == 2)
                state.endsWithoutStart.fetch_add(1, std::memory_order_relaxed);
        } else if (pid != 0 && eventPid != 0 && eventPid == pid) {
            GLOG(Logging::Debug, "Removing event from delayed queue and adding it to the events queue.");
        } else {
            ++it;
            continue;
        }
        // A full or stopped events queue refuses the event; the queue counts the refusal.
        (void)state.queue.TryPush(*it);
        it = delayed.erase(it);
    }
    return Status::Success;
}

void ReleaseDelayed() {
    EventsState& state = Events::State();
    MutexGuard guard(state.delayedLock);
    // In their order; a refusal is the queue's to count, as for FlushDelayed.
    for (const SharedHandle<Event>& event : state.delayed) {
        if (!event.IsEmpty()) (void)state.queue.TryPush(event);
    }
    state.delayed.clear();
}

bool Delay(const SharedHandle<Event>& event) {
    EventsState& state = Events::State();
    if (event.IsEmpty()) return false;
    MutexGuard guard(state.delayedLock);
    if (state.delayed.size() >= kDelayedCapacity) {
        state.delayedRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    try {
        state.delayed.push_back(event);
    } catch (const std::bad_alloc&) {
        state.delayedRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

size_t DelayedCount() {
    EventsState& state = Events::State();
    MutexGuard guard(state.delayedLock);
    return state.delayed.size();
}

uint64_t DelayedRefused() {
    return Events::State().delayedRefused.load(std::memory_order_relaxed);
}

Status EnrichFromImage(ProcessEvent* event, const std::u16string& imagePath, uint32_t pid,
                       const SharedHandle<ProcessSnapshot>* snapshot, std::optional<uint32_t> callerUid) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    try {
        ProcessInfo info;
        info.pid = pid;
        SharedHandle<ProcessSnapshot> shared = snapshot != nullptr ? *snapshot : SharedHandle<ProcessSnapshot>();
        // A start whose exec may not have run yet: /proc may still show its caller, whose user
        // is the start's only when the image cannot change it.
        const bool start = event->IsBaseAssigned(Event::kMarkOpcode) && event->Opcode() == 1 && event->HasCreationTime();
        bool haveUser = false;
        // The image is looked at once: for the set-user-ID test below and for its facts.
        ImageVersionCache::Look look;
        const bool lookFirst = start && !imagePath.empty() && (snapshot == nullptr || snapshot->IsEmpty());
        // A user's server answers for the image: it is never reached by name here (its look,
        // its mode and its facts would each wait on that server, and hold this builder and
        // every event behind it). Its event goes without its facts.
        if (!imagePath.empty() && ServedPath(imagePath))
            GLOG(Logging::Debug, "Not reading the image [%s] of process %u: a user's server answers for it",
                 Strings::FileNameForLog(imagePath).c_str(), pid);
        if (lookFirst) look = ImageVersionCache::LookAt(imagePath);
        if (start) {
            // Only what the start's record does not tell is read from /proc: the user (unless
            // the record tells it, below), and the program the pid runs only when an exec could
            // change the user. The record's start time tells whether the pid still holds the
            // start's process: a pid taken by another process meanwhile gives no user rather
            // than the other's.
            uint32_t effectiveUid = 0;
            const uint32_t imageMode = look.read ? look.version.mode : 0;
            LiveStart::UserRead read = LiveStart::UserRead::kRead;
            if (callerUid.has_value() &&
                LiveStart::ShowsStartsUser(LiveStart::Shown::kCaller, imagePath, imageMode)) {
                // The driver read it while it held the exec, which cannot change it: it is the
                // start's user whether or not the process still runs.
                effectiveUid = *callerUid;
            } else {
                read = LiveStart::ReadStartsUser(pid, event->CreationTime(), imagePath, imageMode, &effectiveUid);
            }
            if (read == LiveStart::UserRead::kRead) {
                info.CollectUserFromUid(pid, effectiveUid);
                haveUser = true;
            } else if (read == LiveStart::UserRead::kEnded) {
                // Learnt here first when the process ended before its start was handled.
                MarkEnded(pid, event->CreationTime());
            } else if (read == LiveStart::UserRead::kFailed) {
                GLOG_STATUS(Status::ExternalFailure);
            }
        } else {
            haveUser = info.Collect(ProcessInfoFlags::User, shared) == Status::Success;
        }
        if (haveUser) {
            // The user's texts were made for this event alone: they are handed over, not copied.
            if (!info.user.id.empty()) event->SetUserSid(std::move(info.user.id));
            if (!info.user.domain.empty()) event->SetUserDomain(std::move(info.user.domain));
            if (!info.user.userName.empty()) event->SetUserName(std::move(info.user.userName));
        }

        if (imagePath.empty()) return Status::Success;
        SharedHandle<ModuleFile> file = ImageFacts(imagePath, snapshot, lookFirst ? &look : nullptr);
        if (file.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        if (!file->hashes.md5.empty()) event->SetMd5(file->hashes.md5);
        if (!file->hashes.sha1.empty()) event->SetSha1(file->hashes.sha1);
        if (!file->hashes.sha256.empty()) event->SetSha256(file->hashes.sha256);
        if (file->loadStatus == Status::Success) {
            if (!file->importHash.empty()) event->SetImpHash(file->importHash);
            // The file facts name the signature's result but not its signer, so a signature
            // is never reported as present (and never as trusted) from them.
            std::u16string status;
            if (Strings::Utf8ToWide(file->signatureResult, &status) == Status::Success && !status.empty())
                event->SetAuthenticodeStatus(status);
            event->SetAuthenticodeExists(false);
            event->SetAuthenticodeTrusted(false);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status SeedFromSnapshot(uint32_t* count) {
    if (count == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    auto snapshot = MakeShared<ProcessSnapshot>();
    if (snapshot.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    uint32_t registered = 0;
    try {
        std::vector<ProcessInfo> processes;
        const uint32_t flags =
            ProcessInfoFlags::ParentAndStart | ProcessInfoFlags::ImageAndCommandLine | ProcessInfoFlags::User;
        const Status status = Processes::EnumerateProcesses(&processes, flags, snapshot);
        if (status != Status::Success) return status;  // logged there
        // The idle entry for pid 0 is no process of this machine and has no start time.
        // A process gone between the listing and its reading left nothing to describe (no
        // image, no name): it is not registered, so that its end is no document naming only a
        // pid.
        std::erase_if(processes, [](const ProcessInfo& info) {
            return info.pid == 0 || info.creationTime == 0 || (info.imagePath.empty() && info.imageName.empty());
        });

        // Parents before children: each process in order of start, preceded by its chain of
        // parents not yet placed. A start time alone is not enough (a parent and the child it
        // started may share one clock tick), and a pid's chain may loop through a reused pid.
        std::vector<size_t> byStart(processes.size());
        for (size_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
        std::sort(byStart.begin(), byStart.end(),
                  [&](size_t a, size_t b) { return processes[a] < processes[b]; });
        std::unordered_map<uint64_t, size_t> indexOf;
        for (size_t i = 0; i < processes.size(); ++i) indexOf.emplace(processes[i].pid, i);
        enum : uint8_t { kNew, kWalking, kPlaced };
        std::vector<uint8_t> mark(processes.size(), kNew);
        std::vector<size_t> order;
        order.reserve(processes.size());
        std::vector<size_t> chain;
        for (const size_t first : byStart) {
            chain.clear();
            for (size_t at = first; mark[at] == kNew;) {
                mark[at] = kWalking;
                chain.push_back(at);
                const auto parent = indexOf.find(processes[at].parentPid);
                if (parent == indexOf.end()) break;
                at = parent->second;
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                mark[*it] = kPlaced;
                order.push_back(*it);
            }
        }

        for (const size_t at : order) {
            const ProcessInfo& info = processes[at];
            const uint32_t pid = static_cast<uint32_t>(info.pid);
            auto event = MakeShared<ProcessEvent>();
            if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
            event->SetPid(pid);
            event->SetOpcode(3);  // found running
            if (info.parentPid != 0 && info.parentPid != info.pid) event->SetPpid(static_cast<uint32_t>(info.parentPid));
            if (info.creationTime != 0) {
                event->SetCreationTime(info.creationTime);
                event->SetTimestamp(info.creationTime);
            }
            if (!info.imageName.empty()) event->SetProcessName(info.imageName);
            if (!info.imagePath.empty()) event->SetProcessPath(info.imagePath);
            if (!info.commandLine.empty()) event->SetCommandLine(info.commandLine);
            if (!info.user.id.empty()) event->SetUserSid(info.user.id);
            if (!info.user.domain.empty()) event->SetUserDomain(info.user.domain);
            if (!info.user.userName.empty()) event->SetUserName(info.user.userName);

            if (event->HasPpid()) {
                SharedHandle<ProcessCacheEntry> parent;
                if (Utils::FindParentEntry(event.Get(), &parent) == Status::Success)
                    (void)EventsInternal::FillAncestry(event.Get(), parent.Get());
            }
            SharedHandle<ProcessCacheEntry> entry;
            if (Utils::PrepareProcessStart(event.Get(), &entry) != Status::Success) continue;  // logged there
            if (Instance().Add(pid, entry) != Status::Success) continue;  // logged there
            ++registered;
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    *count = registered;
    return Status::Success;
}

}  // namespace Cache

}  // namespace gardelin
