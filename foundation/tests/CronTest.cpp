#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Cron.h"
#include "foundation/ThreadRegistry.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/ThreadState.h"
#include "foundation/testing/Wait.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

constexpr int64_t kMs = 1000000;

using testing::Eventually;

// The monotonic clock the Cron reads: frozen, moved only by the tests and their jobs. Its
// reads are counted, and the last reader other than the test's own thread is the Cron's.
std::atomic<int64_t> g_now{0};
std::atomic<uint64_t> g_reads{0};
std::atomic<pid_t> g_testTid{0};
std::atomic<pid_t> g_cronTid{0};
int64_t FakeNow() {
    const pid_t reader = testing::CurrentTid();
    if (reader != g_testTid.load()) g_cronTid = reader;
    g_reads.fetch_add(1);
    return g_now.load();
}

// What the jobs saw: their names in run order and the clock at each run.
struct Journal {
    std::mutex lock;
    std::vector<std::string> runs;
    std::vector<int64_t> times;

    void Record(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        runs.push_back(name);
        times.push_back(g_now.load());
    }
    std::vector<std::string> TakeRuns() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(runs);
        times.clear();
        return out;
    }
};

struct Job {
    Journal* journal;
    std::string name;
    int64_t advanceNs = 0;  // how long the job "takes" on the fake clock
};

void RunJob(void* context) {
    auto* job = static_cast<Job*>(context);
    job->journal->Record(job->name);
    g_now += job->advanceNs;
}

void OtherCallback(void* context) {
    RunJob(context);
}

// Stops a Cron before the jobs a test keeps on its stack go, however the test ends.
struct StopBeforeJobsGo {
    Cron& cron;
    ~StopBeforeJobsGo() { cron.Stop(); }
};

class CronTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000 * kMs;
        g_testTid = testing::CurrentTid();
        g_cronTid = 0;
        Platform::SetMonotonicClock(&FakeNow);
    }
    void TearDown() override {
        cron_.Stop();
        Platform::SetMonotonicClock(nullptr);
    }

    // Moves the clock to the next tick and waits until the Cron has finished it.
    void Tick() {
        const uint64_t before = cron_.Ticks();
        g_now += Cron::kTickMilliseconds * kMs;
        cron_.Wake();
        ASSERT_TRUE(Eventually([&] { return cron_.Ticks() > before; }));
    }

    // Wakes the Cron and waits until it has read the clock again and gone back to sleep:
    // whatever that reading was going to start has happened by then.
    void WakeAndSettle() {
        const uint64_t reads = g_reads.load();
        cron_.Wake();
        ASSERT_TRUE(Eventually([&] {
            return g_reads.load() > reads && g_cronTid.load() != 0 && testing::IsBlocked(g_cronTid.load());
        }));
    }

    Cron cron_;
    Journal journal_;
};

TEST_F(CronTest, JobsRunOncePerTickInRegistrationOrder) {
    Job a{&journal_, "A"}, b{&journal_, "B"}, c{&journal_, "C"};
    StopBeforeJobsGo stopper{cron_};
    ASSERT_EQ(cron_.AddJob(&RunJob, &a), Status::Success);  // before the start
    ASSERT_EQ(cron_.Start(), Status::Success);
    ASSERT_EQ(cron_.AddJob(&RunJob, &b), Status::Success);
    ASSERT_EQ(cron_.AddJob(&RunJob, &c), Status::Success);
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), (std::vector<std::string>{"A", "B", "C"}));
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), (std::vector<std::string>{"A", "B", "C"}));
    cron_.RemoveJob(&RunJob, &b);
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), (std::vector<std::string>{"A", "C"}));
}

TEST_F(CronTest, DuplicatesRunTwiceAndRemovalTakesEveryMatch) {
    Job a{&journal_, "A"}, b{&journal_, "B"}, c{&journal_, "C"};
    StopBeforeJobsGo stopper{cron_};
    ASSERT_EQ(cron_.AddJob(&RunJob, &a), Status::Success);
    ASSERT_EQ(cron_.AddJob(&OtherCallback, &c), Status::Success);
    ASSERT_EQ(cron_.AddJob(&RunJob, &a), Status::Success);
    ASSERT_EQ(cron_.AddJob(&RunJob, &b), Status::Success);
    ASSERT_EQ(cron_.Start(), Status::Success);
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), (std::vector<std::string>{"A", "C", "A", "B"}));
    cron_.RemoveJob(&RunJob, &a);
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), (std::vector<std::string>{"C", "B"}));
    cron_.RemoveJobsFor(&RunJob);
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), (std::vector<std::string>{"C"}));

    testing::LogCapture capture;
    EXPECT_EQ(cron_.AddJob(nullptr, &a), Status::InvalidInput);
    cron_.RemoveJob(nullptr, &a);
    cron_.RemoveJobsFor(nullptr);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid input)"), 3u);
}

TEST_F(CronTest, NextTickComesOneSecondAfterTheJobsEnd) {
    ASSERT_EQ(cron_.Start(), Status::Success);
    const int64_t started = g_now.load();

    // Nothing before a full second, even when woken.
    g_now = started + 999 * kMs;
    WakeAndSettle();
    EXPECT_EQ(cron_.Ticks(), 0u);

    // A job that takes three seconds: the next tick is one second after it ended.
    Job slow{&journal_, "slow", 3000 * kMs};
    StopBeforeJobsGo stopper{cron_};
    ASSERT_EQ(cron_.AddJob(&RunJob, &slow), Status::Success);
    g_now = started + 1000 * kMs;
    cron_.Wake();
    ASSERT_TRUE(Eventually([&] { return cron_.Ticks() == 1; }));
    ASSERT_EQ(g_now.load(), started + 4000 * kMs);

    g_now = started + 4999 * kMs;
    WakeAndSettle();
    EXPECT_EQ(cron_.Ticks(), 1u);
    g_now = started + 5000 * kMs;
    cron_.Wake();
    ASSERT_TRUE(Eventually([&] { return cron_.Ticks() == 2; }));
    {
        std::lock_guard<std::mutex> guard(journal_.lock);
        ASSERT_EQ(journal_.times.size(), 2u);
        EXPECT_EQ(journal_.times[0], started + 1000 * kMs);
        EXPECT_EQ(journal_.times[1], started + 5000 * kMs);
    }

    // A clock far ahead gives one tick, not a catch-up of the missed ones.
    cron_.RemoveJob(&RunJob, &slow);
    g_now += 60000 * kMs;
    cron_.Wake();
    ASSERT_TRUE(Eventually([&] { return cron_.Ticks() == 3; }));
    WakeAndSettle();
    EXPECT_EQ(cron_.Ticks(), 3u);
}

TEST_F(CronTest, StartIsIdempotentAndStopForgetsJobs) {
    Job a{&journal_, "A"};
    StopBeforeJobsGo stopper{cron_};
    ASSERT_EQ(cron_.AddJob(&RunJob, &a), Status::Success);
    ThreadsSnapshot before;
    (void)ThreadRegistry::Snapshot(&before);
    ASSERT_EQ(cron_.Start(), Status::Success);
    ASSERT_EQ(cron_.Start(), Status::Success);
    ThreadsSnapshot after;
    int live = 0;
    ASSERT_TRUE(Eventually([&] {
        (void)ThreadRegistry::Snapshot(&after);
        live = 0;
        for (const auto& row : after.threads) live += row->name == "Cron";
        return live != 0;
    }));
    // The second start makes no second thread, not even a late one.
    EXPECT_TRUE(testing::StaysFalse(
        [&] {
            ThreadsSnapshot now;
            (void)ThreadRegistry::Snapshot(&now);
            return now.nameCounts["Cron"] > before.nameCounts["Cron"] + 1;
        },
        std::chrono::milliseconds(20)));
    (void)ThreadRegistry::Snapshot(&after);
    EXPECT_EQ(after.nameCounts["Cron"], before.nameCounts["Cron"] + 1);
    live = 0;
    for (const auto& row : after.threads) live += row->name == "Cron";
    EXPECT_EQ(live, 1);
    Tick();
    EXPECT_EQ(journal_.TakeRuns(), std::vector<std::string>{"A"});

    testing::LogCapture capture;
    cron_.Stop();
    EXPECT_TRUE(capture.Contains("Cron:"));
    EXPECT_TRUE(capture.Contains("Shutting down cron"));
    // A second stop finds the kept thread object joined: the join is refused, nothing else.
    capture.Clear();
    cron_.Stop();
    EXPECT_TRUE(capture.Contains("Shutting down cron"));
    EXPECT_TRUE(
        capture.Contains("Function returned error status (Invalid or unpermitted state encountered)"));

    // A new start runs a new thread with no jobs.
    ASSERT_EQ(cron_.Start(), Status::Success);
    Tick();
    EXPECT_TRUE(journal_.TakeRuns().empty());
}

TEST_F(CronTest, StopWhenNeverStartedReturnsAtOnce) {
    testing::LogCapture capture;
    Cron idle;
    const uint64_t reads = g_reads.load();
    // A Cron that never started has nothing to wait for or to time.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        idle.Stop();
        stopped = true;
    });
    EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
    stopper.join();
    // Nothing was timed: the clock was never read.
    EXPECT_EQ(g_reads.load(), reads);
    EXPECT_EQ(capture.Count("Shutting down cron"), 1u);
}

// A job that registers, removes or stops from inside its tick would wait for itself; such
// calls are refused instead.
struct Reentrant {
    Cron* cron;
    Status add = Status::UndefinedError;
    std::atomic<bool> done{false};
};

void ReenterCron(void* context) {
    auto* r = static_cast<Reentrant*>(context);
    if (r->done) return;
    r->add = r->cron->AddJob(&ReenterCron, r);
    r->cron->RemoveJob(&ReenterCron, r);
    r->cron->RemoveJobsFor(&ReenterCron);
    r->cron->Stop();
    r->done = true;
}

TEST_F(CronTest, JobsCannotReenterTheirCron) {
    Reentrant reentrant{&cron_};
    StopBeforeJobsGo stopper{cron_};
    ASSERT_EQ(cron_.AddJob(&ReenterCron, &reentrant), Status::Success);
    ASSERT_EQ(cron_.Start(), Status::Success);
    Tick();
    EXPECT_TRUE(reentrant.done.load());
    EXPECT_EQ(reentrant.add, Status::InvalidState);
    Tick();  // still ticking: the stop from inside was refused
}

// The production path: the real clock, only shifted, so the Cron's waits are real ones.
std::atomic<int64_t> g_offset{0};
int64_t ShiftedNow() {
    const pid_t reader = testing::CurrentTid();
    if (reader != g_testTid.load()) g_cronTid = reader;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec + g_offset.load();
}

// The tick's time on the shifted clock, read by a job of the Cron.
std::atomic<int64_t> g_tickAt{0};
void RecordTickTime(void*) {
    g_tickAt = Platform::MonotonicNowNs();
}

// Both checks are orders on the Cron's own clock against its pass length, not bounds on the
// test's elapsed time: the tick comes before a pass begun at the wake would end, and the
// stop returns before the next tick would be due.
TEST(CronRealClock, WaitsForRealAndStopsPromptly) {
    g_offset = 0;
    g_testTid = testing::CurrentTid();
    g_cronTid = 0;
    g_tickAt = 0;
    Platform::SetMonotonicClock(&ShiftedNow);
    constexpr int64_t kPassNs = Cron::kTickMilliseconds * kMs;
    const int64_t firstDeadline = Platform::MonotonicNowNs() + kPassNs;
    Cron cron;
    ASSERT_EQ(cron.AddJob(&RecordTickTime, nullptr), Status::Success);
    ASSERT_EQ(cron.Start(), Status::Success);
    // Once the thread has read the clock and sleeps, its first wait has begun without a tick.
    ASSERT_TRUE(Eventually([] { return g_cronTid.load() != 0 && testing::IsBlocked(g_cronTid.load()); }));
    EXPECT_EQ(cron.Ticks(), 0u);
    // 950 ms of the second pass at once; the remaining ~50 ms are waited for real.
    g_offset = 950 * kMs;
    const int64_t wokenAt = Platform::MonotonicNowNs();
    cron.Wake();
    ASSERT_TRUE(Eventually([&] { return cron.Ticks() == 1; }));
    EXPECT_GE(g_tickAt.load(), firstDeadline);
    EXPECT_LT(g_tickAt.load(), wokenAt + kPassNs);
    cron.Stop();
    EXPECT_LT(Platform::MonotonicNowNs(), g_tickAt.load() + kPassNs);
    Platform::SetMonotonicClock(nullptr);
}

}  // namespace
}  // namespace gardelin
