// BlockingQueue<T>: the bounded producer/consumer queue of shared handles.
//
// Producers never block: TryPush into a full or stopped queue is refused, the producer keeps
// its item and decides what to do with it, and the queue counts the refusal (RefusedCount),
// so that nothing is ever dropped without a trace. A kind may refuse an item for its own
// reasons too (Admits, under the lock: a share of the places per class of item, say). Consumers block in Pop until an item
// arrives or the queue is stopped, or wait once with a time-out in PopFor, and can take a
// batch under one lock with the Many forms.
//
// Gathering (SetGathering, off by default) is for a queue whose items nobody waits on: while
// items keep coming, a consumer is woken once a period for all of them instead of once per
// item. A consumer that finds the queue empty a second time within the period, or whose last
// gathering sleep found items, sleeps the period through, and producers leave it asleep
// until `wakeAt` items wait; a gathering sleep that finds nothing ends it, and the next item
// wakes a consumer at once as ever. One consumer gathers at a time; Stop wakes it.
// Items a consumer leaves behind when it takes one (a gathered burst) wait for it to come
// back, which is soon while its work is quick; so that they never wait behind work that
// blocks, one sleeping consumer is woken to watch them: when no consumer came back for more
// during a whole period, it takes the next one itself (and the watch passes on if more
// wait). A gathering queue is consumed with Pop and PopMany.
//
// Two kinds differ only in their container:
// - FifoBlockingQueue<T>: first in, first out.
// - PriorityBlockingQueue<T, Less>: a binary max-heap; the greatest item under Less leaves
//   first, items that compare equal leave in no particular order. Less compares the objects
//   (by default T's operator<); empty handles order below every object.
//
// Ownership: the queue holds one reference per queued item; a pop moves that reference to
// the consumer; Clear, Reset and Stop with discard release it.
//
// Life cycle: open -> Stop -> stopped (pushes refused; pops hand out what is left, then
// return false) -> Reset -> open and empty. Owners stop the queue to end their consumers,
// join them, and reset the queue before starting them again. A queue must not be destroyed
// while a consumer is still inside one of its operations. Destruction stops the queue with
// discard.
//
// Threads: any number of producers and consumers. Every operation but Capacity and
// RefusedCount runs under the queue's one lock (released only while a consumer sleeps).
// MoveAllTo holds this queue's lock while it takes the destination's lock for each item:
// two queues must never move into each other at the same time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/SharedHandle.h"
#include "platform/GatherPace.h"

namespace gardelin {

// The default order of a priority queue: the objects' operator<, empty handles lowest.
template <typename T>
struct ItemLess {
    bool operator()(const SharedHandle<T>& a, const SharedHandle<T>& b) const {
        if (b.IsEmpty()) return false;
        if (a.IsEmpty()) return true;
        return *a < *b;
    }
};

template <typename T>
class BlockingQueue {
public:
    using Item = SharedHandle<T>;

    explicit BlockingQueue(uint32_t capacity) : capacity_(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    // The kinds stop the queue with discard in their own destructors, while their container
    // still exists.
    virtual ~BlockingQueue() = default;

    size_t Size() {
        Held held(condition_);
        return ItemCount();
    }

    uint32_t Capacity() const { return capacity_; }

    // Gathering (see the top of this file): `periodMs` 0 turns it off; `wakeAt` items waiting
    // end a pause early (at least 1, at most half the capacity, so that a pause never fills
    // the queue to refusing).
    void SetGathering(uint32_t periodMs, uint32_t wakeAt) {
        Held held(condition_);
        pace_.SetPeriodMs(periodMs);
        gatherWakeAt_ = std::clamp<uint32_t>(wakeAt, 1, std::max<uint32_t>(capacity_ / 2, 1));
    }

    // Pushes refused since construction, for any reason: full, stopped, or no memory to
    // grow the container. A refusal leaves the item with its producer.
    uint64_t RefusedCount() const { return refused_.load(std::memory_order_relaxed); }

    // Releases every item.
    void Clear() {
        Held held(condition_);
        ClearItems();
    }

    // Releases every item and opens the queue again; wakes nobody.
    void Reset() {
        Held held(condition_);
        ClearItems();
        stopped_ = false;
        watchWanted_ = false;
    }

    // Refuses further pushes and wakes every waiting consumer. Without discard the
    // consumers drain what is queued and then get false; with discard every item is
    // released at once.
    void Stop(bool discard) {
        Held held(condition_);
        stopped_ = true;
        if (discard) ClearItems();
        condition_.NotifyAll();
    }

    // Wakes one waiting consumer (a PopFor in progress then returns without an item).
    void WakeOne() {
        Held held(condition_);
        condition_.NotifyOne();
    }

    // Moves every item, front first, into another queue. The first item the destination
    // refuses (full or stopped) ends the move: it and every item after it stay here, in
    // their order, so nothing is lost. Returns the number of items moved.
    size_t MoveAllTo(BlockingQueue& other) {
        if (&other == this) return 0;
        Held held(condition_);
        return TransferItems(other);
    }

    // Queues the item when the queue is open and below its capacity, waking one consumer.
    // On refusal the item is left untouched (the rvalue form moves only on success).
    bool TryPush(const Item& item) {
        Item copy(item);
        return TryPush(std::move(copy));
    }

    bool TryPush(Item&& item) {
        bool wake = true;
        {
            Held held(condition_);
            if (stopped_ || ItemCount() >= capacity_ || !Admits(item)) {
                refused_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            try {
                PushItem(std::move(item));
            } catch (const std::bad_alloc&) {
                refused_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            // A gathering consumer takes the item when its sleep ends.
            wake = gatherers_ == 0 || ItemCount() >= gatherWakeAt_;
        }
        // Woken once the lock is free: a consumer woken while the producer still held it
        // would only go back to sleep on the lock, one more switch per item.
        if (wake) condition_.NotifyOne();
        return true;
    }

    // Waits without limit for an item; false only when the queue is stopped and empty.
    bool Pop(Item& out) {
        Held held(condition_);
        WaitForItem();
        const bool took = TakeOne(out);
        WatchLeftBehind();
        return took;
    }

    // Waits like Pop, then appends up to n items, front first, to the caller's sequence
    // (which keeps what it held). True when at least one item moved.
    bool PopMany(std::vector<Item>& out, size_t n) {
        Held held(condition_);
        WaitForItem();
        const bool took = TakeMany(out, n);
        WatchLeftBehind();
        return took;
    }

    bool TryPop(Item& out) {
        Held held(condition_);
        return TakeOne(out);
    }

    bool TryPopMany(std::vector<Item>& out, size_t n) {
        Held held(condition_);
        return TakeMany(out, n);
    }

    // One wait of at most ms milliseconds, skipped when the queue is stopped, already holds
    // an item, or ms is 0; then the front item if any. A wake-up whose item a faster
    // consumer took, or a WakeOne, returns false before the time is up: callers loop.
    bool PopFor(uint32_t ms, Item& out) {
        Held held(condition_);
        WaitOnce(ms);
        return TakeOne(out);
    }

    bool PopManyFor(uint32_t ms, std::vector<Item>& out, size_t n) {
        Held held(condition_);
        WaitOnce(ms);
        return TakeMany(out, n);
    }

protected:
    // Container operations of each kind; the caller holds the queue's lock.
    virtual void ClearItems() = 0;
    virtual size_t ItemCount() const = 0;
    virtual void PushItem(Item&& item) = 0;
    virtual const Item& FrontItem() const = 0;
    virtual void PopItem() = 0;
    // The front item moved out and removed in one step.
    virtual void TakeFront(Item& out) = 0;
    // Whether an item may be pushed now that the queue is open and below its capacity.
    virtual bool Admits(const Item&) { return true; }

    // Offers the front item to the other queue until it refuses one; returns the number
    // moved. The other queue's lock is taken inside its TryPush (this lock first).
    size_t TransferItems(BlockingQueue& other) {
        size_t moved = 0;
        while (ItemCount() != 0) {
            if (!other.TryPush(FrontItem())) break;
            PopItem();
            ++moved;
        }
        return moved;
    }

private:
    class Held {
    public:
        explicit Held(ConditionVariable& condition) : condition_(condition) { condition_.Lock(); }
        ~Held() { condition_.Unlock(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        ConditionVariable& condition_;
    };

    void WaitForItem() {
        ++arrivals_;
        if (ItemCount() != 0 || stopped_) return;
        if (gatherers_ == 0 && pace_.PauseNow()) {
            ++gatherers_;
            (void)condition_.WaitFor(pace_.PeriodMs());  // a notification past wakeAt, or Stop, ends it early
            --gatherers_;
            pace_.Ended(ItemCount() != 0);
        }
        // A watch that ends without taking sleeps again, whatever waits: those at work or a
        // gathering pause take it.
        bool stayAsleep = false;
        while ((ItemCount() == 0 || stayAsleep) && !stopped_) {
            ++sleepers_;
            (void)condition_.Wait();  // the loop checks again
            --sleepers_;
            stayAsleep = false;
            if (watchWanted_) {
                watchWanted_ = false;
                stayAsleep = !Watch();
            }
        }
    }

    // After a take: items left behind while no consumer gathers or watches would wait for
    // the one that took, however long its work on this item lasts (while a consumer
    // gathered them, their pushes woke nobody). A sleeping consumer is woken to watch.
    void WatchLeftBehind() {
        if (pace_.PeriodMs() == 0 || stopped_ || ItemCount() == 0 || gatherers_ != 0 || watching_ || watchWanted_ ||
            sleepers_ == 0) {
            return;
        }
        watchWanted_ = true;
        condition_.NotifyOne();
    }

    // A period at a time while items wait: true (take the next) once no consumer came for
    // more during a whole period, as those at work are busy; false when the items were taken
    // or a gathering pause began, which takes them at its end.
    bool Watch() {
        watching_ = true;
        bool take = false;
        while (!stopped_ && ItemCount() != 0 && gatherers_ == 0) {
            const uint64_t seen = arrivals_;
            (void)condition_.WaitFor(pace_.PeriodMs());  // a push or Stop ends it early
            if (arrivals_ == seen && gatherers_ == 0 && ItemCount() != 0) {
                take = true;
                break;
            }
        }
        watching_ = false;
        return take || stopped_;
    }

    void WaitOnce(uint32_t ms) {
        if (!stopped_ && ms != 0 && ItemCount() == 0) (void)condition_.WaitFor(ms);  // may time out
    }

    bool TakeOne(Item& out) {
        if (ItemCount() == 0) return false;
        TakeFront(out);
        return true;
    }

    bool TakeMany(std::vector<Item>& out, size_t n) {
        size_t moved = 0;
        while (moved < n && ItemCount() != 0) {
            // Grow the caller's sequence before taking the item out, so that a failed
            // allocation leaves the item queued rather than lost.
            try {
                out.emplace_back();
            } catch (const std::bad_alloc&) {
                break;
            }
            TakeFront(out.back());
            ++moved;
        }
        return moved != 0;
    }

    const uint32_t capacity_;
    ConditionVariable condition_;
    bool stopped_ = false;
    // Gathering, under the lock: when to pause (period 0: off), the count that wakes, and
    // the consumers in a pause.
    Platform::GatherPace pace_;
    uint32_t gatherWakeAt_ = 1;
    uint32_t gatherers_ = 0;
    // The watch of items left behind, under the lock: consumers that came for an item (Pop,
    // PopMany), those asleep without a time limit, a wake made for a watcher and not yet
    // taken up, and a watch going on.
    uint64_t arrivals_ = 0;
    uint32_t sleepers_ = 0;
    bool watchWanted_ = false;
    bool watching_ = false;
    std::atomic<uint64_t> refused_{0};
};

template <typename T>
class FifoBlockingQueue final : public BlockingQueue<T> {
public:
    using Item = typename BlockingQueue<T>::Item;

    explicit FifoBlockingQueue(uint32_t capacity) : BlockingQueue<T>(capacity) {}
    ~FifoBlockingQueue() override { this->Stop(true); }

protected:
    void ClearItems() override { items_.clear(); }
    size_t ItemCount() const override { return items_.size(); }
    void PushItem(Item&& item) override { items_.push_back(std::move(item)); }
    const Item& FrontItem() const override { return items_.front(); }
    void PopItem() override { items_.pop_front(); }
    void TakeFront(Item& out) override {
        out = std::move(items_.front());
        items_.pop_front();
    }

private:
    std::deque<Item> items_;
};

template <typename T, typename Less = ItemLess<T>>
class PriorityBlockingQueue final : public BlockingQueue<T> {
public:
    using Item = typename BlockingQueue<T>::Item;

    explicit PriorityBlockingQueue(uint32_t capacity, Less less = Less())
        : BlockingQueue<T>(capacity), less_(std::move(less)) {}
    ~PriorityBlockingQueue() override { this->Stop(true); }

protected:
    void ClearItems() override { heap_.clear(); }
    size_t ItemCount() const override { return heap_.size(); }

    void PushItem(Item&& item) override {
        heap_.push_back(std::move(item));  // may throw: the heap is still intact then
        std::push_heap(heap_.begin(), heap_.end(), less_);
    }

    const Item& FrontItem() const override { return heap_.front(); }

    void PopItem() override {
        std::pop_heap(heap_.begin(), heap_.end(), less_);
        heap_.pop_back();
    }

    // The greatest item goes to the back first, so the heap never holds a moved-from item
    // while it is compared.
    void TakeFront(Item& out) override {
        std::pop_heap(heap_.begin(), heap_.end(), less_);
        out = std::move(heap_.back());
        heap_.pop_back();
    }

private:
    Less less_;
    std::vector<Item> heap_;
};

}  // namespace gardelin
