// The two doors through which ransomware protection sees the machine.
//
// - RansomwareMain::OnEvent, registered as "RansomwareEvent_Callback" with the events queue's
//   post-enrichment callbacks: file events become RansomwareFileEvent records, are filtered,
//   put back into the driver's numbering order and pushed to the parse queue; process starts
//   and exits keep the live- and exited-process sets.
// - RansomwareMain::OnMbrChange / OnMbrChangeDone, the synchronous pre-callback and completion
//   for the driver's boot-sector writes (0x900000A4, handler name "ransomware", flag 1): the
//   write is always allowed; an alert is prepared in the pre-callback and sent after the
//   driver has its answer.
//
// Resequencing: events are delivered in order of their sequence numbers; an event that comes
// early is held until the missing ones arrive, or until held events have waited more than
// 250 ms. Held events are looked at whenever an out-of-order event arrives and, besides, by
// RansomwareMain::ReleaseHeld, which the main ransomware thread calls every 100 ms while
// protection runs, so a gap that no later event follows never keeps its events for good.
//
// Threads: OnEvent runs on the events-queue thread, ReleaseHeld on the main ransomware
// thread; the resequencing state has a small lock of its own for the two. The pre-callback
// runs on synchronous-message workers. Each takes only the locks of the sets and queues it
// touches.
#pragma once

#include <cstdint>
#include <string>

#include "collection/Events.h"
#include "collection/SyncKernelMessageManager.h"
#include "datamodel/Event.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "protection/RansomwareState.h"

namespace gardelin {

namespace RansomwareMain {

inline constexpr char kEventCallbackName[] = "RansomwareEvent_Callback";
inline constexpr char kHandlerName[] = "ransomware";
inline constexpr uint32_t kSystemPid = 4;
// Held events older than this (from the last delivery) are released even across a gap.
inline constexpr uint64_t kForceReleaseMs = 250;

// One enriched event: -3 (InvalidInput) for a missing event; -2 (InvalidParameter) for a
// process event with another operation than start or exit; 0 otherwise.
Status OnEvent(Event* event);
// The post-enrichment callback shape of OnEvent.
void EventCallback(SharedHandle<Event>* event, void* context);

// Delivers the record: resequencing, then the parse queue. `now` is the tick taken on entry.
void Deliver(const SharedHandle<RansomwareFileEvent>& event, uint64_t now);
// Releases every held event, in order, once more than 250 ms have passed since the last
// delivery; nothing otherwise.
void ReleaseHeld(uint64_t now);
// How many events are held.
size_t HeldCount();

// Resets the resequencing state (protection start): last delivered 0, nothing held.
void ResetSequence();

// The pre-callback and completion function of the boot-sector registration.
Status OnMbrChange(void* context, SyncCallbackArgs* args, uint32_t* result);
int OnMbrChangeDone(void* context, SyncCallbackArgs* args, uint32_t result);
// Drops every prepared boot-sector record that was never sent (unregistration).
void DropPendingMbrRecords();

}  // namespace RansomwareMain

namespace FileFunctions {
// The text after the last '.' of the part after the last separator ('\' or '/'); empty when
// that part has no '.'; a path with neither separator nor '.' leaves *out as it was.
void GetExtension(const std::u16string& path, std::u16string* out);
}  // namespace FileFunctions

}  // namespace gardelin
