// Tests of the nine section readers: the settings each derives from a policy, the actions
// they record in the policy response, the data streams handed to the document context and
// their summary lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/Artifacts.h"
#include "config/SectionConfigs.h"
#include "config/tests/ConfigTestSupport.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using testing::LogCapture;

const char* const kModelIdentifiers[] = {"gardelinpe-v4-model", "gardelinpe-v4-exceptionlist",
                                         "gardelinpe-v4-blocklist"};

// Indents every line of text by `spaces`.
std::string Indent(const std::string& text, int spaces) {
    std::istringstream in(text);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        if (!line.empty()) out += std::string(spaces, ' ') + line;
        out += "\n";
    }
    return out;
}

using Action = testing::RecordedAction;

class SectionConfigsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        DocumentContext::ResetForTesting();
        SetModelArtifacts(kModelIdentifiers, 3);
    }
    void TearDown() override {
        Artifacts::SetForTesting(ArtifactKind::Global, Unicode(), {});
        DocumentContext::ResetForTesting();
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    static void SetModelArtifacts(const char* const* identifiers, size_t count) {
        ArtifactContents contents;
        for (size_t i = 0; i < count; ++i) contents[Unicode(identifiers[i])] = Buffer("content");
        Artifacts::SetForTesting(ArtifactKind::Global, Unicode("1.0.0"), std::move(contents));
    }

    // A policy document: `windows` below "inputs[0].policy.windows", `root` at the root.
    static Map Policy(const std::string& windows, const std::string& root = "") {
        std::string yaml = root + "inputs:\n  - id: policy-1\n    policy:\n      windows:\n";
        yaml += windows.empty() ? Indent("{}", 8) : Indent(windows, 8);
        Map document;
        EXPECT_EQ(YamlLib::LoadBuffer(Buffer(yaml), document), 0) << yaml;
        return document;
    }

    static Action ActionOf(const Map& response, const std::string& name) {
        return testing::FindAction(response, name);
    }

    static size_t ActionCount(const Map& response) {
        size_t count = 0;
        (void)response.GetVectorSize("actions", &count);
        return count;
    }

    testing::TempDir temp_{"section-configs"};
    std::string root_;
};

TEST_F(SectionConfigsTest, NamesAreTheSectionNames) {
    EXPECT_EQ(LoggingConfig().Name(), "logging");
    EXPECT_EQ(BrindlebaseCommsConfig().Name(), "brindlebaseComms");
    EXPECT_EQ(KernelConfig().Name(), "kernel");
    EXPECT_EQ(FileScoreConfig().Name(), "fileScore");
    EXPECT_EQ(EndUserNotificationConfig().Name(), "endUserNotification");
    EXPECT_EQ(RansomwareConfig().Name(), "ransomware");
    EXPECT_EQ(OsIntegrationConfig().Name(), "osintegration");
    EXPECT_EQ(EventsConfig().Name(), "events");
    EXPECT_EQ(QaConfig().Name(), "qa");
}

// ---- Malware mode: kernel, events and file scoring ------------------------------------

struct ProtectionCase {
    const char* name;
    std::string windows;
    // Kernel switches.
    bool process, fileWrite, network, fileOpen, syncImageLoad, asyncImageLoad, registry;
    // Events: process and file capture; every send flag is expected off.
    bool processCapture, fileCapture;
    // File scoring.
    bool detect, prevent;
    const char* malwareStatus;
    const char* malwareMessage;
};

const std::string kAllEventsOff =
    "events:\n  file: false\n  network: false\n  process: false\n  dll_and_driver_load: false\n"
    "  dns: false\n  registry: false\n  security: false\n";

TEST_F(SectionConfigsTest, MalwareModeDrivesKernelEventsAndFileScore) {
    const ProtectionCase cases[] = {
        {"prevent", kAllEventsOff + "malware:\n  mode: prevent\n", true, true, false, false, true, false,
         false, true, false, true, true, "success", "Successfully read malware prevent configuration"},
        {"advanced process off",
         kAllEventsOff + "malware:\n  mode: prevent\nadvanced:\n  kernel:\n    process: false\n", false, true,
         false, false, true, false, false, true, false, true, true, "success",
         "Successfully read malware prevent configuration"},
        // Kernel and events ignore case; file scoring compares exactly.
        {"capital Prevent", kAllEventsOff + "malware:\n  mode: Prevent\n", true, true, false, false, true,
         false, false, true, false, false, false, "failure", "Unknown malware configuration mode: Prevent"},
        {"detect", "malware:\n  mode: detect\n", true, true, false, false, true, false, false, true, false,
         true, false, "success", "Successfully read malware detect configuration"},
        {"off", "malware:\n  mode: \"off\"\n", false, false, false, false, false, false, false, false, false,
         false, false, "success", "Successfully read malware off configuration"},
        {"false", "malware:\n  mode: false\n", false, false, false, false, false, false, false, false, false,
         false, false, "success", "Successfully read malware off configuration"},
        // Advanced keys can only turn off what is on: network and file open stay off.
        {"advanced keys cannot turn on",
         "malware:\n  mode: \"off\"\nadvanced:\n  kernel:\n    network: true\n    fileopen: true\n"
         "    registry: true\n",
         false, false, false, false, false, false, false, false, false, false, false, "success",
         "Successfully read malware off configuration"},
        {"events keys",
         "malware:\n  mode: \"off\"\nevents:\n  network: true\n  registry: true\n  dll_and_driver_load: "
         "true\n"
         "advanced:\n  kernel:\n    registry: false\n",
         false, false, true, false, false, true, false, false, false, false, false, "success",
         "Successfully read malware off configuration"},
    };
    for (const ProtectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Map document = Policy(c.windows);
        Map response;
        KernelConfig kernel;
        EventsConfig events;
        FileScoreConfig fileScore;
        EXPECT_EQ(kernel.Read(document, response), 0);
        EXPECT_EQ(events.Read(document, response), 0);
        EXPECT_EQ(fileScore.Read(document, response), 0);

        EXPECT_EQ(kernel.process, c.process);
        EXPECT_EQ(kernel.fileWrite, c.fileWrite);
        EXPECT_EQ(kernel.network, c.network);
        EXPECT_EQ(kernel.fileOpen, c.fileOpen);
        EXPECT_EQ(kernel.syncImageLoad, c.syncImageLoad);
        EXPECT_EQ(kernel.asyncImageLoad, c.asyncImageLoad);
        EXPECT_EQ(kernel.registry, c.registry);
        EXPECT_TRUE(kernel.connect);
        EXPECT_FALSE(kernel.harden);

        EXPECT_EQ(events.processCapture, c.processCapture);
        EXPECT_EQ(events.fileCapture, c.fileCapture);
        EXPECT_FALSE(events.processSend);
        EXPECT_FALSE(events.fileSend);
        EXPECT_EQ(events.networkSend, events.networkCapture);
        EXPECT_EQ(events.networkCapture, c.network);

        EXPECT_EQ(fileScore.detect, c.detect);
        EXPECT_EQ(fileScore.prevent, c.prevent);
        const Action malware = ActionOf(response, "read_malware_config");
        EXPECT_EQ(malware.status, c.malwareStatus);
        EXPECT_EQ(malware.message, c.malwareMessage);
        EXPECT_EQ(ActionOf(response, "read_kernel_config").message, "Succesfully read kernel configuration");
        EXPECT_EQ(ActionOf(response, "read_events_config").status, "success");
    }
}

TEST_F(SectionConfigsTest, KernelAndEventsReadTheirOwnKeys) {
    const Map document = Policy(
        "events:\n  process: true\n  file: true\n  dns: true\n  security: true\n"
        "advanced:\n  kernel:\n    connect: false\n    harden: true\n    filewrite: false\n"
        "    trustedapps:\n      - /usr/bin/a\n      - /usr/bin/b\n");
    Map response;
    KernelConfig kernel;
    EventsConfig events;
    LogCapture capture;
    (void)kernel.Read(document, response);
    (void)events.Read(document, response);
    EXPECT_TRUE(kernel.process);
    EXPECT_FALSE(kernel.fileWrite);
    EXPECT_FALSE(kernel.connect);
    EXPECT_TRUE(kernel.harden);
    EXPECT_EQ(kernel.trustedApps, (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
    // The end of the list is normal: its element 2 is not a missing-key notice.
    EXPECT_FALSE(
        capture.Contains("field (inputs[0].policy.windows.advanced.kernel.trustedapps[2]) not found"));
    EXPECT_TRUE(events.processSend && events.fileSend && events.dnsCapture && events.dnsSend &&
                events.securityCapture && events.securitySend);
    EXPECT_FALSE(events.registryCapture || events.imageLoadCapture);
    EXPECT_TRUE(capture.Contains("    Process: yes"));
    EXPECT_TRUE(capture.Contains("    File Write: no"));
    EXPECT_TRUE(capture.Contains("    DNS (capture): yes"));
    EXPECT_TRUE(capture.Contains("    Image Load (send): no"));
}

// ---- Ransomware diagnostic ----------------------------------------------------------------

TEST_F(SectionConfigsTest, RansomwareDiagnosticModeFromTheDiagnosticKey) {
    struct Case {
        const char* root;
        const char* mode;
        bool mbr;
        const char* message;
        bool kernelOn;  // kernel process and file write (detect/prevent, any case)
        bool eventsOn;  // events process and file capture (detect, any case)
    } cases[] = {
        {"diagnostic:\n  windows:\n    ransomware:\n      mode: detect\n", "detect", true,
         "Successfully read ransomware diagnostic detect configuration, mbr is enabled", true, true},
        {"diagnostic:\n  windows:\n    ransomware:\n      mode: detect\n      mbr: false\n", "detect", false,
         "Successfully read ransomware diagnostic detect configuration, mbr is disabled", true, true},
        {"diagnostic:\n  windows:\n    ransomware:\n      mode: Detect\n", "off", false,
         "Successfully read ransomware diagnostic off configuration", true, true},
        {"diagnostic:\n  windows:\n    ransomware:\n      mode: prevent\n", "off", false,
         "Successfully read ransomware diagnostic off configuration", true, false},
        {"", "off", false, "Successfully read ransomware diagnostic off configuration", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        const Map document = Policy("", c.root);
        Map response;
        RansomwareConfig ransomware;
        KernelConfig kernel;
        EventsConfig events;
        (void)ransomware.Read(document, response);
        (void)kernel.Read(document, response);
        (void)events.Read(document, response);
        EXPECT_EQ(ransomware.mode, c.mode);
        EXPECT_EQ(ransomware.mbrProtection, c.mbr);
        EXPECT_FALSE(ransomware.canaryDetection);
        const Action action = ActionOf(response, "read_diagnostic_ransomware_config");
        EXPECT_EQ(action.status, "success");
        EXPECT_EQ(action.message, c.message);
        EXPECT_EQ(kernel.process, c.kernelOn);
        EXPECT_EQ(kernel.fileWrite, c.kernelOn);
        EXPECT_FALSE(kernel.syncImageLoad);
        EXPECT_EQ(events.processCapture, c.eventsOn);
        EXPECT_EQ(events.fileCapture, c.eventsOn);
        EXPECT_FALSE(events.processSend || events.fileSend);
    }
}

// ---- Document store output ----------------------------------------------------------------

TEST_F(SectionConfigsTest, BrindlebaseDefaultsReachTheDocumentContext) {
    const Map document = Policy("");
    Map response;
    BrindlebaseCommsConfig config;
    LogCapture capture;
    EXPECT_EQ(config.Read(document, response), 0);

    EXPECT_TRUE(config.hosts.empty());
    EXPECT_EQ(config.protocol, "https");
    EXPECT_EQ(config.sendDelay, 120u);
    EXPECT_TRUE(config.tls.verifyPeer);
    EXPECT_TRUE(config.tls.verifyHostname);
    const struct {
        int32_t kind;
        const char* type;
        const char* dataset;
        const char* index;
    } expected[] = {
        {DocumentKind::Alert, "logs", "gardelin.alerts", "logs-gardelin.alerts-default"},
        {DocumentKind::DiagnosticAlert, ".logs", "gardelin.diagnostic.collection",
         ".logs-gardelin.diagnostic.collection-default"},
        {DocumentKind::PolicyResponse, "metrics", "gardelin.policy", "metrics-gardelin.policy-default"},
        {DocumentKind::RegistryEvents, "logs", "gardelin.events.registry",
         "logs-gardelin.events.registry-default"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        ASSERT_NE(config.DataStream(e.kind), nullptr);
        EXPECT_EQ(config.DataStream(e.kind)->indexName, e.index);
        EXPECT_EQ(config.DataStream(e.kind)->dataset, e.dataset);
        std::string type, dataset, nameSpace;
        DocumentContext::GetDataStream(e.kind, &type, &dataset, &nameSpace);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(dataset, e.dataset);
        EXPECT_EQ(nameSpace, "default");
    }
    EXPECT_EQ(config.DataStream(0), nullptr);
    EXPECT_EQ(config.DataStream(12), nullptr);
    // A fresh object already carries the default index names.
    EXPECT_EQ(BrindlebaseCommsConfig().DataStream(DocumentKind::Metrics)->indexName,
              "metrics-gardelin.metrics-default");

    const Action action = ActionOf(response, "read_brindlebase_config");
    EXPECT_EQ(action.status, "success");
    EXPECT_EQ(action.message, "Successfully read Brindlebase configuration");
    EXPECT_EQ(capture.Count("field (output.brindlebase.hosts[0]) not found in config"), 1u);
    EXPECT_FALSE(capture.Contains("output.brindlebase.hosts[1]"));
    // The summary keeps its columns, the diagnostic line its own shorter padding.
    EXPECT_TRUE(capture.Contains("     Protocol                 : https"));
    EXPECT_TRUE(capture.Contains("     Alerts Index             : logs-gardelin.alerts-default"));
    EXPECT_TRUE(capture.Contains("     Registry Events Index    : logs-gardelin.events.registry-default"));
    EXPECT_TRUE(capture.Contains("     Diagnostic Index     : .logs-gardelin.diagnostic.collection-default"));
    EXPECT_TRUE(capture.Contains("     Send Delay               : 120"));
}

TEST_F(SectionConfigsTest, BrindlebaseReadsHostsCredentialsAndStreams) {
    std::string hosts;
    for (int i = 0; i < 300; ++i) hosts += "      - host" + std::to_string(i) + ":9200\n";
    const Map document = Policy(
        "data_stream:\n  alerts:\n    dataset: custom.alerts\n  policy:\n    type: traces\n"
        "    namespace: team\nadvanced:\n  brindlebase:\n    delay: 30\n    tls:\n      verify_peer: false\n",
        "output:\n  brindlebase:\n    protocol: http\n    username: writer\n    password: s3cr3t-pw\n"
        "    api_key: k3y-value\n    hosts:\n" +
            hosts);
    Map response;
    BrindlebaseCommsConfig config;
    LogCapture capture;
    (void)config.Read(document, response);

    ASSERT_EQ(config.hosts.size(), 255u);
    EXPECT_EQ(config.hosts.front(), "host0:9200");
    EXPECT_EQ(config.hosts.back(), "host254:9200");
    EXPECT_EQ(config.protocol, "http");
    EXPECT_EQ(config.username, "writer");
    EXPECT_EQ(config.password, "s3cr3t-pw");
    EXPECT_EQ(config.apiKey, "k3y-value");
    EXPECT_EQ(config.sendDelay, 30u);
    EXPECT_FALSE(config.tls.verifyPeer);
    EXPECT_TRUE(config.tls.verifyHostname);
    EXPECT_EQ(config.DataStream(DocumentKind::Alert)->indexName, "logs-custom.alerts-default");
    EXPECT_EQ(config.DataStream(DocumentKind::PolicyResponse)->indexName, "traces-gardelin.policy-team");
    std::string type, nameSpace;
    DocumentContext::GetDataStream(DocumentKind::PolicyResponse, &type, nullptr, &nameSpace);
    EXPECT_EQ(type, "traces");
    EXPECT_EQ(nameSpace, "team");
    EXPECT_EQ(ActionOf(response, "read_brindlebase_config").status, "success");
    EXPECT_TRUE(capture.Contains("Advanced TLS peer verification override: 0"));
    EXPECT_TRUE(capture.Contains("    Host[254] : host254:9200"));
    // Credentials never reach the log.
    EXPECT_FALSE(capture.Contains("s3cr3t-pw"));
    EXPECT_FALSE(capture.Contains("k3y-value"));
}

TEST_F(SectionConfigsTest, BrindlebaseNamespaceOfTheInput) {
    std::string yaml =
        "inputs:\n  - id: policy-1\n    data_stream:\n      namespace: prod\n    policy:\n      windows: "
        "{}\n";
    Map document;
    ASSERT_EQ(YamlLib::LoadBuffer(Buffer(yaml), document), 0);
    Map response;
    BrindlebaseCommsConfig config;
    (void)config.Read(document, response);
    EXPECT_EQ(config.DataStream(DocumentKind::DiagnosticAlert)->indexName,
              ".logs-gardelin.diagnostic.collection-prod");
    std::string nameSpace;
    DocumentContext::GetDataStream(DocumentKind::Metadata, nullptr, nullptr, &nameSpace);
    EXPECT_EQ(nameSpace, "prod");
}

TEST_F(SectionConfigsTest, BrindlebaseInvalidSettingsFailTheReadAction) {
    struct Case {
        const char* output;
        const char* message;
        const char* protocol;
    } cases[] = {
        {"output:\n  brindlebase:\n    protocol: HTTPS\n", "Invalid protocol (HTTPS)", "HTTPS"},
        {"output:\n  brindlebase:\n    protocol: ftp\n", "Invalid protocol (ftp)", "ftp"},
        {"output:\n  brindlebase:\n    ssl:\n      verification_mode: strict\n",
         "Invalid TLS validation configuration", "https"},
        // Both: the protocol, checked later, gives the message.
        {"output:\n  brindlebase:\n    protocol: HTTP\n    ssl:\n      verification_mode: strict\n",
         "Invalid protocol (HTTP)", "HTTP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Map document = Policy("", c.output);
        Map response;
        BrindlebaseCommsConfig config;
        EXPECT_EQ(config.Read(document, response), 0);
        const Action action = ActionOf(response, "read_brindlebase_config");
        EXPECT_EQ(action.status, "failure");
        EXPECT_EQ(action.message, c.message);
        EXPECT_EQ(config.protocol, c.protocol);
        // Invalid TLS options keep full verification.
        EXPECT_TRUE(config.tls.verifyPeer);
        EXPECT_TRUE(config.tls.verifyHostname);
    }
}

TEST_F(SectionConfigsTest, MissingHostListCostsStrictModeOnlyItsFirstElement) {
    Map strict;
    ASSERT_EQ(YamlLib::LoadBuffer(Buffer("inputs:\n  - policy:\n      strict: ADVANCED\n      windows: {}\n"),
                                  strict),
              0);
    Map response;
    BrindlebaseCommsConfig config;
    LogCapture capture;
    (void)config.Read(strict, response);
    EXPECT_TRUE(config.hosts.empty());
    EXPECT_EQ(ActionOf(response, "load_config").status, "warning");
    EXPECT_TRUE(capture.Contains("Strict mode failure, missing output.brindlebase.hosts[0]"));
    EXPECT_FALSE(capture.Contains("output.brindlebase.hosts[1]"));
    // The section's own action is still a success: a missing key is not an invalid one.
    EXPECT_EQ(ActionOf(response, "read_brindlebase_config").status, "success");

    // Without strict mode the section's action is all that is recorded.
    Map plainResponse;
    BrindlebaseCommsConfig plain;
    (void)plain.Read(Policy(""), plainResponse);
    EXPECT_FALSE(ActionOf(plainResponse, "load_config").found);
    EXPECT_EQ(ActionCount(plainResponse), 1u);
}

// ---- Logging ----------------------------------------------------------------------------

TEST_F(SectionConfigsTest, LoggingLevelsAndTheirPrecedence) {
    struct Case {
        const char* agentLevel;    // "pellory.agent.logging.level", null when absent
        const char* advancedFile;  // W."advanced.logging.file", null when absent
        const char* expectedFile;  // null when "file" has no entry
    } cases[] = {
        {"info", "debug", "debug"},  {"info", "off", "info"},   {"info", "FALSE", "info"},
        {"info", nullptr, "info"},   {"Off", nullptr, nullptr}, {nullptr, "warning", "warning"},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agentLevel ? c.agentLevel : "-") + "/" +
                     (c.advancedFile ? c.advancedFile : "-"));
        std::string windows = "advanced:\n  logging:\n    stdout: error\n";
        if (c.advancedFile != nullptr) windows += std::string("    file: \"") + c.advancedFile + "\"\n";
        std::string root;
        if (c.agentLevel != nullptr) {
            root = std::string("pellory:\n  agent:\n    logging:\n      level: \"") + c.agentLevel + "\"\n";
        }
        const Map document = Policy(windows, root);
        Map response;
        LoggingConfig config;
        config.levels[Unicode("stderr")] = Unicode("stale");
        LogCapture capture;
        EXPECT_EQ(config.Read(document, response), 0);

        // The map is rebuilt from the policy on every read.
        EXPECT_EQ(config.levels.count(Unicode("stderr")), 0u);
        ASSERT_EQ(config.levels.count(Unicode("stdout")), 1u);
        EXPECT_EQ(config.levels[Unicode("stdout")].GetUtf8(false), "error");
        const auto file = config.levels.find(Unicode("file"));
        if (c.expectedFile == nullptr) {
            EXPECT_EQ(file, config.levels.end());
        } else {
            ASSERT_NE(file, config.levels.end());
            EXPECT_EQ(file->second.GetUtf8(false), c.expectedFile);
            EXPECT_TRUE(capture.Contains(std::string("    file: ") + c.expectedFile));
        }
        EXPECT_TRUE(capture.Contains("Read Logging config:"));
        EXPECT_TRUE(capture.Contains("    stdout: error"));
        const Action action = ActionOf(response, "read_logging_config");
        EXPECT_EQ(action.status, "success");
        EXPECT_EQ(action.message, "Successfully read logging configuration");
    }
    EXPECT_STREQ(LoggingConfig::kHandlers[0], "stdout");
    EXPECT_STREQ(LoggingConfig::kHandlers[3], "file");
}

// ---- File scoring: model artifacts, threshold, quarantine ---------------------------------

TEST_F(SectionConfigsTest, FileScoreNeedsItsModelArtifacts) {
    struct Case {
        std::vector<const char*> available;
        const char* status;
        const char* message;
    } cases[] = {
        {{"gardelinpe-v4-model", "gardelinpe-v4-exceptionlist", "gardelinpe-v4-blocklist"},
         "success",
         "Successfully read malware detect configuration"},
        {{"gardelinpe-v4-exceptionlist", "gardelinpe-v4-blocklist"},
         "failure",
         "No available model artifact (gardelinpe-v4-model)"},
        {{"gardelinpe-v4-model", "gardelinpe-v4-exceptionlist"},
         "failure",
         "No available model artifact (gardelinpe-v4-blocklist)"},
        {{}, "failure", "No available model artifact (gardelinpe-v4-model)"},
    };
    const Map document = Policy(
        "malware:\n  mode: detect\nadvanced:\n  malware:\n    threshold: aggressive\n"
        "    quarantine: false\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetModelArtifacts(c.available.data(), c.available.size());
        Map response;
        FileScoreConfig config;
        LogCapture capture;
        (void)config.Read(document, response);
        EXPECT_TRUE(config.detect);
        EXPECT_FALSE(config.prevent);
        EXPECT_EQ(config.threshold, "aggressive");
        EXPECT_FALSE(config.quarantine);
        const Action action = ActionOf(response, "read_malware_config");
        EXPECT_EQ(action.status, c.status);
        EXPECT_EQ(action.message, c.message);
        EXPECT_TRUE(capture.Contains("    Quaratine on prevent: no"));
        EXPECT_TRUE(capture.Contains("    Threshold:            aggressive"));
    }

    // Without the advanced keys: normal threshold, quarantine on.
    Map response;
    FileScoreConfig defaults;
    (void)defaults.Read(Policy("malware:\n  mode: prevent\n"), response);
    EXPECT_EQ(defaults.threshold, "normal");
    EXPECT_TRUE(defaults.quarantine);
}

// ---- Notifications, antivirus registration, QA --------------------------------------------

TEST_F(SectionConfigsTest, SmallSectionsReadTheirKeys) {
    const Map document = Policy(
        "popup:\n  malware:\n    enabled: false\n    message: \"Blocked \xE2\x9C\x8B\"\n"
        "antivirus_registration:\n  enabled: true\n"
        "advanced:\n  qa:\n    cred: abc\n    logging: verbose\n    hang_shutdown: true\n"
        "    disable_user_trust_checks: 1\n");
    Map response;
    EndUserNotificationConfig notification;
    OsIntegrationConfig osIntegration;
    QaConfig qa;
    LogCapture capture;
    (void)notification.Read(document, response);
    (void)osIntegration.Read(document, response);
    const size_t actionsBeforeQa = ActionCount(response);
    (void)qa.Read(document, response);

    EXPECT_FALSE(notification.malwarePopup.enabled);
    EXPECT_EQ(notification.malwarePopup.message.GetUtf8(false), "Blocked \xE2\x9C\x8B");
    EXPECT_TRUE(notification.ransomwarePopup.enabled);
    EXPECT_TRUE(notification.ransomwarePopup.message.IsEmpty());
    EXPECT_EQ(notification.imagePath, InstallLib::GetNotificationImagePath());
    EXPECT_FALSE(notification.imagePath.IsEmpty());
    EXPECT_TRUE(capture.Contains("Malware popup config:"));
    EXPECT_TRUE(capture.Contains("    enabled:  false"));
    EXPECT_TRUE(capture.Contains("    message:  Blocked \xE2\x9C\x8B"));
    EXPECT_EQ(ActionOf(response, "read_user_notification_config").message,
              "Succesfully read user notification configuration");

    EXPECT_TRUE(osIntegration.antivirusRegistration);
    const Action antivirus = ActionOf(response, "read_antivirus_registration_config");
    EXPECT_EQ(antivirus.status, "success");
    EXPECT_EQ(antivirus.message, "Successfully read antivirus configuration");

    // Options YAML reads as a boolean or a number keep the text they were written as.
    EXPECT_EQ(qa.options, (std::map<std::string, std::string>{{"cred", "abc"},
                                                              {"logging", "verbose"},
                                                              {"hang_shutdown", "true"},
                                                              {"disable_user_trust_checks", "1"}}));
    EXPECT_EQ(ActionCount(response), actionsBeforeQa);
    // QA options are list-like extras: absent ones are not missing-key notices.
    EXPECT_FALSE(capture.Contains("advanced.qa.hang_shutdown) not found"));
}

// Each apply hands a component a copy: the copy owns its values.
TEST_F(SectionConfigsTest, CopiesAreIndependent) {
    BrindlebaseCommsConfig original;
    original.hosts = {"a"};
    BrindlebaseCommsConfig copy(original);
    copy.hosts.push_back("b");
    copy.dataStreams[0].indexName = "changed";
    EXPECT_EQ(original.hosts.size(), 1u);
    EXPECT_EQ(original.DataStream(DocumentKind::Alert)->indexName, "logs-gardelin.alerts-default");
}

}  // namespace
}  // namespace gardelin
