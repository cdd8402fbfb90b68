#include "host/RunFunction.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "agentcomms/AgentComms.h"
#include "agentcomms/ConfigHooks.h"
#include "config/Policy.h"
#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "fileanalysis/ModuleFileAnalyser.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/Buffer.h"
#include "foundation/ExitReason.h"
#include "foundation/FileCache.h"
#include "foundation/Logging.h"
#include "foundation/PolicyFile.h"
#include "foundation/Utils.h"
#include "host/CollectionPlugins.h"
#include "host/CrashHandler.h"
#include "host/LoggingPlugin.h"
#include "host/MemoryDumpHandler.h"
#include "host/Mitigations.h"
#include "host/OutputPlugins.h"
#include "host/MetadataPlugins.h"
#include "host/ProtectionPlugins.h"
#include "host/PolicyPlugin.h"
#include "host/QaPlugin.h"
#include "host/ServiceComms.h"
#include "host/ServiceCommsClient.h"
#include "host/ServiceMain.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/ConfigHooks.h"
#include "outputs/Metadata.h"
#include "platform/LastError.h"
#include "platform/Process.h"

namespace gardelin::Entry {
namespace {

constexpr char kLogSource[] = "Entry";

std::unique_ptr<Cron> g_cron;
std::mutex g_pluginTimeLock;
TimeSpec g_pluginInitializationTime;

// Linux has no working-set bounds to shrink; the nearest is handing the heap's free pages
// back, which glibc does not fail.
Status TrimWorkingSet() {
    if (::malloc_trim(0) == 0) GLOG(Logging::Trace, "No memory returned to the system after start-up");
    return Status::Success;
}

WorkingSetTrim g_trimWorkingSet = TrimWorkingSet;

// Whether anything is at the path; what it is (a link, a directory) is for the policy file's
// own checks to judge, which name the reason.
bool IsExistingFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &info) == 0;
}

PluginEntryPoints MakeAgentCommsPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return AgentComms::PluginName(); };
    // The management-agent link takes no core messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext* context, const char* arguments) {
        return AgentComms::PluginInit(context, arguments);
    };
    entryPoints.shutdown = [] { AgentComms::PluginShutdown(); };
    return entryPoints;
}

// The agent opens files, sockets and /proc entries for every process, document and peer it
// handles at once; the distribution's default soft limit (1024) is reached on a busy machine
// long before the hard limit. Raised once, before anything is opened in earnest.
void RaiseOpenFileLimit() {
    uint64_t soft = 0;
    uint64_t hard = 0;
    bool raised = false;
    if (!Platform::RaiseOpenFileLimit(&soft, &hard, &raised)) {
        GLOG(Logging::Warning, "Failed to raise the open file limit to its hard limit (soft %llu, hard %llu): %s",
             static_cast<unsigned long long>(soft), static_cast<unsigned long long>(hard),
             Platform::FormatMessage(Platform::GetLastError()));
        return;
    }
    if (raised) {
        GLOG(Logging::Info, "Raised the open file limit to its hard limit %llu", static_cast<unsigned long long>(hard));
    } else {
        GLOG(Logging::Info, "The open file limit is its hard limit already: %llu", static_cast<unsigned long long>(hard));
    }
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
    // The policy decides everything the agent does: one that is not root's alone (a link,
    // another user's file, a file or directory others may write) is refused, with the reason
    // logged by the read.
    Buffer policyText;
    Status status = PolicyFile::Read(configPath, &policyText);
    if (status != Status::Success) return Status::InvalidConfiguration;
    Map configuration;
    status = YamlLib::LoadBuffer(policyText, configuration);
    policyText.Wipe();
    if (status != Status::Success) {
        GLOG(Logging::Error, "Failed to parse configuration file: %s", path.c_str());
        return Status::InvalidConfiguration;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(::getpid()));
    Mitigations::HardenDllLoading(configuration);
    RaiseOpenFileLimit();

    status = CreateCron();
    if (status != Status::Success) return status;
    status = g_cron->Start();
    if (status != Status::Success) return status;
    (void)FileCache::Start();
    // The one YARA engine of the process, ready before any plugin installs or scans rules.
    status = YaraLib::Create();
    if (status != Status::Success) return status;
    // Process snapshots list their module files with parsed PE facts from here on.
    ModuleFileAnalyser::Install();

    // The policy apply reaches the document output, the metadata thread and the
    // management-agent link through hooks, installed before the policy plugin loads.
    Outputs::InstallConfigHooks();
    AgentComms::InstallConfigHooks();

    *entrypoint = Entrypoint::Create("");
    if (!*entrypoint) {
        GLOG(Logging::Error, "Failed to initialize");
        return Status::InitializeFailed;
    }
    // A crash from here on writes its dump and lets the driver forget its protected
    // processes; a failure is logged where it happened.
    (void)Exception::InstallFilter();

    for (const BuiltinPlugin& plugin : kBuiltinPlugins) {
        status = LoadPlugin(entrypoint->get(), plugin.create(std::string(plugin.name)));
        if (status != Status::Success) return status;
    }

    const PipeHandler handlers[] = {
        {ServiceCommsLib::kDisablePpl, ServiceFunctions::DisablePplHandler},
        {ServiceCommsLib::kStopService, ServiceCommsFunctions::StopHandler},
        {ServiceCommsLib::kRequestMemoryDump, Exception::MemoryDumpHandler},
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
    // The management-agent connection runs from here on; new policies overwrite this file.
    status = AgentComms::Start(configPath);
    if (status != Status::Success) return status;

    {
        std::lock_guard<std::mutex> guard(g_pluginTimeLock);
        if (WinTime::Now(&g_pluginInitializationTime) != Status::Success) {
            GLOG(Logging::Warning, "Failed to mark plugin initialization time");
            g_pluginInitializationTime = TimeSpec{};
        }
        Exception::NotePluginInitializationTime(g_pluginInitializationTime);
    }
    // The start-up's pages the agent no longer needs go back to the system.
    if (g_trimWorkingSet() != Status::Success)
        GLOG(Logging::Warning, "Failed to reduce the working set size");
    // Protecting the installation resources and the management-agent connection come with
    // their subsystems.
    status = Config::ApplyConfigurationFile(configPath, false, nullptr);
    if (status != Status::Success) {
        GLOG(Config::LastApplyAwaitedArtifacts() ? Logging::Notice : Logging::Error,
             "Failed to apply initial policy from on disk configuration (%s)", Status::ToString(status));
    }
    Metadata::SendOffSchedule();
    GLOG(Logging::Info, "Starting Gardelin main execution");
    return Status::Success;
}

}  // namespace

// The built-in plugins in their load order.
const BuiltinPlugin kBuiltinPlugins[13] = {
    {"logging", MakeLoggingPlugin},           {"documentLogging", MakeDocumentLoggingPlugin},
    {"brindlebaseComms", MakeBrindlebaseCommsPlugin}, {"policy", MakePolicyPlugin},
    {"metadata", MakeMetadataPlugin},         {"qa", MakeQaPlugin},
    {"kernel", MakeKernelPlugin},             {"events", MakeEventsPlugin},
    {"alerts", MakeAlertsPlugin},             {"endUserNotification", MakeEndUserNotificationPlugin},
    {"fileScore", MakeFileScorePlugin},       {"ransomware", MakeRansomwarePlugin},
    {"osintegration", MakeOsIntegrationPlugin},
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
    // The document output sends what it holds while transfers are still allowed: the core
    // cancels every HTTP transfer before it unloads the plugins.
    BrindlebaseComms::DrainForShutdown();
    if (entrypoint) {
        entrypoint->Destroy();
        entrypoint.reset();
    }
    DeleteCron();
    FileCache::Stop();
    // No file object scans any more once the file cache has stopped.
    ModuleFileAnalyser::Remove();
    YaraLib::Delete();
    (void)Exception::RestoreFilter();
    if (Interface::GetExitReason() == Interface::kExitReasonRestart) result = Status::RestartRequired;
    return result;
}

Status LoadPlugin(Entrypoint* entrypoint, const PluginEntryPoints& entryPoints) {
    if (entrypoint == nullptr || !entryPoints.name) return GLOG_FAIL(Status::InvalidParameter);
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
    if (!g_cron) return GLOG_FAIL(Status::OutOfMemory);
    Cron::SetProcessWide(g_cron.get());
    return Status::Success;
}

void DeleteCron() {
    if (!g_cron) return;
    Cron::SetProcessWide(nullptr);
    g_cron->Stop();
    g_cron.reset();
}

Cron* GetCron() {
    return g_cron.get();
}

void SetWorkingSetTrimForTesting(WorkingSetTrim trim) {
    g_trimWorkingSet = trim != nullptr ? trim : TrimWorkingSet;
}

TimeSpec PluginInitializationTime() {
    std::lock_guard<std::mutex> guard(g_pluginTimeLock);
    return g_pluginInitializationTime;
}

}  // namespace gardelin::Entry
