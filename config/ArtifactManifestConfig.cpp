// Configuration::ReadArtifactManifestConfig: the settings of the global and user artifact
// manifests.
#include <string>

#include "config/ArtifactOriginSetting.h"
#include "config/Config.h"
#include "config/Configuration.h"
#include "config/SectionReaderSupport.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Configuration";
constexpr char kUserTlsPrefix[] = "pellory.api.moravel.ssl";
constexpr int32_t kGlobal = 1;
constexpr int32_t kUser = 2;

const char* KindName(int32_t kind) {
    switch (kind) {
        case kGlobal: return "global";
        case kUser: return "user";
        default: return "unknown";
    }
}

bool IsHttps(const Unicode& url) {
    const std::string text = url.GetUtf8(true);
    return text.size() >= 8 && Utils::EqualsIgnoreCase(text.substr(0, 8), "https://");
}

void ReadGlobal(ArtifactManifestConfig* config, const Map& document, Map& policyResponse) {
    // The installation's own origin setting stands in for the built-in one; a refused
    // setting leaves no default (the policy may still name one).
    std::string origin;
    if (ArtifactSettings::GetDefaultArtifactOrigin(&origin) != Status::Success) origin.clear();
    config->baseUrls.emplace_back(origin);
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetArtifactUnicode(document, policyResponse, "base_url", &config->baseUrls[0], kGlobal);
    (void)Config::RemoveTrailingSlashes(config->baseUrls[0]);  // never fails
    if (config->baseUrls[0].IsEmpty()) config->baseUrls.clear();

    config->manifestRelativeUrl = Unicode(std::string("/downloads/gardelin/manifest/artifacts-") +
                                          Configuration::AgentVersion() + ".zip");
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetArtifactUnicode(document, policyResponse, "manifest_relative_url",
                                     &config->manifestRelativeUrl, kGlobal);

    // The publisher's service is trusted through the machine's root certificates, with its host name
    // checked as well: a certificate that some public authority issued for another name must
    // not pass for it.
    config->tls.AppendSystemRoots();
    config->tls.verifyPeer = true;
    config->tls.verifyHostname = true;
}

void ReadUser(ArtifactManifestConfig* config, const Map& document, Map& policyResponse) {
    std::string protocol = "https";
    std::string path;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetUnicode(document, policyResponse, "pellory.api.access_api_key", &config->apiKey, true);
    (void)Config::GetString(document, policyResponse, "pellory.api.moravel.protocol", &protocol, true);
    (void)Config::GetString(document, policyResponse, "pellory.api.moravel.path", &path, true);

    // The list ends at its first missing or empty element; list ends are not logged and cost
    // strict mode nothing.
    for (size_t n = 0;; ++n) {
        std::string host;
        const std::string key = "pellory.api.moravel.hosts[" + std::to_string(n) + "]";
        if (Config::GetString(document, policyResponse, key, &host, false) != Status::Success ||
            host.empty()) {
            break;
        }
        Unicode url;
        if (Config::BuildBaseUrl(&url, protocol, host, path) == Status::Success && !url.IsEmpty()) {
            config->baseUrls.push_back(std::move(url));
        }
    }
    if (config->baseUrls.empty()) {
        std::string host;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetString(document, policyResponse, "pellory.api.moravel.host", &host, false);
        Unicode url;
        if (!host.empty() && Config::BuildBaseUrl(&url, protocol, host, path) == Status::Success &&
            !url.IsEmpty()) {
            config->baseUrls.push_back(std::move(url));
        }
    }

    // The API key is a credential: a base URL that would carry it in clear is dropped.
    if (!config->apiKey.IsEmpty()) {
        for (auto it = config->baseUrls.begin(); it != config->baseUrls.end();) {
            if (IsHttps(*it)) {
                ++it;
                continue;
            }
            GLOG(Logging::Error, "Ignoring user artifacts base URL %s: the API key is only sent over https",
                 it->GetUtf8(true).c_str());
            it = config->baseUrls.erase(it);
        }
    }

    // The policy's verification mode stands as read: peer and host name are verified unless
    // the policy itself turns them off.
    std::string errorText;
    if (config->tls.Read(document, kUserTlsPrefix, policyResponse, &errorText) != Status::Success) {
        GLOG(Logging::Error, "Unable to read pellory.api.moravel.ssl options: %s", errorText.c_str());
    }
}

}  // namespace

Status Configuration::ReadArtifactManifestConfig(ArtifactManifestConfig* config, const Map& document,
                                                 Map& policyResponse) {
    if (config == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const int32_t kind = config->kind;
    config->tls = TlsConfig();
    config->baseUrls.clear();
    config->baseUrlIndex = 0;
    config->apiKey = Unicode();
    config->manifestRelativeUrl = Unicode();
    config->publicKey.clear();
    config->interval = ArtifactManifestConfig::kDefaultInterval;

    Status result = Status::Success;
    if (kind == kGlobal || kind == kUser) {
        if (kind == kGlobal) {
            ReadGlobal(config, document, policyResponse);
        } else {
            ReadUser(config, document, policyResponse);
        }
        std::string caCert;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetArtifactString(document, policyResponse, "ca_cert", &caCert, kind);
        if (!caCert.empty()) TlsConfig::AddCertificateAuthority(config->tls.certificateAuthorities, caCert);
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetArtifactString(document, policyResponse, "public_key", &config->publicKey, kind);
        (void)Config::GetArtifactU32(document, policyResponse, "interval", &config->interval, kind);
    } else {
        result = Status::UnexpectedFailure;
        GLOG_STATUS(result);
    }

    GLOG(Logging::Info, "Read %s artifacts manifest config:", KindName(kind));
    for (size_t i = 0; i < config->baseUrls.size(); ++i) {
        GLOG(Logging::Info, "    Base URL[%zu]:                %s", i,
             config->baseUrls[i].GetUtf8(true).c_str());
    }
    GLOG(Logging::Info, "    Manifest Relative URL:   %s", config->manifestRelativeUrl.GetUtf8(true).c_str());
    GLOG(Logging::Info, "    Manifest Public Key Set: %s", SectionReaderSupport::TrueFalse(!config->publicKey.empty()));
    GLOG(Logging::Info, "    API Key Set:             %s", SectionReaderSupport::TrueFalse(!config->apiKey.IsEmpty()));
    config->tls.Log();
    return result;
}

}  // namespace gardelin
