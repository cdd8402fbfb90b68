#include "foundation/Service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Utils.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/ServiceNotify.h"

namespace gardelin::Service {
namespace {

constexpr char kLogSource[] = "Service";

constexpr uint32_t kRestartDelayMs = 5000;
constexpr uint32_t kMinimumStartPollMs = 50;

StandardMutex g_factoryLock;
std::function<std::unique_ptr<Platform::ServiceManager>()> g_factory;
std::atomic<uint32_t> g_startLimitMs{kStartTimeLimitMs};
std::atomic<uint32_t> g_managerPid{0};

Logging::OnceRecord g_pplOnce;
bool g_pplSupported = false;

// The manager from the test factory or the platform, its failure kept in the thread's
// system-status slot only: the callers that open the manager for enumeration log their
// own status instead of the OpenSCManagerW line.
std::unique_ptr<Platform::ServiceManager> OpenManagerUnlogged() {
    std::function<std::unique_ptr<Platform::ServiceManager>()> factory;
    {
        MutexGuard guard(g_factoryLock);
        factory = g_factory;
    }
    std::unique_ptr<Platform::ServiceManager> manager =
        factory ? factory() : Platform::ServiceManager::Open();
    if (!manager) SystemStatus::Set(Platform::GetLastError());
    return manager;
}

// The manager for a wrapper: -2 (InvalidParameter) for an empty name, -5 (ExternalFailure)
// without a manager.
Status Prepare(const Unicode& name, std::unique_ptr<Platform::ServiceManager>* manager, std::string* utf8) {
    if (name.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    *manager = OpenManager();
    if (!*manager) return GLOG_FAIL(Status::ExternalFailure);
    *utf8 = name.GetUtf8(true);
    return Status::Success;
}

void SleepMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const std::vector<std::u16string>& ServiceHostNames() {
    static const std::vector<std::u16string> names{u"DcomLaunch", u"CryptSvc", u"RpcEptMapper"};
    return names;
}

void ComputePplSupport() {
    g_pplSupported = false;
    const char* answer = "unsupported";
    if (!Utils::Is64BitOs()) {
        GLOG(Logging::Debug, "PPL is %s", answer);
        return;
    }
    std::unique_ptr<Platform::ServiceManager> manager = OpenManagerUnlogged();
    if (!manager) {
        GLOG_STATUS(Status::ScManagerOpenFailed);
        GLOG(Logging::Debug, "PPL is %s", answer);
        return;
    }
    uint32_t count = 0;
    std::vector<Platform::ServiceEntry> services;
    Status status = EnumServices(manager.get(), Platform::kServiceWin32OwnProcess, Platform::kServiceStateAll,
                                 &count, &services);
    if (status != Status::Success || services.empty()) {
        GLOG_STATUS(status != Status::Success ? status : Status(Status::OutOfRange));
        GLOG(Logging::Debug, "PPL is %s", answer);
        return;
    }
    uint32_t protection = 0;
    const Platform::ErrorCode code = manager->QueryLaunchProtected(services.front().name, &protection);
    if (code == Platform::kErrorServiceDoesNotExist || code == Platform::kErrorServiceMarkedForDelete ||
        code == Platform::kErrorAccessDenied) {
        GLOG_STATUS(Status::InvalidHandle);
    } else if (code == 0) {
        g_pplSupported = true;
        answer = "supported";
    } else if (code != Platform::kErrorInvalidLevel) {
        GLOG(Logging::Debug, "Unexpected error querying service for enum SERVICE_CONFIG_LAUNCH_PROTECTED: %u",
             code.Value());
    }
    GLOG(Logging::Debug, "PPL is %s", answer);
}

}  // namespace

std::unique_ptr<Platform::ServiceManager> OpenManager() {
    std::unique_ptr<Platform::ServiceManager> manager = OpenManagerUnlogged();
    if (!manager) {
        int found = 0;
        GLOG(Logging::Error, "OpenSCManagerW failed with error %d",
             static_cast<int>(SystemStatus::Get(&found)));
    }
    return manager;
}

Status Create(const ServiceConfig& config, bool restartOnFailure) {
    if (config.binaryPath.IsEmpty() || config.serviceName.IsEmpty() || config.displayName.IsEmpty()) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::unique_ptr<Platform::ServiceManager> manager = OpenManager();
    if (!manager) return GLOG_FAIL(Status::ExternalFailure);
    Platform::ServiceDefinition definition;
    definition.name = config.serviceName.GetUtf8(true);
    definition.displayName = config.displayName.GetUtf8(true);
    definition.serviceType = config.serviceType;
    definition.startType = config.startType;
    definition.errorControl = config.errorControl;
    definition.binaryPath = config.binaryPath.GetUtf8(true);
    definition.loadOrderGroup = config.loadOrderGroup.GetUtf8(true);
    definition.dependencies = config.DependencyNames();
    definition.startName = config.serviceStartName.GetUtf8(true);
    const Platform::ErrorCode code = manager->Create(definition);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "CreateServiceW failed with error %d (%s)", static_cast<int>(code.Value()),
             SystemStatus::ToString(static_cast<int32_t>(code.Value())));
        return GLOG_FAIL(Status::ServiceCreateFailed);
    }
    if (restartOnFailure) {
        Platform::ServiceFailureActions actions;
        actions.resetPeriodSeconds = 0xFFFFFFFFu;
        actions.actions.push_back({Platform::kScActionRestart, kRestartDelayMs});
        (void)manager->SetFailureActions(definition.name, actions);
    }
    return Status::Success;
}

Status CreateOwnProcessService(const Unicode& binaryPath, const Unicode& serviceName,
                               const Unicode& displayName, bool restartOnFailure) {
    ServiceConfig config;
    config.desiredAccess = kServiceAllAccess;
    config.serviceType = Platform::kServiceWin32OwnProcess;
    config.startType = Platform::kServiceAutoStart;
    config.errorControl = kServiceErrorNormal;
    config.tagId = 0;
    config.binaryPath = binaryPath;
    config.serviceName = serviceName;
    config.displayName = displayName;
    const Status status = Create(config, restartOnFailure);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Delete(const Unicode& name) {
    std::unique_ptr<Platform::ServiceManager> manager;
    std::string utf8;
    Status status = Prepare(name, &manager, &utf8);
    if (status != Status::Success) return status;
    Platform::ErrorCode code = manager->Check(utf8);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "OpenServiceA failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    code = manager->Delete(utf8);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "DeleteService failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    return Status::Success;
}

bool Exists(const Unicode& name) {
    std::unique_ptr<Platform::ServiceManager> manager;
    std::string utf8;
    if (Prepare(name, &manager, &utf8) != Status::Success) return false;
    return manager->Check(utf8) == 0;
}

Status QueryStatus(const Unicode& name, Platform::ServiceStatusProcess* status) {
    if (status == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::unique_ptr<Platform::ServiceManager> manager;
    std::string utf8;
    Status result = Prepare(name, &manager, &utf8);
    if (result != Status::Success) return result;
    Platform::ErrorCode code = manager->Check(utf8);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "OpenServiceW failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    code = manager->QueryStatus(utf8, status);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "QueryServiceStatusEx failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    return Status::Success;
}

bool IsRunning(const Unicode& name) {
    Platform::ServiceStatusProcess status;
    const Status result = QueryStatus(name, &status);
    if (result != Status::Success) {
        GLOG_STATUS(result);
        return false;
    }
    return status.currentState == Platform::kServiceRunning;
}

Status Start(const Unicode& name, uint32_t argumentCount, const char16_t* const* arguments) {
    std::unique_ptr<Platform::ServiceManager> manager;
    std::string utf8;
    Status status = Prepare(name, &manager, &utf8);
    if (status != Status::Success) return status;
    std::vector<std::string> args;
    for (uint32_t i = 0; arguments != nullptr && i < argumentCount; ++i) {
        if (arguments[i] != nullptr) args.push_back(Unicode(arguments[i]).GetUtf8(true));
    }
    Platform::ErrorCode code = manager->Check(utf8);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "OpenServiceW failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    code = manager->Start(utf8, args);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "StartServiceW failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }

    // A service that stays start-pending must not hold the caller for ever, and a wait
    // hint of 0 must not turn the wait into a busy loop.
    const uint64_t deadline = Platform::TickCount64() + g_startLimitMs.load();
    for (;;) {
        Platform::ServiceStatusProcess current;
        status = QueryStatus(name, &current);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (current.currentState == Platform::kServiceRunning) return Status::Success;
        if (current.currentState != Platform::kServiceStartPending) return GLOG_FAIL(Status::ExternalFailure);
        const uint64_t now = Platform::TickCount64();
        if (now >= deadline) return GLOG_FAIL(Status::Timeout);
        const uint64_t wait =
            std::min<uint64_t>(std::max(current.waitHint, kMinimumStartPollMs), deadline - now);
        SleepMs(static_cast<uint32_t>(wait));
    }
}

Status Stop(const Unicode& name, uint32_t timeoutSeconds) {
    std::unique_ptr<Platform::ServiceManager> manager;
    std::string utf8;
    Status status = Prepare(name, &manager, &utf8);
    if (status != Status::Success) return status;
    Platform::ErrorCode code = manager->Check(utf8);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "OpenServiceW failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    code = manager->Stop(utf8);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "ControlService failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    const uint64_t polls = static_cast<uint64_t>(timeoutSeconds) * 20;
    for (uint64_t poll = 0; poll < polls; ++poll) {
        Platform::ServiceStatusProcess current;
        status = QueryStatus(name, &current);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (current.currentState == Platform::kServiceStopped) return Status::Success;
        SleepMs(50);
    }
    return GLOG_FAIL(Status::Timeout);
}

Status EnumServices(Platform::ServiceManager* manager, uint32_t serviceType, uint32_t serviceState,
                    uint32_t* count, std::vector<Platform::ServiceEntry>* services) {
    if (manager == nullptr || count == nullptr || services == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::vector<Platform::ServiceEntry> found;
    const Platform::ErrorCode code = manager->Enumerate(serviceType, serviceState, &found);
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    if (found.empty()) {
        // As the manager's size query, a query that matches nothing is a failure.
        return GLOG_FAIL(Status::ExternalFailure);
    }
    *count = static_cast<uint32_t>(found.size());
    *services = std::move(found);
    return Status::Success;
}

Status GetServicesByProcessId(ServicesByProcess* services, uint32_t serviceType) {
    if (services == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::unique_ptr<Platform::ServiceManager> manager = OpenManagerUnlogged();
    if (!manager) return GLOG_FAIL(Status::ScManagerOpenFailed);
    uint32_t count = 0;
    std::vector<Platform::ServiceEntry> entries;
    const Status status =
        EnumServices(manager.get(), serviceType, Platform::kServiceActive, &count, &entries);
    if (status != Status::Success) return GLOG_FAIL(status);
    services->clear();
    for (const Platform::ServiceEntry& entry : entries) {
        (*services)[entry.status.processId].push_back(Unicode(entry.name).GetUtf16LE(true));
    }
    return Status::Success;
}

Status FindServiceHostPid(uint32_t* pid) {
    if (pid == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    ServicesByProcess services;
    const Status status = GetServicesByProcessId(&services, Platform::kServiceWin32);
    if (status != Status::Success) return GLOG_FAIL(status);
    for (const std::u16string& wanted : ServiceHostNames()) {
        for (const auto& [processId, names] : services) {
            for (const std::u16string& name : names) {
                if (Utils::EqualsIgnoreCase(name, wanted)) {
                    *pid = processId;
                    return Status::Success;
                }
            }
        }
    }
    return GLOG_FAIL(Status::NotFound);
}

bool IsStartedByServiceManager(uint32_t pid, uint32_t parentPid) {
    // A service is handed the manager's notify socket: this process knows for itself.
    if (pid == Utils::GetCurrentProcessId() && Platform::ServiceNotify::IsServiceRun()) return true;
    // The manager's records name the main process of every active service.
    std::unique_ptr<Platform::ServiceManager> manager = OpenManagerUnlogged();
    if (manager) {
        std::vector<Platform::ServiceEntry> active;
        if (manager->Enumerate(Platform::kServiceWin32, Platform::kServiceActive, &active) == 0) {
            for (const Platform::ServiceEntry& entry : active) {
                if (entry.status.processId == pid) return true;
            }
        }
    }
    // Otherwise the parent must be the process that hosts the system's services' manager.
    uint32_t managerPid = g_managerPid.load();
    if (managerPid == 0) {
        uint32_t hostPid = 0;
        Status status = FindServiceHostPid(&hostPid);
        if (status == Status::Success) status = Processes::GetParentPid(hostPid, &managerPid);
        if (status != Status::Success) {
            // Unsure: the caller's own look-up of the services in the process decides.
            GLOG_STATUS(status);
            return true;
        }
        g_managerPid.store(managerPid);
    }
    if (parentPid != 0) return parentPid == managerPid;
    uint32_t parent = 0;
    const Status status = Processes::GetParentPid(pid, &parent);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return true;
    }
    return parent == managerPid;
}

bool IsPplSupported() {
    Logging::CallOnce(&g_pplOnce, &ComputePplSupport);
    return g_pplSupported;
}

void SetManagerFactoryForTesting(std::function<std::unique_ptr<Platform::ServiceManager>()> factory) {
    MutexGuard guard(g_factoryLock);
    g_factory = std::move(factory);
}

void SetStartTimeLimitForTesting(uint32_t milliseconds) {
    g_startLimitMs.store(milliseconds == 0 ? kStartTimeLimitMs : milliseconds);
}

void ResetManagerPidForTesting() {
    g_managerPid.store(0);
}

void ResetPplSupportForTesting() {
    g_pplOnce.done.store(0);
    g_pplOnce.spin.store(0);
}

}  // namespace gardelin::Service
