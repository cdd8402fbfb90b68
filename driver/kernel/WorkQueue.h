// The delayed work queue and the pools: system worker threads that run queued items, and
// lookaside lists of fixed-size zeroed blocks.
//
// WorkQueue: Queue consults Kernel::Check(QueueWorkItem) and then hands the item to one
// of its threads; items run in any order on any of them. A sleeping thread is woken only
// for an item that no awake, idle thread will take first, so a burst queued while one
// thread is between items costs no wake at all. Shutdown runs what is queued and joins.
// Safe from any thread. A queue may be bounded by the count and the bytes of the items
// waiting (each item says what it holds): past either bound an item is refused, never kept,
// so a consumer that stops taking cannot grow the queue without limit.
//
// Gathering (a queue made with a pause, for items that never wait for each other): while
// items keep coming (a thread found the queue empty twice within the pause, or its last
// pause found items), a thread that finds it empty pauses and then runs what came meanwhile,
// one item after another, and no other thread is woken unless kGatherWakeAt items (or half
// the count bound, when smaller) wait: one wake per pause, not one per item. A pause that
// finds nothing ends it; Shutdown ends a pause.
//
// Lookaside: blocks of one size, recycled while fewer than `depth` wait, counted as the
// kernel counts them (allocations, misses). Allocate consults Check(AllocatePool) and
// answers an empty block on failure. A block returns itself when destroyed. Safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "platform/GatherPace.h"

namespace gardelin::driver::kernel {

// Bounds of the items waiting in a WorkQueue; 0 leaves that bound off.
struct WorkQueueLimits {
    size_t maxItems = 0;
    size_t maxBytes = 0;
};

class WorkQueue {
public:
    // `gatherMs`: the gathering pause (0: the queue does not gather).
    WorkQueue(Kernel& kernel, unsigned threads = 4, WorkQueueLimits limits = {}, uint32_t gatherMs = 0);
    ~WorkQueue();  // Shutdown
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // 0, the injected failure, STATUS_UNSUCCESSFUL after Shutdown, or
    // STATUS_INSUFFICIENT_RESOURCES when the item (holding `bytes`) would pass a bound.
    // *full (when given) says whether the refusal was a bound.
    int32_t Queue(std::function<void()> item, size_t bytes = 0, bool* full = nullptr);
    void Shutdown();
    size_t Pending() const;
    // Items waiting (not yet running) and the bytes they hold.
    size_t Waiting() const;
    size_t WaitingBytes() const;
    // Items refused because the queue was full.
    uint64_t Refused() const;
    const WorkQueueLimits& Limits() const { return limits_; }

private:
    struct Item {
        std::function<void()> run;
        size_t bytes = 0;
    };
    Kernel& kernel_;
    const WorkQueueLimits limits_;
    mutable std::mutex lock_;
    // A token per wake sent (wakes_), taken by the one sleeping thread it wakes; the
    // threads sleep on this word itself (a futex).
    std::atomic<uint32_t> tokens_{0};
    static constexpr size_t kGatherWakeAt = 64;
    // Items waiting that wake another thread during a pause: kGatherWakeAt, or half a
    // smaller count bound, so that a pause never fills the queue to refusing.
    const size_t gatherWakeAt_;
    // With the lock held and the queue empty: pauses when items keep coming (true, the lock
    // held again), else false at once.
    bool Gather(std::unique_lock<std::mutex>& held);
    // When to pause (under lock_), the pause's futex word (Shutdown moves it on), and the
    // threads in a pause.
    Platform::GatherPace pace_;
    std::atomic<uint32_t> pause_{0};
    size_t gatherers_ = 0;
    void TakeToken();
    void GiveTokens(uint32_t count);
    std::deque<Item> items_;
    size_t waitingBytes_ = 0;
    uint64_t refused_ = 0;
    std::vector<std::thread> threads_;
    size_t running_ = 0;
    // Threads awake and not running an item: each looks at the queue before it sleeps.
    size_t looking_ = 0;
    size_t sleeping_ = 0;
    // Wakes sent and not yet taken by a sleeping thread.
    size_t wakes_ = 0;
    bool stopping_ = false;
};

class Lookaside;

// One block of a lookaside list; returns to it when destroyed. Empty when the allocation
// failed.
class LookasideBlock {
public:
    LookasideBlock() = default;
    ~LookasideBlock();
    LookasideBlock(LookasideBlock&& other) noexcept;
    LookasideBlock& operator=(LookasideBlock&& other) noexcept;
    LookasideBlock(const LookasideBlock&) = delete;
    LookasideBlock& operator=(const LookasideBlock&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    std::span<uint8_t> Bytes() const;
    uint8_t* Data() const { return data_; }
    void Reset();

private:
    friend class Lookaside;
    LookasideBlock(Lookaside* owner, uint8_t* data) : owner_(owner), data_(data) {}
    Lookaside* owner_ = nullptr;
    uint8_t* data_ = nullptr;
};

class Lookaside {
public:
    Lookaside(Kernel& kernel, size_t blockSize, size_t depth = 256);
    ~Lookaside();  // every block must have come back
    Lookaside(const Lookaside&) = delete;
    Lookaside& operator=(const Lookaside&) = delete;

    // A zeroed block of BlockSize bytes, or an empty one when the pool is out.
    LookasideBlock Allocate();
    size_t BlockSize() const { return blockSize_; }
    uint64_t Allocations() const { return allocations_.load(); }
    uint64_t Misses() const { return misses_.load(); }
    // Blocks handed out and not yet returned.
    size_t Outstanding() const { return outstanding_.load(); }

private:
    friend class LookasideBlock;
    void Free(uint8_t* block);

    Kernel& kernel_;
    const size_t blockSize_;
    const size_t depth_;
    std::mutex lock_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    std::atomic<uint64_t> allocations_{0};
    std::atomic<uint64_t> misses_{0};
    std::atomic<size_t> outstanding_{0};
};

}  // namespace gardelin::driver::kernel
