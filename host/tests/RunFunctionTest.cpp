// The run function in process: a start-up that fails after the plugins were loaded tears
// down under the hard-shutdown watch and unloads what was loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fileanalysis/YaraLib.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "host/RunFunction.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

class RunFunctionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the run function needs administrator rights";
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        std::filesystem::create_directories(root_ + "/opt/Corvane/Gardelin");
        config_ = root_ + "/opt/Corvane/Gardelin/corvane-gardelin.yaml";
        std::ofstream(config_) << "inputs:\n  - id: test\n";
    }
    void TearDown() override {
        if (root_.empty()) return;
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    testing::TempDir temp_{"runfunction"};
    std::string root_;
    std::string config_;
};

TEST_F(RunFunctionTest, PipeHandlerThatCannotBeRegisteredEndsStartUpWithEveryPluginUnloaded) {
    // Command 1 already has a handler, so the run function's own registration fails.
    ASSERT_EQ(ServiceComms::Instance().RegisterHandler(
                  ServiceCommsLib::kDisablePpl, [](const std::string&, std::string&) { return Status(0); }),
              Status::Success);
    Status result;
    {
        testing::LogCapture log;
        result = Entry::Run(Unicode(config_.c_str()));
        EXPECT_TRUE(log.Contains("Failed to register critical ServiceComms handler: 1"));
        // The teardown of a failed start-up runs under the watch too.
        EXPECT_TRUE(log.Contains("Hard shutdown enforcer"));
        EXPECT_TRUE(log.Contains("Unloading plugin: osintegration"));
        EXPECT_FALSE(log.Contains("Loading plugin: serviceComms"));
        EXPECT_FALSE(log.Contains("Starting Gardelin main execution"));
        // Start-up made the process's YARA engine; the teardown deleted it.
        EXPECT_TRUE(log.Contains("Successfully initialized YARA plugin"));
    }
    EXPECT_EQ(result, Status::ServiceCommsCallbackFailed);
    EXPECT_EQ(Entry::GetCron(), nullptr);
    EXPECT_EQ(YaraLib::Get(), nullptr);
    EXPECT_EQ(ServiceComms::Instance().UnregisterHandler(ServiceCommsLib::kDisablePpl), Status::Success);
}

TEST_F(RunFunctionTest, RelativeOrMissingConfigurationIsRefused) {
    testing::LogCapture log;
    EXPECT_EQ(Entry::Run(Unicode("corvane-gardelin.yaml")), Status::InvalidConfiguration);
    EXPECT_EQ(Entry::Run(Unicode("")), Status::InvalidConfiguration);
    EXPECT_EQ(Entry::Run(Unicode((root_ + "/missing.yaml").c_str())), Status::InvalidConfiguration);
    EXPECT_TRUE(log.Contains("Config was not specified, or does not exist"));
}

}  // namespace
}  // namespace gardelin
