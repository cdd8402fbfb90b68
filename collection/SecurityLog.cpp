// The security log: the event-id list, the thread that holds the "Security" subscription,
// and the turning of each delivered entry into a SecurityEvent for the events queue.
#include "collection/SecurityLog.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "collection/EventsState.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Strings.h"
#include "foundation/Thread.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "EventLog";
constexpr char16_t kSecurityChannel[] = u"Security";

namespace Channel = Platform::EventChannel;

// The id text and the ids it gave, under their own lock. `valid` is false after a text
// that did not read as numbers: the same text handed over again is read (and fails) again
// rather than passing as "unchanged".
struct IdSettings {
    ReadWriteMutex lock;
    std::string text;
    std::vector<uint32_t> ids;
    bool valid = true;
};

IdSettings& Ids() {
    static IdSettings* settings = new IdSettings();
    return *settings;
}

// The running subscription: its thread and the stop signal the thread waits for. `lock`
// guards start, signal and join against one another; the thread itself reads `stop` only
// between its start and its join, while it cannot change.
struct Source {
    StandardMutex lock;
    std::unique_ptr<Signal> stop;
    // Named after its routine, as every thread the metrics document lists.
    Thread thread{"SecurityLogThread"};
};

Source& TheSource() {
    static Source* source = new Source();
    return *source;
}

// Reads one piece of the id text as an unsigned 32-bit decimal number.
Status ParseId(const std::string& piece, uint32_t* id) {
    const Status status = Strings::ParseUint32(piece.data(), piece.size(), id);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// The foundation's text of a GUID; false when it cannot be made.
bool GuidText(const Guid& guid, std::string* out) {
    char* text = nullptr;
    if (Utils::GuidToString(guid, &text) != Status::Success || text == nullptr) return false;
    *out = text;
    Memory::Free(text);
    return true;
}

uint32_t UpperHalf(uint64_t value) {
    return static_cast<uint32_t>(value >> 32);
}

uint32_t LowerHalf(uint64_t value) {
    return static_cast<uint32_t>(value & 0xFFFFFFFFu);
}

}  // namespace

namespace EventLog {

// ---- The event-id list ----------------------------------------------------------------

Status SetSecurityEventIds(const std::string& text, bool* changed) {
    if (changed == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *changed = false;
    IdSettings& settings = Ids();
    ExclusiveLockGuard guard(settings.lock);
    if (settings.valid && text == settings.text) return Status::Success;

    *changed = true;
    settings.text = text;
    settings.ids.clear();
    settings.valid = false;
    if (text.empty()) {
        settings.valid = true;
        return Status::Success;
    }
    if (text.find(',') == std::string::npos) {
        uint32_t id = 0;
        const Status status = ParseId(text, &id);
        if (status != Status::Success) return status;
        settings.ids.push_back(id);
        settings.valid = true;
        return Status::Success;
    }
    std::vector<std::string> pieces;
    const Status split = Strings::Split(text, ',', &pieces);
    if (split != Status::Success) return GLOG_FAIL(split);
    for (const std::string& piece : pieces) {
        uint32_t id = 0;
        // The ids read before a bad piece stay in the list.
        const Status status = ParseId(piece, &id);
        if (status != Status::Success) return status;
        settings.ids.push_back(id);
    }
    settings.valid = true;
    return Status::Success;
}

std::vector<uint32_t> SecurityEventIds() {
    IdSettings& settings = Ids();
    SharedLockGuard guard(settings.lock);
    return settings.ids;
}

// ---- Start and stop -------------------------------------------------------------------

Status StartSecurityLog(EventsState* state) {
    if (state == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Source& source = TheSource();
    MutexGuard guard(source.lock);
    // The start sequence stops every source first; a thread still here was never joined.
    if (source.thread.IsRunning() || source.stop) return GLOG_FAIL(Status::UnexpectedFailure);

    source.stop.reset(new (std::nothrow) Signal());
    if (!source.stop) return GLOG_FAIL(Status::EventCreateFailed);
    if (source.thread.Start(SecurityLogThread, state) != Status::Success) {
        source.stop.reset();
        (void)source.thread.Reset();
        return GLOG_FAIL(Status::ThreadCreateFailed);
    }
    return Status::Success;
}

void SignalSecurityLogStop() {
    Source& source = TheSource();
    MutexGuard guard(source.lock);
    if (source.stop) source.stop->Set();
}

void JoinSecurityLog() {
    Source& source = TheSource();
    MutexGuard guard(source.lock);
    // The thread waits on the signal until it ends: the signal goes only after the join.
    if (source.thread.IsRunning()) {
        if (source.stop) source.stop->Set();
        (void)source.thread.Join();
    }
    (void)source.thread.Reset();
    source.stop.reset();
}

// ---- The subscription -----------------------------------------------------------------

uint32_t SecurityLogThread(void* state) {
    if (state == nullptr) {
        GLOG(Logging::Debug, "passed in an invalid globals");
        return 0;
    }
    Signal* stop = TheSource().stop.get();
    if (stop == nullptr) {
        (void)GLOG_FAIL(Status::UnexpectedFailure);
        return 0;
    }
    // Only entries written from now on: what the channel held before the start is not read.
    Channel::SubscriptionHandle subscription = 0;
    const Platform::ErrorCode error = Channel::Subscribe(kSecurityChannel, Channel::kSubscribeToFutureEvents,
                                              OnSecurityEvent, state, &subscription);
    if (error != 0) {
        GLOG(Logging::Debug, "failed to open session handle [%d]", static_cast<int>(error.Value()));
        return 0;
    }
    // A notification without the signal set (none is sent today) is no reason to stop.
    while (!stop->IsSet()) (void)stop->Wait(Signal::kInfinite);
    (void)Channel::Close(subscription);
    return 0;
}

uint32_t OnSecurityEvent(int action, void* context, const Channel::Entry* event) {
    if (context == nullptr) {
        GLOG(Logging::Debug, "invalid state parameter");
        return 0;
    }
    if (event == nullptr) {
        GLOG(Logging::Debug, "invalid event parameter");
        return 0;
    }
    EventsState* state = static_cast<EventsState*>(context);
    if (state->stopping.load()) {
        GLOG(Logging::Debug, "shutting down");
        return 0;
    }
    if (action != Channel::kActionDeliver) return 0;

    SharedHandle<SecurityEvent> security = MakeShared<SecurityEvent>();
    if (security.IsEmpty()) {
        (void)GLOG_FAIL(Status::OutOfMemory);
        return 0;
    }
    const Status status = RenderSecurityEvent(event, state->agentPid, security.Get());
    // An entry whose rendering stopped part-way still goes on with what was set; only the
    // agent's own entries are left out. A full queue counts the refusal itself.
    if (status != Status::ProcessesMustContinue) (void)state->queue.TryPush(SharedHandle<Event>(security));
    return 0;
}

// ---- Rendering ------------------------------------------------------------------------

Status RenderSecurityEvent(const Channel::Entry* event, uint32_t ownPid, SecurityEvent* out) {
    if (event == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Channel::SystemValues values;
    const Platform::ErrorCode error = Channel::RenderSystem(event, &values);
    if (error != 0) {
        GLOG(Logging::Debug, "EvtRender failed with %d", static_cast<int>(error.Value()));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    // An entry without a process id is nobody's, not the agent's.
    if (values.processId.has_value() && *values.processId == ownPid) {
        GLOG(Logging::Debug, "ignoring events from us");
        return Status::ProcessesMustContinue;
    }

    if (values.providerName) out->SetProviderName(*values.providerName);
    std::string guidText;
    if (values.providerGuid && GuidText(*values.providerGuid, &guidText)) out->SetProviderGuid(guidText);
    if (values.eventId) out->SetEventId(*values.eventId);
    if (values.version) out->SetVersion(*values.version);
    if (values.level) out->SetLevel(*values.level);
    if (values.task) out->SetTask(*values.task);
    if (values.opcode) out->SetOpcode(*values.opcode);
    if (values.keywords) {
        out->SetKeywordsHigh(UpperHalf(*values.keywords));
        out->SetKeywordsLow(LowerHalf(*values.keywords));
    }
    if (values.timeCreated) {
        out->SetTimestamp(*values.timeCreated);
        out->SetTimeCreatedHigh(UpperHalf(*values.timeCreated));
        out->SetTimeCreatedLow(LowerHalf(*values.timeCreated));
    }
    if (values.eventRecordId) {
        out->SetEventRecordIdHigh(UpperHalf(*values.eventRecordId));
        out->SetEventRecordIdLow(LowerHalf(*values.eventRecordId));
    }
    if (values.activityId && GuidText(*values.activityId, &guidText)) out->SetActivityId(guidText);
    if (values.relatedActivityId && GuidText(*values.relatedActivityId, &guidText)) {
        out->SetRelatedActivityId(guidText);
    }
    if (values.processId) {
        out->SetPid(*values.processId);
        out->SetSystemProcessIdS64(static_cast<int64_t>(*values.processId));
        out->SetPid64(static_cast<uint64_t>(out->SystemProcessIdS64()));
    }
    if (values.threadId) out->SetThreadId(*values.threadId);
    if (values.channel) out->SetChannel(*values.channel);
    if (values.computer) out->SetComputer(*values.computer);
    std::u16string sidText;
    if (values.userSid && Channel::SidToString(*values.userSid, &sidText)) out->SetUserSID(sidText);

    const std::u16string providerName = values.providerName.value_or(std::u16string());
    Channel::PublisherHandle publisher = 0;
    const Platform::ErrorCode openError = Channel::OpenPublisher(providerName, &publisher);
    if (openError != 0) {
        GLOG(Logging::Debug, "EvtOpenPublisherMetadata failed with %s %d", Strings::ForLog(providerName).c_str(),
             static_cast<int>(openError.Value()));
        return GLOG_FAIL(Status::ExternalFailure);
    }

    std::u16string text;
    if (FormatEventMessage(publisher, event, Channel::kFormatEvent, &text)) {
        std::string message;
        if (Strings::WideToUtf8(text, &message) == Status::Success) out->SetEventMessage(message);
    }
    if (FormatEventMessage(publisher, event, Channel::kFormatLevel, &text)) out->SetLevelName(text);
    if (FormatEventMessage(publisher, event, Channel::kFormatTask, &text)) out->SetTaskName(text);
    if (FormatEventMessage(publisher, event, Channel::kFormatOpcode, &text)) out->SetOpcodeName(text);
    if (FormatEventMessage(publisher, event, Channel::kFormatXml, &text)) out->SetXmlMessage(text);
    (void)Channel::ClosePublisher(publisher);
    return Status::Success;
}

bool FormatEventMessage(Channel::PublisherHandle publisher, const Channel::Entry* event, uint32_t flag,
                        std::u16string* out) {
    if (event == nullptr || out == nullptr) return false;
    std::u16string text;
    const Platform::ErrorCode error = Channel::FormatMessage(publisher, event, flag, &text);
    if (error == Channel::kErrorEvtMessageNotFound || error == Channel::kErrorEvtMessageIdNotFound) {
        GLOG(Logging::Error, "EvtFormatMessage failed with %u (message not found (%u) or message id not found (%u))",
             static_cast<unsigned>(error.Value()), static_cast<unsigned>(Channel::kErrorEvtMessageNotFound),
             static_cast<unsigned>(Channel::kErrorEvtMessageIdNotFound));
        return false;
    }
    if (error != 0) {
        GLOG(Logging::Error, "EvtFormatMessage failed with %u", static_cast<unsigned>(error.Value()));
        return false;
    }
    // An empty text is no text.
    if (text.empty()) return false;
    *out = std::move(text);
    return true;
}

}  // namespace EventLog

}  // namespace gardelin
