// Configured trace providers: their list, their preparation at session start, and the
// generic events their records become (filtered, rate-limited, typed, de-duplicated).
#include "collection/EtwProviders.h"

#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/EtwRecords.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/ProcessCache.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/HashC.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Version.h"
#include "platform/WideText.h"
#include "platform/WindowsVersion.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "ETW";

// Ends every piece of a de-duplication key; no formatted property value holds it (values
// end at their first NUL), so distinct pieces never run together into the same key.
constexpr char16_t kKeySeparator = u'\0';

struct HashOfHash128 {
    size_t operator()(const EtwHash128& key) const noexcept {
        // Both halves are already well mixed; fold them.
        return static_cast<size_t>(key.first ^ (key.second * 0x9E3779B97F4A7C15ull));
    }
};

bool IsNullGuid(const Guid& guid) {
    return guid == Guid{};
}

std::u16string DecimalText(uint64_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The names of a comma-separated list, blanks around each trimmed, empty pieces dropped,
// normalised as property names are so that either spelling of a name matches.
std::set<std::u16string> FieldNames(const std::u16string& text) {
    std::set<std::u16string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u',', start);
        if (end == std::u16string::npos) end = text.size();
        size_t first = start;
        size_t last = end;
        while (first < last && IsBlank(text[first])) ++first;
        while (last > first && IsBlank(text[last - 1])) --last;
        if (last > first) names.insert(ETW::NormalisePropertyName(text.substr(first, last - first)));
        start = end + 1;
    }
    return names;
}

// The fields a configuration sets (not those made from them at session start).
bool SameConfiguration(const EtwProviderConfig& a, const EtwProviderConfig& b) {
    return a.providerGuidText == b.providerGuidText && a.maxOsVersion == b.maxOsVersion &&
           a.minOsVersion == b.minOsVersion && a.description == b.description && a.eventIds == b.eventIds &&
           a.level == b.level && a.keywordsAny == b.keywordsAny && a.keywordsAll == b.keywordsAll &&
           a.rateLimitCount == b.rateLimitCount && a.rateLimitInterval == b.rateLimitInterval &&
           a.dedupeFieldsText == b.dedupeFieldsText;
}

// Reads a version bound; -33 (InvalidConfiguration) when it is not a version (Parse then
// leaves all parts 0).
Status ParseBound(const std::string& text, Version* version) {
    *version = Version::Parse(text);
    if (!version->IsSet()) return GLOG_FAIL(Status::InvalidConfiguration);
    return Status::Success;
}

// What the matching entry of a record says.
struct Admission {
    bool matched = false;
    bool accepted = false;
    std::set<std::u16string> keyNames;
};

Admission Admit(const Platform::Trace::EventRecord& record) {
    Admission admission;
    ETW::ProviderList& list = ETW::Providers();
    SharedLockGuard guard(list.lock);
    for (const EtwProviderConfig& entry : list.entries) {
        // An entry not prepared by a session start has no GUID yet and names no provider.
        if (IsNullGuid(entry.providerGuid) || !(entry.providerGuid == record.header.providerId)) continue;
        admission.matched = true;
        admission.keyNames = entry.dedupeFields;
        if (entry.rateLimitCount != 0 && entry.rateLimitInterval != 0) {
            // Without its bucket (not prepared yet) the limit refuses, as an empty bucket does.
            if (!entry.rateLimiter || !entry.rateLimiter->TryConsume(1)) return admission;
        }
        if (entry.eventIds.empty()) {
            admission.accepted = true;
        } else {
            for (uint32_t id : entry.eventIds) {
                if (id == record.header.descriptor.id) {
                    admission.accepted = true;
                    break;
                }
            }
        }
        return admission;
    }
    return admission;
}

// True when the key was seen among the recent ones of the provider (the event repeats an
// earlier one); otherwise remembers it.
bool SeenBefore(const Guid& provider, const EtwHash128& hash) {
    ETW::ProviderList& list = ETW::Providers();
    SharedLockGuard guard(list.lock);
    for (const EtwProviderConfig& entry : list.entries) {
        if (entry.dedupeCache.IsEmpty() || IsNullGuid(entry.providerGuid) ||
            !(entry.providerGuid == provider)) {
            continue;
        }
        if (entry.dedupeCache->Get(hash) == Status::Success) return true;
        entry.dedupeCache->Put(hash);
        return false;
    }
    return false;
}

}  // namespace

// ---- EtwDedupeCache ------------------------------------------------------------------------

struct EtwDedupeCache::Impl {
    explicit Impl(size_t capacity) : cache(capacity, kLogSource) {}
    // The value of every entry: one shared byte.
    SharedHandle<uint8_t> one = MakeShared<uint8_t>(static_cast<uint8_t>(1));
    LruCache<EtwHash128, uint8_t, HashOfHash128> cache;
};

EtwDedupeCache::EtwDedupeCache(size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}

// The LruCache logs "Cache statistics: %lld Hits %lld Misses" when it is destroyed.
EtwDedupeCache::~EtwDedupeCache() = default;

Status EtwDedupeCache::Get(const EtwHash128& key) {
    SharedHandle<uint8_t> value;
    return impl_->cache.Get(key, &value);
}

void EtwDedupeCache::Put(const EtwHash128& key) {
    (void)impl_->cache.Put(key, impl_->one);
}

void EtwDedupeCache::Clear() {
    impl_->cache.Clear();
}

uint64_t EtwDedupeCache::Hits() const {
    return impl_->cache.Hits();
}

uint64_t EtwDedupeCache::Misses() const {
    return impl_->cache.Misses();
}

size_t EtwDedupeCache::Size() const {
    return impl_->cache.Size();
}

namespace ETW {

ProviderList& Providers() {
    static ProviderList list;
    return list;
}

// ---- Property typing -----------------------------------------------------------------------

std::u16string NormalisePropertyName(const std::u16string& name) {
    static const std::unordered_map<std::u16string, std::u16string> kNames = {
        {u"queryid", u"QueryId"},
        {u"providerName", u"ProviderName"},
        {u"OperationID", u"OperationId"},
    };
    const auto found = kNames.find(name);
    return found != kNames.end() ? found->second : name;
}

bool IsTextPropertyName(const std::u16string& name) {
    static const std::unordered_set<std::u16string> kNames = {
        u"Operation",
        u"ClientMachine",
        u"ClientMachineFQDN",
        u"User",
        u"Namespace",
        u"NamespaceName",
        u"Commandline",
        u"ClassName",
        u"ImplementationClass",
        u"MethodName",
        u"IsLocal",
        u"ESS",
        u"CONSUMER",
        u"PossibleCause",
        u"ComponentName",
        u"CorrelationId",
        u"MachineName",
        u"Protocol",
        u"HostProcess",
        u"Id",
        u"ErrorId",
        u"Flags",
        u"ProviderGuid",
        u"ProviderName",
        u"ProviderPath",
        u"Path",
        u"Query",
        u"QueryId",
        u"FileName",
        u"Message",
        u"MessageDetail",
    };
    return kNames.count(name) != 0;
}

bool IsNumberPropertyName(const std::u16string& name) {
    static const std::unordered_set<std::u16string> kNames = {
        u"ClientProcessId",
        u"unique_ClientProcessId",
        u"CreatedProcessId",
        u"unique_CreatedProcessId",
        u"ClientProcessCreationTime",
        u"GroupOperationId",
        u"OperationId",
        u"ResultCode",
    };
    return kNames.count(name) != 0;
}

// ---- The list ------------------------------------------------------------------------------

Status SetProviders(std::vector<EtwProviderConfig> providers, bool* changed) {
    if (changed == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *changed = false;
    try {
        for (EtwProviderConfig& entry : providers) entry.dedupeFields = FieldNames(entry.dedupeFieldsText);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    ProviderList& list = Providers();
    std::vector<EtwProviderConfig> previous;
    {
        ExclusiveLockGuard guard(list.lock);
        bool same = list.entries.size() == providers.size();
        for (size_t i = 0; same && i < providers.size(); ++i)
            same = SameConfiguration(list.entries[i], providers[i]);
        // An unchanged list keeps its entries, prepared by the running session.
        if (same) return Status::Success;
        *changed = true;
        previous.swap(list.entries);
        list.entries = std::move(providers);
    }
    // The old entries (and their caches) go after the lock is released.
    return Status::Success;
}

Status PrepareProvider(EtwProviderConfig* entry, bool* skip) {
    if (entry == nullptr || skip == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *skip = false;
    if (!entry->maxOsVersion.empty()) {
        Version bound;
        const Status status = ParseBound(entry->maxOsVersion, &bound);
        if (status != Status::Success) return status;
        if (!Platform::IsVersionOrLess(bound.Major(), bound.Minor(), bound.Patch())) {
            *skip = true;
            return Status::Success;
        }
    }
    if (!entry->minOsVersion.empty()) {
        Version bound;
        const Status status = ParseBound(entry->minOsVersion, &bound);
        if (status != Status::Success) return status;
        if (!Platform::IsVersionOrGreater(bound.Major(), bound.Minor(), bound.Patch())) {
            *skip = true;
            return Status::Success;
        }
    }
    try {
        if (!entry->dedupeFieldsText.empty()) {
            SharedHandle<EtwDedupeCache> cache = MakeShared<EtwDedupeCache>(EtwDedupeCache::kCapacity);
            if (cache.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
            entry->dedupeCache = std::move(cache);
        }
        if (entry->rateLimitCount != 0 && entry->rateLimitInterval != 0) {
            auto bucket = std::make_shared<TokenBucket>();
            bucket->Init(entry->rateLimitCount, static_cast<double>(entry->rateLimitCount) /
                                                    static_cast<double>(entry->rateLimitInterval));
            entry->rateLimiter = std::move(bucket);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    Guid guid;
    if (!Platform::GuidFromText(entry->providerGuidText, &guid)) return GLOG_FAIL(Status::ExternalFailure);
    entry->providerGuid = guid;
    return Status::Success;
}

void ClearDedupeCaches() {
    ProviderList& list = Providers();
    ExclusiveLockGuard guard(list.lock);
    for (EtwProviderConfig& entry : list.entries) {
        if (!entry.dedupeCache.IsEmpty()) entry.dedupeCache->Clear();
    }
}

// ---- Generic events ------------------------------------------------------------------------

Status ParseProviderEvent(const Platform::Trace::EventRecord* record,
                          const Platform::Trace::TraceEventInfo* info) {
    if (record == nullptr || info == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (info->properties.empty()) return Status::Success;

    // The rate limit is tested before anything of the record is formatted.
    Admission admission = Admit(*record);
    if (!admission.matched || !admission.accepted) return Status::Success;

    try {
        EtwEvent* etw = new EtwEvent();
        SharedHandle<Event> event(etw);
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        FillCommonFields(etw, *info, *record);
        etw->SetPid(record->header.processId);
        etw->SetTid(record->header.threadId);
        etw->SetProviderGuid(Platform::GuidText(info->providerGuid));
        etw->SetProviderName(info->providerName.empty() ? std::u16string(u"unknown") : info->providerName);

        EtwPropertyPairs pairs;
        const Status formatted = FormatProperties(*record, *info, &pairs);
        if (formatted != Status::Success) return formatted;

        const bool deduplicated = !admission.keyNames.empty();
        EtwPropertyMap properties;
        std::u16string key;
        for (auto& [deliveredName, value] : pairs) {
            std::u16string name = NormalisePropertyName(deliveredName);
            EtwValue typed;
            uint64_t number = 0;
            if (IsTextPropertyName(name)) {
                typed.text = value;
            } else if (Utils::ParseU64(value, &number) == Status::Success) {
                typed.number = number;
                typed.isNumber = true;
            } else if (IsNumberPropertyName(name)) {
                continue;  // a number name whose value is not a number is left out
            } else {
                typed.text = value;
            }
            if (deduplicated && !value.empty() && admission.keyNames.count(name) != 0) {
                key.append(value);
                key.push_back(kKeySeparator);
            }
            properties.insert_or_assign(std::move(name), std::move(typed));
        }

        if (deduplicated) {
            if (key.empty()) return Status::Success;
            std::string entityId;
            std::u16string entityIdText;
            if (Cache::GetEntityId(record->header.processId, &entityId) == Status::Success &&
                Strings::Utf8ToWide(entityId, &entityIdText) == Status::Success) {
                key.append(entityIdText);
                key.push_back(kKeySeparator);
            }
            key.append(DecimalText(record->header.descriptor.id));
            key.push_back(kKeySeparator);
            key.append(DecimalText(record->header.descriptor.opcode));
            key.push_back(kKeySeparator);
            EtwHash128 hash;
            if (HashC::Murmur3_128(key.data(), key.size() * sizeof(char16_t), &hash.first, &hash.second) ==
                    Status::Success &&
                SeenBefore(record->header.providerId, hash)) {
                return Status::Success;
            }
        }

        if (properties.empty()) return Status::Success;
        etw->SetProperties(properties);
        (void)Events::State().queue.TryPush(event);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace ETW

}  // namespace gardelin
