// The real machine's execs and exits feeding the driver: on a tmpfs the test mounts (the
// only filesystem marked, so nothing else on the machine ever waits), an exec the connected
// agent blocks fails with EPERM and one it allows runs; an unanswered exec runs after the
// question time-out; a process's exit arrives with its pid, parent and exit code; stopping
// the feed while an exec waits lets the exec go. Every exec runs in a child the test kills
// if it outlives its limit, so a fault here can never hang the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstring>
#include <thread>

#include "driver/kernel/LinuxExecCoverage.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/ProcessStartReader.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TmpfsMount.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"
#include "foundation/Strings.h"
#include "platform/ByteReader.h"
#include "platform/ProcFs.h"

namespace gardelin::driver {
namespace {

using testing::TmpfsMount;

using namespace std::chrono_literals;

// What the child exits with when its exec was refused, or failed otherwise.
constexpr int kExecRefused = 77;
constexpr int kExecFailed = 78;
// The longest a child may take: only a broken build reaches it.
constexpr auto kChildLimit = 5s;

// A child that execs `path` with `arguments`; the exit code, or nullopt when it had to be
// killed at the limit.
std::optional<int> RunChild(const std::string& path, const std::vector<std::string>& arguments = {}) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(path.c_str(), argv.data());
        ::_exit(errno == EPERM ? kExecRefused : kExecFailed);
    }
    if (child < 0) return std::nullopt;
    int status = 0;
    const bool ended =
        gardelin::testing::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

class LinuxProcessFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
        if (probe.Get() < 0)
            GTEST_SKIP() << "fanotify permission groups are refused here: " << std::strerror(errno);
        probe.Reset();
        mount_ = std::make_unique<TmpfsMount>("feedmount");
        if (!mount_->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        // A copy, not a link: the exec must open a file on the marked filesystem.
        program_ = mount_->Path() + "/true";
        std::filesystem::copy_file("/bin/true", program_);
        std::filesystem::permissions(program_, std::filesystem::perms(0755));
        // A program with an exit code of our choosing, exec'd directly (no shell).
        exitWith_ = mount_->Path() + "/exit-with";
        std::filesystem::copy_file(GARDELIN_EXIT_WITH_PROGRAM, exitWith_);
        std::filesystem::permissions(exitWith_, std::filesystem::perms(0755));
    }

    void TearDown() override {
        // The feed first (it answers what waits), then the driver and its agent, then the mount.
        feed_.reset();
        driver_.reset();
        root_.reset();
        mount_.reset();
    }

    // Starts the feed on the mount, the driver, and a connected agent with process events on
    // whose creation answer is `verdict_` (no answer while `answering_` is false).
    void Start(uint32_t messageTimeoutMs = testing::kQuickTimeoutMs) {
        root_ = std::make_unique<testing::TestRoot>("processfeed");
        driver_ = std::make_unique<testing::RunningDriver>(messageTimeoutMs);
        kernel::LinuxProcessFeedOptions options;
        options.markPaths = {mount_->Path()};
        options.agentProcessId = [driver = driver_.get()] {
            return driver->D().Settings().agentProcessId.load();
        };
        feed_ = std::make_unique<kernel::LinuxProcessFeed>(driver_->Kernel(), options);
        std::string error;
        ASSERT_EQ(feed_->Start(&error), 0) << error;
        ASSERT_EQ(feed_->Marked(), std::vector<std::string>{mount_->Path()});
        ASSERT_EQ(driver_->D().DriverEntry(), NtStatus::STATUS_SUCCESS);
        driver_->Agent().SetAnswerHandler(
            [this](const testing::ReceivedMessage& message) -> std::optional<std::vector<uint8_t>> {
                if (message.Type() != KernelMessageType::SyncMsgProcessCreation || !answering_)
                    return std::nullopt;
                return testing::ProcessCreationAnswer({0, verdict_.load()});
            });
        PortConnectionContext context;
        context.processEvents = 1;
        ASSERT_EQ(driver_->ConnectAgent(context), NtStatus::STATUS_SUCCESS);
    }

    // The next record of `type` about `processId` (other processes of the machine exit too).
    std::optional<ProcessRecord> RecordOf(KernelMessageType type, uint32_t processId) {
        const auto limit = gardelin::testing::Scaled(std::chrono::milliseconds(testing::kRecordWaitMs));
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto record = driver_->Next<ProcessRecord>(type, 500);
            if (record && record->processId == processId) return record;
        }
        return std::nullopt;
    }

    std::unique_ptr<TmpfsMount> mount_;
    std::string program_;
    std::string exitWith_;
    std::unique_ptr<testing::TestRoot> root_;
    std::unique_ptr<testing::RunningDriver> driver_;
    std::unique_ptr<kernel::LinuxProcessFeed> feed_;
    std::atomic<bool> answering_{true};
    std::atomic<uint32_t> verdict_{kVerdictAllow};
};

TEST_F(LinuxProcessFeedTest, TheAgentsVerdictDecidesTheExec) {
    Start();
    verdict_ = kVerdictBlock;
    EXPECT_EQ(RunChild(program_), kExecRefused);
    const auto asked = driver_->Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->imagePath, std::u16string(program_.begin(), program_.end()));
    EXPECT_EQ(asked->parentId, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(asked->integrityLevel, ::geteuid() == 0 ? kernel::kSystemIntegrity : kernel::kMediumIntegrity);

    verdict_ = kVerdictAllow;
    EXPECT_EQ(RunChild(program_), 0);
    EXPECT_EQ(feed_->Pending(), 0u);
}

// A script's exec opens its interpreter for exec too (and an ELF its loader): one exec, one
// start, the script's. The interpreter used to run on the script's verdict, so a blocked
// program named on a "#!" line ran; it is judged as a program of its own, by the image-load
// check's record (no start, no trust flags).
TEST_F(LinuxProcessFeedTest, AScriptsInterpreterIsJudgedAsAProgramNotAsAProcessStart) {
    Start();
    const std::string script = mount_->Path() + "/script";
    {
        std::ofstream out(script);
        out << "#!" << exitWith_ << " 7\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    EXPECT_EQ(RunChild(script), 7);
    const auto asked = driver_->Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->imagePath, std::u16string(script.begin(), script.end()));
    EXPECT_EQ(asked->creation, 1u);
    const auto interpreter = driver_->Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation);
    ASSERT_TRUE(interpreter.has_value());
    EXPECT_EQ(interpreter->imagePath, std::u16string(exitWith_.begin(), exitWith_.end()));
    EXPECT_EQ(interpreter->imageLoadCheck, process::kInterpreterCheck);
    EXPECT_EQ(interpreter->creation, 0u);
    EXPECT_EQ(interpreter->processId, asked->processId);
    EXPECT_FALSE(driver_->Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation, 500).has_value());


    // Run directly, the same program is a process start of its own.
    EXPECT_EQ(RunChild(exitWith_, {"3"}), 3);
    const auto direct = driver_->Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->imagePath, std::u16string(exitWith_.begin(), exitWith_.end()));
}

// A process id given to a new process once the old one is gone: the new one's question
// carries its own parent and start, never what was read of the old one.
TEST_F(LinuxProcessFeedTest, AReusedProcessIdIsAskedAboutWithItsOwnParentAndStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose a new process's id";
    Start();
    const pid_t first = ::fork();
    if (first == 0) {
        ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
        ::_exit(kExecFailed);
    }
    ASSERT_GT(first, 0);
    int status = 0;
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return ::waitpid(first, &status, WNOHANG) == first; }));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto before = RecordOf(KernelMessageType::SyncMsgProcessCreation, static_cast<uint32_t>(first));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->parentId, static_cast<uint32_t>(::getpid()));

    // Start times count in clock ticks: the second process starts a few of them later.
    std::this_thread::sleep_for(50ms);
    // The same id again, now the child of another process.
    const pid_t middle = ::fork();
    if (middle == 0) {
        pid_t wanted = first;
        clone_args arguments{};
        arguments.exit_signal = SIGCHLD;
        arguments.set_tid = reinterpret_cast<uintptr_t>(&wanted);
        arguments.set_tid_size = 1;
        const long second = ::syscall(SYS_clone3, &arguments, sizeof(arguments));
        if (second == 0) {
            ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
            ::_exit(kExecFailed);
        }
        if (second != first) ::_exit(kExecFailed);
        int ended = 0;
        ::waitpid(static_cast<pid_t>(second), &ended, 0);
        ::_exit(WIFEXITED(ended) ? WEXITSTATUS(ended) : kExecFailed);
    }
    ASSERT_GT(middle, 0);
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return ::waitpid(middle, &status, WNOHANG) == middle; }));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the id was not free again, or the exec failed";
    const auto after = RecordOf(KernelMessageType::SyncMsgProcessCreation, static_cast<uint32_t>(first));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->parentId, static_cast<uint32_t>(middle));
    EXPECT_EQ(after->creatorId, static_cast<uint32_t>(middle));
    EXPECT_GT(after->createTime, before->createTime);
}

TEST_F(LinuxProcessFeedTest, AnUnansweredExecRunsAfterTheQuestionTimeOut) {
    Start();
    answering_ = false;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(RunChild(program_), 0);
    // It waited for the question, not for anything longer.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(testing::kQuickTimeoutMs));
    EXPECT_TRUE(driver_->Next<ProcessRecord>(KernelMessageType::SyncMsgProcessCreation).has_value());
}

TEST_F(LinuxProcessFeedTest, AnExitArrivesWithItsPidParentAndCode) {
    Start();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(exitWith_.c_str(), exitWith_.c_str(), "3", static_cast<char*>(nullptr));
        ::_exit(kExecFailed);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 3);

    const auto exit = RecordOf(KernelMessageType::AsyncMsgProcess, static_cast<uint32_t>(child));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exitStatus, 3u);
    // Known from the table entry the exec made.
    EXPECT_EQ(exit->parentId, static_cast<uint32_t>(::getpid()));
    EXPECT_NE(exit->createTime, 0u);

    // A process the table never saw (forked, no exec): its start comes from /proc while it
    // is not yet reaped, so it is left unreaped until its record has come.
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(4);
    ASSERT_GT(forked, 0);
    const auto unknown = RecordOf(KernelMessageType::AsyncMsgProcess, static_cast<uint32_t>(forked));
    ::waitpid(forked, nullptr, 0);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->exitStatus, 4u);
    EXPECT_EQ(unknown->parentId, 0u);
    EXPECT_NE(unknown->createTime, 0u);
}

TEST_F(LinuxProcessFeedTest, StoppingTheFeedLetsAWaitingExecGo) {
    // The driver would wait far longer than the test allows the child.
    Start(/*messageTimeoutMs=*/4000);
    answering_ = false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
        ::_exit(errno == EPERM ? kExecRefused : kExecFailed);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return feed_->Pending() == 1; }));
    const auto began = std::chrono::steady_clock::now();
    feed_->BeginStop();
    int status = 0;
    const bool ended =
        gardelin::testing::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 2000ms);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The driver's question still waits; the agent going ends it, so the workers join now.
    driver_->Agent().Disconnect();
    const auto stopping = std::chrono::steady_clock::now();
    feed_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2000ms);
}

TEST(LinuxProcessFeedRules, PseudoFilesystemsAreNeverMarkedAndExitCodesFollowTheShell) {
    for (const char* type : {"proc", "sysfs", "cgroup", "cgroup2", "devtmpfs"})
        EXPECT_TRUE(kernel::IsPseudoFilesystem(type)) << type;
    for (const char* type : {"ext4", "tmpfs", "xfs", "overlay"})
        EXPECT_FALSE(kernel::IsPseudoFilesystem(type)) << type;
    EXPECT_EQ(kernel::ExitStatusOf(3u << 8), 3u);
    EXPECT_EQ(kernel::ExitStatusOf(SIGKILL), 128u + SIGKILL);

    // Asked to mark /proc, the feed marks nothing there and still starts.
    Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
    if (probe.Get() < 0) GTEST_SKIP() << "fanotify permission groups are refused here";
    probe.Reset();
    testing::TestRoot root("pseudomark");
    kernel::Kernel kernel(testing::QuietOptions());
    kernel::LinuxProcessFeedOptions options;
    options.markPaths = {"/proc", "/sys"};
    options.processConnector = false;
    kernel::LinuxProcessFeed feed(kernel, options);
    std::string error;
    ASSERT_EQ(feed.Start(&error), 0) << error;
    EXPECT_TRUE(feed.Marked().empty());
    // The machine's processes are what the kernel lists now, this one among them.
    const auto self = kernel.LookupProcess(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->parentId, static_cast<uint32_t>(::getppid()));
    EXPECT_NE(self->creationTime, 0u);
}

// Root's processes count as system integrity and elevated, everyone else's as medium.
TEST(LinuxProcessFeedRules, TokenFactsFollowTheEffectiveUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    gardelin::testing::PipeEnds go;
    ASSERT_TRUE(go.Open(O_CLOEXEC));
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        go.Reset(1);
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        (void)!::read(go[0], &byte, 1);
        ::_exit(0);
    }
    go.Reset(0);
    ASSERT_GT(child, 0);
    const bool dropped = gardelin::testing::Eventually([&] {
        const auto facts = kernel::ReadProcessFacts(static_cast<uint32_t>(child));
        return facts && facts->integrityLevel == kernel::kMediumIntegrity && facts->elevated == 0;
    });
    go.Reset(1);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(dropped);
    const auto self = kernel::ReadProcessFacts(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->integrityLevel, kernel::kSystemIntegrity);
    EXPECT_EQ(self->elevated, 1u);
}

// The stat line read with one pread: parent, start time and the kernel's name, which may
// hold blanks and parentheses of its own.
TEST(LinuxProcessFeedRules, ProcessStartReadsParentStartAndAnyName) {
    gardelin::testing::PipeEnds go;
    ASSERT_TRUE(go.Open(O_CLOEXEC));
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, "a) b (c) 4 5");
        char byte = 0;
        go.Reset(1);
        (void)!::read(go[0], &byte, 1);
        ::_exit(0);
    }
    go.Reset(0);
    ASSERT_GT(child, 0);
    kernel::ProcessStart start;
    const bool named = gardelin::testing::Eventually([&] {
        return kernel::ReadProcessStart(static_cast<uint32_t>(child), &start) && start.name == "a) b (c) 4 5";
    });
    go.Reset(1);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(named);
    EXPECT_EQ(start.parentId, static_cast<uint32_t>(::getpid()));

    kernel::ProcessStart self;
    ASSERT_TRUE(kernel::ReadProcessStart(static_cast<uint32_t>(::getpid()), &self));
    Platform::ProcStat stat;
    ASSERT_TRUE(Platform::ReadStat(static_cast<uint32_t>(::getpid()), &stat));
    EXPECT_EQ(self.parentId, stat.parentPid);
    EXPECT_EQ(self.startTicks, stat.startTicks);
    EXPECT_EQ(self.name, stat.comm);

    // A process that is gone, and no process at all.
    EXPECT_FALSE(kernel::ReadProcessStart(static_cast<uint32_t>(child), &start));
    EXPECT_FALSE(kernel::ReadProcessStart(0, &start));
}

// A kept /proc descriptor reads the process as it is now, never the line of an earlier read,
// and never the wrong process when a slot is given to another; once the process is gone its
// descriptor fails the read and is let go.
TEST(LinuxProcessFeedRules, ProcessStartReaderReadsTheProcessAsItIsNow) {
    gardelin::testing::PipeEnds go;
    ASSERT_TRUE(go.Open(O_CLOEXEC));
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, "before");
        char byte = 0;
        go.Reset(1);
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        ::prctl(PR_SET_NAME, "after");
        (void)!::read(go[0], &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    go.Reset(0);
    ASSERT_GT(child, 0);
    const auto childId = static_cast<uint32_t>(child);
    const auto selfId = static_cast<uint32_t>(::getpid());

    // One slot for two processes: each read takes it from the other.
    kernel::ProcessStartReader reader(1);
    kernel::ProcessStart start;
    const bool named =
        gardelin::testing::Eventually([&] { return reader.Read(childId, &start) && start.name == "before"; });
    EXPECT_TRUE(named);
    ASSERT_TRUE(reader.Read(selfId, &start));
    EXPECT_EQ(start.parentId, static_cast<uint32_t>(::getppid()));
    ASSERT_TRUE(reader.Read(childId, &start));
    EXPECT_EQ(start.parentId, selfId);
    EXPECT_EQ(reader.Kept(), 1u);

    // The same kept descriptor, the process's new name.
    const char byte = 1;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    EXPECT_TRUE(
        gardelin::testing::Eventually([&] { return reader.Read(childId, &start) && start.name == "after"; }));
    EXPECT_EQ(reader.Kept(), 1u);

    go.Reset(1);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(reader.Read(childId, &start));
    EXPECT_EQ(reader.Kept(), 0u);
    EXPECT_FALSE(reader.Read(0, &start));
}

// The exec program's record of an exec's arguments: the fixed part, then as many argument
// bytes as the record says it holds. A record whose size disagrees with its count, or that
// read none of a non-empty area, says nothing of the arguments.
TEST(LinuxProcessFeedRules, ArgumentsRecordsGiveTheExecsOwnArgumentsOrNothing) {
    const auto record = [](std::string_view area, uint32_t total, uint32_t flags, size_t extra = 0) {
        std::vector<uint8_t> bytes(kernel::kArgumentsRecordHead + area.size() + extra, 0);
        ByteWriter writer(std::span<uint8_t>(bytes.data(), 40));
        writer.WriteU32(16);           // kind
        writer.WriteU32(4321);         // pid
        writer.WriteU64(7000000000);   // start, ns since boot
        writer.WriteU64(9000000000);   // exec, ns since boot
        writer.WriteU32(1);            // parent
        writer.WriteU32(flags);
        writer.WriteU32(total);
        writer.WriteU32(static_cast<uint32_t>(area.size()));
        std::memcpy(bytes.data() + 40, "/usr/bin/true", 13);
        std::memcpy(bytes.data() + kernel::kArgumentsRecordHead, area.data(), area.size());
        return bytes;
    };
    using namespace std::string_literals;
    using namespace std::string_view_literals;
    const std::string full = "true\0argmark-1\0\0x y\0"s;
    auto parsed = kernel::ParseArgumentsRecord(record(full, static_cast<uint32_t>(full.size()), 0));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->processId, 4321u);
    EXPECT_EQ(parsed->startNanoseconds, 7000000000u);
    EXPECT_EQ(parsed->filename, "/usr/bin/true");
    EXPECT_EQ(parsed->arguments, (std::vector<std::string>{"true", "argmark-1", "", "x y"}));
    EXPECT_FALSE(parsed->cut);
    EXPECT_EQ(Strings::ArgumentsToCommandLine(parsed->arguments), u"true argmark-1 \"\" \"x y\"");

    // Cut in the middle of an argument: what was read, flagged.
    parsed = kernel::ParseArgumentsRecord(record("true\0argm"sv, 9000, 1));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->cut);
    EXPECT_EQ(parsed->arguments, (std::vector<std::string>{"true", "argm"}));

    EXPECT_FALSE(kernel::ParseArgumentsRecord(record(""sv, 40, 1)));            // unreadable area
    EXPECT_FALSE(kernel::ParseArgumentsRecord(record("true\0"sv, 5, 0, 3)));   // longer than it says
    auto shorter = record("true\0"sv, 5, 0);
    shorter.pop_back();
    EXPECT_FALSE(kernel::ParseArgumentsRecord(shorter));
    auto otherKind = record("true\0"sv, 5, 0);
    otherKind[0] = 1;
    EXPECT_FALSE(kernel::ParseArgumentsRecord(otherKind));
}

}  // namespace
}  // namespace gardelin::driver
