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

// Routes the platform layer's messages (the directory refusals of platform/DirectoryCheck.h)
// to the log. Main and the plugin's init call it; calling it again changes nothing.
void InstallPlatformReporters();

// Plugin shutdown: stops and drains the writer thread (LoggingFileHandler::Stop).
void PluginShutdown();

// The configuration callback of the section "logging": -37 (UnexpectedFailure) without
// settings (or with the settings of another section); otherwise the
// handlers are applied and "configure_logging" recorded in the policy response as success
// ("Successfully configured logging") or failure ("Failed to configure logging"); 0. The
// action also fails when the settings name the file handler and it cannot write its files
// (LoggingFileHandler::FileStatus; "The file log handler cannot write its log files (%s)"
// at error); the handlers are set all the same.
Status ApplyConfigCallback(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts,
                           Map* policyResponse);

// Applies the logging section of the configuration file. Sets the document context's
// process id first. The load's or the apply's failure is logged and returned, as is the
// file handler's when the section names it and it cannot write.
Status ConfigureFromDisk();

// Where a handler map comes from: a logging configuration (init, every policy apply) or
// the command line. A command-line map installs its sinks but is not a configuration: it
// neither becomes the map in force nor unregisters the handlers a configuration named, so
// the next configuration leaves its sink registered unless it names that handler itself.
enum class HandlerOrigin { Configuration, CommandLine };

// Applies a handler map (see above). -2 (InvalidParameter, "%s is not a valid log handler." or
// "%s is not a valid log level." at debug) for the first unknown name, nothing changed then.
Status ApplyHandlers(const LogHandlerMap& handlers, HandlerOrigin origin = HandlerOrigin::Configuration);

// The command line's log options: nothing when the destination is empty. Otherwise the
// destination must be a handler name ("stdout", "stderr", "debugview", "file", case
// ignored) and the level one of the nine level names (case ignored): "Error: Invalid log
// destination: %s\n" or "Error: Invalid log level: %s\n" on standard error and
// -3 (InvalidInput) for a name that is neither. Then the one-entry map {destination: level} is
// applied as a command-line map. "file" queues the records for the file handler, whose writer
// thread the plugin's init starts.
Status ApplyCommandLineOptions(const std::string& destination, const std::string& level);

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
