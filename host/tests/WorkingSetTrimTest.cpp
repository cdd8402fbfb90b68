// The working-set step of start-up: a trim that fails is a warning and the agent runs on;
// a trim that works adds nothing to the log.
//
// Each case runs the agent in a child process: the stop that ends its main loop is
// process-wide and stays set, so it must not reach the other tests of this binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/InstallLayout.h"
#include "foundation/ProcessStop.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/RunFunction.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

// The first apply does not wait for a management agent that tests never start.
constexpr char kPolicy[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n";

Status FailingTrim() {
    return Status::ExternalFailure;
}

// Runs the agent to its main loop and stops it; prints what the trim step logged and exits
// 0 when the run ended ordinarily.
[[noreturn]] void RunOnceAndReport(const std::string& root, const std::string& config,
                                   Entry::WorkingSetTrim trim) {
    Entry::SetWorkingSetTrimForTesting(trim);
    testing::LogCapture log;
    std::thread stopper([&log] {
        (void)testing::Eventually([&log] { return log.Contains("Starting Gardelin main execution"); },
                                  std::chrono::seconds(60));
        ProcessStop::RequestStop();
    });
    const Status result = Entry::Run(Unicode(config.c_str()));
    stopper.join();
    size_t warnings = 0;
    for (const testing::CapturedLine& line : log.Lines()) {
        if (line.text.find("Failed to reduce the working set size") == std::string::npos) continue;
        if (line.level == Logging::Warning) ++warnings;
    }
    const bool ranOn = log.Contains("Starting Gardelin main execution");
    std::fprintf(stderr, "trim warnings: %zu, ran on: %d\n", warnings, ranOn ? 1 : 0);
    std::fflush(stderr);
    // Without the exit handlers (the agent's process-wide state is not torn down here), so
    // the child's own root goes first.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    ::_exit(result == Status::Success ? 0 : 1);
}

class WorkingSetTrimTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the run function needs administrator rights";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        std::filesystem::create_directories(root_ + "/opt/Corvane/Gardelin");
        config_ = root_ + "/opt/Corvane/Gardelin/corvane-gardelin.yaml";
        std::ofstream(config_) << kPolicy;
    }
    void TearDown() override {
        if (root_.empty()) return;
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    testing::TempDir temp_{"workingset"};
    std::string root_;
    std::string config_;
};

TEST_F(WorkingSetTrimTest, FailedTrimIsOneWarningAndTheAgentRunsOn) {
    EXPECT_EXIT(RunOnceAndReport(root_, config_, FailingTrim), ::testing::ExitedWithCode(0),
                "trim warnings: 1, ran on: 1");
}

TEST_F(WorkingSetTrimTest, WorkingTrimLogsNoWarning) {
    EXPECT_EXIT(RunOnceAndReport(root_, config_, nullptr), ::testing::ExitedWithCode(0),
                "trim warnings: 0, ran on: 1");
}

}  // namespace
}  // namespace gardelin
