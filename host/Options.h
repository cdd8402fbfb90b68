// Options: the agent program's command line.
//
// The first argument is one command word (case ignored), the options follow it. Every
// command but `popup` takes the log options: `--log` (case ignored) or `-l` (exact) with a
// destination ("stdout", "stderr", "debugview", "file") and `--log-level` (case ignored)
// with one of the nine level names. Usage errors are printed on standard error and give
// -3 (InvalidInput); `popup` without its three arguments gives -2 (InvalidParameter).
//
// The log options are applied by the logging plugin (Logging::ApplyCommandLineOptions).
//
// Threads: Parse runs on the main thread before any other starts.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin {

enum CommandCode : uint32_t {
    kCommandNone = 0,
    kCommandVersion = 1,
    kCommandInstall = 2,
    kCommandUninstall = 3,
    kCommandRun = 4,
    kCommandRollbackInstall = 5,
    kCommandRollbackUninstall = 6,
    kCommandCleanupRollback = 7,
    kCommandUpgrade = 8,
    kCommandVerify = 9,
    kCommandPopup = 10,
    kCommandMemoryDump = 11,
    kCommandStop = 12,
};

struct CommandLine {
    uint32_t command = kCommandNone;
    std::string resourcesPath;  // the install zip or rollback package; `run` reuses it for the configuration
    std::string logDestination;
    std::string logLevel = "debug";
    bool compress = false;
    bool protectedInstall = true;
    std::string popupArguments[3];
};

namespace Options {

// Fills *out from argv (argv[0] is the program). 0, -3 (InvalidInput) for a usage error,
// -2 (InvalidParameter) for a popup without its arguments or a null output.
Status Parse(int argc, const char* const* argv, CommandLine* out);

}  // namespace Options

}  // namespace gardelin
