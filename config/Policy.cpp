// The entry points of the policy apply (Config::) and of the "policy" plugin (Policy::) on
// the process-wide policy manager.
#include "config/Policy.h"

#include <atomic>
#include <utility>

#include "config/Config.h"
#include "config/Configuration.h"
#include "config/PolicyManager.h"
#include "datamodel/YamlLib.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Policy";

// The plugin context kept from init to shutdown (unused until the plugin sends messages).
std::atomic<PluginContext*> g_context{nullptr};

}  // namespace

Status Config::RegisterCallback(const std::string& name, ConfigCallback callback, bool replace) {
    return PolicyManager::Instance().RegisterCallback(name, std::move(callback), replace);
}

Status Config::ApplyConfigurationFile(const Unicode& path, bool rollbackAllowed, const uint64_t* index) {
    SharedHandle<Configuration> configuration = MakeShared<Configuration>();
    if (!configuration) return GLOG_FAIL(Status::OutOfMemory);
    if (path.IsEmpty() || !Utils::PathExists(path) || Utils::IsDirectory(path)) {
        return GLOG_FAIL(Status::InvalidFile);
    }
    PolicyManager& manager = PolicyManager::Instance();
    manager.BeginApply();
    // Read and parsed under the apply lock: the parse sets the process-wide identity (agent
    // and host ids, data streams), which must stay that of the configuration in force. A file
    // that cannot be read leaves the configuration unparsed and the apply fails it as a whole.
    (void)configuration->ReadFile(path);
    const Status result = manager.Apply(configuration, rollbackAllowed, index);
    if (result != Status::Success) GLOG_STATUS(result);
    manager.EndApply();
    return result;
}

bool Config::LastApplyAwaitedArtifacts() {
    return PolicyManager::Instance().LastApplyAwaitedArtifacts();
}

Status Config::ReapplyCurrentPolicy() {
    return PolicyManager::Instance().Reapply();
}

void Policy::SetStatus(int32_t status) {
    PolicyManager::Instance().SetStatus(status);
}

void Policy::GetPolicyState(Map* document, Map* appliedPolicy, int32_t* status, uint64_t* index) {
    PolicyManager::Instance().GetState(document, appliedPolicy, status, index);
}

Signal& Policy::StopSignal() {
    static Signal* signal = new Signal();
    return *signal;
}

Status Policy::PluginInit(PluginContext* context, const char* arguments) {
    if (arguments == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        PluginShutdown();
        return Status::InvalidParameter;
    }
    StopSignal().Reset();
    PolicyManager& manager = PolicyManager::Instance();
    manager.Start();

    // The configured key of the global artifacts is put in force before any policy is
    // applied, so that the default artifacts are verified with it.
    Map document;
    Unicode path;
    Internal::FindConfigPath(&path);
    if (path.IsEmpty() || YamlLib::LoadFile(path, document) != Status::Success) (void)document.Clear();
    {
        ExclusiveLockGuard guard(manager.ApplyLock());
        SharedHandle<Configuration> current = manager.CurrentLocked();
        if (current) {
            ArtifactManifestConfig settings;
            Map response;
            (void)Config::GetWindowsString(document, response, "advanced.artifacts.global.public_key",
                                           &settings.publicKey, false);
            (void)current->SetArtifactManifestConfig(static_cast<int32_t>(ArtifactKind::Global), settings);
        }
    }

    (void)manager.GetArtifactManager().InitializeDefaultArtifacts();
    const Status started = manager.GetArtifactManager().StartMonitor();
    if (started != Status::Success) {
        GLOG_STATUS(started);
        PluginShutdown();
        return started;
    }
    g_context.store(context);
    return Status::Success;
}

void Policy::PluginShutdown() {
    // The stop signal and the apply's cancel first: a running apply's waits and downloads end
    // at once, so the stop below gets the apply lock without waiting out the whole apply.
    StopSignal().Set();
    PolicyManager& manager = PolicyManager::Instance();
    manager.CancelApply();
    manager.GetArtifactManager().StopMonitor();
    manager.Stop();
    g_context.store(nullptr);
}

}  // namespace gardelin
