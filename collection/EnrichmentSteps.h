// The enrichment steps of the event types that have no per-type enrichment of their own
// (PerTypeEnrichment.h holds the others); EnrichmentCommon::EnrichEvent calls them through
// its dispatch table between the common pre-step and post-step. Each takes the event and
// the acting process's cache entry (empty when the event has no pid or the cache does not
// know it) and returns 0 to let the event go on, or the status for which the caller drops
// it (-37 (UnexpectedFailure) a null event, -172 (ProcessTrusted) the acting process is
// trusted).
//
// - Security: the entry's XML (SecurityEvent::XmlMessage, outside input, read only through
//   Xml::Parse) gives the logon fields of its "EventData" (numbers hexadecimal when the text
//   holds an "x", else decimal, the whole text or nothing; the privilege list's lines joined
//   by ","; a datum of "-", which names nothing, is left out, so no process is named "-");
//   the logon's workstation and terminal reach the document as its source address and
//   terminal; the process that wrote the entry gives the system process path and name, and a
//   process id in the data becomes the event's own process (SecurityEvent::Pid64) with its
//   name and path. Then the event's own process (SecurityEvent::Pid64 when assigned, else
//   its pid) is looked up into the entry handle, which the dispatch hands over empty; a
//   trusted process gives -172 (ProcessTrusted), otherwise its user and entity id are copied
//   (not its path and name; an entry naming an account, a logon's target user, has that
//   account as its user instead of the process's). The entry's UserSID is dropped when it is
//   the process's user, the base pid when the event has its own, and an opcode of 0 becomes
//   the event id; then the security categoriser. The entry found is the one whose ancestry
//   the post-step takes. An entry whose XML cannot be read (none, not well formed, no
//   "Event" root with a "System" child) skips the data fields and the naming of processes
//   only.
// - Generic trace events (type 13): nothing.
//
// Threads: the events queue thread only.
#pragma once

#include <string>

#include "datamodel/Event.h"
#include "datamodel/ProcessCacheEntry.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace EnrichmentSteps {

using EntryHandle = SharedHandle<ProcessCacheEntry>;

Status EnrichSecurityEvent(Event* event, EntryHandle* entry);         // type 7
Status EnrichEtwEvent(Event* event, EntryHandle* entry);              // type 13

// A privilege list as the event log writes it (one privilege per line, each further line
// indented by three tabs) as one text: every "\n\t\t\t" becomes ",".
std::u16string JoinPrivilegeList(const std::u16string& text);

}  // namespace EnrichmentSteps

}  // namespace gardelin
