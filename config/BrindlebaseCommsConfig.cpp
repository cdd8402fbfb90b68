// The "brindlebaseComms" section reader: hosts, credentials, TLS options and data streams of
// the document-store output.
#include <cstdio>
#include <map>
#include <string>

#include "config/Config.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "datamodel/DocumentContext.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "BrindlebaseCommsConfig";

constexpr char kTlsPrefix[] = "output.brindlebase.ssl";
constexpr char kNamespaceKey[] = "inputs[0].data_stream.namespace";
constexpr char kDefaultNamespace[] = "default";

std::string IndexName(const std::string& type, const std::string& dataset, const std::string& nameSpace) {
    return type + "-" + dataset + "-" + nameSpace;
}

// The summary line of a data stream. The labels line up under "Protocol", except the
// diagnostic one, which has always been written with its own shorter padding.
void LogDataStream(const char* label, const std::string& indexName) {
    if (std::string(label) == "Diagnostic Index") {
        GLOG(Logging::Info, "    Diagnostic Index     : %s", indexName.c_str());
    } else {
        GLOG(Logging::Info, "    %-25s: %s", label, indexName.c_str());
    }
}

}  // namespace

BrindlebaseCommsConfig::BrindlebaseCommsConfig() {
    for (const DataStreamDefinition& stream : kDataStreams) {
        DataStreamConfig& record = dataStreams[stream.kind - 1];
        record.dataset = stream.defaultDataset;
        record.indexName = IndexName(stream.defaultType, stream.defaultDataset, kDefaultNamespace);
    }
}

const DataStreamConfig* BrindlebaseCommsConfig::DataStream(int32_t kind) const {
    if (kind < 1 || kind > static_cast<int32_t>(kDataStreamCount)) return nullptr;
    return &dataStreams[kind - 1];
}

Status BrindlebaseCommsConfig::Read(const Map& document, Map& policyResponse) {
    std::string message = "Failed to read Brindlebase configuration";
    Status result = Status::Success;

    tls = TlsConfig();
    std::string tlsError;
    Status tlsStatus = tls.Read(document, kTlsPrefix, policyResponse, &tlsError);
    if (tlsStatus != Status::Success) {
        result = tlsStatus;
        message = tlsError;
    }

    hosts.clear();
    for (uint32_t n = 0; n < kMaxHosts; ++n) {
        char key[64];
        std::snprintf(key, sizeof(key), "output.brindlebase.hosts[%u]", n);
        std::string host;
        if (Config::GetString(document, policyResponse, key, &host, n == 0) != Status::Success) break;
        hosts.push_back(std::move(host));
    }

    protocol = "https";
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, "output.brindlebase.protocol", &protocol, true);
    if (protocol != "https" && protocol != "http") {
        message = "Invalid protocol (" + protocol + ")";
        result = Status::InvalidConfiguration;
    }

    username.clear();
    password.clear();
    apiKey.clear();
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, "output.brindlebase.username", &username, true);
    (void)Config::GetString(document, policyResponse, "output.brindlebase.password", &password, true);
    (void)Config::GetString(document, policyResponse, "output.brindlebase.api_key", &apiKey, true);

    std::string defaultNamespace = kDefaultNamespace;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, kNamespaceKey, &defaultNamespace, true);

    std::map<int32_t, std::string> types;
    std::map<int32_t, std::string> datasets;
    std::map<int32_t, std::string> namespaces;
    for (const DataStreamDefinition& stream : kDataStreams) {
        const std::string key = stream.key;
        std::string type = stream.defaultType;
        std::string dataset = stream.defaultDataset;
        std::string nameSpace = defaultNamespace;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetWindowsString(document, policyResponse, key + ".type", &type, true);
        (void)Config::GetWindowsString(document, policyResponse, key + ".dataset", &dataset, true);
        (void)Config::GetWindowsString(document, policyResponse, key + ".namespace", &nameSpace, true);
        DataStreamConfig& record = dataStreams[stream.kind - 1];
        record.dataset = dataset;
        record.indexName = IndexName(type, dataset, nameSpace);
        types[stream.kind] = std::move(type);
        datasets[stream.kind] = std::move(dataset);
        namespaces[stream.kind] = std::move(nameSpace);
    }
    // Documents written from now on carry these streams, whether or not this policy is
    // applied in the end.
    DocumentContext::SetDataStreams(types, datasets, namespaces);

    sendDelay = kDefaultSendDelay;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsU32(document, policyResponse, "advanced.brindlebase.delay", &sendDelay, true);

    // Turning verification off weakens the connection: say so at warning level.
    if (Config::GetWindowsBool(document, policyResponse, "advanced.brindlebase.tls.verify_peer",
                               &tls.verifyPeer, true) == Status::Success) {
        GLOG(tls.verifyPeer ? Logging::Info : Logging::Warning, "Advanced TLS peer verification override: %d",
             tls.verifyPeer ? 1 : 0);
    }
    if (Config::GetWindowsBool(document, policyResponse, "advanced.brindlebase.tls.verify_hostname",
                               &tls.verifyHostname, true) == Status::Success) {
        GLOG(tls.verifyHostname ? Logging::Info : Logging::Warning,
             "Advanced TLS hostname verification override: %d", tls.verifyHostname ? 1 : 0);
    }

    std::string caCert;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsString(document, policyResponse, "advanced.brindlebase.tls.ca_cert", &caCert,
                                   true);
    if (!caCert.empty()) {
        TlsConfig::AddCertificateAuthority(tls.certificateAuthorities, caCert);
    }

    GLOG(Logging::Info, "Read Brindlebase config:");
    for (size_t i = 0; i < hosts.size(); ++i) {
        GLOG(Logging::Info, "    Host[%zu] : %s", i, hosts[i].c_str());
    }
    GLOG(Logging::Info, "    Protocol                 : %s", protocol.c_str());
    GLOG(Logging::Info, "    Username                 : %s", username.c_str());
    for (const DataStreamDefinition& stream : kDataStreams) {
        LogDataStream(stream.label, dataStreams[stream.kind - 1].indexName);
    }
    GLOG(Logging::Info, "    Send Delay               : %u", sendDelay);
    tls.Log();

    if (result == Status::Success) {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::ReadBrindlebaseConfig,
                                        "Successfully read Brindlebase configuration", ActionStatus::Success);
    } else {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::ReadBrindlebaseConfig, message,
                                        ActionStatus::Failure);
    }
    return Status::Success;
}

}  // namespace gardelin
