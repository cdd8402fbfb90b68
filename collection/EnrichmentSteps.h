// The enrichment steps of the event types that have no per-type enrichment of their own
// (PerTypeEnrichment.h holds the others); EnrichmentCommon::EnrichEvent calls them through
// its dispatch table between the common pre-step and post-step. Each takes the event and
// the acting process's cache entry (empty when the event has no pid or the cache does not
// know it) and returns 0 to let the event go on, or the status for which the caller drops
// it (-37 a null event, -172 the acting process is trusted).
//
// - Security: the event's own process (SecurityEvent::Pid64 when assigned, else its pid) is
//   looked up into the entry handle, which the dispatch hands over empty; a trusted process
//   gives -172, otherwise its user and entity id are copied (not its path and name); then
//   the security categoriser. The entry found is the one whose ancestry the post-step takes.
//   The fields of the event's XML are not read yet.
// - Generic trace events (type 13): nothing.
//
// Threads: the events queue thread only.
#pragma once

#include "datamodel/Event.h"
#include "datamodel/ProcessCacheEntry.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace EnrichmentSteps {

using EntryHandle = SharedHandle<ProcessCacheEntry>;

Status EnrichSecurityEvent(Event* event, EntryHandle* entry);         // type 7
Status EnrichEtwEvent(Event* event, EntryHandle* entry);              // type 13

}  // namespace EnrichmentSteps

}  // namespace gardelin
