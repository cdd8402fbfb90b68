// Response: the policy response, in which every step of reading and applying a policy records
// one action with a status and a message, and the policy response document folded from it.
//
// While a policy is read and applied its response is a Map with one key, "actions": a list of
// {"message", "status", "name"} entries in the order the actions were first recorded, at most
// one per action name. A recorded status is never lowered (success < warning < failure), so a
// later success cannot hide an earlier problem.
//
// At the end of an apply Response::Create folds the 36 actions into the six configurations a
// user sees (malware, ransomware diagnostic, antivirus registration, events, streaming,
// logging) and the policy's overall status. Every component must record each of its actions
// on every apply: an action nobody recorded turns into a warning "No action taken" and makes
// Create fail.
//
// Threads: nothing here has state or locks. A policy response belongs to the configuration
// being applied and is written only by the applying thread.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// The status of one action or configuration. Ordered: a higher value is worse. Any other
// value is "unknown" (and folds as a failure).
enum class ActionStatus : int32_t {
    Unknown = 0,
    Success = 1,
    Warning = 2,
    Failure = 3,
};

// The action codes; their names (Response::ActionName) are the texts of the response. The
// codes are plain int32_t values so they pass wherever an action code is taken.
namespace PolicyAction {
enum Code : int32_t {
    LoadConfig = 0,
    Workflow = 1,
    DownloadGlobalArtifacts = 2,
    DownloadUserArtifacts = 3,
    AgentConnectivity = 4,
    ReadBrindlebaseConfig = 5,
    ConfigureBrindlebaseConnection = 6,
    ConfigureMalware = 7,
    ReadMalwareConfig = 8,
    LoadMalwareModel = 9,
    DetectProcessEvents = 10,
    DetectNetworkEvents = 11,
    DetectFileWriteEvents = 12,
    ConnectKernel = 13,
    ReadKernelConfig = 14,
    ConfigureKernel = 15,
    DetectRegistryEvents = 16,
    DetectFileOpenEvents = 17,
    DetectSyncImageLoadEvents = 18,
    DetectAsyncImageLoadEvents = 19,
    ReadEventsConfig = 20,
    ConfigureFileEvents = 21,
    ConfigureNetworkEvents = 22,
    ConfigureProcessEvents = 23,
    ConfigureImageloadEvents = 24,
    ConfigureDnsEvents = 25,
    ConfigureSecurityEvents = 26,
    ConfigureRegistryEvents = 27,
    ReadLoggingConfig = 28,
    ConfigureLogging = 29,
    ReadUserNotificationConfig = 30,
    ConfigureUserNotification = 31,
    ReadDiagnosticRansomwareConfig = 32,
    ConfigureDiagnosticRansomware = 33,
    ConfigureAntivirusRegistration = 34,
    ReadAntivirusRegistrationConfig = 35,
};
// Number of action codes (0 .. Count - 1).
inline constexpr int32_t Count = 36;
}  // namespace PolicyAction

namespace Response {

// Records or updates one action in the policy response. A recorded failure is never
// replaced, a recorded warning only by a warning or a failure. Returns 0 unless the map
// cannot be read or written.
Status SetActionResult(Map& response, int32_t action, const std::string& message, ActionStatus status);

// SetActionResult with success for status 0, warning for a warning-class status, failure for
// any other status.
void RecordAction(Map& response, int32_t action, const std::string& message, Status status);

// The action's name; "unknown_action" (logged) for a code outside 0 .. 35.
std::string ActionName(int32_t action);
// "success", "warning", "failure"; "unknown" for any other value.
std::string StatusName(ActionStatus status);
// The inverse of StatusName; any other text logs and gives ActionStatus::Unknown (0).
ActionStatus ParseStatus(const std::string& text);

// Builds the policy response document: a copy of the response with "response" (the six
// configurations), "name", "id", "version" (configVersion), "gardelin_policy_version"
// (policyVersion) and "status" (the overall status text). *overall is set to the highest
// status of all actions, and to failure when any step failed (missing action: -37). The
// document is returned as far as it was built even on failure.
Status Create(Map* out, ActionStatus* overall, const Unicode& name, const Unicode& id,
              const Unicode& policyVersion, const Unicode& configVersion, const Map& response);

}  // namespace Response
}  // namespace gardelin
