// The logging plugin: handler maps registering sinks per level, refused names changing
// nothing, the policy callback's recorded action, the JSON records of the file handler,
// the writer thread (its own reports never reach the file) and the plugin's init.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/PolicyManager.h"
#include "config/SectionConfigs.h"
#include "datamodel/Vector.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "host/LoggingFileHandler.h"
#include "host/LoggingPlugin.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::ReadFile;

constexpr char kLogSource[] = "LoggingPluginTest";

// What the function wrote to the standard output.
std::string CaptureStdout(const std::function<void()>& function) {
    char pattern[] = "/tmp/logging-stdout-XXXXXX";
    Platform::Descriptor fd(::mkstemp(pattern));
    EXPECT_GE(fd.Get(), 0);
    std::fflush(stdout);
    Platform::Descriptor saved(dup(STDOUT_FILENO));
    dup2(fd.Get(), STDOUT_FILENO);
    function();
    std::fflush(stdout);
    dup2(saved.Get(), STDOUT_FILENO);
    saved.Reset();
    fd.Reset();
    std::string text = ReadFile(pattern);
    unlink(pattern);
    return text;
}

// The messages the file handler queued, oldest first; the queue is emptied.
std::vector<std::string> QueuedMessages() {
    std::vector<SharedHandle<LogRecord>> records;
    LoggingFileHandler::Queue().TryPopMany(records, LoggingFileHandler::kQueueCapacity);
    std::vector<std::string> messages;
    for (const auto& record : records) {
        std::string message;
        EXPECT_EQ(record->fields.GetString("message", &message), Status::Success);
        messages.push_back(message);
    }
    return messages;
}

// One probe report per level; the levels whose probe reached the file handler and the
// standard output, as a string of digits ("0123456").
struct Reached {
    std::string file;
    std::string stdoutLevels;
};

Reached ProbeLevels() {
    Reached reached;
    const std::string out = CaptureStdout([] {
        for (Logging::LogLevel level = 0; level < Logging::kLevelCount; ++level) {
            GLOG(level, "probe %d", level);
        }
    });
    for (const std::string& message : QueuedMessages()) {
        const size_t at = message.find("probe ");
        if (at != std::string::npos) reached.file += message.substr(at + 6);
    }
    for (Logging::LogLevel level = 0; level < Logging::kLevelCount; ++level) {
        if (out.find("probe " + std::to_string(level) + "\n") != std::string::npos) {
            reached.stdoutLevels += std::to_string(level);
        }
    }
    return reached;
}

LogHandlerMap Handlers(std::initializer_list<std::pair<const char*, const char*>> entries) {
    LogHandlerMap map;
    for (const auto& [handler, level] : entries) map[Unicode(handler)] = Unicode(level);
    return map;
}

// The recorded {status, message} of an action in a policy response.
std::pair<std::string, std::string> ActionOf(const Map& response, const std::string& name) {
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return {};
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        std::string entryName, status, message;
        if (actions->GetMapAt(i, &entry) != Status::Success) continue;
        if (entry.GetString("name", &entryName) != Status::Success || entryName != name) continue;
        (void)entry.GetString("status", &status);
        (void)entry.GetString("message", &message);
        return {status, message};
    }
    return {};
}

Status BuildRecord(SharedHandle<LogRecord>* out, Logging::LogLevel level, const char* file, unsigned line,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
Status BuildRecord(SharedHandle<LogRecord>* out, Logging::LogLevel level, const char* file, unsigned line,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Status status = LoggingFileHandler::BuildRecord(level, file, line, format, args, out);
    va_end(args);
    return status;
}

class LoggingPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::ResetHandlersForTesting();
        LoggingFileHandler::Queue().Reset();
    }
    void TearDown() override {
        Logging::ResetHandlersForTesting();
        LoggingFileHandler::Queue().Reset();
    }
};

TEST_F(LoggingPluginTest, HandlerAndLevelNamesIgnoreCase) {
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"file", "INFO"}, {"Stdout", "debug"}})), Status::Success);
    const Reached reached = ProbeLevels();
    EXPECT_EQ(reached.file, "0123456");
    EXPECT_EQ(reached.stdoutLevels, "01234567");
    EXPECT_EQ(Logging::HandlersInForce(),
              (std::map<std::string, std::string>{{"file", "info"}, {"stdout", "debug"}}));

    // Lowering a level unregisters the sink from the levels above.
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"FILE", "Error"}, {"stdout", "debug"}})), Status::Success);
    EXPECT_EQ(ProbeLevels().file, "0123");
}

TEST_F(LoggingPluginTest, InvalidNamesFailTheCallbackAndChangeNothing) {
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"file", "warning"}})), Status::Success);

    struct Case {
        const char* handler;
        const char* level;
        const char* line;
    };
    const Case cases[] = {
        {"stdout", "verbose", "verbose is not a valid log level."},
        {"syslog", "info", "syslog is not a valid log handler."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto settings = MakeShared<LoggingConfig>();
        settings->levels = Handlers({{"file", "trace"}, {c.handler, c.level}});
        Map response;
        testing::LogCapture capture(Logging::Debug);
        EXPECT_EQ(Logging::ApplyConfigCallback(settings, nullptr, &response), Status::Success);
        EXPECT_EQ(capture.Count(c.line), 1u);
        for (const auto& line : capture.Lines()) {
            if (line.text.find(c.line) != std::string::npos) {
                EXPECT_EQ(line.level, Logging::Debug);
            }
        }
        EXPECT_EQ(ActionOf(response, "configure_logging"),
                  std::make_pair(std::string("failure"), std::string("Failed to configure logging")));
        EXPECT_EQ(Logging::HandlersInForce(), (std::map<std::string, std::string>{{"file", "warning"}}));
    }
    const Reached reached = ProbeLevels();
    EXPECT_EQ(reached.file, "01234");
    EXPECT_EQ(reached.stdoutLevels, "");

    auto settings = MakeShared<LoggingConfig>();
    settings->levels = Handlers({{"file", "notice"}});
    Map response;
    EXPECT_EQ(Logging::ApplyConfigCallback(settings, nullptr, &response), Status::Success);
    EXPECT_EQ(ActionOf(response, "configure_logging"),
              std::make_pair(std::string("success"), std::string("Successfully configured logging")));
    EXPECT_EQ(ProbeLevels().file, "012345");

    EXPECT_EQ(Logging::ApplyConfigCallback(SharedHandle<ConfigSection>(), nullptr, &response),
              Status::UnexpectedFailure);
}

TEST_F(LoggingPluginTest, AHandlerTheNextMapLacksIsUnregisteredButUnnamedSinksStay) {
    testing::LogCapture capture(Logging::Trace);  // a sink no configuration names
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"stdout", "trace"}, {"file", "trace"}})), Status::Success);
    EXPECT_EQ(ProbeLevels().stdoutLevels, "012345678");

    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"file", "error"}})), Status::Success);
    capture.Clear();
    const Reached reached = ProbeLevels();
    EXPECT_EQ(reached.stdoutLevels, "");
    EXPECT_EQ(reached.file, "0123");
    EXPECT_EQ(capture.Count("probe "), 9u);
}

TEST_F(LoggingPluginTest, RecordIsOneLineOfJsonWithEveryField) {
    SharedHandle<LogRecord> record;
    ASSERT_EQ(BuildRecord(&record, Logging::Warning, "Memory", 42, "%s:%u text %s", "Memory", 42u,
                          "tab\there\x01 line\nbreak \r bad\xff\xfe utf8 \xc3\xa9 quote\""),
              Status::Success);
    std::string line;
    ASSERT_EQ(LoggingFileHandler::RecordLine(*record, &line), Status::Success);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    for (unsigned char c : line.substr(0, line.size() - 1)) EXPECT_GE(c, 0x20) << line;

    Map parsed;
    ASSERT_EQ(parsed.FromJson(line.substr(0, line.size() - 1)), Status::Success) << line;
    std::string value;
    ASSERT_EQ(parsed.GetString("message", &value), Status::Success);
    EXPECT_EQ(value, "Memory:42 text tab\there\x01 line\nbreak \r bad\\xff\\xfe utf8 \xc3\xa9 quote\"");
    EXPECT_FALSE(parsed.HasKey("message_raw_value"));

    auto text = [&](const char* path) {
        std::string out;
        EXPECT_EQ(Map::GetStringByPath(parsed, path, &out), Status::Success) << path;
        return out;
    };
    EXPECT_EQ(text("log.level"), "warning");
    EXPECT_EQ(text("log.origin.file.name"), "Memory");
    EXPECT_EQ(text("log.origin.file.line"), "42");
    EXPECT_EQ(text("kordex.version"), "1.5.0");
    EXPECT_EQ(text("agent.type"), "gardelin");
    EXPECT_EQ(text("process.thread.id"), std::to_string(Logging::CurrentThreadId()));
    EXPECT_TRUE(parsed.HasKey("@timestamp"));
    Map agent;
    ASSERT_EQ(Map::GetMapByPath(parsed, "agent", &agent), Status::Success);
    EXPECT_TRUE(agent.HasKey("id"));
    EXPECT_FALSE(text("process.pid").empty());

    // Refused reports build nothing.
    EXPECT_EQ(BuildRecord(&record, 9, "Memory", 1, "x"), Status::InvalidParameter);
    EXPECT_EQ(BuildRecord(&record, Logging::Info, nullptr, 1, "x"), Status::InvalidParameter);
}

TEST_F(LoggingPluginTest, FullQueueDropsWithoutBlocking) {
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"file", "info"}})), Status::Success);
    for (uint32_t i = 0; i < LoggingFileHandler::kQueueCapacity + 10; ++i) GLOG(Logging::Info, "fill %u", i);
    EXPECT_EQ(LoggingFileHandler::Queue().Size(), LoggingFileHandler::kQueueCapacity);
}

class LoggingFileThreadTest : public LoggingPluginTest {
protected:
    void SetUp() override {
        LoggingPluginTest::SetUp();
        dir_ = temp_.Path();
    }
    void TearDown() override {
        LoggingFileHandler::Stop();
        LoggingFileHandler::SetWriterOptionsForTesting(0, 0, Unicode());
        PolicyManager::Instance().ResetForTesting();
        Platform::SetRoot("");
        InstallConfig::Initialize();
        LoggingPluginTest::TearDown();
    }

    testing::TempDir temp_{"logging-thread"};
    std::string dir_;
};

TEST_F(LoggingFileThreadTest, WritesEveryRecordAndIgnoresItsOwnReports) {
    // Small files and one older file kept: every few records rotate and prune, and the
    // deletions are logged at debug level on the writer thread itself.
    LoggingFileHandler::SetWriterOptionsForTesting(1000, 1, Unicode(dir_));
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"file", "debug"}})), Status::Success);
    testing::LogCapture capture(Logging::Debug);

    constexpr int kRecords = 40;
    for (int i = 0; i < kRecords; ++i) GLOG(Logging::Info, "record %02d", i);
    ASSERT_EQ(LoggingFileHandler::Start(), Status::Success);
    EXPECT_EQ(LoggingFileHandler::Start(), Status::InvalidState);
    LoggingFileHandler::Stop();
    EXPECT_FALSE(LoggingFileHandler::IsRunning());
    EXPECT_TRUE(capture.Contains("Removing ["));  // the writer did report

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The kept older file and the current one (none yet when the last record rotated).
    ASSERT_GE(names.size(), 1u);
    ASSERT_LE(names.size(), 2u);
    std::vector<int> numbers;
    for (const std::string& name : names) {
        const std::string path = dir_ + "/" + name;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
        const std::string content = ReadFile(path);
        EXPECT_EQ(content.find('\r'), std::string::npos);
        std::istringstream lines(content);
        std::string line;
        while (std::getline(lines, line)) {
            Map parsed;
            ASSERT_EQ(parsed.FromJson(line), Status::Success) << line;
            std::string message;
            ASSERT_EQ(parsed.GetString("message", &message), Status::Success);
            EXPECT_EQ(message.find("Removing"), std::string::npos) << message;
            const size_t at = message.find("record ");
            ASSERT_NE(at, std::string::npos) << message;
            numbers.push_back(std::stoi(message.substr(at + 7)));
        }
    }
    // The newest records, in order, ending with the last one.
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_EQ(numbers.back(), kRecords - 1);

    // After the stop the queue takes records again (nobody writes them).
    GLOG(Logging::Info, "after stop");
    EXPECT_EQ(QueuedMessages().size(), 1u);
}

// A file log that can no longer write (a full log directory) is not reported as "Successfully
// configured logging" by the applies after its last good write (an apply looking before the
// writer has written what was queued would), and a line says that the file log has stopped.
TEST_F(LoggingFileThreadTest, AFileLogThatStopsWritingIsSaidAndFailsTheNextApply) {
    // Every record fills its file, and a directory takes the path of the second file: the
    // file log writes one record, then fails.
    const fs::path blocker = fs::path(dir_) / "gardelin-000001.log";
    ASSERT_TRUE(fs::create_directory(blocker));
    LoggingFileHandler::SetWriterOptionsForTesting(1, 1, Unicode(dir_));
    ASSERT_EQ(LoggingFileHandler::Start(), Status::Success);
    testing::LogCapture capture(Logging::Info);
    auto settings = MakeShared<LoggingConfig>();
    settings->levels = Handlers({{"file", "info"}});
    const auto success = std::make_pair(std::string("success"), std::string("Successfully configured logging"));
    const auto failure = std::make_pair(std::string("failure"), std::string("Failed to configure logging"));

    Map first;
    ASSERT_EQ(Logging::ApplyConfigCallback(settings, nullptr, &first), Status::Success);
    EXPECT_EQ(ActionOf(first, "configure_logging"), success);

    GLOG(Logging::Info, "fits");
    GLOG(Logging::Info, "does not fit");
    Map second;
    ASSERT_EQ(Logging::ApplyConfigCallback(settings, nullptr, &second), Status::Success);
    EXPECT_EQ(ActionOf(second, "configure_logging"), failure);
    EXPECT_EQ(capture.Count("The file log stopped writing to " + dir_), 1u);

    // Room again: the file log says so, and the next apply succeeds.
    ASSERT_TRUE(fs::remove(blocker));
    GLOG(Logging::Info, "fits again");
    Map third;
    ASSERT_EQ(Logging::ApplyConfigCallback(settings, nullptr, &third), Status::Success);
    EXPECT_EQ(ActionOf(third, "configure_logging"), success);
    EXPECT_EQ(capture.Count("The file log writes to " + dir_ + " again; "), 1u);
}

TEST_F(LoggingFileThreadTest, PluginInitAppliesTheConfigurationFileAndWritesUnderTheStateDirectory) {
    Platform::SetRoot(dir_);
    InstallConfig::Initialize();
    const std::string install = dir_ + "/opt/Corvane/Gardelin";
    fs::create_directories(install);
    std::ofstream(install + "/corvane-gardelin.yaml") << "inputs:\n"
                                                         "  - policy:\n"
                                                         "      windows:\n"
                                                         "        advanced:\n"
                                                         "          logging:\n"
                                                         "            file: Info\n";
    PolicyManager::Instance().ResetForTesting();
    PluginContext context;
    ASSERT_EQ(Logging::PluginInit(&context, ""), Status::Success);
    EXPECT_TRUE(LoggingFileHandler::IsRunning());
    EXPECT_EQ(Logging::HandlersInForce(), (std::map<std::string, std::string>{{"file", "info"}}));
    GLOG(Logging::Info, "written by the plugin");
    Logging::PluginShutdown();
    const std::string log = install + "/state/log/gardelin-000000.log";
    EXPECT_NE(ReadFile(log).find("written by the plugin"), std::string::npos);

    // The section's callback is registered already: a second init fails and leaves the
    // thread stopped.
    EXPECT_EQ(Logging::PluginInit(&context, ""), Status::AlreadyExists);
    EXPECT_FALSE(LoggingFileHandler::IsRunning());
}

TEST_F(LoggingPluginTest, CommandLineSinkOutlivesConfigurationsThatDoNotNameIt) {
    ASSERT_EQ(Logging::ApplyCommandLineOptions("FILE", "Warning"), Status::Success);
    EXPECT_EQ(ProbeLevels().file, "01234");
    // The command line is no configuration: nothing is in force, and a configuration that
    // does not name the handler leaves it registered.
    EXPECT_TRUE(Logging::HandlersInForce().empty());
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"stdout", "error"}})), Status::Success);
    EXPECT_EQ(ProbeLevels().file, "01234");
    // One that names it sets it.
    ASSERT_EQ(Logging::ApplyHandlers(Handlers({{"file", "error"}})), Status::Success);
    EXPECT_EQ(ProbeLevels().file, "0123");

    // No destination, or a name that is none, changes nothing.
    EXPECT_EQ(Logging::ApplyCommandLineOptions("", "trace"), Status::Success);
    EXPECT_EQ(Logging::ApplyCommandLineOptions("syslog", "trace"), Status::InvalidInput);
    EXPECT_EQ(Logging::ApplyCommandLineOptions("file", "verbose"), Status::InvalidInput);
    EXPECT_EQ(ProbeLevels().file, "0123");
}

TEST(LoggingPluginEntryPointsTest, NameAndMessages) {
    PluginEntryPoints plugin = MakeLoggingPlugin("logging");
    ASSERT_TRUE(plugin.IsComplete());
    EXPECT_STREQ(plugin.name(), "logging");
    EXPECT_EQ(plugin.handleMessage("anything", nullptr), Status::Success);

    EXPECT_EQ(Logging::SinkOfHandler("stdout"), &Logging::StdoutSink);
    EXPECT_EQ(Logging::SinkOfHandler("stderr"), &Logging::StderrSink);
    EXPECT_EQ(Logging::SinkOfHandler("debugview"), &Logging::DebuggerSink);
    EXPECT_EQ(Logging::SinkOfHandler("file"), &LoggingFileHandler::Sink);
    EXPECT_EQ(Logging::SinkOfHandler("Stdout"), nullptr);  // callers lower-case first
}

}  // namespace
}  // namespace gardelin
