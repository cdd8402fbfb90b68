#include "driver/kernel/TurnQueue.h"

#include <utility>

#include "platform/NamedThread.h"

namespace gardelin::driver::kernel {

TurnQueue::TurnQueue(const char* name, unsigned threads, size_t share) : share_(share) {
    for (unsigned i = 0; i < threads; ++i) threads_.push_back(Platform::StartNamedThread(name, [this] { Work(); }));
}

TurnQueue::~TurnQueue() {
    Shutdown();
}

bool TurnQueue::Queue(uint32_t owner, Item item) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;
        std::deque<Item>& own = waiting_[owner];
        if (own.size() >= share_) return false;
        if (own.empty()) turns_.push_back(owner);
        own.push_back(std::move(item));
    }
    wake_.notify_one();
    return true;
}

size_t TurnQueue::Waiting(uint32_t owner) const {
    std::lock_guard guard(lock_);
    const auto found = waiting_.find(owner);
    return found == waiting_.end() ? 0 : found->second.size();
}

void TurnQueue::Work() {
    std::unique_lock guard(lock_);
    while (true) {
        wake_.wait(guard, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) return;
        const uint32_t owner = turns_.front();
        turns_.pop_front();
        auto found = waiting_.find(owner);
        Item item = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty())
            waiting_.erase(found);
        else
            turns_.push_back(owner);
        guard.unlock();
        item(true);
        guard.lock();
    }
}

void TurnQueue::Shutdown() {
    std::map<uint32_t, std::deque<Item>> left;
    {
        std::lock_guard guard(lock_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        left.swap(waiting_);
        turns_.clear();
    }
    wake_.notify_all();
    for (auto& [owner, items] : left) {
        for (Item& item : items) item(false);
    }
    for (std::thread& thread : threads_) Platform::JoinIfStarted(thread);
    threads_.clear();
}

}  // namespace gardelin::driver::kernel
