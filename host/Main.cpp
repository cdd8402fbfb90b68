#include "host/Main.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/ExitReason.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"
#include "host/Entrypoint.h"
#include "host/InstallLayout.h"
#include "host/Options.h"
#include "host/RunFunction.h"
#include "host/ServiceCommsClient.h"
#include "host/ServiceMain.h"
#include "platform/SignalThread.h"

#ifndef GARDELIN_VERSION
#define GARDELIN_VERSION "0.0.0"
#endif
#ifndef GARDELIN_BUILD_BRANCH
#define GARDELIN_BUILD_BRANCH "unknown"
#endif
#ifndef GARDELIN_BUILD_COMMIT
#define GARDELIN_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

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

// The compiler's build date ("Mmm dd yyyy") and time as "Www Mmm d hh:mm:ss yyyy".
std::string BuildTime() {
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* date = __DATE__;
    std::tm when{};
    const char* found = std::strstr(kMonths, std::string(date, 3).c_str());
    when.tm_mon = found != nullptr ? static_cast<int>((found - kMonths) / 3) : 0;
    when.tm_mday = std::atoi(date + 4);
    when.tm_year = std::atoi(date + 7) - 1900;
    when.tm_hour = 12;
    const time_t seconds = ::timegm(&when);
    std::tm normalised{};
    ::gmtime_r(&seconds, &normalised);
    char text[64];
    std::snprintf(text, sizeof(text), "%s %.3s %d %s %d", kDays[normalised.tm_wday % 7], date, when.tm_mday,
                  __TIME__, when.tm_year + 1900);
    return text;
}

Status NotSupportedCommand(const char* command) {
    std::fprintf(stderr, "Error: The %s command is not supported by this build yet\n", command);
    std::fflush(stderr);
    return Status::NotSupported;
}

// Ctrl-C in the console, and SIGTERM when the system goes down under a console run.
void ConsoleCtrlHandler(int /*signal*/) {
    GLOG(Logging::Info, "Exiting due to signal");
    Entrypoint::RequestStop();
}

Status StopService() {
    Status replyStatus = Status::Success;
    std::string replyText;
    const Status status = ServiceCommsLib::SendRequest(
        ServiceCommsLib::kStopServiceTimeoutMs, ServiceCommsLib::kStopService, "", replyStatus, replyText);
    if (status != Status::Success || replyStatus != Status::Success) {
        GLOG(Logging::Error, "Failure sending StopService message. Send status: %s. Command Status: %s",
             Status::ToString(status), Status::ToString(replyStatus));
    }
    return Status::Success;
}

int RunCommand() {
    Platform::SignalThread signals;
    const bool service = ServiceFunctions::IsServiceRun();
    const int started = signals.Start(service ? ServiceFunctions::ControlHandler : ConsoleCtrlHandler);
    if (started != 0) GLOG(Logging::Warning, "Unable to take stop signals: %s", std::strerror(started));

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
    return std::string("version: ") + GARDELIN_VERSION + ", compiled: " + BuildTime() +
           ", branch: " + GARDELIN_BUILD_BRANCH + ", commit: " + GARDELIN_BUILD_COMMIT;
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
    const char payload[4] = {static_cast<char>(flags & 0xFF), static_cast<char>((flags >> 8) & 0xFF),
                             static_cast<char>((flags >> 16) & 0xFF),
                             static_cast<char>((flags >> 24) & 0xFF)};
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

int Main(int argc, const char* const* argv) {
    Logging::EnsureInitialized();
    if (HandleRegistrationVerbs(argc, argv) == 1) return 0;

    CommandLine commandLine;
    Status status = Options::Parse(argc, argv, &commandLine);
    if (status != Status::Success) return ExitCode(status);

    if (commandLine.command == kCommandVersion) {
        std::printf("%s\n", VersionText().c_str());
        std::fflush(stdout);
        return 0;
    }
    if (commandLine.command == kCommandPopup) return ExitCode(NotSupportedCommand("popup"));

    if (!Utils::IsUserAdmin()) {
        std::fputs("Error: This program must be run as Administrator\n", stderr);
        std::fflush(stderr);
        return ExitCode(Status::AdminRequired);
    }
    // An invalid value is reported on standard error; the command still runs.
    (void)Options::ApplyLogOptions(commandLine.logDestination, commandLine.logLevel);
    // The debug and security privileges of a Windows token have no Linux counterpart: root
    // holds them already.

    int exitCode = 0;
    switch (commandLine.command) {
        case kCommandRun: exitCode = RunCommand(); break;
        case kCommandStop:
            GLOG(Logging::Info, "Stopping service");
            exitCode = ExitCode(StopService());
            break;
        case kCommandInstall:
        case kCommandRollbackInstall: exitCode = ExitCode(NotSupportedCommand("install")); break;
        case kCommandUpgrade: exitCode = ExitCode(NotSupportedCommand("upgrade")); break;
        case kCommandUninstall:
        case kCommandRollbackUninstall:
        case kCommandCleanupRollback: exitCode = ExitCode(NotSupportedCommand("uninstall")); break;
        case kCommandVerify: exitCode = ExitCode(NotSupportedCommand("verify")); break;
        case kCommandMemoryDump: exitCode = ExitCode(NotSupportedCommand("memorydump")); break;
        default: exitCode = ExitCode(Status::NotImplemented); break;
    }
    Logging::RemoveAllSinks();
    return exitCode;
}

}  // namespace gardelin::Main
