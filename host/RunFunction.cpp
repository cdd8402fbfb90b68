#include "host/RunFunction.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "config/Policy.h"
#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/ExitReason.h"
#include "foundation/FileCache.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "outputs/Metadata.h"
#include "host/LoggingPlugin.h"
#include "host/PendingPlugins.h"
#include "host/PolicyPlugin.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "host/ServiceMain.h"

namespace gardelin::Entry {
namespace {

constexpr char kLogSource[] = "Entry";

std::unique_ptr<Cron> g_cron;
std::mutex g_pluginTimeLock;
TimeSpec g_pluginInitializationTime;

// Memory dumps of the running agent come with the crash handler, which this build does not
// have yet: the request is answered "Not supported".
Status MemoryDumpHandler(const std::string& /*payload*/, std::string& reply) {
    reply.clear();
    return Status::NotSupported;
}

bool IsExistingFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

PluginEntryPoints MakeAgentCommsPlugin(std::string name) {
    // The management-agent link lands with its own subsystem.
    return MakeStubPlugin(std::move(name));
}

struct PipeHandler {
    int32_t command;
    ServiceComms::Handler handler;
};

// Everything up to the main loop; the caller tears down whatever was started.
Status StartUp(const Unicode& configPath, std::unique_ptr<Entrypoint>* entrypoint) {
    if (!Utils::IsUserAdmin()) {
        GLOG(Logging::Error, "This program must be run with administrator privileges");
        return Status::NotPermitted;
    }
    // Only an absolute path: the working directory never decides which policy runs.
    const std::string path = configPath.GetUtf8(true);
    if (!IsExistingFile(path)) {
        GLOG(Logging::Error, "Config was not specified, or does not exist");
        return Status::InvalidConfiguration;
    }
    Map configuration;
    Status status = YamlLib::LoadFile(configPath, configuration);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Failed to parse configuration file: %s", path.c_str());
        return Status::InvalidConfiguration;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(::getpid()));
    // Load-library hardening and process mitigations land with their own subsystem.

    status = CreateCron();
    if (status != Status::Success) return status;
    status = g_cron->Start();
    if (status != Status::Success) return status;
    (void)FileCache::Start();
    // The YARA engine is created here once file analysis lands.

    *entrypoint = Entrypoint::Create("");
    if (!*entrypoint) {
        GLOG(Logging::Error, "Failed to initialize");
        return Status::InitializeFailed;
    }
    // The crash filter is installed here once crash handling lands.

    for (const BuiltinPlugin& plugin : kBuiltinPlugins) {
        status = LoadPlugin(entrypoint->get(), plugin.create(std::string(plugin.name)));
        if (status != Status::Success) return status;
    }

    const PipeHandler handlers[] = {
        {ServiceCommsLib::kDisablePpl, ServiceFunctions::DisablePplHandler},
        {ServiceCommsLib::kStopService, ServiceCommsFunctions::StopHandler},
        {ServiceCommsLib::kRequestMemoryDump, MemoryDumpHandler},
    };
    for (const PipeHandler& handler : handlers) {
        if (ServiceComms::Instance().RegisterHandler(handler.command, handler.handler) != Status::Success) {
            GLOG(Logging::Error, "Failed to register critical ServiceComms handler: %u",
                 static_cast<unsigned>(handler.command));
            return Status::ServiceCommsCallbackFailed;
        }
    }
    status = LoadPlugin(entrypoint->get(), ServiceComms::MakePlugin("serviceComms"));
    if (status != Status::Success) return status;
    status = LoadPlugin(entrypoint->get(), MakeAgentCommsPlugin("agentComms"));
    if (status != Status::Success) return status;

    {
        std::lock_guard<std::mutex> guard(g_pluginTimeLock);
        if (WinTime::Now(&g_pluginInitializationTime) != Status::Success) {
            GLOG(Logging::Warning, "Failed to mark plugin initialization time");
            g_pluginInitializationTime = TimeSpec{};
        }
    }
    // Hands the start-up's free heap pages back to the system.
    if (::malloc_trim(0) == 0) GLOG(Logging::Trace, "No memory returned to the system after start-up");
    // Protecting the installation resources and the management-agent connection come with
    // their subsystems.
    status = Config::ApplyConfigurationFile(configPath, false, nullptr);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Failed to apply initial policy from on disk configuration (%s)",
             Status::ToString(status));
    }
    Metadata::SendOffSchedule();
    GLOG(Logging::Info, "Starting Gardelin main execution");
    return Status::Success;
}

}  // namespace

// The plugins of subsystems that have not landed come from PendingPlugins::Make: the ones
// owning a configuration section record its actions at every apply.
const BuiltinPlugin kBuiltinPlugins[13] = {
    {"logging", MakeLoggingPlugin},           {"documentLogging", MakeStubPlugin},
    {"brindlebaseComms", PendingPlugins::Make}, {"policy", MakePolicyPlugin},
    {"metadata", MakeStubPlugin},             {"qa", PendingPlugins::Make},
    {"kernel", PendingPlugins::Make},         {"events", PendingPlugins::Make},
    {"alerts", MakeStubPlugin},               {"endUserNotification", PendingPlugins::Make},
    {"fileScore", PendingPlugins::Make},      {"ransomware", PendingPlugins::Make},
    {"osintegration", PendingPlugins::Make},
};

Status Run(const Unicode& configPath) {
    std::unique_ptr<Entrypoint> entrypoint;
    Status result = StartUp(configPath, &entrypoint);
    if (result == Status::Success) {
        if (entrypoint->Run() != Status::Success) result = Status::Denied;
    } else if (entrypoint) {
        // The main loop never ran, so nothing has started the watch over the unload yet.
        entrypoint->GetCore().StartHardShutdown();
    }

    // The state reported to the management agent becomes "stopping".
    Policy::SetStatus(PolicyStatus::Stopping);
    if (entrypoint) {
        entrypoint->Destroy();
        entrypoint.reset();
    }
    DeleteCron();
    FileCache::Stop();
    // The YARA engine and the crash filter go here once they exist.
    if (Interface::GetExitReason() == Interface::kExitReasonRestart) result = Status::RestartRequired;
    return result;
}

Status LoadPlugin(Entrypoint* entrypoint, const PluginEntryPoints& entryPoints) {
    if (entrypoint == nullptr || !entryPoints.name) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    const char* name = entryPoints.name();
    const std::string text = name != nullptr ? name : "";
    GLOG(Logging::Info, "Loading plugin: %s", text.c_str());
    const Status status = entrypoint->LoadPlugin(entryPoints);
    if (status != Status::Success) GLOG(Logging::Error, "Failed to load %s", text.c_str());
    return status;
}

Status CreateCron() {
    if (g_cron) return Status::Success;
    g_cron.reset(new (std::nothrow) Cron());
    if (!g_cron) {
        GLOG_STATUS(Status::OutOfMemory);
        return Status::OutOfMemory;
    }
    return Status::Success;
}

void DeleteCron() {
    if (!g_cron) return;
    g_cron->Stop();
    g_cron.reset();
}

Cron* GetCron() {
    return g_cron.get();
}

TimeSpec PluginInitializationTime() {
    std::lock_guard<std::mutex> guard(g_pluginTimeLock);
    return g_pluginInitializationTime;
}

}  // namespace gardelin::Entry
