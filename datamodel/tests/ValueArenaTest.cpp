#include "datamodel/ValueArena.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "datamodel/Map.h"
#include "datamodel/FileEvent.h"
#include "datamodel/NetworkEvent.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

// Values made while a scope is open outlive it and the tree they were made for: a nested
// map kept from the tree is still whole once the root is gone, grows past the room it was
// made with (from the heap: the arena takes nothing after its scope), and is released on
// another thread.
TEST(ValueArenaTest, ValuesOutliveTheirScopeAndTreeAndGrowFromTheHeapAfterIt) {
    Map kept;
    {
        SharedHandle<Base> root;
        {
            ValueArena::Scope scope(256);  // small: the tree spills into further blocks
            root = Map::Create();
            ASSERT_TRUE(root);
            Map& tree = static_cast<Map&>(*root);
            Map group;
            ASSERT_EQ(tree.GetOrAddMap("group", &group), Status::Success);
            for (int i = 0; i < 20; ++i) {
                ASSERT_EQ(group.SetString("key-" + std::to_string(100 + i), std::string(40, 'a' + i % 26)),
                          Status::Success);
            }
            ASSERT_EQ(group.AppendU64("list", 7), Status::Success);
            ASSERT_EQ(tree.GetMap("group", &kept), Status::Success);
        }
        // Written after the scope closed: the kept group must not take arena memory now.
        for (int i = 20; i < 200; ++i) ASSERT_EQ(kept.SetU64("key-" + std::to_string(100 + i), i), Status::Success);
    }
    ASSERT_EQ(kept.Size(), 201u);
    std::string text;
    ASSERT_EQ(kept.GetString("key-105", &text), Status::Success);
    EXPECT_EQ(text, std::string(40, 'f'));
    uint64_t number = 0;
    ASSERT_EQ(kept.GetU64("key-299", &number), Status::Success);
    EXPECT_EQ(number, 199u);
    std::thread([moved = std::move(kept)]() mutable { (void)moved.Clear(); }).join();
}

// A rendered document's groups come from the render's arena: one kept from the document
// stays valid after the record renders again and after the record is gone.
TEST(ValueArenaTest, AGroupKeptFromADocumentOutlivesRerendersAndTheRecord) {
    Map source;
    {
        auto* event = new NetworkEvent();
        event->SetSourceIpAddress(u"10.0.0.5");
        event->SetSourcePort32(40000);
        ASSERT_EQ(event->GetDocument().GetMap("source", &source), Status::Success);
        event->SetSourcePort32(40001);  // renders again: a fresh tree in a fresh arena
        Map fresh;
        ASSERT_EQ(event->GetDocument().GetMap("source", &fresh), Status::Success);
        EXPECT_FALSE(fresh.SharesStorageWith(source));
        delete event;
    }
    uint64_t port = 0;
    ASSERT_EQ(source.GetU64("port", &port), Status::Success);
    EXPECT_EQ(port, 40000u);
    EXPECT_EQ(source.SetString("added", std::string(100, 'x')), Status::Success);
    EXPECT_TRUE(source.HasKey("ip"));
}

// A record that goes gives its rendered tree back to the arena in one step: a view of the
// whole document kept beyond the record still holds every entry (the record lets its table
// go and does not empty it), and the arena goes once that view, the last holder, is gone.
TEST(ValueArenaTest, AViewOfTheWholeDocumentOutlivesTheRecord) {
    Map whole;
    std::string json;
    {
        auto* event = new FileEvent();
        event->SetFilePath(u"/srv/some/rather/long/directory/file.pdf");
        event->SetPid(42);
        json = event->GetDocument().ToJsonString();
        ASSERT_EQ(whole.ShareFrom(event->GetDocument()), Status::Success);
        delete event;
    }
    EXPECT_NE(json.find("\"file\":{"), std::string::npos);
    EXPECT_EQ(whole.ToJsonString(), json);
    EXPECT_EQ(whole.Clear(), Status::Success);
    EXPECT_EQ(whole.ToJsonString(), "{}");
}

// A render keeps its long texts (longer than a string's inline room) in its arena too: kept
// from the document, they stay whole after the record renders again and is gone, and a
// text that is not UTF-8 is still escaped with its raw record beside it. Under the address
// sanitizer this also shows that the arena goes once the last of its texts is released.
TEST(ValueArenaTest, LongTextsKeptFromADocumentOutliveTheRecord) {
    const std::string entityId(40, 'e');
    const std::string notUtf8 = "\xff" + std::string(30, 'm');
    Map file;
    Map process;
    std::string firstJson;
    {
        auto* event = new FileEvent();
        event->SetFilePath(u"/srv/some/rather/long/directory/file.pdf");
        event->SetProcessEntityId(entityId);
        event->SetEventMessage(notUtf8);
        event->SetTimestamp(134100000000000000ull);
        firstJson = event->GetDocument().ToJsonString();
        EXPECT_NE(firstJson.find("\"@timestamp\":\"2025-"), std::string::npos);
        Unicode raw;
        EXPECT_EQ(event->GetDocument().GetRawValue("message", &raw), Status::Success);
        ASSERT_EQ(event->GetDocument().GetMap("file", &file), Status::Success);
        ASSERT_EQ(event->GetDocument().GetMap("process", &process), Status::Success);
        // The same document again from a fresh render, while the first one's groups are kept.
        event->SetFilePath(u"/srv/some/rather/long/directory/file.pdf");
        EXPECT_EQ(event->GetDocument().ToJsonString(), firstJson);
        delete event;
    }
    std::string text;
    ASSERT_EQ(file.GetString("path", &text), Status::Success);
    EXPECT_EQ(text, "/srv/some/rather/long/directory/file.pdf");
    ASSERT_EQ(process.GetString("entity_id", &text), Status::Success);
    EXPECT_EQ(text, entityId);
}

}  // namespace
}  // namespace gardelin
