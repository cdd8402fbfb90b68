// The agent's trace session and DNS events, and the switch that starts and stops every event
// source: which DNS providers the session enables (by Windows version), how DNS client and
// DNS API records become DnsEvent records, and what the start reports when sources fail.
// Runs on the platform's in-process trace sessions; no driver program, so the kernel
// classes fail to start here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "collection/DnsLookupFeed.h"
#include "collection/EtwProviders.h"
#include "collection/EtwSession.h"
#include "collection/EventSources.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/KernelEventQueue.h"
#include "datamodel/NetworkEvent.h"
#include "foundation/Cron.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "platform/TraceSession.h"
#include "platform/WindowsVersion.h"

namespace gardelin {
namespace {

namespace Trace = Platform::Trace;
using testing::Eventually;

constexpr uint32_t kWriterPid = 4321;

// A payload in the DNS client's property order.
class Payload {
public:
    Payload& Text(const std::u16string& text) {
        for (char16_t unit : text) Unit(unit);
        Unit(0);
        return *this;
    }
    Payload& U32(uint32_t value) { return Raw(&value, sizeof value); }
    Payload& U64(uint64_t value) { return Raw(&value, sizeof value); }
    Payload& Raw(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + size);
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    void Unit(char16_t unit) { Raw(&unit, sizeof unit); }
    std::vector<uint8_t> bytes_;
};

Trace::PropertyInfo Property(const char16_t* name, uint16_t inType) {
    Trace::PropertyInfo property;
    property.name = name;
    property.inType = inType;
    return property;
}

// The DNS client's lookups as its manifest describes them. Version 1 of 3008 carries the
// numbers as texts, as a provider may write them ("0x1c", "28").
void RegisterDnsProviders() {
    const std::vector<Trace::PropertyInfo> numbers = {
        Property(u"QueryName", Trace::kInUnicodeString), Property(u"QueryType", Trace::kInUInt32),
        Property(u"QueryStatus", Trace::kInUInt32), Property(u"QueryOptions", Trace::kInUInt64),
        Property(u"QueryResults", Trace::kInUnicodeString)};
    const std::vector<Trace::PropertyInfo> texts = {
        Property(u"QueryName", Trace::kInUnicodeString), Property(u"QueryType", Trace::kInUnicodeString),
        Property(u"QueryStatus", Trace::kInUnicodeString), Property(u"QueryResults", Trace::kInUnicodeString)};

    Trace::ProviderManifest client;
    client.guid = ETW::kDnsClientProvider;
    client.name = u"TestDnsClient";
    for (uint16_t id : {3008, 1016, 3009, 3020, 78}) {
        Trace::EventSchema schema;
        schema.id = id;
        schema.properties = numbers;
        if (id == 3008) schema.message = u"Query %1 of type %2 answered %5";
        client.events.push_back(schema);
    }
    Trace::EventSchema asTexts;
    asTexts.id = 3008;
    asTexts.version = 1;
    asTexts.properties = texts;
    client.events.push_back(asTexts);
    ASSERT_EQ(Trace::RegisterProvider(client), 0u);

    for (const Guid* guid : {&ETW::kDnsApiProvider, &ETW::kDnsApiProvider2}) {
        Trace::ProviderManifest api;
        api.guid = *guid;
        api.name = u"TestDnsApi";
        for (uint16_t id : {78, 77}) {
            Trace::EventSchema schema;
            schema.id = id;
            schema.properties = {Property(u"QueryName", Trace::kInUnicodeString)};
            api.events.push_back(schema);
        }
        ASSERT_EQ(Trace::RegisterProvider(api), 0u);
    }
}

// Hands a record to the session's callback as the consumer would.
void Deliver(const Guid& provider, uint16_t id, const std::vector<uint8_t>& data, uint8_t version = 0) {
    Trace::EventRecord record;
    record.header.providerId = provider;
    record.header.processId = kWriterPid;
    record.header.threadId = 77;
    record.header.descriptor.id = id;
    record.header.descriptor.version = version;
    record.userDataLength = static_cast<uint16_t>(data.size());
    record.userData = data.data();
    ETW::OnEventRecord(&record);
}

SharedHandle<DnsEvent> PopDns() {
    SharedHandle<Event> event;
    if (!Events::State().queue.TryPop(event)) return {};
    return event.As<DnsEvent>();
}

size_t Queued() {
    return Events::State().queue.Size();
}

// A consumer of the agent's session that only counts what reaches it: WriteEvent answers
// whether the session took a record of that provider.
Trace::ConsumerHandle OpenCounter() {
    Trace::TraceLogFile logFile;
    logFile.loggerName = ETW::kSessionName;
    logFile.processTraceMode = Trace::kProcessTraceModeRealTime | Trace::kProcessTraceModeEventRecord;
    logFile.callback = [](const Trace::EventRecord*) {};
    return Trace::OpenTrace(logFile);
}

size_t WriteLookup(const Guid& provider, uint16_t id, const std::vector<uint8_t>& data) {
    Trace::EventDescriptor descriptor;
    descriptor.id = id;
    descriptor.level = 4;
    descriptor.keyword = 0x8000000000000000ull;
    return Trace::WriteEvent(provider, descriptor, kWriterPid, 78, data);
}

bool SessionRuns() {
    return Trace::ControlTrace(0, ETW::kSessionName, Trace::Control::Query, nullptr) == 0;
}

class EtwSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lookups here come from the test's own writes (DnsLookupFeedTest captures the
        // machine's, on a cgroup of its own).
        DnsLookupFeed::SetCgroup(DnsLookupFeed::kNoCapture);
        Trace::ResetForTesting();
        Platform::ResetWindowsVersion();
        ETW::ResetVersionForTesting();
        Events::State().queue.Reset();
        RegisterDnsProviders();
    }
    void TearDown() override {
        EXPECT_EQ(ETW::StopAllSources(), Status::Success);
        Trace::ResetForTesting();
        Platform::ResetWindowsVersion();
        ETW::ResetVersionForTesting();
        Events::State().queue.Reset();
        DnsLookupFeed::SetCgroup("");
    }
};

// ---- The session ------------------------------------------------------------------------

TEST_F(EtwSessionTest, StartReplacesAStaleSessionAndEnablesTheDnsProvidersOfTheVersion) {
    Trace::SessionProperties properties;
    properties.logFileMode = Trace::kRealTimeMode;
    Trace::SessionHandle stale = 0;
    ASSERT_EQ(Trace::StartTrace(ETW::kSessionName, properties, &stale), 0u);

    bool started = false;
    std::string message = "left over";
    const Trace::SessionHandle session = ETW::StartSession(0x1, &started, &message);
    ASSERT_NE(session, 0u);
    EXPECT_NE(session, stale);
    EXPECT_TRUE(started);
    EXPECT_EQ(message, "");
    EXPECT_EQ(Trace::ControlTrace(stale, u"", Trace::Control::Query, nullptr), Trace::kErrorWmiInstanceNotFound);

    // Windows 6.2 and later: the DNS client alone.
    ASSERT_NE(OpenCounter(), Trace::kInvalidConsumer);
    const std::vector<uint8_t> name = Payload().Text(u"example.com").Bytes();
    EXPECT_EQ(WriteLookup(ETW::kDnsClientProvider, 3008, name), 1u);
    EXPECT_EQ(WriteLookup(ETW::kDnsApiProvider, 78, name), 0u);
    EXPECT_EQ(WriteLookup(ETW::kDnsApiProvider2, 78, name), 0u);
    {
        // A stop logs no "WMI Event lookup Error ... returned [0]" for finding the very
        // session it is stopping.
        testing::LogCapture problems(Logging::Warning);
        EXPECT_EQ(ETW::StopSession(session), Status::Success);
        EXPECT_TRUE(problems.Lines().empty()) << problems.Lines().front().text;
    }
    EXPECT_FALSE(SessionRuns());

    // Before 6.2 the two DNS API providers too; the version is remembered once asked.
    Platform::SetWindowsVersion({6, 1, 1});
    EXPECT_TRUE(ETW::IsWindows8OrLater());
    ETW::ResetVersionForTesting();
    EXPECT_FALSE(ETW::IsWindows8OrLater());
    ASSERT_NE(ETW::StartSession(0x1, &started, &message), 0u);
    ASSERT_NE(OpenCounter(), Trace::kInvalidConsumer);
    for (const Guid* provider : {&ETW::kDnsClientProvider, &ETW::kDnsApiProvider, &ETW::kDnsApiProvider2}) {
        EXPECT_EQ(WriteLookup(*provider, 78, name), 1u);
    }
}

TEST_F(EtwSessionTest, WithoutDnsOrConfiguredProvidersNoSessionStarts) {
    bool started = true;
    std::string message;
    EXPECT_EQ(ETW::StartSession(0x8 | 0x2 | 0x20, &started, &message), 0u);
    EXPECT_FALSE(started);
    EXPECT_FALSE(SessionRuns());
    // Stopping a session that does not run is quiet and succeeds.
    testing::LogCapture log(Logging::Debug);
    EXPECT_EQ(ETW::StopSession(0), Status::Success);
    EXPECT_TRUE(log.Lines().empty());
}

// ---- DNS client records -----------------------------------------------------------------

TEST_F(EtwSessionTest, DnsClientLookupsBecomeDnsEventsAndOtherIdsAreDropped) {
    const std::vector<uint8_t> lookup = Payload()
                                            .Text(u"example.com")
                                            .U32(28)
                                            .U32(0)
                                            .U64(0x40000)
                                            .Text(u"::ffff:93.184.216.34;93.184.216.34;")
                                            .Bytes();
    Deliver(ETW::kDnsClientProvider, 3008, lookup);
    SharedHandle<DnsEvent> event = PopDns();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->QueryName(), u"example.com");
    EXPECT_TRUE(event->IsOwnAssigned(DnsEvent::kMarkQueryType));
    EXPECT_EQ(event->QueryStatus(), 0u);
    EXPECT_EQ(event->QueryOptions(), 0x40000u);
    EXPECT_TRUE(event->HasQueryResults());
    EXPECT_EQ(event->Pid(), kWriterPid);
    EXPECT_EQ(event->EventId(), 3008u);
    EXPECT_EQ(event->Opcode(), 3008u);
    EXPECT_EQ(event->DestinationPort32(), 53u);
    EXPECT_EQ(event->EventMessage(), "Query example.com of type 28 answered ::ffff:93.184.216.34;93.184.216.34;");

    // A cache lookup is reported with its own id as opcode.
    Deliver(ETW::kDnsClientProvider, 1016, lookup);
    event = PopDns();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Opcode(), 1016u);
    EXPECT_FALSE(event->HasEventMessage());

    // Other ids of the provider, and records no manifest describes, give nothing.
    for (uint16_t id : {3009, 3020, 78, 3007}) Deliver(ETW::kDnsClientProvider, id, lookup);
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(EtwSessionTest, DnsClientNumberAndAnswerTexts) {
    struct Case {
        const char16_t* number;  // QueryType and QueryStatus
        bool parses;
        uint32_t value;
    };
    const Case numbers[] = {{u"0x1c", true, 28}, {u"28", true, 28}, {u"28a", false, 0}, {u"", false, 0},
                            {u"4294967296", false, 0}};
    for (const Case& c : numbers) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(c.number)));
        Deliver(ETW::kDnsClientProvider, 3008,
                Payload().Text(u"example.com").Text(c.number).Text(c.number).Text(u"").Bytes(), 1);
        SharedHandle<DnsEvent> event = PopDns();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->IsOwnAssigned(DnsEvent::kMarkQueryType), c.parses);
        EXPECT_EQ(event->HasQueryStatus(), c.parses);
        if (c.parses) {
            EXPECT_EQ(event->QueryStatus(), c.value);
        }
    }

    struct Answers {
        const char16_t* text;
        bool assigned;
    };
    // A single answer is kept (a list of one); ";" alone has no answer at all.
    const Answers answers[] = {{u"93.184.216.34", true}, {u"a;b;", true}, {u";", false}, {u"", false}};
    for (const Answers& c : answers) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(c.text)));
        Deliver(ETW::kDnsClientProvider, 3008, Payload().Text(u"example.com").Text(u"1").Text(u"0").Text(c.text).Bytes(),
                1);
        SharedHandle<DnsEvent> event = PopDns();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->HasQueryResults(), c.assigned);
    }
}

TEST_F(EtwSessionTest, ATruncatedPayloadIsReadOnlyWithinTheRecord) {
    // The name's text runs to the end of the payload without its NUL: it cannot be read
    // whole, and nothing beyond the record is read.
    std::vector<uint8_t> cut = Payload().Text(u"example.com").Bytes();
    cut.resize(cut.size() - 3);
    Deliver(ETW::kDnsClientProvider, 3008, cut);
    SharedHandle<DnsEvent> event = PopDns();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->QueryName(), u"");
    EXPECT_FALSE(event->HasQueryResults());

    // No payload at all: no number and no answer.
    Deliver(ETW::kDnsClientProvider, 3008, {});
    event = PopDns();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->IsOwnAssigned(DnsEvent::kMarkQueryType));
    EXPECT_FALSE(event->HasQueryStatus());
    EXPECT_FALSE(event->HasQueryOptions());
    EXPECT_FALSE(event->HasQueryResults());
}

// ---- DNS API records (before Windows 6.2) ---------------------------------------------

TEST_F(EtwSessionTest, DnsApiRecordsCarryTheQueryNameAtTheStartOfTheirPayload) {
    Platform::SetWindowsVersion({6, 1, 0});
    ETW::ResetVersionForTesting();
    struct Case {
        const Guid* provider;
        uint16_t id;
        std::vector<uint8_t> payload;
        const char16_t* name;  // null: no event
    };
    std::vector<uint8_t> odd = Payload().Text(u"odd.example").Bytes();
    odd.resize(odd.size() - 2);  // no NUL
    odd.push_back('x');          // and an odd byte at the end
    const Case cases[] = {
        {&ETW::kDnsApiProvider, 78, Payload().Text(u"example.org").Text(u"trailing").Bytes(), u"example.org"},
        {&ETW::kDnsApiProvider2, 78, Payload().Text(u"second.example").Bytes(), u"second.example"},
        {&ETW::kDnsApiProvider, 78, odd, u"odd.example"},
        {&ETW::kDnsApiProvider, 78, Payload().Text(u"").Bytes(), nullptr},
        {&ETW::kDnsApiProvider, 78, {}, nullptr},
        {&ETW::kDnsApiProvider, 77, Payload().Text(u"example.org").Bytes(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name == nullptr ? "no event" : ::testing::PrintToString(std::u16string(c.name)));
        Deliver(*c.provider, c.id, c.payload);
        SharedHandle<DnsEvent> event = PopDns();
        ASSERT_EQ(bool(event), c.name != nullptr);
        if (!event) continue;
        EXPECT_EQ(event->QueryName(), c.name);
        EXPECT_EQ(event->Opcode(), 3008u);
        EXPECT_EQ(event->EventId(), 78u);
        EXPECT_EQ(event->Pid(), kWriterPid);
        // The port is set only for the DNS client's lookups on 6.2 and later.
        EXPECT_FALSE(event->HasDestinationPort32());
    }
}

// ---- Starting and stopping every source -----------------------------------------------

TEST_F(EtwSessionTest, StartAllSourcesReportsWhatFailedToStart) {
    // No driver program and no Cron: the kernel intake and every kernel class fail.
    ASSERT_EQ(Cron::ProcessWide(), nullptr);
    struct Case {
        const char* label;
        uint32_t mask;
        Status status;
        uint32_t maskAfter;
        std::string text;
        bool badProvider = false;  // a configured provider whose GUID text is none
    };
    const Case cases[] = {
        {"nothing", 0, Status::Success, 0, ""},
        {"dns alone", 0x1, Status::Success, 0x1, ""},
        {"every class fails", 0x2 | 0x4 | 0x8, Status::EventCreateFailed, 0x2 | 0x4 | 0x8,
         "Failed to start process events. Failed to start network events. Failed to start file events. "},
        {"dns starts, the kernel classes do not", 0x1 | 0x2 | 0x8 | 0x10 | 0x100 | 0x2000,
         Status::PartialEventingFailure, 0x1,
         "Failed to start process events. Failed to start file events. Failed to start registry events. "
         "Failed to start DLL and driver load events. Failed to start removable device events. "},
        {"type 6 has no source", 0x20, Status::EventCreateFailed, 0x20, ""},
        {"classes without a source stay", 0x1 | 0x80 | 0x1000, Status::Success, 0x1 | 0x80 | 0x1000, ""},
        // Configured providers that cannot be enabled are named, never dropped from the mask
        // without a sentence (a silent partial failure, or a total one with an empty text).
        {"configured providers fail alone", 0x800, Status::EventCreateFailed, 0x800,
         "Failed to start DNS events. ", true},
        {"configured providers fail beside a class without a source", 0x800 | 0x80,
         Status::PartialEventingFailure, 0x80, "Failed to start DNS events. ", true},
        {"the session's failure is named once", 0x1 | 0x800 | 0x80, Status::PartialEventingFailure, 0x80,
         "Failed to start DNS events. ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<EtwProviderConfig> providers;
        if (c.badProvider) {
            providers.emplace_back();
            providers.back().providerGuidText = u"not a guid";
        }
        bool changed = false;
        ASSERT_EQ(ETW::SetProviders(std::move(providers), &changed), Status::Success);
        uint32_t mask = c.mask;
        std::string text;
        EXPECT_EQ(ETW::StartAllSources(&mask, &text), c.status);
        EXPECT_EQ(mask, c.maskAfter);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(SessionRuns(), (c.maskAfter & 0x1) != 0 && c.status != Status::EventCreateFailed);
        EXPECT_FALSE(KernelEventQueue::Instance().IsRunning());
        EXPECT_EQ(ETW::StopAllSources(), Status::Success);
        EXPECT_FALSE(SessionRuns());
    }
    EXPECT_EQ(ETW::StartAllSources(nullptr, nullptr), Status::InvalidParameter);
    bool changed = false;
    EXPECT_EQ(ETW::SetProviders({}, &changed), Status::Success);
}

TEST_F(EtwSessionTest, ALookupWrittenIntoTheRunningSessionReachesTheEventsQueue) {
    uint32_t mask = 0x1;
    std::string text;
    ASSERT_EQ(ETW::StartAllSources(&mask, &text), Status::Success);
    ASSERT_TRUE(SessionRuns());

    // The session takes records once its consumer thread has opened it.
    const std::vector<uint8_t> lookup =
        Payload().Text(u"written.example").U32(1).U32(0).U64(0).Text(u"10.0.0.1;").Bytes();
    ASSERT_TRUE(Eventually([&] { return WriteLookup(ETW::kDnsClientProvider, 3008, lookup) == 1; }));
    ASSERT_TRUE(Eventually([] { return Queued() > 0; }));
    SharedHandle<DnsEvent> event = PopDns();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->QueryName(), u"written.example");
    EXPECT_EQ(event->Pid(), kWriterPid);
    EXPECT_TRUE(event->IsBaseAssigned(Event::kMarkTimestamp));

    // The stop ends the session and its consumer; nothing more arrives.
    EXPECT_EQ(ETW::StopAllSources(), Status::Success);
    EXPECT_FALSE(SessionRuns());
    EXPECT_EQ(WriteLookup(ETW::kDnsClientProvider, 3008, lookup), 0u);
    EXPECT_EQ(ETW::StopAllSources(), Status::Success);
}

}  // namespace
}  // namespace gardelin
