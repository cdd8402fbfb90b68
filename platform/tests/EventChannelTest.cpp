#include "platform/EventChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/testing/Wait.h"

namespace gardelin::Platform::EventChannel {
namespace {

using gardelin::testing::Eventually;

// Gathers what a subscription delivers; a test may hold the callback until it lets go.
struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    bool hold = false;
    bool inCallback = false;
    std::atomic<int> finishedCallbacks{0};
    SubscriptionHandle self = 0;
    ErrorCode selfCloseResult;
    bool closeSelf = false;

    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return entries.size();
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        hold = false;
        changed.notify_all();
    }
};

uint32_t Collect(int action, void* context, const Entry* event) {
    auto* collector = static_cast<Collector*>(context);
    std::unique_lock<std::mutex> guard(collector->lock);
    if (action == kActionDeliver && event) collector->entries.push_back(*event);
    if (collector->closeSelf) collector->selfCloseResult = Close(collector->self);
    collector->inCallback = true;
    collector->changed.notify_all();
    collector->changed.wait(guard, [collector] { return !collector->hold; });
    collector->inCallback = false;
    collector->finishedCallbacks++;
    return 0;
}

Entry WithEventId(uint16_t id) {
    Entry entry;
    entry.system.eventId = id;
    return entry;
}

class EventChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keep the "Security" channel's own feed off the machine's login files.
        setenv("CORVANE_WTMP", "/nonexistent/gardelin-test/wtmp", 1);
        setenv("CORVANE_BTMP", "/nonexistent/gardelin-test/btmp", 1);
        ResetForTesting();
    }
    void TearDown() override {
        ResetForTesting();
        unsetenv("CORVANE_WTMP");
        unsetenv("CORVANE_BTMP");
    }
};

TEST_F(EventChannelTest, DeliversOnlyLaterEntriesNumberedAndNamedByTheirChannel) {
    ASSERT_EQ(Write(u"System", WithEventId(1)), 0u);
    Collector collector;
    SubscriptionHandle handle = 0;
    ASSERT_EQ(Subscribe(u"System", kSubscribeToFutureEvents, Collect, &collector, &handle), 0u);
    ASSERT_NE(handle, 0u);

    Entry timed = WithEventId(3);
    timed.system.timeCreated = 42;
    timed.system.channel = u"Forged";
    timed.system.eventRecordId = 999;
    ASSERT_EQ(Write(u"System", WithEventId(2)), 0u);
    ASSERT_EQ(Write(u"System", timed), 0u);
    ASSERT_EQ(Write(u"Application", WithEventId(4)), 0u);  // another channel, not delivered here
    ASSERT_TRUE(Eventually([&] { return collector.Count() == 2; }));
    EXPECT_EQ(Close(handle), 0u);

    ASSERT_EQ(collector.entries.size(), 2u);
    EXPECT_EQ(collector.entries[0].system.eventId, 2);
    EXPECT_EQ(collector.entries[0].system.eventRecordId, 2u);
    EXPECT_EQ(collector.entries[0].system.channel, u"System");
    EXPECT_TRUE(collector.entries[0].system.timeCreated.has_value());
    EXPECT_EQ(collector.entries[1].system.eventRecordId, 3u);
    EXPECT_EQ(collector.entries[1].system.channel, u"System");
    EXPECT_EQ(collector.entries[1].system.timeCreated, 42u);

    // Each channel counts on its own.
    Collector application;
    ASSERT_EQ(Subscribe(u"Application", kSubscribeToFutureEvents, Collect, &application, &handle), 0u);
    ASSERT_EQ(Write(u"Application", WithEventId(5)), 0u);
    ASSERT_TRUE(Eventually([&] { return application.Count() == 1; }));
    EXPECT_EQ(application.entries[0].system.eventRecordId, 2u);
    EXPECT_EQ(Close(handle), 0u);
}

TEST_F(EventChannelTest, CloseWaitsForTheCallbackAndDeliversNothingAfter) {
    Collector collector;
    collector.hold = true;
    SubscriptionHandle handle = 0;
    ASSERT_EQ(Subscribe(u"Security", kSubscribeToFutureEvents, Collect, &collector, &handle), 0u);
    ASSERT_EQ(Write(u"Security", WithEventId(4624)), 0u);
    {
        std::unique_lock<std::mutex> guard(collector.lock);
        ASSERT_TRUE(collector.changed.wait_for(guard,
                                               gardelin::testing::Scaled(gardelin::testing::kWaitLimit),
                                               [&] { return collector.inCallback; }));
    }
    ASSERT_EQ(Write(u"Security", WithEventId(4634)), 0u);  // queued behind the held callback

    std::atomic<bool> closed{false};
    int finishedWhenClosed = -1;
    std::thread closer([&] {
        EXPECT_EQ(Close(handle), 0u);
        finishedWhenClosed = collector.finishedCallbacks.load();
        closed = true;
    });
    collector.Release();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(finishedWhenClosed, collector.finishedCallbacks.load());
    EXPECT_GE(finishedWhenClosed, 1);

    const size_t delivered = collector.Count();
    ASSERT_EQ(Write(u"Security", WithEventId(4625)), 0u);
    EXPECT_EQ(collector.Count(), delivered);
    EXPECT_EQ(Close(handle), 6u);
}

TEST_F(EventChannelTest, RefusesBadArgumentsUnknownNamesAndClosingFromItsOwnCallback) {
    Collector collector;
    SubscriptionHandle handle = 0;
    EXPECT_EQ(Subscribe(u"Nope", kSubscribeToFutureEvents, Collect, &collector, &handle), kErrorEvtChannelNotFound);
    EXPECT_EQ(Subscribe(u"System", kSubscribeToFutureEvents, nullptr, &collector, &handle), 87u);
    EXPECT_EQ(Subscribe(u"System", kSubscribeToFutureEvents, Collect, &collector, nullptr), 87u);
    EXPECT_EQ(Subscribe(u"System", 2, Collect, &collector, &handle), 87u);
    EXPECT_EQ(Write(u"Nope", Entry{}), kErrorEvtChannelNotFound);
    EXPECT_EQ(Close(12345), 6u);
    EXPECT_EQ(LostEntries(12345), 0u);
    EXPECT_EQ(RenderSystem(nullptr, nullptr), 87u);

    // Closing a subscription from its own callback would wait for itself forever.
    ASSERT_EQ(Subscribe(u"System", kSubscribeToFutureEvents, Collect, &collector, &handle), 0u);
    {
        std::lock_guard<std::mutex> guard(collector.lock);
        collector.self = handle;
        collector.closeSelf = true;
    }
    ASSERT_EQ(Write(u"System", WithEventId(1)), 0u);
    ASSERT_TRUE(Eventually([&] { return collector.finishedCallbacks.load() == 1; }));
    EXPECT_EQ(collector.selfCloseResult, 170u);
    EXPECT_EQ(Close(handle), 0u);
}

TEST_F(EventChannelTest, FullQueueDropsAndCountsEntries) {
    Collector collector;
    collector.hold = true;
    SubscriptionHandle handle = 0;
    ASSERT_EQ(Subscribe(u"Application", kSubscribeToFutureEvents, Collect, &collector, &handle), 0u);
    ASSERT_EQ(Write(u"Application", WithEventId(1)), 0u);
    {
        std::unique_lock<std::mutex> guard(collector.lock);
        ASSERT_TRUE(collector.changed.wait_for(guard,
                                               gardelin::testing::Scaled(gardelin::testing::kWaitLimit),
                                               [&] { return collector.inCallback; }));
    }
    for (size_t i = 0; i < kMaxQueuedEntries + 2; ++i) ASSERT_EQ(Write(u"Application", WithEventId(2)), 0u);
    EXPECT_EQ(LostEntries(handle), 2u);
    collector.Release();
    ASSERT_TRUE(Eventually([&] { return collector.Count() == kMaxQueuedEntries + 1; }));
    EXPECT_EQ(collector.entries.back().system.eventRecordId, kMaxQueuedEntries + 1);
    EXPECT_EQ(Close(handle), 0u);
}

TEST_F(EventChannelTest, PublisherFormatsTheEntryTexts) {
    PublisherHandle publisher = 0;
    EXPECT_EQ(OpenPublisher(u"Unknown-Provider", &publisher), kErrorEvtPublisherMetadataNotFound);
    EXPECT_EQ(OpenPublisher(u"Microsoft-Windows-Security-Auditing", nullptr), 87u);
    EXPECT_EQ(RegisterPublisher(u""), 87u);
    ASSERT_EQ(RegisterPublisher(u"Unknown-Provider"), 0u);
    ASSERT_EQ(OpenPublisher(u"Unknown-Provider", &publisher), 0u);
    EXPECT_EQ(ClosePublisher(publisher), 0u);
    EXPECT_EQ(ClosePublisher(publisher), 6u);
    ASSERT_EQ(OpenPublisher(u"Microsoft-Windows-Security-Auditing", &publisher), 0u);

    Entry full = WithEventId(4624);
    full.message = u"An account was successfully logged on.";
    full.levelName = u"Information";
    full.taskName = u"Logon";
    full.opcodeName = u"Info";
    full.keywordNames = u"Audit Success";
    full.xml = u"<Event/>";
    const Entry bare = WithEventId(4624);

    struct Case {
        const Entry* entry;
        uint32_t flag;
        uint32_t result;
        std::u16string text;
    };
    const Case cases[] = {
        {&full, kFormatEvent, 0, u"An account was successfully logged on."},
        {&full, kFormatLevel, 0, u"Information"},
        {&full, kFormatTask, 0, u"Logon"},
        {&full, kFormatOpcode, 0, u"Info"},
        {&full, kFormatKeyword, 0, u"Audit Success"},
        {&full, kFormatXml, 0, u"<Event/>"},
        {&bare, kFormatEvent, kErrorEvtMessageIdNotFound, u""},
        {&bare, kFormatLevel, kErrorEvtMessageNotFound, u""},
        {&bare, kFormatTask, kErrorEvtMessageNotFound, u""},
        {&bare, kFormatOpcode, kErrorEvtMessageNotFound, u""},
        {&bare, kFormatKeyword, kErrorEvtMessageNotFound, u""},
        {&bare, kFormatXml, 0, RenderXml(bare)},
        {&full, 6, 87, u""},
        {&full, 0, 87, u""},
    };
    for (const Case& c : cases) {
        std::u16string text;
        EXPECT_EQ(FormatMessage(publisher, c.entry, c.flag, &text), c.result) << "flag " << c.flag;
        EXPECT_EQ(text, c.text) << "flag " << c.flag;
    }
    std::u16string text;
    EXPECT_EQ(FormatMessage(publisher + 100, &full, kFormatEvent, &text), 6u);
    EXPECT_EQ(FormatMessage(publisher, nullptr, kFormatEvent, &text), 87u);

    SystemValues values;
    ASSERT_EQ(RenderSystem(&full, &values), 0u);
    EXPECT_EQ(values.eventId, 4624);
    EXPECT_FALSE(values.processId.has_value());

    // A reset forgets registered publishers and open handles but keeps the built-in one.
    ResetForTesting();
    EXPECT_EQ(FormatMessage(publisher, &full, kFormatEvent, &text), 6u);
    EXPECT_EQ(OpenPublisher(u"Unknown-Provider", &publisher), kErrorEvtPublisherMetadataNotFound);
    EXPECT_EQ(OpenPublisher(u"Microsoft-Windows-Security-Auditing", &publisher), 0u);
}

TEST_F(EventChannelTest, RendersXmlInOrderEscapedAndWithoutAbsentValues) {
    Entry entry;
    entry.system.providerName = u"A&B <\"P'>";
    entry.system.providerGuid = Guid{0x54849625, 0x5478, 0x4994, {0xA5, 0xBA, 0x3E, 0x3B, 0x03, 0x28, 0xC3, 0x0D}};
    entry.system.eventId = 4624;
    entry.system.version = 2;
    entry.system.level = 0;
    entry.system.task = 12544;
    entry.system.opcode = 0;
    entry.system.keywords = 0x8020000000000000ULL;
    // 2024-02-29T12:34:56.1234567Z
    entry.system.timeCreated = 116444736000000000ULL + 1709210096ULL * 10000000ULL + 1234567ULL;
    entry.system.eventRecordId = 7;
    entry.system.relatedActivityId = Guid{0xABCDEF01, 0x2345, 0x6789, {0xab, 0xcd, 0xef, 0, 1, 2, 3, 4}};
    entry.system.processId = 12;
    entry.system.threadId = 34;
    entry.system.channel = u"Security";
    entry.system.computer = u"host<1>";
    entry.system.userSid = std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    entry.eventData = {{u"TargetUserName", u"a&b<c>\"d'e"}, {u"Tab\t", u"x\ty\x01z"}, {u"Empty", u""}};
    EXPECT_EQ(RenderXml(entry),
              u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
              u"<Provider Name='A&amp;B &lt;&quot;P&apos;&gt;' Guid='{54849625-5478-4994-A5BA-3E3B0328C30D}'/>"
              u"<EventID>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task>"
              u"<Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
              u"<TimeCreated SystemTime='2024-02-29T12:34:56.1234567Z'/><EventRecordID>7</EventRecordID>"
              u"<Correlation RelatedActivityID='{ABCDEF01-2345-6789-ABCD-EF0001020304}'/>"
              u"<Execution ProcessID='12' ThreadID='34'/><Channel>Security</Channel>"
              u"<Computer>host&lt;1&gt;</Computer><Security UserID='S-1-5-18'/></System><EventData>"
              u"<Data Name='TargetUserName'>a&amp;b&lt;c&gt;&quot;d&apos;e</Data>"
              u"<Data Name='Tab&#9;'>x\ty\uFFFDz</Data><Data Name='Empty'></Data></EventData></Event>");

    Entry sparse;
    sparse.system.timeCreated = 0;  // the FILETIME epoch
    sparse.system.threadId = 5;
    sparse.system.userSid = std::vector<uint8_t>{1, 2, 0};  // malformed: left out
    EXPECT_EQ(RenderXml(sparse),
              u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
              u"<TimeCreated SystemTime='1601-01-01T00:00:00.0000000Z'/><Execution ThreadID='5'/>"
              u"</System><EventData></EventData></Event>");
}

TEST_F(EventChannelTest, SidsRoundTripAndMalformedOnesAreRefused) {
    struct Case {
        std::u16string text;
        std::vector<uint8_t> binary;
    };
    const Case good[] = {
        {u"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
        {u"S-1-0-0", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {u"S-1-22-1-1000", {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0}},
        {u"S-1-5-21-4294967295", {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {u"S-1-0x123456789ABC", {1, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
        {u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
         {1, 15, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0,
          7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 14, 0, 0, 0,
          15, 0, 0, 0}},
    };
    for (const Case& c : good) {
        std::vector<uint8_t> binary;
        ASSERT_TRUE(SidFromString(c.text, &binary));
        EXPECT_EQ(binary, c.binary);
        std::u16string text;
        ASSERT_TRUE(SidToString(c.binary, &text));
        EXPECT_EQ(text, c.text);
    }

    const std::u16string badTexts[] = {
        u"", u"S-1-", u"S-2-5-18", u"X-1-5-18", u"S-1-5-", u"S-1--5", u"S-1-5-18a", u"S-1-5-4294967296",
        u"S-1-281474976710656", u"S-1-0x1000000000000", u"S-1-0x", u"S-1-+5", u"S-1-5-18 ",
        u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", u"S-1-5-99999999999999999999999",
    };
    for (const auto& text : badTexts) {
        std::vector<uint8_t> binary;
        EXPECT_FALSE(SidFromString(text, &binary)) << std::string(text.begin(), text.end());
    }
    const std::vector<uint8_t> badBinaries[] = {
        {},
        {1, 1, 0, 0, 0, 0, 0, 5},                       // sub-authority missing
        {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},          // revision
        {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0},       // trailing byte
        {1, 16, 0, 0, 0, 0, 0, 5},                      // too many sub-authorities
    };
    for (const auto& binary : badBinaries) {
        std::u16string text;
        EXPECT_FALSE(SidToString(binary, &text));
    }
}

}  // namespace
}  // namespace gardelin::Platform::EventChannel
