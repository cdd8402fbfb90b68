// Configured trace providers: their preparation, and the generic events their records
// become (provider and id filter, rate limit, property typing, de-duplication). Records are
// built here and handed to ParseProviderEvent as the consumer thread hands them; the events
// are read back from the events queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collection/EtwProviders.h"
#include "collection/EventsState.h"
#include "collection/ProcessCache.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/SecurityEvent.h"
#include "platform/Clock.h"
#include "platform/WindowsVersion.h"

namespace gardelin {

namespace {

using Platform::Trace::EventRecord;
using Platform::Trace::PropertyInfo;
using Platform::Trace::TraceEventInfo;
using Properties = std::vector<std::pair<std::u16string, std::u16string>>;

constexpr Guid kProvider{0x1C95126F, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr char16_t kProviderText[] = u"{1C95126F-1234-5678-9ABC-DEF012345678}";
constexpr Guid kOtherProvider{0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

const EtwPropertyMap& PropertiesOf(const Event& event) {
    return static_cast<const EtwEvent&>(event).Properties();
}

EtwValue Text(std::u16string text) {
    return EtwValue{std::move(text), 0, false};
}

EtwValue Number(uint64_t number) {
    return EtwValue{u"", number, true};
}

int64_t g_nowNs = 0;
int64_t FakeMonotonic() {
    return g_nowNs;
}

EtwProviderConfig Config(std::vector<uint32_t> ids = {}, std::u16string dedupeFields = u"") {
    EtwProviderConfig config;
    config.providerGuidText = kProviderText;
    config.eventIds = std::move(ids);
    config.dedupeFieldsText = std::move(dedupeFields);
    return config;
}

class EtwProvidersTest : public ::testing::Test {
protected:
    void SetUp() override {
        Drain();
        Cache::Clear();
        Platform::ResetWindowsVersion();
    }

    void TearDown() override {
        bool changed = false;
        EXPECT_EQ(ETW::SetProviders({}, &changed), Status::Success);
        Drain();
        Cache::Clear();
        Platform::SetMonotonicClock(nullptr);
        Platform::ResetWindowsVersion();
    }

    // Installs the list and prepares every entry, as a session start does.
    static void Install(std::vector<EtwProviderConfig> entries) {
        bool changed = false;
        ASSERT_EQ(ETW::SetProviders(std::move(entries), &changed), Status::Success);
        ETW::ProviderList& list = ETW::Providers();
        ExclusiveLockGuard guard(list.lock);
        for (EtwProviderConfig& entry : list.entries) {
            bool skip = false;
            ASSERT_EQ(ETW::PrepareProvider(&entry, &skip), Status::Success);
            ASSERT_FALSE(skip);
        }
    }

    static std::vector<SharedHandle<Event>> Drain() {
        std::vector<SharedHandle<Event>> events;
        SharedHandle<Event> event;
        while (Events::State().queue.TryPop(event)) events.push_back(event);
        return events;
    }

    // A record of the provider whose properties are the given UTF-16 strings.
    static Status Deliver(const Properties& properties, uint16_t id = 1, uint8_t opcode = 0,
                          uint32_t pid = 4242, const Guid& provider = kProvider) {
        std::vector<uint8_t> bytes;
        TraceEventInfo info;
        info.providerGuid = provider;
        for (const auto& [name, value] : properties) {
            PropertyInfo property;
            property.name = name;
            property.inType = Platform::Trace::kInUnicodeString;
            info.properties.push_back(property);
            for (char16_t c : value) {
                bytes.push_back(static_cast<uint8_t>(c & 0xFF));
                bytes.push_back(static_cast<uint8_t>(c >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
        }
        EventRecord record;
        record.header.providerId = provider;
        record.header.processId = pid;
        record.header.threadId = 77;
        record.header.descriptor.id = id;
        record.header.descriptor.opcode = opcode;
        record.userData = bytes.data();
        record.userDataLength = static_cast<uint16_t>(bytes.size());
        return ETW::ParseProviderEvent(&record, &info);
    }

    // Delivers and tells how many events reached the queue.
    static size_t Pushed(const Properties& properties, uint16_t id = 1, uint8_t opcode = 0,
                         uint32_t pid = 4242) {
        EXPECT_EQ(Deliver(properties, id, opcode, pid), Status::Success);
        return Drain().size();
    }
};

TEST_F(EtwProvidersTest, EveryPropertyIsTypedAsTextOrNumber) {
    Install({Config()});
    ASSERT_EQ(Deliver(
                  {
                      {u"", u"5"},  // unnamed: called by its index
                      {u"ClientProcessId", u"1234"},
                      {u"User", u"1234"},
                      {u"ResultCode", u"0x80041010"},
                      {u"GroupOperationId", u"pending"},  // a number name without a number: left out
                      {u"Other", u"42"},
                      {u"Plain", u"hello"},
                      {u"Blank", u""},
                      {u"providerName", u"WMI"},
                      {u"queryid", u"0x10"},
                      {u"OperationID", u"77"},
                      {u"Big", u"18446744073709551616"},  // beyond 64 bits: text
                      {u"Other", u"43"},                  // a later one replaces the earlier
                  },
                  5861, 3),
              Status::Success);
    std::vector<SharedHandle<Event>> events = Drain();
    ASSERT_EQ(events.size(), 1u);
    const Event& event = *events[0];
    EXPECT_EQ(event.Type(), EventType::Etw);
    EXPECT_EQ(event.EventId(), 5861u);
    EXPECT_EQ(event.Opcode(), 3u);
    EXPECT_EQ(event.Pid(), 4242u);
    EXPECT_EQ(event.Tid(), 77u);
    const auto& etw = static_cast<const EtwEvent&>(event);
    EXPECT_EQ(etw.ProviderGuid(), kProviderText);
    EXPECT_EQ(etw.ProviderName(), u"unknown");

    const EtwPropertyMap expected = {
        {u"1", Number(5)},
        {u"ClientProcessId", Number(1234)},
        {u"User", Text(u"1234")},
        {u"ResultCode", Number(0x80041010)},
        {u"Other", Number(43)},
        {u"Plain", Text(u"hello")},
        {u"Blank", Text(u"")},
        {u"ProviderName", Text(u"WMI")},
        {u"QueryId", Text(u"0x10")},
        {u"OperationId", Number(77)},
        {u"Big", Text(u"18446744073709551616")},
    };
    EXPECT_EQ(PropertiesOf(event), expected);
}

TEST_F(EtwProvidersTest, OnlyListedProvidersAndIdsMakeEvents) {
    Install({Config({5, 9})});
    EXPECT_EQ(Pushed({{u"User", u"a"}}, 5), 1u);
    EXPECT_EQ(Pushed({{u"User", u"a"}}, 9), 1u);
    EXPECT_EQ(Pushed({{u"User", u"a"}}, 6), 0u);

    // A provider that no entry names.
    EXPECT_EQ(Deliver({{u"User", u"a"}}, 5, 0, 1, kOtherProvider), Status::Success);
    EXPECT_TRUE(Drain().empty());

    // Every property left out, or none at all: nothing to send.
    EXPECT_EQ(Pushed({{u"ResultCode", u"failed"}}, 5), 0u);
    EXPECT_EQ(Pushed({}, 5), 0u);

    EventRecord record;
    record.header.providerId = kProvider;
    EXPECT_EQ(ETW::ParseProviderEvent(&record, nullptr), Status::InvalidParameter);

    // An installed list not yet prepared by a session start names no provider.
    bool changed = false;
    ASSERT_EQ(ETW::SetProviders({Config()}, &changed), Status::Success);
    ASSERT_TRUE(changed);
    EXPECT_EQ(Pushed({{u"User", u"a"}}, 5), 0u);
}

TEST_F(EtwProvidersTest, RepeatedEventsAreSuppressed) {
    Install({Config({}, u"QueryId, Namespace")});
    const Properties first = {{u"queryid", u"ab"}, {u"Namespace", u"c"}, {u"User", u"x"}};
    EXPECT_EQ(Pushed(first), 1u);
    EXPECT_EQ(Pushed(first), 0u);
    // Non-key properties do not matter.
    EXPECT_EQ(Pushed({{u"queryid", u"ab"}, {u"Namespace", u"c"}, {u"User", u"y"}}), 0u);
    // The same characters split differently are another event.
    EXPECT_EQ(Pushed({{u"queryid", u"a"}, {u"Namespace", u"bc"}}), 1u);
    // Another event id or opcode is another event.
    EXPECT_EQ(Pushed(first, 2), 1u);
    EXPECT_EQ(Pushed(first, 1, 1), 1u);
    // Every key property empty (or absent): dropped.
    EXPECT_EQ(Pushed({{u"queryid", u""}, {u"Namespace", u""}, {u"User", u"x"}}), 0u);
    EXPECT_EQ(Pushed({{u"User", u"z"}}), 0u);

    // A process the cache knows adds its entity id to the key.
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(5151);
    entry->SetProcessEntityId("entity-5151");
    ASSERT_EQ(Cache::AddProcess(5151, entry), Status::Success);
    EXPECT_EQ(Pushed(first, 1, 0, 5151), 1u);
    EXPECT_EQ(Pushed(first, 1, 0, 5151), 0u);

    // Stopping the sources empties the caches.
    ETW::ClearDedupeCaches();
    EXPECT_EQ(Pushed(first), 1u);
}

TEST_F(EtwProvidersTest, TheCacheRemembersThe512MostRecentKeys) {
    Install({Config({}, u"Query")});
    auto query = [](size_t i) {
        return Properties{
            {u"Query", u"q" + std::u16string(1, u'a' + i % 26) + std::u16string(i / 26 + 1, u'z')}};
    };
    for (size_t i = 0; i <= EtwDedupeCache::kCapacity; ++i) ASSERT_EQ(Pushed(query(i)), 1u) << i;
    // The 513th key evicted the first; the last is still known.
    EXPECT_EQ(Pushed(query(EtwDedupeCache::kCapacity)), 0u);
    EXPECT_EQ(Pushed(query(0)), 1u);
}

TEST_F(EtwProvidersTest, RateLimitPassesTheBurstThenOnePerShare) {
    g_nowNs = 1'000'000'000'000;
    Platform::SetMonotonicClock(&FakeMonotonic);
    EtwProviderConfig config = Config();
    config.rateLimitCount = 10;
    config.rateLimitInterval = 60;
    Install({config});

    for (int i = 0; i < 10; ++i) EXPECT_EQ(Pushed({{u"User", u"a"}}), 1u) << i;
    EXPECT_EQ(Pushed({{u"User", u"a"}}), 0u);
    g_nowNs += 5'900'000'000;  // not yet a sixth of a minute
    EXPECT_EQ(Pushed({{u"User", u"a"}}), 0u);
    g_nowNs += 200'000'000;
    EXPECT_EQ(Pushed({{u"User", u"a"}}), 1u);
    EXPECT_EQ(Pushed({{u"User", u"a"}}), 0u);
    g_nowNs += 6'000'000'000;
    EXPECT_EQ(Pushed({{u"User", u"a"}}), 1u);
}

TEST_F(EtwProvidersTest, PrepareProvider) {
    struct Case {
        const char* what;
        std::string maxOs;
        std::string minOs;
        std::u16string guidText;
        Status status;
        bool skip;
    };
    // The platform reports Windows 10.0 SP0.
    const std::vector<Case> cases = {
        {"no bounds", "", "", kProviderText, Status::Success, false},
        {"lower-case GUID", "", "", u"{1c95126f-1234-5678-9abc-def012345678}", Status::Success, false},
        {"within both bounds", "10.0.0", "6.2.0", kProviderText, Status::Success, false},
        {"above the maximum", "6.3.0", "", kProviderText, Status::Success, true},
        {"below the minimum", "", "10.0.1", kProviderText, Status::Success, true},
        {"maximum not a version", "ten", "", kProviderText, Status::InvalidConfiguration, false},
        {"minimum all zeros", "", "0.0.0", kProviderText, Status::InvalidConfiguration, false},
        {"GUID without braces", "", "", u"1C95126F-1234-5678-9ABC-DEF012345678", Status::ExternalFailure,
         false},
        {"GUID with a bad digit", "", "", u"{1C95126G-1234-5678-9ABC-DEF012345678}", Status::ExternalFailure,
         false},
        {"GUID hyphen misplaced", "", "", u"{1C95126F-1234-5678-9ABCD-EF012345678}", Status::ExternalFailure,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EtwProviderConfig entry = Config({}, u"Query");
        entry.maxOsVersion = c.maxOs;
        entry.minOsVersion = c.minOs;
        entry.providerGuidText = c.guidText;
        entry.rateLimitCount = 10;
        entry.rateLimitInterval = 60;
        bool skip = !c.skip;
        EXPECT_EQ(ETW::PrepareProvider(&entry, &skip), c.status);
        EXPECT_EQ(skip, c.skip);
        if (c.status == Status::Success && !c.skip) {
            EXPECT_EQ(entry.providerGuid, kProvider);
            ASSERT_FALSE(entry.dedupeCache.IsEmpty());
            EXPECT_EQ(entry.dedupeCache->Size(), 0u);
            ASSERT_TRUE(entry.rateLimiter);
            EXPECT_EQ(entry.rateLimiter->Capacity(), 10u);
            EXPECT_DOUBLE_EQ(entry.rateLimiter->Rate(), 10.0 / 60.0);
        }
    }

    // Neither cache nor bucket when neither is configured.
    EtwProviderConfig plain = Config();
    bool skip = true;
    ASSERT_EQ(ETW::PrepareProvider(&plain, &skip), Status::Success);
    EXPECT_TRUE(plain.dedupeCache.IsEmpty());
    EXPECT_FALSE(plain.rateLimiter);
}

TEST_F(EtwProvidersTest, SetProvidersReportsChangesAndReadsTheKeyNames) {
    bool changed = false;
    ASSERT_EQ(ETW::SetProviders({Config({1}, u" queryid ,Namespace,,")}, &changed), Status::Success);
    EXPECT_TRUE(changed);
    {
        ETW::ProviderList& list = ETW::Providers();
        SharedLockGuard guard(list.lock);
        ASSERT_EQ(list.entries.size(), 1u);
        EXPECT_EQ(list.entries[0].dedupeFields, (std::set<std::u16string>{u"QueryId", u"Namespace"}));
    }
    ASSERT_EQ(ETW::SetProviders({Config({1}, u" queryid ,Namespace,,")}, &changed), Status::Success);
    EXPECT_FALSE(changed);
    ASSERT_EQ(ETW::SetProviders({Config({2}, u" queryid ,Namespace,,")}, &changed), Status::Success);
    EXPECT_TRUE(changed);
    ASSERT_EQ(ETW::SetProviders({}, &changed), Status::Success);
    EXPECT_TRUE(changed);
    EXPECT_EQ(ETW::SetProviders({}, nullptr), Status::InvalidParameter);
}

TEST(EtwDedupeCache, CountsHitsAndMissesAndEvictsTheLeastRecent) {
    EtwDedupeCache cache(2);
    const EtwHash128 a{1, 2};
    const EtwHash128 b{2, 1};
    const EtwHash128 c{3, 3};
    EXPECT_EQ(cache.Get(a), Status::NotFound);
    cache.Put(a);
    cache.Put(b);
    EXPECT_EQ(cache.Get(a), Status::Success);  // a becomes the most recent
    cache.Put(c);                              // b goes
    EXPECT_EQ(cache.Get(b), Status::NotFound);
    EXPECT_EQ(cache.Get(a), Status::Success);
    EXPECT_EQ(cache.Get(c), Status::Success);
    EXPECT_EQ(cache.Hits(), 3u);
    EXPECT_EQ(cache.Misses(), 2u);
    EXPECT_EQ(cache.Size(), 2u);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Hits(), 0u);
    EXPECT_EQ(cache.Misses(), 0u);
}

}  // namespace
}  // namespace gardelin
