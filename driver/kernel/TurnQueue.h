// TurnQueue: the work of many owners (users, say) on a few threads of its own, owner by owner
// in turn: each thread takes the oldest item of the owner whose turn it is, so a burst of one
// owner waits behind its own items, never in front of another's. Each owner may have at most
// `share` items waiting; past that Queue refuses the item, never keeps it.
//
// Shutdown runs nothing more: the items still waiting are handed to `drop` (each once), then
// the threads are joined. Queue from any thread; Shutdown from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

namespace gardelin::driver::kernel {

class TurnQueue {
public:
    using Item = std::function<void(bool run)>;
    // Each item is called with true on a thread, or with false at Shutdown if it never ran.
    TurnQueue(const char* name, unsigned threads, size_t share);
    ~TurnQueue();  // Shutdown
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    // False when `owner` has `share` items waiting already, or after Shutdown.
    bool Queue(uint32_t owner, Item item);
    void Shutdown();
    size_t Waiting(uint32_t owner) const;

private:
    void Work();

    const size_t share_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<uint32_t, std::deque<Item>> waiting_;
    std::deque<uint32_t> turns_;  // owners with items waiting, next first
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace gardelin::driver::kernel
