#include "host/Main.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "datamodel/KordexFields.h"
#include "foundation/ExitReason.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"
#include "host/AgentInstance.h"
#include "host/Entrypoint.h"
#include "host/Installer.h"
#include "host/LoggingPlugin.h"
#include "host/MemoryDumpHandler.h"
#include "host/Options.h"
#include "host/RunFunction.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "host/ServiceMain.h"
#include "outputs/PopupCommand.h"
#include "platform/ByteReader.h"
#include "platform/SignalThread.h"

namespace gardelin::Main {
namespace {

constexpr char kLogSource[] = "Main";

struct Verb {
    const char* text;
    uint32_t bit;
};
constexpr Verb kVerbs[] = {
    {"/enable", 1u << 0}, {"/disable", 1u << 1}, {"/update", 1u << 2},
    {"/renew", 1u << 3},  {"/launch", 1u << 4},
};

// `popup`: one desktop notification in the user's session; the exit code says what the
// user did, or is the negated status of a refusal.
int RunPopupCommand(const CommandLine& commandLine) {
    PopupCommand::Arguments arguments;
    arguments.title = commandLine.popupArguments[0];
    arguments.message = commandLine.popupArguments[1];
    arguments.imagePath = commandLine.popupArguments[2];
    int outcome = 0;
    const Status status = PopupCommand::Run(arguments, &outcome);
    return status == Status::Success ? outcome : ExitCode(status);
}

// The installation commands, each announced by its own line.
Status RunInstallCommand(const CommandLine& commandLine) {
    const char* protection = commandLine.protectedInstall ? "protected" : "unprotected";
    const Unicode resources(commandLine.resourcesPath);
    switch (commandLine.command) {
        case kCommandInstall:
            GLOG(Logging::Info, "Executing install (%s)", protection);
            return InstallLib::Install(InstallRequest{resources, false, commandLine.protectedInstall});
        case kCommandRollbackInstall:
            GLOG(Logging::Info, "Executing rollback install (%s)", protection);
            return InstallLib::Install(InstallRequest{resources, true, commandLine.protectedInstall});
        case kCommandUpgrade:
            GLOG(Logging::Info, "Upgrading existing installation (%s)", protection);
            return InstallLib::Upgrade(resources, commandLine.protectedInstall);
        case kCommandUninstall: GLOG(Logging::Info, "Executing uninstall"); return InstallLib::Uninstall(false);
        case kCommandRollbackUninstall:
            GLOG(Logging::Info, "Executing uninstall with rollback");
            return InstallLib::Uninstall(true);
        case kCommandCleanupRollback: GLOG(Logging::Info, "Cleaning up rollback files"); return InstallLib::CleanupRollback();
        case kCommandVerify: GLOG(Logging::Info, "Verifying existing installation"); return InstallLib::Verify();
        default: return Status::NotImplemented;
    }
}

// Ctrl-C in the console, and SIGTERM when the system goes down under a console run.
void ConsoleCtrlHandler(int /*signal*/) {
    GLOG(Logging::Info, "Exiting due to signal");
    Entrypoint::RequestStop();
}

int RunCommand() {
    // One agent per root, held until the process ends: a second one leaves before it has
    // touched anything the running agent owns.
    Platform::InstanceLock instance;
    if (const Status locked = AgentInstance::Acquire(instance); locked != Status::Success) return ExitCode(locked);
    Platform::SignalThread signals;
    const bool service = ServiceFunctions::IsServiceRun();
    const Platform::Errno started = signals.Start(service ? ServiceFunctions::ControlHandler : ConsoleCtrlHandler);
    if (started != 0) GLOG(Logging::Warning, "Unable to take stop signals: %s", std::strerror(started.Value()));

    int exitCode = 0;
    if (service) {
        const char* const arguments[] = {"corvane-gardelin"};
        const Status result = ServiceFunctions::ServiceMain(1, arguments);
        GLOG(Logging::Info, "Service completed, exiting");
        // An ordinary stop or failure leaves the manager's failure actions alone; a restart
        // request must set them off.
        exitCode = result == Status::RestartRequired ? static_cast<int>(Interface::kRestartExitCode) : 0;
    } else {
        Unicode configPath;
        Internal::FindConfigPath(&configPath);
        const Status result = Entry::Run(configPath);
        GLOG(Logging::Debug, "Gardelin execution completed.");
        exitCode = ExitCode(result);
    }
    signals.Stop();
    return exitCode;
}

}  // namespace

std::string VersionText() {
    // The same text the documents carry as agent.build.original.
    return Kordex::BuildDescription();
}

int ExitCode(Status status) {
    if (status == Status::Success) return 0;
    const int64_t negated = -static_cast<int64_t>(static_cast<int32_t>(status));
    if (negated < 1) return 1;
    if (negated > 255) return 255;
    return static_cast<int>(negated);
}

int HandleRegistrationVerbs(int argc, const char* const* argv) {
    if (argc < 2 || argv == nullptr) return 0;
    uint32_t flags = 0;
    for (int i = 1; i < argc; ++i) {
        for (const Verb& verb : kVerbs) {
            if (argv[i] != nullptr && std::strcmp(argv[i], verb.text) == 0) flags |= verb.bit;
        }
    }
    if (flags == 0) return 0;
    // The flag word, little-endian, is the whole payload.
    char payload[sizeof(uint32_t)] = {};
    ByteWriter(payload, sizeof(payload)).WriteU32(flags);
    Status replyStatus = Status::Success;
    std::string replyText;
    const Status status = ServiceCommsLib::SendRequest(
        ServiceCommsLib::kUpdateAntivirusRegistrationTimeoutMs, ServiceCommsLib::kUpdateAntivirusRegistration,
        std::string_view(payload, sizeof(payload)), replyStatus, replyText);
    if (status != Status::Success || replyStatus != Status::Success) {
        std::printf("Antivirus registration update failed\n");
        std::printf("  IPC request status: %d\n", static_cast<int>(static_cast<int32_t>(status)));
        std::printf("  IPC reply status:   %d\n", static_cast<int>(static_cast<int32_t>(replyStatus)));
    } else {
        std::printf("Antivirus registration updated successfully\n");
    }
    std::fflush(stdout);
    return 1;
}

// A relative CORVANE_ROOT is made absolute against the directory the program starts in,
// before anything reads it: the checks of the locations under the root walk absolute paths,
// and children the agent starts must find the same root.
void MakeRootAbsolute() {
    const char* root = std::getenv("CORVANE_ROOT");
    if (root == nullptr || root[0] == '\0' || root[0] == '/') return;
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (error) return;
    const std::string absolute = (here / root).lexically_normal().string();
    (void)::setenv("CORVANE_ROOT", absolute.c_str(), 1);
}

int Main(int argc, const char* const* argv) {
    MakeRootAbsolute();
    Logging::EnsureInitialized();
    // The platform layer's refusals (an unsafe directory) reach whichever sinks are set.
    Logging::InstallPlatformReporters();
    if (HandleRegistrationVerbs(argc, argv) == 1) return 0;

    CommandLine commandLine;
    Status status = Options::Parse(argc, argv, &commandLine);
    if (status != Status::Success) return ExitCode(status);

    if (commandLine.command == kCommandVersion) {
        std::printf("%s\n", VersionText().c_str());
        std::fflush(stdout);
        return 0;
    }
    if (commandLine.command == kCommandPopup) return RunPopupCommand(commandLine);

    if (!Utils::IsUserAdmin()) {
        std::fputs("Error: This program must be run as Administrator\n", stderr);
        std::fflush(stderr);
        return ExitCode(Status::AdminRequired);
    }
    // An invalid value is reported on standard error; the command still runs.
    (void)Logging::ApplyCommandLineOptions(commandLine.logDestination, commandLine.logLevel);
    // The debug and security privileges of a Windows token have no Linux counterpart: root
    // holds them already.

    int exitCode = 0;
    switch (commandLine.command) {
        case kCommandRun: exitCode = RunCommand(); break;
        case kCommandStop:
            GLOG(Logging::Info, "Stopping service");
            // Without a log destination the failure line also goes to standard error.
            exitCode = ExitCode(ServiceCommsFunctions::StopService({}, commandLine.logDestination.empty()));
            break;
        case kCommandInstall:
        case kCommandRollbackInstall:
        case kCommandUpgrade:
        case kCommandUninstall:
        case kCommandRollbackUninstall:
        case kCommandCleanupRollback:
        case kCommandVerify: exitCode = ExitCode(RunInstallCommand(commandLine)); break;
        case kCommandMemoryDump:
            GLOG(Logging::Info, "Dumping memory");
            exitCode = ExitCode(MemoryDump::RequestMemoryDump(commandLine.compress));
            break;
        default: exitCode = ExitCode(Status::NotImplemented); break;
    }
    Logging::RemoveAllSinks();
    return exitCode;
}

}  // namespace gardelin::Main
