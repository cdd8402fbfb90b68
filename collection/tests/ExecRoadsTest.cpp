// The roads around the marks, against the real driver program fed by this machine: the
// program marks a tmpfs of the test's own and follows the starts of a cgroup of the test's
// own (no other process of the machine is looked at), the agent's completion port and
// synchronous-message manager answer its questions, and a pre-callback plays the judgement:
// it refuses every Windows program (a file that starts with "MZ") and allows the rest. Each
// road is taken by gardelin-exec-road, as an ordinary user would where it mounts or makes a
// memfd, and ends in an exec of the blocked program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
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
#include "foundation/testing/Files.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"
#include "platform/ServedFiles.h"

#ifndef GARDELIN_EXEC_ROAD_PROGRAM
#error "GARDELIN_EXEC_ROAD_PROGRAM names the program that takes the roads"
#endif
#ifndef GARDELIN_DEMO_PROGRAM
#error "GARDELIN_DEMO_PROGRAM names a Windows program the test blocks"
#endif

namespace gardelin {
namespace {

using driver::testing::RunningDriverProgram;
using gardelin::testing::TestCgroup;
using driver::testing::TmpfsMount;
using namespace std::chrono_literals;

// gardelin-exec-road's exit codes.
constexpr int kRefused = 77;
constexpr int kKilled = 128 + SIGKILL;

// One question the judge was asked.
struct Question {
    uint32_t processId = 0;
    uint32_t check = 0;  // the record's image-load check: 0 a start, 2 an interpreter
    std::string path;
    bool refused = false;
};
std::mutex g_questionsLock;
std::vector<Question> g_questions;

std::vector<Question> Questions() {
    std::lock_guard guard(g_questionsLock);
    return g_questions;
}

Status RefuseWindowsPrograms(void*, SyncCallbackArgs* args, uint32_t*) {
    driver::layout::FieldReader reader(args->message);
    char start[2] = {};
    const bool windows =
        args->file >= 0 && ::pread(args->file, start, 2, 0) == 2 && start[0] == 'M' && start[1] == 'Z';
    // The handed file's path, else (a start told once its process had ended) the record's.
    std::u16string wide;
    if (!KernelFile::PathOf(args->file, &wide)) wide = reader.Utf16(driver::process::kImagePath);
    std::string path;
    (void)Strings::WideToFileName(wide, &path);
    args->allow = windows ? 0 : 1;
    // A storm's start takes a judgement's time, as a scored program does.
    if (path.find("memfd:storm") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard guard(g_questionsLock);
        g_questions.push_back({reader.Get(driver::process::kProcessId),
                               reader.Get(driver::process::kImageLoadCheck), path, windows});
    }
    // A file a user's server answers for is read as the agent's scoring reads a file (a new
    // open, then its bytes), which waits on that server for as long as it takes.
    if (args->file >= 0 && Platform::ServedByUser(args->file)) {
        char path[48];
        std::snprintf(path, sizeof(path), "/proc/self/fd/%d", args->file);
        const Platform::Descriptor readable(::open(path, O_RDONLY | O_CLOEXEC));
        char first[2] = {};
        (void)(readable.Valid() && ::read(readable.Get(), first, 2) == 2);
    }
    return Status::Success;
}

std::string Unsupported() {
    if (::geteuid() != 0) return "needs root";
    const Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
    if (!probe.Valid())
        return std::string("fanotify permission groups are refused here: ") + std::strerror(errno);
    return {};
}

void Place(const char* from, const std::string& to,
           std::filesystem::perms mode = std::filesystem::perms(0755)) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, mode);
}

// A copy of /bin/true whose program interpreter (the loader an ELF names) is `interpreter`:
// false where this build's /bin/true names no loader the path fits in.
bool PlaceWithInterpreter(const std::string& to, const std::string& interpreter) {
    std::ifstream in("/bin/true", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const size_t at = bytes.find(loader + '\0');
    if (at == std::string::npos || interpreter.size() >= loader.size()) return false;
    bytes.replace(at, loader.size(), interpreter + std::string(loader.size() - interpreter.size(), '\0'));
    std::ofstream(to, std::ios::binary) << bytes;
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return true;
}

// A binary-format handler that says so at its first instruction (a shell's first command, a
// few milliseconds after the exec), forks a child that lives 20 seconds, and exits 55.
void PlaceLoggingHandler(const std::string& to) {
    std::ofstream(to) << "#!/bin/sh\necho \"handler ran $$\"\nsleep 20 &\necho \"handler child $!\"\nsleep 3\nexit 55\n";
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

class ExecRoadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (!mount_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        ASSERT_TRUE(cgroup_.Ok()) << "cannot make the cgroup " << cgroup_.Path() << ": "
                                  << std::strerror(errno);
        {
            std::lock_guard guard(g_questionsLock);
            g_questions.clear();
        }
        BeforeTheDriver();
        driver_ = std::make_unique<RunningDriverProgram>(
            8000, false,
            std::vector<std::string>{"--real-feed", "--mark", mount_.Path(), "--exec-cgroup",
                                     cgroup_.Path()});
        ASSERT_TRUE(driver_->Start()) << driver_->Log();
        ASSERT_TRUE(driver_->LogContains("starts outside the marks are followed")) << driver_->Log();
        authenticated_ = std::make_unique<driver::testing::Authenticated>();
        ASSERT_TRUE(authenticated_->Ok()) << authenticated_->Failure();
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        SyncPreCallback callback;
        callback.type = SyncKernelMessageManager::kProcessCreation;
        callback.preCallback = RefuseWindowsPrograms;
        callback.enabled = 1;
        callback.name = "judge";
        ASSERT_EQ(SyncKernelMessageManager::RegisterPreCallback(callback.type, &callback, &judge_),
                  Status::Success);
        ASSERT_EQ(SyncKernelMessageManager::EnablePreCallback(callback.type, &judge_), Status::Success);
    }
    // What a test sets up before its driver starts.
    virtual void BeforeTheDriver() {}
    void TearDown() override {
        if (SyncKernelMessageManager::IsValidHandle(&judge_))
            (void)SyncKernelMessageManager::UnregisterPreCallback(SyncKernelMessageManager::kProcessCreation,
                                                                  &judge_);
        CompletionPort::Shutdown();
        if (driver_) {
            EXPECT_EQ(driver_->Stop(), 0) << driver_->Log();
        }
    }

    // gardelin-exec-road in the test's cgroup: its exit code once it ends.
    int Road(std::vector<std::string> arguments) {
        gardelin::testing::ProgramRun run(GARDELIN_EXEC_ROAD_PROGRAM, driver_->Root(), std::move(arguments),
                                          logs_.Path() + "/road.txt", {.cgroupProcs = cgroup_.Procs()});
        const int code = run.Wait(30s);
        last_ = run.Output();
        return code;
    }
    // gardelin-exec-road nested at `point` (a directory beneath the marks) with the blocked
    // program: its exit code, once the driver has marked its tmpfs (a failure when it did not,
    // and the road then goes on all the same).
    int NestedRoad(const std::string& point) {
        gardelin::testing::PipeEnds input;
        gardelin::testing::PipeEnds output;
        if (!input.Open(O_CLOEXEC) || !output.Open(O_CLOEXEC)) return -1;
        gardelin::testing::ProgramRun nested(
            GARDELIN_EXEC_ROAD_PROGRAM, driver_->Root(), {"nested", point, Blocked()},
            logs_.Path() + "/nested.txt",
            {.outputFd = output[1], .inputFd = input[0], .cgroupProcs = cgroup_.Procs()});
        input.Reset(0);
        output.Reset(1);
        char ready[6] = {};
        EXPECT_EQ(::read(output[0], ready, 6), 6) << "the road did not get its mount";
        EXPECT_TRUE(gardelin::testing::Eventually(
            [&] { return driver_->LogContains("execs on " + point + " (tmpfs, mount namespace "); }, 10s))
            << driver_->Log();
        EXPECT_EQ(::write(input[1], "\n", 1), 1);
        const int code = nested.Wait(30s);
        last_ = nested.Output();
        return code;
    }
    // Every question, one a line, for a failure's message.
    static std::string Listed() {
        std::string text;
        for (const Question& question : Questions())
            text += std::to_string(question.processId) + " " + std::to_string(question.check) + " " +
                    question.path + (question.refused ? " refused\n" : "\n");
        return text;
    }
    // The questions about a file whose path ends with `name`.
    static std::vector<Question> About(const std::string& name) {
        std::vector<Question> found;
        for (const Question& question : Questions()) {
            if (question.path.size() >= name.size() &&
                question.path.compare(question.path.size() - name.size(), name.size(), name) == 0) {
                found.push_back(question);
            }
        }
        return found;
    }

    // A copy of the blocked program unique to this run (its own bytes appended): no block list
    // of another agent on the machine names it, so only this test's judge can refuse it or
    // have its start ended.
    void PlaceBlocked(const std::string& to) {
        gardelin::testing::WriteFile(to, gardelin::testing::UniqueBytes(GARDELIN_DEMO_PROGRAM), {.mode = 0755});
    }
    // The same, where a road that becomes nobody reads it from.
    std::string Blocked() {
        std::filesystem::permissions(blocked_.Path(), std::filesystem::perms(0755));
        const std::string path = blocked_.Path() + "/program.exe";
        PlaceBlocked(path);
        return path;
    }

    // A short path: an ELF's loader path must fit where /bin/true names its own.
    TmpfsMount mount_{"er"};
    gardelin::testing::TempDir blocked_{"exec-roads-blocked"};
    TestCgroup cgroup_{"gardelin-exec-roads"};
    gardelin::testing::TempDir logs_{"exec-roads-logs"};
    driver::testing::ScopedProcessCron cron_;
    std::unique_ptr<RunningDriverProgram> driver_;
    std::unique_ptr<driver::testing::Authenticated> authenticated_;
    SyncRegistrationHandle judge_;
    std::string last_;
};

// A blocked program named as the interpreter of a start ran: a script whose "#!" line names
// it (with an argument or without), or an ELF whose loader (PT_INTERP) is it. Only the script
// (or the ELF) was asked about, and the interpreter's own exec took that verdict. Each file an
// exec runs is now judged as a program of its own; a harmless interpreter the agent called
// clean is not asked about again while it stays the same file.
TEST_F(ExecRoadsTest, AProgramNamedAsAnInterpreterIsJudgedAsAProgramOfItsOwn) {
    const std::string mark = mount_.Path();
    // Made first: a file changed in the last seconds is asked about at every start.
    Place("/bin/dash", mark + "/sh");
    for (const char* name : {"/b1", "/b2", "/b3"}) PlaceBlocked(mark + name);
    std::ofstream(mark + "/plain.sh") << "#!" << mark << "/b1\n";
    std::ofstream(mark + "/argument.sh") << "#!" << mark << "/b2 -x\n";
    const bool elf = PlaceWithInterpreter(mark + "/loaded", mark + "/b3");
    for (const char* name : {"/plain.sh", "/argument.sh"})
        std::filesystem::permissions(mark + name, std::filesystem::perms(0755));

    struct Case {
        const char* name;
        std::string program;
        std::string interpreter;
    } cases[] = {
        {"#!<blocked>", mark + "/plain.sh", "/b1"},
        {"#!<blocked> -x", mark + "/argument.sh", "/b2"},
        {"an ELF whose loader is the blocked program", mark + "/loaded", "/b3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.interpreter == "/b3" && !elf) continue;
        EXPECT_EQ(Road({"run", c.program}), kRefused) << last_;
        const std::vector<Question> asked = About(c.interpreter);
        ASSERT_EQ(asked.size(), 1u) << driver_->Log();
        EXPECT_EQ(asked[0].check, driver::process::kInterpreterCheck);
        EXPECT_TRUE(asked[0].refused);
    }

    // A harmless interpreter: asked about once, then let through on the driver's clean verdict.
    std::ofstream(mark + "/harmless.sh") << "#!" << mark << "/sh\nexit 3\n";
    std::filesystem::permissions(mark + "/harmless.sh", std::filesystem::perms(0755));
    struct stat facts {};
    ASSERT_EQ(::stat((mark + "/sh").c_str(), &facts), 0);
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return ::time(nullptr) >= facts.st_ctime + 3; }, 10s));
    for (int run = 0; run < 3; ++run) EXPECT_EQ(Road({"run", mark + "/harmless.sh"}), 3) << last_;
    EXPECT_EQ(About("/harmless.sh").size(), 3u) << Listed();
    const std::vector<Question> shell = About("/sh");
    ASSERT_EQ(shell.size(), 1u) << driver_->Log();
    EXPECT_EQ(shell[0].check, driver::process::kInterpreterCheck);
}

// The driver chose its marks once, at its start. A tmpfs a user mounted beneath the marked
// path afterwards, in a user and mount namespace of their own, was never marked, and a
// blocked program copied there ran; so did one run from an overlay whose lower layer is on the
// marked filesystem (the agent judged it by a path that named nothing it could read, and let
// it through). A filesystem that appears beneath the marks, in any namespace, is now marked as
// it appears, and an overlay's file is judged by the bytes the exec opens.
TEST_F(ExecRoadsTest, FilesystemsMountedLaterBeneathTheMarksHoldTheirExecs) {
    const std::string mark = mount_.Path();
    std::filesystem::create_directory(mark + "/sub");
    std::filesystem::permissions(mark + "/sub", std::filesystem::perms(0777));

    // The exec waits for the mark: a start in between is not what is under test here.
    EXPECT_EQ(NestedRoad(mark + "/sub"), kRefused) << last_;
    std::vector<Question> asked = About("/sub/program.exe");
    ASSERT_EQ(asked.size(), 1u) << driver_->Log();
    EXPECT_TRUE(asked[0].refused);

    std::filesystem::create_directory(mark + "/lower");
    PlaceBlocked(mark + "/lower/layered.exe");
    gardelin::testing::TempDir work("exec-roads-overlay");
    std::filesystem::permissions(work.Path(), std::filesystem::perms(0777));
    EXPECT_EQ(Road({"overlay", mark + "/lower", work.Path(), "layered.exe"}), kRefused) << last_;
    asked = About("/layered.exe");
    ASSERT_EQ(asked.size(), 1u) << driver_->Log();
    EXPECT_TRUE(asked[0].refused);
}

// A start on a filesystem no mark covered was never known to the agent (even a short one, gone
// before the driver reads of it, is now), and a blocked program
// in a memfd, run by a binary-format handler a user registered in a namespace of their own,
// ran to its end. Every start of the machine is now reported, wherever its file lies; one that
// must not run, started where no mark could hold it, is ended as soon as it is judged. The
// blocked program was the shared fixture file, which another driver on the machine ended while
// this test's own was held, so the test passed with its driver doing nothing: each road now
// takes a copy unique to the run.
TEST_F(ExecRoadsTest, StartsOutsideTheMarksAreReportedAndABlockedOneIsEnded) {
    gardelin::testing::TempDir outside("exec-roads-outside");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0755));
    const std::string program = outside.Path() + "/unmarked-true";
    Place("/bin/true", program);
    // Each ends at once: most are gone before the driver reads of them, and are told all the same.
    constexpr size_t kStarts = 5;
    for (size_t run = 0; run < kStarts; ++run) EXPECT_EQ(Road({"run", program}), 0) << last_;
    EXPECT_TRUE(gardelin::testing::Eventually([] { return About("/unmarked-true").size() == kStarts; }, 10s))
        << "starts outside the marks were not reported\n"
        << Listed() << driver_->Log();

    const std::string handler = outside.Path() + "/gardelin-handler";
    Place(GARDELIN_EXEC_ROAD_PROGRAM, handler);
    EXPECT_EQ(Road({"memfd", Blocked(), handler}), kKilled) << last_ << driver_->Log();
    const std::vector<Question> asked = About("/memfd:program");
    ASSERT_FALSE(asked.empty()) << Listed();
    EXPECT_TRUE(asked[0].refused);
    EXPECT_TRUE(driver_->LogContains("started where no mark held it and must not run: ended"))
        << driver_->Log();
}

// A tmpfs mounted beneath the marked one before the driver starts (a driver restarted after it
// was mounted).
class ExecRoadsAtTheStartTest : public ExecRoadsTest {
protected:
    void BeforeTheDriver() override {
        sub_ = mount_.Path() + "/sub";
        std::filesystem::create_directory(sub_);
        mounted_ = ::mount("none", sub_.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
        ASSERT_TRUE(mounted_) << std::strerror(errno);
        PlaceBlocked(sub_ + "/beneath.exe");
    }
    void TearDown() override {
        ExecRoadsTest::TearDown();
        if (mounted_) ::umount2(sub_.c_str(), MNT_DETACH);
    }
    std::string sub_;
    bool mounted_ = false;
};

// With narrowed marks the driver's start counted every mount there was as decided: a
// filesystem mounted beneath a mark before the driver (re)started was never marked, and a
// blocked program on it passed the gate. What lies beneath a mark at the start is marked now.
TEST_F(ExecRoadsAtTheStartTest, AFilesystemBeneathTheMarksAtTheStartHoldsItsExecs) {
    EXPECT_TRUE(driver_->LogContains("execs on " + sub_ + " (tmpfs, mount namespace ")) << driver_->Log();
    EXPECT_EQ(Road({"run", sub_ + "/beneath.exe"}), kRefused) << last_;
    const std::vector<Question> asked = About("/beneath.exe");
    ASSERT_EQ(asked.size(), 1u) << Listed() << driver_->Log();
    EXPECT_TRUE(asked[0].refused);
}

// A filesystem served by a program of the test's own that answers only the processes of the
// test's cgroup, never the driver nor this process (the agent's side); ended and unmounted
// when it goes, which fails whatever it left waiting.
class SilentServer {
public:
    // Mounted on `at`, else on a directory of its own.
    SilentServer(const std::string& cgroup, const std::string& logs, std::vector<std::string> files,
                 const std::string& at = "")
        : path_(at.empty() ? directory_.Path() : at),
          run_(GARDELIN_FUSE_SERVER_PROGRAM, "/", Arguments(cgroup, files), logs + "/fuse-server.txt") {}
    ~SilentServer() {
        run_.Signal(SIGTERM);
        (void)run_.Wait();
        ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool Ready() { return run_.WaitForOutput("ready"); }
    std::string Output() { return run_.Output(); }
    std::string Path() const { return path_; }

private:
    std::vector<std::string> Arguments(const std::string& cgroup, std::vector<std::string> files) {
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
        std::vector<std::string> arguments{"--answer-only", cgroup, path_};
        arguments.insert(arguments.end(), files.begin(), files.end());
        return arguments;
    }
    gardelin::testing::TempDir directory_{"exec-roads-served"};
    std::string path_;
    gardelin::testing::ProgramRun run_;
};

// Starts of files a user's own server answers for (FUSE, which any user may mount) held the
// driver's two workers for starts outside the marks: each opened the file that runs
// (/proc/<pid>/exe) and the image it named, and a server that never answered the driver held
// them for good. A blocked program in a memfd, started outside the marks, then ran to its end
// unjudged, and the driver said nothing. Such a file is now reached without a question to its
// server and its start judged apart; and a judge that reads such files (as the agent's scoring
// does) waits apart from the other starts, so that a blocked program on the marks is refused
// in its usual time, every time, while ten such starts hang.
TEST_F(ExecRoadsTest, StartsOfFilesAServerNeverAnswersHoldNoJudgingThread) {
    SilentServer server(cgroup_.Path(), logs_.Path(), {"sleeper=/bin/sleep"});
    ASSERT_TRUE(server.Ready()) << server.Output();
    std::vector<std::unique_ptr<gardelin::testing::ProgramRun>> hanging;
    for (int n = 0; n < 10; ++n) {
        // Started by a child of the test's child: the agent's own children are not asked about.
        hanging.push_back(std::make_unique<gardelin::testing::ProgramRun>(
            "/bin/sh", driver_->Root(), std::vector<std::string>{"-c", server.Path() + "/sleeper 60; true"},
            logs_.Path() + "/hanging-" + std::to_string(n) + ".txt",
            gardelin::testing::ProgramRunOptions{.cgroupProcs = cgroup_.Procs()}));
    }
    // The judge is held by the first of them (its reads are never answered).
    EXPECT_TRUE(gardelin::testing::Eventually([] { return !About("/sleeper").empty(); }, 20s))
        << Listed() << driver_->Log();

    const std::string mark = mount_.Path();
    for (int n = 0; n < 10; ++n) {
        SCOPED_TRACE(n);
        const std::string blocked = mark + "/blocked-" + std::to_string(n) + ".exe";
        PlaceBlocked(blocked);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Road({"run", blocked}), kRefused) << last_;
        // Well within the agent's time limit (5 s), whose lapse would have let it run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }

    gardelin::testing::TempDir outside("exec-roads-served-outside");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0755));
    const std::string handler = outside.Path() + "/gardelin-handler";
    Place(GARDELIN_EXEC_ROAD_PROGRAM, handler);
    EXPECT_EQ(Road({"memfd", Blocked(), handler}), kKilled) << last_ << driver_->Log();
    for (auto& run : hanging) EXPECT_FALSE(run->Exited()) << "a start there ended: " << run->Output();
    // Their children too, so that the cgroup can go.
    std::ofstream(cgroup_.Path() + "/cgroup.kill") << "1";
}

// The mount watch found each new mount's point by a walk from its namespace's root, on its
// one thread. A walk through a directory of a user's server that never answered the driver
// held that thread for good, and a tmpfs a user mounted beneath the marks afterwards, in a
// namespace of their own, was never marked: a blocked program copied there ran. Such a walk
// now runs on a helper for a bounded time; the mount behind the silent server is left unmarked
// with a line, and the next mount is marked as before.
TEST_F(ExecRoadsTest, AMountBehindAServerThatNeverAnswersHoldsNotTheMountWatch) {
    const std::string mark = mount_.Path();
    for (const char* name : {"/served", "/sub"}) {
        std::filesystem::create_directory(mark + name);
        std::filesystem::permissions(mark + name, std::filesystem::perms(0777));
    }
    SilentServer server(cgroup_.Path(), logs_.Path(), {"dir/"}, mark + "/served");
    ASSERT_TRUE(server.Ready()) << server.Output();
    // A tmpfs on the server's directory, mounted by a process it answers.
    gardelin::testing::ProgramRun mounting("/bin/mount", driver_->Root(),
                                           {"-t", "tmpfs", "none", mark + "/served/dir"},
                                           logs_.Path() + "/mount.txt", {.cgroupProcs = cgroup_.Procs()});
    ASSERT_EQ(mounting.Wait(20s), 0) << mounting.Output();
    EXPECT_TRUE(gardelin::testing::Eventually(
        [&] { return driver_->LogContains("cannot mark " + mark + "/served/dir"); }, 10s))
        << driver_->Log();

    EXPECT_EQ(NestedRoad(mark + "/sub"), kRefused) << last_;
}

// A start outside the marks that must not run was ended by SIGKILL once judged, after it had
// begun: the program a user's binary-format handler runs for a blocked Windows program had
// run its first instructions and forked a child, which lived on. And some names reached no
// judgement at all: the kernel resolves /proc/self/fd/<n>, /proc/self/root/... and
// /proc/self/cwd/... through the process's own magic links, which the driver refused to
// follow (only the harmless handler was judged), and a script on the marks whose "#!" names
// a blocked program outside them counted as asked about. Such a start is now stopped in the
// exec, before its first instruction, judged with the image opened as the process reaches
// it (and every interpreter its "#!" lines name), and continued or ended.
TEST_F(ExecRoadsTest, AStartOutsideTheMarksIsHeldBeforeItsFirstInstructionOnEveryRoad) {
    gardelin::testing::TempDir outside("exec-roads-held");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0755));
    const std::string handler = outside.Path() + "/gardelin-handler";
    PlaceLoggingHandler(handler);
    const std::string blocked = outside.Path() + "/blocked.exe";
    PlaceBlocked(blocked);
    const std::string script = mount_.Path() + "/names-blocked.sh";
    std::ofstream(script) << "#!" << blocked << "\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));

    struct Case {
        const char* road;
        std::string program;
        const char* judged;  // the end of the refused file's path
    };
    const Case cases[] = {
        {"path", blocked, "/blocked.exe"},          {"root", blocked, "/blocked.exe"},
        {"cwd", blocked, "/blocked.exe"},           {"procfd", Blocked(), "/memfd:program"},
        {"path", script, "/blocked.exe"},
    };
    for (const Case& road : cases) {
        SCOPED_TRACE(std::string(road.road) + " " + road.program);
        {
            std::lock_guard guard(g_questionsLock);
            g_questions.clear();
        }
        EXPECT_EQ(Road({"named", road.road, road.program, handler}), kKilled) << last_;
        EXPECT_EQ(last_.find("handler ran"), std::string::npos) << "the blocked start ran\n" << last_;
        EXPECT_EQ(last_.find("handler child"), std::string::npos) << "the blocked start made a child\n" << last_;
        const std::vector<Question> asked = About(road.judged);
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const Question& q) { return q.refused; }))
            << Listed();
    }
    EXPECT_TRUE(driver_->LogContains("held before its first instruction")) << driver_->Log();
    // A harmless program outside the marks is held as briefly and then runs to its end.
    const std::string harmless = outside.Path() + "/unmarked-true";
    Place("/bin/true", harmless);
    EXPECT_EQ(Road({"run", harmless}), 0) << last_;
}

// A held start's parent (a user's own process) sends it SIGCONT over and over, as a user
// would to let a stopped start go on before its verdict. The hold answers each continue with
// another stop and counts it, and the start is still judged and ended.
TEST_F(ExecRoadsTest, AHeldStartContinuedByItsParentIsStillJudgedAndEnded) {
    gardelin::testing::TempDir outside("exec-roads-continued");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0755));
    const std::string handler = outside.Path() + "/gardelin-handler";
    PlaceLoggingHandler(handler);
    const std::string blocked = outside.Path() + "/blocked.exe";
    PlaceBlocked(blocked);
    EXPECT_EQ(Road({"continued", blocked, handler}), kKilled) << last_ << driver_->Log();
    EXPECT_TRUE(driver_->LogContains("held but continued by another")) << driver_->Log();
    // A child it made while continued may outlive it (see docs/Limits.md): the test's cgroup
    // is emptied, so that it goes with the test.
    std::ofstream(cgroup_.Path() + "/cgroup.kill") << "1";
    const std::vector<Question> asked = About("/blocked.exe");
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const Question& q) { return q.refused; })) << Listed();
}

// A program run by a user's emulator (a binary-format handler) was judged at its start, but
// the emulator opens it by name later, once the kernel no longer keeps writers off it: bytes
// put in its place 150 ms after the start (overwritten in place, or renamed over its path),
// on the marks, on a tmpfs mounted beneath them later, outside them or in a memfd, ran under
// the emulator unjudged. What the emulator opens there is now judged as it opens it, and a
// blocked program refused and its emulator ended.
// GARDELIN_EXEC_SWAP_ROUNDS sets the rounds of each case by hand (100 for a figure).
TEST_F(ExecRoadsTest, BytesPutInPlaceOfAnEmulatedProgramAfterItsStartDoNotRun) {
    gardelin::testing::TempDir outside("exec-roads-emulated");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0777));
    const std::string emulator = outside.Path() + "/gardelin-emulator";
    Place(GARDELIN_EXEC_ROAD_PROGRAM, emulator);
    const std::string marked = mount_.Path() + "/emulated";
    const std::string late = mount_.Path() + "/emulated-late";
    for (const std::string& directory : {marked, late}) {
        std::filesystem::create_directory(directory);
        std::filesystem::permissions(directory, std::filesystem::perms(0777));
    }
    const std::string blocked = Blocked();
    const char* wanted = std::getenv("GARDELIN_EXEC_SWAP_ROUNDS");
    const int rounds = wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : 1;
    struct Case {
        const char* how;
        std::string directory;
        bool mount;  // a tmpfs the road mounts there itself, after the driver's start
    };
    const Case cases[] = {
        {"inplace", marked, false}, {"rename", marked, false}, {"inplace", late, true},
        {"rename", late, true},     {"inplace", outside.Path(), false}, {"rename", outside.Path(), false},
        // Its maker keeps writing through its own descriptor: no writer can be kept off.
        {"memfd", outside.Path(), false},
    };
    for (const Case& swap : cases) {
        SCOPED_TRACE(std::string(swap.how) + " in " + swap.directory);
        // Each round ends one of these ways: the blocked bytes ran, the harmless ones did (the
        // writer waited), the emulator was ended at its open of the blocked bytes, or the start
        // was refused (the bytes were swapped while it was judged).
        int ran = 0;
        int harmless = 0;
        int ended = 0;
        int refused = 0;
        std::string other;  // the first round that ended otherwise
        for (int round = 0; round < rounds; ++round) {
            const std::string program = swap.directory + "/program-" + std::to_string(round) + ".ge";
            std::vector<std::string> arguments{"swap", swap.how, program, blocked, emulator};
            if (swap.mount) arguments.push_back(swap.directory);
            const int code = Road(arguments);
            EXPECT_NE(last_.find("swapped"), std::string::npos) << last_;
            if (last_.find("emulator read MZ") != std::string::npos) ++ran;
            if (last_.find("emulator read GE") != std::string::npos) ++harmless;
            if (code == kKilled && last_.find("emulator read") == std::string::npos) ++ended;
            if (code == kRefused) ++refused;
            if (ran + harmless + ended + refused != round + 1 && other.empty()) other = last_;
        }
        EXPECT_EQ(ran, 0) << "the blocked bytes ran under the emulator in " << ran << " of " << rounds << "\n"
                          << last_ << driver_->Log();
        EXPECT_EQ(ran + harmless + ended + refused, rounds) << other << driver_->Log();
        if (rounds > 1)
            std::printf("%s in %s: of %d rounds the blocked bytes ran %d, the harmless ones %d, ended %d, refused %d\n",
                        swap.how, swap.directory.c_str(), rounds, ran, harmless, ended, refused);
    }
    // Refused as the emulator opened them (a renamed file is a new one there), every start
    // watched.
    EXPECT_TRUE(driver_->LogContains("for the program a handler runs in process")) << driver_->Log();
    EXPECT_FALSE(driver_->LogContains("cannot be watched")) << driver_->Log();
}

// Three users' storms of starts from memfds (each a start outside the marks) filled the one
// queue of the starts waiting to be judged (1,024 places): a start that found it full was
// dropped unjudged, and a blocked program started then ran its whole life. Each user's starts
// now wait their own turn, and a blocked start beside the storms is held and ended before it
// runs. Each storm keeps many long starts going at once, each judged in 20 ms, until over
// 1,100 wait for a judgement.
TEST_F(ExecRoadsTest, ABlockedStartDuringOtherUsersStormsIsHeldAndEnded) {
    gardelin::testing::TempDir outside("exec-roads-storm");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0755));
    const std::string handler = outside.Path() + "/gardelin-handler";
    PlaceLoggingHandler(handler);
    std::vector<std::unique_ptr<gardelin::testing::ProgramRun>> storms;
    for (const char* user : {"60001", "60002", "60003"}) {
        for (int spawner = 0; spawner < 3; ++spawner) {
            storms.push_back(std::make_unique<gardelin::testing::ProgramRun>(
                GARDELIN_EXEC_ROAD_PROGRAM, driver_->Root(),
                std::vector<std::string>{"storm", "20", user, "600", "/bin/sleep", "20"},
                logs_.Path() + "/storm-" + user + "-" + std::to_string(spawner) + ".txt",
                gardelin::testing::ProgramRunOptions{.cgroupProcs = cgroup_.Procs()}));
        }
    }
    // Started and not yet asked about: each storm start lives on once judged.
    const auto waiting = [&] {
        std::ifstream procs(cgroup_.Procs());
        const auto running = std::count(std::istreambuf_iterator<char>(procs), std::istreambuf_iterator<char>(), '\n');
        return running - static_cast<long>(About("/memfd:storm").size());
    };
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return waiting() >= 1100; }, 30s)) << waiting();
    EXPECT_EQ(Road({"memfd", Blocked(), handler}), kKilled) << last_ << driver_->Log();
    EXPECT_EQ(last_.find("handler ran"), std::string::npos) << "the blocked start ran\n" << last_;
    // The storms go, with their starts still waiting.
    std::ofstream(cgroup_.Path() + "/cgroup.kill") << "1";
    for (auto& storm : storms) (void)storm->Wait(30s);
}

}  // namespace
}  // namespace gardelin
