// The minifilter's registration and unload: every operation reaches its monitor, volumes
// attach whenever they mount, a failed start leaves no registration or instance behind,
// an optional unload is refused while a client is connected, and a mandatory one wakes
// a question still waiting for the agent instead of waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.h"
#include "driver/FileChanges.h"
#include "driver/FileContexts.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver {
namespace {

constexpr uint32_t kWord = 1100;
constexpr uint32_t kNotepad = 1200;

using testing::LetteredVolume;
using testing::As;

kernel::CreateParameters Parameters(uint32_t access, uint32_t disposition = kernel::kFileOpen) {
    kernel::CreateParameters parameters;
    parameters.desiredAccess = access;
    parameters.disposition = disposition;
    return parameters;
}

// A kernel with the driver's processes and the driver, not yet started, so a volume can be
// mounted first.
class MinifilterTest : public ::testing::Test {
protected:
    void Build(uint32_t timeoutMs = 5000) {
        running_.emplace(timeoutMs);
        for (auto [id, image] : {std::pair{kWord, u"\\Device\\HarddiskVolume3\\Office\\WINWORD.EXE"},
                                 std::pair{kNotepad, u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe"}}) {
            running_->Simulation().AddRunningProcess(
                testing::RunningProcess(id, 4, 1, 133500000000000000ull + id, image));
        }
    }

    kernel::Kernel& Kernel() { return running_->Kernel(); }
    Driver& D() { return running_->D(); }
    kernel::FileSystemSimulation& Files() { return running_->Files(); }
    testing::TestAgent& Agent() { return running_->Agent(); }

    std::shared_ptr<InstanceContext> ContextOf(uint32_t volume) {
        kernel::Instance* instance = Files().InstanceOf(volume);
        if (instance == nullptr) return nullptr;
        return std::static_pointer_cast<InstanceContext>(D().Filter().Manager().GetInstanceContext(instance));
    }

    testing::TestRoot root_{"minifilter"};
    std::optional<testing::RunningDriver> running_;
};

TEST_F(MinifilterTest, StartRegistersEveryOperationAndAttachesVolumesWhenever) {
    Build();
    const uint32_t early = Files().Mount(LetteredVolume(u"\\Device\\HarddiskVolume3", u"C:"));
    EXPECT_FALSE(Files().Attached(early)) << "nothing attaches before filtering starts";
    ASSERT_EQ(D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(D().Filter().Manager().IsRegistered());
    const uint32_t late = Files().Mount(LetteredVolume(u"\\Device\\HarddiskVolume5", u"E:"));
    for (uint32_t volume : {early, late}) {
        ASSERT_TRUE(Files().Attached(volume)) << volume;
        const auto context = ContextOf(volume);
        ASSERT_NE(context, nullptr) << volume;
        EXPECT_FALSE(context->skip) << volume;
    }

    Agent().SetAnswerHandler([](const testing::ReceivedMessage&) { return testing::VerdictAnswer(0); });
    ASSERT_EQ(running_->ConnectAgent(
                  {}, {KernelCommandCode::FileOpenEventsReport, KernelCommandCode::FileWriteEventsOn}),
              NtStatus::STATUS_SUCCESS);
    kernel::WriteParameters write;
    write.data = {'t', 'e', 'x', 't'};

    // Create: a watched read is reported.
    Files().PutFile(late, u"\\a.pdf", {'%', 'P', 'D', 'F'});
    auto open = Files().InjectCreate(late, u"\\a.pdf", As(kNotepad), Parameters(kernel::kFileReadData));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(Agent().WaitMessage(3000, KernelMessageType::AsyncMsgFileOpen).has_value());
    ASSERT_EQ(Files().InjectCleanup(open.handle, As(kNotepad)), NtStatus::STATUS_SUCCESS);

    // Create, write and cleanup: a new file is reported as created, under its drive letter.
    open = Files().InjectCreate(late, u"\\x\\new.txt", As(kNotepad),
                                Parameters(kernel::kFileWriteData, kernel::kFileCreate));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectWrite(open.handle, As(kNotepad), write), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectCleanup(open.handle, As(kNotepad)), NtStatus::STATUS_SUCCESS);
    auto record = running_->Next<FileModifiedRecord>(KernelMessageType::SyncMsgFileModified);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, 0u);
    EXPECT_EQ(record->name, u"E:\\x\\new.txt");

    // Set-information: a rename is reported with both names.
    Files().PutFile(late, u"\\a.tmp", {'x'});
    open = Files().InjectCreate(late, u"\\a.tmp", As(kNotepad), Parameters(kernel::kDelete));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    kernel::SetInformationParameters rename;
    rename.infoClass = kernel::FileInformationClass::Rename;
    rename.renameTarget = u"\\a.docx";
    ASSERT_EQ(Files().InjectSetInformation(open.handle, As(kNotepad), rename), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectCleanup(open.handle, As(kNotepad)), NtStatus::STATUS_SUCCESS);
    record = running_->Next<FileModifiedRecord>(KernelMessageType::AsyncMsgFileModified);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, 3u);
    EXPECT_EQ(record->name, u"E:\\a.docx");

    // File-system control: an oplock request marks the handle.
    open = Files().InjectCreate(late, u"\\o.txt", As(kNotepad),
                                Parameters(kernel::kFileWriteData, kernel::kFileCreate));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectFileSystemControl(open.handle, As(kNotepad), kFsctlRequestOplock),
              NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectWrite(open.handle, As(kNotepad), write), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectCleanup(open.handle, As(kNotepad)), NtStatus::STATUS_SUCCESS);
    record = running_->Next<FileModifiedRecord>(KernelMessageType::AsyncMsgFileModified);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, 0u);
    EXPECT_EQ(record->handleFlags, 0x20u);
}

TEST_F(MinifilterTest, AFailedStartLeavesNoRegistrationOrInstanceAndCanBeRepeated) {
    for (kernel::Call call : {kernel::Call::RegisterFilter, kernel::Call::CreatePort, kernel::Call::StartFiltering}) {
        Build();
        const uint32_t volume = Files().Mount(LetteredVolume(u"\\Device\\HarddiskVolume3", u"C:"));
        Kernel().Fail(call, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(D().DriverEntry(), NtStatus::STATUS_INSUFFICIENT_RESOURCES) << static_cast<uint32_t>(call);
        EXPECT_FALSE(D().Filter().IsRegistered());
        EXPECT_FALSE(D().Filter().Manager().IsRegistered());
        EXPECT_FALSE(Files().Attached(volume));
        EXPECT_FALSE(std::filesystem::exists(PortPath()));

        ASSERT_EQ(D().DriverEntry(), NtStatus::STATUS_SUCCESS) << static_cast<uint32_t>(call);
        EXPECT_TRUE(Files().Attached(volume));
        running_.reset();
    }
}

TEST_F(MinifilterTest, AnOptionalUnloadIsRefusedWhileAClientIsConnected) {
    Build();
    ASSERT_EQ(D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    const uint32_t volume = Files().Mount(LetteredVolume(u"\\Device\\HarddiskVolume3", u"C:"));
    ASSERT_EQ(running_->ConnectAgent(), NtStatus::STATUS_SUCCESS);
    Minifilter& filter = D().Filter();

    EXPECT_EQ(filter.Unload(false), NtStatus::STATUS_FLT_DO_NOT_DETACH);
    EXPECT_TRUE(filter.IsRegistered());
    EXPECT_FALSE(filter.IsUnloading());
    EXPECT_TRUE(filter.Manager().IsRegistered());
    EXPECT_TRUE(Files().Attached(volume));
    EXPECT_EQ(Agent().Command(KernelCommandCode::FileWriteEventsOn), NtStatus::STATUS_SUCCESS)
        << "the client stays connected";

    Agent().Disconnect();
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return D().Settings().clientConnected.load() == 0; }));
    EXPECT_EQ(filter.Unload(false), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(filter.IsRegistered());
    EXPECT_FALSE(filter.Manager().IsRegistered());
    EXPECT_FALSE(Files().Attached(volume));
    EXPECT_FALSE(D().Messages().IsInitialized());
    EXPECT_FALSE(std::filesystem::exists(PortPath()));
    EXPECT_FALSE(Kernel().IsRegistered("filter"));
    EXPECT_FALSE(Kernel().IsRegistered("filtering"));
    // The driver's own unload finds the minifilter gone and goes on.
    D().qvDriverUnload();
    EXPECT_FALSE(D().IsLoaded());
}

TEST_F(MinifilterTest, AMandatoryUnloadWakesAWaitingQuestionAndLeavesNothing) {
    // A question would wait this long for an agent that never answers.
    Build(60000);
    ASSERT_EQ(D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    const uint32_t volume = Files().Mount(LetteredVolume(u"\\Device\\HarddiskVolume3", u"C:"));
    Files().PutFile(volume, u"\\a.docx", {'d', 'o', 'c'});
    ASSERT_EQ(running_->ConnectAgent(), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Agent().Command(KernelCommandCode::SyncOfficeOpenCheckOn), NtStatus::STATUS_SUCCESS);

    kernel::CreateResult open;
    std::thread opener([&] {
        open = Files().InjectCreate(volume, u"\\a.docx", As(kWord), Parameters(kernel::kFileReadData));
    });
    ASSERT_TRUE(Agent().WaitMessage(3000, KernelMessageType::SyncMsgFileOpen).has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(D().Filter().Unload(true), NtStatus::STATUS_SUCCESS);
    opener.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // No verdict: the open proceeds.
    EXPECT_EQ(open.status, NtStatus::STATUS_SUCCESS);

    EXPECT_FALSE(D().Filter().IsRegistered());
    EXPECT_TRUE(D().Filter().IsUnloading());
    EXPECT_FALSE(D().Filter().Manager().IsRegistered());
    EXPECT_FALSE(Files().Attached(volume));
    EXPECT_EQ(D().Settings().agentProcessId.load(), 0u);
    EXPECT_FALSE(D().Messages().IsInitialized());
    EXPECT_EQ(D().Messages().RecordsOutstanding(), 0u);
    // Operations now reach no filter at all.
    const uint64_t built = D().Messages().RecordsAllocated();
    const auto after = Files().InjectCreate(volume, u"\\a.docx", As(kWord), Parameters(kernel::kFileReadData));
    EXPECT_EQ(after.status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(D().Messages().RecordsAllocated(), built);
}

}  // namespace
}  // namespace gardelin::driver
