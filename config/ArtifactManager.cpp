// The artifact store: installed sets, downloads, installation and the manifest monitor; the
// artifact accessors of the policy code.
#include "config/ArtifactManager.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ArtifactManifest.h"
#include "config/Configuration.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "foundation/HttpClient.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Artifacts";
constexpr int32_t kGlobal = static_cast<int32_t>(ArtifactKind::Global);
constexpr int32_t kUser = static_cast<int32_t>(ArtifactKind::User);
// Response header blocks are small; an artifact's tight body limit must not refuse them.
constexpr uint64_t kMaxHeaderBytes = 65536;

// Written only by the monitor at the end of a completed cycle (and by tests).
std::atomic<bool> g_globalUpToDate{false};
// Whether the last answer of the artifact server named a global set other than the one
// installed, which could not be installed (or the installed one is damaged). Written only by
// the monitor (and by tests).
std::atomic<bool> g_globalBehind{false};

// Set on the monitor thread: its downloads end when the monitor is stopped.
thread_local bool t_onMonitor = false;

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(true);
}

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
    const size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && Utils::EqualsIgnoreCase(text.substr(0, length), prefix);
}

bool IsSuccessCode(int32_t code) {
    return code >= 200 && code <= 299;
}

void LogFailureCode(int32_t code, const Buffer& text) {
    GLOG(Logging::Error, "Failure HTTP code: %ld", static_cast<long>(code));
    GLOG(Logging::Error, "Message: %s",
         Artifacts::MaskNonAscii(reinterpret_cast<const char*>(text.Data()), text.Size()).c_str());
}

std::string Printable(const Buffer& tag) {
    return Artifacts::MaskNonAscii(reinterpret_cast<const char*>(tag.Data()), tag.Size());
}

bool IsEtagSpace(char c) {
    return c == ' ' || c == '\t';
}

// One header line (line end removed) against: "ETag:", optional white space, an optional
// weak marker, a quoted tag, then only white space.
bool MatchEtagLine(std::string_view line, std::string_view* tag) {
    constexpr std::string_view kName = "etag:";
    if (line.size() < kName.size() || !Utils::EqualsIgnoreCase(std::string(line.substr(0, kName.size())),
                                                                std::string(kName))) {
        return false;
    }
    size_t at = kName.size();
    while (at < line.size() && IsEtagSpace(line[at])) ++at;
    if (at + 1 < line.size() && (line[at] == 'W' || line[at] == 'w') && line[at + 1] == '/') at += 2;
    if (at >= line.size() || line[at] != '"') return false;
    ++at;
    const size_t close = line.find('"', at);
    if (close == std::string_view::npos) return false;
    const std::string_view text = line.substr(at, close - at);
    if (text.empty() || text.size() > Artifacts::kMaxEtagLength) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    for (size_t rest = close + 1; rest < line.size(); ++rest) {
        if (!IsEtagSpace(line[rest])) return false;
    }
    *tag = text;
    return true;
}

}  // namespace

// ---- Request helpers ---------------------------------------------------------------------

namespace Artifacts {

Status SetupHttpRequest(const ArtifactManifestConfig& config, const std::string& url, HttpMethod method,
                        HttpRequestOptions* options) {
    if (options == nullptr || url.empty()) return GLOG_FAIL(Status::InvalidParameter);
    const bool https = StartsWithIgnoreCase(url, "https://");
    if (!config.apiKey.IsEmpty() && !https) {
        GLOG(Logging::Error, "Refusing to send the API key over plain http: %s", url.c_str());
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    options->method = method;
    options->requireTls = https;
    options->verifyPeer = config.tls.verifyPeer;
    options->verifyHost = config.tls.verifyHostname;
    options->timeoutMs = ArtifactManager::kRequestTimeoutMs;
    Status result = options->SetUrl(url.c_str());
    if (result != Status::Success) return GLOG_FAIL(result);
    if (!config.tls.certificateAuthorities.empty()) {
        result = options->SetCaCertificates(config.tls.certificateAuthorities.c_str());
        if (result != Status::Success) return GLOG_FAIL(result);
    }
    if (!config.tls.caSha256.empty()) {
        const std::string pin = config.tls.caSha256.rfind("sha256//", 0) == 0 ? config.tls.caSha256
                                                                              : "sha256//" + config.tls.caSha256;
        result = options->SetPinnedPublicKey(pin.c_str());
        if (result != Status::Success) return GLOG_FAIL(result);
    }
    if (!config.tls.certificate.empty() && !config.tls.key.empty()) {
        result = options->SetClientCertificate(config.tls.certificate.c_str(), config.tls.key.c_str());
        if (result != Status::Success) return GLOG_FAIL(result);
    }
    if (!config.apiKey.IsEmpty()) {
        result = options->SetApiKey(Utf8(config.apiKey).c_str());
        if (result != Status::Success) return GLOG_FAIL(result);
    }
    return Status::Success;
}

Status ParseEtag(const char* text, size_t length, Buffer* etag) {
    if (text == nullptr || length == 0 || etag == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string_view all(text, length);
    size_t start = 0;
    for (;;) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view tag;
        if (MatchEtagLine(line, &tag)) {
            const Status assigned = etag->Assign(tag.data(), tag.size());
            if (assigned != Status::Success) return GLOG_FAIL(assigned);
            return Status::Success;
        }
        if (end >= all.size()) break;
        start = end + 1;
    }
    return GLOG_FAIL(Status::NotFound);
}

std::string MaskNonAscii(const char* text, size_t length) {
    std::string masked;
    if (text == nullptr) return masked;
    masked.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool control = byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n';
        masked.push_back(byte >= 0x80 || control || byte == 0x7f ? '?' : static_cast<char>(byte));
    }
    return masked;
}

}  // namespace Artifacts

// ---- ArtifactManager ---------------------------------------------------------------------

ArtifactManager::ArtifactManager() = default;

ArtifactManager::~ArtifactManager() {
    StopMonitor();
}

SharedHandle<Configuration> ArtifactManager::ConfigurationFor(bool allowPending) {
    PolicyManager& policy = PolicyManager::Instance();
    if (allowPending) {
        SharedHandle<Configuration> pending = policy.Pending();
        if (pending) return pending;
    }
    return policy.InForce();
}

void ArtifactManager::AdvanceBaseUrl(int32_t kind, bool fromPending) {
    SharedHandle<Configuration> configuration;
    if (kind == kUser) {
        // The user kind's servers are those of the configuration being applied.
        configuration = PolicyManager::Instance().Pending();
    } else {
        (void)fromPending;
        configuration = PolicyManager::Instance().InForce();
    }
    if (configuration) configuration->AdvanceBaseUrl(kind);
}

void ArtifactManager::AddAbortSignals(int32_t kind, HttpRequestOptions* options) {
    options->abortSignals.push_back(&Policy::StopSignal());
    if (kind == kGlobal && t_onMonitor) options->abortSignals.push_back(&signal_);
    const Signal* user = userCancel_.load();
    if (kind == kUser && user != nullptr) options->abortSignals.push_back(user);
}

Status ArtifactManager::PrepareRequest(int32_t kind, const Unicode& relativeUrl, HttpMethod method,
                                       bool fromPending, HttpRequestOptions* options, std::string* url) {
    if (options == nullptr || url == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Configuration> configuration = ConfigurationFor(fromPending);
    if (!configuration) return GLOG_FAIL(Status::InvalidState);
    ArtifactManifestConfig config;
    Status result = configuration->GetArtifactManifestConfig(kind, &config);
    if (result != Status::Success) return GLOG_FAIL(result);
    if (config.baseUrls.empty()) return GLOG_FAIL(Status::InvalidUrl);
    if (config.baseUrlIndex >= config.baseUrls.size()) return GLOG_FAIL(Status::InvalidState);
    if (relativeUrl.IsEmpty()) return GLOG_FAIL(Status::InvalidUrl);
    const std::string relative = Utf8(relativeUrl);
    *url = Utf8(config.baseUrls[config.baseUrlIndex]) + (relative.front() == '/' ? "" : "/") + relative;
    result = Artifacts::SetupHttpRequest(config, *url, method, options);
    if (result != Status::Success) return result;
    options->maxHeaderBytes = kMaxHeaderBytes;
    AddAbortSignals(kind, options);
    return Status::Success;
}

Status ArtifactManager::DownloadArtifact(const Unicode& relativeUrl, const Unicode& identifier, uint64_t encodedSize,
                                         Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string name = Utf8(identifier);
    const int32_t kind = Artifacts::KindOf(identifier);
    if (!ConfigurationFor(true) || kind == 0) {
        GLOG(Logging::Error, "Artifact %s could not be downloaded due to invalid manifest configuration",
             name.c_str());
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    HttpRequestOptions options;
    std::string url;
    Status result = PrepareRequest(kind, relativeUrl, HttpMethod::Get, true, &options, &url);
    bool advance = false;
    int32_t code = 0;
    Buffer body;
    if (result == Status::Success) {
        // One byte beyond the size the manifest gives: a longer body is cut off at once.
        options.maxResponseBytes = encodedSize >= std::numeric_limits<uint64_t>::max() - 1
                                       ? std::numeric_limits<uint64_t>::max()
                                       : encodedSize + 1;
        std::unique_ptr<HttpClient> client = HttpLib::CreateClient();
        if (!client) {
            result = GLOG_FAIL(Status::UnexpectedFailure);
        } else {
            GLOG(Logging::Info, "Downloading artifact: %s", name.c_str());
            result = client->Send(&options, nullptr, 0, &body, nullptr, &code);
            advance = result != Status::Success && result != Status::Canceled;
        }
    }
    if (result == Status::Success && body.IsEmpty()) {
        result = GLOG_FAIL(Status::DownloadFailed);
        advance = true;
    }
    if (result == Status::Success && !IsSuccessCode(code)) {
        // Handed out all the same: the size and digest checks reject it.
        LogFailureCode(code, body);
        advance = true;
    }
    if (advance) AdvanceBaseUrl(kind, true);
    if (result != Status::Success) {
        GLOG(Logging::Error, "Failed to download artifact %s - %s", name.c_str(), Status::ToString(result));
        return result;
    }
    *out = std::move(body);
    return Status::Success;
}

Status ArtifactManager::DownloadManifest(Buffer* json, Buffer* signature, Buffer* etag) {
    if (json == nullptr || signature == nullptr || etag == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Configuration> configuration = PolicyManager::Instance().InForce();
    ArtifactManifestConfig config;
    if (!configuration || configuration->GetArtifactManifestConfig(kGlobal, &config) != Status::Success) {
        return GLOG_FAIL(Status::InvalidState);
    }
    HttpRequestOptions options;
    std::string url;
    Status result = PrepareRequest(kGlobal, config.manifestRelativeUrl, HttpMethod::Get, false, &options, &url);
    if (result != Status::Success) return result;
    options.maxResponseBytes = Artifacts::kManifestArchiveLimit;
    std::unique_ptr<HttpClient> client = HttpLib::CreateClient();
    if (!client) return GLOG_FAIL(Status::UnexpectedFailure);
    Buffer body;
    Buffer headers;
    int32_t code = 0;
    result = client->Send(&options, nullptr, 0, &body, &headers, &code);
    bool advance = false;
    if (result != Status::Success) {
        advance = result != Status::Canceled;
    } else if (body.IsEmpty()) {
        result = GLOG_FAIL(Status::InvalidState);
        advance = true;
    } else if (!IsSuccessCode(code)) {
        LogFailureCode(code, body);
        advance = true;
    }
    Buffer tag;
    if (result == Status::Success) {
        result = Artifacts::ParseEtag(reinterpret_cast<const char*>(headers.Data()), headers.Size(), &tag);
    }
    Buffer manifestJson;
    Buffer manifestSignature;
    if (result == Status::Success) result = Artifacts::ExtractManifestArchive(body, &manifestJson, &manifestSignature);
    if (advance) AdvanceBaseUrl(kGlobal, false);
    if (result != Status::Success) return result;
    *json = std::move(manifestJson);
    *signature = std::move(manifestSignature);
    *etag = std::move(tag);
    return Status::Success;
}

bool ArtifactManager::CheckForNewManifest(bool* completed, Buffer* etag) {
    if (completed == nullptr || etag == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    *completed = false;
    SharedHandle<Configuration> configuration = PolicyManager::Instance().InForce();
    ArtifactManifestConfig config;
    if (!configuration || configuration->GetArtifactManifestConfig(kGlobal, &config) != Status::Success) {
        GLOG_STATUS(Status::InvalidState);
        return false;
    }
    // With nothing installed the stored tag is empty: any tag of the server is new.
    Buffer stored;
    SharedHandle<ArtifactManifest> installed;
    if (GetManifest(ArtifactKind::Global, &installed) == Status::Success) stored = installed->GetEtag();

    HttpRequestOptions options;
    std::string url;
    if (PrepareRequest(kGlobal, config.manifestRelativeUrl, HttpMethod::Head, false, &options, &url) !=
        Status::Success) {
        return false;
    }
    std::unique_ptr<HttpClient> client = HttpLib::CreateClient();
    if (!client) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return false;
    }
    Buffer headers;
    int32_t code = 0;
    const Status sent = client->Send(&options, nullptr, 0, nullptr, &headers, &code);
    if (sent != Status::Success) {
        GLOG_STATUS(sent);
        if (sent != Status::Canceled) AdvanceBaseUrl(kGlobal, false);
        return false;
    }
    const std::string shownHeaders =
        Artifacts::MaskNonAscii(reinterpret_cast<const char*>(headers.Data()), headers.Size());
    if (!IsSuccessCode(code)) {
        LogFailureCode(code, headers);
        AdvanceBaseUrl(kGlobal, false);
    }
    Buffer tag;
    if (headers.IsEmpty() ||
        Artifacts::ParseEtag(reinterpret_cast<const char*>(headers.Data()), headers.Size(), &tag) != Status::Success) {
        return false;
    }
    *completed = true;
    const bool changed = tag.View() != stored.View();
    if (changed) {
        GLOG(Logging::Info, "Current artifact etag [%s] does not match new etag [%s]", Printable(stored).c_str(),
             Printable(tag).c_str());
        GLOG(Logging::Info, "HTTP response: [%s]", shownHeaders.c_str());
    }
    *etag = std::move(tag);
    return changed;
}

Status ArtifactManager::ProcessManifest(const Buffer& json, const Buffer& signature, const Buffer& etag,
                                        ArtifactKind kind) {
    SharedHandle<ArtifactManifest> manifest = MakeShared<ArtifactManifest>(kind, this);
    if (!manifest) return GLOG_FAIL(Status::OutOfMemory);
    const char* message = "Artifacts processed successfully";
    Status result = kind == ArtifactKind::Global ? manifest->LoadDownloaded(json, signature, etag)
                                                 : manifest->LoadUserManifest(json);
    if (result != Status::Success) {
        message = "Failed to initialize downloaded manifest";
    } else if ((result = InstallArtifacts(manifest)) != Status::Success) {
        message = "Failed to process manifest";
    }
    GLOG(Logging::Info, "%s", message);
    return result;
}

Status ArtifactManager::InstallArtifacts(const SharedHandle<ArtifactManifest>& manifest) {
    if (!manifest) return GLOG_FAIL(Status::InvalidParameter);
    const ArtifactKind kind = manifest->GetKind();
    SharedHandle<ArtifactManifest> old;
    (void)GetManifest(kind, &old);
    if (old == manifest) old.Reset();
    // An installed set is dropped only when it is damaged: one that merely could not be
    // read now is kept as the backup to return to.
    bool unreadable = false;
    if (old && !old->Validate(&unreadable) && !unreadable) {
        (void)old->DeleteDirectory();
        old.Reset();
    }
    if (old) {
        const Unicode backup = old->GetBackupDirectory();
        GLOG(Logging::Info, "Backing up current artifacts to %s", Utf8(backup).c_str());
        const Status backedUp = old->MoveTo(backup);
        if (backedUp != Status::Success) {
            GLOG(Logging::Error, "Failed to backup current artifacts");
            return backedUp;
        }
    }
    const Unicode installed = manifest->GetInstallDirectory();
    GLOG(Logging::Info, "Installing new artifacts to %s", Utf8(installed).c_str());
    const Status moved = manifest->MoveTo(installed);
    if (moved == Status::Success) {
        GLOG(Logging::Info, "New artifacts installed successfully");
        if (old) (void)old->DeleteDirectory();
        ExclusiveLockGuard held(lock_);
        manifests_[kind] = manifest;
        return Status::Success;
    }
    GLOG(Logging::Error, "Failed to install new artifacts");
    (void)manifest->DeleteDirectory();
    if (old) {
        if (old->MoveTo(old->GetInstallDirectory()) == Status::Success) {
            GLOG(Logging::Info, "Successfully restored old artifacts");
        } else {
            GLOG(Logging::Error, "Failed to restore old artifacts");
            return GLOG_FAIL(Status::ArtifactInstallFailed);
        }
    }
    return moved;
}

Status ArtifactManager::GetManifest(ArtifactKind kind, SharedHandle<ArtifactManifest>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard held(lock_);
    const auto found = manifests_.find(kind);
    if (found == manifests_.end() || !found->second) return Status::NotFound;
    *out = found->second;
    return Status::Success;
}

Status ArtifactManager::FindArtifact(const Unicode& identifier, SharedHandle<Artifact>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard held(lock_);
    for (const ArtifactKind kind : {ArtifactKind::Global, ArtifactKind::User}) {
        const auto found = manifests_.find(kind);
        if (found == manifests_.end() || !found->second) continue;
        if (found->second->HasArtifact(identifier)) return found->second->GetArtifact(identifier, out);
    }
    return GLOG_FAIL(Status::NotFound);
}

bool ArtifactManager::HasArtifact(const Unicode& identifier) {
    SharedLockGuard held(lock_);
    for (const auto& [kind, manifest] : manifests_) {
        if (manifest && manifest->HasArtifact(identifier)) return true;
    }
    GLOG_STATUS(Status::NotFound);
    return false;
}

bool ArtifactManager::IsManifestValid(ArtifactKind kind) {
    SharedHandle<ArtifactManifest> manifest;
    if (GetManifest(kind, &manifest) != Status::Success) {
        GLOG_STATUS(Status::InvalidState);
        return false;
    }
    bool unreadable = false;
    if (manifest->Validate(&unreadable)) return true;
    if (unreadable) {
        // Nothing proves the set damaged: it is looked at again at the next check.
        GLOG(Logging::Warning, "Installed artifacts cannot be read now, checking them again later");
        return true;
    }
    return false;
}

void ArtifactManager::SetManifestForTesting(ArtifactKind kind, SharedHandle<ArtifactManifest> manifest) {
    ExclusiveLockGuard held(lock_);
    if (manifest) {
        manifests_[kind] = std::move(manifest);
    } else {
        manifests_.erase(kind);
    }
}

void ArtifactManager::RestoreFromBackup(ArtifactKind kind) {
    // A crash between the backup of the old set and the install of the new one leaves the
    // installed directory missing and the old set in the backup directory.
    const Unicode installed = ArtifactManifest::InstallDirectoryOf(kind);
    const Unicode backup = ArtifactManifest::BackupDirectoryOf(kind);
    if (installed.IsEmpty() || Utils::PathExists(installed) || !Utils::IsDirectory(backup)) return;
    GLOG(Logging::Notice, "Restoring artifacts from %s", Utf8(backup).c_str());
    const Status restored = ArtifactFiles::RenameTree(backup, installed);
    if (restored != Status::Success) GLOG(Logging::Error, "Failed to restore artifacts from %s", Utf8(backup).c_str());
}

Status ArtifactManager::InitializeDefaultArtifacts() {
    RestoreFromBackup(ArtifactKind::Global);
    RestoreFromBackup(ArtifactKind::User);
    SharedHandle<ArtifactManifest> manifest = MakeShared<ArtifactManifest>(ArtifactKind::Global, this);
    if (!manifest) return GLOG_FAIL(Status::OutOfMemory);
    Status result = manifest->LoadExisting();
    if (result == Status::Success) result = InstallArtifacts(manifest);
    if (result != Status::Success) {
        // A machine on which no set was ever installed has none to load: its first set comes
        // with the first manifest check. An installed set that does not load is a fault.
        const bool noneInstalled =
            !Utils::PathExists(ArtifactManifest::InstallDirectoryOf(ArtifactKind::Global));
        GLOG(noneInstalled ? Logging::Notice : Logging::Error,
             "Unable to initialize the installed global artifacts");
        GLOG_STATUS(result);
    }
    return result;
}

Status ArtifactManager::UpdateUserArtifacts(const SharedHandle<Configuration>& configuration, const Signal* cancel) {
    if (!configuration) return GLOG_FAIL(Status::InvalidParameter);
    RestoreFromBackup(ArtifactKind::User);
    const Buffer& json = configuration->GetUserArtifactManifest();
    if (!json.IsEmpty()) {
        SharedHandle<ArtifactManifest> manifest = MakeShared<ArtifactManifest>(ArtifactKind::User, this);
        if (!manifest) return GLOG_FAIL(Status::OutOfMemory);
        userCancel_.store(cancel);
        Status result = manifest->LoadUserManifest(json);
        if (result == Status::Success) result = InstallArtifacts(manifest);
        userCancel_.store(nullptr);
        if (result != Status::Success && result != Status::Canceled) {
            // A set that failed is not left half-made in the temporary directory.
            (void)ArtifactFiles::DeleteTree(ArtifactManifest::TmpDirectoryOf(ArtifactKind::User));
        }
        return result;
    }

    Map& response = configuration->GetPolicyResponse();
    // Fails only when the response map cannot be written.
    (void)Response::SetActionResult(response, PolicyAction::DownloadUserArtifacts,
                                    "No user artifacts are required", ActionStatus::Success);
    {
        // The set is gone from the store as well as from the disk.
        ExclusiveLockGuard held(lock_);
        manifests_.erase(ArtifactKind::User);
    }
    const Unicode installed = ArtifactManifest::InstallDirectoryOf(ArtifactKind::User);
    if (!installed.IsEmpty() && Utils::PathExists(installed)) {
        if (ArtifactFiles::DeleteTree(installed) != Status::Success) {
            // Fails only when the response map cannot be written.
            (void)Response::SetActionResult(response, PolicyAction::DownloadUserArtifacts,
                                            "Failed to delete existing user artifacts directory",
                                            ActionStatus::Warning);
        } else {
            GLOG(Logging::Info, "Successfully deleted existing user artifacts directory");
        }
    }
    return Status::Success;
}

// ---- Monitor -----------------------------------------------------------------------------

Status ArtifactManager::StartMonitor() {
    std::lock_guard<std::mutex> held(monitorLock_);
    if (thread_.IsRunning()) return GLOG_FAIL(Status::UnexpectedFailure);
    signal_.Reset();
    (void)thread_.Reset();
    const Status started = thread_.Start(&ArtifactManager::MonitorThreadProc, this);
    if (started != Status::Success || !thread_.IsRunning()) return GLOG_FAIL(Status::InvalidState);
    monitorRunning_.store(true);
    return Status::Success;
}

void ArtifactManager::StopMonitor() {
    std::lock_guard<std::mutex> held(monitorLock_);
    if (!thread_.IsRunning()) return;
    signal_.Set();
    (void)thread_.Join();
    (void)thread_.Reset();
    monitorRunning_.store(false);
}

void ArtifactManager::Wake() {
    signal_.Notify();
}

bool ArtifactManager::IsMonitorRunning() const {
    return thread_.IsRunning();
}

uint32_t ArtifactManager::MonitorThreadProc(void* argument) {
    auto* manager = static_cast<ArtifactManager*>(argument);
    if (manager == nullptr) return static_cast<uint32_t>(-static_cast<int32_t>(Status::UnexpectedFailure));
    t_onMonitor = true;
    return manager->MonitorLoop();
}

uint32_t ArtifactManager::MonitorLoop() {
    GLOG(Logging::Debug, "Starting manifest monitor thread");
    bool firstCycle = true;
    while (!signal_.IsSet()) {
        SharedHandle<Configuration> configuration = PolicyManager::Instance().InForce();
        const uint32_t interval =
            configuration ? configuration->GetManifestInterval() : ArtifactManifestConfig::kDefaultInterval;
        uint32_t waitSeconds = interval;
        if (interval == 0) {
            GLOG(Logging::Info, "Manifest download interval set to 0, disabling new manifest checks");
            waitSeconds = std::numeric_limits<uint32_t>::max();
        } else if (firstCycle && interval == ArtifactManifestConfig::kDefaultInterval) {
            waitSeconds = kFirstCheckSeconds;
        }
        firstCycle = false;
        GLOG(Logging::Debug, "Artifacts manifest monitor thread sleeping for %llu seconds",
             static_cast<unsigned long long>(waitSeconds));
        (void)signal_.WaitSeconds(waitSeconds);
        GLOG(Logging::Debug, "Artifacts manifest monitor thread waking up");
        if (signal_.IsSet()) break;

        // A changed interval takes effect at once: the cycle starts again with it.
        configuration = PolicyManager::Instance().InForce();
        if (configuration) {
            const uint32_t now = configuration->GetManifestInterval();
            if (now != interval || now == 0) continue;
        }

        GLOG(Logging::Info, "Checking if new global artifacts manifest is available");
        bool completed = false;
        Buffer newTag;
        const bool available = CheckForNewManifest(&completed, &newTag);
        GLOG(Logging::Info, "Checking if installed global artifacts are valid");
        const bool valid = IsManifestValid(ArtifactKind::Global);

        bool updated = false;
        if (available || !valid) {
            if (available) {
                GLOG(Logging::Info, "New global artifacts manifest is available, attempting artifact download");
            } else {
                GLOG(Logging::Info, "Current global artifacts have been corrupted, attempting artifact download");
            }
            GLOG(Logging::Info, "Downloading new global artifacts manifest");
            Buffer json;
            Buffer signature;
            Buffer tag;
            const Status downloaded = DownloadManifest(&json, &signature, &tag);
            if (downloaded != Status::Success) {
                GLOG(Logging::Error, "Failed to download new manifest");
            } else {
                GLOG(Logging::Info, "Processing newly downloaded global artifacts manifest");
                const Status processed = ProcessManifest(json, signature, tag, ArtifactKind::Global);
                if (processed == Status::Success) {
                    updated = true;
                } else {
                    // The installed set keeps its own tag: the server's tag still differs
                    // at the next check, so the set is fetched and tried again then (one
                    // interval later) instead of counting as installed.
                    GLOG(Logging::Error, "Failed to process new manifest with etag: %s", Printable(tag).c_str());
                }
            }
        }

        const bool upToDate = completed && ((!available && valid) || updated);
        bool reapply = false;
        if (updated) {
            GLOG(Logging::Info, "Global artifacts updated successfully");
            reapply = true;
        }
        const bool previous = g_globalUpToDate.load();
        // Found up to date for the first time since the start (or since they fell behind):
        // nothing about the artifacts changed, but the diagnostic settings, which follow the
        // flag, can apply now. The policy in force is applied again for them only when its
        // apply left them out for want of this check (so not when diagnostics are off, or the
        // set has none).
        bool confirmed = false;
        if (previous != upToDate) {
            if (!upToDate) {
                GLOG(Logging::Info, "Global artifacts may not be up to date");
                reapply = true;
            } else {
                confirmed = true;
            }
        }
        // Only an answer of the server tells whether the installed set is the published one;
        // an unanswered check leaves what the last answer said.
        if (completed) {
            const bool behind = !upToDate;
            // The policy response says whether the global set is behind: it is applied again
            // whenever that changes.
            if (g_globalBehind.exchange(behind) != behind) reapply = true;
        }
        GLOG(Logging::Info, "Global artifacts %s up to date with the latest published artifacts",
             upToDate ? "are" : "are not");
        g_globalUpToDate.store(upToDate);
        // Looked at after the flag is stored: an apply that begins from here on merges them.
        if (!reapply && confirmed) {
            const SharedHandle<Configuration> inForce = PolicyManager::Instance().InForce();
            confirmed = inForce && inForce->DiagnosticsAwaitCheck();
        }
        if ((reapply || confirmed) && !signal_.IsSet()) {
            if (reapply) {
                GLOG(Logging::Info, "Reapplying current policy after global artifact update");
            } else {
                GLOG(Logging::Info, "Reapplying current policy: global artifacts found up to date, its diagnostic "
                                    "settings apply now");
            }
            const Status reapplied = PolicyManager::Instance().Reapply();
            if (reapplied != Status::Success) GLOG_STATUS(reapplied);
        }
        completedCycles_.fetch_add(1);
    }
    return 0;
}

// ---- Accessors ---------------------------------------------------------------------------

namespace Artifacts {

Status GetArtifacts(ArtifactKind kind, Unicode* version, ArtifactContents* contents) {
    if (version == nullptr || contents == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *version = Unicode();
    contents->clear();
    if (kind != ArtifactKind::Global && kind != ArtifactKind::User) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<ArtifactManifest> manifest;
    if (PolicyManager::Instance().GetArtifactManager().GetManifest(kind, &manifest) != Status::Success) {
        return Status::Success;
    }
    std::vector<Unicode> identifiers;
    Status result = GetIdentifiers(static_cast<int32_t>(kind), &identifiers);
    if (result != Status::Success) return result;
    ArtifactContents taken;
    for (const Unicode& identifier : identifiers) {
        SharedHandle<Artifact> artifact;
        if (manifest->GetArtifact(identifier, &artifact) != Status::Success || !artifact) continue;
        Buffer content;
        result = artifact->Validate(&content);
        if (result != Status::Success) return result;
        taken[identifier] = std::move(content);
    }
    *version = Unicode(manifest->GetManifestVersion());
    *contents = std::move(taken);
    return Status::Success;
}

Status GetArtifactContent(ArtifactKind kind, const Unicode& identifier, Buffer* contents) {
    if (contents == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<ArtifactManifest> manifest;
    if (PolicyManager::Instance().GetArtifactManager().GetManifest(kind, &manifest) != Status::Success) {
        return Status::NotFound;
    }
    SharedHandle<Artifact> artifact;
    const Status found = manifest->GetArtifact(identifier, &artifact);
    if (found != Status::Success || !artifact) return Status::NotFound;
    return artifact->Validate(contents);
}

bool IsArtifactAvailable(ArtifactKind kind, const Unicode& identifier) {
    SharedHandle<ArtifactManifest> manifest;
    if (PolicyManager::Instance().GetArtifactManager().GetManifest(kind, &manifest) != Status::Success) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    return manifest->HasArtifact(identifier);
}

bool AreGlobalArtifactsUpToDate() {
    return g_globalUpToDate.load();
}

void SetForTesting(ArtifactKind kind, Unicode version, ArtifactContents contents) {
    SharedHandle<ArtifactManifest> manifest;
    if (!contents.empty() || !version.IsEmpty()) {
        manifest = ArtifactManifest::MakeInMemory(kind, Utf8(version), contents);
    }
    PolicyManager::Instance().GetArtifactManager().SetManifestForTesting(kind, std::move(manifest));
}

bool IsGlobalSetBehind() {
    return g_globalBehind.load();
}

void SetGlobalUpToDateForTesting(bool upToDate) {
    g_globalUpToDate.store(upToDate);
    g_globalBehind.store(false);
}

}  // namespace Artifacts
}  // namespace gardelin
