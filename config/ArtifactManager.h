// ArtifactManager: what the policy apply and the "policy" plugin need of the artifact store.
//
// The artifact store (manifests, downloads, verification, installation and its monitor
// thread) has not landed yet. This narrow surface stands in for it and is replaced by the
// store's own class when it lands; until then every operation succeeds without touching the
// network or the disk:
// - UpdateUserArtifacts succeeds and leaves the user set as it is (empty unless a test filled
//   it through Artifacts::SetForTesting): a policy without user artifacts has an empty user
//   set, which is no failure.
// - Wake, InitializeDefaultArtifacts, StartMonitor and StopMonitor only record the call, so
//   tests can see that the apply and the plugin drive the store as they should.
//
// Threads: every operation may be called from any thread; the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/ConditionVariable.h"
#include "foundation/Status.h"

namespace gardelin {

class ArtifactManager {
public:
    ArtifactManager() = default;
    ArtifactManager(const ArtifactManager&) = delete;
    ArtifactManager& operator=(const ArtifactManager&) = delete;

    // One attempt to download and validate the user artifacts named by the configuration
    // being applied. cancel (may be null) ends a download in progress when it is set.
    Status UpdateUserArtifacts(Signal* cancel);
    // Wakes the artifact monitor so that it checks the global manifest at once (the check
    // interval changed).
    void Wake();
    // Installs the artifacts shipped with the agent when none are installed yet.
    Status InitializeDefaultArtifacts();
    // Starts and stops the artifact monitor thread. StopMonitor on a stopped monitor does
    // nothing.
    Status StartMonitor();
    void StopMonitor();

    // Test support: the calls seen so far, and the result of the next user-artifact updates.
    uint32_t WakeCount() const { return wakeCount_.load(); }
    uint32_t UpdateUserArtifactsCount() const { return updateCount_.load(); }
    bool IsMonitorRunning() const { return monitorRunning_.load(); }
    void SetUpdateUserArtifactsResultForTesting(Status result) { updateResult_.store(result); }

private:
    std::atomic<uint32_t> wakeCount_{0};
    std::atomic<uint32_t> updateCount_{0};
    std::atomic<bool> monitorRunning_{false};
    std::atomic<int32_t> updateResult_{0};
};

}  // namespace gardelin
