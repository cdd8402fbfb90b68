// ArtifactManager: the artifact store. It holds the installed manifest of each kind, fetches
// manifests and artifacts over HTTP(S), installs a new set through a temporary directory with
// a backup of the old one and a rollback, and runs the thread "ArtifactManifestDownload",
// which asks the artifact server at the configured interval whether the global manifest has
// changed (log source "Artifacts"; directory layout in ArtifactStore.h).
//
// Requests take a copy of the kind's ArtifactManifestConfig from the configuration being
// applied (during an apply) or the one in force, and follow these rules:
// - the URL is the base URL at the configured index, "/" when the relative URL lacks it,
//   then the relative URL; a request that fails (send error, no body, status outside
//   200..299) moves the configuration to its next base URL;
// - TLS is required for https URLs; peer and host name are verified unless the policy
//   turns that off; a CA SHA-256 pin is libcurl's pinned public key ("sha256//<base64>",
//   the prefix added when missing); redirects are never followed;
// - an API key is never sent over plain http: such a request is refused
//   (-33 (InvalidConfiguration), logged);
// - every request has a 300-second time-out; an artifact's body may not exceed its
//   manifest's encoded size plus one byte, the manifest archive 100 MiB (the transfer is
//   aborted beyond);
// - each download has cancel signals of its own: the policy plugin's stop signal, and the
//   monitor's stop for global artifacts or the running apply's cancel signal for user
//   artifacts. No shared signal is ever reset by a download.
//
// Start-up: InitializeDefaultArtifacts first restores an installed directory that is
// missing from its backup (a crash between the backup and the install leaves the set there),
// then loads and installs the global set found on disk.
//
// The up-to-date flag of the global artifacts (Artifacts::AreGlobalArtifactsUpToDate) and
// the behind flag (Artifacts::IsGlobalSetBehind: the server named a set that could not be
// installed) are written only by the monitor at the end of a completed cycle; the policy in
// force is re-applied after every update of the global set, when the set falls behind or
// stops being up to date, and when it is first found up to date only if the policy's apply
// left the set's diagnostic settings out for want of that check. A
// published set that could not be installed is fetched and tried again at every check until
// it is installed: the installed set keeps its own entity tag.
//
// Threads: every public member may be called from any thread. The map of installed
// manifests is guarded by the manager's reader-writer lock (shared for lookups, exclusive to
// replace an entry). StartMonitor and StopMonitor are serialised by their own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "config/ArtifactStore.h"
#include "config/Artifacts.h"
#include "foundation/Buffer.h"
#include "foundation/ConditionVariable.h"
#include "foundation/HttpRequestOptions.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"

namespace gardelin {

class ArtifactManifestConfig;
class Configuration;

class ArtifactManager {
public:
    // The first wait after the monitor starts when the interval is the default hour.
    static constexpr uint32_t kFirstCheckSeconds = 300;
    static constexpr uint32_t kRequestTimeoutMs = 300000;

    ArtifactManager();
    virtual ~ArtifactManager();
    ArtifactManager(const ArtifactManager&) = delete;
    ArtifactManager& operator=(const ArtifactManager&) = delete;

    // HEAD of the global manifest. *completed is true when the server's entity tag was
    // obtained (then *etag holds it); the result is true when it differs from the installed
    // global manifest's tag.
    virtual bool CheckForNewManifest(bool* completed, Buffer* etag);
    // GET of the global manifest archive: its "manifest.json", "manifest.sig" and the entity
    // tag of the response.
    virtual Status DownloadManifest(Buffer* json, Buffer* signature, Buffer* etag);
    // GET of one artifact of the kind of its identifier; the body may not exceed
    // encodedSize + 1 bytes. A non-2xx answer still hands its body out (it then fails the
    // size and digest checks).
    virtual Status DownloadArtifact(const Unicode& relativeUrl, const Unicode& identifier, uint64_t encodedSize,
                                    Buffer* out);

    // Loads, checks and installs a downloaded manifest of the kind.
    Status ProcessManifest(const Buffer& json, const Buffer& signature, const Buffer& etag, ArtifactKind kind);
    // Installs a loaded manifest as its kind's set (backup, install, restore on failure).
    Status InstallArtifacts(const SharedHandle<ArtifactManifest>& manifest);

    // -7 (NotFound) when no manifest of the kind is installed.
    Status GetManifest(ArtifactKind kind, SharedHandle<ArtifactManifest>* out);
    // Whether a set of the kind is installed and in use.
    bool HasManifest(ArtifactKind kind) {
        SharedHandle<ArtifactManifest> manifest;
        return GetManifest(kind, &manifest) == Status::Success;
    }
    // The installed manifests asked in kind order (global, then user); -7 (NotFound) when none
    // maps it.
    Status FindArtifact(const Unicode& identifier, SharedHandle<Artifact>* out);
    bool HasArtifact(const Unicode& identifier);
    bool IsManifestValid(ArtifactKind kind);

    // Start-up: restores missing installed directories from their backups, then loads the
    // installed global set and makes it the current one.
    Status InitializeDefaultArtifacts();
    // Installs the user manifest of the configuration being applied, or removes the user
    // artifacts when it has none (recorded in its policy response). cancel (not owned, may
    // be null) aborts the downloads of this update when set.
    Status UpdateUserArtifacts(const SharedHandle<Configuration>& configuration, const Signal* cancel);

    // -37 (UnexpectedFailure) when the monitor runs; -4 (InvalidState) when it could not be
    // started.
    Status StartMonitor();
    // Nothing when the monitor does not run; otherwise stops it, joins and resets the thread.
    void StopMonitor();
    // Wakes the monitor for a check at once (the interval changed).
    void Wake();
    bool IsMonitorRunning() const;

    // The number of monitor cycles that reached their end (tests wait for one).
    uint64_t CompletedCycles() const { return completedCycles_.load(); }
    // Installs a set directly (tests that need an artifact set in place without a server).
    void SetManifestForTesting(ArtifactKind kind, SharedHandle<ArtifactManifest> manifest);

    // Builds the request options of a request of the kind; *url receives the full URL.
    Status PrepareRequest(int32_t kind, const Unicode& relativeUrl, HttpMethod method, bool fromPending,
                          HttpRequestOptions* options, std::string* url);

private:
    static uint32_t MonitorThreadProc(void* argument);
    uint32_t MonitorLoop();
    // The configuration a request of this kind uses: the one being applied when allowed and
    // an apply runs, else the one in force.
    SharedHandle<Configuration> ConfigurationFor(bool allowPending);
    void AdvanceBaseUrl(int32_t kind, bool fromPending);
    void AddAbortSignals(int32_t kind, HttpRequestOptions* options);
    void RestoreFromBackup(ArtifactKind kind);

    ReadWriteMutex lock_;
    std::map<ArtifactKind, SharedHandle<ArtifactManifest>> manifests_;

    std::mutex monitorLock_;
    Thread thread_{"ArtifactManifestDownload"};
    Signal signal_;
    std::atomic<bool> monitorRunning_{false};
    std::atomic<uint64_t> completedCycles_{0};
    // The cancel signal of the user update in progress (set only during UpdateUserArtifacts,
    // which runs under the policy manager's apply lock).
    std::atomic<const Signal*> userCancel_{nullptr};
};

namespace Artifacts {

// The longest entity tag accepted (characters between the quotes).
inline constexpr size_t kMaxEtagLength = 256;

// Fills request options: method, TLS required for https, verification flags, the 300 s
// time-out, the URL, CA certificates, the CA pin, client certificate and key, the API key.
// -33 (InvalidConfiguration, logged) for an API key with a URL that is not https.
Status SetupHttpRequest(const ArtifactManifestConfig& config, const std::string& url, HttpMethod method,
                        HttpRequestOptions* options);
// The entity tag of a response header block: the first line (LF or CRLF ends) that reads
// "ETag:", optional white space, an optional weak marker "W/", then a quoted tag of 1 to
// kMaxEtagLength characters other than a quote or a control character, then only white
// space. -2 (InvalidParameter) for empty text, -7 (NotFound) when no line matches.
Status ParseEtag(const char* text, size_t length, Buffer* etag);
// The text with every byte from 0x80 up, and every control byte but tab, CR and LF, as "?".
std::string MaskNonAscii(const char* text, size_t length);

}  // namespace Artifacts
}  // namespace gardelin
