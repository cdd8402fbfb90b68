// The synchronous-message manager: its registration API, the verdict rules of every
// question type, the time-out job and the refusals of its queues.
//
// Process creations are asked by the real driver program (injected over its test socket)
// and its answer shows the verdict. The other types (file open, file change, boot record,
// image-load check) are questions this driver only asks once its monitors see them, so
// here the test builds the record and hands it to the manager itself, with the reply the
// completion port makes, over a port whose other end is a small stand-in for the driver's
// port sockets that records every reply it gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/tests/FakeDriverPort.h"
#include "collection/tests/ProcessCron.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Time.h"
#include "foundation/testing/Gate.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin {
namespace {

namespace Sync = SyncKernelMessageManager;
using driver::KernelMessageType;
using driver::testing::FakeDriverPort;
using driver::testing::RunningDriverProgram;
using driver::testing::ScopedProcessCron;
using gardelin::testing::Eventually;
using gardelin::testing::StaysFalse;

constexpr uint64_t kSecond = 10'000'000;  // system time units
constexpr uint32_t kStatusVirusInfected = 0xC0000906;

uint64_t Now() {
    return WinTime::GetSystemTimeAsFileTime();
}

// ---- Callbacks that record what happened to them --------------------------------------------

// Callbacks wait at a gate until the test opens it, never longer than a broken build's
// limit: a registration that goes before its gate waits for its callbacks.
using gardelin::testing::Gate;
constexpr std::chrono::seconds kGateLimit{30};

struct Probe {
    std::string name;
    bool setsAllow = false;
    Status status;
    Gate* gate = nullptr;
    std::atomic<int> pre{0};
    std::atomic<int> post{0};
    std::atomic<int> entered{0};
    std::atomic<uint32_t> postValue{0};
    // The verdict the last post-callback was given (args->allow).
    std::atomic<uint32_t> postAllow{0};
    std::mutex* orderLock = nullptr;
    std::vector<std::string>* order = nullptr;
};

constexpr uint32_t kOutValue = 7;

Status PreCallback(void* context, SyncCallbackArgs* args, uint32_t* out) {
    auto* probe = static_cast<Probe*>(context);
    probe->entered++;
    {
        std::lock_guard<std::mutex> guard(*probe->orderLock);
        probe->order->push_back(probe->name);
    }
    if (probe->gate != nullptr) (void)probe->gate->WaitFor(kGateLimit);
    if (probe->setsAllow) args->allow = 1;
    *out = kOutValue;
    probe->pre++;
    return probe->status;
}

int PostCallback(void* context, SyncCallbackArgs* args, uint32_t value) {
    auto* probe = static_cast<Probe*>(context);
    probe->postValue = value;
    probe->postAllow = args->allow;
    probe->post++;
    return 0;
}

// A callback as a table row describes it.
struct Callback {
    const char* name;
    bool setsAllow;
    int32_t status = 0;
    bool enabled = true;
};

// Registers probes and unregisters them when it goes. The "events" registrations always get
// handles that sort after every other one of their type, so that plain handle order would
// run them last: running them first is then the manager's doing, never luck.
//
// Handles are random. Every handle of the type is drawn anew until they sort right, so each
// round succeeds with a chance of one in two or better; redrawing only the newest one would
// fail about once in thirty runs (with the earlier handle near an end of the range, two
// hundred draws could all miss).
class Registrations {
public:
    ~Registrations() {
        for (const auto& entry : entries_) (void)Sync::UnregisterPreCallback(entry.type, &entry.handle);
    }

    Probe& Add(uint32_t type, const Callback& callback, Gate* gate = nullptr) {
        probes_.push_back(std::make_unique<Probe>());
        Probe& probe = *probes_.back();
        probe.name = callback.name;
        probe.setsAllow = callback.setsAllow;
        probe.status = callback.status;
        probe.gate = gate;
        probe.orderLock = &orderLock_;
        probe.order = &order_;
        const bool events = probe.name == "events" || probe.name == "Events";
        entries_.push_back({type, {}, events, &probe, callback.enabled});
        Register(entries_.back());
        for (int round = 0; round < 200 && !SortsAsWanted(type); ++round) {
            for (Entry& entry : entries_) {
                if (entry.type != type) continue;
                (void)Sync::UnregisterPreCallback(type, &entry.handle);
                Register(entry);
            }
        }
        EXPECT_TRUE(SortsAsWanted(type));
        return probe;
    }

    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> guard(orderLock_);
        return order_;
    }
    int PreCalls() const {
        int total = 0;
        for (const auto& probe : probes_) total += probe->pre;
        return total;
    }
    int PostCalls() const {
        int total = 0;
        for (const auto& probe : probes_) total += probe->post;
        return total;
    }
    // Whether every post-callback that ran was given this verdict.
    bool PostAllowed(uint32_t allow) const {
        for (const auto& probe : probes_)
            if (probe->post > 0 && probe->postAllow != allow) return false;
        return true;
    }
    // Every post-callback got the out value of its own pre-callback.
    bool PostValuesRight() const {
        for (const auto& probe : probes_)
            if (probe->post > 0 && probe->postValue != kOutValue) return false;
        return true;
    }

private:
    struct Entry {
        uint32_t type;
        SyncRegistrationHandle handle;
        bool events;
        Probe* probe;
        bool enabled;
    };

    static void Register(Entry& entry) {
        const SyncPreCallback record{entry.type,         entry.probe, PreCallback, PostCallback,
                                     entry.enabled ? 1u : 0u, entry.probe->name.c_str()};
        EXPECT_EQ(Sync::RegisterPreCallback(entry.type, &record, &entry.handle), Status::Success);
    }

    // Every "events" handle of the type sorts after every other one.
    bool SortsAsWanted(uint32_t type) const {
        for (const Entry& first : entries_) {
            for (const Entry& other : entries_) {
                if (first.type == type && other.type == type && first.events && !other.events &&
                    first.handle < other.handle)
                    return false;
            }
        }
        return true;
    }

    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<Entry> entries_;
    std::mutex orderLock_;
    std::vector<std::string> order_;
};

// ---- Records ----------------------------------------------------------------------------

std::vector<uint8_t> FileOpenRecord(uint64_t time) {
    driver::FileOpenRecord record;
    record.type = KernelMessageType::SyncMsgFileOpen;
    record.time = time;
    record.processId = 4321;
    record.name = u"/home/user/report.docx";
    return driver::EncodeKernelMessage(record);
}

std::vector<uint8_t> FileModifiedRecord(uint64_t time) {
    driver::FileModifiedRecord record;
    record.type = KernelMessageType::SyncMsgFileModified;
    record.time = time;
    record.processId = 4321;
    record.name = u"/home/user/notes.txt";
    return driver::EncodeKernelMessage(record);
}

std::vector<uint8_t> BootRecord(uint64_t time) {
    driver::BootSectorRecord record;
    record.time = time;
    record.processId = 4321;
    record.writeLength = 512;
    return driver::EncodeKernelMessage(record);
}

std::vector<uint8_t> ProcessRecord(uint64_t time, uint32_t imageLoadCheck, uint32_t creation,
                                   uint32_t parentIsAgent = 0) {
    driver::ProcessRecord record;
    record.type = KernelMessageType::SyncMsgProcessCreation;
    record.time = time;
    record.processId = 4321;
    record.imageLoadCheck = imageLoadCheck;
    record.creation = creation;
    record.parentIsAgent = parentIsAgent;
    record.imagePath = u"/usr/lib/libexample.so";
    return driver::EncodeKernelMessage(record);
}

uint32_t TypeOf(const std::vector<uint8_t>& record) {
    return static_cast<uint32_t>(driver::PeekMessageType(record).value_or(KernelMessageType{}));
}

// The reply the completion port makes for a received frame of this record.
KernelReply* MakeReply(const std::vector<uint8_t>& record, uint64_t messageId) {
    std::vector<uint8_t> frame(driver::kMessageFrameSize);
    const auto type = driver::PeekMessageType(record);
    if (!type || !driver::EncodeMessageFrame({driver::ReplyBodySize(*type), messageId}, record, frame))
        return nullptr;
    return CompletionPort::CreateReply(frame);
}

// The verdict in a reply: a process-creation body (528 bytes) or a verdict word.
std::optional<uint32_t> VerdictOf(const std::optional<FakeDriverPort::Reply>& reply) {
    if (!reply) return std::nullopt;
    const std::vector<uint8_t>& body = reply->body;
    if (body.size() == driver::kProcessCreationReplyBodySize)
        return driver::DecodeProcessCreationReplyBody(
                   std::span<const uint8_t, driver::kProcessCreationReplyBodySize>(body.data(), body.size()))
            .verdict;
    if (body.size() == driver::kVerdictReplyBodySize)
        return driver::DecodeVerdictReplyBody(
            std::span<const uint8_t, driver::kVerdictReplyBodySize>(body.data(), body.size()));
    return std::nullopt;
}

// ---- Registration ---------------------------------------------------------------------------

class SyncRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Sync::Create(), Status::Success); }
    void TearDown() override { Sync::Destroy(); }

    ScopedProcessCron cron_;
};

// Registrations are their owners' and need no manager; without one nothing is judged.
TEST(SyncManagerLifecycleTest, RegistrationsNeedNoManagerQuestionsDoAndCreateNeedsTheCron) {
    SyncRegistrationHandle handle;
    const SyncPreCallback record{Sync::kFileOpen, nullptr, PreCallback, nullptr, 0, "events"};
    ASSERT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, &record, &handle), Status::Success);
    EXPECT_EQ(Sync::EnablePreCallback(Sync::kFileOpen, &handle), Status::Success);
    EXPECT_FALSE(Sync::HasEnabledPreCallback(Sync::kFileOpen)) << "nothing is judged without a manager";
    const auto message = FileOpenRecord(Now());
    KernelReply* reply = MakeReply(message, 1);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Sync::Enqueue(message, reply), Status::InvalidState);
    CompletionPort::FreeReply(reply);
    EXPECT_EQ(Sync::DisablePreCallback(Sync::kFileOpen, &handle), Status::Success);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &handle), Status::Success);

    // The time-out job needs the process-wide Cron: without one nothing is made.
    ASSERT_EQ(Cron::ProcessWide(), nullptr);
    EXPECT_EQ(Sync::Create(), Status::ExternalFailure);
    EXPECT_FALSE(Sync::Exists());
}

TEST_F(SyncRegistrationTest, RegistrationEdgeCases) {
    SyncRegistrationHandle untouched;
    untouched.bytes.fill(0xAB);
    SyncRegistrationHandle handle = untouched;
    SyncPreCallback record{Sync::kFileOpen, nullptr, PreCallback, PostCallback, 1, nullptr};
    EXPECT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, &record, &handle), Status::SyncRegistrationFailed);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, nullptr, &handle), Status::InvalidInput);
    record.name = "events";
    EXPECT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, &record, nullptr), Status::InvalidInput);
    // Thread creation and any other type outside the four are not questions one registers for.
    for (uint32_t type : {0x90000003u, 0x900000A1u, 0x80000004u, Sync::kOtherKey}) {
        EXPECT_EQ(Sync::RegisterPreCallback(type, &record, &handle), Status::UnexpectedFailure)
            << std::hex << type;
        EXPECT_EQ(Sync::EnablePreCallback(type, &untouched), Status::UnexpectedFailure) << std::hex << type;
    }
    EXPECT_EQ(handle, untouched);

    const SyncRegistrationHandle zero{};
    EXPECT_FALSE(Sync::IsValidHandle(&zero));
    EXPECT_FALSE(Sync::IsValidHandle(nullptr));
    EXPECT_EQ(Sync::EnablePreCallback(Sync::kFileOpen, &zero), Status::InvalidInput);
    EXPECT_EQ(Sync::DisablePreCallback(Sync::kFileOpen, &zero), Status::InvalidInput);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &zero), Status::InvalidInput);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, nullptr), Status::InvalidInput);

    // A handle that names nothing: enabling it enables nothing, and says so (its owner must not
    // count its hook as on); disabling only logs, unregistering is done.
    EXPECT_EQ(Sync::EnablePreCallback(Sync::kFileOpen, &untouched), Status::NotFound);
    EXPECT_EQ(Sync::DisablePreCallback(Sync::kFileOpen, &untouched), Status::Success);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &untouched), Status::Success);

    ASSERT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, &record, &handle), Status::Success);
    EXPECT_TRUE(Sync::IsValidHandle(&handle));
    SyncRegistrationHandle second;
    ASSERT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, &record, &second), Status::Success);
    EXPECT_NE(handle, second);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &second), Status::Success);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &second), Status::Success);

    // Enabled or not as the record says and as switched since.
    EXPECT_TRUE(Sync::HasEnabledPreCallback(Sync::kFileOpen));
    EXPECT_EQ(Sync::DisablePreCallback(Sync::kFileOpen, &handle), Status::Success);
    EXPECT_FALSE(Sync::HasEnabledPreCallback(Sync::kFileOpen));
    EXPECT_EQ(Sync::EnablePreCallback(Sync::kFileOpen, &handle), Status::Success);
    EXPECT_TRUE(Sync::HasEnabledPreCallback(Sync::kFileOpen));
    EXPECT_FALSE(Sync::HasEnabledPreCallback(Sync::kFileModified));

    // The boot record shares the list of every other type, but only its own type counts.
    record.type = Sync::kMbrChange;
    record.enabled = 0;
    SyncRegistrationHandle boot;
    ASSERT_EQ(Sync::RegisterPreCallback(Sync::kMbrChange, &record, &boot), Status::Success);
    EXPECT_FALSE(Sync::HasEnabledPreCallback(Sync::kMbrChange));
    EXPECT_EQ(Sync::EnablePreCallback(Sync::kMbrChange, &boot), Status::Success);
    EXPECT_TRUE(Sync::HasEnabledPreCallback(Sync::kMbrChange));
    EXPECT_FALSE(Sync::HasEnabledPreCallback(0x900000A1));

    // A manager made anew (the driver link lost and made again) finds every registration as it
    // was, switched as it was.
    Sync::Destroy();
    ASSERT_EQ(Sync::Create(), Status::Success);
    EXPECT_TRUE(Sync::HasEnabledPreCallback(Sync::kFileOpen));
    EXPECT_TRUE(Sync::HasEnabledPreCallback(Sync::kMbrChange));
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &handle), Status::Success);
    EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kMbrChange, &boot), Status::Success);
    EXPECT_FALSE(Sync::HasEnabledPreCallback(Sync::kFileOpen));
    EXPECT_EQ(Sync::EnablePreCallback(Sync::kFileOpen, &handle), Status::NotFound);
}

// Unregistering waits for the registration's running callbacks, and a callback that
// unregisters itself is refused rather than left waiting for its own return.
TEST_F(SyncRegistrationTest, UnregisterWaitsForRunningCallbacksAndRefusesSelfRemoval) {
    struct Self {
        Gate gate;
        SyncRegistrationHandle handle;
        std::atomic<int> entered{0};
        std::atomic<int32_t> selfUnregister{1};
    } self;
    const auto callback = [](void* context, SyncCallbackArgs*, uint32_t*) -> Status {
        auto* s = static_cast<Self*>(context);
        s->selfUnregister = Sync::UnregisterPreCallback(Sync::kFileOpen, &s->handle);
        s->entered++;
        (void)s->gate.WaitFor(kGateLimit);
        return Status::Success;
    };
    const SyncPreCallback record{Sync::kFileOpen, &self, callback, nullptr, 1, "ransomware"};
    ASSERT_EQ(Sync::RegisterPreCallback(Sync::kFileOpen, &record, &self.handle), Status::Success);

    // No port runs here: the verdict cannot be sent, which is logged and does not matter.
    const auto message = FileOpenRecord(Now());
    KernelReply* reply = MakeReply(message, 1);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(Sync::Enqueue(message, reply), Status::Success);
    ASSERT_TRUE(Eventually([&] { return self.entered == 1; }));
    EXPECT_EQ(self.selfUnregister, Status::SyncUnregistrationFailed);

    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kFileOpen, &self.handle), Status::Success);
        unregistered = true;
    });
    EXPECT_TRUE(StaysFalse([&] { return unregistered.load(); }, std::chrono::milliseconds(200)));
    self.gate.Open();
    EXPECT_TRUE(Eventually([&] { return unregistered.load(); }));
    remover.join();
    EXPECT_FALSE(Sync::HasEnabledPreCallback(Sync::kFileOpen));
}

// A judge taken away between its pre- and post-callback (the event sources restarting while
// a question is judged) still runs its post-callback: an unregistration waits for it. It used
// to go at once after the pre-callback, so the post pass no longer found the events judge and
// the judged start was never recorded. The event sources disable their judge before they
// unregister it, and the post pass then skipped a disabled judge: a refused start judged
// as the sources restarted (the second apply after an agent start) had no start document.
TEST_F(SyncRegistrationTest, AJudgeTakenAwayBetweenThePassesStillRunsItsPostCallback) {
    const struct {
        const char* how;
        bool disable;
        bool unregister;
    } cases[] = {
        {"unregistered", false, true},
        {"disabled, then unregistered", true, true},
        {"disabled", true, false},
    };
    for (const auto& taken : cases) {
        SCOPED_TRACE(taken.how);
        Gate gate;
        std::mutex orderLock;
        std::vector<std::string> order;
        Probe events;
        events.name = "events";
        Probe slow;
        slow.name = "fileScore";
        slow.gate = &gate;
        for (Probe* probe : {&events, &slow}) {
            probe->orderLock = &orderLock;
            probe->order = &order;
        }
        // The events judge runs first; the other holds the question between the two passes.
        SyncRegistrationHandle eventsHandle;
        SyncRegistrationHandle slowHandle;
        const SyncPreCallback eventsRecord{Sync::kMbrChange, &events, PreCallback, PostCallback, 1, "events"};
        const SyncPreCallback slowRecord{Sync::kMbrChange, &slow, PreCallback, PostCallback, 1, "fileScore"};
        ASSERT_EQ(Sync::RegisterPreCallback(Sync::kMbrChange, &eventsRecord, &eventsHandle), Status::Success);
        ASSERT_EQ(Sync::RegisterPreCallback(Sync::kMbrChange, &slowRecord, &slowHandle), Status::Success);

        const auto message = BootRecord(Now());
        KernelReply* reply = MakeReply(message, 1);
        ASSERT_NE(reply, nullptr);
        ASSERT_EQ(Sync::Enqueue(message, reply), Status::Success);
        ASSERT_TRUE(Eventually([&] { return events.pre == 1 && slow.entered == 1; }));

        if (taken.disable) {
            EXPECT_EQ(Sync::DisablePreCallback(Sync::kMbrChange, &eventsHandle), Status::Success);
        }
        std::atomic<bool> unregistered{!taken.unregister};
        std::thread remover([&] {
            if (!taken.unregister) return;
            EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kMbrChange, &eventsHandle), Status::Success);
            unregistered = true;
        });
        if (taken.unregister) {
            EXPECT_TRUE(StaysFalse([&] { return unregistered.load(); }, std::chrono::milliseconds(200)))
                << "the events judge went while its question was still between the passes";
        }
        gate.Open();
        EXPECT_TRUE(Eventually([&] { return unregistered.load() && events.post == 1; }))
            << "the judged question's post-callback never ran";
        remover.join();
        EXPECT_TRUE(Eventually([&] { return slow.post == 1; }));
        if (!taken.unregister) {
            EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kMbrChange, &eventsHandle), Status::Success);
        }
        EXPECT_EQ(Sync::UnregisterPreCallback(Sync::kMbrChange, &slowHandle), Status::Success);
    }
}

// ---- Verdicts of the questions the test hands over itself ---------------------------------

class SyncVerdictTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(root_.Path());
        port_ = std::make_unique<FakeDriverPort>();
        ASSERT_TRUE(port_->Listening());
        ASSERT_TRUE(cron_.Started());
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        ASSERT_TRUE(Sync::Exists());
    }
    void TearDown() override {
        CompletionPort::Shutdown();
        Sync::SetTimeLimitsForTesting(0, 0, 0);
        port_.reset();
        Platform::SetRoot("");
    }

    // Hands one question to the manager with the reply the port makes; its message id.
    uint64_t Ask(const std::vector<uint8_t>& record, Status expected = Status::Success) {
        const uint64_t id = ++nextId_;
        KernelReply* reply = MakeReply(record, id);
        EXPECT_NE(reply, nullptr);
        const Status status = Sync::Enqueue(record, reply);
        EXPECT_EQ(status, expected);
        // A refused question stays the caller's.
        if (status != Status::Success) CompletionPort::FreeReply(reply);
        return id;
    }

    gardelin::testing::TempDir root_{"sync-verdicts", gardelin::testing::TempDir::ShortPath{}};
    std::unique_ptr<FakeDriverPort> port_;
    ScopedProcessCron cron_;
    uint64_t nextId_ = 1000;
};

struct VerdictRow {
    const char* label;
    std::vector<uint8_t> (*record)(uint64_t time);
    std::vector<Callback> callbacks;
    uint64_t age;  // how long before now the driver asked
    uint32_t verdict;
    int preCalls;
    int postCalls;
};

std::vector<uint8_t> ImageLoadCheck(uint64_t time) {
    return ProcessRecord(time, 1, 0);
}
std::vector<uint8_t> NeitherCreationNorCheck(uint64_t time) {
    return ProcessRecord(time, 0, 0);
}

TEST_F(SyncVerdictTest, VerdictRules) {
    const VerdictRow rows[] = {
        {"file open: nobody allows", FileOpenRecord, {{"ransomware", false}}, 0, 1, 1, 0},
        {"file open: one allows", FileOpenRecord, {{"ransomware", true}}, 0, 0, 1, 0},
        {"file open: an error does not block",
         FileOpenRecord,
         {{"fileScore", true, Status::ExternalFailure}},
         0,
         0,
         1,
         0},
        // "events" runs first whatever the handles: its 0 counts before the other allows.
        {"file open: events blocks first",
         FileOpenRecord,
         {{"fileScore", true}, {"Events", false}},
         0,
         1,
         2,
         0},
        {"file open: events allows first",
         FileOpenRecord,
         {{"fileScore", false}, {"events", true}},
         0,
         0,
         2,
         0},
        {"file open: 11 s late", FileOpenRecord, {{"events", false}}, 11 * kSecond, 0, 0, 0},
        {"file change: all succeed",
         FileModifiedRecord,
         {{"events", false}, {"ransomware", false}},
         0,
         1,
         2,
         2},
        {"file change: one error",
         FileModifiedRecord,
         {{"events", false}, {"ransomware", false, Status::ExternalFailure}},
         0,
         0,
         2,
         1},
        {"file change: 10 s late", FileModifiedRecord, {{"events", false}}, 10 * kSecond, 0, 0, 0},
        {"boot record: nobody allows", BootRecord, {{"events", false}}, 0, 1, 1, 1},
        {"boot record: allowed", BootRecord, {{"events", true}}, 0, 0, 1, 1},
        {"boot record: 11 s late", BootRecord, {{"events", false}}, 11 * kSecond, 0, 0, 0},
        {"image-load check: clean", ImageLoadCheck, {{"fileScore", true}}, 0, 3, 1, 0},
        {"image-load check: refused", ImageLoadCheck, {{"fileScore", false}}, 0, 2, 1, 0},
        {"image-load check: error",
         ImageLoadCheck,
         {{"fileScore", false, Status::ExternalFailure}},
         0,
         0,
         1,
         0},
        {"image-load check: 6 s late", ImageLoadCheck, {{"fileScore", false}}, 6 * kSecond, 0, 0, 0},
        {"process record asking nothing", NeitherCreationNorCheck, {{"events", false}}, 0, 0, 0, 0},
    };
    for (const VerdictRow& row : rows) {
        SCOPED_TRACE(row.label);
        Registrations registrations;
        const auto record = row.record(Now() - row.age);
        for (const Callback& callback : row.callbacks) registrations.Add(TypeOf(record), callback);
        const uint64_t id = Ask(record);
        EXPECT_EQ(VerdictOf(port_->WaitReply(id)), row.verdict);
        // Post-callbacks run after the reply: wait for them before counting.
        EXPECT_TRUE(Eventually([&] { return registrations.PostCalls() == row.postCalls; }));
        EXPECT_EQ(registrations.PreCalls(), row.preCalls);
        EXPECT_TRUE(registrations.PostValuesRight());
        if (row.preCalls == 2) {
            const std::string first = registrations.Order().front();
            EXPECT_TRUE(first == "events" || first == "Events") << first;
        }
    }
}

// The Cron job answers a file change whose callbacks are slow; the callbacks' own result
// comes too late and is only logged, and the post-callbacks still run.
TEST_F(SyncVerdictTest, TimeOutJobAnswersForSlowCallbacks) {
    Sync::SetTimeLimitsForTesting(300, 300, 0);
    gardelin::testing::LogCapture log(Logging::Debug);
    Gate gate;
    Registrations registrations;
    Probe& probe = registrations.Add(Sync::kFileModified, {"ransomware", false}, &gate);
    const uint64_t id = Ask(FileModifiedRecord(Now()));
    EXPECT_EQ(VerdictOf(port_->WaitReply(id)), 0u);
    EXPECT_EQ(probe.pre, 0);  // still inside
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return probe.post == 1; }));
    EXPECT_TRUE(log.Contains("Time out when processing file [/home/user/notes.txt] (PID [4321])"));
    EXPECT_EQ(port_->PendingReplies(), 0u);  // answered once
}

// A question's deadline counts from when the driver asked: one that waited 8.6 s in the
// queue is answered at the next tick, not 9 s after a worker took it.
TEST_F(SyncVerdictTest, DeadlineCountsFromTheDriversTime) {
    Gate gate;
    Registrations registrations;
    registrations.Add(Sync::kFileModified, {"ransomware", false}, &gate);
    const uint64_t id = Ask(FileModifiedRecord(Now() - 8600 * 10000));
    EXPECT_EQ(VerdictOf(port_->WaitReply(id, std::chrono::milliseconds(3000))), 0u);
    gate.Open();
}

TEST_F(SyncVerdictTest, EnqueueRefusals) {
    Registrations registrations;
    registrations.Add(Sync::kProcessCreation, {"events", true});
    registrations.Add(Sync::kFileOpen, {"events", true});

    // The agent's own child is not asked about.
    Ask(ProcessRecord(Now(), 0, 1, /*parentIsAgent=*/1), Status::MessageIgnored);
    // Nobody registered for file changes.
    Ask(FileModifiedRecord(Now()), Status::InvalidState);

    const auto record = FileOpenRecord(Now());
    KernelReply* reply = MakeReply(record, 1);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Sync::Enqueue(record, nullptr), Status::InvalidInput);
    EXPECT_EQ(Sync::Enqueue(std::span(record).first(100), reply), Status::InvalidInput);
    auto asynchronous = record;
    asynchronous[3] = 0x80;  // 0x80000004: a report, not a question
    EXPECT_EQ(Sync::Enqueue(asynchronous, reply), Status::InvalidInput);
    CompletionPort::FreeReply(reply);
}

// A pool holds 1,024 waiting questions and refuses the next; every question it took is
// still answered once the workers are free.
TEST_F(SyncVerdictTest, FullPoolRefusesAndCounts) {
    Gate gate;
    Registrations registrations;
    Probe& probe = registrations.Add(Sync::kFileOpen, {"events", true}, &gate);
    const auto record = FileOpenRecord(Now());
    // Occupy every worker first (two per processor, at most 8, for file opens), so that
    // what follows waits in the queue.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int busy = static_cast<int>(std::min<long>(2 * std::max(processors, 1L), 8));
    for (int i = 0; i < busy; ++i) Ask(record);
    ASSERT_TRUE(Eventually([&] { return probe.entered == busy; }));
    const uint64_t refusedBefore = Sync::RefusedQueueFull();
    for (uint32_t i = 0; i < Sync::kQueueLimit; ++i) Ask(record);
    Ask(record, Status::QueueFull);
    EXPECT_EQ(Sync::RefusedQueueFull(), refusedBefore + 1);

    gate.Open();
    EXPECT_TRUE(Eventually([&] { return port_->PendingReplies() == busy + Sync::kQueueLimit; }));
}

// Shutting down answers every question it holds while the port is still open: a tracked
// one at once, without waiting for its slow callback, and those still queued after it.
TEST_F(SyncVerdictTest, ShutdownAnswersWhatItHolds) {
    Gate gate;
    Registrations registrations;
    Probe& probe = registrations.Add(Sync::kFileModified, {"ransomware", false}, &gate);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int workers = static_cast<int>(std::min<long>(2 * std::max(processors, 1L), 8));
    for (int i = 0; i < workers; ++i) Ask(FileModifiedRecord(Now()));
    ASSERT_TRUE(Eventually([&] { return probe.entered == workers; }));
    Ask(FileModifiedRecord(Now()));
    Ask(FileModifiedRecord(Now()));

    std::thread stopper([] { CompletionPort::Shutdown(); });
    EXPECT_TRUE(Eventually([&] { return port_->PendingReplies() == static_cast<size_t>(workers); }));
    EXPECT_EQ(probe.pre, 0);
    gate.Open();
    stopper.join();
    // Every reply was sent before the shutdown returned; the port's reader counts them as
    // they come in.
    EXPECT_TRUE(Eventually([&] { return port_->PendingReplies() == static_cast<size_t>(workers) + 2; }));
    for (uint64_t id = nextId_ - workers - 1; id <= nextId_; ++id)
        EXPECT_EQ(VerdictOf(port_->WaitReply(id)), 0u);
}

// ---- Process creations asked by the real driver program --------------------------------------

class SyncProcessCreationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.Running()) << driver_.Log();
        ASSERT_TRUE(cron_.Started());
        // The port admits only a process that passed the handshake on its device handle.
        device_ = std::make_unique<driver::testing::Authenticated>();
        ASSERT_TRUE(device_->Ok()) << device_->Failure();
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
    }
    void TearDown() override {
        CompletionPort::Shutdown();
        Sync::SetTimeLimitsForTesting(0, 0, 0);
    }

    // Injects a creation and returns the driver's creation status ("status=0x...").
    std::string Create(uint32_t processId, uint64_t time) {
        return driver_.Inject("create pid=" + std::to_string(processId) + " ppid=1 time=" +
                              std::to_string(time) + " image=" + RunningDriverProgram::Hex("/usr/bin/true"));
    }

    static std::string StatusLine(uint32_t status) {
        char text[32];
        std::snprintf(text, sizeof(text), "status=0x%08X", status);
        return text;
    }

    // The driver waits longer than any answer here should take.
    RunningDriverProgram driver_{8000};
    ScopedProcessCron cron_;
    std::unique_ptr<driver::testing::Authenticated> device_;
};

// The post-callbacks of a creation (those whose pre-callback succeeded) learn the verdict the
// driver gets before it does: the events registration queues the start's record with it, so
// that a refused start's event says it was refused.
TEST_F(SyncProcessCreationTest, VerdictRules) {
    struct Row {
        const char* label;
        std::vector<Callback> callbacks;
        uint64_t age;
        uint32_t status;
        int preCalls;
        int postCalls;
    };
    const Row rows[] = {
        {"nobody registered", {}, 0, 0, 0, 0},
        {"events blocks", {{"events", false}}, 0, kStatusVirusInfected, 1, 1},
        {"events allows", {{"events", true}}, 0, 0, 1, 1},
        {"events first blocks though another allows",
         {{"fileScore", true}, {"events", false}},
         0,
         kStatusVirusInfected,
         2,
         2},
        {"events first allows though another does not", {{"fileScore", false}, {"events", true}}, 0, 0, 2, 2},
        {"an error with allow set still allows", {{"events", true, Status::ExternalFailure}}, 0, 0, 1, 0},
        {"an error without allow blocks",
         {{"events", false, Status::ExternalFailure}},
         0,
         kStatusVirusInfected,
         1,
         0},
        {"a disabled registration takes no part", {{"events", false, 0, false}}, 0, 0, 0, 0},
        // Too late to judge, but the process starts: its event is still made.
        {"6 s late: answered at once, only the events callback runs",
         {{"fileScore", false}, {"events", false}},
         6 * kSecond,
         0,
         1,
         1},
    };
    uint32_t processId = 7000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Registrations registrations;
        for (const Callback& callback : row.callbacks) registrations.Add(Sync::kProcessCreation, callback);
        EXPECT_EQ(Create(++processId, Now() - row.age), StatusLine(row.status));
        // A late question is answered first and its events callback runs after the answer.
        EXPECT_TRUE(Eventually([&] { return registrations.PreCalls() == row.preCalls; }))
            << registrations.PreCalls() << " pre-callbacks ran";
        EXPECT_TRUE(Eventually([&] { return registrations.PostCalls() == row.postCalls; }))
            << registrations.PostCalls() << " post-callbacks ran";
        EXPECT_TRUE(registrations.PostAllowed(row.status == 0 ? 1 : 0)) << "each was given the verdict";
        if (row.preCalls == 2) {
            EXPECT_EQ(registrations.Order().front(), "events");
        }
    }
}

// Callbacks slower than the limit: the Cron job lets the process start (verdict 0) long
// before the driver's own time-out, although the callback would have blocked it.
TEST_F(SyncProcessCreationTest, TimeOutJobAnswersBeforeTheDriverGivesUp) {
    Sync::SetTimeLimitsForTesting(0, 300, 0);
    gardelin::testing::LogCapture log(Logging::Debug);
    Gate gate;
    Registrations registrations;
    Probe& probe = registrations.Add(Sync::kProcessCreation, {"events", false}, &gate);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Create(7100, Now()), StatusLine(0));
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(driver_.MessageTimeoutMs() / 2));
    EXPECT_EQ(probe.pre, 0);
    gate.Open();
    EXPECT_TRUE(Eventually([&] {
        return log.Contains(
            "Time out when processing process message and allowed: PID = 7100, [/usr/bin/true]");
    }));
}

// At the agent's start the driver link came up (and the driver asked about every start)
// before anything in the agent was registered to judge or record one: every such question
// was answered at once with the default verdict, so a blocked program started then ran, and
// its start left no event. Held questions now wait for the release and are judged then; one
// released with nobody to judge it still gets the default answer, at the release.
TEST_F(SyncProcessCreationTest, HeldQuestionsWaitForTheReleaseAndAreJudgedThen) {
    struct Release {
        ~Release() { Sync::ReleaseQuestions(); }
    } release;
    struct Case {
        const char* label;
        std::vector<Callback> callbacks;
        uint32_t status;
        int preCalls;
    };
    const Case cases[] = {
        {"judged by what is registered by the release", {{"fileScore", true}, {"events", false}},
         kStatusVirusInfected, 2},
        {"nobody registered by the release: the default answer", {}, 0, 0},
    };
    uint32_t processId = 7200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sync::HoldQuestions();
        EXPECT_TRUE(Sync::QuestionsHeld());
        std::atomic<bool> answered{false};
        std::string status;
        const uint32_t pid = ++processId;
        std::thread asking([&] {
            status = Create(pid, Now());
            answered = true;
        });
        // Not answered by default while nobody can judge it.
        EXPECT_TRUE(StaysFalse([&] { return answered.load(); }, std::chrono::milliseconds(300)));
        Registrations registrations;
        for (const Callback& callback : c.callbacks) registrations.Add(Sync::kProcessCreation, callback);
        Sync::ReleaseQuestions();
        EXPECT_FALSE(Sync::QuestionsHeld());
        asking.join();
        EXPECT_EQ(status, StatusLine(c.status));
        EXPECT_EQ(registrations.PreCalls(), c.preCalls);
    }
}

}  // namespace
}  // namespace gardelin
