// The check-in state report: every `StateObserved` the agent writes on a `Checkin` stream.
//
// Its status and configuration index come from the policy state (Policy::GetPolicyState);
// its payload is a JSON document that shows the management agent the policy inputs the
// agent holds, the policy it applied with what result, and its latest metrics. The payload
// keeps its "@timestamp" for as long as its content does not change, so that the management
// agent can tell a repeated report from a new one: the last payload sent is kept process-wide
// and compared (without its timestamp) with each new one.
//
// The payload carries the policy's inputs but not its credentials-bearing sections (only
// "events", "malware" and "logging" of each operating system), and is never sent to the
// document store.
//
// Threads: ReportState runs on the check-in and state-report threads of each stream; the
// context's write lock serialises writes on one stream, the last-payload lock the timestamp
// rule across all callers.
#pragma once

#include <cstdint>
#include <string>

#include "agentcomms/AgentStreamContext.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin {

namespace AgentContext {

// Reads the policy state and writes one `StateObserved` with the message (empty for periodic
// reports). -37 (UnexpectedFailure, nothing written, logged "Unable to report invalid state.")
// for a status outside 0..5; otherwise SendStateObserved's result.
Status ReportState(CheckinStreamContext& context, const std::string& message);

// Writes one `StateObserved` {token, index, status, message, payload} under the context's
// write lock. -230 (NotInitialized) when the context has no token (nothing written);
// -233 (WriteFailed) when the write fails. Logs "Agent check-in returned status <name>" in
// every case.
Status SendStateObserved(CheckinStreamContext& context, uint64_t configStateIndex, int32_t status,
                         const std::string& message, const std::string& payload);

}  // namespace AgentContext

namespace CorvaneTelemetry {

// The payload text from the policy configuration document, the applied-policy document and
// the last metrics document (MetadataThread::GetLastMetrics).
Status BuildPayload(const Map& configuration, const Map& appliedPolicy, std::string* out);
// The same with the metrics document given.
Status BuildPayload(const Map& configuration, const Map& appliedPolicy, const Map& metrics, std::string* out);

// Forgets the last payload, so that the next one gets a fresh "@timestamp" (tests).
void ResetLastPayloadForTesting();

}  // namespace CorvaneTelemetry
}  // namespace gardelin
