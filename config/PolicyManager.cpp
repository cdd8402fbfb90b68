// PolicyManager: the callback registry, the apply with its rollback, the section step and the
// published policy state.
#include "config/PolicyManager.h"

#include <algorithm>
#include <cinttypes>
#include <utility>
#include <vector>

#include "config/Configuration.h"
#include "config/Policy.h"
#include "config/PolicyHooks.h"
#include "config/Response.h"
#include "datamodel/DocumentContext.h"
#include "foundation/Logging.h"
#include "foundation/ProcessStop.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Policy";

// Attempts at the user artifacts per apply, one second apart on the apply's cancel signal.
constexpr int kUserArtifactAttempts = 10;
constexpr uint32_t kWaitMilliseconds = 1000;

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(true);
}

// Whether every action the response does not record as success is one that cannot succeed
// before a global artifact set is installed: the download itself and the malware model's.
bool OnlyArtifactActionsFailed(const Map& response) {
    const std::vector<int32_t> failed = Response::UnsuccessfulActions(response);
    return !failed.empty() && std::all_of(failed.begin(), failed.end(), [](int32_t code) {
        return code == PolicyAction::DownloadGlobalArtifacts || code == PolicyAction::ReadMalwareConfig ||
               code == PolicyAction::LoadMalwareModel || code == PolicyAction::ConfigureMalware;
    });
}

// "<text> (<section name>)", the form of the workflow messages about one section.
std::string SectionMessage(const char* text, const std::string& name) {
    return std::string(text) + " (" + name + ")";
}

void SendAppliedPolicy(const Map& document) {
    // The document output and the metadata trigger report nothing the apply acts on.
    (void)PolicyHooks::SendDocument(document);
    (void)PolicyHooks::SendOffSchedule();
}

}  // namespace

const std::vector<std::string>& PolicyManager::SectionOrder() {
    static const std::vector<std::string> kOrder = {
        "logging",    "brindlebaseComms", "kernel", "fileScore", "endUserNotification",
        "ransomware", "osintegration",    "events", "qa",
    };
    return kOrder;
}

PolicyManager& PolicyManager::Instance() {
    // Never destroyed: the artifact monitor and the management-agent link may still apply or
    // read the state while the process exits.
    static PolicyManager* instance = new PolicyManager();
    return *instance;
}

PolicyManager::PolicyManager()
    : current_(MakeShared<Configuration>()), artifactManager_(MakeShared<ArtifactManager>()) {
    for (const std::string& name : SectionOrder()) {
        applyOrder_.push_back(name);
        callbacks_.emplace(name, ConfigCallback());
    }
}

Status PolicyManager::RegisterCallback(const std::string& name, ConfigCallback callback, bool replace) {
    if (name.empty() || !callback) return GLOG_FAIL(Status::InvalidParameter);
    // Registrations happen while the plugins start; the lock only keeps a late one from
    // changing the registry under a running apply.
    ExclusiveLockGuard guard(applyLock_);
    auto found = callbacks_.find(name);
    if (found == callbacks_.end()) return GLOG_FAIL(Status::NotFound);
    if (found->second && !replace) return GLOG_FAIL(Status::AlreadyExists);
    found->second = std::move(callback);
    GLOG(Logging::Info, "Registered configuration callback for %s", name.c_str());
    return Status::Success;
}

void PolicyManager::BeginApply() {
    CancelApply();
    applyLock_.LockExclusive();
    applyOwner_.store(std::this_thread::get_id());
    SharedHandle<Signal> cancel = MakeShared<Signal>();
    std::lock_guard<std::mutex> held(pendingLock_);
    applyCancel_ = std::move(cancel);
}

void PolicyManager::CancelApply() {
    std::lock_guard<std::mutex> held(pendingLock_);
    if (applyCancel_) applyCancel_->Set();
}

SharedHandle<Configuration> PolicyManager::InForce() {
    if (IsApplying()) return current_;
    SharedLockGuard guard(applyLock_);
    return current_;
}

void PolicyManager::EndApply() {
    // Only the thread that began the apply ends it: an EndApply without a BeginApply must
    // never release the lock of an apply running on another thread.
    if (applyOwner_.load() != std::this_thread::get_id()) return;
    applyOwner_.store(std::thread::id());
    applyLock_.Unlock();
}

bool PolicyManager::IsApplying() const {
    return applyOwner_.load() == std::this_thread::get_id();
}

Status PolicyManager::Apply(SharedHandle<Configuration> configuration, bool rollbackAllowed,
                            const uint64_t* index) {
    GLOG(Logging::Notice, "Applying policy");
    if (!configuration || !IsApplying()) return GLOG_FAIL(Status::UnexpectedFailure);
    if (index != nullptr) index_ = *index;
    SetStatusLocked(PolicyStatus::Configuring);

    Map response;
    Status result = ApplySections(configuration, &response);

    bool rolledBack = false;
    Map rollbackResponse;
    const uint32_t oldInterval =
        current_ ? current_->GetManifestInterval() : ArtifactManifestConfig::kDefaultInterval;
    const uint32_t newInterval = configuration->GetManifestInterval();
    bool storeMissing = false;
    if (oldInterval != newInterval) {
        GLOG(Logging::Debug, "Manifest check interval changed from %ds to %ds signalling download thread",
             static_cast<int>(oldInterval), static_cast<int>(newInterval));
        if (artifactManager_) {
            artifactManager_->Wake();
        } else {
            result = Status::UnexpectedFailure;
            storeMissing = true;
        }
    }

    if (result == Status::Success) {
        failedAwaitingArtifacts_.store(false);
        current_ = configuration;
        Map document;
        (void)Config::BuildAppliedPolicyDocument(response, false, nullptr, &document);
        // Stored before the state is published, so a report never pairs the new status with
        // the previous apply's document.
        appliedPolicy_.MoveFrom(document);
        SetStatusLocked(PolicyStatus::Healthy);
        SendAppliedPolicy(appliedPolicy_);
        return Status::Success;
    }

    if (!storeMissing) {
        // A configuration that did not parse never goes into force: the policy in force stays.
        const bool parsed = configuration->IsParsed();
        const bool awaited = AwaitsFirstArtifacts() && OnlyArtifactActionsFailed(response);
        failedAwaitingArtifacts_.store(awaited);
        // An apply the agent's stop cut short (its sections fail as their plugins go) is no
        // failed policy, and nothing is rolled back on the way out.
        const bool stopping = ProcessStop::IsStopping() || Policy::StopSignal().IsSet();
        const Logging::LogLevel level = awaited || stopping ? Logging::Notice : Logging::Error;
        if (!current_ || !current_->IsParsed()) {
            GLOG(level, "Initial configuration application failed");
            if (parsed) current_ = configuration;
            result = Status::InitialPolicyFailed;
        } else if (!rollbackAllowed || stopping) {
            GLOG(level, "Policy failed to apply and rollback is disabled");
            if (parsed) current_ = configuration;
            result = Status::PolicyAppliedWithErrors;
        } else {
            GLOG(Logging::Error, "Application of new configuration failed, attempting to roll back");
            SharedHandle<Configuration> rollback = MakeShared<Configuration>();
            SharedHandle<Map> document = current_->GetDocument();
            Status parse = Status::OutOfMemory;
            if (rollback && document) parse = rollback->Parse(*document);
            if (parse != Status::Success) {
                result = Status::PolicyRollbackFailed;
            } else {
                rolledBack = true;
                result = ApplySections(rollback, &rollbackResponse) == Status::Success
                             ? Status::PolicyRolledBack
                             : Status::PolicyRollbackFailed;
            }
        }
    }

    GLOG_STATUS(result);
    Map document;
    if (rolledBack) {
        (void)Config::BuildAppliedPolicyDocument(rollbackResponse, true, &response, &document);
    } else {
        (void)Config::BuildAppliedPolicyDocument(response, false, nullptr, &document);
    }
    appliedPolicy_.MoveFrom(document);
    SetStatusLocked(PolicyStatus::Degraded);
    SendAppliedPolicy(appliedPolicy_);
    return result;
}

void PolicyManager::SetPending(SharedHandle<Configuration> configuration) {
    std::lock_guard<std::mutex> held(pendingLock_);
    pending_ = std::move(configuration);
}

SharedHandle<Configuration> PolicyManager::Pending() const {
    std::lock_guard<std::mutex> held(pendingLock_);
    return pending_;
}

Status PolicyManager::UpdateUserArtifacts(const SharedHandle<Configuration>& configuration,
                                          Map& policyResponse, Unicode* version, ArtifactContents* contents) {
    Status result = Status::Success;
    SetPending(configuration);
    SharedHandle<Signal> cancel;
    {
        std::lock_guard<std::mutex> held(pendingLock_);
        cancel = applyCancel_;
    }
    if (!cancel) cancel = MakeShared<Signal>();
    Status update = Status::UnexpectedFailure;
    for (int attempt = 0; artifactManager_ && cancel && attempt < kUserArtifactAttempts; ++attempt) {
        update = artifactManager_->UpdateUserArtifacts(configuration, cancel.Get());
        if (update == Status::Success) break;
        // A newer apply or the plugin's shutdown ends the attempts.
        if (Policy::StopSignal().IsSet() || cancel->Wait(userRetryWaitMs_.load()) == Signal::kSet) break;
    }
    if (update == Status::Success) {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::DownloadUserArtifacts,
                                        "Successfully downloaded user artifacts", ActionStatus::Success);
        const Status taken = Artifacts::GetArtifacts(ArtifactKind::User, version, contents);
        if (taken != Status::Success) {
            GLOG_STATUS(taken);
            result = taken;
        }
    } else {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::DownloadUserArtifacts,
                                        "Failed to download or validate user artifacts",
                                        ActionStatus::Failure);
    }
    // The configuration stays pending until the list artifacts are applied: they ask whether
    // it names a user manifest.
    return result;
}

Status PolicyManager::ConfigureSections(const SharedHandle<Configuration>& configuration,
                                        ArtifactContents* globalArtifacts) {
    Map& policyResponse = configuration->GetPolicyResponse();
    Status result = Status::Success;
    for (const std::string& name : applyOrder_) {
        GLOG(Logging::Info, "Configuring %s", name.c_str());
        auto found = callbacks_.find(name);
        if (found == callbacks_.end() || !found->second) {
            // Recorded and passed over: the other components still get their settings.
            GLOG(Logging::Error, "No configuration callback registered for %s", name.c_str());
            // Fails only when the response map cannot be written.
            (void)Response::SetActionResult(
                policyResponse, PolicyAction::Workflow,
                SectionMessage("Failed to apply a portion of configuration", name), ActionStatus::Failure);
            result = Status::UnexpectedFailure;
            continue;
        }
        SharedHandle<ConfigSection> settings;
        Status cloned = configuration->CloneSection(name, &settings);
        if (cloned == Status::Success && !settings) cloned = Status::UnexpectedFailure;
        if (cloned != Status::Success) {
            // A callback never receives an empty section.
            GLOG_STATUS(cloned);
            // Fails only when the response map cannot be written.
            (void)Response::SetActionResult(policyResponse, PolicyAction::Workflow,
                                            SectionMessage("Failed to read a portion of configuration", name),
                                            ActionStatus::Failure);
            result = cloned;
            continue;
        }
        const ConfigCallback callback = found->second;
        const Status applied = callback(std::move(settings), globalArtifacts, &policyResponse);
        if (applied != Status::Success) {
            GLOG_STATUS(applied);
            // Fails only when the response map cannot be written.
            (void)Response::SetActionResult(
                policyResponse, PolicyAction::Workflow,
                SectionMessage("Failed to apply a portion of configuration", name), ActionStatus::Failure);
            result = applied;
        }
    }
    return result;
}

void PolicyManager::CheckAgentConnectivity(const SharedHandle<Configuration>& configuration,
                                           Map& policyResponse) {
    // Only the first policy waits: the management agent may still be starting with the agent.
    if (!current_ || !current_->IsParsed()) {
        const uint32_t delay = configuration->GetConnectionDelay();
        for (uint32_t attempt = 0; attempt < delay; ++attempt) {
            GLOG(Logging::Info, "Checking for agent connectivity");
            if (PolicyHooks::IsAgentConnected() || ProcessStop::IsStopping() || Policy::StopSignal().IsSet()) {
                break;
            }
            Policy::StopSignal().Wait(kWaitMilliseconds);
        }
    }
    GLOG(Logging::Info, "Checking for agent connectivity");
    if (PolicyHooks::IsAgentConnected()) {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::AgentConnectivity,
                                        "Successfully connected to Agent", ActionStatus::Success);
    } else {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::AgentConnectivity,
                                        "Failed to connect to Agent", ActionStatus::Failure);
    }
}

Status PolicyManager::ApplySections(const SharedHandle<Configuration>& configuration, Map* response) {
    if (!configuration || response == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    Map& policyResponse = configuration->GetPolicyResponse();
    Status result = Status::Success;
    const bool stopping = stopping_.load();
    if (!configuration->IsParsed() || stopping) {
        if (stopping) GLOG(Logging::Info, "Shutting down, refusing to apply new policy");
        for (int32_t action = 0; action < PolicyAction::Count; ++action) {
            // Fails only when the response map cannot be written.
            (void)Response::SetActionResult(policyResponse, action, "Invalid configuration format",
                                            ActionStatus::Failure);
        }
        result = Status::InvalidConfiguration;
    } else {
        Unicode userVersion;
        ArtifactContents userArtifacts;
        const Status user = UpdateUserArtifacts(configuration, policyResponse, &userVersion, &userArtifacts);
        if (user != Status::Success) result = user;

        Unicode globalVersion;
        ArtifactContents globalArtifacts;
        if (Artifacts::GetArtifacts(ArtifactKind::Global, &globalVersion, &globalArtifacts) !=
            Status::Success) {
            globalVersion = Unicode();
            globalArtifacts.clear();
        }
        (void)Config::ApplyListArtifacts(policyResponse, globalVersion, globalArtifacts, userVersion,
                                         userArtifacts);
        SetPending(SharedHandle<Configuration>());

        // The diagnostic settings reach the components through the policy (the parse merged
        // them), never through the artifact map.
        auto diagnostic = globalArtifacts.find(Unicode(ListArtifact::kDiagnosticConfiguration));
        if (diagnostic != globalArtifacts.end()) diagnostic->second.Wipe();

        const Status sections = ConfigureSections(configuration, &globalArtifacts);
        if (sections != Status::Success) result = sections;
        // The driver link the kernel section made takes its questions from here on: every
        // section that judges or records them has had its settings (collection/Vellick.h).
        PolicyHooks::NotifySectionsConfigured();

        CheckAgentConnectivity(configuration, policyResponse);
    }

    if (result == Status::Success) {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(policyResponse, PolicyAction::Workflow,
                                        "Successfully executed all workflows", ActionStatus::Success);
    } else {
        // Fails only when the response map cannot be written.
        (void)Response::SetActionResult(
            policyResponse, PolicyAction::Workflow,
            std::string("Failed to execute all workflows: ") + Status::ToString(result),
            ActionStatus::Failure);
    }

    ActionStatus overall = ActionStatus::Failure;
    const Unicode name = configuration->GetPolicyName();
    const Unicode id = configuration->GetPolicyId();
    const Unicode policyVersion = configuration->GetPolicyVersion();
    const Unicode configVersion = configuration->GetConfigVersion();
    const Status created =
        Response::Create(response, &overall, name, id, policyVersion, configVersion, policyResponse);
    if (created != Status::Success) {
        GLOG_STATUS(created);
        overall = ActionStatus::Failure;
    }
    // Written once the overall status is final: Create writes its text before a failing step
    // turns the overall status to failure.
    const std::string overallText = Response::StatusName(overall);
    if (response->SetString("status", overallText) != Status::Success) GLOG_STATUS(Status::UnexpectedFailure);
    // The document headers name the policy in force: a configuration that did not parse never
    // goes into force, so its failure is reported against the identity of the one that stays.
    if (!configuration->IsParsed() && current_ && current_->IsParsed()) {
        DocumentContext::SetAppliedPolicy(Utf8(current_->GetPolicyId()), Utf8(current_->GetPolicyName()),
                                          overallText, Utf8(current_->GetPolicyVersion()),
                                          Utf8(current_->GetConfigVersion()));
    } else {
        DocumentContext::SetAppliedPolicy(Utf8(id), Utf8(name), overallText, Utf8(policyVersion),
                                          Utf8(configVersion));
    }

    if (result == Status::Success) {
        if (overall == ActionStatus::Success && created == Status::Success) {
            GLOG(Logging::Info, "Successsfully applied policy");
        } else {
            GLOG(Logging::Info, "Failed to apply or enrich policy result");
            result = Status::ExternalFailure;
        }
    }
    return result;
}

Status PolicyManager::Reapply() {
    SharedHandle<Configuration> configuration = MakeShared<Configuration>();
    if (!configuration) return GLOG_FAIL(Status::OutOfMemory);
    BeginApply();
    Status result;
    if (!current_ || !current_->IsParsed()) {
        result = Status::InvalidState;
        GLOG_STATUS(result);
    } else {
        SharedHandle<Map> document = current_->GetDocument();
        // A parse that fails leaves the copy unparsed, which the apply then reports.
        if (document) (void)configuration->Parse(*document);
        result = Apply(configuration, false, nullptr);
    }
    EndApply();
    return result;
}

void PolicyManager::SetStatusLocked(int32_t status) {
    status_ = status;
    // The copies are made before the state lock is taken, so readers wait only for the swap.
    Map document;
    if (current_) {
        SharedHandle<Map> copy = current_->GetDocument();
        if (copy) document.MoveFrom(*copy);
    }
    Map applied;
    if (applied.CopyFrom(appliedPolicy_) != Status::Success) GLOG_STATUS(Status::OutOfMemory);
    ExclusiveLockGuard guard(stateLock_);
    publishedDocument_.MoveFrom(document);
    publishedAppliedPolicy_.MoveFrom(applied);
    publishedStatus_ = status_;
    publishedIndex_ = index_;
}

void PolicyManager::SetStatus(int32_t status) {
    ExclusiveLockGuard guard(applyLock_);
    SetStatusLocked(status);
}

void PolicyManager::GetState(Map* document, Map* appliedPolicy, int32_t* status, uint64_t* index) const {
    SharedLockGuard guard(stateLock_);
    if (document != nullptr) (void)document->CopyFrom(publishedDocument_);
    if (appliedPolicy != nullptr) (void)appliedPolicy->CopyFrom(publishedAppliedPolicy_);
    if (status != nullptr) *status = publishedStatus_;
    if (index != nullptr) *index = publishedIndex_;
}

void PolicyManager::Start() {
    stopping_.store(false);
}

void PolicyManager::Stop() {
    ExclusiveLockGuard guard(applyLock_);
    stopping_.store(true);
    current_ = MakeShared<Configuration>();
    for (auto& entry : callbacks_) entry.second = ConfigCallback();
}

void PolicyManager::ResetForTesting() {
    // Stopped before the lock is taken: the monitor may be waiting for it to re-apply.
    if (artifactManager_) artifactManager_->StopMonitor();
    ExclusiveLockGuard guard(applyLock_);
    for (auto& entry : callbacks_) entry.second = ConfigCallback();
    current_ = MakeShared<Configuration>();
    SetPending(SharedHandle<Configuration>());
    status_ = PolicyStatus::Starting;
    index_ = 0;
    (void)appliedPolicy_.Clear();
    stopping_.store(false);
    failedAwaitingArtifacts_.store(false);
    artifactManager_ = MakeShared<ArtifactManager>();
    userRetryWaitMs_.store(kWaitMilliseconds);
    ExclusiveLockGuard state(stateLock_);
    (void)publishedDocument_.Clear();
    (void)publishedAppliedPolicy_.Clear();
    publishedStatus_ = PolicyStatus::Starting;
    publishedIndex_ = 0;
}

}  // namespace gardelin
