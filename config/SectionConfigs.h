// SectionConfigs: the settings of the nine configuration sections, each a plain value with its
// defaults, filled from the policy document by Read.
//
// A Configuration (config/Configuration.h) constructs one object of each class and calls
// every Read while it parses a policy; each apply then hands every component a private copy
// (the copy constructor) through the component's configuration callback. Read never fails:
// a missing key keeps the default (logged keys also reach strict mode), and a problem with
// a value is recorded as the section's read action in the policy response. Read returns 0.
//
// Side effect beyond the object: BrindlebaseCommsConfig::Read publishes the data-stream
// names to the document context, so documents written after a parse carry them whether or
// not the policy is later applied.
//
// Threads: Read runs on the parsing thread under the Configuration's exclusive lock; the
// objects themselves have no lock, and the copies handed out belong to their receivers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigSection.h"
#include "config/TlsConfig.h"
#include "datamodel/DataStreamDefaults.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// Section "logging": the level of each log handler the policy names.
class LoggingConfig : public ConfigSection {
public:
    // The handlers a policy may set a level for, in the order their keys are read.
    static constexpr std::array<const char*, 4> kHandlers = {"stdout", "stderr", "debugview", "file"};

    LoggingConfig() = default;
    LoggingConfig(const LoggingConfig&) = default;
    LoggingConfig& operator=(const LoggingConfig&) = default;

    std::string Name() const override { return "logging"; }
    Status Read(const Map& document, Map& policyResponse) override;

    // Handler name -> level name ("info", "debug", ...); a handler the policy leaves unset
    // (or sets to "off"/"false") has no entry.
    std::map<Unicode, Unicode> levels;
};

// One data stream of the document store: its dataset and the index name
// "<type>-<dataset>-<namespace>".
struct DataStreamConfig {
    std::string dataset;
    std::string indexName;
};

// The fixed description of one data stream: its document kind (DocumentKind), the policy key
// below "inputs[0].policy.windows.", its default type and dataset, and its summary label.
struct DataStreamDefinition {
    int32_t kind;
    const char* key;
    const char* defaultType;
    const char* defaultDataset;
    const char* label;
};

// A kind's stream with the default type and dataset that documents of the kind carry
// (datamodel/DataStreamDefaults.h).
constexpr DataStreamDefinition DefineDataStream(int32_t kind, const char* key, const char* label) {
    return {kind, key, Kordex::DefaultDataStreamType(kind), Kordex::DefaultDataStreamDataset(kind), label};
}

// Section "brindlebaseComms": the document-store output.
class BrindlebaseCommsConfig : public ConfigSection {
public:
    static constexpr size_t kDataStreamCount = 11;
    // Read, logged and published in this order.
    static constexpr std::array<DataStreamDefinition, kDataStreamCount> kDataStreams = {{
        DefineDataStream(1, "data_stream.alerts", "Alerts Index"),
        DefineDataStream(11, "data_stream.diagnostic", "Diagnostic Index"),
        DefineDataStream(2, "data_stream.file", "File Events Index"),
        DefineDataStream(3, "data_stream.library", "Library Events Index"),
        DefineDataStream(4, "data_stream.network", "Network Events Index"),
        DefineDataStream(5, "data_stream.process", "Process Events Index"),
        DefineDataStream(6, "data_stream.registry", "Registry Events Index"),
        DefineDataStream(7, "data_stream.security", "Security Events Index"),
        DefineDataStream(8, "data_stream.metadata", "Metadata Index"),
        DefineDataStream(9, "data_stream.policy", "Policy Index"),
        DefineDataStream(10, "data_stream.metrics", "Metrics Index"),
    }};
    static constexpr uint32_t kMaxHosts = 255;
    static constexpr uint32_t kDefaultSendDelay = 120;

    // Every data stream starts with its default dataset and index name (namespace "default").
    BrindlebaseCommsConfig();
    BrindlebaseCommsConfig(const BrindlebaseCommsConfig&) = default;
    BrindlebaseCommsConfig& operator=(const BrindlebaseCommsConfig&) = default;

    std::string Name() const override { return "brindlebaseComms"; }
    Status Read(const Map& document, Map& policyResponse) override;

    // The record of a document kind (1..11); null for any other kind.
    const DataStreamConfig* DataStream(int32_t kind) const;

    std::vector<std::string> hosts;
    // "https" or "http"; any other value read from the policy is kept as read (and its read
    // action fails) so the output can refuse it.
    std::string protocol = "https";
    std::string username;
    std::string password;
    std::string apiKey;
    TlsConfig tls;
    // Indexed by document kind - 1.
    std::array<DataStreamConfig, kDataStreamCount> dataStreams;
    uint32_t sendDelay = kDefaultSendDelay;
};

// Section "kernel": the switches of the driver link.
class KernelConfig : public ConfigSection {
public:
    KernelConfig() = default;
    KernelConfig(const KernelConfig&) = default;
    KernelConfig& operator=(const KernelConfig&) = default;

    std::string Name() const override { return "kernel"; }
    Status Read(const Map& document, Map& policyResponse) override;

    bool connect = true;
    bool harden = false;
    bool process = false;
    bool fileWrite = false;
    bool network = false;
    bool fileOpen = false;
    bool syncImageLoad = false;
    bool asyncImageLoad = false;
    bool registry = false;
    std::vector<std::string> trustedApps;
};

// Section "fileScore": malware scoring.
class FileScoreConfig : public ConfigSection {
public:
    // The global artifacts malware scoring needs, checked in this order.
    static constexpr std::array<const char*, 3> kModelArtifacts = {
        "gardelinpe-v4-model", "gardelinpe-v4-exceptionlist", "gardelinpe-v4-blocklist"};

    FileScoreConfig() = default;
    FileScoreConfig(const FileScoreConfig&) = default;
    FileScoreConfig& operator=(const FileScoreConfig&) = default;

    std::string Name() const override { return "fileScore"; }
    Status Read(const Map& document, Map& policyResponse) override;

    std::string threshold = "normal";
    bool detect = false;
    bool prevent = false;
    bool quarantine = true;
};

// One user notification popup.
struct PopupConfig {
    Unicode message;
    bool enabled = true;
};

// Section "endUserNotification": user notifications.
class EndUserNotificationConfig : public ConfigSection {
public:
    EndUserNotificationConfig() = default;
    EndUserNotificationConfig(const EndUserNotificationConfig&) = default;
    EndUserNotificationConfig& operator=(const EndUserNotificationConfig&) = default;

    std::string Name() const override { return "endUserNotification"; }
    Status Read(const Map& document, Map& policyResponse) override;

    PopupConfig malwarePopup;
    PopupConfig ransomwarePopup;
    // The notification image of the installation.
    Unicode imagePath;
};

// Section "ransomware": the ransomware diagnostic.
class RansomwareConfig : public ConfigSection {
public:
    RansomwareConfig() = default;
    RansomwareConfig(const RansomwareConfig&) = default;
    RansomwareConfig& operator=(const RansomwareConfig&) = default;

    std::string Name() const override { return "ransomware"; }
    Status Read(const Map& document, Map& policyResponse) override;

    // "off" or "detect".
    std::string mode = "off";
    bool mbrProtection = false;
    // Never turned on by the reader.
    bool canaryDetection = false;
};

// Section "osintegration": Security Center registration.
class OsIntegrationConfig : public ConfigSection {
public:
    OsIntegrationConfig() = default;
    OsIntegrationConfig(const OsIntegrationConfig&) = default;
    OsIntegrationConfig& operator=(const OsIntegrationConfig&) = default;

    std::string Name() const override { return "osintegration"; }
    Status Read(const Map& document, Map& policyResponse) override;

    bool antivirusRegistration = false;
};

// Section "events": what the events plugin collects (capture) and sends (send). Malware and
// ransomware protection may make it capture process and file events that it does not send.
class EventsConfig : public ConfigSection {
public:
    EventsConfig() = default;
    EventsConfig(const EventsConfig&) = default;
    EventsConfig& operator=(const EventsConfig&) = default;

    std::string Name() const override { return "events"; }
    Status Read(const Map& document, Map& policyResponse) override;

    bool fileCapture = false;
    bool fileSend = false;
    bool networkCapture = false;
    bool networkSend = false;
    bool processCapture = false;
    bool processSend = false;
    bool imageLoadCapture = false;
    bool imageLoadSend = false;
    bool dnsCapture = false;
    bool dnsSend = false;
    bool securityCapture = false;
    bool securitySend = false;
    bool registryCapture = false;
    bool registrySend = false;
};

// Section "qa": options of the QA plugin. Records no action.
class QaConfig : public ConfigSection {
public:
    // The options read, each from "inputs[0].policy.windows.advanced.qa." + name.
    static constexpr std::array<const char*, 5> kOptions = {
        "cred", "hang_shutdown", "disable_user_trust_checks", "logging", "force_user_action_popup"};

    QaConfig() = default;
    QaConfig(const QaConfig&) = default;
    QaConfig& operator=(const QaConfig&) = default;

    std::string Name() const override { return "qa"; }
    Status Read(const Map& document, Map& policyResponse) override;

    // Option name -> value, only the options the policy sets.
    std::map<std::string, std::string> options;
};

}  // namespace gardelin
