// QueueRoom: producers that wait for room in a bounded queue (flow control) instead of
// having their item refused, for a producer that can hold back its own source: the reading
// of the driver's port, a question the driver waits on.
//
// The queue stays a plain BlockingQueue (TryPush never blocks; consumers pop as ever); the
// room is a condition beside it. A waiting producer looks at the queue's size under the
// room's lock; a consumer calls Freed after each pop, which wakes the waiters (it costs an
// atomic load while nobody waits, producers that find room included). Whoever stops the
// queue calls WakeAll, so that waiters see the stop.
//
// Threads: any number of producers and consumers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "foundation/BlockingQueue.h"
#include "foundation/SharedHandle.h"

namespace gardelin {

class QueueRoom {
public:
    // Waits while `queue` holds `limit` items or more and `open()` is true, then pushes the
    // item (again and again, should another producer take the place first). True when
    // queued; false once `open()` is false or the queue refuses for another reason than
    // being full (stopped, no memory), the item then left with the caller. *waited says
    // whether it had to wait. `beforeWait` runs (outside the room's lock) once, before the
    // first wait: a producer that holds something others need hands it over there.
    template <typename T, typename Open>
    bool PushWait(BlockingQueue<T>& queue, SharedHandle<T>& item, uint32_t limit, Open&& open, bool* waited) {
        return PushWait(queue, item, limit, std::forward<Open>(open), waited, [] {});
    }
    template <typename T, typename Open, typename BeforeWait>
    bool PushWait(BlockingQueue<T>& queue, SharedHandle<T>& item, uint32_t limit, Open&& open, bool* waited,
                  BeforeWait&& beforeWait) {
        if (waited != nullptr) *waited = false;
        bool toldBefore = false;
        std::unique_lock guard(lock_);
        // Refusals with room to spare: the queue cannot store the item (no memory). A few
        // are allowed, as a place may also have come free just after a refusal for want of one.
        int refusedWithRoom = 0;
        for (;;) {
            if (!open()) return false;
            if (queue.Size() < limit) {
                if (queue.TryPush(item)) {
                    item.Reset();
                    return true;
                }
                if (queue.Size() < limit && ++refusedWithRoom == 3) return false;
                continue;
            }
            if (!toldBefore) {
                toldBefore = true;
                guard.unlock();
                beforeWait();
                guard.lock();
                continue;
            }
            // Counted before the queue is looked at again: a consumer that pops after that
            // look sees the count and wakes this wait; one that popped before it left the
            // room the look finds. A producer that finds room is never counted, so that the
            // consumers' pops cost nothing while nobody waits.
            waiters_.fetch_add(1);
            if (open() && queue.Size() >= limit) {
                if (waited != nullptr) *waited = true;
                room_.wait(guard);
            }
            waiters_.fetch_sub(1);
        }
    }

    // Producers waiting for room now (or about to).
    uint32_t Waiting() const { return waiters_.load(); }

    // A consumer took an item.
    void Freed() {
        // A read-modify-write, not a load: either it comes after a producer's increment and
        // sees it, or that increment reads from it and the producer's look at the queue then
        // sees this pop. (A fence would do as much, but the thread sanitizer cannot follow one.)
        if (waiters_.fetch_add(0) == 0) return;
        WakeAll();
    }
    // The queue stopped (or anything else a waiter's open() looks at changed).
    void WakeAll() {
        { std::lock_guard guard(lock_); }
        room_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable room_;
    std::atomic<uint32_t> waiters_{0};
};

}  // namespace gardelin
