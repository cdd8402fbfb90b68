#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "config/PolicyManager.h"
#include "config/Response.h"
#include "foundation/Processes.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/DesktopNotification.h"
#include "outputs/EndUserNotification.h"
#include "outputs/PopupCommand.h"
#include "platform/ProcFs.h"
#include "platform/Spawn.h"
#include "platform/UserSession.h"
#include "tests/peers/NotificationServerPeer.h"

namespace gardelin {
namespace {

using testing::NotificationServerPeer;

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kUserSession = 7;
constexpr uint32_t kRootSession = 8;
constexpr uint32_t kOrphanSession = 9;

// Sessions as the tests lay them out: each session's user, every process in session 1.
class TestSessions final : public Platform::SessionProvider {
public:
    std::map<uint32_t, uint32_t> users{{kUserSession, kNobody}, {kRootSession, 0}, {kOrphanSession, 4040404}};
    std::map<uint32_t, uint32_t> processSessions;
    std::string runtime = "/nonexistent";

    bool ProcessSession(uint32_t pid, uint32_t* session) override {
        const auto found = processSessions.find(pid);
        *session = found != processSessions.end() ? found->second : 1;
        return true;
    }
    bool SessionUser(uint32_t session, uint32_t, uint32_t* uid) override {
        const auto found = users.find(session);
        if (found == users.end()) return false;
        *uid = found->second;
        return true;
    }
    std::string RuntimeDirectory(uint32_t) override { return runtime; }
};

EndUserNotification::UserNotificationRequest Request(uint32_t session, int32_t type = 2, int32_t action = 2) {
    EndUserNotification::UserNotificationRequest request;
    request.alertType = type;
    request.action = action;
    request.sessionId = session;
    request.fileName = Unicode("/home/u/evil.bin");
    return request;
}

SharedHandle<ConfigSection> Settings(const std::string& message, bool enabled = true,
                                     const std::string& image = "") {
    auto config = MakeShared<EndUserNotificationConfig>();
    config->malwarePopup.message = Unicode(message);
    config->malwarePopup.enabled = enabled;
    config->ransomwarePopup.message = Unicode("ransom {filename}");
    config->imagePath = Unicode(image);
    return config;
}

class EndUserNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        PolicyManager::Instance().ResetForTesting();
        EndUserNotification::SetOptions({.popupWaitMs = 60000, .pollMs = 20});
        ASSERT_EQ(EndUserNotification::PluginInit(""), Status::Success);
        ASSERT_EQ(EndUserNotification::OnConfig(Settings(""), nullptr, nullptr), Status::Success);
        Platform::SetSessionProvider(&sessions_);
        // A popup that stays until it is killed, which the test user may run.
        ::chmod(dir_.Path().c_str(), 0755);
        const std::string script = dir_ / "popup.sh";
        std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
        ::chmod(script.c_str(), 0755);
        program_ = Unicode(script);
    }
    void TearDown() override {
        EndUserNotification::PluginShutdown();
        Platform::SetSessionProvider(nullptr);
        EndUserNotification::SetOptions({});
        PolicyManager::Instance().ResetForTesting();
    }

    EndUserNotification::UserNotificationRequest Popup(uint32_t session = kUserSession) {
        auto request = Request(session);
        request.executable = program_;
        return request;
    }

    testing::TempDir dir_{"usernotification"};
    TestSessions sessions_;
    Unicode program_;
};

TEST(EndUserNotificationText, ComposesTitleAndMessage) {
    struct Case {
        const char* message;
        int32_t type;
        int32_t action;
        const char* title;
        const char* expected;
    } cases[] = {
        {"Blocked {FILENAME} ({Action})", 2, 2, "Malware Alert", "Blocked C:\\x\\evil.exe (prevented)"},
        {"{filename} and {filename}", 2, 2, "Malware Alert", "C:\\x\\evil.exe and {filename}"},
        {"", 2, 2, "Malware Alert", "Corvane Security prevented C:\\x\\evil.exe"},
        {"", 2, 1, "Malware Alert", "Corvane Security detected C:\\x\\evil.exe"},
        {"{action}: {filename}", 2, 0, "Malware Alert", "detected: C:\\x\\evil.exe"},
        {"no placeholders", 2, 2, "Malware Alert", "no placeholders"},
        {"", 0, 2, "Ransomware Alert", "ransom C:\\x\\evil.exe"},
    };
    for (const Case& c : cases) {
        EndUserNotificationConfig config;
        config.malwarePopup.message = Unicode(c.message);
        config.ransomwarePopup.message = Unicode("ransom {filename}");
        auto request = Request(kUserSession, c.type, c.action);
        request.fileName = Unicode("C:\\x\\evil.exe");
        EndUserNotification::PopupText text;
        ASSERT_EQ(EndUserNotification::ComposeText(config, request, &text), Status::Success) << c.message;
        EXPECT_EQ(text.title.GetUtf8(true), c.title) << c.message;
        EXPECT_EQ(text.message.GetUtf8(true), c.expected) << c.message;
    }
    // A placeholder inside the file name is part of the name, never replaced.
    EndUserNotificationConfig config;
    config.malwarePopup.message = Unicode("Blocked {filename} ({action})");
    auto request = Request(kUserSession);
    request.fileName = Unicode("C:\\{Action}.exe");
    EndUserNotification::PopupText text;
    ASSERT_EQ(EndUserNotification::ComposeText(config, request, &text), Status::Success);
    EXPECT_EQ(text.message.GetUtf8(true), "Blocked C:\\{Action}.exe (prevented)");

    testing::LogCapture log;
    EXPECT_EQ(EndUserNotification::ComposeText({}, Request(kUserSession, 5), &text), Status::InvalidType);
    EXPECT_TRUE(log.Contains("5 is not a valid alert type"));
}

TEST_F(EndUserNotificationTest, ArgumentsReachTheChildExactlyWhateverTheTextHolds) {
    ASSERT_EQ(EndUserNotification::OnConfig(
                  Settings("say \"{filename}\" \\\" \\\\\"x\x01\ny", true, "/img/a b.png"), nullptr, nullptr),
              Status::Success);
    auto request = Popup();
    request.fileName = Unicode("C:\\dir with space\\\"q\".exe\\");
    Unicode executable;
    std::vector<std::string> arguments;
    ASSERT_EQ(EndUserNotification::BuildArguments(request, &executable, &arguments), Status::Success);
    const std::vector<std::string> expected = {
        "popup", "Malware Alert", "say \"C:\\dir with space\\\"q\".exe\\\" \\\" \\\\\"xy", "/img/a b.png"};
    EXPECT_EQ(arguments, expected);
    // The launcher splits its command line back into the same vector.
    std::vector<std::u16string> wide;
    for (const std::string& argument : arguments) wide.push_back(Unicode(argument).GetWide(true));
    const std::string line =
        "\"" + executable.GetUtf8(true) + "\" " + Unicode(ProcessUtils::JoinCommandLine(wide)).GetUtf8(true);
    std::vector<std::string> split = Platform::SplitWindowsCommandLine(line);
    ASSERT_FALSE(split.empty());
    EXPECT_EQ(split.front(), executable.GetUtf8(true));
    split.erase(split.begin());
    EXPECT_EQ(split, expected);

    // No image configured: an empty argument, still one of the three.
    ASSERT_EQ(EndUserNotification::OnConfig(Settings(""), nullptr, nullptr), Status::Success);
    ASSERT_EQ(EndUserNotification::BuildArguments(request, &executable, &arguments), Status::Success);
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[3], "");
}

TEST_F(EndUserNotificationTest, RefusalsStartNothingAndGiveTheirOutcome) {
    struct Case {
        const char* name;
        EndUserNotification::UserNotificationRequest request;
        SharedHandle<ConfigSection> settings;
        Status status;
        int32_t outcome;
        const char* line;
    } cases[] = {
        {"ransomware", Request(kUserSession, 0), Settings(""), Status::FeatureDisabled, 7,
         "user notification disabled for type 0"},
        {"malware popup off", Request(kUserSession), Settings("", false), Status::FeatureDisabled, 7,
         "Malware user notification disabled"},
        {"root session", Request(kRootSession), Settings(""), Status::PopupNotDisplayed, 8,
         "its user is root"},
        // A user that cannot be found is a failure to get the session's user, not a popup
        // refused on purpose.
        {"user without account", Request(kOrphanSession), Settings(""), Status::ExternalFailure, 3,
         "has no account"},
        {"no user", Request(4242), Settings(""), Status::ExternalFailure, 3, "No user for session 4242"},
    };
    for (Case& c : cases) {
        c.request.executable = program_;
        ASSERT_EQ(EndUserNotification::OnConfig(c.settings, nullptr, nullptr), Status::Success);
        testing::LogCapture log;
        int32_t outcome = -1;
        EXPECT_EQ(EndUserNotification::SendNotification(c.request, &outcome), c.status) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name;
        EXPECT_EQ(EndUserNotification::TrackedPopups(), 0u) << c.name;
    }
}

TEST_F(EndUserNotificationTest, AFifthPopupIsRefusedAndShutdownKillsTheRunningOnesWithFive) {
    // Two requests wait for their popups' outcome; two more only start theirs.
    int32_t outcomes[2] = {-1, -1};
    std::thread waiting[2];
    for (int i = 0; i < 2; ++i) {
        waiting[i] =
            std::thread([&, i] { (void)EndUserNotification::SendNotification(Popup(), &outcomes[i]); });
    }
    ASSERT_TRUE(testing::Eventually([] { return EndUserNotification::TrackedPopups() == 2; }));
    EXPECT_EQ(EndUserNotification::SendNotification(Popup()), Status::Success);
    EXPECT_EQ(EndUserNotification::SendNotification(Popup()), Status::Success);
    EXPECT_EQ(EndUserNotification::TrackedPopups(), 4u);
    // With four showing, a fifth is refused before it is looked at: a request that would be
    // refused for itself (a ransomware one, one without a user) was answered for that
    // instead, with another outcome.
    for (const auto& request : {Popup(), Request(kUserSession, 0), Popup(4242)}) {
        int32_t outcome = -1;
        EXPECT_EQ(EndUserNotification::SendNotification(request, &outcome), Status::TooManyPopups);
        EXPECT_EQ(outcome, 6);
    }
    EXPECT_EQ(EndUserNotification::TrackedPopups(), 4u);

    EndUserNotification::PluginShutdown();
    for (std::thread& thread : waiting) thread.join();
    EXPECT_EQ(outcomes[0], 5);
    EXPECT_EQ(outcomes[1], 5);
    EXPECT_EQ(EndUserNotification::TrackedPopups(), 0u);
}

TEST_F(EndUserNotificationTest, EndedPopupsGiveBackTheirPlaceAndALateOneIsKilledWithFour) {
    // /bin/false ends at once: its place is free again without waiting for the reaper. Its
    // wait is long, so that a start slowed by a busy machine still ends within it.
    EndUserNotification::SetOptions({.popupWaitMs = 10000, .pollMs = 20});
    for (int i = 0; i < 6; ++i) {
        auto request = Popup();
        request.executable = Unicode("/bin/false");
        int32_t outcome = -1;
        ASSERT_EQ(EndUserNotification::SendNotification(request, &outcome), Status::Success) << i;
        EXPECT_EQ(outcome, 1);
    }
    // One that outlives its wait.
    EndUserNotification::SetOptions({.popupWaitMs = 100, .pollMs = 20});
    int32_t outcome = -1;
    testing::LogCapture log;
    EXPECT_EQ(EndUserNotification::SendNotification(Popup(), &outcome), Status::Success);
    EXPECT_EQ(outcome, 4);
    EXPECT_TRUE(log.Contains("user notification wait time expired"));
    EXPECT_TRUE(testing::Eventually([] { return EndUserNotification::TrackedPopups() == 0; }));
}

TEST_F(EndUserNotificationTest, ConfigurationRecordsItsAction) {
    Map response;
    EXPECT_EQ(EndUserNotification::OnConfig(Settings("x"), nullptr, &response), Status::Success);
    Map failed;
    EXPECT_EQ(EndUserNotification::OnConfig({}, nullptr, &failed), Status::Success);
    // The failed one disables nothing it did not have: the last good settings stay.
    Unicode executable;
    std::vector<std::string> arguments;
    ASSERT_EQ(EndUserNotification::BuildArguments(Popup(), &executable, &arguments), Status::Success);
    EXPECT_EQ(arguments[2], "x");
}

// ---- the desktop notification against a notification service --------------------------

class DesktopNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(peer_.Start(&error)) << error;
    }
    DesktopNotification::Request Shown(uint32_t waitMs = 10000) {
        DesktopNotification::Request request;
        request.busAddress = peer_.Address();
        request.title = "Malware Alert";
        request.message = "Corvane Security prevented /x/evil";
        request.imagePath = "/opt/img.png";
        request.waitMs = waitMs;
        return request;
    }

    testing::TempDir dir_{"notification"};
    NotificationServerPeer peer_{dir_.Path()};
};

TEST_F(DesktopNotificationTest, TheUsersAnswerBecomesTheExitCode) {
    using Answer = NotificationServerPeer::Answer;
    const struct {
        Answer answer;
        int code;
        uint32_t waitMs;
    } cases[] = {
        {Answer::Click, 0, 10000},       {Answer::Action, 1, 10000}, {Answer::Dismiss, 0, 10000},
        {Answer::CloseByCall, 0, 10000}, {Answer::Expire, 4, 10000}, {Answer::OtherReason, 3, 10000},
        {Answer::Silence, 4, 200},
    };
    for (const auto& c : cases) {
        peer_.SetAnswer(c.answer);
        int code = -1;
        EXPECT_EQ(DesktopNotification::Show(Shown(c.waitMs), &code), Status::Success);
        EXPECT_EQ(code, c.code) << static_cast<int>(c.answer);
    }
    const auto notifications = peer_.Notifications();
    ASSERT_EQ(notifications.size(), std::size(cases));
    EXPECT_EQ(notifications[0].appName, "Corvane Security");
    EXPECT_EQ(notifications[0].summary, "Malware Alert");
    EXPECT_EQ(notifications[0].body, "Corvane Security prevented /x/evil");
    EXPECT_EQ(notifications[0].imagePath, "/opt/img.png");
}

TEST_F(DesktopNotificationTest, TextIsCleanedAndANotificationWithoutServiceIsNotShown) {
    peer_.SetAnswer(NotificationServerPeer::Answer::Click);
    auto request = Shown();
    request.title = "bad \xC3\x28 \xED\xA0\x80 \xF0\x9F\x98\x80 \x1B[31m";
    request.message = "line\none\ttab \xC2\x85 end";
    request.imagePath = "";
    int code = -1;
    ASSERT_EQ(DesktopNotification::Show(request, &code), Status::Success);
    ASSERT_TRUE(peer_.WaitForNotifications(1));
    const auto shown = peer_.Notifications().front();
    // A malformed sequence (here an encoded surrogate) is one replacement character.
    EXPECT_EQ(shown.summary, "bad \xEF\xBF\xBD( \xEF\xBF\xBD \xF0\x9F\x98\x80 [31m");
    EXPECT_EQ(shown.body, "lineonetab  end");
    EXPECT_EQ(shown.imagePath, "");
    EXPECT_EQ(DesktopNotification::CleanText("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");

    testing::LogCapture log;
    request.busAddress = "";
    EXPECT_EQ(DesktopNotification::Show(request, &code), Status::PopupNotDisplayed);
    request.busAddress = "unix:path=" + dir_ / "nobus";
    EXPECT_EQ(DesktopNotification::Show(request, &code), Status::PopupNotDisplayed);
    EXPECT_TRUE(log.Contains("user notification not shown, error"));
    peer_.Stop();
}

// ---- the popup command's own checks -----------------------------------------------------

TEST(PopupCommandTest, CountsOnlyThisProgramInThisSession) {
    TestSessions sessions;
    Platform::SetSessionProvider(&sessions);
    // A copy of sleep of the test's own, so that no other sleep on the machine, coming or
    // going between the counts, is counted.
    testing::TempDir dir("popupcount");
    const std::string program = dir / "popup-sleep";
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    std::vector<Platform::SpawnedProcess> sleepers(3);
    for (auto& sleeper : sleepers) {
        Platform::SpawnOptions options;
        options.argv = {program, "30"};
        ASSERT_TRUE(Platform::Spawn(options, &sleeper));
    }
    sessions.processSessions[static_cast<uint32_t>(sleepers[2].Pid())] = 2;
    uint32_t count = 0;
    // Seen from the first: the second is in its session, the third is not.
    EXPECT_EQ(
        EndUserNotification::CountPopupsInSession(program, static_cast<uint32_t>(sleepers[0].Pid()), &count),
        Status::Success);
    EXPECT_EQ(count, 1u);
    sessions.processSessions.erase(static_cast<uint32_t>(sleepers[2].Pid()));
    EXPECT_EQ(
        EndUserNotification::CountPopupsInSession(program, static_cast<uint32_t>(sleepers[0].Pid()), &count),
        Status::Success);
    EXPECT_EQ(count, 2u);
    for (auto& sleeper : sleepers) {
        ::kill(sleeper.Pid(), SIGKILL);
        ::waitpid(sleeper.Pid(), nullptr, 0);
    }
    Platform::SetSessionProvider(nullptr);
    // This test program was not started by the agent.
    EXPECT_FALSE(EndUserNotification::IsInvokedByAgent());
}

// A /proc tree written for the popup's own checks: processes of the tests' choosing, with
// or without a readable image.
class PopupProcTree {
public:
    PopupProcTree() { Platform::SetProcRootForTesting(dir_.Path()); }
    ~PopupProcTree() { Platform::SetProcRootForTesting(""); }
    PopupProcTree(const PopupProcTree&) = delete;
    PopupProcTree& operator=(const PopupProcTree&) = delete;

    // image empty: the image cannot be read, as another user's.
    void Add(uint32_t pid, const std::string& image, const std::string& commandLine, uint32_t uid) {
        const std::string at = dir_ / std::to_string(pid);
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        if (!image.empty()) {
            ASSERT_EQ(::symlink(image.c_str(), (at + "/exe").c_str()), 0);
        }
        std::ofstream(at + "/cmdline", std::ios::binary) << commandLine;
        const std::string id = std::to_string(uid);
        std::ofstream(at + "/status") << "Name:\tx\nUid:\t" << id << "\t" << id << "\t" << id << "\t" << id << "\n";
        std::ofstream(at + "/stat") << pid << " (corvane-gardeli) S 1 1 1 0 -1 0\n";
    }

private:
    testing::TempDir dir_{"popupproc"};
};

// The parent check fell back to the kernel's 15-byte short name when the agent's image could
// not be read (always, for a popup running as the user): "corvane-gardelin-driver" passed.
TEST(PopupCommandTest, TheParentMustBeTheAgentByItsWholeName) {
    PopupProcTree tree;
    const std::string driver = std::string("corvane-gardelin-driver") + '\0' + "--foreground" + '\0';
    const std::string agent = std::string("/opt/corvane/bin/corvane-gardelin") + '\0' + "run" + '\0';
    tree.Add(100, "/opt/corvane/bin/corvane-gardelin (deleted)", agent, 0);
    tree.Add(101, "/opt/corvane/bin/corvane-gardelin-driver", driver, 0);
    tree.Add(102, "", driver, 0);
    tree.Add(103, "", agent, 0);
    tree.Add(104, "", "", 0);  // a kernel thread: no command line
    EXPECT_TRUE(EndUserNotification::IsInvokedByAgent(100));
    EXPECT_FALSE(EndUserNotification::IsInvokedByAgent(101));
    EXPECT_FALSE(EndUserNotification::IsInvokedByAgent(102));
    EXPECT_TRUE(EndUserNotification::IsInvokedByAgent(103));
    EXPECT_FALSE(EndUserNotification::IsInvokedByAgent(104));
    EXPECT_FALSE(EndUserNotification::IsInvokedByAgent(105));  // gone
}

// Every popup the agent starts shares the agent's "no login session": one user's popups
// counted every other user's, and four popups anywhere refused a fifth for everyone.
TEST(PopupCommandTest, PopupsOutsideALoginAreCountedPerUser) {
    TestSessions sessions;
    sessions.processSessions = {{10, Platform::kNoSession}, {11, Platform::kNoSession},
                                {12, Platform::kNoSession}, {13, Platform::kNoSession}, {14, 3}};
    Platform::SetSessionProvider(&sessions);
    const std::string program = "/opt/corvane/bin/corvane-gardelin";
    {
        PopupProcTree tree;
        tree.Add(10, program, "", 1000);  // the popup counting
        tree.Add(11, program, "", 1000);
        tree.Add(12, program, "", 1001);  // another user's popup
        tree.Add(13, "/usr/bin/other", "", 1000);
        tree.Add(14, program, "", 1000);  // the same user in a login session
        uint32_t count = 0;
        EXPECT_EQ(EndUserNotification::CountPopupsInSession(program, 10, &count), Status::Success);
        EXPECT_EQ(count, 1u);
        // In a login session the session alone decides.
        EXPECT_EQ(EndUserNotification::CountPopupsInSession(program, 14, &count), Status::Success);
        EXPECT_EQ(count, 0u);
    }
    Platform::SetSessionProvider(nullptr);
}

}  // namespace
}  // namespace gardelin
