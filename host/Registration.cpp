#include "host/Registration.h"

#include <memory>
#include <string>

#include "foundation/ExitReason.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Service.h"
#include "foundation/SystemStatus.h"
#include "foundation/Utils.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"

namespace gardelin::Util {
namespace {

constexpr char kLogSource[] = "Registration";

constexpr char kAgentDisplayName[] = "Corvane Gardelin";
constexpr char kDriverDisplayName[] = "Corvane Gardelin Driver";
constexpr char kAgentDescription[] = "Corvane Gardelin protection and monitoring service";
constexpr char kDriverDescription[] = "Corvane Gardelin protection and monitoring driver";

// DELETE, SERVICE_START, SERVICE_STOP.
constexpr uint32_t kDriverServiceAccess = 0x10030;
constexpr uint32_t kErrorControlIgnore = 0;

constexpr uint32_t kAgentStopSeconds = 120;
constexpr uint32_t kDriverStopSeconds = 30;

// The system status of a driver whose image hash is invalid.
constexpr int32_t kInvalidImageHash = 577;
// The antimalware protection signer.
constexpr uint32_t kAntimalwareSigner = 3;

// A command-line word in double quotes; a quote inside cannot occur in an installed path
// (the layout builds them), and is refused rather than escaped.
Status Quoted(const Unicode& path, std::string* out) {
    const std::string text = path.GetUtf8(true);
    if (text.empty() || text.find('"') != std::string::npos) return GLOG_FAIL(Status::InvalidParameter);
    *out = "\"" + text + "\"";
    return Status::Success;
}


}  // namespace

Status DisablePplAndUnprotect() {
    // SetLaunchProtection (false) answers -106 (NotSupported) at once: there is no launch
    // protection to switch off, so the resources were never labelled either.
    return Status::NotSupported;
}

Status CheckServicesAbsent() {
    if (Service::Exists(Unicode(kAgentServiceName))) {
        GLOG(Logging::Debug, "Gardelin service already in use.");
        return Status::AlreadyExists;
    }
    if (Service::Exists(Unicode(kDriverServiceName))) {
        GLOG(Logging::Debug, "Gardelin driver service already in use.");
        return Status::AlreadyExists;
    }
    return Status::Success;
}

Status BuildAgentServiceConfig(ServiceConfig* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Unicode program;
    Status status = Internal::FindInstalledPath(Unicode(kAgentProgramName), &program);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::string commandLine;
    status = Quoted(program, &commandLine);
    if (status != Status::Success) return GLOG_FAIL(status);
    commandLine += " run";
    *out = ServiceConfig();
    out->serviceName = Unicode(kAgentServiceName);
    out->displayName = Unicode(kAgentDisplayName);
    out->desiredAccess = Service::kServiceAllAccess;
    out->serviceType = Platform::kServiceWin32OwnProcess;
    out->startType = Platform::kServiceAutoStart;
    out->errorControl = Service::kServiceErrorNormal;
    out->binaryPath = Unicode(commandLine);
    // The agent links to the driver at its first policy apply: at boot the driver program
    // starts first.
    const std::u16string dependencies = std::u16string(u"CorvaneGardelinDriver") + u'\0' + u'\0';
    status = out->dependencies.Assign(dependencies.data(), dependencies.size() * sizeof(char16_t));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status BuildDriverServiceConfig(ServiceConfig* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Unicode program;
    Status status = Internal::FindInstalledPath(Unicode(kDriverProgramName), &program);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::string commandLine;
    status = Quoted(program, &commandLine);
    if (status != Status::Success) return GLOG_FAIL(status);
    // Only an installation on the machine's own root feeds the driver from the machine.
    if (!Platform::IsPrivateRoot()) commandLine += " --real-feed";
    *out = ServiceConfig();
    out->serviceName = Unicode(kDriverServiceName);
    out->displayName = Unicode(kDriverDisplayName);
    out->desiredAccess = kDriverServiceAccess;
    out->serviceType = Platform::kServiceKernelDriver;
    out->startType = Platform::kServiceAutoStart;
    out->errorControl = kErrorControlIgnore;
    out->binaryPath = Unicode(commandLine);
    return Status::Success;
}

Status SetServiceDescription(const Unicode& name, const Unicode& text) {
    std::unique_ptr<Platform::ServiceManager> manager = Service::OpenManager();
    if (!manager) return GLOG_FAIL(Status::ExternalFailure);
    const std::string serviceName = name.GetUtf8(true);
    Platform::ErrorCode code = manager->Check(serviceName);
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "OpenServiceW failed with error %d", static_cast<int>(code.Value()));
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    code = manager->SetDescription(serviceName, text.GetUtf8(true));
    if (code != 0) {
        SystemStatus::Set(code);
        GLOG(Logging::Error, "Setting service %s description failed.", serviceName.c_str());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    return Status::Success;
}

Status SetRestartSettings(const Unicode& name, uint32_t count, uint32_t delaySeconds, uint32_t resetSeconds) {
    const std::string serviceName = name.GetUtf8(true);
    GLOG(Logging::Info, "Gardelin restart settings [%s] count=%u delay=%u reset=%u", serviceName.c_str(), count,
         delaySeconds, resetSeconds);
    if (serviceName.empty()) return GLOG_FAIL(Status::InvalidParameter);
    Platform::ServiceFailureActions actions;
    actions.resetPeriodSeconds = resetSeconds;
    // count restarts, then one action of none: a service that keeps failing stays stopped.
    for (uint32_t i = 0; i < count; ++i) actions.actions.push_back({Platform::kScActionRestart, delaySeconds * 1000});
    actions.actions.push_back({Platform::kScActionNone, delaySeconds * 1000});
    // The agent's own restart request ends it with this code; it must always restart it.
    actions.forceRestartExitCode = Interface::kRestartExitCode;
    std::unique_ptr<Platform::ServiceManager> manager = Service::OpenManager();
    if (!manager) return GLOG_FAIL(Status::NotFound);
    Platform::ErrorCode code = manager->Check(serviceName);
    if (code == 0) code = manager->SetFailureActions(serviceName, actions);
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    return Status::Success;
}

Status CreateServices(bool protect) {
    const Unicode agentName(kAgentServiceName);
    const Unicode driverName(kDriverServiceName);
    if (Service::Exists(agentName)) {
        GLOG(Logging::Error, "Gardelin service already in use.");
        return Status::AlreadyExists;
    }
    if (Service::Exists(driverName)) {
        GLOG(Logging::Error, "Gardelin driver service already in use.");
        return Status::AlreadyExists;
    }
    if (Service::Exists(Unicode(kElamServiceName))) {
        GLOG(Logging::Error, "ELAM driver service already in use.");
        return Status::AlreadyExists;
    }
    ServiceConfig agent;
    Status status = BuildAgentServiceConfig(&agent);
    if (status != Status::Success) return GLOG_FAIL(status);
    ServiceConfig driver;
    status = BuildDriverServiceConfig(&driver);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (protect) GLOG(Logging::Debug, "Launch protection is not supported; the service runs unprotected");

    bool agentCreated = false;
    bool driverCreated = false;
    // The driver first: the agent's service names it as a dependency.
    GLOG(Logging::Debug, "Creating service to start %s", driver.binaryPath.GetUtf8(true).c_str());
    status = Service::Create(driver, false);
    if (status == Status::Success) {
        driverCreated = true;
        status = SetServiceDescription(driverName, Unicode(kDriverDescription));
    }
    if (status == Status::Success) {
        GLOG(Logging::Debug, "Creating service to start %s", agent.binaryPath.GetUtf8(true).c_str());
        status = Service::Create(agent, true);
        if (status == Status::Success) agentCreated = true;
    }
    if (status == Status::Success) status = SetServiceDescription(agentName, Unicode(kAgentDescription));
    if (status == Status::Success) {
        status = SetRestartSettings(agentName, kRestartCount, kRestartDelaySeconds, kRestartResetSeconds);
    }
    if (status == Status::Success) return Status::Success;

    // All or nothing: what was created goes again.
    GLOG_STATUS(status);
    if (agentCreated) (void)Service::Delete(agentName);
    if (driverCreated) (void)Service::Delete(driverName);
    return status;
}

Status MapDriverStartFailure() {
    int found = 0;
    if (SystemStatus::Get(&found) == kInvalidImageHash) return GLOG_FAIL(Status::DriverSignatureInvalid);
    return GLOG_FAIL(Status::DriverLoadFailed);
}

Status StartServices() {
    const Unicode driverName(kDriverServiceName);
    Status status = Service::Start(driverName, 0, nullptr);
    if (status != Status::Success) return MapDriverStartFailure();
    status = Service::Start(Unicode(kAgentServiceName), 0, nullptr);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        (void)Service::Stop(driverName, kDriverStopSeconds);
        return status;
    }
    return Status::Success;
}

Status StopServices() {
    Status result = Status::Success;
    const Unicode agentName(kAgentServiceName);
    const Unicode driverName(kDriverServiceName);
    if (Service::IsRunning(agentName)) {
        const Status status = Service::Stop(agentName, kAgentStopSeconds);
        if (status != Status::Success) {
            GLOG(Logging::Warning, "Installed gardelin isn't running or didn't respond to request to exit.");
            result = status;
        }
    }
    if (Service::IsRunning(driverName)) {
        const Status status = Service::Stop(driverName, kDriverStopSeconds);
        if (status != Status::Success) {
            GLOG(Logging::Warning, "Installed gardelin driver didn't respond to request to unload.");
            if (result == Status::Success) result = status;
        }
    }
    return result;
}

Status UninstallServices(bool* rebootNeeded) {
    bool reboot = false;
    (void)StopServices();
    const Unicode agentName(kAgentServiceName);
    const Unicode driverName(kDriverServiceName);
    if (Service::Exists(agentName)) {
        if (Service::Delete(agentName) != Status::Success) {
            int found = 0;
            if (SystemStatus::Get(&found) == static_cast<int32_t>(Platform::kErrorServiceMarkedForDelete)) {
                GLOG(Logging::Warning, "Gardelin service scheduled for deletion at next reboot.");
            } else {
                GLOG(Logging::Error, "Gardelin service was unable to be deleted or scheduled for deletion.");
            }
        }
    }
    if (Service::Exists(driverName)) {
        if (Service::Delete(driverName) != Status::Success) {
            int found = 0;
            if (SystemStatus::Get(&found) == static_cast<int32_t>(Platform::kErrorServiceMarkedForDelete)) {
                GLOG(Logging::Warning, "Gardelin driver service scheduled for deletion at next reboot.");
            } else {
                GLOG(Logging::Error, "Gardelin driver service was unable to be deleted or scheduled for deletion.");
            }
        }
    }
    if (rebootNeeded != nullptr) *rebootNeeded = reboot;
    return Status::Success;
}

Status SetLaunchProtection(bool enable) {
    (void)enable;
    // No backend of the service manager has protected service processes.
    return Status::NotSupported;
}

Status QueryServiceLaunchProtection(uint32_t* value) {
    if (value == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *value = 0;
    std::unique_ptr<Platform::ServiceManager> manager = Service::OpenManager();
    if (!manager) return GLOG_FAIL(Status::ScManagerOpenFailed);
    const std::string name = kAgentServiceName;
    Platform::ErrorCode code = manager->Check(name);
    if (code == Platform::kErrorAccessDenied) return GLOG_FAIL(Status::Denied);
    if (code == Platform::kErrorServiceDoesNotExist) return GLOG_FAIL(Status::NotFound);
    if (code != 0) return GLOG_FAIL(Status::InvalidHandle);
    code = manager->QueryLaunchProtected(name, value);
    if (code != 0) {
        GLOG(Logging::Error, "Unexpected failure querying service protection configuration: %lu",
             static_cast<unsigned long>(code.Value()));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

Status IsServiceLaunchProtected(bool* isProtected) {
    if (isProtected == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *isProtected = false;
    if (!Service::IsPplSupported()) return Status::Success;
    uint32_t value = 0;
    const Status status = QueryServiceLaunchProtection(&value);
    if (status != Status::Success) return GLOG_FAIL(status);
    *isProtected = value == 3;
    return Status::Success;
}

Status ProtectInstallResources() {
    uint32_t signer = 0;
    const Status status = Processes::GetProtectionSigner(Utils::GetCurrentProcessId(), &signer);
    if (status != Status::Success) return GLOG_FAIL(status);
    // Only an antimalware protected process may label its resources, and none runs here.
    if (signer != kAntimalwareSigner) return GLOG_FAIL(Status::NotPpl);
    return GLOG_FAIL(Status::NotSupported);
}

Status UnprotectInstallResources() {
    uint32_t signer = 0;
    const Status status = Processes::GetProtectionSigner(Utils::GetCurrentProcessId(), &signer);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (signer != kAntimalwareSigner) return GLOG_FAIL(Status::NotPpl);
    return GLOG_FAIL(Status::NotSupported);
}

}  // namespace gardelin::Util
