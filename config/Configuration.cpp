// Configuration: construction, the getters, the policy file, the parse and the diagnostic
// merge. The artifact manifest settings are in ArtifactManifestConfig.cpp.
#include "config/Configuration.h"

#include <functional>
#include <map>
#include <string>
#include <vector>
#include <utility>

#include "config/Artifacts.h"
#include "config/Config.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "config/SectionReaderSupport.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/KordexFields.h"
#include "datamodel/YamlLib.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "foundation/PolicyFile.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

// The most unknown keys one warning names; the rest are counted.
constexpr size_t kMaxUnknownKeysNamed = 20;

// The action in which a section records its read (load_config for a section without one).
int32_t SectionReadAction(const std::string& section) {
    static const std::map<std::string, int32_t> kActions = {
        {"logging", PolicyAction::ReadLoggingConfig},
        {"brindlebaseComms", PolicyAction::ReadBrindlebaseConfig},
        {"kernel", PolicyAction::ReadKernelConfig},
        {"fileScore", PolicyAction::ReadMalwareConfig},
        {"endUserNotification", PolicyAction::ReadUserNotificationConfig},
        {"ransomware", PolicyAction::ReadDiagnosticRansomwareConfig},
        {"osintegration", PolicyAction::ReadAntivirusRegistrationConfig},
        {"events", PolicyAction::ReadEventsConfig},
    };
    const auto found = kActions.find(section);
    return found == kActions.end() ? int32_t{PolicyAction::LoadConfig} : found->second;
}

constexpr char kLogSource[] = "Configuration";
constexpr size_t kSectionCount = 9;

template <typename T>
void AddSection(std::map<std::string, SharedHandle<ConfigSection>>& sections) {
    SharedHandle<ConfigSection> section(MakeShared<T>());
    if (!section) {
        GLOG_STATUS(Status::OutOfMemory);
        return;
    }
    const std::string name = section->Name();
    sections.emplace(name, std::move(section));
}

// A new object of the section's own class, copied from the stored one.
template <typename T>
Status CopySection(const ConfigSection& stored, SharedHandle<ConfigSection>* out) {
    const T* typed = dynamic_cast<const T*>(&stored);
    if (typed == nullptr) return Status::UnexpectedFailure;
    SharedHandle<ConfigSection> copy(MakeShared<T>(*typed));
    if (!copy) return Status::OutOfMemory;
    *out = std::move(copy);
    return Status::Success;
}

using SectionCopier = Status (*)(const ConfigSection&, SharedHandle<ConfigSection>*);

SectionCopier CopierFor(const std::string& name) {
    static const std::map<std::string, SectionCopier> kCopiers = {
        {"logging", &CopySection<LoggingConfig>},
        {"brindlebaseComms", &CopySection<BrindlebaseCommsConfig>},
        {"kernel", &CopySection<KernelConfig>},
        {"fileScore", &CopySection<FileScoreConfig>},
        {"endUserNotification", &CopySection<EndUserNotificationConfig>},
        {"ransomware", &CopySection<RansomwareConfig>},
        {"osintegration", &CopySection<OsIntegrationConfig>},
        {"events", &CopySection<EventsConfig>},
        {"qa", &CopySection<QaConfig>},
    };
    auto found = kCopiers.find(name);
    return found == kCopiers.end() ? nullptr : found->second;
}

}  // namespace

Configuration::Configuration() {
    AddSection<LoggingConfig>(sections_);
    AddSection<BrindlebaseCommsConfig>(sections_);
    AddSection<KernelConfig>(sections_);
    AddSection<FileScoreConfig>(sections_);
    AddSection<EndUserNotificationConfig>(sections_);
    AddSection<RansomwareConfig>(sections_);
    AddSection<OsIntegrationConfig>(sections_);
    AddSection<EventsConfig>(sections_);
    AddSection<QaConfig>(sections_);
    if (sections_.size() != kSectionCount) GLOG_STATUS(Status::UnexpectedFailure);

    // Both entries exist from the start, so no lookup ever has to insert one.
    artifactManifests_.emplace(static_cast<int32_t>(ArtifactKind::User),
                               ArtifactManifestConfig(static_cast<int32_t>(ArtifactKind::User)));
    artifactManifests_.emplace(static_cast<int32_t>(ArtifactKind::Global),
                               ArtifactManifestConfig(static_cast<int32_t>(ArtifactKind::Global)));
}

const char* Configuration::AgentVersion() {
    // The version the agent reports in its documents and names its packages with.
    return Kordex::kAgentVersion;
}

Status Configuration::ReadFile(const Unicode& path) {
    const std::string pathText = path.GetUtf8(true);
    if (!Utils::PathExists(path)) {
        const std::string text = "Configuration file does not exist: " + pathText;
        GLOG(Logging::Error, "%s", text.c_str());
        Response::RecordAction(policyResponse_, PolicyAction::LoadConfig, text, Status::InvalidFile);
        return GLOG_FAIL(Status::InvalidFile);
    }

    Buffer contents;
    {
        ExclusiveLockGuard guard(lock_);
        // Every read of the policy on disk is checked as the one at start was: a file that
        // someone else could have written since is refused, and the response says why.
        std::string refusal;
        const Status status = PolicyFile::Read(path, &contents, &refusal);
        if (status != Status::Success) {
            // The refusal itself was logged where it was found.
            const bool refused = status == Status::InvalidConfiguration;
            const std::string text = refused ? refusal : "Unable to read configuration file: " + pathText;
            if (!refused) GLOG(Logging::Error, "%s", text.c_str());
            Response::RecordAction(policyResponse_, PolicyAction::LoadConfig, text, status);
            return GLOG_FAIL(status);
        }
    }
    return ParseYaml(contents);
}

Status Configuration::ParseYaml(const Buffer& yaml) {
    Map document;
    const Status status = YamlLib::LoadBuffer(yaml, document);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Configuration is not valid YAML");
        Response::RecordAction(policyResponse_, PolicyAction::LoadConfig, "Configuration is not valid YAML",
                               status);
        return GLOG_FAIL(status);
    }
    return Parse(document);
}

Status Configuration::Parse(const Map& document) {
    std::string text = "Successfully parsed configuration";
    Status result = Status::Success;
    Map working;
    {
        ExclusiveLockGuard guard(lock_);
        parsed_ = false;
        Status status = document_.CopyFrom(document);
        if (status == Status::Success) status = working.CopyFrom(document);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
        }

        // Every key read from here on is noted, with the values found of another type.
        Config::KeyLedger ledger;
        Config::KeyLedgerScope ledgerScope(&ledger);
        Config::NoteKeyRead(Config::kStrictModeKey);

        diagnosticsAwaitCheck_ = MergeDiagnosticConfig(working, policyResponse_);

        std::string agentId;
        ReadIdentityLocked(working, &agentId, &text, &result);

        connectionDelay_ = kDefaultConnectionDelay;
        // Optional key: a missing or wrong one keeps the default.
        (void)Config::GetWindowsU32(working, policyResponse_, "advanced.agent.connection_delay",
                                    &connectionDelay_, true);

        ReadArtifactManifestsLocked(working);

        GLOG(Logging::Info, "Read policy config:");
        GLOG(Logging::Info, "    Name:                    %s", policyName_.GetUtf8(true).c_str());
        GLOG(Logging::Info, "    Policy ID:               %s", policyId_.GetUtf8(true).c_str());
        GLOG(Logging::Info, "    Agent ID:                %s", agentId.c_str());
        GLOG(Logging::Info, "    Version:                 %s", policyVersion_.GetUtf8(true).c_str());
        GLOG(Logging::Info, "    User Artifacts Set:      %s", SectionReaderSupport::TrueFalse(userArtifactManifest_.Size() != 0));

        ReadSectionsLocked(working, ledger, &text, &result);
        WarnOfUnreadKeysLocked(ledger);
        parsed_ = true;
    }
    Response::RecordAction(policyResponse_, PolicyAction::LoadConfig, text, result);
    if (result != Status::Success) return GLOG_FAIL(result);
    return Status::Success;
}

void Configuration::ReadIdentityLocked(const Map& working, std::string* agentId, std::string* text,
                                       Status* result) {
    policyName_ = Unicode();
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetUnicode(working, policyResponse_, "inputs[0].name", &policyName_, true);
    if (policyName_.IsEmpty()) {
        *text = "No policy name found";
        *result = Status::InvalidConfiguration;
    }

    policyId_ = Unicode();
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetUnicode(working, policyResponse_, "inputs[0].id", &policyId_, true);
    if (policyId_.IsEmpty()) {
        policyId_ = Unicode(kDefaultPolicyId);
        *text = "No policy id found";
        *result = Status::InvalidConfiguration;
    }

    configVersion_ = Unicode();
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetUnicode(working, policyResponse_, "revision", &configVersion_, true);
    if (configVersion_.IsEmpty()) {
        configVersion_ = Unicode(kUnknownVersion);
        *text = "No config version found";
        *result = Status::InvalidConfiguration;
    }

    policyVersion_ = Unicode();
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetUnicode(working, policyResponse_, "inputs[0].revision", &policyVersion_, true);
    if (policyVersion_.IsEmpty()) {
        policyVersion_ = Unicode(kUnknownVersion);
        *text = "No policy version found";
        *result = Status::InvalidConfiguration;
    }

    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(working, policyResponse_, "pellory.agent.id", agentId, true);
    if (agentId->empty()) {
        *agentId = kDefaultAgentId;
        *text = "No agent id found";
        *result = Status::InvalidConfiguration;
    }
    DocumentContext::SetCorvaneAgentId(*agentId);
    std::string ownAgentId;
    if (Hash::Md5Hex("Gardelin" + *agentId, &ownAgentId) == Status::Success) {
        DocumentContext::SetAgentId(ownAgentId);
    }

    std::string hostId;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetString(working, policyResponse_, "pellory.host.id", &hostId, true);
    if (hostId.empty()) {
        hostId = kDefaultHostId;
        *text = "No host id found";
        *result = Status::InvalidConfiguration;
    }
    DocumentContext::SetHostId(hostId);
}

void Configuration::ReadArtifactManifestsLocked(const Map& working) {
    for (int32_t kind : {static_cast<int32_t>(ArtifactKind::Global), static_cast<int32_t>(ArtifactKind::User)}) {
        ArtifactManifestConfig& config = artifactManifests_[kind];
        config.kind = kind;
        // Fails only for a null config.
        (void)ReadArtifactManifestConfig(&config, working, policyResponse_);
    }

    // A policy without user artifacts is an ordinary policy (its user set is empty), so
    // the manifest's absence never reaches strict mode.
    Map userManifest;
    userArtifactManifest_ = Buffer();
    if (Config::GetMap(working, policyResponse_, "inputs[0].artifact_manifest", &userManifest, false) ==
            Status::Success &&
        !userManifest.IsEmpty()) {
        const Status json = userManifest.ToJsonBuffer(&userArtifactManifest_);
        if (json != Status::Success) GLOG_STATUS(json);
    }
}

void Configuration::ReadSectionsLocked(const Map& working, const Config::KeyLedger& ledger, std::string* text,
                                       Status* result) {
    // A value of the wrong type outside the sections fails the parse itself.
    if (!ledger.invalid.empty()) {
        *text = ledger.invalid.back();
        *result = Status::InvalidConfiguration;
    }
    // std::map keeps the sections in ascending order of name.
    for (auto& [name, section] : sections_) {
        const size_t invalidBefore = ledger.invalid.size();
        const Status status = section ? section->Read(working, policyResponse_) : Status(Status::UnexpectedFailure);
        if (status != Status::Success) {
            *text = "Failed to parse a portion of configuration (" + name + ")";
            GLOG(Logging::Error, "%s", text->c_str());
            *result = Status::InvalidConfiguration;
        }
        // A value of the wrong type never passes for a default: the section's own read
        // action fails with its name (the parse, for a section without one).
        if (ledger.invalid.size() > invalidBefore) {
            const int32_t action = SectionReadAction(name);
            if (action == PolicyAction::LoadConfig) {
                *text = ledger.invalid.back();
                *result = Status::InvalidConfiguration;
            } else {
                // Fails only when the response map cannot be written.
                (void)Response::SetActionResult(policyResponse_, action, ledger.invalid[invalidBefore],
                                                ActionStatus::Failure);
            }
        }
    }
}

void Configuration::WarnOfUnreadKeysLocked(const Config::KeyLedger& ledger) const {
    // A key no reader knows (a misspelt section) would otherwise leave its section at
    // its defaults without a word.
    const std::vector<std::string> unread = Config::UnreadKeys(document_, ledger.read);
    if (unread.empty()) return;
    std::string names;
    for (size_t i = 0; i < unread.size() && i < kMaxUnknownKeysNamed; ++i) {
        names += (i == 0 ? "" : ", ") + unread[i];
    }
    if (unread.size() > kMaxUnknownKeysNamed) {
        names += " and " + std::to_string(unread.size() - kMaxUnknownKeysNamed) + " more";
    }
    GLOG(Logging::Warning, "Unknown policy keys, not read by any setting: %s", names.c_str());
}

bool Configuration::DiagnosticsAwaitCheck() const {
    SharedLockGuard guard(lock_);
    return diagnosticsAwaitCheck_;
}

bool Configuration::MergeDiagnosticConfig(Map& document, Map& policyResponse) {
    // Diagnostic settings come only from the artifact, never from the policy itself.
    if (document.HasKey("diagnostic")) (void)document.Remove("diagnostic");  // checked present just above

    bool enabled = true;
    // Optional key: a missing or wrong one keeps the default.
    (void)Config::GetWindowsBool(document, policyResponse, "advanced.diagnostic.enabled", &enabled, true);
    if (!enabled) {
        GLOG(Logging::Info, "Diagnotics is disabled");
        GLOG_STATUS(Status::FeatureDisabled);
        return false;
    }
    if (!Artifacts::AreGlobalArtifactsUpToDate()) {
        GLOG(Logging::Info, "No recent check for global artifacts, disabling diagnostics");
        GLOG_STATUS(Status::FeatureDisabled);
        // A check that finds them up to date brings the settings, when the set holds them.
        return Artifacts::IsArtifactAvailable(ArtifactKind::Global, Unicode(kDiagnosticArtifact));
    }
    Buffer contents;
    if (Artifacts::GetArtifactContent(ArtifactKind::Global, Unicode(kDiagnosticArtifact), &contents) !=
        Status::Success) {
        GLOG(Logging::Notice, "Diagnotic configuration artifact is not available, it will be disabled");
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    Map diagnostic;
    if (YamlLib::LoadBuffer(contents, diagnostic) != Status::Success) {
        GLOG(Logging::Notice, "Unable to read diagnostic configuration, it will be disabled");
        GLOG_STATUS(Status::InvalidInput);
        return false;
    }
    if (document.SetMapMoved("diagnostic", std::move(diagnostic)) != Status::Success) {
        GLOG(Logging::Notice, "Unable to copy diagnostic configuration, it will be disabled");
        GLOG_STATUS(Status::UnexpectedFailure);
    }
    return false;
}

Status Configuration::CloneSection(const std::string& name, SharedHandle<ConfigSection>* out) const {
    if (name.empty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    auto found = sections_.find(name);
    if (found == sections_.end()) return GLOG_FAIL(Status::NotFound);
    const SharedHandle<ConfigSection>& stored = found->second;
    SectionCopier copier = CopierFor(name);
    if (!stored || stored->Name() != name || copier == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    const Status status = copier(*stored, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

SharedHandle<Map> Configuration::GetDocument() const {
    SharedHandle<Map> copy = MakeShared<Map>();
    if (!copy) {
        GLOG_STATUS(Status::OutOfMemory);
        return copy;
    }
    SharedLockGuard guard(lock_);
    const Status status = copy->CopyFrom(document_);
    if (status != Status::Success) GLOG_STATUS(status);
    return copy;
}

Unicode Configuration::GetPolicyName() const {
    SharedLockGuard guard(lock_);
    return policyName_;
}

Unicode Configuration::GetPolicyId() const {
    SharedLockGuard guard(lock_);
    return policyId_;
}

Unicode Configuration::GetPolicyVersion() const {
    SharedLockGuard guard(lock_);
    return policyVersion_;
}

Unicode Configuration::GetConfigVersion() const {
    SharedLockGuard guard(lock_);
    return configVersion_;
}

uint32_t Configuration::GetConnectionDelay() const {
    SharedLockGuard guard(lock_);
    return connectionDelay_;
}

bool Configuration::IsParsed() const {
    SharedLockGuard guard(lock_);
    return parsed_;
}

Status Configuration::GetArtifactManifestConfig(int32_t kind, ArtifactManifestConfig* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    auto found = artifactManifests_.find(kind);
    if (found == artifactManifests_.end()) return GLOG_FAIL(Status::NotFound);
    *out = found->second;
    return Status::Success;
}

Status Configuration::SetArtifactManifestConfig(int32_t kind, const ArtifactManifestConfig& config) {
    ExclusiveLockGuard guard(lock_);
    auto found = artifactManifests_.find(kind);
    if (found == artifactManifests_.end()) return GLOG_FAIL(Status::NotFound);
    found->second = config;
    // The entry stays the kind it is stored as, whatever kind the given settings were built for.
    found->second.kind = kind;
    return Status::Success;
}

void Configuration::AdvanceBaseUrl(int32_t kind) {
    ExclusiveLockGuard guard(lock_);
    auto found = artifactManifests_.find(kind);
    if (found == artifactManifests_.end()) {
        GLOG_STATUS(Status::NotFound);
        return;
    }
    ArtifactManifestConfig& config = found->second;
    const size_t next = static_cast<size_t>(config.baseUrlIndex) + 1;
    config.baseUrlIndex = next < config.baseUrls.size() ? static_cast<uint32_t>(next) : 0;
}

uint32_t Configuration::GetManifestInterval() const {
    SharedLockGuard guard(lock_);
    // The global entry exists from construction; the lookup never inserts under the shared
    // lock (an absent entry would read as its defaults).
    auto found = artifactManifests_.find(static_cast<int32_t>(ArtifactKind::Global));
    return found == artifactManifests_.end() ? ArtifactManifestConfig::kDefaultInterval
                                             : found->second.interval;
}

}  // namespace gardelin
