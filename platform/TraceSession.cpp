#include "platform/TraceSession.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/ByteReader.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/ThreadId.h"
#include "platform/WideText.h"

namespace gardelin::Platform::Trace {
namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference100Ns = 116444736000000000LL;

struct QueuedRecord {
    EventHeader header;
    std::vector<uint8_t> userData;
};

struct Session;

struct Consumer {
    ConsumerHandle handle = 0;
    std::shared_ptr<Session> session;
    EventRecordCallback callback = nullptr;
    void* context = nullptr;
    std::deque<QueuedRecord> queue;
    bool closed = false;
    bool processing = false;
    std::condition_variable wake;
};

struct ProviderSetting {
    Guid provider;
    EnableParameters parameters;
};

struct Session {
    SessionHandle handle = 0;
    std::u16string name;
    SessionProperties properties;
    bool running = true;
    std::vector<ProviderSetting> providers;
    std::vector<std::shared_ptr<Consumer>> consumers;
    uint64_t lost = 0;
};

// One lock guards the whole registry: sessions, consumers, providers and every consumer
// queue. Nothing runs a callback while holding it.
struct Registry {
    std::mutex lock;
    uint64_t nextHandle = 1;  // sessions and consumers share it, so neither names the other
    std::map<std::u16string, std::shared_ptr<Session>> sessions;  // running sessions by name
    std::map<ConsumerHandle, std::shared_ptr<Consumer>> consumers;
    std::vector<ProviderManifest> providers;
};

Registry& State() {
    static Registry* registry = new Registry();  // never destroyed: consumer threads may outlive main
    return *registry;
}

int64_t Now100Ns() { return Platform::WallNowNs() / 100 + kEpochDifference100Ns; }

std::shared_ptr<Session> FindSessionLocked(Registry& state, SessionHandle handle) {
    for (auto& [name, session] : state.sessions) {
        if (session->handle == handle) return session;
    }
    return nullptr;
}

// Marks a session stopped, forgets its providers and wakes its consumers; the caller
// removes it from the registry.
void StopLocked(Session& session) {
    session.running = false;
    session.providers.clear();
    for (auto& consumer : session.consumers) consumer->wake.notify_all();
    // The consumers keep the session (for its state); it lets go of them so that neither
    // keeps the other alive.
    session.consumers.clear();
}

bool SessionWants(const Session& session, const Guid& provider, const EventDescriptor& descriptor) {
    for (const auto& setting : session.providers) {
        if (!(setting.provider == provider)) continue;
        const EnableParameters& p = setting.parameters;
        const bool levelOk = p.level == 0 || descriptor.level == 0 || descriptor.level <= p.level;
        const bool anyOk = p.matchAnyKeyword == 0 || (descriptor.keyword & p.matchAnyKeyword) != 0;
        const bool allOk = (descriptor.keyword & p.matchAllKeyword) == p.matchAllKeyword;
        return levelOk && anyOk && allOk;
    }
    return false;
}

// ---- Formatting ---------------------------------------------------------------------

std::u16string Hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "0x%llX", static_cast<unsigned long long>(value));
    return AsciiText(buffer);
}

std::u16string Ipv6Text(const uint8_t* bytes) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    // RFC 5952: the longest run of two or more zero groups (the first of equals) becomes "::".
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLength && j - i >= 2) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string text;
    char buffer[8];
    // An IPv4-mapped address (::ffff:a.b.c.d) keeps its dotted tail.
    const bool mapped = bestStart == 0 && bestLength == 5 && groups[5] == 0xffff;
    for (int i = 0; i < (mapped ? 6 : 8); ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(buffer, sizeof(buffer), "%x", groups[i]);
        text += buffer;
    }
    if (mapped) {
        char tail[20];
        std::snprintf(tail, sizeof(tail), ":%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        text += tail;
    }
    return AsciiText(text.c_str());
}

template <typename T>
std::u16string ShortestText(T value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value);
    *result.ptr = '\0';
    return AsciiText(buffer);
}

bool IsHexOut(uint16_t outType) {
    return outType == kOutHexInt8 || outType == kOutHexInt16 || outType == kOutHexInt32 || outType == kOutHexInt64;
}

bool IsKnownOut(uint16_t outType) {
    return IsHexOut(outType) || outType == kOutPort || outType == kOutIpv4 || outType == kOutIpv6;
}

// Whether an out type that changes the text goes with the input type; out types this
// layer does not know leave the input type's text.
bool OutTypeFits(uint16_t inType, uint16_t outType, uint16_t length) {
    if (!IsKnownOut(outType)) return true;
    switch (inType) {
        case kInInt8:
        case kInUInt8:
        case kInInt16:
        case kInInt32:
        case kInInt64:
        case kInUInt64:
        case kInPointer:
        case kInHexInt32:
        case kInHexInt64:
            return IsHexOut(outType);
        case kInUInt16:
            return IsHexOut(outType) || outType == kOutPort;
        case kInUInt32:
            return IsHexOut(outType) || outType == kOutIpv4;
        case kInBinary:
            return outType == kOutIpv6 && length == 16;
        default:
            return false;
    }
}

size_t IntegerSize(uint16_t inType, uint32_t pointerSize) {
    switch (inType) {
        case kInInt8:
        case kInUInt8:
            return 1;
        case kInInt16:
        case kInUInt16:
            return 2;
        case kInInt32:
        case kInUInt32:
        case kInHexInt32:
            return 4;
        case kInInt64:
        case kInUInt64:
        case kInHexInt64:
            return 8;
        case kInPointer:
            return pointerSize;
        default:
            return 0;
    }
}

ErrorCode FormatInteger(uint16_t inType, uint16_t outType, ByteReader& reader, uint32_t pointerSize,
                       std::u16string* text) {
    const size_t size = IntegerSize(inType, pointerSize);
    uint64_t raw = 0;
    switch (size) {
        case 1: {
            uint8_t v = 0;
            if (!reader.Read(&v)) return kErrorInsufficientBuffer;
            raw = v;
            break;
        }
        case 2: {
            uint16_t v = 0;
            if (!reader.Read(&v)) return kErrorInsufficientBuffer;
            raw = v;
            break;
        }
        case 4: {
            uint32_t v = 0;
            if (!reader.Read(&v)) return kErrorInsufficientBuffer;
            raw = v;
            break;
        }
        default: {
            uint64_t v = 0;
            if (!reader.Read(&v)) return kErrorInsufficientBuffer;
            raw = v;
            break;
        }
    }
    char buffer[32];
    if (IsHexOut(outType) || inType == kInHexInt32 || inType == kInHexInt64 || inType == kInPointer) {
        *text = Hex(raw);
    } else if (outType == kOutPort) {
        // The port is in network order: its first byte is the high one.
        std::snprintf(buffer, sizeof(buffer), "%u", static_cast<unsigned>(((raw & 0xff) << 8) | (raw >> 8)));
        *text = AsciiText(buffer);
    } else if (outType == kOutIpv4) {
        // Network order: the first byte in memory is the first number of the quad.
        std::snprintf(buffer, sizeof(buffer), "%u.%u.%u.%u", static_cast<unsigned>(raw & 0xff),
                      static_cast<unsigned>((raw >> 8) & 0xff), static_cast<unsigned>((raw >> 16) & 0xff),
                      static_cast<unsigned>(raw >> 24));
        *text = AsciiText(buffer);
    } else if (inType == kInInt8 || inType == kInInt16 || inType == kInInt32 || inType == kInInt64) {
        int64_t value = 0;
        if (size == 1) value = static_cast<int8_t>(raw);
        if (size == 2) value = static_cast<int16_t>(raw);
        if (size == 4) value = static_cast<int32_t>(raw);
        if (size == 8) value = static_cast<int64_t>(raw);
        std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
        *text = AsciiText(buffer);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(raw));
        *text = AsciiText(buffer);
    }
    return kErrorSuccess;
}

// A string of `length` units, or (length 0) up to and with its NUL, which must lie within
// the bytes left.
ErrorCode FormatString(bool wide, uint16_t length, ByteReader& reader, std::u16string* text) {
    const size_t unit = wide ? 2 : 1;
    const size_t available = reader.Remaining() / unit;
    size_t units = length;
    size_t textUnits = length;
    const uint8_t* start = reader.Data() + reader.Offset();
    auto unitAt = [&](size_t i) -> uint16_t {
        return wide ? byteorder::LoadLittle<uint16_t>(start + 2 * i) : start[i];
    };
    if (length == 0) {
        size_t i = 0;
        while (i < available && unitAt(i) != 0) ++i;
        if (i == available) return kErrorInsufficientBuffer;
        textUnits = i;
        units = i + 1;
    } else {
        if (units > available) return kErrorInsufficientBuffer;
        // A fixed-length field may be padded with NULs: the text ends at the first.
        size_t i = 0;
        while (i < units && unitAt(i) != 0) ++i;
        textUnits = i;
    }
    if (wide) {
        text->resize(textUnits);
        for (size_t i = 0; i < textUnits; ++i) (*text)[i] = static_cast<char16_t>(unitAt(i));
    } else {
        *text = Utf8ToUtf16Lossy(start, textUnits);
    }
    reader.Skip(units * unit);
    return kErrorSuccess;
}

ErrorCode FormatSid(ByteReader& reader, std::u16string* text) {
    uint8_t revision = 0;
    uint8_t count = 0;
    if (!reader.PeekAt(reader.Offset(), &revision) || !reader.PeekAt(reader.Offset() + 1, &count) || !reader.Has(8)) {
        return kErrorInsufficientBuffer;
    }
    if (revision != 1 || count > 15) return kErrorInvalidParameter;
    const size_t size = 8 + 4 * static_cast<size_t>(count);
    std::span<const uint8_t> sid;
    if (!reader.ReadSpan(size, &sid)) return kErrorInsufficientBuffer;
    return SidText(sid.data(), sid.size(), text) ? 0 : kErrorInvalidParameter;
}

ErrorCode FormatValue(uint16_t inType, uint16_t outType, uint16_t length, uint32_t pointerSize, ByteReader& reader,
                     std::u16string* text) {
    char buffer[80];
    switch (inType) {
        case kInUnicodeString:
        case kInAnsiString:
            return FormatString(inType == kInUnicodeString, length, reader, text);
        case kInInt8:
        case kInUInt8:
        case kInInt16:
        case kInUInt16:
        case kInInt32:
        case kInUInt32:
        case kInInt64:
        case kInUInt64:
        case kInPointer:
        case kInHexInt32:
        case kInHexInt64:
            return FormatInteger(inType, outType, reader, pointerSize, text);
        case kInFloat: {
            uint32_t bits = 0;
            if (!reader.Read(&bits)) return kErrorInsufficientBuffer;
            float value;
            std::memcpy(&value, &bits, sizeof(value));
            *text = ShortestText(value);
            return kErrorSuccess;
        }
        case kInDouble: {
            uint64_t bits = 0;
            if (!reader.Read(&bits)) return kErrorInsufficientBuffer;
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            *text = ShortestText(value);
            return kErrorSuccess;
        }
        case kInBoolean: {
            uint32_t value = 0;
            if (!reader.Read(&value)) return kErrorInsufficientBuffer;
            *text = AsciiText(value != 0 ? "true" : "false");
            return kErrorSuccess;
        }
        case kInBinary: {
            std::span<const uint8_t> bytes;
            if (!reader.ReadSpan(length, &bytes)) return kErrorInsufficientBuffer;
            if (outType == kOutIpv6) {
                *text = Ipv6Text(bytes.data());
                return kErrorSuccess;
            }
            static constexpr char kDigits[] = "0123456789ABCDEF";
            std::u16string out;
            if (!bytes.empty()) {
                out.reserve(2 + 2 * bytes.size());
                out = u"0x";
                for (uint8_t b : bytes) {
                    out.push_back(static_cast<char16_t>(kDigits[b >> 4]));
                    out.push_back(static_cast<char16_t>(kDigits[b & 0xf]));
                }
            }
            *text = std::move(out);
            return kErrorSuccess;
        }
        case kInGuid: {
            uint32_t d1 = 0;
            uint16_t d2 = 0;
            uint16_t d3 = 0;
            uint8_t d4[8] = {};
            if (!reader.Has(16)) return kErrorInsufficientBuffer;
            reader.Read(&d1);
            reader.Read(&d2);
            reader.Read(&d3);
            reader.ReadBytes(d4, sizeof(d4));
            Guid guid{d1, d2, d3, {d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]}};
            *text = GuidText(guid);
            return kErrorSuccess;
        }
        case kInFileTime: {
            uint64_t ticks = 0;
            if (!reader.Read(&ticks)) return kErrorInsufficientBuffer;
            *text = FileTimeText(ticks);
            return kErrorSuccess;
        }
        case kInSystemTime: {
            uint16_t f[8] = {};  // year, month, day of week, day, hour, minute, second, ms
            if (!reader.Has(sizeof(f))) return kErrorInsufficientBuffer;
            for (auto& field : f) reader.Read(&field);
            // The fields are printed as written, even out of their ranges: the text never
            // claims a different instant than the payload holds.
            std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02uT%02u:%02u:%02u.%07luZ", f[0], f[1], f[3], f[4],
                          f[5], f[6], static_cast<unsigned long>(f[7]) * 10000UL);
            *text = AsciiText(buffer);
            return kErrorSuccess;
        }
        case kInSid:
            return FormatSid(reader, text);
        default:
            return kErrorInvalidParameter;
    }
}

}  // namespace

// ---- Controller -------------------------------------------------------------------------

ErrorCode StartTrace(const std::u16string& name, const SessionProperties& properties, SessionHandle* out) {
    if (out == nullptr) return kErrorInvalidParameter;
    *out = 0;
    if (name.empty() || (properties.logFileMode & kRealTimeMode) == 0) return kErrorInvalidParameter;
    Registry& state = State();
    std::lock_guard guard(state.lock);
    if (state.sessions.count(name) != 0) return kErrorAlreadyExists;
    auto session = std::make_shared<Session>();
    session->handle = state.nextHandle++;
    session->name = name;
    session->properties = properties;
    state.sessions.emplace(name, session);
    *out = session->handle;
    return kErrorSuccess;
}

ErrorCode ControlTrace(SessionHandle session, const std::u16string& name, Control control,
                      SessionProperties* properties) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    std::shared_ptr<Session> found;
    if (session != 0) {
        found = FindSessionLocked(state, session);
    } else if (auto it = state.sessions.find(name); it != state.sessions.end()) {
        found = it->second;
    }
    if (!found) return kErrorWmiInstanceNotFound;
    if (properties != nullptr) *properties = found->properties;
    if (control == Control::Stop) {
        StopLocked(*found);
        state.sessions.erase(found->name);
    }
    return kErrorSuccess;
}

ErrorCode EnableTraceEx(const Guid& provider, SessionHandle session, const EnableParameters& parameters) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    std::shared_ptr<Session> found = session != 0 ? FindSessionLocked(state, session) : nullptr;
    if (!found) return kErrorInvalidHandle;
    auto& settings = found->providers;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (it->provider == provider) {
            settings.erase(it);
            break;
        }
    }
    if (parameters.isEnabled) settings.push_back({provider, parameters});
    return kErrorSuccess;
}

// ---- Consumer ---------------------------------------------------------------------------

ConsumerHandle OpenTrace(const TraceLogFile& logFile) {
    constexpr uint32_t kRequired = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
    if (logFile.callback == nullptr || (logFile.processTraceMode & kRequired) != kRequired) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidConsumer;
    }
    Registry& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.sessions.find(logFile.loggerName);
    if (it == state.sessions.end()) {
        SetLastError(kErrorWmiInstanceNotFound);
        return kInvalidConsumer;
    }
    auto consumer = std::make_shared<Consumer>();
    consumer->handle = state.nextHandle++;
    consumer->session = it->second;
    consumer->callback = logFile.callback;
    consumer->context = logFile.context;
    it->second->consumers.push_back(consumer);
    state.consumers.emplace(consumer->handle, consumer);
    SetLastError(kErrorSuccess);
    return consumer->handle;
}

ErrorCode ProcessTrace(ConsumerHandle handle) {
    Registry& state = State();
    std::shared_ptr<Consumer> consumer;
    {
        std::lock_guard guard(state.lock);
        auto it = state.consumers.find(handle);
        if (it == state.consumers.end()) return kErrorInvalidHandle;
        consumer = it->second;
        if (consumer->processing) return kErrorBusy;
        consumer->processing = true;
    }

    EventRecord header;
    header.header.flags = kHeaderFlag64BitHeader;
    header.header.providerId = kEventTraceGuid;
    header.header.processId = CurrentProcessId();
    header.header.threadId = CurrentThreadId();
    header.header.timeStamp = Now100Ns();
    header.userContext = consumer->context;
    consumer->callback(&header);

    std::unique_lock guard(state.lock);
    for (;;) {
        consumer->wake.wait(guard, [&] {
            return consumer->closed || !consumer->queue.empty() || !consumer->session->running;
        });
        // A closed consumer hands over nothing more; a stopped session drains first.
        if (consumer->closed || consumer->queue.empty()) break;
        QueuedRecord item = std::move(consumer->queue.front());
        consumer->queue.pop_front();
        guard.unlock();
        EventRecord record;
        record.header = item.header;
        record.userDataLength = static_cast<uint16_t>(item.userData.size());
        record.userData = item.userData.empty() ? nullptr : item.userData.data();
        record.userContext = consumer->context;
        consumer->callback(&record);
        guard.lock();
    }
    consumer->processing = false;
    return kErrorSuccess;
}

ErrorCode CloseTrace(ConsumerHandle handle) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.consumers.find(handle);
    if (it == state.consumers.end()) return kErrorInvalidHandle;
    std::shared_ptr<Consumer> consumer = it->second;
    state.consumers.erase(it);
    consumer->closed = true;
    consumer->queue.clear();
    auto& list = consumer->session->consumers;
    for (auto at = list.begin(); at != list.end(); ++at) {
        if (*at == consumer) {
            list.erase(at);
            break;
        }
    }
    consumer->wake.notify_all();
    return kErrorSuccess;
}

uint64_t LostEvents(SessionHandle session) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    std::shared_ptr<Session> found = session != 0 ? FindSessionLocked(state, session) : nullptr;
    return found ? found->lost : 0;
}

ErrorCode GetEventInformation(const EventRecord& record, TraceEventInfo* out) {
    if (out == nullptr) return kErrorInvalidParameter;
    Registry& state = State();
    std::lock_guard guard(state.lock);
    for (const auto& manifest : state.providers) {
        if (!(manifest.guid == record.header.providerId)) continue;
        const EventSchema* schema = nullptr;
        const EventSchema* sameId = nullptr;
        for (const auto& event : manifest.events) {
            if (event.id != record.header.descriptor.id) continue;
            if (event.version == record.header.descriptor.version) {
                schema = &event;
                break;
            }
            if (sameId == nullptr) sameId = &event;
        }
        if (schema == nullptr) schema = sameId;
        if (schema == nullptr) return kErrorNotFound;
        out->providerGuid = manifest.guid;
        out->providerName = manifest.name;
        out->taskName = schema->taskName;
        out->opcodeName = schema->opcodeName;
        out->eventMessage = schema->message;
        out->properties = schema->properties;
        return kErrorSuccess;
    }
    return kErrorNotFound;
}

ErrorCode FormatProperty(uint16_t inType, uint16_t outType, uint16_t length, uint32_t pointerSize,
                        const uint8_t* data, size_t dataLength, std::u16string* text, size_t* consumed) {
    if (text == nullptr || consumed == nullptr) return kErrorInvalidParameter;
    if (data == nullptr && dataLength != 0) return kErrorInvalidParameter;
    if (pointerSize != 4 && pointerSize != 8) return kErrorInvalidParameter;
    if (!OutTypeFits(inType, outType, length)) return kErrorInvalidParameter;
    ByteReader reader(data, dataLength);
    std::u16string value;
    const ErrorCode result = FormatValue(inType, outType, length, pointerSize, reader, &value);
    if (result != 0) return result;
    *text = std::move(value);
    *consumed = reader.Offset();
    return kErrorSuccess;
}

// ---- Provider ---------------------------------------------------------------------------

ErrorCode RegisterProvider(const ProviderManifest& manifest) {
    if (manifest.name.empty()) return kErrorInvalidParameter;
    Registry& state = State();
    std::lock_guard guard(state.lock);
    for (auto& existing : state.providers) {
        if (existing.guid == manifest.guid) {
            existing = manifest;
            return kErrorSuccess;
        }
    }
    state.providers.push_back(manifest);
    return kErrorSuccess;
}

void UnregisterProvider(const Guid& provider) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    std::erase_if(state.providers, [&](const ProviderManifest& m) { return m.guid == provider; });
}

size_t WriteEvent(const Guid& provider, const EventDescriptor& descriptor, uint32_t processId, uint32_t threadId,
                  const std::vector<uint8_t>& userData, uint16_t headerFlags) {
    if (userData.size() > kMaxUserData) return 0;
    EventHeader header;
    header.flags = headerFlags;
    header.providerId = provider;
    header.processId = processId;
    header.threadId = threadId;
    header.timeStamp = Now100Ns();
    header.descriptor = descriptor;

    Registry& state = State();
    std::lock_guard guard(state.lock);
    size_t sessions = 0;
    for (auto& [name, session] : state.sessions) {
        if (!SessionWants(*session, provider, descriptor)) continue;
        bool queued = false;
        for (auto& consumer : session->consumers) {
            if (consumer->queue.size() >= kMaxQueuedRecords) {
                ++session->lost;
                continue;
            }
            consumer->queue.push_back({header, userData});
            consumer->wake.notify_all();
            queued = true;
        }
        if (queued) ++sessions;
    }
    return sessions;
}

void ResetForTesting() {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    for (auto& [name, session] : state.sessions) StopLocked(*session);
    for (auto& [handle, consumer] : state.consumers) {
        consumer->closed = true;
        consumer->queue.clear();
        consumer->wake.notify_all();
    }
    state.sessions.clear();
    state.consumers.clear();
    state.providers.clear();
}

}  // namespace gardelin::Platform::Trace
