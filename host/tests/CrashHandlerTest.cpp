// The crash filter: the crash-loop rule, installing and restoring the filter in process, and
// real crashes of a small program that installs it (host/tests/program/CrashProgram.cpp)
// under a temporary root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/InstallLayout.h"
#include "foundation/Minidump.h"
#include "foundation/Status.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/CrashHandler.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"

#ifndef GARDELIN_CRASH_PROGRAM
#error "GARDELIN_CRASH_PROGRAM names the crashing test program"
#endif

namespace gardelin {
namespace {

using gardelin::testing::ReadFile;

std::string BootId() {
    return ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 36);
}

uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The stream directory of a minidump: type -> (size, rva); empty when the file is none or
// a stream lies outside it.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> Streams(const std::string& bytes) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;
    if (bytes.size() < 32 || bytes.compare(0, 4, "MDMP") != 0) return streams;
    const uint32_t count = U32(bytes, 8);
    const uint32_t directory = U32(bytes, 12);
    if (directory + 12ull * count > bytes.size()) return streams;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = directory + 12ull * i;
        const uint32_t size = U32(bytes, entry + 4);
        const uint32_t rva = U32(bytes, entry + 8);
        if (static_cast<uint64_t>(rva) + size > bytes.size()) return {};
        streams[U32(bytes, entry)] = {size, rva};
    }
    return streams;
}

TEST(CrashLoop, RestartedServiceCrashingSoonAfterItsPluginsLoaded) {
    const TimeSpec loaded{1700000000, 500000000};
    const TimeSpec never{};
    auto after = [&](int64_t seconds, int32_t nanoseconds = 0) {
        return TimeSpec{loaded.seconds + seconds, loaded.nanoseconds + nanoseconds};
    };
    struct Case {
        const char* name;
        bool restarted;
        TimeSpec initialized;
        bool clockReadable;
        TimeSpec now;
        bool loop;
    };
    const Case cases[] = {
        {"20 s after loading", true, loaded, true, after(20), true},
        {"40 s after loading", true, loaded, true, after(40), false},
        {"just under 30 s", true, loaded, true, after(29, 499999999), true},
        {"exactly 30 s", true, loaded, true, after(30), false},
        {"clock before the loading", true, loaded, true, after(-3600), true},
        {"before the plugins finished loading", true, never, true, after(40), true},
        {"not restarted", false, loaded, true, after(1), false},
        {"not restarted, never loaded", false, never, true, after(1), false},
        {"clock unreadable, loaded", true, loaded, false, {}, false},
        {"clock unreadable, never loaded", true, never, false, {}, true},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(Exception::IsCrashLoop(row.restarted, row.initialized, row.clockReadable ? &row.now : nullptr),
                  row.loop)
            << row.name;
    }
}

class CrashFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        dumpPath_ = root_ + "/opt/Corvane/Gardelin/cache/corvanegardelin.dmp";
        markerPath_ = Exception::BootMarkerPath(dumpPath_);
    }
    void TearDown() override {
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }
    std::string Out(const char* name) const { return root_ + "/" + name + ".out"; }
    void PlantDump(const std::string& bootId) {
        std::filesystem::create_directories(root_ + "/opt/Corvane/Gardelin/cache");
        ::chmod((root_ + "/opt/Corvane/Gardelin/cache").c_str(), 0700);
        std::ofstream(dumpPath_) << "MDMP an old crash";
        std::ofstream(markerPath_) << bootId;
    }

    testing::TempDir temp_{"crash"};
    std::string root_;
    std::string dumpPath_;
    std::string markerPath_;
};

TEST_F(CrashFilterTest, InstallsOnceAndRestoresWhatWasThereBefore) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &before), 0);
    ASSERT_EQ(Exception::InstallFilter(), Status::Success);
    struct sigaction installed {};
    ::sigaction(SIGSEGV, nullptr, &installed);
    EXPECT_EQ(installed.sa_sigaction, Exception::UnhandledExceptionFilter);
    EXPECT_EQ(Exception::InstallFilter(), Status::InvalidState);
    ASSERT_EQ(Exception::RestoreFilter(), Status::Success);
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(Exception::RestoreFilter(), Status::InvalidState);
}

TEST_F(CrashFilterTest, CrashDumpOfAnEarlierBootIsRemovedAtStart) {
    struct Case {
        const char* name;
        std::string bootId;
        bool kept;
    };
    const Case cases[] = {
        {"this boot", BootId(), true},
        {"an earlier boot", "00000000-0000-0000-0000-000000000000", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        PlantDump(row.bootId);
        ASSERT_EQ(Exception::InstallFilter(), Status::Success);
        ASSERT_EQ(Exception::RestoreFilter(), Status::Success);
        EXPECT_EQ(std::filesystem::exists(dumpPath_), row.kept);
        EXPECT_EQ(std::filesystem::exists(markerPath_), row.kept);
    }
}

// A real crash of the test program: the dump is written before the process ends.
class CrashProgramTest : public CrashFilterTest {
protected:
    // Runs the program in a mode and returns its output; *exitCode gets its exit code
    // (128 + signal when a signal ended it).
    std::string Crash(const char* mode, int* exitCode) {
        testing::ProgramRun program(GARDELIN_CRASH_PROGRAM, root_, {mode}, Out(mode));
        *exitCode = program.Wait(std::chrono::seconds(30));
        return program.Output();
    }
};

TEST_F(CrashProgramTest, CrashWritesAReadableDumpOfTheCrashingThread) {
    for (const char* mode : {"segv", "abort", "busy"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(dumpPath_);
        int exitCode = 0;
        const std::string output = Crash(mode, &exitCode);
        EXPECT_NE(exitCode, 0) << output;
        EXPECT_NE(exitCode, -1) << "the crash did not end the process\n" << output;
        const size_t at = output.find("crashing thread ");
        ASSERT_NE(at, std::string::npos) << output;
        const uint32_t thread = static_cast<uint32_t>(std::stoul(output.substr(at + 16)));

        const std::string bytes = ReadFile(dumpPath_);
        const auto streams = Streams(bytes);
        ASSERT_FALSE(streams.empty()) << "no readable dump at " << dumpPath_ << "\n" << output;
        struct stat facts {};
        ASSERT_EQ(::lstat(dumpPath_.c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 07777, 0600u);
        // Crash dumps are the small kind, with the exception's thread and the build.
        EXPECT_EQ(U32(bytes, 24), 0x1944u);
        ASSERT_EQ(streams.count(6), 1u);
        EXPECT_EQ(U32(bytes, streams.at(6).second), thread);
        ASSERT_EQ(streams.count(Processes::kBuildStreamType), 1u);
        const auto [size, rva] = streams.at(Processes::kBuildStreamType);
        ASSERT_EQ(size, Processes::kBuildStreamSize);
        EXPECT_EQ(bytes.compare(rva + 8, std::strlen(GARDELIN_VERSION), GARDELIN_VERSION), 0);
        // Deleted at the machine's next restart; no temporary file left.
        EXPECT_EQ(ReadFile(markerPath_), BootId());
        EXPECT_FALSE(std::filesystem::exists(Exception::Internal::TemporaryDumpPath(dumpPath_, true)));
    }
}

TEST_F(CrashProgramTest, UnsafeDumpDirectoryMeansNoDumpButTheCrashStillEnds) {
    const std::string cache = root_ + "/opt/Corvane/Gardelin/cache";
    std::filesystem::create_directories(cache);
    ::chmod(cache.c_str(), 0777);
    int exitCode = 0;
    const std::string output = Crash("segv", &exitCode);
    EXPECT_NE(exitCode, 0) << output;
    EXPECT_NE(exitCode, -1) << output;
    EXPECT_FALSE(std::filesystem::exists(dumpPath_)) << output;
}

// Under a debugger the crash writes no dump; the process still ends.
TEST_F(CrashProgramTest, DebuggerAttachedMeansNoDump) {
    std::vector<std::string> arguments = {GARDELIN_CRASH_PROGRAM, "traced"};
    std::vector<std::string> environment = {"CORVANE_ROOT=" + root_, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string outputPath = Out("traced");
    Platform::Descriptor output(::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(output.Get(), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output.Get(), STDOUT_FILENO);
        ::dup2(output.Get(), STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    output.Reset();
    ASSERT_GT(child, 0);
    if (::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "cannot trace: " << std::strerror(errno);
    }
    // The tracer hands every signal on, as a debugger told to continue does, until the end.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + testing::Scaled(std::chrono::seconds(30));
    for (;;) {
        const pid_t waited = ::waitpid(child, &status, WNOHANG);
        if (waited == child && (WIFEXITED(status) || WIFSIGNALED(status))) break;
        if (waited == child && WIFSTOPPED(status)) {
            ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            FAIL() << "the traced crash did not end";
        }
        ::usleep(1000);
    }
    const std::string text = ReadFile(outputPath);
    ASSERT_NE(text.find("crashing thread "), std::string::npos) << text;
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_FALSE(std::filesystem::exists(dumpPath_)) << text;
}

}  // namespace
}  // namespace gardelin
