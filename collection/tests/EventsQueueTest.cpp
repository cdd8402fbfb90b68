// The events queue's admission: a flood of one class of events used to fill every place, and
// the queue then refused whatever came next, a process start included. Each class keeps
// places of its own; the flood fills the shared ones and its own, and is refused there.
#include "collection/EventsQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/FileEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"

namespace gardelin {
namespace {

template <typename Record>
SharedHandle<Event> Make() {
    return SharedHandle<Event>(new Record());
}

// Pushes events made by `make` until one is refused: how many were taken.
template <typename Make>
uint32_t Fill(EventsQueue& queue, Make make) {
    uint32_t taken = 0;
    while (queue.TryPush(make())) ++taken;
    return taken;
}

TEST(EventsQueue, AFloodOfOneClassNeverTakesTheRoomOfAnother) {
    EventsQueue queue(20000);
    ASSERT_EQ(queue.OwnPlaces(), 1000u);
    ASSERT_EQ(queue.SharedPlaces(), 10000u);

    // DNS lookups fill their own places and the shared ones, and no more.
    EXPECT_EQ(Fill(queue, Make<DnsEvent>), 11000u);
    EXPECT_EQ(queue.RefusedOf(EventType::Dns), 1u);
    // Every other class still has its own.
    EXPECT_TRUE(queue.TryPush(Make<ProcessEvent>()));
    EXPECT_EQ(Fill(queue, Make<FileEvent>), 1000u);
    EXPECT_EQ(Fill(queue, Make<NetworkEvent>), 1000u);
    EXPECT_EQ(queue.RefusedOf(EventType::Process), 0u);
    EXPECT_EQ(queue.RefusedCount(), 3u);

    // A place a DNS lookup leaves is the flood's again; a shared one the process class may
    // take once its own are used.
    SharedHandle<Event> taken;
    ASSERT_TRUE(queue.TryPop(taken));
    ASSERT_EQ(taken->Type(), EventType::Dns);
    EXPECT_TRUE(queue.TryPush(Make<DnsEvent>()));
    EXPECT_FALSE(queue.TryPush(Make<DnsEvent>()));
    EXPECT_EQ(Fill(queue, Make<ProcessEvent>), 999u);

    // Emptied, the accounts start afresh: a class may take its own and every shared place.
    queue.Reset();
    EXPECT_EQ(Fill(queue, Make<ProcessEvent>), 11000u);
    std::vector<SharedHandle<Event>> batch;
    ASSERT_TRUE(queue.TryPopMany(batch, 20000));
    EXPECT_EQ(batch.size(), 11000u);
    EXPECT_EQ(Fill(queue, Make<DnsEvent>), 11000u);
}

}  // namespace
}  // namespace gardelin
