// The vocabulary of the common event schema: one named constant per fixed text that the
// document headers and the producers write, so every document spells a value the same way.
// The texts are static data: writers pass them to Map::SetStringRef without copying.
#pragma once

namespace gardelin::KordexText {

// Agent type.
inline constexpr char kAgentType[] = "gardelin";

// Event actions.
inline constexpr char kActionConnectionAccepted[] = "connection_accepted";
inline constexpr char kActionConnectionAttempted[] = "connection_attempted";
inline constexpr char kActionCreation[] = "creation";
inline constexpr char kActionDeletion[] = "deletion";
inline constexpr char kActionDemand[] = "demand";
inline constexpr char kActionClone[] = "clone";
inline constexpr char kActionLink[] = "link";
inline constexpr char kActionDisconnectReceived[] = "disconnect_received";
inline constexpr char kActionCorvaneGardelinTelemetry[] = "corvane_gardelin_telemetry";
inline constexpr char kActionEnd[] = "end";
inline constexpr char kActionExchange[] = "exchange";
inline constexpr char kActionExec[] = "exec";
inline constexpr char kActionExecution[] = "execution";
inline constexpr char kActionFork[] = "fork";
inline constexpr char kActionGidChange[] = "gid_change";
inline constexpr char kActionHttpRequest[] = "http_request";
inline constexpr char kActionLoad[] = "load";
inline constexpr char kActionLogOff[] = "log_off";
inline constexpr char kActionLogOn[] = "log_on";
inline constexpr char kActionLookupResult[] = "lookup_result";
inline constexpr char kActionLookupRequested[] = "lookup_requested";
inline constexpr char kActionMaliciousFile[] = "malicious_file";
inline constexpr char kActionGardelinMetadata[] = "gardelin_metadata";
inline constexpr char kActionModification[] = "modification";
inline constexpr char kActionOpen[] = "open";
inline constexpr char kActionOverwrite[] = "overwrite";
inline constexpr char kActionGardelinPolicyResponse[] = "gardelin_policy_response";
inline constexpr char kActionRename[] = "rename";
inline constexpr char kActionSessionIdChange[] = "session_id_change";
inline constexpr char kActionStart[] = "start";
inline constexpr char kActionGardelinMetrics[] = "gardelin_metrics";
inline constexpr char kActionUidChange[] = "uid_change";
inline constexpr char kActionUnknown[] = "unknown";
inline constexpr char kActionGardelinUnquarantine[] = "gardelin_unquarantine";
inline constexpr char kActionWorkstationLocked[] = "workstation_locked";
inline constexpr char kActionWorkstationUnlocked[] = "workstation_unlocked";
inline constexpr char kActionMbrOverwrite[] = "mbr-overwrite";
inline constexpr char kActionFilesEncrypted[] = "files-encrypted";

// Event categories.
inline constexpr char kCategoryAuthentication[] = "authentication";
inline constexpr char kCategoryDriver[] = "driver";
inline constexpr char kCategoryFile[] = "file";
inline constexpr char kCategoryHost[] = "host";
inline constexpr char kCategoryIntrusionDetection[] = "intrusion_detection";
inline constexpr char kCategoryLibrary[] = "library";
inline constexpr char kCategoryMalware[] = "malware";
inline constexpr char kCategoryNetwork[] = "network";
inline constexpr char kCategoryProcess[] = "process";
inline constexpr char kCategoryRegistry[] = "registry";
inline constexpr char kCategorySession[] = "session";

// Event codes.
inline constexpr char kCodeMaliciousFile[] = "malicious_file";
inline constexpr char kCodeRansomware[] = "ransomware";

// Data-stream datasets.
inline constexpr char kDatasetAlerts[] = "gardelin.alerts";
inline constexpr char kDatasetDiagnosticCollection[] = "gardelin.diagnostic.collection";
inline constexpr char kDatasetEventsFile[] = "gardelin.events.file";
inline constexpr char kDatasetEventsLibrary[] = "gardelin.events.library";
inline constexpr char kDatasetEventsNetwork[] = "gardelin.events.network";
inline constexpr char kDatasetEventsProcess[] = "gardelin.events.process";
inline constexpr char kDatasetEventsRegistry[] = "gardelin.events.registry";
inline constexpr char kDatasetEventsSecurity[] = "gardelin.events.security";
inline constexpr char kDatasetMetadata[] = "gardelin.metadata";
inline constexpr char kDatasetPolicy[] = "gardelin.policy";
inline constexpr char kDatasetMetrics[] = "gardelin.metrics";

// Data-stream types and namespace.
inline constexpr char kDataStreamTypeDotLogs[] = ".logs";
inline constexpr char kDataStreamTypeLogs[] = "logs";
inline constexpr char kDataStreamTypeMetrics[] = "metrics";
inline constexpr char kDataStreamNamespaceDefault[] = "default";

// Event kinds and module.
inline constexpr char kKindAlert[] = "alert";
inline constexpr char kKindEvent[] = "event";
inline constexpr char kKindMetric[] = "metric";
inline constexpr char kKindState[] = "state";
inline constexpr char kEventModule[] = "gardelin";

// Event types.
inline constexpr char kTypeAllowed[] = "allowed";
inline constexpr char kTypeChange[] = "change";
inline constexpr char kTypeCreation[] = "creation";
inline constexpr char kTypeDeletion[] = "deletion";
inline constexpr char kTypeDenied[] = "denied";
inline constexpr char kTypeEnd[] = "end";
inline constexpr char kTypeInfo[] = "info";
inline constexpr char kTypeProtocol[] = "protocol";
inline constexpr char kTypeStart[] = "start";

// Event outcomes.
inline constexpr char kOutcomeSuccess[] = "success";
inline constexpr char kOutcomeFailure[] = "failure";
inline constexpr char kOutcomeUnknown[] = "unknown";

// Document messages.
inline constexpr char kMessageDllLoadEvent[] = "Gardelin DLL load event";
inline constexpr char kMessageDnsEvent[] = "Gardelin DNS event";
inline constexpr char kMessageDriverLoadEvent[] = "Gardelin driver load event";
inline constexpr char kMessageFileEvent[] = "Gardelin file event";
inline constexpr char kMessageMetadata[] = "Gardelin metadata";
inline constexpr char kMessageNetworkEvent[] = "Gardelin network event";
inline constexpr char kMessagePolicyChange[] = "Gardelin policy change";
inline constexpr char kMessageProcessEvent[] = "Gardelin process event";
inline constexpr char kMessageRegistryEvent[] = "Gardelin registry event";
inline constexpr char kMessageSecurityEvent[] = "Gardelin security event";
inline constexpr char kMessageMetrics[] = "Gardelin metrics";
inline constexpr char kMessageRansomwarePreventionAlert[] = "Ransomware Prevention Alert";
inline constexpr char kMessageRansomwareDetectionAlert[] = "Ransomware Detection Alert";

// Network directions, protocols and transports, types.
inline constexpr char kDirectionIncoming[] = "incoming";
inline constexpr char kDirectionOutgoing[] = "outgoing";
inline constexpr char kProtocolDns[] = "dns";
inline constexpr char kProtocolHttp[] = "http";
inline constexpr char kTransportTcp[] = "tcp";
inline constexpr char kTransportUdp[] = "udp";
inline constexpr char kNetworkTypeIpv4[] = "ipv4";
inline constexpr char kNetworkTypeIpv6[] = "ipv6";

// Ransomware feature kinds and the rule set of diagnostic rules.
inline constexpr char kFeatureBehavior[] = "behavior";
inline constexpr char kFeatureMbr[] = "mbr";
inline constexpr char kRuleSetDiagnostic[] = "diagnostic";

// Operating system name until the system's own (os-release NAME) is known.
inline constexpr char kOsName[] = "Linux";

}  // namespace gardelin::KordexText
