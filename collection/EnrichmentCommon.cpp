#include "collection/EnrichmentCommon.h"

#include <cstddef>
#include <cstdint>

#include "collection/EnrichmentSteps.h"
#include "collection/PerTypeEnrichment.h"
#include "collection/ProcessCache.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "EnrichmentCommon";

using Step = Status (*)(Event*, EnrichmentSteps::EntryHandle*);

// How one event type is enriched: its step, whether the entry the pre-step found is
// released before the step (the security step looks its own process up into the handle),
// and whether the post-step (ancestry) follows (not for process events, whose ancestry the
// process step takes from the parent).
struct TypeDispatch {
    Step step;
    bool ownLookup;
    bool finish;
};

// Indexed by the type code; a null step marks a type that is not enriched (alerts, 6, and
// every unknown code).
constexpr size_t kTypeCount = 16;
constexpr TypeDispatch kDispatch[kTypeCount] = {
    /* 0 */ {nullptr, false, false},
    /* 1 */ {&PerTypeEnrichment::EnrichDnsEvent, false, true},
    /* 2 */ {&PerTypeEnrichment::EnrichFileEvent, false, true},
    /* 3 */ {&PerTypeEnrichment::EnrichNetworkEvent, false, true},
    /* 4 */ {&PerTypeEnrichment::EnrichProcessEvent, false, false},
    /* 5 */ {&PerTypeEnrichment::EnrichRegistryEvent, false, true},
    /* 6 */ {nullptr, false, false},
    /* 7 */ {&EnrichmentSteps::EnrichSecurityEvent, true, true},
    /* 8 */ {nullptr, false, false},
    /* 9 */ {nullptr, false, false},
    /* 10 */ {&PerTypeEnrichment::EnrichImageLoadEvent, false, true},
    /* 11 */ {&PerTypeEnrichment::EnrichClrEvent, false, true},
    /* 12 */ {&PerTypeEnrichment::EnrichPsEtwEvent, false, true},
    /* 13 */ {&EnrichmentSteps::EnrichEtwEvent, false, true},
    /* 14 */ {&PerTypeEnrichment::EnrichApiEvent, false, true},
    /* 15 */ {&PerTypeEnrichment::EnrichRemovableDeviceEvent, false, true},
};

// The per-type wrapper: pre-step, the type's step, the post-step whatever the step gave,
// then the entry is released (when the handle goes out of scope).
Status RunTypeStep(Event* event, const TypeDispatch& dispatch) {
    SharedHandle<ProcessCacheEntry> entry;
    const Status prepared = EnrichmentCommon::PrepareEnrichment(event, &entry);
    if (prepared != Status::Success) return prepared;
    if (dispatch.ownLookup) entry.Reset();
    const Status result = dispatch.step(event, &entry);
    // A failed step's event is dropped anyway; the post-step still runs, as for any event.
    if (dispatch.finish) (void)EnrichmentCommon::FinishEnrichment(event, entry);
    return result;
}

}  // namespace

namespace EnrichmentCommon {

Status EnrichEvent(Event* event) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    const int32_t code = static_cast<int32_t>(event->Type());
    if (code < 0 || static_cast<size_t>(code) >= kTypeCount || kDispatch[code].step == nullptr) {
        GLOG(Logging::Error, "Unsupported event type %d", static_cast<int>(code));
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    // A failure was logged where it was met and is passed up unchanged.
    return RunTypeStep(event, kDispatch[code]);
}

Status PrepareEnrichment(Event* event, SharedHandle<ProcessCacheEntry>* entry) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (entry == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    entry->Reset();
    // Enrichment changes the event: its document must be rendered again. The base tests mark
    // the record dirty, so the pid test below does it.
    if (event->HasPid()) {
        // A pid the cache does not hold (running or retired) is no failure: the event is
        // enriched without process facts.
        if (Cache::Lookup(event->Pid(), entry, true) != Status::Success) entry->Reset();
    }
    // 0 for an event whose timestamp was never set.
    event->SetEventCreated(event->TimestampValue());
    return Status::Success;
}

Status FinishEnrichment(Event* event, const SharedHandle<ProcessCacheEntry>& entry) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (!entry.IsEmpty() && entry->IsBaseAssigned(Event::kMarkProcessAncestry)) {
        event->SetProcessAncestry(entry->ProcessAncestry());
    }
    if (!event->HasProcessAncestry()) event->SetProcessAncestry({});
    return Status::Success;
}

Status CopyActingProcess(Event* event, const SharedHandle<ProcessCacheEntry>& entry) {
    if (event == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (entry.IsEmpty()) return Status::Success;
    const ProcessCacheEntry& process = *entry;
    if (process.IsTrusted()) return GLOG_FAIL(Status::ProcessTrusted);
    // The cached entry is shared with other threads: its marks are read without the base
    // tests, which would mark it dirty.
    if (process.IsBaseAssigned(Event::kMarkUserSid)) event->SetUserSid(process.UserSid());
    if (process.IsBaseAssigned(Event::kMarkUserDomain)) event->SetUserDomain(process.UserDomain());
    if (process.IsBaseAssigned(Event::kMarkUserName)) event->SetUserName(process.UserName());
    if (process.IsBaseAssigned(Event::kMarkProcessPath)) event->SetProcessPath(process.ProcessPath());
    if (process.IsBaseAssigned(Event::kMarkProcessName)) event->SetProcessName(process.ProcessName());
    if (process.IsBaseAssigned(Event::kMarkProcessEntityId)) {
        event->SetProcessEntityId(process.ProcessEntityIdValue());
    }
    return Status::Success;
}

}  // namespace EnrichmentCommon

namespace AlertEvent {

Status GetActingProcessPid(const Map& alert, int64_t* pid) {
    if (pid == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map data;
    Status status = alert.GetMap("data", &data);
    if (status != Status::Success) return GLOG_FAIL(status);
    Map details;
    status = data.GetMap("alert_details", &details);
    if (status != Status::Success) return GLOG_FAIL(status);
    Map acting;
    status = details.GetMap("acting_process", &acting);
    if (status != Status::Success) return GLOG_FAIL(status);
    int64_t value = 0;
    status = acting.GetS64("pid", &value);
    if (status != Status::Success) return GLOG_FAIL(status);
    *pid = value;
    return Status::Success;
}

}  // namespace AlertEvent

}  // namespace gardelin
