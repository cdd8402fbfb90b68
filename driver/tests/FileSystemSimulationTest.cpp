// The simulation's file system and the Filter Manager over it: what each operation does to
// the files, when the filter's callbacks run and what they see, where contexts live and
// how long, names, reads through an instance, and injected failures.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver::kernel {
namespace {

using gardelin::testing::Eventually;
using gardelin::testing::StaysFalse;

constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume3";
constexpr uint32_t kReadWrite = kFileReadData | kFileWriteData;

VolumeSpec NtfsVolume() {
    VolumeSpec spec;
    spec.deviceName = kDevice;
    spec.driveLetter = u"C:";
    return spec;
}

CreateParameters Access(uint32_t desiredAccess, uint32_t disposition = kFileOpen, uint32_t options = 0) {
    CreateParameters parameters;
    parameters.desiredAccess = desiredAccess;
    parameters.disposition = disposition;
    parameters.createOptions = options;
    return parameters;
}

WriteParameters Bytes(std::vector<uint8_t> data, uint64_t offset = 0) {
    WriteParameters write;
    write.byteOffset = offset;
    write.data = std::move(data);
    return write;
}

SetInformationParameters RenameTo(std::u16string target, bool replace = false) {
    SetInformationParameters info;
    info.infoClass = FileInformationClass::Rename;
    info.renameTarget = std::move(target);
    info.replaceIfExists = replace;
    return info;
}

// Every callback, as "pre <op>" / "post <op> <status>", and what the test wants answered.
class FileSystemSimulationTest : public ::testing::Test {
protected:
    FileSystemSimulationTest() { volume_ = fs_.Mount(NtfsVolume()); }
    ~FileSystemSimulationTest() override { filters_.UnregisterFilter(); }

    void Start() {
        FilterRegistration registration;
        registration.instanceSetup = [this](Instance*, uint32_t type) {
            Log("setup " + std::to_string(type));
            return setupStatus_;
        };
        registration.instanceTeardownStart = [this](Instance*) { Log("teardown"); };
        registration.preOperation = [this](MajorFunction major, CallbackData* data,
                                           std::shared_ptr<void>* completion) {
            Log("pre " + Name(major));
            *completion = std::make_shared<int>(7);
            return pre_ ? pre_(major, data) : PreOperationStatus::SuccessWithCallback;
        };
        registration.postOperation = [this](MajorFunction major, CallbackData* data,
                                            std::shared_ptr<void> completion) {
            Log("post " + Name(major) + " " + std::to_string(data->status) +
                (completion && *std::static_pointer_cast<int>(completion) == 7 ? "" : " lost completion"));
            if (post_) post_(major, data);
        };
        ASSERT_EQ(filters_.RegisterFilter(std::move(registration)), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(filters_.StartFiltering(), NtStatus::STATUS_SUCCESS);
    }

    static std::string Name(MajorFunction major) {
        switch (major) {
            case MajorFunction::Create: return "create";
            case MajorFunction::Write: return "write";
            case MajorFunction::SetInformation: return "set-information";
            case MajorFunction::FileSystemControl: return "fsctl";
            case MajorFunction::Cleanup: return "cleanup";
        }
        return "?";
    }
    void Log(std::string line) {
        std::lock_guard<std::mutex> held(logLock_);
        log_.push_back(std::move(line));
    }
    std::vector<std::string> TakeLog() {
        std::lock_guard<std::mutex> held(logLock_);
        return std::exchange(log_, {});
    }

    CreateResult Open(const std::u16string& path, const CreateParameters& parameters) {
        return fs_.InjectCreate(volume_, path, requestor_, parameters);
    }
    uint64_t OpenOk(const std::u16string& path, const CreateParameters& parameters) {
        const CreateResult result = Open(path, parameters);
        EXPECT_EQ(result.status, NtStatus::STATUS_SUCCESS) << std::string(path.begin(), path.end());
        return result.handle;
    }
    FileNameInformation NameOf(FileObject* file) {
        FileNameInformation name;
        EXPECT_EQ(filters_.GetFileName(file, &name), NtStatus::STATUS_SUCCESS);
        return name;
    }

    Kernel kernel_;
    FilterManager filters_{kernel_};
    FileSystemSimulation fs_{kernel_, filters_};
    uint32_t volume_ = 0;
    Requestor requestor_{1200, 1300, 1, false};
    int32_t setupStatus_ = NtStatus::STATUS_SUCCESS;
    std::function<PreOperationStatus(MajorFunction, CallbackData*)> pre_;
    std::function<void(MajorFunction, CallbackData*)> post_;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

TEST_F(FileSystemSimulationTest, DispositionsAgainstPresenceGiveTheFileSystemsAnswers) {
    struct Case {
        const char* name;
        bool exists;
        uint32_t disposition;
        int32_t status;
        uint64_t information;
        size_t sizeAfter;  // the file's size afterwards (SIZE_MAX: no file)
    } cases[] = {
        {"supersede existing", true, kFileSupersede, NtStatus::STATUS_SUCCESS, kFileSuperseded, 0},
        {"open existing", true, kFileOpen, NtStatus::STATUS_SUCCESS, kFileOpened, 3},
        {"create existing", true, kFileCreate, NtStatus::STATUS_OBJECT_NAME_COLLISION, 0, 3},
        {"open-if existing", true, kFileOpenIf, NtStatus::STATUS_SUCCESS, kFileOpened, 3},
        {"overwrite existing", true, kFileOverwrite, NtStatus::STATUS_SUCCESS, kFileOverwritten, 0},
        {"overwrite-if existing", true, kFileOverwriteIf, NtStatus::STATUS_SUCCESS, kFileOverwritten, 0},
        {"supersede missing", false, kFileSupersede, NtStatus::STATUS_SUCCESS, kFileCreated, 0},
        {"open missing", false, kFileOpen, NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, 0, SIZE_MAX},
        {"create missing", false, kFileCreate, NtStatus::STATUS_SUCCESS, kFileCreated, 0},
        {"open-if missing", false, kFileOpenIf, NtStatus::STATUS_SUCCESS, kFileCreated, 0},
        {"overwrite missing", false, kFileOverwrite, NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, 0, SIZE_MAX},
        {"overwrite-if missing", false, kFileOverwriteIf, NtStatus::STATUS_SUCCESS, kFileCreated, 0},
        {"no such disposition", true, 6, NtStatus::STATUS_INVALID_PARAMETER, 0, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path =
            u"\\Dir\\File" + std::u16string(1, static_cast<char16_t>(u'A' + n++)) + u".txt";
        if (c.exists) fs_.PutFile(volume_, path, {1, 2, 3});
        // Names match without regard to case, as on NTFS.
        std::u16string asked = path;
        for (char16_t& ch : asked) ch = (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch + 32) : ch;
        const CreateResult result = Open(asked, Access(kReadWrite, c.disposition));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);
        EXPECT_EQ(result.handle != 0, c.status == NtStatus::STATUS_SUCCESS);
        const auto bytes = fs_.FileBytes(volume_, path);
        EXPECT_EQ(bytes ? bytes->size() : SIZE_MAX, c.sizeAfter);
    }
}

TEST_F(FileSystemSimulationTest, RefusalsOfTheFileSystem) {
    fs_.PutFile(volume_, u"\\locked.bin", {1});
    fs_.PutFile(volume_, u"\\doomed.bin", {1});
    fs_.PutFile(volume_, u"\\plain.bin", {1});
    CreateParameters exclusive = Access(kFileReadData);
    exclusive.shareAccess = 0;
    const uint64_t locked = OpenOk(u"\\locked.bin", exclusive);
    EXPECT_EQ(Open(u"\\locked.bin", Access(kFileReadData)).status, NtStatus::STATUS_SHARING_VIOLATION);
    // An open for attributes only takes no part in sharing.
    EXPECT_EQ(Open(u"\\locked.bin", Access(0x80)).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectCleanup(locked, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\locked.bin", Access(kFileReadData)).status, NtStatus::STATUS_SUCCESS);

    const uint64_t doomed = OpenOk(u"\\doomed.bin", Access(kDelete));
    SetInformationParameters dispose;
    dispose.infoClass = FileInformationClass::Disposition;
    dispose.deleteFile = true;
    EXPECT_EQ(fs_.InjectSetInformation(doomed, requestor_, dispose), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\doomed.bin", Access(kFileReadData)).status, NtStatus::STATUS_DELETE_PENDING);

    EXPECT_EQ(Open(u"\\plain.bin", Access(kFileReadData, kFileOpen, kFileDirectoryFile)).status,
              NtStatus::STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(Open(u"\\", Access(kFileReadData, kFileOpen, kFileNonDirectoryFile)).status,
              NtStatus::STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(Open(u"no-separator", Access(kFileReadData)).status, NtStatus::STATUS_INVALID_PARAMETER);

    // Each operation needs its right on the open.
    const uint64_t readOnly = OpenOk(u"\\plain.bin", Access(kFileReadData));
    EXPECT_EQ(fs_.InjectWrite(readOnly, requestor_, Bytes({9})), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(fs_.InjectSetInformation(readOnly, requestor_, RenameTo(u"\\x.bin")),
              NtStatus::STATUS_ACCESS_DENIED);
    SetInformationParameters resize;
    resize.infoClass = FileInformationClass::EndOfFile;
    EXPECT_EQ(fs_.InjectSetInformation(readOnly, requestor_, resize), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\plain.bin"), std::vector<uint8_t>{1});
    EXPECT_EQ(fs_.InjectWrite(0xDEAD, requestor_, Bytes({9})), NtStatus::STATUS_INVALID_HANDLE);
}

TEST_F(FileSystemSimulationTest, WritesAndSizeChangesShapeTheBytes) {
    const uint64_t handle = OpenOk(u"\\data.bin", Access(kReadWrite, kFileCreate));
    EXPECT_EQ(fs_.InjectWrite(handle, requestor_, Bytes({1, 2, 3})), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectWrite(handle, requestor_, Bytes({9}, 5)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectWrite(handle, requestor_, Bytes({7}, UINT64_MAX)),
              NtStatus::STATUS_SUCCESS);  // appends
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\data.bin"), (std::vector<uint8_t>{1, 2, 3, 0, 0, 9, 7}));

    SetInformationParameters info;
    info.infoClass = FileInformationClass::Allocation;
    info.newSize = 100;  // more room leaves the end where it is
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, info), NtStatus::STATUS_SUCCESS);
    info.newSize = 4;
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, info), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\data.bin"), (std::vector<uint8_t>{1, 2, 3, 0}));
    info.infoClass = FileInformationClass::EndOfFile;
    info.newSize = 6;
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, info), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\data.bin"), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0}));
    // A write past what the model keeps is refused instead of allocated.
    EXPECT_EQ(fs_.InjectWrite(handle, requestor_, Bytes({1}, 1ull << 40)),
              NtStatus::STATUS_INSUFFICIENT_RESOURCES);

    // A size far beyond the bytes kept (a file above 4 GiB) costs no memory and reads as
    // zeros; its size is what a header read reports.
    Start();
    info.newSize = 5ull << 30;
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, info), NtStatus::STATUS_SUCCESS);
    FileObject* file = nullptr;
    pre_ = [&](MajorFunction, CallbackData* data) {
        file = data->fileObject;
        return PreOperationStatus::SuccessNoCallback;
    };
    ASSERT_EQ(fs_.InjectFileSystemControl(handle, requestor_, 0x90000), NtStatus::STATUS_SUCCESS);
    uint8_t head[2] = {};
    uint32_t read = 0;
    uint64_t size = 0;
    EXPECT_EQ(filters_.ReadFile(fs_.InstanceOf(volume_), file, (4ull << 30), head, &read, &size),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(size, 5ull << 30);
    EXPECT_EQ(read, 2u);
}

TEST_F(FileSystemSimulationTest, CallbacksRunAroundTheModelsWork) {
    Start();
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"setup 2"});

    // The post-create sees the open done: the file exists and the information is set.
    std::vector<uint64_t> seen;
    post_ = [&](MajorFunction, CallbackData* data) {
        seen.push_back(data->information);
        seen.push_back(fs_.FileBytes(volume_, u"\\a.txt").has_value());
    };
    const uint64_t handle = OpenOk(u"\\a.txt", Access(kReadWrite, kFileCreate));
    EXPECT_EQ(seen, (std::vector<uint64_t>{kFileCreated, 1}));
    post_ = nullptr;
    EXPECT_EQ(fs_.InjectWrite(handle, requestor_, Bytes({1})), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectCleanup(handle, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"pre create", "post create 0", "pre write", "post write 0",
                                                   "pre cleanup", "post cleanup 0"}));

    // A failure of the file system still reaches the post-operation.
    EXPECT_EQ(Open(u"\\a.txt", Access(kReadWrite, kFileCreate)).status,
              NtStatus::STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{
                  "pre create", "post create " + std::to_string(NtStatus::STATUS_OBJECT_NAME_COLLISION)}));

    // No callback asked: no post. Complete: the model does nothing and the pre's status is
    // the answer.
    struct Case {
        PreOperationStatus answer;
        int32_t completeWith;
        std::vector<std::string> log;
        bool created;
    } cases[] = {
        {PreOperationStatus::SuccessNoCallback, 0, {"pre create"}, true},
        {PreOperationStatus::Synchronize, 0, {"pre create", "post create 0"}, true},
        {PreOperationStatus::Complete, NtStatus::STATUS_ACCESS_DENIED, {"pre create"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        pre_ = [&](MajorFunction, CallbackData* data) {
            data->status = c.completeWith;
            return c.answer;
        };
        const std::u16string path = u"\\case" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
        const CreateResult result = Open(path, Access(kReadWrite, kFileCreate));
        EXPECT_EQ(result.status, c.completeWith);
        EXPECT_EQ(result.handle != 0, c.created);
        EXPECT_EQ(fs_.FileBytes(volume_, path).has_value(), c.created);
        EXPECT_EQ(TakeLog(), c.log);
    }

    // A post-create that fails the open cancels it: no handle, but the file stays created.
    pre_ = nullptr;
    post_ = [](MajorFunction, CallbackData* data) {
        data->status = NtStatus::STATUS_VIRUS_INFECTED;
        data->information = 0;
    };
    const CreateResult cancelled = Open(u"\\evil.exe", Access(kReadWrite, kFileCreate));
    EXPECT_EQ(cancelled.status, NtStatus::STATUS_VIRUS_INFECTED);
    EXPECT_EQ(cancelled.handle, 0u);
    EXPECT_TRUE(fs_.FileBytes(volume_, u"\\evil.exe").has_value());
    // The cancelled open holds no sharing against the next one.
    post_ = nullptr;
    CreateParameters exclusive = Access(kReadWrite);
    exclusive.shareAccess = 0;
    EXPECT_EQ(Open(u"\\evil.exe", exclusive).status, NtStatus::STATUS_SUCCESS);
}

TEST_F(FileSystemSimulationTest, NoCallbacksWithoutStartedFilteringOrAnAttachedInstance) {
    // Registered, not started: nothing runs.
    FilterRegistration registration;
    registration.preOperation = [this](MajorFunction, CallbackData*, std::shared_ptr<void>*) {
        Log("pre");
        return PreOperationStatus::SuccessNoCallback;
    };
    registration.instanceSetup = [this](Instance*, uint32_t) {
        Log("setup");
        return setupStatus_;
    };
    ASSERT_EQ(filters_.RegisterFilter(registration), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(filters_.RegisterFilter(registration), NtStatus::STATUS_ALREADY_REGISTERED);
    EXPECT_EQ(Open(u"\\a", Access(kReadWrite, kFileCreate)).status, NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(fs_.Attached(volume_));
    EXPECT_TRUE(TakeLog().empty());

    // Started: the mounted volume is attached; a volume whose setup refuses is not, and its
    // operations run without callbacks.
    ASSERT_EQ(filters_.StartFiltering(), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(fs_.Attached(volume_));
    setupStatus_ = NtStatus::STATUS_FLT_DO_NOT_ATTACH;
    VolumeSpec other = NtfsVolume();
    other.deviceName = u"\\Device\\HarddiskVolume9";
    const uint32_t refused = fs_.Mount(other);
    EXPECT_FALSE(fs_.Attached(refused));
    EXPECT_EQ(fs_.InjectCreate(refused, u"\\b", requestor_, Access(kReadWrite, kFileCreate)).status,
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"setup", "setup"}));
    EXPECT_EQ(Open(u"\\a", Access(kReadWrite)).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"pre"});

    // Injected registration failures.
    filters_.UnregisterFilter();
    kernel_.Fail(Call::RegisterFilter, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(filters_.RegisterFilter(registration), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(filters_.IsRegistered());
    EXPECT_EQ(filters_.StartFiltering(), NtStatus::STATUS_INVALID_PARAMETER);
}

TEST_F(FileSystemSimulationTest, ContextsKeepOrReplaceAndLiveAsLongAsTheirObjects) {
    Start();
    std::vector<FileObject*> objects;
    pre_ = [&](MajorFunction major, CallbackData* data) {
        if (major == MajorFunction::Create) {
            objects.push_back(data->fileObject);
            // No stream before the open has found its file.
            EXPECT_EQ(filters_.SetStreamContext(data->fileObject, std::make_shared<int>(0)), nullptr);
        }
        return PreOperationStatus::SuccessNoCallback;
    };
    fs_.PutFile(volume_, u"\\shared.txt", {1});
    const uint64_t first = OpenOk(u"\\shared.txt", Access(kFileReadData));
    const uint64_t second = OpenOk(u"\\SHARED.TXT", Access(kFileReadData));
    ASSERT_EQ(objects.size(), 2u);

    auto stream = std::make_shared<int>(1);
    EXPECT_EQ(filters_.SetStreamContext(objects[0], stream), stream);
    // The second handle's file is the same stream: its set keeps the first one's context.
    EXPECT_EQ(filters_.SetStreamContext(objects[1], std::make_shared<int>(2)), stream);
    EXPECT_EQ(filters_.GetStreamContext(objects[1]), stream);

    auto handleA = std::make_shared<int>(3);
    auto handleB = std::make_shared<int>(4);
    EXPECT_EQ(filters_.SetStreamHandleContext(objects[0], handleA, false), handleA);
    EXPECT_EQ(filters_.SetStreamHandleContext(objects[0], handleB, false), handleA);
    EXPECT_EQ(filters_.SetStreamHandleContext(objects[0], handleB, true), handleB);
    EXPECT_EQ(filters_.GetStreamHandleContext(objects[1]), nullptr);

    auto instance = std::make_shared<int>(5);
    filters_.SetInstanceContext(fs_.InstanceOf(volume_), instance);
    EXPECT_EQ(filters_.GetInstanceContext(fs_.InstanceOf(volume_)), instance);

    std::weak_ptr<int> streamGone = stream;
    std::weak_ptr<int> handleGone = handleB;
    stream.reset();
    handleA.reset();
    handleB.reset();
    // The handle context goes with its handle; the stream context with the file's last open.
    EXPECT_EQ(fs_.InjectCleanup(first, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(handleGone.expired());
    EXPECT_FALSE(streamGone.expired());
    EXPECT_EQ(fs_.InjectCleanup(second, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(streamGone.expired());
    const uint64_t third = OpenOk(u"\\shared.txt", Access(kFileReadData));
    EXPECT_EQ(filters_.GetStreamContext(objects.back()), nullptr);

    // Unregistering forgets every context.
    EXPECT_EQ(filters_.SetStreamContext(objects.back(), std::make_shared<int>(6)) != nullptr, true);
    std::weak_ptr<int> instanceGone = instance;
    instance.reset();
    filters_.UnregisterFilter();
    EXPECT_TRUE(instanceGone.expired());
    EXPECT_EQ(filters_.GetStreamContext(objects.back()), nullptr);
    EXPECT_EQ(fs_.InjectCleanup(third, requestor_), NtStatus::STATUS_SUCCESS);
}

TEST_F(FileSystemSimulationTest, RenameMovesTheFileAndKeepsItsStream) {
    Start();
    FileObject* object = nullptr;
    pre_ = [&](MajorFunction major, CallbackData* data) {
        if (major == MajorFunction::Create) object = data->fileObject;
        return PreOperationStatus::SuccessNoCallback;
    };
    fs_.PutFile(volume_, u"\\a.tmp", {'d'});
    fs_.PutFile(volume_, u"\\taken.docx", {'t'});
    const uint64_t handle = OpenOk(u"\\a.tmp", Access(kDelete | kFileWriteData));
    FileObject* renamed = object;
    auto stream = std::make_shared<int>(1);
    filters_.SetStreamContext(renamed, stream);

    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, RenameTo(u"\\taken.docx")),
              NtStatus::STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, RenameTo(u"\\Device\\HarddiskVolume4\\x.docx")),
              NtStatus::STATUS_NOT_SAME_DEVICE);
    // The target given with the volume's device name in front is the same as relative.
    EXPECT_EQ(
        fs_.InjectSetInformation(handle, requestor_, RenameTo(std::u16string(kDevice) + u"\\Docs\\a.docx")),
        NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(fs_.FileBytes(volume_, u"\\a.tmp"));
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\docs\\A.DOCX"), std::vector<uint8_t>{'d'});
    EXPECT_EQ(filters_.GetStreamContext(renamed), stream);
    const FileNameInformation name = NameOf(renamed);
    EXPECT_EQ(name.name, std::u16string(kDevice) + u"\\Docs\\a.docx");
    EXPECT_EQ(name.extension, u"docx");

    // Onto an existing file: only when replacing, and never onto one that is open.
    const uint64_t blocker = OpenOk(u"\\taken.docx", Access(kFileReadData));
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, RenameTo(u"\\taken.docx", true)),
              NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(fs_.InjectCleanup(blocker, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectSetInformation(handle, requestor_, RenameTo(u"\\taken.docx", true)),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\taken.docx"), std::vector<uint8_t>{'d'});
    EXPECT_EQ(filters_.GetStreamContext(renamed), stream);

    FileNameInformation destination;
    EXPECT_EQ(filters_.GetDestinationFileName(renamed, u"\\x\\y.Tar.GZ", &destination),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(destination.name, std::u16string(kDevice) + u"\\x\\y.Tar.GZ");
    EXPECT_EQ(destination.extension, u"GZ");
    EXPECT_EQ(filters_.GetDestinationFileName(renamed, u"relative.txt", &destination),
              NtStatus::STATUS_INVALID_PARAMETER);
}

TEST_F(FileSystemSimulationTest, DeletionHappensAtTheLastCleanupOfADeletePendingFile) {
    Start();
    std::vector<uint32_t> flags;
    pre_ = [&](MajorFunction major, CallbackData* data) {
        if (major == MajorFunction::Cleanup) flags.push_back(filters_.FileObjectFlags(data->fileObject));
        return PreOperationStatus::SuccessWithCallback;
    };
    post_ = [&](MajorFunction major, CallbackData* data) {
        if (major == MajorFunction::Cleanup) flags.push_back(filters_.FileObjectFlags(data->fileObject));
    };

    // Delete-on-close: the mark comes with the file system's cleanup, after the pre-cleanup.
    fs_.PutFile(volume_, u"\\temp.txt", {1});
    const uint64_t onClose = OpenOk(u"\\temp.txt", Access(kDelete, kFileOpen, kFileDeleteOnClose));
    EXPECT_EQ(fs_.InjectCleanup(onClose, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(flags, (std::vector<uint32_t>{0, kFoDeletePending | kFoCleanupComplete}));
    EXPECT_FALSE(fs_.FileBytes(volume_, u"\\temp.txt"));

    // A disposition marks its own open at once; the file goes with the last handle.
    flags.clear();
    fs_.PutFile(volume_, u"\\kept-open.txt", {1});
    const uint64_t disposer = OpenOk(u"\\kept-open.txt", Access(kDelete));
    const uint64_t reader = OpenOk(u"\\kept-open.txt", Access(kFileReadData));
    SetInformationParameters dispose;
    dispose.infoClass = FileInformationClass::Disposition;
    dispose.deleteFile = true;
    EXPECT_EQ(fs_.InjectSetInformation(disposer, requestor_, dispose), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectCleanup(disposer, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(fs_.FileBytes(volume_, u"\\kept-open.txt"));
    EXPECT_EQ(fs_.InjectCleanup(reader, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(fs_.FileBytes(volume_, u"\\kept-open.txt"));
    EXPECT_EQ(flags, (std::vector<uint32_t>{kFoDeletePending, kFoDeletePending | kFoCleanupComplete, 0,
                                            kFoCleanupComplete}));

    // A closed handle takes only the paging writes that flush it.
    fs_.PutFile(volume_, u"\\flushed.txt", {1});
    const uint64_t flushed = OpenOk(u"\\flushed.txt", Access(kFileWriteData));
    EXPECT_EQ(fs_.InjectCleanup(flushed, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectCleanup(flushed, requestor_), NtStatus::STATUS_INVALID_HANDLE);
    EXPECT_EQ(fs_.InjectWrite(flushed, requestor_, Bytes({2})), NtStatus::STATUS_INVALID_HANDLE);
    WriteParameters paging = Bytes({2});
    paging.nocacheSynchronousPaging = true;
    flags.clear();
    pre_ = [&](MajorFunction, CallbackData* data) {
        flags.push_back(filters_.FileObjectFlags(data->fileObject));
        return PreOperationStatus::SuccessNoCallback;
    };
    EXPECT_EQ(fs_.InjectWrite(flushed, Requestor{4, 8, 0, true}, paging), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(flags, std::vector<uint32_t>{kFoCleanupComplete});
    EXPECT_EQ(fs_.FileBytes(volume_, u"\\flushed.txt"), std::vector<uint8_t>{2});
}

TEST_F(FileSystemSimulationTest, NamesAreParsedIntoVolumeFinalComponentAndExtension) {
    struct Case {
        std::u16string name;
        std::u16string volume;
        std::u16string finalComponent;
        std::u16string extension;
    } cases[] = {
        {u"\\Device\\HarddiskVolume3\\Users\\a.txt", kDevice, u"a.txt", u"txt"},
        {u"\\Device\\HarddiskVolume3\\a.tar.gz", kDevice, u"a.tar.gz", u"gz"},
        {u"\\Device\\HarddiskVolume3\\dir.d\\noext", kDevice, u"noext", u""},
        {u"\\Device\\HarddiskVolume3\\trailing.", kDevice, u"trailing.", u""},
        {u"\\Device\\HarddiskVolume3\\doc.docx:Zone.Identifier", kDevice, u"doc.docx:Zone.Identifier",
         u"docx"},
        {u"\\Device\\HarddiskVolume3", kDevice, u"", u""},
        // Another volume's name is not this volume's.
        {u"\\Device\\HarddiskVolume33\\b.exe", u"", u"b.exe", u"exe"},
    };
    for (const Case& c : cases) {
        const FileNameInformation parsed = FilterManager::ParseFileName(c.name, kDevice);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.volume, c.volume);
        EXPECT_EQ(parsed.finalComponent, c.finalComponent);
        EXPECT_EQ(parsed.extension, c.extension);
    }

    // In pre-create the name is what the open asked for, spelt as the volume stores an
    // existing file; a target-directory open names the file it asked about.
    Start();
    fs_.PutFile(volume_, u"\\Users\\Report.DOCX", {1});
    std::vector<std::u16string> names;
    pre_ = [&](MajorFunction, CallbackData* data) {
        names.push_back(NameOf(data->fileObject).name);
        return PreOperationStatus::SuccessNoCallback;
    };
    OpenOk(u"\\users\\report.docx", Access(kFileReadData));
    OpenOk(u"\\new.txt", Access(kFileReadData, kFileCreate));
    CreateParameters target = Access(kFileWriteData);
    target.openTargetDirectory = true;
    const CreateResult targetOpen = Open(u"\\Users\\moved.txt", target);
    EXPECT_EQ(targetOpen.information, 5u);  // the file does not exist
    EXPECT_EQ(names, (std::vector<std::u16string>{std::u16string(kDevice) + u"\\Users\\Report.DOCX",
                                                  std::u16string(kDevice) + u"\\new.txt",
                                                  std::u16string(kDevice) + u"\\Users\\moved.txt"}));
}

TEST_F(FileSystemSimulationTest, ReadsThroughTheInstanceAndInjectedFailures) {
    Start();
    fs_.PutFile(volume_, u"\\tool.exe", {'M', 'Z', 0x90});
    struct Seen {
        int32_t status;
        uint32_t read;
        uint64_t size;
        std::vector<uint8_t> bytes;
    };
    std::vector<Seen> seen;
    auto readHead = [&](CallbackData* data, uint64_t offset) {
        uint8_t head[2] = {0xEE, 0xEE};
        Seen s{0, 99, 99, {}};
        s.status = filters_.ReadFile(data->instance, data->fileObject, offset, head, &s.read, &s.size);
        s.bytes.assign(head, head + 2);
        seen.push_back(s);
    };
    pre_ = [&](MajorFunction, CallbackData* data) {
        readHead(data, 0);
        readHead(data, 2);
        readHead(data, 3);
        return PreOperationStatus::SuccessNoCallback;
    };
    const uint64_t tool = OpenOk(u"\\tool.exe", Access(kFileExecute));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(seen[0].read, 2u);
    EXPECT_EQ(seen[0].size, 3u);
    EXPECT_EQ(seen[0].bytes, (std::vector<uint8_t>{'M', 'Z'}));
    EXPECT_EQ(seen[1].read, 1u);  // a short read at the end
    EXPECT_EQ(seen[2].status, NtStatus::STATUS_END_OF_FILE);

    // A file the open is about to create cannot be read yet.
    seen.clear();
    OpenOk(u"\\fresh.exe", Access(kReadWrite, kFileCreate));
    EXPECT_EQ(seen.at(0).status, NtStatus::STATUS_OBJECT_NAME_NOT_FOUND);

    // Injected failures: the name query and the read answer the injected status.
    seen.clear();
    kernel_.Fail(Call::ReadFile, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    int32_t nameStatus = 0;
    pre_ = [&](MajorFunction, CallbackData* data) {
        FileNameInformation name;
        nameStatus = filters_.GetFileName(data->fileObject, &name);
        readHead(data, 0);
        return PreOperationStatus::SuccessNoCallback;
    };
    kernel_.Fail(Call::QueryFileName, NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fs_.InjectCleanup(tool, requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(nameStatus, NtStatus::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(seen.at(0).status, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(seen.at(0).read, 0u);
}

TEST_F(FileSystemSimulationTest, VolumeOpensWriteWholeSectorsOfTheRawDisk) {
    VolumeSpec disk;
    disk.deviceName = u"\\Device\\Harddisk0\\DR0";
    disk.fileSystemType = kFileSystemRaw;
    const uint32_t raw = fs_.Mount(disk);
    Start();
    uint32_t flags = 0;
    bool named = true;
    pre_ = [&](MajorFunction major, CallbackData* data) {
        if (major == MajorFunction::Write) {
            flags = filters_.FileObjectFlags(data->fileObject);
            named = filters_.HasFileName(data->fileObject);
        }
        return PreOperationStatus::SuccessNoCallback;
    };
    fs_.PutFile(raw, u"", std::vector<uint8_t>(1024, 0));
    CreateParameters parameters = Access(kReadWrite);
    parameters.volumeOpen = true;
    const CreateResult open = fs_.InjectCreate(raw, u"", requestor_, parameters);
    ASSERT_EQ(open.status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(fs_.InjectWrite(open.handle, requestor_, Bytes(std::vector<uint8_t>(512, 0xAB), 512)),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(flags, kFoVolumeOpen);
    EXPECT_FALSE(named);
    const auto sectors = fs_.FileBytes(raw, u"");
    ASSERT_EQ(sectors->size(), 1024u);
    EXPECT_EQ((*sectors)[511], 0);
    EXPECT_EQ((*sectors)[512], 0xAB);
    EXPECT_EQ(fs_.InjectWrite(open.handle, requestor_, Bytes(std::vector<uint8_t>(100, 1), 0)),
              NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fs_.InjectWrite(open.handle, requestor_, Bytes(std::vector<uint8_t>(512, 1), 7)),
              NtStatus::STATUS_INVALID_PARAMETER);
}

TEST_F(FileSystemSimulationTest, TeardownAtDismountAndUnregisterAfterRunningCallbacks) {
    Start();
    std::vector<uint64_t> handles = {OpenOk(u"\\a", Access(kReadWrite, kFileCreate))};
    TakeLog();
    fs_.Dismount(volume_);
    EXPECT_FALSE(fs_.Attached(volume_));
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"teardown"});
    EXPECT_EQ(fs_.InjectWrite(handles[0], requestor_, Bytes({1})), NtStatus::STATUS_VOLUME_DISMOUNTED);
    // Its handles can still be closed, without callbacks.
    EXPECT_EQ(fs_.InjectCleanup(handles[0], requestor_), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(TakeLog().empty());

    // Unregistering waits for a callback still running, then tears down.
    const uint32_t second = fs_.Mount(NtfsVolume());
    EXPECT_TRUE(fs_.Attached(second));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    pre_ = [&](MajorFunction, CallbackData*) {
        inside = true;
        released.wait();
        return PreOperationStatus::SuccessNoCallback;
    };
    std::thread opener(
        [&] { fs_.InjectCreate(second, u"\\b", requestor_, Access(kReadWrite, kFileCreate)); });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    std::atomic<bool> unregistered{false};
    std::thread unregister([&] {
        filters_.UnregisterFilter();
        unregistered = true;
    });
    EXPECT_TRUE(StaysFalse([&] { return unregistered.load(); }, std::chrono::milliseconds(50)));
    release.set_value();
    opener.join();
    unregister.join();
    EXPECT_FALSE(fs_.Attached(second));
    const auto log = TakeLog();
    EXPECT_EQ(log.back(), "teardown");
}

}  // namespace
}  // namespace gardelin::driver::kernel
