// The Security Center registration: action 34 for every policy case, the registration's life
// through enable, enable again, disable and restart, the service that is started only soon
// after boot, a monitor failure reported by the re-applied policy, and pipe requests.
#include "outputs/SecurityCenter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "foundation/ExitReason.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/SecurityCenter.h"
#include "platform/ServiceManager.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace SecurityCenter = Platform::SecurityCenter;

std::atomic<uint64_t> g_uptime{0};
uint64_t TestUptime() { return g_uptime.load(); }

struct Action {
    bool found = false;
    std::string status;
    std::string message;
};

// Action 34 of a policy response.
Action FindAntivirusAction(const Map& response) {
    Action action;
    size_t count = 0;
    if (response.GetVectorSize("actions", &count) != Status::Success) return action;
    for (size_t i = 0; i < count; ++i) {
        Map entry;
        std::string name;
        if (response.GetMapAt("actions", i, &entry) != Status::Success ||
            entry.GetString("name", &name) != Status::Success || name != "configure_antivirus_registration") {
            continue;
        }
        action.found = true;
        (void)entry.GetString("status", &action.status);
        (void)entry.GetString("message", &action.message);
    }
    return action;
}

std::string OwnExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

class SecurityCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(root_.Path());
        g_uptime = 120;
        SecurityCenter::SetUptimeSourceForTesting(&TestUptime);
        OSIntegration::ResetForTesting();
        Interface::SetExitReason(Interface::kExitReasonNone);
    }

    void TearDown() override {
        OSIntegration::StopMonitor(OSIntegration::kStopModeConfiguration);
        OSIntegration::ResetForTesting();
        Interface::SetExitReason(Interface::kExitReasonNone);
        SecurityCenter::SetUptimeSourceForTesting(nullptr);
        Platform::SetRoot("");
    }

    static Action Configure(bool enabled) {
        auto settings = MakeShared<OsIntegrationConfig>();
        settings->antivirusRegistration = enabled;
        Map response;
        EXPECT_EQ(OSIntegration::OnConfig(settings, nullptr, &response), Status::Success);
        return FindAntivirusAction(response);
    }

    static void SetDisableAvCheck(uint32_t value) {
        Platform::Registry::Key key = 0;
        ASSERT_EQ(Platform::Registry::CreateKey(Platform::Registry::kLocalMachine,
                                                "SOFTWARE\\Microsoft\\Security Center\\Feature", false,
                                                Platform::Registry::kKeyAllAccess, &key, nullptr),
                  0u);
        ASSERT_EQ(Platform::Registry::SetValue(key, "DisableAvCheck", Platform::Registry::kTypeDword, &value, 4), 0u);
        (void)Platform::Registry::CloseKey(key);
    }

    static bool Registered(SecurityCenter::Registration* registration = nullptr) {
        SecurityCenter::Registration ignored;
        return SecurityCenter::ReadRegistration(OwnExecutable(), registration ? registration : &ignored);
    }

    testing::TempDir root_{"wsc"};
};

TEST_F(SecurityCenterTest, ActionOutcomeForEachPolicyAndMachine) {
    struct Case {
        const char* name;
        bool server;
        int64_t disableAvCheck;  // -1: absent
        bool enabled;
        const char* status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"server edition", true, -1, true, "success", "Antivirus registration is not possible on servers"},
        {"server edition wins over the protection check", true, 0, true, "success",
         "Antivirus registration is not possible on servers"},
        {"protection required, not requested", false, 0, false, "failure",
         "PPL is required for antivirus registration, but Corvane Gardelin is not PPL"},
        {"protection required, requested", false, 0, true, "failure",
         "PPL is required for antivirus registration, but Corvane Gardelin is not PPL"},
        {"check disabled, not requested", false, 1, false, "success", "Antivirus registration not requested"},
        {"no check value, not requested", false, -1, false, "success", "Antivirus registration not requested"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(Platform::Registry::RootDir());
        ASSERT_EQ(SecurityCenter::SetServerEdition(test.server), 0u);
        if (test.disableAvCheck >= 0) SetDisableAvCheck(static_cast<uint32_t>(test.disableAvCheck));
        const Action action = Configure(test.enabled);
        ASSERT_TRUE(action.found);
        EXPECT_EQ(action.status, test.status);
        EXPECT_EQ(action.message, test.message);
        // None of these cases starts the monitor or touches Security Center.
        EXPECT_FALSE(OSIntegration::IsMonitorRunning());
        EXPECT_FALSE(Registered());
    }
    fs::remove_all(Platform::Registry::RootDir());

    Map response;
    EXPECT_EQ(OSIntegration::OnConfig({}, nullptr, &response), Status::Success);
    const Action none = FindAntivirusAction(response);
    EXPECT_EQ(none.status, "failure");
    EXPECT_EQ(none.message, "No Action Taken");
}

TEST_F(SecurityCenterTest, RegistrationFollowsThePolicyAndSurvivesARestart) {
    testing::LogCapture log;
    Action action = Configure(true);
    EXPECT_EQ(action.status, "success");
    EXPECT_EQ(action.message, "Antivirus registration enabled");
    ASSERT_TRUE(testing::Eventually([] { return OSIntegration::IsServing(); }, 20000ms));
    SecurityCenter::Registration registration;
    ASSERT_TRUE(Registered(&registration));
    EXPECT_EQ(registration.displayName, u"Corvane Security");
    const std::string executable = OwnExecutable();
    EXPECT_EQ(registration.remediationPath, std::u16string(executable.begin(), executable.end()));
    EXPECT_EQ(registration.productState, 0u);
    EXPECT_TRUE(registration.upToDate);

    // Enabled again: nothing is registered anew.
    log.Clear();
    action = Configure(true);
    EXPECT_EQ(action.message, "Antivirus registration completed successfully");
    EXPECT_FALSE(log.Contains("Attempting to register"));

    // Disabled while the monitor runs: the product is unregistered.
    action = Configure(false);
    EXPECT_EQ(action.status, "success");
    EXPECT_EQ(action.message, "Antivirus registration removed");
    EXPECT_FALSE(OSIntegration::IsMonitorRunning());
    EXPECT_FALSE(Registered());
    EXPECT_EQ(Configure(false).message, "Antivirus registration not requested");

    // A restart of the agent keeps the registration; an uninstall (any other stop) removes it.
    EXPECT_EQ(Configure(true).message, "Antivirus registration enabled");
    ASSERT_TRUE(testing::Eventually([] { return OSIntegration::IsServing(); }, 20000ms));
    Interface::SetExitReason(Interface::kExitReasonRestart);
    OSIntegration::StopMonitor(OSIntegration::kStopModeShutdown);
    EXPECT_TRUE(Registered());
    EXPECT_TRUE(log.Contains("Leaving registration with WSC active"));
    Interface::SetExitReason(Interface::kExitReasonNone);

    // The next agent finds the registration in place and does not register again.
    OSIntegration::ResetForTesting();
    log.Clear();
    EXPECT_EQ(Configure(true).message, "Antivirus registration enabled");
    ASSERT_TRUE(testing::Eventually([] { return OSIntegration::IsServing(); }, 20000ms));
    EXPECT_FALSE(log.Contains("Attempting to register"));
    OSIntegration::StopMonitor(OSIntegration::kStopModeShutdown);
    EXPECT_FALSE(Registered());
    EXPECT_TRUE(log.Contains("stopping monitor thread due to uninstallation"));
}

TEST_F(SecurityCenterTest, SecurityCenterIsStartedOnlySoonAfterBoot) {
    struct Case {
        const char* name;
        bool stopped;
        bool disabled;
        uint64_t uptime;
        int32_t result;
        bool runningAfter;
    };
    const std::vector<Case> cases = {
        {"running", false, false, 3600, Status::Success, true},
        {"stopped, up 20 minutes", true, false, 1200, Status::SecurityCenterNotRunning, false},
        {"stopped, up 601 seconds", true, false, 601, Status::SecurityCenterNotRunning, false},
        {"stopped, up 600 seconds", true, false, 600, Status::Success, true},
        {"stopped and disabled, just booted", true, true, 30, Status::SecurityCenterNotRunning, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(Platform::Registry::RootDir());
        if (test.disabled) {
            ASSERT_EQ(SecurityCenter::SetServiceStartType(SecurityCenter::kStartDisabled), 0u);
        }
        if (test.stopped) {
            ASSERT_EQ(SecurityCenter::StopService(), 0u);
        }
        g_uptime = test.uptime;
        EXPECT_EQ(OSIntegrationWindows::EnsureSecurityCenterRunning(), test.result);
        uint32_t state = 0;
        ASSERT_EQ(SecurityCenter::QueryServiceState(&state), 0u);
        EXPECT_EQ(state, test.runningAfter ? Platform::kServiceRunning : Platform::kServiceStopped);
    }
}

// A monitor that fails late after boot stores its failure and has the policy applied again,
// which reports it on action 34 and stops the monitor.
TEST_F(SecurityCenterTest, MonitorFailureIsReportedByTheReappliedPolicy) {
    InstallConfig::Initialize();
    const std::string install = root_.Path() + "/opt/Corvane/Gardelin";
    fs::create_directories(install);
    const std::string config = install + "/corvane-gardelin.yaml";
    std::ofstream(config) << "inputs:\n  - id: wsc\n    policy:\n      strict: \"off\"\n      windows:\n"
                             "        advanced:\n          agent:\n            connection_delay: 0\n"
                             "        antivirus_registration:\n          enabled: true\n";
    ::chmod(config.c_str(), 0600);
    PolicyManager::Instance().ResetForTesting();
    Policy::StopSignal().Reset();
    ASSERT_EQ(OSIntegration::PluginInit(nullptr, ""), Status::Success);

    ASSERT_EQ(SecurityCenter::StopService(), 0u);
    g_uptime = 1200;
    testing::LogCapture log;
    (void)Config::ApplyConfigurationFile(Unicode(config.c_str()), false, nullptr);

    const auto reported = [] {
        Map applied;
        Policy::GetPolicyState(nullptr, &applied, nullptr, nullptr);
        Map response;
        if (Map::GetMapByPath(applied, "Gardelin.policy.applied", &response) != Status::Success) return Action{};
        return FindAntivirusAction(response);
    };
    EXPECT_TRUE(testing::Eventually([&] { return reported().message == "Attempted antivirus registration but failed"; },
                                    20000ms))
        << reported().message;
    EXPECT_EQ(reported().status, "failure");
    EXPECT_TRUE(log.Contains("WSC Service is not running and system has been up more than 10 minutes."));
    EXPECT_TRUE(log.Contains("Antivirus registration thread exiting due to failure status -203"));
    // Reported once: the failure is cleared, and nothing was started or registered.
    EXPECT_EQ(OSIntegration::LastFailureForTesting(), 0);
    EXPECT_FALSE(Registered());
    uint32_t state = 0;
    ASSERT_EQ(SecurityCenter::QueryServiceState(&state), 0u);
    EXPECT_EQ(state, Platform::kServiceStopped);

    OSIntegration::PluginShutdown();
    EXPECT_FALSE(OSIntegration::IsMonitorRunning());
    PolicyManager::Instance().ResetForTesting();
    InstallConfig::Initialize();
}

TEST_F(SecurityCenterTest, PipeRequestsRefreshTheStatusAndShortOnesChangeNothing) {
    std::string reply;
    const std::string update("\x04\x00\x00\x00", 4);
    // Nobody serves yet: no success for a request nobody carries out.
    EXPECT_EQ(OSIntegration::OnPipeRequest(update, reply), Status::InvalidState);

    ASSERT_EQ(Configure(true).message, "Antivirus registration enabled");
    ASSERT_TRUE(testing::Eventually([] { return OSIntegration::IsServing(); }, 20000ms));
    // Stale status, as Security Center would have it after a while.
    ASSERT_EQ(SecurityCenter::UpdateStatus(0, 0), SecurityCenter::kOk);

    testing::LogCapture log;
    EXPECT_EQ(OSIntegration::OnPipeRequest(std::string("\x04\x00\x00", 3), reply), Status::InvalidInput);
    EXPECT_FALSE(log.Contains("Received antivirus update request via IPC"));
    SecurityCenter::Registration registration;
    ASSERT_TRUE(Registered(&registration));
    EXPECT_FALSE(registration.upToDate);

    EXPECT_EQ(OSIntegration::OnPipeRequest(std::string("\x05\x00\x00\x00\xFF", 5), reply), Status::Success);
    EXPECT_TRUE(log.Contains("Received antivirus update request via IPC (5)"));
    EXPECT_TRUE(log.Contains("  ENABLE"));
    EXPECT_TRUE(log.Contains("  UPDATE"));
    EXPECT_FALSE(log.Contains("  DISABLE"));
    EXPECT_TRUE(log.Contains("Requested antivirus registration update (ipc) was successful"));
    ASSERT_TRUE(Registered(&registration));
    EXPECT_TRUE(registration.upToDate);

    // Security Center gone: the refresh fails and the request says so.
    ASSERT_EQ(SecurityCenter::StopService(), 0u);
    EXPECT_EQ(OSIntegration::OnPipeRequest(update, reply), Status::ExternalFailure);
    EXPECT_TRUE(log.Contains("Requested antivirus registration update (ipc) failed"));
}

}  // namespace
}  // namespace gardelin
