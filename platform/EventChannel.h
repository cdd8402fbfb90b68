// In-process event-log channels: the calls the agent makes of the Windows event log
// (EvtSubscribe, EvtRender with the system values, EvtOpenPublisherMetadata,
// EvtFormatMessage, EvtClose), with the writers' side beside them.
//
// The channels "Security", "System" and "Application" exist in this process. A writer
// appends an Entry (its system values, its EventData items and, when its publisher gives
// them, its formatted texts); the channel numbers it (EventRecordID from 1), names itself
// in it and stamps TimeCreated from the wall clock when the writer left it out, then hands
// it to every subscription of the channel. Writers are tests, the injector and, on the
// "Security" channel, the login-records feed (platform/LoginRecords.h), which the channel
// starts with its first subscription and stops with its last.
//
// Results are Win32 codes (platform/LastError.h): 0, 6 an unknown handle, 87 a bad
// argument, 15007 no such channel, 15002 no such publisher, 15027 the publisher has no
// text of that kind for the entry, 15028 the entry's event id has no message.
//
// Threads: every call may come from any thread. Each subscription has its own delivery
// thread and a queue of at most kMaxQueuedEntries entries (an entry that finds it full is
// dropped and counted: LostEntries); its callback runs there, one entry at a time, with no
// lock of this layer held. Close waits for a callback in progress and then delivers
// nothing more, so it must not be called from that subscription's own callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ErrorCode.h"
#include "platform/Guid.h"

namespace gardelin::Platform::EventChannel {

using SubscriptionHandle = uint64_t;  // 0: none
using PublisherHandle = uint64_t;     // 0: none

inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;
inline constexpr uint32_t kErrorEvtPublisherMetadataNotFound = 15002;
inline constexpr uint32_t kErrorEvtMessageNotFound = 15027;
inline constexpr uint32_t kErrorEvtMessageIdNotFound = 15028;
inline constexpr size_t kMaxQueuedEntries = 10000;

// EvtSubscribe flags and callback actions.
inline constexpr uint32_t kSubscribeToFutureEvents = 1;
inline constexpr int kActionError = 0;
inline constexpr int kActionDeliver = 1;

// EvtFormatMessage flags.
inline constexpr uint32_t kFormatEvent = 1;
inline constexpr uint32_t kFormatLevel = 2;
inline constexpr uint32_t kFormatTask = 3;
inline constexpr uint32_t kFormatOpcode = 4;
inline constexpr uint32_t kFormatKeyword = 5;
inline constexpr uint32_t kFormatXml = 9;

// The system values of an entry (EvtRender with the system context); an absent value
// renders as null.
struct SystemValues {
    std::optional<std::u16string> providerName;
    std::optional<Guid> providerGuid;
    std::optional<uint16_t> eventId;
    std::optional<uint8_t> version;
    std::optional<uint8_t> level;
    std::optional<uint16_t> task;
    std::optional<uint8_t> opcode;
    std::optional<uint64_t> keywords;
    std::optional<uint64_t> timeCreated;    // FILETIME: 100 ns since 1601-01-01 UTC
    std::optional<uint64_t> eventRecordId;  // set by the channel
    std::optional<Guid> activityId;
    std::optional<Guid> relatedActivityId;
    std::optional<uint32_t> processId;
    std::optional<uint32_t> threadId;
    std::optional<std::u16string> channel;  // set by the channel
    std::optional<std::u16string> computer;
    std::optional<std::vector<uint8_t>> userSid;  // a binary SID, as the writer gave it
};

// One entry as a writer hands it over.
struct Entry {
    SystemValues system;
    // The "Data" items of "EventData", by their "Name" attribute, in order.
    std::vector<std::pair<std::u16string, std::u16string>> eventData;
    // The texts the publisher formats for this entry; an absent one is "not found".
    std::optional<std::u16string> message;
    std::optional<std::u16string> levelName;
    std::optional<std::u16string> taskName;
    std::optional<std::u16string> opcodeName;
    std::optional<std::u16string> keywordNames;
    // The entry's XML; when absent, RenderXml's text is given.
    std::optional<std::u16string> xml;
};

// The callback of a subscription: `event` is valid during the call only.
using SubscribeCallback = uint32_t (*)(int action, void* context, const Entry* event);

// --- Writers ----------------------------------------------------------------------------

// Appends an entry to a channel and hands it to the channel's subscriptions: 0; 15007 for
// a channel that does not exist. The entry's channel name and record id are the channel's.
ErrorCode Write(const std::u16string& channel, Entry entry);

// Registers a publisher by provider name so that EvtOpenPublisherMetadata finds it: 0; 87
// for an empty name. "Microsoft-Windows-Security-Auditing" is registered from the start.
ErrorCode RegisterPublisher(const std::u16string& providerName);

// --- Readers ----------------------------------------------------------------------------

// Subscribes to the entries written to a channel from now on (flags must hold
// kSubscribeToFutureEvents): 0 with the handle; 15007 for an unknown channel; 87 for a
// null callback or out, or other flags. The first subscription of "Security" starts the
// login-records feed; a feed that cannot start is logged to the debug output only and the
// subscription stands.
ErrorCode Subscribe(const std::u16string& channel, uint32_t flags, SubscribeCallback callback, void* context,
                   SubscriptionHandle* out);

// Ends a subscription (see the threads note): 0; 6 for an unknown handle; 170 (busy) when
// called from the subscription's own callback, which would wait for itself: it stays open.
ErrorCode Close(SubscriptionHandle subscription);

// Entries a subscription's full queue dropped (0 for an unknown handle).
uint64_t LostEntries(SubscriptionHandle subscription);

// EvtRender with the system context: 0; 87 for a null argument.
ErrorCode RenderSystem(const Entry* event, SystemValues* out);

// EvtOpenPublisherMetadata: 0 with a handle; 15002 when no publisher of that name is
// registered; 87 for a null out. ClosePublisher forgets the handle (0; 6 unknown).
ErrorCode OpenPublisher(const std::u16string& providerName, PublisherHandle* out);
ErrorCode ClosePublisher(PublisherHandle publisher);

// EvtFormatMessage: the entry's text of that kind: 0 with the text; 6 for an unknown
// publisher handle; 87 for a null argument or an unknown flag; 15028 for kFormatEvent
// without a message; 15027 for another kind the entry has no text of. kFormatXml always
// succeeds: the entry's own XML, else RenderXml's.
ErrorCode FormatMessage(PublisherHandle publisher, const Entry* event, uint32_t flag, std::u16string* out);

// The XML of an entry as the event log renders it: one "Event" element holding "System"
// ("Provider" with Name and Guid attributes, "EventID", "Version", "Level", "Task",
// "Opcode", "Keywords" as 0x hex, "TimeCreated" with SystemTime
// "YYYY-MM-DDTHH:MM:SS.fffffffZ", "EventRecordID", "Correlation" with ActivityID and
// RelatedActivityID when present, "Execution" with ProcessID and ThreadID, "Channel",
// "Computer", "Security" with UserID when present) and "EventData" with one "Data" element
// per item. Absent values leave their element or attribute out; text and attribute values
// are escaped (& < > " '; tab and line ends in attributes as character references), and
// characters XML cannot carry (C0 controls, unpaired surrogates, U+FFFE, U+FFFF) become
// U+FFFD, so the text always parses back.
std::u16string RenderXml(const Entry& entry);

// Binary SIDs and their text form ("S-1-5-18"): false for a malformed input.
[[nodiscard]] bool SidToString(const std::vector<uint8_t>& sid, std::u16string* out);
[[nodiscard]] bool SidFromString(const std::u16string& text, std::vector<uint8_t>* out);

// Closes every subscription, empties the channels and the publishers back to the start
// (tests).
void ResetForTesting();

}  // namespace gardelin::Platform::EventChannel
