// The cache entry of a starting process, its parent and its ancestry.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "collection/ProcessCache.h"
#include "datamodel/KordexFields.h"
#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/SystemInformation.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"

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

Status PrepareProcessStart(ProcessEvent* event, SharedHandle<ProcessCacheEntry>* entry) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!event->HasPid()) return GLOG_FAIL(Status::InvalidState);
    const uint32_t pid = event->Pid();

    try {
        // The entity id names the process among every holder of its pid: the pid and the
        // start time of the record.
        TimeSpec start;
        System::TicksToTimespec(event->TimestampValue(), &start);
        const std::string entityId = KordexUtilities::MakeEntityId(pid, start);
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
        if (!found.IsEmpty()) {
            const Status status = ProcessEvent::FillUnassignedFrom(found.Get(), event);
            if (status != Status::Success) return status;  // logged there
        }

        SharedHandle<ProcessCacheEntry> parent;
        if (event->HasPpid() && FindParentEntry(event, &parent) != Status::Success) parent.Reset();

        if (event->HasCommandLine() && !event->CommandLine().empty()) {
            std::vector<std::u16string> args;
            if (ProcessUtils::SplitCommandLine(Unicode(event->CommandLine()), &args) == Status::Success) {
                const uint32_t count = static_cast<uint32_t>(args.size());
                event->SetArgs(std::move(args));
                event->SetArgsCount(count);
            } else {
                std::string text;
                if (Strings::WideToUtf8(event->CommandLine(), &text) != Status::Success) text = "?";
                GLOG(Logging::Info, "Failed to convert command line [%s] into its arguments", text.c_str());
            }
        }

        event->SetProcessEntityId(entityId);
        if (!parent.IsEmpty() && parent->IsBaseAssigned(Event::kMarkProcessEntityId) &&
            !parent->ProcessEntityIdValue().empty()) {
            event->SetUniqueParentPid(parent->ProcessEntityIdValue());
        }
        if (event->HasTruePpid() && (!event->HasPpid() || event->TruePpid() != event->Ppid())) {
            std::string trueParentId;
            if (Cache::GetEntityId(event->TruePpid(), &trueParentId) == Status::Success && !trueParentId.empty())
                event->SetUniqueTruePpid(trueParentId);
        }

        if (found.IsEmpty()) {
            found = MakeShared<ProcessCacheEntry>();
            if (found.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        }
        // Every entry prepared here is a started process: the cache treats each entry it
        // holds as one (there is no other state).
        const Status status = ProcessEvent::FillUnassignedFrom(found.Get(), event);
        if (status != Status::Success) return status;  // logged there
        entry->Swap(found);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace Utils

namespace EventsInternal {

Status FillAncestry(Event* event, ProcessCacheEntry* parent) {
    if (event == nullptr || parent == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (!parent->IsBaseAssigned(Event::kMarkProcessEntityId) || parent->ProcessEntityIdValue().empty())
        return Status::Success;
    try {
        EventStringList ancestry;
        ancestry.reserve(kMaxAncestry);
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
