#include "collection/EnrichmentSteps.h"

#include <cstdint>
#include <limits>

#include "collection/EnrichmentCommon.h"
#include "collection/EventUpdater.h"
#include "collection/ProcessCache.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "EnrichmentCommon";

}  // namespace

namespace EnrichmentSteps {

Status EnrichSecurityEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    SecurityEvent* security = dynamic_cast<SecurityEvent*>(event);
    if (security == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    // The process the entry names: its own 64-bit id, else the base pid.
    entry->Reset();
    bool havePid = false;
    uint64_t pid = 0;
    if (security->HasPid64()) {
        pid = security->Pid64();
        havePid = true;
    } else if (security->HasPid()) {
        pid = security->Pid();
        havePid = true;
    }
    if (havePid && pid <= std::numeric_limits<uint32_t>::max()) {
        // A miss is no failure: the event goes on without process facts.
        (void)Cache::Lookup(static_cast<uint32_t>(pid), entry, true);
    }
    if (!entry->IsEmpty()) {
        ProcessCacheEntry* process = entry->Get();
        if (process->IsTrusted()) return GLOG_FAIL(Status::ProcessTrusted);
        // User and entity id only: the path and name come from the event itself.
        if (process->IsBaseAssigned(Event::kMarkUserSid)) security->SetUserSid(process->UserSid());
        if (process->IsBaseAssigned(Event::kMarkUserDomain)) security->SetUserDomain(process->UserDomain());
        if (process->IsBaseAssigned(Event::kMarkUserName)) security->SetUserName(process->UserName());
        if (process->IsBaseAssigned(Event::kMarkProcessEntityId)) {
            security->SetProcessEntityId(process->ProcessEntityIdValue());
        }
    }
    EventUpdater::UpdateSecurityEvent(security);
    return Status::Success;
}

Status EnrichEtwEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    return Status::Success;
}

}  // namespace EnrichmentSteps

}  // namespace gardelin
