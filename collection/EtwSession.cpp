// The agent's trace session, its consumer thread and the DNS parsers.
//
// The session is real-time, with system-time stamps and 32 KB buffers. DNS records are the
// lookups of the DNS client provider (ids 3008 and 1016) and, before Windows 6.2, the
// query names of the older DNS API providers (id 78). Every record's payload is outside
// input: properties are read only through ETW::FormatProperties, which never reads past
// the record, and the API providers' query name is copied within the record's length.
//
// On this system nothing of the machine writes to the DNS providers: the session enables
// them, and only providers inside this process (tests, the injector) feed it.
#include "collection/EtwSession.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "collection/EtwProviders.h"
#include "collection/EtwRecords.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "datamodel/EventPool.h"
#include "datamodel/NetworkEvent.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "platform/LastError.h"
#include "platform/WindowsVersion.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "EtwSession";

namespace Trace = Platform::Trace;

constexpr uint32_t kDnsBit = 0x1;
constexpr uint32_t kEtwProvidersBit = 0x800;

constexpr uint32_t kSessionBufferSizeKb = 32;
constexpr uint32_t kConsumerMode =
    Trace::kProcessTraceModeEventRecord | Trace::kProcessTraceModeRawTimestamp | Trace::kProcessTraceModeRealTime;

constexpr uint8_t kDnsLevel = 5;  // verbose

constexpr uint16_t kDnsQueryCompleted = 3008;
constexpr uint16_t kDnsCacheLookup = 1016;
constexpr uint16_t kDnsApiQuery = 78;
constexpr uint32_t kDnsPort = 53;

struct DnsProvider {
    const Guid* guid;
    const char* name;  // in log lines
    uint64_t matchAnyKeyword;
    bool beforeWindows8Only;
};

// In the order they are enabled.
const DnsProvider kDnsProviders[] = {
    {&ETW::kDnsClientProvider, "DNS_RESPONSE_EVENTS", 0x80003FFF00000000ull, false},
    {&ETW::kDnsApiProvider, "DNS_DLL_EVENTS", ~0ull, true},
    {&ETW::kDnsApiProvider2, "DNS_DLL_EVENTS_2", ~0ull, true},
};

// -1 until asked, then 0 or 1.
std::atomic<int> windows8OrLater{-1};

// Enables one DNS provider: first with no level, keywords or properties, then with its own.
Platform::ErrorCode EnableDnsProvider(const DnsProvider& provider, Trace::SessionHandle session) {
    Trace::EnableParameters reset;
    Platform::ErrorCode code = Trace::EnableTraceEx(*provider.guid, session, reset);
    if (code != 0) return code;
    Trace::EnableParameters parameters;
    parameters.level = kDnsLevel;
    parameters.matchAnyKeyword = provider.matchAnyKeyword;
    parameters.matchAllKeyword = 0;
    parameters.enableProperty = Trace::kEnablePropertySid;
    return Trace::EnableTraceEx(*provider.guid, session, parameters);
}

// Enables every configured provider that applies to this Windows version. Caller holds the
// provider list's lock exclusive. *enabled tells whether one was enabled.
Status EnableConfiguredProviders(Trace::SessionHandle session, bool* enabled) {
    for (EtwProviderConfig& entry : ETW::Providers().entries) {
        bool skip = false;
        const Status status = ETW::PrepareProvider(&entry, &skip);
        if (status != Status::Success) return status;  // logged by the preparation
        if (skip) continue;
        Trace::EnableParameters parameters;
        parameters.level = entry.level;
        parameters.matchAnyKeyword = entry.keywordsAny;
        parameters.matchAllKeyword = entry.keywordsAll;
        parameters.enableProperty = Trace::kEnablePropertySid;
        const Platform::ErrorCode code = Trace::EnableTraceEx(entry.providerGuid, session, parameters);
        if (code != 0) {
            GLOG(Logging::Error, "EnableTraceEx(%s) failed with NTSTATUS %08x", Strings::ForLog(entry.providerGuidText).c_str(),
                 static_cast<unsigned>(code.Value()));
            return Status::ExternalFailure;
        }
        *enabled = true;
    }
    return Status::Success;
}

// Sets the event's message from its template and properties, when it has a template and
// the template can be filled.
void SetFormattedMessage(Event* event, const EtwPropertyPairs& pairs) {
    if (!event->HasEventMessageOriginal()) return;
    std::u16string message;
    if (ETW::FormatMessage(&message, event->EventMessageOriginal(), pairs) != Status::Success) return;
    std::string narrow;
    if (Strings::WideToUtf8(message, &narrow) == Status::Success) event->SetEventMessage(std::move(narrow));
}

// The answers of a lookup: the pieces between ";" (no empty ones). A text without ";" is
// a single answer.
void SetQueryResults(DnsEvent* event, const std::u16string& text) {
    if (text.empty()) return;
    std::vector<std::u16string> pieces;
    if (text.find(u';') == std::u16string::npos) {
        pieces.push_back(text);
    } else if (Strings::SplitWide(text, ';', &pieces) != Status::Success) {
        return;  // not convertible text: logged by the split
    }
    if (!pieces.empty()) event->SetQueryResults(std::move(pieces));
}

}  // namespace

namespace ETW {

bool IsWindows8OrLater() {
    int known = windows8OrLater.load(std::memory_order_acquire);
    if (known < 0) {
        known = Platform::IsVersionOrGreater(6, 2, 0) ? 1 : 0;
        windows8OrLater.store(known, std::memory_order_release);
    }
    return known == 1;
}

void ResetVersionForTesting() {
    windows8OrLater.store(-1, std::memory_order_release);
}

Trace::SessionHandle StartSession(uint32_t collectMask, bool* started, std::string* message) {
    bool startedHere = false;
    std::string messageHere;
    if (started == nullptr) started = &startedHere;
    if (message == nullptr) message = &messageHere;
    *started = false;
    message->clear();

    // Only DNS events and the configured providers come through the session: without
    // either no session is started.
    if ((collectMask & (kDnsBit | kEtwProvidersBit)) == 0) return 0;

    Trace::SessionProperties properties;
    properties.bufferSizeKb = kSessionBufferSizeKb;
    properties.clientContext = Trace::kClientContextSystemTime;
    properties.wnodeFlags = Trace::kWnodeFlagTracedGuid;
    properties.logFileMode = Trace::kRealTimeMode;
    properties.flushTimer = 0;

    const std::u16string name(kSessionName);
    Trace::SessionHandle session = 0;
    Platform::ErrorCode code = Trace::StartTrace(name, properties, &session);
    if (code == Platform::kErrorAlreadyExists) {
        // Left by an earlier run of the agent: replaced by a fresh one.
        (void)StopLogger(0, name);
        code = Trace::StartTrace(name, properties, &session);
    }
    if (code != 0 || session == 0) {
        SystemStatus::Set(code);
        (void)GLOG_FAIL_SYSTEM(Status::ExternalFailure);
        return 0;
    }

    Status status = Status::Success;
    if ((collectMask & kDnsBit) != 0) {
        const bool older = !IsWindows8OrLater();
        for (const DnsProvider& provider : kDnsProviders) {
            if (provider.beforeWindows8Only && !older) continue;
            code = EnableDnsProvider(provider, session);
            if (code != 0) {
                GLOG(Logging::Error, "EnableTraceEx(%s) failed with NTSTATUS %08x", provider.name,
                     static_cast<unsigned>(code.Value()));
                status = Status::ExternalFailure;
                break;
            }
        }
        if (status == Status::Success) *started = true;
    }

    if (status == Status::Success && (collectMask & kEtwProvidersBit) != 0) {
        ProviderList& providers = Providers();
        ExclusiveLockGuard guard(providers.lock);
        status = EnableConfiguredProviders(session, started);
    }

    if (status != Status::Success) {
        // Any provider that cannot be enabled takes the whole session down.
        message->assign("Failed to start DNS events. ");
        *started = false;
        (void)StopSession(session);
        return 0;
    }
    return session;
}

Status StopSession(Trace::SessionHandle session) {
    return StopLogger(session, kSessionName);
}

Status StopLogger(Trace::SessionHandle session, const std::u16string& name) {
    Platform::ErrorCode code = Trace::ControlTrace(session, name, Trace::Control::Query, nullptr);
    if (code == Trace::kErrorWmiInstanceNotFound) return Status::Success;
    const std::string narrow = Strings::ForLog(name);
    if (code != 0) {
        GLOG(Logging::Error, "WMI Event Error: something went wrong trying to find [%s]: [%d]", narrow.c_str(),
             static_cast<int>(code.Value()));
        return Status::Success;
    }
    // Found is what every stop of our own session sees: nothing went wrong, so no error
    // line (a failed query is the error, logged above).
    GLOG(Logging::Debug, "WMI Event lookup: found [%s], stopping its logging", narrow.c_str());
    code = Trace::ControlTrace(session, name, Trace::Control::Stop, nullptr);
    if (code != 0 && code != Trace::kErrorWmiInstanceNotFound) {
        GLOG(Logging::Debug, "WMI Event Error: stopping [%s] logging returned [%lu]", narrow.c_str(),
             static_cast<unsigned long>(code.Value()));
    }
    return Status::Success;
}

uint32_t EtwConsumerThread(void* consumerSlot) {
    auto* published = static_cast<std::atomic<Trace::ConsumerHandle>*>(consumerSlot);
    Trace::TraceLogFile logFile;
    logFile.loggerName = kSessionName;
    logFile.processTraceMode = kConsumerMode;
    logFile.callback = &OnEventRecord;
    logFile.context = nullptr;

    const Trace::ConsumerHandle consumer = Trace::OpenTrace(logFile);
    if (consumer == Trace::kInvalidConsumer) {
        const Platform::ErrorCode code = Platform::GetLastError();
        GLOG(Logging::Debug, "OpenTrace() failed with %lu", static_cast<unsigned long>(code.Value()));
        return code.Value();
    }
    if (published != nullptr) published->store(consumer, std::memory_order_release);

    // Returns once the session is stopped (or the stop closed this consumer).
    const Platform::ErrorCode code = Trace::ProcessTrace(consumer);

    // The handle is closed by whoever takes it from the slot first: here, or by the stop
    // when it had to close the consumer to end ProcessTrace.
    if (published == nullptr || published->exchange(Trace::kInvalidConsumer, std::memory_order_acq_rel) == consumer) {
        (void)Trace::CloseTrace(consumer);
    }
    return code.Value();
}

void OnEventRecord(const Trace::EventRecord* record) {
    if (record == nullptr) {
        (void)GLOG_FAIL(Status::InvalidParameter);
        return;
    }
    // The session's own header record carries nothing for us (and has no manifest).
    if (record->header.providerId == Trace::kEventTraceGuid) return;

    Trace::TraceEventInfo info;
    Status status = ETW::GetEventInformation(*record, &info);
    if (status != Status::Success) return;  // logged where it failed

    const Guid& provider = record->header.providerId;
    if (provider == kDnsApiProvider || provider == kDnsApiProvider2) {
        status = ParseDnsApiEvent(*record, info);
    } else if (provider == kDnsClientProvider) {
        status = ParseDnsClientEvent(*record, info);
    } else {
        status = ParseProviderEvent(record, &info);
    }
    if (status != Status::Success) GLOG_STATUS(status);
}

Status GetEventInformation(const Trace::EventRecord& record, Trace::TraceEventInfo* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Platform::ErrorCode code = Trace::GetEventInformation(record, out);
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    return Status::Success;
}

Status ParseDnsClientEvent(const Trace::EventRecord& record, const Trace::TraceEventInfo& info) {
    const uint16_t id = record.header.descriptor.id;
    // Only completed queries and cache lookups are lookups worth reporting.
    if (id != kDnsQueryCompleted && id != kDnsCacheLookup) return Status::Success;

    SharedHandle<DnsEvent> event = EventPool<DnsEvent>::Make();
    if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    FillCommonFields(event.Get(), info, record);
    event->SetPid(record.header.processId);
    event->SetOpcode(id);
    if (IsWindows8OrLater()) event->SetDestinationPort32(kDnsPort);

    EtwPropertyPairs pairs;
    const Status status = FormatProperties(record, info, &pairs);
    if (status != Status::Success) return status;
    for (const auto& [name, value] : pairs) {
        uint32_t number = 0;
        if (name == u"QueryStatus") {
            if (Utils::ParseU32(value, &number) == Status::Success) event->SetQueryStatus(number);
        } else if (name == u"QueryOptions") {
            if (Utils::ParseU32(value, &number) == Status::Success) event->SetQueryOptions(number);
        } else if (name == u"QueryType") {
            if (Utils::ParseU32(value, &number) == Status::Success) event->SetQueryType(number);
        } else if (name == u"QueryName") {
            event->SetQueryName(value);
        } else if (name == u"QueryResults") {
            SetQueryResults(event.Get(), value);
        }
    }
    SetFormattedMessage(event.Get(), pairs);
    // A full or stopped queue refuses the event; the queue counts its refusals.
    (void)Events::State().queue.TryPush(std::move(event));
    return Status::Success;
}

Status ParseDnsApiEvent(const Trace::EventRecord& record, const Trace::TraceEventInfo& info) {
    if (record.header.descriptor.id != kDnsApiQuery) return Status::Success;

    // The query name is the UTF-16 text at the start of the payload, up to its first NUL
    // or the payload's end.
    std::u16string name;
    const size_t units = record.userDataLength / 2;
    if (record.userData != nullptr && units > 0) {
        try {
            name.resize(units);
        } catch (const std::bad_alloc&) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
        std::memcpy(name.data(), record.userData, units * sizeof(char16_t));
        const size_t end = name.find(u'\0');
        if (end != std::u16string::npos) name.resize(end);
    }
    if (name.empty()) return Status::Success;

    SharedHandle<DnsEvent> event = EventPool<DnsEvent>::Make();
    if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    FillCommonFields(event.Get(), info, record);
    event->SetPid(record.header.processId);
    // Reported as a completed query, as the DNS client's lookups are.
    event->SetOpcode(kDnsQueryCompleted);
    event->SetQueryName(std::move(name));
    if (event->HasEventMessageOriginal()) {
        EtwPropertyPairs pairs;
        if (FormatProperties(record, info, &pairs) == Status::Success) SetFormattedMessage(event.Get(), pairs);
    }
    (void)Events::State().queue.TryPush(std::move(event));
    return Status::Success;
}

}  // namespace ETW

}  // namespace gardelin
