// The plugin core: scheduling and order of queued messages, routing by name, the core's
// replies (genericResponse, restartResponse, bundledTasksResponse), loading and unloading,
// the once-a-second tick and the hard-shutdown watch.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/ExitReason.h"
#include "foundation/testing/LogCapture.h"
#include "host/Core.h"
#include "host/Entrypoint.h"
#include "host/Message.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

std::atomic<int64_t> g_nowSeconds{1'700'000'000};
int64_t FakeWallClock() {
    return g_nowSeconds.load() * 1'000'000'000;
}

// What the recording plugins saw, shared by all of one test's plugins.
struct Journal {
    std::mutex lock;
    std::vector<std::string> events;  // "name:key" for messages, "name:shutdown" at unload
    std::vector<std::string> texts;   // the text of every message other than a tick

    void Add(const std::string& event, const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
        if (!text.empty()) texts.push_back(text);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    size_t CountOf(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        size_t count = 0;
        for (const auto& e : events) count += (e == event);
        return count;
    }
};

struct RecorderOptions {
    Status initStatus = Status::Success;
    Status handlerStatus = Status::Success;
    bool recordTicks = false;
    std::function<void()> onShutdown;
};

PluginEntryPoints Recorder(const std::string& name, std::shared_ptr<Journal> journal,
                           RecorderOptions options = {},
                           std::shared_ptr<PluginContext*> contextOut = nullptr) {
    auto stored = std::make_shared<std::string>(name);
    PluginEntryPoints entry;
    entry.name = [stored]() { return stored->c_str(); };
    entry.handleMessage = [stored, journal, options](const char* key, const MessageText* text) {
        const std::string k = key;
        if (k == "internalWakeUpRequest") {
            if (options.recordTicks) journal->Add(*stored + ":" + k, "");
            return Status(Status::Success);
        }
        journal->Add(*stored + ":" + k, std::string(text->text, text->length));
        return options.handlerStatus;
    };
    entry.init = [stored, journal, options, contextOut](PluginContext* context, const char*) {
        journal->Add(*stored + ":init", "");
        if (contextOut) *contextOut = context;
        return options.initStatus;
    };
    entry.shutdown = [stored, journal, options]() {
        journal->Add(*stored + ":shutdown", "");
        if (options.onShutdown) options.onShutdown();
    };
    return entry;
}

Status SendJson(Core& core, const std::string& sender, const std::string& json) {
    const MessageText text{static_cast<uint32_t>(json.size()), json.c_str()};
    return core.Send(&text, sender);
}

std::string Msg(const std::string& destination, const std::string& key,
                const std::string& extraMetadata = "") {
    return R"({"metadata":{"key":")" + key + R"(","destination_plugin":")" + destination + "\"" +
           (extraMetadata.empty() ? "" : "," + extraMetadata) + R"(},"data":{}})";
}

// Reads metadata.result.local_code and local_msg of a reply text.
void ReadResult(const std::string& text, int32_t* code, std::string* message, std::string* key = nullptr) {
    Map document;
    ASSERT_EQ(document.FromJson(text), Status::Success);
    Map metadata;
    Map result;
    ASSERT_EQ(document.GetMap("metadata", &metadata), Status::Success);
    ASSERT_EQ(metadata.GetMap("result", &result), Status::Success);
    ASSERT_EQ(result.GetS32("local_code", code), Status::Success);
    ASSERT_EQ(result.GetString("local_msg", message), Status::Success);
    if (key != nullptr) {
        ASSERT_EQ(metadata.GetString("key", key), Status::Success);
    }
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nowSeconds = 1'700'000'000;
        Platform::SetWallClock(&FakeWallClock);
        CoreOptions options;
        options.stopSignal = &stop_;
        options.terminate = [this]() { terminated_ = true; };
        core_ = std::make_unique<Core>("", std::move(options));
        journal_ = std::make_shared<Journal>();
    }
    void TearDown() override {
        core_.reset();
        Platform::SetWallClock(nullptr);
        Interface::SetExitReason(Interface::kExitReasonNone);
    }
    void Advance(int64_t seconds) { g_nowSeconds += seconds; }

    Signal stop_;
    std::atomic<bool> terminated_{false};
    std::unique_ptr<Core> core_;
    std::shared_ptr<Journal> journal_;
};

TEST(CoreMessageTest, ParseFillsDefaultsAndClampsSeconds) {
    const std::string json =
        R"({"metadata":{"key":"k","destination_plugin":"d","seconds":1099511627776},"x":1})";
    const MessageText text{static_cast<uint32_t>(json.size()), json.c_str()};
    SharedHandle<Message> message;
    ASSERT_EQ(MessageQueue::ParseMessage(&text, "sender", &message), Status::Success);
    EXPECT_EQ(message->seconds, 0xFFFFFFFFull);
    EXPECT_EQ(message->sending_plugin, "sender");
    EXPECT_EQ(message->task_id.size(), 36u);
    // The defaults are written into the text; other keys travel unchanged.
    Map document;
    ASSERT_EQ(document.FromJson(message->text), Status::Success);
    std::string value;
    EXPECT_EQ(Map::GetStringByPath(document, "metadata.sending_plugin", &value), Status::Success);
    EXPECT_EQ(value, "sender");
    EXPECT_EQ(Map::GetStringByPath(document, "metadata.task_id", &value), Status::Success);
    EXPECT_EQ(value, message->task_id);
    EXPECT_TRUE(document.HasKey("x"));

    struct Bad {
        const char* json;
        const char* sender;
        Status expected;
    };
    const Bad bad[] = {
        {"not json", "s", Status::Success},  // any refusal of the parser
        {R"({"data":{}})", "s", Status::NotFound},
        {R"({"metadata":{"destination_plugin":"d"}})", "s", Status::NotFound},
        {R"({"metadata":{"key":"k"}})", "s", Status::NotFound},
        {R"({"metadata":{"key":"k","destination_plugin":"d"}})", "", Status::InvalidParameter},
    };
    for (const Bad& row : bad) {
        const MessageText t{static_cast<uint32_t>(strlen(row.json)), row.json};
        SharedHandle<Message> out;
        const Status status = MessageQueue::ParseMessage(&t, row.sender, &out);
        if (row.expected == Status::Success) {
            EXPECT_NE(status, Status::Success) << row.json;
        } else {
            EXPECT_EQ(status, row.expected) << row.json;
        }
        EXPECT_FALSE(out) << row.json;
    }
}

TEST(CoreMessageTest, EarlierOrdersByDueThenSequenceAcrossWrap) {
    Message a;
    Message b;
    a.due = 5;
    b.due = 6;
    a.sequence = 100;
    b.sequence = 1;
    EXPECT_TRUE(MessageQueue::Earlier(a, b));
    b.due = 5;
    EXPECT_FALSE(MessageQueue::Earlier(a, b));
    EXPECT_TRUE(MessageQueue::Earlier(b, a));
    // A counter that wrapped still orders the older message first.
    a.sequence = INT32_MAX;
    b.sequence = INT32_MIN;
    EXPECT_TRUE(MessageQueue::Earlier(a, b));
}

TEST_F(CoreTest, RoutesByNameInDueThenPushOrder) {
    ASSERT_EQ(core_->LoadPlugin(Recorder("alpha", journal_)), Status::Success);
    ASSERT_EQ(core_->LoadPlugin(Recorder("beta", journal_)), Status::Success);

    ASSERT_EQ(SendJson(*core_, "tester", Msg("beta", "late", R"("seconds":2)")), Status::Success);
    ASSERT_EQ(SendJson(*core_, "tester", Msg("beta", "first")), Status::Success);
    ASSERT_EQ(SendJson(*core_, "tester", Msg("alpha", "second")), Status::Success);
    ASSERT_EQ(SendJson(*core_, "tester", Msg("null", "discarded")), Status::Success);
    EXPECT_EQ(core_->QueuedCount(), 3u);
    EXPECT_EQ(stop_.Wait(0), Signal::kNotified);  // every push wakes the main loop

    core_->Pump(false);
    std::vector<std::string> expected = {"alpha:init", "beta:init", "beta:first", "alpha:second"};
    EXPECT_EQ(journal_->Events(), expected);
    Advance(1);
    core_->Pump(false);
    EXPECT_EQ(journal_->Events().size(), 4u);
    Advance(1);
    core_->Pump(false);
    expected.push_back("beta:late");
    EXPECT_EQ(journal_->Events(), expected);
    EXPECT_EQ(core_->QueuedCount(), 0u);

    // The sender's name was filled in.
    Map document;
    ASSERT_EQ(document.FromJson(journal_->texts.back()), Status::Success);
    std::string sender;
    EXPECT_EQ(Map::GetStringByPath(document, "metadata.sending_plugin", &sender), Status::Success);
    EXPECT_EQ(sender, "tester");
}

TEST_F(CoreTest, RepeatsAndImmediate) {
    ASSERT_EQ(core_->LoadPlugin(Recorder("p", journal_)), Status::Success);
    // seconds 0, three deliveries: at once, then at least a second apart.
    ASSERT_EQ(SendJson(*core_, "t", Msg("p", "three", R"("seconds":0,"repeat_count":3)")), Status::Success);
    // seconds 10, two deliveries, immediate: at once and 10 s later.
    ASSERT_EQ(SendJson(*core_, "t", Msg("p", "imm2", R"("seconds":10,"repeat_count":2,"immediate":true)")),
              Status::Success);
    // immediate with one delivery: after 10 s.
    ASSERT_EQ(SendJson(*core_, "t", Msg("p", "imm1", R"("seconds":10,"repeat_count":1,"immediate":true)")),
              Status::Success);

    core_->Pump(false);
    core_->Pump(false);  // same second: repeats are not due yet
    EXPECT_EQ(journal_->CountOf("p:three"), 1u);
    EXPECT_EQ(journal_->CountOf("p:imm2"), 1u);
    EXPECT_EQ(journal_->CountOf("p:imm1"), 0u);
    Advance(1);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("p:three"), 2u);
    Advance(1);
    core_->Pump(false);
    Advance(1);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("p:three"), 3u);
    Advance(7);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("p:imm2"), 2u);
    EXPECT_EQ(journal_->CountOf("p:imm1"), 1u);
    Advance(100);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("p:three"), 3u);
    EXPECT_EQ(journal_->CountOf("p:imm2"), 2u);
    EXPECT_EQ(core_->QueuedCount(), 0u);
}

TEST_F(CoreTest, UnknownDestinationAndFailingHandlerGetGenericResponse) {
    RecorderOptions failing;
    failing.handlerStatus = Status::InvalidTask;
    ASSERT_EQ(core_->LoadPlugin(Recorder("probe", journal_)), Status::Success);
    ASSERT_EQ(core_->LoadPlugin(Recorder("broken", journal_, failing)), Status::Success);

    ASSERT_EQ(
        SendJson(*core_, "probe", Msg("ghost", "hello", R"("reply_to_plugin":"probe","repeat_count":3)")),
        Status::Success);
    core_->Pump(false);
    core_->Pump(false);  // delivers the reply queued by the first pump
    ASSERT_EQ(journal_->CountOf("probe:genericResponse"), 1u);
    int32_t code = 0;
    std::string message;
    ReadResult(journal_->texts.back(), &code, &message);
    EXPECT_EQ(code, Status::NotFound);
    EXPECT_EQ(message, "Plugin 'ghost' is not loaded");
    Advance(5);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("probe:genericResponse"), 1u);  // dropped, never repeated

    ASSERT_EQ(SendJson(*core_, "probe", Msg("broken", "work", R"("reply_to_plugin":"probe")")),
              Status::Success);
    core_->Pump(false);
    core_->Pump(false);
    ASSERT_EQ(journal_->CountOf("broken:work"), 1u);
    ASSERT_EQ(journal_->CountOf("probe:genericResponse"), 2u);
    ReadResult(journal_->texts.back(), &code, &message);
    EXPECT_EQ(code, Status::InvalidTask);
    EXPECT_EQ(message, "Plugin 'broken' failed to handle message");

    // The core never answers its own messages: only the info line.
    testing::LogCapture capture;
    ASSERT_EQ(SendJson(*core_, "core", Msg("ghost", "reply")), Status::Success);
    core_->Pump(false);
    EXPECT_TRUE(capture.Contains("Core sent a message to a non-existant plugin (ghost)"));
    EXPECT_EQ(core_->QueuedCount(), 0u);
}

TEST_F(CoreTest, LoadFailuresLeaveNothingRegistered) {
    RecorderOptions failing;
    failing.initStatus = Status::NotSupported;
    EXPECT_EQ(core_->LoadPlugin(Recorder("bad", journal_, failing)), Status::NotSupported);
    EXPECT_EQ(core_->LoadPlugin(Recorder("websocketComms", journal_, failing)), Status::NotSupported);
    {
        DirectoryLock lock(core_->Directory());
        std::vector<std::string> names;
        ASSERT_EQ(core_->Directory().ListNames(&names), Status::Success);
        EXPECT_TRUE(names.empty());
        PluginDirectory::PluginMap found;
        EXPECT_EQ(core_->Directory().Find("send", &found, PluginDirectory::kByAlias), Status::NotFound);
    }
    ASSERT_EQ(core_->LoadPlugin(Recorder("good", journal_)), Status::Success);
    EXPECT_EQ(core_->LoadPlugin(Recorder("good", journal_)), Status::AlreadyExists);
    EXPECT_EQ(journal_->CountOf("good:init"), 1u);  // the duplicate's init never ran

    PluginEntryPoints incomplete = Recorder("x", journal_);
    incomplete.shutdown = nullptr;
    EXPECT_EQ(core_->LoadPlugin(incomplete), Status::InvalidParameter);

    core_->Pump(true);
    EXPECT_EQ(journal_->CountOf("bad:shutdown"), 0u);
    EXPECT_EQ(core_->UnloadPlugin("bad"), Status::NotFound);
}

TEST_F(CoreTest, WebsocketCommsIsReachedThroughSendAlias) {
    ASSERT_EQ(core_->LoadPlugin(Recorder("websocketComms", journal_)), Status::Success);
    ASSERT_EQ(SendJson(*core_, "t", Msg("send", "out")), Status::Success);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("websocketComms:out"), 1u);
    EXPECT_FALSE(core_->NoCommsPluginLoaded());
    ASSERT_EQ(core_->UnloadPlugin("websocketComms"), Status::Success);
    DirectoryLock lock(core_->Directory());
    PluginDirectory::PluginMap found;
    EXPECT_EQ(core_->Directory().Find("send", &found, PluginDirectory::kByAlias), Status::NotFound);
}

TEST_F(CoreTest, UnloadOrderPolicyFirstLoggingLast) {
    for (const char* name : {"logging", "policy", "kernel", "events", "brindlebaseComms", "alerts", "oob"}) {
        ASSERT_EQ(core_->LoadPlugin(Recorder(name, journal_)), Status::Success);
    }
    testing::LogCapture capture;
    core_->Shutdown();
    std::vector<std::string> shutdowns;
    for (const auto& event : journal_->Events()) {
        if (event.find(":shutdown") != std::string::npos)
            shutdowns.push_back(event.substr(0, event.find(':')));
    }
    const std::vector<std::string> expected = {"policy", "alerts", "brindlebaseComms", "events",
                                               "kernel", "oob",    "logging"};
    EXPECT_EQ(shutdowns, expected);
    EXPECT_TRUE(capture.Contains("Unloading plugin: storage"));  // not loaded: quietly skipped
    EXPECT_FALSE(core_->IsRunning());
    core_->Shutdown();  // a second call does nothing
    EXPECT_EQ(journal_->CountOf("logging:shutdown"), 1u);
}

TEST_F(CoreTest, TickAtMostOncePerSecond) {
    RecorderOptions ticks;
    ticks.recordTicks = true;
    ASSERT_EQ(core_->LoadPlugin(Recorder("a", journal_, ticks)), Status::Success);
    ASSERT_EQ(core_->LoadPlugin(Recorder("b", journal_, ticks)), Status::Success);
    core_->Pump(false);  // the core was made this second: no tick yet
    EXPECT_EQ(journal_->CountOf("a:internalWakeUpRequest"), 0u);
    Advance(1);
    core_->Pump(false);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("a:internalWakeUpRequest"), 1u);
    EXPECT_EQ(journal_->CountOf("b:internalWakeUpRequest"), 1u);
    core_->Pump(true);
    EXPECT_EQ(journal_->CountOf("a:internalWakeUpRequest"), 2u);
    Advance(60);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("b:internalWakeUpRequest"), 3u);
    EXPECT_EQ(core_->QueuedCount(), 0u);  // the tick bypasses the queue
}

TEST_F(CoreTest, RestartRequestIsHandledAtOnce) {
    ASSERT_EQ(core_->LoadPlugin(Recorder("probe", journal_)), Status::Success);
    ASSERT_EQ(SendJson(*core_, "probe", Msg("anywhere", "restartRequest", R"("reply_to_plugin":"probe")")),
              Status::Success);
    EXPECT_TRUE(stop_.IsSet());
    EXPECT_EQ(Interface::GetExitReason(), Interface::kExitReasonRestart);
    ASSERT_EQ(core_->QueuedCount(), 1u);  // only the reply
    core_->Pump(false);
    ASSERT_EQ(journal_->CountOf("probe:restartResponse"), 1u);
    int32_t code = -1;
    std::string message;
    ReadResult(journal_->texts.back(), &code, &message);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(message, "Shutting down");
    Map reply;
    ASSERT_EQ(reply.FromJson(journal_->texts.back()), Status::Success);
    std::string value;
    EXPECT_EQ(Map::GetStringByPath(reply, "metadata.priority", &value), Status::Success);
    EXPECT_EQ(value, "80");
    EXPECT_EQ(Map::GetStringByPath(reply, "metadata.type", &value), Status::Success);
    EXPECT_EQ(value, "config");
    testing::LogCapture capture;
    core_->Shutdown();  // the watch started by the restart sees the core finish
    EXPECT_FALSE(terminated_.load());
}

TEST_F(CoreTest, BundledTasks) {
    ASSERT_EQ(core_->LoadPlugin(Recorder("probe", journal_)), Status::Success);
    ASSERT_EQ(core_->LoadPlugin(Recorder("worker", journal_)), Status::Success);
    const std::string task = R"({"metadata":{"key":"job","destination_plugin":"worker"},"data":{}})";
    const std::string noKey = R"({"metadata":{"destination_plugin":"worker"},"data":{}})";
    auto bundle = [](const std::string& tasks) {
        return R"({"metadata":{"key":"bundledTasksRequest","destination_plugin":"core","reply_to_plugin":"probe"},)"
               R"("data":{"task_list":[)" +
               tasks + "]}}";
    };
    struct Row {
        std::string tasks;
        size_t jobs;
        int32_t code;
    };
    const Row rows[] = {
        {task + "," + task, 2, Status::Success},
        {task + "," + noKey, 0, Status::NotFound},
        {"", 0, Status::InvalidTask},
    };
    size_t replies = 0;
    size_t jobs = 0;
    for (const Row& row : rows) {
        ASSERT_EQ(SendJson(*core_, "probe", bundle(row.tasks)), Status::Success);
        for (int i = 0; i < 3; ++i) core_->Pump(false);
        jobs += row.jobs;
        EXPECT_EQ(journal_->CountOf("worker:job"), jobs) << row.tasks;
        ASSERT_EQ(journal_->CountOf("probe:bundledTasksResponse"), ++replies) << row.tasks;
        int32_t code = 1;
        std::string message;
        std::string key;
        ReadResult(journal_->texts.back(), &code, &message, &key);
        EXPECT_EQ(key, "bundledTasksResponse");
        EXPECT_EQ(code, row.code) << row.tasks;
        EXPECT_EQ(message, Status::ToString(row.code));
    }
    // A task without its own sender carries the request's.
    Map job;
    ASSERT_EQ(job.FromJson(journal_->texts.front()), Status::Success);
    std::string sender;
    EXPECT_EQ(Map::GetStringByPath(job, "metadata.sending_plugin", &sender), Status::Success);
    EXPECT_EQ(sender, "probe");

    // Any other key for the core is answered with -3 (InvalidInput).
    ASSERT_EQ(SendJson(*core_, "probe", Msg("core", "whatever", R"("reply_to_plugin":"probe")")),
              Status::Success);
    core_->Pump(false);
    core_->Pump(false);
    int32_t code = 0;
    std::string message;
    ReadResult(journal_->texts.back(), &code, &message);
    EXPECT_EQ(code, Status::InvalidInput);
    EXPECT_EQ(message, "Plugin 'core' failed to handle message");
}

TEST_F(CoreTest, PluginSendChecksItsContext) {
    auto context = std::make_shared<PluginContext*>(nullptr);
    ASSERT_EQ(core_->LoadPlugin(Recorder("p", journal_, {}, context)), Status::Success);
    ASSERT_NE(*context, nullptr);
    const std::string json = Msg("p", "self");
    const MessageText text{static_cast<uint32_t>(json.size()), json.c_str()};
    EXPECT_EQ(Core::PluginSend(*context, &text), Status::Success);
    PluginContext forged = **context;
    forged.tag = 0;
    EXPECT_EQ(Core::PluginSend(&forged, &text), Status::Success);  // refused, yet 0
    EXPECT_EQ(Core::PluginSend(*context, nullptr), Status::Success);
    const std::string junk = "{";
    const MessageText bad{1, junk.c_str()};
    EXPECT_EQ(Core::PluginSend(*context, &bad), Status::Success);
    EXPECT_EQ(core_->QueuedCount(), 1u);
    core_->Pump(false);
    EXPECT_EQ(journal_->CountOf("p:self"), 1u);
}

TEST(CorePluginDirectoryTest, OperationsNeedTheLock) {
    PluginDirectory directory;
    Core* fakeCore = reinterpret_cast<Core*>(&directory);  // only stored, never used
    SharedHandle<Plugin> plugin = PluginDirectory::CreatePlugin(MakeBasicPlugin("stub"), fakeCore);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->Name(), "stub");
    std::vector<std::string> names;
    PluginDirectory::PluginMap found;
    EXPECT_EQ(directory.Register("stub", plugin, PluginDirectory::kByName), Status::UnexpectedFailure);
    EXPECT_EQ(directory.ListNames(&names), Status::UnexpectedFailure);
    EXPECT_EQ(directory.Find("stub", &found, PluginDirectory::kByName), Status::UnexpectedFailure);
    directory.Unlock();  // without a Lock: logged, nothing happens
    EXPECT_EQ(directory.Depth(), 0u);

    DirectoryLock lock(directory);
    EXPECT_EQ(directory.Register("other", plugin, PluginDirectory::kByName), Status::UnexpectedFailure);
    EXPECT_EQ(directory.Register("stub", plugin, PluginDirectory::kByAlias), Status::UnexpectedFailure);
    EXPECT_EQ(directory.Register("stub", plugin, 3), Status::UnexpectedFailure);
    EXPECT_EQ(directory.Register("stub", plugin, PluginDirectory::kByName), Status::Success);
    EXPECT_EQ(directory.Register("stub", plugin, PluginDirectory::kByName), Status::AlreadyExists);
    EXPECT_EQ(directory.Register("send", plugin, PluginDirectory::kByAlias), Status::Success);
    EXPECT_EQ(directory.Register("send", plugin, PluginDirectory::kByAlias), Status::AlreadyExists);
    EXPECT_EQ(directory.Find("send", &found, PluginDirectory::kByName), Status::NotFound);
    EXPECT_EQ(directory.Find("send", &found, PluginDirectory::kByAlias), Status::Success);
    EXPECT_EQ(found.count("stub"), 1u);
    EXPECT_EQ(directory.Unregister("stub", "other", PluginDirectory::kByAlias), Status::NotFound);
    EXPECT_EQ(directory.Unregister("stub", "", PluginDirectory::kByAlias), Status::Success);
    EXPECT_EQ(directory.Unregister("stub", "", PluginDirectory::kByName), Status::Success);
    EXPECT_EQ(directory.Unregister("stub", "", PluginDirectory::kByName), Status::NotFound);
    EXPECT_FALSE(PluginDirectory::CreatePlugin(PluginEntryPoints{}, fakeCore));
}

// The main loop ends after one pass when no communication plugin is loaded, and a plugin
// whose shutdown hangs is cut short by the hard-shutdown watch.
TEST(CoreEntrypointTest, MainLoopEndsWithoutCommsAndWatchCutsHungUnload) {
    Signal stop;
    Signal release;
    std::atomic<bool> terminated{false};
    CoreOptions options;
    options.stopSignal = &stop;
    options.hardShutdownSleeps = 40;
    options.hardShutdownSleepMs = 5;
    options.terminate = [&]() {
        terminated = true;
        release.Set();
    };
    auto entry = Entrypoint::Create("", std::move(options));
    ASSERT_NE(entry, nullptr);
    auto journal = std::make_shared<Journal>();
    RecorderOptions hung;
    hung.onShutdown = [&release]() { release.Wait(Signal::kInfinite); };
    ASSERT_EQ(entry->LoadPlugin(Recorder("stuck", journal, hung)), Status::Success);
    ASSERT_EQ(SendJson(entry->GetCore(), "t", Msg("stuck", "wake")), Status::Success);

    testing::LogCapture capture;
    EXPECT_EQ(entry->Run(), Status::Success);
    EXPECT_TRUE(stop.IsSet());
    EXPECT_EQ(journal->CountOf("stuck:wake"), 1u);
    entry->Destroy();
    EXPECT_TRUE(terminated.load());
    EXPECT_TRUE(capture.Contains("Hard shutdown enforcer has 0 seconds left"));
    EXPECT_TRUE(capture.Contains("Hard shutdown enforcer took action"));
    EXPECT_TRUE(capture.Contains("Shutdown complete"));
    EXPECT_EQ(journal->CountOf("stuck:shutdown"), 1u);
    EXPECT_FALSE(Entrypoint::IsStopping());  // the process-wide signal was never touched
    EXPECT_EQ(Entrypoint::Create(nullptr), nullptr);
}

}  // namespace
}  // namespace gardelin
