// In-process event-tracing sessions: the calls the agent makes of Windows' event tracing
// (StartTrace, ControlTrace, EnableTraceEx, OpenTrace, ProcessTrace, CloseTrace,
// TdhGetEventInformation, TdhFormatProperty), with the providers' side beside them.
//
// Linux has no such facility, so the sessions live in this process. A provider registers a
// manifest (its name and, per event id and version, the opcode name, task name, message
// template and top-level properties) and writes events with a descriptor and a user-data
// payload; every real-time session that enabled the provider at a level and with keywords
// that match receives a copy. A consumer opened on a session by name gets the records on
// the thread that calls ProcessTrace, one at a time, until the session is stopped or the
// consumer closed. Tests and the injector are the providers; no provider is fed from the
// machine.
//
// Results are Win32 codes (platform/LastError.h): 0 success, 183 a session of that name
// exists, 4201 no session of that name, 6 an unknown handle, 87 a bad argument, 1168 no
// manifest describes the event, 122 a payload shorter than its property says.
//
// Payloads are outside input: FormatProperty reads only within the bytes it is given,
// answers 122 for a value that does not fit in them and 87 for one it cannot read; a
// delivered record's user data is the copy the provider wrote, never more than
// kMaxUserData bytes.
//
// Handles of sessions and consumers come from one counter (non-zero, increasing, never
// reused), so a session handle never names a consumer and the reverse.
//
// Threads: every call may come from any thread. A session's consumer queue holds at most
// kMaxQueuedRecords records; a record that finds it full is dropped and counted
// (LostEvents). Stopping a session wakes its consumers: their ProcessTrace calls return 0
// once the records already queued are handed over. The callback runs on the ProcessTrace
// thread with no lock of this layer held, so it may call any function here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ErrorCode.h"
#include "platform/Guid.h"

namespace gardelin::Platform::Trace {

using SessionHandle = uint64_t;   // 0: none
using ConsumerHandle = uint64_t;  // kInvalidConsumer: none

inline constexpr ConsumerHandle kInvalidConsumer = ~0ull;
inline constexpr uint32_t kErrorWmiInstanceNotFound = 4201;
inline constexpr size_t kMaxQueuedRecords = 8192;
inline constexpr size_t kMaxUserData = 65535;

// WNODE and logging-mode values the agent sets.
inline constexpr uint32_t kClientContextSystemTime = 2;
inline constexpr uint32_t kWnodeFlagTracedGuid = 0x20000;
inline constexpr uint32_t kRealTimeMode = 0x100;
// ProcessTraceMode bits of a consumer.
inline constexpr uint32_t kProcessTraceModeRealTime = 0x100;
inline constexpr uint32_t kProcessTraceModeRawTimestamp = 0x1000;
inline constexpr uint32_t kProcessTraceModeEventRecord = 0x10000000;
// EnableProperty bit: the records carry the writer's user SID.
inline constexpr uint32_t kEnablePropertySid = 0x1;
// Record header flags.
inline constexpr uint16_t kHeaderFlag32BitHeader = 0x20;
inline constexpr uint16_t kHeaderFlag64BitHeader = 0x40;
// Property flags (of PropertyInfo::flags).
inline constexpr uint32_t kPropertyStruct = 0x1;
inline constexpr uint32_t kPropertyParamLength = 0x2;
inline constexpr uint32_t kPropertyParamCount = 0x4;

// The provider of the header record a consumer receives first on every session
// ({68FDD900-4A3E-11D1-84F4-0000F80464E3}).
inline constexpr Guid kEventTraceGuid{0x68FDD900, 0x4A3E, 0x11D1, {0x84, 0xF4, 0x00, 0x00, 0xF8, 0x04, 0x64, 0xE3}};

// Input types FormatProperty reads (TDH_INTYPE_*).
enum InType : uint16_t {
    kInNull = 0,
    kInUnicodeString = 1,   // UTF-16; length 0: up to and with its NUL, else `length` characters
    kInAnsiString = 2,      // bytes; as above
    kInInt8 = 3,
    kInUInt8 = 4,
    kInInt16 = 5,
    kInUInt16 = 6,
    kInInt32 = 7,
    kInUInt32 = 8,
    kInInt64 = 9,
    kInUInt64 = 10,
    kInFloat = 11,          // shortest text that reads back to the same value (std::to_chars)
    kInDouble = 12,
    kInBoolean = 13,        // 4 bytes: "true" / "false"
    kInBinary = 14,         // `length` bytes: "0x" and upper-case hex digits (empty for 0 bytes)
    kInGuid = 15,           // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    kInPointer = 16,        // the record's pointer size: "0x" and upper-case hex
    kInFileTime = 17,       // 100 ns since 1601 UTC: "YYYY-MM-DDTHH:MM:SS.fffffffZ"
    kInSystemTime = 18,     // 16 bytes: as FILETIME, each field printed as written
    kInSid = 19,            // binary SID: "S-1-..."
    kInHexInt32 = 20,       // "0x" and upper-case hex
    kInHexInt64 = 21,
};

// Output types that change a text (TDH_OUTTYPE_*); any other formats as its input type.
enum OutType : uint16_t {
    kOutNull = 0,
    kOutHexInt8 = 16,
    kOutHexInt16 = 17,
    kOutHexInt32 = 18,   // integers: "0x" and upper-case hex digits
    kOutHexInt64 = 19,
    kOutPort = 22,       // UInt16 in network order: decimal
    kOutIpv4 = 23,       // UInt32 in network order: dotted quad
    kOutIpv6 = 24,       // 16 bytes (Binary): RFC 5952 text
};

struct SessionProperties {
    uint32_t bufferSizeKb = 0;   // 0: the default
    uint32_t clientContext = 0;  // kClientContextSystemTime
    uint32_t wnodeFlags = 0;     // kWnodeFlagTracedGuid
    uint32_t logFileMode = 0;    // kRealTimeMode; a session without it is refused (87)
    uint32_t flushTimer = 0;
};

enum class Control : uint32_t { Query = 0, Stop = 1 };

struct EnableParameters {
    bool isEnabled = true;   // false disables the provider in the session
    uint8_t level = 0;       // 0: every level
    uint64_t matchAnyKeyword = 0;  // 0: every keyword
    uint64_t matchAllKeyword = 0;
    uint32_t enableProperty = 0;
};

struct EventDescriptor {
    uint16_t id = 0;
    uint8_t version = 0;
    uint8_t channel = 0;
    uint8_t level = 0;
    uint8_t opcode = 0;
    uint16_t task = 0;
    uint64_t keyword = 0;
};

struct EventHeader {
    uint16_t flags = kHeaderFlag64BitHeader;
    Guid providerId;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    int64_t timeStamp = 0;  // 100 ns since 1601-01-01 UTC, from the platform's wall clock
    EventDescriptor descriptor;
};

struct EventRecord {
    EventHeader header;
    uint16_t userDataLength = 0;
    const uint8_t* userData = nullptr;  // userDataLength bytes, valid during the callback
    void* userContext = nullptr;        // the consumer's context
};

using EventRecordCallback = void (*)(const EventRecord* record);

struct TraceLogFile {
    std::u16string loggerName;      // the session to read
    uint32_t processTraceMode = 0;  // must hold kProcessTraceModeRealTime | kProcessTraceModeEventRecord
    EventRecordCallback callback = nullptr;
    void* context = nullptr;
};

// One top-level property of an event's schema.
struct PropertyInfo {
    std::u16string name;  // empty: the property has no name
    uint32_t flags = 0;   // kProperty*
    uint16_t inType = kInNull;
    uint16_t outType = kOutNull;
    uint16_t count = 1;
    uint16_t length = 0;  // fixed length for strings and binary; 0 otherwise
};

// What TdhGetEventInformation gives: empty texts stand for offsets of 0.
struct TraceEventInfo {
    Guid providerGuid;
    std::u16string providerName;
    std::u16string taskName;
    std::u16string opcodeName;
    std::u16string eventMessage;  // the message template ("%1 ... %2"), as the manifest has it
    std::vector<PropertyInfo> properties;  // top-level properties, in order
};

// One event of a provider's manifest.
struct EventSchema {
    uint16_t id = 0;
    uint8_t version = 0;
    std::u16string taskName;
    std::u16string opcodeName;
    std::u16string message;
    std::vector<PropertyInfo> properties;
};

struct ProviderManifest {
    Guid guid;
    std::u16string name;
    std::vector<EventSchema> events;
};

// --- Controller -------------------------------------------------------------------------

// Starts a real-time session: 0 with its handle; 183 when a session of that name exists
// (the handle is then 0); 87 for an empty name, a null out or no real-time mode.
ErrorCode StartTrace(const std::u16string& name, const SessionProperties& properties, SessionHandle* out);

// Queries or stops the session named by handle (non-zero) or else by name: 0 (a query,
// and a stop too, fills *properties when not null with the properties the session was
// started with), 4201 when there is no such session. A stopped session takes nothing
// more; its providers are disabled, its name is free again, and its consumers'
// ProcessTrace return once they have handed over what was already queued.
ErrorCode ControlTrace(SessionHandle session, const std::u16string& name, Control control,
                      SessionProperties* properties);

// Enables (or, isEnabled false, disables) a provider in a session. Enabling again replaces
// the level, keywords and property of the earlier call. 0; 6 for a handle that names no
// running session. A provider need not be registered to be enabled.
ErrorCode EnableTraceEx(const Guid& provider, SessionHandle session, const EnableParameters& parameters);

// --- Consumer ---------------------------------------------------------------------------

// Opens a consumer on the running session of that name: its handle, or kInvalidConsumer
// with the last error set (4201 no such session, 87 a bad mode or a null callback).
ConsumerHandle OpenTrace(const TraceLogFile& logFile);

// Delivers the consumer's records to its callback on the calling thread: first one header
// record of kEventTraceGuid (no user data, no manifest), then every record written to the
// session from the OpenTrace on. Returns 0 when the session is stopped or the consumer
// closed; 6 for an unknown handle; 170 when another thread is already processing it.
ErrorCode ProcessTrace(ConsumerHandle consumer);

// Closes a consumer (a ProcessTrace on it returns, handing over nothing more; what was
// queued for it is dropped) and forgets it: 0; 6 for a handle that names no consumer (a
// session handle included).
ErrorCode CloseTrace(ConsumerHandle consumer);

// Records that found a consumer queue of the running session full, one per consumer
// missed (0 for an unknown or stopped session).
uint64_t LostEvents(SessionHandle session);

// TdhGetEventInformation: the schema of the record's provider, event id and version; when
// the manifest has the id but not that version, its first schema of the id. 0; 1168 when
// no manifest describes it; 87 for a null argument.
ErrorCode GetEventInformation(const EventRecord& record, TraceEventInfo* out);

// TdhFormatProperty: formats one value of `inType`/`outType` (and `length` for strings and
// binary) from `data` (dataLength bytes left in the payload; pointerSize 4 or 8): 0 with the
// text and the bytes consumed; 122 when the value does not fit in dataLength; 87 for a type
// this layer does not read or a type and out type that do not go together.
ErrorCode FormatProperty(uint16_t inType, uint16_t outType, uint16_t length, uint32_t pointerSize,
                        const uint8_t* data, size_t dataLength, std::u16string* text, size_t* consumed);

// --- Provider ---------------------------------------------------------------------------

// Registers (or replaces) a provider's manifest: 0; 87 for a manifest without a name.
ErrorCode RegisterProvider(const ProviderManifest& manifest);
void UnregisterProvider(const Guid& provider);

// EventWrite: hands a copy of the event to every running session that enabled the provider
// with a level of 0 or at least the event's level, and whose keywords match (any-mask 0 or
// sharing a bit with the event's keyword; all the all-mask bits present). The header takes
// the descriptor, pid, tid, flags and the wall clock's time. Returns the number of sessions
// that queued it; a payload above kMaxUserData bytes reaches none.
size_t WriteEvent(const Guid& provider, const EventDescriptor& descriptor, uint32_t processId, uint32_t threadId,
                  const std::vector<uint8_t>& userData, uint16_t headerFlags = kHeaderFlag64BitHeader);

// Stops every session and forgets every provider and consumer (tests).
void ResetForTesting();

}  // namespace gardelin::Platform::Trace
