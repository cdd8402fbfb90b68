// The events plugin: the "events" section's collect and send masks and its seven policy
// actions, the source switch (process cache seeded and cleared, restarts only on change,
// classes whose start fails), init and shutdown, the post-enrichment callback registry and
// the number parsing the sources use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/DnsLookupFeed.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/ProcessCache.h"
#include "collection/tests/ProcessCron.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "datamodel/FileEvent.h"
#include "driver/testing/DriverProgram.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"

namespace gardelin {
namespace {

using driver::testing::ScopedProcessCron;
using testing::Eventually;

struct RecordedAction {
    std::string name;
    std::string status;
    std::string message;
};

// The actions of a policy response in the order they were recorded.
std::vector<RecordedAction> Actions(const Map& response) {
    std::vector<RecordedAction> recorded;
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return recorded;
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        if (actions->GetMapAt(i, &entry) != Status::Success) continue;
        RecordedAction action;
        (void)entry.GetString("name", &action.name);
        (void)entry.GetString("status", &action.status);
        (void)entry.GetString("message", &action.message);
        recorded.push_back(action);
    }
    return recorded;
}

uint32_t CollectMask() {
    EventsState& state = Events::State();
    MutexGuard guard(state.lock);
    return state.collectMask;
}

// One class's flags in the section.
struct ClassFlags {
    const char* name;  // the action name
    bool EventsConfig::*capture;
    bool EventsConfig::*send;
    uint32_t bit;
};

// In the order the actions are recorded.
const ClassFlags kClassFlags[] = {
    {"file", &EventsConfig::fileCapture, &EventsConfig::fileSend, 0x2},
    {"network", &EventsConfig::networkCapture, &EventsConfig::networkSend, 0x4},
    {"process", &EventsConfig::processCapture, &EventsConfig::processSend, 0x8},
    {"imageload", &EventsConfig::imageLoadCapture, &EventsConfig::imageLoadSend, 0x100},
    {"dns", &EventsConfig::dnsCapture, &EventsConfig::dnsSend, 0x1},
    {"registry", &EventsConfig::registryCapture, &EventsConfig::registrySend, 0x10},
    {"security", &EventsConfig::securityCapture, &EventsConfig::securitySend, 0x40},
};

constexpr char kSeedLine[] = "running processes in the process cache";

class EventsPluginTest : public ::testing::Test {
protected:
    // The kernel classes start against the real driver program, over the agent's link to it.
    void SetUp() override {
        // The machine's lookups are not captured here (DnsLookupFeedTest does, on a cgroup of
        // its own).
        DnsLookupFeed::SetCgroup(DnsLookupFeed::kNoCapture);
        PolicyManager::Instance().ResetForTesting();
        cron_.emplace();
        ASSERT_TRUE(cron_->Started());
        ASSERT_TRUE(driver_.Running()) << driver_.Log();
        ASSERT_TRUE(device_.Ok());
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        ASSERT_EQ(Events::Init(""), Status::Success);
    }

    void TearDown() override {
        Events::Shutdown();
        DnsLookupFeed::SetCgroup("");
        CompletionPort::Shutdown();
        cron_.reset();
        EventsState& state = Events::State();
        {
            MutexGuard guard(state.lock);
            state.collectMask = EventsState::kInitialMask;
        }
        state.sendMask.store(EventsState::kInitialMask);
        PolicyManager::Instance().ResetForTesting();
    }

    static Map Apply(const EventsConfig& config, Status expected = Status::Success) {
        Map response;
        EXPECT_EQ(Events::OnConfiguration(MakeShared<EventsConfig>(config), nullptr, &response), expected);
        return response;
    }

    static EventsConfig Capturing(std::initializer_list<bool EventsConfig::*> flags) {
        EventsConfig config;
        for (bool EventsConfig::*flag : flags) config.*flag = true;
        return config;
    }

    std::optional<ScopedProcessCron> cron_;
    driver::testing::RunningDriverProgram driver_{8000};
    driver::testing::Authenticated device_;
};

TEST_F(EventsPluginTest, SectionFlagsSetBothMasksAndRecordOneActionPerClassInOrder) {
    struct Case {
        const char* label;
        std::vector<bool EventsConfig::*> flags;
        uint32_t collectMask;
        uint32_t sendMask;
    };
    std::vector<Case> cases = {
        {"nothing", {}, 0, 0},
        {"all", {}, 0x15F, 0x15F},
        {"process sent but not collected", {&EventsConfig::processSend}, 0, 0x8},
        {"file collected but not sent", {&EventsConfig::fileCapture}, 0x2, 0},
    };
    for (const ClassFlags& flags : kClassFlags) {
        cases[1].flags.push_back(flags.capture);
        cases[1].flags.push_back(flags.send);
        // Each class alone: its own bit in both masks and nothing else.
        cases.push_back({flags.name, {flags.capture, flags.send}, flags.bit, flags.bit});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EventsConfig config;
        for (bool EventsConfig::*flag : c.flags) config.*flag = true;
        const Map response = Apply(config);

        // Every source starts: the mask is the one asked for.
        const bool running = c.collectMask != 0;
        EXPECT_EQ(CollectMask(), c.collectMask);
        EXPECT_EQ(Events::State().sendMask.load(), c.sendMask);
        EXPECT_EQ(Events::State().running.load(), running);

        const std::vector<RecordedAction> actions = Actions(response);
        ASSERT_EQ(actions.size(), std::size(kClassFlags));
        for (size_t i = 0; i < actions.size(); ++i) {
            const ClassFlags& flags = kClassFlags[i];
            const bool asked = (c.collectMask & flags.bit) != 0;
            // Nothing is captured here: the DNS class is never in force.
            const bool collected = running && asked && flags.bit != 0x1;
            EXPECT_EQ(actions[i].name, std::string("configure_") + flags.name + "_events");
            EXPECT_EQ(actions[i].status, "success");
            EXPECT_EQ(actions[i].message, std::string("Success ") + (asked ? "enabling " : "disabling ") +
                                              flags.name + " events; current state is " +
                                              (collected ? "enabled" : "disabled"));
        }
    }
}

TEST_F(EventsPluginTest, CollectionSeedsTheProcessCacheAndEveryFlagOffStopsTheSourcesAndClearsIt) {
    Apply(Capturing({&EventsConfig::processCapture}));
    EXPECT_TRUE(Events::State().running.load());
    // At least this test's own process is running.
    EXPECT_GT(Cache::Instance().TotalCount(), 0u);

    const Map response = Apply(EventsConfig());
    EXPECT_FALSE(Events::State().running.load());
    EXPECT_EQ(CollectMask(), 0u);
    EXPECT_EQ(Cache::Instance().TotalCount(), 0u);
    for (const RecordedAction& action : Actions(response)) {
        EXPECT_EQ(action.message.substr(0, 18), "Success disabling ");
        EXPECT_TRUE(action.message.ends_with("; current state is disabled")) << action.message;
    }
}

TEST_F(EventsPluginTest, SourcesRestartOnlyWhenTheCollectMaskChangesWhileTheSendMaskAlwaysFollows) {
    testing::LogCapture log(Logging::Info);
    EventsConfig config = Capturing({&EventsConfig::processCapture, &EventsConfig::processSend});
    Apply(config);
    Apply(config);
    // One seed: the second apply left the sources and the cache as they were.
    EXPECT_EQ(log.Count(kSeedLine), 1u);
    EXPECT_EQ(Events::State().sendMask.load(), 0x8u);

    // Same collection, nothing sent: no restart, but the send mask follows.
    config.processSend = false;
    Apply(config);
    EXPECT_EQ(log.Count(kSeedLine), 1u);
    EXPECT_EQ(Events::State().sendMask.load(), 0u);
    EXPECT_EQ(CollectMask(), 0x8u);

    // Another class collected: every source restarts with the new mask.
    config.fileCapture = true;
    Apply(config);
    EXPECT_EQ(log.Count(kSeedLine), 2u);
    EXPECT_EQ(CollectMask(), 0xAu);
}

TEST_F(EventsPluginTest, ClassesWhoseSourceFailsAreReportedDisabled) {
    // Without a Cron the process intake (the cache maintenance job) cannot start, and with it
    // every kernel class; the trace session starts all the same. The failed class loses its
    // bit and collection stays on.
    testing::LogCapture log(Logging::Warning);
    cron_.reset();
    std::vector<RecordedAction> actions =
        Actions(Apply(Capturing({&EventsConfig::processCapture, &EventsConfig::dnsCapture})));
    EXPECT_TRUE(Events::State().running.load());
    EXPECT_EQ(CollectMask(), 0x1u);
    ASSERT_EQ(actions.size(), 7u);
    EXPECT_EQ(actions[2].message, "Success enabling process events; current state is disabled");
    EXPECT_EQ(actions[4].message, "Success enabling dns events; current state is disabled");
    EXPECT_TRUE(log.Contains("Failed to start process events."));

    // Only kernel classes asked for: nothing starts, collection is off, the mask stays as
    // asked for, and no class claims to be enabled.
    actions = Actions(Apply(Capturing({&EventsConfig::processCapture, &EventsConfig::fileCapture})));
    EXPECT_FALSE(Events::State().running.load());
    EXPECT_EQ(CollectMask(), 0xAu);
    EXPECT_EQ(actions[0].message, "Success enabling file events; current state is disabled");
    EXPECT_EQ(actions[2].message, "Success enabling process events; current state is disabled");
    EXPECT_TRUE(log.Contains("Failed to start process events."));
    EXPECT_EQ(Cache::Instance().TotalCount(), 0u);

    // The same configuration once the Cron is back starts collection.
    cron_.emplace();
    actions = Actions(Apply(Capturing({&EventsConfig::processCapture, &EventsConfig::fileCapture})));
    EXPECT_TRUE(Events::State().running.load());
    EXPECT_EQ(actions[0].message, "Success enabling file events; current state is enabled");
    EXPECT_EQ(actions[2].message, "Success enabling process events; current state is enabled");
}

// With no lookups captured (a private root, or "none" named) the DNS class answered
// "current state is enabled" and nothing said that no lookup would ever come.
TEST_F(EventsPluginTest, DnsEventsWithoutACaptureAnswerDisabledAndSayWhyOnce) {
    testing::LogCapture log(Logging::Info);
    const EventsConfig config = Capturing({&EventsConfig::dnsCapture, &EventsConfig::dnsSend});
    // Each apply changes the mask, so each restarts the sources.
    for (const EventsConfig& applied :
         {config, Capturing({&EventsConfig::dnsCapture, &EventsConfig::processCapture}), config}) {
        const std::vector<RecordedAction> actions = Actions(Apply(applied));
        ASSERT_EQ(actions.size(), 7u);
        EXPECT_EQ(actions[4].message, "Success enabling dns events; current state is disabled");
        EXPECT_EQ(actions[4].status, "success");
    }
    EXPECT_EQ(log.Count("DNS events are off: the DNS lookups of this machine are not captured (as set)"), 1u);
}

TEST_F(EventsPluginTest, ConfigurationOfAnotherSectionIsRefused) {
    Map response;
    EXPECT_EQ(Events::OnConfiguration(MakeShared<KernelConfig>(), nullptr, &response), Status::UnexpectedFailure);
    EXPECT_EQ(Events::OnConfiguration(SharedHandle<ConfigSection>(), nullptr, &response), Status::UnexpectedFailure);
    EXPECT_TRUE(Actions(response).empty());
}

TEST_F(EventsPluginTest, InitAndShutdown) {
    EventsState& state = Events::State();
    EXPECT_TRUE(state.queueThread.IsRunning());
    // Init registered the section's callback.
    EXPECT_EQ(Config::RegisterCallback("events", [](SharedHandle<ConfigSection>, ArtifactContents*, Map*) {
                  return Status(Status::Success);
              }, false),
              Status::AlreadyExists);

    {
        testing::LogCapture log;
        EXPECT_EQ(Events::Init(nullptr), Status::InvalidParameter);
        EXPECT_TRUE(log.Contains("Failed to initialize the Events plugin, error [-2]"));
    }
    // A second init while the thread runs changes nothing.
    EXPECT_EQ(Events::Init(""), Status::Success);
    EXPECT_TRUE(state.queueThread.IsRunning());

    Apply(Capturing({&EventsConfig::processCapture}));
    ASSERT_GT(Cache::Instance().TotalCount(), 0u);
    SharedHandle<Event> delayed(new FileEvent());
    {
        MutexGuard guard(state.delayedLock);
        state.delayed.push_back(delayed);
    }

    Events::Shutdown();
    EXPECT_EQ(state.queueThread.GetState(), Thread::kStateIdle);
    EXPECT_FALSE(state.running.load());
    EXPECT_EQ(Cache::Instance().TotalCount(), 0u);
    {
        MutexGuard guard(state.delayedLock);
        EXPECT_TRUE(state.delayed.empty());
    }
    EXPECT_FALSE(state.queue.TryPush(SharedHandle<Event>(new FileEvent())));

    // The plugin starts again after a shutdown (TearDown shuts it down once more).
    PolicyManager::Instance().ResetForTesting();
    EXPECT_EQ(Events::Init(""), Status::Success);
    EXPECT_TRUE(state.queueThread.IsRunning());
    EXPECT_TRUE(state.queue.TryPush(SharedHandle<Event>(new FileEvent())));
}

// The document log as the events thread reaches it: it takes documents until it is closed,
// then refuses them, as the closed log does; the pids of those it took.
struct DocumentLogDoor {
    std::atomic<bool> closed{false};
    std::mutex lock;
    std::set<uint32_t> pids;

    bool Took(uint32_t pid) {
        std::lock_guard<std::mutex> guard(lock);
        return pids.count(pid) != 0;
    }
};

Status IntoTheLog(const Map& document, void* context) {
    auto* door = static_cast<DocumentLogDoor*>(context);
    if (door->closed.load()) return Status::InvalidState;
    uint32_t pid = 0;
    if (Map::GetU32ByPath(document, "process.pid", &pid) == Status::Success) {
        std::lock_guard<std::mutex> guard(door->lock);
        door->pids.insert(pid);
    }
    return Status::Success;
}

// The document log makes its last flush while the driver link still runs (the link is
// unloaded after the log): a start the driver reported after that flush was still taken in,
// made into a document the closed log refused, and counted in a warning at every orderly
// stop. The flush now stops the intake first: what came before it reaches the log, and what
// the driver reports after it is answered but never taken in.
TEST_F(EventsPluginTest, TheDocumentLogsLastFlushStopsTheIntakeFromTheDriverFirst) {
    DocumentLogDoor door;
    QueueThread::SetDocumentSink(IntoTheLog, &door);
    Apply(Capturing({&EventsConfig::processCapture, &EventsConfig::processSend}));
    ASSERT_EQ(CompletionPort::StartProcessEvents(), Status::Success);
    const auto create = [this](uint32_t pid) {
        return driver_.Inject("create pid=" + std::to_string(pid) + " ppid=1 image=" +
                              driver::testing::RunningDriverProgram::Hex("/usr/bin/true"));
    };
    // Above any pid the kernel gives (pid_max is at most 2^22): the cache was seeded with the
    // machine's running processes, and on a loaded machine one of them had pid 7401.
    constexpr uint32_t kBefore = 0x40000000;
    constexpr uint32_t kAfter = kBefore + 1;
    EXPECT_EQ(create(kBefore), "status=0x00000000");
    EXPECT_TRUE(Eventually([&] { return door.Took(kBefore); }));

    Events::FlushForShutdown(10000);
    door.closed.store(true);
    EXPECT_EQ(create(kAfter), "status=0x00000000");
    SharedHandle<ProcessCacheEntry> entry;
    EXPECT_NE(Cache::Lookup(kAfter, &entry, false), Status::Success) << "taken in after the flush";

    testing::LogCapture log(Logging::Warning);
    Events::Shutdown();
    QueueThread::SetDocumentSink(nullptr, nullptr);
    EXPECT_FALSE(log.Contains("did not reach the document log"));
}

// ---- Post-enrichment callbacks ----------------------------------------------------------

struct CallLog {
    std::vector<std::string> calls;
};

template <char Tag>
void Record(SharedHandle<Event>*, void* context) {
    static_cast<CallLog*>(context)->calls.push_back(std::string(1, Tag));
}

TEST(EventsCallbacks, RegistryKeepsTheFirstOfANameAndRunsInNameOrder) {
    CallLog log;
    CallLog other;
    ASSERT_EQ(Callback::Register("b", Record<'b'>, &log), Status::Success);
    ASSERT_EQ(Callback::Register("c", Record<'c'>, &log), Status::Success);
    ASSERT_EQ(Callback::Register("a", Record<'a'>, &log), Status::Success);
    EXPECT_EQ(Callback::Register("a", Record<'x'>, &other), Status::AlreadyExists);
    EXPECT_EQ(Callback::Register("d", nullptr, &log), Status::InvalidParameter);

    SharedHandle<Event> event(new FileEvent());
    Callback::RunAll(&event);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(other.calls.empty());

    EXPECT_EQ(Callback::Unregister("b"), Status::Success);
    EXPECT_EQ(Callback::Unregister("b"), Status::NotFound);
    EXPECT_EQ(Callback::Unregister("never"), Status::NotFound);
    log.calls.clear();
    Callback::RunAll(&event);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Callback::Unregister("a"), Status::Success);
    EXPECT_EQ(Callback::Unregister("c"), Status::Success);
}

// A callback that unregisters itself and another while the registry is running them.
CallLog* g_selfRemovingLog = nullptr;
void RemoveSelfAndNext(SharedHandle<Event>*, void*) {
    g_selfRemovingLog->calls.push_back("remove");
    (void)Callback::Unregister("1-remove");
    (void)Callback::Unregister("2-next");
}

TEST(EventsCallbacks, ACallbackMayChangeTheRegistryWhileItRuns) {
    CallLog log;
    g_selfRemovingLog = &log;
    ASSERT_EQ(Callback::Register("1-remove", RemoveSelfAndNext, nullptr), Status::Success);
    ASSERT_EQ(Callback::Register("2-next", Record<'n'>, &log), Status::Success);
    ASSERT_EQ(Callback::Register("3-last", Record<'l'>, &log), Status::Success);
    SharedHandle<Event> event(new FileEvent());
    Callback::RunAll(&event);
    // This event's calls were fixed when it was handed out.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"remove", "n", "l"}));
    log.calls.clear();
    Callback::RunAll(&event);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"l"}));
    EXPECT_EQ(Callback::Unregister("3-last"), Status::Success);
}

// ---- Number parsing ---------------------------------------------------------------------

TEST(EventsUtils, ParsesWholeDecimalOrHexadecimalTextsWithoutOverflow) {
    struct Case {
        const char16_t* text;
        bool u32ok;
        uint32_t u32;
        bool u64ok;
        uint64_t u64;
    };
    const Case cases[] = {
        {u"28", true, 28, true, 28},
        {u"0x1c", true, 28, true, 28},
        {u"0X1C", false, 0, false, 0},  // no lower-case x: decimal, and not a number
        {u"1c", false, 0, false, 0},
        {u"28a", false, 0, false, 0},
        {u"", false, 0, false, 0},
        {u"0x", false, 0, false, 0},
        {u"x1", false, 0, false, 0},
        {u"1x2", false, 0, false, 0},
        {u"-1", false, 0, false, 0},
        {u" 1", false, 0, false, 0},
        {u"+1", false, 0, false, 0},
        {u"4294967295", true, 4294967295u, true, 4294967295u},
        {u"4294967296", false, 0, true, 4294967296u},
        {u"0xffffffff", true, 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {u"0x100000000", false, 0, true, 0x100000000u},
        {u"18446744073709551615", false, 0, true, UINT64_MAX},
        {u"18446744073709551616", false, 0, false, 0},
        {u"0xFFFFFFFFFFFFFFFF", false, 0, true, UINT64_MAX},
        {u"0x10000000000000000", false, 0, false, 0},
        {u"\uff11", false, 0, false, 0},  // a full-width digit is not a digit here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(c.text)));
        uint32_t u32 = 7;
        uint64_t u64 = 7;
        EXPECT_EQ(Utils::ParseU32(c.text, &u32), c.u32ok ? Status::Success : Status::InvalidParameter);
        EXPECT_EQ(u32, c.u32ok ? c.u32 : 7u);
        EXPECT_EQ(Utils::ParseU64(c.text, &u64), c.u64ok ? Status::Success : Status::InvalidParameter);
        EXPECT_EQ(u64, c.u64ok ? c.u64 : 7u);
    }
    EXPECT_EQ(Utils::ParseU32(u"1", nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
