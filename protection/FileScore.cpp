#include "protection/FileScore.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "collection/CompletionPort.h"
#include "config/ArtifactManifest.h"
#include "config/Policy.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "foundation/Cron.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "platform/Clock.h"
#include "protection/FileScoreEvent.h"
#include "protection/FileScoreQueue.h"
#include "protection/MalwareModel.h"
#include "protection/QuarantineManager.h"
#include "protection/VerdictCache.h"
#include "protection/WriteSuppressionCache.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "FileScore";
constexpr char kPluginName[] = "fileScore";
constexpr char kWorkerName[] = "FileScoreThread";
constexpr char kAlertThreadName[] = "FileScoreAlertThread";
constexpr uint32_t kQuarantineRetrySeconds = 20;
// A synchronous file-modified event whose completion never came is forgotten after this.
constexpr uint64_t kPendingEventLimitMs = 60000;

constexpr char kConfigureFailed[] = "Failed to configure malware detection/prevention";
constexpr char kConfigureSucceeded[] = "Successfully configured malware prevention/detection";

uint16_t ModeWordOf(bool detection, bool prevention) {
    return static_cast<uint16_t>((detection ? FileScore::kDetectionOn : 0) | (prevention ? FileScore::kPreventionOn : 0));
}

bool HasDetection(uint16_t mode) { return (mode & 0x00FF) != 0; }
bool HasPrevention(uint16_t mode) { return (mode & 0xFF00) != 0; }

// Whether the response already holds an entry for the action.
bool ActionRecorded(const Map& response, int32_t action) {
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return false;
    const std::string name = Response::ActionName(action);
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        std::string entryName;
        if (actions->GetMapAt(i, &entry) == Status::Success && entry.GetString("name", &entryName) == Status::Success &&
            entryName == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

FileScore& FileScore::Instance() {
    static FileScore service;
    return service;
}

FileScore::FileScore()
    : verdicts_(std::make_unique<VerdictCache>(kVerdictCacheCapacity)),
      suppression_(std::make_unique<WriteSuppressionCache>()),
      queue_(std::make_unique<FileScoreQueue>()),
      heldImages_(std::make_unique<HeldImages>()) {
    // A replayed write is scored like a fresh report.
    suppression_->SetReplay([this](std::span<const uint8_t> report) { OnFileModified(report, this); });
}

FileScore::~FileScore() = default;

// ---- Plugin entries -------------------------------------------------------------------------

const char* FileScore::PluginName() { return kPluginName; }

Status FileScore::PluginInit(const char* arguments) {
    if (arguments == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return Instance().Start();
}

void FileScore::PluginShutdown() { (void)Instance().Stop(); }

// ---- Switches -----------------------------------------------------------------------------

ReadWriteMutex& FileScore::ModelLock() { return MalwareModelSlot::Global().Lock(); }

SharedHandle<MalwareModel> FileScore::CurrentModel() { return MalwareModelSlot::Global().GetModel(); }

bool FileScore::IsPreventionOn() { return MalwareModelSlot::Global().IsPrevention(); }

bool FileScore::IsDetectionOn() {
    SharedLockGuard guard(ModelLock());
    return detection_;
}

bool FileScore::IsQuarantineOnPrevent() {
    SharedLockGuard guard(ModelLock());
    return quarantineOnPrevent_;
}

uint16_t FileScore::ModeWord() {
    SharedLockGuard guard(ModelLock());
    return ModeWordOf(detection_, MalwareModelSlot::Global().IsPreventionLocked());
}

std::vector<SyncRegistrationHandle> FileScore::RegistrationsForTesting() {
    MutexGuard guard(hooksLock_);
    return {processCreationRegistration_, fileModifiedRegistration_, fileOpenRegistration_};
}

// ---- Start and stop -------------------------------------------------------------------------

Status FileScore::Start() {
    QuarantineSettings settings;
    settings.retrySeconds = kQuarantineRetrySeconds;
    Status status = Status::Success;
    Cron* cron = Cron::ProcessWide();
    if (cron == nullptr) {
        status = GLOG_FAIL(Status::UnexpectedFailure);
    } else {
        status = cron->AddJob(&FileScore::FlushJob, this);
        if (status != Status::Success) GLOG_STATUS(status);
    }
    if (status == Status::Success) {
        queue_->Clear();
        // Copies of a run that crashed are not anyone's any more.
        (void)ClearScoringCopies();
        MutexGuard hooks(hooksLock_);
        stopped_.store(false, std::memory_order_release);
        (void)Reset();
        status = RegisterPreCallbacks();
        if (status != Status::Success) GLOG_STATUS(status);
        for (uint32_t i = 0; status == Status::Success && i < kWorkerCount; ++i) {
            SharedHandle<Thread> worker = MakeShared<Thread>(kWorkerName);
            if (!worker) {
                status = GLOG_FAIL(Status::OutOfMemory);
                break;
            }
            // The workers' file reads take a read lease, so that they never hold up a writer.
            worker->SetProperty("RequireOplocks", "1");
            status = worker->Start(&FileScore::WorkerMain, this);
            if (status != Status::Success) {
                GLOG_STATUS(status);
                break;
            }
            workers_.push_back(std::move(worker));
        }
        if (status == Status::Success) status = StartAlerts();  // logged there
        if (status == Status::Success) {
            status = heldImages_->Start();  // logged there
        }
        if (status == Status::Success) {
            settings.owner = this;
            settings.directoryName = InstallLib::GetQuarantineDirectoryName();
            QuarantineManager* manager = nullptr;
            status = QuarantineManager::Create(settings, &manager);
            if (status != Status::Success) {
                GLOG_STATUS(status);
            } else {
                quarantineManagerMade_ = true;
            }
        }
        if (status == Status::Success) {
            // The callback stays registered after a stop (the policy code never drops one),
            // so a later start finds it in place.
            status = Config::RegisterCallback(
                kPluginName,
                [this](SharedHandle<ConfigSection> section, ArtifactContents* artifacts, Map* response) {
                    return OnConfig(std::move(section), artifacts, response);
                },
                false);
            if (status == Status::AlreadyExists) status = Status::Success;
            if (status != Status::Success) GLOG_STATUS(status);
        }
        if (status == Status::Success) {
            // Validators are never removed, so they are registered once per process.
            static std::once_flag validatorsRegistered;
            std::call_once(validatorsRegistered, [] {
                (void)Artifacts::RegisterGlobalArtifactValidator(&FileScore::ValidateGlobalArtifacts);
                (void)Artifacts::RegisterUserArtifactValidator(&FileScore::ValidateUserArtifacts);
            });
        }
    }
    if (status != Status::Success) (void)Stop();
    return status;
}

Status FileScore::Stop() {
    Cron* cron = Cron::ProcessWide();
    // Without the Cron the flush job cannot be removed; everything else is still stopped so
    // that no worker outlives the service.
    if (cron == nullptr) GLOG_STATUS(Status::UnexpectedFailure);
    stopped_.store(true, std::memory_order_release);
    {
        MutexGuard hooks(hooksLock_);
        const Status status = DisableKernelHooks();
        if (status != Status::Success) GLOG_STATUS(status);
        // The registrations go with the service (they outlive the driver link, not the
        // service): the next start registers afresh.
        const std::pair<uint32_t, SyncRegistrationHandle*> registrations[] = {
            {SyncKernelMessageManager::kProcessCreation, &processCreationRegistration_},
            {SyncKernelMessageManager::kFileModified, &fileModifiedRegistration_},
            {SyncKernelMessageManager::kFileOpen, &fileOpenRegistration_},
        };
        for (const auto& [type, handle] : registrations) {
            if (!SyncKernelMessageManager::IsValidHandle(handle)) continue;
            const Status unregistered = SyncKernelMessageManager::UnregisterPreCallback(type, handle);
            if (unregistered != Status::Success) GLOG_STATUS(unregistered);
            *handle = SyncRegistrationHandle{};
        }
    }
    {
        // A later start begins with the mode off, as the hooks are.
        ExclusiveLockGuard guard(ModelLock());
        detection_ = false;
        MalwareModelSlot::Global().SetPreventionLocked(false);
    }
    if (cron != nullptr) cron->RemoveJob(&FileScore::FlushJob, this);
    heldImages_->Stop();
    queue_->Stop();
    for (SharedHandle<Thread>& worker : workers_) {
        if (worker->IsRunning()) {
            (void)worker->Join();
            (void)worker->Reset();
        }
        worker.Reset();
    }
    workers_.clear();
    DropPendingEvents();
    // Before the quarantine goes: the alerts still waiting may be handed to it.
    StopAlerts();
    if (quarantineManagerMade_) {
        QuarantineManager::Destroy();
        quarantineManagerMade_ = false;
    }
    return Status::Success;
}

void FileScore::FlushJob(void* context) {
    auto* service = static_cast<FileScore*>(context);
    if (service == nullptr) {
        GLOG_STATUS(Status::InvalidState);
        return;
    }
    if (service->IsStopped()) return;
    service->Suppression().Flush();
}

// ---- Configuration --------------------------------------------------------------------------

Status FileScore::OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* response) {
    if (response == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::Success;
    }
    const auto* config = dynamic_cast<const FileScoreConfig*>(settings.Get());
    if (config == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        (void)Response::SetActionResult(*response, PolicyAction::ConfigureMalware, kConfigureFailed,
                                        ActionStatus::Failure);
        return Status::Success;
    }
    Status status = Status::Success;

    std::string error;
    bool unchanged = false;
    const ArtifactContents none;
    const SharedHandle<MalwareModel> model = MalwareModel::LoadFromArtifacts(
        artifacts != nullptr ? *artifacts : none, &error, &unchanged, config->threshold, CurrentModel());
    if (model) {
        (void)Response::SetActionResult(*response, PolicyAction::LoadMalwareModel, "Successfully loaded malware model",
                                        ActionStatus::Success);
    } else {
        (void)Response::SetActionResult(*response, PolicyAction::LoadMalwareModel,
                                        error + "; missing or invalid malware artifacts", ActionStatus::Failure);
        status = GLOG_FAIL(Status::InvalidModel);
    }

    // Files quarantined under a list that no longer covers them come back first.
    if (QuarantineManager::IsRunning()) {
        const Status restored = QuarantineManager::RestoreAll();
        if (restored != Status::Success) GLOG_STATUS(restored);
    }

    MutexGuard hooks(hooksLock_);
    {
        ExclusiveLockGuard guard(ModelLock());
        // A failed load leaves the service without a model.
        MalwareModelSlot::Global().SetModelLocked(model);
    }
    (void)Reset();
    const Status applied = ApplyMode(ModeWord(), ModeWordOf(config->detect, config->prevent), response);
    if (applied != Status::Success) {
        status = applied;
    } else {
        ExclusiveLockGuard guard(ModelLock());
        quarantineOnPrevent_ = config->quarantine;
    }
    if (status == Status::Success && HasDetection(ModeWord()) && !SyncKernelMessageManager::Exists()) {
        // The hooks stay in place and judge from the moment the driver link is made, but until
        // then no start or file is judged: the response must not say detection is on.
        status = GLOG_FAIL(Status::DriverNotLoaded);
    }
    if (status != Status::Success) {
        (void)Response::SetActionResult(*response, PolicyAction::ConfigureMalware, kConfigureFailed,
                                        ActionStatus::Failure);
    } else if (ActionRecorded(*response, PolicyAction::ConfigureMalware)) {
        // The mode's own message ("Successfully enabled malware prevention", ...) says more
        // than the general one and stays.
    } else {
        (void)Response::SetActionResult(*response, PolicyAction::ConfigureMalware, kConfigureSucceeded,
                                        ActionStatus::Success);
    }
    return Status::Success;
}

Status FileScore::ApplyMode(uint16_t current, uint16_t requested, Map* response) {
    (void)RegisterPreCallbacks();
    Status warning = Status::Success;
    if (HasDetection(requested) && !CurrentModel()) {
        // Nothing to score with: detection stays off, the prevention byte is still kept.
        warning = GLOG_FAIL(Status::NotFound);
        requested = static_cast<uint16_t>(requested & 0xFF00);
    }
    if (HasDetection(current) && !HasDetection(requested)) {
        const Status status = DisableKernelHooks();
        if (status != Status::Success) {
            GLOG_STATUS(status);
            if (response != nullptr)
                Response::RecordAction(*response, PolicyAction::ConfigureMalware,
                                       "Failed to disable malware detection/prevention", status);
            return status;
        }
    } else if (!HasDetection(current) && HasDetection(requested)) {
        const Status status = EnableKernelHooks();
        if (status != Status::Success) {
            GLOG_STATUS(status);
            if (response != nullptr)
                Response::RecordAction(*response, PolicyAction::ConfigureMalware,
                                       "Failed to enable malware detection/prevention", status);
            return status;
        }
    }
    // Without a model the mode asked for was not reached: the failure must not carry a text
    // that tells the console it was.
    const char* message = warning != Status::Success  ? kConfigureFailed
                          : HasPrevention(requested) ? "Successfully enabled malware prevention"
                          : HasDetection(requested)  ? "Successfully enabled malware detection"
                                                     : "Successfully disabled malware detection/prevention";
    {
        ExclusiveLockGuard guard(ModelLock());
        detection_ = HasDetection(requested);
        MalwareModelSlot::Global().SetPreventionLocked(HasPrevention(requested));
    }
    if (response != nullptr) {
        (void)Response::SetActionResult(*response, PolicyAction::ConfigureMalware, message,
                                        warning == Status::Success ? ActionStatus::Success : ActionStatus::Failure);
    }
    return warning;
}

Status FileScore::Reset() {
    verdicts_->Clear();
    suppression_->Clear();
    const Status status = CompletionPort::SendKernelCommand(kNewWriteEpochCommand);
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

// ---- Hooks ----------------------------------------------------------------------------------

Status FileScore::RegisterPreCallbacks() {
    struct Row {
        uint32_t type;
        SyncRegistrationHandle* handle;
        SyncPreCallbackFunction pre;
        SyncPostCallbackFunction post;
    };
    const Row rows[] = {
        {SyncKernelMessageManager::kProcessCreation, &processCreationRegistration_, &FileScore::OnSyncProcessCreation,
         nullptr},
        {SyncKernelMessageManager::kFileModified, &fileModifiedRegistration_, &FileScore::OnSyncFileModified,
         &FileScore::OnSyncFileModifiedDone},
        {SyncKernelMessageManager::kFileOpen, &fileOpenRegistration_, &FileScore::OnSyncFileOpen, nullptr},
    };
    for (const Row& row : rows) {
        if (SyncKernelMessageManager::IsValidHandle(row.handle)) continue;
        SyncPreCallback record;
        record.type = row.type;
        record.context = this;
        record.preCallback = row.pre;
        record.postCallback = row.post;
        record.enabled = 0;
        record.name = kPluginName;
        SyncRegistrationHandle handle{};
        const Status status = SyncKernelMessageManager::RegisterPreCallback(row.type, &record, &handle);
        if (status == Status::Success) {
            *row.handle = handle;
        } else {
            GLOG_STATUS(status);
        }
    }
    return Status::Success;
}

Status FileScore::EnableKernelHooks() {
    Status status = DisableKernelHooks();
    if (status != Status::Success) return GLOG_FAIL(status);
    status = API::SubscribeKernelMessages(kAsyncFileModified, &FileScore::OnFileModified, this);
    if (status == Status::Success) {
        const std::pair<uint32_t, const SyncRegistrationHandle*> order[] = {
            {SyncKernelMessageManager::kFileModified, &fileModifiedRegistration_},
            {SyncKernelMessageManager::kFileOpen, &fileOpenRegistration_},
            {SyncKernelMessageManager::kProcessCreation, &processCreationRegistration_},
        };
        for (const auto& [type, handle] : order) {
            status = SyncKernelMessageManager::EnablePreCallback(type, handle);
            if (status != Status::Success) break;
        }
    }
    if (status != Status::Success) {
        GLOG_STATUS(status);
        (void)DisableKernelHooks();
        return status;
    }
    hooksEnabled_.store(true, std::memory_order_release);
    return Status::Success;
}

Status FileScore::DisableKernelHooks() {
    API::UnsubscribeKernelMessages(kAsyncFileModified, &FileScore::OnFileModified);
    Status first = Status::Success;
    const std::pair<uint32_t, const SyncRegistrationHandle*> order[] = {
        {SyncKernelMessageManager::kFileModified, &fileModifiedRegistration_},
        {SyncKernelMessageManager::kFileOpen, &fileOpenRegistration_},
        {SyncKernelMessageManager::kProcessCreation, &processCreationRegistration_},
    };
    for (const auto& [type, handle] : order) {
        // A registration that was never made has nothing to switch off.
        if (!SyncKernelMessageManager::IsValidHandle(handle)) continue;
        const Status status = SyncKernelMessageManager::DisablePreCallback(type, handle);
        if (status != Status::Success && first == Status::Success) {
            GLOG_STATUS(status);
            first = status;
        }
    }
    API::UnsubscribeKernelMessages(kAsyncFileModified, &FileScore::OnFileModified);
    hooksEnabled_.store(false, std::memory_order_release);
    return first;
}

// ---- Artifact validators --------------------------------------------------------------------

Status FileScore::ValidateGlobalArtifacts(const ArtifactContents& artifacts, std::string* errorText) {
    std::string error;
    bool unchanged = false;
    // Built only to prove the set: its YARA rules are compiled under a scratch name and
    // removed, so the live rules change only when a model is put in force.
    const SharedHandle<MalwareModel> model = MalwareModel::LoadFromArtifacts(
        artifacts, &error, &unchanged, kDefaultThresholdName, Instance().CurrentModel(), ModelRules::Validate);
    if (errorText != nullptr) *errorText = error;
    if (!model) return GLOG_FAIL(Status::InvalidModel);
    return Status::Success;
}

Status FileScore::ValidateUserArtifacts(const ArtifactContents& artifacts, std::string* errorText) {
    if (artifacts.find(Unicode(kUserExceptionListArtifact)) == artifacts.end()) {
        if (errorText != nullptr) *errorText = "User exceptionlist not found";
        return GLOG_FAIL(Status::NotFound);
    }
    return Status::Success;
}

// ---- Alerts raised after the answer --------------------------------------------------------------

Status FileScore::StartAlerts() {
    // A start without a stop before it: the running thread goes first.
    if (alertThread_) StopAlerts();
    {
        std::lock_guard guard(alertLock_);
        alertsStopping_ = false;
    }
    alertThread_ = std::make_unique<Thread>(kAlertThreadName);
    const Status status = alertThread_->Start(&FileScore::AlertMain, this);
    if (status != Status::Success) {
        alertThread_.reset();
        return GLOG_FAIL(status);
    }
    std::lock_guard guard(alertLock_);
    alertsOpen_ = true;
    return Status::Success;
}

void FileScore::StopAlerts() {
    {
        std::lock_guard guard(alertLock_);
        alertsOpen_ = false;
        alertsStopping_ = true;
    }
    alertWake_.notify_all();
    if (alertThread_) {
        alertThread_->JoinIfStarted();
        alertThread_.reset();
    }
}

void FileScore::RaiseAlertAfterAnswer(const SharedHandle<FileScoreEvent>& event) {
    if (!event) {
        GLOG_STATUS(Status::CorruptEvent);
        return;
    }
    // What the answer did, not what a configuration applied meanwhile would do.
    if (!event->IsPreventionFixed()) event->FixPrevention(IsPreventionOn());
    {
        std::unique_lock guard(alertLock_);
        if (alertsOpen_) {
            if (alerts_.size() >= kAlertBacklog) {
                const unsigned long long dropped = ++alertsDropped_;
                guard.unlock();
                GLOG(Logging::Error, "The alert of %s is dropped: %zu alerts wait already (%llu dropped so far)",
                     event->Describe().c_str(), kAlertBacklog, dropped);
                return;
            }
            alerts_.push_back(event);
            guard.unlock();
            alertWake_.notify_one();
            return;
        }
    }
    // No alert thread (the service stopping): nothing else would raise it.
    const Status status = RaiseAlert(event);
    if (status != Status::Success) GLOG_STATUS(status);
}

uint32_t FileScore::AlertMain(void* argument) {
    auto* service = static_cast<FileScore*>(argument);
    if (service == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return static_cast<uint32_t>(Status::InvalidParameter);
    }
    for (;;) {
        SharedHandle<FileScoreEvent> event;
        {
            std::unique_lock guard(service->alertLock_);
            service->alertWake_.wait(guard, [&] { return !service->alerts_.empty() || service->alertsStopping_; });
            if (service->alerts_.empty()) break;
            event = std::move(service->alerts_.front());
            service->alerts_.pop_front();
        }
        const Status status = service->RaiseAlert(event);
        if (status != Status::Success) GLOG_STATUS(status);
    }
    return 0;
}

void FileScore::SetAlertHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(alertHookLock_);
    alertHook_ = std::move(hook);
}

// ---- Events held between a synchronous write question and its completion ----------------------

uint32_t FileScore::HoldPendingEvent(const SharedHandle<FileScoreEvent>& event) {
    const uint64_t now = Platform::TickCount64();
    MutexGuard guard(pendingLock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        it = now - it->second.first > kPendingEventLimitMs ? pending_.erase(it) : std::next(it);
    }
    uint32_t token = ++nextPendingToken_;
    if (token == 0) token = ++nextPendingToken_;
    pending_[token] = {now, event};
    return token;
}

SharedHandle<FileScoreEvent> FileScore::TakePendingEvent(uint32_t token) {
    MutexGuard guard(pendingLock_);
    const auto found = pending_.find(token);
    if (found == pending_.end()) return {};
    SharedHandle<FileScoreEvent> event = std::move(found->second.second);
    pending_.erase(found);
    return event;
}

void FileScore::DropPendingEvents() {
    std::map<uint32_t, std::pair<uint64_t, SharedHandle<FileScoreEvent>>> dropped;
    {
        MutexGuard guard(pendingLock_);
        dropped.swap(pending_);
    }
}

}  // namespace gardelin
