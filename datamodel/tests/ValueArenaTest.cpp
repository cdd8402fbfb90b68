#include "datamodel/ValueArena.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "datamodel/Map.h"
#include "datamodel/NetworkEvent.h"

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

}  // namespace
}  // namespace gardelin
