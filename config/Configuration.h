// Configuration: one parsed policy. It holds the policy document, the identity of the
// policy, the agent and the host, the settings of the two artifact manifests, one settings
// object per configuration section, and the policy response in which reading and applying
// the policy record their actions.
//
// Lifecycle: created empty (the nine sections and both manifest entries with their
// defaults, not parsed); filled once by ReadFile, ParseYaml or Parse; then handed to the
// apply, after which it either becomes the configuration in force or is dropped. A second
// parse of one object is not made: a re-apply parses the stored document into a new object.
// A missing, unreadable or non-YAML file leaves the object unparsed.
//
// Side effects: Parse stores the management agent's id, the agent's own id and the host id
// in the process-wide DocumentContext, and the section readers make their own updates there,
// when the parse runs. Callers that must keep the document context and the configuration in
// force consistent parse under their own apply lock.
//
// Threads: `lock_` is exclusive for the whole parse and for every change of the manifest
// settings, shared by every getter; no lookup under the shared lock ever inserts (both
// manifest entries exist from construction). GetPolicyResponse and GetUserArtifactManifest
// hand out the objects themselves without the lock: the policy response is written only by
// the thread that parses or applies this configuration, the user manifest is read by the
// artifact store during the apply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigSection.h"
#include "config/TlsConfig.h"
#include "datamodel/Map.h"
#include "foundation/Buffer.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

namespace Config {
struct KeyLedger;
}  // namespace Config

// The settings of one artifact manifest (copyable).
class ArtifactManifestConfig {
public:
    static constexpr uint32_t kDefaultInterval = 3600;

    ArtifactManifestConfig() = default;
    explicit ArtifactManifestConfig(int32_t manifestKind) : kind(manifestKind) {}

    // 1 global, 2 user (0 for settings built without a kind).
    int32_t kind = 0;
    // TLS options of the manifest and artifact downloads.
    TlsConfig tls;
    // PEM text of the key that verifies the manifest signature.
    std::string publicKey;
    // Origins the manifest and artifacts are fetched from, tried in turn.
    std::vector<Unicode> baseUrls;
    // Which base URL is tried now.
    uint32_t baseUrlIndex = 0;
    // API key sent to the management console (user kind); never sent over plain http.
    Unicode apiKey;
    // Path of the manifest archive below a base URL.
    Unicode manifestRelativeUrl;
    // Seconds between two checks for a new global manifest.
    uint32_t interval = kDefaultInterval;
};

class Configuration {
public:
    // Defaults of the identity keys a policy lacks.
    static constexpr char kDefaultPolicyId[] = "11111111-1111-1111-1111-111111111111";
    static constexpr char kDefaultAgentId[] = "11111111-1111-1111-1111-111111111111";
    static constexpr char kDefaultHostId[] = "00000000-0000-0000-0000-000000000000";
    static constexpr char kUnknownVersion[] = "unknown";
    // Seconds the first apply waits for the management agent unless the policy says.
    static constexpr uint32_t kDefaultConnectionDelay = 60;
    // The publisher's artifact service, the global manifest's default origin.
    static constexpr char kDefaultGlobalArtifactOrigin[] = "https://artifacts.corvane-gardelin.net";
    // The global artifact that holds the diagnostic settings.
    static constexpr char kDiagnosticArtifact[] = "diagnostic-configuration-v1";

    Configuration();
    ~Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Reads and parses the policy file; a missing file is -14 (InvalidFile), an unreadable one
    // the read's status, text that is not YAML the YAML reader's status (load_config recorded
    // as failure in each case).
    Status ReadFile(const Unicode& path);
    // Parses YAML text.
    Status ParseYaml(const Buffer& yaml);
    // Parses a policy document: identity, connection delay, manifest settings, user
    // manifest, then every section's Read in ascending order of name. Missing identity keys
    // take their defaults and make the result -33 (InvalidConfiguration); load_config records
    // the outcome.
    Status Parse(const Map& document);

    // A fresh copy of one section's settings: -2 (InvalidParameter) for an empty name,
    // -7 (NotFound) for an unknown one, -37 (UnexpectedFailure) when the stored object does
    // not match its name.
    Status CloneSection(const std::string& name, SharedHandle<ConfigSection>* out) const;

    // A new copy of the policy document as it was given to the parse.
    SharedHandle<Map> GetDocument() const;

    Unicode GetPolicyName() const;
    Unicode GetPolicyId() const;
    Unicode GetPolicyVersion() const;
    Unicode GetConfigVersion() const;
    uint32_t GetConnectionDelay() const;
    bool IsParsed() const;

    // The policy response under construction (no lock: see the header comment).
    Map& GetPolicyResponse() { return policyResponse_; }
    // The JSON text of "inputs[0].artifact_manifest", empty when the policy has none.
    Buffer& GetUserArtifactManifest() { return userArtifactManifest_; }

    // The settings of a kind (1 global, 2 user); -7 (NotFound) for another kind.
    Status GetArtifactManifestConfig(int32_t kind, ArtifactManifestConfig* out) const;
    // Replaces the settings of a kind; -7 (NotFound) for another kind.
    Status SetArtifactManifestConfig(int32_t kind, const ArtifactManifestConfig& config);
    // Moves the kind's base URL index to the next URL, back to 0 after the last.
    void AdvanceBaseUrl(int32_t kind);
    // The global manifest's check interval in seconds.
    uint32_t GetManifestInterval() const;

    // Replaces any "diagnostic" key of the document by the diagnostic settings artifact when
    // diagnostics are enabled and the global artifacts are up to date. Never fails. True when
    // the settings were left out only because no check has yet found the global artifacts up
    // to date.
    static bool MergeDiagnosticConfig(Map& document, Map& policyResponse);
    // Whether this configuration's parse left the diagnostic settings out for want of that
    // check: the artifact monitor applies it again once the check is made.
    bool DiagnosticsAwaitCheck() const;
    // Resets `config` and reads the manifest settings of config->kind from the document.
    static Status ReadArtifactManifestConfig(ArtifactManifestConfig* config, const Map& document,
                                             Map& policyResponse);

    // The agent's own version text in the default global manifest path.
    static const char* AgentVersion();

private:
    // Parse's steps, with the lock held. A step that finds a fault sets *text and *result; a
    // later fault's replaces an earlier one's.
    // The policy's name, id and revision, the configuration's revision, and the agent and
    // host ids (each missing one replaced by its default); the agent id into *agentId.
    void ReadIdentityLocked(const Map& working, std::string* agentId, std::string* text, Status* result);
    // The two artifact manifests' settings and the policy's user artifact manifest.
    void ReadArtifactManifestsLocked(const Map& working);
    // Every section's settings, and the values of the wrong type the ledger noted.
    void ReadSectionsLocked(const Map& working, const Config::KeyLedger& ledger, std::string* text,
                            Status* result);
    // A warning naming the document's keys that no setting read.
    void WarnOfUnreadKeysLocked(const Config::KeyLedger& ledger) const;

    mutable ReadWriteMutex lock_;
    // Section name to its settings, in ascending order of name.
    std::map<std::string, SharedHandle<ConfigSection>> sections_;
    Unicode policyVersion_;
    Unicode configVersion_;
    Unicode policyId_;
    Unicode policyName_;
    uint32_t connectionDelay_ = 0;
    Buffer userArtifactManifest_;
    std::map<int32_t, ArtifactManifestConfig> artifactManifests_;
    Map document_;
    Map policyResponse_;
    bool parsed_ = false;
    bool diagnosticsAwaitCheck_ = false;
};

}  // namespace gardelin
