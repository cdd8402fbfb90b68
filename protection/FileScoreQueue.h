// FileScoreQueue: the files reported as written, waiting for the eight "FileScoreThread"
// workers of the FileScore service.
//
// Bounded (500 events) and de-duplicated by path: a path is in the pending set exactly while
// an event for it sits in the queue, and an event whose path is pending is refused, so the
// queue holds at most one event per path. A path leaves the set when its event is popped, so
// a second report of the same file can be queued while the first is being scored. Order:
// higher priority first, then the lower (earlier) sequence number; every event has priority
// 1, so the queue is first in, first out.
//
// Life cycle: Clear at service start (items dropped, stop flag cleared), Stop at service
// stop (items dropped, pushes refused, waiting pops return at once).
//
// Threads: pushes from the driver link's threads, the Cron thread (replayed writes) and the
// workers (re-queues); pops from the workers. The heap has its own lock and condition, the
// pending set the queue's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/BlockingQueue.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "protection/FileScoreEvent.h"

namespace gardelin {

class FileScoreQueue {
public:
    static constexpr uint32_t kCapacity = 500;
    static constexpr uint32_t kBatchSize = 12;
    static constexpr uint32_t kPopWaitMs = 1000;

    explicit FileScoreQueue(uint32_t capacity = kCapacity);
    FileScoreQueue(const FileScoreQueue&) = delete;
    FileScoreQueue& operator=(const FileScoreQueue&) = delete;

    // False (logged) for an empty event or path (-3 (InvalidInput)), a path already pending
    // (-21 (AlreadyExists)), and when the queue is full or stopped.
    bool Push(const SharedHandle<FileScoreEvent>& event);
    // Waits up to 1000 ms for the first event and appends up to 12 to *out: 0, or
    // -7 (NotFound) when nothing came.
    Status PopBatch(std::vector<SharedHandle<FileScoreEvent>>* out);
    void Clear();
    void Stop();

    size_t Size() { return queue_.Size(); }
    bool IsPending(const std::u16string& path);

private:
    // The heap's order: the greater event is popped first.
    struct Order {
        bool operator()(const SharedHandle<FileScoreEvent>& a, const SharedHandle<FileScoreEvent>& b) const {
            if (b.IsEmpty()) return false;
            if (a.IsEmpty()) return true;
            if (a->GetPriority() != b->GetPriority()) return a->GetPriority() < b->GetPriority();
            return a->GetSequence() > b->GetSequence();
        }
    };

    ReadWriteMutex lock_;
    std::set<std::u16string> pending_;
    PriorityBlockingQueue<FileScoreEvent, Order> queue_;
};

}  // namespace gardelin
