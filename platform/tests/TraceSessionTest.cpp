#include "platform/TraceSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/Wait.h"
#include "platform/Clock.h"
#include "platform/LastError.h"

namespace gardelin::Platform::Trace {
namespace {

constexpr Guid kProvider{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kOther{0x99999999, 0x1, 0x2, {0, 0, 0, 0, 0, 0, 0, 9}};
const std::u16string kName = u"TraceSessionTestLogger";

SessionProperties RealTime() {
    SessionProperties p;
    p.bufferSizeKb = 32;
    p.clientContext = kClientContextSystemTime;
    p.wnodeFlags = kWnodeFlagTracedGuid;
    p.logFileMode = kRealTimeMode;
    return p;
}

// What a consumer's callback saw, copied out of the record (whose data lives only during
// the call).
struct Seen {
    EventHeader header;
    std::vector<uint8_t> data;
    void* context = nullptr;
};

struct Collector {
    std::mutex lock;
    std::vector<Seen> seen;
    ConsumerHandle closeAfter = kInvalidConsumer;  // closes this consumer on the second record
    size_t Count() {
        std::lock_guard guard(lock);
        return seen.size();
    }
};

void Collect(const EventRecord* record) {
    auto* collector = static_cast<Collector*>(record->userContext);
    size_t count = 0;
    {
        std::lock_guard guard(collector->lock);
        collector->seen.push_back(
            {record->header, std::vector<uint8_t>(record->userData, record->userData + record->userDataLength),
             record->userContext});
        count = collector->seen.size();
    }
    // The callback runs with no lock of the layer held: it may close its own consumer.
    if (count == 2 && collector->closeAfter != kInvalidConsumer) (void)CloseTrace(collector->closeAfter);
}

class TraceSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ResetForTesting(); }
    void TearDown() override {
        ResetForTesting();
        SetWallClock(nullptr);
    }

    SessionHandle Start() {
        SessionHandle handle = 0;
        EXPECT_EQ(StartTrace(kName, RealTime(), &handle), 0u);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    ConsumerHandle Open(Collector* collector) {
        TraceLogFile file;
        file.loggerName = kName;
        file.processTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord | kProcessTraceModeRawTimestamp;
        file.callback = Collect;
        file.context = collector;
        return OpenTrace(file);
    }

    static size_t Write(uint16_t id, std::vector<uint8_t> data = {}, uint8_t level = 0, uint64_t keyword = 0) {
        EventDescriptor d;
        d.id = id;
        d.level = level;
        d.keyword = keyword;
        return WriteEvent(kProvider, d, 1234, 5678, data);
    }
};

TEST_F(TraceSessionTest, SessionLifecycle) {
    SessionHandle bad = 7;
    SessionProperties notRealTime = RealTime();
    notRealTime.logFileMode = 0;
    EXPECT_EQ(StartTrace(u"", RealTime(), &bad), 87u);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(StartTrace(kName, notRealTime, &bad), 87u);
    EXPECT_EQ(StartTrace(kName, RealTime(), nullptr), 87u);

    const SessionHandle first = Start();
    SessionHandle again = 99;
    EXPECT_EQ(StartTrace(kName, RealTime(), &again), 183u);
    EXPECT_EQ(again, 0u);
    // Names are case-sensitive.
    SessionHandle other = 0;
    EXPECT_EQ(StartTrace(u"tracesessiontestlogger", RealTime(), &other), 0u);
    EXPECT_NE(other, first);

    SessionProperties queried;
    EXPECT_EQ(ControlTrace(first, u"", Control::Query, &queried), 0u);
    EXPECT_EQ(queried.bufferSizeKb, 32u);
    EXPECT_EQ(queried.logFileMode, kRealTimeMode);
    EXPECT_EQ(ControlTrace(0, kName, Control::Query, nullptr), 0u);

    EXPECT_EQ(ControlTrace(0, kName, Control::Stop, nullptr), 0u);
    EXPECT_EQ(ControlTrace(0, kName, Control::Query, nullptr), kErrorWmiInstanceNotFound);
    EXPECT_EQ(ControlTrace(first, u"", Control::Stop, nullptr), kErrorWmiInstanceNotFound);
    EXPECT_EQ(EnableTraceEx(kProvider, first, {}), 6u);
    EXPECT_EQ(EnableTraceEx(kProvider, 0, {}), 6u);
    // A session handle is no consumer handle.
    EXPECT_EQ(CloseTrace(other), 6u);
    EXPECT_EQ(ProcessTrace(other), 6u);

    // The name is free again once stopped; the new session has a new handle.
    const SessionHandle second = Start();
    EXPECT_NE(second, first);
    EXPECT_EQ(ControlTrace(first, u"", Control::Query, nullptr), kErrorWmiInstanceNotFound);
}

TEST_F(TraceSessionTest, OpenTraceRefusals) {
    Collector collector;
    TraceLogFile file;
    file.loggerName = kName;
    file.processTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
    file.callback = Collect;
    EXPECT_EQ(OpenTrace(file), kInvalidConsumer);
    EXPECT_EQ(GetLastError(), kErrorWmiInstanceNotFound);
    Start();
    TraceLogFile noCallback = file;
    noCallback.callback = nullptr;
    TraceLogFile notRealTime = file;
    notRealTime.processTraceMode = kProcessTraceModeEventRecord;
    for (const auto& bad : {noCallback, notRealTime}) {
        EXPECT_EQ(OpenTrace(bad), kInvalidConsumer);
        EXPECT_EQ(GetLastError(), 87u);
    }
    EXPECT_NE(OpenTrace(file), kInvalidConsumer);
}

TEST_F(TraceSessionTest, DeliversHeaderFirstThenRecordsInOrderAndDrainsOnStop) {
    SetWallClock([]() -> int64_t { return 1'000'000'000LL; });  // 1970-01-01T00:00:01Z
    const SessionHandle session = Start();
    ASSERT_EQ(EnableTraceEx(kProvider, session, {}), 0u);
    EXPECT_EQ(Write(1, {0xAA}), 0u) << "no consumer yet: nothing kept";

    Collector collector;
    const ConsumerHandle consumer = Open(&collector);
    ASSERT_NE(consumer, kInvalidConsumer);
    EXPECT_EQ(Write(2, {1, 2, 3}), 1u);
    EXPECT_EQ(Write(3), 1u);
    EXPECT_EQ(WriteEvent(kOther, {}, 1, 1, {}), 0u) << "provider not enabled";

    std::atomic<uint32_t> result{99};
    std::thread reader([&] { result = ProcessTrace(consumer).Value(); });
    ASSERT_TRUE(testing::Eventually([&] { return collector.Count() == 3; }));
    EXPECT_EQ(ProcessTrace(consumer), 170u) << "a second reader of one consumer";
    // Written while the reader waits: it wakes for it.
    EXPECT_EQ(Write(4, {9}), 1u);
    ASSERT_TRUE(testing::Eventually([&] { return collector.Count() == 4; }));
    EXPECT_EQ(result.load(), 99u);
    EXPECT_EQ(ControlTrace(session, u"", Control::Stop, nullptr), 0u);
    reader.join();
    EXPECT_EQ(result.load(), 0u);

    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.seen.size(), 4u);
    const Seen& header = collector.seen[0];
    EXPECT_EQ(header.header.providerId, kEventTraceGuid);
    EXPECT_TRUE(header.data.empty());
    EXPECT_EQ(header.context, &collector);
    const uint16_t ids[] = {2, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        const Seen& s = collector.seen[i + 1];
        EXPECT_EQ(s.header.providerId, kProvider);
        EXPECT_EQ(s.header.descriptor.id, ids[i]);
        EXPECT_EQ(s.header.processId, 1234u);
        EXPECT_EQ(s.header.threadId, 5678u);
        EXPECT_EQ(s.header.flags, kHeaderFlag64BitHeader);
        EXPECT_EQ(s.header.timeStamp, 116444736000000000LL + 10'000'000LL);
        EXPECT_EQ(s.context, &collector);
    }
    EXPECT_EQ(collector.seen[1].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(collector.seen[2].data.empty());
    EXPECT_EQ(CloseTrace(consumer), 0u);
    EXPECT_EQ(CloseTrace(consumer), 6u);
}

TEST_F(TraceSessionTest, RecordsQueuedBeforeStopAreHandedOverOnALaterProcessTrace) {
    const SessionHandle session = Start();
    EXPECT_EQ(EnableTraceEx(kProvider, session, {}), 0u);
    Collector collector;
    const ConsumerHandle consumer = Open(&collector);
    Write(1);
    Write(2);
    EXPECT_EQ(ControlTrace(session, u"", Control::Stop, nullptr), 0u);
    EXPECT_EQ(Write(3), 0u) << "a stopped session takes nothing";
    EXPECT_EQ(ProcessTrace(consumer), 0u);
    ASSERT_EQ(collector.Count(), 3u);
    EXPECT_EQ(collector.seen[2].header.descriptor.id, 2);
}

TEST_F(TraceSessionTest, CloseEndsProcessTraceFromAnotherThreadOrTheCallback) {
    const SessionHandle session = Start();
    EXPECT_EQ(EnableTraceEx(kProvider, session, {}), 0u);

    // From the callback itself, after the second record: the third is never handed over.
    Collector inCallback;
    const ConsumerHandle first = Open(&inCallback);
    inCallback.closeAfter = first;
    Write(1);
    Write(2);
    EXPECT_EQ(ProcessTrace(first), 0u);
    EXPECT_EQ(inCallback.Count(), 2u);
    EXPECT_EQ(ProcessTrace(first), 6u);

    // From another thread while the reader waits.
    Collector waiting;
    const ConsumerHandle second = Open(&waiting);
    std::atomic<uint32_t> result{99};
    std::thread reader([&] { result = ProcessTrace(second).Value(); });
    ASSERT_TRUE(testing::Eventually([&] { return waiting.Count() == 1; }));
    EXPECT_EQ(CloseTrace(second), 0u);
    reader.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(Write(3), 0u) << "no consumer left";
}

TEST_F(TraceSessionTest, LevelAndKeywordMatching) {
    struct Case {
        uint8_t enabledLevel;
        uint64_t any;
        uint64_t all;
        uint8_t eventLevel;
        uint64_t keyword;
        bool delivered;
    } cases[] = {
        {0, 0, 0, 5, 0xFF, true},        // level 0 takes every level
        {3, 0, 0, 3, 0, true},           // equal level
        {3, 0, 0, 4, 0, false},          // more verbose than enabled
        {3, 0, 0, 0, 0, true},           // an event of level 0 always passes
        {5, 0x0F, 0, 1, 0x10, false},    // no shared bit with the any-mask
        {5, 0x0F, 0, 1, 0x11, true},     // one shared bit
        {5, 0x0F, 0, 1, 0, false},       // keyword 0 shares no bit
        {5, 0, 0x3, 1, 0x1, false},      // not every all-mask bit
        {5, 0, 0x3, 1, 0x7, true},       // every all-mask bit
        {5, 0x4, 0x3, 1, 0x3, false},    // all bits but none of any
        {5, 0x4, 0x3, 1, 0x7, true},
    };
    for (const auto& c : cases) {
        ResetForTesting();
        const SessionHandle session = Start();
        EnableParameters p;
        p.level = c.enabledLevel;
        p.matchAnyKeyword = c.any;
        p.matchAllKeyword = c.all;
        ASSERT_EQ(EnableTraceEx(kProvider, session, p), 0u);
        Collector collector;
        Open(&collector);
        EXPECT_EQ(Write(1, {}, c.eventLevel, c.keyword), c.delivered ? 1u : 0u)
            << int(c.enabledLevel) << " " << c.any << " " << c.all << " " << int(c.eventLevel) << " " << c.keyword;
    }

    // Enabling again replaces the earlier settings; disabling stops delivery.
    ResetForTesting();
    const SessionHandle session = Start();
    Collector collector;
    Open(&collector);
    EnableParameters strict;
    strict.level = 1;
    EXPECT_EQ(EnableTraceEx(kProvider, session, strict), 0u);
    EXPECT_EQ(Write(1, {}, 4), 0u);
    EnableParameters loose;
    loose.level = 5;
    EXPECT_EQ(EnableTraceEx(kProvider, session, loose), 0u);
    EXPECT_EQ(Write(1, {}, 4), 1u);
    EnableParameters off;
    off.isEnabled = false;
    EXPECT_EQ(EnableTraceEx(kProvider, session, off), 0u);
    EXPECT_EQ(Write(1, {}, 4), 0u);

    // Two sessions with the provider enabled each get a copy.
    EXPECT_EQ(EnableTraceEx(kProvider, session, loose), 0u);
    SessionHandle second = 0;
    ASSERT_EQ(StartTrace(u"SecondLogger", RealTime(), &second), 0u);
    EXPECT_EQ(EnableTraceEx(kProvider, second, loose), 0u);
    TraceLogFile file;
    file.loggerName = u"SecondLogger";
    file.processTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
    file.callback = Collect;
    Collector other;
    file.context = &other;
    ASSERT_NE(OpenTrace(file), kInvalidConsumer);
    EXPECT_EQ(Write(1), 2u);
}

TEST_F(TraceSessionTest, PayloadLimits) {
    const SessionHandle session = Start();
    EXPECT_EQ(EnableTraceEx(kProvider, session, {}), 0u);
    Collector collector;
    const ConsumerHandle consumer = Open(&collector);
    EXPECT_EQ(Write(1, std::vector<uint8_t>(kMaxUserData + 1, 7)), 0u);
    EXPECT_EQ(Write(2, std::vector<uint8_t>(kMaxUserData, 7)), 1u);
    EXPECT_EQ(ControlTrace(session, u"", Control::Stop, nullptr), 0u);
    EXPECT_EQ(ProcessTrace(consumer), 0u);
    ASSERT_EQ(collector.Count(), 2u);
    EXPECT_EQ(collector.seen[1].data.size(), kMaxUserData);
}

TEST_F(TraceSessionTest, FullQueueDropsAndCountsPerSession) {
    const SessionHandle session = Start();
    EXPECT_EQ(EnableTraceEx(kProvider, session, {}), 0u);
    Collector collector;
    const ConsumerHandle consumer = Open(&collector);
    for (size_t i = 0; i < kMaxQueuedRecords; ++i) ASSERT_EQ(Write(static_cast<uint16_t>(i), {1}), 1u);
    EXPECT_EQ(LostEvents(session), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Write(60000, {2}), 0u);
    EXPECT_EQ(LostEvents(session), 3u);
    EXPECT_EQ(LostEvents(424242), 0u);
    EXPECT_EQ(ControlTrace(session, u"", Control::Stop, nullptr), 0u);
    EXPECT_EQ(ProcessTrace(consumer), 0u);
    ASSERT_EQ(collector.Count(), kMaxQueuedRecords + 1);
    EXPECT_EQ(collector.seen.back().header.descriptor.id, kMaxQueuedRecords - 1);
}

TEST_F(TraceSessionTest, GetEventInformationBySchema) {
    ProviderManifest manifest;
    manifest.guid = kProvider;
    manifest.name = u"Test-Provider";
    EventSchema v0;
    v0.id = 5;
    v0.version = 0;
    v0.taskName = u"Task0";
    v0.opcodeName = u"Start";
    v0.message = u"%1 did %2";
    v0.properties = {{u"Who", 0, kInUnicodeString, kOutNull, 1, 0}, {u"What", 0, kInUInt32, kOutHexInt32, 1, 0}};
    EventSchema v1 = v0;
    v1.version = 1;
    v1.taskName = u"Task1";
    manifest.events = {v0, v1};
    ProviderManifest unnamed = manifest;
    unnamed.name.clear();
    EXPECT_EQ(RegisterProvider(unnamed), 87u);
    ASSERT_EQ(RegisterProvider(manifest), 0u);

    struct Case {
        Guid provider;
        uint16_t id;
        uint8_t version;
        uint32_t result;
        const char16_t* task;
    } cases[] = {
        {kProvider, 5, 1, 0, u"Task1"},
        {kProvider, 5, 0, 0, u"Task0"},
        {kProvider, 5, 9, 0, u"Task0"},  // no exact version: the first schema of the id
        {kProvider, 6, 0, 1168, nullptr},
        {kOther, 5, 0, 1168, nullptr},
        {kEventTraceGuid, 0, 0, 1168, nullptr},
    };
    for (const auto& c : cases) {
        EventRecord record;
        record.header.providerId = c.provider;
        record.header.descriptor.id = c.id;
        record.header.descriptor.version = c.version;
        TraceEventInfo info;
        ASSERT_EQ(GetEventInformation(record, &info), c.result) << c.id << "/" << int(c.version);
        if (c.result != 0) continue;
        EXPECT_EQ(info.providerGuid, kProvider);
        EXPECT_EQ(info.providerName, u"Test-Provider");
        EXPECT_EQ(info.taskName, c.task);
        EXPECT_EQ(info.opcodeName, u"Start");
        EXPECT_EQ(info.eventMessage, u"%1 did %2");
        ASSERT_EQ(info.properties.size(), 2u);
        EXPECT_EQ(info.properties[1].name, u"What");
        EXPECT_EQ(info.properties[1].outType, kOutHexInt32);
    }
    EventRecord record;
    record.header.providerId = kProvider;
    record.header.descriptor.id = 5;
    EXPECT_EQ(GetEventInformation(record, nullptr), 87u);
    UnregisterProvider(kProvider);
    TraceEventInfo info;
    EXPECT_EQ(GetEventInformation(record, &info), 1168u);
}

std::vector<uint8_t> Utf16(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

template <typename T>
std::vector<uint8_t> Raw(T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

std::vector<uint8_t> Le64(uint64_t value) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}

TEST(TraceFormatProperty, Table) {
    const std::vector<uint8_t> guid = {0x00, 0xD9, 0xFD, 0x68, 0x3E, 0x4A, 0xD1, 0x11,
                                       0x84, 0xF4, 0x00, 0x00, 0xF8, 0x04, 0x64, 0xE3};
    // S-1-5-21-1-2-3-1001
    const std::vector<uint8_t> sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                                      3, 0, 0, 0, 0xE9, 3, 0, 0};
    std::vector<uint8_t> bigAuthority = {1, 1, 0, 1, 0, 0, 0, 0, 7, 0, 0, 0};
    std::vector<uint8_t> systemTime;
    for (uint16_t f : {2024, 2, 4, 29, 12, 34, 56, 789}) {
        systemTime.push_back(static_cast<uint8_t>(f));
        systemTime.push_back(static_cast<uint8_t>(f >> 8));
    }
    std::vector<uint8_t> ipv6(16, 0);
    ipv6[0] = 0x20;
    ipv6[1] = 0x01;
    ipv6[2] = 0x0d;
    ipv6[3] = 0xb8;
    ipv6[15] = 1;
    std::vector<uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
    std::vector<uint8_t> withTail = Utf16(u"ab");
    withTail.insert(withTail.end(), {0, 0, 'x', 0});

    struct Case {
        const char* what;
        uint16_t in;
        uint16_t out;
        uint16_t length;
        uint32_t pointerSize;
        std::vector<uint8_t> data;
        uint32_t result;
        std::u16string text;
        size_t consumed;
    } cases[] = {
        {"int8", kInInt8, 0, 0, 8, {0xFF}, 0, u"-1", 1},
        {"uint8", kInUInt8, 0, 0, 8, {0xFF, 9}, 0, u"255", 1},
        {"int16", kInInt16, 0, 0, 8, {0xFE, 0xFF}, 0, u"-2", 2},
        {"uint16", kInUInt16, 0, 0, 8, {0x34, 0x12}, 0, u"4660", 2},
        {"int32", kInInt32, 0, 0, 8, {0xFF, 0xFF, 0xFF, 0xFF}, 0, u"-1", 4},
        {"uint32", kInUInt32, 0, 0, 8, {0x78, 0x56, 0x34, 0x12}, 0, u"305419896", 4},
        {"int64", kInInt64, 0, 0, 8, Le64(~0ull), 0, u"-1", 8},
        {"uint64", kInUInt64, 0, 0, 8, Le64(~0ull), 0, u"18446744073709551615", 8},
        {"float", kInFloat, 0, 0, 8, Raw(1.5f), 0, u"1.5", 4},
        {"double shortest", kInDouble, 0, 0, 8, Raw(0.1), 0, u"0.1", 8},
        {"bool true", kInBoolean, 0, 0, 8, {0, 0, 0, 2}, 0, u"true", 4},
        {"bool false", kInBoolean, 0, 0, 8, {0, 0, 0, 0}, 0, u"false", 4},
        {"binary", kInBinary, 0, 3, 8, {0xAB, 0x01, 0xFF, 0x00}, 0, u"0xAB01FF", 3},
        {"guid", kInGuid, 0, 0, 8, guid, 0, u"{68FDD900-4A3E-11D1-84F4-0000F80464E3}", 16},
        {"pointer 4", kInPointer, 0, 0, 4, {0xEF, 0xBE, 0xAD, 0xDE, 1, 1, 1, 1}, 0, u"0xDEADBEEF", 4},
        {"pointer 8", kInPointer, 0, 0, 8, Le64(0x1234ABCDull << 8), 0, u"0x1234ABCD00", 8},
        {"filetime epoch", kInFileTime, 0, 0, 8, Le64(0), 0, u"1601-01-01T00:00:00.0000000Z", 8},
        {"filetime 1970", kInFileTime, 0, 0, 8, Le64(116444736000000001ull), 0, u"1970-01-01T00:00:00.0000001Z", 8},
        {"filetime leap day", kInFileTime, 0, 0, 8, Le64(133536836967890000ull), 0, u"2024-02-29T12:34:56.7890000Z",
         8},
        {"systemtime", kInSystemTime, 0, 0, 8, systemTime, 0, u"2024-02-29T12:34:56.7890000Z", 16},
        {"sid", kInSid, 0, 0, 8, sid, 0, u"S-1-5-21-1-2-3-1001", 28},
        {"sid big authority", kInSid, 0, 0, 8, bigAuthority, 0, u"S-1-0x000100000000-7", 12},
        {"hexint32", kInHexInt32, 0, 0, 8, {0x0A, 0, 0, 0}, 0, u"0xA", 4},
        {"hexint64", kInHexInt64, 0, 0, 8, Le64(0xFEDCBA9876543210ull), 0, u"0xFEDCBA9876543210", 8},
        {"uint32 as hex", kInUInt32, kOutHexInt32, 0, 8, {0x78, 0x56, 0x34, 0x12}, 0, u"0x12345678", 4},
        {"int8 as hex", kInInt8, kOutHexInt8, 0, 8, {0xFF}, 0, u"0xFF", 1},
        {"uint64 as hex", kInUInt64, kOutHexInt64, 0, 8, Le64(0xabcull), 0, u"0xABC", 8},
        {"port", kInUInt16, kOutPort, 0, 8, {0x01, 0xBB}, 0, u"443", 2},
        {"ipv4", kInUInt32, kOutIpv4, 0, 8, {127, 0, 0, 1}, 0, u"127.0.0.1", 4},
        {"ipv6", kInBinary, kOutIpv6, 16, 8, ipv6, 0, u"2001:db8::1", 16},
        {"ipv6 zero", kInBinary, kOutIpv6, 16, 8, std::vector<uint8_t>(16, 0), 0, u"::", 16},
        {"ipv6 mapped", kInBinary, kOutIpv6, 16, 8, mapped, 0, u"::ffff:1.2.3.4", 16},
        {"unknown out type keeps the input's text", kInUInt32, 1, 0, 8, {7, 0, 0, 0}, 0, u"7", 4},
        {"utf16 to its NUL", kInUnicodeString, 0, 0, 8, withTail, 0, u"ab", 6},
        {"utf16 empty", kInUnicodeString, 0, 0, 8, {0, 0, 'a', 0}, 0, u"", 2},
        {"utf16 fixed", kInUnicodeString, 0, 3, 8, Utf16(u"abcd"), 0, u"abc", 6},
        {"utf16 fixed padded", kInUnicodeString, 0, 3, 8, Utf16(std::u16string(u"a\0\0", 3)), 0, u"a", 6},
        {"ansi utf8", kInAnsiString, 0, 0, 8, {'h', 0xC3, 0xA9, 0, 'z'}, 0, u"h\u00e9", 4},
        {"ansi invalid byte", kInAnsiString, 0, 0, 8, {0xFF, 'a', 0}, 0, u"\uFFFDa", 3},
        {"ansi fixed", kInAnsiString, 0, 2, 8, {'a', 'b', 'c'}, 0, u"ab", 2},
        // Values that do not fit in the bytes left.
        {"utf16 without NUL", kInUnicodeString, 0, 0, 8, Utf16(u"ab"), 122, u"", 0},
        {"utf16 NUL cut in half", kInUnicodeString, 0, 0, 8, {'a', 0, 0}, 122, u"", 0},
        {"utf16 fixed too long", kInUnicodeString, 0, 3, 8, Utf16(u"ab"), 122, u"", 0},
        {"ansi without NUL", kInAnsiString, 0, 0, 8, {'a', 'b'}, 122, u"", 0},
        {"uint32 short", kInUInt32, 0, 0, 8, {1, 2, 3}, 122, u"", 0},
        {"double empty", kInDouble, 0, 0, 8, {}, 122, u"", 0},
        {"guid short", kInGuid, 0, 0, 8, std::vector<uint8_t>(15, 0), 122, u"", 0},
        {"pointer 8 short", kInPointer, 0, 0, 8, {1, 2, 3, 4}, 122, u"", 0},
        {"binary short", kInBinary, 0, 4, 8, {1, 2, 3}, 122, u"", 0},
        {"systemtime short", kInSystemTime, 0, 0, 8, std::vector<uint8_t>(15, 0), 122, u"", 0},
        {"sid header short", kInSid, 0, 0, 8, {1, 0, 0, 0, 0, 0, 5}, 122, u"", 0},
        {"sid subs short", kInSid, 0, 0, 8, std::vector<uint8_t>(sid.begin(), sid.end() - 1), 122, u"", 0},
        // Types this layer does not read and combinations that do not go together.
        {"null type", kInNull, 0, 0, 8, {0}, 87, u"", 0},
        {"unknown type", 22, 0, 0, 8, {0, 0, 0, 0}, 87, u"", 0},
        {"ipv4 on a string", kInUnicodeString, kOutIpv4, 0, 8, {0, 0}, 87, u"", 0},
        {"ipv4 on uint16", kInUInt16, kOutIpv4, 0, 8, {0, 0}, 87, u"", 0},
        {"port on int32", kInInt32, kOutPort, 0, 8, {0, 0, 0, 0}, 87, u"", 0},
        {"ipv6 of 4 bytes", kInBinary, kOutIpv6, 4, 8, {0, 0, 0, 0}, 87, u"", 0},
        {"hex on boolean", kInBoolean, kOutHexInt32, 0, 8, {0, 0, 0, 0}, 87, u"", 0},
        {"hex on a guid", kInGuid, kOutHexInt64, 0, 8, guid, 87, u"", 0},
        {"sid revision 2", kInSid, 0, 0, 8, {2, 0, 0, 0, 0, 0, 0, 5}, 87, u"", 0},
        {"sid 16 subs", kInSid, 0, 0, 8, std::vector<uint8_t>{1, 16, 0, 0, 0, 0, 0, 5}, 87, u"", 0},
        {"pointer size 5", kInPointer, 0, 0, 5, {0, 0, 0, 0, 0}, 87, u"", 0},
    };
    for (const auto& c : cases) {
        // The payload sits in a buffer of exactly its size, so that ASan sees any read past it.
        auto* buffer = c.data.empty() ? nullptr : new uint8_t[c.data.size()];
        if (buffer) std::memcpy(buffer, c.data.data(), c.data.size());
        std::u16string text = u"unchanged";
        size_t consumed = 777;
        const ErrorCode result =
            FormatProperty(c.in, c.out, c.length, c.pointerSize, buffer, c.data.size(), &text, &consumed);
        delete[] buffer;
        EXPECT_EQ(result, c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(text, c.text) << c.what;
            EXPECT_EQ(consumed, c.consumed) << c.what;
        } else {
            EXPECT_EQ(text, u"unchanged") << c.what;
        }
    }
    std::u16string text;
    size_t consumed = 0;
    const uint8_t byte = 0;
    EXPECT_EQ(FormatProperty(kInUInt8, 0, 0, 8, &byte, 1, nullptr, &consumed), 87u);
    EXPECT_EQ(FormatProperty(kInUInt8, 0, 0, 8, &byte, 1, &text, nullptr), 87u);
    EXPECT_EQ(FormatProperty(kInUInt8, 0, 0, 8, nullptr, 1, &text, &consumed), 87u);
}

}  // namespace
}  // namespace gardelin::Platform::Trace
