// Entry: the run function, the one function that runs the agent.
//
// Run starts the process-wide services in a fixed order (administrator check, the YAML
// configuration, Cron, the file cache, the YARA engine, the plugin core), loads the
// built-in plugins of kBuiltinPlugins in order, registers the service pipe's handlers,
// loads `serviceComms` and `agentComms`, runs the core's main loop on the calling thread
// until the stop signal is set, and then tears everything down in a fixed order. A failed
// start-up goes straight to the teardown, which then runs under the hard-shutdown watch
// too, so a plugin stuck in its shutdown cannot hang the process.
//
// Results: -15 (NotPermitted) not an administrator; -33 (InvalidConfiguration) configuration
// missing or unreadable; -120 (InitializeFailed) core not created;
// -245 (ServiceCommsCallbackFailed) a pipe handler not registered; -209 (RestartRequired)
// restart requested; 0 after an ordinary stop; otherwise the status of the plugin that failed
// to start.
//
// Threads: Run is entered once per process, on the thread that becomes the core thread.
#pragma once

#include "foundation/Cron.h"
#include "foundation/Status.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"
#include "host/Entrypoint.h"
#include "host/Plugin.h"

namespace gardelin::Entry {

// The plugins loaded before the pipe handlers are registered, in load order.
extern const BuiltinPlugin kBuiltinPlugins[13];

Status Run(const Unicode& configPath);

// Logs "Loading plugin: %s" (info) and loads it; "Failed to load %s" (error) on failure.
Status LoadPlugin(Entrypoint* entrypoint, const PluginEntryPoints& entryPoints);

// The process-wide Cron scheduler: -6 (OutOfMemory) when it cannot be made; nothing when it
// exists.
Status CreateCron();
void DeleteCron();
// Null outside a run.
Cron* GetCron();

// When the last run finished loading its plugins; all zero before.
TimeSpec PluginInitializationTime();

// The working-set trim of start-up; a failure is logged "Failed to reduce the working set
// size" (warning) and the start-up goes on. Tests replace it to see a failing trim, which
// the real one never is; null puts the real one back. Set it before a run only.
using WorkingSetTrim = Status (*)();
void SetWorkingSetTrimForTesting(WorkingSetTrim trim);

}  // namespace gardelin::Entry
