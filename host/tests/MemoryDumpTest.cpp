// Memory dumps on request: the handler of the service pipe's command 3 in process (with the
// monotonic clock replaced, so the once-a-minute rule is tested without waiting), and the
// `memorydump` command against a running agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Compression.h"
#include "foundation/InstallLayout.h"
#include "foundation/Status.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/CrashHandler.h"
#include "host/MemoryDumpHandler.h"
#include "host/tests/AgentProgram.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using gardelin::testing::ReadFile;

constexpr int64_t kMillisecond = 1000000;

bool IsMinidump(const std::string& bytes) {
    return bytes.size() > 32 && bytes.compare(0, 4, "MDMP") == 0;
}

// -1 when the path does not exist; links are not followed.
int ModeOf(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return -1;
    return static_cast<int>(facts.st_mode & 07777);
}

// The test's monotonic clock. The thread named in g_holdThread stops in the clock until
// g_hold is cleared, so that a dump can be caught while it runs.
std::atomic<int64_t> g_nowNs{0};
std::atomic<pid_t> g_holdThread{0};
std::atomic<bool> g_hold{false};
std::atomic<bool> g_held{false};

int64_t TestClock() {
    if (g_hold.load() && g_holdThread.load() == static_cast<pid_t>(::syscall(SYS_gettid))) {
        g_held.store(true);
        while (g_hold.load()) std::this_thread::yield();
    }
    return g_nowNs.load();
}

class MemoryDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(temp_.Path());
        InstallConfig::Initialize();
        Exception::ResetMemoryDumpStateForTesting();
        // Shortly after the machine started: "never dumped" must not read as "dumped at 0".
        g_nowNs.store(5000 * kMillisecond);
        Platform::SetMonotonicClock(TestClock);
        Unicode path;
        ASSERT_EQ(Exception::GetDumpPath(&path), Status::Success);
        dumpPath_ = path.GetUtf8(true);
        zipPath_ = dumpPath_ + ".zip";
        cacheDirectory_ = temp_.Path() + "/opt/Corvane/Gardelin/cache";
    }
    void TearDown() override {
        Platform::SetMonotonicClock(nullptr);
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    Status Request(const std::string& payload, std::string* reply) {
        return Exception::MemoryDumpHandler(payload, *reply);
    }
    void Advance(int64_t milliseconds) { g_nowNs.fetch_add(milliseconds * kMillisecond); }

    testing::TempDir temp_{"memorydump"};
    std::string dumpPath_;
    std::string zipPath_;
    std::string cacheDirectory_;
};

TEST_F(MemoryDumpTest, DumpIsWrittenAsAnOwnerOnlyMinidumpAtTheCachePath) {
    EXPECT_EQ(dumpPath_, cacheDirectory_ + "/corvanegardelin.dmp");
    std::string reply;
    ASSERT_EQ(Request("", &reply), Status::Success) << reply;
    EXPECT_EQ(reply, dumpPath_);
    EXPECT_TRUE(IsMinidump(ReadFile(dumpPath_)));
    EXPECT_EQ(ModeOf(dumpPath_), 0600);
    EXPECT_EQ(ModeOf(Exception::Internal::TemporaryDumpPath(dumpPath_, false)), -1);
    EXPECT_EQ(ModeOf(zipPath_), -1);
}

TEST_F(MemoryDumpTest, OneDumpAMinuteCountedFromTheLastSuccessfulOne) {
    std::string reply;
    ASSERT_EQ(Request("", &reply), Status::Success) << reply;
    struct Case {
        int64_t advanceMs;  // from the previous row
        Status status;
        const char* reply;  // empty: the dump's path
    };
    const Case cases[] = {
        {10500, Status::TooManyRequests, "Ignoring too frequent memory dump request, please wait 51 seconds."},
        {49500, Status::TooManyRequests, "Ignoring too frequent memory dump request, please wait 1 seconds."},
        {1, Status::Success, ""},
        {0, Status::TooManyRequests, "Ignoring too frequent memory dump request, please wait 61 seconds."},
        {61000, Status::Success, ""},
    };
    int64_t elapsed = 0;
    for (const Case& row : cases) {
        Advance(row.advanceMs);
        elapsed += row.advanceMs;
        SCOPED_TRACE(elapsed);
        EXPECT_EQ(Request("", &reply), row.status);
        EXPECT_EQ(reply, *row.reply == '\0' ? dumpPath_ : std::string(row.reply));
    }
}

TEST_F(MemoryDumpTest, OnlyTheExactPayloadCompressesAndTheArchiveReplacesTheOldOne) {
    std::string reply;
    ASSERT_EQ(Request("Compress", &reply), Status::Success) << reply;
    EXPECT_EQ(reply, dumpPath_);
    EXPECT_EQ(ModeOf(zipPath_), -1);

    // An archive already at the zip path (here not even a zip) is replaced.
    { std::ofstream(zipPath_) << "an older archive"; }
    Advance(61000);
    ASSERT_EQ(Request("compress", &reply), Status::Success) << reply;
    EXPECT_EQ(reply, zipPath_);
    EXPECT_EQ(ModeOf(dumpPath_), -1) << "the dump is removed once archived";
    EXPECT_EQ(ModeOf(zipPath_), 0600);
    std::vector<SharedHandle<Buffer>> members;
    ASSERT_EQ(Compression::ExtractFromZipFile(Unicode(zipPath_), Unicode("corvanegardelin.dmp"), &members,
                                              Compression::kDefaultZipEntryLimit, Unicode::CaseMode::Exact),
              Status::Success);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_TRUE(IsMinidump(std::string(reinterpret_cast<const char*>(members[0]->Data()), members[0]->Size())));
}

TEST_F(MemoryDumpTest, LinksAtTheDumpNamesAreReplacedNeverWrittenThrough) {
    const std::string victim = temp_ / "victim";
    { std::ofstream(victim) << "keep"; }
    ::chmod(victim.c_str(), 0644);
    ASSERT_TRUE(std::filesystem::is_directory(cacheDirectory_));
    ASSERT_EQ(::symlink(victim.c_str(), dumpPath_.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), Exception::Internal::TemporaryDumpPath(dumpPath_, false).c_str()), 0);

    std::string reply;
    ASSERT_EQ(Request("", &reply), Status::Success) << reply;
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ModeOf(victim), 0644);
    EXPECT_EQ(ModeOf(dumpPath_), 0600) << "a regular file now, not the link";
    EXPECT_TRUE(IsMinidump(ReadFile(dumpPath_)));
}

TEST_F(MemoryDumpTest, UnsafeDumpDirectoryFailsWithoutStartingTheMinute) {
    // Finding the dump path made the directory.
    ASSERT_TRUE(std::filesystem::is_directory(cacheDirectory_));
    ::chmod(cacheDirectory_.c_str(), 0777);
    std::string reply;
    EXPECT_EQ(Request("", &reply), Status::FileWriteFailed);
    EXPECT_EQ(reply, "Dump failed.");
    EXPECT_EQ(ModeOf(dumpPath_), -1);

    // A failed dump does not count as the last one.
    ::chmod(cacheDirectory_.c_str(), 0700);
    EXPECT_EQ(Request("", &reply), Status::Success) << reply;
}

TEST_F(MemoryDumpTest, ASecondRequestWhileOneRunsIsRefused) {
    std::atomic<pid_t> firstThread{0};
    std::string firstReply;
    Status firstStatus = Status::Success;
    g_held.store(false);
    g_hold.store(true);
    std::thread first([&] {
        firstThread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        g_holdThread.store(firstThread.load());
        firstStatus = Exception::MemoryDumpHandler("", firstReply);
    });
    const bool held = testing::Eventually([] { return g_held.load(); });
    std::string reply;
    const Status second = held ? Request("", &reply) : Status(Status::Success);
    g_hold.store(false);
    first.join();
    g_holdThread.store(0);
    ASSERT_TRUE(held);
    EXPECT_EQ(second, Status::TooManyRequests);
    EXPECT_EQ(reply, "A memory dump is already in progress.");
    EXPECT_EQ(firstStatus, Status::Success) << firstReply;
    EXPECT_EQ(firstReply, dumpPath_);
}

// The command against a running agent, over the real pipe.
class MemoryDumpProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
        std::filesystem::create_directories(root_ + "/opt/Corvane/Gardelin");
        const std::string config = root_ + "/opt/Corvane/Gardelin/corvane-gardelin.yaml";
        std::ofstream(config) << "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n"
                                 "        advanced:\n          agent:\n            connection_delay: 0\n";
        ::chmod(config.c_str(), 0600);
    }
    std::string Out(const char* name) const { return root_ + "/" + name + ".out"; }

    testing::TempDir temp_{"memorydump-program"};
    std::string root_;
};

TEST_F(MemoryDumpProgramTest, CommandReportsTheDumpAndTheRefusalOfASecondOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root";
    testing::AgentProgram agent(root_, {"run", "--log", "stdout"}, Out("agent"));
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();

    const std::string dumpPath = root_ + "/opt/Corvane/Gardelin/cache/corvanegardelin.dmp";
    testing::AgentProgram dump(root_, {"memorydump"}, Out("dump"));
    ASSERT_EQ(dump.Wait(), 0) << dump.Output();
    EXPECT_EQ(dump.Output(), "Memory dump has been saved to: " + dumpPath + "\n");
    const std::string bytes = ReadFile(dumpPath);
    ASSERT_TRUE(IsMinidump(bytes));
    EXPECT_EQ(ModeOf(dumpPath), 0600);
    // The dump carries the build: the version text in the identification stream.
    EXPECT_NE(bytes.find(GARDELIN_VERSION), std::string::npos);

    // The service answered, so the command succeeds whatever the dump's outcome.
    testing::AgentProgram again(root_, {"memorydump", "--compress"}, Out("again"));
    ASSERT_EQ(again.Wait(), 0) << again.Output();
    EXPECT_EQ(again.Output().rfind("Unable to perform memory dump: Too many requests, Ignoring too frequent "
                                   "memory dump request, please wait ",
                                   0),
              0u)
        << again.Output();
    EXPECT_FALSE(std::filesystem::exists(dumpPath + ".zip"));

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

TEST_F(MemoryDumpProgramTest, CommandWithoutAgentExitsWithTheCallStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "the command needs administrator rights";
    testing::AgentProgram dump(root_, {"memorydump"}, Out("dump"));
    EXPECT_EQ(dump.Wait(), 7);
    EXPECT_EQ(dump.Output(), "Unable to communicate with Gardelin: Not found\n");
}

}  // namespace
}  // namespace gardelin
