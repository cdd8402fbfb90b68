// The two services as the installer registers them, on a temporary root with the emulated
// service manager: their definitions, failure actions and descriptions, all-or-nothing
// creation, the start order's failures, and launch protection reported unsupported.
#include "host/Registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/InstallLayout.h"
#include "foundation/Service.h"
#include "foundation/SystemStatus.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"

namespace gardelin {
namespace {

using gardelin::testing::ReadFile;

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
    }
    void TearDown() override {
        if (root_.empty()) return;
        bool reboot = false;
        (void)Util::UninstallServices(&reboot);
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }
    std::string Record(const char* service, const char* file) const {
        std::string folded = service;
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return ReadFile(Platform::StateDir() + "/services/" + folded + "/" + file);
    }

    testing::TempDir temp_{"registration"};
    std::string root_;
};

TEST_F(RegistrationTest, CreatesTheAgentAndDriverServicesAsTheInstallerNeedsThem) {
    ASSERT_EQ(Util::CheckServicesAbsent(), Status::Success);
    ASSERT_EQ(Util::CreateServices(true), Status::Success);

    const std::string install = Platform::InstallDir();
    const std::string agent = Record("CorvaneGardelin", "definition");
    EXPECT_NE(agent.find("binary=\"" + install + "/corvane-gardelin\" run\n"), std::string::npos) << agent;
    EXPECT_NE(agent.find("dependency=CorvaneGardelinDriver\n"), std::string::npos) << agent;
    EXPECT_NE(agent.find("start=2\n"), std::string::npos) << agent;
    // Under a private root the driver runs on its simulation, never on the machine's feed.
    const std::string driver = Record("CorvaneGardelinDriver", "definition");
    EXPECT_NE(driver.find("binary=\"" + install + "/drivers/corvane-gardelin-driver\"\n"), std::string::npos)
        << driver;
    EXPECT_EQ(Record("CorvaneGardelin", "description"), "Corvane Gardelin protection and monitoring service");
    EXPECT_EQ(Record("CorvaneGardelinDriver", "description"), "Corvane Gardelin protection and monitoring driver");

    // 15 restarts 15 s apart, then nothing; the count starts again after 600 s.
    auto manager = Platform::OpenEmulatedServiceManager();
    ASSERT_TRUE(manager);
    Platform::ServiceFailureActions actions;
    ASSERT_EQ(manager->QueryFailureActions("CorvaneGardelin", &actions), 0u);
    EXPECT_EQ(actions.resetPeriodSeconds, 600u);
    ASSERT_EQ(actions.actions.size(), 16u);
    for (size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(actions.actions[i].type, Platform::kScActionRestart);
        EXPECT_EQ(actions.actions[i].delayMs, 15000u);
    }
    EXPECT_EQ(actions.actions[15].type, Platform::kScActionNone);

    // A second installation finds them in use.
    EXPECT_EQ(Util::CheckServicesAbsent(), Status::AlreadyExists);
    EXPECT_EQ(Util::CreateServices(true), Status::AlreadyExists);

    bool reboot = true;
    EXPECT_EQ(Util::UninstallServices(&reboot), Status::Success);
    EXPECT_FALSE(reboot);
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelin")));
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelinDriver")));
    EXPECT_EQ(Util::CheckServicesAbsent(), Status::Success);
}

// An early-launch service left over from another installation: nothing is created.
TEST_F(RegistrationTest, ALeftOverEarlyLaunchServiceFailsCreationAndCreatesNothing) {
    ServiceConfig leftover;
    leftover.serviceName = Unicode("CorvaneELAMDriver");
    leftover.displayName = Unicode("Corvane ELAM Driver");
    leftover.serviceType = Platform::kServiceKernelDriver;
    leftover.binaryPath = Unicode("\"/nonexistent/CorvaneElam.sys\"");
    ASSERT_EQ(Service::Create(leftover, false), Status::Success);

    EXPECT_EQ(Util::CreateServices(false), Status::AlreadyExists);
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelin")));
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelinDriver")));
    EXPECT_EQ(Service::Delete(Unicode("CorvaneELAMDriver")), Status::Success);
}

// A driver program that does not start leaves the agent unstarted; the failure is
// classified by the system status of the failed start.
TEST_F(RegistrationTest, ADriverThatDoesNotStartKeepsTheAgentStopped) {
    ASSERT_EQ(Util::CreateServices(false), Status::Success);  // no program is installed
    EXPECT_EQ(Util::StartServices(), Status::DriverLoadFailed);
    EXPECT_FALSE(Service::IsRunning(Unicode("CorvaneGardelin")));

    SystemStatus::Set(577);
    EXPECT_EQ(Util::MapDriverStartFailure(), Status::DriverSignatureInvalid);
    SystemStatus::Set(2);
    EXPECT_EQ(Util::MapDriverStartFailure(), Status::DriverLoadFailed);
}

TEST_F(RegistrationTest, LaunchProtectionIsReportedUnsupportedAndChangesNothing) {
    ASSERT_EQ(Util::CreateServices(true), Status::Success);
    EXPECT_FALSE(Service::IsPplSupported());
    EXPECT_EQ(Util::SetLaunchProtection(true), Status::NotSupported);
    EXPECT_EQ(Util::SetLaunchProtection(false), Status::NotSupported);
    EXPECT_EQ(Util::DisablePplAndUnprotect(), Status::NotSupported);
    bool isProtected = true;
    EXPECT_EQ(Util::IsServiceLaunchProtected(&isProtected), Status::Success);
    EXPECT_FALSE(isProtected);
    // The agent never runs as a protected process, so it has nothing to label or unlabel.
    EXPECT_EQ(Util::ProtectInstallResources(), Status::NotPpl);
    EXPECT_EQ(Util::UnprotectInstallResources(), Status::NotPpl);
    uint32_t value = 7;
    EXPECT_EQ(Util::QueryServiceLaunchProtection(&value), Status::ExternalFailure);
    EXPECT_EQ(value, 0u);
}

// What systemd is given for the agent's failure actions.
TEST(RegistrationUnitText, TheAgentsFailureActionsBecomeSystemdRestartSettings) {
    Platform::ServiceFailureActions actions;
    actions.resetPeriodSeconds = 600;
    for (int i = 0; i < 15; ++i) actions.actions.push_back({Platform::kScActionRestart, 15000});
    actions.actions.push_back({Platform::kScActionNone, 15000});
    actions.forceRestartExitCode = 209;
    const std::string text = Platform::FailureActionsText(actions);
    for (const char* line : {"StartLimitIntervalSec=600\n", "StartLimitBurst=15\n", "Restart=on-failure\n",
                             "RestartSec=15\n", "RestartForceExitStatus=209\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    EXPECT_LT(text.find("[Unit]"), text.find("StartLimitBurst")) << text;
    EXPECT_LT(text.find("[Service]"), text.find("Restart=on-failure")) << text;

    EXPECT_EQ(Platform::FailureActionsText({}), "[Service]\nRestart=no\n");

    // At boot systemd starts the driver program before the agent and pulls it in with it.
    ServiceConfig agent;
    ASSERT_EQ(Util::BuildAgentServiceConfig(&agent), Status::Success);
    Platform::ServiceDefinition definition;
    definition.name = agent.serviceName.GetUtf8(true);
    definition.displayName = agent.displayName.GetUtf8(true);
    definition.binaryPath = agent.binaryPath.GetUtf8(true);
    definition.dependencies = agent.DependencyNames();
    const std::string unit = Platform::SystemdUnitText(definition);
    EXPECT_NE(unit.find("\nWants=CorvaneGardelinDriver.service\nAfter=CorvaneGardelinDriver.service\n"),
              std::string::npos)
        << unit;
    EXPECT_LT(unit.find("After="), unit.find("[Service]")) << unit;
}

}  // namespace
}  // namespace gardelin
