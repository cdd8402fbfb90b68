// The cache entry of a starting process, its parent and its ancestry.
#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "collection/ProcessCache.h"
#include "datamodel/KordexFields.h"
#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/SystemInformation.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Utils";

// The ancestry holds the parent's entity id and at most this many of its own ancestors.
constexpr size_t kMaxAncestry = 20;

// When the process started: its CreationTime, else the Timestamp of a start or found-running
// record. False when the record says neither.
bool StartTimeOf(ProcessEvent& event, uint64_t* start) {
    if (event.HasCreationTime()) {
        *start = event.CreationTime();
        return true;
    }
    if (event.IsBaseAssigned(Event::kMarkTimestamp) && event.IsBaseAssigned(Event::kMarkOpcode) &&
        (event.Opcode() == 1 || event.Opcode() == 3)) {
        *start = event.TimestampValue();
        return true;
    }
    return false;
}

// Whether the record of a starting process brings image facts the cached entry of the same
// process must take: another image (an exec in place keeps the pid and the start time, so
// the entity id, but runs another program), or a command line completed after the exec ran
// where the entry holds only the image path the driver could see before it.
// A fact the entry lacks is simply filled in (FillUnassignedFrom); only a fact it holds
// with another value needs a new entry.
bool IsExec(const ProcessCacheEntry& entry, const ProcessEvent& event) {
    return event.IsBaseAssigned(Event::kMarkProcessPath) && entry.IsBaseAssigned(Event::kMarkProcessPath) &&
           entry.ProcessPath() != event.ProcessPath();
}

// The record of a process's exec (opcode 1), made from the driver's question before the exec
// runs, or of a process found running in a listing of /proc (opcode 3).
bool IsStartRecord(const ProcessEvent& event) {
    return event.IsBaseAssigned(Event::kMarkOpcode) && event.Opcode() == 1;
}
bool IsFoundRunning(const ProcessEvent& event) {
    return event.IsBaseAssigned(Event::kMarkOpcode) && event.Opcode() == 3;
}

bool TakesImageFactsFrom(const ProcessCacheEntry& entry, const ProcessEvent& event) {
    // An exec keeps the pid and the start time, so a listing of /proc names the process of a
    // later exec under the same entity id: the start's record knows the program the exec
    // runs, the listing only what ran before (or anything since the driver asked).
    if (IsFoundRunning(entry) && IsStartRecord(event)) return true;
    if (IsExec(entry, event)) return true;
    if (!event.HasCommandLine() || event.CommandLine().empty() || !entry.HasCommandLine()) return false;
    // The image path alone is what the driver sends before the exec: never better.
    if (event.IsBaseAssigned(Event::kMarkProcessPath) && event.CommandLine() == event.ProcessPath()) return false;
    return entry.CommandLine() != event.CommandLine();
}

// The facts that belong to the process rather than to its image: they survive an exec.
void CopyProcessFacts(ProcessCacheEntry* to, const ProcessCacheEntry& from) {
    if (from.IsBaseAssigned(Event::kMarkPid) && !to->IsBaseAssigned(Event::kMarkPid)) to->SetPid(from.Pid());
    if (from.IsBaseAssigned(Event::kMarkProcessEntityId) && !to->IsBaseAssigned(Event::kMarkProcessEntityId))
        to->SetProcessEntityId(from.ProcessEntityIdValue());
    if (from.HasProcessAncestry() && !to->HasProcessAncestry()) to->SetProcessAncestry(from.ProcessAncestry());
    if (from.IsBaseAssigned(Event::kMarkUserSid) && !to->IsBaseAssigned(Event::kMarkUserSid))
        to->SetUserSid(from.UserSid());
    if (from.IsBaseAssigned(Event::kMarkUserDomain) && !to->IsBaseAssigned(Event::kMarkUserDomain))
        to->SetUserDomain(from.UserDomain());
    if (from.IsBaseAssigned(Event::kMarkUserName) && !to->IsBaseAssigned(Event::kMarkUserName))
        to->SetUserName(from.UserName());
    if (from.HasPpid() && !to->HasPpid()) to->SetPpid(from.Ppid());
    if (from.HasTruePpid() && !to->HasTruePpid()) to->SetTruePpid(from.TruePpid());
    if (from.HasUniqueParentPid() && !to->HasUniqueParentPid()) to->SetUniqueParentPid(from.UniqueParentPid());
    if (from.HasUniqueTruePpid() && !to->HasUniqueTruePpid()) to->SetUniqueTruePpid(from.UniqueTruePpid());
    if (from.HasParentProcessPath() && !to->HasParentProcessPath()) to->SetParentProcessPath(from.ParentProcessPath());
    if (from.HasParentProcessName() && !to->HasParentProcessName()) to->SetParentProcessName(from.ParentProcessName());
    if (from.HasParentCommandLine() && !to->HasParentCommandLine())
        to->SetParentCommandLine(from.ParentCommandLine());
    if (from.HasParentArgs() && !to->HasParentArgs()) to->SetParentArgs(from.ParentArgs());
    if (from.HasParentArgsCount() && !to->HasParentArgsCount()) to->SetParentArgsCount(from.ParentArgsCount());
    if (from.HasCreationTime() && !to->HasCreationTime()) to->SetCreationTime(from.CreationTime());
    if (from.HasProcessIsElevated() && !to->HasProcessIsElevated()) to->SetProcessIsElevated(from.ProcessIsElevated());
    if (from.HasProcessIntegrityLevel() && !to->HasProcessIntegrityLevel())
        to->SetProcessIntegrityLevel(from.ProcessIntegrityLevel());
    if (from.HasElevationType() && !to->HasElevationType()) to->SetElevationType(from.ElevationType());
}

// A new entry for the process in place of *entry: the record's facts first; then, after an
// exec, only what belongs to the process (never the old image's path, command line, hashes
// or signature), otherwise everything the entry knew. The per-process tables and the
// process's identity move over; the cache swaps the entry in under the same entity id.
// `record`, when given, is the event itself made as an entry: it becomes the replacement.
Status ReplaceImageFacts(ProcessEvent* event, SharedHandle<ProcessCacheEntry>* entry, bool take,
                         const SharedHandle<ProcessCacheEntry>* record) {
    ProcessCacheEntry& previous = **entry;
    const bool exec = IsExec(previous, *event);
    SharedHandle<ProcessCacheEntry> replacement;
    Status status = Status::Success;
    if (record != nullptr) {
        replacement = *record;
    } else {
        replacement = ProcessCacheEntry::Make();
        if (replacement.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        status = take ? ProcessEvent::TakeUnassignedFrom(replacement.Get(), event)
                      : ProcessEvent::FillUnassignedFrom(replacement.Get(), event);
        if (status != Status::Success) return status;  // logged there
    }
    if (exec) {
        CopyProcessFacts(replacement.Get(), previous);
    } else {
        status = ProcessEvent::FillUnassignedFrom(replacement.Get(), &previous);
        if (status != Status::Success) return status;  // logged there
    }
    (void)replacement->TrySetProcessHandle(previous.ProcessHandle());
    if (!exec) {
        // The same program: what it modified and loaded stays known.
        previous.WithFileTableShared([&](const ProcessCacheEntry::PathCountTable& table) {
            replacement->WithFileTable([&](ProcessCacheEntry::PathCountTable& copy) { copy = table; });
        });
        previous.WithRegistryTableShared([&](const ProcessCacheEntry::PathCountTable& table) {
            replacement->WithRegistryTable([&](ProcessCacheEntry::PathCountTable& copy) { copy = table; });
        });
        previous.WithImageSet([&](ProcessCacheEntry::ImageSet& images) {
            replacement->WithImageSet([&](ProcessCacheEntry::ImageSet& copy) { copy = images; });
        });
    }
    entry->Swap(replacement);
    return Status::Success;
}

}  // namespace

namespace Utils {

Status FindParentEntry(ProcessEvent* event, SharedHandle<ProcessCacheEntry>* parent) {
    if (event == nullptr) return GLOG_FAIL(Status::ExternalFailure);
    if (parent == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!event->HasPpid()) return GLOG_FAIL(Status::NotFound);
    const uint32_t ppid = event->Ppid();

    SharedHandle<ProcessCacheEntry> candidate;
    const Status status = Cache::Lookup(ppid, &candidate, true);
    if (status != Status::Success) return status;  // logged by the lookup
    if (candidate.IsEmpty()) return GLOG_FAIL(Status::NotFound);

    uint64_t childStart = 0;
    if (!StartTimeOf(*event, &childStart)) return GLOG_FAIL(Status::InvalidInput);

    uint64_t parentStart = 0;
    if (StartTimeOf(*candidate, &parentStart) && parentStart <= childStart) {
        *parent = candidate;
        return Status::Success;
    }
    // The pid's current holder started after the child (the pid was reused); the child's
    // real parent may have ended meanwhile and still be in the retired cache.
    SharedHandle<ProcessCacheEntry> retired;
    if (Cache::Instance().LookupRetired(ppid, &retired) == Status::Success && !retired.IsEmpty() &&
        retired != candidate && StartTimeOf(*retired, &parentStart) && parentStart <= childStart) {
        *parent = retired;
        return Status::Success;
    }
    return GLOG_FAIL(Status::InvalidInput);
}

void CopyParentImage(ProcessEvent* event, const ProcessCacheEntry& parent) {
    if (parent.IsBaseAssigned(Event::kMarkProcessPath)) event->SetParentProcessPath(parent.ProcessPath());
    if (parent.IsBaseAssigned(Event::kMarkProcessName)) event->SetParentProcessName(parent.ProcessName());
    if (parent.HasCommandLine()) event->SetParentCommandLine(parent.CommandLine());
    if (parent.HasArgs()) event->SetParentArgs(parent.Args());
    if (parent.HasArgsCount()) event->SetParentArgsCount(parent.ArgsCount());
}

void ReadLiveParentImage(ProcessEvent* event) {
    if (event == nullptr || !event->HasPpid() || event->Ppid() == 0) return;
    uint64_t childStart = 0;
    if (!StartTimeOf(*event, &childStart)) return;
    // One opened directory: the start time and the image are the same process's.
    Platform::ProcessDirectory parent;
    Platform::ProcStat stat;
    std::string image;
    if (!parent.Open(event->Ppid()) || !parent.ReadStat(&stat) ||
        Platform::StartTicksToFileTime(stat.startTicks) > childStart || !parent.ReadExePath(&image) ||
        image.empty() || image.front() != '/')
        return;
    const std::u16string path = Strings::FileNameToWide(image);
    std::u16string name;
    event->SetParentProcessPath(path);
    if (Utils::GetFileName(path, &name) == Status::Success && !name.empty()) event->SetParentProcessName(name);
}

}  // namespace Utils

namespace {

// PrepareProcessStart's work. knownParent: the parent's entry found already (empty when the
// record has none), or null to look it up; take: the record is dropped afterwards, so its
// values move into the entry instead of being copied; record: the event itself made as an
// entry (or null), which then becomes the entry unless the cache holds one of this process.
Status Prepare(ProcessEvent* event, const SharedHandle<ProcessCacheEntry>* knownParent, bool take,
               const SharedHandle<ProcessCacheEntry>* record, SharedHandle<ProcessCacheEntry>* entry) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!event->HasPid()) return GLOG_FAIL(Status::InvalidState);
    const uint32_t pid = event->Pid();

    try {
        // The entity id names the process among every holder of its pid: the pid and the
        // start time of the record.
        TimeSpec start;
        System::TicksToTimespec(event->TimestampValue(), &start);
        std::string entityId = KordexUtilities::MakeEntityId(pid, start);
        if (entityId.empty()) return GLOG_FAIL(Status::UnexpectedFailure);

        // A cached record of this very process (registered at its creation, or from the
        // start-up snapshot) is completed rather than duplicated. A record of an earlier
        // holder of the pid is not this process: taking it would hand the new process the
        // old one's path, hashes and ancestry.
        SharedHandle<ProcessCacheEntry> found;
        if (Cache::Lookup(pid, &found, true) == Status::Success && !found.IsEmpty() &&
            found->ProcessEntityIdValue() != entityId) {
            found.Reset();
        }
        // The record knows the process's image better than the cached entry (an exec in
        // place, or the command line completed since): the entry is replaced once the record
        // is complete, not changed, since other threads read cached entries without a lock.
        // A listing of /proc that names a process whose exec the agent was told of already
        // may show the program before the exec (held or refused): the entry stays as the
        // start made it, and its start is still reported (never taken as found running).
        const bool keep = !found.IsEmpty() && IsStartRecord(*found) && IsFoundRunning(*event);
        const bool replace = !found.IsEmpty() && !keep && TakesImageFactsFrom(*found, *event);
        if (!found.IsEmpty() && !replace && !keep) {
            const Status status = ProcessEvent::FillUnassignedFrom(found.Get(), event);
            if (status != Status::Success) return status;  // logged there
        }

        SharedHandle<ProcessCacheEntry> parent;
        if (knownParent != nullptr) {
            parent = *knownParent;
        } else if (event->HasPpid() && Utils::FindParentEntry(event, &parent) != Status::Success) {
            parent.Reset();
        }

        if (event->HasCommandLine() && !event->CommandLine().empty()) {
            std::vector<std::u16string> args;
            if (ProcessUtils::SplitCommandLine(event->CommandLine(), &args) == Status::Success) {
                const uint32_t count = static_cast<uint32_t>(args.size());
                event->SetArgs(std::move(args));
                event->SetArgsCount(count);
            } else {
                std::string text;
                if (Strings::WideToUtf8(event->CommandLine(), &text) != Status::Success) text.assign(1, '?');
                GLOG(Logging::Info, "Failed to convert command line [%s] into its arguments", text.c_str());
            }
        }

        event->SetProcessEntityId(std::move(entityId));
        if (!parent.IsEmpty() && parent->IsBaseAssigned(Event::kMarkProcessEntityId) &&
            !parent->ProcessEntityIdValue().empty()) {
            event->SetUniqueParentPid(parent->ProcessEntityIdValue());
        }
        if (event->HasTruePpid() && (!event->HasPpid() || event->TruePpid() != event->Ppid())) {
            std::string trueParentId;
            if (Cache::GetEntityId(event->TruePpid(), &trueParentId) == Status::Success && !trueParentId.empty())
                event->SetUniqueTruePpid(trueParentId);
        }

        if (replace) {
            const Status status = ReplaceImageFacts(event, &found, take, record);
            if (status != Status::Success) return status;  // logged there
        } else if (found.IsEmpty()) {
            found = record != nullptr ? *record : ProcessCacheEntry::Make();
            if (found.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        }
        // Every entry prepared here is a started process: the cache treats each entry it
        // holds as one (there is no other state). The record that became the entry holds
        // its values already.
        if (found.Get() != event && !keep) {
            const Status status = take ? ProcessEvent::TakeUnassignedFrom(found.Get(), event)
                                       : ProcessEvent::FillUnassignedFrom(found.Get(), event);
            if (status != Status::Success) return status;  // logged there
        }
        entry->Swap(found);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace

namespace Utils {

Status PrepareProcessStart(ProcessEvent* event, SharedHandle<ProcessCacheEntry>* entry) {
    return Prepare(event, nullptr, false, nullptr, entry);
}

Status TakeProcessStart(const SharedHandle<ProcessCacheEntry>& record, const SharedHandle<ProcessCacheEntry>& parent,
                        SharedHandle<ProcessCacheEntry>* entry) {
    return Prepare(record.Get(), &parent, true, record.IsEmpty() ? nullptr : &record, entry);
}

}  // namespace Utils

namespace EventsInternal {

Status FillAncestry(Event* event, ProcessCacheEntry* parent) {
    if (event == nullptr || parent == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (!parent->IsBaseAssigned(Event::kMarkProcessEntityId) || parent->ProcessEntityIdValue().empty())
        return Status::Success;
    try {
        // Sized for what it will hold: the list stays with the entry for the process's life.
        const size_t inherited = parent->HasProcessAncestry() ? parent->ProcessAncestry().size() : 0;
        EventStringList ancestry;
        ancestry.reserve(std::min(kMaxAncestry, inherited + 1));
        ancestry.push_back(parent->ProcessEntityIdValue());
        if (parent->HasProcessAncestry()) {
            for (const auto& ancestor : parent->ProcessAncestry()) {
                if (ancestry.size() == kMaxAncestry) break;
                ancestry.push_back(ancestor);
            }
        }
        event->SetProcessAncestry(std::move(ancestry));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace EventsInternal

}  // namespace gardelin
