#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/Thread.h"
#include "foundation/ThreadRegistry.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/ThreadState.h"
#include "foundation/testing/Wait.h"
#include "platform/ThreadId.h"

namespace gardelin {

// Reaches into a Thread to simulate what the kernel does to thread ids (reuse) without
// waiting for it to happen.
struct ThreadTestAccess {
    static void Set(Thread& thread, uint32_t id, int32_t state, bool joining = false) {
        MutexGuard guard(thread.lock_);
        thread.id_ = id;
        thread.state_ = state;
        thread.joining_ = joining;
    }
};

namespace {

using testing::Eventually;

// A routine that waits for its gate to open, then returns 42.
struct Gate {
    std::atomic<bool> open{false};
    void Open() {
        open = true;
        open.notify_all();
    }
};

uint32_t WaitForGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->open.wait(false);
    return 42;
}

uint32_t Return42(void*) {
    return 42;
}

// Burns processor time until told to stop.
uint32_t Burn(void* argument) {
    auto* stop = static_cast<std::atomic<bool>*>(argument);
    volatile uint64_t sink = 0;
    while (!stop->load(std::memory_order_relaxed)) {
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i);
    }
    return 0;
}

// Stops a burning routine however the test ends, so that a failed assertion does not leave
// a thread object waiting for it for ever.
struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
};

int64_t TotalNs(const TimeSpec& a, const TimeSpec& b) {
    return (a.seconds + b.seconds) * 1000000000LL + a.nanoseconds + b.nanoseconds;
}

bool IsZero(const TimeSpec& t) {
    return t.seconds == 0 && t.nanoseconds == 0;
}

// The rows of a snapshot that carry a name.
std::vector<SharedHandle<ThreadStats>> Rows(const std::string& name) {
    ThreadsSnapshot snapshot;
    EXPECT_EQ(ThreadRegistry::Snapshot(&snapshot), Status::Success);
    std::vector<SharedHandle<ThreadStats>> rows;
    for (const auto& row : snapshot.threads) {
        if (row->name == name) rows.push_back(row);
    }
    return rows;
}

// The clock ticks of processor the kernel has charged a thread of this process (user plus
// system), read from /proc beside the registry; -1 when unreadable.
int64_t KernelChargedTicks(uint32_t threadId) {
    const std::string stat = testing::ReadFile("/proc/self/task/" + std::to_string(threadId) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int64_t user = 0, system = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stoll(field);
        if (number == 15) system = std::stoll(field);
    }
    return user + system;
}

int32_t NameCount(const std::string& name) {
    ThreadsSnapshot snapshot;
    (void)ThreadRegistry::Snapshot(&snapshot);
    const auto found = snapshot.nameCounts.find(name);
    return found == snapshot.nameCounts.end() ? 0 : found->second;
}

TEST(Thread, StatesAndTheirRefusals) {
    testing::LogCapture capture;
    Thread thread("LifecycleThread");
    EXPECT_EQ(thread.GetState(), Thread::kStateIdle);
    EXPECT_EQ(thread.Start(nullptr, nullptr), Status::InvalidParameter);
    EXPECT_TRUE(capture.Contains("Thread:"));
    EXPECT_TRUE(capture.Contains("Function returned error status (Invalid parameter)"));
    EXPECT_EQ(thread.Join(), Status::InvalidState);

    Gate gate;
    ASSERT_EQ(thread.Start(&WaitForGate, &gate), Status::Success);
    EXPECT_EQ(thread.GetState(), Thread::kStateRunning);
    EXPECT_EQ(thread.Start(&WaitForGate, &gate), Status::InvalidState);  // the first runs on
    EXPECT_EQ(thread.Reset(), Status::InvalidState);
    EXPECT_TRUE(thread.IsRunning());
    gate.Open();

    // Finished but not joined: still "running" for its owner.
    ASSERT_TRUE(Eventually([&] { return thread.GetState() == Thread::kStateFinished; }));
    EXPECT_TRUE(thread.IsRunning());
    uint32_t exitCode = 0;
    EXPECT_EQ(thread.Join(&exitCode), Status::Success);
    EXPECT_EQ(exitCode, 42u);
    EXPECT_EQ(thread.GetState(), Thread::kStateJoined);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.Join(), Status::InvalidState);
    EXPECT_EQ(thread.Start(&Return42, nullptr), Status::InvalidState);

    ASSERT_EQ(thread.Reset(), Status::Success);
    ASSERT_EQ(thread.Start(&Return42, nullptr), Status::Success);
    exitCode = 0;
    EXPECT_EQ(thread.Join(&exitCode), Status::Success);
    EXPECT_EQ(exitCode, 42u);
}

// Stop paths call it whether or not the thread ever started, and again after a first stop:
// idle and joined threads are left as they are, a running one is waited for.
TEST(Thread, JoinIfStartedJoinsOnlyAStartedThread) {
    testing::LogCapture capture;
    Thread thread("JoinIfStarted");
    thread.JoinIfStarted();
    EXPECT_EQ(thread.GetState(), Thread::kStateIdle);

    Gate gate;
    ASSERT_EQ(thread.Start(&WaitForGate, &gate), Status::Success);
    gate.Open();
    thread.JoinIfStarted();
    EXPECT_EQ(thread.GetState(), Thread::kStateJoined);
    thread.JoinIfStarted();
    EXPECT_EQ(thread.GetState(), Thread::kStateJoined);
    EXPECT_FALSE(capture.Contains("Function returned error status"));
}

TEST(Thread, JoinFromItsOwnRoutineIsRefusedAtOnce) {
    Thread thread("SelfJoiner");
    ASSERT_EQ(thread.Start(
                  [](void* self) -> uint32_t {
                      return static_cast<uint32_t>(static_cast<Thread*>(self)->Join().value);
                  },
                  &thread),
              Status::Success);
    uint32_t exitCode = 0;
    ASSERT_EQ(thread.Join(&exitCode), Status::Success);
    EXPECT_EQ(static_cast<int32_t>(exitCode), Status::InvalidState);
}

TEST(Thread, DestroyedWhileUnjoinedJoinsItself) {
    testing::LogCapture capture;
    // The routine ends only once its owner sleeps inside the destruction: the destructor
    // must be waiting for it.
    struct Owner {
        pid_t tid = testing::CurrentTid();
        std::atomic<bool> destroying{false};
        std::atomic<bool> finished{false};
    } owner;
    std::atomic<bool>& finished = owner.finished;
    auto thread = std::make_unique<Thread>("Unjoined");
    ASSERT_EQ(thread->Start(
                  [](void* argument) -> uint32_t {
                      auto* owner = static_cast<Owner*>(argument);
                      testing::Eventually([&] { return owner->destroying.load() && testing::IsBlocked(owner->tid); });
                      owner->finished.store(true);
                      return 0;
                  },
                  &owner),
              Status::Success);
    owner.destroying = true;
    thread.reset();
    EXPECT_TRUE(finished.load());
    bool warned = false;
    for (const auto& line : capture.Lines()) {
        if (line.text.find("destroyed while unjoined, auto-joining") != std::string::npos) {
            warned = line.level == Logging::Warning;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(Rows("Unjoined").empty());
}

struct PropertyResults {
    Status inherited = Status::UndefinedError;
    std::string inheritedValue;
    Status setOwn = Status::UndefinedError;
    Status readOwn = Status::UndefinedError;
    std::string ownValue;
    Status absent = Status::UndefinedError;
    bool currentIsSelf = false;
    std::string systemName;
};

uint32_t ReadProperties(void* argument) {
    auto* results = static_cast<PropertyResults*>(argument);
    results->inherited = Thread::GetCurrentProperty("RequireOplocks", results->inheritedValue);
    results->setOwn = Thread::SetCurrentProperty("SyncWorker", "1");
    results->readOwn = Thread::GetCurrentProperty("SyncWorker", results->ownValue);
    std::string ignored;
    results->absent = Thread::GetCurrentProperty("Absent", ignored);
    results->currentIsSelf =
        Thread::Current() != nullptr && Thread::Current()->GetId() == Platform::CurrentThreadId();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    results->systemName = name;
    return 0;
}

TEST(Thread, PropertiesOnTheCallingThread) {
    Thread thread("KernelSyncMessageThread");
    thread.SetProperty("RequireOplocks", "1");
    PropertyResults results;
    ASSERT_EQ(thread.Start(&ReadProperties, &results), Status::Success);
    ASSERT_EQ(thread.Join(), Status::Success);
    EXPECT_EQ(results.inherited, Status::Success);
    EXPECT_EQ(results.inheritedValue, "1");
    EXPECT_EQ(results.setOwn, Status::Success);
    EXPECT_EQ(results.readOwn, Status::Success);
    EXPECT_EQ(results.ownValue, "1");
    EXPECT_EQ(results.absent, Status::NotFound);
    EXPECT_TRUE(results.currentIsSelf);
    // The system keeps 15 bytes of the name; the object keeps all of it.
    EXPECT_EQ(results.systemName, "KernelSyncMessa");
    EXPECT_EQ(thread.GetName(), "KernelSyncMessageThread");
    std::string value;
    EXPECT_EQ(thread.GetProperty("SyncWorker", value), Status::Success);
    EXPECT_EQ(value, "1");

    // Unregistered threads: the main thread and plain threads.
    testing::LogCapture capture;
    EXPECT_EQ(Thread::Current(), nullptr);
    EXPECT_EQ(Thread::GetCurrentProperty("SyncWorker", value), Status::NotFound);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(Thread::SetCurrentProperty("SyncWorker", "1"), Status::NotFound);
    EXPECT_TRUE(capture.Contains("Function returned error status (Not found)"));
    std::thread([] { EXPECT_EQ(Thread::Current(), nullptr); }).join();
}

TEST(Thread, SystemNameIsCutOnACharacterBoundary) {
    // 14 ASCII bytes, then a two-byte character across the 15-byte limit.
    Thread thread("abcdefghijklmn\xC3\xA9xyz");
    PropertyResults results;
    ASSERT_EQ(thread.Start(&ReadProperties, &results), Status::Success);
    ASSERT_EQ(thread.Join(), Status::Success);
    EXPECT_EQ(results.systemName, "abcdefghijklmn");
}

TEST(ThreadRegistry, SnapshotListsLiveThreadsAndCountsNamesForEver) {
    const std::string name = "SnapshotCounted";
    const int32_t counted = NameCount(name);  // earlier runs in this process count too
    Gate gate;
    Thread first(name);
    ASSERT_EQ(first.Start(&WaitForGate, &gate), Status::Success);
    ASSERT_TRUE(Eventually([&] { return first.GetId() != 0 && !Rows(name).empty(); }));
    auto rows = Rows(name);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->threadId, first.GetId());
    EXPECT_EQ(rows[0]->state, Thread::kStateRunning);
    EXPECT_GT(rows[0]->startTime.seconds, 0);
    EXPECT_TRUE(IsZero(rows[0]->endTime));
    EXPECT_EQ(NameCount(name), counted + 1);

    gate.Open();
    ASSERT_EQ(first.Join(), Status::Success);
    EXPECT_TRUE(Rows(name).empty());
    EXPECT_FALSE(IsZero(first.GetTimes().end));

    Thread second(name);
    ASSERT_EQ(second.Start(&Return42, nullptr), Status::Success);
    ASSERT_EQ(second.Join(), Status::Success);
    EXPECT_EQ(NameCount(name), counted + 2);

    ThreadsSnapshot snapshot;
    ASSERT_EQ(ThreadRegistry::Snapshot(&snapshot), Status::Success);
    for (size_t i = 1; i < snapshot.threads.size(); ++i) {
        EXPECT_LT(snapshot.threads[i - 1]->threadId, snapshot.threads[i]->threadId);
    }
}

TEST(ThreadRegistry, ProcessorTimesNeverDecreaseAndSurviveTheEnd) {
    std::atomic<bool> stop{false};
    Thread thread("Burner");
    StopOnExit stopper{stop};
    ASSERT_EQ(thread.Start(&Burn, &stop), Status::Success);
    ASSERT_TRUE(Eventually([&] { return !Rows("Burner").empty(); }));
    // Sample until the times have grown three times (a few clock ticks of processor).
    int64_t last = 0;
    int increases = 0;
    ASSERT_TRUE(Eventually([&] {
        auto rows = Rows("Burner");
        EXPECT_EQ(rows.size(), 1u);
        if (rows.size() != 1u) return true;
        const int64_t total = TotalNs(rows[0]->kernelTime, rows[0]->userTime);
        EXPECT_GE(total, last);
        increases += total > last;
        last = total;
        return increases >= 3;
    }));
    EXPECT_GT(last, 0);  // a thread that burned processor shows it
    stop = true;
    ASSERT_TRUE(Eventually([&] { return thread.GetState() == Thread::kStateFinished; }));

    // The final times were recorded by the thread itself; sampling leaves them alone now
    // that its id may name another thread.
    const ThreadTimes final = thread.GetTimes();
    EXPECT_GE(TotalNs(final.kernel, final.user), last);
    ASSERT_EQ(ThreadRegistry::SampleCpuTimes(), Status::Success);
    const ThreadTimes later = thread.GetTimes();
    EXPECT_EQ(later.kernel, final.kernel);
    EXPECT_EQ(later.user, final.user);
    ASSERT_EQ(thread.Join(), Status::Success);
}

// A thread ends, the kernel gives its id to a newer named thread, and only then is the old
// one joined: the newer thread's entry must survive the join.
TEST(ThreadRegistry, JoinLeavesTheEntryOfANewerThreadWithTheSameId) {
    Thread old("OldHolder");
    ASSERT_EQ(old.Start(&Return42, nullptr), Status::Success);
    ASSERT_TRUE(Eventually([&] { return old.GetState() == Thread::kStateFinished; }));
    const uint32_t id = old.GetId();
    ASSERT_NE(id, 0u);

    Thread newer("NewHolder");
    ThreadTestAccess::Set(newer, id, Thread::kStateRunning);
    ASSERT_EQ(ThreadRegistry::Add(&newer), Status::Success);
    EXPECT_TRUE(Rows("OldHolder").empty());  // the id now belongs to the newer thread

    EXPECT_EQ(old.Join(), Status::Success);
    auto rows = Rows("NewHolder");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->threadId, id);

    EXPECT_EQ(ThreadRegistry::Remove(&old), Status::NotFound);  // not its entry
    EXPECT_EQ(ThreadRegistry::Remove(&newer), Status::Success);
    ThreadTestAccess::Set(newer, id, Thread::kStateIdle);
}

// Times are read from /proc by id only while the registered thread is certainly alive: not
// once it has finished (its id may be another thread's) and not while it is being joined.
TEST(ThreadRegistry, SamplingReadsOnlyThreadsThatAreAlive) {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> busyId{0};
    std::jthread busy([&] {
        busyId = Platform::CurrentThreadId();
        Burn(&stop);
    });
    StopOnExit stopper{stop};  // destroyed before the busy thread is joined
    ASSERT_TRUE(Eventually([&] { return busyId.load() != 0; }));
    ASSERT_TRUE(Eventually([&] { return KernelChargedTicks(busyId.load()) > 0; }));

    Thread stale("StaleEntry");
    const struct {
        int32_t state;
        bool joining;
        bool read;
    } cases[] = {
        {Thread::kStateFinished, false, false},
        {Thread::kStateJoined, false, false},
        {Thread::kStateRunning, true, false},
        {Thread::kStateRunning, false, true},
    };
    for (const auto& c : cases) {
        stale.ClearTimes();
        ThreadTestAccess::Set(stale, busyId.load(), c.state, c.joining);
        ASSERT_EQ(ThreadRegistry::Add(&stale), Status::Success);
        ASSERT_EQ(ThreadRegistry::SampleCpuTimes(), Status::Success);
        const ThreadTimes times = stale.GetTimes();
        EXPECT_EQ(TotalNs(times.kernel, times.user) > 0, c.read) << "state " << c.state;
        ASSERT_EQ(ThreadRegistry::Remove(&stale), Status::Success);
    }
    ThreadTestAccess::Set(stale, 0, Thread::kStateIdle);
    stop = true;
}

}  // namespace
}  // namespace gardelin
