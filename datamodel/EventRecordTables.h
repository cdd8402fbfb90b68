// The property tables of the event records: one X-macro per class, expanded by
// EventRecordGenerator.h into the values, marks, accessors and render rules, by the
// completion of process records (ProcessEvent.cpp) and by the renderers (EventDocument.cpp).
//
// Row: X(Class, mark, Name, Type, Access, Rule, Path); see EventRecordGenerator.h. Rows are
// in declaration order. Marks a class leaves out are slots nothing assigns or reads; they
// stay in the mark set so every mark keeps its number.
//
// Types: std::string is UTF-8 (or bytes), std::u16string UTF-16; times are FILETIME values
// (100-ns units since 1601) in uint64_t; lists and maps use the aliases of the generator.
#pragma once

// clang-format off

// Event: the 30 base properties every record has.
#define GARDELIN_EVENT_BASE_TABLE(X) \
    X(Event, 0, EventAction, std::string, BASE_SGH, Field, "event.action") \
    X(Event, 1, EventCategory, EventStringList, BASE_SGHA, Always, "event.category") \
    X(Event, 2, EventCreated, uint64_t, BASE_SGH, Time, "event.created") \
    X(Event, 3, EventDocType, int32_t, BASE_SGH, None, "") \
    X(Event, 4, EventId, uint32_t, BASE_SGH, None, "") \
    X(Event, 5, EventKind, std::string, BASE_SGH, Field, "event.kind") \
    X(Event, 6, EventMessage, std::string, BASE_SGH, Field, "message") \
    X(Event, 7, EventMessageOriginal, std::u16string, BASE_SGH, None, "") \
    X(Event, 8, EventOutcome, std::string, BASE_SGH, Field, "event.outcome") \
    X(Event, 9, EventSubtypeFull, std::string, BASE_SGH, None, "") \
    X(Event, 10, EventTypeKordex, EventStringList, BASE_SGHA, Always, "event.type") \
    X(Event, 11, EventTypeFull, std::string, BASE_SGH, None, "") \
    X(Event, 12, Keyword, uint64_t, BASE_SGH, None, "") \
    X(Event, 13, Level, uint32_t, BASE_SGH, None, "") \
    X(Event, 14, Opcode, uint32_t, BASE_SGH, None, "") \
    X(Event, 15, OpcodeName, std::u16string, BASE_SGH, None, "") \
    X(Event, 16, Pid, uint32_t, BASE_SGHC, Field, "process.pid") \
    X(Event, 17, ProcessAncestry, EventStringList, BASE_SGHA, Always, "process.Ext.ancestry") \
    X(Event, 18, ProcessName, std::u16string, BASE_SGH, Field, "process.name") \
    X(Event, 19, ProcessPath, std::u16string, BASE_SGH, Field, "process.executable") \
    X(Event, 20, EventUniqueId, std::string, BASE_SH, Field, "event.id") \
    X(Event, 21, Task, uint32_t, BASE_SGH, None, "") \
    X(Event, 22, Tid, uint32_t, BASE_SGH, Field, "process.thread.id") \
    X(Event, 23, Timestamp, uint64_t, BASE_SH, Time, "@timestamp") \
    X(Event, 24, ProcessEntityId, std::string, BASE_SH, Field, "process.entity_id") \
    X(Event, 25, UnknownProperties, WideStringMap, BASE_SGH, None, "") \
    X(Event, 26, UserDomain, std::u16string, BASE_SGH, Field, "user.domain") \
    X(Event, 27, UserName, std::u16string, BASE_SGH, Field, "user.name") \
    X(Event, 28, UserSid, std::u16string, BASE_SGH, Field, "user.id") \
    X(Event, 29, Version, uint32_t, BASE_SGH, None, "")
#define GARDELIN_EVENT_BASE_MARK_COUNT 30

// ProcessEvent (and ProcessCacheEntry), type code 4.
#define GARDELIN_PROCESS_EVENT_TABLE(X) \
    X(ProcessEvent, 0, Ppid, uint32_t, SGH, Field, "process.parent.pid") \
    X(ProcessEvent, 1, Exit, uint32_t, SGH, Field, "process.exit_code") \
    X(ProcessEvent, 2, CommandLine, std::u16string, SGH, Field, "process.command_line") \
    X(ProcessEvent, 3, Args, WideStringList, SGH, Always, "process.args") \
    X(ProcessEvent, 4, ArgsCount, uint32_t, SGH, Field, "process.args_count") \
    X(ProcessEvent, 5, ParentArgs, WideStringList, SGH, Field, "process.parent.args") \
    X(ProcessEvent, 6, ParentArgsCount, uint32_t, SGH, Field, "process.parent.args_count") \
    X(ProcessEvent, 7, ParentCommandLine, std::u16string, SGH, Field, "process.parent.command_line") \
    X(ProcessEvent, 8, ParentProcessName, std::u16string, SGH, Field, "process.parent.name") \
    X(ProcessEvent, 9, ParentProcessPath, std::u16string, SGH, Field, "process.parent.executable") \
    X(ProcessEvent, 10, Md5, std::string, SGH, Field, "process.hash.md5") \
    X(ProcessEvent, 11, Sha1, std::string, SGH, Field, "process.hash.sha1") \
    X(ProcessEvent, 12, Sha256, std::string, SGH, Field, "process.hash.sha256") \
    X(ProcessEvent, 13, ImpHash, std::string, SGH, None, "") \
    X(ProcessEvent, 14, UniqueParentPid, std::string, SGH, Field, "process.parent.entity_id") \
    X(ProcessEvent, 15, SessionId, uint32_t, SG, None, "") \
    X(ProcessEvent, 16, AuthenticodeSigner, std::u16string, SGH, Field, "process.Ext.code_signature[].subject_name") \
    X(ProcessEvent, 17, AuthenticodeStatus, std::u16string, SGH, Field, "process.Ext.code_signature[].status") \
    X(ProcessEvent, 18, AuthenticodeTrusted, bool, SGH, Field, "process.Ext.code_signature[].trusted") \
    X(ProcessEvent, 19, AuthenticodeExists, bool, SGH, Field, "process.Ext.code_signature[].exists") \
    X(ProcessEvent, 20, AuthenticodeSignerCopy, std::u16string, SGH, Field, "process.code_signature.subject_name") \
    X(ProcessEvent, 21, AuthenticodeStatusCopy, std::u16string, SGH, Field, "process.code_signature.status") \
    X(ProcessEvent, 22, AuthenticodeTrustedCopy, bool, SGH, Field, "process.code_signature.trusted") \
    X(ProcessEvent, 23, AuthenticodeExistsCopy, bool, SGH, Field, "process.code_signature.exists") \
    X(ProcessEvent, 24, VersionInfoOriginalFilename, std::u16string, SGH, Field, "process.pe.original_file_name") \
    X(ProcessEvent, 25, AuthenticationId, uint64_t, SG, None, "") \
    X(ProcessEvent, 26, IsTrusted, bool, SU, None, "") \
    X(ProcessEvent, 27, TruePpid, uint32_t, SGH, Field, "process.parent.Ext.real.pid") \
    X(ProcessEvent, 28, UniqueTruePpid, std::string, SGH, Field, "process.parent.Ext.real.entity_id") \
    X(ProcessEvent, 29, ProcessIsElevated, bool, SGH, None, "") \
    X(ProcessEvent, 30, ProcessIntegrityLevel, Unicode, SGH, Field, "process.Ext.token.integrity_level_name") \
    X(ProcessEvent, 31, ElevationType, Unicode, SGH, Field, "process.Ext.token.elevation_level") \
    X(ProcessEvent, 32, CreationTime, uint64_t, SGH, None, "") \
    X(ProcessEvent, 33, StartRefused, bool, SGH, None, "")
#define GARDELIN_PROCESS_EVENT_MARK_COUNT 34

// ImageLoadEvent, type code 10.
#define GARDELIN_IMAGE_LOAD_EVENT_TABLE(X) \
    X(ImageLoadEvent, 0, ImagePath, Unicode, SGH, Field, "dll.path") \
    X(ImageLoadEvent, 1, ImageName, Unicode, SGH, Field, "dll.name") \
    X(ImageLoadEvent, 2, Md5, std::string, SGH, Field, "dll.hash.md5") \
    X(ImageLoadEvent, 3, Sha1, std::string, SGH, Field, "dll.hash.sha1") \
    X(ImageLoadEvent, 4, Sha256, std::string, SGH, Field, "dll.hash.sha256") \
    X(ImageLoadEvent, 5, ImpHash, std::string, SGH, Field, "dll.pe.imphash") \
    X(ImageLoadEvent, 6, AuthenticodeSigner, std::u16string, SGH, Field, "dll.Ext.code_signature[].subject_name") \
    X(ImageLoadEvent, 7, AuthenticodeStatus, std::u16string, SGH, Field, "dll.Ext.code_signature[].status") \
    X(ImageLoadEvent, 8, AuthenticodeTrusted, bool, SGH, Field, "dll.Ext.code_signature[].trusted") \
    X(ImageLoadEvent, 9, AuthenticodeExists, bool, SGH, Field, "dll.Ext.code_signature[].exists") \
    X(ImageLoadEvent, 10, AuthenticodeSignerDup, std::u16string, SGH, Field, "dll.code_signature.subject_name") \
    X(ImageLoadEvent, 11, AuthenticodeStatusDup, std::u16string, SGH, Field, "dll.code_signature.status") \
    X(ImageLoadEvent, 12, AuthenticodeTrustedDup, bool, SGH, Field, "dll.code_signature.trusted") \
    X(ImageLoadEvent, 13, AuthenticodeExistsDup, bool, SGH, Field, "dll.code_signature.exists") \
    X(ImageLoadEvent, 14, FileVersion, std::u16string, SGH, Field, "dll.pe.file_version") \
    X(ImageLoadEvent, 15, ProductVersion, std::u16string, S, None, "") \
    X(ImageLoadEvent, 16, OriginalFileName, std::u16string, SGH, Field, "dll.pe.original_file_name") \
    X(ImageLoadEvent, 17, IsDriver, bool, S, None, "")
#define GARDELIN_IMAGE_LOAD_EVENT_MARK_COUNT 18

// FileEvent, type code 2. Mark 9 is an unused slot.
#define GARDELIN_FILE_EVENT_TABLE(X) \
    X(FileEvent, 0, FilePath, std::u16string, SGH, Field, "file.path") \
    X(FileEvent, 1, FileName, std::u16string, SGH, Field, "file.name") \
    X(FileEvent, 2, FileExtension, std::u16string, SGH, Field, "file.extension") \
    X(FileEvent, 3, OldFilePath, std::u16string, SGH, Field, "file.Ext.original.path") \
    X(FileEvent, 4, OldFileName, std::u16string, SGH, Field, "file.Ext.original.name") \
    X(FileEvent, 5, ParentPid, uint32_t, SG, None, "") \
    X(FileEvent, 6, Md5, std::string, GH, Field, "file.hash.md5") \
    X(FileEvent, 7, Sha1, std::string, GH, Field, "file.hash.sha1") \
    X(FileEvent, 8, Sha256, std::string, GH, Field, "file.hash.sha256") \
    X(FileEvent, 10, CreateValue1, uint32_t, S, None, "") \
    X(FileEvent, 11, CreateValue2, uint32_t, S, None, "") \
    X(FileEvent, 12, CreateValue3, uint32_t, S, None, "") \
    X(FileEvent, 13, CreateValue4, uint32_t, S, None, "") \
    X(FileEvent, 14, CreateValue5, uint32_t, S, None, "") \
    X(FileEvent, 15, ZoneId, int32_t, SGH, Field, "file.Ext.windows.zone_identifier") \
    X(FileEvent, 16, IsCreate, bool, SGH, None, "") \
    X(FileEvent, 17, MonotonicId, uint64_t, SG, None, "") \
    X(FileEvent, 18, FileData, ByteVector, SGH, None, "") \
    X(FileEvent, 19, FileDataSize, uint64_t, SG, None, "") \
    X(FileEvent, 20, FileSize, uint64_t, SGH, None, "")
#define GARDELIN_FILE_EVENT_MARK_COUNT 21

// RegistryEvent, type code 5.
#define GARDELIN_REGISTRY_EVENT_TABLE(X) \
    X(RegistryEvent, 0, KeyPath, std::u16string, SGH, Field, "registry.path") \
    X(RegistryEvent, 1, ValueTypeName, std::string, S, None, "") \
    X(RegistryEvent, 2, KeyType, uint64_t, SGH, None, "") \
    X(RegistryEvent, 3, BytesWrittenCount, uint64_t, SG, None, "") \
    X(RegistryEvent, 4, BytesWritten, Buffer, SGH, None, "") \
    X(RegistryEvent, 5, BytesWritten32, uint32_t, SGH, None, "") \
    X(RegistryEvent, 6, BytesWritten64, uint64_t, SGH, None, "") \
    X(RegistryEvent, 7, BytesWrittenString, std::u16string, SGH, None, "") \
    X(RegistryEvent, 8, BytesWrittenStringList, WideStringList, SGH, None, "") \
    X(RegistryEvent, 9, RegistryDataBytes, std::string, SGH, Field, "registry.data.bytes") \
    X(RegistryEvent, 10, RegistryDataStrings, WideStringList, XGH, Always, "registry.data.strings") \
    X(RegistryEvent, 11, RegistryDataType, std::string, SGH, Field, "registry.data.type") \
    X(RegistryEvent, 12, RegistryKey, std::u16string, SGH, Field, "registry.key") \
    X(RegistryEvent, 13, RegistryHive, std::u16string, SGH, Field, "registry.hive") \
    X(RegistryEvent, 14, RegistryValue, std::u16string, SGH, Field, "registry.value")
#define GARDELIN_REGISTRY_EVENT_MARK_COUNT 15

// NetworkEvent, type code 3. Marks 2, 4, 5, 8, 9, 16 to 28 and 35 are unused slots.
#define GARDELIN_NETWORK_EVENT_TABLE(X) \
    X(NetworkEvent, 0, HttpRequest, std::string, SGH, Field, "http.request.body.content") \
    X(NetworkEvent, 1, HttpRequestSize, uint32_t, SGH, Field, "http.request.body.bytes") \
    X(NetworkEvent, 3, ConnectionValue, uint32_t, S, None, "") \
    X(NetworkEvent, 6, TotalInBytes64, uint64_t, SGH, None, "") \
    X(NetworkEvent, 7, TotalOutBytes64, uint64_t, SGH, None, "") \
    X(NetworkEvent, 10, DestinationAddress, std::u16string, SGH, Field, "destination.address") \
    X(NetworkEvent, 11, DestinationIpAddress, std::u16string, SGH, Field, "destination.ip") \
    X(NetworkEvent, 12, SourceAddress, std::u16string, SGH, Field, "source.address") \
    X(NetworkEvent, 13, SourceIpAddress, std::u16string, SGH, Field, "source.ip") \
    X(NetworkEvent, 14, SourcePort32, uint32_t, SGH, Field, "source.port") \
    X(NetworkEvent, 15, DestinationPort32, uint32_t, SGH, Field, "destination.port") \
    X(NetworkEvent, 29, NetworkDirection, std::string, SGH, Field, "network.direction") \
    X(NetworkEvent, 30, NetworkProtocolKordex, std::string, SGH, Field, "network.protocol") \
    X(NetworkEvent, 31, NetworkTransport, std::string, SGH, Field, "network.transport") \
    X(NetworkEvent, 32, NetworkType, std::string, SGH, Field, "network.type") \
    X(NetworkEvent, 33, DestinationBytes, int64_t, SGH, Field, "destination.bytes") \
    X(NetworkEvent, 34, SourceBytes, int64_t, SGH, Field, "source.bytes")
#define GARDELIN_NETWORK_EVENT_MARK_COUNT 36

// DnsEvent, type code 1. The destination port goes inside `network`, not to a top-level
// `destination`.
#define GARDELIN_DNS_EVENT_TABLE(X) \
    X(DnsEvent, 0, QueryName, std::u16string, SGH, Field, "dns.question.name") \
    X(DnsEvent, 1, QueryType, uint32_t, SGH, None, "") \
    X(DnsEvent, 2, QueryStatus, uint32_t, SGH, Field, "dns.Ext.status") \
    X(DnsEvent, 3, QueryOptions, uint32_t, SGH, Field, "dns.Ext.options") \
    X(DnsEvent, 4, QueryResults, WideStringList, SGH, None, "") \
    X(DnsEvent, 5, DestinationPort32, uint32_t, SGH, Field, "network.destination.port") \
    X(DnsEvent, 6, QueryTypeKordex, std::string, GH, Field, "dns.question.type") \
    X(DnsEvent, 7, NetworkProtocolKordex, std::string, SGH, Field, "network.protocol")
#define GARDELIN_DNS_EVENT_MARK_COUNT 8

// SecurityEvent, type code 7. Of its own properties only the logon's source and terminal
// reach the document (the account logged on is the base user); the rest serve the
// enrichment.
#define GARDELIN_SECURITY_EVENT_TABLE(X) \
    X(SecurityEvent, 0, XmlMessage, std::u16string, SG, None, "") \
    X(SecurityEvent, 1, TaskName, std::u16string, S, None, "") \
    X(SecurityEvent, 2, LevelName, std::u16string, S, None, "") \
    X(SecurityEvent, 3, ProviderName, std::u16string, SG, None, "") \
    X(SecurityEvent, 4, Channel, std::u16string, S, None, "") \
    X(SecurityEvent, 5, Computer, std::u16string, S, None, "") \
    X(SecurityEvent, 6, UserSID, std::u16string, SGHC, None, "") \
    X(SecurityEvent, 7, ProviderGuid, std::string, S, None, "") \
    X(SecurityEvent, 8, ActivityId, std::string, S, None, "") \
    X(SecurityEvent, 9, RelatedActivityId, std::string, S, None, "") \
    X(SecurityEvent, 10, Pid64, uint64_t, SGH, None, "") \
    X(SecurityEvent, 11, SystemProcessName, std::u16string, S, None, "") \
    X(SecurityEvent, 12, SystemProcessPath, std::u16string, SGH, None, "") \
    X(SecurityEvent, 13, SystemProcessIdS64, int64_t, SG, None, "") \
    X(SecurityEvent, 14, ThreadId, uint32_t, S, None, "") \
    X(SecurityEvent, 15, KeywordsHigh, uint32_t, S, None, "") \
    X(SecurityEvent, 16, KeywordsLow, uint32_t, S, None, "") \
    X(SecurityEvent, 17, TimeCreatedHigh, uint32_t, S, None, "") \
    X(SecurityEvent, 18, TimeCreatedLow, uint32_t, S, None, "") \
    X(SecurityEvent, 19, EventRecordIdHigh, uint32_t, S, None, "") \
    X(SecurityEvent, 20, EventRecordIdLow, uint32_t, S, None, "") \
    X(SecurityEvent, 21, SystemTime, std::u16string, S, None, "") \
    X(SecurityEvent, 22, TargetUserName, std::u16string, SGH, None, "") \
    X(SecurityEvent, 23, TargetDomainName, std::u16string, SGH, None, "") \
    X(SecurityEvent, 24, TargetLogonId, std::u16string, S, None, "") \
    X(SecurityEvent, 25, LogonType, uint64_t, S, None, "") \
    X(SecurityEvent, 26, IpAddress, std::u16string, SGH, Field, "source.ip") \
    X(SecurityEvent, 27, PrivilegeList, std::u16string, S, None, "") \
    X(SecurityEvent, 28, EventDataProcessId64, uint64_t, SGH, None, "") \
    X(SecurityEvent, 29, EventDataProcessName, std::u16string, SGH, None, "") \
    X(SecurityEvent, 30, EventDataProcessPath, std::u16string, SGH, None, "") \
    X(SecurityEvent, 31, SubjectUserSid, std::u16string, S, None, "") \
    X(SecurityEvent, 32, SubjectUserName, std::u16string, S, None, "") \
    X(SecurityEvent, 33, SubjectDomainName, std::u16string, S, None, "") \
    X(SecurityEvent, 34, SubjectLogonId, std::u16string, S, None, "") \
    X(SecurityEvent, 35, WorkstationName, std::u16string, SGH, Field, "source.address") \
    X(SecurityEvent, 36, TerminalName, std::u16string, SGH, Field, "user.terminal")
#define GARDELIN_SECURITY_EVENT_MARK_COUNT 37

// EtwEvent, type code 13 (common renderer).
#define GARDELIN_ETW_EVENT_TABLE(X) \
    X(EtwEvent, 0, ProviderGuid, std::u16string, SG, None, "") \
    X(EtwEvent, 1, ProviderName, std::u16string, SG, None, "") \
    X(EtwEvent, 2, Properties, EtwPropertyMap, SG, None, "")
#define GARDELIN_ETW_EVENT_MARK_COUNT 3

// RemovableDeviceEvent, type code 15 (common renderer).
#define GARDELIN_REMOVABLE_DEVICE_EVENT_TABLE(X) \
    X(RemovableDeviceEvent, 0, DosName, std::u16string, S, None, "") \
    X(RemovableDeviceEvent, 1, DeviceName, std::u16string, S, None, "") \
    X(RemovableDeviceEvent, 2, VendorId, std::u16string, S, None, "") \
    X(RemovableDeviceEvent, 3, ProductId, std::u16string, S, None, "") \
    X(RemovableDeviceEvent, 4, SerialNumber, std::u16string, S, None, "")
#define GARDELIN_REMOVABLE_DEVICE_EVENT_MARK_COUNT 5

// ApiEvent, type code 14: accessors only, never constructed here.
#define GARDELIN_API_EVENT_TABLE(X) \
    X(ApiEvent, 0, EventPtr, ApiEventHandle, GH, None, "") \
    X(ApiEvent, 1, FilteredFields, ApiFilteredFieldsHandle, S, None, "") \
    X(ApiEvent, 2, TargetProcessEntityId, std::string, S, None, "") \
    X(ApiEvent, 3, TargetProcessName, Unicode, S, None, "") \
    X(ApiEvent, 4, TargetProcessPath, Unicode, S, None, "")
#define GARDELIN_API_EVENT_MARK_COUNT 5

// ClrEvent, type code 11: only the payload's guarded getter; marks 0 to 5 belong to
// properties this system never reads.
#define GARDELIN_CLR_EVENT_TABLE(X) \
    X(ClrEvent, 6, Payload, Map, G, None, "")
#define GARDELIN_CLR_EVENT_MARK_COUNT 7

// clang-format on
