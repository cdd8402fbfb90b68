// ServiceFunctions: the agent as a service of the service manager.
//
// A service run is one whose environment names the manager's notify socket (NOTIFY_SOCKET,
// platform/ServiceNotify.h). The service main reports the service running before the agent
// starts, runs the agent (Entry::Run) on the calling thread, then reports it stopping and
// stopped, with the run's status as the final exit status. SIGTERM is the stop and shutdown
// control: the control handler requests the agent's stop and reports the stop pending.
//
// The service states and their reports: START_PENDING ("STATUS=Starting"), RUNNING
// ("READY=1"), STOP_PENDING ("STOPPING=1"), STOPPED (the final status). The state record
// also carries the "restarted" flag (the service was started again after a failure) read
// by the crash handler.
//
// Threads: the service main runs on the main thread, which becomes the core thread; the
// control handler runs on the signal thread. Every status report is made under the state
// lock.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::ServiceFunctions {

enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};

// True when the process was started by the service manager.
bool IsServiceRun();

// Runs the agent as the service: argv[1] (when it is the only extra argument) "restarted",
// case ignored, sets the restarted flag. The run function's status.
Status ServiceMain(int argc, const char* const* argv);

// The stop and shutdown control (SIGTERM, or SIGINT): requests the stop and reports
// STOP_PENDING.
void ControlHandler(int signal);

// Stores and reports a state.
void SetStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);

// The current state (0 before the first report) and the exit status it carries.
uint32_t CurrentState();
int32_t ServiceSpecificExitCode();
bool Restarted();

// Command 1 of the service pipe: switches off launch protection and unprotects the
// installation resources. Linux has no launch-protected services: -106 (NotSupported), logged
// "Attempt to disable PPL and unprotect resources: %s" (info).
Status DisablePplHandler(const std::string& payload, std::string& reply);

}  // namespace gardelin::ServiceFunctions
