// The kernel plugin: its start and stop, the "kernel" section's apply (connection, then the
// event classes, each step recorded), the management agent's protection and the
// protection-table requests.
#include "collection/Vellick.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentcomms/AgentComms.h"
#include "collection/CompletionPort.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/VellickState.h"
#include "config/Policy.h"
#include "config/PolicyHooks.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "driver/wire/ControlDevice.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Thread.h"
#include "platform/ThreadId.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Vellick";

constexpr char kDevicePath[] = "\\\\.\\{62802523-E2DC-4AE2-A8AA-46FA9351EC5D}";
constexpr char kCallbackName[] = "kernel";
constexpr char16_t kManagementAgentSigner[] = u"Brindlebase, Inc.";

// Protection modes of ProtectProcess.
constexpr uint32_t kModeNoCheck = 0;
constexpr uint32_t kModeGivenSigner = 1;
constexpr uint32_t kModeOwnSigner = 2;
constexpr uint32_t kModeSignerOrOwn = 3;

using VellickInternal::kUnknownProcess;

// ---- Reconnecting ---------------------------------------------------------------------

struct Reconnector {
    std::unique_ptr<Thread> thread;
    Signal wake;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> intervalMs{0};  // 0: Vellick::kReconnectIntervalMs
};

Reconnector& Reconnection() {
    // Never destroyed, as the plugin's state.
    static Reconnector* reconnector = new Reconnector();
    return *reconnector;
}

uint32_t ReconnectMain(void*) {
    Reconnector& reconnector = Reconnection();
    VellickInternal::State& state = VellickInternal::Get();
    while (!reconnector.stopping.load()) {
        const uint32_t interval = reconnector.intervalMs.load();
        (void)reconnector.wake.Wait(interval != 0 ? interval : Vellick::kReconnectIntervalMs);
        if (reconnector.stopping.load()) break;
        SharedHandle<ConfigSection> wanted;
        {
            MutexGuard guard(state.lock);
            if (!state.wantedLink || (state.connected && CompletionPort::IsRunning())) continue;
            wanted = state.wantedLink;
        }
        GLOG(Logging::Info, "Driver link is down; applying the kernel configuration again");
        Map response;
        (void)Vellick::ApplyConfig(wanted, nullptr, &response);
    }
    return 0;
}

void StartReconnecting() {
    Reconnector& reconnector = Reconnection();
    if (reconnector.thread && reconnector.thread->IsRunning()) return;
    reconnector.stopping.store(false);
    reconnector.wake.Reset();
    reconnector.thread = std::make_unique<Thread>("kernelReconnectThread");
    if (reconnector.thread->Start(ReconnectMain, nullptr) != Status::Success) {
        GLOG(Logging::Error, "Unable to start the driver reconnect thread; the link is retried at the next apply");
        reconnector.thread.reset();
    }
}

void StopReconnecting() {
    Reconnector& reconnector = Reconnection();
    reconnector.stopping.store(true);
    reconnector.wake.Set();
    if (reconnector.thread) {
        (void)reconnector.thread->Join();
        reconnector.thread.reset();
    }
}

// One event class of the apply: its switch in the configuration, the switches of the port
// link, the action it records and its texts.
struct EventClass {
    bool KernelConfig::*enabled;
    Status (*start)();
    Status (*stop)();
    int32_t action;
    const char* startFailure;
    const char* startSuccess;
    const char* stopFailure;
    const char* stopSuccess;
};

// In the order the apply switches them.
const EventClass kEventClasses[] = {
    {&KernelConfig::process, CompletionPort::StartProcessEvents, CompletionPort::StopProcessEvents,
     PolicyAction::DetectProcessEvents, "Failed to start process event reporting",
     "Successfully started process event reporting", "Failed to stop process event reporting",
     "Successfully stopped process event reporting"},
    {&KernelConfig::syncImageLoad, CompletionPort::StartSyncImageLoadEvents, CompletionPort::StopSyncImageLoadEvents,
     PolicyAction::DetectSyncImageLoadEvents, "Failed to start sync image load event reporting",
     "Successfuly started sync image load event reporting", "Failed to stop sync image load event reporting",
     "Successfully stopped sync image load event reporting"},
    {&KernelConfig::asyncImageLoad, CompletionPort::StartAsyncImageLoadEvents,
     CompletionPort::StopAsyncImageLoadEvents, PolicyAction::DetectAsyncImageLoadEvents,
     "Failed to start async image load event reporting", "Successfuly started async image load event reporting",
     "Failed to stop async image load event reporting", "Successfully stopped async image load event reporting"},
    {&KernelConfig::fileWrite, CompletionPort::StartFileWriteEvents, CompletionPort::StopFileWriteEvents,
     PolicyAction::DetectFileWriteEvents, "Failed to start file write event reporting",
     "Successfully started file write event reporting", "Failed to stop file write event reporting",
     "Successfully stopped file write event reporting"},
    {&KernelConfig::fileOpen, CompletionPort::StartFileOpenEvents, CompletionPort::StopFileOpenEvents,
     PolicyAction::DetectFileOpenEvents, "Failed to start file open event reporting",
     "Successfully started file open event reporting", "Failed to stop file open event reporting",
     "Successfully stopped file open event reporting"},
    {&KernelConfig::network, CompletionPort::StartNetworkEvents, CompletionPort::StopNetworkEvents,
     PolicyAction::DetectNetworkEvents, "Failed to start network event reporting",
     "Successfully started network event reporting", "Failed to stop network event reporting",
     "Successfully stopped network event reporting"},
    {&KernelConfig::registry, CompletionPort::StartRegistryEvents, CompletionPort::StopRegistryEvents,
     PolicyAction::DetectRegistryEvents, "Failed to start registry event reporting",
     "Successfully started registry event reporting", "Failed to stop registry event reporting",
     "Successfully stopped registry event reporting"},
};

// The start and stop lines name the class as the log always has; a table of format strings
// would defeat the format check, so each line is written out.
void LogSwitch(int32_t action, bool start) {
    switch (action) {
        case PolicyAction::DetectProcessEvents:
            if (start) GLOG(Logging::Info, "Starting process event reporting");
            else GLOG(Logging::Info, "Stopping process event reporting");
            break;
        case PolicyAction::DetectSyncImageLoadEvents:
            if (start) GLOG(Logging::Info, "Starting sync image load event reporting");
            else GLOG(Logging::Info, "Stopping sync image load event reporting");
            break;
        case PolicyAction::DetectAsyncImageLoadEvents:
            if (start) GLOG(Logging::Info, "Starting async image load event reporting");
            else GLOG(Logging::Info, "Stopping async image load event reporting");
            break;
        case PolicyAction::DetectFileWriteEvents:
            if (start) GLOG(Logging::Info, "Starting file write reporting");
            else GLOG(Logging::Info, "Stopping file write reporting");
            break;
        case PolicyAction::DetectFileOpenEvents:
            if (start) GLOG(Logging::Info, "Starting file open reporting");
            else GLOG(Logging::Info, "Stopping file open reporting");
            break;
        case PolicyAction::DetectNetworkEvents:
            if (start) GLOG(Logging::Info, "Starting network reporting");
            else GLOG(Logging::Info, "Stopping network reporting");
            break;
        case PolicyAction::DetectRegistryEvents:
            if (start) GLOG(Logging::Info, "Starting registry reporting");
            else GLOG(Logging::Info, "Stopping registry reporting");
            break;
        default: break;
    }
}

// Shuts the port link down and forgets the device. The caller holds the lock once; it is
// released while the link stops, because the link's threads may be waiting for it.
void Disconnect(VellickInternal::State& state) {
    state.lock.Unlock();
    GLOG(Logging::Info, "Disconnecting from minifilter");
    CompletionPort::Shutdown();
    state.lock.Lock();
    GLOG(Logging::Info, "Disconnecting from driver");
    state.device.reset();
    state.connected = false;
    state.authenticated = false;
}

// The connection step of an apply with connect on and no link up (action 13). A failed
// handshake or port link closes the device handle (the driver forgets a handle whose
// handshake is not completed in time, and a restarted driver knows none), so each attempt
// opens, proves itself and links afresh; a handle is kept only by a link that came up.
void Connect(VellickInternal::State& state, Map& response) {
    GLOG(Logging::Info, "Connecting to driver");
    if (!state.device) {
        const Status opened = DeviceControl::OpenControlDevice();
        if (opened != Status::Success) {
            Response::RecordAction(response, PolicyAction::ConnectKernel, "Failed to open driver device", opened);
            return;
        }
    }
    if (!state.authenticated) {
        // A failure closes the handle (DriverAuthentication::Authenticate).
        state.authenticated = DriverAuthentication::Authenticate();
        if (!state.authenticated) {
            (void)Response::SetActionResult(response, PolicyAction::ConnectKernel, "Driver authentication failed",
                                            ActionStatus::Failure);
            return;
        }
    }
    GLOG(Logging::Info, "Connecting to minifilter");
    const Status started = CompletionPort::Start();
    if (started != Status::Success) {
        Response::RecordAction(response, PolicyAction::ConnectKernel,
                               "Failed to connect to driver minifilter component", started);
        state.device.reset();
        state.authenticated = false;
        return;
    }
    Response::RecordAction(response, PolicyAction::ConnectKernel,
                           "Successfully connected to driver minifilter component", Status::Success);
    // Only a link that came up counts as connected, so a failed start is retried by the next
    // apply instead of being reported as connected from then on.
    state.connected = true;
}

// The end of an apply's sections: the link the kernel section made, which the driver asks
// from at once, takes its questions now that the sections after it (the malware scoring's
// judges, the event intake) are in place, if the event intake has not released them already
// (it does as it opens) or is off.
void OnSectionsConfigured() {
    SyncKernelMessageManager::ReleaseQuestions();
}

}  // namespace

VellickInternal::State& VellickInternal::Get() {
    // Never destroyed: the crash path may still reach it while the process ends.
    static State* state = new State();
    return *state;
}

// ---- Plugin ---------------------------------------------------------------------------

Status Vellick::Init() {
    VellickInternal::State& state = VellickInternal::Get();
    {
        MutexGuard guard(state.lock);
        state.devicePath = kDevicePath;
        state.ownSigner.clear();
        std::u16string signer;
        if (GetSignerName(Platform::CurrentProcessId(), nullptr, &signer) == Status::Success) {
            state.ownSigner = signer;
        }
        // This platform has no launch-protected services: the query's "not supported" answer.
        state.serviceLaunchProtected = false;
    }
    // The driver asks about every start as soon as the "kernel" section links to it, which the
    // apply does before the sections that judge and record the questions: they wait from the
    // start until the event intake opens or the first apply's sections are configured
    // (SyncKernelMessageManager.h).
    SyncKernelMessageManager::HoldQuestions();
    PolicyHooks::SetSectionsConfigured(OnSectionsConfigured);
    const Status registered = Config::RegisterCallback(kCallbackName, ApplyConfig, false);
    if (registered != Status::Success) {
        GLOG_STATUS(registered);
        Shutdown();
        return registered;
    }
    (void)AgentComms::RegisterAgentProcessCallback(kCallbackName, OnAgentProcessChanged);
    StartReconnecting();
    return Status::Success;
}

void Vellick::SetReconnectIntervalForTesting(uint32_t milliseconds) {
    Reconnection().intervalMs.store(milliseconds);
    Reconnection().wake.Notify();
}

void Vellick::Shutdown() {
    VellickInternal::State& state = VellickInternal::Get();
    // First, so no reconnect runs while (or after) the link goes down.
    StopReconnecting();
    // Nothing waits for sections that will not be configured any more.
    PolicyHooks::SetSectionsConfigured(nullptr);
    SyncKernelMessageManager::ReleaseQuestions();
    {
        MutexGuard guard(state.lock);
        state.wantedLink = SharedHandle<ConfigSection>();
    }
    GLOG(Logging::Info, "Disconnecting from minifilter");
    CompletionPort::Shutdown();
    GLOG(Logging::Info, "Disconnecting from driver");
    {
        MutexGuard guard(state.lock);
        state.device.reset();
        state.authenticated = false;
        state.connected = false;
    }
    GLOG(Logging::Info, "Unregistering for Agent Process Change Notifcation");
    AgentComms::UnregisterAgentProcessCallback(kCallbackName);
}

bool Vellick::IsConnected() {
    VellickInternal::State& state = VellickInternal::Get();
    MutexGuard guard(state.lock);
    return state.connected;
}

bool Vellick::IsAuthenticated() {
    VellickInternal::State& state = VellickInternal::Get();
    MutexGuard guard(state.lock);
    return state.authenticated;
}

// ---- The "kernel" section -------------------------------------------------------------

Status Vellick::ApplyConfig(SharedHandle<ConfigSection> settings, ArtifactContents*, Map* policyResponse) {
    if (policyResponse == nullptr) {
        // Nothing can be recorded; the apply goes on all the same.
        GLOG_STATUS(Status::InvalidParameter);
        return Status::Success;
    }
    Map& response = *policyResponse;
    const SharedHandle<KernelConfig> config = settings.As<KernelConfig>();
    if (!config) {
        GLOG_STATUS(Status::UnexpectedFailure);
        Response::RecordAction(response, PolicyAction::ConfigureKernel, "Failed to configure kernel",
                               Status::UnexpectedFailure);
        return Status::Success;
    }

    VellickInternal::State& state = VellickInternal::Get();
    GLOG(Logging::Info, "Configuring Kernel");
    state.lock.Lock();
    state.hardeningOff = !config->harden;
    GLOG(Logging::Info, "Process hardening %s", config->harden ? "enabled" : "disabled");

    state.wantedLink = config->connect ? settings : SharedHandle<ConfigSection>();
    if (config->connect) {
        // A link that was torn down under a connected agent (the driver went away) is
        // connected afresh: a restarted driver knows neither this device handle nor its
        // handshake.
        if (state.connected && !CompletionPort::IsRunning()) {
            GLOG(Logging::Info, "Driver link lost; reconnecting");
            Disconnect(state);
        }
        if (!state.connected) {
            Connect(state, response);
        } else {
            (void)Response::SetActionResult(response, PolicyAction::ConnectKernel, "Successfully connected to driver",
                                            ActionStatus::Success);
        }
    } else if (state.connected) {
        Disconnect(state);
        (void)Response::SetActionResult(response, PolicyAction::ConnectKernel,
                                        "Successfully disconnected from driver minifilter component",
                                        ActionStatus::Success);
    } else {
        (void)Response::SetActionResult(response, PolicyAction::ConnectKernel, "Successfully disconnected from driver",
                                        ActionStatus::Success);
    }

    (void)CompletionPort::SetTrustForRunningProcesses();
    (void)SetProtectionSwitch(true);

    if (state.authenticated && state.serviceLaunchProtected && state.managementAgentPid != kUnknownProcess) {
        const std::u16string signer = kManagementAgentSigner;
        const Status protectedStatus = ProtectProcess(state.managementAgentPid, kModeSignerOrOwn, &signer);
        GLOG(Logging::Info, "Agent process [%lu] protection result: %s",
             static_cast<unsigned long>(state.managementAgentPid), Status::ToString(protectedStatus));
    }

    for (const EventClass& eventClass : kEventClasses) {
        const bool start = (*config).*eventClass.enabled;
        LogSwitch(eventClass.action, start);
        const Status status = start ? eventClass.start() : eventClass.stop();
        const char* text = status == Status::Success ? (start ? eventClass.startSuccess : eventClass.stopSuccess)
                                                     : (start ? eventClass.startFailure : eventClass.stopFailure);
        Response::RecordAction(response, eventClass.action, text, status);
    }

    state.lock.Unlock();
    Response::RecordAction(response, PolicyAction::ConfigureKernel, "Successfully configured kernel", Status::Success);
    return Status::Success;
}

// ---- The management agent's protection ------------------------------------------------

void Vellick::OnAgentProcessChanged(uint32_t processId) {
    if (processId == kUnknownProcess) {
        GLOG_STATUS(Status::InvalidParameter);
        return;
    }
    VellickInternal::State& state = VellickInternal::Get();
    MutexGuard guard(state.lock);
    if (!state.serviceLaunchProtected) return;
    const uint32_t previous = state.managementAgentPid;
    state.managementAgentPid = processId;
    GLOG(Logging::Info, "Agent process notification for protection: %lu", static_cast<unsigned long>(processId));
    if (!state.authenticated) return;
    if (previous != kUnknownProcess) (void)SetProcessProtection(previous, false);
    const std::u16string signer = kManagementAgentSigner;
    const Status status = ProtectProcess(processId, kModeSignerOrOwn, &signer);
    if (status != Status::Success) GLOG_STATUS(status);
    GLOG(Logging::Info, "Agent process [%lu] protection result: %s", static_cast<unsigned long>(processId),
         Status::ToString(status));
}

Status Vellick::GetSignerName(uint32_t processId, const ProcessHandle* process, std::u16string* signer) {
    if (signer == nullptr || (processId == 0) == (process == nullptr)) return GLOG_FAIL(Status::InvalidParameter);
    std::u16string imagePath;
    const Status found = process != nullptr ? Processes::GetImagePathFromHandle(process, &imagePath)
                                            : Processes::GetImagePath(processId, &imagePath);
    if (found != Status::Success) return GLOG_FAIL(found);
    // No signer of an image can be verified on this platform yet (the file analysis that
    // checks signatures is not part of this build): every image counts as unsigned.
    return GLOG_FAIL(Status::SignatureUnverified);
}

Status Vellick::ProtectProcess(uint32_t processId, uint32_t mode, const std::u16string* signer) {
    const bool needsSigner = mode == kModeOwnSigner || mode == kModeSignerOrOwn;
    if (processId == 0 || mode > kModeSignerOrOwn || (needsSigner && (signer == nullptr || signer->empty()))) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::u16string ownSigner;
    {
        VellickInternal::State& state = VellickInternal::Get();
        MutexGuard guard(state.lock);
        ownSigner = state.ownSigner;
    }
    // The management agent is checked against the agent's own signer only when the agent is
    // signed by the expected company; an agent signed otherwise (or not at all) protects it
    // without a check.
    if (mode == kModeSignerOrOwn) mode = *signer == ownSigner ? kModeOwnSigner : kModeNoCheck;
    if (mode == kModeGivenSigner || mode == kModeOwnSigner) {
        if (mode == kModeGivenSigner && signer == nullptr) return GLOG_FAIL(Status::InvalidParameter);
        std::u16string actual;
        const Status looked = GetSignerName(processId, nullptr, &actual);
        if (looked != Status::Success) return GLOG_FAIL(looked);
        const std::u16string& expected = mode == kModeGivenSigner ? *signer : ownSigner;
        if (actual != expected) return GLOG_FAIL(Status::NameMismatch);
    }
    const Status status = SetProcessProtection(processId, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// ---- Protection-table requests --------------------------------------------------------

Status Vellick::SetProcessProtection(uint32_t processId, bool add) {
    driver::ProtectRequest request;
    request.operation = add ? driver::ProtectOperation::ProtectAlso : driver::ProtectOperation::Unprotect;
    request.processIds = {processId};
    const std::vector<uint8_t> bytes = driver::EncodeProtectRequest(request);  // {2 or 3, 1, pid}
    const Status status =
        DeviceControl::Ioctl(static_cast<uint32_t>(driver::ControlCode::ProtectProcesses), bytes, {}, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Vellick::SetProtectionSwitch(bool on) {
    driver::ProtectRequest request;
    request.operation = on ? driver::ProtectOperation::SetChangeFlag : driver::ProtectOperation::ClearChangeFlag;
    const std::vector<uint8_t> bytes = driver::EncodeProtectRequest(request);  // {5 or 4, 0, 0}
    const Status status =
        DeviceControl::Ioctl(static_cast<uint32_t>(driver::ControlCode::ProtectProcesses), bytes, {}, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin
