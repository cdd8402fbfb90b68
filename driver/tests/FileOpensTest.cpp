// The minifilter's create path: the extension classes and header reads it sorts files
// by, which opens it skips, the file-open records and their questions, the image check
// with its cache of clean verdicts (epoch resets, answers that arrive after one,
// time-outs), and which exclusive opens start the tracking of a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.h"
#include "driver/FileClassification.h"
#include "driver/FileContexts.h"
#include "driver/FileOpens.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {
namespace {

using kernel::PreOperationStatus;

constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume3";
constexpr uint64_t kBaseTime = 133500000000000000ull;
constexpr uint32_t kParent = 900;
constexpr uint32_t kWord = 1100;     // WINWORD.EXE: an Office application
constexpr uint32_t kNotepad = 1200;  // notepad.exe: anything else
constexpr uint32_t kRead = kernel::kFileReadData;
constexpr uint32_t kExecute = kernel::kFileExecute;
constexpr uint32_t kWrite = kernel::kFileWriteData;

using testing::Bytes;
using testing::LetteredVolume;
using testing::As;

kernel::ProcessFacts Process(uint32_t processId, std::u16string image) {
    return testing::RunningProcess(processId, kParent, 1, kBaseTime + processId, std::move(image));
}

void AddProcesses(kernel::Simulation& simulation) {
    simulation.AddRunningProcess(Process(kParent, u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe"));
    simulation.AddRunningProcess(
        Process(kWord, u"\\Device\\HarddiskVolume3\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE"));
    simulation.AddRunningProcess(Process(kNotepad, u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe"));
}

kernel::CreateParameters Parameters(uint32_t access, uint32_t share = kernel::kFileShareRead | kernel::kFileShareWrite |
                                                                      kernel::kFileShareDelete,
                                    uint32_t disposition = kernel::kFileOpen, uint32_t options = 0) {
    kernel::CreateParameters parameters;
    parameters.desiredAccess = access;
    parameters.shareAccess = share;
    parameters.disposition = disposition;
    parameters.createOptions = options;
    return parameters;
}

std::vector<uint8_t> Image(size_t size = 100) {
    std::vector<uint8_t> bytes(size, 0x90);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    return bytes;
}

// ---------------------------------------------------------------------------------------

TEST(FileClassificationTest, ExtensionClassesFollowTheirTablesWhateverTheCase) {
    struct Case {
        std::u16string extension;
        uint32_t bits;
        bool matched;
    };
    const Case cases[] = {
        {u"exe", 0x13, true},   {u"EXE", 0x13, true},  {u"Dll", 0x13, true},  {u"sys", 0x13, true},
        {u"docx", 0x19, true},  {u"XlSm", 0x19, true}, {u"mhtml", 0x19, true}, {u"ppt", 0x1D, true},
        {u"pptx", 0x1D, true},  {u"xml", 0x1D, true},  {u"txt", 0x05, true},  {u"png", 0x05, true},
        {u"htm", 0x05, true},   {u"pdf", 0x15, true},  {u"js", 0x15, true},   {u"bat", 0x11, true},
        {u"ps1", 0x11, true},   {u"jar", 0x11, true},  {u"py", 0x11, true},   {u"", 0x01, false},
        {u"zip", 0x01, false},  {u"ex", 0x01, false},  {u"exe2", 0x01, false}, {u"mhtmlx", 0x01, false},
        // Not ASCII: a Cyrillic look-alike of "EXE" is not an executable's extension.
        {u"\u0415\u0425\u0415", 0x01, false}, {std::u16string(u"ex\0", 3), 0x01, false},
    };
    for (const Case& c : cases) {
        uint32_t bits = 0xDEAD;
        EXPECT_EQ(qvClassifyExtension(c.extension, &bits), c.matched) << std::string(c.extension.begin(), c.extension.end());
        EXPECT_EQ(bits, c.bits) << std::string(c.extension.begin(), c.extension.end());
    }
}

// The create path's parts without the rest of the driver: a Filter Manager whose
// registration runs FileOpenMonitor (and, for header reads, a hook) on the pre-create, so
// a test sees the pre-create's answer itself.
class OpenMonitorRig {
public:
    OpenMonitorRig()
        : kernel_(testing::QuietOptions()),
          simulation_(kernel_),
          port_(kernel_),
          messaging_(kernel_, settings_, port_),
          processes_(kernel_, settings_, messaging_),
          manager_(kernel_),
          files_(kernel_, manager_),
          monitor_(kernel_, manager_, settings_, processes_, messaging_, unloading_) {
        AddProcesses(simulation_);
        EXPECT_EQ(messaging_.Initialize(), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(processes_.qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
        kernel::FilterRegistration registration;
        // A volume is skipped when it has no drive letter, as the volume monitor decides.
        registration.instanceSetup = [this](kernel::Instance* instance, uint32_t) {
            auto context = std::make_shared<InstanceContext>();
            context->deviceName = manager_.VolumeDeviceName(instance);
            context->skip = !NtStatus::IsSuccess(manager_.VolumeDosName(instance, &context->driveLetter));
            context->hasDriveLetter = !context->skip;
            manager_.SetInstanceContext(instance, context);
            return NtStatus::STATUS_SUCCESS;
        };
        registration.preOperation = [this](kernel::MajorFunction major, kernel::CallbackData* data,
                                           std::shared_ptr<void>* completion) {
            if (major != kernel::MajorFunction::Create) return PreOperationStatus::SuccessNoCallback;
            if (hook) hook(data);
            last = monitor_.qvPreCreate(data, completion);
            return last;
        };
        registration.postOperation = [this](kernel::MajorFunction major, kernel::CallbackData* data,
                                            std::shared_ptr<void> completion) {
            if (major == kernel::MajorFunction::Create) monitor_.qvPostCreate(data, std::move(completion));
        };
        EXPECT_EQ(manager_.RegisterFilter(std::move(registration)), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(manager_.StartFiltering(), NtStatus::STATUS_SUCCESS);
        volume = files_.Mount(LetteredVolume(kDevice, u"C:"));
        unnamedVolume = files_.Mount(LetteredVolume(u"\\Device\\HarddiskVolume7", u""));
    }
    ~OpenMonitorRig() {
        manager_.UnregisterFilter();
        processes_.qvUnregisterProcessNotify();
        messaging_.Shutdown();
    }

    kernel::Kernel& Kernel() { return kernel_; }
    kernel::FilterManager& Manager() { return manager_; }
    kernel::FileSystemSimulation& Files() { return files_; }
    DriverSettings& Settings() { return settings_; }
    ProcessTable& Processes() { return processes_; }
    std::atomic<bool>& Unloading() { return unloading_; }

    std::function<void(kernel::CallbackData*)> hook;
    PreOperationStatus last = PreOperationStatus::Complete;
    uint32_t volume = 0;
    uint32_t unnamedVolume = 0;

private:
    kernel::Kernel kernel_;
    kernel::Simulation simulation_;
    kernel::CommunicationPort port_;
    DriverSettings settings_;
    Messaging messaging_;
    ProcessTable processes_;
    std::atomic<bool> unloading_{false};
    kernel::FilterManager manager_;
    kernel::FileSystemSimulation files_;
    FileOpenMonitor monitor_;
};

TEST(FileOpenSkipTest, OpensThatAreNobodysBusinessGetNoCallback) {
    struct Case {
        const char* name;
        PreOperationStatus expected;
        std::function<void(OpenMonitorRig&, kernel::CreateParameters&, kernel::Requestor&, uint32_t& volume)> change;
    };
    const Case cases[] = {
        // The baseline: a write open of a known process is tracked.
        {"write open", PreOperationStatus::SuccessWithCallback, nullptr},
        {"agent", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto&, auto&, auto&) { rig.Settings().agentProcessId = kNotepad; }},
        {"paging file", PreOperationStatus::SuccessNoCallback, [](auto&, auto& p, auto&, auto&) { p.pagingFile = true; }},
        {"volume open", PreOperationStatus::SuccessNoCallback, [](auto&, auto& p, auto&, auto&) { p.volumeOpen = true; }},
        {"by file id", PreOperationStatus::SuccessNoCallback,
         [](auto&, auto& p, auto&, auto&) { p.createOptions |= kernel::kFileOpenByFileId; }},
        {"directory", PreOperationStatus::SuccessNoCallback,
         [](auto&, auto& p, auto&, auto&) { p.createOptions |= kernel::kFileDirectoryFile; }},
        {"unloading", PreOperationStatus::SuccessNoCallback, [](auto& rig, auto&, auto&, auto&) { rig.Unloading() = true; }},
        {"skipped volume", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto&, auto&, auto& volume) { volume = rig.unnamedVolume; }},
        {"trusted for files", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto&, auto&, auto&) {
             ASSERT_EQ(rig.Processes().qvSetProcessTrust(kNotepad, kBaseTime + kNotepad, kProcessNoFileReporting),
                       NtStatus::STATUS_SUCCESS);
         }},
        {"unknown process", PreOperationStatus::SuccessNoCallback,
         [](auto&, auto&, auto& r, auto&) { r = As(4242); }},
        {"name not available", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto&, auto&, auto&) { rig.Kernel().Fail(kernel::Call::QueryFileName, NtStatus::STATUS_UNSUCCESSFUL); }},
        {"no create context", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto&, auto&, auto&) {
             rig.Kernel().Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
         }},
        {"reporting off", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto&, auto&, auto&) { rig.Settings().fileWriteEvents = 0; }},
        {"read-only open", PreOperationStatus::SuccessNoCallback,
         [](auto&, auto& p, auto&, auto&) { p.desiredAccess = kRead; }},
        // The image check is for user-mode requests only.
        {"kernel-mode execute", PreOperationStatus::SuccessNoCallback,
         [](auto& rig, auto& p, auto& r, auto&) {
             rig.Settings().fileWriteEvents = 0;
             rig.Settings().syncImageLoadCheck = 1;
             p.desiredAccess = kExecute;
             r.kernelMode = true;
         }},
        {"user-mode execute", PreOperationStatus::SuccessWithCallback,
         [](auto& rig, auto& p, auto&, auto&) {
             rig.Settings().fileWriteEvents = 0;
             rig.Settings().syncImageLoadCheck = 1;
             p.desiredAccess = kExecute;
         }},
    };
    for (const Case& c : cases) {
        OpenMonitorRig rig;
        rig.Settings().fileWriteEvents = 1;
        rig.Files().PutFile(rig.volume, u"\\a.txt", Bytes("text"));
        rig.Files().PutFile(rig.unnamedVolume, u"\\a.txt", Bytes("text"));
        kernel::CreateParameters parameters = Parameters(kWrite);
        kernel::Requestor requestor = As(kNotepad);
        uint32_t volume = rig.volume;
        if (c.change) c.change(rig, parameters, requestor, volume);
        rig.last = PreOperationStatus::Complete;
        const kernel::CreateResult result = rig.Files().InjectCreate(volume, u"\\a.txt", requestor, parameters);
        EXPECT_EQ(rig.last, c.expected) << c.name;
        // Skipping never refuses: the open goes on.
        EXPECT_NE(result.status, NtStatus::STATUS_ACCESS_DENIED) << c.name;
    }
}

TEST(FileHeaderTest, TheHeaderIsReadOnlyForFilesOfAFittingSize) {
    struct Case {
        const char* name;
        std::u16string path;
        std::vector<uint8_t> bytes;
        uint64_t size;         // set after writing, when above the bytes
        uint32_t maxFileSize;
        bool failRead;
        int32_t status;
        bool executable;
        uint32_t bits;
    };
    const uint64_t fourGiB = 0x100000000ull;
    const Case cases[] = {
        {"image without extension", u"\\image", Image(), 0, kDefaultMaxFileSize, false, 0, true, 0x13},
        {"exactly MZ", u"\\two", Bytes("MZ"), 0, kDefaultMaxFileSize, false, 0, true, 0x13},
        {"one byte", u"\\one", Bytes("M"), 0, kDefaultMaxFileSize, false, 0, false, 0x01},
        {"other bytes", u"\\text.txt", Bytes("ZM text"), 0, kDefaultMaxFileSize, false, 0, false, 0x05},
        {"at maxFileSize", u"\\at", Image(100), 0, 100, false, 0, true, 0x13},
        {"above maxFileSize", u"\\above", Image(100), 0, 99, false, 0, false, 0x01},
        {"just below 4 GiB", u"\\big", Image(), fourGiB - 1, 0xFFFFFFFF, false, 0, true, 0x13},
        {"4 GiB", u"\\huge", Image(), fourGiB, 0xFFFFFFFF, false, 0, false, 0x01},
        {"read fails", u"\\image", Image(), 0, kDefaultMaxFileSize, true, NtStatus::STATUS_UNSUCCESSFUL, false, 0x01},
        // An executable by name is not looked into: the failing read is never made.
        {"executable by name", u"\\app.dll", Bytes("not an image"), 0, kDefaultMaxFileSize, true, 0, false, 0x13},
        {"no such file", u"\\missing", {}, 0, kDefaultMaxFileSize, false, NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, false,
         0x01},
    };
    for (const Case& c : cases) {
        OpenMonitorRig rig;
        if (c.name != std::string("no such file")) rig.Files().PutFile(rig.volume, c.path, c.bytes);
        if (c.size != 0) {
            // The model keeps the first bytes; a larger size reads as zeros past them.
            const auto open = rig.Files().InjectCreate(rig.volume, c.path, As(kNotepad), Parameters(kWrite));
            ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS) << c.name;
            kernel::SetInformationParameters size;
            size.infoClass = kernel::FileInformationClass::EndOfFile;
            size.newSize = c.size;
            ASSERT_EQ(rig.Files().InjectSetInformation(open.handle, As(kNotepad), size), NtStatus::STATUS_SUCCESS);
            ASSERT_EQ(rig.Files().InjectCleanup(open.handle, As(kNotepad)), NtStatus::STATUS_SUCCESS);
        }
        std::optional<int32_t> headerStatus;
        uint32_t bits = 0;
        bool matched = false;
        uint64_t size = 0;
        bool executable = false;
        int32_t readStatus = 0;
        rig.hook = [&](kernel::CallbackData* data) {
            kernel::FileNameInformation name;
            ASSERT_EQ(rig.Manager().GetFileName(data->fileObject, &name), NtStatus::STATUS_SUCCESS);
            if (c.failRead) rig.Kernel().Fail(kernel::Call::ReadFile, NtStatus::STATUS_UNSUCCESSFUL);
            int32_t status = 0;
            matched = qvClassifyFile(rig.Manager(), data->instance, data->fileObject, name, c.maxFileSize, &bits,
                                     &status, &size);
            headerStatus = status;
            if (c.failRead) rig.Kernel().Fail(kernel::Call::ReadFile, NtStatus::STATUS_UNSUCCESSFUL);
            readStatus = qvReadFileHeader(rig.Manager(), data->instance, data->fileObject, c.maxFileSize, &size,
                                          &executable);
        };
        (void)rig.Files().InjectCreate(rig.volume, c.path, As(kNotepad), Parameters(kRead));
        ASSERT_TRUE(headerStatus.has_value()) << c.name;
        EXPECT_EQ(bits, c.bits) << c.name;
        EXPECT_EQ(matched, c.bits != 0x01) << c.name;
        if (c.name != std::string("executable by name")) {
            EXPECT_EQ(*headerStatus, c.status) << c.name;
            EXPECT_EQ(readStatus, c.status) << c.name;
            EXPECT_EQ(executable, c.executable) << c.name;
            if (c.status == 0) {
                EXPECT_EQ(size, c.size != 0 ? c.size : c.bytes.size()) << c.name;
            }
        } else {
            EXPECT_EQ(*headerStatus, NtStatus::STATUS_SUCCESS) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The whole driver with a connected test agent.

class FileOpensTest : public ::testing::Test {
protected:
    // A loaded driver, volume C: and an agent answering questions with the verdicts below.
    void Start(uint32_t timeoutMs = 5000) {
        running_.emplace(timeoutMs);
        AddProcesses(running_->Simulation());
        ASSERT_EQ(running_->D().DriverEntry(), NtStatus::STATUS_SUCCESS);
        volume_ = Files().Mount(LetteredVolume(kDevice, u"C:"));
        ASSERT_TRUE(Files().Attached(volume_));
        Agent().SetAnswerHandler(
            [this](const testing::ReceivedMessage& message) { return Answer(message.Type()); });
        ASSERT_EQ(running_->ConnectAgent(), NtStatus::STATUS_SUCCESS);
    }

    std::optional<std::vector<uint8_t>> Answer(KernelMessageType type) {
        switch (type) {
            case KernelMessageType::SyncMsgFileOpen:
                ++openQuestions_;
                if (hold_) return std::nullopt;
                return testing::VerdictAnswer(openVerdict_.load());
            case KernelMessageType::SyncMsgProcessCreation:
                ++imageQuestions_;
                if (hold_) return std::nullopt;
                return testing::ProcessCreationAnswer({0, imageVerdict_.load()});
            case KernelMessageType::SyncMsgFileModified: return testing::VerdictAnswer(0);
            default: return std::nullopt;
        }
    }

    kernel::Kernel& Kernel() { return running_->Kernel(); }
    kernel::FileSystemSimulation& Files() { return running_->Files(); }
    testing::TestAgent& Agent() { return running_->Agent(); }

    void Command(KernelCommandCode code) { ASSERT_EQ(Agent().Command(code), NtStatus::STATUS_SUCCESS); }

    kernel::CreateResult Open(const std::u16string& path, uint32_t processId, const kernel::CreateParameters& parameters) {
        return Files().InjectCreate(volume_, path, As(processId), parameters);
    }
    void Close(const kernel::CreateResult& open, uint32_t processId) {
        if (open.handle != 0) {
            EXPECT_EQ(Files().InjectCleanup(open.handle, As(processId)), NtStatus::STATUS_SUCCESS);
        }
    }

    template <KernelRecord Record>
    std::optional<Record> Next(KernelMessageType type) {
        return running_->Next<Record>(type);
    }

    uint64_t Built() { return running_->RecordsBuilt(); }

    // Opens \app.exe for execution as Notepad while its question is held: `meanwhile` runs
    // before the agent answers it clean. The open's result.
    kernel::CreateResult OpenExecuteAnsweredCleanAfter(const std::function<void()>& meanwhile) {
        hold_ = true;
        kernel::CreateResult open;
        std::thread opener([&] { open = Open(u"\\app.exe", kNotepad, Parameters(kExecute)); });
        const auto question = Agent().WaitMessage(3000, KernelMessageType::SyncMsgProcessCreation);
        EXPECT_TRUE(question.has_value());
        if (question) {
            meanwhile();
            const auto clean = testing::ProcessCreationAnswer({0, kVerdictAllowClean});
            EXPECT_EQ(Agent().Reply(question->header.messageId, clean), NtStatus::STATUS_SUCCESS);
        }
        opener.join();
        hold_ = false;
        return open;
    }

    testing::TestRoot root_{"file-opens"};
    std::optional<testing::RunningDriver> running_;
    uint32_t volume_ = 0;
    std::atomic<uint32_t> openVerdict_{0};
    std::atomic<uint32_t> imageVerdict_{kVerdictAllowClean};
    std::atomic<bool> hold_{false};
    std::atomic<uint32_t> openQuestions_{0};
    std::atomic<uint32_t> imageQuestions_{0};
};

TEST_F(FileOpensTest, FileOpenRecordsAskOfficeOpensAndReportWatchedReads) {
    Start();
    struct Case {
        const char* name;
        uint32_t processId;
        std::u16string path;
        uint32_t access;
        KernelCommandCode officeCheck;
        KernelCommandCode openMode;
        uint32_t verdict;
        std::optional<KernelMessageType> type;  // none: no record at all
        uint32_t bits;
        int32_t status;
    };
    using C = KernelCommandCode;
    using T = KernelMessageType;
    const Case cases[] = {
        {"Office app asked, refused", kWord, u"\\a.docx", kRead, C::SyncOfficeOpenCheckOn, C::FileOpenEventsOff, 1,
         T::SyncMsgFileOpen, 0x09, NtStatus::STATUS_ACCESS_DENIED},
        {"Office app asked, allowed", kWord, u"\\a.docx", kRead, C::SyncOfficeOpenCheckOn, C::FileOpenEventsOff, 0,
         T::SyncMsgFileOpen, 0x09, NtStatus::STATUS_SUCCESS},
        {"Office app asked while reporting", kWord, u"\\a.docx", kRead, C::SyncOfficeOpenCheckOn,
         C::FileOpenEventsReport, 1, T::SyncMsgFileOpen, 0x19, NtStatus::STATUS_ACCESS_DENIED},
        {"Office app reported", kWord, u"\\a.docx", kRead, C::SyncOfficeOpenCheckOff, C::FileOpenEventsReport, 1,
         T::AsyncMsgFileOpen, 0x11, NtStatus::STATUS_SUCCESS},
        {"other process reported, not asked", kNotepad, u"\\a.docx", kRead, C::SyncOfficeOpenCheckOn,
         C::FileOpenEventsReport, 1, T::AsyncMsgFileOpen, 0x11, NtStatus::STATUS_SUCCESS},
        {"other process, reporting off", kNotepad, u"\\a.docx", kRead, C::SyncOfficeOpenCheckOn, C::FileOpenEventsOff,
         1, std::nullopt, 0, NtStatus::STATUS_SUCCESS},
        {"ask mode refused", kNotepad, u"\\b.pdf", kRead, C::SyncOfficeOpenCheckOff, C::FileOpenEventsAsk, 1,
         T::SyncMsgFileOpen, 0x11, NtStatus::STATUS_ACCESS_DENIED},
        {"ask mode allowed", kNotepad, u"\\b.pdf", kRead, C::SyncOfficeOpenCheckOff, C::FileOpenEventsAsk, 0,
         T::SyncMsgFileOpen, 0x11, NtStatus::STATUS_SUCCESS},
        {"no read data", kNotepad, u"\\b.pdf", kWrite, C::SyncOfficeOpenCheckOff, C::FileOpenEventsAsk, 1,
         std::nullopt, 0, NtStatus::STATUS_SUCCESS},
        {"unwatched extension", kNotepad, u"\\c.txt", kRead, C::SyncOfficeOpenCheckOff, C::FileOpenEventsAsk, 1,
         std::nullopt, 0, NtStatus::STATUS_SUCCESS},
        {"executable opened for execution", kNotepad, u"\\d.exe", kRead | kExecute, C::SyncOfficeOpenCheckOff,
         C::FileOpenEventsReport, 0, T::AsyncMsgFileOpen, 0x13, NtStatus::STATUS_SUCCESS},
        {"executable opened for reading", kNotepad, u"\\d.exe", kRead, C::SyncOfficeOpenCheckOff,
         C::FileOpenEventsReport, 0, T::AsyncMsgFileOpen, 0x11, NtStatus::STATUS_SUCCESS},
        {"upper-case extension", kNotepad, u"\\E.PDF", kRead, C::SyncOfficeOpenCheckOff, C::FileOpenEventsReport, 0,
         T::AsyncMsgFileOpen, 0x11, NtStatus::STATUS_SUCCESS},
    };
    for (const auto* path : {u"\\a.docx", u"\\b.pdf", u"\\c.txt", u"\\d.exe", u"\\E.PDF"}) {
        Files().PutFile(volume_, path, Bytes("contents"));
    }
    for (const Case& c : cases) {
        Command(c.officeCheck);
        Command(c.openMode);
        openVerdict_ = c.verdict;
        const uint64_t before = Built();
        const kernel::CreateResult open = Open(c.path, c.processId, Parameters(c.access));
        EXPECT_EQ(open.status, c.status) << c.name;
        EXPECT_EQ(open.handle != 0, c.status == NtStatus::STATUS_SUCCESS) << c.name;
        if (!c.type) {
            EXPECT_EQ(Built(), before) << c.name;
        } else {
            const auto record = Next<FileOpenRecord>(*c.type);
            ASSERT_TRUE(record.has_value()) << c.name;
            EXPECT_EQ(record->classification, c.bits) << c.name;
            EXPECT_EQ(record->processId, c.processId) << c.name;
            EXPECT_EQ(record->parentId, kParent) << c.name;
            EXPECT_EQ(record->threadId, c.processId + 1) << c.name;
            EXPECT_EQ(record->sessionId, 1u) << c.name;
            EXPECT_EQ(record->name, kDevice + c.path) << c.name;
            EXPECT_EQ(record->nameCut, 0u) << c.name;
            EXPECT_EQ(record->nameLength, (std::u16string(kDevice) + c.path).size() * 2) << c.name;
        }
        Close(open, c.processId);
    }
}

TEST_F(FileOpensTest, NamesAreCutAtTheirFieldsWithTheFullLengthKept) {
    Start();
    Command(KernelCommandCode::FileOpenEventsReport);
    Command(KernelCommandCode::SyncImageLoadCheckOn);
    const size_t prefix = std::u16string(kDevice).size() + 1;  // the device and the backslash
    for (size_t total : {size_t{1023}, size_t{1024}, size_t{1500}}) {
        for (const char16_t* extension : {u".pdf", u".exe"}) {
            const std::u16string path = u"\\" + std::u16string(total - prefix - 4, u'n') + extension;
            const std::u16string full = kDevice + path;
            ASSERT_EQ(full.size(), total);
            Files().PutFile(volume_, path, Image());
            const bool executable = extension == std::u16string(u".exe");
            const kernel::CreateResult open = Open(path, kNotepad, Parameters(executable ? kExecute : kRead));
            ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
            const bool cut = total > 1023;
            if (executable) {
                const auto question = Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation);
                ASSERT_TRUE(question.has_value()) << total;
                EXPECT_EQ(question->imagePath, full.substr(0, 1023)) << total;
                EXPECT_EQ(question->pathCut, cut ? 1u : 0u) << total;
            } else {
                const auto record = Next<FileOpenRecord>(KernelMessageType::AsyncMsgFileOpen);
                ASSERT_TRUE(record.has_value()) << total;
                EXPECT_EQ(record->name, full.substr(0, 1023)) << total;
                EXPECT_EQ(record->nameCut, cut ? 1u : 0u) << total;
                EXPECT_EQ(record->nameLength, total * 2) << total;
            }
            Close(open, kNotepad);
        }
    }
}

TEST_F(FileOpensTest, CleanVerdictsSpareQuestionsUntilAWriteOrAnEpochReset) {
    Start();
    Command(KernelCommandCode::SyncImageLoadCheckOn);
    Files().PutFile(volume_, u"\\app.exe", Image());
    auto run = [&] {
        const kernel::CreateResult open = Open(u"\\app.exe", kNotepad, Parameters(kExecute));
        EXPECT_EQ(open.status, NtStatus::STATUS_SUCCESS);
        return open;
    };
    // The stream's clean verdict lives as long as the file is open anywhere.
    const kernel::CreateResult held = run();
    ASSERT_EQ(imageQuestions_.load(), 1u);
    const auto question = Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation);
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->imageLoadCheck, 1u);
    EXPECT_EQ(question->creation, 0u);
    EXPECT_EQ(question->processId, kNotepad);
    EXPECT_EQ(question->parentId, 0u);
    EXPECT_EQ(question->threadId, kNotepad + 1);
    EXPECT_EQ(question->sessionId, 1u);
    EXPECT_EQ(question->imagePath, std::u16string(kDevice) + u"\\app.exe");
    EXPECT_NE(question->time, 0u);
    EXPECT_EQ(question->createTime, question->time);

    Close(run(), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 1u) << "a clean verdict is not asked again";

    Command(KernelCommandCode::ResetVerdictEpoch);
    Close(run(), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 2u) << "the epoch reset voids it";
    Close(run(), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 2u);

    // A write by anyone voids it too.
    const kernel::CreateResult writer = Open(u"\\app.exe", kWord, Parameters(kWrite));
    ASSERT_EQ(writer.status, NtStatus::STATUS_SUCCESS);
    kernel::WriteParameters write;
    write.byteOffset = 10;
    write.data = Bytes("patch");
    ASSERT_EQ(Files().InjectWrite(writer.handle, As(kWord), write), NtStatus::STATUS_SUCCESS);
    Close(writer, kWord);
    Close(run(), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 3u);

    // Verdict 0 allows and forgets; any other verdict allows and changes nothing.
    Command(KernelCommandCode::ResetVerdictEpoch);
    imageVerdict_ = kVerdictAllow;
    Close(run(), kNotepad);
    imageVerdict_ = 7;
    Close(run(), kNotepad);
    imageVerdict_ = kVerdictAllowClean;
    Close(run(), kNotepad);
    Close(run(), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 6u);
    Close(held, kNotepad);

    // Verdict 2 cancels the open.
    imageVerdict_ = kVerdictBlock;
    Files().PutFile(volume_, u"\\bad.exe", Image());
    const kernel::CreateResult refused = Open(u"\\bad.exe", kNotepad, Parameters(kExecute));
    EXPECT_EQ(refused.status, NtStatus::STATUS_VIRUS_INFECTED);
    EXPECT_EQ(refused.handle, 0u);
}

TEST_F(FileOpensTest, AnAnswerToAQuestionAskedBeforeAnEpochResetIsNotCached) {
    Start();
    Command(KernelCommandCode::SyncImageLoadCheckOn);
    Files().PutFile(volume_, u"\\app.exe", Image());
    const kernel::CreateResult held = Open(u"\\app.exe", kWord, Parameters(kRead));  // keeps the stream
    ASSERT_EQ(held.status, NtStatus::STATUS_SUCCESS);

    const kernel::CreateResult first =
        OpenExecuteAnsweredCleanAfter([&] { Command(KernelCommandCode::ResetVerdictEpoch); });
    EXPECT_EQ(first.status, NtStatus::STATUS_SUCCESS);
    Close(first, kNotepad);

    Close(Open(u"\\app.exe", kNotepad, Parameters(kExecute)), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 2u) << "the late clean verdict must not spare this question";
    Close(Open(u"\\app.exe", kNotepad, Parameters(kExecute)), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 2u) << "an answer with the epoch unchanged is cached";
    Close(held, kWord);
}

TEST_F(FileOpensTest, AnAnswerToAQuestionAskedBeforeAWriteIsNotCached) {
    Start();
    Command(KernelCommandCode::SyncImageLoadCheckOn);
    Files().PutFile(volume_, u"\\app.exe", Image());
    const kernel::CreateResult writer = Open(u"\\app.exe", kWord, Parameters(kWrite));  // keeps the stream
    ASSERT_EQ(writer.status, NtStatus::STATUS_SUCCESS);

    // The file changes while the agent looks at its old contents.
    const kernel::CreateResult first = OpenExecuteAnsweredCleanAfter([&] {
        kernel::WriteParameters write;
        write.byteOffset = 10;
        write.data = Bytes("patch");
        ASSERT_EQ(Files().InjectWrite(writer.handle, As(kWord), write), NtStatus::STATUS_SUCCESS);
    });
    EXPECT_EQ(first.status, NtStatus::STATUS_SUCCESS);
    Close(first, kNotepad);

    Close(Open(u"\\app.exe", kNotepad, Parameters(kExecute)), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 2u) << "a clean verdict on the old contents must not spare the new";
    Close(writer, kWord);
}

TEST_F(FileOpensTest, WithoutAVerdictOpensProceedAndNothingIsCached) {
    Start(300);
    Command(KernelCommandCode::SyncImageLoadCheckOn);
    Command(KernelCommandCode::SyncOfficeOpenCheckOn);
    Files().PutFile(volume_, u"\\app.exe", Image());
    Files().PutFile(volume_, u"\\a.docx", Bytes("doc"));
    const kernel::CreateResult held = Open(u"\\app.exe", kWord, Parameters(kRead));
    hold_ = true;
    const kernel::CreateResult document = Open(u"\\a.docx", kWord, Parameters(kRead));
    EXPECT_EQ(document.status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(openQuestions_.load(), 1u);
    Close(document, kWord);
    const kernel::CreateResult image = Open(u"\\app.exe", kNotepad, Parameters(kExecute));
    EXPECT_EQ(image.status, NtStatus::STATUS_SUCCESS);
    Close(image, kNotepad);
    hold_ = false;
    Close(Open(u"\\app.exe", kNotepad, Parameters(kExecute)), kNotepad);
    EXPECT_EQ(imageQuestions_.load(), 2u);
    Close(held, kWord);
}

TEST_F(FileOpensTest, ExclusiveWriteOpensTrackWhatTheAgentCannotReadMeanwhile) {
    Start();
    Command(KernelCommandCode::FileWriteEventsOn);
    const kernel::CreateParameters exclusive = Parameters(kWrite, 0);
    kernel::WriteParameters image;
    image.data = Image();

    // A file of one byte may become anything: tracked, and reported once it is an image.
    Files().PutFile(volume_, u"\\tiny", Bytes("a"));
    kernel::CreateResult open = Open(u"\\tiny", kNotepad, exclusive);
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectWrite(open.handle, As(kNotepad), image), NtStatus::STATUS_SUCCESS);
    Close(open, kNotepad);
    auto record = Next<FileModifiedRecord>(KernelMessageType::SyncMsgFileModified);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, 1u);
    EXPECT_EQ(record->fileType, 0x03u);
    EXPECT_EQ(record->processId, kNotepad);
    EXPECT_EQ(record->shareAccess, 0u);
    EXPECT_EQ(record->name, u"C:\\tiny");

    // Three bytes of nothing in particular: not tracked, nothing reported.
    Files().PutFile(volume_, u"\\small", Bytes("abc"));
    uint64_t before = Built();
    open = Open(u"\\small", kNotepad, exclusive);
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Files().InjectWrite(open.handle, As(kNotepad), image), NtStatus::STATUS_SUCCESS);
    Close(open, kNotepad);
    EXPECT_EQ(Built(), before);

    // A header that cannot be read is carried to the agent as flag 0x40.
    Files().PutFile(volume_, u"\\data", Bytes("abcdef"));
    Kernel().Fail(kernel::Call::ReadFile, NtStatus::STATUS_UNSUCCESSFUL);
    open = Open(u"\\data", kNotepad, Parameters(kWrite, 0, kernel::kFileOverwriteIf));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    Close(open, kNotepad);
    record = Next<FileModifiedRecord>(KernelMessageType::AsyncMsgFileModified);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, 4u);
    EXPECT_EQ(record->handleFlags, 0x40u);

    // Delete-on-close without replacing the file: asked at once, reported once.
    Files().PutFile(volume_, u"\\gone.tmp", Bytes("xyz"));
    before = Built();
    open = Open(u"\\gone.tmp", kNotepad, Parameters(kernel::kDelete, 0, kernel::kFileOpen, kernel::kFileDeleteOnClose));
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    record = Next<FileModifiedRecord>(KernelMessageType::SyncMsgFileModified);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, 2u);
    EXPECT_EQ(record->fileType, 0x01u);
    EXPECT_EQ(record->parentId, kParent);
    EXPECT_EQ(record->threadId, kNotepad + 1);
    EXPECT_EQ(record->desiredAccess, kernel::kDelete);
    EXPECT_EQ(record->createOptions, kernel::kFileDeleteOnClose);
    EXPECT_EQ(record->createDisposition, kernel::kFileOpen);
    EXPECT_EQ(record->createInformation, 0u);
    EXPECT_EQ(record->name, u"C:\\gone.tmp");
    Close(open, kNotepad);
    EXPECT_EQ(Built(), before + 1);
    EXPECT_FALSE(Files().FileBytes(volume_, u"\\gone.tmp").has_value());
}

}  // namespace
}  // namespace gardelin::driver
