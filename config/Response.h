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
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

// The policy actions: code, name in the code, name in the response. One row per action, in
// code order from 0 without gaps, so the codes and their texts cannot drift apart.
// clang-format off
#define GARDELIN_POLICY_ACTION_TABLE(X) \
  X(0, LoadConfig, "load_config") \
  X(1, Workflow, "workflow") \
  X(2, DownloadGlobalArtifacts, "download_global_artifacts") \
  X(3, DownloadUserArtifacts, "download_user_artifacts") \
  X(4, AgentConnectivity, "agent_connectivity") \
  X(5, ReadBrindlebaseConfig, "read_brindlebase_config") \
  X(6, ConfigureBrindlebaseConnection, "configure_brindlebase_connection") \
  X(7, ConfigureMalware, "configure_malware") \
  X(8, ReadMalwareConfig, "read_malware_config") \
  X(9, LoadMalwareModel, "load_malware_model") \
  X(10, DetectProcessEvents, "detect_process_events") \
  X(11, DetectNetworkEvents, "detect_network_events") \
  X(12, DetectFileWriteEvents, "detect_file_write_events") \
  X(13, ConnectKernel, "connect_kernel") \
  X(14, ReadKernelConfig, "read_kernel_config") \
  X(15, ConfigureKernel, "configure_kernel") \
  X(16, DetectRegistryEvents, "detect_registry_events") \
  X(17, DetectFileOpenEvents, "detect_file_open_events") \
  X(18, DetectSyncImageLoadEvents, "detect_sync_image_load_events") \
  X(19, DetectAsyncImageLoadEvents, "detect_async_image_load_events") \
  X(20, ReadEventsConfig, "read_events_config") \
  X(21, ConfigureFileEvents, "configure_file_events") \
  X(22, ConfigureNetworkEvents, "configure_network_events") \
  X(23, ConfigureProcessEvents, "configure_process_events") \
  X(24, ConfigureImageloadEvents, "configure_imageload_events") \
  X(25, ConfigureDnsEvents, "configure_dns_events") \
  X(26, ConfigureSecurityEvents, "configure_security_events") \
  X(27, ConfigureRegistryEvents, "configure_registry_events") \
  X(28, ReadLoggingConfig, "read_logging_config") \
  X(29, ConfigureLogging, "configure_logging") \
  X(30, ReadUserNotificationConfig, "read_user_notification_config") \
  X(31, ConfigureUserNotification, "configure_user_notification") \
  X(32, ReadDiagnosticRansomwareConfig, "read_diagnostic_ransomware_config") \
  X(33, ConfigureDiagnosticRansomware, "configure_diagnostic_ransomware") \
  X(34, ConfigureAntivirusRegistration, "configure_antivirus_registration") \
  X(35, ReadAntivirusRegistrationConfig, "read_antivirus_registration_config")
// clang-format on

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
#define GARDELIN_POLICY_ACTION_CODE(code, name, text) name = code,
    GARDELIN_POLICY_ACTION_TABLE(GARDELIN_POLICY_ACTION_CODE)
#undef GARDELIN_POLICY_ACTION_CODE
};
// Number of action codes (0 .. Count - 1).
#define GARDELIN_POLICY_ACTION_ONE(code, name, text) +1
inline constexpr int32_t Count = 0 GARDELIN_POLICY_ACTION_TABLE(GARDELIN_POLICY_ACTION_ONE);
#undef GARDELIN_POLICY_ACTION_ONE
}  // namespace PolicyAction

namespace Response {

// Records or updates one action in the policy response. A recorded failure is never
// replaced, a recorded warning only by a warning or a failure. Returns 0 unless the map
// cannot be read or written.
Status SetActionResult(Map& response, int32_t action, const std::string& message, ActionStatus status);

// SetActionResult with success for status 0, warning for a warning-class status, failure for
// any other status.
void RecordAction(Map& response, int32_t action, const std::string& message, Status status);

// The codes of the actions the response records with a status other than success, in code
// order (an entry whose status cannot be read counts).
std::vector<int32_t> UnsuccessfulActions(const Map& response);

// The action's name; "unknown_action" (logged) for a code outside 0 .. 35.
std::string ActionName(int32_t action);
// "success", "warning", "failure"; "unknown" for any other value.
std::string StatusName(ActionStatus status);
// The inverse of StatusName; any other text logs and gives ActionStatus::Unknown (0).
ActionStatus ParseStatus(const std::string& text);

// Builds the policy response document: a copy of the response with "response" (the six
// configurations), "name", "id", "version" (configVersion), "gardelin_policy_version"
// (policyVersion) and "status" (the overall status text). *overall is set to the highest
// status of all actions, and to failure when any step failed (missing action:
// -37 (UnexpectedFailure)). The document is returned as far as it was built even on failure.
Status Create(Map* out, ActionStatus* overall, const Unicode& name, const Unicode& id,
              const Unicode& policyVersion, const Unicode& configVersion, const Map& response);

}  // namespace Response
}  // namespace gardelin
