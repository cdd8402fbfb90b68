// The agent's link against the real driver program fed by this machine: the program marks a
// tmpfs of the test's own (the only filesystem whose execs wait), the agent's completion port
// and synchronous-message manager answer its questions, and a pre-callback that blocks
// everything plays the judgement. Each exec runs in a grandchild of the test (the driver
// leaves the agent's own children to it), which waits for the test's go before it execs, so
// the test reads its start ticks first and chooses how old the process is when it execs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/KernelFile.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/tests/ProcessCron.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TmpfsMount.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/Strings.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"
#include "platform/ProcFs.h"

namespace gardelin {
namespace {

using driver::testing::RunningDriverProgram;
using driver::testing::TmpfsMount;
using namespace std::chrono_literals;

// What the grandchild exits with when its exec was refused, or failed otherwise.
constexpr int kExecRefused = 77;
constexpr int kExecFailed = 78;

uint64_t FileTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return 116444736000000000ull + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
           static_cast<uint64_t>(now.tv_nsec) / 100;
}

// What the blocking pre-callback saw of each question, by process id.
struct Asked {
    uint64_t time = 0;        // when the driver asked
    uint64_t createTime = 0;  // the process's start
};
std::mutex g_askedLock;
std::map<uint32_t, Asked> g_asked;

Status BlockAndRecord(void*, SyncCallbackArgs* args, uint32_t*) {
    driver::layout::FieldReader reader(args->message);
    std::lock_guard guard(g_askedLock);
    g_asked[reader.Get(driver::process::kProcessId)] = {reader.Get(driver::record::kTime),
                                                         reader.Get(driver::process::kCreateTime)};
    args->allow = 0;
    return Status::Success;
}

// One exec in a grandchild: forked, then exec'd `age` later.
struct ExecRun {
    uint32_t processId = 0;
    uint64_t startTicks = 0;
    uint64_t forkedAfter = 0;   // wall clock just before the fork
    uint64_t forkedBefore = 0;  // and once its pid was known
    std::optional<int> exitCode;
};

ExecRun ExecAfter(const std::string& program, std::chrono::milliseconds age) {
    ExecRun run;
    gardelin::testing::PipeEnds go;
    gardelin::testing::PipeEnds report;
    if (!go.Open(O_CLOEXEC) || !report.Open(O_CLOEXEC)) return run;
    run.forkedAfter = FileTimeNow();
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(kExecFailed);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(errno == EPERM ? kExecRefused : kExecFailed);
        }
        const int32_t pid = child;
        if (::write(report[1], &pid, sizeof(pid)) != sizeof(pid)) ::_exit(kExecFailed);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) ::_exit(kExecFailed);
        ::_exit(WEXITSTATUS(status));
    }
    go.Reset(0);
    report.Reset(1);
    int32_t pid = 0;
    const bool reported = middle > 0 && ::read(report[0], &pid, sizeof(pid)) == sizeof(pid) && pid > 0;
    report.Reset(0);
    run.forkedBefore = FileTimeNow();
    if (reported) {
        run.processId = static_cast<uint32_t>(pid);
        Platform::ProcStat stat;
        if (Platform::ReadStat(run.processId, &stat)) run.startTicks = stat.startTicks;
        // The process's age is what is under test here, not a wait for something to happen.
        std::this_thread::sleep_for(age);
    }
    const char byte = 1;
    [[maybe_unused]] const bool sent = ::write(go[1], &byte, 1) == 1;
    go.Reset(1);
    if (middle <= 0) return run;
    int status = 0;
    const bool ended = gardelin::testing::Eventually([&] { return ::waitpid(middle, &status, WNOHANG) == middle; }, 10000ms);
    if (!ended) {
        ::kill(middle, SIGKILL);
        ::waitpid(middle, &status, 0);
        return run;
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// Why the driver's real feed cannot be judged here; empty when it can.
std::string FeedUnsupported() {
    Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
    if (probe.Get() < 0) return std::string("fanotify permission groups are refused here: ") + std::strerror(errno);
    return {};
}

// A copy of /bin/true in `directory`: an exec there opens a file on the marked filesystem.
std::string PlaceTrue(const std::string& directory) {
    const std::string program = directory + "/true";
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    return program;
}

// Registers and enables a process-creation pre-callback under `name`.
bool RegisterProcessCallback(const char* name, SyncPreCallbackFunction function, SyncRegistrationHandle* handle) {
    SyncPreCallback callback;
    callback.type = SyncKernelMessageManager::kProcessCreation;
    callback.preCallback = function;
    callback.enabled = 1;
    callback.name = name;
    return SyncKernelMessageManager::RegisterPreCallback(callback.type, &callback, handle) == Status::Success &&
           SyncKernelMessageManager::EnablePreCallback(callback.type, handle) == Status::Success;
}

class RealFeedTest : public ::testing::Test {
protected:
    void TearDown() override {
        CompletionPort::Shutdown();
        SyncKernelMessageManager::SetTimeLimitsForTesting(0, 0, 0);
    }

    driver::testing::ScopedProcessCron cron_;
};

// An exec whose process was forked more than the agent's limit before (a shell's last command
// run with exec in place, any long-lived process that execs) is judged: were the driver to
// write the fork time as the question's time of asking, the agent would drop the question as
// stale, allowing it. Every exec is judged, whatever its process's age, and
// its start time, exact to the clock tick, is the one the agent computes itself.
TEST_F(RealFeedTest, EveryExecIsJudgedWhateverItsProcessAgeWithItsExactStartTime) {
    if (const std::string why = FeedUnsupported(); !why.empty()) GTEST_SKIP() << why;
    TmpfsMount mount("realfeed");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string program = PlaceTrue(mount.Path());

    // The agent's limit for process questions, shortened so that a process older than it is
    // quick to make; the driver's own wait is longer than every case.
    constexpr uint32_t kLimitMs = 1000;
    SyncKernelMessageManager::SetTimeLimitsForTesting(0, kLimitMs, 0);
    RunningDriverProgram driver(8000, /*start=*/false, {"--real-feed", "--mark", mount.Path()});
    ASSERT_TRUE(driver.Start()) << driver.Log();
    driver::testing::Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    ASSERT_EQ(CompletionPort::Start(), Status::Success);
    SyncRegistrationHandle handle;
    ASSERT_TRUE(RegisterProcessCallback("judge", BlockAndRecord, &handle));

    const uint64_t tick = 10000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
    } cases[] = {
        {"a fresh exec", 0ms},
        {"a fork, then an exec within the agent's limit", 300ms},
        {"an exec in place past the agent's limit", std::chrono::milliseconds(kLimitMs + 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExecRun run = ExecAfter(program, c.age);
        ASSERT_NE(run.processId, 0u);
        ASSERT_NE(run.startTicks, 0u);
        EXPECT_EQ(run.exitCode, std::optional<int>(kExecRefused)) << "the block verdict is enforced";
        Asked asked;
        {
            std::lock_guard guard(g_askedLock);
            const auto found = g_asked.find(run.processId);
            ASSERT_NE(found, g_asked.end()) << "the question reached the judging pre-callback";
            asked = found->second;
        }
        // Both programs compute the start time the same way, exact to the tick.
        EXPECT_EQ(asked.createTime, Platform::StartTicksToFileTime(run.startTicks));
        EXPECT_GE(asked.createTime + 2 * tick, run.forkedAfter);
        EXPECT_LE(asked.createTime, run.forkedBefore + tick);
        // Asked when the exec was read, not when the process was forked.
        EXPECT_GE(asked.time + tick, asked.createTime + static_cast<uint64_t>(c.age.count()) * 10000);
    }
    EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(SyncKernelMessageManager::kProcessCreation, &handle),
              Status::Success);
    CompletionPort::Shutdown();
    EXPECT_EQ(driver.Stop(), 0) << driver.Log();
}

// What the judging pre-callback learnt of the file handed with each question.
std::mutex g_handedLock;
std::map<uint32_t, std::u16string> g_handed;

Status BlockAndRecordHandedFile(void*, SyncCallbackArgs* args, uint32_t*) {
    driver::layout::FieldReader reader(args->message);
    std::u16string path = u"<no file handed>";
    (void)KernelFile::PathOf(args->file, &path);
    std::lock_guard guard(g_handedLock);
    g_handed[reader.Get(driver::process::kProcessId)] = path;
    args->allow = 0;
    return Status::Success;
}

// A question about an exec named its program only by the record's path region, 1,023
// characters: a longer path arrived cut and the agent could not tell which file was about to
// run. The driver now hands the file the exec opened beside the record, whatever path (or
// link) named it, and the judgement is enforced.
TEST_F(RealFeedTest, TheExecsFileIsHandedWithTheQuestionWhateverItsPath) {
    if (const std::string why = FeedUnsupported(); !why.empty()) GTEST_SKIP() << why;
    TmpfsMount mount("realfeed-long");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string directory = mount.Path();
    while (directory.size() < 2500) directory += "/" + std::string(200, 'd');
    std::filesystem::create_directories(directory);
    const std::string program = PlaceTrue(directory);
    const std::string link = mount.Path() + "/short";
    std::filesystem::create_symlink(program, link);

    RunningDriverProgram driver(8000, /*start=*/false, {"--real-feed", "--mark", mount.Path()});
    ASSERT_TRUE(driver.Start()) << driver.Log();
    driver::testing::Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    ASSERT_EQ(CompletionPort::Start(), Status::Success);
    SyncRegistrationHandle handle;
    ASSERT_TRUE(RegisterProcessCallback("judge", BlockAndRecordHandedFile, &handle));

    for (const std::string& started : {program, link}) {
        SCOPED_TRACE(started);
        const ExecRun run = ExecAfter(started, 0ms);
        ASSERT_NE(run.processId, 0u);
        EXPECT_EQ(run.exitCode, std::optional<int>(kExecRefused)) << "the block verdict is enforced";
        std::lock_guard guard(g_handedLock);
        const auto found = g_handed.find(run.processId);
        ASSERT_NE(found, g_handed.end()) << "the question reached the judging pre-callback";
        EXPECT_EQ(found->second, Strings::FileNameToWide(program));
    }
    EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(SyncKernelMessageManager::kProcessCreation, &handle),
              Status::Success);
    CompletionPort::Shutdown();
    EXPECT_EQ(driver.Stop(), 0) << driver.Log();
}

// The starts the slow judge below took, and those the events pre-callback saw.
std::mutex g_seenLock;
std::set<uint32_t> g_judged;
std::set<uint32_t> g_evented;

// Notes the process of a creation question (not of a check of a library it loads).
void NoteCreation(const SyncCallbackArgs& args, std::set<uint32_t>* seen) {
    driver::layout::FieldReader reader(args.message);
    if (reader.Get(driver::process::kCreation) == 0 || reader.Get(driver::process::kImageLoadCheck) != 0) return;
    std::lock_guard guard(g_seenLock);
    seen->insert(reader.Get(driver::process::kProcessId));
}

Status JudgeSlowly(void*, SyncCallbackArgs* args, uint32_t*) {
    std::this_thread::sleep_for(600ms);
    args->allow = 1;
    NoteCreation(*args, &g_judged);
    return Status::Success;
}

Status RecordEvent(void*, SyncCallbackArgs* args, uint32_t*) {
    args->allow = 1;
    NoteCreation(*args, &g_evented);
    return Status::Success;
}

// In an exec storm whose judgement fell behind, questions waited in the agent's queue past
// its limit for process questions; a worker that took one then answered it as stale without
// any pre-callback, so the start never became an event (24 of 2,000 in a storm on the real
// programs). A start too late to judge is still allowed at once and still reaches the
// pre-callback that makes events.
TEST_F(RealFeedTest, AStartTooLateToJudgeStillBecomesAnEvent) {
    if (const std::string why = FeedUnsupported(); !why.empty()) GTEST_SKIP() << why;
    TmpfsMount mount("realfeed-late");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string program = PlaceTrue(mount.Path());

    // Each judgement outlasts the limit: of more execs at once than the agent has workers for
    // process questions (at most four), those queued behind the first ones are stale when a
    // worker reaches them.
    SyncKernelMessageManager::SetTimeLimitsForTesting(0, 300, 0);
    RunningDriverProgram driver(8000, /*start=*/false, {"--real-feed", "--mark", mount.Path()});
    ASSERT_TRUE(driver.Start()) << driver.Log();
    driver::testing::Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    ASSERT_EQ(CompletionPort::Start(), Status::Success);
    std::vector<SyncRegistrationHandle> handles(2);
    ASSERT_TRUE(RegisterProcessCallback("judge", JudgeSlowly, &handles[0]));
    ASSERT_TRUE(RegisterProcessCallback("events", RecordEvent, &handles[1]));

    {
        std::lock_guard guard(g_seenLock);
        g_judged.clear();
        g_evented.clear();
    }
    constexpr int kExecs = 12;
    std::vector<ExecRun> runs(kExecs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kExecs; ++i) threads.emplace_back([&, i] { runs[i] = ExecAfter(program, 0ms); });
    for (std::thread& thread : threads) thread.join();
    for (const ExecRun& run : runs) {
        ASSERT_NE(run.processId, 0u);
        EXPECT_EQ(run.exitCode, std::optional<int>(0)) << "allowed, judged or not";
    }
    const auto count = [&](const std::set<uint32_t>& seen) {
        std::lock_guard guard(g_seenLock);
        return std::count_if(runs.begin(), runs.end(), [&](const ExecRun& run) { return seen.count(run.processId); });
    };
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return count(g_evented) == kExecs; }))
        << count(g_evented) << " of " << kExecs << " starts reached the events pre-callback";
    EXPECT_LT(count(g_judged), kExecs) << "some questions were too late to judge";
    for (SyncRegistrationHandle& handle : handles) {
        EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(SyncKernelMessageManager::kProcessCreation, &handle),
                  Status::Success);
    }
    CompletionPort::Shutdown();
    EXPECT_EQ(driver.Stop(), 0) << driver.Log();
}

}  // namespace
}  // namespace gardelin
