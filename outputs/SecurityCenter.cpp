#include "outputs/SecurityCenter.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "config/Policy.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "foundation/ConditionVariable.h"
#include "foundation/ExitReason.h"
#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/RegistryLib.h"
#include "foundation/SystemInformation.h"
#include "foundation/Thread.h"
#include "foundation/Utils.h"
#include "platform/SecurityCenter.h"
#include "platform/ServiceManager.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "OSIntegration";
constexpr char kPluginName[] = "osintegration";
// The antimalware signer of a protected process.
constexpr uint32_t kSignerAntimalware = 3;

struct OSIntegrationState {
    Thread monitor{"WscMonitorThread"};
    // Guards stopMode, serving and the request counters.
    ConditionVariable condition;
    int32_t stopMode = OSIntegration::kStopModeRunning;
    bool serving = false;
    uint64_t requestsMade = 0;
    uint64_t requestsTaken = 0;
    uint64_t requestsDone = 0;
    Status lastRequestResult = Status::Success;

    // Guards requestedActions and lastFailure.
    ReadWriteMutex stateLock;
    uint32_t requestedActions = 0;
    int32_t lastFailure = 0;

    Thread reapplyWorker{"WscPolicyReapplyThread"};
    Signal reapply;

    std::atomic<uint32_t> pipeReplyWaitMs{OSIntegration::Options{}.pipeReplyWaitMs};
};

OSIntegrationState& State() {
    // Never destroyed: a thread still running at exit must not be joined by a static
    // destructor.
    static OSIntegrationState* const state = new OSIntegrationState();
    return *state;
}

Status ReportAction(Map* response, const std::string& message, ActionStatus status) {
    if (response != nullptr) {
        (void)Response::SetActionResult(*response, PolicyAction::ConfigureAntivirusRegistration, message, status);
    }
    return Status::Success;
}

ActionStatus WarningOrFailure(Status status) {
    return static_cast<int32_t>(status) == static_cast<int32_t>(Status::Warning) ? ActionStatus::Warning
                                                                                   : ActionStatus::Failure;
}

int32_t StopMode() {
    OSIntegrationState& state = State();
    state.condition.Lock();
    const int32_t mode = state.stopMode;
    state.condition.Unlock();
    return mode;
}

// One pipe request: log its bits and refresh the status.
Status ServeRequest(OSIntegrationWindows& link) {
    OSIntegrationState& state = State();
    uint32_t actions = 0;
    {
        ExclusiveLockGuard guard(state.stateLock);
        actions = state.requestedActions;
        state.requestedActions = 0;
    }
    GLOG(Logging::Info, "Received antivirus update request via IPC (%d)", static_cast<int>(actions));
    GLOG(Logging::Info, "Antivirus registration update requested, requested actions:");
    if ((actions & OSIntegration::kActionEnable) != 0) GLOG(Logging::Info, "  ENABLE");
    if ((actions & OSIntegration::kActionDisable) != 0) GLOG(Logging::Info, "  DISABLE");
    if ((actions & OSIntegration::kActionUpdate) != 0) GLOG(Logging::Info, "  UPDATE");
    if ((actions & OSIntegration::kActionRenew) != 0) GLOG(Logging::Info, "  RENEW");
    if ((actions & OSIntegration::kActionLaunch) != 0) GLOG(Logging::Info, "  LAUNCH");
    const Status status = link.UpdateStatus();
    if (status == Status::Success) {
        GLOG(Logging::Info, "Requested antivirus registration update (ipc) was successful");
    } else {
        GLOG(Logging::Error, "Requested antivirus registration update (ipc) failed");
    }
    return status;
}

// Steps 1 to 5 of a monitor run; the status the thread ends with.
Status RunMonitor(OSIntegrationWindows& link) {
    OSIntegrationState& state = State();
    Status status = OSIntegrationWindows::EnsureSecurityCenterRunning();
    if (status != Status::Success) return status;
    if ((status = link.Connect()) != Status::Success) return status;
    if (link.UpdateStatus() != Status::Success) {
        GLOG(Logging::Info, "Not currently registered as official antivirus, attempting to register");
        if ((status = link.Register()) != Status::Success) {
            GLOG(Logging::Info, "Failed to register as official antivirus");
            return status;
        }
        if ((status = link.UpdateStatus()) != Status::Success) {
            GLOG(Logging::Info, "Failed to update antivirus status after successfully registering");
            return status;
        }
    }
    GLOG(Logging::Info, "Successfully registered as official antivirus");
    GLOG(Logging::Info, "Entering long lived antivirus monitor thread");

    state.condition.Lock();
    state.serving = true;
    while (state.stopMode == OSIntegration::kStopModeRunning) {
        if (state.requestsTaken == state.requestsMade) {
            (void)state.condition.Wait();
            continue;
        }
        const uint64_t taken = state.requestsMade;
        state.requestsTaken = taken;
        state.condition.Unlock();
        const Status result = ServeRequest(link);
        state.condition.Lock();
        state.requestsDone = taken;
        state.lastRequestResult = result;
        state.condition.NotifyAll();
    }
    const int32_t mode = state.stopMode;
    state.serving = false;
    // Requests still waiting learn that nobody will serve them.
    state.condition.NotifyAll();
    state.condition.Unlock();

    GLOG(Logging::Info, "Exiting long lived antivirus monitor thread");
    switch (mode) {
        case OSIntegration::kStopModeConfiguration:
            GLOG(Logging::Info,
                 "stopping monitor thread due to configuration change, unregistering as official antivirus");
            (void)link.Unregister();
            break;
        case OSIntegration::kStopModeShutdown:
            if (Interface::GetExitReason() == Interface::kExitReasonRestart) {
                GLOG(Logging::Info,
                     "stopping monitor thread due to system reboot,lLeaving registration with WSC active");
            } else {
                GLOG(Logging::Info,
                     "stopping monitor thread due to uninstallation, unregistering as official antivirus");
                (void)link.Unregister();
            }
            break;
        default:
            GLOG(Logging::Info, "stopping monitor thread for unknown shutdown reason %d", static_cast<int>(mode));
            (void)link.Unregister();
            break;
    }
    return Status::Success;
}

uint32_t MonitorThread(void*) {
    OSIntegrationState& state = State();
    // A monitor started once a stop was asked for (the plugin has shut down) leaves at once.
    if (StopMode() != OSIntegration::kStopModeRunning) return 0;
    OSIntegrationWindows link;
    const Status status = RunMonitor(link);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Antivirus registration thread exiting due to failure status %d", static_cast<int>(status));
        {
            ExclusiveLockGuard guard(state.stateLock);
            state.lastFailure = status;
        }
        // The apply that reports the failure runs elsewhere: an apply in progress may be
        // joining this very thread.
        state.reapply.Notify();
    }
    link.Release();
    return static_cast<uint32_t>(static_cast<int32_t>(status));
}

uint32_t ReapplyWorker(void*) {
    OSIntegrationState& state = State();
    while (state.reapply.Wait(Signal::kInfinite) != Signal::kSet) {
        if (const Status status = Config::ReapplyCurrentPolicy(); status != Status::Success) GLOG_STATUS(status);
    }
    return 0;
}

}  // namespace

// ---- The plugin -------------------------------------------------------------------------------

void OSIntegration::SetOptions(const Options& options) {
    State().pipeReplyWaitMs.store(options.pipeReplyWaitMs, std::memory_order_release);
}

const char* OSIntegration::PluginName() { return kPluginName; }

Status OSIntegration::PluginInit(PluginContext*, const char* arguments) {
    if (arguments == nullptr) {
        PluginShutdown();
        return GLOG_FAIL(Status::InvalidParameter);
    }
    OSIntegrationState& state = State();
    Status status = Config::RegisterCallback(kPluginName, &OSIntegration::OnConfig, false);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        PluginShutdown();
        return status;
    }
    state.condition.Lock();
    state.stopMode = kStopModeRunning;
    state.condition.Unlock();
    state.reapply.Reset();
    if (state.reapplyWorker.GetState() == Thread::kStateJoined) (void)state.reapplyWorker.Reset();
    status = state.reapplyWorker.Start(&ReapplyWorker, nullptr);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        PluginShutdown();
        return status;
    }
    return Status::Success;
}

void OSIntegration::PluginShutdown() {
    OSIntegrationState& state = State();
    // Mode 2 first, so that a re-apply still running cannot start a monitor that registers.
    state.condition.Lock();
    state.stopMode = kStopModeShutdown;
    state.condition.Unlock();
    state.reapply.Set();
    state.reapplyWorker.JoinIfStarted();
    StopMonitor(kStopModeShutdown);
}

Status OSIntegration::StartMonitor() {
    OSIntegrationState& state = State();
    if (state.monitor.GetState() == Thread::kStateRunning) return GLOG_FAIL(Status::AlreadyRunning);
    if (state.monitor.GetState() == Thread::kStateFinished) (void)state.monitor.Join();
    if (state.monitor.GetState() == Thread::kStateJoined) (void)state.monitor.Reset();
    state.condition.Lock();
    if (state.stopMode != kStopModeShutdown) state.stopMode = kStopModeRunning;
    state.condition.Unlock();
    const Status status = state.monitor.Start(&MonitorThread, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void OSIntegration::StopMonitor(int32_t mode) {
    OSIntegrationState& state = State();
    state.condition.Lock();
    // Once the plugin has shut down the mode stays 2.
    if (state.stopMode != kStopModeShutdown) state.stopMode = mode;
    state.condition.NotifyAll();
    state.condition.Unlock();
    if (Thread::Current() == &state.monitor) return;
    state.monitor.JoinIfStarted();
    if (state.monitor.GetState() == Thread::kStateJoined) (void)state.monitor.Reset();
}

bool OSIntegration::IsMonitorRunning() { return State().monitor.GetState() == Thread::kStateRunning; }

bool OSIntegration::IsServing() {
    OSIntegrationState& state = State();
    state.condition.Lock();
    const bool serving = state.serving;
    state.condition.Unlock();
    return serving;
}

Status OSIntegration::OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents*, Map* policyResponse) {
    OSIntegrationState& state = State();
    const auto* config = dynamic_cast<const OsIntegrationConfig*>(settings.Get());
    if (config == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return ReportAction(policyResponse, "No Action Taken", ActionStatus::Failure);
    }

    OsVersion version;
    if (const Status status = System::GetOsVersion(&version); status != Status::Success) GLOG_STATUS(status);
    if (version.isServer || Platform::SecurityCenter::IsServerEdition()) {
        return ReportAction(policyResponse, "Antivirus registration is not possible on servers", ActionStatus::Success);
    }

    uint32_t disableAvCheck = 1;
    if (RegistryLib::GetDword(RegistryLib::kLocalMachine, kFeatureKey, kDisableAvCheckValue, &disableAvCheck) ==
            Status::Success &&
        disableAvCheck == 0) {
        uint32_t signer = 0;
        const Status status = Processes::GetProtectionSigner(static_cast<uint32_t>(::getpid()), &signer);
        if (status != Status::Success) {
            GLOG(Logging::Error, "PPL is required for antivirus registration, but unable to check PPL status");
            return ReportAction(policyResponse, "PPL is required for antivirus registration, but unable to check PPL status",
                                WarningOrFailure(status));
        }
        if (signer != kSignerAntimalware) {
            GLOG(Logging::Error, "PPL is required for antivirus registration, but Corvane Gardelin is not PPL");
            return ReportAction(policyResponse, "PPL is required for antivirus registration, but Corvane Gardelin is not PPL",
                                ActionStatus::Failure);
        }
    }

    if (config->antivirusRegistration) {
        int32_t failure = 0;
        {
            ExclusiveLockGuard guard(state.stateLock);
            failure = state.lastFailure;
            state.lastFailure = 0;
        }
        if (failure != 0) {
            GLOG(Logging::Error, "Attempted antivirus registration but failed");
            StopMonitor(kStopModeFailure);
            return ReportAction(policyResponse, "Attempted antivirus registration but failed",
                                WarningOrFailure(Status(failure)));
        }
        if (IsMonitorRunning()) {
            return ReportAction(policyResponse, "Antivirus registration completed successfully", ActionStatus::Success);
        }
        if (StartMonitor() != Status::Success) {
            GLOG(Logging::Debug, "Antivirus Registration monitor thread failed to start");
            GLOG_STATUS(Status::InitializeFailed);
            return ReportAction(policyResponse, "Failed to initiate antivirus registration", ActionStatus::Failure);
        }
        return ReportAction(policyResponse, "Antivirus registration enabled", ActionStatus::Success);
    }

    if (IsMonitorRunning()) {
        StopMonitor(kStopModeConfiguration);
        return ReportAction(policyResponse, "Antivirus registration removed", ActionStatus::Success);
    }
    return ReportAction(policyResponse, "Antivirus registration not requested", ActionStatus::Success);
}

Status OSIntegration::OnPipeRequest(const std::string& payload, std::string& reply) {
    OSIntegrationState& state = State();
    reply.clear();
    // Fewer than 4 bytes carry no action set: nothing is requested.
    if (payload.size() < sizeof(uint32_t)) return GLOG_FAIL(Status::InvalidInput);
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    const uint32_t actions = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                             static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;

    state.condition.Lock();
    if (!state.serving || state.stopMode != kStopModeRunning) {
        state.condition.Unlock();
        return GLOG_FAIL(Status::InvalidState);
    }
    {
        ExclusiveLockGuard guard(state.stateLock);
        state.requestedActions |= actions;
    }
    const uint64_t ticket = ++state.requestsMade;
    state.condition.NotifyAll();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(state.pipeReplyWaitMs.load(std::memory_order_acquire));
    Status result = Status::Success;
    while (true) {
        if (state.requestsDone >= ticket) {
            result = state.lastRequestResult;
            break;
        }
        if (!state.serving) {
            result = Status::InvalidState;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result = Status::Timeout;
            break;
        }
        (void)state.condition.WaitFor(static_cast<uint32_t>(left.count()));
    }
    state.condition.Unlock();
    if (result != Status::Success) return GLOG_FAIL(result);
    return Status::Success;
}

void OSIntegration::ResetForTesting() {
    OSIntegrationState& state = State();
    {
        ExclusiveLockGuard guard(state.stateLock);
        state.lastFailure = 0;
        state.requestedActions = 0;
    }
    state.condition.Lock();
    state.stopMode = kStopModeRunning;
    state.condition.Unlock();
}

int32_t OSIntegration::LastFailureForTesting() {
    OSIntegrationState& state = State();
    SharedLockGuard guard(state.stateLock);
    return state.lastFailure;
}

// ---- The Security Center link -----------------------------------------------------------------

OSIntegrationWindows::~OSIntegrationWindows() { Release(); }

Status OSIntegrationWindows::EnsureSecurityCenterRunning() {
    uint32_t state = 0;
    if (const Platform::ErrorCode code = Platform::SecurityCenter::QueryServiceState(&state); code != 0) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (state == Platform::kServiceRunning) return Status::Success;
    if (Platform::SecurityCenter::UptimeSeconds() >= OSIntegration::kServiceStartUptimeLimitSeconds) {
        GLOG(Logging::Error, "WSC Service is not running and system has been up more than 10 minutes.");
        return GLOG_FAIL(Status::SecurityCenterNotRunning);
    }
    (void)Platform::SecurityCenter::StartService();
    if (Platform::SecurityCenter::QueryServiceState(&state) != 0) return GLOG_FAIL(Status::ExternalFailure);
    if (state == Platform::kServiceRunning) return Status::Success;
    GLOG(Logging::Error, "WSC Service is not running and was unable to be started.");
    return GLOG_FAIL(Status::SecurityCenterNotRunning);
}

Status OSIntegrationWindows::Connect() {
    ExclusiveLockGuard guard(lock_);
    ready_ = true;
    return Status::Success;
}

void OSIntegrationWindows::Release() {
    ExclusiveLockGuard guard(lock_);
    ready_ = false;
}

bool OSIntegrationWindows::IsRegistered() { return UpdateStatus() == Status::Success; }

Status OSIntegrationWindows::Register() {
    if (const Status status = Connect(); status != Status::Success) return GLOG_FAIL(status);
    if (IsRegistered()) return Status::Success;
    std::u16string path;
    if (const Status status = Utils::GetModulePath(&path); status != Status::Success) return GLOG_FAIL(status);
    std::string pathText;
    (void)Unicode::CopyToStdString(Unicode(path), &pathText);
    GLOG(Logging::Info, "Attempting to register as official antivirus with Windows Security Center");
    GLOG(Logging::Info, "  Remediation exe: \"%s\"", pathText.c_str());
    GLOG(Logging::Info, "  display name: \"%s\"", OSIntegration::kDisplayName);
    std::u16string name;
    for (const char* c = OSIntegration::kDisplayName; *c != '\0'; ++c) name.push_back(static_cast<char16_t>(*c));
    int32_t result;
    {
        ExclusiveLockGuard guard(lock_);
        result = Platform::SecurityCenter::Register(path, name, 0, 0);
    }
    if (result < 0) {
        GLOG(Logging::Error, "Failed to register as official antivirus with Windows Security Center, result was %08X",
             static_cast<unsigned>(result));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    GLOG(Logging::Info, "Successfully registered with Windows Security Center");
    return Status::Success;
}

Status OSIntegrationWindows::Unregister() {
    if (const Status status = Connect(); status != Status::Success) return GLOG_FAIL(status);
    if (!IsRegistered()) return Status::Success;
    int32_t result;
    {
        ExclusiveLockGuard guard(lock_);
        result = Platform::SecurityCenter::Unregister();
    }
    if (result < 0) {
        GLOG(Logging::Error, "Failed to unregister as official antivirus with Windows Security Center, result was %08X",
             static_cast<unsigned>(result));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

Status OSIntegrationWindows::UpdateStatus(int32_t productState) {
    if (const Status status = Connect(); status != Status::Success) return GLOG_FAIL(status);
    int32_t result;
    {
        ExclusiveLockGuard guard(lock_);
        result = Platform::SecurityCenter::UpdateStatus(productState, 1);
    }
    if (result < 0) {
        GLOG(Logging::Error, "Failed to update status with Windows Security Center result was %08X",
             static_cast<unsigned>(result));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    GLOG(Logging::Debug, "Status updated with with WSC successfully.");
    return Status::Success;
}

}  // namespace gardelin
