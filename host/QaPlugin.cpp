#include "host/QaPlugin.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "config/ExceptionLists.h"
#include "config/Policy.h"
#include "config/SectionConfigs.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "outputs/UserNotificationSwitches.h"
#include "platform/Paths.h"
#include "platform/StateSetting.h"

namespace gardelin::QA {
namespace {

constexpr char kLogSource[] = "QA";

constexpr size_t kDigestLength = 64;

std::atomic<bool> g_hangShutdown{false};

bool IsLowerHexDigest(const char* text, size_t length) {
    if (length != kDigestLength) return false;
    for (size_t index = 0; index < length; ++index) {
        const char c = text[index];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whether the credential's digest is the installation's, compared in constant time. A
// refused setting matches nothing.
bool CredentialMatches(const std::string& credential, bool* hashFailed) {
    *hashFailed = false;
    std::unique_ptr<Hash> hash = Hash::Create(HashType::Sha256);
    std::string digest;
    if (!hash || hash->Update(credential.data(), credential.size()) != Status::Success ||
        hash->FinishHex(&digest) != Status::Success) {
        *hashFailed = true;
        return false;
    }
    std::string expected;
    std::string refusal;
    if (LoadCredentialDigest(&expected, &refusal) != 0) {
        GLOG(Logging::Error, "%s", refusal.c_str());
        return false;
    }
    return digest.size() == kDigestLength && expected.size() == kDigestLength &&
           CRYPTO_memcmp(digest.data(), expected.data(), kDigestLength) == 0;
}

}  // namespace

bool ParseBool(const std::string& value) {
    for (const char* truth : {"true", "on", "enabled", "yes"}) {
        if (Strings::EqualsNoCase(value, truth)) return true;
    }
    return false;
}

int LoadCredentialDigest(std::string* digest, std::string* refusal) {
    if (digest == nullptr) return EINVAL;
    std::string content;
    const Platform::Errno error =
        Platform::ReadStateSetting(kCredentialDigestFileName, "QA credential digest", kDigestLength + 1, &content, refusal);
    if (error == ENOENT) {
        *digest = kBuiltInCredentialDigest;
        return 0;
    }
    if (error != 0) return error.Value();
    size_t length = content.size();
    if (length == kDigestLength + 1 && content[kDigestLength] == '\n') length = kDigestLength;
    if (!IsLowerHexDigest(content.data(), length)) {
        if (refusal != nullptr) {
            *refusal = "Refusing QA credential digest " + Platform::StateDir() + "/" + kCredentialDigestFileName +
                       ": it does not hold 64 lowercase hexadecimal digits";
        }
        return EINVAL;
    }
    digest->assign(content, 0, kDigestLength);
    return 0;
}

Status ApplyOptions(SharedHandle<ConfigSection> settings, ArtifactContents*, Map*) {
    SharedHandle<QaConfig> config = settings.As<QaConfig>();
    if (config.IsEmpty()) {
        (void)GLOG_FAIL(Status::UnexpectedFailure);
        return Status::Success;
    }
    const std::map<std::string, std::string>& options = config->options;
    const auto credential = options.find("cred");
    if (credential == options.end()) return Status::Success;

    bool hashFailed = false;
    const bool matches = CredentialMatches(credential->second, &hashFailed);
    if (hashFailed) {
        (void)GLOG_FAIL(Status::UnexpectedFailure);
        return Status::Success;
    }
    if (!matches) {
        GLOG(Logging::Error, "Incorrect qa credential");
        return Status::Success;
    }

    if (const auto option = options.find("disable_user_trust_checks"); option != options.end()) {
        GLOG(Logging::Info, "QA disable user trust checks: %s", option->second.c_str());
        Trust::SetUserTrustChecksDisabled(ParseBool(option->second));
    }
    if (const auto option = options.find("hang_shutdown"); option != options.end()) {
        GLOG(Logging::Info, "QA hang shutdown: %s", option->second.c_str());
        g_hangShutdown.store(ParseBool(option->second), std::memory_order_relaxed);
    }
    if (const auto option = options.find("logging"); option != options.end() && ParseBool(option->second)) {
        GLOG(Logging::Trace, "_qa_logging_trace");
        GLOG(Logging::Debug, "_qa_logging_debug");
        GLOG(Logging::Info, "_qa_logging_info");
        GLOG(Logging::Notice, "_qa_logging_notice");
        GLOG(Logging::Warning, "_qa_logging_warning");
        GLOG(Logging::Error, "_qa_logging_error");
        GLOG(Logging::Critical, "_qa_logging_critical");
        GLOG(Logging::Alert, "_qa_logging_alert");
        GLOG(Logging::Emergency, "_qa_logging_emergency");
    }
    if (const auto option = options.find("force_user_action_popup"); option != options.end()) {
        GLOG(Logging::Info, "Force user action popup: %s", option->second.c_str());
        EndUserNotification::SetForceUserActionPopup(ParseBool(option->second));
    }
    return Status::Success;
}

Status PluginInit(PluginContext*, const char* arguments) {
    if (arguments == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Status status = Config::RegisterCallback(kPluginName, ApplyOptions, false);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        PluginShutdown();
        return status;
    }
    return Status::Success;
}

void PluginShutdown() {
    if (!g_hangShutdown.load(std::memory_order_relaxed)) return;
    GLOG(Logging::Info, "Hanging shutdown for testing");
    // The core's hard-shutdown watch ends the process.
    for (;;) ::sleep(1);
}

bool IsShutdownHangRequested() {
    return g_hangShutdown.load(std::memory_order_relaxed);
}

void ResetForTesting() {
    g_hangShutdown.store(false, std::memory_order_relaxed);
}

}  // namespace gardelin::QA

namespace gardelin {

PluginEntryPoints MakeQaPlugin(std::string name) {
    PluginEntryPoints entryPoints = MakeBasicPlugin(std::move(name));
    entryPoints.init = [](PluginContext* context, const char* arguments) {
        return QA::PluginInit(context, arguments);
    };
    entryPoints.shutdown = []() { QA::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
