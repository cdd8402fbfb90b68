// Enrichment: what an event's source does not know, added once on the events queue thread
// before the post-enrichment callbacks and the document: the acting process's facts from
// the process cache, the ancestry, the creation time, the per-type facts and the
// categorisation into the common event schema (EventUpdater.h).
//
// EnrichEvent picks the per-type step by the event's type code (EnrichmentSteps.h): 0, the
// event goes on; any other status, the caller drops it (-37 (UnexpectedFailure) for an
// unexpected or unsupported type, logged at error level with the code, -172 (ProcessTrusted)
// for a trusted process, -21 (AlreadyExists) for a repeat, -106 (NotSupported),
// -121 (CorruptEvent) for a file modification without a path). The post-step runs for every
// type but process events, also after a failed step. Each failure is logged once, where it is
// met.
//
// Threads: the events queue thread only.
#pragma once

#include "datamodel/Event.h"
#include "datamodel/Map.h"
#include "datamodel/ProcessCacheEntry.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace EnrichmentCommon {

Status EnrichEvent(Event* event);
// Marks the event dirty, looks its pid up (retired entries too; a miss leaves *entry
// empty) and sets EventCreated from the timestamp (0 when never set). -37 (UnexpectedFailure)
// for a null event, -2 (InvalidParameter) for a null handle pointer.
Status PrepareEnrichment(Event* event, SharedHandle<ProcessCacheEntry>* entry);
// The ancestry of the entry, or an empty list when the event has none.
Status FinishEnrichment(Event* event, const SharedHandle<ProcessCacheEntry>& entry);
// The acting process's user, path, name and entity id copied from the entry
// (-172 (ProcessTrusted) when the entry is trusted; nothing when empty).
Status CopyActingProcess(Event* event, const SharedHandle<ProcessCacheEntry>& entry);

}  // namespace EnrichmentCommon

namespace AlertEvent {
// data.alert_details.acting_process.pid of an alert document.
Status GetActingProcessPid(const Map& alert, int64_t* pid);
}  // namespace AlertEvent

}  // namespace gardelin
