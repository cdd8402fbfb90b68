// The tree builder's memory shortcuts: keys borrowed from the parser's copy of the text, trees
// released in one step, arena blocks reused from parse to parse.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datamodel/JsonParser.h"
#include "datamodel/Map.h"

namespace gardelin {
namespace {

// Keys longer than any inline key, in no particular order.
std::string LongKey(int i) {
    return "a-rather-long-key-for-entry-" + std::to_string((i * 37) % 101);
}

std::string KeysOf(const Map& map) {
    std::string keys;
    (void)map.ForEach([&keys](const std::string& key, const SharedHandle<Base>&) {
        keys += key + ",";
        return Status(Status::Success);
    });
    return keys;
}

TEST(JsonTreeBuilderTest, KeysOutliveTheParseInEveryForm) {
    std::string text = "{";
    for (int i = 0; i < 101; ++i)
        text += (i ? ",\"" : "\"") + LongKey(i) + "\":{\"" + LongKey(i) + "\":" + std::to_string(i) + "}";
    text += "}";
    Map map;
    ASSERT_EQ(map.FromJson(text), Status::Success);
    const std::string expected = map.ToJsonString();
    const std::string keys = KeysOf(map);

    // A nested map kept alone, then grown out of key order past the flat limit (so that it
    // changes form), still holds its keys; so do copies and clones of the tree.
    Map nested;
    ASSERT_EQ(map.GetMap(LongKey(5), &nested), Status::Success);
    Map copy;
    ASSERT_EQ(copy.CopyFrom(map), Status::Success);
    SharedHandle<Base> clone = map.Clone();
    ASSERT_TRUE(clone);
    (void)map.Clear();
    for (int i = 200; i > 100; --i) ASSERT_EQ(nested.SetU64(LongKey(i) + "-more", 1), Status::Success);
    EXPECT_EQ(nested.Size(), 101u);
    uint64_t value = 0;
    ASSERT_EQ(nested.GetU64(LongKey(5), &value), Status::Success);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(copy.ToJsonString(), expected);
    EXPECT_EQ(static_cast<Map&>(*clone).ToJsonString(), expected);
    EXPECT_EQ(KeysOf(copy), keys);

    // A caller's own map filled through the walker copies the keys: the tokenizer and its
    // text may go first.
    Map own;
    ASSERT_EQ(own.SetU64("zzz", 1), Status::Success);
    {
        JsonDeserializer tokenizer;
        ASSERT_EQ(tokenizer.Init(text, false), Status::Success);
        ASSERT_EQ(Deserializer::JsonObjectToMap(own, tokenizer), Status::Success);
    }
    EXPECT_EQ(own.Size(), 102u);
    ASSERT_EQ(own.Remove("zzz"), Status::Success);
    EXPECT_EQ(own.ToJsonString(), expected);
}

TEST(JsonTreeBuilderTest, LargeTreesMayBeParsedAndReleasedOnManyThreads) {
    // Large enough for many arena blocks; the trees and single values go on other threads.
    std::string text = "{\"list\":[";
    for (int i = 0; i < 3000; ++i)
        text += (i ? ",{\"" : "{\"") + LongKey(i) + "\":\"value " + std::to_string(i) +
                "\",\"n\":" + std::to_string(i) + "}";
    text += "]}";
    Map reference;
    ASSERT_EQ(reference.FromJson(text), Status::Success);
    const std::string expected = reference.ToJsonString();

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&text, &expected]() {
            for (int round = 0; round < 5; ++round) {
                auto map = std::make_unique<Map>();
                ASSERT_EQ(map->FromJson(text), Status::Success);
                Vector* list = nullptr;
                ASSERT_EQ(map->GetVector("list", &list), Status::Success);
                SharedHandle<Base> element;
                ASSERT_EQ(list->At(7, &element), Status::Success);
                std::thread release([owned = std::move(map)]() mutable { owned.reset(); });
                std::string value;
                ASSERT_EQ(static_cast<Map&>(*element).GetString(LongKey(7), &value), Status::Success);
                EXPECT_EQ(value, "value 7");
                release.join();
                element.Reset();
                Map again;
                ASSERT_EQ(again.FromJson(text), Status::Success);
                EXPECT_EQ(again.ToJsonString(), expected);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

TEST(JsonTreeBuilderTest, ForEachHandsKeysAsViewsOrStrings) {
    Map map;
    ASSERT_EQ(map.FromJson(R"({"b":1,"a-key-longer-than-fifteen":2,"a":3})"), Status::Success);
    std::string views;
    (void)map.ForEach([&views](std::string_view key, const SharedHandle<Base>&) {
        views.append(key).append(",");
        return Status(Status::Success);
    });
    EXPECT_EQ(views, "a,a-key-longer-than-fifteen,b,");
    EXPECT_EQ(KeysOf(map), views);
}

}  // namespace
}  // namespace gardelin
