// The completion port: against the real driver program (connect, questions answered in time
// with the default reply, records reaching their subscribers, the driver killed and started
// again under a running link) and against a port stand-in where the driver cannot show or
// send what a test needs (the commands it received, malformed frames, a full queue, trust
// flags in replies).
#include "collection/CompletionPort.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collection/SyncKernelMessageManager.h"
#include "collection/Vellick.h"
#include "collection/tests/FakeDriverPort.h"
#include "collection/tests/ProcessCron.h"
#include "config/ExceptionLists.h"
#include "datamodel/Map.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Time.h"
#include "foundation/testing/DescriptorsExhausted.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/Gate.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Clock.h"
#include "platform/ProcFs.h"

namespace gardelin {
namespace {

using driver::KernelCommandCode;
using driver::KernelMessageType;
using driver::NtStatus;
using driver::testing::Authenticated;
using driver::testing::FakeDriverPort;
using driver::testing::RunningDriverProgram;
using gardelin::testing::Eventually;
using gardelin::testing::LogCapture;

constexpr uint32_t kAllTypes = 0xFFFFFFFFu;

uint32_t Code(KernelCommandCode code) {
    return static_cast<uint32_t>(code);
}
uint32_t Type(KernelMessageType type) {
    return static_cast<uint32_t>(type);
}

// What a subscriber saw: each record's type and the word at offset 16 (a process id).
class Recorder {
public:
    explicit Recorder(uint32_t type) : type_(type) {
        EXPECT_EQ(API::SubscribeKernelMessages(type, &Recorder::Callback, this), Status::Success);
    }
    ~Recorder() { API::UnsubscribeKernelMessages(type_, &Recorder::Callback); }

    struct Seen {
        uint32_t type;
        uint32_t word16;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> Records() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    bool Saw(uint32_t type, uint32_t word16) {
        for (const Seen& seen : Records()) {
            if (seen.type == type && seen.word16 == word16) return true;
        }
        return false;
    }
    size_t Count() {
        std::lock_guard guard(lock_);
        return seen_.size();
    }

private:
    static void Callback(std::span<const uint8_t> message, void* context) {
        auto* self = static_cast<Recorder*>(context);
        driver::layout::FieldReader reader(message);
        const Seen seen{reader.Get(driver::record::kType), reader.Get(driver::record::kWord16)};
        std::lock_guard guard(self->lock_);
        self->seen_.push_back(seen);
    }

    uint32_t type_;
    std::mutex lock_;
    std::vector<Seen> seen_;
};

class CompletionPortTest : public ::testing::Test {
protected:
    void TearDown() override {
        CompletionPort::Shutdown();
        Trust::ClearTrustLists(true, true);
    }

    driver::testing::ScopedProcessCron cron_;
};

// A creation injected into the driver, and how long the driver waited for its answer.
struct Injected {
    std::string answer;
    std::chrono::milliseconds took;
};
Injected Inject(const RunningDriverProgram& driver, const std::string& line) {
    const auto start = std::chrono::steady_clock::now();
    Injected result;
    result.answer = driver.Inject(line);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

TEST_F(CompletionPortTest, ConnectsToTheDriverAnswersItsQuestionsAndDeliversItsRecords) {
    constexpr uint32_t kTimeoutMs = 4000;
    RunningDriverProgram driver(kTimeoutMs);
    ASSERT_TRUE(driver.Running()) << driver.Log();
    Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    EXPECT_EQ(CompletionPort::StartProcessEvents(), Status::DriverNotLoaded);
    EXPECT_FALSE(CompletionPort::IsRunning());

    Recorder all(kAllTypes);
    Recorder exits(Type(KernelMessageType::AsyncMsgProcess));
    ASSERT_EQ(CompletionPort::Start(), Status::Success);
    EXPECT_TRUE(CompletionPort::IsRunning());

    // Start switched process events on; with no pre-callback enabled the question is answered
    // at once with the default reply, well before the driver would give up waiting.
    const Injected created = Inject(driver, "create pid=8001 ppid=1 image=" + RunningDriverProgram::Hex("/usr/bin/tool"));
    EXPECT_EQ(created.answer, "status=0x00000000");
    EXPECT_LT(created.took.count(), kTimeoutMs / 2);
    EXPECT_EQ(driver.Inject("exit pid=8001 code=0"), "ok");

    // Every record reaches the subscribers of its type; questions too.
    EXPECT_TRUE(Eventually([&] { return exits.Saw(Type(KernelMessageType::AsyncMsgProcess), 8001); }));
    EXPECT_TRUE(Eventually([&] { return all.Saw(Type(KernelMessageType::AsyncMsgProcess), 8001); }));
    EXPECT_TRUE(Eventually([&] { return all.Saw(Type(KernelMessageType::SyncMsgProcessCreation), 8001); }));
    for (const auto& seen : exits.Records()) EXPECT_EQ(seen.type, Type(KernelMessageType::AsyncMsgProcess));

    CompletionPort::Shutdown();
    EXPECT_FALSE(CompletionPort::IsRunning());
    EXPECT_EQ(CompletionPort::StartRegistryEvents(), Status::DriverNotLoaded);
    // Shutdown is safe twice.
    CompletionPort::Shutdown();
}

Status Refuse(void*, SyncCallbackArgs* args, uint32_t*) {
    args->allow = 0;
    return Status::Success;
}

// A driver killed and started again used to find an agent that answered every question with
// the default: the lost link's manager took the pre-callbacks with it, and their owners
// never registered again. What was registered and asked of the driver before the loss (a
// judging pre-callback, the boot-record check) holds on the new link as on the first.
TEST_F(CompletionPortTest, ADriverKilledUnderTheLinkTakesItDownAndAStartReconnectsAsBefore) {
    constexpr uint32_t kTimeoutMs = 4000;
    RunningDriverProgram driver(kTimeoutMs);
    ASSERT_TRUE(driver.Running()) << driver.Log();
    SyncPreCallback judge;
    judge.type = SyncKernelMessageManager::kProcessCreation;
    judge.preCallback = Refuse;
    judge.enabled = 1;
    judge.name = "judge";
    SyncRegistrationHandle handle;
    ASSERT_EQ(SyncKernelMessageManager::RegisterPreCallback(judge.type, &judge, &handle), Status::Success);
    {
        Authenticated authenticated;
        ASSERT_TRUE(authenticated.Ok());
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        EXPECT_EQ(API::EnableMbrChangeReporting(), Status::Success);
        EXPECT_EQ(Inject(driver, "create pid=8100 ppid=1").answer, "status=0xC0000906");
        driver.Kill();
        EXPECT_TRUE(Eventually([] { return !CompletionPort::IsRunning(); }));
        EXPECT_EQ(CompletionPort::StartFileWriteEvents(), Status::DriverNotLoaded);
        // Every receive thread has ended or is woken: this returns.
        CompletionPort::Shutdown();
    }

    ASSERT_TRUE(driver.Start()) << driver.Log();
    Authenticated again;
    ASSERT_TRUE(again.Ok());
    ASSERT_EQ(CompletionPort::Start(), Status::Success);
    const Injected created = Inject(driver, "create pid=8101 ppid=1");
    EXPECT_EQ(created.answer, "status=0xC0000906");
    EXPECT_LT(created.took.count(), kTimeoutMs / 2);
    EXPECT_NE(driver.Inject("settings").find("mbrWriteCheck=1"), std::string::npos) << driver.Inject("settings");

    EXPECT_EQ(API::DisableMbrChangeReporting(), Status::Success);
    EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(judge.type, &handle), Status::Success);
    EXPECT_EQ(Inject(driver, "create pid=8102 ppid=1").answer, "status=0x00000000");
}

TEST_F(CompletionPortTest, AStartThatCannotConnectFailsAndLeavesNothingRunning) {
    struct Case {
        const char* name;
        std::function<void(RunningDriverProgram&)> setUp;
    };
    const Case cases[] = {
        {"no driver", [](RunningDriverProgram&) {}},
        {"driver without the handshake",
         [](RunningDriverProgram& driver) { ASSERT_TRUE(driver.Start()) << driver.Log(); }},
    };
    for (const Case& c : cases) {
        RunningDriverProgram driver(1000, /*start=*/false);
        c.setUp(driver);
        LogCapture capture;
        EXPECT_EQ(CompletionPort::Start(), Status::ExternalFailure) << c.name;
        EXPECT_FALSE(CompletionPort::IsRunning()) << c.name;
        EXPECT_TRUE(capture.Contains("Completion Port failed to be created with HR")) << c.name;
        EXPECT_EQ(CompletionPort::StartNetworkEvents(), Status::DriverNotLoaded) << c.name;
    }

    // A port whose listener is not root hears nothing at all.
    RunningDriverProgram root(1000, /*start=*/false);
    driver::testing::NonRootEndpoints impostor({driver::PortPath()});
    ASSERT_TRUE(impostor.Ready());
    EXPECT_EQ(CompletionPort::Start(), Status::ExternalFailure);
    EXPECT_EQ(impostor.Reports(), "n");
}

// ---- Against the port stand-in ------------------------------------------------------------

class FakePortTest : public CompletionPortTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.Listening());
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        ASSERT_TRUE(fake_.WaitConnected());
    }

    RunningDriverProgram root_{1000, /*start=*/false};
    FakeDriverPort fake_;
};

// Start grants the driver room for as many notifications as the receives less one can hold
// (so that one receive is always free for a question), then sends process events on and the
// trust of every running process. The connection itself asks for the process questions:
// a link whose context left them off let every start between the connection and the
// command run unasked.
TEST_F(FakePortTest, StartGrantsCreditThenSendsProcessEventsOnThenTheTrustOfEveryRunningProcess) {
    driver::PortConnectionContext context;
    context.processEvents = 1;
    const auto asked = driver::EncodePortConnectionContext(context);
    EXPECT_EQ(fake_.Context(), std::vector<uint8_t>(asked.begin(), asked.end()));
    const auto commands = fake_.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0].code, Code(KernelCommandCode::NotificationCredit));
    EXPECT_EQ(commands[0].messageSize, 20u);
    const uint32_t receives = 2 * static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    const uint32_t window = receives - 1;
    EXPECT_EQ(commands[0].payload, (std::vector<uint8_t>{static_cast<uint8_t>(window), static_cast<uint8_t>(window >> 8),
                                                         static_cast<uint8_t>(window >> 16),
                                                         static_cast<uint8_t>(window >> 24)}));
    EXPECT_EQ(commands[1].code, Code(KernelCommandCode::ProcessEventsOn));
    EXPECT_EQ(commands[1].messageSize, 16u);

    // Our own process, named by its id and its start time as the driver keeps it; no trust
    // list, so no flags.
    Platform::ProcStat stat;
    ASSERT_TRUE(Platform::ReadStat(static_cast<uint32_t>(::getpid()), &stat));
    const driver::ProcessTrustPayload expected{static_cast<uint32_t>(::getpid()), 0,
                                               Platform::StartTicksToFileTime(stat.startTicks)};
    size_t trustCommands = 0;
    bool sawOwn = false;
    for (const auto& command : commands) {
        if (command.code != Code(KernelCommandCode::SetProcessTrust)) continue;
        ++trustCommands;
        driver::ProcessTrustPayload payload;
        ASSERT_TRUE(driver::DecodeProcessTrustPayload(command.payload, &payload));
        EXPECT_EQ(payload.trustFlags, 0u);
        if (payload == expected) sawOwn = true;
    }
    EXPECT_TRUE(sawOwn);
    EXPECT_EQ(trustCommands + 2, commands.size()) << "Start sends nothing else";

    // With the link down every process fails: one warning line says how many (a line each
    // was hundreds of lines a second on a busy machine).
    CompletionPort::Shutdown();
    LogCapture capture(Logging::Warning);
    EXPECT_EQ(CompletionPort::SetTrustForRunningProcesses(), Status::Success);
    EXPECT_EQ(capture.Count("Failed to set process trust"), 1u);
    EXPECT_TRUE(capture.Contains(" processes (the first: PID "));
}

TEST_F(FakePortTest, EachClassSwitchSendsOneCommandPerChange) {
    struct Switch {
        Status (*start)();
        Status (*stop)();
        KernelCommandCode on;
        KernelCommandCode off;
    };
    const Switch switches[] = {
        {CompletionPort::StartProcessEvents, CompletionPort::StopProcessEvents, KernelCommandCode::ProcessEventsOn,
         KernelCommandCode::ProcessEventsOff},
        {CompletionPort::StartFileWriteEvents, CompletionPort::StopFileWriteEvents,
         KernelCommandCode::FileWriteEventsOn, KernelCommandCode::FileWriteEventsOff},
        {CompletionPort::StartRegistryEvents, CompletionPort::StopRegistryEvents, KernelCommandCode::RegistryEventsOn,
         KernelCommandCode::RegistryEventsOff},
        {CompletionPort::StartSyncImageLoadEvents, CompletionPort::StopSyncImageLoadEvents,
         KernelCommandCode::SyncImageLoadCheckOn, KernelCommandCode::SyncImageLoadCheckOff},
        {CompletionPort::StartAsyncImageLoadEvents, CompletionPort::StopAsyncImageLoadEvents,
         KernelCommandCode::ImageLoadEventsOn, KernelCommandCode::ImageLoadEventsOff},
        {CompletionPort::StartNetworkEvents, CompletionPort::StopNetworkEvents, KernelCommandCode::NetworkEventsOn,
         KernelCommandCode::NetworkEventsOff},
        {CompletionPort::StartFileOpenEvents, CompletionPort::StopFileOpenEvents,
         KernelCommandCode::SyncOfficeOpenCheckOn, KernelCommandCode::SyncOfficeOpenCheckOff},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(Code(s.on));
        fake_.ClearCommands();
        // Start sent process events on without setting the class: stopping it sends nothing
        // (the driver keeps reporting processes), as does stopping any class never started.
        EXPECT_EQ(s.stop(), Status::Success);
        EXPECT_TRUE(fake_.Codes().empty());
        EXPECT_EQ(s.start(), Status::Success);
        EXPECT_EQ(s.start(), Status::Success);
        EXPECT_EQ(s.stop(), Status::Success);
        EXPECT_EQ(s.stop(), Status::Success);
        EXPECT_EQ(fake_.Codes(), (std::vector<uint32_t>{Code(s.on), Code(s.off)}));
    }

    // A command the driver refuses leaves the class as it was, so the next switch asks again.
    fake_.ClearCommands();
    fake_.SetCommandStatus(Code(KernelCommandCode::RegistryEventsOn), NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CompletionPort::StartRegistryEvents(), Status::SendFailure);
    fake_.SetCommandStatus(Code(KernelCommandCode::RegistryEventsOn), NtStatus::STATUS_NOT_SUPPORTED);
    EXPECT_EQ(CompletionPort::StartRegistryEvents(), Status::NotSupported);
    EXPECT_EQ(CompletionPort::StopRegistryEvents(), Status::Success);
    EXPECT_EQ(fake_.Codes(), (std::vector<uint32_t>{5, 5}));

    // A new start begins with every class off again.
    EXPECT_EQ(CompletionPort::StartAsyncImageLoadEvents(), Status::Success);
    CompletionPort::Shutdown();
    EXPECT_EQ(CompletionPort::StartAsyncImageLoadEvents(), Status::DriverNotLoaded);
    ASSERT_EQ(CompletionPort::Start(), Status::Success);
    fake_.ClearCommands();
    EXPECT_EQ(CompletionPort::StartAsyncImageLoadEvents(), Status::Success);
    EXPECT_EQ(fake_.Codes(), (std::vector<uint32_t>{Code(KernelCommandCode::ImageLoadEventsOn)}));
}

driver::ProcessRecord Creation(uint32_t processId, const std::u16string& image, uint32_t imageLoadCheck = 0) {
    driver::ProcessRecord record;
    record.processId = processId;
    record.parentId = static_cast<uint32_t>(::getpid());
    record.imagePath = image;
    record.commandLine = image + u" --run";
    record.imageLoadCheck = imageLoadCheck;
    return record;
}

// A filter list of one filter: the field equals the value.
SharedHandle<Map> ListOf(const std::string& field, const std::string& value) {
    SharedHandle<Map> map = Map::Create().Cast<Map>();
    EXPECT_EQ(map->FromJson(R"({"entries":[{"type":"simple","entries":[{"field":")" + field +
                            R"(","type":"exact","operator":"included","value":")" + value + R"("}]}]})"),
              Status::Success);
    return map;
}

TEST_F(FakePortTest, ProcessCreationRepliesCarryTheTrustFlagsOfTheNewProcess) {
    struct Case {
        const char* list;  // the trusted name; null for no trust list
        uint32_t imageLoadCheck;
        const char16_t* image;
        uint32_t flags;
    };
    const Case cases[] = {
        {nullptr, 0, u"/opt/tools/trusted-tool", 0},
        {"trusted-tool", 0, u"/opt/tools/trusted-tool", 8 | 16 | 32 | 64},
        {"trusted-tool", 0, u"/opt/tools/other-tool", 0},
        // An image-load check asks about a library: never trust flags.
        {"trusted-tool", 1, u"/opt/tools/trusted-tool", 0},
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(id);
        Trust::ClearTrustLists(true, true);
        if (c.list != nullptr) {
            ASSERT_EQ(Trust::SetTrustLists(nullptr, ListOf("process.name", c.list)), Status::Success);
        }
        const auto record =
            driver::EncodeKernelMessage(Creation(9000 + static_cast<uint32_t>(id), c.image, c.imageLoadCheck));
        ASSERT_TRUE(fake_.SendRecord(record, ++id));
        const auto reply = fake_.WaitReply(id);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->body.size(), driver::kProcessCreationReplyBodySize);
        const auto body = driver::DecodeProcessCreationReplyBody(
            std::span<const uint8_t, driver::kProcessCreationReplyBodySize>(reply->body.data(), reply->body.size()));
        EXPECT_EQ(body.verdict, driver::kVerdictAllow);
        EXPECT_EQ(body.trustFlags, c.flags);
    }

    // One category's trust list sets one bit: each category's document carries its own name.
    Trust::ClearTrustLists(true, true);
    ASSERT_EQ(Trust::SetTrustLists(ListOf("event.category", "network"), nullptr), Status::Success);
    EXPECT_EQ(CompletionPort::GetTrustFlags(static_cast<uint32_t>(::getpid())), 32u);
}

// /proc's image names went to the trust lists with replacement characters: two programs whose
// names differ only in bytes that are not UTF-8 were one for the lists. The name keeps its
// bytes (shown escaped), so a list names the one program.
TEST_F(FakePortTest, TrustOfARunningProcessTellsNamesThatAreNotUtf8Apart) {
    gardelin::testing::TempDir dir("trustnames");
    struct Running {
        std::string name;
        pid_t pid = -1;
    };
    std::vector<Running> children = {{"t\xff"}, {"t\xfe"}};
    for (Running& child : children) {
        const std::string path = dir.Path() + "/" + child.name;
        std::filesystem::copy_file("/bin/sleep", path);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        child.pid = ::fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            ::execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Asked once the exec has run: before it, the child is a copy of this program.
        EXPECT_TRUE(Eventually([&] {
            std::vector<std::string> arguments;
            return Platform::ReadCommandLine(static_cast<uint32_t>(child.pid), &arguments) && arguments.size() == 2 &&
                   arguments[1] == "30";
        }));
    }
    Trust::ClearTrustLists(true, true);
    ASSERT_EQ(Trust::SetTrustLists(nullptr, ListOf("process.name", "t\\\\xff")), Status::Success);
    EXPECT_EQ(CompletionPort::GetTrustFlags(static_cast<uint32_t>(children[0].pid)), 8u | 16u | 32u | 64u);
    EXPECT_EQ(CompletionPort::GetTrustFlags(static_cast<uint32_t>(children[1].pid)), 0u);
    Trust::ClearTrustLists(true, true);
    for (const Running& child : children) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
}

std::vector<uint8_t> FileOpen(KernelMessageType type, uint32_t processId, const std::u16string& name) {
    driver::FileOpenRecord record;
    record.type = type;
    record.processId = processId;
    record.name = name;
    return driver::EncodeKernelMessage(record);
}

std::vector<uint8_t> FileModified(KernelMessageType type, uint32_t processId, const std::u16string& name) {
    driver::FileModifiedRecord record;
    record.type = type;
    record.processId = processId;
    record.name = name;
    return driver::EncodeKernelMessage(record);
}

// A record of any type: its type and the word at 16, everything else zero.
std::vector<uint8_t> RawRecord(uint32_t type, uint32_t word16) {
    std::vector<uint8_t> record(driver::kKernelMessageSize);
    ByteWriter writer(record);
    writer.WriteU32(type);
    writer.WriteZeros(12);
    writer.WriteU32(word16);
    return record;
}

Status AllowEverything(void*, SyncCallbackArgs* args, uint32_t*) {
    args->allow = 1;
    return Status::Success;
}

TEST_F(FakePortTest, RoutingRefusesMalformedFramesAndExcludedPathsAndAnswersWhatItCannotHandOn) {
    Recorder all(kAllTypes);
    const std::u16string excluded = u"C:\\System Volume Information\\tracking.log";
    const uint64_t malformedBefore = CompletionPort::RefusedMalformed();

    // Frames that are not one header and one record, or whose type is no driver record.
    ASSERT_TRUE(fake_.SendFrame(std::vector<uint8_t>(100, 0)));
    ASSERT_TRUE(fake_.SendFrame(std::vector<uint8_t>(driver::kMessageFrameSize + 1, 0)));
    ASSERT_TRUE(fake_.SendFrame(std::vector<uint8_t>(9000, 0)));
    ASSERT_TRUE(fake_.SendRecord(RawRecord(0x00000002, 1), 1));
    EXPECT_TRUE(Eventually([&] { return CompletionPort::RefusedMalformed() == malformedBefore + 4; }));

    // The excluded path never reaches a subscriber, asynchronous or asked.
    SyncPreCallback callback;
    callback.type = SyncKernelMessageManager::kFileModified;
    callback.preCallback = AllowEverything;
    callback.name = "test";
    SyncRegistrationHandle handle;
    ASSERT_EQ(SyncKernelMessageManager::RegisterPreCallback(callback.type, &callback, &handle), Status::Success);
    ASSERT_EQ(SyncKernelMessageManager::EnablePreCallback(callback.type, &handle), Status::Success);
    ASSERT_TRUE(fake_.SendRecord(FileOpen(KernelMessageType::AsyncMsgFileOpen, 11, excluded), 2));
    ASSERT_TRUE(fake_.SendRecord(FileModified(KernelMessageType::SyncMsgFileModified, 12, excluded), 3));
    const auto answered = fake_.WaitReply(3);
    ASSERT_TRUE(answered.has_value()) << "an excluded question is answered at once";
    EXPECT_EQ(driver::DecodeVerdictReplyBody(std::span<const uint8_t, 4>(answered->body.data(), 4)), 0u);

    // A question of a type nobody can answer gets no reply and still reaches the subscribers;
    // one of the types without a handler goes to the sync queue, which answers it at once with
    // the default verdict (dropped there unanswered, the driver's operation would wait out
    // its whole time-out).
    LogCapture capture;
    ASSERT_TRUE(fake_.SendRecord(RawRecord(0x90000005, 13), 4));
    ASSERT_TRUE(fake_.SendRecord(RawRecord(Type(KernelMessageType::SyncMsgThreadCreation), 14), 5));
    ASSERT_TRUE(fake_.SendRecord(FileOpen(KernelMessageType::AsyncMsgFileOpen, 15, u"C:\\Users\\a.docx"), 6));
    EXPECT_TRUE(Eventually([&] { return all.Saw(Type(KernelMessageType::AsyncMsgFileOpen), 15); }));
    EXPECT_TRUE(Eventually([&] { return capture.Contains("Unknown kernel notification type 90000003."); }));
    const auto dropped = fake_.WaitReply(5);
    ASSERT_TRUE(dropped.has_value()) << "a dropped question is answered at once";
    EXPECT_EQ(driver::DecodeVerdictReplyBody(std::span<const uint8_t, 4>(dropped->body.data(), 4)), 0u);
    // Records are routed and delivered on several threads at once: in any order.
    EXPECT_TRUE(Eventually([&] { return all.Saw(0x90000005, 13); }));
    EXPECT_TRUE(Eventually([&] { return all.Saw(Type(KernelMessageType::SyncMsgThreadCreation), 14); }));
    EXPECT_TRUE(capture.Contains("Unsupported message type ([" + std::to_string(static_cast<int32_t>(0x90000005)) +
                                 "])."));
    EXPECT_FALSE(all.Saw(Type(KernelMessageType::AsyncMsgFileOpen), 11));
    EXPECT_FALSE(all.Saw(Type(KernelMessageType::SyncMsgFileModified), 12));
    EXPECT_EQ(fake_.PendingReplies(), 0u) << "nothing else was answered";
    EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(callback.type, &handle), Status::Success);
}

// Holds every async consumer that takes a record of `type` inside its callback until opened.
// It opens, and leaves the subscribers, when it goes: a test that ends early must neither
// leave the consumers held (the shutdown after it would wait for them for ever) nor have
// them call a gate that is gone.
class HeldSubscriber {
public:
    explicit HeldSubscriber(uint32_t type) : type_(type) {
        EXPECT_EQ(API::SubscribeKernelMessages(type, &HeldSubscriber::Callback, this), Status::Success);
    }
    ~HeldSubscriber() {
        gate_.Open();
        // Returns once no callback runs any more.
        API::UnsubscribeKernelMessages(type_, &HeldSubscriber::Callback);
    }
    size_t Entered() { return gate_.Entered(); }
    void Open() { gate_.Open(); }

private:
    static void Callback(std::span<const uint8_t>, void* context) {
        static_cast<HeldSubscriber*>(context)->gate_.Wait();
    }

    uint32_t type_;
    gardelin::testing::Gate gate_;
};

// A full async queue drops no notification. It holds 1,024 records, and a notification that
// finds it full waits in its receive (the driver keeps what follows) until the subscribers
// have made room; only the subscribers' copy of a question is refused, the question itself
// being answered at once. Refusals are told per burst: the
// first at once, the rest when the queue has drained.
TEST_F(FakePortTest, AFullAsyncQueueHoldsNotificationsBackAndRefusesOnlyQuestionCopies) {
    // Time stands still: the ongoing line of a long burst never comes between the two.
    struct StillClock {
        StillClock() { Platform::SetMonotonicClock([]() -> int64_t { return 5'000'000'000; }); }
        ~StillClock() { Platform::SetMonotonicClock(nullptr); }
    } still;
    HeldSubscriber gate(kAllTypes);
    const size_t consumers = static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    const uint64_t refusedBefore = CompletionPort::RefusedQueueFull();
    uint32_t sent = 0;
    auto send = [&](const std::vector<uint8_t>& record) { return fake_.SendRecord(record, ++sent); };
    for (size_t i = 0; i < consumers; ++i) {
        ASSERT_TRUE(send(RawRecord(Type(KernelMessageType::AsyncMsgProcess), 1)));
    }
    ASSERT_TRUE(Eventually([&] { return gate.Entered() == consumers; }));

    LogCapture capture(Logging::Debug);
    for (size_t i = 0; i < 1024 + 1; ++i) {
        ASSERT_TRUE(send(RawRecord(Type(KernelMessageType::AsyncMsgProcess), 2)));
    }
    // Questions behind the waiting notification are still read and answered. Several receive
    // threads read the port, so a question can be routed while notifications read before it
    // are still on their way into the queue: its copy then finds room. Questions go on (two
    // at least) until a copy has found the queue full; a copy is offered after its question
    // went to its answerer, so its refusal may come after the answer.
    uint32_t questions = 0;
    while (questions < 2 || (CompletionPort::RefusedQueueFull() == refusedBefore && questions < 64)) {
        ASSERT_TRUE(send(driver::EncodeKernelMessage(Creation(4242 + questions, u"/usr/bin/x"))));
        EXPECT_TRUE(fake_.WaitReply(sent).has_value());
        ++questions;
    }
    EXPECT_TRUE(Eventually([&] { return CompletionPort::RefusedQueueFull() > refusedBefore; }));
    // The burst's first line follows the count.
    EXPECT_TRUE(Eventually(
        [&] { return capture.Count("Driver message queue full: a driver message was refused") == 1u; }));

    gate.Open();
    // Every notification reached the subscribers, the one that waited too, and so did each
    // copy of a question that found room; the refusals are counted once every copy has been
    // either refused or let through.
    uint64_t refused = 0;
    EXPECT_TRUE(Eventually([&] {
        refused = CompletionPort::RefusedQueueFull() - refusedBefore;
        return refused <= questions && gate.Entered() == consumers + 1024 + 1 + (questions - refused);
    })) << gate.Entered() << " entered, " << refused << " refused of " << questions;
    EXPECT_GE(refused, 1u);
    // Every refusal is told: a burst's first at once, the rest when the queue has drained. The
    // gate holds every consumer, so the refusals made before it opened are one burst; a copy
    // refused after it opened may begin a burst of its own.
    EXPECT_EQ(capture.Count("Queue full for sync message 0x90000002."), refused);
    const auto told = [&] {
        uint64_t count = 0;
        for (const auto& line : capture.Lines()) {
            unsigned long long more = 0;
            const size_t drained = line.text.find("Driver message queue drained: ");
            if (line.text.find("Driver message queue full: a driver message was refused") != std::string::npos) {
                ++count;
            } else if (drained != std::string::npos &&
                       std::sscanf(line.text.c_str() + drained, "Driver message queue drained: %llu more", &more) == 1) {
                count += more;
            }
        }
        return count;
    };
    EXPECT_TRUE(Eventually([&] { return told() == refused; })) << told() << " told, " << refused << " refused";
}

// A record of a type nobody subscribes to (here a process-creation question, with only
// process records subscribed) goes no further than its answer: queued, it took a place in the
// bounded queue from the records someone takes, and woke a consumer for nobody. Nothing is
// refused for it, full queue or not.
TEST_F(FakePortTest, ARecordNobodyTakesTakesNoPlaceInTheAsyncQueue) {
    const uint32_t process = Type(KernelMessageType::AsyncMsgProcess);
    HeldSubscriber gate(process);
    const size_t consumers = static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    uint32_t sent = 0;
    auto send = [&](const std::vector<uint8_t>& record) { return fake_.SendRecord(record, ++sent); };
    auto ask = [&](uint32_t processId) {
        return send(driver::EncodeKernelMessage(Creation(processId, u"/usr/bin/x"))) &&
               fake_.WaitReply(sent).has_value();
    };
    for (size_t i = 0; i < consumers; ++i) ASSERT_TRUE(send(RawRecord(process, 1)));
    ASSERT_TRUE(Eventually([&] { return gate.Entered() == consumers; }));
    const uint64_t refusedBefore = CompletionPort::RefusedQueueFull();

    // 1,024 process records fill the queue whatever questions come between them; the next
    // one waits for room.
    for (size_t i = 0; i < 1021; ++i) ASSERT_TRUE(send(RawRecord(process, 2)));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ask(4000 + i));
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(send(RawRecord(process, 2)));
    ASSERT_TRUE(ask(4242));
    EXPECT_EQ(CompletionPort::RefusedQueueFull(), refusedBefore);

    gate.Open();
    EXPECT_TRUE(Eventually([&] { return gate.Entered() == consumers + 1025; }));
    EXPECT_EQ(CompletionPort::RefusedQueueFull(), refusedBefore);
}

// The driver reports a class from the moment the kernel section switches it on, and the
// event intake subscribes later: the notifications of that span went nowhere, uncounted and
// untold. Each notification nobody takes is counted; a question nobody subscribes to has its
// answer and is not.
TEST_F(FakePortTest, ANotificationNobodyTakesIsCounted) {
    const uint32_t process = Type(KernelMessageType::AsyncMsgProcess);
    Recorder recorder(process);
    uint32_t sent = 0;
    const uint64_t before = CompletionPort::NotificationsNobodyTook();
    ASSERT_TRUE(fake_.SendRecord(RawRecord(Type(KernelMessageType::AsyncMsgRegistry), 1), ++sent));
    ASSERT_TRUE(fake_.SendRecord(RawRecord(Type(KernelMessageType::AsyncMsgNetwork), 2), ++sent));
    ASSERT_TRUE(fake_.SendRecord(driver::EncodeKernelMessage(Creation(4100, u"/usr/bin/x")), ++sent));
    ASSERT_TRUE(fake_.WaitReply(sent).has_value());
    ASSERT_TRUE(fake_.SendRecord(RawRecord(process, 3), ++sent));
    ASSERT_TRUE(Eventually([&] { return recorder.Saw(process, 3); }));
    EXPECT_TRUE(Eventually([&] { return CompletionPort::NotificationsNobodyTook() - before == 2; }))
        << CompletionPort::NotificationsNobodyTook() - before;
}

// A grant of room that the port could not post (here: the driver did not answer the grant
// before it within the port's wait) was dropped with a debug line: each loss lowered the
// driver's credit for good, and enough of them stopped every notification until a
// reconnect. The room stays owed, goes with the next grant, and the loss is told.
TEST_F(FakePortTest, RoomAGrantCouldNotGiveBackGoesWithTheNextGrant) {
    const uint32_t window = 2 * static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    const uint32_t batch = std::max(1u, window / 2);
    const auto granted = [&] {
        uint64_t room = 0;
        for (const auto& command : fake_.Commands()) {
            if (command.code != Code(KernelCommandCode::NotificationCredit) || command.payload.size() != 4) continue;
            room += command.payload[0] | command.payload[1] << 8 | command.payload[2] << 16 |
                    static_cast<uint32_t>(command.payload[3]) << 24;
        }
        return room;
    };
    uint32_t sent = 0;
    const auto notify = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!fake_.SendRecord(RawRecord(Type(KernelMessageType::AsyncMsgProcess), i), ++sent)) return false;
        }
        return true;
    };
    fake_.ClearCommands();
    // Longer than the port waits for the answer of a grant posted before.
    fake_.SetCommandAnswerDelay(Code(KernelCommandCode::NotificationCredit), std::chrono::seconds(13));
    ASSERT_TRUE(notify(batch));
    ASSERT_TRUE(Eventually([&] { return granted() == batch; }));
    LogCapture capture(Logging::Warning);
    ASSERT_TRUE(notify(batch));
    EXPECT_TRUE(Eventually([&] { return capture.Contains("it goes with the next grant"); }, std::chrono::seconds(30)));
    fake_.SetCommandAnswerDelay(Code(KernelCommandCode::NotificationCredit), std::chrono::milliseconds(0));

    // The next frame carries the room owed: all but less than a batch has gone back.
    ASSERT_TRUE(notify(batch));
    EXPECT_TRUE(Eventually([&] { return granted() > 2u * batch; }, std::chrono::seconds(30)))
        << granted() << " given back of " << 3 * batch;
    EXPECT_EQ(capture.Count("Could not give the driver back room for"), 1u);
}

// The file the driver hands with a question, received by an agent that had no descriptor
// left, was cut by the kernel without a word: the question looked like one without a file,
// and was judged by its path. It now reaches its answerers as a file that cannot be read
// (kFileCut), and the cut is told once per burst.
struct HandedFiles {
    std::mutex lock;
    // Per question: its file argument, 0 for any descriptor.
    std::vector<int> seen;

    std::vector<int> Seen() {
        std::lock_guard guard(lock);
        return seen;
    }
};

Status RecordHandedFile(void* context, SyncCallbackArgs* args, uint32_t*) {
    args->allow = 1;
    auto* files = static_cast<HandedFiles*>(context);
    std::lock_guard guard(files->lock);
    files->seen.push_back(args->file >= 0 ? 0 : args->file);
    return Status::Success;
}

TEST_F(FakePortTest, AQuestionWhoseFileCouldNotBeReceivedHasAFileThatCannotBeRead) {
    HandedFiles files;
    SyncPreCallback callback;
    callback.type = SyncKernelMessageManager::kFileOpen;
    callback.context = &files;
    callback.preCallback = RecordHandedFile;
    callback.name = "test";
    SyncRegistrationHandle handle;
    ASSERT_EQ(SyncKernelMessageManager::RegisterPreCallback(callback.type, &callback, &handle), Status::Success);
    ASSERT_EQ(SyncKernelMessageManager::EnablePreCallback(callback.type, &handle), Status::Success);
    testing::TempDir directory("handed-files");
    const std::string path = directory.Path() + "/report.docx";
    std::ofstream(path) << "content";
    const Platform::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.Valid());
    const auto ask = [&](uint64_t id) {
        driver::FileOpenRecord record;
        record.type = KernelMessageType::SyncMsgFileOpen;
        record.time = WinTime::GetSystemTimeAsFileTime();  // asked now: answered in time
        record.processId = 21;
        record.name = u"/srv/report.docx";
        return fake_.SendRecord(driver::EncodeKernelMessage(record), id, file.Get()) && fake_.WaitReply(id).has_value();
    };

    // One with its file first: the sanitizers check each object's type once, and their
    // check needs descriptors of its own. Its file is let go once the subscribers' copy of
    // the question is done with, which may come after the answer: a slot it freed after the
    // table was filled would take the next file in.
    const size_t before = gardelin::testing::OpenDescriptors();
    EXPECT_TRUE(ask(1));
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return gardelin::testing::OpenDescriptors() <= before; }))
        << "the first question's file was never let go";
    LogCapture capture(Logging::Warning);
    {
        testing::DescriptorsExhausted none;
        ASSERT_TRUE(none.Exhausted());
        EXPECT_TRUE(ask(2));
    }
    EXPECT_TRUE(ask(3));
    EXPECT_EQ(files.Seen(), (std::vector<int>{0, SyncCallbackArgs::kFileCut, 0}));
    EXPECT_EQ(capture.Count("The file of a driver question could not be received (no descriptor left)"), 1u);
    EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(callback.type, &handle), Status::Success);
}

TEST_F(FakePortTest, ALostLinkIsNoticedShutdownStillReturnsAndAStartReconnects) {
    struct Case {
        const char* name;
        std::function<void()> lose;
    };
    const Case cases[] = {
        {"the driver drops the connection", [&] { fake_.DropClient(); }},
        {"the crash path closes the handles", [] { CompletionPort::CloseHandles(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CompletionPort::IsRunning());
        LogCapture capture(Logging::Warning);
        c.lose();
        EXPECT_TRUE(Eventually([] { return !CompletionPort::IsRunning(); }));
        EXPECT_EQ(capture.Count("the link is down until it is started again"), 1u);
        EXPECT_EQ(CompletionPort::StartProcessEvents(), Status::DriverNotLoaded);
        // The old threads are still there: a start without a shutdown would leave them behind.
        EXPECT_EQ(CompletionPort::Start(), Status::AlreadyRunning);
        CompletionPort::Shutdown();
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
    }
}

TEST(CompletionPortApiTest, SubscriptionsRefuseBadInput) {
    EXPECT_EQ(API::SubscribeKernelMessages(0, [](std::span<const uint8_t>, void*) {}, nullptr), Status::InvalidInput);
    EXPECT_EQ(API::SubscribeKernelMessages(1, nullptr, nullptr), Status::InvalidInput);
    // A reply for a record that is no question, or of no type the senders know.
    EXPECT_EQ(CompletionPort::CreateReply({}), nullptr);
    std::vector<uint8_t> frame(driver::kMessageFrameSize);
    EXPECT_TRUE(driver::EncodeMessageFrame({0, 1}, RawRecord(0x90000077, 0), frame));
    EXPECT_EQ(CompletionPort::CreateReply(frame), nullptr);
    // Senders free the reply even when nothing can be sent (the sanitizer sees a leak otherwise).
    EXPECT_TRUE(driver::EncodeMessageFrame({4, 2}, RawRecord(Type(KernelMessageType::SyncMsgFileOpen), 0), frame));
    KernelReply* reply = CompletionPort::CreateReply(frame);
    ASSERT_NE(reply, nullptr);
    const uint32_t verdict = 1;
    EXPECT_EQ(CompletionPort::ReplyFileOpen(reply, &verdict), Status::InvalidState);
    EXPECT_EQ(CompletionPort::SendDefaultReply(RawRecord(0x90000077, 0), CompletionPort::CreateReply(frame)),
              Status::NotSupported);
    EXPECT_EQ(CompletionPort::SendKernelCommand(Code(KernelCommandCode::ResetVerdictEpoch)), Status::InvalidState);
}

}  // namespace
}  // namespace gardelin
