// EventsQueue: the events queue every source pushes into (first in, first out) with an
// admission that keeps one class of events from refusing another's. Each class (the event
// types the sources make: DNS, file, network, process, registry, security, image load,
// generic trace events, removable devices, and one for any other type) has places of its
// own, a twentieth of the capacity (1,000 of 20,000), that no other class can take; the other
// half of the queue is shared, and a class past its own places takes shared ones while there
// are any. So a flood of one class, such as the DNS lookups any user can make, fills at most
// its own places and the shared ones, and a process start finds room all the same.
//
// A refusal is counted by the queue (RefusedCount) and per class (RefusedOf), like any
// other. The counts of what each class holds are kept by the container operations, under the
// queue's lock.
//
// Threads: as BlockingQueue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>

#include "datamodel/Event.h"
#include "foundation/BlockingQueue.h"

namespace gardelin {

class EventsQueue final : public BlockingQueue<Event> {
public:
    static constexpr size_t kClasses = 10;

    explicit EventsQueue(uint32_t capacity);
    ~EventsQueue() override { Stop(true); }

    // The places of a class's own, and those shared.
    uint32_t OwnPlaces() const { return ownPlaces_; }
    uint32_t SharedPlaces() const { return sharedPlaces_; }
    // Pushes of events of `type` refused for want of a place, since construction.
    uint64_t RefusedOf(EventType type) const;

protected:
    void ClearItems() override;
    size_t ItemCount() const override { return items_.size(); }
    void PushItem(Item&& item) override;
    const Item& FrontItem() const override { return items_.front(); }
    void PopItem() override;
    void TakeFront(Item& out) override;
    bool Admits(const Item& item) override;

private:
    static size_t ClassOf(const Item& item);
    void Released(const Item& item);

    const uint32_t ownPlaces_;
    const uint32_t sharedPlaces_;
    std::deque<Item> items_;
    // Under the queue's lock: what each class holds, and the shared places taken.
    std::array<uint32_t, kClasses> held_{};
    uint32_t sharedHeld_ = 0;
    std::array<std::atomic<uint64_t>, kClasses> refused_{};
};

}  // namespace gardelin
