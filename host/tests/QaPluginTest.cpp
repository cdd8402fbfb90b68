// The QA plugin: the section's options count only with the installation's credential, the
// switches keep their last value, the test lines, the credential-digest setting and the
// plugin's registration for the "qa" section of a real policy apply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ExceptionLists.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/SectionConfigs.h"
#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "host/QaPlugin.h"
#include "outputs/UserNotificationSwitches.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;

// The credential whose digest is built in, and another one.
constexpr char kCredential[] = "gardelin-qa-credential";
constexpr char kOtherCredential[] = "not-the-credential";
constexpr char kOtherDigest[] = "344a821fc1b223b232b36c055a6d7c3e01d5587cb9b727735c9d992c4cbd372f";

std::string Policy(const std::vector<std::pair<std::string, std::string>>& options) {
    std::string text =
        "inputs:\n  - id: test\n    policy:\n      windows:\n        advanced:\n          qa:\n";
    for (const auto& [name, value] : options) text += "            " + name + ": \"" + value + "\"\n";
    return text;
}

Map Document(const std::string& text) {
    Buffer buffer;
    (void)buffer.Assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Map document;
    EXPECT_EQ(YamlLib::LoadBuffer(buffer, document), Status::Success) << text;
    return document;
}

struct Switches {
    bool trustChecksDisabled;
    bool hangShutdown;
    bool popupForced;
    bool operator==(const Switches&) const = default;
};

Switches Current() {
    TrustLists& lists = TrustLists::Instance();
    SharedLockGuard guard(lists.lock);
    return {lists.trustChecksDisabled, QA::IsShutdownHangRequested(),
            EndUserNotification::IsUserActionPopupForced()};
}

class QaPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(temp_.Path());
        Reset();
    }
    void TearDown() override {
        Reset();
        Platform::SetRoot("");
    }
    static void Reset() {
        QA::ResetForTesting();
        Trust::SetUserTrustChecksDisabled(false);
        EndUserNotification::SetForceUserActionPopup(false);
    }

    // Hands the callback a section holding the options, as a policy apply does; the log of
    // the callback alone comes back.
    std::vector<testing::CapturedLine> Apply(
        const std::vector<std::pair<std::string, std::string>>& options) {
        SharedHandle<QaConfig> section(new QaConfig());
        for (const auto& [name, value] : options) section->options[name] = value;
        Map response;
        testing::LogCapture log;
        EXPECT_EQ(QA::ApplyOptions(section, nullptr, &response), Status::Success);
        EXPECT_EQ(response.Size(), 0u);  // no action recorded
        return log.Lines();
    }

    static bool HasLine(const std::vector<testing::CapturedLine>& lines, const std::string& text) {
        for (const testing::CapturedLine& line : lines) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }

    void WriteDigestFile(const std::string& content, unsigned mode = 0600) {
        ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
        const std::string path = DigestPath();
        ::unlink(path.c_str());
        testing::WriteFile(path, content, {.mode = mode});
    }
    static std::string DigestPath() { return Platform::StateDir() + "/" + QA::kCredentialDigestFileName; }

    testing::TempDir temp_{"qa"};
};

TEST_F(QaPluginTest, WithoutACredentialNothingChangesAndNothingIsLogged) {
    const auto lines =
        Apply({{"hang_shutdown", "on"}, {"logging", "true"}, {"disable_user_trust_checks", "yes"}});
    EXPECT_TRUE(lines.empty()) << lines.front().text;
    EXPECT_EQ(Current(), (Switches{false, false, false}));
}

TEST_F(QaPluginTest, WrongCredentialIsLoggedOnceAndChangesNothing) {
    const auto lines = Apply({{"cred", kOtherCredential},
                              {"hang_shutdown", "on"},
                              {"disable_user_trust_checks", "on"},
                              {"force_user_action_popup", "on"},
                              {"logging", "true"}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logging::Error);
    EXPECT_NE(lines[0].text.find("Incorrect qa credential"), std::string::npos);
    EXPECT_EQ(Current(), (Switches{false, false, false}));
}

TEST_F(QaPluginTest, RightCredentialSetsEachSwitchToItsTruthAndAbsentOptionsKeepTheirs) {
    struct Step {
        std::vector<std::pair<std::string, std::string>> options;
        Switches expected;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {{{"hang_shutdown", "ON"}}, {false, true, false}, {"QA hang shutdown: ON"}},
        {{{"hang_shutdown", "1"}}, {false, false, false}, {"QA hang shutdown: 1"}},
        {{{"disable_user_trust_checks", "Enabled"}, {"force_user_action_popup", "YES"}},
         {true, false, true},
         {"QA disable user trust checks: Enabled", "Force user action popup: YES"}},
        // Options the next policy leaves out keep their values.
        {{{"hang_shutdown", "true"}}, {true, true, true}, {"QA hang shutdown: true"}},
        {{{"disable_user_trust_checks", "off"},
          {"force_user_action_popup", "no"},
          {"hang_shutdown", "false"}},
         {false, false, false},
         {"QA disable user trust checks: off", "QA hang shutdown: false", "Force user action popup: no"}},
    };
    for (const Step& step : steps) {
        auto options = step.options;
        options.emplace_back("cred", kCredential);
        const auto lines = Apply(options);
        ASSERT_EQ(lines.size(), step.lines.size()) << step.lines.front();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, Logging::Info);
            EXPECT_NE(lines[i].text.find(step.lines[i]), std::string::npos) << lines[i].text;
        }
        EXPECT_EQ(Current(), step.expected) << step.lines.front();
    }
}

TEST_F(QaPluginTest, LoggingWritesNineTestLinesFromTraceToEmergency) {
    const auto lines = Apply({{"cred", kCredential}, {"logging", "TRUE"}});
    const char* names[] = {"trace", "debug",    "info",  "notice",   "warning",
                           "error", "critical", "alert", "emergency"};
    ASSERT_EQ(lines.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(lines[i].level, static_cast<Logging::LogLevel>(Logging::Trace - static_cast<int>(i)));
        EXPECT_NE(lines[i].text.find(std::string("_qa_logging_") + names[i]), std::string::npos)
            << lines[i].text;
    }
    EXPECT_TRUE(Apply({{"cred", kCredential}, {"logging", "verbose"}}).empty());
}

TEST_F(QaPluginTest, TheCredentialIsNeverLogged) {
    for (const char* credential : {kCredential, kOtherCredential}) {
        const Map document = Document(Policy({{"cred", credential}, {"logging", "on"}}));
        testing::LogCapture log;
        Map response;
        auto section = std::make_shared<QaConfig>();
        (void)section->Read(document, response);
        (void)QA::ApplyOptions(SharedHandle<ConfigSection>(std::shared_ptr<ConfigSection>(section)), nullptr,
                         &response);
        EXPECT_FALSE(log.Contains(credential));
        EXPECT_FALSE(log.Contains(kOtherDigest));
        EXPECT_FALSE(log.Contains(QA::kBuiltInCredentialDigest));
    }
}

TEST_F(QaPluginTest, ParseBoolTakesFourWordsInAnyCase) {
    for (const char* truth : {"true", "ON", "Enabled", "yEs"}) EXPECT_TRUE(QA::ParseBool(truth)) << truth;
    for (const char* other : {"", "1", "y", "enable", "true ", "off"})
        EXPECT_FALSE(QA::ParseBool(other)) << other;
}

// The installation's digest: its own file when that file is sound, the built-in one without
// a file, and no credential at all when the file fails a check.
TEST_F(QaPluginTest, DigestSettingFileDecidesWhichCredentialMatches) {
    const auto matches = [this](const char* credential) {
        QA::ResetForTesting();
        const auto lines = Apply({{"cred", credential}, {"hang_shutdown", "on"}});
        return QA::IsShutdownHangRequested() && !HasLine(lines, "Incorrect qa credential");
    };
    EXPECT_TRUE(matches(kCredential));  // no state directory at all
    ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
    EXPECT_TRUE(matches(kCredential));
    EXPECT_FALSE(matches(kOtherCredential));

    WriteDigestFile(std::string(kOtherDigest) + "\n");
    EXPECT_TRUE(matches(kOtherCredential));
    EXPECT_FALSE(matches(kCredential));
    WriteDigestFile(kOtherDigest);
    EXPECT_TRUE(matches(kOtherCredential));

    struct Refused {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    };
    std::string upper = kOtherDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Refused refused[] = {
        {"open to others", [&] { WriteDigestFile(kOtherDigest, 0644); }, "it is open to group or others"},
        {"upper case", [&] { WriteDigestFile(upper); }, "64 lowercase hexadecimal digits"},
        {"short", [&] { WriteDigestFile(std::string(kOtherDigest).substr(1)); },
         "64 lowercase hexadecimal digits"},
        {"two line ends", [&] { WriteDigestFile(std::string(kOtherDigest) + "\n\n"); },
         "64 lowercase hexadecimal digits"},
        {"another owner",
         [&] {
             WriteDigestFile(kOtherDigest);
             ASSERT_EQ(::chown(DigestPath().c_str(), 65534, 65534), 0);
         },
         "it is owned by another user"},
        {"a link",
         [&] {
             WriteDigestFile(kOtherDigest);
             const std::string target = Platform::StateDir() + "/elsewhere";
             ::rename(DigestPath().c_str(), target.c_str());
             ASSERT_EQ(::symlink(target.c_str(), DigestPath().c_str()), 0);
         },
         "it is a symbolic link"},
        {"a directory",
         [&] {
             ::unlink(DigestPath().c_str());
             ASSERT_EQ(::mkdir(DigestPath().c_str(), 0700), 0);
         },
         "it is not a regular file"},
        {"a directory others may write",
         [&] {
             ::rmdir(DigestPath().c_str());
             WriteDigestFile(kOtherDigest);
             ASSERT_EQ(::chmod(Platform::StateDir().c_str(), 0777), 0);
         },
         "writable by group or others"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        if (std::string(r.name) == "another owner" && ::geteuid() != 0) continue;
        r.prepare();
        std::string digest = "untouched";
        std::string refusal;
        EXPECT_NE(QA::LoadCredentialDigest(&digest, &refusal), 0);
        EXPECT_NE(refusal.find(r.reason), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(QA::kCredentialDigestFileName), std::string::npos) << refusal;
        EXPECT_EQ(digest, "untouched");
        QA::ResetForTesting();
        const auto lines = Apply({{"cred", kCredential}, {"hang_shutdown", "on"}});
        EXPECT_TRUE(HasLine(lines, "Refusing QA credential digest"));
        EXPECT_TRUE(HasLine(lines, "Incorrect qa credential"));
        EXPECT_FALSE(matches(kOtherCredential));
        EXPECT_FALSE(QA::IsShutdownHangRequested());
    }
}

// The plugin as the run function loads it: init registers the callback once, and a policy
// apply hands the "qa" section to it.
TEST_F(QaPluginTest, PluginReceivesTheSectionOfAPolicyApply) {
    InstallConfig::Initialize();
    const std::string install = temp_.Path() + "/opt/Corvane/Gardelin";
    fs::create_directories(install);
    const std::string config = install + "/corvane-gardelin.yaml";
    // The first apply does not wait for a management agent that tests never start.
    std::ofstream(config) << "inputs:\n  - id: test\n    policy:\n      strict: \"off\"\n      windows:\n"
                             "        advanced:\n          agent:\n            connection_delay: 0\n"
                             "          qa:\n            cred: "
                          << kCredential
                          << "\n"
                             "            hang_shutdown: On\n            force_user_action_popup: \"on\"\n";
    ::chmod(config.c_str(), 0600);
    PolicyManager::Instance().ResetForTesting();

    PluginContext context;
    EXPECT_EQ(QA::PluginInit(&context, nullptr), Status::InvalidParameter);
    ASSERT_EQ(QA::PluginInit(&context, ""), Status::Success);
    EXPECT_EQ(QA::PluginInit(&context, ""), Status::AlreadyExists);
    (void)Config::ApplyConfigurationFile(Unicode(config.c_str()), false, nullptr);
    EXPECT_EQ(Current(), (Switches{false, true, true}));

    Reset();
    QA::PluginShutdown();  // returns at once without the hang flag
    PolicyManager::Instance().ResetForTesting();
    InstallConfig::Initialize();
}

}  // namespace
}  // namespace gardelin
