// The agent run as a service by the emulated service manager, end to end: the real
// program under a temporary root, registered as the installer registers it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "foundation/Service.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the program under test"
#endif

namespace gardelin {
namespace {

using Platform::ServiceStatusProcess;

class ServiceRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
        Platform::SetRoot(root_);
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (auto manager = Platform::OpenEmulatedServiceManager()) {
            ServiceStatusProcess status;
            if (manager->QueryStatus(kName, &status) == 0 &&
                status.currentState != Platform::kServiceStopped) {
                (void)manager->Stop(kName);
                testing::Eventually([&] {
                    return manager->QueryStatus(kName, &status) != 0 ||
                           status.currentState == Platform::kServiceStopped;
                });
            }
        }
        Platform::SetRoot("");
    }

    static constexpr const char* kName = "CorvaneGardelin";
    testing::TempDir temp_{"service-run"};
    std::string root_;
};

// Started by a service manager, the agent finds NOTIFY_SOCKET and does not run as in the
// console, where a start that failed (here: no policy) would exit non-zero, which the failure
// actions of the agent's service take for a crash and restart every 5 seconds for ever. Under
// the service manager it takes the service path, reports its failed start
// (service-specific exit code -33 (InvalidConfiguration)) and stops with exit code 0; nothing
// restarts it.
TEST_F(ServiceRunTest, AFailedStartStopsWithExitCodeZeroAndIsNotRestarted) {
    ASSERT_EQ(Service::CreateOwnProcessService(Unicode(std::string("\"") + GARDELIN_AGENT_PROGRAM + "\" run"),
                                               Unicode(kName), Unicode("Corvane Gardelin"), true),
              0);
    auto manager = Platform::OpenEmulatedServiceManager();
    ASSERT_NE(manager, nullptr);
    // Restart at once rather than after 5 seconds, so that a restart could not hide.
    Platform::ServiceFailureActions actions;
    actions.actions.push_back({Platform::kScActionRestart, 20});
    ASSERT_EQ(manager->SetFailureActions(kName, actions), 0u);

    ASSERT_EQ(manager->Start(kName, {}), 0u);
    ServiceStatusProcess status;
    ASSERT_TRUE(testing::Eventually(
        [&] {
            return manager->QueryStatus(kName, &status) == 0 &&
                   status.currentState == Platform::kServiceStopped;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(static_cast<int32_t>(status.serviceSpecificExitCode), -33);
    EXPECT_TRUE(testing::StaysFalse(
        [&] {
            return manager->QueryStatus(kName, &status) != 0 ||
                   status.currentState != Platform::kServiceStopped;
        },
        std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace gardelin
