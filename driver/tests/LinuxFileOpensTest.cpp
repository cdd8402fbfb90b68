// The real machine's file opens put to a connected agent: on a tmpfs the test mounts (the
// only filesystem marked), child processes open files while the agent refuses, allows, or
// does not answer; reports under fileOpenMode 1; nothing at all under 0; the Office check
// for an Office application; every held open let through when the feed stops, with no
// descriptor left behind. Every open runs in a child with a time limit: a hung open must
// fail the test, never hang it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/LinuxFileOpens.h"
#include "driver/kernel/LinuxProcessFeed.h"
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

using namespace std::chrono_literals;

// What the child exits with: its read worked, its open was refused, anything else failed.
constexpr int kRead = 0;
constexpr int kRefused = 77;
constexpr int kFailed = 78;
// The longest a child may take: only a broken build reaches it.
constexpr auto kChildLimit = 5000ms;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A child that opens and reads `path` once the test says go (so the test can enter it in
// the driver's process table first). The feed lets this program's own opens through, so
// every open a test expects to be held comes from a child. The child only makes system calls.
class OpeningChild {
public:
    explicit OpeningChild(const std::string& path) {
        if (!go_.Open(O_CLOEXEC)) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte = 0;
            go_.Reset(1);
            if (::read(go_[0], &byte, 1) != 1) ::_exit(kFailed);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(errno == EPERM || errno == EACCES ? kRefused : kFailed);
            char text[16];
            ::_exit(::read(fd, text, sizeof(text)) > 0 ? kRead : kFailed);
        }
        go_.Reset(0);
    }
    ~OpeningChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        go_.Reset(1);
    }
    uint32_t Pid() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }
    void Go() {
        const char byte = 1;
        (void)!::write(go_[1], &byte, 1);
        go_.Reset(1);
    }
    // Its exit code, or nullopt when it had to be killed at the limit.
    std::optional<int> Wait(std::chrono::milliseconds limit = kChildLimit) {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        const bool ended =
            gardelin::testing::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return std::nullopt;  // the destructor kills it
        pid_ = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

private:
    gardelin::testing::PipeEnds go_;
    pid_t pid_ = -1;
};

// Opens `path` in a child and waits for it.
std::optional<int> OpenInChild(const std::string& path) {
    OpeningChild child(path);
    child.Go();
    return child.Wait();
}

// The open's classification from the name's extension, the opener's marks and the switches.
TEST(ClassifyOpenTest, ExtensionMarksAndSwitchesGiveTheBits) {
    struct Case {
        const char* name;
        uint32_t marks;
        uint32_t fileOpenMode;
        uint32_t syncOfficeOpenCheck;
        uint32_t bits;
    };
    const Case cases[] = {
        {"/m/paper.pdf", 0, 1, 0, 0x11},
        {"/m/paper.pdf", 0, 0, 1, 0x1},  // the Office check is for Office documents only
        {"/m/LETTER.DOCX", kMarkOfficeApplication | kMarkOfficeOrScriptHost, 2, 1, 0x19},
        {"/m/letter.docx", kMarkOfficeOrScriptHost, 0, 1, 0x1},  // a script host is no Office application
        {"/m/letter.docx", 0, 1, 1, 0x11},
        {"/m/tool.exe", 0, 1, 0, 0x11},          // opened, not executed: never 2 here
        {"/m/run.py", 0, 2, 0, 0x11},            // watched without a document class
        {"/m/notes.txt", 0, 1, 0, 0x1},          // a document type no one watches
        {"/m/paper.pdf.d/notes", 0, 1, 0, 0x1},  // a dot in a directory is no extension
        {"/m/trailing.", 0, 1, 0, 0x1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyOpen(c.name, c.marks, c.fileOpenMode, c.syncOfficeOpenCheck), c.bits) << c.name;
    }
}

class LinuxFileOpensTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
        if (probe.Get() < 0)
            GTEST_SKIP() << "fanotify permission groups are refused here: " << std::strerror(errno);
        mount_ = std::make_unique<TmpfsMount>("fileopens");
        if (!mount_->Mounted()) {
            probe.Reset();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        const int marked = ::fanotify_mark(probe.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM,
                                           AT_FDCWD, mount_->Path().c_str());
        const int markError = errno;
        probe.Reset();
        if (marked != 0)
            GTEST_SKIP() << "this kernel cannot hold opens on a tmpfs: " << std::strerror(markError);
        dir_ = mount_->Path();
        for (const char* name : {"paper.pdf", "letter.docx", "notes.bin"}) {
            std::ofstream(dir_ + "/" + name) << "some text";
        }
    }

    void TearDown() override {
        // The feed before the driver it asks through, the driver before the mount.
        feed_.reset();
        driver_.reset();
        root_.reset();
        mount_.reset();
    }

    void Start(const PortConnectionContext& context, uint32_t messageTimeoutMs = testing::kQuickTimeoutMs) {
        root_ = std::make_unique<testing::TestRoot>("fileopens");
        driver_ = std::make_unique<testing::RunningDriver>(messageTimeoutMs);
        ASSERT_EQ(driver_->D().DriverEntry(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(driver_->ConnectAgent(context), NtStatus::STATUS_SUCCESS);
        feed_ = std::make_unique<LinuxFileOpens>(driver_->Kernel(), driver_->D().Settings(),
                                                 driver_->D().Processes(), driver_->D().Messages(),
                                                 LinuxFileOpensOptions{{dir_}});
        std::string error;
        ASSERT_EQ(feed_->Start(&error), 0) << error;
        ASSERT_EQ(feed_->Marked(), std::vector<std::string>{dir_});
    }

    static PortConnectionContext Mode(uint32_t fileOpenMode, uint32_t syncOfficeOpenCheck = 0) {
        PortConnectionContext context;
        context.fileOpenMode = fileOpenMode;
        context.syncOfficeOpenCheck = syncOfficeOpenCheck;
        return context;
    }

    // The agent answers every question with `verdict`.
    void Answering(uint32_t verdict) {
        driver_->Agent().SetAnswerHandler(
            [verdict](const testing::ReceivedMessage&) { return testing::VerdictAnswer(verdict); });
    }

    std::optional<FileOpenRecord> Next(KernelMessageType type) { return driver_->Next<FileOpenRecord>(type); }

    std::unique_ptr<TmpfsMount> mount_;
    std::string dir_;
    std::unique_ptr<testing::TestRoot> root_;
    std::unique_ptr<testing::RunningDriver> driver_;
    std::unique_ptr<LinuxFileOpens> feed_;
};

TEST_F(LinuxFileOpensTest, TheAgentsVerdictRefusesOrAllowsTheOpen) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(2)));
    const std::string path = dir_ + "/paper.pdf";
    struct Case {
        uint32_t verdict;
        int outcome;
    };
    for (const Case& c : {Case{1, kRefused}, Case{0, kRead}}) {
        SCOPED_TRACE("verdict " + std::to_string(c.verdict));
        Answering(c.verdict);
        OpeningChild child(path);
        child.Go();
        EXPECT_EQ(child.Wait(), c.outcome);
        const auto question = Next(KernelMessageType::SyncMsgFileOpen);
        ASSERT_TRUE(question.has_value());
        EXPECT_EQ(question->name, Wide(path));
        EXPECT_EQ(question->nameLength, path.size() * 2);
        EXPECT_EQ(question->classification, 0x11u);
        EXPECT_EQ(question->parentId, static_cast<uint32_t>(::getpid()));
    }
    // A file no class watches is nobody's business: read without a question.
    EXPECT_EQ(OpenInChild(dir_ + "/notes.bin"), kRead);
    EXPECT_TRUE(gardelin::testing::StaysFalse([&] { return driver_->Agent().Received() > 2; }, 200ms));
    EXPECT_EQ(feed_->Pending(), 0u);
}

// The parent in a question is the opener's parent at that open, not at an earlier one: a
// process whose parent ended is asked with the process that adopted it.
TEST_F(LinuxFileOpensTest, AQuestionCarriesTheParentTheOpenerHasNow) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(2)));
    Answering(0);
    const std::string path = dir_ + "/paper.pdf";
    gardelin::testing::PipeEnds first;
    gardelin::testing::PipeEnds second;
    ASSERT_TRUE(first.Open(O_CLOEXEC));
    ASSERT_TRUE(second.Open(O_CLOEXEC));
    // This process adopts the orphan, so its new parent is known and it can be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The middle process forks the opener and stays until it is killed; the opener opens
    // once on each signal. Only system calls after the fork.
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            char byte = 0;
            for (const int go : {first[0], second[0]}) {
                if (::read(go, &byte, 1) != 1) ::_exit(kFailed);
                if (!Platform::Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).Valid()) ::_exit(kFailed);
            }
            ::_exit(kRead);
        }
        for (;;) ::pause();
    }
    first.Reset(0);
    second.Reset(0);
    // Whatever fails below, nothing is left running and this process adopts no more (the
    // pipes' write ends close after it).
    struct Family {
        pid_t middle;
        pid_t opener = -1;
        ~Family() {
            for (const pid_t pid : {middle, opener}) {
                if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
            }
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } family{middle, -1};
    ASSERT_GT(middle, 0);

    const char byte = 1;
    ASSERT_EQ(::write(first[1], &byte, 1), 1);
    const auto before = Next(KernelMessageType::SyncMsgFileOpen);
    ASSERT_TRUE(before.has_value());
    family.opener = static_cast<pid_t>(before->processId);
    EXPECT_EQ(before->parentId, static_cast<uint32_t>(middle));

    ASSERT_EQ(::kill(middle, SIGKILL), 0);
    ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
    family.middle = -1;
    kernel::ProcessStart start;
    ASSERT_TRUE(gardelin::testing::Eventually([&] {
        return kernel::ReadProcessStart(before->processId, &start) &&
               start.parentId == static_cast<uint32_t>(::getpid());
    }));
    ASSERT_EQ(::write(second[1], &byte, 1), 1);
    const auto after = Next(KernelMessageType::SyncMsgFileOpen);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->processId, before->processId);
    EXPECT_EQ(after->parentId, static_cast<uint32_t>(::getpid()));
    int status = 0;
    ASSERT_TRUE(gardelin::testing::Eventually(
        [&] { return ::waitpid(family.opener, &status, WNOHANG) == family.opener; }));
    family.opener = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kRead);
}

TEST_F(LinuxFileOpensTest, ReportModeReportsAndLetsTheOpenThrough) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(1)));
    const std::string path = dir_ + "/paper.pdf";
    OpeningChild child(path);
    const uint32_t pid = child.Pid();
    child.Go();
    EXPECT_EQ(child.Wait(), kRead);
    const auto report = Next(KernelMessageType::AsyncMsgFileOpen);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->processId, pid);
    EXPECT_EQ(report->name, Wide(path));
    EXPECT_EQ(report->classification, 0x11u);
}

// While no switch wants opens the group is given none at all, so nothing wakes for them; a
// connection whose switches want them has them held from its connect on, until it ends.
TEST_F(LinuxFileOpensTest, OpensAreHeldOnlyWhileASwitchWantsThem) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(0)));
    Answering(1);
    EXPECT_EQ(OpenInChild(dir_ + "/paper.pdf"), kRead);
    EXPECT_EQ(OpenInChild(dir_ + "/letter.docx"), kRead);
    EXPECT_TRUE(gardelin::testing::StaysFalse([&] { return driver_->Agent().Received() != 0; }, 200ms));
    EXPECT_EQ(feed_->OpensRead(), 0u);

    auto disconnected = [&] { return driver_->D().Settings().clientConnected.load() == 0; };
    driver_->Agent().Disconnect();
    ASSERT_TRUE(gardelin::testing::Eventually(disconnected));
    ASSERT_EQ(driver_->Agent().Connect(Mode(1)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(OpenInChild(dir_ + "/paper.pdf"), kRead);
    ASSERT_TRUE(Next(KernelMessageType::AsyncMsgFileOpen).has_value());
    const uint64_t read = feed_->OpensRead();
    EXPECT_GE(read, 1u);

    driver_->Agent().Disconnect();
    ASSERT_TRUE(gardelin::testing::Eventually(disconnected));
    EXPECT_EQ(OpenInChild(dir_ + "/paper.pdf"), kRead);
    EXPECT_EQ(feed_->OpensRead(), read);
}

TEST_F(LinuxFileOpensTest, AnOfficeApplicationOpeningAnOfficeDocumentIsAsked) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(0, 1)));
    Answering(1);
    const std::string path = dir_ + "/letter.docx";
    // An Office application by the process table's name mark is asked and refused.
    OpeningChild office(path);
    kernel::ProcessCreation creation;
    creation.process = testing::RunningProcess(office.Pid(), 4242, 1, 133500000000000000ull,
                                               u"C:\\Program Files\\Office\\WINWORD.EXE");
    driver_->Simulation().InjectProcessCreate(creation);
    office.Go();
    EXPECT_EQ(office.Wait(), kRefused);
    const auto question = Next(KernelMessageType::SyncMsgFileOpen);
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->classification, 0x9u);
    EXPECT_EQ(question->parentId, 4242u);
    EXPECT_EQ(question->name, Wide(path));
    // Any other process opens it unasked, and a PDF is no Office document.
    EXPECT_EQ(OpenInChild(path), kRead);
    EXPECT_TRUE(gardelin::testing::StaysFalse([&] { return driver_->Agent().Received() > 1; }, 200ms));
}

TEST_F(LinuxFileOpensTest, AnUnansweredOpenProceedsAfterTheDeadline) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(2)));
    // No handler: the question stays unanswered.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenInChild(dir_ + "/paper.pdf"), kRead);
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(testing::kQuickTimeoutMs));
    EXPECT_TRUE(driver_->Next<FileOpenRecord>(KernelMessageType::SyncMsgFileOpen).has_value());
    EXPECT_EQ(feed_->Pending(), 0u);
}

// One open waiting for the agent holds no other: a second open is asked and answered while
// the first still waits, and each gets its own verdict.
TEST_F(LinuxFileOpensTest, AnOpenWaitingForTheAgentHoldsNoOther) {
    ASSERT_NO_FATAL_FAILURE(Start(Mode(2), 30000));
    OpeningChild first(dir_ + "/paper.pdf");
    first.Go();
    const auto waiting = driver_->Agent().WaitMessage(testing::kRecordWaitMs, KernelMessageType::SyncMsgFileOpen);
    ASSERT_TRUE(waiting.has_value());
    OpeningChild second(dir_ + "/letter.docx");
    second.Go();
    const auto next = driver_->Agent().WaitMessage(testing::kRecordWaitMs, KernelMessageType::SyncMsgFileOpen);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(feed_->Pending(), 2u);
    ASSERT_EQ(driver_->Agent().Reply(next->header.messageId, testing::VerdictAnswer(0)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(second.Wait(), kRead);
    EXPECT_EQ(feed_->Pending(), 1u);
    ASSERT_EQ(driver_->Agent().Reply(waiting->header.messageId, testing::VerdictAnswer(1)),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(first.Wait(), kRefused);
    EXPECT_EQ(feed_->Pending(), 0u);
}

TEST_F(LinuxFileOpensTest, StoppingLetsEveryHeldOpenThroughAndClosesEverything) {
    const size_t before = OpenDescriptors();
    // A deadline far beyond the test: only the stop can let the open go.
    ASSERT_NO_FATAL_FAILURE(Start(Mode(2), 30000));
    OpeningChild child(dir_ + "/paper.pdf");
    child.Go();
    ASSERT_TRUE(driver_->Next<FileOpenRecord>(KernelMessageType::SyncMsgFileOpen).has_value());
    EXPECT_EQ(feed_->Pending(), 1u);
    feed_->BeginStop();
    EXPECT_EQ(child.Wait(), kRead);
    // The worker still asking ends with the agent's connection.
    driver_->Agent().Disconnect();
    feed_->Stop();
    feed_.reset();
    driver_.reset();
    root_.reset();
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace gardelin::driver
