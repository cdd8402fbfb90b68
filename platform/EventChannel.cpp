#include "platform/EventChannel.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/LastError.h"
#include "platform/LoginRecords.h"
#include "platform/NamedThread.h"
#include "platform/WideText.h"

namespace gardelin::Platform::EventChannel {

namespace {

constexpr char16_t kSecurityChannel[] = u"Security";
constexpr char16_t kSecurityAuditing[] = u"Microsoft-Windows-Security-Auditing";
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr size_t kMaxSubAuthorities = 15;
constexpr uint64_t kMaxAuthority = (1ULL << 48) - 1;

// One subscription: its queue and the thread that hands the queue to the callback.
struct Subscription {
    SubscribeCallback callback = nullptr;
    void* context = nullptr;
    std::u16string channel;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Entry> queue;
    bool closing = false;
    uint64_t lost = 0;
    std::thread thread;

    void Run() {
        for (;;) {
            Entry entry;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [this] { return closing || !queue.empty(); });
                if (closing) return;
                entry = std::move(queue.front());
                queue.pop_front();
            }
            callback(kActionDeliver, context, &entry);
        }
    }

    // Called with the channels lock held, so entries reach every queue in record order.
    void Push(const Entry& entry) {
        std::lock_guard<std::mutex> guard(lock);
        if (closing) return;
        if (queue.size() >= kMaxQueuedEntries) {
            ++lost;
            return;
        }
        try {
            queue.push_back(entry);
        } catch (const std::bad_alloc&) {
            ++lost;
            return;
        }
        wake.notify_one();
    }
};

struct Channel {
    uint64_t nextRecordId = 1;
    std::vector<std::shared_ptr<Subscription>> subscriptions;
};

struct State {
    std::mutex lock;  // channels, subscriptions, publishers
    std::map<std::u16string, Channel> channels;
    std::map<SubscriptionHandle, std::shared_ptr<Subscription>> subscriptions;
    SubscriptionHandle nextSubscription = 1;
    std::set<std::u16string> publishers;
    std::map<PublisherHandle, std::u16string> openPublishers;
    PublisherHandle nextPublisher = 1;

    // The login-records feed of "Security"; started and stopped under feedLock only, never
    // under `lock`, because the feed's thread writes to the channel (taking `lock`) and
    // Stop joins that thread.
    std::mutex feedLock;
    std::unique_ptr<LoginRecords::Feed> feed;

    State() { ResetLocked(); }

    void ResetLocked() {
        channels.clear();
        channels[u"Security"];
        channels[u"System"];
        channels[u"Application"];
        subscriptions.clear();
        publishers.clear();
        publishers.insert(kSecurityAuditing);
        openPublishers.clear();
    }
};

State& TheState() {
    static State* state = new State();  // never destroyed: delivery threads may outlive main's statics
    return *state;
}

size_t SecuritySubscriptionCount(State& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    return state.channels[kSecurityChannel].subscriptions.size();
}

// Brings the feed in line with the "Security" subscriptions: running while there is one.
void ReconcileFeed() {
    State& state = TheState();
    std::lock_guard<std::mutex> feedGuard(state.feedLock);
    const bool wanted = SecuritySubscriptionCount(state) > 0;
    if (wanted && !state.feed) {
        auto feed = std::make_unique<LoginRecords::Feed>();
        LoginRecords::Feed::Options options;
        options.wtmpPath = LoginRecords::WtmpPath();
        options.btmpPath = LoginRecords::BtmpPath();
        const ErrorCode started = feed->Start(options);
        if (started != 0) {
            char text[128];
            std::snprintf(text, sizeof(text), "login records feed could not start (%u)", started.Value());
            OutputDebugString(text);
            return;
        }
        state.feed = std::move(feed);
    } else if (!wanted && state.feed) {
        state.feed->Stop();
        state.feed.reset();
    }
}

void StopSubscription(const std::shared_ptr<Subscription>& subscription) {
    {
        std::lock_guard<std::mutex> guard(subscription->lock);
        subscription->closing = true;
        subscription->queue.clear();
    }
    subscription->wake.notify_all();
    JoinIfStarted(subscription->thread);
}

// --- Text helpers -------------------------------------------------------------------------

void AppendUnsigned(std::u16string* out, uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    AppendAscii(out, text);
}

bool XmlAllowed(char16_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

// Escapes markup characters. Characters XML cannot carry at all (C0 controls, unpaired
// surrogates, U+FFFE/U+FFFF) become U+FFFD so that the text always parses back; in
// attributes tab and line ends are written as references, which attribute-value
// normalisation would otherwise turn into blanks.
void AppendEscaped(std::u16string* out, const std::u16string& text, bool attribute) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out->push_back(c);
            out->push_back(text[++i]);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            out->push_back(0xFFFD);
            continue;
        }
        switch (c) {
            case u'&': AppendAscii(out, "&amp;"); continue;
            case u'<': AppendAscii(out, "&lt;"); continue;
            case u'>': AppendAscii(out, "&gt;"); continue;
            case u'"': AppendAscii(out, "&quot;"); continue;
            case u'\'': AppendAscii(out, "&apos;"); continue;
            default: break;
        }
        if (!XmlAllowed(c)) {
            out->push_back(0xFFFD);
        } else if (attribute && c == 0x9) {
            AppendAscii(out, "&#9;");
        } else if (attribute && c == 0xA) {
            AppendAscii(out, "&#10;");
        } else if (attribute && c == 0xD) {
            AppendAscii(out, "&#13;");
        } else {
            out->push_back(c);
        }
    }
}

void AppendAttribute(std::u16string* out, const char* name, const std::u16string& value) {
    out->push_back(u' ');
    AppendAscii(out, name);
    AppendAscii(out, "='");
    AppendEscaped(out, value, true);
    out->push_back(u'\'');
}

void AppendTextElement(std::u16string* out, const char* name, const std::u16string& value) {
    out->push_back(u'<');
    AppendAscii(out, name);
    out->push_back(u'>');
    AppendEscaped(out, value, false);
    AppendAscii(out, "</");
    AppendAscii(out, name);
    out->push_back(u'>');
}

template <typename T>
void AppendNumberElement(std::u16string* out, const char* name, const std::optional<T>& value) {
    if (!value) return;
    std::u16string text;
    AppendUnsigned(&text, static_cast<uint64_t>(*value));
    AppendTextElement(out, name, text);
}

// A decimal number of at most `max`, the whole text.
bool ParseDecimal(const std::u16string& text, size_t begin, size_t end, uint64_t max, uint64_t* out) {
    if (begin >= end || end - begin > 20) return false;
    uint64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - u'0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool ParseHex(const std::u16string& text, size_t begin, size_t end, uint64_t max, uint64_t* out) {
    if (begin >= end || end - begin > 16) return false;
    uint64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char16_t c = text[i];
        uint64_t digit;
        if (c >= u'0' && c <= u'9') {
            digit = static_cast<uint64_t>(c - u'0');
        } else if (c >= u'a' && c <= u'f') {
            digit = static_cast<uint64_t>(c - u'a' + 10);
        } else if (c >= u'A' && c <= u'F') {
            digit = static_cast<uint64_t>(c - u'A' + 10);
        } else {
            return false;
        }
        if (value > (max - digit) / 16) return false;
        value = value * 16 + digit;
    }
    *out = value;
    return true;
}

}  // namespace

// --- Writers ------------------------------------------------------------------------------

ErrorCode Write(const std::u16string& channel, Entry entry) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.channels.find(channel);
    if (found == state.channels.end()) return kErrorEvtChannelNotFound;
    Channel& target = found->second;
    entry.system.eventRecordId = target.nextRecordId++;
    entry.system.channel = channel;
    if (!entry.system.timeCreated) {
        const int64_t now = WallNowNs();
        entry.system.timeCreated = kFileTimeUnixEpoch + static_cast<uint64_t>(now > 0 ? now / 100 : 0);
    }
    for (const auto& subscription : target.subscriptions) subscription->Push(entry);
    return kErrorSuccess;
}

ErrorCode RegisterPublisher(const std::u16string& providerName) {
    if (providerName.empty()) return kErrorInvalidParameter;
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.publishers.insert(providerName);
    return kErrorSuccess;
}

// --- Readers ------------------------------------------------------------------------------

ErrorCode Subscribe(const std::u16string& channel, uint32_t flags, SubscribeCallback callback, void* context,
                   SubscriptionHandle* out) {
    if (!callback || !out || flags != kSubscribeToFutureEvents) return kErrorInvalidParameter;
    State& state = TheState();
    auto subscription = std::make_shared<Subscription>();
    subscription->callback = callback;
    subscription->context = context;
    subscription->channel = channel;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.channels.find(channel);
        if (found == state.channels.end()) return kErrorEvtChannelNotFound;
        try {
            subscription->thread =
                StartNamedThread("EventChannel", [raw = subscription.get()] { raw->Run(); });
        } catch (const std::system_error& error) {
            return Win32FromErrno(error.code().value());
        }
        const SubscriptionHandle handle = state.nextSubscription++;
        found->second.subscriptions.push_back(subscription);
        state.subscriptions[handle] = subscription;
        *out = handle;
    }
    if (channel == kSecurityChannel) ReconcileFeed();
    return kErrorSuccess;
}

ErrorCode Close(SubscriptionHandle handle) {
    State& state = TheState();
    std::shared_ptr<Subscription> subscription;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.subscriptions.find(handle);
        if (found == state.subscriptions.end()) return kErrorInvalidHandle;
        // Joining the delivery thread from itself would never return.
        if (found->second->thread.get_id() == std::this_thread::get_id()) return kErrorBusy;
        subscription = found->second;
        state.subscriptions.erase(found);
        auto& list = state.channels[subscription->channel].subscriptions;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == subscription) {
                list.erase(it);
                break;
            }
        }
    }
    StopSubscription(subscription);
    if (subscription->channel == kSecurityChannel) ReconcileFeed();
    return kErrorSuccess;
}

uint64_t LostEntries(SubscriptionHandle handle) {
    State& state = TheState();
    std::shared_ptr<Subscription> subscription;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.subscriptions.find(handle);
        if (found == state.subscriptions.end()) return 0;
        subscription = found->second;
    }
    std::lock_guard<std::mutex> guard(subscription->lock);
    return subscription->lost;
}

ErrorCode RenderSystem(const Entry* event, SystemValues* out) {
    if (!event || !out) return kErrorInvalidParameter;
    *out = event->system;
    return kErrorSuccess;
}

ErrorCode OpenPublisher(const std::u16string& providerName, PublisherHandle* out) {
    if (!out) return kErrorInvalidParameter;
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.publishers.count(providerName) == 0) return kErrorEvtPublisherMetadataNotFound;
    const PublisherHandle handle = state.nextPublisher++;
    state.openPublishers[handle] = providerName;
    *out = handle;
    return kErrorSuccess;
}

ErrorCode ClosePublisher(PublisherHandle publisher) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.openPublishers.erase(publisher) ? kErrorSuccess : kErrorInvalidHandle;
}

ErrorCode FormatMessage(PublisherHandle publisher, const Entry* event, uint32_t flag, std::u16string* out) {
    if (!event || !out) return kErrorInvalidParameter;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.openPublishers.count(publisher) == 0) return kErrorInvalidHandle;
    }
    const std::optional<std::u16string>* text = nullptr;
    switch (flag) {
        case kFormatEvent:
            if (!event->message) return kErrorEvtMessageIdNotFound;
            *out = *event->message;
            return kErrorSuccess;
        case kFormatLevel: text = &event->levelName; break;
        case kFormatTask: text = &event->taskName; break;
        case kFormatOpcode: text = &event->opcodeName; break;
        case kFormatKeyword: text = &event->keywordNames; break;
        case kFormatXml:
            *out = event->xml ? *event->xml : RenderXml(*event);
            return kErrorSuccess;
        default: return kErrorInvalidParameter;
    }
    if (!*text) return kErrorEvtMessageNotFound;
    *out = **text;
    return kErrorSuccess;
}

std::u16string RenderXml(const Entry& entry) {
    const SystemValues& system = entry.system;
    std::u16string xml;
    AppendAscii(&xml, "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>");
    if (system.providerName || system.providerGuid) {
        AppendAscii(&xml, "<Provider");
        if (system.providerName) AppendAttribute(&xml, "Name", *system.providerName);
        if (system.providerGuid) AppendAttribute(&xml, "Guid", GuidText(*system.providerGuid));
        AppendAscii(&xml, "/>");
    }
    AppendNumberElement(&xml, "EventID", system.eventId);
    AppendNumberElement(&xml, "Version", system.version);
    AppendNumberElement(&xml, "Level", system.level);
    AppendNumberElement(&xml, "Task", system.task);
    AppendNumberElement(&xml, "Opcode", system.opcode);
    if (system.keywords) {
        char text[24];
        std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(*system.keywords));
        AppendTextElement(&xml, "Keywords", AsciiText(text));
    }
    if (system.timeCreated) {
        AppendAscii(&xml, "<TimeCreated");
        AppendAttribute(&xml, "SystemTime", FileTimeText(*system.timeCreated));
        AppendAscii(&xml, "/>");
    }
    AppendNumberElement(&xml, "EventRecordID", system.eventRecordId);
    if (system.activityId || system.relatedActivityId) {
        AppendAscii(&xml, "<Correlation");
        if (system.activityId) AppendAttribute(&xml, "ActivityID", GuidText(*system.activityId));
        if (system.relatedActivityId) AppendAttribute(&xml, "RelatedActivityID", GuidText(*system.relatedActivityId));
        AppendAscii(&xml, "/>");
    }
    if (system.processId || system.threadId) {
        AppendAscii(&xml, "<Execution");
        std::u16string number;
        if (system.processId) {
            AppendUnsigned(&number, *system.processId);
            AppendAttribute(&xml, "ProcessID", number);
        }
        if (system.threadId) {
            number.clear();
            AppendUnsigned(&number, *system.threadId);
            AppendAttribute(&xml, "ThreadID", number);
        }
        AppendAscii(&xml, "/>");
    }
    if (system.channel) AppendTextElement(&xml, "Channel", *system.channel);
    if (system.computer) AppendTextElement(&xml, "Computer", *system.computer);
    std::u16string sid;
    if (system.userSid && SidToString(*system.userSid, &sid)) {
        AppendAscii(&xml, "<Security");
        AppendAttribute(&xml, "UserID", sid);
        AppendAscii(&xml, "/>");
    }
    AppendAscii(&xml, "</System><EventData>");
    for (const auto& [name, value] : entry.eventData) {
        AppendAscii(&xml, "<Data");
        AppendAttribute(&xml, "Name", name);
        xml.push_back(u'>');
        AppendEscaped(&xml, value, false);
        AppendAscii(&xml, "</Data>");
    }
    AppendAscii(&xml, "</EventData></Event>");
    return xml;
}

// Binary layout: revision (1), sub-authority count, the authority as 6 big-endian bytes,
// then the sub-authorities as 32-bit little-endian values.
bool SidToString(const std::vector<uint8_t>& sid, std::u16string* out) {
    return SidText(sid.data(), sid.size(), out);
}

bool SidFromString(const std::u16string& text, std::vector<uint8_t>* out) {
    if (!out || text.size() < 4 || text.size() > 256) return false;
    if ((text[0] != u'S' && text[0] != u's') || text[1] != u'-' || text[2] != u'1' || text[3] != u'-') return false;
    // The pieces after "S-1-": the authority, then the sub-authorities.
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t begin = 4;
    for (size_t i = 4; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'-') {
            if (i == begin) return false;
            pieces.emplace_back(begin, i);
            begin = i + 1;
        }
    }
    if (pieces.empty() || pieces.size() - 1 > kMaxSubAuthorities) return false;
    uint64_t authority = 0;
    const auto [authorityBegin, authorityEnd] = pieces[0];
    if (authorityEnd - authorityBegin > 2 && text[authorityBegin] == u'0' &&
        (text[authorityBegin + 1] == u'x' || text[authorityBegin + 1] == u'X')) {
        if (!ParseHex(text, authorityBegin + 2, authorityEnd, kMaxAuthority, &authority)) return false;
    } else if (!ParseDecimal(text, authorityBegin, authorityEnd, kMaxAuthority, &authority)) {
        return false;
    }
    std::vector<uint8_t> sid;
    sid.push_back(1);
    sid.push_back(static_cast<uint8_t>(pieces.size() - 1));
    for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(authority >> shift));
    for (size_t i = 1; i < pieces.size(); ++i) {
        uint64_t value = 0;
        if (!ParseDecimal(text, pieces[i].first, pieces[i].second, UINT32_MAX, &value)) return false;
        for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<uint8_t>(value >> shift));
    }
    *out = std::move(sid);
    return true;
}

void ResetForTesting() {
    State& state = TheState();
    std::vector<std::shared_ptr<Subscription>> closing;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (auto& [handle, subscription] : state.subscriptions) closing.push_back(subscription);
        state.ResetLocked();
    }
    for (const auto& subscription : closing) StopSubscription(subscription);
    ReconcileFeed();
}

}  // namespace gardelin::Platform::EventChannel
