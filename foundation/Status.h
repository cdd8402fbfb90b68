// The status table: every fallible operation of the agent returns one of these values.
//
// One X-macro holds value, name and text so the three can never drift apart. The texts
// appear in log lines and documents and are reproduced character for character,
// misspellings included.
#pragma once

#include <cstdint>

// clang-format off
#define GARDELIN_STATUS_TABLE(X) \
  X(0, Success, "Success") \
  X(161, HigherVersionsTracked, "All requested updates are ignored since higher versions are already tracked") \
  X(-1, UndefinedError, "Undefined error") \
  X(-2, InvalidParameter, "Invalid parameter") \
  X(-3, InvalidInput, "Invalid input") \
  X(-4, InvalidState, "Invalid or unpermitted state encountered") \
  X(-5, ExternalFailure, "Failure in an external software component") \
  X(-6, OutOfMemory, "Out of memory") \
  X(-7, NotFound, "Not found") \
  X(-8, InvalidValue, "Invalid value") \
  X(-9, InvalidType, "Invalid type") \
  X(-10, TooBig, "Too big") \
  X(-11, LoadFailure, "Load failure") \
  X(-12, IoError, "I/O error") \
  X(-13, InvalidOperation, "Invalid operation") \
  X(-14, InvalidFile, "Invalid file") \
  X(-15, NotPermitted, "Not permitted") \
  X(-16, Overflow, "Overflow detected") \
  X(-17, Timeout, "Timeout occurred") \
  X(-18, ProcessesMustContinue, "Processes must continue") \
  X(-19, SendFailure, "Send failure") \
  X(-20, HttpNon200, "HTTP non-200 code received") \
  X(-21, AlreadyExists, "Already exists") \
  X(-22, NotImplemented, "Not implemented") \
  X(-23, UploadIncomplete, "Upload incomplete") \
  X(-24, HashMismatch, "Hash mismatch") \
  X(-25, InvalidModule, "Invalid or unloadable module") \
  X(-26, InvalidFunction, "Invalid or unloadable function") \
  X(-27, Pending, "Response or result is pending") \
  X(-28, NotConnected, "Not connected") \
  X(-29, Denied, "Denied") \
  X(-30, Unreachable, "Unreachable") \
  X(-31, Canceled, "Canceled") \
  X(-32, OutOfRange, "Out of range") \
  X(-33, InvalidConfiguration, "Invalid configuration") \
  X(-34, StartFailed, "Start failed") \
  X(-35, AlreadyRunning, "Already running") \
  X(-36, InvalidFormat, "Invalid format") \
  X(-37, UnexpectedFailure, "Unexpected failure") \
  X(-38, InvalidTask, "Invalid task") \
  X(-39, LuaFailure, "Lua failure") \
  X(-40, Completed, "Completed") \
  X(-41, ConversionFailure, "Conversion failure") \
  X(-42, AllSubtasksFailed, "All subtasks failed") \
  X(-43, ThreadingError, "Threading error encountered") \
  X(-44, NameTooBig, "Name is too big") \
  X(-45, DriverAuthenticationFailed, "Failed to authenticate with driver") \
  X(-46, DriverResponseTooLarge, "Internal driver response is too large") \
  X(-47, DriverCommunicationFailed, "Failed to communicate with driver") \
  X(-48, RegistryOpenOrCreateFailed, "Failed to open or create registry key") \
  X(-49, RegistrySetValueFailed, "Failed to set registry value") \
  X(-50, RegistryDeleteKeyFailed, "Failed to delete registry key") \
  X(-51, UnknownPublisher, "Existing gardelin file is from unknown publisher") \
  X(-52, FileWriteFailed, "File write failed") \
  X(-53, RegistryOpenFailed, "Failed to open registry key") \
  X(-54, MailSlotCreateFailed, "Failed to create mail slot") \
  X(-55, NotPeFile, "File is not a PE file") \
  X(-56, ScoreComputeFailed, "Failed to compute Quillmark(tm)") \
  X(-57, InvalidRegistryHive, "Invalid registry hive") \
  X(-58, KernelIoctlFailed, "Kernel ioctl failed") \
  X(-59, TokenMonitoringEnableFailed, "Failed to enable token monitoring with alerts") \
  X(-60, TokenProtectionWithAlertsFailed, "Failed to enable token protection with alerts") \
  X(-61, TokenProtectionWithoutAlertsFailed, "Failed to enable token protection without alerts") \
  X(-62, TokenProtectionDisableFailed, "Failed to disable token monitoring and/or protection") \
  X(-63, EventSignalingFailed, "Failed to set up event signaling") \
  X(-64, MinifilterInstallFailed, "Driver minifilter installation failed") \
  X(-65, ScManagerOpenFailed, "Failed to open SC manager") \
  X(-66, DriverAccessFailed, "Unable to access existing driver") \
  X(-67, DriverModifyFailed, "Unable to modify existing driver installation") \
  X(-68, DriverSignatureInvalid, "Driver signature is invalid") \
  X(-69, DriverLoadFailed, "Failed to load driver") \
  X(-70, DeleteFileFailed, "Failed to delete file") \
  X(-71, ExecuteFileFailed, "Failed to execute file") \
  X(-72, ResolvePathFailed, "Failed to resolve file path") \
  X(-73, TempPathFailed, "Failed to creating or finding temporary file path") \
  X(-74, DecompressFailed, "Failure decompressing payload") \
  X(-75, CreateFileFailed, "Error creating file") \
  X(-76, SeekFailed, "Error seeking in file") \
  X(-77, RenameFailed, "Failure renaming file") \
  X(-78, UploadManagerFailure, "Failure in the file upload manager") \
  X(-79, OpenFileFailed, "Failure to open file") \
  X(-80, FileMetadataFailed, "Failure getting file metadata") \
  X(-81, InvalidLocalAddress, "Invalid local address") \
  X(-82, InvalidRemoteAddress, "Invalid remote address") \
  X(-83, InvalidLayer2Protocol, "Invalid layer 2 protocol") \
  X(-84, InvalidLayer3Protocol, "Invalid layer 3 protocol") \
  X(-85, InvalidLayer4Protocol, "Invalid layer 4 protocol") \
  X(-86, NetworkConnectionsFailed, "Error retrieving active network connections") \
  X(-87, FirewallRulesFailed, "Error retrieving active firewall rules") \
  X(-88, ProcessListFailed, "Error retrieving process list") \
  X(-89, KillProcessFailed, "Failed to kill process") \
  X(-90, ProcessThreadActionFailed, "Failed to act on a process thread") \
  X(-91, ProcessFeaturesFailed, "Failed to get process features") \
  X(-92, NotDirectory, "Not a directory") \
  X(-93, DriverNotLoaded, "Required driver is not loaded") \
  X(-94, DatabaseInvalid, "Database is invalid") \
  X(-95, DecryptionFailed, "Decryption failed") \
  X(-96, ImproperFormatString, "Improper format string") \
  X(-97, UnicodeConversionFailed, "Unicode conversion failed") \
  X(-98, ClassifierCreateFailed, "Failed to instantiate classifier") \
  X(-99, DownloadFailed, "Download failed") \
  X(-100, StartProgramFailed, "Failed to start program") \
  X(-101, SetPermissionsFailed, "Failed to set file permissions") \
  X(-102, HttpClientCreateFailed, "Failed to create HTTP(S) client") \
  X(-103, IdGenerationFailed, "Failed to generate an id") \
  X(-105, FeatureNotRequested, "Feature not requested by the task") \
  X(-106, NotSupported, "Not supported") \
  X(-107, CfiNotSupported, "CFI not supported on current hardware") \
  X(-108, AdminRequired, "Admin privileges required") \
  X(-109, UnknownInstallMethod, "Install method unknown") \
  X(-110, QueueFull, "Queue is full, event was dropped") \
  X(-111, EventStoreInvalid, "Event store does not exist or is not in a valid state, events are not being saved") \
  X(-112, ThreadCreateFailed, "Failed to create a thread") \
  X(-113, EventCreateFailed, "Failed to create an event") \
  X(-114, RegistryDeleteValueFailed, "Registry delete value failed") \
  X(-115, ReadFileFailed, "Failed to read file") \
  X(-116, TooManyResults, "Too many results found") \
  X(-117, BufferTooSmall, "A provided buffer is too small") \
  X(-118, InternalSettingsLoadFailed, "Failed to load internal settings") \
  X(-119, DataSizeIncorrect, "Data size is incorrect") \
  X(-120, InitializeFailed, "Failed to initialize") \
  X(-121, CorruptEvent, "An invalid or corrupted event was found in the store") \
  X(-122, InvalidModel, "An invalid file classification model was encountered") \
  X(-123, ModelNotFound, "The requested file classification model was not found") \
  X(-124, PersistFailed, "Failed to save to persistent storage") \
  X(-125, ServiceCreateFailed, "Failed to create service") \
  X(-126, RecursionLimit, "Exceeded the recursion limit") \
  X(-127, MsgpackStateInvalid, "Msgpack state is invalid") \
  X(-128, NoEventStores, "There are no valid event stores to be searched") \
  X(-129, WhitelistTimeout, "Protection tasking timed out waiting for a whitelist") \
  X(-130, InvalidCommand, "Command is invalid") \
  X(-131, RandomFailure, "Random number generator failure") \
  X(-132, WhitelistNotInstalled, "Whitelist not installed") \
  X(-133, InvalidWhitelist, "Invalid Whitelist") \
  X(-134, NoLogs, "No logs available") \
  X(-135, DbiInjectionFailed, "DBI injection failed") \
  X(-137, SyncRegistrationFailed, "Failed to register a sync kernel message registration") \
  X(-138, SyncUnregistrationFailed, "Failed to unregister a sync kernel message registration") \
  X(-139, SyncQueueCreateFailed, "Failed to create a sync kernel message queue") \
  X(-140, RuleInstallFailed, "At least one rule failed to install correctly") \
  X(-141, RuleUninstallFailed, "At least one rule failed to uninstall correctly") \
  X(-142, ClipsCommandError, "There was an error in a clips command") \
  X(-143, DriverTaskDecodeFailed, "Driver task could not be decoded from ini config") \
  X(-144, DriverTaskCreateFailed, "Driver task could not be created") \
  X(-145, DriverTaskUtf8Failed, "Driver task could not be converted to utf8") \
  X(-146, PolicyAppliedWithErrors, "Policy was applied but with errors") \
  X(-147, PolicyPartiallyApplied, "Policy application was partially successful; some actions not taken") \
  X(-148, PolicyErrorsActionsSkipped, "Policy was applied with errors and some actions not attempted") \
  X(-149, CopyFileFailed, "Failed to copy a file") \
  X(-150, NotMachO, "File is not a Mach-O file") \
  X(-151, SharingViolation, "Sharing violation encountered") \
  X(-152, TimestampMismatch, "Timestamp mismatch") \
  X(-153, OlderPolicyGeneration, "Policy recieved with an older generation_number than the one currently applied") \
  X(-154, PolicySaveFailed, "Failed to save applied policy information") \
  X(-155, TransactionInactive, "The requested operation was made in the context of a transaction that is no longer active") \
  X(-156, FileClassificationConfigErrors, "Applying the file classification config encountered one or more errors") \
  X(-157, InvalidVersion, "Invalid Version") \
  X(-158, NoApplicableUpdates, "No requested updates were applicable") \
  X(-159, UpdatesVersionMismatch, "All requested updates did not match feature version") \
  X(-160, UpdatesAlreadyTracked, "All requested updates are already tracked") \
  X(-162, NotSigned, "The object is not signed") \
  X(-163, WhitelistContainerFailed, "Whitelist task container could not be created") \
  X(-164, ResponseCreateFailed, "Could not create a valid response") \
  X(-165, BadPointer, "An expected good pointer was invalid") \
  X(-166, UnsubscribedStillRunning, "Unsubscribed from service, but the service is still running") \
  X(-167, Http503, "503 Error code was received from the server") \
  X(-168, DriverCompatibilityMode, "Kernel driver is running in compatibility mode, not all capabilities are enabled") \
  X(-169, NotEqual, "Not Equal") \
  X(-170, Ipv4ConversionFailed, "Coverting string to IPv4 address failed") \
  X(-171, InvalidIpv4String, "Attempted to convert an invalid IPv4 string (with optional CIDR)") \
  X(-172, ProcessTrusted, "Process is trusted") \
  X(-173, MmapFailed, "Could not create a memory map (mmap)") \
  X(-174, MountFailed, "Could not mount a filesystem") \
  X(-175, IoctlFailed, "An ioctl() call failed") \
  X(-176, CallbacksFailed, "One or more callback functions failed") \
  X(-177, NotFullyStarted, "Gardelin is not yet fully started") \
  X(-178, InvalidIndex, "An invalid index was supplied") \
  X(-179, InvalidPerformanceCounter, "Invalid Performance Counter") \
  X(-180, BlacklistNotFound, "Blacklist not found") \
  X(-181, TestFailed, "Test failed") \
  X(-182, RegistryGetValueFailed, "Failed to get registry value") \
  X(-183, RegistryValueSizeFailed, "Failed to get registry value size") \
  X(-184, RegistryKeyTypeFailed, "Failed to get registry key type") \
  X(-185, RegistryQueryFailed, "Registry key query failed") \
  X(-186, CompressFailed, "Failure compressing payload") \
  X(-187, EncryptFailed, "Failed to encrypt") \
  X(-188, SqliteError, "SQLite database call returned SQLITE_ERROR") \
  X(-189, SqliteMisuse, "SQLite database call returned SQLITE_MISUSE") \
  X(-190, SqliteBusy, "SQLite database is busy") \
  X(-191, SqliteRetryFailed, "Transactional retry attempt failed for SQlite query") \
  X(-192, EmptyRuleResponseActions, "Rule response actions indicated, but array is empty") \
  X(-193, InvalidRuleResponseAction, "Invalid rule response action type specified") \
  X(-194, ReprovisionLimit, "Gardelin has exceeded its specified reprovision count") \
  X(-195, NameMismatch, "There was a name mismatch") \
  X(-196, AutoUpdateFailed, "Auto update failed") \
  X(-197, NotResponding, "Gardelin not responding") \
  X(-198, AlertWhitelisted, "Alert is whitelisted") \
  X(-199, ProcessNotFound, "Requested process was not found") \
  X(-200, SignerInfoFailed, "Failed to collect signer information") \
  X(-201, EventLogDecryptionFailed, "Event log decryption failed, existing event logs will be erased") \
  X(-202, InvalidHandle, "Invalid handle") \
  X(-203, SecurityCenterNotRunning, "Windows Security Center service is not running") \
  X(-204, FeatureNotConfigured, "Requested feature is not configured") \
  X(-205, MessageIgnored, "The message is ignored") \
  X(-206, NotRestarting, "Gardelin not restarting") \
  X(-207, StatFailed, "A stat call failed for a file") \
  X(-208, ChflagsFailed, "A chflags call failed") \
  X(-209, RestartRequired, "Restart is required") \
  X(-210, PolicyRollbackFailed, "Policy Failed, and rollback attempt failed") \
  X(-211, PolicyRolledBack, "Policy Failed, but rollback was successful") \
  X(-212, NoPolicyApplied, "There is no policy currently applied") \
  X(-213, InstallConflictRemoveFailed, "Installation unable to remove existing file with conflicting name") \
  X(-214, InstallCreateDirsFailed, "Installation unable to create required directories to continue") \
  X(-215, InstallArchiveNotFound, "Installation unable to locate the provided file archive") \
  X(-216, InstallArchiveInvalid, "Installation file archive is either missing or has duplicates of required files") \
  X(-217, InitialPolicyFailed, "Initial Policy Application Failed") \
  X(-218, InvalidPublicKey, "Provided public key was invalid") \
  X(-219, SignatureUnverified, "Signature could not be verified") \
  X(-220, ConditionNotMet, "Required condition not met") \
  X(-221, UnknownException, "Unknown exception occurred") \
  X(-222, UnrecoverableLuaFailure, "Unrecoverable Lua failure") \
  X(-223, DriverDependencyFailure, "Driver dependency failure; ensure the BFE/Base Filtering Engine service is running") \
  X(-224, DocumentStoreInvalid, "Document store does not exist or is not in a valid state, documents are not being saved") \
  X(-225, CorruptDocument, "An invalid or corrupted document was found in the store") \
  X(-226, NoDocumentStores, "There are no valid document stores to be searched") \
  X(-227, DocumentLogDecryptionFailed, "Document log decryption failed, existing document logs will be erased") \
  X(-228, Ipv6Disabled, "The system does not have IPv6 enabled") \
  X(-229, ArtifactInstallFailed, "Failed to install gardelin artifacts") \
  X(-230, NotInitialized, "Object is not initialized") \
  X(-231, UpgradeHelperFailed, "Helper process used by upgrade exited with non-zero exit code") \
  X(-232, InvalidUrl, "Invalid url") \
  X(-233, WriteFailed, "Failed to write") \
  X(-234, ContextClosed, "Context is closed") \
  X(-235, NotRoot, "Agent is not running as root") \
  X(-236, TarvikParseFailed, "Failed to parse Tarvik source") \
  X(-237, FeatureDisabled, "Feature is disabled") \
  X(-238, TooManyPopups, "Too many popups are already displayed") \
  X(-239, PopupNotDisplayed, "Popup was not displayed") \
  X(-240, StreamDataMissing, "Stream data not present") \
  X(-241, InfoNotInMessage, "Requested information is not available in the message") \
  X(-242, TarvikSemanticError, "Semantic error in Tarvik source") \
  X(-243, ShuttingDown, "Shutting Down") \
  X(-244, TooManyRequests, "Too many requests") \
  X(-245, ServiceCommsCallbackFailed, "ServiceComms callback registration failed") \
  X(-246, NotPpl, "Not running as PPL") \
  X(-247, ProtectedToUnprotectedUpgrade, "Cannot upgrade from protected to unprotected") \
  X(-10000, Warning, "Warning") \
  X(-10001, PartialEventingFailure, "Partial eventing failure") \
  X(-10002, ModelBlacklistNotFound, "Model blacklist not found")
// clang-format on

namespace gardelin {

// A status is a plain signed 32-bit value: 0 success, negative errors, values at or
// below -10,000 warnings, 161 informational. The struct only gives the value its
// named constants and helpers; it converts to and from int32_t freely. The type is
// [[nodiscard]]: a caller either acts on a status or writes `(void)` with the reason, so
// a failure is never dropped by forgetting it.
struct [[nodiscard]] Status {
#define GARDELIN_STATUS_CONSTANT(value, name, text) static constexpr int32_t name = value;
    GARDELIN_STATUS_TABLE(GARDELIN_STATUS_CONSTANT)
#undef GARDELIN_STATUS_CONSTANT

    int32_t value = 0;

    constexpr Status() noexcept = default;
    constexpr Status(int32_t v) noexcept : value(v) {}
    constexpr operator int32_t() const noexcept {
        return value;
    }

    // The row's text, or "Unknown error" for a value without a row. Never null, static
    // lifetime, no allocation and no lock: safe from inside the logging core.
    static const char* ToString(int32_t status) noexcept;

    // True exactly when the value is at most -10,000, whether or not it has a row.
    static constexpr bool IsWarning(int32_t status) noexcept {
        return status < -9999;
    }

    // Three-way outcome in the order callers use: success, warning, everything else.
    enum class Outcome { Success, Warning, Failure };
    static constexpr Outcome Classify(int32_t status) noexcept {
        if (status == Success) return Outcome::Success;
        if (IsWarning(status)) return Outcome::Warning;
        return Outcome::Failure;
    }
};

static_assert(sizeof(Status) == sizeof(int32_t));

}  // namespace gardelin
