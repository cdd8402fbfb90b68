#include "driver/kernel/WorkQueue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "platform/Futex.h"
#include "platform/NamedThread.h"

namespace gardelin::driver::kernel {

// --- WorkQueue ----------------------------------------------------------------------

WorkQueue::WorkQueue(Kernel& kernel, unsigned threads, WorkQueueLimits limits, uint32_t gatherMs)
    : kernel_(kernel),
      limits_(limits),
      gatherWakeAt_(limits.maxItems == 0 ? kGatherWakeAt
                                         : std::clamp<size_t>(limits.maxItems / 2, 1, kGatherWakeAt)),
      pace_(gatherMs) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    // A thread not yet started looks at the queue before it first sleeps.
    looking_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
        threads_.push_back(Platform::StartNamedThread("WorkQueue", [this] {
            std::unique_lock<std::mutex> held(lock_);
            for (;;) {
                if (items_.empty()) {
                    // Shutdown drains the queue first: a queued record still goes out.
                    if (stopping_) {
                        --looking_;
                        return;
                    }
                    if (Gather(held)) continue;
                    --looking_;
                    ++sleeping_;
                    held.unlock();
                    // One wake is one token: no thread wakes for nothing, and the lock is
                    // not taken back in the contended state a condition variable leaves it in.
                    TakeToken();
                    held.lock();
                    --sleeping_;
                    --wakes_;
                    ++looking_;
                    continue;
                }
                std::function<void()> item = std::move(items_.front().run);
                waitingBytes_ -= items_.front().bytes;
                items_.pop_front();
                --looking_;
                ++running_;
                held.unlock();
                item();
                item = nullptr;  // whatever the item captured is released off the lock
                held.lock();
                --running_;
                ++looking_;
            }
        }));
    }
}

// The futex is the atomic's own word.
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void WorkQueue::TakeToken() {
    for (;;) {
        uint32_t tokens = tokens_.load(std::memory_order_acquire);
        while (tokens > 0) {
            if (tokens_.compare_exchange_weak(tokens, tokens - 1, std::memory_order_acquire)) return;
        }
        // Sleeps only while the word is still 0; a token given meanwhile makes this return.
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&tokens_), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
    }
}

bool WorkQueue::Gather(std::unique_lock<std::mutex>& held) {
    if (gatherers_ != 0 || !pace_.PauseNow()) return false;
    // Still counted as looking: the items queued meanwhile are this thread's when it looks.
    ++gatherers_;
    const uint32_t seen = pause_.load(std::memory_order_acquire);
    held.unlock();
    // Ends early only for Shutdown, which moves the word on.
    (void)Platform::FutexWait(pause_, seen, pace_.PeriodMs());
    held.lock();
    --gatherers_;
    pace_.Ended(!items_.empty());
    return true;
}

void WorkQueue::GiveTokens(uint32_t count) {
    tokens_.fetch_add(count, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&tokens_), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

WorkQueue::~WorkQueue() {
    Shutdown();
}

int32_t WorkQueue::Queue(std::function<void()> item, size_t bytes, bool* full) {
    if (full != nullptr) *full = false;
    if (!item) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = kernel_.Check(Call::QueueWorkItem); injected != 0) return injected;
    bool wake = false;
    {
        std::lock_guard<std::mutex> held(lock_);
        if (stopping_) return NtStatus::STATUS_UNSUCCESSFUL;
        const bool countFull = limits_.maxItems != 0 && items_.size() >= limits_.maxItems;
        const bool bytesFull = limits_.maxBytes != 0 && bytes > limits_.maxBytes - std::min(waitingBytes_, limits_.maxBytes);
        if (countFull || bytesFull) {
            ++refused_;
            if (full != nullptr) *full = true;
            return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
        }
        items_.push_back(Item{std::move(item), bytes});
        waitingBytes_ += bytes;
        // A thread that is awake and not running an item (or woken and on its way) takes
        // the item before it sleeps: another is woken only for items none of them will take.
        // While a thread gathers, it takes what comes unless gatherWakeAt_ items wait.
        wake = (gatherers_ == 0 || items_.size() >= gatherWakeAt_) && items_.size() > looking_ + wakes_ &&
               sleeping_ > wakes_;
        if (wake) ++wakes_;
    }
    if (wake) GiveTokens(1);
    return NtStatus::STATUS_SUCCESS;
}

void WorkQueue::Shutdown() {
    std::vector<std::thread> threads;
    size_t wakes = 0;
    {
        std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
        threads.swap(threads_);
        // Every sleeping thread not yet woken gets its token.
        wakes = sleeping_ - wakes_;
        wakes_ = sleeping_;
    }
    if (wakes > 0) GiveTokens(static_cast<uint32_t>(wakes));
    // A gathering thread ends its pause now.
    pause_.fetch_add(1, std::memory_order_release);
    Platform::FutexWake(pause_, UINT32_MAX);
    for (std::thread& thread : threads) {
        // An item that shuts its own queue down cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            continue;
        }
        thread.join();
    }
}

size_t WorkQueue::Pending() const {
    std::lock_guard<std::mutex> held(lock_);
    return items_.size() + running_;
}

size_t WorkQueue::Waiting() const {
    std::lock_guard<std::mutex> held(lock_);
    return items_.size();
}

size_t WorkQueue::WaitingBytes() const {
    std::lock_guard<std::mutex> held(lock_);
    return waitingBytes_;
}

uint64_t WorkQueue::Refused() const {
    std::lock_guard<std::mutex> held(lock_);
    return refused_;
}

// --- LookasideBlock -----------------------------------------------------------------

LookasideBlock::~LookasideBlock() {
    Reset();
}

LookasideBlock::LookasideBlock(LookasideBlock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}

LookasideBlock& LookasideBlock::operator=(LookasideBlock&& other) noexcept {
    if (this != &other) {
        Reset();
        owner_ = std::exchange(other.owner_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

std::span<uint8_t> LookasideBlock::Bytes() const {
    if (data_ == nullptr) return {};
    return {data_, owner_->BlockSize()};
}

void LookasideBlock::Reset() {
    if (data_ != nullptr) owner_->Free(data_);
    data_ = nullptr;
    owner_ = nullptr;
}

// --- Lookaside ----------------------------------------------------------------------

Lookaside::Lookaside(Kernel& kernel, size_t blockSize, size_t depth)
    : kernel_(kernel), blockSize_(blockSize), depth_(depth) {}

Lookaside::~Lookaside() {
    // A block still out would hand its memory back to a list that no longer exists.
    assert(outstanding_.load() == 0);
}

LookasideBlock Lookaside::Allocate() {
    ++allocations_;
    if (kernel_.Check(Call::AllocatePool) != 0) {
        ++misses_;
        return {};
    }
    std::unique_ptr<uint8_t[]> block;
    {
        std::lock_guard<std::mutex> held(lock_);
        if (!free_.empty()) {
            block = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (block) {
        // Whatever the last user left in it must not reach the next one.
        std::memset(block.get(), 0, blockSize_);
    } else {
        ++misses_;
        // Value-initialised: zeroed. At least one byte, so an empty size still gives a block.
        block.reset(new (std::nothrow) uint8_t[blockSize_ == 0 ? 1 : blockSize_]());
        if (!block) return {};
    }
    ++outstanding_;
    return LookasideBlock(this, block.release());
}

void Lookaside::Free(uint8_t* block) {
    std::unique_ptr<uint8_t[]> owned(block);
    --outstanding_;
    std::lock_guard<std::mutex> held(lock_);
    if (free_.size() < depth_) free_.push_back(std::move(owned));
}

}  // namespace gardelin::driver::kernel
