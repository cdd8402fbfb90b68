// Typed access to policy keys, strict mode and the URL helpers.
#include <gtest/gtest.h>

#include <string>

#include "config/Config.h"
#include "config/tests/ConfigTestSupport.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::FindAction;
using testing::LoadPolicy;
using testing::LogCapture;
using testing::RecordedAction;

constexpr char kPolicy[] = R"(
revision: 4
inputs:
  - id: policy-1
    name: Servers
    policy:
      windows:
        malware:
          mode: prevent
        advanced:
          agent:
            connection_delay: 30
        popup:
          enabled: true
      hosts: [alpha, beta]
)";

TEST(ConfigAccessTest, FoundKeysReplaceTheOutputMissingOnesKeepTheDefault) {
    Map document;
    Map response;
    LoadPolicy(kPolicy, &document);

    uint32_t delay = 7;
    EXPECT_EQ(Config::GetWindowsU32(document, response, "advanced.agent.connection_delay", &delay, true), 0);
    EXPECT_EQ(delay, 30u);
    std::string mode = "off";
    EXPECT_EQ(Config::GetWindowsString(document, response, "malware.mode", &mode, true), 0);
    EXPECT_EQ(mode, "prevent");
    bool enabled = false;
    EXPECT_EQ(Config::GetWindowsBool(document, response, "popup.enabled", &enabled, true), 0);
    EXPECT_TRUE(enabled);
    Unicode host;
    EXPECT_EQ(Config::GetUnicode(document, response, "inputs[0].policy.hosts[1]", &host, true), 0);
    EXPECT_EQ(host.GetUtf8(true), "beta");
    // A number reads as its text.
    std::string revision;
    EXPECT_EQ(Config::GetString(document, response, "revision", &revision, true), 0);
    EXPECT_EQ(revision, "4");
    Map windows;
    EXPECT_EQ(Config::GetMap(document, response, "inputs[0].policy.windows", &windows, true), 0);
    EXPECT_TRUE(windows.HasKey("malware"));

    // Missing, beyond the list, of another type, or an invalid path:
    // -33 (InvalidConfiguration), default kept.
    const char* missing[] = {"inputs[0].policy.windows.nothing",
                             "inputs[0].policy.hosts[2]",
                             "inputs[0].policy.windows.malware",
                             "inputs.[0].id",
                             "inputs[0.id",
                             "inputs[0]x.id"};
    for (const char* key : missing) {
        uint32_t number = 99;
        EXPECT_EQ(Config::GetU32(document, response, key, &number, true), Status::InvalidConfiguration)
            << key;
        EXPECT_EQ(number, 99u) << key;
    }
    Map untouched;
    (void)untouched.SetString("kept", "yes");
    EXPECT_EQ(Config::GetMap(document, response, "inputs[0].policy.none", &untouched, true),
              Status::InvalidConfiguration);
    EXPECT_TRUE(untouched.HasKey("kept"));
    // Without strict mode nothing is recorded.
    EXPECT_FALSE(FindAction(response, "load_config").found);
}

TEST(ConfigAccessTest, FoundAndMissingKeysAreLogged) {
    Map document;
    Map response;
    LoadPolicy(kPolicy, &document);
    LogCapture capture;
    std::string value;
    (void)Config::GetWindowsString(document, response, "malware.mode", &value, true);
    (void)Config::GetWindowsString(document, response, "ransomware.mode", &value, true);
    (void)Config::GetString(document, response, "inputs[0].policy.hosts[5]", &value, false);
    EXPECT_TRUE(capture.Contains("field (inputs[0].policy.windows.malware.mode) found in config"));
    EXPECT_TRUE(capture.Contains("field (inputs[0].policy.windows.ransomware.mode) not found in config"));
    // A key read without the flag is not announced as missing.
    EXPECT_FALSE(capture.Contains("field (inputs[0].policy.hosts[5]) not found"));
    EXPECT_TRUE(capture.Contains("Function returned error status (Invalid configuration)"));
}

struct StrictCase {
    const char* strict;      // null: no strict key
    const char* windowsKey;  // read through the Windows accessor
    bool warning;            // load_config recorded as warning
    bool unknownNotice;
};

TEST(ConfigAccessTest, StrictModeDecidesWhichMissingKeysWarn) {
    const StrictCase cases[] = {
        {"ADVANCED", "advanced.agent.connection_delay", true, false},
        {"advanced", "malware.mode", true, false},
        {"normal", "advanced.agent.connection_delay", false, false},
        {"Normal", "malware.mode", true, false},
        {"off", "malware.mode", false, false},
        {"FALSE", "malware.mode", false, false},
        {"paranoid", "malware.mode", false, true},
        {nullptr, "malware.mode", false, false},
    };
    for (const StrictCase& c : cases) {
        SCOPED_TRACE(std::string(c.strict ? c.strict : "(none)") + " " + c.windowsKey);
        Map document;
        Map response;
        LoadPolicy(c.strict ? std::string("inputs:\n  - policy:\n      strict: ") + c.strict + "\n"
                            : std::string("inputs:\n  - policy: {}\n"),
                   &document);
        LogCapture capture;
        uint32_t value = 0;
        EXPECT_EQ(Config::GetWindowsU32(document, response, c.windowsKey, &value, true),
                  Status::InvalidConfiguration);
        const RecordedAction action = FindAction(response, "load_config");
        EXPECT_EQ(action.found, c.warning);
        if (c.warning) {
            EXPECT_EQ(action.status, "warning");
            EXPECT_EQ(action.message,
                      std::string("Strict mode failure, missing inputs[0].policy.windows.") + c.windowsKey);
        }
        EXPECT_EQ(capture.Contains("Unknown strict mode (paranoid), ignoring"), c.unknownNotice);
    }
}

TEST(ConfigAccessTest, NormalModeExemptsAdvancedKeysOfEveryPlatformAndDiagnostics) {
    Map document;
    LoadPolicy("inputs:\n  - policy:\n      strict: normal\n", &document);
    const char* exempt[] = {"inputs[0].policy.mac.advanced.x", "inputs[0].policy.linux.advanced.y",
                            "diagnostic.windows.ransomware.mode"};
    for (const char* key : exempt) {
        Map response;
        Config::ApplyStrictMode(document, key, response);
        EXPECT_FALSE(FindAction(response, "load_config").found) << key;
    }
    // The comparison is exact: a near miss is not exempt.
    Map response;
    Config::ApplyStrictMode(document, "inputs[0].policy.Windows.advanced.x", response);
    EXPECT_EQ(FindAction(response, "load_config").status, "warning");
}

TEST(ConfigAccessTest, KeysReadWithoutTheFlagNeverReachStrictMode) {
    Map document;
    Map response;
    LoadPolicy("inputs:\n  - policy:\n      strict: advanced\n      hosts: [a]\n", &document);
    std::string host;
    EXPECT_EQ(Config::GetString(document, response, "inputs[0].policy.hosts[1]", &host, false),
              Status::InvalidConfiguration);
    EXPECT_FALSE(FindAction(response, "load_config").found);
    // A later warning is never lowered by a success of the same action.
    (void)Config::GetString(document, response, "inputs[0].policy.absent", &host, true);
    Response::RecordAction(response, PolicyAction::LoadConfig, "Successfully parsed configuration", 0);
    EXPECT_EQ(FindAction(response, "load_config").status, "warning");
}

TEST(ConfigAccessTest, ArtifactAccessorsUseTheKindsPrefixAndAlwaysLog) {
    Map document;
    LoadPolicy(R"(
inputs:
  - policy:
      strict: advanced
      windows:
        advanced:
          artifacts:
            global: {interval: 60, base_url: "https://mirror.example"}
            user: {interval: 120}
)",
               &document);
    Map response;
    uint32_t interval = 0;
    EXPECT_EQ(Config::GetArtifactU32(document, response, "interval", &interval, 1), 0);
    EXPECT_EQ(interval, 60u);
    EXPECT_EQ(Config::GetArtifactU32(document, response, "interval", &interval, 2), 0);
    EXPECT_EQ(interval, 120u);
    Unicode url;
    EXPECT_EQ(Config::GetArtifactUnicode(document, response, "base_url", &url, 1), 0);
    EXPECT_EQ(url.GetUtf8(true), "https://mirror.example");
    EXPECT_FALSE(FindAction(response, "load_config").found);

    std::string text = "kept";
    EXPECT_EQ(Config::GetArtifactString(document, response, "public_key", &text, 3),
              Status::UnexpectedFailure);
    EXPECT_EQ(text, "kept");
    EXPECT_FALSE(FindAction(response, "load_config").found);

    EXPECT_EQ(Config::GetArtifactString(document, response, "public_key", &text, 2),
              Status::InvalidConfiguration);
    EXPECT_EQ(FindAction(response, "load_config").message,
              "Strict mode failure, missing inputs[0].policy.windows.advanced.artifacts.user.public_key");
}

TEST(ConfigAccessTest, BuildBaseUrlTable) {
    struct Case {
        const char* protocol;
        const char* host;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"https", "console.example", "", "https://console.example"},
        {"https", "console.example:8443", "api/v1", "https://console.example:8443/api/v1"},
        {"https", "console.example/", "/api/v1/", "https://console.example/api/v1"},
        {"https", "http://plain.example//", "x", "http://plain.example/x"},
        {"http", "https://secure.example", "/", "https://secure.example"},
        {"http", "10.0.0.1", "//deep//", "http://10.0.0.1//deep"},
    };
    for (const Case& c : cases) {
        Unicode url("previous");
        EXPECT_EQ(Config::BuildBaseUrl(&url, c.protocol, c.host, c.path), 0) << c.host;
        EXPECT_EQ(url.GetUtf8(true), c.url) << c.host;
    }
    Unicode url("previous");
    EXPECT_EQ(Config::BuildBaseUrl(&url, "https", "", "/x"), Status::InvalidParameter);
    EXPECT_EQ(url.GetUtf8(true), "previous");
}

TEST(ConfigAccessTest, RemoveTrailingSlashesLogsEachCut) {
    LogCapture capture;
    Unicode text("https://a.example///");
    EXPECT_EQ(Config::RemoveTrailingSlashes(text), 0);
    EXPECT_EQ(text.GetUtf8(true), "https://a.example");
    EXPECT_EQ(capture.Count("Removing trailing / from ("), 3u);
    EXPECT_TRUE(capture.Contains("Removing trailing / from (https://a.example/)"));
    Unicode slashes("//");
    (void)Config::RemoveTrailingSlashes(slashes);
    EXPECT_TRUE(slashes.IsEmpty());
}

}  // namespace
}  // namespace gardelin
