// Service control (log source "Service"): thin, logged wrappers over the platform's service
// manager (platform/ServiceManager.h): create, delete, start, stop and query services, list
// the services running in each process, tell whether a process was started by the service
// manager and whether services may run as protected processes.
//
// Every wrapper that takes a name refuses an empty one with -2 (InvalidParameter) before
// touching the manager. Failures of the manager keep its code in the thread's SystemStatus
// slot and are logged with the manager's operation name; the wrapper then returns
// -5 (ExternalFailure). Exists, IsRunning and IsStartedByServiceManager never fail: they
// answer false, false and true when they cannot tell. Any thread may call any wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ServiceConfig.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "platform/ServiceManager.h"

namespace gardelin::Service {

// Win32 values the callers pass.
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kServiceErrorNormal = 1;
// How long Start waits for a start-pending service before -17 (Timeout).
inline constexpr uint32_t kStartTimeLimitMs = 120000;

using ServicesByProcess = std::map<uint32_t, std::vector<std::u16string>>;

// The service manager, or null after logging "OpenSCManagerW failed with error %d".
std::unique_ptr<Platform::ServiceManager> OpenManager();

// -2 (InvalidParameter) empty binary path, service name or display name (in that order);
// -5 (ExternalFailure) without a manager; -125 (ServiceCreateFailed) when the manager refuses
// the service. With restartOnFailure the service is restarted 5 seconds after each failure
// (the result of setting that is not checked).
Status Create(const ServiceConfig& config, bool restartOnFailure);
// An own-process, automatically started service with normal error control.
Status CreateOwnProcessService(const Unicode& binaryPath, const Unicode& serviceName,
                               const Unicode& displayName, bool restartOnFailure);
Status Delete(const Unicode& name);
bool Exists(const Unicode& name);
Status QueryStatus(const Unicode& name, Platform::ServiceStatusProcess* status);
bool IsRunning(const Unicode& name);
// Starts the service and waits while it is start-pending (sleeping its wait hint, at least
// 50 ms, at most until the overall limit): 0 running, -5 (ExternalFailure) any other state,
// -17 (Timeout) at the limit.
Status Start(const Unicode& name, uint32_t argumentCount, const char16_t* const* arguments);
// Asks the service to stop, then polls 20 times a second for at most timeoutSeconds:
// 0 stopped, -17 (Timeout) not stopped in time.
Status Stop(const Unicode& name, uint32_t timeoutSeconds);
// The services of the type and state; -2 (InvalidParameter) null manager or out;
// -5 (ExternalFailure) when the manager fails or nothing matches.
Status EnumServices(Platform::ServiceManager* manager, uint32_t serviceType, uint32_t serviceState,
                    uint32_t* count, std::vector<Platform::ServiceEntry>* services);
// Active services of the type by process id (ascending), names in the manager's order.
Status GetServicesByProcessId(ServicesByProcess* services, uint32_t serviceType);
// The process hosting "DcomLaunch", "CryptSvc" or "RpcEptMapper" (first found); -7 (NotFound)
// none.
Status FindServiceHostPid(uint32_t* pid);
// The process runs as a service: for this process, the manager's NOTIFY_SOCKET is set; for
// any process, the manager's records name it as an active service's main process, or its
// parent (looked up when parentPid is 0) is the process that hosts the service manager.
// False when none of these holds; true when the manager's process or the parent cannot be
// found out, so that a caller goes on to look the process's services up itself.
bool IsStartedByServiceManager(uint32_t pid, uint32_t parentPid);
// Answered once per process.
bool IsPplSupported();

// Tests: a replacement for the platform's manager (null restores it), the overall start
// limit (0 restores it), and forgetting the service manager's process id or the PPL answer.
void SetManagerFactoryForTesting(std::function<std::unique_ptr<Platform::ServiceManager>()> factory);
void SetStartTimeLimitForTesting(uint32_t milliseconds);
void ResetManagerPidForTesting();
// Forgets the PPL answer, so that the next IsPplSupported works it out again.
void ResetPplSupportForTesting();

}  // namespace gardelin::Service
