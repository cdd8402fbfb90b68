// The service manager: create, delete, start, stop, query and list services.
//
// Two backends behind one interface:
// - systemd, when the root is "/" and /run/systemd/system exists: notify-type units in
//   /etc/systemd/system, driven by running systemctl (fork and exec of an argument vector,
//   never a shell);
// - otherwise the emulated supervisor: one record directory per service under
//   StateDir()/services (root-only, 0700), and per started service a supervisor process
//   (detached, in its own session) that runs the service in its own process group, keeps
//   its pid and state in the record, stops it with SIGTERM and then SIGKILL (the whole
//   group) after the grace period, and carries out the failure actions when the service
//   ends on its own with a non-zero code or a signal. A service that exits 0 on its own
//   has stopped cleanly.
// Under both, a service gets NOTIFY_SOCKET and reports its own state as a service does to
// a service control manager: start-pending until READY=1, stop-pending from STOPPING=1,
// and its EXIT_STATUS as the service-specific exit code.
// Launch protection (protected service processes) is not supported by either backend.
//
// Names, states, types and error codes are the Windows ones, so callers keep their logic:
// service names match without regard to ASCII case; errors are Win32 codes, also stored as
// the thread's last error (1060 no such service, 1072 marked for deletion, 1073 exists,
// 1056 already running, 1062 not active, 5 access denied, 123 invalid name, 124 launch
// protection queried).
//
// The binary path is a Windows-form command line (quoted program, arguments), split into
// an argument vector with the Windows rules; start arguments are appended to it.
//
// Thread-safe: changes to the records are serialised across processes by a lock file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

inline constexpr uint32_t kServiceKernelDriver = 0x1;
inline constexpr uint32_t kServiceFileSystemDriver = 0x2;
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceWin32ShareProcess = 0x20;
inline constexpr uint32_t kServiceWin32 = 0x30;

inline constexpr uint32_t kServiceActive = 1;
inline constexpr uint32_t kServiceInactive = 2;
inline constexpr uint32_t kServiceStateAll = 3;

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;

inline constexpr uint32_t kScActionNone = 0;
inline constexpr uint32_t kScActionRestart = 1;

inline constexpr uint32_t kErrorInvalidLevel = 124;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// SERVICE_STATUS_PROCESS: 36 bytes.
struct ServiceStatusProcess {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};
static_assert(sizeof(ServiceStatusProcess) == 36);

struct ServiceDefinition {
    std::string name;
    std::string displayName;
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t startType = kServiceDemandStart;
    uint32_t errorControl = 0;
    std::string binaryPath;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;
    // Empty or "LocalSystem": root. Other accounts are kept but cannot be started here.
    std::string startName;
};

struct ServiceFailureAction {
    uint32_t type = kScActionNone;
    uint32_t delayMs = 0;
};

struct ServiceFailureActions {
    // Seconds without failure after which the failure count starts again; 0xFFFFFFFF never.
    uint32_t resetPeriodSeconds = 0xFFFFFFFFu;
    // The n-th failure takes action n (the last one for every later failure).
    std::vector<ServiceFailureAction> actions;
    // An exit code that always counts as a failure to restart after (the service's own
    // restart request), 0 for none. Any other non-zero exit code is a failure as well; the
    // code matters to systemd, whose units then restart on it whatever else they say.
    uint32_t forceRestartExitCode = 0;
};

struct ServiceEntry {
    std::string name;
    std::string displayName;
    ServiceStatusProcess status;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Connects to the machine's service manager (OpenSCManager). Null with the last error
    // set: 5 unless running as root, or when the record directory is not safe.
    static std::unique_ptr<ServiceManager> Open();
    // True when the systemd backend would be used.
    static bool UsesSystemd();
    // The time a stopping service gets between SIGTERM and SIGKILL (emulated supervisor;
    // default 10,000 ms; 0 restores it). Applies to services started afterwards.
    static void SetStopGracePeriod(uint32_t milliseconds);

    virtual ErrorCode Create(const ServiceDefinition& definition) = 0;
    // 0 when the service exists and may be opened (OpenService).
    virtual ErrorCode Check(const std::string& name) = 0;
    // Removes a stopped service at once; a running one is marked and removed once stopped.
    virtual ErrorCode Delete(const std::string& name) = 0;
    virtual ErrorCode Start(const std::string& name, const std::vector<std::string>& arguments) = 0;
    // Asks a running service to stop (ControlService STOP); 1062 when it is not running.
    virtual ErrorCode Stop(const std::string& name) = 0;
    virtual ErrorCode QueryStatus(const std::string& name, ServiceStatusProcess* status) = 0;
    virtual ErrorCode SetFailureActions(const std::string& name, const ServiceFailureActions& actions) = 0;
    virtual ErrorCode QueryFailureActions(const std::string& name, ServiceFailureActions* actions) = 0;
    // The service's description (ChangeServiceConfig2 SERVICE_CONFIG_DESCRIPTION); the text
    // may not hold control bytes (87). The base only checks that the service exists.
    virtual ErrorCode SetDescription(const std::string& name, const std::string& text);
    // Services whose type has a bit of `type` and whose state matches `state` (active,
    // inactive or all), ordered by name.
    virtual ErrorCode Enumerate(uint32_t type, uint32_t state, std::vector<ServiceEntry>* entries) = 0;
    // Launch protection: always 124 (not supported), after checking that the service exists.
    virtual ErrorCode QueryLaunchProtected(const std::string& name, uint32_t* protection) = 0;
};

// The emulated supervisor, whatever the machine runs (tests).
std::unique_ptr<ServiceManager> OpenEmulatedServiceManager();

// The failure-actions drop-in the systemd backend writes: Restart=on-failure with the first
// action's delay as RestartSec when the actions begin with restarts, else Restart=no; as
// many leading restarts as there are become StartLimitBurst within the reset period
// (StartLimitIntervalSec) when a final action of another kind follows them; the forced exit
// code becomes RestartForceExitStatus.
std::string FailureActionsText(const ServiceFailureActions& actions);

// The unit file the systemd backend writes for a definition ("" without a program): a
// notify-type unit (Type=notify, NotifyAccess=main) running the split binary path.
std::string SystemdUnitText(const ServiceDefinition& definition);

}  // namespace gardelin::Platform
