// The logging plugin ("logging"): decides which log sinks receive which levels, and owns the
// file handler (host/LoggingFileHandler.h).
//
// The logging configuration maps handler names to level names, both without regard to case:
//   "stdout"    -> Logging::StdoutSink
//   "stderr"    -> Logging::StderrSink
//   "debugview" -> Logging::DebuggerSink
//   "file"      -> LoggingFileHandler::Sink
// A handler set to level L receives every report of level 0 to L. A handler that an earlier
// configuration named and the new one does not is unregistered from every level; sinks no
// configuration has named (one the command line registered) keep their registrations. An
// invalid handler or level name fails the whole apply and changes nothing.
//
// The run function loads this plugin first and unloads it last. Init starts the writer
// thread, applies the logging section of the configuration file and registers the
// configuration callback for the section "logging"; every policy apply then sets the
// handlers again.
//
// Threads: the logging configuration lock serialises the applies (init and the callback).
#pragma once

#include <map>
#include <string>

#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/Logging.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "host/Plugin.h"

namespace gardelin {

// Handler name to level name, as the logging section holds it.
using LogHandlerMap = std::map<Unicode, Unicode>;

// The plugin functions live beside the logging core (foundation/Logging.h) in its namespace.
namespace Logging {

inline constexpr char kPluginName[] = "logging";
inline constexpr char kSectionName[] = "logging";

// Plugin init: starts "FileLogThread", applies the configuration file's logging section
// (its failures are logged and ignored) and registers ApplyConfigCallback without replacing
// an existing registration. A failure to start the thread or to register runs the shutdown
// and is returned.
Status PluginInit(PluginContext* context, const char* arguments);

// Plugin shutdown: stops and drains the writer thread (LoggingFileHandler::Stop).
void PluginShutdown();

// The configuration callback of the section "logging": -37 without settings (or with the
// settings of another section); otherwise the
// handlers are applied and "configure_logging" recorded in the policy response as success
// ("Successfully configured logging") or failure ("Failed to configure logging"); 0.
Status ApplyConfigCallback(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts,
                           Map* policyResponse);

// Applies the logging section of the configuration file. Sets the document context's
// process id first. The load's or the apply's failure is logged and returned.
Status ConfigureFromDisk();

// Applies a handler map (see above). -2 ("%s is not a valid log handler." or "%s is not a
// valid log level." at debug) for the first unknown name, nothing changed then.
Status ApplyHandlers(const LogHandlerMap& handlers);

// The sink of a handler name (lower case), or null.
LogSink SinkOfHandler(const std::string& handler);

// The handler map in force (lower-case names); empty until the first apply.
std::map<std::string, std::string> HandlersInForce();

// Tests: unregisters every sink of the map in force and empties it.
void ResetHandlersForTesting();

}  // namespace Logging

// The plugin's entry points for the run function's plugin table.
PluginEntryPoints MakeLoggingPlugin(std::string name);

}  // namespace gardelin
