// The events queue thread: which events reach the post-enrichment callbacks and which
// documents are sent (send mask, process collection, trust lists), a full queue drained in
// one batch with its refusals reported, and the send decision per type.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/Events.h"
#include "collection/EventsState.h"
#include "config/ExceptionLists.h"
#include "config/PolicyManager.h"
#include "datamodel/FileEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"
#include "foundation/ConditionVariable.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/DocumentLogging.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using testing::Eventually;

constexpr char kCallbackName[] = "QueueThreadTest";
constexpr char16_t kTrustedPath[] = u"/opt/trusted-tool";

SharedHandle<Map> TrustListOf(const std::string& field, const std::string& value) {
    SharedHandle<Map> map = Map::Create().Cast<Map>();
    EXPECT_EQ(map->FromJson(R"({"entries":[{"type":"simple","entries":[{"field":")" + field +
                            R"(","type":"exact","operator":"included","value":")" + value + R"("}]}]})"),
              Status::Success);
    return map;
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());  // the test's names are ASCII
}

// An event known by its process name, which its document carries as "process.name".
template <typename Record>
SharedHandle<Event> MakeEvent(const std::string& name, const char16_t* path = u"/opt/tool") {
    Record* record = new Record();
    record->SetProcessName(std::u16string(name.begin(), name.end()));
    record->SetProcessPath(path);
    return SharedHandle<Event>(record);
}

std::string NameOf(const SharedHandle<Event>& event) {
    return Narrow(event->ProcessName());
}

// What the thread handed on: the names of the events the callbacks saw and of the documents
// sent, in order.
class Observed {
public:
    void Called(const std::string& id) {
        std::lock_guard<std::mutex> guard(lock_);
        called_.push_back(id);
    }
    void Sent(const std::string& id) {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back(id);
    }
    std::vector<std::string> CalledIds() {
        std::lock_guard<std::mutex> guard(lock_);
        return called_;
    }
    std::vector<std::string> SentIds() {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    bool WasCalled(const SharedHandle<Event>& event) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& id : called_) {
            if (id == NameOf(event)) return true;
        }
        return false;
    }

    // While held, the callback keeps the thread inside the first event it sees.
    Signal release;
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> holding{false};
    // The number of events still queued when each callback ran.
    std::vector<size_t> queuedAtCall;

private:
    std::mutex lock_;
    std::vector<std::string> called_;
    std::vector<std::string> sent_;
};

void OnEnriched(SharedHandle<Event>* event, void* context) {
    Observed& observed = *static_cast<Observed*>(context);
    observed.queuedAtCall.push_back(Events::State().queue.Size());
    if (observed.holdFirst.exchange(false)) {
        observed.holding.store(true);
        (void)observed.release.Wait(Signal::kInfinite);
    }
    observed.Called(NameOf(*event));
}

Status OnSent(const Map& document, void* context) {
    std::string id;
    EXPECT_EQ(Map::GetStringByPath(document, "process.name", &id), Status::Success);
    static_cast<Observed*>(context)->Sent(id);
    return Status::Success;
}

class QueueThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        PolicyManager::Instance().ResetForTesting();
        ASSERT_EQ(Callback::Register(kCallbackName, OnEnriched, &observed_), Status::Success);
        QueueThread::SetDocumentSink(OnSent, &observed_);
        // Collection on, as after a configuration; the masks as each test sets them.
        SetMasks(0x8 | 0x2, 0);
        Events::State().running.store(true);
        ASSERT_EQ(Events::Init(""), Status::Success);
    }

    void TearDown() override {
        observed_.release.Set();
        Events::Shutdown();
        QueueThread::SetDocumentSink(nullptr, nullptr);
        EXPECT_EQ(Callback::Unregister(kCallbackName), Status::Success);
        Trust::ClearTrustLists(true, true);
        SetMasks(EventsState::kInitialMask, EventsState::kInitialMask);
        PolicyManager::Instance().ResetForTesting();
    }

    static void SetMasks(uint32_t collectMask, uint32_t sendMask) {
        EventsState& state = Events::State();
        MutexGuard guard(state.lock);
        state.collectMask = collectMask;
        state.sendMask.store(sendMask);
    }

    static void Push(const std::vector<SharedHandle<Event>>& events) {
        for (const SharedHandle<Event>& event : events) ASSERT_TRUE(Events::State().queue.TryPush(event));
    }

    // Waits until the callbacks saw the event: every event queued before it has been
    // handled to the end by then (the event itself is sent after its callbacks).
    bool HandledUpTo(const SharedHandle<Event>& event) {
        return Eventually([&] { return observed_.WasCalled(event); });
    }

    Observed observed_;
};

TEST_F(QueueThreadTest, TheSendMaskSelectsTheDocumentsSent) {
    const SharedHandle<Event> file = MakeEvent<FileEvent>("file-1");
    const SharedHandle<Event> process = MakeEvent<ProcessEvent>("process-1");
    const SharedHandle<Event> network = MakeEvent<NetworkEvent>("network-1");

    // Nothing is sent under 0; every event still reaches the callbacks. The last event's own
    // send decision comes after its callbacks, so the masks change only once an event behind
    // it has been seen: otherwise "process-1" may be judged under the new masks.
    const SharedHandle<Event> behind = MakeEvent<FileEvent>("file-behind");
    Push({file, process, behind});
    ASSERT_TRUE(HandledUpTo(behind));
    EXPECT_EQ(observed_.CalledIds(), (std::vector<std::string>{NameOf(file), NameOf(process), NameOf(behind)}));
    EXPECT_TRUE(observed_.SentIds().empty());

    // Only process events.
    SetMasks(0x8 | 0x2, 0x8);
    const SharedHandle<Event> file2 = MakeEvent<FileEvent>("file-2");
    const SharedHandle<Event> process2 = MakeEvent<ProcessEvent>("process-2");
    Push({file2, process2, network});
    ASSERT_TRUE(HandledUpTo(network));
    EXPECT_EQ(observed_.SentIds(), (std::vector<std::string>{NameOf(process2)}));
}

TEST_F(QueueThreadTest, AProcessEventIsDroppedWhileProcessCollectionIsOff) {
    // The thread reads the process switch once a pass: it starts again with the switch off.
    Events::Shutdown();
    PolicyManager::Instance().ResetForTesting();
    SetMasks(0x2, 0x8 | 0x2);
    Events::State().running.store(true);
    ASSERT_EQ(Events::Init(""), Status::Success);

    testing::LogCapture log(Logging::Info);
    const SharedHandle<Event> process = MakeEvent<ProcessEvent>("process");
    const SharedHandle<Event> file = MakeEvent<FileEvent>("file");
    Push({process, file});
    ASSERT_TRUE(Eventually([&] { return !observed_.SentIds().empty(); }));
    EXPECT_FALSE(observed_.WasCalled(process));
    EXPECT_EQ(observed_.SentIds(), (std::vector<std::string>{NameOf(file)}));
    EXPECT_EQ(log.Count("Event is a process event but process events are disabled, dropping it"), 1u);
}

TEST_F(QueueThreadTest, TrustListsDropOtherEventsSilentlyButNeverProcessEvents) {
    ASSERT_EQ(Trust::SetTrustLists(nullptr, TrustListOf("process.executable", "/opt/trusted-tool")), Status::Success);
    SetMasks(0x8 | 0x2, 0x8 | 0x2);
    testing::LogCapture log(Logging::Trace);
    for (bool running : {true, false}) {
        SCOPED_TRACE(running);
        Events::State().running.store(running);
        const std::string suffix = running ? "-on" : "-off";
        const SharedHandle<Event> trustedFile = MakeEvent<FileEvent>("trusted-file" + suffix, kTrustedPath);
        const SharedHandle<Event> trustedProcess = MakeEvent<ProcessEvent>("trusted-process" + suffix, kTrustedPath);
        const SharedHandle<Event> file = MakeEvent<FileEvent>("file" + suffix);
        // The callbacks run only while collection is on: the sent documents show the rest.
        Push({trustedFile, trustedProcess, file});
        ASSERT_TRUE(Eventually([&] { return observed_.SentIds().size() == (running ? 2u : 4u); }));
        const std::vector<std::string> sent = observed_.SentIds();
        EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
                  (std::vector<std::string>{NameOf(trustedProcess), NameOf(file)}));
    }
    EXPECT_FALSE(log.Contains("dropping it"));
}

TEST_F(QueueThreadTest, AFullQueueRefusesCountsAndIsDrainedInOneBatch) {
    EventsState& state = Events::State();
    const uint32_t capacity = state.queue.Capacity();
    ASSERT_EQ(capacity, 20000u);
    testing::LogCapture log(Logging::Warning);

    // The thread stays inside the first event while the queue fills up.
    observed_.holdFirst.store(true);
    const SharedHandle<Event> first = MakeEvent<FileEvent>("first");
    Push({first});
    ASSERT_TRUE(Eventually([&] { return observed_.holding.load(); }));
    // File events take the places of their own class and every shared one (EventsQueue.h).
    const uint32_t room = state.queue.OwnPlaces() + state.queue.SharedPlaces();
    std::vector<SharedHandle<Event>> events;
    for (uint32_t i = 0; i < room; ++i) events.push_back(MakeEvent<FileEvent>("file-" + std::to_string(i)));
    Push(events);
    const uint64_t refusedBefore = state.queue.RefusedCount();
    EXPECT_FALSE(state.queue.TryPush(MakeEvent<FileEvent>("refused")));
    EXPECT_EQ(state.queue.RefusedCount(), refusedBefore + 1);
    // Refusals of the delayed-event queue are reported the same way.
    state.delayedRefused.fetch_add(3);

    observed_.release.Set();
    ASSERT_TRUE(Eventually([&] { return observed_.WasCalled(events.back()); }, std::chrono::seconds(120)));
    // The next pass took the whole queue: nothing was left queued behind its first event.
    ASSERT_EQ(observed_.queuedAtCall.size(), room + 1u);
    EXPECT_EQ(observed_.queuedAtCall[1], 0u);
    EXPECT_TRUE(Eventually([&] {
        return log.Contains("The events queue refused 1 events since the last report") &&
               log.Contains("The delayed-event queue refused 3 events since the last report");
    }));
}

// The document log closes before the events plugin stops: events still queued then would be
// made into documents after the log had closed, refused, and lost without a word. The log's
// close has the events thread hand on everything taken in first, and what still comes
// after it is counted in one warning at the stop.
Status LogSink(const Map& document, void*) {
    auto record = MakeShared<DocumentRecord>();
    EXPECT_EQ(Map::GetStringByPath(document, "process.name", &record->id), Status::Success);
    record->index = 2;
    record->body = record->id;
    return DocumentLogging::Enqueue(record);
}

Status CollectLogged(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id, int*,
                     void* context) {
    if (length != 0) static_cast<std::vector<std::string>*>(context)->push_back(std::string(id, 24));
    return Status::Success;
}

std::string LoggedName(unsigned number) {
    char text[32];
    std::snprintf(text, sizeof text, "e%023u", number);
    return text;
}

TEST_F(QueueThreadTest, EventsQueuedWhenTheDocumentLogClosesReachItAndLaterOnesAreCounted) {
    testing::TempDir root("queue-thread-root");
    const std::string directory = root.Path() + "/state";
    ASSERT_TRUE(Platform::MakeDirectories(root.Path() + "/etc", 0755));
    ASSERT_TRUE(Platform::MakeDirectories(directory, 0700));
    std::ofstream(root.Path() + "/etc/machine-id") << "00112233445566778899aabbccddeeff\n";
    Platform::SetRoot(root.Path());
    DocumentLogging::Options options;
    options.directory = directory;
    DocumentLogging::SetOptions(options);
    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    SetMasks(0x8 | 0x2, 0x2);
    QueueThread::SetDocumentSink(LogSink, nullptr);

    // The thread is held inside the first event while more queue up behind it.
    observed_.holdFirst.store(true);
    std::vector<SharedHandle<Event>> events = {MakeEvent<FileEvent>(LoggedName(0))};
    Push(events);
    ASSERT_TRUE(Eventually([&] { return observed_.holding.load(); }));
    for (unsigned n = 1; n <= 50; ++n) events.push_back(MakeEvent<FileEvent>(LoggedName(n)));
    Push({events.begin() + 1, events.end()});

    std::thread closer([] { DocumentLogging::Shutdown(); });
    // Released once the close has begun handing the queued events on.
    EXPECT_TRUE(Eventually([] { return Events::State().wake.IsSet(); }));
    observed_.release.Set();
    closer.join();

    testing::LogCapture log(Logging::Warning);
    Push({MakeEvent<FileEvent>(LoggedName(99))});
    Events::Shutdown();
    EXPECT_TRUE(log.Contains("1 events taken in did not reach the document log at shutdown"));

    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    std::vector<std::string> logged;
    EXPECT_EQ(DocumentLogging::ForEachLog(CollectLogged, &logged), Status::Success);
    DocumentLogging::Shutdown();
    DocumentLogging::SetOptions({});
    Platform::SetRoot("");
    std::vector<std::string> expected;
    for (const SharedHandle<Event>& event : events) expected.push_back(NameOf(event));
    EXPECT_EQ(logged, expected);
}

TEST(QueueThreadSend, TheSendBitAndTheDecisionPerType) {
    struct Case {
        int32_t type;
        uint32_t bit;
    };
    const Case cases[] = {
        {1, 0x1},  {2, 0x2},    {3, 0x4},    {4, 0x8},    {5, 0x10},   {6, 0x20},   {7, 0x40},
        {8, 0},    {9, 0},      {10, 0x100}, {11, 0x200}, {12, 0x400}, {13, 0x800}, {14, 0x1000},
        {15, 0x2000}, {0, 0},   {16, 0},     {-1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(QueueThread::SendBit(c.type), c.bit);
        EXPECT_FALSE(QueueThread::IsSelected(c.type, 0));
        EXPECT_TRUE(QueueThread::IsSelected(c.type, 0xFFFFFFFF));
        // A type without a bit goes whenever anything is sent; one with a bit needs it.
        EXPECT_EQ(QueueThread::IsSelected(c.type, 0x8), c.bit == 0 || c.bit == 0x8);
    }
    EXPECT_EQ(QueueThread::SendDocument(nullptr), Status::InvalidParameter);
    EXPECT_EQ(static_cast<int32_t>(QueueThread::Run(nullptr)), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
