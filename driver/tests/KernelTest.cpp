// The kernel layer's own behaviour: what the driver's logic relies on when it registers,
// unwinds, hashes, reads settings and queues work.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/kernel/WorkQueue.h"
#include "driver/testing/RunningDriver.h"
#include "foundation/testing/Gate.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace gardelin::driver::kernel {
namespace {

using gardelin::testing::Eventually;
using gardelin::testing::StaysFalse;
using std::chrono::milliseconds;

constexpr int32_t kInjected = NtStatus::STATUS_INSUFFICIENT_RESOURCES;

using gardelin::testing::Gate;

TEST(KernelFaultInjection, CountAndSkipSelectWhichCallsFail) {
    struct Case {
        uint32_t count;
        uint32_t skip;
        std::vector<int32_t> expected;  // the answers of five calls in a row
    };
    const Case cases[] = {
        {1, 0, {kInjected, 0, 0, 0, 0}},
        {2, 0, {kInjected, kInjected, 0, 0, 0}},
        {1, 2, {0, 0, kInjected, 0, 0}},
        {2, 1, {0, kInjected, kInjected, 0, 0}},
        {0, 0, {0, 0, 0, 0, 0}},  // a count of 0 injects nothing
    };
    for (const Case& c : cases) {
        Kernel kernel;
        kernel.Fail(Call::CreateDevice, kInjected, c.count, c.skip);
        std::vector<int32_t> answers;
        for (int i = 0; i < 5; ++i) answers.push_back(kernel.Check(Call::CreateDevice));
        EXPECT_EQ(answers, c.expected) << "count " << c.count << " skip " << c.skip;
        // Other calls are never touched by it.
        EXPECT_EQ(kernel.Check(Call::CreatePort), 0);
    }

    Kernel kernel;
    kernel.Fail(Call::CreatePort, kInjected, 3);
    kernel.Fail(Call::CreatePort, NtStatus::STATUS_UNSUCCESSFUL, 1);  // replaces the first
    EXPECT_EQ(kernel.Check(Call::CreatePort), NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel.Check(Call::CreatePort), 0);
    kernel.Fail(Call::CreatePort, kInjected, 3);
    kernel.ClearFailures();
    EXPECT_EQ(kernel.Check(Call::CreatePort), 0);
}

TEST(KernelCrypto, Sha256IsTheStandardDigestAndAnInjectedFailureIsReturned) {
    Kernel kernel;
    const std::string abc = "abc";
    std::array<uint8_t, 32> digest{};
    ASSERT_EQ(kernel.Sha256({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}, digest), 0);
    const std::array<uint8_t, 32> expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(digest, expected);

    kernel.Fail(Call::Hash, NtStatus::STATUS_CRYPTO_SYSTEM_INVALID);
    EXPECT_EQ(kernel.Sha256({}, digest), NtStatus::STATUS_CRYPTO_SYSTEM_INVALID);
    EXPECT_EQ(kernel.Sha256({}, digest), 0);

    // Random values: never the same twice, never left zero.
    std::array<uint8_t, 32> a{}, b{}, zero{};
    kernel.Random(a);
    kernel.Random(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, zero);
}

TEST(KernelClock, SystemTimeCountsFrom1601AndTicksNeverGoBack) {
    Kernel kernel;
    const uint64_t unixSeconds = static_cast<uint64_t>(::time(nullptr));
    const uint64_t systemSeconds = kernel.SystemTime() / 10000000ull;
    EXPECT_NEAR(static_cast<double>(systemSeconds), static_cast<double>(unixSeconds + 11644473600ull), 2.0);

    uint64_t last = kernel.TickCount();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = kernel.TickCount();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(KernelDebugOutput, LinesLoseTheirLineEnd) {
    std::vector<std::string> lines;
    KernelOptions options;
    options.debugOutput = [&](std::string_view line) { lines.emplace_back(line); };
    Kernel kernel(options);
    kernel.DebugPrint("qvRegisterCallbacks:Status Filter Instance Altitude Collision 1.\n");
    kernel.DebugPrint("plain");
    EXPECT_EQ(lines, (std::vector<std::string>{"qvRegisterCallbacks:Status Filter Instance Altitude Collision 1.",
                                               "plain"}));
}

TEST(KernelRegistrations, JournalRecordsRegistrationsAndRemovalsInOrderAndPassesThemOn) {
    std::vector<std::string> passedOn;
    KernelOptions options;
    options.journalOutput = [&](std::string_view entry) { passedOn.emplace_back(entry); };
    Kernel kernel(options);

    ASSERT_EQ(kernel.SetProcessNotify([](const ProcessCreation*, uint32_t, uint32_t, int32_t*) {}), 0);
    // A second routine is refused and journals nothing.
    EXPECT_EQ(kernel.SetProcessNotify([](const ProcessCreation*, uint32_t, uint32_t, int32_t*) {}),
              NtStatus::STATUS_INVALID_PARAMETER);
    uint64_t registration = 0;
    ASSERT_EQ(kernel.RegisterObjectCallbacks("1000", [](HandleRequest*) {}, &registration), 0);
    ASSERT_EQ(kernel.Register(Call::RegisterRegistryCallback, "registry-callback"), 0);
    EXPECT_EQ(kernel.Register(Call::RegisterRegistryCallback, "registry-callback"), NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(kernel.IsRegistered("registry-callback"));

    // The registry callback's removal can be refused: it then stays registered.
    kernel.Fail(Call::UnregisterRegistryCallback, NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel.Unregister("registry-callback", Call::UnregisterRegistryCallback), NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(kernel.IsRegistered("registry-callback"));
    EXPECT_EQ(kernel.Unregister("registry-callback", Call::UnregisterRegistryCallback), 0);
    EXPECT_FALSE(kernel.IsRegistered("registry-callback"));
    EXPECT_EQ(kernel.Unregister("registry-callback", Call::UnregisterRegistryCallback),
              NtStatus::STATUS_INVALID_PARAMETER);

    // A failed registration journals nothing.
    kernel.Fail(Call::RegisterImageNotify, kInjected);
    EXPECT_EQ(kernel.Register(Call::RegisterImageNotify, "image-notify"), kInjected);
    EXPECT_FALSE(kernel.IsRegistered("image-notify"));

    kernel.UnregisterObjectCallbacks(registration);
    kernel.UnregisterObjectCallbacks(registration);  // unknown now: nothing happens
    ASSERT_EQ(kernel.RemoveProcessNotify(), 0);
    EXPECT_EQ(kernel.RemoveProcessNotify(), NtStatus::STATUS_INVALID_PARAMETER);

    const std::vector<std::string> expected = {
        "register process-notify",   "register object-callbacks@1000", "register registry-callback",
        "remove registry-callback",  "remove object-callbacks@1000",   "remove process-notify",
    };
    EXPECT_EQ(kernel.JournalEntries(), expected);
    EXPECT_EQ(passedOn, expected);
    kernel.ClearJournal();
    EXPECT_TRUE(kernel.JournalEntries().empty());
}

// A creation may wait 10 s for the agent: a removal during it has to wait until the routine
// has returned, or the routine would run on in a driver that is being torn down.
TEST(KernelRegistrations, RemovalWaitsForTheCallsInFlight) {
    Kernel kernel;
    Gate entered, release;
    std::atomic<int> calls{0};
    ASSERT_EQ(kernel.SetProcessNotify([&](const ProcessCreation*, uint32_t, uint32_t, int32_t* status) {
        // Only the first call waits; later ones (before the removal begins) answer at once.
        if (++calls == 1) {
            entered.Open();
            release.Wait();
        }
        *status = NtStatus::STATUS_VIRUS_INFECTED;
    }),
              0);
    ProcessCreation creation;
    creation.process.processId = 100;
    auto created = std::async(std::launch::async, [&] { return kernel.RaiseProcessCreation(creation); });
    entered.Wait();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(kernel.RemoveProcessNotify(), 0);
        removed = true;
    });
    EXPECT_TRUE(StaysFalse([&] { return removed.load(); }, milliseconds(100)));
    // No new call reaches a routine whose removal has begun.
    EXPECT_TRUE(Eventually([&] { return kernel.RaiseProcessCreation(creation) == 0; }));
    EXPECT_FALSE(removed.load());

    release.Open();
    EXPECT_EQ(created.get(), NtStatus::STATUS_VIRUS_INFECTED);
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(kernel.JournalEntries().back(), "remove process-notify");

    // The same holds for object callbacks.
    Gate inCallback, letGo;
    uint64_t registration = 0;
    ASSERT_EQ(kernel.RegisterObjectCallbacks("1000", [&](HandleRequest*) {
        inCallback.Open();
        letGo.Wait();
    },
                                             &registration),
              0);
    HandleRequest request;
    request.desiredAccess = 0x1FFFFF;
    auto opened = std::async(std::launch::async, [&] { return kernel.RaiseHandleRequest(request); });
    inCallback.Wait();
    std::atomic<bool> unregistered{false};
    std::thread unregisterer([&] {
        kernel.UnregisterObjectCallbacks(registration);
        unregistered = true;
    });
    EXPECT_TRUE(StaysFalse([&] { return unregistered.load(); }, milliseconds(100)));
    letGo.Open();
    EXPECT_EQ(opened.get(), 0x1FFFFFu);
    unregisterer.join();
    EXPECT_TRUE(unregistered.load());
}

TEST(KernelRegistrations, ObjectCallbacksCollideOnTakenAltitudesAndCanOnlyLowerAccess) {
    Kernel kernel;
    kernel.ReserveAltitude("1000");
    kernel.Fail(Call::RegisterObjectCallbacks, kInjected, 1, 1);  // the second attempt fails
    uint64_t registration = 0;
    // Each callback tries to raise the access as well as lower it.
    auto cut = [](uint32_t keep) {
        return [keep](HandleRequest* request) { request->desiredAccess = (request->desiredAccess & keep) | 0x80000000u; };
    };
    EXPECT_EQ(kernel.RegisterObjectCallbacks("1000", cut(0x101000), &registration),
              NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION);
    EXPECT_EQ(kernel.RegisterObjectCallbacks("10100", cut(0x101000), &registration), kInjected);
    ASSERT_EQ(kernel.RegisterObjectCallbacks("10100", cut(0x101000), &registration), 0);
    EXPECT_NE(registration, 0u);
    uint64_t second = 0;
    EXPECT_EQ(kernel.RegisterObjectCallbacks("10100", cut(0x1000), &second),
              NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION);
    ASSERT_EQ(kernel.RegisterObjectCallbacks("10200", cut(0x1000), &second), 0);
    EXPECT_NE(second, registration);

    HandleRequest request;
    request.originalDesiredAccess = 0x1FFFFF;
    EXPECT_EQ(kernel.RaiseHandleRequest(request), 0x1000u);  // both cuts, no added right

    kernel.UnregisterObjectCallbacks(second);
    EXPECT_EQ(kernel.RaiseHandleRequest(request), 0x101000u);
    kernel.UnregisterObjectCallbacks(registration);
    EXPECT_EQ(kernel.RaiseHandleRequest(request), 0x1FFFFFu);
    EXPECT_EQ(kernel.JournalEntries(),
              (std::vector<std::string>{"register object-callbacks@10100", "register object-callbacks@10200",
                                        "remove object-callbacks@10200", "remove object-callbacks@10100"}));
}

class KernelRegistryTest : public ::testing::Test {
protected:
    void Store(std::string_view key, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
        namespace Registry = Platform::Registry;
        Registry::Key handle = 0;
        ASSERT_EQ(Registry::CreateKey(Registry::kLocalMachine, key, false, Registry::kKeyAllAccess, &handle, nullptr),
                  0u);
        ASSERT_EQ(Registry::SetValue(handle, name, type, data.data(), static_cast<uint32_t>(data.size())), 0u);
        (void)Registry::CloseKey(handle);
    }

    testing::TestRoot root_{"kernel-registry"};
};

TEST_F(KernelRegistryTest, ValuesAreReadFromTheMachineHiveWithTheirTypeAndSize) {
    Store("Software\\Corvane", "ProcessHardeningTraceMode", Platform::Registry::kTypeDword, {1, 0, 0, 0});
    Store("Software\\Corvane", "Wide", Platform::Registry::kTypeQword, {1, 2, 3, 4, 5, 6, 7, 8});
    Store("Software\\Corvane", "Text", Platform::Registry::kTypeSz, {'a', 0, 0, 0});

    struct Case {
        std::string key;
        std::string value;
        int32_t status;
        uint32_t type;
        size_t size;
    };
    const Case cases[] = {
        {"\\Registry\\Machine\\Software\\Corvane", "ProcessHardeningTraceMode", 0, 4, 4},
        {"\\REGISTRY\\MACHINE\\SOFTWARE\\CORVANE", "processhardeningtracemode", 0, 4, 4},
        {"\\Registry\\Machine\\Software\\Corvane", "Wide", 0, 11, 8},
        {"\\Registry\\Machine\\Software\\Corvane", "Text", 0, 1, 4},
        {"\\Registry\\Machine\\Software\\Corvane", "Missing", NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"\\Registry\\Machine\\Software\\Absent", "ProcessHardeningTraceMode", NtStatus::STATUS_OBJECT_NAME_NOT_FOUND,
         0, 0},
        {"\\Registry\\User\\Software\\Corvane", "ProcessHardeningTraceMode", NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, 0,
         0},
        {"\\Registry\\MachineX\\Software\\Corvane", "ProcessHardeningTraceMode",
         NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"\\Registry\\Machine\\Software\\\\Corvane", "ProcessHardeningTraceMode", NtStatus::STATUS_UNSUCCESSFUL, 0,
         0},
    };
    Kernel kernel;
    for (const Case& c : cases) {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        EXPECT_EQ(kernel.ReadRegistryValue(c.key, c.value, &type, &data), c.status) << c.key << " " << c.value;
        EXPECT_EQ(type, c.type) << c.key << " " << c.value;
        EXPECT_EQ(data.size(), c.size) << c.key << " " << c.value;
    }
    uint32_t type = 0;
    EXPECT_EQ(kernel.ReadRegistryValue("\\Registry\\Machine\\Software\\Corvane", "Wide", &type, nullptr),
              NtStatus::STATUS_INVALID_PARAMETER);
}

ProcessFacts Facts(uint32_t processId, std::u16string image) {
    ProcessFacts facts;
    facts.processId = processId;
    facts.parentId = 1;
    facts.imageName = std::move(image);
    return facts;
}

TEST(KernelSimulation, RunningListFollowsCreationsRefusalsAndExits) {
    Kernel kernel;
    std::optional<Simulation> simulation(std::in_place, kernel);
    simulation->AddRunningProcess(Facts(4, u"System"));

    // The driver refuses pid 666, and watches what the kernel shows it during each exit.
    std::optional<ProcessFacts> seenAtExit;
    uint32_t exitingThread = 0;
    ASSERT_EQ(kernel.SetProcessNotify([&](const ProcessCreation* creation, uint32_t processId, uint32_t threadId,
                                          int32_t* status) {
        if (creation != nullptr) {
            if (processId == 666) *status = NtStatus::STATUS_VIRUS_INFECTED;
            return;
        }
        seenAtExit = kernel.LookupProcess(processId);
        exitingThread = threadId;
    }),
              0);

    ProcessCreation allowed;
    allowed.process = Facts(100, u"/usr/bin/true");
    const uint64_t before = kernel.SystemTime();
    EXPECT_EQ(simulation->InjectProcessCreate(allowed), 0);
    ProcessCreation refused;
    refused.process = Facts(666, u"/tmp/evil");
    EXPECT_EQ(simulation->InjectProcessCreate(refused), NtStatus::STATUS_VIRUS_INFECTED);
    ProcessCreation dated;
    dated.process = Facts(101, u"/usr/bin/false");
    dated.process.creationTime = 42;
    EXPECT_EQ(simulation->InjectProcessCreate(dated), 0);

    std::vector<ProcessFacts> listed;
    ASSERT_EQ(kernel.QueryProcessList(&listed), 0);
    std::set<uint32_t> ids;
    for (const ProcessFacts& process : listed) ids.insert(process.processId);
    EXPECT_EQ(ids, (std::set<uint32_t>{4, 100, 101}));
    EXPECT_FALSE(kernel.LookupProcess(666).has_value());
    ASSERT_TRUE(simulation->Find(100).has_value());
    EXPECT_GE(simulation->Find(100)->creationTime, before);  // a zero creation time is filled in
    EXPECT_EQ(simulation->Find(101)->creationTime, 42u);

    // A pid created again (exec, or reuse) replaces the old facts.
    ProcessCreation again;
    again.process = Facts(101, u"/usr/bin/env");
    EXPECT_EQ(simulation->InjectProcessCreate(again), 0);
    EXPECT_EQ(kernel.LookupProcess(101)->imageName, u"/usr/bin/env");
    EXPECT_EQ(simulation->Running().size(), 3u);

    ASSERT_TRUE(simulation->InjectProcessExit(100, 7));
    ASSERT_TRUE(seenAtExit.has_value());
    EXPECT_EQ(seenAtExit->exitStatus, 7u);
    EXPECT_GE(seenAtExit->exitTime, seenAtExit->creationTime);
    EXPECT_EQ(exitingThread, 100u);  // the pid stands for the thread when none is given
    EXPECT_FALSE(kernel.LookupProcess(100).has_value());
    EXPECT_FALSE(simulation->InjectProcessExit(100, 0));
    EXPECT_TRUE(simulation->InjectProcessExit(101, 0, 555));
    EXPECT_EQ(exitingThread, 555u);

    kernel.Fail(Call::QueryProcessList, NtStatus::STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(kernel.QueryProcessList(&listed), NtStatus::STATUS_INFO_LENGTH_MISMATCH);

    // Gone with the simulation: the kernel no longer reaches into it.
    simulation.reset();
    ASSERT_EQ(kernel.QueryProcessList(&listed), 0);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(kernel.RemoveProcessNotify(), 0);
}

TEST(KernelSimulation, AGivenProcessListWinsOverTheSimulation) {
    KernelOptions options;
    options.processList = [] { return std::vector<ProcessFacts>{Facts(77, u"/sbin/init")}; };
    Kernel kernel(options);
    Simulation simulation(kernel);
    simulation.AddRunningProcess(Facts(4, u"System"));
    EXPECT_TRUE(kernel.LookupProcess(77).has_value());
    EXPECT_FALSE(kernel.LookupProcess(4).has_value());
}

TEST(KernelLookaside, BlocksAreRecycledZeroedAndCounted) {
    Kernel kernel;
    Lookaside pool(kernel, 6016, 1);
    uint8_t* first = nullptr;
    {
        LookasideBlock block = pool.Allocate();
        ASSERT_TRUE(block);
        ASSERT_EQ(block.Bytes().size(), 6016u);
        first = block.Data();
        std::memset(block.Data(), 0xAB, block.Bytes().size());
        EXPECT_EQ(pool.Outstanding(), 1u);
    }
    EXPECT_EQ(pool.Outstanding(), 0u);

    LookasideBlock reused = pool.Allocate();
    EXPECT_EQ(reused.Data(), first);  // the freed block came back from the list
    for (uint8_t byte : reused.Bytes()) ASSERT_EQ(byte, 0);
    EXPECT_EQ(pool.Allocations(), 2u);
    EXPECT_EQ(pool.Misses(), 1u);

    // Moves hand the block over without returning it twice.
    LookasideBlock moved = std::move(reused);
    EXPECT_FALSE(reused);
    LookasideBlock other = pool.Allocate();
    other = std::move(moved);
    EXPECT_EQ(pool.Outstanding(), 1u);
    other.Reset();
    EXPECT_EQ(pool.Outstanding(), 0u);

    kernel.Fail(Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    LookasideBlock failed = pool.Allocate();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(failed.Bytes().empty());
    EXPECT_EQ(pool.Outstanding(), 0u);
    EXPECT_TRUE(pool.Allocate());
}

// The queue once grew without limit while its consumer stalled. Bounded, it refuses (and
// counts) what would pass either bound, and takes items again once there is room.
TEST(KernelWorkQueue, ABoundedQueueRefusesPastItsCountOrBytes) {
    Kernel kernel;
    struct Case {
        const char* name;
        WorkQueueLimits limits;
        size_t itemBytes;
        size_t fits;  // items that wait before the next is refused
    } cases[] = {
        {"count", {3, 0}, 100, 3},
        {"bytes", {0, 250}, 100, 2},
        {"both, bytes first", {10, 1000}, 400, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkQueue queue(kernel, 1, c.limits);
        Gate started, release;
        ASSERT_EQ(queue.Queue([&] {
            started.Open();
            release.Wait();
        }),
                  0);
        started.Wait();  // the one thread is busy: what follows waits
        for (size_t i = 0; i < c.fits; ++i) ASSERT_EQ(queue.Queue([] {}, c.itemBytes), 0) << i;
        bool full = false;
        EXPECT_EQ(queue.Queue([] {}, c.itemBytes, &full), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(full);
        EXPECT_EQ(queue.Waiting(), c.fits);
        EXPECT_EQ(queue.WaitingBytes(), c.fits * c.itemBytes);
        EXPECT_EQ(queue.Refused(), 1u);
        release.Open();
        EXPECT_TRUE(Eventually([&] { return queue.Pending() == 0; }));
        EXPECT_EQ(queue.Queue([] {}, c.itemBytes, &full), 0);
        EXPECT_FALSE(full);
    }
}

TEST(KernelWorkQueue, RunsEveryItemAndDrainsOnShutdownThenRefuses) {
    Kernel kernel;
    std::atomic<int> ran{0};
    {
        WorkQueue queue(kernel, 4);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(queue.Queue([&] { ++ran; }), 0);
        EXPECT_TRUE(Eventually([&] { return ran.load() == 100 && queue.Pending() == 0; }));

        kernel.Fail(Call::QueueWorkItem, kInjected);
        EXPECT_EQ(queue.Queue([&] { ++ran; }), kInjected);
    }
    EXPECT_EQ(ran.load(), 100);

    // One thread held by the first item: the rest wait in the queue, and Shutdown still
    // runs them before it returns.
    WorkQueue queue(kernel, 1);
    Gate started, release;
    ASSERT_EQ(queue.Queue([&] {
        started.Open();
        release.Wait();
    }),
              0);
    started.Wait();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(queue.Queue([&] { ++ran; }), 0);
    EXPECT_EQ(queue.Pending(), 6u);
    auto shutdown = std::async(std::launch::async, [&] { queue.Shutdown(); });
    // Once shutting down, nothing new is taken.
    EXPECT_TRUE(Eventually([&] { return queue.Queue([] {}) == NtStatus::STATUS_UNSUCCESSFUL; }));
    release.Open();
    shutdown.get();
    EXPECT_EQ(ran.load(), 105);
    EXPECT_EQ(queue.Pending(), 0u);
}

// Threads sleep and wake in every order here: items come from several producers, in bursts
// and one by one with pauses that let the threads fall asleep, and items queue items. None
// may be left waiting; and an item that waits for a later one gets that one run beside it.
TEST(KernelWorkQueue, EveryItemRunsWhateverTheThreadsWereDoing) {
    Kernel kernel;
    WorkQueue queue(kernel, 4);
    std::atomic<int> ran{0};
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 400;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                EXPECT_EQ(queue.Queue([&] {
                    ++ran;
                    // Some items queue one more from inside the queue.
                    if (ran.load() % 7 == 0) {
                        EXPECT_EQ(queue.Queue([&] { ++ran; }), 0);
                    }
                }), 0);
                if ((i + p) % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (auto& producer : producers) producer.join();
    EXPECT_TRUE(Eventually([&] { return queue.Pending() == 0; }));
    EXPECT_GE(ran.load(), kProducers * kPerProducer);

    Gate later;
    std::atomic<bool> first{false};
    ASSERT_EQ(queue.Queue([&] { first = later.WaitFor(std::chrono::seconds(10)); }), 0);
    ASSERT_EQ(queue.Queue([&] { later.Open(); }), 0);
    EXPECT_TRUE(Eventually([&] { return queue.Pending() == 0; }));
    EXPECT_TRUE(first.load());
}

// A busy queue wakes a thread once per pause, not once per item; a quiet one at once; a
// burst of kGatherWakeAt ends the wait of a pause, and Shutdown ends the pause itself.
TEST(KernelWorkQueue, WhileItemsKeepComingAThreadGathersThemInPauses) {
    using Clock = std::chrono::steady_clock;
    constexpr uint32_t kPauseMs = 1200;  // long enough that scheduling cannot pass for a pause
    constexpr long kPromptMs = 600;
    Kernel kernel;
    const Clock::time_point start = Clock::now();
    auto now = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    WorkQueue queue(kernel, 2, {}, kPauseMs);
    std::mutex lock;
    std::vector<long> ranAt;
    auto item = [&] {
        std::lock_guard guard(lock);
        ranAt.push_back(now());
    };
    auto ran = [&](size_t count) {
        return Eventually([&] {
            std::lock_guard guard(lock);
            return ranAt.size() >= count;
        });
    };
    auto at = [&](size_t i) {
        std::lock_guard guard(lock);
        return ranAt.at(i);
    };
    // The threads found the queue empty as they started; a pause later that is forgotten.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPauseMs + 100));

    // Quiet: the first item runs at once, and so does the second, after which the queue has
    // gone empty twice within a pause.
    for (size_t i = 0; i < 2; ++i) {
        // The second once the thread that ran the first has looked at the queue again: one
        // queued before that would run in the same round, and the queue would go empty once.
        if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long queued = now();
        ASSERT_EQ(queue.Queue(item), 0);
        ASSERT_TRUE(ran(i + 1));
        EXPECT_LT(at(i) - queued, kPromptMs) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Busy: what comes during the pause waits for its end; the other thread is not woken.
    ASSERT_EQ(queue.Queue(item), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long lastQueued = now();
    ASSERT_EQ(queue.Queue(item), 0);
    ASSERT_TRUE(ran(4));
    EXPECT_GE(at(2), lastQueued) << "an item ran before the pause ended";

    // The next pause: a burst of kGatherWakeAt wakes the sleeping thread at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long burst = now();
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(queue.Queue(item), 0);
    ASSERT_TRUE(ran(68));
    EXPECT_LT(at(4) - burst, kPromptMs);

    // Shutdown does not wait for a pause to end.
    const long stopping = now();
    queue.Shutdown();
    EXPECT_LT(now() - stopping, kPromptMs);
}

}  // namespace
}  // namespace gardelin::driver::kernel
