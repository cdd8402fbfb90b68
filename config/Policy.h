// Policy: applying a policy to the running agent, the registry of the components'
// configuration callbacks, the policy state reported to the management agent, the exception
// and trust lists of the artifacts, the applied-policy document, and the "policy" plugin.
//
// An apply parses the policy, updates the user artifacts, hands the exception and trust lists
// of both artifact kinds to their owners, gives every section to the callback its component
// registered (in the fixed order "logging", "brindlebaseComms", "kernel", "fileScore",
// "endUserNotification", "ransomware", "osintegration", "events", "qa"), checks that the
// management agent is reachable, folds the recorded actions into the policy response, makes
// the configuration the one in force, publishes the policy state and sends the applied-policy
// document. A policy counts as applied only when every one of the 36 actions ended in success.
//
// Rules every caller can rely on:
// - A configuration that did not parse never becomes the one in force; the response and the
//   state still report the failed apply.
// - The parse of a policy file, and the process-wide identity it sets, run under the apply
//   lock, so two applies never interleave.
// - The published state always pairs a status with the applied-policy document of the same
//   apply.
// - A section without a registered callback is recorded as a failed workflow and the other
//   sections are still configured; a callback never receives an empty section.
//
// Threads: applies, re-applies, status changes and the stop are serialised by the apply lock
// and run on the caller's thread (callbacks included). State reads never wait for an apply.
// Callbacks are registered on the core thread while the plugins start, before any apply.
#pragma once

#include <cstdint>
#include <string>

#include "config/Artifacts.h"
#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct PluginContext;

// The state values of the management agent's schema that the policy reports.
namespace PolicyStatus {
inline constexpr int32_t Starting = 0;
inline constexpr int32_t Configuring = 1;
inline constexpr int32_t Healthy = 2;
inline constexpr int32_t Degraded = 3;
inline constexpr int32_t Stopping = 5;
}  // namespace PolicyStatus

// The policy state: a PolicyStatus value and the configuration index the management agent
// sent with the policy (0 until one arrives).
struct PolicyState {
    int32_t status = PolicyStatus::Starting;
    uint64_t index = 0;
};

// The artifacts whose contents are exception and trust lists.
namespace ListArtifact {
inline constexpr char kUserExceptionList[] = "gardelin-exceptionlist-windows-v1";
inline constexpr char kUserTrustList[] = "gardelin-trustlist-windows-v1";
inline constexpr char kGlobalExceptionList[] = "global-exceptionlist-windows";
inline constexpr char kGlobalTrustList[] = "global-trustlist-windows-v1";
// Reaches the components through the policy itself, so its contents are wiped before the
// callbacks see the global artifacts.
inline constexpr char kDiagnosticConfiguration[] = "diagnostic-configuration-v1";
}  // namespace ListArtifact

namespace Config {

// Registers the callback of one section. -2 (InvalidParameter) for an empty name or callback,
// -7 (NotFound) for a name that is not a section, -21 (AlreadyExists) when the section has a
// callback and replace is false.
Status RegisterCallback(const std::string& name, ConfigCallback callback, bool replace);

// Applies the policy file at path. -14 (InvalidFile) when the file does not exist (no state
// change, no document); otherwise the result of the apply (0, -217 (InitialPolicyFailed) for a
// failed first policy, -146 (PolicyAppliedWithErrors) for a later one,
// -211 (PolicyRolledBack)/-210 (PolicyRollbackFailed) when rolled back). index: the
// configuration index the management agent sent with the policy, or null.
Status ApplyConfigurationFile(const Unicode& path, bool rollbackAllowed, const uint64_t* index);

// True when the last apply failed only for want of the first global artifact set (a
// machine's first start, until the first manifest check brings it): no fault.
bool LastApplyAwaitedArtifacts();

// Applies the policy in force again (after new global artifacts were installed, or when a
// component asks for it). -4 (InvalidState) when no policy was ever in force.
Status ReapplyCurrentPolicy();

// Hands the exception and trust lists of both artifact sets to their owners, stores the
// artifact identities for the document headers, and records action 2 (and problems with the
// user lists on action 3). An empty user set means the policy names no user artifacts: its
// lists are then not reported missing. Always 0.
Status ApplyListArtifacts(Map& policyResponse, const Unicode& globalVersion,
                          const ArtifactContents& globalArtifacts, const Unicode& userVersion,
                          const ArtifactContents& userArtifacts);

// One list artifact of the kind's set, read as JSON and handed to its owner. Problems are
// recorded as failure on action 3 (user) or 2 (global) and returned: -7 (NotFound) for an
// absent artifact, the reader's status for contents that are not JSON, the owner's status when
// it refused the list. An absent or unreadable trust list empties the trust list of that kind;
// an absent exception list leaves the previous one in place.
Status ApplyExceptionListArtifacts(Map& policyResponse, ArtifactKind kind, const ArtifactContents& artifacts);
Status ApplyTrustListArtifacts(Map& policyResponse, ArtifactKind kind, const ArtifactContents& artifacts);

// The applied-policy document: {"Gardelin": {"policy": {"applied": response, "failed":
// failedResponse (only withFailed)}}}, the common header of the policy-response kind, the
// current time as "@timestamp" and "event.created", a new "event.id" and the applied
// artifacts. failedResponse may be null when withFailed is false.
Status BuildAppliedPolicyDocument(const Map& response, bool withFailed, const Map* failedResponse, Map* out);

}  // namespace Config

namespace Policy {

// Stores and publishes a status (PolicyStatus), waiting for a running apply to end.
void SetStatus(int32_t status);

// Copies of the published state: the policy document in force, the applied-policy document,
// the status and the index. Any output may be null. Never waits for an apply.
void GetPolicyState(Map* document, Map* appliedPolicy, int32_t* status, uint64_t* index);

// The "policy" plugin's init and shutdown. Init: -2 (InvalidParameter) for null arguments
// (after running the shutdown); else resets the stop signal, allows applies again, puts the
// configured global artifact key in force, initialises the default artifacts and starts the
// artifact monitor. Shutdown: sets the stop signal and cancels a running apply (cutting short
// its waits and downloads), stops the artifact monitor and the policy manager (every later
// apply is refused, every callback removed).
Status PluginInit(PluginContext* context, const char* arguments);
void PluginShutdown();

// Set at plugin shutdown, reset at plugin init: the waits of an apply and of the artifact
// store end when it is set.
Signal& StopSignal();

}  // namespace Policy
}  // namespace gardelin
