// The command line's Security Center verbs: the real program sends its flag word over the
// service pipe to the agent's serviceComms server and osintegration plugin (both run here,
// as the agent runs them) and prints what came of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/PolicyManager.h"
#include "config/SectionConfigs.h"
#include "foundation/ExitReason.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/MetadataPlugins.h"
#include "host/ServiceComms.h"
#include "host/tests/AgentProgram.h"
#include "outputs/SecurityCenter.h"
#include "platform/Paths.h"
#include "platform/SecurityCenter.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::AgentProgram;

class RegistrationVerbsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(root_.Path());
        Interface::SetExitReason(Interface::kExitReasonNone);
        PolicyManager::Instance().ResetForTesting();
        OSIntegration::ResetForTesting();
        plugin_ = MakeOsIntegrationPlugin("osintegration");
        ASSERT_EQ(plugin_.init(nullptr, ""), Status::Success);
        ASSERT_EQ(ServiceComms::Instance().Start({}), Status::Success);
    }

    void TearDown() override {
        plugin_.shutdown();
        ServiceComms::Instance().Stop();
        OSIntegration::ResetForTesting();
        PolicyManager::Instance().ResetForTesting();
        Platform::SetRoot("");
    }

    // The program with the verbs; its exit code and output.
    std::string RunVerbs(const std::vector<std::string>& verbs, int* exitCode) {
        const std::string output = root_.Path() + "/verbs-" + std::to_string(++runs_) + ".txt";
        AgentProgram program(root_.Path(), verbs, output);
        *exitCode = program.Wait();
        return program.Output();
    }

    static bool Registered(Platform::SecurityCenter::Registration* registration) {
        return Platform::SecurityCenter::ReadRegistration(fs::read_symlink("/proc/self/exe").string(), registration);
    }

    testing::TempDir root_{"verbs"};
    PluginEntryPoints plugin_;
    int runs_ = 0;
};

TEST_F(RegistrationVerbsTest, VerbsReachTheRunningAgentAndPrintTheOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> verbs;
        bool serving;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"no registration running", {"/update"}, false,
         {"Antivirus registration update failed", "  IPC request status: 0", "  IPC reply status:   -4"}},
        {"update and enable", {"/update", "--ignored", "/enable"}, true,
         {"Antivirus registration updated successfully"}},
        {"every verb", {"/enable", "/disable", "/update", "/renew", "/launch"}, true,
         {"Antivirus registration updated successfully"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.serving && !OSIntegration::IsServing()) {
            auto settings = MakeShared<OsIntegrationConfig>();
            settings->antivirusRegistration = true;
            Map response;
            ASSERT_EQ(OSIntegration::OnConfig(settings, nullptr, &response), Status::Success);
            ASSERT_TRUE(testing::Eventually([] { return OSIntegration::IsServing(); }, 20000ms));
        }
        Platform::SecurityCenter::Registration registration;
        if (test.serving) {
            // A stale status, which the request must refresh.
            ASSERT_EQ(Platform::SecurityCenter::UpdateStatus(0, 0), Platform::SecurityCenter::kOk);
        }
        testing::LogCapture log;
        int exitCode = -1;
        const std::string output = RunVerbs(test.verbs, &exitCode);
        EXPECT_EQ(exitCode, 0) << output;
        for (const std::string& line : test.lines) EXPECT_NE(output.find(line + "\n"), std::string::npos) << output;
        if (test.serving) {
            ASSERT_TRUE(Registered(&registration));
            EXPECT_TRUE(registration.upToDate);
            EXPECT_TRUE(log.Contains("Requested antivirus registration update (ipc) was successful"));
        }
    }
}

TEST_F(RegistrationVerbsTest, WithoutAnAgentTheRequestItselfFails) {
    plugin_.shutdown();
    ServiceComms::Instance().Stop();
    int exitCode = -1;
    const std::string output = RunVerbs({"/renew"}, &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("Antivirus registration update failed\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("  IPC request status: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("  IPC reply status:   0\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace gardelin
