// Registration of the system with the machine's service manager (log source "Registration"):
// the agent's own-process service with its failure actions and the driver program's
// service, which is started before the agent; creating, starting, stopping and removing
// them at install, upgrade and uninstall.
//
// All service calls go through the service wrappers (foundation/Service.h), so the same
// code drives systemd units where systemd runs the machine and the emulated supervisor
// under a private root (CORVANE_ROOT).
//
// The agent service runs "\"<installed program>\" run" and is restarted 15 s after each of
// its first 15 failures, the count starting again after 600 s without one (systemd:
// Restart=on-failure, RestartSec=15, StartLimitBurst=15, StartLimitIntervalSec=600,
// RestartForceExitStatus=209, the agent's restart exit code). The driver service runs the
// installed driver program; on the machine's own root it feeds the driver from the machine
// (--real-feed), under a private root it runs on its simulation so that an installation
// made for a try-out or a test never holds the machine's execs.
//
// Launch-protected services do not exist on Linux, and with them neither the early-launch
// driver's service nor the trust labels on the installation's resources: the operations
// that would switch them on or off answer -106 (NotSupported) and touch nothing, and the
// filter manager's instance keys and altitude have no counterpart (the driver program
// needs neither).
//
// Threads: the single thread of an install, upgrade or uninstall command, except
// DisablePplAndUnprotect (a service-pipe dispatch thread or a crashing thread) and
// IsServiceLaunchProtected (driver link start-up).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ServiceConfig.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin::Util {

inline constexpr char kAgentProgramName[] = "corvane-gardelin";
inline constexpr char kDriverProgramName[] = "corvane-gardelin-driver";
inline constexpr char kAgentServiceName[] = "CorvaneGardelin";
inline constexpr char kDriverServiceName[] = "CorvaneGardelinDriver";
inline constexpr char kElamServiceName[] = "CorvaneELAMDriver";

// Failure actions of the agent service.
inline constexpr uint32_t kRestartCount = 15;
inline constexpr uint32_t kRestartDelaySeconds = 15;
inline constexpr uint32_t kRestartResetSeconds = 600;

// Switches launch protection off and removes the protection of the installation's
// resources. Launch protection is never available here, so this is -106 (NotSupported) and
// changes nothing. Safe on any thread, including a crashing one (no allocation, no locks,
// nothing logged).
Status DisablePplAndUnprotect();

// -21 (AlreadyExists) when the agent service ("Gardelin service already in use.", debug) or
// else the driver service ("Gardelin driver service already in use.", debug) exists; else 0.
Status CheckServicesAbsent();

// The configurations of the two services, from the installed paths of the programs: the
// agent's own-process service and the driver program's service. The driver service runs
// with --real-feed only when the root is the machine's own.
Status BuildAgentServiceConfig(ServiceConfig* out);
Status BuildDriverServiceConfig(ServiceConfig* out);

// Creates the services: all or nothing. -21 (AlreadyExists) when one exists already (logged at
// error); a failure after the first creation deletes what was created and returns its status.
// protect asks for launch protection, which is not available: it is logged and ignored.
Status CreateServices(bool protect);

// Starts the driver service, then the agent service. A driver that does not start gives
// MapDriverStartFailure's status; an agent that does not start stops the driver again and
// gives the agent's status.
Status StartServices();

// Stops the agent service (up to 120 s), then the driver service (up to 30 s), each only
// when it runs. 0, or the first failure (both stops are tried).
Status StopServices();

// Stops and deletes both services; never fails: every failure is logged and the rest runs.
// *rebootNeeded is always false here (a running service is removed once it stops).
Status UninstallServices(bool* rebootNeeded);

// -106 (NotSupported): no launch protection.
Status SetLaunchProtection(bool enable);

// The launch-protection value of the agent service: -65 (ScManagerOpenFailed) without a
// manager, -7 (NotFound) when the service does not exist, -29 (Denied) when access is denied,
// -202 (InvalidHandle) other open failures; -5 (ExternalFailure, "Unexpected failure querying
// service protection configuration: %lu", error) when the manager cannot tell, which is always
// the case here.
Status QueryServiceLaunchProtection(uint32_t* value);

// false and 0 when launch protection is not supported (always here).
Status IsServiceLaunchProtected(bool* isProtected);

// -246 (NotPpl) unless the agent runs as an antimalware protected process, which it never does
// here; nothing is labelled.
Status ProtectInstallResources();
Status UnprotectInstallResources();

// Sets the restart settings of a service: count restarts delaySeconds apart, then none;
// the count starts again after resetSeconds. -2 (InvalidParameter) empty name, -7 (NotFound)
// no manager, -5 (ExternalFailure) the service cannot be opened or the change fails.
Status SetRestartSettings(const Unicode& name, uint32_t count, uint32_t delaySeconds, uint32_t resetSeconds);

// The description of a service, shown by the manager (the emulated one keeps it in the
// service's record, systemd in a drop-in). -5 (ExternalFailure) on any failure.
Status SetServiceDescription(const Unicode& name, const Unicode& text);

// -68 (DriverSignatureInvalid) when the start failed with system status 577, else
// -69 (DriverLoadFailed).
Status MapDriverStartFailure();

}  // namespace gardelin::Util
