#include "host/Options.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/InstallLayout.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

struct CommandWord {
    const char* word;
    uint32_t code;
};

constexpr CommandWord kCommands[] = {
    {"version", kCommandVersion},       {"install", kCommandInstall},
    {"uninstall", kCommandUninstall},   {"run", kCommandRun},
    {"verify", kCommandVerify},         {"popup", kCommandPopup},
    {"memorydump", kCommandMemoryDump}, {"stop", kCommandStop},
};

// Follows every command-line error, so a mistyped or missing command shows what is possible.
constexpr char kUsage[] =
    "Usage: corvane-gardelin version|run|stop|verify|memorydump [--compress]|install --resources <zip>|--rollback"
    "|uninstall [--rollback|--cleanup] [--log stdout|stderr|debugview|file] [--log-level emergency..trace]\n";

Status UsageError(const char* format, const char* argument = nullptr) {
    if (argument != nullptr)
        std::fprintf(stderr, format, argument);
    else
        std::fputs(format, stderr);
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    return Status::InvalidInput;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Takes the log options; *taken tells whether the option was one.
Status ReadLogOption(int argc, const char* const* argv, int* index, CommandLine* out, bool* taken) {
    const char* option = argv[*index];
    *taken = false;
    if (::strcasecmp(option, "--log") == 0 || std::strcmp(option, "-l") == 0) {
        *taken = true;
        if (*index + 1 >= argc) return UsageError("Error: Missing log destination\n");
        out->logDestination = argv[++*index];
    } else if (::strcasecmp(option, "--log-level") == 0) {
        *taken = true;
        if (*index + 1 >= argc) return UsageError("Error: Missing log level\n");
        out->logLevel = argv[++*index];
    }
    return Status::Success;
}

Status ReadInstallOption(int argc, const char* const* argv, int* index, CommandLine* out) {
    const char* option = argv[*index];
    if (std::strcmp(option, "--rollback") == 0) {
        if (!out->resourcesPath.empty()) return UsageError("Error: Multiple rollbacks or resources\n");
        out->resourcesPath = InstallLib::GetRollbackPackagePath().GetUtf8(true);
        if (!IsRegularFile(out->resourcesPath)) return UsageError("Error: Rollback zip file missing\n");
        out->command = kCommandRollbackInstall;
        std::fputs("Performing rollback install\n", stdout);
        return Status::Success;
    }
    if (std::strcmp(option, "--resources") == 0) {
        if (*index + 1 >= argc) return UsageError("Error: Missing install resources zip\n");
        if (!out->resourcesPath.empty()) return UsageError("Error: Multiple resources provided\n");
        out->resourcesPath = argv[++*index];
        if (!IsRegularFile(out->resourcesPath)) return UsageError("Error: Invalid install resources zip\n");
        return Status::Success;
    }
    if (std::strcmp(option, "--upgrade") == 0) {
        out->command = kCommandUpgrade;
        return Status::Success;
    }
    if (std::strcmp(option, "--unprotected") == 0) {
        out->protectedInstall = false;
        return Status::Success;
    }
    return UsageError("Error: Unknown option for install command: %s\n", option);
}

Status ReadCommandOption(uint32_t word, int argc, const char* const* argv, int* index, CommandLine* out) {
    const char* option = argv[*index];
    switch (word) {
        case kCommandVersion: return UsageError("Error: Unknown option for version command: %s\n", option);
        case kCommandRun: return UsageError("Error: Unknown option for run command: %s\n", option);
        case kCommandStop: return UsageError("Error: Unknown option for stop command: %s\n", option);
        case kCommandVerify: return UsageError("Error: Unknown option for verify command: %s\n", option);
        case kCommandInstall: return ReadInstallOption(argc, argv, index, out);
        case kCommandUninstall:
            if (std::strcmp(option, "--rollback") == 0) {
                out->command = kCommandRollbackUninstall;
                return Status::Success;
            }
            if (std::strcmp(option, "--cleanup") == 0) {
                out->command = kCommandCleanupRollback;
                return Status::Success;
            }
            return UsageError("Error: Unknown option for uninstall command: %s\n", option);
        case kCommandMemoryDump:
            if (std::strcmp(option, "--compress") == 0) {
                out->compress = true;
                return Status::Success;
            }
            return UsageError("Error: Unknown option for memorydump command: %s\n", option);
        default: return UsageError("Error: Invalid command line\n");
    }
}

}  // namespace

namespace Options {

Status Parse(int argc, const char* const* argv, CommandLine* out) {
    if (out == nullptr || argv == nullptr) return Status::InvalidParameter;
    if (argc < 2) return UsageError("Error: Invalid command line\n");
    uint32_t word = kCommandNone;
    for (const CommandWord& command : kCommands) {
        if (::strcasecmp(argv[1], command.word) == 0) word = command.code;
    }
    if (word == kCommandNone) return UsageError("Error: Unknown command: %s\n", argv[1]);
    out->command = word;

    if (word == kCommandPopup) {
        if (argc < 5) return Status::InvalidParameter;
        for (int i = 0; i < 3; ++i) out->popupArguments[i] = argv[2 + i];
        return Status::Success;
    }
    for (int index = 2; index < argc; ++index) {
        bool taken = false;
        Status status = ReadLogOption(argc, argv, &index, out, &taken);
        if (status != Status::Success) return status;
        if (taken) continue;
        status = ReadCommandOption(word, argc, argv, &index, out);
        if (status != Status::Success) return status;
    }
    if ((out->command == kCommandInstall || out->command == kCommandUpgrade) && out->resourcesPath.empty())
        return UsageError("Error: --resources argument is missing\n");
    return Status::Success;
}

}  // namespace Options

}  // namespace gardelin
