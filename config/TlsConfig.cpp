// TlsConfig: reading the TLS options of a connection from the policy.
#include "config/TlsConfig.h"

#include <sys/stat.h>

#include "config/Config.h"
#include "config/SectionReaderSupport.h"
#include "foundation/Buffer.h"
#include "foundation/CanonicalizePem.h"
#include "foundation/Certificates.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "TlsConfig";
// The largest certificate file read.
constexpr uint32_t kMaxCertificateFileSize = 0x40000000;

void AppendLine(std::string& target, const char* data, size_t size) {
    target.append(data, size);
    if (target.empty() || target.back() != '\n') target += '\n';
}

// Only a regular file can hold a certificate. The policy comes from a peer: a device it names
// would be read up to the size limit ("/dev/zero", "/dev/urandom": a gigabyte per value) or
// wait for input ("/dev/stdin" on a terminal or a live pipe) inside the parse.
bool IsRegularFile(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

// Appends the regular file that value names, or value as canonical PEM text. A client key is
// a secret: when it is neither, its text stays out of the log.
void AddPem(std::string& target, const std::string& value, bool secret) {
    const Unicode path(value);
    if (!value.empty() && Utils::PathExists(path)) {
        Buffer contents;
        if (IsRegularFile(value) &&
            File::ReadFile(path, &contents, false, kMaxCertificateFileSize) == Status::Success &&
            contents.Size() != 0) {
            AppendLine(target, contents.CharData(), contents.Size());
            return;
        }
    } else {
        const std::string pem = CanonicalizePem::Canonicalize(value);
        if (!pem.empty()) {
            AppendLine(target, pem.data(), pem.size());
            return;
        }
    }
    GLOG(Logging::Info, "Invalid PEM or path: %s", secret ? "(withheld)" : value.c_str());
}

}  // namespace

Status TlsConfig::Read(const Map& document, const std::string& prefix, Map& policyResponse,
                       std::string* errorText) {
    Status result = Status::Success;
    verifyPeer = true;
    verifyHostname = true;

    std::string mode = "full";
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, prefix + ".verification_mode", &mode, true);
    if (mode == "none") {
        GLOG(Logging::Warning, "TLS peer and hostname verification disabled");
        verifyPeer = false;
        verifyHostname = false;
    } else if (mode == "certificate") {
        GLOG(Logging::Warning, "TLS hostname verification disabled");
        verifyPeer = true;
        verifyHostname = false;
    } else if (mode != "full") {
        // Anything the policy did not spell out keeps full verification.
        GLOG(Logging::Info, "Unrecognized %s.verification_mode: %s", prefix.c_str(), mode.c_str());
        if (errorText != nullptr) *errorText = "Invalid TLS validation configuration";
        result = Status::InvalidConfiguration;
    }

    AppendSystemRoots();

    for (size_t n = 0;; ++n) {
        std::string authority;
        const std::string key = prefix + ".certificate_authorities[" + std::to_string(n) + "]";
        if (Config::GetString(document, policyResponse, key, &authority, false) != Status::Success) break;
        AddCertificateAuthority(certificateAuthorities, authority);
    }

    std::string value;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, prefix + ".key", &value, true);
    if (!value.empty()) AddPem(key, value, true);
    value.clear();
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, prefix + ".certificate", &value, true);
    if (!value.empty()) AddCertificateAuthority(certificate, value);

    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(document, policyResponse, prefix + ".ca_sha256", &caSha256, true);

    if (result != Status::Success) return GLOG_FAIL(result);
    return Status::Success;
}

void TlsConfig::AppendSystemRoots() {
    std::string roots;
    if (Certificates::GetRootCertificatesPem(&roots) != Status::Success) {
        GLOG(Logging::Warning, "Failed to read system root certificates");
        return;
    }
    GLOG(Logging::Debug, "Appending system certs");
    certificateAuthorities += roots;
}

void TlsConfig::AddCertificateAuthority(std::string& target, const std::string& value) {
    AddPem(target, value, false);
}

void TlsConfig::Log() const {
    GLOG(Logging::Info, "    Verify TLS Peer          : %s", SectionReaderSupport::YesNo(verifyPeer));
    GLOG(Logging::Info, "    Verify TLS Peer Hostname : %s", SectionReaderSupport::YesNo(verifyHostname));
    GLOG(Logging::Info, "    CA SHA256                : %s", caSha256.c_str());
}

}  // namespace gardelin
