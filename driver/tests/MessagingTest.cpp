// Records on their way to the agent: what is built when, the asynchronous queue, questions
// with their replies and time-out, and that no record is ever lost to the lookaside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "driver/wire/StartArgumentsRecord.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver {
namespace {

using gardelin::testing::Eventually;
constexpr uint32_t kTimeoutMs = 300;

ProcessRecord ExitRecord(uint32_t processId) {
    ProcessRecord record;
    record.type = KernelMessageType::AsyncMsgProcess;
    record.time = 133000000000000000ull;
    record.processId = processId;
    record.parentId = 1;
    record.exitStatus = 3;
    record.imagePath = u"/usr/bin/tool";
    return record;
}

ProcessRecord CreationRecord(uint32_t processId) {
    ProcessRecord record;
    record.processId = processId;
    record.creation = 1;
    record.imagePath = u"/usr/bin/new";
    return record;
}

class MessagingTest : public ::testing::Test {
protected:
    MessagingTest() { EXPECT_EQ(bench_.Listen(), NtStatus::STATUS_SUCCESS); }

    void ConnectAgent() { ASSERT_TRUE(bench_.Connect(agent_)); }

    bool AllRecordsBack() {
        return Eventually([&] { return messaging_.PendingWorkItems() == 0 && messaging_.RecordsOutstanding() == 0; });
    }

    testing::TestRoot root_{"messaging"};
    testing::MessagingBench bench_{testing::QuietOptions(kTimeoutMs)};
    kernel::Kernel& kernel_ = bench_.kernel;
    DriverSettings& settings_ = bench_.settings;
    kernel::CommunicationPort& port_ = bench_.port;
    Messaging& messaging_ = bench_.messaging;
    testing::TestAgent agent_;
};

TEST_F(MessagingTest, NothingIsBuiltWithTheSwitchOffOrNoClient) {
    struct Case {
        const char* name;
        bool enabled;
        uint32_t clientMark;  // settings.clientConnected
        bool agent;           // a client on the port
        int32_t status;
    } cases[] = {
        {"switch off", false, 1, true, NtStatus::STATUS_SERVER_DISABLED},
        {"no client at all", true, 0, false, NtStatus::STATUS_PORT_NOT_SET},
        {"marked but not on the port", true, 1, false, NtStatus::STATUS_PORT_NOT_SET},
        {"on the port but not marked", true, 0, true, NtStatus::STATUS_PORT_NOT_SET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.agent && !port_.HasClient()) ConnectAgent();
        if (!c.agent && port_.HasClient()) {
            agent_.Disconnect();
            ASSERT_TRUE(Eventually([&] { return !port_.HasClient(); }));
        }
        settings_.clientConnected.store(c.clientMark);

        EXPECT_EQ(messaging_.Report(ExitRecord(10), c.enabled), c.status);
        std::array<uint8_t, kProcessCreationReplyBodySize> body;
        body.fill(0xFF);
        EXPECT_EQ(messaging_.Ask(CreationRecord(10), c.enabled, body), c.status);
        EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0; })) << "no verdict reads 0";
        EXPECT_EQ(messaging_.RecordsAllocated(), 0u);
        EXPECT_EQ(messaging_.PendingWorkItems(), 0u);
    }
    EXPECT_EQ(agent_.Received(), 0u);
}

TEST_F(MessagingTest, AQueuedRecordArrivesAndGoesBackToItsLookaside) {
    ConnectAgent();
    const ProcessRecord sent = ExitRecord(321);
    ASSERT_EQ(messaging_.Report(sent, true), NtStatus::STATUS_SUCCESS);
    const auto received = agent_.WaitMessage(5000, KernelMessageType::AsyncMsgProcess);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->header.replyLength, 0u) << "nobody waits for an asynchronous record";
    ProcessRecord decoded;
    ASSERT_TRUE(DecodeKernelMessage(received->record, &decoded));
    EXPECT_EQ(decoded, sent);
    EXPECT_TRUE(AllRecordsBack());

    // A queueing failure frees the record at once and is the builder's answer.
    kernel_.Fail(kernel::Call::QueueWorkItem, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(messaging_.Report(sent, true), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(messaging_.RecordsOutstanding(), 0u);
    EXPECT_EQ(messaging_.PendingWorkItems(), 0u);
    // An empty pool is the builder's answer too.
    kernel_.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(messaging_.Report(sent, true), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(AllRecordsBack());
}

TEST_F(MessagingTest, QuestionsGetTheirReplyOrTimeOut) {
    ConnectAgent();
    agent_.SetAnswerHandler([](const driver::testing::ReceivedMessage& message) -> std::optional<std::vector<uint8_t>> {
        ProcessRecord record;
        if (!DecodeKernelMessage(message.record, &record)) return std::nullopt;
        if (record.processId == 1) return testing::ProcessCreationAnswer({8, kVerdictBlock});
        if (record.processId == 2) return std::vector<uint8_t>(4, 0xAB);  // short
        if (record.processId == 3) return std::vector<uint8_t>(2000, 0xCD);  // longer than the body
        return std::nullopt;  // never answered
    });
    auto ask = [&](uint32_t processId, std::array<uint8_t, kProcessCreationReplyBodySize>& body) {
        body.fill(0xFF);
        return messaging_.Ask(CreationRecord(processId), true, body);
    };
    std::array<uint8_t, kProcessCreationReplyBodySize> body;

    ASSERT_EQ(ask(1, body), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(DecodeProcessCreationReplyBody(body), (ProcessCreationReply{8, kVerdictBlock}));

    ASSERT_EQ(ask(2, body), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(body.begin(), body.begin() + 4, [](uint8_t b) { return b == 0xAB; }));
    EXPECT_TRUE(std::all_of(body.begin() + 4, body.end(), [](uint8_t b) { return b == 0; }))
        << "what a short reply does not cover stays zero";

    ASSERT_EQ(ask(3, body), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0xCD; }));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(4, body), NtStatus::STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kTimeoutMs - 50));
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0; }));

    // The asked records went back whatever the answer.
    EXPECT_EQ(messaging_.RecordsOutstanding(), 0u);
    EXPECT_EQ(messaging_.RecordsAllocated(), 4u);
}

// An agent that reads its port only as fast as it has room once found the driver's questions
// waiting in the port behind notifications it could not take. Once it grants room, the driver
// sends notifications only against that room (the rest wait in its queue, none dropped),
// questions not at all, and the room granted later lets the rest go.
TEST_F(MessagingTest, NotificationsGoOutOnlyAgainstTheRoomTheAgentGranted) {
    ConnectAgent();
    agent_.SetAnswerHandler([](const driver::testing::ReceivedMessage&) -> std::optional<std::vector<uint8_t>> {
        return testing::ProcessCreationAnswer({0, 0});
    });
    settings_.notifyCredit.Grant(2);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(messaging_.Report(ExitRecord(400 + i), true), NtStatus::STATUS_SUCCESS);
    // Two sent; three wait for room.
    EXPECT_TRUE(Eventually([&] { return agent_.Received() == 2 && messaging_.PendingWorkItems() == 3; }));

    // A question is not metered.
    std::array<uint8_t, kProcessCreationReplyBodySize> body;
    EXPECT_EQ(messaging_.Ask(CreationRecord(1), true, body), NtStatus::STATUS_SUCCESS);
    // (The agent counts a question once it has answered it.)
    EXPECT_TRUE(Eventually([&] { return agent_.Received() == 3; }));

    settings_.notifyCredit.Grant(3);
    EXPECT_TRUE(AllRecordsBack());
    EXPECT_TRUE(Eventually([&] { return agent_.Received() == 6; }));
    EXPECT_EQ(messaging_.RecordsDropped(), 0u);

    // Shutdown does not wait for room that never comes: what waits is freed unsent.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(messaging_.Report(ExitRecord(500 + i), true), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return messaging_.PendingWorkItems() == 3; }));
    messaging_.Shutdown();
    EXPECT_EQ(messaging_.PendingWorkItems(), 0u);
    EXPECT_EQ(messaging_.RecordsOutstanding(), 0u);
}

// Each start's arguments once went to the agent as a record of its own: in a storm of starts
// both programs woke once per start for them. Told while the sends wait, they now go out
// several to a record; every one arrives, and one past the bound is counted, never lost.
TEST(MessagingArgumentsTest, StartArgumentsGoOutSeveralToARecordAndNoneIsLostSilently) {
    testing::TestRoot root{"messaging-arguments"};
    kernel::KernelOptions options = testing::QuietOptions(kTimeoutMs);
    options.notifyQueueMaxRecords = 40;
    testing::MessagingBench bench(options);
    ASSERT_EQ(bench.Listen(), NtStatus::STATUS_SUCCESS);
    testing::TestAgent agent;
    ASSERT_TRUE(bench.Connect(agent));
    auto entry = [](uint32_t processId) {
        return StartArgumentsEntry{processId, 133000000000000000ull + processId, u"/tmp/m/true",
                                   u"true marker-" + std::u16string(1, static_cast<char16_t>(u'A' + processId % 26))};
    };
    // The agent has room for one record: the rest wait, as they do while it is busy.
    bench.settings.notifyCredit.Grant(1);
    ASSERT_EQ(bench.messaging.ReportArguments(entry(1), true), NtStatus::STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return agent.Received() == 1; }));
    std::set<uint32_t> accepted{1};
    uint32_t refused = 0;
    for (uint32_t processId = 2; processId <= 300; ++processId) {
        const int32_t status = bench.messaging.ReportArguments(entry(processId), true);
        if (status == NtStatus::STATUS_SUCCESS) {
            accepted.insert(processId);
        } else {
            EXPECT_EQ(status, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u) << "the bound holds while the agent takes nothing";
    EXPECT_EQ(bench.messaging.RecordsDropped(), refused);

    bench.settings.notifyCredit.Grant(1000);
    std::set<uint32_t> arrived;
    size_t records = 0;
    while (arrived.size() < accepted.size()) {
        const auto received = agent.WaitMessage(5000, KernelMessageType::AsyncMsgProcessArguments);
        ASSERT_TRUE(received.has_value()) << arrived.size() << " of " << accepted.size() << " arrived";
        const auto entries = DecodeStartArguments(received->record);
        ASSERT_TRUE(entries.has_value());
        ++records;
        for (const StartArgumentsEntry& got : *entries) {
            EXPECT_EQ(got, entry(got.processId));
            EXPECT_TRUE(arrived.insert(got.processId).second) << got.processId << " arrived twice";
        }
    }
    EXPECT_EQ(arrived, accepted);
    // One record for the first, then one per sending worker that waited for room and one for
    // what gathered behind them: a handful, not one per start.
    EXPECT_LE(records, 8u) << "for " << accepted.size() << " starts";
    EXPECT_TRUE(Eventually([&] {
        return bench.messaging.PendingWorkItems() == 0 && bench.messaging.RecordsOutstanding() == 0;
    }));
}

TEST_F(MessagingTest, ShutdownLosesNoRecordAndInitializeStartsAgain) {
    ConnectAgent();
    // Records still queued when the rundown ends are freed by their work items unsent.
    for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(messaging_.Report(ExitRecord(1000 + i), true), NtStatus::STATUS_SUCCESS);
    messaging_.Shutdown();
    EXPECT_FALSE(messaging_.IsInitialized());
    EXPECT_EQ(messaging_.PendingWorkItems(), 0u);
    EXPECT_EQ(messaging_.RecordsOutstanding(), 0u);

    // After the shutdown nothing is queued and nothing kept.
    EXPECT_NE(messaging_.Report(ExitRecord(7), true), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(messaging_.RecordsOutstanding(), 0u);
    EXPECT_EQ(messaging_.PendingWorkItems(), 0u);

    ASSERT_EQ(messaging_.Initialize(), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(messaging_.Report(ExitRecord(8), true), NtStatus::STATUS_SUCCESS);
    bool arrived = false;
    while (auto received = agent_.WaitMessage(5000, KernelMessageType::AsyncMsgProcess)) {
        ProcessRecord record;
        ASSERT_TRUE(DecodeKernelMessage(received->record, &record));
        if (record.processId == 8) {
            arrived = true;
            break;
        }
    }
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(AllRecordsBack());
}

TEST_F(MessagingTest, FileSequenceNumbersStartAtOneAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::mutex lock;
    std::set<uint64_t> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<uint64_t> mine;
            for (int i = 0; i < kEach; ++i) mine.push_back(messaging_.NextFileSequence());
            std::lock_guard guard(lock);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace gardelin::driver
