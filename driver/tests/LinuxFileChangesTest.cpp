// The real machine's file changes reported to a connected agent: on a tmpfs the test mounts
// (the only filesystem marked), child processes create, write, rename and delete files, and
// the agent receives the file-modification records in order with their actions, names,
// second names, type bits and the child's pid; nothing while fileWriteEvents is off; no
// descriptor outlives the feed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "driver/FileContexts.h"
#include "driver/LinuxFileChanges.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TmpfsMount.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"

namespace gardelin::driver {
namespace {

using gardelin::testing::OpenDescriptors;

using testing::TmpfsMount;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Runs `work` in a child process and returns its pid once it has exited successfully (0
// when it failed). The feed skips this program's own changes, so every change a test
// expects to see comes from a child. The child only makes system calls.
uint32_t InChild(const std::function<bool()>& work) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(work() ? 0 : 1);
    if (child < 0) return 0;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return static_cast<uint32_t>(child);
}

// A child that waits for the test's go before its work, so the test can enter it in the
// driver's process table first.
class WaitingChild {
public:
    explicit WaitingChild(std::function<bool()> work) {
        if (!go_.Open(O_CLOEXEC)) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte = 0;
            go_.Reset(1);
            ::_exit(::read(go_[0], &byte, 1) == 1 && work() ? 0 : 1);
        }
        go_.Reset(0);
    }
    ~WaitingChild() { Finish(); }
    uint32_t Pid() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }
    // Lets it work and waits for it: whether its work succeeded.
    bool Finish() {
        if (pid_ <= 0) return false;
        const char byte = 1;
        const bool sent = ::write(go_[1], &byte, 1) == 1;
        go_.Reset(1);
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return sent && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    gardelin::testing::PipeEnds go_;
    pid_t pid_ = -1;
};

bool WriteFile(const std::string& path, int flags, const char* text) {
    Platform::Descriptor fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd.Valid()) return false;
    const bool written =
        ::write(fd.Get(), text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    return fd.Close() == 0 && written;
}

class LinuxFileChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Descriptor probe(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY));
        if (probe.Get() < 0)
            GTEST_SKIP() << "fanotify with directory-entry reporting is refused here: "
                         << std::strerror(errno);
        mount_ = std::make_unique<TmpfsMount>("filechanges");
        if (!mount_->Mounted()) {
            probe.Reset();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        const int marked = ::fanotify_mark(probe.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE,
                                           AT_FDCWD, mount_->Path().c_str());
        const int markError = errno;
        probe.Reset();
        if (marked != 0)
            GTEST_SKIP() << "this kernel cannot watch a tmpfs by handle: " << std::strerror(markError);
        dir_ = mount_->Path();
    }

    void TearDown() override {
        // The feed before the driver it sends through, the driver before the mount.
        feed_.reset();
        driver_.reset();
        root_.reset();
        mount_.reset();
    }

    void Start(uint32_t fileWriteEvents) {
        root_ = std::make_unique<testing::TestRoot>("filechanges");
        driver_ = std::make_unique<testing::RunningDriver>();
        ASSERT_EQ(driver_->D().DriverEntry(), NtStatus::STATUS_SUCCESS);
        PortConnectionContext context;
        context.fileWriteEvents = fileWriteEvents;
        ASSERT_EQ(driver_->ConnectAgent(context), NtStatus::STATUS_SUCCESS);
        feed_ = std::make_unique<LinuxFileChanges>(driver_->Kernel(), driver_->D().Settings(),
                                                   driver_->D().Processes(), driver_->D().Messages(),
                                                   LinuxFileChangesOptions{{dir_}});
        std::string error;
        ASSERT_EQ(feed_->Start(&error), 0) << error;
        ASSERT_EQ(feed_->Marked(), std::vector<std::string>{dir_});
    }

    std::optional<FileModifiedRecord> Next() {
        return driver_->Next<FileModifiedRecord>(KernelMessageType::AsyncMsgFileModified);
    }

    std::unique_ptr<TmpfsMount> mount_;
    std::string dir_;
    std::unique_ptr<testing::TestRoot> root_;
    std::unique_ptr<testing::RunningDriver> driver_;
    std::unique_ptr<LinuxFileChanges> feed_;
};

TEST_F(LinuxFileChangesTest, ChangesAreNumberedInOrderWithActionsNamesAndTheProcess) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    const std::string created = dir_ + "/report.txt";
    const std::string renamed = dir_ + "/report.docx";
    const std::string untyped = dir_ + "/data.bin";
    // This program's own change is never reported (the driver's own writes would feed back).
    ASSERT_TRUE(WriteFile(untyped, O_CREAT | O_TRUNC, "own"));

    struct Expected {
        uint32_t action;
        std::string name;
        std::string secondName;
        uint32_t fileType;
        uint32_t processId;
    };
    std::vector<Expected> expected;
    const uint32_t creator = InChild([&] { return WriteFile(created, O_CREAT | O_EXCL, "first"); });
    ASSERT_NE(creator, 0u);
    expected.push_back({0, created, "", kTypeAlways | kTypeDocument, creator});
    const uint32_t writer = InChild([&] { return WriteFile(created, O_APPEND, " second"); });
    ASSERT_NE(writer, 0u);
    expected.push_back({1, created, "", kTypeAlways | kTypeDocument, writer});
    // A plain modification of a file no class claims is not worth a record.
    ASSERT_NE(InChild([&] { return WriteFile(untyped, O_APPEND, " more"); }), 0u);
    const uint32_t mover = InChild([&] { return ::rename(created.c_str(), renamed.c_str()) == 0; });
    ASSERT_NE(mover, 0u);
    expected.push_back({3, renamed, created, kTypeAlways | kTypeOfficeDocument | kTypeWatched, mover});
    // Under its new name the file is classified by its new extension.
    const uint32_t rewriter = InChild([&] { return WriteFile(renamed, O_APPEND, " third"); });
    ASSERT_NE(rewriter, 0u);
    expected.push_back({1, renamed, "", kTypeAlways | kTypeOfficeDocument | kTypeWatched, rewriter});
    const uint32_t remover = InChild([&] { return ::unlink(renamed.c_str()) == 0; });
    ASSERT_NE(remover, 0u);
    expected.push_back({2, renamed, "", kTypeAlways | kTypeOfficeDocument | kTypeWatched, remover});

    // Records are sent from the driver's work items, several at once, so they may arrive in
    // another order; their sequence numbers give the order of the changes.
    std::vector<FileModifiedRecord> received;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto record = Next();
        ASSERT_TRUE(record.has_value()) << "record " << i;
        received.push_back(*record);
    }
    std::sort(received.begin(), received.end(),
              [](const FileModifiedRecord& a, const FileModifiedRecord& b) { return a.sequence < b.sequence; });
    uint64_t lastSequence = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& want = expected[i];
        SCOPED_TRACE("action " + std::to_string(want.action) + " on " + want.name);
        const FileModifiedRecord* record = &received[i];
        EXPECT_EQ(record->action, want.action);
        EXPECT_EQ(record->name, Wide(want.name));
        EXPECT_EQ(record->nameLength, want.name.size() * 2);
        EXPECT_EQ(record->secondName, Wide(want.secondName));
        EXPECT_EQ(record->secondNameLength, want.secondName.size() * 2);
        EXPECT_EQ(record->fileType, want.fileType);
        EXPECT_EQ(record->processId, want.processId);
        EXPECT_GT(record->sequence, lastSequence);
        lastSequence = record->sequence;
    }
    // Every file was closed, so nothing is left tracked (data.bin's write was dropped at its close).
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return feed_->Tracked() == 0; }));
}

// Type bits do not come from the extension alone: a program written without one ("MZ", no
// extension) would be reported with bits 1 and never scored, and its later modification not
// at all. At a close after writing the feed reads the file's first two bytes through the
// file's own handle and sets the bits the minifilter's cleanup sets.
TEST_F(LinuxFileChangesTest, AWrittenFilesHeaderGivesItsTypeBits) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    struct Case {
        const char* name;
        std::function<bool()> work;
        uint32_t fileOpenMode;
        bool reported;
        uint32_t action;
        std::string recordName;
        std::string secondName;
        uint32_t fileType;
    } cases[] = {
        {"a program written without an extension", [&] { return WriteFile(dir_ + "/dropped", O_CREAT | O_EXCL, "MZ\x90"); },
         0, true, 0, dir_ + "/dropped", "", kTypeAlways | kTypeExecutable},
        {"its modification by another process", [&] { return WriteFile(dir_ + "/dropped", O_APPEND, "more"); }, 0,
         true, 1, dir_ + "/dropped", "", kTypeAlways | kTypeExecutable},
        {"a program written under fileOpenMode", [&] { return WriteFile(dir_ + "/watched", O_CREAT | O_EXCL, "MZ"); },
         1, true, 0, dir_ + "/watched", "", kTypeAlways | kTypeExecutable | kTypeWatched},
        {"a text file written", [&] { return WriteFile(dir_ + "/notes.txt", O_CREAT | O_EXCL, "plain"); }, 0, true,
         0, dir_ + "/notes.txt", "", kTypeAlways | kTypeDocument},
        {"a one-byte file modified", [&] { return WriteFile(dir_ + "/dropped", O_TRUNC, "M"); }, 0, false, 0, "",
         "", 0},
        {"the text file renamed away from its class",
         [&] { return ::rename((dir_ + "/notes.txt").c_str(), (dir_ + "/notes.old").c_str()) == 0; }, 0, true, 3,
         dir_ + "/notes.old", dir_ + "/notes.txt", kTypeAlways},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_->D().Settings().fileOpenMode.store(c.fileOpenMode);
        const uint32_t child = InChild(c.work);
        ASSERT_NE(child, 0u);
        if (!c.reported) continue;
        // A case that must stay silent is shown silent by the next case's record coming first.
        const auto record = Next();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->action, c.action);
        EXPECT_EQ(record->name, Wide(c.recordName));
        EXPECT_EQ(record->secondName, Wide(c.secondName));
        EXPECT_EQ(record->fileType, c.fileType);
        EXPECT_EQ(record->handleFlags, 0u);
        EXPECT_EQ(record->processId, child);
    }
    driver_->D().Settings().fileOpenMode.store(0);
}

TEST_F(LinuxFileChangesTest, TheProcessTableGivesParentAndSessionAndItsTrustSilences) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    constexpr uint64_t kCreated = 133500000000000000ull;
    WaitingChild known([path = dir_ + "/known.txt"] { return WriteFile(path, O_CREAT, "x"); });
    WaitingChild trusted([path = dir_ + "/trusted.txt"] { return WriteFile(path, O_CREAT, "x"); });
    WaitingChild plain([path = dir_ + "/plain.txt"] { return WriteFile(path, O_CREAT, "x"); });
    ASSERT_NE(known.Pid(), 0u);
    ASSERT_NE(trusted.Pid(), 0u);
    for (const uint32_t pid : {known.Pid(), trusted.Pid()}) {
        kernel::ProcessCreation creation;
        creation.process = testing::RunningProcess(pid, 4242, 3, kCreated, u"/usr/bin/writer");
        driver_->Simulation().InjectProcessCreate(creation);
    }
    ASSERT_EQ(driver_->D().Processes().qvSetProcessTrust(trusted.Pid(), kCreated, kProcessNoFileReporting),
              NtStatus::STATUS_SUCCESS);
    ASSERT_TRUE(known.Finish());
    ASSERT_TRUE(trusted.Finish());
    ASSERT_TRUE(plain.Finish());

    // Records are sent by a pool of workers, so they may arrive in any order. The trusted
    // writer's file is skipped: the two records are the known and the plain child's.
    std::map<std::u16string, decltype(Next())> byName;
    for (int i = 0; i < 2; ++i) {
        auto record = Next();
        ASSERT_TRUE(record.has_value());
        byName[record->name] = std::move(record);
    }
    const auto knownRecord = byName.find(Wide(dir_ + "/known.txt"));
    const auto plainRecord = byName.find(Wide(dir_ + "/plain.txt"));
    ASSERT_NE(knownRecord, byName.end());
    ASSERT_NE(plainRecord, byName.end());
    EXPECT_EQ(knownRecord->second->parentId, 4242u);
    EXPECT_EQ(knownRecord->second->sessionId, 3u);
    EXPECT_EQ(plainRecord->second->parentId, 0u);
}

TEST_F(LinuxFileChangesTest, NothingIsReportedWhileFileWriteEventsIsOff) {
    ASSERT_NO_FATAL_FAILURE(Start(0));
    const std::string path = dir_ + "/quiet.txt";
    ASSERT_NE(InChild([&] { return WriteFile(path, O_CREAT, "text") && ::unlink(path.c_str()) == 0; }), 0u);
    EXPECT_TRUE(gardelin::testing::StaysFalse([&] { return driver_->Agent().Received() != 0; },
                                              std::chrono::milliseconds(300)));
    EXPECT_EQ(feed_->Tracked(), 0u);
}

TEST_F(LinuxFileChangesTest, PseudoFilesystemsAreRefusedAndStopClosesEverything) {
    root_ = std::make_unique<testing::TestRoot>("filechanges");
    driver_ = std::make_unique<testing::RunningDriver>();
    const size_t before = OpenDescriptors();
    LinuxFileChanges feed(driver_->Kernel(), driver_->D().Settings(), driver_->D().Processes(),
                          driver_->D().Messages(), LinuxFileChangesOptions{{"/proc", "/sys", dir_}});
    std::string error;
    ASSERT_EQ(feed.Start(&error), 0) << error;
    EXPECT_EQ(feed.Marked(), std::vector<std::string>{dir_});
    feed.Stop();
    EXPECT_EQ(OpenDescriptors(), before);

    LinuxFileChanges missing(driver_->Kernel(), driver_->D().Settings(), driver_->D().Processes(),
                             driver_->D().Messages(), LinuxFileChangesOptions{{dir_ + "/absent"}});
    EXPECT_EQ(missing.Start(&error), ENOENT);
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace gardelin::driver
