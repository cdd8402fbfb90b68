// The port's driver side: the connection context, the disconnect, and the command table,
// mostly through the notify routines themselves, and once over the real sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/Messaging.h"
#include "driver/NetworkState.h"
#include "driver/PortServer.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {
namespace {

using Setting = std::atomic<uint32_t> DriverSettings::*;
constexpr char kCallouts[] = "network-callouts";

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    for (uint32_t word : words) writer.WriteU32(word);
    return out;
}

std::vector<uint8_t> Command(uint32_t code, std::span<const uint8_t> payload = {}) {
    return EncodeKernelCommand(code, payload);
}

// The connection's part of the settings, as one comparable value.
std::vector<uint32_t> ConnectionSettings(const DriverSettings& s) {
    return {s.clientConnected.load(),    s.agentProcessId.load(),   s.processEvents.load(),
            s.syncImageLoadCheck.load(), s.fileWriteEvents.load(),  s.registryEvents.load(),
            s.volumeEvents.load(),       s.networkEvents.load(),    s.networkIsolation.load(),
            s.fileOpenMode.load(),       s.syncOfficeOpenCheck.load(), s.maxFileSize.load(),
            s.mbrWriteCheck.load(),      s.reservedA.load(),        s.reservedB.load(),
            s.reservedC.load(),          s.reservedModeA.load(),    s.reservedModeB.load(),
            s.reservedModeC.load()};
}

class PortServerTest : public ::testing::Test {
protected:
    PortServerTest()
        : kernel_(testing::QuietOptions(300)),
          simulation_(kernel_),
          port_(kernel_),
          messaging_(kernel_, settings_, port_),
          network_(kernel_, settings_, messaging_, [] { return true; }),
          processes_(kernel_, settings_, messaging_),
          server_(kernel_, settings_, version_, port_, network_, processes_,
                  [this](uint32_t) { return admit_.load(); }) {
        version_.known = true;
        EXPECT_EQ(network_.qvInitNetworkState(), NtStatus::STATUS_SUCCESS);
    }
    int32_t Send(std::vector<uint8_t> message) {
        uint32_t returned = 77;
        const int32_t status = server_.qvPortMessage(message, &returned);
        EXPECT_EQ(returned, 0u) << "the driver never returns output";
        lastMessage_ = std::move(message);
        return status;
    }

    int32_t Connect(const PortConnectionContext& context, uint32_t processId = 4242) {
        const auto bytes = EncodePortConnectionContext(context);
        return server_.qvPortConnect(bytes, processId);
    }

    testing::TestRoot root_{"portserver"};
    kernel::Kernel kernel_;
    kernel::Simulation simulation_;
    DriverSettings settings_;
    OsVersionFacts version_;
    kernel::CommunicationPort port_;
    Messaging messaging_;
    NetworkState network_;
    ProcessTable processes_;
    std::atomic<bool> admit_{true};
    PortServer server_;
    std::vector<uint8_t> lastMessage_;
};

TEST_F(PortServerTest, SwitchCommandsSetTheirSettingAndRefuseAPayload) {
    struct Row {
        uint32_t code;
        Setting setting;
        uint32_t value;
    } rows[] = {
        {1, &DriverSettings::processEvents, 1},       {2, &DriverSettings::processEvents, 0},
        {3, &DriverSettings::fileWriteEvents, 1},     {4, &DriverSettings::fileWriteEvents, 0},
        {5, &DriverSettings::registryEvents, 1},      {6, &DriverSettings::registryEvents, 0},
        {7, &DriverSettings::reservedA, 1},           {8, &DriverSettings::reservedA, 0},
        {9, &DriverSettings::volumeEvents, 1},        {10, &DriverSettings::volumeEvents, 0},
        {11, &DriverSettings::reservedModeA, 2},      {12, &DriverSettings::reservedModeA, 1},
        {13, &DriverSettings::reservedModeA, 0},      {14, &DriverSettings::reservedB, 1},
        {15, &DriverSettings::reservedB, 0},          {18, &DriverSettings::reservedModeB, 2},
        {19, &DriverSettings::reservedModeB, 1},      {20, &DriverSettings::reservedModeB, 0},
        {22, &DriverSettings::reservedModeC, 2},      {23, &DriverSettings::reservedModeC, 1},
        {24, &DriverSettings::reservedModeC, 0},      {25, &DriverSettings::syncImageLoadCheck, 1},
        {26, &DriverSettings::syncImageLoadCheck, 0}, {34, &DriverSettings::reservedC, 1},
        {35, &DriverSettings::reservedC, 0},          {36, &DriverSettings::imageLoadEvents, 1},
        {37, &DriverSettings::imageLoadEvents, 0},    {42, &DriverSettings::reservedFlag, 1},
        {43, &DriverSettings::networkEvents, 1},      {44, &DriverSettings::networkEvents, 0},
        {45, &DriverSettings::networkIsolation, 1},   {46, &DriverSettings::networkIsolation, 0},
        {48, &DriverSettings::fileOpenMode, 0},       {49, &DriverSettings::fileOpenMode, 1},
        {50, &DriverSettings::fileOpenMode, 2},       {51, &DriverSettings::syncOfficeOpenCheck, 1},
        {52, &DriverSettings::syncOfficeOpenCheck, 0}, {59, &DriverSettings::mbrWriteCheck, 1},
        {60, &DriverSettings::mbrWriteCheck, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        std::atomic<uint32_t>& setting = settings_.*row.setting;
        const uint32_t before = row.value == 0 ? 3 : 0;
        setting.store(before);
        // A switch carries no payload: a stated length of 4 is refused, the setting kept.
        EXPECT_EQ(Send(Words({1, row.code, 4, 9})), NtStatus::STATUS_INVALID_PARAMETER);
        EXPECT_EQ(setting.load(), before);
        EXPECT_EQ(Send(Command(row.code)), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(setting.load(), row.value);
        // The agent's own switches are 16 bytes; a longer message with length 0 is the same.
        setting.store(before);
        EXPECT_EQ(Send(Words({1, row.code, 0, 0, 0})), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(setting.load(), row.value);
    }
}

TEST_F(PortServerTest, UnknownCodesShortMessagesAndOverstatedPayloadsAreRefused) {
    for (uint32_t code : {0u, 16u, 17u, 21u, 28u, 29u, 31u, 32u, 33u, 38u, 39u, 40u, 41u, 53u, 54u, 55u, 61u, 63u,
                          0xFFFFFFFFu}) {
        EXPECT_EQ(Send(Command(code)), NtStatus::STATUS_NOT_SUPPORTED) << code;
        EXPECT_EQ(Send(Words({1, code, 0xFFFFFFFF, 0})), NtStatus::STATUS_NOT_SUPPORTED) << code;
    }

    const std::vector<uint8_t> switchOn = Command(1);
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
    } cases[] = {
        {"empty", {}},
        {"header only", Words({1, 1, 0})},
        {"15 bytes", std::vector<uint8_t>(switchOn.begin(), switchOn.end() - 1)},
        {"larger than any command", std::vector<uint8_t>(kKernelCommandLimit + 1)},
        // The stated payload runs past the message: nothing may read beyond what was sent.
        {"switch, length 2^32-1", Words({1, 1, 0xFFFFFFFF, 0})},
        {"30, length 12 in 20 bytes", Words({1, 30, 12, 4096, 0})},
        {"56, length 100", Words({1, 56, 100, 0})},
        {"58, length 8 in 16 bytes", Words({1, 58, 8, 0x0A010000})},
        {"58, length 12 in 20 bytes", Words({1, 58, 12, 0x0A010000, 0xFFFF0000})},
        {"62, length 16 in 20 bytes", Words({1, 62, 16, 1, 8})},
    };
    const auto before = ConnectionSettings(settings_);
    for (const Case& c : cases) {
        EXPECT_EQ(Send(c.message), NtStatus::STATUS_INVALID_PARAMETER) << c.name;
    }
    EXPECT_EQ(ConnectionSettings(settings_), before);
    // 56 did not open a staging list.
    EXPECT_EQ(Send(Command(57)), NtStatus::STATUS_INVALID_STATE_TRANSITION);
    // A missing length pointer is no reason to crash.
    auto message = Command(1);
    EXPECT_EQ(server_.qvPortMessage(message, nullptr), NtStatus::STATUS_SUCCESS);
}

TEST_F(PortServerTest, SetMaxFileSizeAndQueryNetworkIsolationCheckTheirSizes) {
    struct Case {
        std::vector<uint8_t> message;
        int32_t status;
        uint32_t maxFileSize;
    } cases[] = {
        {Words({1, 30, 4, 4096, 0}), NtStatus::STATUS_SUCCESS, 4096},
        {Words({1, 30, 4, 1, 0}), NtStatus::STATUS_SUCCESS, 1},
        {Words({1, 30, 4, 0x3200000, 0}), NtStatus::STATUS_SUCCESS, 0x3200000},
        {Words({1, 30, 4, 0, 0}), NtStatus::STATUS_INVALID_PARAMETER, 0x1000},
        {Words({1, 30, 4, 0x3200001, 0}), NtStatus::STATUS_INVALID_PARAMETER, 0x1000},
        {Words({1, 30, 4, 2048}), NtStatus::STATUS_INVALID_PARAMETER, 0x1000},  // a 16-byte message
        {Words({1, 30, 0, 2048, 0}), NtStatus::STATUS_INVALID_PARAMETER, 0x1000},
        {Words({1, 30, 8, 2048, 0}), NtStatus::STATUS_INVALID_PARAMETER, 0x1000},
    };
    for (const Case& c : cases) {
        settings_.maxFileSize.store(0x1000);
        EXPECT_EQ(Send(c.message), c.status);
        EXPECT_EQ(settings_.maxFileSize.load(), c.maxFileSize);
    }

    // 47 answers in the agent's own payload word, and only in a 20-byte message.
    auto word = [this] {
        uint32_t value = 0;
        ByteReader reader(lastMessage_);
        reader.Seek(command::kPayloadWord0.offset);
        reader.ReadU32(&value);
        return value;
    };
    EXPECT_EQ(Send(Words({1, 47, 4, 7})), NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(word(), 7u);
    EXPECT_EQ(Send(Words({1, 47, 0, 7, 0})), NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(Words({1, 47, 4, 7, 0})), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(word(), 0u);
    ASSERT_EQ(Send(Command(45)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Send(Words({1, 47, 4, 7, 0})), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(word(), 1u);
}

// The agent's grant of room for notifications (command 64) starts the metering of the
// connection; it takes one u32 in a 20-byte message like 30, and ends with the connection.
TEST_F(PortServerTest, NotificationCreditIsAU32GrantThatEndsWithTheConnection) {
    ASSERT_EQ(Connect(PortConnectionContext{}), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(settings_.notifyCredit.Metered());
    EXPECT_EQ(Send(Words({1, 64, 4, 3})), NtStatus::STATUS_INVALID_PARAMETER);  // a 16-byte message
    EXPECT_EQ(Send(Words({1, 64, 0, 3, 0})), NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(settings_.notifyCredit.Metered());
    EXPECT_EQ(Send(Words({1, 64, 4, 3, 0})), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(settings_.notifyCredit.Metered());
    server_.qvPortDisconnect();
    EXPECT_FALSE(settings_.notifyCredit.Metered());
}

TEST_F(PortServerTest, VersionBoundCommandsAndTheVerdictEpoch) {
    version_.known = false;
    settings_.reservedModeA.store(5);
    EXPECT_EQ(Send(Command(11)), NtStatus::STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(Command(12)), NtStatus::STATUS_NOT_SUPPORTED);
    EXPECT_EQ(settings_.reservedModeA.load(), 5u);
    EXPECT_EQ(Send(Command(13)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(settings_.reservedModeA.load(), 0u);

    settings_.SetVerdictEpoch(0);
    const uint64_t before = kernel_.TickCount();
    EXPECT_EQ(Send(Command(27)), NtStatus::STATUS_SUCCESS);
    EXPECT_GE(settings_.VerdictEpoch(), before);
    EXPECT_LE(settings_.VerdictEpoch(), kernel_.TickCount());
}

TEST_F(PortServerTest, NetworkSwitchesStartAndStopFiltering) {
    EXPECT_EQ(Send(Command(43)), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(network_.FilteringRunning());
    EXPECT_EQ(Send(Command(45)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Send(Command(44)), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(network_.FilteringRunning()) << "isolation still wants it";
    EXPECT_EQ(Send(Command(46)), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(network_.FilteringRunning());
    EXPECT_FALSE(kernel_.IsRegistered(kCallouts));

    // A failed start is the command's answer; filtering stays stopped.
    kernel_.Fail(kernel::Call::StartNetworkFiltering, NtStatus::STATUS_FWP_OUT_OF_BOUNDS);
    EXPECT_EQ(Send(Command(45)), NtStatus::STATUS_FWP_OUT_OF_BOUNDS);
    EXPECT_FALSE(network_.FilteringRunning());
    EXPECT_EQ(Send(Command(43)), NtStatus::STATUS_SUCCESS) << "the next switch tries again";
    EXPECT_TRUE(network_.FilteringRunning());
}

TEST_F(PortServerTest, ExclusionListCommands) {
    EXPECT_EQ(Send(Command(57)), NtStatus::STATUS_INVALID_STATE_TRANSITION);
    EXPECT_EQ(Send(Command(58, EncodeCommandPair(0x0A010000, 0xFFFF0000))), NtStatus::STATUS_INVALID_STATE_TRANSITION);
    EXPECT_EQ(Send(Command(56, Words({1, 2, 3}))), NtStatus::STATUS_SUCCESS) << "56's payload is ignored";
    EXPECT_EQ(Send(Command(58, EncodeCommandPair(0x0A010000, 0xFFFF0000))), NtStatus::STATUS_SUCCESS);
    // Fewer than 8 bytes cannot hold an address and a mask.
    EXPECT_EQ(Send(Command(58, Words({0x0A020000}))), NtStatus::STATUS_INVALID_PARAMETER);
    kernel_.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Send(Command(58, EncodeCommandPair(0x0A020000, 0xFFFF0000))), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Send(Command(58, EncodeCommandPair(0xC0A80000, 0xFFFF0000))), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(network_.ActiveExclusions().empty());
    EXPECT_EQ(Send(Command(57)), NtStatus::STATUS_SUCCESS);
    const auto active = network_.ActiveExclusions();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].address, 0x0A010000u);
    EXPECT_EQ(active[1].mask, 0xFFFF0000u);
    EXPECT_EQ(Send(Command(57)), NtStatus::STATUS_INVALID_STATE_TRANSITION) << "staging closed by the commit";
}

TEST_F(PortServerTest, SetProcessTrustActsOnlyOnTheProcessItNames) {
    ASSERT_EQ(processes_.qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
    kernel::ProcessCreation creation;
    creation.process.processId = 500;
    creation.process.parentId = 1;
    creation.process.creationTime = 1000;
    creation.process.imageName = u"/usr/bin/tool";
    ASSERT_EQ(simulation_.InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
    auto trust = [this] { return processes_.Find(500).value_or(ProcessEntryView{}).flags & kProcessTrustBits; };

    // The Windows layout of 8 bytes, or any size but 16, is refused.
    EXPECT_EQ(Send(Command(62, EncodeCommandPair(500, 8))), NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(Command(62, Words({500, 8, 1000, 0, 0}))), NtStatus::STATUS_INVALID_PARAMETER);
    // No such process, or a start time of another process that had the id: answered 0,
    // nothing marked.
    EXPECT_EQ(Send(Command(62, EncodeProcessTrustPayload(501, 8, 1000))), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Send(Command(62, EncodeProcessTrustPayload(500, 8, 999))), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(trust(), 0u);

    EXPECT_EQ(Send(Command(62, EncodeProcessTrustPayload(500, 8 | 64 | 1 | 128, 1000))), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(trust(), kProcessNoFileReporting | kProcessNoImageLoadReporting);
    // The flags replace the earlier ones.
    EXPECT_EQ(Send(Command(62, EncodeProcessTrustPayload(500, 16, 1000))), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(trust(), kProcessNoRegistryReporting);

    // The id reused by a new start: the old start's command does not reach it.
    ASSERT_TRUE(simulation_.InjectProcessExit(500, 0));
    creation.process.creationTime = 2000;
    ASSERT_EQ(simulation_.InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Send(Command(62, EncodeProcessTrustPayload(500, 32, 1000))), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(trust(), 0u);

    kernel_.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Send(Command(62, EncodeProcessTrustPayload(500, 32, 2000))), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(trust(), 0u);
    processes_.qvUnregisterProcessNotify();
}

TEST_F(PortServerTest, ConnectTakesTheContext) {
    const auto initial = ConnectionSettings(settings_);
    const auto zeros = EncodePortConnectionContext({});
    EXPECT_EQ(server_.qvPortConnect(std::span(zeros).first(79), 4242), NtStatus::STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(server_.qvPortConnect({}, 4242), NtStatus::STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(ConnectionSettings(settings_), initial);

    // An 80-byte context of zeros: connected, every class off, the default size limit.
    settings_.reservedModeC.store(2);
    ASSERT_EQ(Connect({}), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(settings_.clientConnected.load(), 1u);
    EXPECT_EQ(settings_.agentProcessId.load(), 4242u);
    EXPECT_EQ(settings_.reservedModeC.load(), 0u);
    EXPECT_EQ(settings_.maxFileSize.load(), kMaxFileSizeLimit);
    EXPECT_FALSE(network_.FilteringRunning());
    server_.qvPortDisconnect();

    PortConnectionContext context;
    context.processEvents = 1;
    context.syncImageLoadCheck = 2;
    context.notRead8 = 99;
    context.fileWriteEvents = 3;
    context.registryEvents = 4;
    context.reservedA = 5;
    context.volumeEvents = 6;
    context.reservedB = 7;
    context.reservedC = 8;
    context.networkEvents = 1;
    context.reservedModeA = 9;
    context.reservedModeB = 10;
    context.fileOpenMode = 2;
    context.networkIsolation = 1;
    context.syncOfficeOpenCheck = 1;
    context.maxFileSize = 4096;
    context.mbrWriteCheck = 3;
    ASSERT_EQ(Connect(context, 77), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(ConnectionSettings(settings_),
              (std::vector<uint32_t>{1, 77, 1, 2, 3, 4, 6, 1, 1, 2, 1, 4096, 3, 5, 7, 8, 9, 10, 0}));
    EXPECT_TRUE(network_.FilteringRunning());
    server_.qvPortDisconnect();

    // Offset 40 only on a known version.
    version_.known = false;
    ASSERT_EQ(Connect(context), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(settings_.reservedModeA.load(), 0u);
    server_.qvPortDisconnect();

    struct SizeCase {
        uint32_t given;
        uint32_t taken;
    } sizes[] = {{0, kMaxFileSizeLimit}, {1, 1}, {kMaxFileSizeLimit, kMaxFileSizeLimit},
                 {kMaxFileSizeLimit + 1, kMaxFileSizeLimit}, {0xFFFFFFFF, kMaxFileSizeLimit}};
    for (const SizeCase& size : sizes) {
        PortConnectionContext sized;
        sized.maxFileSize = size.given;
        ASSERT_EQ(Connect(sized), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(settings_.maxFileSize.load(), size.taken) << size.given;
        server_.qvPortDisconnect();
    }
}

TEST_F(PortServerTest, DisconnectClearsTheSwitchesButNotImageLoadEvents) {
    const auto initial = ConnectionSettings(settings_);
    PortConnectionContext context;
    context.processEvents = 1;
    context.fileOpenMode = 2;
    context.mbrWriteCheck = 1;
    context.maxFileSize = 4096;
    ASSERT_EQ(Connect(context), NtStatus::STATUS_SUCCESS);
    for (uint32_t code : {3u, 5u, 7u, 9u, 12u, 14u, 18u, 22u, 25u, 34u, 36u, 42u, 43u, 45u, 51u}) {
        ASSERT_EQ(Send(Command(code)), NtStatus::STATUS_SUCCESS) << code;
    }
    ASSERT_TRUE(network_.FilteringRunning());

    server_.qvPortDisconnect();
    EXPECT_EQ(ConnectionSettings(settings_), initial);
    EXPECT_FALSE(network_.FilteringRunning());
    EXPECT_EQ(settings_.imageLoadEvents.load(), 1u);
    EXPECT_EQ(settings_.reservedFlag.load(), 1u);
}

TEST_F(PortServerTest, ARefusedConnectLeavesNothingStored) {
    const auto initial = ConnectionSettings(settings_);
    PortConnectionContext context;
    context.processEvents = 1;
    context.registryEvents = 1;
    context.networkIsolation = 1;
    context.maxFileSize = 4096;
    context.reservedModeA = 2;
    kernel_.Fail(kernel::Call::StartNetworkFiltering, NtStatus::STATUS_FWP_OUT_OF_BOUNDS);
    EXPECT_EQ(Connect(context), NtStatus::STATUS_FWP_OUT_OF_BOUNDS);
    EXPECT_EQ(ConnectionSettings(settings_), initial);
    EXPECT_FALSE(network_.FilteringRunning());
    EXPECT_FALSE(kernel_.IsRegistered(kCallouts));
}

// The same routines behind the real port: an agent connects, commands over the second
// connection, and leaves.
TEST_F(PortServerTest, OverTheSockets) {
    ASSERT_EQ(server_.Create(), NtStatus::STATUS_SUCCESS);
    const uint32_t self = static_cast<uint32_t>(::getpid());
    {
        // Not admitted (no handshake): refused before the context is read.
        admit_.store(false);
        driver::testing::TestAgent stranger;
        EXPECT_NE(stranger.Connect({}), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(settings_.clientConnected.load(), 0u);
        admit_.store(true);
        // A short context is refused with its own status and leaves no client.
        const auto zeros = EncodePortConnectionContext({});
        EXPECT_EQ(stranger.ConnectRaw(std::span(zeros).first(79)), NtStatus::STATUS_INVALID_PARAMETER_3);
        EXPECT_FALSE(port_.HasClient());
        EXPECT_EQ(settings_.agentProcessId.load(), 0u);
    }

    driver::testing::TestAgent agent;
    PortConnectionContext context;
    context.processEvents = 1;
    ASSERT_EQ(agent.Connect(context), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(settings_.agentProcessId.load(), self);
    EXPECT_EQ(settings_.processEvents.load(), 1u);

    EXPECT_EQ(agent.Command(KernelCommandCode::ProcessEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(settings_.processEvents.load(), 0u);
    EXPECT_EQ(agent.Command(KernelCommandCode::NetworkIsolationOn), NtStatus::STATUS_SUCCESS);
    CommandAnswer answer;
    EXPECT_EQ(agent.CommandRaw(Words({1, 47, 4, 0, 0}), &answer), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(answer.payloadWord, 1u);
    EXPECT_EQ(agent.CommandRaw(Words({1, 1, 4, 0}), &answer), NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(agent.CommandRaw(Words({1, 62, 16, 1}), &answer), NtStatus::STATUS_INVALID_PARAMETER);

    agent.Disconnect();
    // The disconnect clears the connection's settings one after another, the connected mark
    // first: the test waits for the last of them, not the first.
    EXPECT_TRUE(gardelin::testing::Eventually([&] {
        return settings_.clientConnected.load() == 0 && settings_.agentProcessId.load() == 0 &&
               settings_.networkIsolation.load() == 0 && !network_.FilteringRunning();
    }));
    EXPECT_EQ(settings_.agentProcessId.load(), 0u);
    EXPECT_EQ(settings_.networkIsolation.load(), 0u);
    EXPECT_FALSE(network_.FilteringRunning());
}

}  // namespace
}  // namespace gardelin::driver
