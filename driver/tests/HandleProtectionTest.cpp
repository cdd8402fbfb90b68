// Handle protection: which handle opens are cut and to what, the altitude fallback, the
// trace setting and its lines, all through the simulation's handle opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/HandleProtection.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/wire/NtStatus.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace gardelin::driver {
namespace {

using kernel::HandleOperation;
using kernel::HandleRequest;
using kernel::ObjectType;

constexpr uint32_t kAgent = 100;
constexpr uint32_t kProtected = 200;
constexpr uint32_t kOther = 300;
constexpr uint32_t kAllAccess = 0x1FFFFF;
constexpr uint32_t kSynchronize = 0x100000;
constexpr uint32_t kThreadSuspendResume = 0x2;

constexpr char kCollision1[] = "qvRegisterCallbacks:Status Filter Instance Altitude Collision 1.";
constexpr char kCollision2[] = "qvRegisterCallbacks:Status Filter Instance Altitude Collision 2.";

HandleRequest Open(ObjectType type, uint32_t caller, uint32_t target, uint32_t access) {
    HandleRequest request;
    request.objectType = type;
    request.callerProcessId = caller;
    request.callerAttachedProcessId = caller;
    request.targetProcessId = target;
    request.targetThreadId = type == ObjectType::Thread ? target + 1 : 0;
    request.originalDesiredAccess = access;
    request.desiredAccess = access;
    return request;
}

// One driver's worth of the parts handle protection needs, on its own kernel (reserved
// altitudes cannot be given back, so each altitude case gets a fresh one).
struct Rig {
    Rig() : kernel(Options(this)), simulation(kernel) {
        const std::pair<uint32_t, const char16_t*> running[] = {{kAgent, u"/usr/bin/agent"},
                                                                {kProtected, u"/usr/bin/pr\u00F6tected"},
                                                                {kOther, u"/usr/bin/other"}};
        for (const auto& [pid, name] : running) {
            simulation.AddRunningProcess(
                testing::RunningProcess(pid, 1, 0, 132000000000000000ull + pid, name));
        }
        EXPECT_EQ(processes.qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
        const uint32_t marked[] = {kProtected};
        processes.qvProtectProcesses(marked);
    }
    ~Rig() {
        protection.qvUnregisterCallbacks();
        processes.qvUnregisterProcessNotify();
    }

    static kernel::KernelOptions Options(Rig* rig) {
        kernel::KernelOptions options;
        options.messageTimeoutMs = 200;
        options.debugOutput = [rig](std::string_view line) {
            std::lock_guard lock(rig->linesLock);
            rig->lines.emplace_back(line);
        };
        return options;
    }

    // What a good handshake does.
    void Activate() {
        ASSERT_EQ(protection.qvRegisterCallbacks(), NtStatus::STATUS_SUCCESS);
        protection.SetActive(true);
    }

    std::vector<std::string> Lines() {
        std::lock_guard lock(linesLock);
        return lines;
    }

    std::vector<std::string> ObjectCallbackJournal() const {
        std::vector<std::string> out;
        for (const std::string& entry : kernel.JournalEntries()) {
            if (entry.find("object-callbacks") != std::string::npos) out.push_back(entry);
        }
        return out;
    }

    std::mutex linesLock;
    std::vector<std::string> lines;
    kernel::Kernel kernel;
    kernel::Simulation simulation;
    DriverSettings settings;
    kernel::CommunicationPort port{kernel};
    Messaging messaging{kernel, settings, port};
    ProcessTable processes{kernel, settings, messaging};
    HandleProtection protection{kernel, settings, processes};
};

class HandleProtectionTest : public ::testing::Test {
protected:
    // Makes the rig only now, so the root (and any trace setting written into it) is in
    // place before the start step reads it.
    Rig& MakeRig() {
        rig_ = std::make_unique<Rig>();
        rig_->protection.qvInitObjectCallbacks();
        return *rig_;
    }

    static void SetTraceValue(uint32_t type, std::vector<uint8_t> data) {
        Platform::Registry::Key key = 0;
        ASSERT_EQ(Platform::Registry::CreateKey(Platform::Registry::kLocalMachine, "Software\\Corvane", false,
                                                Platform::Registry::kKeyAllAccess, &key, nullptr),
                  0u);
        EXPECT_EQ(Platform::Registry::SetValue(key, "ProcessHardeningTraceMode", type, data.data(),
                                               static_cast<uint32_t>(data.size())),
                  0u);
        (void)Platform::Registry::CloseKey(key);
    }

    testing::TestRoot root_{"handle-protection"};
    std::unique_ptr<Rig> rig_;
};

TEST_F(HandleProtectionTest, CutsStrongHandlesToProtectedProcessesAndTheirThreads) {
    Rig& rig = MakeRig();
    rig.Activate();
    rig.settings.agentProcessId.store(kAgent);
    struct Case {
        const char* name;
        HandleRequest request;
        uint32_t granted;
    };
    HandleRequest duplicate = Open(ObjectType::Process, kOther, kProtected, kAllAccess);
    duplicate.operation = HandleOperation::Duplicate;
    HandleRequest kernelHandle = Open(ObjectType::Process, kOther, kProtected, kAllAccess);
    kernelHandle.kernelHandle = true;
    HandleRequest attached = Open(ObjectType::Process, kOther, kProtected, kAllAccess);
    attached.callerAttachedProcessId = 500;
    const Case cases[] = {
        {"process, all access", Open(ObjectType::Process, kOther, kProtected, kAllAccess), 0x101000},
        {"process duplicated", duplicate, 0x101000},
        {"synchronize only", Open(ObjectType::Process, kOther, kProtected, kSynchronize), kSynchronize},
        {"the allowed set", Open(ObjectType::Process, kOther, kProtected, 0x101000), 0x101000},
        {"memory read", Open(ObjectType::Process, kOther, kProtected, 0x10), 0},
        {"thread, suspend-resume", Open(ObjectType::Thread, kOther, kProtected, kThreadSuspendResume), 0},
        {"thread, all access", Open(ObjectType::Thread, kOther, kProtected, kAllAccess), 0x100A00},
        {"self-open", Open(ObjectType::Process, kProtected, kProtected, kAllAccess), kAllAccess},
        {"a thread of its own", Open(ObjectType::Thread, kProtected, kProtected, kAllAccess), kAllAccess},
        {"kernel handle", kernelHandle, kAllAccess},
        {"the agent", Open(ObjectType::Process, kAgent, kProtected, kAllAccess), kAllAccess},
        {"a thread attached to another process", attached, kAllAccess},
        {"an unprotected target", Open(ObjectType::Process, kProtected, kOther, kAllAccess), kAllAccess},
        {"another object type", Open(ObjectType::Other, kOther, kProtected, kAllAccess), kAllAccess},
        {"a target the table does not know", Open(ObjectType::Process, kOther, 999, kAllAccess), kAllAccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.simulation.InjectHandleOpen(c.request), c.granted);
    }
    EXPECT_TRUE(rig.Lines().empty()) << "tracing is off";
}

TEST_F(HandleProtectionTest, NothingIsCutBeforeTheHandshakeNorAfterProtectionEnds) {
    Rig& rig = MakeRig();
    const HandleRequest strong = Open(ObjectType::Process, kOther, kProtected, kAllAccess);
    EXPECT_EQ(rig.simulation.InjectHandleOpen(strong), kAllAccess) << "no callbacks yet";
    ASSERT_EQ(rig.protection.qvRegisterCallbacks(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(rig.simulation.InjectHandleOpen(strong), kAllAccess) << "registered, not active";
    rig.protection.SetActive(true);
    EXPECT_EQ(rig.simulation.InjectHandleOpen(strong), 0x101000u);

    rig.processes.qvClearAllProtection();
    EXPECT_EQ(rig.simulation.InjectHandleOpen(strong), kAllAccess) << "after an unprotect of all";

    rig.processes.qvProtectProcesses(std::vector<uint32_t>{kProtected});
    rig.protection.qvUnregisterCallbacks();
    EXPECT_FALSE(rig.protection.IsRegistered());
    EXPECT_FALSE(rig.protection.IsActive());
    EXPECT_FALSE(rig.processes.qvProcessHasFlag(kProtected, kProcessProtected))
        << "unload removes every mark";
    EXPECT_EQ(rig.simulation.InjectHandleOpen(strong), kAllAccess);
    EXPECT_EQ(rig.ObjectCallbackJournal(),
              (std::vector<std::string>{"register object-callbacks@1000", "remove object-callbacks@1000"}));
}

TEST_F(HandleProtectionTest, RegistrationFallsBackThroughTheAltitudes) {
    struct Case {
        std::vector<std::string> reserved;
        int32_t status;
        std::vector<std::string> journal;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{}, NtStatus::STATUS_SUCCESS, {"register object-callbacks@1000"}, {}},
        {{"1000"}, NtStatus::STATUS_SUCCESS, {"register object-callbacks@10100"}, {kCollision1}},
        {{"1000", "10100"},
         NtStatus::STATUS_SUCCESS,
         {"register object-callbacks@10200"},
         {kCollision1, kCollision2}},
        {{"1000", "10100", "10200"},
         NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION,
         {},
         {kCollision1, kCollision2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reserved.size());
        Rig& rig = MakeRig();
        for (const std::string& altitude : c.reserved) rig.kernel.ReserveAltitude(altitude);
        EXPECT_EQ(rig.protection.qvRegisterCallbacks(), c.status);
        EXPECT_EQ(rig.protection.IsRegistered(), NtStatus::IsSuccess(c.status));
        EXPECT_EQ(rig.ObjectCallbackJournal(), c.journal);
        EXPECT_EQ(rig.Lines(), c.lines);
        // Even marked active (the agent stays authenticated), nothing is cut without callbacks.
        rig.protection.SetActive(true);
        const uint32_t granted =
            rig.simulation.InjectHandleOpen(Open(ObjectType::Process, kOther, kProtected, kAllAccess));
        EXPECT_EQ(granted, NtStatus::IsSuccess(c.status) ? 0x101000u : kAllAccess);
    }
}

TEST_F(HandleProtectionTest, RegistrationFailuresAndASecondRegistration) {
    Rig& rig = MakeRig();
    rig.kernel.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig.protection.qvRegisterCallbacks(), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    rig.kernel.Fail(kernel::Call::RegisterObjectCallbacks, NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(rig.protection.qvRegisterCallbacks(), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_FALSE(rig.protection.IsRegistered());
    EXPECT_TRUE(rig.Lines().empty()) << "only a collision moves to the next altitude";

    EXPECT_EQ(rig.protection.qvRegisterCallbacks(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(rig.protection.qvRegisterCallbacks(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(rig.ObjectCallbackJournal(), std::vector<std::string>{"register object-callbacks@1000"});
}

TEST_F(HandleProtectionTest, TheTraceSettingIsAFourByteDword) {
    Rig& rig = MakeRig();
    EXPECT_EQ(rig.protection.TraceMode(), 0u) << "missing";
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
        uint32_t mode;
    };
    const Case cases[] = {
        {"dword 1", Platform::Registry::kTypeDword, {1, 0, 0, 0}, 1},
        {"dword 0x0102", Platform::Registry::kTypeDword, {2, 1, 0, 0}, 0x0102},
        {"binary", Platform::Registry::kTypeBinary, {1, 0, 0, 0}, 0},
        {"qword", Platform::Registry::kTypeQword, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"dword of 8 bytes", Platform::Registry::kTypeDword, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"dword of 3 bytes", Platform::Registry::kTypeDword, {1, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTraceValue(c.type, c.data);
        rig.protection.ReadTraceMode();
        EXPECT_EQ(rig.protection.TraceMode(), c.mode);
    }
}

TEST_F(HandleProtectionTest, TraceModePrintsOneLinePerCut) {
    SetTraceValue(Platform::Registry::kTypeDword, {1, 0, 0, 0});
    Rig& rig = MakeRig();
    ASSERT_EQ(rig.protection.TraceMode(), 1u) << "read at start";
    rig.Activate();

    EXPECT_EQ(rig.simulation.InjectHandleOpen(Open(ObjectType::Process, kOther, kProtected, kSynchronize)),
              kSynchronize);
    EXPECT_TRUE(rig.Lines().empty()) << "a request inside the allowed set prints nothing";

    rig.simulation.InjectHandleOpen(Open(ObjectType::Process, kOther, kProtected, kAllAccess));
    rig.simulation.InjectHandleOpen(Open(ObjectType::Thread, kOther, kProtected, kThreadSuspendResume));
    rig.simulation.InjectHandleOpen(Open(ObjectType::Process, 777, kProtected, 0x1));
    EXPECT_EQ(
        rig.Lines(),
        (std::vector<std::string>{
            "GARDELIN DENY PROCESS: Requested 001fffff Granted 00101000 SourcePID: 300 SourceName: "
            "'/usr/bin/other' TargetPID: 200 TargetName: '/usr/bin/pr\xC3\xB6tected'",
            "GARDELIN DENY THREAD: Requested 00000002 Granted 00000000 SourcePID: 300 SourceName: "
            "'/usr/bin/other' TargetPID: 200 TargetName: '/usr/bin/pr\xC3\xB6tected'",
            "GARDELIN DENY PROCESS: Requested 00000001 Granted 00000000 SourcePID: 777 SourceName: '(null)' "
            "TargetPID: 200 TargetName: '/usr/bin/pr\xC3\xB6tected'",
        }));

    // Bit 0 alone switches tracing.
    SetTraceValue(Platform::Registry::kTypeDword, {2, 0, 0, 0});
    rig.protection.ReadTraceMode();
    EXPECT_EQ(rig.simulation.InjectHandleOpen(Open(ObjectType::Process, kOther, kProtected, kAllAccess)),
              0x101000u);
    EXPECT_EQ(rig.Lines().size(), 3u);
}

}  // namespace
}  // namespace gardelin::driver
