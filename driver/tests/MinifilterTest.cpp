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
#include "driver/testing/TestAgent.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"

namespace gardelin::driver {
namespace {

constexpr uint32_t kWord = 1100;
constexpr uint32_t kNotepad = 1200;

HandshakeSecret TestSecret() {
    HandshakeSecret secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0x31 + i);
    return secret;
}

kernel::VolumeSpec Volume(std::u16string device, std::u16string letter) {
    kernel::VolumeSpec spec;
    spec.deviceName = std::move(device);
    spec.driveLetter = std::move(letter);
    spec.disk.vendor = "ACME";
    spec.disk.product = "Disk";
    spec.disk.serial = "S1";
    return spec;
}

kernel::Requestor Requestor(uint32_t processId) {
    kernel::Requestor requestor;
    requestor.processId = processId;
    requestor.threadId = processId + 1;
    requestor.sessionId = 1;
    return requestor;
}

kernel::CreateParameters Parameters(uint32_t access, uint32_t disposition = kernel::kFileOpen) {
    kernel::CreateParameters parameters;
    parameters.desiredAccess = access;
    parameters.disposition = disposition;
    return parameters;
}

// A kernel with the driver's processes, the driver, and the simulation's file system on
// its filter manager (made before the driver starts, so a volume can be mounted first).
class MinifilterTest : public ::testing::Test {
protected:
    MinifilterTest() { Platform::SetRoot(root_.Path()); }
    ~MinifilterTest() override {
        files_.reset();
        agent_.reset();
        driver_.reset();
        simulation_.reset();
        kernel_.reset();
        Platform::SetRoot("");
    }

    void Build(uint32_t timeoutMs = 5000) {
        kernel::KernelOptions options;
        options.messageTimeoutMs = timeoutMs;
        options.debugOutput = [](std::string_view) {};
        kernel_ = std::make_unique<kernel::Kernel>(options);
        simulation_ = std::make_unique<kernel::Simulation>(*kernel_);
        for (auto [id, image] : {std::pair{kWord, u"\\Device\\HarddiskVolume3\\Office\\WINWORD.EXE"},
                                 std::pair{kNotepad, u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe"}}) {
            kernel::ProcessFacts facts;
            facts.processId = id;
            facts.parentId = 4;
            facts.sessionId = 1;
            facts.creationTime = 133500000000000000ull + id;
            facts.imageName = image;
            simulation_->AddRunningProcess(facts);
        }
        driver_ = std::make_unique<Driver>(*kernel_, TestSecret());
        files_ = std::make_unique<kernel::FileSystemSimulation>(*kernel_, driver_->Filter().Manager());
    }

    void ConnectAgent() {
        agent_ = std::make_unique<testing::TestAgent>();
        ASSERT_EQ(agent_->Open(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(agent_->Handshake(TestSecret()), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(agent_->Connect(), NtStatus::STATUS_SUCCESS);
    }

    std::shared_ptr<InstanceContext> ContextOf(uint32_t volume) {
        kernel::Instance* instance = files_->InstanceOf(volume);
        if (instance == nullptr) return nullptr;
        return std::static_pointer_cast<InstanceContext>(driver_->Filter().Manager().GetInstanceContext(instance));
    }

    gardelin::testing::TempDir root_{"minifilter"};
    std::unique_ptr<kernel::Kernel> kernel_;
    std::unique_ptr<kernel::Simulation> simulation_;
    std::unique_ptr<Driver> driver_;
    std::unique_ptr<kernel::FileSystemSimulation> files_;
    std::unique_ptr<testing::TestAgent> agent_;
};

TEST_F(MinifilterTest, StartRegistersEveryOperationAndAttachesVolumesWhenever) {
    Build();
    const uint32_t early = files_->Mount(Volume(u"\\Device\\HarddiskVolume3", u"C:"));
    EXPECT_FALSE(files_->Attached(early)) << "nothing attaches before filtering starts";
    ASSERT_EQ(driver_->DriverEntry(), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(driver_->Filter().Manager().IsRegistered());
    const uint32_t late = files_->Mount(Volume(u"\\Device\\HarddiskVolume5", u"E:"));
    for (uint32_t volume : {early, late}) {
        ASSERT_TRUE(files_->Attached(volume)) << volume;
        const auto context = ContextOf(volume);
        ASSERT_NE(context, nullptr) << volume;
        EXPECT_FALSE(context->skip) << volume;
    }

    ConnectAgent();
    agent_->SetAnswerHandler([](const testing::ReceivedMessage&) -> std::optional<std::vector<uint8_t>> {
        const auto body = EncodeVerdictReplyBody(0);
        return std::vector<uint8_t>(body.begin(), body.end());
    });
    ASSERT_EQ(agent_->Command(KernelCommandCode::FileOpenEventsReport), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(agent_->Command(KernelCommandCode::FileWriteEventsOn), NtStatus::STATUS_SUCCESS);
    auto next = [&](KernelMessageType type) {
        FileModifiedRecord record;
        const auto message = agent_->WaitMessage(3000, type);
        EXPECT_TRUE(message.has_value()) << static_cast<uint32_t>(type);
        if (message) {
            EXPECT_TRUE(DecodeKernelMessage(message->record, &record));
        }
        return record;
    };
    kernel::WriteParameters write;
    write.data = {'t', 'e', 'x', 't'};

    // Create: a watched read is reported.
    files_->PutFile(late, u"\\a.pdf", {'%', 'P', 'D', 'F'});
    auto open = files_->InjectCreate(late, u"\\a.pdf", Requestor(kNotepad), Parameters(kernel::kFileReadData));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(agent_->WaitMessage(3000, KernelMessageType::AsyncMsgFileOpen).has_value());
    ASSERT_EQ(files_->InjectCleanup(open.handle, Requestor(kNotepad)), NtStatus::STATUS_SUCCESS);

    // Create, write and cleanup: a new file is reported as created, under its drive letter.
    open = files_->InjectCreate(late, u"\\x\\new.txt", Requestor(kNotepad),
                                Parameters(kernel::kFileWriteData, kernel::kFileCreate));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(files_->InjectWrite(open.handle, Requestor(kNotepad), write), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(files_->InjectCleanup(open.handle, Requestor(kNotepad)), NtStatus::STATUS_SUCCESS);
    FileModifiedRecord record = next(KernelMessageType::SyncMsgFileModified);
    EXPECT_EQ(record.action, 0u);
    EXPECT_EQ(record.name, u"E:\\x\\new.txt");

    // Set-information: a rename is reported with both names.
    files_->PutFile(late, u"\\a.tmp", {'x'});
    open = files_->InjectCreate(late, u"\\a.tmp", Requestor(kNotepad), Parameters(kernel::kDelete));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    kernel::SetInformationParameters rename;
    rename.infoClass = kernel::FileInformationClass::Rename;
    rename.renameTarget = u"\\a.docx";
    ASSERT_EQ(files_->InjectSetInformation(open.handle, Requestor(kNotepad), rename), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(files_->InjectCleanup(open.handle, Requestor(kNotepad)), NtStatus::STATUS_SUCCESS);
    record = next(KernelMessageType::AsyncMsgFileModified);
    EXPECT_EQ(record.action, 3u);
    EXPECT_EQ(record.name, u"E:\\a.docx");

    // File-system control: an oplock request marks the handle.
    open = files_->InjectCreate(late, u"\\o.txt", Requestor(kNotepad),
                                Parameters(kernel::kFileWriteData, kernel::kFileCreate));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(files_->InjectFileSystemControl(open.handle, Requestor(kNotepad), kFsctlRequestOplock),
              NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(files_->InjectWrite(open.handle, Requestor(kNotepad), write), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(files_->InjectCleanup(open.handle, Requestor(kNotepad)), NtStatus::STATUS_SUCCESS);
    record = next(KernelMessageType::AsyncMsgFileModified);
    EXPECT_EQ(record.action, 0u);
    EXPECT_EQ(record.handleFlags, 0x20u);
}

TEST_F(MinifilterTest, AFailedStartLeavesNoRegistrationOrInstanceAndCanBeRepeated) {
    for (kernel::Call call : {kernel::Call::RegisterFilter, kernel::Call::CreatePort, kernel::Call::StartFiltering}) {
        Build();
        const uint32_t volume = files_->Mount(Volume(u"\\Device\\HarddiskVolume3", u"C:"));
        kernel_->Fail(call, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(driver_->DriverEntry(), NtStatus::STATUS_INSUFFICIENT_RESOURCES) << static_cast<uint32_t>(call);
        EXPECT_FALSE(driver_->Filter().IsRegistered());
        EXPECT_FALSE(driver_->Filter().Manager().IsRegistered());
        EXPECT_FALSE(files_->Attached(volume));
        EXPECT_FALSE(std::filesystem::exists(PortPath()));

        ASSERT_EQ(driver_->DriverEntry(), NtStatus::STATUS_SUCCESS) << static_cast<uint32_t>(call);
        EXPECT_TRUE(files_->Attached(volume));
        files_.reset();
        driver_.reset();
        simulation_.reset();
        kernel_.reset();
    }
}

TEST_F(MinifilterTest, AnOptionalUnloadIsRefusedWhileAClientIsConnected) {
    Build();
    ASSERT_EQ(driver_->DriverEntry(), NtStatus::STATUS_SUCCESS);
    const uint32_t volume = files_->Mount(Volume(u"\\Device\\HarddiskVolume3", u"C:"));
    ConnectAgent();
    Minifilter& filter = driver_->Filter();

    EXPECT_EQ(filter.Unload(false), NtStatus::STATUS_FLT_DO_NOT_DETACH);
    EXPECT_TRUE(filter.IsRegistered());
    EXPECT_FALSE(filter.IsUnloading());
    EXPECT_TRUE(filter.Manager().IsRegistered());
    EXPECT_TRUE(files_->Attached(volume));
    EXPECT_EQ(agent_->Command(KernelCommandCode::FileWriteEventsOn), NtStatus::STATUS_SUCCESS)
        << "the client stays connected";

    agent_->Disconnect();
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return driver_->Settings().clientConnected.load() == 0; }));
    EXPECT_EQ(filter.Unload(false), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(filter.IsRegistered());
    EXPECT_FALSE(filter.Manager().IsRegistered());
    EXPECT_FALSE(files_->Attached(volume));
    EXPECT_FALSE(driver_->Messages().IsInitialized());
    EXPECT_FALSE(std::filesystem::exists(PortPath()));
    EXPECT_FALSE(kernel_->IsRegistered("filter"));
    EXPECT_FALSE(kernel_->IsRegistered("filtering"));
    // The driver's own unload finds the minifilter gone and goes on.
    driver_->qvDriverUnload();
    EXPECT_FALSE(driver_->IsLoaded());
}

TEST_F(MinifilterTest, AMandatoryUnloadWakesAWaitingQuestionAndLeavesNothing) {
    // A question would wait this long for an agent that never answers.
    Build(60000);
    ASSERT_EQ(driver_->DriverEntry(), NtStatus::STATUS_SUCCESS);
    const uint32_t volume = files_->Mount(Volume(u"\\Device\\HarddiskVolume3", u"C:"));
    files_->PutFile(volume, u"\\a.docx", {'d', 'o', 'c'});
    ConnectAgent();
    ASSERT_EQ(agent_->Command(KernelCommandCode::SyncOfficeOpenCheckOn), NtStatus::STATUS_SUCCESS);

    kernel::CreateResult open;
    std::thread opener([&] {
        open = files_->InjectCreate(volume, u"\\a.docx", Requestor(kWord), Parameters(kernel::kFileReadData));
    });
    ASSERT_TRUE(agent_->WaitMessage(3000, KernelMessageType::SyncMsgFileOpen).has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(driver_->Filter().Unload(true), NtStatus::STATUS_SUCCESS);
    opener.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // No verdict: the open proceeds.
    EXPECT_EQ(open.status, NtStatus::STATUS_SUCCESS);

    EXPECT_FALSE(driver_->Filter().IsRegistered());
    EXPECT_TRUE(driver_->Filter().IsUnloading());
    EXPECT_FALSE(driver_->Filter().Manager().IsRegistered());
    EXPECT_FALSE(files_->Attached(volume));
    EXPECT_EQ(driver_->Settings().agentProcessId.load(), 0u);
    EXPECT_FALSE(driver_->Messages().IsInitialized());
    EXPECT_EQ(driver_->Messages().RecordsOutstanding(), 0u);
    // Operations now reach no filter at all.
    const uint64_t built = driver_->Messages().RecordsAllocated();
    const auto after = files_->InjectCreate(volume, u"\\a.docx", Requestor(kWord), Parameters(kernel::kFileReadData));
    EXPECT_EQ(after.status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(driver_->Messages().RecordsAllocated(), built);
}

}  // namespace
}  // namespace gardelin::driver
