#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/BlockingQueue.h"
#include "foundation/testing/Gate.h"
#include "foundation/testing/ThreadState.h"
#include "foundation/testing/Wait.h"

namespace gardelin {
namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Value {
    explicit Value(int v) : value(v) {}
    int value;
};

using Handle = SharedHandle<Value>;

Handle Make(int v) {
    return MakeShared<Value>(v);
}

// A file-scoring request as the scoring service orders it: higher priority first, and among
// equal priorities the smaller order value first.
struct ScoreRequest {
    ScoreRequest(int32_t p, uint64_t o) : priority(p), order(o) {}
    int32_t priority;
    uint64_t order;
    bool operator<(const ScoreRequest& other) const {
        return priority < other.priority || (priority == other.priority && order > other.order);
    }
};

TEST(BlockingQueue, CapacityRefusalLeavesItemWithProducerAndIsCounted) {
    FifoBlockingQueue<Value> queue(2);
    EXPECT_EQ(queue.Capacity(), 2u);
    EXPECT_TRUE(queue.TryPush(Make(1)));
    EXPECT_TRUE(queue.TryPush(Make(2)));
    Handle third = Make(3);
    EXPECT_FALSE(queue.TryPush(std::move(third)));
    ASSERT_FALSE(third.IsEmpty());  // a refused rvalue push does not take the item
    EXPECT_EQ(third.UseCount(), 1);
    EXPECT_FALSE(queue.TryPush(third));
    EXPECT_EQ(queue.RefusedCount(), 2u);
    EXPECT_EQ(queue.Size(), 2u);

    Handle out;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out->value, 1);
    EXPECT_TRUE(queue.TryPush(third));
    EXPECT_EQ(third.UseCount(), 2);  // the queue holds one reference
    EXPECT_EQ(queue.RefusedCount(), 2u);
}

TEST(BlockingQueue, StopWithoutDiscardDrainsThenEnds) {
    FifoBlockingQueue<Value> queue(10);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.TryPush(Make(i)));
    queue.Stop(false);
    EXPECT_FALSE(queue.TryPush(Make(4)));
    EXPECT_EQ(queue.RefusedCount(), 1u);
    Handle out;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(queue.Pop(out));
        EXPECT_EQ(out->value, i);
    }
    const auto start = Clock::now();
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_FALSE(queue.PopFor(1000, out));
    std::vector<Handle> batch;
    EXPECT_FALSE(queue.PopMany(batch, 5));
    EXPECT_LT(ElapsedMs(start), 500);
}

TEST(BlockingQueue, StopWithDiscardReleasesItemsAndWakesEveryConsumer) {
    FifoBlockingQueue<Value> queue(10);
    std::atomic<int> ended{0};
    std::atomic<pid_t> tids[3] = {};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&, i] {
            tids[i] = testing::CurrentTid();
            Handle out;
            std::vector<Handle> batch;
            EXPECT_FALSE(i % 2 ? queue.Pop(out) : queue.PopMany(batch, 4));
            ++ended;
        });
    }
    // Every consumer waits in the queue before the stop.
    for (auto& tid : tids) {
        ASSERT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
        ASSERT_TRUE(testing::EventuallyBlocked(tid.load()));
    }
    EXPECT_EQ(ended.load(), 0);
    queue.Stop(true);
    for (auto& c : consumers) c.join();
    EXPECT_EQ(ended.load(), 3);

    // Items queued before a discarding stop are released by the queue.
    FifoBlockingQueue<Value> second(10);
    Handle kept = Make(7);
    ASSERT_TRUE(second.TryPush(kept));
    EXPECT_EQ(kept.UseCount(), 2);
    second.Stop(true);
    EXPECT_EQ(second.Size(), 0u);
    EXPECT_EQ(kept.UseCount(), 1);
}

TEST(BlockingQueue, ResetReopensWithoutWakingConsumers) {
    FifoBlockingQueue<Value> queue(4);
    ASSERT_TRUE(queue.TryPush(Make(1)));
    queue.Stop(false);
    queue.Reset();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_TRUE(queue.TryPush(Make(2)));
    Handle out;
    ASSERT_TRUE(queue.TryPop(out));

    long waited = 0;
    std::atomic<pid_t> consumerTid{0};
    std::thread consumer([&] {
        consumerTid = testing::CurrentTid();
        Handle item;
        const auto start = Clock::now();
        EXPECT_FALSE(queue.PopFor(300, item));
        waited = ElapsedMs(start);
    });
    ASSERT_TRUE(testing::Eventually([&] { return consumerTid.load() != 0; }));
    ASSERT_TRUE(testing::EventuallyBlocked(consumerTid.load()));  // the reset finds it waiting
    queue.Reset();
    consumer.join();
    EXPECT_GE(waited, 250);
}

TEST(BlockingQueue, PopForWaitsOnceWithinItsLimit) {
    FifoBlockingQueue<Value> queue(4);
    Handle out;
    auto start = Clock::now();
    EXPECT_FALSE(queue.PopFor(0, out));
    EXPECT_LT(ElapsedMs(start), 50);

    start = Clock::now();
    EXPECT_FALSE(queue.PopFor(100, out));
    EXPECT_GE(ElapsedMs(start), 90);
    EXPECT_LT(ElapsedMs(start), 1000);

    // The pushes and wakes come once the consumer below waits.
    const pid_t consumer = testing::CurrentTid();
    std::thread producer([&] {
        EXPECT_TRUE(testing::EventuallyBlocked(consumer));
        queue.TryPush(Make(5));
    });
    start = Clock::now();
    ASSERT_TRUE(queue.PopFor(3000, out));
    EXPECT_EQ(out->value, 5);
    EXPECT_LT(ElapsedMs(start), 1500);
    producer.join();

    // WakeOne ends a timed wait early, without an item.
    std::thread waker([&] {
        EXPECT_TRUE(testing::EventuallyBlocked(consumer));
        queue.WakeOne();
    });
    std::vector<Handle> batch;
    start = Clock::now();
    EXPECT_FALSE(queue.PopManyFor(3000, batch, 3));
    EXPECT_LT(ElapsedMs(start), 1500);
    waker.join();
}

TEST(BlockingQueue, ManyFormsAppendToTheCallersSequence) {
    FifoBlockingQueue<Value> queue(10);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(queue.TryPush(Make(i)));
    std::vector<Handle> batch{Make(0)};
    ASSERT_TRUE(queue.TryPopMany(batch, 2));
    ASSERT_TRUE(queue.PopMany(batch, 10));
    ASSERT_EQ(batch.size(), 6u);
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(batch[i]->value, i);
    EXPECT_FALSE(queue.TryPopMany(batch, 3));
    EXPECT_FALSE(queue.PopManyFor(0, batch, 3));
    EXPECT_EQ(batch.size(), 6u);
}

TEST(BlockingQueue, MoveAllToKeepsWhatTheDestinationRefuses) {
    FifoBlockingQueue<Value> source(10);
    FifoBlockingQueue<Value> destination(1);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source.TryPush(Make(i)));

    EXPECT_EQ(source.MoveAllTo(source), 0u);
    EXPECT_EQ(source.Size(), 3u);

    EXPECT_EQ(source.MoveAllTo(destination), 1u);
    EXPECT_EQ(destination.Size(), 1u);
    EXPECT_EQ(destination.RefusedCount(), 1u);
    ASSERT_EQ(source.Size(), 2u);  // nothing lost, order kept
    Handle out;
    ASSERT_TRUE(destination.TryPop(out));
    EXPECT_EQ(out->value, 1);

    destination.Stop(false);
    EXPECT_EQ(source.MoveAllTo(destination), 0u);
    EXPECT_EQ(source.Size(), 2u);

    destination.Reset();
    FifoBlockingQueue<Value> roomy(10);
    ASSERT_TRUE(roomy.TryPush(Make(0)));
    EXPECT_EQ(source.MoveAllTo(roomy), 2u);
    EXPECT_EQ(source.Size(), 0u);
    for (int i = 0; i <= 3; ++i) {
        if (i == 1) continue;
        ASSERT_TRUE(roomy.TryPop(out));
        EXPECT_EQ(out->value, i);
    }

    // Between priority queues the greatest items go first and the rest stay.
    PriorityBlockingQueue<ScoreRequest> from(10);
    PriorityBlockingQueue<ScoreRequest> to(2);
    for (int p : {1, 5, 3, 4}) ASSERT_TRUE(from.TryPush(MakeShared<ScoreRequest>(p, 0)));
    EXPECT_EQ(from.MoveAllTo(to), 2u);
    SharedHandle<ScoreRequest> request;
    ASSERT_TRUE(to.TryPop(request));
    EXPECT_EQ(request->priority, 5);
    ASSERT_TRUE(from.TryPop(request));
    EXPECT_EQ(request->priority, 3);
}

TEST(BlockingQueue, PriorityQueueOrdersByTheRequestComparison) {
    PriorityBlockingQueue<ScoreRequest> queue(500);
    std::vector<std::pair<int32_t, uint64_t>> requests;
    for (int32_t p = -2; p <= 3; ++p) {
        for (uint64_t o = 0; o < 6; ++o) requests.emplace_back(p, o * 7 + 3);
    }
    std::mt19937 random(12345);
    std::shuffle(requests.begin(), requests.end(), random);
    for (const auto& [p, o] : requests) ASSERT_TRUE(queue.TryPush(MakeShared<ScoreRequest>(p, o)));
    ASSERT_TRUE(queue.TryPush(SharedHandle<ScoreRequest>()));  // an empty handle orders lowest

    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<SharedHandle<ScoreRequest>> popped;
    SharedHandle<ScoreRequest> one;
    ASSERT_TRUE(queue.Pop(one));
    popped.push_back(one);
    ASSERT_TRUE(queue.PopMany(popped, 10));
    while (queue.TryPop(one)) popped.push_back(one);
    ASSERT_EQ(popped.size(), requests.size() + 1);
    for (size_t i = 0; i < requests.size(); ++i) {
        ASSERT_FALSE(popped[i].IsEmpty());
        EXPECT_EQ(popped[i]->priority, requests[i].first) << i;
        EXPECT_EQ(popped[i]->order, requests[i].second) << i;
    }
    EXPECT_TRUE(popped.back().IsEmpty());
}

// Items from this value on are worked at the gate a consumer was given.
constexpr int kHeldFrom = 100;

// A consumer that notes when it took each item (ms since `start`), until the queue stops; with
// a gate, it waits at it with each item from kHeldFrom on.
class TimedConsumer {
public:
    TimedConsumer(FifoBlockingQueue<Value>& queue, Clock::time_point start, testing::Gate* work = nullptr)
        : queue_(queue), work_(work) {
        thread_ = std::thread([this, &queue, start, work] {
            tid_ = testing::CurrentTid();
            Handle item;
            while (queue.Pop(item)) {
                {
                    std::lock_guard guard(lock_);
                    takenAt_.push_back(ElapsedMs(start));
                }
                if (work != nullptr && item->value >= kHeldFrom) work->Wait();
            }
        });
        EXPECT_TRUE(testing::Eventually([&] { return tid_.load() != 0; }));
    }
    // The queue stops and the gate opens first: a test that ended early must not wait here
    // for ever.
    ~TimedConsumer() {
        queue_.Stop(false);
        if (work_ != nullptr) work_->Open();
        thread_.join();
    }
    size_t Taken() {
        std::lock_guard guard(lock_);
        return takenAt_.size();
    }
    long TakenAt(size_t i) {
        std::lock_guard guard(lock_);
        return takenAt_.at(i);
    }
    bool EventuallyTaken(size_t count) {
        return testing::Eventually([&] { return Taken() >= count; });
    }
    pid_t Tid() const { return tid_.load(); }

private:
    FifoBlockingQueue<Value>& queue_;
    testing::Gate* work_;
    std::mutex lock_;
    std::vector<long> takenAt_;
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// Periods long enough that a loaded machine's scheduling cannot pass for a pause.
constexpr uint32_t kPeriodMs = 1200;
constexpr long kPromptMs = 600;

TEST(BlockingQueue, GatheringWakesABusyConsumerOncePerPeriodAndAQuietOneAtOnce) {
    FifoBlockingQueue<Value> queue(100);
    queue.SetGathering(kPeriodMs, 5);
    const Clock::time_point start = Clock::now();
    TimedConsumer consumer(queue, start);
    ASSERT_TRUE(testing::EventuallyBlocked(consumer.Tid()));
    // The consumer found the queue empty when it began; a period later that is forgotten.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs + 100));

    // A first item after a quiet spell is taken at once.
    long pushed = ElapsedMs(start);
    ASSERT_TRUE(queue.TryPush(Make(1)));
    ASSERT_TRUE(consumer.EventuallyTaken(1));
    EXPECT_LT(consumer.TakenAt(0) - pushed, kPromptMs);
    // Once the consumer has found the queue empty again (a second item pushed before that
    // would be taken in the same round, and the queue would go empty only once).
    ASSERT_TRUE(testing::EventuallyBlocked(consumer.Tid()));
    // So is a second, but the queue went empty twice within the period: the consumer gathers.
    pushed = ElapsedMs(start);
    ASSERT_TRUE(queue.TryPush(Make(2)));
    ASSERT_TRUE(consumer.EventuallyTaken(2));
    EXPECT_LT(consumer.TakenAt(1) - pushed, kPromptMs);
    ASSERT_TRUE(testing::EventuallyBlocked(consumer.Tid()));

    // Items that come during the pause wait for its end, and are taken together.
    ASSERT_TRUE(queue.TryPush(Make(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long lastPushed = ElapsedMs(start);
    for (int v = 4; v <= 6; ++v) ASSERT_TRUE(queue.TryPush(Make(v)));
    ASSERT_TRUE(consumer.EventuallyTaken(6));
    EXPECT_GE(consumer.TakenAt(2), lastPushed) << "an item was taken before the pause ended";

    // That pause found items, so the next one gathers too; `wakeAt` items end it early.
    ASSERT_TRUE(testing::EventuallyBlocked(consumer.Tid()));
    pushed = ElapsedMs(start);
    for (int v = 7; v <= 11; ++v) ASSERT_TRUE(queue.TryPush(Make(v)));
    ASSERT_TRUE(consumer.EventuallyTaken(11));
    EXPECT_LT(consumer.TakenAt(10) - pushed, kPromptMs);

    // A pause that finds nothing ends the gathering: the next item is taken at once again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPeriodMs + 200));
    pushed = ElapsedMs(start);
    ASSERT_TRUE(queue.TryPush(Make(12)));
    ASSERT_TRUE(consumer.EventuallyTaken(12));
    EXPECT_LT(consumer.TakenAt(11) - pushed, kPromptMs);
    queue.Stop(false);
}

// Two items taken one after the other, from a consumer that has just started (so that the
// queue went empty within the period): the consumer pauses, asleep, after the second.
void BeginPause(FifoBlockingQueue<Value>& queue, TimedConsumer& consumer) {
    for (int v = 1; v <= 2; ++v) {
        ASSERT_TRUE(queue.TryPush(Make(v)));
        ASSERT_TRUE(consumer.EventuallyTaken(static_cast<size_t>(v)));
    }
    ASSERT_TRUE(testing::EventuallyBlocked(consumer.Tid()));
}

TEST(BlockingQueue, StopEndsAGatheringPauseAndNothingPushedIsLeftBehind) {
    FifoBlockingQueue<Value> queue(100);
    queue.SetGathering(kPeriodMs, 50);
    const Clock::time_point start = Clock::now();
    TimedConsumer consumer(queue, start);
    ASSERT_NO_FATAL_FAILURE(BeginPause(queue, consumer));
    // Pushed during the pause; a stop without discard still hands them out, at once.
    for (int v = 3; v <= 5; ++v) ASSERT_TRUE(queue.TryPush(Make(v)));
    const long stopped = ElapsedMs(start);
    queue.Stop(false);
    ASSERT_TRUE(consumer.EventuallyTaken(5));
    EXPECT_LT(consumer.TakenAt(4) - stopped, kPromptMs);
}

// Fault: items pushed during a gathering pause woke nobody, and the consumer whose pause
// ended took them one at a time: with its work blocked on the first, the rest waited behind
// it while the other consumers slept. A sleeping consumer now watches what is left, and
// takes it once nobody has come for more during a period.
TEST(BlockingQueue, ItemsLeftBehindABlockedConsumerAreTakenByTheOthers) {
    FifoBlockingQueue<Value> queue(100);
    queue.SetGathering(kPeriodMs, 64);
    const Clock::time_point start = Clock::now();
    testing::Gate work;
    TimedConsumer first(queue, start, &work);
    ASSERT_NO_FATAL_FAILURE(BeginPause(queue, first));
    TimedConsumer second(queue, start, &work);
    TimedConsumer third(queue, start, &work);
    ASSERT_TRUE(testing::EventuallyBlocked(second.Tid()));
    ASSERT_TRUE(testing::EventuallyBlocked(third.Tid()));
    // Pushed while the first consumer gathers: they wake nobody.
    for (int v = kHeldFrom; v < kHeldFrom + 3; ++v) ASSERT_TRUE(queue.TryPush(Make(v)));
    EXPECT_TRUE(testing::Eventually([&] { return work.Entered() == 3; })) << work.Entered() << " taken";
}

// A pause must not hold items until the queue refuses: half the capacity ends it.
TEST(BlockingQueue, AGatheringPauseEndsBeforeTheQueueFills) {
    FifoBlockingQueue<Value> queue(4);
    queue.SetGathering(kPeriodMs, 64);
    const Clock::time_point start = Clock::now();
    TimedConsumer consumer(queue, start);
    ASSERT_NO_FATAL_FAILURE(BeginPause(queue, consumer));
    const long pushed = ElapsedMs(start);
    for (int v = 3; v <= 4; ++v) ASSERT_TRUE(queue.TryPush(Make(v)));
    ASSERT_TRUE(consumer.EventuallyTaken(4));
    EXPECT_LT(consumer.TakenAt(2) - pushed, kPromptMs);
    queue.Stop(false);
}

TEST(BlockingQueue, DestructionReleasesQueuedItems) {
    Handle kept = Make(1);
    {
        PriorityBlockingQueue<Value, std::function<bool(const Handle&, const Handle&)>> queue(
            4, [](const Handle& a, const Handle& b) { return a->value < b->value; });
        ASSERT_TRUE(queue.TryPush(kept));
        FifoBlockingQueue<Value> fifo(4);
        ASSERT_TRUE(fifo.TryPush(kept));
        EXPECT_EQ(kept.UseCount(), 3);
    }
    EXPECT_EQ(kept.UseCount(), 1);
}

// Producers push numbered items (retrying when refused) while consumers take them with every
// kind of pop; once all are produced the queue is stopped without discard. Every item must
// arrive exactly once.
template <typename Queue>
void RunStress(Queue& queue, int producers, int perProducer) {
    const int total = producers * perProducer;
    std::vector<std::atomic<int>> seen(static_cast<size_t>(total));
    std::atomic<uint64_t> retries{0};
    std::atomic<bool> producersDone{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&, c] {
            std::vector<Handle> batch;
            Handle item;
            for (;;) {
                batch.clear();
                bool got;
                switch (c) {
                    case 0: got = queue.Pop(item); break;
                    case 1: got = queue.PopMany(batch, 16); break;
                    case 2: got = queue.PopFor(5, item); break;
                    default: got = queue.PopManyFor(5, batch, 7); break;
                }
                if (!got) {
                    // Timed pops also end without an item while producers are still busy.
                    if (c >= 2 && !(producersDone.load() && queue.Size() == 0)) continue;
                    return;
                }
                if (c % 2 == 0) batch.push_back(std::move(item));
                for (const Handle& h : batch) {
                    if (h.IsEmpty()) continue;
                    seen[static_cast<size_t>(h->value)].fetch_add(1);
                }
            }
        });
    }
    std::vector<std::thread> producerThreads;
    for (int p = 0; p < producers; ++p) {
        producerThreads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                Handle item = Make(p * perProducer + i);
                while (!queue.TryPush(item)) {
                    retries.fetch_add(1);
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : producerThreads) t.join();
    producersDone = true;
    queue.Stop(false);
    for (auto& t : threads) t.join();
    for (int i = 0; i < total; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "item " << i;
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_GE(queue.RefusedCount(), retries.load());
}

TEST(BlockingQueueStress, FifoLosesAndDuplicatesNothing) {
    FifoBlockingQueue<Value> queue(64);
    RunStress(queue, 4, 25000);
}

TEST(BlockingQueueStress, FifoLosesAndDuplicatesNothingWhileGathering) {
    FifoBlockingQueue<Value> queue(64);
    queue.SetGathering(1, 8);
    RunStress(queue, 4, 25000);
}

TEST(BlockingQueueStress, PriorityLosesAndDuplicatesNothing) {
    PriorityBlockingQueue<Value, std::function<bool(const Handle&, const Handle&)>> queue(
        64, [](const Handle& a, const Handle& b) {
            if (b.IsEmpty()) return false;
            if (a.IsEmpty()) return true;
            return a->value > b->value;
        });
    RunStress(queue, 4, 15000);
}

}  // namespace
}  // namespace gardelin
