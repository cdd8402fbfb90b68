// The events plugin ("events"): owns event collection as a whole. It applies the "events"
// configuration section (collect and send masks, one policy action per class), switches the
// event sources on and off, runs the events queue thread, and keeps the registry of
// post-enrichment callbacks through which other components see every enriched event.
//
// Threads: the plugin core calls Init and Shutdown; the policy thread calls OnConfiguration;
// Callback::Register/Unregister from any thread (they wait for the callbacks of the event
// being handed out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collection/EtwProviders.h"
#include "config/Artifacts.h"
#include "config/ConfigSection.h"
#include "datamodel/Event.h"
#include "datamodel/Map.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

// The seven configurable classes: capture/send flag positions, mask bit, policy action.
struct EventClass {
    const char* key;        // "events.file"
    uint32_t bit;           // 0x2
    int32_t actionCode;     // 21
    const char* actionName; // "file"
};

namespace Events {

inline constexpr size_t kClassCount = 7;
// The seven classes in the order their policy actions are recorded: file, network, process,
// imageload, dns, registry, security.
const EventClass (&Classes())[kClassCount];

const char* Name();  // "events"
// -2 (InvalidParameter, logged) for a null argument text; resets the queue, starts
// EventsQueueThread, registers OnConfiguration for "events". A failure after the thread
// started is undone by Shutdown. Init after Shutdown starts afresh.
Status Init(const char* arguments);
// Stops the queue thread (what is still queued is discarded), then the sources, then
// empties the delayed queue and the process cache. Events taken in that did not become a
// document in the document log since the stop began (FlushForShutdown) are counted in one
// warning: discarded here, refused by a stopped queue, or refused by the closed log.
void Shutdown();
// The document log's producer flush (installed by Init): the document log closes before the
// events plugin stops, so at its close every record the kernel-event listener holds is made
// into an event and every event queued is handled and its document handed to the output,
// within `limitMs`.
void FlushForShutdown(uint32_t limitMs);
// The "events" section's callback: -37 (UnexpectedFailure, logged) for a section that is not
// an EventsConfig. Replaces the send mask, applies the collect mask and records the seven
// class actions.
Status OnConfiguration(SharedHandle<ConfigSection> section, ArtifactContents* artifacts,
                       Map* policyResponse);

// What a configuration asks of the sources: the collect mask, the security event-id list
// (a comma-separated text, SecurityLog.h) and the configured trace providers
// (EtwProviders.h). The "events" section reads no keys for the last two: it leaves them
// empty.
struct Settings {
    uint32_t collectMask = 0;
    std::string securityEventIds;
    std::vector<EtwProviderConfig> etwProviders;
};
struct ClassResult {
    Status status = Status::Success;
    bool enabled = false;
};
// Hands the event-id list and the provider list over (a failure of the id list is returned
// at once, nothing else changed), stores the collect mask and switches the sources: an
// unchanged non-zero mask with collection running and neither list changed leaves them
// alone, any other non-zero mask restarts them, a zero mask stops them. results[n] is the class of bit n: enabled when its bit is collected now (a
// class whose source did not start, DNS while no lookups are captured, or every class while
// collection is off, is not).
Status ApplySettings(const Settings& settings, ClassResult (&results)[14]);

}  // namespace Events

namespace OnOffState {
// Under the events lock: starts the sources of the collect mask (EventSources.h); a failed
// class's sentence is appended to *errorText.
Status TurnOn(std::string* errorText);
Status TurnOff();
}  // namespace OnOffState

using PostEnrichmentCallback = void (*)(SharedHandle<Event>* event, void* context);

namespace Callback {
Status Register(const std::string& name, PostEnrichmentCallback callback, void* context);
Status Unregister(const std::string& name);
// Runs every callback in ascending name order under the registry lock.
void RunAll(SharedHandle<Event>* event);
}  // namespace Callback

namespace Utils {
// Base 16 when the text contains 'x', else 10; the whole text, no overflow: else
// -2 (InvalidParameter).
Status ParseU32(const std::u16string& text, uint32_t* out);
Status ParseU64(const std::u16string& text, uint64_t* out);
}  // namespace Utils

namespace QueueThread {
// The thread procedure over an EventsState; its exit code is a status: -2 (InvalidParameter,
// logged) for a null state, else 0 once the stop flag ends it.
uint32_t Run(void* state);
// Sends the event's document when its type is selected by the send mask: 0 when not
// selected, else the document output's status (a failure is logged). -2 (InvalidParameter) for
// a null event.
Status SendDocument(Event* event);
// The send bit of a type code (0 for a code that needs none).
uint32_t SendBit(int32_t typeCode);
// Whether an event of the type is sent under the send mask: never under 0; a type with a
// bit when that bit is set; a type without one whenever the mask is not 0.
bool IsSelected(int32_t typeCode, uint32_t sendMask);

// Where SendDocument hands the documents it sends: BrindlebaseComms::SendDocument unless a
// sink is installed (tests and benchmarks see the documents there). Install or remove it
// only while no event is being processed; null restores the document output.
using DocumentSink = Status (*)(const Map& document, void* context);
void SetDocumentSink(DocumentSink sink, void* context);
}  // namespace QueueThread

}  // namespace gardelin
