#include "host/LoggingPlugin.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "config/Policy.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/YamlLib.h"
#include "foundation/InstallLayout.h"
#include "foundation/Mutex.h"
#include "host/LoggingFileHandler.h"
#include "platform/DirectoryCheck.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Logging";

// The plugin's part of the process-wide logging state.
struct PluginState {
    PluginContext* context = nullptr;
    // Serialises the applies of handler maps (init and the configuration callback).
    StandardMutex lock;
    // Handler name -> level name, both lower case; guarded by the lock.
    std::map<std::string, std::string> handlersInForce;
};

PluginState& ThePluginState() {
    static PluginState* state = new PluginState();
    return *state;
}

// The fixed handler table.
struct HandlerSink {
    const char* name;
    Logging::LogSink sink;
};
constexpr HandlerSink kHandlerSinks[] = {
    {"stdout", Logging::StdoutSink},
    {"stderr", Logging::StderrSink},
    {"debugview", Logging::DebuggerSink},
    {"file", LoggingFileHandler::Sink},
};

std::string LowerUtf8(const Unicode& text) {
    Unicode lowered(text);
    lowered.ToLower();
    return lowered.GetUtf8(true);
}

// When the map names the file handler, whether it can write its files: a handler that
// cannot open its file would drop every record while the apply reported success.
Status CheckFileHandler(const LogHandlerMap& handlers) {
    bool namesFile = false;
    for (const auto& [handler, level] : handlers) {
        if (LowerUtf8(handler) == "file") namesFile = true;
    }
    if (!namesFile) return Status::Success;
    // The writer writes in batches a second apart: what was reported before this apply is
    // written first, so that the status tells whether the file log writes now. A writer that
    // does not catch up in time is judged by what it has written.
    (void)LoggingFileHandler::Flush(LoggingFileHandler::kFlushWaitMs);
    const Status status = LoggingFileHandler::FileStatus();
    if (status != Status::Success) {
        GLOG(Logging::Error, "The file log handler cannot write its log files (%s)",
             Status::ToString(status));
        return status;
    }
    return Status::Success;
}

// A directory refusal of the platform layer, which cannot log itself.
void ReportRefusedDirectory(const char* message) {
    GLOG(Logging::Error, "%s", message);
}

// Registers the sink for levels 0 .. maxLevel and unregisters it above; maxLevel -1
// unregisters it everywhere.
void SetSinkLevels(Logging::LogSink sink, Logging::LogLevel maxLevel) {
    for (Logging::LogLevel level = 0; level < Logging::kLevelCount; ++level) {
        const Status status =
            level <= maxLevel ? Logging::AddSink(level, sink) : Logging::RemoveSink(level, sink);
        if (status != Status::Success) GLOG_STATUS(status);
    }
}

}  // namespace

namespace Logging {

LogSink SinkOfHandler(const std::string& handler) {
    for (const HandlerSink& entry : kHandlerSinks) {
        if (handler == entry.name) return entry.sink;
    }
    return nullptr;
}

Status ApplyHandlers(const LogHandlerMap& handlers, HandlerOrigin origin) {
    std::map<std::string, std::string> lowered;
    for (const auto& [handler, level] : handlers) lowered[LowerUtf8(handler)] = LowerUtf8(level);

    struct Resolved {
        LogSink sink;
        LogLevel level;
    };
    std::vector<Resolved> resolved;
    bool handlerReported = false;
    bool levelReported = false;
    for (const auto& [handler, levelName] : lowered) {
        const LogSink sink = SinkOfHandler(handler);
        if (sink == nullptr && !handlerReported) {
            GLOG(Debug, "%s is not a valid log handler.", handler.c_str());
            handlerReported = true;
        }
        LogLevel level = 0;
        const bool validLevel = LevelFromName(levelName.c_str(), &level) == Status::Success;
        if (!validLevel && !levelReported) {
            GLOG(Debug, "%s is not a valid log level.", levelName.c_str());
            levelReported = true;
        }
        if (sink != nullptr && validLevel) resolved.push_back(Resolved{sink, level});
    }
    if (handlerReported || levelReported) return Status::InvalidParameter;

    PluginState& state = ThePluginState();
    MutexGuard guard(state.lock);
    for (const Resolved& entry : resolved) SetSinkLevels(entry.sink, entry.level);
    if (origin == HandlerOrigin::CommandLine) return Status::Success;
    for (const auto& [handler, level] : state.handlersInForce) {
        if (lowered.count(handler) != 0) continue;
        const LogSink sink = SinkOfHandler(handler);
        if (sink != nullptr) SetSinkLevels(sink, -1);
    }
    state.handlersInForce = std::move(lowered);
    return Status::Success;
}

Status ApplyCommandLineOptions(const std::string& destination, const std::string& level) {
    if (destination.empty()) return Status::Success;
    if (SinkOfHandler(LowerUtf8(Unicode(destination))) == nullptr) {
        std::fprintf(stderr, "Error: Invalid log destination: %s\n", destination.c_str());
        std::fflush(stderr);
        return Status::InvalidInput;
    }
    LogLevel number = 0;
    if (LevelFromName(LowerUtf8(Unicode(level)).c_str(), &number) != Status::Success) {
        std::fprintf(stderr, "Error: Invalid log level: %s\n", level.c_str());
        std::fflush(stderr);
        return Status::InvalidInput;
    }
    LogHandlerMap handlers;
    handlers.emplace(Unicode(destination), Unicode(level));
    const Status status = ApplyHandlers(handlers, HandlerOrigin::CommandLine);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

std::map<std::string, std::string> HandlersInForce() {
    PluginState& state = ThePluginState();
    MutexGuard guard(state.lock);
    return state.handlersInForce;
}

void ResetHandlersForTesting() {
    PluginState& state = ThePluginState();
    MutexGuard guard(state.lock);
    for (const auto& [handler, level] : state.handlersInForce) {
        const LogSink sink = SinkOfHandler(handler);
        if (sink != nullptr) SetSinkLevels(sink, -1);
    }
    state.handlersInForce.clear();
}

Status ConfigureFromDisk() {
    DocumentContext::SetProcessId(static_cast<int32_t>(::getpid()));

    Unicode path;
    Internal::FindConfigPath(&path);
    Map document;
    Status status = YamlLib::LoadFile(path, document);
    if (status != Status::Success) return GLOG_FAIL(status);
    LoggingConfig config;
    Map scratchResponse;
    status = config.Read(document, scratchResponse);
    if (status == Status::Success) status = ApplyHandlers(config.levels);
    if (status == Status::Success) status = CheckFileHandler(config.levels);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status ApplyConfigCallback(SharedHandle<ConfigSection> settings, ArtifactContents*, Map* policyResponse) {
    SharedHandle<LoggingConfig> config = settings.As<LoggingConfig>();
    if (config.IsEmpty()) return GLOG_FAIL(Status::UnexpectedFailure);
    // The handlers named are set even when the file handler cannot write (the others still
    // work); the action fails all the same, so the failure shows in the policy response.
    Status status = ApplyHandlers(config->levels);
    if (status == Status::Success) status = CheckFileHandler(config->levels);
    if (status != Status::Success) GLOG_STATUS(status);
    if (policyResponse != nullptr) {
        if (status == Status::Success) {
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureLogging,
                                      "Successfully configured logging", ActionStatus::Success);
        } else {
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureLogging,
                                      "Failed to configure logging", ActionStatus::Failure);
        }
    }
    return Status::Success;
}

void InstallPlatformReporters() {
    Platform::SetDirectoryRefusalReporter(ReportRefusedDirectory);
}

Status PluginInit(PluginContext* context, const char*) {
    ThePluginState().context = context;
    InstallPlatformReporters();
    Status status = LoggingFileHandler::Start();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        PluginShutdown();
        return status;
    }
    status = ConfigureFromDisk();
    if (status != Status::Success) GLOG_STATUS(status);
    status = Config::RegisterCallback(kSectionName, ApplyConfigCallback, false);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        PluginShutdown();
        return status;
    }
    return Status::Success;
}

void PluginShutdown() {
    LoggingFileHandler::Stop();
}

}  // namespace Logging

PluginEntryPoints MakeLoggingPlugin(std::string name) {
    PluginEntryPoints entryPoints = MakeBasicPlugin(std::move(name));
    entryPoints.init = [](PluginContext* context, const char* arguments) {
        return Logging::PluginInit(context, arguments);
    };
    entryPoints.shutdown = []() { Logging::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
