// The process table through the simulation: creations asked of a connected test agent
// (allow, block, time-out, trust), exits reported, the snapshot at start, and the
// lookups the other monitors rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {
namespace {

constexpr uint64_t kBaseTime = 133500000000000000ull;  // a system time in 2024
constexpr uint32_t kQuestionTimeoutMs = 5000;          // the agent answers at once

kernel::ProcessCreation Creation(uint32_t processId, std::u16string image, uint32_t parentId = 100) {
    kernel::ProcessCreation creation;
    creation.process.processId = processId;
    creation.process.parentId = parentId;
    creation.process.sessionId = 1;
    creation.process.creationTime = kBaseTime + processId;
    creation.process.imageName = std::move(image);
    creation.process.authenticationId = 0x3E7;
    creation.process.integrityLevel = 0x3000;
    creation.process.elevated = 1;
    creation.process.elevationType = 2;
    creation.creatorProcessId = parentId;
    creation.creatorThreadId = parentId + 1;
    creation.commandLine = u"app.exe --flag";
    return creation;
}

std::u16string Repeated(size_t bytes, char16_t c = u'a') {
    return std::u16string(bytes / sizeof(char16_t), c);
}

// The driver's pieces the table needs, a port on a temporary root, and (on request) a test
// agent connected to it. The connect callback plays the port server: it takes the
// process-events switch from the context and the peer as the agent.
class ProcessTableTest : public ::testing::Test {
protected:
    void TearDown() override {
        agent_.reset();
        if (table_) table_->qvUnregisterProcessNotify();
        if (messaging_) messaging_->Shutdown();
        if (port_) port_->Close();
        table_.reset();
        messaging_.reset();
        port_.reset();
        simulation_.reset();
        kernel_.reset();
    }

    // Everything but the table's start, so a test can prepare the running processes and
    // the kernel's failures first.
    void Build(uint32_t timeoutMs = kQuestionTimeoutMs) {
        kernel_ = std::make_unique<kernel::Kernel>(testing::QuietOptions(timeoutMs));
        simulation_ = std::make_unique<kernel::Simulation>(*kernel_);
        port_ = std::make_unique<kernel::CommunicationPort>(*kernel_);
        messaging_ = std::make_unique<Messaging>(*kernel_, settings_, *port_);
        table_ = std::make_unique<ProcessTable>(*kernel_, settings_, *messaging_);
        kernel::PortCallbacks callbacks;
        callbacks.admit = [](uint32_t) { return true; };
        callbacks.connect = [this](std::span<const uint8_t> bytes, uint32_t processId) {
            PortConnectionContext context;
            if (!DecodePortConnectionContext(bytes, &context)) return NtStatus::STATUS_INVALID_PARAMETER_3;
            settings_.processEvents = context.processEvents;
            settings_.agentProcessId = processId;
            settings_.clientConnected = 1;
            return NtStatus::STATUS_SUCCESS;
        };
        callbacks.disconnect = [this] {
            settings_.clientConnected = 0;
            settings_.agentProcessId = 0;
            settings_.processEvents = 0;
        };
        callbacks.message = [](std::span<uint8_t>, uint32_t* returned) {
            *returned = 0;
            return NtStatus::STATUS_NOT_SUPPORTED;
        };
        ASSERT_EQ(port_->Create(PortPath(), CommandPortPath(), callbacks), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(messaging_->Initialize(), NtStatus::STATUS_SUCCESS);
    }

    void Start(uint32_t timeoutMs = kQuestionTimeoutMs) {
        Build(timeoutMs);
        ASSERT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
    }

    // Connects an agent with process events on; its creation answers come from `reply`.
    void ConnectAgent() {
        agent_ = std::make_unique<testing::TestAgent>();
        PortConnectionContext context;
        context.processEvents = 1;
        ASSERT_EQ(agent_->Connect(context), NtStatus::STATUS_SUCCESS);
        agent_->SetAnswerHandler([this](const testing::ReceivedMessage& message) -> std::optional<std::vector<uint8_t>> {
            if (message.Type() != KernelMessageType::SyncMsgProcessCreation || !answering_) return std::nullopt;
            return testing::ProcessCreationAnswer({trustFlags_.load(), verdict_.load()});
        });
    }

    void Answer(uint32_t verdict, uint32_t trustFlags) {
        verdict_ = verdict;
        trustFlags_ = trustFlags;
        answering_ = true;
    }

    ProcessRecord NextRecord(KernelMessageType type) {
        const auto record = testing::NextRecord<ProcessRecord>(*agent_, type);
        EXPECT_TRUE(record.has_value());
        return record.value_or(ProcessRecord{});
    }

    uint32_t TrustOf(uint32_t processId) const {
        const auto entry = table_->Find(processId);
        return entry ? entry->flags & kProcessTrustBits : 0xDEAD;
    }

    testing::TestRoot root_{"processtable"};
    DriverSettings settings_;
    std::unique_ptr<kernel::Kernel> kernel_;
    std::unique_ptr<kernel::Simulation> simulation_;
    std::unique_ptr<kernel::CommunicationPort> port_;
    std::unique_ptr<Messaging> messaging_;
    std::unique_ptr<ProcessTable> table_;
    std::unique_ptr<testing::TestAgent> agent_;
    std::atomic<bool> answering_{false};
    std::atomic<uint32_t> verdict_{0};
    std::atomic<uint32_t> trustFlags_{0};
};

TEST_F(ProcessTableTest, VerdictDecidesCreationAndTrust) {
    Start();
    ConnectAgent();
    struct Case {
        uint32_t verdict;
        uint32_t trustFlags;
        int32_t status;
        uint32_t trustBits;  // of the entry; absent when blocked
    };
    const Case cases[] = {
        {kVerdictAllow, 0, NtStatus::STATUS_SUCCESS, 0},
        {kVerdictAllow, 0x48, NtStatus::STATUS_SUCCESS, kProcessNoFileReporting | kProcessNoImageLoadReporting},
        {kVerdictAllowClean, 0xFF, NtStatus::STATUS_SUCCESS, kProcessTrustBits},
        {1, 0x10 | 0x1 | 0x80, NtStatus::STATUS_SUCCESS, kProcessNoRegistryReporting},
        {kVerdictBlock, 0, NtStatus::STATUS_VIRUS_INFECTED, 0},
        {kVerdictBlock, 0x78, NtStatus::STATUS_VIRUS_INFECTED, 0},
    };
    uint32_t processId = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "verdict " << c.verdict << " trust " << c.trustFlags);
        Answer(c.verdict, c.trustFlags);
        ++processId;
        EXPECT_EQ(simulation_->InjectProcessCreate(Creation(processId, u"\\Device\\HarddiskVolume2\\x.exe")), c.status);
        NextRecord(KernelMessageType::SyncMsgProcessCreation);
        if (c.status == NtStatus::STATUS_VIRUS_INFECTED) {
            EXPECT_FALSE(table_->Find(processId).has_value());
            EXPECT_FALSE(simulation_->Find(processId).has_value());
            uint32_t parent = 0;
            EXPECT_EQ(table_->qvLookupParentProcessId(processId, &parent), NtStatus::STATUS_NOT_FOUND);
        } else {
            EXPECT_EQ(TrustOf(processId), c.trustBits);
        }
    }
}

TEST_F(ProcessTableTest, CreationRecordCarriesTheCreation) {
    Start();
    ConnectAgent();
    Answer(kVerdictAllow, 0);
    const uint32_t agent = static_cast<uint32_t>(::getpid());
    ASSERT_EQ(settings_.agentProcessId.load(), agent);

    auto creation = Creation(2000, u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe", 700);
    ASSERT_EQ(simulation_->InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
    const ProcessRecord record = NextRecord(KernelMessageType::SyncMsgProcessCreation);
    EXPECT_EQ(record.time, kBaseTime + 2000);
    EXPECT_EQ(record.createTime, kBaseTime + 2000);
    EXPECT_EQ(record.processId, 2000u);
    EXPECT_EQ(record.parentId, 700u);
    EXPECT_EQ(record.creatorId, 700u);
    EXPECT_EQ(record.threadId, 701u);
    EXPECT_EQ(record.sessionId, 1u);
    EXPECT_EQ(record.creation, 1u);
    EXPECT_EQ(record.imageLoadCheck, 0u);
    EXPECT_EQ(record.exitTime, 0u);
    EXPECT_EQ(record.imagePath, creation.process.imageName);
    EXPECT_EQ(record.pathCut, 0u);
    EXPECT_EQ(record.commandLine, u"app.exe --flag");
    EXPECT_EQ(record.commandLineCut, 0u);
    EXPECT_EQ(record.commandLineLength, 0u);
    EXPECT_EQ(record.authenticationId, 0x3E7u);
    EXPECT_EQ(record.integrityLevel, 0x3000u);
    EXPECT_EQ(record.elevated, 1u);
    EXPECT_EQ(record.elevationType, 2u);
    EXPECT_EQ(record.trustedMark, 0u);
    EXPECT_EQ(record.parentIsAgent, 0u);

    // A child of the agent is marked as such.
    ASSERT_EQ(simulation_->InjectProcessCreate(Creation(2001, u"/usr/bin/child", agent)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(NextRecord(KernelMessageType::SyncMsgProcessCreation).parentIsAgent, 1u);

    const auto entry = table_->Find(2000);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->parentId, 700u);
    EXPECT_EQ(entry->imageName, creation.process.imageName);
    EXPECT_EQ(entry->creationTime, kBaseTime + 2000);
    EXPECT_EQ(entry->integrityLevel, 0x3000u);
    EXPECT_EQ(entry->elevationType, 2u);
}

TEST_F(ProcessTableTest, LongStringsAreCutInTheRecordWithTheirFlags) {
    Start();
    ConnectAgent();
    Answer(kVerdictAllow, 0);
    struct Case {
        size_t nameBytes;
        size_t commandLineBytes;
    };
    const Case cases[] = {{3000, 3000}, {2046, 2046}, {2048, 2048}};
    uint32_t processId = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nameBytes << " / " << c.commandLineBytes);
        auto creation = Creation(++processId, Repeated(c.nameBytes, u'n'));
        creation.commandLine = Repeated(c.commandLineBytes, u'c');
        ASSERT_EQ(simulation_->InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
        const ProcessRecord record = NextRecord(KernelMessageType::SyncMsgProcessCreation);
        const bool nameCut = c.nameBytes > 2046;
        const bool lineCut = c.commandLineBytes > 2046;
        EXPECT_EQ(record.imagePath, Repeated(std::min<size_t>(c.nameBytes, 2046), u'n'));
        EXPECT_EQ(record.pathCut, nameCut ? 1u : 0u);
        EXPECT_EQ(record.commandLine, Repeated(std::min<size_t>(c.commandLineBytes, 2046), u'c'));
        EXPECT_EQ(record.commandLineCut, lineCut ? 1u : 0u);
        EXPECT_EQ(record.commandLineLength, lineCut ? c.commandLineBytes : 0u);
        // The table keeps the whole name.
        EXPECT_EQ(table_->Find(processId)->imageName.size() * 2, c.nameBytes);
    }

    // The exit of the 3,000-byte name is cut the same way.
    ASSERT_TRUE(simulation_->InjectProcessExit(3001, 0));
    const ProcessRecord exit = NextRecord(KernelMessageType::AsyncMsgProcess);
    EXPECT_EQ(exit.imagePath.size() * 2, 2046u);
    EXPECT_EQ(exit.pathCut, 1u);
}

TEST_F(ProcessTableTest, MissingVerdictLetsTheProcessStartUntrusted) {
    Start(/*timeoutMs=*/150);
    ConnectAgent();  // never answers
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(simulation_->InjectProcessCreate(Creation(4001, u"/usr/bin/slow")), NtStatus::STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(TrustOf(4001), 0u);
    NextRecord(KernelMessageType::SyncMsgProcessCreation);

    // A record that cannot be allocated is no verdict either.
    Answer(kVerdictBlock, 0x48);
    kernel_->Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES, 1000);
    EXPECT_EQ(simulation_->InjectProcessCreate(Creation(4002, u"/usr/bin/x")), NtStatus::STATUS_SUCCESS);
    kernel_->ClearFailures();
    EXPECT_EQ(TrustOf(4002), 0u);

    // So is the switch being off: the process is tracked, nothing is asked.
    settings_.processEvents = 0;
    const size_t received = agent_->Received();
    EXPECT_EQ(simulation_->InjectProcessCreate(Creation(4003, u"/usr/bin/y")), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(TrustOf(4003), 0u);
    EXPECT_EQ(agent_->Received(), received);
}

TEST_F(ProcessTableTest, WithoutClientCreationsAreTracked) {
    Start();
    EXPECT_EQ(simulation_->InjectProcessCreate(Creation(4101, u"/usr/bin/z")), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(table_->Find(4101).has_value());
    EXPECT_TRUE(simulation_->InjectProcessExit(4101, 0));
    EXPECT_FALSE(table_->Find(4101).has_value());
}

TEST_F(ProcessTableTest, SetProcessTrustReplacesOnlyTheTrustBitsOfThatProcess) {
    Start();
    ConnectAgent();
    Answer(kVerdictAllow, 0x48);
    const auto creation = Creation(5001, u"/usr/bin/tool");
    ASSERT_EQ(simulation_->InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(TrustOf(5001), kProcessNoFileReporting | kProcessNoImageLoadReporting);
    const uint32_t ids[] = {5001};
    table_->qvProtectProcesses(ids);

    const uint64_t created = creation.process.creationTime;
    EXPECT_EQ(table_->qvSetProcessTrust(5001, created, ProcessTableTrustBits(0x10)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(TrustOf(5001), kProcessNoRegistryReporting);
    EXPECT_TRUE(table_->qvProcessHasFlag(5001, kProcessProtected));

    // Another creation time is another process (the id was reused): nothing changes.
    EXPECT_EQ(table_->qvSetProcessTrust(5001, created + 1, kProcessTrustBits), NtStatus::STATUS_NOT_FOUND);
    EXPECT_EQ(table_->qvSetProcessTrust(5002, created, kProcessTrustBits), NtStatus::STATUS_NOT_FOUND);
    EXPECT_EQ(table_->qvSetProcessTrust(0, created, kProcessTrustBits), NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(table_->qvSetProcessTrust(0xFFFFFFFF, created, kProcessTrustBits), NtStatus::STATUS_UNSUCCESSFUL);
    // Bits outside the four trust bits are not the command's to set.
    EXPECT_EQ(table_->qvSetProcessTrust(5001, created, 0xFFFFFFFE), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(table_->Find(5001)->flags, kProcessTrustBits | kProcessProtected);
    EXPECT_EQ(table_->qvSetProcessTrust(5001, created, 0), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(table_->Find(5001)->flags, kProcessProtected);

    table_->qvUnregisterProcessNotify();
    EXPECT_EQ(table_->qvSetProcessTrust(5001, created, 0), NtStatus::STATUS_UNSUCCESSFUL);
}

TEST_F(ProcessTableTest, ReusedIdReplacesTheEntry) {
    Start();
    ConnectAgent();
    Answer(kVerdictAllow, 0x78);
    ASSERT_EQ(simulation_->InjectProcessCreate(Creation(6001, u"C:\\Office\\WINWORD.EXE", 10)),
              NtStatus::STATUS_SUCCESS);
    const uint32_t ids[] = {6001};
    table_->qvProtectProcesses(ids);
    ASSERT_TRUE(table_->qvProcessHasFlag(6001, kProcessProtected | kProcessTrustBits));

    // The same id again without an exit seen in between (a missed exit, or an exec keeping
    // the id): the new image starts from nothing.
    Answer(kVerdictAllow, 0);
    auto again = Creation(6001, u"/usr/bin/other", 20);
    again.process.creationTime = kBaseTime + 99999;
    ASSERT_EQ(kernel_->RaiseProcessCreation(again), NtStatus::STATUS_SUCCESS);
    const auto entry = table_->Find(6001);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->imageName, u"/usr/bin/other");
    EXPECT_EQ(entry->parentId, 20u);
    EXPECT_EQ(entry->creationTime, kBaseTime + 99999);
    EXPECT_EQ(entry->flags, 0u);
    EXPECT_EQ(entry->nameMarks, 0u);
    EXPECT_EQ(table_->Count(), 1u);
}

TEST_F(ProcessTableTest, ExitIsReportedWithWhatTheTableKnew) {
    Start();
    ConnectAgent();
    Answer(kVerdictAllow, 0);
    auto creation = Creation(7001, u"/usr/bin/worker", 77);
    creation.process.sessionId = 3;
    ASSERT_EQ(simulation_->InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
    NextRecord(KernelMessageType::SyncMsgProcessCreation);

    ASSERT_TRUE(simulation_->InjectProcessExit(7001, 0xC0000005, 7009));
    ProcessRecord record = NextRecord(KernelMessageType::AsyncMsgProcess);
    EXPECT_EQ(record.processId, 7001u);
    EXPECT_EQ(record.parentId, 77u);
    EXPECT_EQ(record.creatorId, 0u);
    EXPECT_EQ(record.threadId, 7009u);
    EXPECT_EQ(record.sessionId, 3u);
    EXPECT_EQ(record.creation, 0u);
    EXPECT_EQ(record.createTime, kBaseTime + 7001);
    EXPECT_NE(record.exitTime, 0u);
    EXPECT_EQ(record.time, record.exitTime);
    EXPECT_EQ(record.exitStatus, 0xC0000005u);
    EXPECT_EQ(record.imagePath, u"/usr/bin/worker");
    EXPECT_EQ(record.commandLine, u"");
    EXPECT_FALSE(table_->Find(7001).has_value());

    // A process the table never saw (it started while the driver was down and after the
    // snapshot) is reported without parent, session or name.
    kernel::ProcessFacts unseen;
    unseen.processId = 7002;
    unseen.parentId = 1;
    unseen.sessionId = 5;
    unseen.creationTime = kBaseTime + 7002;
    unseen.imageName = u"/usr/bin/unseen";
    simulation_->AddRunningProcess(unseen);
    ASSERT_TRUE(simulation_->InjectProcessExit(7002, 3));
    record = NextRecord(KernelMessageType::AsyncMsgProcess);
    EXPECT_EQ(record.processId, 7002u);
    EXPECT_EQ(record.threadId, 7002u);
    EXPECT_EQ(record.parentId, 0u);
    EXPECT_EQ(record.sessionId, 0u);
    EXPECT_EQ(record.imagePath, u"");
    EXPECT_EQ(record.exitStatus, 3u);
    EXPECT_EQ(record.createTime, kBaseTime + 7002);
}

TEST_F(ProcessTableTest, SnapshotTracksTheRunningProcesses) {
    Build();
    auto running = [&](uint32_t processId, std::u16string name) {
        kernel::ProcessFacts facts;
        facts.processId = processId;
        facts.parentId = processId / 2;
        facts.sessionId = 2;
        facts.creationTime = kBaseTime + processId;
        facts.imageName = std::move(name);
        facts.authenticationId = 0x10000 + processId;
        facts.integrityLevel = 0x4000;
        simulation_->AddRunningProcess(facts);
    };
    running(4, u"");
    running(300, u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe");
    running(302, u"C:\\Program Files\\Microsoft Office\\EXCEL.exe");
    running(304, u"");  // no readable name: not tracked
    running(0, u"idle");
    running(0xFFFFFFFF, u"never");
    ASSERT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);

    EXPECT_EQ(table_->Count(), 3u);
    ASSERT_TRUE(table_->Find(4).has_value());
    EXPECT_EQ(table_->Find(4)->imageName, u"System");
    const auto explorer = table_->Find(300);
    ASSERT_TRUE(explorer.has_value());
    EXPECT_EQ(explorer->parentId, 150u);
    EXPECT_EQ(explorer->sessionId, 2u);
    EXPECT_EQ(explorer->creationTime, kBaseTime + 300);
    EXPECT_EQ(explorer->authenticationId, 0x10000u + 300);
    // Token integrity and elevation are known only for creations seen live.
    EXPECT_EQ(explorer->integrityLevel, 0u);
    uint32_t marks = 0;
    EXPECT_EQ(table_->qvGetProcessNameFlags(302, &marks), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(marks, kMarkOfficeApplication | kMarkOfficeOrScriptHost);
    EXPECT_FALSE(table_->Find(304).has_value());

    EXPECT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_ALREADY_REGISTERED);
}

TEST_F(ProcessTableTest, FailedSnapshotQueryStartsEmpty) {
    for (int32_t failure : {NtStatus::STATUS_INSUFFICIENT_RESOURCES, NtStatus::STATUS_INFO_LENGTH_MISMATCH}) {
        SCOPED_TRACE(failure);
        Build();
        kernel::ProcessFacts facts;
        facts.processId = 400;
        facts.imageName = u"/sbin/init";
        simulation_->AddRunningProcess(facts);
        kernel_->Fail(kernel::Call::QueryProcessList, failure);
        EXPECT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
        EXPECT_TRUE(table_->IsActive());
        EXPECT_EQ(table_->Count(), 0u);
        EXPECT_EQ(simulation_->InjectProcessCreate(Creation(401, u"/usr/bin/new")), NtStatus::STATUS_SUCCESS);
        EXPECT_TRUE(table_->Find(401).has_value());
        TearDown();
        SetUp();
    }
}

TEST_F(ProcessTableTest, FailedRegistrationLeavesTheStopToUnwind) {
    Build();
    kernel_->Fail(kernel::Call::RegisterProcessNotify, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(table_->IsActive());
    table_->qvUnregisterProcessNotify();
    EXPECT_FALSE(table_->IsActive());
    // Nothing was registered, so nothing was removed.
    for (const auto& entry : kernel_->JournalEntries()) EXPECT_NE(entry, "remove process-notify");
    // After the unwind the table can start again.
    EXPECT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
}

TEST_F(ProcessTableTest, InactiveTableAndReservedIdsAnswerAbsent) {
    Build();
    kernel::ProcessFacts facts;
    facts.processId = 800;
    facts.imageName = u"/usr/bin/present";
    simulation_->AddRunningProcess(facts);

    uint32_t value = 0;
    std::u16string name;
    auto expectAbsent = [&](uint32_t processId) {
        SCOPED_TRACE(processId);
        EXPECT_FALSE(table_->qvProcessHasFlag(processId, 0xFFFFFFFF));
        EXPECT_EQ(table_->qvGetProcessNameFlags(processId, &value), NtStatus::STATUS_UNSUCCESSFUL);
        EXPECT_EQ(table_->qvGetProcessSessionId(processId, &value), NtStatus::STATUS_UNSUCCESSFUL);
        EXPECT_EQ(table_->qvLookupParentProcessId(processId, &value), NtStatus::STATUS_NOT_FOUND);
        EXPECT_EQ(table_->qvGetProcessParent(processId, &value, &value, &name), NtStatus::STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(table_->Find(processId).has_value());
    };
    expectAbsent(800);  // never started

    ASSERT_EQ(table_->qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(table_->qvGetProcessParent(800, &value, &value, &name), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(name, u"/usr/bin/present");
    // Created with the reserved ids, still never found.
    for (uint32_t reserved : {0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(kernel_->RaiseProcessCreation(Creation(reserved, u"/usr/bin/odd")), NtStatus::STATUS_SUCCESS);
        expectAbsent(reserved);
    }

    table_->qvUnregisterProcessNotify();
    expectAbsent(800);
    EXPECT_EQ(table_->Count(), 0u);
    EXPECT_EQ(simulation_->InjectProcessCreate(Creation(801, u"/usr/bin/late")), NtStatus::STATUS_SUCCESS);
    expectAbsent(801);
}

TEST(ProcessNameMarksTest, FinalComponentCaseInsensitive) {
    struct Case {
        std::u16string path;
        uint32_t marks;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", 3},
        {u"\\Device\\HarddiskVolume2\\Office\\excel.exe", 3},
        {u"/opt/office/PowerPnt.Exe", 3},
        {u"OUTLOOK.EXE", 3},
        {u"\\x\\onenote.exe", 3},
        // A Linux name: "\\" is one of its characters, never a separator.
        {u"/t/x\\onenote.exe", 0},
        {u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", 2},
        {u"POWERSHELL.EXE", 2},
        {u"/usr/bin/PowerShell.exe", 2},
        {u"C:\\Windows\\System32\\cmd.exe", 2},
        {u"python.exe", 2},
        {u"perl.EXE", 2},
        {u"/usr/bin/python3", 0},
        {u"C:\\excel.exe\\notepad.exe", 0},
        {u"C:\\tools\\notpowershell.exe", 0},
        {u"C:\\tools\\excel.exe.bak", 0},
        {u"C:\\tools\\", 0},
        {u"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessNameMarks(c.path), c.marks) << std::string(c.path.begin(), c.path.end());
    }
}

TEST_F(ProcessTableTest, CreationNameSourceAndStorage) {
    Start();
    struct Case {
        std::u16string fileObjectName;
        std::u16string imageName;
        std::u16string expected;
        bool inBlock;
    };
    const std::u16string redirected = u"\\Device\\Mup\\;Z:0000000000012345\\server\\share\\tool.exe";
    const Case cases[] = {
        {u"\\Device\\HarddiskVolume3\\bin\\tool.exe", u"\\??\\C:\\bin\\tool.exe",
         u"\\Device\\HarddiskVolume3\\bin\\tool.exe", false},
        // A redirected drive letter names the mapping, not the image.
        {redirected, u"\\Device\\Mup\\server\\share\\tool.exe", u"\\Device\\Mup\\server\\share\\tool.exe", false},
        {u"\\DEVICE\\MUP\\;Y:1\\srv\\a.exe", u"\\srv\\a.exe", u"\\srv\\a.exe", false},
        {u"\\Device\\Mup\\server\\share\\tool.exe", u"other", u"\\Device\\Mup\\server\\share\\tool.exe", false},
        {u"", u"/usr/bin/tool", u"/usr/bin/tool", false},
        {u"", Repeated(520), Repeated(520), false},
        {u"", Repeated(522), Repeated(522), true},
        // Longer than the block: the table keeps the block's worth.
        {u"", Repeated(10000), Repeated(kNameCopyCapacityBytes), true},
    };
    uint32_t processId = 9000;
    for (const auto& c : cases) {
        SCOPED_TRACE(processId + 1);
        auto creation = Creation(++processId, c.imageName);
        creation.fileObjectName = c.fileObjectName;
        ASSERT_EQ(simulation_->InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS);
        const auto entry = table_->Find(processId);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->imageName, c.expected);
        EXPECT_EQ(entry->nameInBlock, c.inBlock);
        uint32_t parent = 0, session = 0;
        std::u16string copy;
        ASSERT_EQ(table_->qvGetProcessParent(processId, &parent, &session, &copy), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(copy, c.expected);
        EXPECT_LE(copy.size() * 2, kNameCopyCapacityBytes);
    }
}

TEST_F(ProcessTableTest, ProtectionMarks) {
    Start();
    for (uint32_t id : {11u, 12u, 13u}) {
        ASSERT_EQ(simulation_->InjectProcessCreate(Creation(id, u"/usr/bin/p")), NtStatus::STATUS_SUCCESS);
    }
    const uint32_t protect[] = {11, 12, 0, 0xFFFFFFFF, 999};
    table_->qvProtectProcesses(protect);
    EXPECT_TRUE(table_->qvProcessHasFlag(11, kProcessProtected));
    EXPECT_TRUE(table_->qvProcessHasFlag(12, kProcessProtected));
    EXPECT_FALSE(table_->qvProcessHasFlag(13, kProcessProtected));
    const uint32_t unprotect[] = {11};
    table_->qvUnprotectProcesses(unprotect);
    EXPECT_FALSE(table_->qvProcessHasFlag(11, kProcessProtected));
    EXPECT_TRUE(table_->qvProcessHasFlag(12, kProcessProtected));
    table_->qvClearAllProtection();
    EXPECT_FALSE(table_->qvProcessHasFlag(12, kProcessProtected));
}

// Creations, exits, flag changes and lookups from several threads at once: no lost entry,
// no lost flag bit, nothing left behind.
TEST_F(ProcessTableTest, ConcurrentCreationsExitsAndFlagChanges) {
    Start();
    ASSERT_EQ(simulation_->InjectProcessCreate(Creation(50, u"/usr/bin/shared")), NtStatus::STATUS_SUCCESS);
    const uint64_t sharedCreated = kBaseTime + 50;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 100; ++i) {
                const uint32_t id = 20000 + t * 1000 + i;
                simulation_->InjectProcessCreate(Creation(id, u"/usr/bin/churn"));
                uint32_t parent = 0;
                table_->qvLookupParentProcessId(id, &parent);
                simulation_->InjectProcessExit(id, 0);
                const uint32_t ids[] = {50};
                if (t % 2 == 0) {
                    table_->qvProtectProcesses(ids);
                } else {
                    table_->qvSetProcessTrust(50, sharedCreated, kProcessNoFileReporting);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(table_->Count(), 1u);
    EXPECT_EQ(table_->Find(50)->flags, kProcessProtected | kProcessNoFileReporting);
}

}  // namespace
}  // namespace gardelin::driver
