// The shortcuts of document rendering: the group cache of one render, the direct string
// writers and the per-thread header groups must give exactly the documents of the plain
// paths (Map::SetUnicode of a Unicode, a resolve per property, the header writers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datamodel/DocumentContext.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/EventDocument.h"
#include "datamodel/EventRecordTables.h"
#include "datamodel/KordexFields.h"
#include "datamodel/Map.h"
#include "datamodel/tests/DocumentTestSupport.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

std::string JsonOf(const Map& map) {
    std::string text;
    EXPECT_EQ(map.ToJson(&text), Status::Success);
    return text;
}

std::string MsgpackOf(const Map& map) {
    std::string bytes;
    EXPECT_EQ(map.ToMsgpack(&bytes), Status::Success);
    return bytes;
}

// ---- The group cache relies on no path naming a group as its leaf --------------------------

#define GARDELIN_TEST_PATH(C, mark, Name, Type, Access, Rule, Path) Path,

// The segments of a path without their "[]" marks: the keys the document holds.
std::vector<std::string> Keys(std::string_view path) {
    std::vector<std::string> keys;
    while (true) {
        const size_t dot = path.find('.');
        std::string_view segment = path.substr(0, dot);
        if (segment.size() > 2 && segment.substr(segment.size() - 2) == "[]") segment.remove_suffix(2);
        keys.emplace_back(segment);
        if (dot == std::string_view::npos) return keys;
        path.remove_prefix(dot + 1);
    }
}

// A leaf written where another property's group lives would replace the group while the
// cache still held a view of it.
void ExpectNoLeafIsAGroup(const char* name, const std::vector<std::string>& own) {
    std::vector<std::string> paths = {GARDELIN_EVENT_BASE_TABLE(GARDELIN_TEST_PATH)};
    paths.insert(paths.end(), own.begin(), own.end());
    for (const std::string& leaf : paths) {
        if (leaf.empty()) continue;
        const std::vector<std::string> leafKeys = Keys(leaf);
        for (const std::string& other : paths) {
            if (other.empty()) continue;
            const std::vector<std::string> keys = Keys(other);
            if (keys.size() <= leafKeys.size()) continue;
            EXPECT_FALSE(std::equal(leafKeys.begin(), leafKeys.end(), keys.begin()))
                << name << ": \"" << leaf << "\" is a group of \"" << other << "\"";
        }
    }
}

TEST(RenderCacheTest, NoRecordTableWritesALeafWhereAGroupIs) {
    ExpectNoLeafIsAGroup("ProcessEvent", {GARDELIN_PROCESS_EVENT_TABLE(GARDELIN_TEST_PATH)});
    ExpectNoLeafIsAGroup("ImageLoadEvent", {GARDELIN_IMAGE_LOAD_EVENT_TABLE(GARDELIN_TEST_PATH)});
    ExpectNoLeafIsAGroup("FileEvent", {GARDELIN_FILE_EVENT_TABLE(GARDELIN_TEST_PATH)});
    ExpectNoLeafIsAGroup("RegistryEvent", {GARDELIN_REGISTRY_EVENT_TABLE(GARDELIN_TEST_PATH)});
    ExpectNoLeafIsAGroup("NetworkEvent", {GARDELIN_NETWORK_EVENT_TABLE(GARDELIN_TEST_PATH)});
    ExpectNoLeafIsAGroup("DnsEvent", {GARDELIN_DNS_EVENT_TABLE(GARDELIN_TEST_PATH)});
    ExpectNoLeafIsAGroup("SecurityEvent", {GARDELIN_SECURITY_EVENT_TABLE(GARDELIN_TEST_PATH)});
}

#undef GARDELIN_TEST_PATH

// The cache against a fresh resolve per property: nested groups, one-element arrays of
// objects, more groups than the cache keeps, and a key on the way that holds a string.
TEST(RenderCacheTest, CachedGroupsGiveTheDocumentOfAResolvePerProperty) {
    std::vector<std::string> paths = {"a.x", "b.c[].y", "a.b.z", "b.c[].w", "top", "a.x2", "a.b.c.d"};
    for (int i = 0; i < 50; ++i) paths.push_back("many.g" + std::to_string(i) + ".v");
    paths.push_back("top.under");  // "top" holds a string: skipped by both
    paths.push_back("a.b.after");  // a cached group, reached after the cache filled up

    Map cached;
    Map plain;
    {
        EventRender::GroupCache groups(cached);
        for (size_t i = 0; i < paths.size(); ++i) {
            EventRender::Field<EventRender::Rule::Field>(groups, paths[i], true, static_cast<uint32_t>(i));
        }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        Map holder;
        Map* parent = nullptr;
        std::string_view key;
        if (EventRender::ResolveParent(plain, paths[i], &holder, &parent, &key)) {
            (void)EventRender::WriteValue(*parent, key, static_cast<uint32_t>(i));
        }
    }
    EXPECT_EQ(JsonOf(cached), JsonOf(plain));
    uint32_t value = 0;
    EXPECT_EQ(Map::GetU32ByPath(cached, "a.b.after", &value), Status::Success);
    EXPECT_EQ(value, paths.size() - 1);
    EXPECT_FALSE(cached.HasKey("top.under"));
}

// The renderers write in the order of their paths compared key by key, so that each key
// lands after those already in its group: that order must be the Map's order of the keys
// the document holds (not the order of the dotted texts), and rows of equal paths must keep
// their table order, where a later row overwrites an earlier one.
TEST(RenderCacheTest, WriteOrderIsTheKeyOrderOfTheDocument) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool less;
    };
    const Case cases[] = {
        {"a.z", "a-b", true},  // the group "a" orders before the key "a-b"
        {"a-b", "a.z", false},
        {"process.Ext.ancestry", "process.args", true},
        {"c[].y", "c.x", false},  // "[]" is no part of the key
        {"c.x", "c[].y", true},
        {"@timestamp", "agent.id", true},
        {"user.id", "user.name", true},
        {"k\xc3\xa9", "kz", false},  // unsigned bytes
        {"same.path", "same.path", false},
        {"a", "a.b", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventRender::PathLess(c.a, c.b), c.less) << c.a << " < " << c.b;
        const std::vector<std::string> keysA = Keys(c.a);
        const std::vector<std::string> keysB = Keys(c.b);
        EXPECT_EQ(std::lexicographical_compare(keysA.begin(), keysA.end(), keysB.begin(), keysB.end()),
                  c.less)
            << c.a << " < " << c.b;
    }

    struct Record {};
    static constexpr EventRender::Writer<Record> kWriters[] = {
        {"user.name", nullptr}, {"", nullptr},           {"event.kind", nullptr},
        {"user.name", nullptr}, {"@timestamp", nullptr}, {"event.category", nullptr}};
    static constexpr auto kOrder = EventRender::KeyOrder(kWriters);
    const std::vector<int> order(kOrder.rows, kOrder.rows + kOrder.count);
    EXPECT_EQ(order, (std::vector<int>{4, 5, 2, 0, 3}));
}

// ---- String writers --------------------------------------------------------------------------

TEST(RenderCacheTest, TextWritersGiveWhatSetUnicodeGives) {
    const std::vector<std::string> narrow = {
        "", "plain", std::string("cut\0here", 8), "caf\xc3\xa9", "bad \xff byte", std::string("\0", 1)};
    const std::vector<std::u16string> wide = {
        u"",       u"/opt/bench/bin/worker-1", std::u16string(u"cut\0here", 8), u"caf\u00e9",
        u"\u4e2d", u"\U0001F600",              std::u16string(1, u'\xD800'),   std::u16string(u"\0x", 2),
        u"\x7f\x01"};
    for (const std::string& text : narrow) {
        Map fast;
        Map plain;
        EventRender::WriteValue(fast, "k", text);
        (void)plain.SetUnicode("k", Unicode(text));
        EXPECT_EQ(JsonOf(fast), JsonOf(plain)) << "narrow text of " << text.size() << " bytes";
        EXPECT_EQ(MsgpackOf(fast), MsgpackOf(plain));
    }
    for (const std::u16string& text : wide) {
        Map fast;
        Map plain;
        EventRender::WriteValue(fast, "k", text);
        (void)plain.SetUnicode("k", Unicode(text));
        EXPECT_EQ(JsonOf(fast), JsonOf(plain)) << "wide text of " << text.size() << " units";
        EXPECT_EQ(MsgpackOf(fast), MsgpackOf(plain));
    }
    Map fast;
    Map plain;
    EventRender::AppendElements(fast, "list", wide);
    for (const std::u16string& text : wide) (void)plain.AppendUnicode("list", Unicode(text));
    EXPECT_EQ(JsonOf(fast), JsonOf(plain));
    EXPECT_EQ(MsgpackOf(fast), MsgpackOf(plain));
}

// ---- Timestamp text -------------------------------------------------------------------------

// The text the C library's calendar gives.
std::string LibraryTimestamp(const TimeSpec& time) {
    struct tm calendar {};
    const time_t seconds = static_cast<time_t>(time.seconds);
    if (gmtime_r(&seconds, &calendar) == nullptr) return "gmtime failed";
    char text[64];
    std::snprintf(text, sizeof text, "%u-%02u-%02uT%02u:%02u:%02u.%09llu", static_cast<unsigned>(calendar.tm_year + 1900),
                  static_cast<unsigned>(calendar.tm_mon + 1), static_cast<unsigned>(calendar.tm_mday),
                  static_cast<unsigned>(calendar.tm_hour), static_cast<unsigned>(calendar.tm_min),
                  static_cast<unsigned>(calendar.tm_sec), static_cast<unsigned long long>(time.nanoseconds));
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    out += out.back() == '.' ? "0Z" : "Z";
    return out;
}

TEST(RenderCacheTest, TimestampTextIsTheCalendarsOverTheWholeRange) {
    constexpr int64_t kLast = 32535215999LL;  // 3000-12-31T23:59:59Z
    std::vector<int64_t> seconds = {0, 1, 59, 86399, 86400, 68169599 /* 1972-02-29T23:59:59 */,
                                    951782400 /* 2000-02-29 */, 951868800, 4107542400 /* 2100-03-01 */,
                                    4107456000, 1609459199, kLast - 86400, kLast};
    for (int64_t s = 0; s <= kLast; s += 7919LL * 3607) seconds.push_back(s);
    for (const int64_t s : seconds) {
        for (const int32_t nanoseconds : {0, 1, 10, 123000000, 500000000, 999999999}) {
            const TimeSpec time{s, nanoseconds};
            ASSERT_EQ(KordexUtilities::FormatTimestamp(time), LibraryTimestamp(time)) << s << "." << nanoseconds;
        }
    }
    EXPECT_EQ(KordexUtilities::FormatTimestamp(TimeSpec{kLast + 1, 0}), "");
    EXPECT_EQ(KordexUtilities::FormatTimestamp(TimeSpec{-1, 0}), "");
}

// ---- Header groups ---------------------------------------------------------------------------

testing::DocumentHostValues HostValues(const std::string& hostName) {
    testing::DocumentHostValues host;
    host.agentId = "agent-1";
    host.corvaneAgentId = "corvane-1";
    host.hostId = "host-1";
    host.hostName = hostName;
    host.ipAddresses = {"10.0.0.5", "fe80::1"};
    host.macAddresses = {"00-11-22-33-44-55"};
    host.osVariant = "Debian";
    host.osVersion = "12";
    host.osFull = "Debian 12";
    host.osKernel = "6.1.0";
    host.osFamily = "debian";
    return host;
}

// The header of a document that already holds every header group (the writers extend
// them) must be the header copied into an empty document.
TEST(RenderCacheTest, CopiedHeaderGroupsEqualTheWrittenOnes) {
    testing::SetDocumentContextForTesting(HostValues("bench-host"));
    for (int32_t kind = DocumentKind::First; kind <= DocumentKind::Last; ++kind) {
        Map copied;
        DocumentContext::SetSequenceForTesting(7);
        ASSERT_EQ(Kordex::WriteHeader(copied, kind), Status::Success);
        Map written;
        for (const char* group : {"agent", "corvane", "kordex", "data_stream", "host"}) {
            Map empty;
            ASSERT_EQ(written.SetMap(group, empty), Status::Success);
        }
        DocumentContext::SetSequenceForTesting(7);
        ASSERT_EQ(Kordex::WriteHeader(written, kind), Status::Success);
        EXPECT_EQ(JsonOf(copied), JsonOf(written)) << "kind " << kind;
        EXPECT_EQ(MsgpackOf(copied), MsgpackOf(written)) << "kind " << kind;
    }
    DocumentContext::ResetForTesting();
}

// A copy is the document's own, and a change of the context reaches the next header on
// every thread.
TEST(RenderCacheTest, HeaderGroupsFollowTheContextAndAreNotShared) {
    testing::SetDocumentContextForTesting(HostValues("first-name"));
    Map first;
    ASSERT_EQ(Kordex::WriteHeader(first, DocumentKind::NetworkEvents), Status::Success);
    Map host;
    ASSERT_EQ(first.GetMap("host", &host), Status::Success);
    ASSERT_EQ(host.SetString("hostname", "changed in one document"), Status::Success);

    Map second;
    ASSERT_EQ(Kordex::WriteHeader(second, DocumentKind::NetworkEvents), Status::Success);
    std::string name;
    EXPECT_EQ(Map::GetStringByPath(second, "host.hostname", &name), Status::Success);
    EXPECT_EQ(name, "first-name");

    std::thread other([] {
        Map warm;
        (void)Kordex::WriteHeader(warm, DocumentKind::NetworkEvents);
        DocumentContext::SetHostName("second-name");
    });
    other.join();
    std::string otherName;
    std::thread reader([&otherName] {
        Map document;
        (void)Kordex::WriteHeader(document, DocumentKind::NetworkEvents);
        (void)Map::GetStringByPath(document, "host.name", &otherName);
    });
    reader.join();
    EXPECT_EQ(otherName, "second-name");

    Map third;
    ASSERT_EQ(Kordex::WriteHeader(third, DocumentKind::NetworkEvents), Status::Success);
    EXPECT_EQ(Map::GetStringByPath(third, "host.name", &name), Status::Success);
    EXPECT_EQ(name, "second-name");

    DocumentContext::SetDataStreams({{DocumentKind::NetworkEvents, "logs"}},
                                    {{DocumentKind::NetworkEvents, "other.dataset"}},
                                    {{DocumentKind::NetworkEvents, "ns"}});
    Map fourth;
    ASSERT_EQ(Kordex::WriteHeader(fourth, DocumentKind::NetworkEvents), Status::Success);
    EXPECT_EQ(Map::GetStringByPath(fourth, "event.dataset", &name), Status::Success);
    EXPECT_EQ(name, "other.dataset");
    EXPECT_EQ(Map::GetStringByPath(fourth, "data_stream.namespace", &name), Status::Success);
    EXPECT_EQ(name, "ns");
    DocumentContext::ResetForTesting();
}

}  // namespace
}  // namespace gardelin
