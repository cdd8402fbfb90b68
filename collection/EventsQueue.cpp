#include "collection/EventsQueue.h"

#include <utility>

namespace gardelin {

EventsQueue::EventsQueue(uint32_t capacity)
    : BlockingQueue<Event>(capacity),
      ownPlaces_(static_cast<uint32_t>(capacity / (2 * kClasses))),
      sharedPlaces_(capacity - ownPlaces_ * static_cast<uint32_t>(kClasses)) {}

namespace {

size_t IndexOf(EventType type) {
    switch (type) {
        case EventType::Dns: return 0;
        case EventType::File: return 1;
        case EventType::Network: return 2;
        case EventType::Process: return 3;
        case EventType::Registry: return 4;
        case EventType::Security: return 5;
        case EventType::ImageLoad: return 6;
        case EventType::Etw: return 7;
        case EventType::RemovableDevice: return 8;
        default: return EventsQueue::kClasses - 1;
    }
}

}  // namespace

size_t EventsQueue::ClassOf(const Item& item) {
    return item.IsEmpty() ? kClasses - 1 : IndexOf(item->Type());
}

uint64_t EventsQueue::RefusedOf(EventType type) const {
    return refused_[IndexOf(type)].load(std::memory_order_relaxed);
}

bool EventsQueue::Admits(const Item& item) {
    const size_t index = ClassOf(item);
    if (held_[index] < ownPlaces_ || sharedHeld_ < sharedPlaces_) return true;
    refused_[index].fetch_add(1, std::memory_order_relaxed);
    return false;
}

void EventsQueue::PushItem(Item&& item) {
    const size_t index = ClassOf(item);
    items_.push_back(std::move(item));
    // Past its own places, a class's item takes a shared one.
    if (held_[index]++ >= ownPlaces_) ++sharedHeld_;
}

void EventsQueue::Released(const Item& item) {
    const size_t index = ClassOf(item);
    if (--held_[index] >= ownPlaces_) --sharedHeld_;
}

void EventsQueue::PopItem() {
    Released(items_.front());
    items_.pop_front();
}

void EventsQueue::TakeFront(Item& out) {
    out = std::move(items_.front());
    items_.pop_front();
    Released(out);
}

void EventsQueue::ClearItems() {
    items_.clear();
    held_.fill(0);
    sharedHeld_ = 0;
}

}  // namespace gardelin
