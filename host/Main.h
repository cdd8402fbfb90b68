// Main: the agent program's entry logic, callable from tests.
//
// The program is both the service and a set of administrative commands (host/Options.h).
// Security Center verbs anywhere on the command line are only forwarded to the running
// agent over the service pipe. Otherwise one command runs: `version` prints the version
// text; `run` runs the agent as a service (under the service manager, host/ServiceMain.h)
// or in the console until Ctrl-C or SIGTERM; `stop` asks the running agent to stop over the
// pipe, `memorydump` asks it for a dump of itself; `install`, `uninstall`, `upgrade` and
// `verify` manage the installation (host/Installer.h). `popup` shows one desktop
// notification as the agent's end-user notification asks (outputs/PopupCommand.h); it needs
// no administrator rights and exits with the notification's outcome.
//
// Exit codes: the negated status of what ran, clamped into 1..255 for every failure (so a
// failure never reads as success), 0 for success; a restart request exits 209 in console
// and service runs alike, so the service's failure actions start the agent again; a
// service run that ends otherwise exits 0 and carries its status in the final report.
//
// Threads: Main runs on the process's main thread; SIGTERM and SIGINT must be blocked
// before it is called (Platform::SignalThread::BlockSignals).
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin::Main {

// "version: <n.n.n>, compiled: <Www Mmm d hh:mm:ss yyyy>, branch: <branch>, commit: <40 hex>":
// the build description every document carries as agent.build.original (Kordex::
// BuildDescription), made once when the build is configured.
std::string VersionText();

// The process exit code of a status: 0 for success, else its negation clamped into 1..255.
int ExitCode(Status status);

// 1 when the command line holds a Security Center verb ("/enable", "/disable", "/update",
// "/renew", "/launch", exact case) and the flag word was sent to the agent; else 0.
int HandleRegistrationVerbs(int argc, const char* const* argv);

// The program: the exit code.
int Main(int argc, const char* const* argv);

}  // namespace gardelin::Main
