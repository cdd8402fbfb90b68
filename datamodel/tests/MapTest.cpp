#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

TEST(MapBasics, NewMapIsEmptyAndReadingCreatesNothing) {
    Map map;
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_FALSE(map.HasKey("a"));
    EXPECT_EQ(map.ToJsonString(), "{}");
    Map view;
    EXPECT_EQ(map.GetMap("a", &view), Status::NotFound);
    EXPECT_EQ(map.Table(), nullptr);  // no read above created a table
}

TEST(MapBasics, SetReplacesAndKeysOrderByUnsignedBytes) {
    Map map;
    ASSERT_EQ(map.SetU64("a", 1), Status::Success);
    ASSERT_EQ(map.SetString("a", "second"), Status::Success);
    EXPECT_EQ(map.Size(), 1u);
    std::string text;
    EXPECT_EQ(map.GetString("a", &text), Status::Success);
    EXPECT_EQ(text, "second");

    for (const char* key : {"ab", "B", "\xC3\xA9", "", "a\x7F"}) ASSERT_EQ(map.SetNull(key), Status::Success);
    std::vector<std::string> keys;
    (void)map.ForEach([&](const std::string& key, const SharedHandle<Base>&) {
        keys.push_back(key);
        return Status(Status::Success);
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "a\x7F", "\xC3\xA9"}));
    ValueType type = ValueType::Base;
    EXPECT_TRUE(map.HasKey("a", &type));
    EXPECT_EQ(type, ValueType::String);
}

TEST(MapBasics, RemoveAndFind) {
    LogCapture log;
    Map map;
    (void)map.SetBool("k", true);
    Base* found = nullptr;
    EXPECT_EQ(map.Find("k", &found), Status::Success);
    EXPECT_EQ(found->Type(), ValueType::Bool);
    EXPECT_EQ(map.Find("missing", &found), Status::NotFound);
    EXPECT_TRUE(log.Lines().empty());  // plain lookups never log -7 (NotFound)
    EXPECT_EQ(map.Remove("k"), Status::Success);
    EXPECT_EQ(map.Remove("k"), Status::NotFound);
    EXPECT_TRUE(log.Contains("Map:"));
}

// AddValue stores only under an absent key, whichever place the key takes (after every key,
// among them, in a table past the size where it changes form), and leaves a present key's
// value and the offered value alone, without a log line.
TEST(MapBasics, AddValueStoresOnlyUnderAnAbsentKey) {
    for (const size_t filled : {size_t{3}, size_t{100}}) {
        Map map;
        for (size_t i = 0; i < filled; ++i) ASSERT_EQ(map.SetU64("k" + std::to_string(100 + 2 * i), i), Status::Success);
        LogCapture log;
        for (const std::string key : {"z", "k101", "a"}) {
            SharedHandle<Base> value = U64::Create(7);
            EXPECT_EQ(map.AddValue(key, std::move(value)), Status::Success) << key;
            EXPECT_FALSE(value) << key;
        }
        SharedHandle<Base> offered = U64::Create(9);
        EXPECT_EQ(map.AddValue("k100", std::move(offered)), Status::AlreadyExists);
        EXPECT_TRUE(offered);  // still the caller's
        uint64_t value = 0;
        EXPECT_EQ(map.GetU64("k100", &value), Status::Success);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(map.GetU64("k101", &value), Status::Success);
        EXPECT_EQ(value, 7u);
        EXPECT_EQ(map.Size(), filled + 3);
        EXPECT_TRUE(log.Lines().empty());
        std::vector<std::string> keys;
        (void)map.ForEach([&](std::string_view key, const SharedHandle<Base>&) {
            keys.emplace_back(key);
            return Status(Status::Success);
        });
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
}

// Insertion in every order, and past the size where the table changes form, keeps one
// sorted, unique set of keys.
TEST(MapBasics, LargeTablesInAnyOrder) {
    std::vector<std::string> keys;
    for (int i = 0; i < 500; ++i) keys.push_back("key" + std::to_string(i));
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> order = keys;
        if (round == 1) std::reverse(order.begin(), order.end());
        if (round == 2) std::shuffle(order.begin(), order.end(), random);
        Map map;
        for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(map.SetU64(order[i], i), Status::Success);
        for (size_t i = 0; i < order.size(); i += 2) ASSERT_EQ(map.SetU64(order[i], i + 1), Status::Success);
        for (size_t i = 1; i < order.size(); i += 7) ASSERT_EQ(map.Remove(order[i]), Status::Success);
        std::set<std::string> expected(order.begin(), order.end());
        for (size_t i = 1; i < order.size(); i += 7) expected.erase(order[i]);
        std::vector<std::string> walked;
        (void)map.ForEach([&](const std::string& key, const SharedHandle<Base>&) {
            walked.push_back(key);
            return Status(Status::Success);
        });
        EXPECT_EQ(walked, std::vector<std::string>(expected.begin(), expected.end()));
        uint64_t value = 0;
        EXPECT_EQ(map.GetU64(order[0], &value), Status::Success);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(map.GetU64(order[3], &value), Status::Success);
        EXPECT_EQ(value, 3u);
    }
}

TEST(MapBasics, KeysDifferingInOneByteAreToldApart) {
    // Keys are compared several bytes at a time: in tables of keys of one length that differ
    // from one another in one byte, at every position, or from their neighbours in length
    // only, each key is found as itself, and replaced and removed alone.
    for (size_t length = 1; length <= 20; ++length) {
        std::vector<std::string> keys = {std::string(length - 1, 'k'), std::string(length, 'k'),
                                         std::string(length + 1, 'k')};
        for (size_t at = 0; at < length; ++at) {
            std::string variant(length, 'k');
            variant[at] = '\xC3';
            keys.push_back(variant);
        }
        Map map;
        for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(map.SetU64(keys[i], i), Status::Success);
        ASSERT_EQ(map.Size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            uint64_t value = 0;
            ASSERT_EQ(map.GetU64(keys[i], &value), Status::Success) << length << " " << i;
            EXPECT_EQ(value, i);
        }
        ASSERT_EQ(map.SetU64(keys[1], 1000), Status::Success);
        ASSERT_EQ(map.Remove(keys.back()), Status::Success);
        EXPECT_EQ(map.Size(), keys.size() - 1);
        uint64_t value = 0;
        EXPECT_EQ(map.GetU64(keys[1], &value), Status::Success);
        EXPECT_EQ(value, 1000u);
        EXPECT_EQ(map.GetU64(keys.back(), &value), Status::NotFound);
        EXPECT_EQ(map.GetU64(keys[2], &value), Status::Success);
        EXPECT_EQ(value, 2u);
    }
}

TEST(MapGetters, NarrowRangesAndText) {
    Map map;
    (void)map.SetU64("big", 4294967296ULL);
    (void)map.SetU64("u32max", 4294967295ULL);
    (void)map.SetS64("low", -2147483649LL);
    (void)map.SetS32("min", INT32_MIN);
    (void)map.SetU64("n256", 256);
    (void)map.SetU8("u8", 255);
    (void)map.SetU64("answer", 42);
    (void)map.SetMap("object", *std::make_unique<Map>());
    uint32_t u32 = 0;
    int32_t s32 = 0;
    uint8_t u8 = 0;
    EXPECT_EQ(map.GetU32("big", &u32), Status::InvalidType);
    EXPECT_EQ(map.GetU32("u32max", &u32), Status::Success);
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(map.GetS32("low", &s32), Status::InvalidType);
    EXPECT_EQ(map.GetS32("min", &s32), Status::Success);
    EXPECT_EQ(s32, INT32_MIN);
    EXPECT_EQ(map.GetU8("n256", &u8), Status::InvalidType);
    EXPECT_EQ(map.GetU8("u8", &u8), Status::Success);
    EXPECT_EQ(u8, 255);
    EXPECT_EQ(map.GetU32("absent", &u32), Status::NotFound);

    std::string text;
    EXPECT_EQ(map.GetString("answer", &text), Status::Success);
    EXPECT_EQ(text, "42");
    LogCapture log;
    EXPECT_EQ(map.GetString("object", &text), Status::InvalidType);
    EXPECT_FALSE(log.Contains("Map:"));
    bool b = false;
    EXPECT_EQ(map.GetBool("answer", &b), Status::InvalidType);
    EXPECT_TRUE(log.Contains("Map:"));
}

TEST(MapGetters, WideUnicodeAndBinary) {
    Map map;
    (void)map.SetString("name", "caf\xC3\xA9");
    std::u16string wide;
    EXPECT_EQ(map.GetWideString("name", &wide), Status::Success);
    EXPECT_EQ(wide, u"caf\u00e9");
    Unicode unicode;
    EXPECT_EQ(map.GetUnicode("name", &unicode), Status::Success);
    EXPECT_EQ(unicode.GetUtf8(false), "caf\xC3\xA9");

    const uint8_t raw[] = {1, 2, 0, 255};
    (void)map.SetBinaryBytes("bytes", raw, sizeof(raw));
    std::string text;
    EXPECT_EQ(map.GetString("bytes", &text), Status::Success);
    EXPECT_EQ(text, "AQIA/w==");
    std::string binary;
    EXPECT_EQ(map.GetBinaryString("bytes", &binary), Status::Success);
    EXPECT_EQ(binary, std::string("\x01\x02\x00\xFF", 4));
    EXPECT_EQ(map.GetBinaryString("name", &binary), Status::InvalidType);
}

TEST(MapViews, NestedObjectsAreSharedNotCopied) {
    Map root;
    Map a;
    (void)a.SetU64("x", 1);
    ASSERT_EQ(root.GetOrAddMap("a", &a), Status::Success);  // a's content becomes root.a
    (void)a.SetU64("y", 2);                                       // and a still shows it
    EXPECT_EQ(root.ToJsonString(), R"({"a":{"x":1,"y":2}})");

    Map again;
    (void)again.SetU64("dropped", 1);
    ASSERT_EQ(root.GetOrAddMap("a", &again), Status::Success);
    EXPECT_TRUE(again.SharesStorageWith(a));
    EXPECT_FALSE(again.HasKey("dropped"));

    Map view;
    ASSERT_EQ(root.GetMap("a", &view), Status::Success);
    (void)view.Remove("x");
    EXPECT_EQ(root.ToJsonString(), R"({"a":{"y":2}})");
    (void)view.Clear();
    EXPECT_EQ(root.ToJsonString(), R"({"a":{}})");

    (void)root.SetString("s", "text");
    EXPECT_EQ(root.GetMap("s", &view), Status::InvalidType);
    EXPECT_EQ(root.GetOrAddMap("s", &view), Status::InvalidType);
    EXPECT_EQ(root.GetMap(std::string_view("s"), nullptr), Status::InvalidParameter);
}

TEST(MapViews, SetMapMovesTheContent) {
    Map root;
    Map m;
    (void)m.SetU64("k", 1);
    ASSERT_EQ(root.SetMap("m", m), Status::Success);
    EXPECT_EQ(m.Size(), 0u);
    (void)m.SetU64("later", 2);  // a fresh, unshared table
    EXPECT_EQ(root.ToJsonString(), R"({"m":{"k":1}})");

    Map empty;
    ASSERT_EQ(root.SetMapMoved("e", std::move(empty)), Status::Success);
    Map view;
    ASSERT_EQ(root.GetMap("e", &view), Status::Success);
    (void)view.SetBool("filled", true);
    EXPECT_EQ(root.ToJsonString(), R"({"e":{"filled":true},"m":{"k":1}})");

    // A map value put in by handle is shared as it is.
    auto shared = Map::Create();
    ASSERT_EQ(root.SetValue("h", shared), Status::Success);
    (void)static_cast<Map&>(*shared).SetNull("z");
    EXPECT_EQ(root.ToJsonString(), R"({"e":{"filled":true},"h":{"z":null},"m":{"k":1}})");
    EXPECT_EQ(root.SetValue("null", SharedHandle<Base>()), Status::InvalidParameter);
}

TEST(MapViews, ShareFromMoveFromAndCopyFrom) {
    Map a;
    Map b;
    ASSERT_EQ(b.ShareFrom(a), Status::Success);  // a gets a table first
    (void)b.SetU64("x", 1);
    EXPECT_TRUE(a.HasKey("x"));

    Map c;
    c.MoveFrom(a);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_TRUE(c.SharesStorageWith(b));
    c.MoveFrom(c);
    EXPECT_TRUE(c.HasKey("x"));

    // CopyFrom into a view clears the shared table for every view first.
    Map source;
    (void)source.SetString("s", "v");
    (void)source.GetOrAddMap("n", std::make_unique<Map>().get());
    ASSERT_EQ(b.CopyFrom(source), Status::Success);
    EXPECT_EQ(c.ToJsonString(), R"({"n":{},"s":"v"})");
    Map nested;
    (void)source.GetMap("n", &nested);
    (void)nested.SetU64("after", 1);  // the copy is deep
    EXPECT_EQ(c.ToJsonString(), R"({"n":{},"s":"v"})");

    // From itself or another view of the same table: nothing changes.
    EXPECT_EQ(c.CopyFrom(c), Status::Success);
    EXPECT_EQ(c.CopyFrom(b), Status::Success);
    EXPECT_EQ(b.ToJsonString(), R"({"n":{},"s":"v"})");

    // From a map nested inside the target.
    Map inner;
    ASSERT_EQ(b.GetMap("n", &inner), Status::Success);
    (void)inner.SetU64("k", 5);
    Base* found = b.Find("n");
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(b.CopyFrom(static_cast<const Map&>(*found)), Status::Success);
    EXPECT_EQ(b.ToJsonString(), R"({"k":5})");
}

TEST(MapViews, CloneIsIndependent) {
    Map map;
    Map nested;
    (void)nested.AppendU64("list", 1);
    (void)map.SetMap("n", nested);
    auto clone = map.Clone();
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->Equals(map));
    Map view;
    (void)map.GetMap("n", &view);
    (void)view.AppendU64("list", 2);
    EXPECT_FALSE(clone->Equals(map));
    EXPECT_EQ(static_cast<Map&>(*clone).ToJsonString(), R"({"n":{"list":[1]}})");
}

// The copy's objects and arrays are its own at every depth; its scalars are the source's.
TEST(MapViews, CopyContainersCopiesObjectsAndArraysAndSharesScalars) {
    Map map;
    Map inner;
    (void)inner.SetString("text", "value");
    (void)inner.AppendU64("list", 1);
    Map outer;
    (void)outer.SetMap("inner", inner);
    (void)map.SetMap("outer", outer);
    (void)map.SetU64("n", 5);
    auto copy = map.CopyContainers();
    ASSERT_TRUE(copy);
    Map& copied = static_cast<Map&>(*copy);
    EXPECT_EQ(copied.ToJsonString(), map.ToJsonString());
    EXPECT_EQ(copied.Find("n"), map.Find("n"));

    Map copiedInner;
    Map sourceInner;
    ASSERT_EQ(Map::GetMapByPath(copied, "outer.inner", &copiedInner), Status::Success);
    ASSERT_EQ(Map::GetMapByPath(map, "outer.inner", &sourceInner), Status::Success);
    EXPECT_FALSE(copiedInner.SharesStorageWith(sourceInner));
    EXPECT_EQ(copiedInner.Find("text"), sourceInner.Find("text"));
    (void)copiedInner.AppendU64("list", 2);
    (void)copiedInner.SetString("added", "x");
    EXPECT_EQ(map.ToJsonString(), R"({"n":5,"outer":{"inner":{"list":[1],"text":"value"}}})");

    Map empty;
    auto emptyCopy = empty.CopyContainers();
    ASSERT_TRUE(emptyCopy);
    EXPECT_NE(static_cast<Map&>(*emptyCopy).Table(), nullptr);
}

TEST(MapVectors, AppendsGettersAndErrors) {
    LogCapture log;
    Map map;
    (void)map.SetString("s", "text");
    EXPECT_EQ(map.AppendU64("s", 1), Status::InvalidType);
    EXPECT_EQ(map.AppendU64("list", 7), Status::Success);
    (void)map.AppendU32("list", 8);
    (void)map.AppendU8("list", 9);
    (void)map.AppendS64("list", -1);
    (void)map.AppendBool("list", true);
    (void)map.AppendNull("list");
    (void)map.AppendDouble("list", 0.5);
    (void)map.AppendStringCopy("list", "str");
    EXPECT_EQ(map.ToJsonString(), R"({"list":[7,8,9,-1,true,null,0.5,"str"],"s":"text"})");

    size_t size = 0;
    EXPECT_EQ(map.GetVectorSize("list", &size), Status::Success);
    EXPECT_EQ(size, 8u);
    uint32_t u32 = 0;
    EXPECT_EQ(map.GetU32At("list", 1, &u32), Status::Success);
    EXPECT_EQ(u32, 8u);
    uint64_t u64 = 0;
    EXPECT_EQ(map.GetU64At("list", 3, &u64), Status::InvalidType);
    EXPECT_EQ(map.GetU64At("list", 8, &u64), Status::OutOfRange);
    EXPECT_EQ(map.GetU64At("list", static_cast<size_t>(-1), &u64), Status::OutOfRange);
    EXPECT_EQ(map.GetU64At("missing", 0, &u64), Status::NotFound);
    std::string text;
    EXPECT_EQ(map.GetStringAt("list", 0, &text), Status::Success);
    EXPECT_EQ(text, "7");
    bool b = false;
    EXPECT_EQ(map.GetBoolAt("list", 4, &b), Status::Success);
    EXPECT_TRUE(b);
    Vector* vector = nullptr;
    EXPECT_EQ(map.GetVector("s", &vector), Status::InvalidType);
    EXPECT_EQ(map.GetVector("list", nullptr), Status::UnexpectedFailure);
    EXPECT_EQ(map.GetOrAddVector("list", nullptr), Status::UnexpectedFailure);

    // The string walks keep what they read before a failure.
    std::vector<std::string> list;
    EXPECT_EQ(map.GetStringList("list", &list), Status::InvalidType);  // null at index 5
    EXPECT_EQ(list, (std::vector<std::string>{"7", "8", "9", "-1", "true"}));
    std::set<std::string> set;
    (void)map.AppendStringCopy("names", "b");
    (void)map.AppendStringCopy("names", "a");
    (void)map.AppendStringCopy("names", "b");
    EXPECT_EQ(map.GetStringSet("names", &set), Status::Success);
    EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));

    EXPECT_EQ(map.EnsureVector("s"), Status::Success);  // replaces the string
    EXPECT_EQ(map.GetVectorSize("s", &size), Status::Success);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(map.EnsureVector("list"), Status::Success);  // keeps the vector
    EXPECT_EQ(map.GetVectorSize("list", &size), Status::Success);
    EXPECT_EQ(size, 8u);
}

TEST(MapVectors, MapsInVectorsAreViews) {
    Map root;
    Map element;
    (void)element.SetU64("i", 0);
    ASSERT_EQ(root.AppendMap("items", element), Status::Success);
    EXPECT_EQ(element.Size(), 0u);
    Map view;
    ASSERT_EQ(root.GetMapAt("items", 0, &view), Status::Success);
    (void)view.SetU64("j", 1);
    EXPECT_EQ(root.ToJsonString(), R"({"items":[{"i":0,"j":1}]})");
    EXPECT_EQ(root.GetMapAt("items", 1, &view), Status::OutOfRange);
    (void)root.AppendU64("items", 5);
    EXPECT_EQ(root.GetMapAt("items", 1, &view), Status::InvalidType);

    Vector* items = nullptr;
    ASSERT_EQ(root.GetVector("items", &items), Status::Success);
    SharedHandle<Base> first;
    ASSERT_EQ(items->At(0, &first), Status::Success);
    EXPECT_EQ(first->Type(), ValueType::Map);
    EXPECT_EQ(items->At(2, &first), Status::OutOfRange);
}

TEST(MapCompare, OrderAndClasses) {
    Map a;
    (void)a.SetU64("x", 1);
    (void)a.SetString("y", "t");
    Map b;
    (void)b.SetString("y", "t");
    (void)b.SetS64("x", 1);  // equal values of another class
    EXPECT_EQ(a.Compare(b), 0);
    (void)b.SetU64("x", 2);
    EXPECT_EQ(a.Compare(b), -1);
    EXPECT_EQ(b.Compare(a), 1);
    Map c;
    (void)c.SetU64("x", 1);
    EXPECT_EQ(a.Compare(c), 1);  // more entries
    (void)c.SetU64("z", 1);
    EXPECT_EQ(a.Compare(c), -1);  // "y" absent from c

    EXPECT_EQ(a.Compare(*Vector::Create()), 1);
    EXPECT_EQ(a.Compare(*Null::Create()), 1);
    EXPECT_EQ(Vector::Create()->Compare(a), -1);
    EXPECT_EQ(Vector::Create()->Compare(*U64::Create(1)), 1);

    Vector v1;
    (void)v1.AppendU64(1);
    Vector v2;
    (void)v2.AppendU64(1);
    (void)v2.AppendU64(0);
    EXPECT_EQ(v1.Compare(v2), -1);
    (void)v1.AppendS64(0);
    EXPECT_EQ(v1.Compare(v2), 0);
}

// Readers of one tree on several threads at once, without a lock: reading creates no table
// and materialises no string, so the tree is exactly as it was afterwards.
TEST(MapConcurrency, ConcurrentReadersOfASharedTree) {
    auto owner = MakeShared<std::string>("referenced text");
    Map root;
    (void)root.SetStringRef("ref", StringRef(owner, owner->data(), owner->size()));
    Map nested;
    (void)nested.AppendU64("list", 1);
    (void)root.SetMap("nested", nested);
    (void)root.SetDouble("d", 0.5);
    const Map& shared = root;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&shared] {
            for (int i = 0; i < 200; ++i) {
                std::string text;
                (void)shared.GetString("ref", &text);
                Map view;
                (void)shared.GetMap("nested", &view);
                uint64_t value = 0;
                (void)view.GetU64At("list", 0, &value);
                Map absent;
                (void)shared.GetMap("absent", &absent);
                shared.ToJsonString();
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_TRUE(static_cast<String*>(root.Find("ref"))->HoldsReference());
    EXPECT_EQ(root.ToJsonString(), R"({"d":0.5,"nested":{"list":[1]},"ref":"referenced text"})");
}

TEST(MapSerialize, ChoosesTheFormByEncoding) {
    Map map;
    (void)map.SetU64("n", 1);
    (void)map.AppendStringCopy("list", "x");
    for (ValueEncoding encoding : {ValueEncoding::Msgpack, ValueEncoding::Json}) {
        std::string bytes;
        ASSERT_EQ(map.Serialize(&bytes, encoding), Status::Success);
        Buffer buffer;
        ASSERT_EQ(map.SerializeToBuffer(&buffer, encoding), Status::Success);
        EXPECT_EQ(buffer.View(), bytes);
        Map back;
        ASSERT_EQ(back.DeserializeBuffer(buffer, encoding), Status::Success);
        EXPECT_TRUE(back.Equals(map));
        Map again;
        ASSERT_EQ(again.DeserializeBytes(bytes.data(), bytes.size(), encoding), Status::Success);
        EXPECT_TRUE(again.Equals(map));
    }
    std::string json;
    ASSERT_EQ(map.Serialize(&json, ValueEncoding::Json), Status::Success);
    EXPECT_EQ(json, R"({"list":["x"],"n":1})");

    LogCapture log;
    std::string out = "kept";
    EXPECT_EQ(map.Serialize(&out, static_cast<ValueEncoding>(3)), Status::UnexpectedFailure);
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(log.Contains("Message serializer requested an invalid encoding"));
    EXPECT_EQ(map.Deserialize(json, static_cast<ValueEncoding>(0)), Status::UnexpectedFailure);
    EXPECT_TRUE(log.Contains("Un-serialize requested with an invalid encoding"));
}

}  // namespace
}  // namespace gardelin
