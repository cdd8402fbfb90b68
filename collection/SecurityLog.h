// The security log: while security events are collected (mask bit 0x40) a thread
// subscribes to the "Security" event-log channel (Platform::EventChannel) and turns every
// new entry into a SecurityEvent (type 7) with the entry's system values, its formatted
// texts and its XML, pushed into the events queue. Entries written by the agent's own
// process are ignored. The events queue thread enriches them later
// (EnrichmentSteps::EnrichSecurityEvent reads the logon fields out of the XML).
//
// The security event-id list (a comma-separated text) is kept under its own lock; it does
// not restrict the subscription, and the "events" section gives no text for it.
//
// Threads: StartSecurityLog, SignalSecurityLogStop and JoinSecurityLog come from the
// source switch under the events lock; OnSecurityEvent runs on the subscription's
// delivery thread, one entry at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/SecurityEvent.h"
#include "foundation/Status.h"
#include "platform/EventChannel.h"

namespace gardelin {

struct EventsState;

namespace EventLog {

// Stores the id text and its ids; *changed when the text differs from the stored one.
// The first piece that is not an unsigned 32-bit number fails with the parser's status
// (the ids before it stay); such a text handed over again is read again and fails again.
Status SetSecurityEventIds(const std::string& text, bool* changed);
std::vector<uint32_t> SecurityEventIds();

// Creates the stop signal and starts SecurityLogThread over the state: 0, or the failure
// (-2 (InvalidParameter) null state, -37 (UnexpectedFailure) a thread not yet joined,
// -113 (EventCreateFailed) no signal, -112 (ThreadCreateFailed) no thread) with nothing left
// behind.
Status StartSecurityLog(EventsState* state);
// Sets the stop signal: the thread closes its subscription and ends.
void SignalSecurityLogStop();
// Waits for the thread to end (setting the signal first when nobody did), then releases
// the stop signal: the thread never waits on a signal that is gone. Nothing to join: no-op.
void JoinSecurityLog();

// The thread procedure: subscribes to "Security" for future entries and waits for the
// stop signal. Logs "passed in an invalid globals" for a null state and "failed to open
// session handle [%d]" when the subscription fails (both debug).
uint32_t SecurityLogThread(void* state);

// The subscription callback: always 0. Pushes the rendered event into the events queue
// (a refused push is counted by the queue) unless it is the agent's own entry; nothing for
// a null state or entry, another action, or a stopping events plugin.
uint32_t OnSecurityEvent(int action, void* context, const Platform::EventChannel::Entry* event);

// Fills the event from the entry: -18 (ProcessesMustContinue) for an entry of ownPid (to be
// ignored; an entry without a process id is never the agent's); -5 (ExternalFailure) when the
// system values cannot be rendered, or when the publisher's metadata cannot be opened (the
// system values stay set, the texts and the XML are missing); else 0. A text the publisher
// lacks is logged and left unset.
Status RenderSecurityEvent(const Platform::EventChannel::Entry* event, uint32_t ownPid, SecurityEvent* out);
// One text of the entry (EvtFormatMessage): true with a non-empty text; false, logged at
// error level, when the publisher has no such text or the call fails (*out untouched).
bool FormatEventMessage(Platform::EventChannel::PublisherHandle publisher, const Platform::EventChannel::Entry* event,
                        uint32_t flag, std::u16string* out);

}  // namespace EventLog

}  // namespace gardelin
