#include "driver/kernel/WorkQueue.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "platform/NamedThread.h"

namespace gardelin::driver::kernel {

// --- WorkQueue ----------------------------------------------------------------------

WorkQueue::WorkQueue(Kernel& kernel, unsigned threads, WorkQueueLimits limits) : kernel_(kernel), limits_(limits) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.push_back(Platform::StartNamedThread("WorkQueue", [this] {
            std::unique_lock<std::mutex> held(lock_);
            for (;;) {
                wake_.wait(held, [this] { return stopping_ || !items_.empty(); });
                // Shutdown drains the queue first: a queued record still goes out.
                if (items_.empty()) return;
                std::function<void()> item = std::move(items_.front().run);
                waitingBytes_ -= items_.front().bytes;
                items_.pop_front();
                ++running_;
                held.unlock();
                item();
                item = nullptr;  // whatever the item captured is released off the lock
                held.lock();
                --running_;
            }
        }));
    }
}

WorkQueue::~WorkQueue() {
    Shutdown();
}

int32_t WorkQueue::Queue(std::function<void()> item, size_t bytes, bool* full) {
    if (full != nullptr) *full = false;
    if (!item) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = kernel_.Check(Call::QueueWorkItem); injected != 0) return injected;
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
    }
    wake_.notify_one();
    return NtStatus::STATUS_SUCCESS;
}

void WorkQueue::Shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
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
