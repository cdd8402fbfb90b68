// EventUpdater: maps an enriched event onto the common event schema: its categories, event
// types, action and outcome, the kind of document it becomes, a default message and a few
// derived fields (file extension, registry hive, key and value, readable registry data,
// network transport). It decides only from what the event carries, chiefly its opcode, and
// never fails the event: an opcode outside its tables is logged and the event keeps what was
// set before the opcode was examined.
//
// Threads: the events queue thread (one event at a time).
#pragma once

#include "datamodel/Event.h"

namespace gardelin {

namespace EventUpdater {

void UpdateDnsEvent(Event* event);
void UpdateFileEvent(Event* event);
void UpdateImageLoadEvent(Event* event);
void UpdateNetworkEvent(Event* event);
void UpdateProcessEvent(Event* event);
void UpdateRegistryEvent(Event* event);
void UpdateSecurityEvent(Event* event);

}  // namespace EventUpdater

}  // namespace gardelin
