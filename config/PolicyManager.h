// PolicyManager: the one process-wide holder of the configuration in force, the registry of
// the section callbacks (in their fixed apply order), the artifact store, and the policy state
// that is reported to the management agent. Config:: and Policy:: (config/Policy.h) are the
// operations the rest of the agent calls; this class is their implementation and what the
// artifact store and the tests reach directly.
//
// Lifecycle: built on first use and never destroyed (applies may run on threads that outlive
// static destruction). Applies are refused from PolicyManager::Stop (plugin shutdown) until
// PolicyManager::Start (plugin init); the process starts with applies allowed so that the
// policy can be applied before the plugin is initialised.
//
// Locks: applyLock is held exclusively for a whole apply (BeginApply .. EndApply), for a
// status change and for the stop; the artifact store reads the configuration in force under
// it shared (CurrentLocked). stateLock guards only the published state, so state reads never
// wait for an apply. Callbacks run with applyLock held and must not call back into the
// manager (no apply, status change or registration from inside a callback).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ArtifactManager.h"
#include "config/ConfigSection.h"
#include "config/Policy.h"
#include "datamodel/Map.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class Configuration;

class PolicyManager {
public:
    // The section names in apply order.
    static const std::vector<std::string>& SectionOrder();

    static PolicyManager& Instance();

    PolicyManager();
    PolicyManager(const PolicyManager&) = delete;
    PolicyManager& operator=(const PolicyManager&) = delete;

    // Config::RegisterCallback.
    Status RegisterCallback(const std::string& name, ConfigCallback callback, bool replace);

    // BeginApply sets the cancel signal of the apply still running
    // (ending its downloads and waits), takes applyLock exclusively, marks the apply and
    // gives it a cancel signal of its own; EndApply releases the lock when BeginApply ran.
    void BeginApply();
    void EndApply();

    // Only between BeginApply and EndApply (-37 (UnexpectedFailure) otherwise, or for no
    // configuration).
    Status Apply(SharedHandle<Configuration> configuration, bool rollbackAllowed, const uint64_t* index);
    // The section part of an apply; *response receives the policy response document.
    Status ApplySections(const SharedHandle<Configuration>& configuration, Map* response);
    // Applies the policy in force again from its document (-4 (InvalidState) when none was
    // ever parsed).
    Status Reapply();

    // Stores and publishes the status (under applyLock).
    void SetStatus(int32_t status);
    // Copies of the published state; null outputs are skipped.
    void GetState(Map* document, Map* appliedPolicy, int32_t* status, uint64_t* index) const;

    // Plugin init allows applies again; plugin shutdown refuses every later apply, puts an
    // empty configuration in force and removes every callback (the sections stay).
    void Start();
    void Stop();

    // Sets the cancel signal of the running apply, if any (plugin shutdown).
    void CancelApply();

    // The configuration in force. The caller holds applyLock (shared or exclusive).
    SharedHandle<Configuration> CurrentLocked() const { return current_; }
    // The configuration in force, taking applyLock shared unless this thread runs the apply.
    SharedHandle<Configuration> InForce();
    // The configuration whose user artifacts are being updated; empty outside that step.
    SharedHandle<Configuration> Pending() const;
    ReadWriteMutex& ApplyLock() { return applyLock_; }
    ArtifactManager& GetArtifactManager() { return *artifactManager_; }
    // True while no global artifact set is installed: every apply then fails its artifact
    // actions until the first set arrives with the first manifest check, as on a machine's
    // first start.
    bool AwaitsFirstArtifacts() {
        return artifactManager_ && !artifactManager_->HasManifest(ArtifactKind::Global);
    }
    // True when the last apply failed only for want of the first global artifact set (its
    // only unsuccessful actions need the set): a first start, no fault.
    bool LastApplyAwaitedArtifacts() const { return failedAwaitingArtifacts_.load(); }

    // Tests: back to the state of construction (no callbacks, empty configuration in force,
    // state 0/0, applies allowed, no applied-policy document). Not while an apply runs.
    void ResetForTesting();
    // Tests: the wait between two attempts at the user artifacts (1 s by default).
    void SetUserArtifactRetryWaitForTesting(uint32_t milliseconds) { userRetryWaitMs_.store(milliseconds); }

private:
    bool IsApplying() const;
    void SetStatusLocked(int32_t status);
    void SetPending(SharedHandle<Configuration> configuration);
    Status UpdateUserArtifacts(const SharedHandle<Configuration>& configuration, Map& policyResponse,
                               Unicode* version, ArtifactContents* contents);
    Status ConfigureSections(const SharedHandle<Configuration>& configuration,
                             ArtifactContents* globalArtifacts);
    void CheckAgentConnectivity(const SharedHandle<Configuration>& configuration, Map& policyResponse);

    // The thread between BeginApply and EndApply (none outside an apply).
    std::atomic<std::thread::id> applyOwner_{};

    mutable ReadWriteMutex stateLock_;
    Map publishedDocument_;
    Map publishedAppliedPolicy_;
    int32_t publishedStatus_ = PolicyStatus::Starting;
    uint64_t publishedIndex_ = 0;

    int32_t status_ = PolicyStatus::Starting;
    uint64_t index_ = 0;
    Map appliedPolicy_;
    SharedHandle<Configuration> current_;
    mutable std::mutex pendingLock_;
    SharedHandle<Configuration> pending_;
    // The running apply's own cancel signal (guarded by pendingLock_); a new one per apply,
    // so that no apply ever resets a signal another one may still watch.
    SharedHandle<Signal> applyCancel_;
    std::atomic<uint32_t> userRetryWaitMs_{1000};
    std::map<std::string, ConfigCallback> callbacks_;
    std::vector<std::string> applyOrder_;
    ReadWriteMutex applyLock_;
    SharedHandle<ArtifactManager> artifactManager_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failedAwaitingArtifacts_{false};
};

}  // namespace gardelin
