// The end-user notification end to end: the plugin (in a driver that carries the agent's
// file name) starts the real program's `popup` as an unprivileged user, which shows its
// notification on a private session bus; and the command started by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/tests/AgentProgram.h"
#include "tests/peers/NotificationServerPeer.h"

#ifndef GARDELIN_POPUP_DRIVER
#error "GARDELIN_POPUP_DRIVER names the notification driver"
#endif

namespace gardelin {
namespace {

using testing::NotificationServerPeer;
using Answer = NotificationServerPeer::Answer;

constexpr uid_t kNobody = 65534;
// How long popups may take to show: the peer's own wait is not scaled (a fixed 20 s, which
// four sanitizer-built popups started at once overran on a loaded machine).
const std::chrono::milliseconds kNotified = testing::Scaled(testing::kWaitLimit);

class PopupProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The popups run as the test user, who must reach the bus in the directory.
        ::chmod(dir_.Path().c_str(), 0755);
        std::string error;
        ASSERT_TRUE(peer_.Start(&error)) << error;
    }

    // The driver with one request per file.
    std::unique_ptr<testing::ProgramRun> Driver(const std::vector<std::string>& files) {
        std::vector<std::string> arguments = {GARDELIN_AGENT_PROGRAM, dir_.Path(), std::to_string(kNobody),
                                              "/opt/corvane/corvane-gardelin-security.png"};
        arguments.insert(arguments.end(), files.begin(), files.end());
        return std::make_unique<testing::ProgramRun>(GARDELIN_POPUP_DRIVER, dir_.Path(), arguments,
                                                     dir_ / ("driver" + std::to_string(++runs_) + ".out"));
    }
    void StopDriver(testing::ProgramRun& driver) {
        driver.Signal(SIGTERM);
        EXPECT_EQ(driver.Wait(), 0) << driver.Output();
        EXPECT_TRUE(driver.Contains("done"));
    }

    testing::TempDir dir_{"popup"};
    NotificationServerPeer peer_{dir_.Path()};
    int runs_ = 0;
};

TEST_F(PopupProgramTest, TheUsersAnswerIsThePopupsExitCode) {
    const struct {
        Answer answer;
        int code;
    } cases[] = {{Answer::Click, 0}, {Answer::Action, 1}, {Answer::Dismiss, 0}, {Answer::Expire, 4}};
    for (const auto& c : cases) {
        peer_.SetAnswer(c.answer);
        auto driver = Driver({"/home/u/evil.bin"});
        EXPECT_TRUE(driver->WaitForOutput("outcome /home/u/evil.bin " + std::to_string(c.code) + "\n"))
            << static_cast<int>(c.answer) << "\n"
            << driver->Output();
        StopDriver(*driver);
    }
    const auto shown = peer_.Notifications();
    ASSERT_EQ(shown.size(), std::size(cases));
    EXPECT_EQ(shown[0].appName, "Corvane Security");
    EXPECT_EQ(shown[0].summary, "Malware Alert");
    EXPECT_EQ(shown[0].body, "Corvane Security prevented /home/u/evil.bin");
    EXPECT_EQ(shown[0].imagePath, "/opt/corvane/corvane-gardelin-security.png");
    // Shown by the session's user, never by root.
    EXPECT_EQ(shown[0].senderUid, kNobody);
}

TEST_F(PopupProgramTest, ShutdownKillsRunningPopupsWithFive) {
    peer_.SetAnswer(Answer::Silence);
    auto driver = Driver({"/a", "/b"});
    ASSERT_TRUE(peer_.WaitForNotifications(2, kNotified)) << driver->Output();
    StopDriver(*driver);
    EXPECT_TRUE(driver->Contains("outcome /a 5\n")) << driver->Output();
    EXPECT_TRUE(driver->Contains("outcome /b 5\n")) << driver->Output();
}

TEST_F(PopupProgramTest, ByHandItRefuses) {
    const std::vector<std::string> popup = {"popup", "title", "message", ""};
    {
        testing::AgentProgram alone(dir_.Path(), popup, dir_ / "alone.out", {.uid = kNobody});
        EXPECT_EQ(alone.Wait(), 3);
        EXPECT_TRUE(alone.Contains("Not displaying popup, was not invoked by gardelin\n")) << alone.Output();
    }
    // Four popups showing in the session leave no place for a fifth.
    peer_.SetAnswer(Answer::Silence);
    auto driver = Driver({"/1", "/2", "/3", "/4"});
    ASSERT_TRUE(peer_.WaitForNotifications(4, kNotified)) << driver->Output();
    testing::AgentProgram fifth(dir_.Path(), popup, dir_ / "fifth.out", {.uid = kNobody});
    EXPECT_EQ(fifth.Wait(), 6);
    EXPECT_TRUE(fifth.Contains("Not displaying popup, too many active popups\n")) << fifth.Output();
    StopDriver(*driver);
    EXPECT_EQ(peer_.Notifications().size(), 4u);
}

}  // namespace
}  // namespace gardelin
