// The write, set-information, oplock and cleanup paths and the boot-sector guard, driven
// through the file-system simulation on a started driver with a connected agent: which
// operations give which file-modification records (action, type bits, handle flags,
// synchronous or not, names in drive-letter form, cut at the record's size, sequence
// numbers), which give none, and which boot-sector writes are asked about and refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.h"
#include "driver/FileChanges.h"
#include "driver/FileContexts.h"
#include "driver/FileRecords.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver {
namespace {

using kernel::CreateParameters;
using kernel::FileInformationClass;
using kernel::SetInformationParameters;
using kernel::WriteParameters;

constexpr uint32_t kWaitMs = 5000;
constexpr uint64_t kBaseTime = 133500000000000000ull;  // a system time in 2024

const std::u16string kVolumeDevice = u"\\Device\\HarddiskVolume3";
const std::u16string kBootDisk = u"\\Device\\Harddisk0\\DR0";

// The processes of the scenarios: each has a parent so the records' parent field shows.
constexpr uint32_t kWriter = 1001;
constexpr uint32_t kSecond = 1002;
constexpr uint32_t kReader = 1003;
constexpr uint32_t kTrusted = 1004;
constexpr uint32_t kParent = 900;

using testing::Bytes;
using testing::As;

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

CreateParameters Open(uint32_t access, uint32_t disposition = kernel::kFileOpen, uint32_t options = 0) {
    CreateParameters parameters;
    parameters.desiredAccess = access;
    parameters.disposition = disposition;
    parameters.createOptions = options;
    return parameters;
}

WriteParameters Write(std::string_view text, uint64_t offset = 0) {
    WriteParameters write;
    write.byteOffset = offset;
    write.data = Bytes(text);
    return write;
}

constexpr uint32_t kWriteAccess = kernel::kFileReadData | kernel::kFileWriteData;

struct Record {
    bool synchronous = false;
    FileModifiedRecord file;
};

// A kernel with its simulations, a started driver, a C: volume and an agent connected with
// file-write events on that answers every question at once (boot-sector questions with
// `mbrVerdict`).
class Rig {
public:
    explicit Rig(PortConnectionContext context = DefaultContext()) {
        for (uint32_t id : {kWriter, kSecond, kReader, kTrusted}) {
            running_.Simulation().AddRunningProcess(testing::RunningProcess(
                id, kParent, 1, kBaseTime + id, u"\\Device\\HarddiskVolume3\\Tools\\app.exe"));
        }
        EXPECT_EQ(D().DriverEntry(), NtStatus::STATUS_SUCCESS);
        volume_ = Files().Mount(testing::LetteredVolume(kVolumeDevice, u"C:"));
        EXPECT_TRUE(Files().Attached(volume_));
        running_.Agent().SetAnswerHandler([this](const testing::ReceivedMessage& message) {
            const bool bootSector = message.Type() == KernelMessageType::SyncMsgMbrChange;
            return testing::VerdictAnswer(bootSector ? mbrVerdict.load() : 0);
        });
        EXPECT_EQ(running_.ConnectAgent(context), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(D().Processes().qvSetProcessTrust(kTrusted, kBaseTime + kTrusted, kProcessNoFileReporting),
                  NtStatus::STATUS_SUCCESS);
    }

    static PortConnectionContext DefaultContext() {
        PortConnectionContext context;
        context.fileWriteEvents = 1;
        return context;
    }

    kernel::FileSystemSimulation& Files() { return running_.Files(); }
    Driver& D() { return running_.D(); }
    kernel::Kernel& K() { return running_.Kernel(); }
    uint32_t Volume() const { return volume_; }

    uint64_t Open(uint32_t processId, const std::u16string& path, CreateParameters parameters,
                  uint32_t volume = 0) {
        const auto result = Files().InjectCreate(volume == 0 ? volume_ : volume, path, As(processId), parameters);
        EXPECT_EQ(result.status, NtStatus::STATUS_SUCCESS) << Narrow(path);
        return result.handle;
    }
    int32_t Close(uint64_t handle, uint32_t processId) { return Files().InjectCleanup(handle, As(processId)); }

    // Record blocks built so far: a step that builds none leaves it unchanged, whether
    // its record would have been sent at once or by a worker later.
    uint64_t Built() { return running_.RecordsBuilt(); }

    // The next `count` file-modification records, in sequence order.
    std::vector<Record> Take(size_t count) {
        std::vector<Record> out;
        for (size_t i = 0; i < count; ++i) {
            const auto message = running_.Agent().WaitMessage(kWaitMs);
            EXPECT_TRUE(message.has_value()) << "record " << i + 1 << " of " << count;
            if (!message) break;
            Record record;
            record.synchronous = IsSynchronous(message->Type());
            EXPECT_TRUE(DecodeKernelMessage(message->record, &record.file)) << static_cast<uint32_t>(message->Type());
            out.push_back(std::move(record));
        }
        std::sort(out.begin(), out.end(),
                  [](const Record& a, const Record& b) { return a.file.sequence < b.file.sequence; });
        return out;
    }

    std::optional<BootSectorRecord> TakeBootSector() {
        return running_.Next<BootSectorRecord>(KernelMessageType::SyncMsgMbrChange, kWaitMs);
    }

    std::atomic<uint32_t> mbrVerdict{0};

private:
    testing::RunningDriver running_{kWaitMs};
    uint32_t volume_ = 0;
};

class FileChangesTest : public ::testing::Test {
protected:
    testing::TestRoot root_{"file-changes"};
};

// A file created, written and closed; then written by a second process; then by that
// process again. A reader keeps the file open throughout, so its stream context lives
// between the writers' handles as the cache manager keeps it on Windows.
TEST_F(FileChangesTest, CreateThenChangeOfWriterThenSameWriterAgain) {
    Rig rig;
    const std::u16string path = u"\\x\\new.txt";
    const uint64_t created = rig.Open(kWriter, path, Open(kWriteAccess, kernel::kFileCreate));
    const uint64_t reader = rig.Open(kReader, path, Open(kernel::kFileReadData));
    ASSERT_EQ(rig.Files().InjectWrite(created, As(kWriter), Write("hello")), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(rig.Close(created, kWriter), NtStatus::STATUS_SUCCESS);

    auto records = rig.Take(1);
    ASSERT_EQ(records.size(), 1u);
    const FileModifiedRecord& first = records[0].file;
    EXPECT_TRUE(records[0].synchronous);
    EXPECT_EQ(first.action, 0u);
    EXPECT_EQ(first.fileType, 5u);
    EXPECT_EQ(first.handleFlags, 0u);
    EXPECT_EQ(first.processId, kWriter);
    EXPECT_EQ(first.parentId, kParent);
    EXPECT_EQ(first.threadId, As(kWriter).threadId);
    EXPECT_EQ(first.sessionId, 1u);
    EXPECT_EQ(first.desiredAccess, kWriteAccess);
    EXPECT_EQ(first.createDisposition, kernel::kFileCreate);
    EXPECT_EQ(first.createInformation, kernel::kFileCreated);
    EXPECT_EQ(Narrow(first.name), "C:\\x\\new.txt");
    EXPECT_EQ(first.nameLength, 2 * first.name.size());
    EXPECT_EQ(first.nameCut, 0u);
    EXPECT_TRUE(first.secondName.empty());
    EXPECT_EQ(first.sequence, 1u);

    // Each change of writer is one report; the same writer again is none.
    struct Change {
        const char* what;
        uint32_t processId;
        std::function<int32_t(uint64_t handle)> change;
        size_t records;
    };
    auto write = [&](uint32_t id) {
        return [&rig, id](uint64_t handle) { return rig.Files().InjectWrite(handle, As(id), Write("again")); };
    };
    auto resize = [&](uint32_t id, FileInformationClass infoClass) {
        return [&rig, id, infoClass](uint64_t handle) {
            SetInformationParameters info;
            info.infoClass = infoClass;
            info.newSize = 2;
            return rig.Files().InjectSetInformation(handle, As(id), info);
        };
    };
    const Change changes[] = {
        {"second process writes", kSecond, write(kSecond), 1},
        {"second process writes again", kSecond, write(kSecond), 0},
        {"first process cuts the file", kWriter, resize(kWriter, FileInformationClass::EndOfFile), 1},
        {"second process sets the valid data length", kSecond, resize(kSecond, FileInformationClass::ValidDataLength),
         1},
        {"second process sets the allocation again", kSecond, resize(kSecond, FileInformationClass::Allocation), 0},
    };
    uint64_t sequence = 1;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const uint64_t before = rig.Built();
        const uint64_t handle = rig.Open(c.processId, path, Open(kWriteAccess));
        ASSERT_EQ(c.change(handle), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(rig.Close(handle, c.processId), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(rig.Built() - before, c.records);
        if (c.records == 0) continue;
        records = rig.Take(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].synchronous);
        EXPECT_EQ(records[0].file.action, 1u);
        EXPECT_EQ(records[0].file.processId, c.processId);
        EXPECT_EQ(records[0].file.fileType, 5u);
        EXPECT_EQ(records[0].file.createInformation, kernel::kFileOpened);
        EXPECT_EQ(records[0].file.sequence, ++sequence);
    }

    const uint64_t before = rig.Built();
    EXPECT_EQ(rig.Close(reader, kReader), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(rig.Built(), before);
}

// Deletion on close of a tracked file (an image under another name, a file too short to
// classify): one synchronous record, action 2, and the file is gone.
TEST_F(FileChangesTest, DeleteOnCloseReportsDeletion) {
    struct Case {
        const char* path;
        std::string bytes;
        uint32_t typeBits;
    };
    const Case cases[] = {
        {"\\tool.bin", std::string("MZ\x90\0\x03", 5), 0x13},
        {"\\one", "x", 1},
    };
    Rig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::u16string path(c.path, c.path + std::char_traits<char>::length(c.path));
        rig.Files().PutFile(rig.Volume(), path, Bytes(c.bytes));
        const uint64_t handle = rig.Open(
            kWriter, path, Open(kernel::kDelete | kernel::kFileReadData, kernel::kFileOpen, kernel::kFileDeleteOnClose));
        ASSERT_EQ(rig.Close(handle, kWriter), NtStatus::STATUS_SUCCESS);
        const auto records = rig.Take(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].synchronous);
        EXPECT_EQ(records[0].file.action, 2u);
        EXPECT_EQ(records[0].file.fileType, c.typeBits);
        EXPECT_EQ(records[0].file.processId, kWriter);
        EXPECT_EQ(Narrow(records[0].file.name), "C:" + std::string(c.path));
        EXPECT_FALSE(rig.Files().FileBytes(rig.Volume(), path).has_value());
    }
}

// A rename reports once at cleanup, asynchronously, with the new name and the old one,
// both in drive-letter form, and the new name's classes.
TEST_F(FileChangesTest, RenameReportsBothNamesAtCleanup) {
    Rig rig;
    rig.Files().PutFile(rig.Volume(), u"\\docs\\a.tmp", Bytes("draft"));
    const uint64_t handle = rig.Open(kWriter, u"\\docs\\a.tmp", Open(kernel::kDelete | kWriteAccess));
    SetInformationParameters rename;
    rename.infoClass = FileInformationClass::Rename;
    rename.renameTarget = u"\\docs\\a.docx";
    const uint64_t before = rig.Built();
    ASSERT_EQ(rig.Files().InjectSetInformation(handle, As(kWriter), rename), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(rig.Built(), before) << "a rename is reported at cleanup";
    ASSERT_EQ(rig.Close(handle, kWriter), NtStatus::STATUS_SUCCESS);

    const auto records = rig.Take(1);
    ASSERT_EQ(records.size(), 1u);
    const FileModifiedRecord& record = records[0].file;
    EXPECT_FALSE(records[0].synchronous);
    EXPECT_EQ(record.action, 3u);
    EXPECT_EQ(record.fileType, 0x19u);
    EXPECT_EQ(record.processId, kWriter);
    EXPECT_EQ(record.parentId, kParent);
    EXPECT_EQ(Narrow(record.name), "C:\\docs\\a.docx");
    EXPECT_EQ(Narrow(record.secondName), "C:\\docs\\a.tmp");
    EXPECT_EQ(record.secondNameLength, 2 * record.secondName.size());
    EXPECT_EQ(record.secondNameCut, 0u);
    EXPECT_EQ(rig.Built(), before + 1);
    EXPECT_TRUE(rig.Files().FileBytes(rig.Volume(), u"\\docs\\a.docx").has_value());
}

// Handles the agent cannot read through while they are open (an oplock asked for, an
// exclusive open, a header that cannot be read) are reported after the file system's
// cleanup: asynchronously with the reason in the handle flags, or synchronously for an
// exclusive open, which the agent can read once it is closed.
TEST_F(FileChangesTest, HandlesTheAgentCannotReadAreReportedAfterCleanup) {
    constexpr uint32_t kShareAll = kernel::kFileShareRead | kernel::kFileShareWrite | kernel::kFileShareDelete;
    struct Case {
        const char* what;
        std::optional<std::string> existing;  // the file's bytes before the open
        uint32_t disposition;
        uint32_t createOptions;
        uint32_t shareAccess;
        std::optional<uint32_t> controlCode;
        bool failHeaderRead;
        bool synchronous;
        uint32_t handleFlags;
        uint32_t action;
        uint32_t fileType;
    };
    const Case cases[] = {
        {"oplock asked at the open", {}, kernel::kFileCreate, kernel::kFileOpenRequiringOplock, kShareAll, {}, false,
         false, 0x20, 0, 5},
        {"level 2 oplock requested later", {}, kernel::kFileCreate, 0, kShareAll, kFsctlRequestOplockLevel2, false,
         false, 0x20, 0, 5},
        {"batch oplock requested later", {}, kernel::kFileCreate, 0, kShareAll, kFsctlRequestBatchOplock, false, false,
         0x20, 0, 5},
        {"header unreadable at cleanup", {}, kernel::kFileCreate, 0, kShareAll, {}, true, false, 0x40, 0, 5},
        {"exclusive overwrite", "old text", kernel::kFileOverwriteIf, 0, 0, {}, false, true, 0, 4, 5},
        {"exclusive open of an image", std::string("MZ\x90\0", 4), kernel::kFileOpen, 0, 0, {}, false, true, 0, 1,
         0x13},
    };
    Rig rig;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string path = u"\\o" + std::u16string(1, char16_t(u'0' + n++)) + (c.fileType == 5 ? u".txt" : u".bin");
        if (c.existing) rig.Files().PutFile(rig.Volume(), path, Bytes(*c.existing));
        CreateParameters parameters = Open(kWriteAccess, c.disposition, c.createOptions);
        parameters.shareAccess = c.shareAccess;
        const uint64_t handle = rig.Open(kWriter, path, parameters);
        if (c.controlCode) {
            ASSERT_EQ(rig.Files().InjectFileSystemControl(handle, As(kWriter), *c.controlCode),
                      NtStatus::STATUS_SUCCESS);
        }
        ASSERT_EQ(rig.Files().InjectWrite(handle, As(kWriter), Write("data")), NtStatus::STATUS_SUCCESS);
        if (c.failHeaderRead) rig.K().Fail(kernel::Call::ReadFile, NtStatus::STATUS_ACCESS_DENIED);
        ASSERT_EQ(rig.Close(handle, kWriter), NtStatus::STATUS_SUCCESS);
        rig.K().ClearFailures();
        const auto records = rig.Take(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].synchronous, c.synchronous);
        EXPECT_EQ(records[0].file.action, c.action);
        EXPECT_EQ(records[0].file.fileType, c.fileType);
        EXPECT_EQ(records[0].file.handleFlags, c.handleFlags);
        EXPECT_EQ(records[0].file.processId, kWriter);
    }
}

// A file created under a name that is not an image's gets its first bytes read at
// cleanup: written as an image, it is reported as one (the "always" bit kept).
TEST_F(FileChangesTest, CreatedFileWrittenAsAnImageIsReportedAsOne) {
    for (uint32_t fileOpenMode : {0u, 1u}) {
        SCOPED_TRACE(fileOpenMode);
        PortConnectionContext context = Rig::DefaultContext();
        context.fileOpenMode = fileOpenMode;
        Rig rig(context);
        const uint64_t handle = rig.Open(kWriter, u"\\payload.dat", Open(kWriteAccess, kernel::kFileCreate));
        ASSERT_EQ(rig.Files().InjectWrite(handle, As(kWriter), Write(std::string("MZ\x90\0", 4))),
                  NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(rig.Close(handle, kWriter), NtStatus::STATUS_SUCCESS);
        const auto records = rig.Take(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].synchronous);
        EXPECT_EQ(records[0].file.action, 0u);
        EXPECT_EQ(records[0].file.fileType, fileOpenMode != 0 ? 0x13u : 0x3u);
    }
}

// The agent itself, a process trusted with 0x4000 and a session with file-write events
// off: nothing is built for any of their changes.
TEST_F(FileChangesTest, UnreportedWriters) {
    struct Case {
        const char* what;
        uint32_t processId;
        uint32_t fileWriteEvents;
    };
    const Case cases[] = {
        {"agent", static_cast<uint32_t>(::getpid()), 1},
        {"trusted process", kTrusted, 1},
        {"file-write events off", kWriter, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortConnectionContext context = Rig::DefaultContext();
        context.fileWriteEvents = c.fileWriteEvents;
        Rig rig(context);
        const uint64_t before = rig.Built();
        const uint64_t handle =
            rig.Open(c.processId, u"\\quiet.txt", Open(kernel::kDelete | kWriteAccess, kernel::kFileCreate));
        ASSERT_EQ(rig.Files().InjectWrite(handle, As(c.processId), Write("text")), NtStatus::STATUS_SUCCESS);
        SetInformationParameters rename;
        rename.infoClass = FileInformationClass::Rename;
        rename.renameTarget = u"\\quiet.docx";
        ASSERT_EQ(rig.Files().InjectSetInformation(handle, As(c.processId), rename), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(rig.Close(handle, c.processId), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(rig.Built(), before);
    }
}

// Names longer than the record holds are cut at 2,046 bytes with the cut flag and the
// length of the whole drive-letter name; the old name of a rename likewise.
TEST_F(FileChangesTest, LongNamesAreCutAtTheRecordsSize) {
    // The drive-letter forms ("C:" and the path) are 3,000 and 2,100 bytes.
    const std::u16string longName = u"\\" + std::u16string(1500 - 3, u'n');
    const std::u16string rewrittenOver = u"\\" + std::u16string(1050 - 3, u'r');

    // Fits once rewritten, though the device form does not.
    const std::u16string fits = u"\\" + std::u16string(1023 - 3, u'f');
    ASSERT_GT(kVolumeDevice.size() + fits.size(), 1023u);

    Rig rig;
    struct Case {
        std::u16string path;
        uint32_t length;
        uint32_t cut;
    };
    for (const Case& c : {Case{longName, 3000, 1}, Case{rewrittenOver, 2100, 1}, Case{fits, 2046, 0}}) {
        SCOPED_TRACE(c.length);
        const uint64_t handle = rig.Open(kWriter, c.path, Open(kWriteAccess, kernel::kFileCreate));
        ASSERT_EQ(rig.Files().InjectWrite(handle, As(kWriter), Write("x")), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(rig.Close(handle, kWriter), NtStatus::STATUS_SUCCESS);
        const auto records = rig.Take(1);
        ASSERT_EQ(records.size(), 1u);
        const FileModifiedRecord& record = records[0].file;
        EXPECT_EQ(record.nameCut, c.cut);
        EXPECT_EQ(record.nameLength, c.length);
        ASSERT_EQ(record.name.size(), 1023u);
        EXPECT_EQ(record.name, (u"C:" + c.path).substr(0, 1023));
    }

    // A rename from a long name: the old name is rewritten and cut the same way.
    rig.Files().PutFile(rig.Volume(), longName + u".tmp", Bytes("old"));
    const uint64_t handle = rig.Open(kWriter, longName + u".tmp", Open(kernel::kDelete | kWriteAccess));
    SetInformationParameters rename;
    rename.infoClass = FileInformationClass::Rename;
    rename.renameTarget = u"\\short.docx";
    ASSERT_EQ(rig.Files().InjectSetInformation(handle, As(kWriter), rename), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(rig.Close(handle, kWriter), NtStatus::STATUS_SUCCESS);
    const auto records = rig.Take(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Narrow(records[0].file.name), "C:\\short.docx");
    EXPECT_EQ(records[0].file.secondNameCut, 1u);
    EXPECT_EQ(records[0].file.secondNameLength, 3000u + 8u);
    EXPECT_EQ(records[0].file.secondName, (u"C:" + longName).substr(0, 1023));
}

// Records built on many threads at once carry the numbers 1..n, each once.
TEST_F(FileChangesTest, SequenceNumbersAreUniqueAcrossThreads) {
    constexpr int kThreads = 8;
    Rig rig;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&rig, i] {
            const std::u16string path = u"\\t" + std::u16string(1, char16_t(u'a' + i)) + u".txt";
            const uint64_t handle = rig.Open(kWriter, path, Open(kWriteAccess, kernel::kFileCreate));
            rig.Files().InjectWrite(handle, As(kWriter), Write("x"));
            rig.Close(handle, kWriter);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto records = rig.Take(kThreads);
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(records[i].file.sequence, static_cast<uint64_t>(i + 1));
}

// The boot sector of the first disk: which writes are asked about, what the question
// carries, and which answers refuse the write.
TEST_F(FileChangesTest, BootSectorWrites) {
    struct Case {
        const char* what;
        uint32_t mbrWriteCheck;
        uint32_t verdict;
        uint64_t offset;
        size_t length;
        bool mappable;
        uint32_t processId;
        bool rawDisk;
        bool asked;
        int32_t status;
    };
    constexpr int32_t kOk = NtStatus::STATUS_SUCCESS;
    constexpr int32_t kDenied = NtStatus::STATUS_ACCESS_DENIED;
    const Case cases[] = {
        {"check off", 0, 1, 0, 512, true, kWriter, true, false, kOk},
        {"obeyed, refused", 1, 1, 0, 512, true, kWriter, true, true, kDenied},
        {"obeyed, allowed", 1, 0, 0, 512, true, kWriter, true, true, kOk},
        {"asked only", 2, 1, 0, 512, true, kWriter, true, true, kOk},
        {"second sector", 1, 1, 512, 512, true, kWriter, true, false, kOk},
        {"inside the first sector", 1, 1, 511, 1, true, kWriter, true, true, kDenied},
        {"longer than a sector", 1, 1, 0, 1024, true, kWriter, true, true, kDenied},
        {"data not mappable", 1, 1, 0, 100, false, kWriter, true, true, kDenied},
        {"trusted process", 1, 1, 0, 512, true, kTrusted, true, false, kOk},
        {"ordinary volume", 1, 1, 0, 512, true, kWriter, false, false, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortConnectionContext context;
        context.mbrWriteCheck = c.mbrWriteCheck;
        Rig rig(context);
        rig.mbrVerdict = c.verdict;
        uint32_t volume = rig.Volume();
        if (c.rawDisk) {
            kernel::VolumeSpec disk;
            disk.deviceName = kBootDisk;
            disk.fileSystemType = kernel::kFileSystemRaw;
            volume = rig.Files().Mount(disk);
            ASSERT_TRUE(rig.Files().Attached(volume));
        }
        CreateParameters parameters = Open(kWriteAccess);
        parameters.volumeOpen = true;
        const uint64_t handle = rig.Open(c.processId, u"", parameters, volume);
        WriteParameters write;
        write.byteOffset = c.offset;
        write.mappable = c.mappable;
        for (size_t i = 0; i < c.length; ++i) write.data.push_back(static_cast<uint8_t>(i * 7 + 1));
        const uint64_t before = rig.Built();
        EXPECT_EQ(rig.Files().InjectWrite(handle, As(c.processId), write), c.status);
        EXPECT_EQ(rig.Built() - before, c.asked ? 1u : 0u);
        if (c.asked) {
            const auto record = rig.TakeBootSector();
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->processId, c.processId);
            EXPECT_EQ(record->threadId, As(c.processId).threadId);
            EXPECT_EQ(record->sessionId, 1u);
            EXPECT_EQ(record->diskOffset, c.offset);
            EXPECT_EQ(record->writeLength, c.length);
            EXPECT_EQ(record->sectorSize, 512u);
            std::array<uint8_t, kBootSectorSize> expected{};
            if (c.mappable) std::copy_n(write.data.begin(), std::min<size_t>(c.length, 512), expected.begin());
            EXPECT_EQ(record->data, expected);
        }
        rig.Close(handle, c.processId);
    }
}

// The drive-letter rewrite and the record name's cut, at their edges.
TEST(FileRecordsTest, DriveLetterRewriteAndCut) {
    InstanceContext c;
    c.deviceName = kVolumeDevice;
    c.driveLetter = u"C:";
    c.hasDriveLetter = true;
    InstanceContext noLetter = InstanceContext{};
    noLetter.deviceName = kVolumeDevice;
    struct Case {
        std::u16string name;
        const InstanceContext* instance;
        std::u16string expected;
    };
    const Case cases[] = {
        {kVolumeDevice + u"\\Users\\a.txt", &c, u"C:\\Users\\a.txt"},
        {kVolumeDevice, &c, u"C:"},
        {kVolumeDevice + u"0\\a.txt", &c, kVolumeDevice + u"0\\a.txt"},  // another volume
        {u"\\Device\\HarddiskVolume\\a.txt", &c, u"\\Device\\HarddiskVolume\\a.txt"},
        {kVolumeDevice + u"\\a.txt", &noLetter, kVolumeDevice + u"\\a.txt"},
        {kVolumeDevice + u"\\a.txt", nullptr, kVolumeDevice + u"\\a.txt"},
    };
    for (const Case& k : cases) EXPECT_EQ(Narrow(DriveLetterName(k.name, k.instance)), Narrow(k.expected));

    for (size_t bytes : {0u, 2044u, 2046u, 2048u, 3000u}) {
        SCOPED_TRACE(bytes);
        std::u16string field;
        uint32_t cut = 9;
        uint32_t length = 9;
        SetRecordName(std::u16string(bytes / 2, u'a'), &field, &cut, &length);
        EXPECT_EQ(field.size(), std::min<size_t>(bytes, 2046) / 2);
        EXPECT_EQ(cut, bytes > 2046 ? 1u : 0u);
        EXPECT_EQ(length, bytes);
    }
}

}  // namespace
}  // namespace gardelin::driver
