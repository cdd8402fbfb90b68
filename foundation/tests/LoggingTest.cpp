#include "foundation/Logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Memory.h"
#include "foundation/SystemStatus.h"
#include "foundation/testing/LogCapture.h"
#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/ThreadId.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "LoggingTest";

std::vector<std::string> g_calls;

void SinkA(Logging::LogLevel, const char*, unsigned, const char* format, va_list args) {
    char buffer[256];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    g_calls.push_back(std::string("A:") + buffer);
}

void SinkB(Logging::LogLevel, const char*, unsigned, const char* format, va_list args) {
    char buffer[256];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    g_calls.push_back(std::string("B:") + buffer);
}

Status g_nestedAdd = 0;
void ReentrantSink(Logging::LogLevel, const char*, unsigned, const char*, va_list) {
    g_calls.push_back("reentrant");
    GLOG(Logging::Info, "inner report");
    g_nestedAdd = Logging::AddSink(Logging::Info, SinkB);
}

void ThrowingSink(Logging::LogLevel, const char*, unsigned, const char*, va_list) {
    g_calls.push_back("throwing");
    throw std::bad_alloc();
}

void ReportNullFormat(int dummy, ...) {
    va_list args;
    va_start(args, dummy);
    const char* volatile format = nullptr;
    Logging::ReportV(Logging::Info, "x", 1, format, args);
    va_end(args);
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::EnsureInitialized();
        Logging::RemoveAllSinks();
        g_calls.clear();
    }
    void TearDown() override { Logging::RemoveAllSinks(); }
};

TEST_F(LoggingTest, SinksRunInOrderOncePerLevel) {
    EXPECT_EQ(Logging::AddSink(Logging::Info, SinkA), 0);
    EXPECT_EQ(Logging::AddSink(Logging::Info, SinkB), 0);
    EXPECT_EQ(Logging::AddSink(Logging::Info, SinkA), 0);  // already there: nothing added
    GLOG(Logging::Info, "hello %d", 42);
    GLOG(Logging::Debug, "not for these sinks");
    ASSERT_EQ(g_calls.size(), 2u);
    const std::string prefix = std::string(kLogSource) + ":";
    EXPECT_EQ(g_calls[0].rfind("A:" + prefix, 0), 0u) << g_calls[0];
    EXPECT_NE(g_calls[0].find(" hello 42"), std::string::npos);
    EXPECT_EQ(g_calls[1].substr(2), g_calls[0].substr(2));  // each sink saw the whole list
    EXPECT_EQ(Logging::RemoveSink(Logging::Info, SinkA), 0);
    EXPECT_EQ(Logging::RemoveSink(Logging::Info, SinkA), 0);
    g_calls.clear();
    GLOG(Logging::Info, "again");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0][0], 'B');
}

// A line's arguments are not built (paths converted to UTF-8 for debug lines on every exec)
// when nobody listens at its level.
TEST_F(LoggingTest, ArgumentsAreEvaluatedOnlyForALevelWithASink) {
    int built = 0;
    auto text = [&built] {
        ++built;
        return std::string("converted");
    };
    ASSERT_EQ(Logging::AddSink(Logging::Info, SinkA), 0);
    GLOG(Logging::Debug, "off %s", text().c_str());
    GLOG(Logging::Trace, "off %s", text().c_str());
    GLOG(Logging::Info, "on %s", text().c_str());
    EXPECT_EQ(built, 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_NE(g_calls[0].find(" on converted"), std::string::npos) << g_calls[0];
    EXPECT_TRUE(Logging::Enabled(Logging::Info));
    EXPECT_FALSE(Logging::Enabled(Logging::Debug));
    EXPECT_FALSE(Logging::Enabled(-1));
    EXPECT_FALSE(Logging::Enabled(Logging::kLevelCount));
    // A macro used as a statement under an if with an else still binds as one statement.
    if (built == 1)
        GLOG(Logging::Info, "first");
    else
        GLOG(Logging::Info, "second");
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_NE(g_calls[1].find(" first"), std::string::npos);
}

TEST_F(LoggingTest, InvalidArgumentsAndLevels) {
    EXPECT_EQ(Logging::AddSink(9, SinkA), Status::InvalidParameter);
    EXPECT_EQ(Logging::AddSink(-1, SinkA), Status::InvalidParameter);
    EXPECT_EQ(Logging::AddSink(Logging::Info, nullptr), Status::InvalidParameter);
    EXPECT_EQ(Logging::RemoveSink(9, SinkA), Status::InvalidParameter);
    for (int level = 0; level < Logging::kLevelCount; ++level) (void)Logging::AddSink(level, SinkA);
    Logging::Report(9, "x", 1, "%s", "nine");
    Logging::Report(-1, "x", 1, "%s", "minus one");
    ReportNullFormat(0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(LoggingTest, ReportFromInsideSinkIsDroppedAndRegistrationRefused) {
    (void)Logging::AddSink(Logging::Info, ReentrantSink);
    GLOG(Logging::Info, "outer");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], "reentrant");
    EXPECT_EQ(g_nestedAdd, Status::InvalidState);
}

// A sink that threw (the file sink out of memory) left the dispatching flag set: every later
// report was dropped, AddSink and RemoveSink answered -4 (InvalidState) for good, and a throw
// under a noexcept failure reporter ended the process.
TEST_F(LoggingTest, AThrowingSinkLosesItsReportAlone) {
    ASSERT_EQ(Logging::AddSink(Logging::Info, ThrowingSink), 0);
    ASSERT_EQ(Logging::AddSink(Logging::Info, SinkA), 0);
    ASSERT_EQ(Logging::AddSink(Logging::Trace, ThrowingSink), 0);
    ASSERT_EQ(Logging::AddSink(Logging::Trace, SinkA), 0);

    GLOG(Logging::Info, "first");
    // Through the noexcept failure reporter: the test would end here if the throw escaped.
    EXPECT_EQ(GLOG_FAIL(Status::NotFound), Status::NotFound);
    GLOG(Logging::Info, "second");

    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[0], "throwing");
    EXPECT_NE(g_calls[1].find(" first"), std::string::npos) << g_calls[1];
    EXPECT_NE(g_calls[3].find("Function returned error status"), std::string::npos) << g_calls[3];
    EXPECT_NE(g_calls[5].find(" second"), std::string::npos) << g_calls[5];
    EXPECT_EQ(Logging::RemoveSink(Logging::Info, ThrowingSink), 0);
    EXPECT_EQ(Logging::AddSink(Logging::Info, SinkB), 0);
}

TEST_F(LoggingTest, ReportsFromManyThreadsAreSerialised) {
    (void)Logging::AddSink(Logging::Info, SinkA);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) GLOG(Logging::Info, "n=%d", i);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_calls.size(), 1600u);  // the vector is unguarded: sinks never overlap
}

int64_t FixedWall() { return 1714571107LL * 1000000000LL; }  // 2024-05-01 13:45:07 UTC

TEST_F(LoggingTest, ConsoleLineFormat) {
    Platform::SetWallClock(FixedWall);
    (void)Logging::AddSink(Logging::Info, Logging::StdoutSink);
    ::testing::internal::CaptureStdout();
    GLOG(Logging::Info, "value %s", "x");
    std::string out = ::testing::internal::GetCapturedStdout();
    Platform::SetWallClock(nullptr);
    const std::string expected = std::string("2024-05-01 13:45:07: info: ") + kLogSource + ":";
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 9), " value x\n");
}

TEST_F(LoggingTest, TimestampClipsToCapacity) {
    Platform::SetWallClock(FixedWall);
    char buffer[8];
    size_t length = 99;
    Logging::FormatTimestamp(buffer, sizeof(buffer), &length);
    Platform::SetWallClock(nullptr);
    // strftime writes nothing when the text does not fit.
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
    char full[30];
    Logging::FormatTimestamp(full, sizeof(full), &length);
    EXPECT_EQ(length, 21u);
}

std::string g_debugText;
void DebugListener(const char* text) { g_debugText = text; }

TEST_F(LoggingTest, DebuggerSinkAddsLineEndUnlessTruncated) {
    Platform::SetDebugOutputListener(DebugListener);
    (void)Logging::AddSink(Logging::Info, Logging::DebuggerSink);
    GLOG(Logging::Info, "short");
    EXPECT_EQ(g_debugText.back(), '\n');
    EXPECT_EQ(g_debugText.substr(g_debugText.size() - 7), " short\n");

    std::string longText(2000, 'z');
    Logging::Report(Logging::Info, "x", 1, "%s", longText.c_str());
    EXPECT_EQ(g_debugText.size(), 1023u);
    EXPECT_EQ(g_debugText.back(), 'z');

    std::string exact(1023, 'y');
    Logging::Report(Logging::Info, "x", 1, "%s", exact.c_str());
    EXPECT_EQ(g_debugText.size(), 1023u);
    EXPECT_EQ(g_debugText.back(), '\n');
    Platform::SetDebugOutputListener(nullptr);
}

TEST_F(LoggingTest, LevelNames) {
    EXPECT_STREQ(Logging::LevelName(0), "emergency");
    EXPECT_STREQ(Logging::LevelName(8), "trace");
    EXPECT_EQ(Logging::LevelName(9), nullptr);
    Logging::LogLevel level = -1;
    EXPECT_EQ(Logging::LevelFromName("warning", &level), 0);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(Logging::LevelFromName("verbose", &level), Status::NotFound);
}

TEST(SystemStatus, PerThreadSlots) {
    SystemStatus::Set(5);
    int found = 0;
    EXPECT_EQ(SystemStatus::Get(&found), 5);
    EXPECT_EQ(found, 1);
    std::thread([] {
        int otherFound = 7;
        EXPECT_EQ(SystemStatus::Get(&otherFound), 0);
        EXPECT_EQ(otherFound, 0);
    }).join();
    SystemStatus::ClearThread(Platform::CurrentThreadId());
    SystemStatus::Get(&found);
    EXPECT_EQ(found, 0);
    SystemStatus::ClearThread(0xFFFFFFF0u);  // no slot: nothing changes
}

TEST(SystemStatus, FullTableEvictsOldest) {
    // 200 threads hold codes; a 201st evicts one of them, which then reads nothing.
    std::mutex lock;
    std::condition_variable cv;
    int stored = 0;
    bool release = false;
    std::vector<int> foundAfter(SystemStatus::kSlotCount, -1);
    std::vector<std::thread> threads;
    SystemStatus::ClearThread(Platform::CurrentThreadId());
    for (int i = 0; i < SystemStatus::kSlotCount; ++i) {
        threads.emplace_back([&, i] {
            SystemStatus::Set(1000 + i);
            {
                std::unique_lock<std::mutex> g(lock);
                ++stored;
                cv.notify_all();
                cv.wait(g, [&] { return release; });
            }
            int found = 0;
            SystemStatus::Get(&found);
            foundAfter[i] = found;
            SystemStatus::ClearThread(Platform::CurrentThreadId());
        });
    }
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return stored == SystemStatus::kSlotCount; });
    }
    std::thread([] { SystemStatus::Set(77); }).join();
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    int lost = 0;
    for (int f : foundAfter) lost += f == 0;
    EXPECT_GE(lost, 1);
}

TEST(SystemStatus, TextIsCachedWithoutLineEnd) {
    const char* text = SystemStatus::ToString(2);
    EXPECT_STREQ(text, "The system cannot find the file specified.");
    EXPECT_EQ(text, SystemStatus::ToString(2));
    EXPECT_STREQ(SystemStatus::ToString(987654), "(unknown)");
}

TEST(SystemStatus, FailureLineNamesTheSystemCode) {
    testing::LogCapture capture;
    GLOG_ERRNO_STATUS(Status::OpenFileFailed, ENOENT);
    EXPECT_TRUE(capture.Contains(
        "Function returned error status (Failure to open file) because of system status "
        "(2/The system cannot find the file specified.)"));
}

TEST(Memory, AllocZeroesAndReallocKeepsContent) {
    testing::LogCapture capture;
    EXPECT_EQ(Memory::Alloc(0), nullptr);
    EXPECT_TRUE(capture.Contains("Memory:"));
    EXPECT_TRUE(capture.Contains("(Invalid parameter)"));
    auto* block = static_cast<unsigned char*>(Memory::Alloc(4));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    std::memcpy(block, "abcd", 4);
    block = static_cast<unsigned char*>(Memory::Realloc(block, 8));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "abcd\0\0\0\0", 8), 0);
    EXPECT_EQ(Memory::SizeOf(block), 8u);
    EXPECT_EQ(Memory::Realloc(block, SIZE_MAX), nullptr);  // refused; the block stays valid
    Memory::Free(block);
    Memory::Free(nullptr);
}

TEST(CallOnce, RunsExactlyOnceAcrossThreads) {
    static std::atomic<int> runs{0};
    static Logging::OnceRecord record;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([] { Logging::CallOnce(&record, [] { ++runs; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace gardelin
