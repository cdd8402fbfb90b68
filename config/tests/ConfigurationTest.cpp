// Configuration: the parse, the policy file, the diagnostic merge, the artifact manifest
// settings and the section copies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/Artifacts.h"
#include "config/Configuration.h"
#include "config/SectionConfigs.h"
#include "config/tests/ConfigTestSupport.h"
#include "datamodel/DocumentContext.h"
#include "foundation/Hash.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

using testing::FindAction;
using testing::LoadPolicy;
using testing::LogCapture;
using testing::RecordedAction;

constexpr char kPolicy[] = R"(revision: 7
pellory:
  agent:
    id: agent-42
  host:
    id: host-7
inputs:
  - id: policy-1
    name: Servers
    revision: 3
    artifact_manifest:
      manifest_version: "1.0.1"
      artifacts: {}
    policy:
      windows:
        malware:
          mode: detect
        advanced:
          agent:
            connection_delay: 15
          artifacts:
            global:
              interval: 600
)";

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override { DocumentContext::ResetForTesting(); }
    void TearDown() override {
        Artifacts::SetForTesting(ArtifactKind::Global, Unicode(), {});
        Artifacts::SetGlobalUpToDateForTesting(false);
        DocumentContext::ResetForTesting();
    }

    // Parses the policy text; returns the parse result.
    static Status ParseText(Configuration& configuration, const std::string& yaml) {
        Map document;
        LoadPolicy(yaml, &document);
        return configuration.Parse(document);
    }

    static std::string Without(const std::string& text, const std::string& line) {
        std::string out = text;
        const size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) out.erase(at, line.size());
        return out;
    }

    testing::PrivateRoot root_;
};

TEST_F(ConfigurationTest, AFreshConfigurationHasItsDefaults) {
    Configuration configuration;
    EXPECT_FALSE(configuration.IsParsed());
    EXPECT_EQ(configuration.GetConnectionDelay(), 0u);
    EXPECT_EQ(configuration.GetManifestInterval(), 3600u);
    for (int32_t kind : {1, 2}) {
        ArtifactManifestConfig config;
        ASSERT_EQ(configuration.GetArtifactManifestConfig(kind, &config), 0);
        EXPECT_EQ(config.kind, kind);
        EXPECT_TRUE(config.tls.verifyPeer);
        EXPECT_TRUE(config.tls.verifyHostname);
        EXPECT_EQ(config.interval, 3600u);
    }
    ArtifactManifestConfig config;
    EXPECT_EQ(configuration.GetArtifactManifestConfig(3, &config), Status::NotFound);
    EXPECT_EQ(configuration.SetArtifactManifestConfig(0, config), Status::NotFound);
}

TEST_F(ConfigurationTest, AValidPolicyParses) {
    Configuration configuration;
    LogCapture capture;
    EXPECT_EQ(ParseText(configuration, kPolicy), 0);
    EXPECT_TRUE(configuration.IsParsed());
    EXPECT_EQ(configuration.GetPolicyName().GetUtf8(true), "Servers");
    EXPECT_EQ(configuration.GetPolicyId().GetUtf8(true), "policy-1");
    EXPECT_EQ(configuration.GetPolicyVersion().GetUtf8(true), "3");
    EXPECT_EQ(configuration.GetConfigVersion().GetUtf8(true), "7");
    EXPECT_EQ(configuration.GetConnectionDelay(), 15u);
    EXPECT_EQ(configuration.GetManifestInterval(), 600u);

    const RecordedAction action = FindAction(configuration.GetPolicyResponse(), "load_config");
    EXPECT_EQ(action.status, "success");
    EXPECT_EQ(action.message, "Successfully parsed configuration");

    EXPECT_EQ(DocumentContext::GetCorvaneAgentId(), "agent-42");
    std::string ownId;
    ASSERT_EQ(Hash::Md5Hex("Gardelinagent-42", &ownId), 0);
    EXPECT_EQ(DocumentContext::GetAgentId(), ownId);
    EXPECT_EQ(DocumentContext::GetHostId(), "host-7");

    const Buffer& manifest = configuration.GetUserArtifactManifest();
    EXPECT_NE(std::string(manifest.View()).find("\"manifest_version\":\"1.0.1\""), std::string::npos);
    EXPECT_TRUE(capture.Contains("    User Artifacts Set:      true"));
    EXPECT_TRUE(capture.Contains("    Name:                    Servers"));

    // The document handed out is a copy.
    SharedHandle<Map> copy = configuration.GetDocument();
    ASSERT_TRUE(copy);
    (void)copy->SetString("revision", "changed");
    std::string revision;
    EXPECT_EQ(configuration.GetDocument()->GetString("revision", &revision), 0);
    EXPECT_EQ(revision, "7");
}

// A misspelt key or a value of the wrong type must not read as "not found" (the defaults
// would apply and protection be silently off). A wrong type fails the read action of its
// section (the parse, outside the sections) with its path, the expected type and the value;
// keys nobody reads are named in one warning.
TEST_F(ConfigurationTest, WrongTypesAndUnknownKeysAreNamed) {
    struct Case {
        const char* what;
        const char* from;  // replaced in the policy
        const char* to;
        const char* action;  // failed with the message, or null
        const char* message;
        const char* unknown;  // named in the warning, or null
    };
    const Case cases[] = {
        {"a misspelt section", "        malware:\n          mode: detect\n",
         "        malwre:\n          mode: detect\n", nullptr, nullptr, "inputs[0].policy.windows.malwre.mode"},
        {"a word for a boolean", "        malware:\n", "        events:\n          process: maybe\n        malware:\n",
         "read_events_config",
         "Invalid value for inputs[0].policy.windows.events.process: expected boolean, found \"maybe\"", nullptr},
        {"a text for a number", "            connection_delay: 15\n", "            connection_delay: soon\n",
         "load_config",
         "Invalid value for inputs[0].policy.windows.advanced.agent.connection_delay: expected unsigned integer, "
         "found \"soon\"",
         nullptr},
        {"a text where a section belongs", "        malware:\n", "        events: all\n        malware:\n",
         "read_events_config", "Invalid value for inputs[0].policy.windows.events: expected map, found \"all\"",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string policy = kPolicy;
        const size_t at = policy.find(c.from);
        ASSERT_NE(at, std::string::npos);
        policy.replace(at, std::string(c.from).size(), c.to);
        Configuration configuration;
        LogCapture capture;
        (void)ParseText(configuration, policy);
        if (c.action != nullptr) {
            const RecordedAction action = FindAction(configuration.GetPolicyResponse(), c.action);
            EXPECT_EQ(action.status, "failure");
            EXPECT_EQ(action.message, c.message);
            EXPECT_TRUE(capture.Contains(c.message));
        }
        EXPECT_EQ(capture.Count("Unknown policy keys"), c.unknown != nullptr ? 1u : 0u);
        if (c.unknown != nullptr) {
            EXPECT_TRUE(capture.Contains(std::string("Unknown policy keys, not read by any setting: ") + c.unknown));
        }
    }
}

TEST_F(ConfigurationTest, TheExamplePolicyHasNoUnknownKeysOrWrongTypes) {
    const std::string policy = testing::ReadFile(GARDELIN_EXAMPLE_POLICY);
    ASSERT_FALSE(policy.empty()) << GARDELIN_EXAMPLE_POLICY;
    Configuration configuration;
    LogCapture capture;
    EXPECT_EQ(ParseText(configuration, policy), 0);
    EXPECT_FALSE(capture.Contains("Unknown policy keys"));
    EXPECT_FALSE(capture.Contains("Invalid value for"));
}

TEST_F(ConfigurationTest, MissingIdentityKeysTakeTheirDefaults) {
    struct Case {
        const char* line;  // removed from the policy
        const char* message;
        const char* policyName;
        const char* policyId;
        const char* configVersion;
        const char* policyVersion;
        const char* agentId;
        const char* hostId;
    };
    const Case cases[] = {
        {"    name: Servers\n", "No policy name found", "", "policy-1", "7", "3", "agent-42", "host-7"},
        {"  - id: policy-1\n", "No policy id found", "Servers", "11111111-1111-1111-1111-111111111111", "7",
         "3", "agent-42", "host-7"},
        {"revision: 7\n", "No config version found", "Servers", "policy-1", "unknown", "3", "agent-42",
         "host-7"},
        {"    revision: 3\n", "No policy version found", "Servers", "policy-1", "7", "unknown", "agent-42",
         "host-7"},
        {"    id: agent-42\n", "No agent id found", "Servers", "policy-1", "7", "3",
         "11111111-1111-1111-1111-111111111111", "host-7"},
        {"    id: host-7\n", "No host id found", "Servers", "policy-1", "7", "3", "agent-42",
         "00000000-0000-0000-0000-000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string yaml = Without(kPolicy, c.line);
        // The list item keeps its shape when its first key goes.
        if (std::string(c.line) == "  - id: policy-1\n") {
            yaml.replace(yaml.find("    name: Servers"), 4, "  - ");
        }
        DocumentContext::ResetForTesting();
        Configuration configuration;
        EXPECT_EQ(ParseText(configuration, yaml), Status::InvalidConfiguration);
        EXPECT_TRUE(configuration.IsParsed());
        const RecordedAction action = FindAction(configuration.GetPolicyResponse(), "load_config");
        EXPECT_EQ(action.status, "failure");
        EXPECT_EQ(action.message, c.message);
        EXPECT_EQ(configuration.GetPolicyName().GetUtf8(true), c.policyName);
        EXPECT_EQ(configuration.GetPolicyId().GetUtf8(true), c.policyId);
        EXPECT_EQ(configuration.GetConfigVersion().GetUtf8(true), c.configVersion);
        EXPECT_EQ(configuration.GetPolicyVersion().GetUtf8(true), c.policyVersion);
        EXPECT_EQ(DocumentContext::GetCorvaneAgentId(), c.agentId);
        EXPECT_EQ(DocumentContext::GetHostId(), c.hostId);
    }
}

TEST_F(ConfigurationTest, ConnectionDelayDefaultsToAMinute) {
    Configuration configuration;
    (void)ParseText(configuration, Without(kPolicy, "          agent:\n            connection_delay: 15\n"));
    EXPECT_EQ(configuration.GetConnectionDelay(), 60u);
}

TEST_F(ConfigurationTest, StrictModeWarningsSurviveTheParse) {
    // "advanced" in capitals: every missing logged key warns, and the success at the end of
    // the parse does not lower it.
    Configuration configuration;
    const std::string yaml = Without(kPolicy, "          agent:\n            connection_delay: 15\n");
    std::string strict = yaml;
    strict.replace(strict.find("    policy:\n"), 12, "    policy:\n      strict: ADVANCED\n");
    EXPECT_EQ(ParseText(configuration, strict), 0);
    EXPECT_EQ(FindAction(configuration.GetPolicyResponse(), "load_config").status, "warning");

    // Without strict mode the same policy parses clean.
    Configuration lenient;
    EXPECT_EQ(ParseText(lenient, yaml), 0);
    EXPECT_EQ(FindAction(lenient.GetPolicyResponse(), "load_config").status, "success");
}

TEST_F(ConfigurationTest, APolicyWithoutUserArtifactsCostsStrictModeNothingForThem) {
    Configuration configuration;
    std::string yaml = Without(kPolicy,
                               "    artifact_manifest:\n      manifest_version: \"1.0.1\"\n"
                               "      artifacts: {}\n");
    yaml.replace(yaml.find("    policy:\n"), 12, "    policy:\n      strict: normal\n");
    LogCapture capture;
    (void)ParseText(configuration, yaml);
    EXPECT_EQ(configuration.GetUserArtifactManifest().Size(), 0u);
    EXPECT_FALSE(capture.Contains("field (inputs[0].artifact_manifest) not found"));
    EXPECT_TRUE(capture.Contains("    User Artifacts Set:      false"));
}

TEST_F(ConfigurationTest, ReadFileRecordsWhyAFileCannotBeUsed) {
    const std::string missing = root_.Path() + "/absent.yaml";
    {
        Configuration configuration;
        LogCapture capture;
        EXPECT_EQ(configuration.ReadFile(Unicode(missing)), Status::InvalidFile);
        EXPECT_FALSE(configuration.IsParsed());
        const RecordedAction action = FindAction(configuration.GetPolicyResponse(), "load_config");
        EXPECT_EQ(action.status, "failure");
        EXPECT_EQ(action.message, "Configuration file does not exist: " + missing);
        EXPECT_TRUE(capture.Contains("Configuration file does not exist: " + missing));
    }
    {
        // A directory exists but cannot be read as a file.
        Configuration configuration;
        EXPECT_EQ(configuration.ReadFile(Unicode(root_.Path())), Status::InvalidType);
        EXPECT_FALSE(configuration.IsParsed());
        EXPECT_EQ(FindAction(configuration.GetPolicyResponse(), "load_config").message,
                  "Unable to read configuration file: " + root_.Path());
    }
    {
        const std::string notYaml = root_.Path() + "/broken.yaml";
        ASSERT_TRUE(testing::WriteTextFile(notYaml, "inputs: [unclosed\n  - : :\n"));
        Configuration configuration;
        const Status status = configuration.ReadFile(Unicode(notYaml));
        EXPECT_NE(status, 0);
        EXPECT_FALSE(configuration.IsParsed());
        const RecordedAction action = FindAction(configuration.GetPolicyResponse(), "load_config");
        EXPECT_EQ(action.status, "failure");
        EXPECT_EQ(action.message, "Configuration is not valid YAML");
    }
    {
        const std::string good = root_.Path() + "/policy.yaml";
        ASSERT_TRUE(testing::WriteTextFile(good, kPolicy));
        Configuration configuration;
        EXPECT_EQ(configuration.ReadFile(Unicode(good)), 0);
        EXPECT_TRUE(configuration.IsParsed());
        EXPECT_EQ(configuration.GetPolicyId().GetUtf8(true), "policy-1");
    }
}

TEST_F(ConfigurationTest, DiagnosticSettingsComeOnlyFromTheArtifact) {
    const std::string withOwnDiagnostic =
        std::string(kPolicy) + "diagnostic:\n  windows:\n    mark: policy\n";
    struct Case {
        const char* name;
        bool enabled;
        bool upToDate;
        bool artifact;
        const char* artifactText;
        const char* expected;  // "diagnostic.windows.mark", null when absent
        const char* logged;
        // Left out only for want of a check that finds the set up to date (which then
        // applies the policy again).
        bool awaitsCheck = false;
    };
    const Case cases[] = {
        {"disabled", false, true, true, nullptr, nullptr, "Diagnotics is disabled"},
        {"stale", true, false, true, nullptr, nullptr, "No recent check for global artifacts, disabling diagnostics",
         true},
        {"stale, none in the set", true, false, false, nullptr, nullptr,
         "No recent check for global artifacts, disabling diagnostics"},
        {"stale and disabled", false, false, true, nullptr, nullptr, "Diagnotics is disabled"},
        {"missing", true, true, false, nullptr, nullptr,
         "Diagnotic configuration artifact is not available, it will be disabled"},
        {"not yaml", true, true, true, "- [unclosed", nullptr,
         "Unable to read diagnostic configuration, it will be disabled"},
        {"merged", true, true, true, nullptr, "artifact", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactContents set;
        if (c.artifact) {
            set[Unicode(Configuration::kDiagnosticArtifact)] =
                c.artifactText ? Buffer(std::string_view(c.artifactText))
                               : Buffer(std::string_view("windows:\n  mark: artifact\n"));
        }
        Artifacts::SetForTesting(ArtifactKind::Global, Unicode("1.0.0"), set);
        Artifacts::SetGlobalUpToDateForTesting(c.upToDate);

        std::string yaml = withOwnDiagnostic;
        if (!c.enabled) {
            yaml.replace(yaml.find("        advanced:\n"), 18,
                         "        advanced:\n          diagnostic:\n            enabled: false\n");
        }
        Map document;
        LoadPolicy(yaml, &document);
        Map response;
        LogCapture capture;
        EXPECT_EQ(Configuration::MergeDiagnosticConfig(document, response), c.awaitsCheck);
        std::string mark;
        const Status found = Map::GetStringByPath(document, "diagnostic.windows.mark", &mark);
        if (c.expected == nullptr) {
            EXPECT_NE(found, 0) << mark;
        } else {
            EXPECT_EQ(mark, c.expected);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.Contains(c.logged));
        }
        EXPECT_FALSE(FindAction(response, "load_config").found);
    }
}

TEST_F(ConfigurationTest, GlobalManifestSettings) {
    Configuration configuration;
    (void)ParseText(configuration, kPolicy);
    ArtifactManifestConfig global;
    ASSERT_EQ(configuration.GetArtifactManifestConfig(1, &global), 0);
    ASSERT_EQ(global.baseUrls.size(), 1u);
    EXPECT_EQ(global.baseUrls[0].GetUtf8(true), Configuration::kDefaultGlobalArtifactOrigin);
    EXPECT_EQ(
        global.manifestRelativeUrl.GetUtf8(true),
        std::string("/downloads/gardelin/manifest/artifacts-") + Configuration::AgentVersion() + ".zip");
    EXPECT_EQ(global.interval, 600u);
    EXPECT_TRUE(global.tls.verifyPeer);
    EXPECT_TRUE(global.tls.verifyHostname);
    EXPECT_TRUE(global.apiKey.IsEmpty());

    const auto& certs = testing::TestCertificates::Shared();
    const std::string caFile = root_.Path() + "/mirror-ca.pem";
    ASSERT_TRUE(testing::WriteTextFile(caFile, certs.ca.certificatePem));
    std::string yaml = kPolicy;
    yaml.replace(yaml.find("              interval: 600\n"), 29,
                 "              interval: 0\n"
                 "              base_url: \"https://mirror.example.org//\"\n"
                 "              manifest_relative_url: /m/a.zip\n"
                 "              public_key: KEY\n"
                 "              ca_cert: " +
                     caFile + "\n");
    Configuration mirrored;
    (void)ParseText(mirrored, yaml);
    ASSERT_EQ(mirrored.GetArtifactManifestConfig(1, &global), 0);
    EXPECT_EQ(global.baseUrls[0].GetUtf8(true), "https://mirror.example.org");
    EXPECT_EQ(global.manifestRelativeUrl.GetUtf8(true), "/m/a.zip");
    EXPECT_EQ(global.publicKey, "KEY");
    EXPECT_EQ(global.interval, 0u);
    EXPECT_EQ(mirrored.GetManifestInterval(), 0u);
    EXPECT_EQ(global.tls.certificateAuthorities, certs.ca.certificatePem);
}

// The policy with `api` (indented as a member of "pellory") added.
std::string UserPolicy(const std::string& api) {
    std::string yaml = kPolicy;
    yaml.insert(yaml.find("pellory:\n") + 9, api);
    return yaml;
}

TEST_F(ConfigurationTest, UserManifestSettings) {
    struct Case {
        const char* name;
        const char* api;
        std::vector<std::string> urls;
        bool hostname;
        bool apiKey;
    };
    const Case cases[] = {
        {"hosts",
         "  api:\n    moravel:\n      protocol: https\n      path: /api/\n"
         "      hosts: [a.example, \"https://b.example/\"]\n      host: ignored.example\n",
         {"https://a.example/api", "https://b.example/api"},
         true,
         false},
        {"single host",
         "  api:\n    moravel:\n      path: v1\n      host: c.example\n",
         {"https://c.example/v1"},
         true,
         false},
        {"certificate mode",
         "  api:\n    moravel:\n      host: c.example\n"
         "      ssl:\n        verification_mode: certificate\n",
         {"https://c.example"},
         false,
         false},
        {"http without key",
         "  api:\n    moravel:\n      protocol: http\n      hosts: [d.example]\n",
         {"http://d.example"},
         true,
         false},
        {"http with key",
         "  api:\n    access_api_key: k3y\n    moravel:\n      protocol: http\n"
         "      hosts: [d.example, \"https://e.example\", \"HTTP://f.example\"]\n",
         {"https://e.example"},
         true,
         true},
        {"nothing", "", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configuration configuration;
        LogCapture capture;
        (void)ParseText(configuration, UserPolicy(c.api));
        ArtifactManifestConfig user;
        ASSERT_EQ(configuration.GetArtifactManifestConfig(2, &user), 0);
        std::vector<std::string> urls;
        for (const Unicode& url : user.baseUrls) urls.push_back(url.GetUtf8(true));
        EXPECT_EQ(urls, c.urls);
        EXPECT_TRUE(user.tls.verifyPeer);
        EXPECT_EQ(user.tls.verifyHostname, c.hostname);
        EXPECT_EQ(user.apiKey.IsEmpty(), !c.apiKey);
        EXPECT_EQ(capture.Contains("the API key is only sent over https"), c.apiKey);
        EXPECT_FALSE(capture.Contains("k3y"));
        EXPECT_TRUE(
            capture.Contains(std::string("    API Key Set:             ") + (c.apiKey ? "true" : "false")));
    }
}

TEST_F(ConfigurationTest, ManifestSettingsOfAnotherKindKeepTheirResetValues) {
    Map document;
    LoadPolicy(kPolicy, &document);
    Map response;
    ArtifactManifestConfig config(0);
    config.interval = 5;
    config.baseUrls.emplace_back("https://old.example");
    EXPECT_EQ(Configuration::ReadArtifactManifestConfig(&config, document, response),
              Status::UnexpectedFailure);
    EXPECT_TRUE(config.baseUrls.empty());
    EXPECT_EQ(config.interval, 3600u);
}

TEST_F(ConfigurationTest, AdvanceBaseUrlCycles) {
    Configuration configuration;
    (void)ParseText(configuration,
              UserPolicy("  api:\n    moravel:\n      hosts: [a.example, b.example, c.example]\n"));
    std::vector<uint32_t> seen;
    for (int i = 0; i < 4; ++i) {
        ArtifactManifestConfig user;
        ASSERT_EQ(configuration.GetArtifactManifestConfig(2, &user), 0);
        seen.push_back(user.baseUrlIndex);
        configuration.AdvanceBaseUrl(2);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 0}));

    // No base URL: the index stays 0. An unknown kind changes nothing.
    ArtifactManifestConfig empty(0);
    ASSERT_EQ(configuration.SetArtifactManifestConfig(1, empty), 0);
    configuration.AdvanceBaseUrl(1);
    LogCapture capture;
    configuration.AdvanceBaseUrl(9);
    EXPECT_TRUE(capture.Contains("Function returned error status (Not found)"));
    ArtifactManifestConfig global;
    ASSERT_EQ(configuration.GetArtifactManifestConfig(1, &global), 0);
    EXPECT_EQ(global.baseUrlIndex, 0u);
    // Stored settings keep the kind of their entry.
    EXPECT_EQ(global.kind, 1);
}

TEST_F(ConfigurationTest, ReadersAndManifestChangesRunTogether) {
    Configuration configuration;
    (void)ParseText(configuration, UserPolicy("  api:\n    moravel:\n      hosts: [a.example, b.example]\n"));
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const uint32_t interval = configuration.GetManifestInterval();
                if (interval != 600u && interval != 900u) ++badReads;
                ArtifactManifestConfig user;
                if (configuration.GetArtifactManifestConfig(2, &user) != 0 || user.baseUrlIndex > 1)
                    ++badReads;
                SharedHandle<ConfigSection> section;
                if (configuration.CloneSection("events", &section) != 0) ++badReads;
                // Give the writer a chance: the lock prefers readers.
                std::this_thread::yield();
            }
        });
    }
    ArtifactManifestConfig global;
    ASSERT_EQ(configuration.GetArtifactManifestConfig(1, &global), 0);
    for (int i = 0; i < 300; ++i) {
        global.interval = i % 2 == 0 ? 900u : 600u;
        (void)configuration.SetArtifactManifestConfig(1, global);
        configuration.AdvanceBaseUrl(2);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(badReads.load(), 0);
}

TEST_F(ConfigurationTest, CloneSectionCopiesEachSection) {
    Configuration configuration;
    (void)ParseText(configuration, kPolicy);
    SharedHandle<ConfigSection> section;
    EXPECT_EQ(configuration.CloneSection("", &section), Status::InvalidParameter);
    EXPECT_EQ(configuration.CloneSection("firewall", &section), Status::NotFound);
    EXPECT_FALSE(section);

    const char* names[] = {"logging",    "brindlebaseComms", "kernel", "fileScore", "endUserNotification",
                           "ransomware", "osintegration",    "events", "qa"};
    for (const char* name : names) {
        SharedHandle<ConfigSection> copy;
        ASSERT_EQ(configuration.CloneSection(name, &copy), 0) << name;
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->Name(), name);
        SharedHandle<ConfigSection> second;
        ASSERT_EQ(configuration.CloneSection(name, &second), 0);
        EXPECT_NE(copy.Get(), second.Get()) << name;
    }
    // A copy is a copy: changing it leaves the stored settings alone.
    SharedHandle<ConfigSection> kernel;
    ASSERT_EQ(configuration.CloneSection("kernel", &kernel), 0);
    const bool connect = kernel.Cast<KernelConfig>()->connect;
    kernel.Cast<KernelConfig>()->connect = !connect;
    SharedHandle<ConfigSection> again;
    ASSERT_EQ(configuration.CloneSection("kernel", &again), 0);
    EXPECT_EQ(again.Cast<KernelConfig>()->connect, connect);
}

}  // namespace
}  // namespace gardelin
