#include "protection/Ransomware.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "collection/Events.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/Vellick.h"
#include "config/Policy.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "foundation/Logging.h"
#include "platform/Clock.h"
#include "protection/RansomwareIntake.h"
#include "protection/RansomwareScript.h"
#include "protection/RansomwareState.h"
#include "protection/RansomwareThreads.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Ransomware";
constexpr char kSuccessMessage[] = "Successfully configured ransomware";
// How often the main thread releases events held across a gap in the driver's numbering.
constexpr uint32_t kReleasePeriodMs = 100;

// Waits up to `ms` on the main thread's wake-up; Stop wakes it.
std::mutex g_mainLock;
std::condition_variable g_mainCondition;
bool g_mainWake = false;

void WakeMain() {
    {
        std::lock_guard lock(g_mainLock);
        g_mainWake = true;
    }
    g_mainCondition.notify_all();
}

void WaitMain(uint32_t ms) {
    std::unique_lock lock(g_mainLock);
    g_mainCondition.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_mainWake; });
    g_mainWake = false;
}

}  // namespace

namespace Ransomware {

const char* PluginName() { return "ransomware"; }

Status PluginHandleMessage(const char* key, const char* message) {
    if (key == nullptr || message == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return Status::Success;
}

Status PluginInit(const char* arguments) {
    if (arguments == nullptr) {
        PluginShutdown();
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const Status status = Config::RegisterCallback(kSectionName, &OnConfiguration, false);
    if (status != Status::Success) {
        PluginShutdown();
        return GLOG_FAIL(status);
    }
    GLOG(Logging::Debug, "Registering for Ransomware configuration updates");
    return Status::Success;
}

void PluginShutdown() {
    const Status status = RansomwareTask::Stop();
    if (status != Status::Success) GLOG_STATUS(status);
}

Status ReadArtifact(const ArtifactContents* artifacts, std::string* script, std::string* version,
                    std::string* message) {
    if (script == nullptr || version == nullptr || message == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    message->clear();
    const auto found = artifacts != nullptr ? artifacts->find(Unicode(kArtifactId)) : ArtifactContents::const_iterator();
    if (artifacts == nullptr || found == artifacts->end()) {
        *message = "Ransomware artifact not found";
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    Map document;
    if (document.FromJsonBuffer(found->second) != Status::Success) {
        *message = "Ransomware artifact could not be deserialized";
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    if (document.GetBinaryString("base64_data", script) != Status::Success) {
        *message = "Invalid ransomware artifact";
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    const Status status = document.GetString("version", version);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status OnConfiguration(SharedHandle<ConfigSection> section, ArtifactContents* artifacts, Map* policyResponse) {
    std::string message = kSuccessMessage;
    ActionStatus result = ActionStatus::Success;
    const auto record = [&] {
        if (policyResponse != nullptr)
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureDiagnosticRansomware, message,
                                            result);
    };
    auto* config = dynamic_cast<RansomwareConfig*>(section.Get());
    if (config == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        message = "Invalid ransomware configuration";
        result = ActionStatus::Failure;
        record();
        return Status::Success;
    }

    std::string script;
    std::string version;
    std::string artifactMessage;
    const Status artifactStatus = ReadArtifact(artifacts, &script, &version, &artifactMessage);

    RansomwareState& state = RansomwareState::Instance();
    bool scriptChanged = false;
    {
        // Not the Lua lock: a script call may hold that for its whole run time.
        std::lock_guard guard(state.slot.installedLock);
        scriptChanged = version != state.slot.version || script != state.slot.text;
    }
    bool configurationChanged = false;
    {
        SharedLockGuard guard(state.stateLock);
        configurationChanged = config->mode != state.mode || config->mbrProtection != state.mbrProtection;
    }
    if (!configurationChanged && !scriptChanged && artifactStatus == Status::Success) {
        record();
        return Status::Success;
    }

    if (RansomwareTask::Stop() != Status::Success) {
        message = "Failed to stop ransomware protection";
        result = ActionStatus::Failure;
        record();
        return Status::Success;
    }
    {
        ExclusiveLockGuard guard(state.stateLock);
        state.mode = config->mode == RansomwareState::kModeDetect ? RansomwareState::kModeDetect
                                                                   : RansomwareState::kModeOff;
        state.mbrProtection = config->mbrProtection;
    }
    if (config->mode != RansomwareState::kModeDetect) {
        record();
        return Status::Success;
    }
    if (artifactStatus != Status::Success) {
        message = artifactMessage;
        result = ActionStatus::Failure;
        record();
        return Status::Success;
    }

    Status loaded = Status::Success;
    std::string scriptError;
    {
        ExclusiveLockGuard guard(state.luaLock);
        loaded = RansomwareMain::LoadScript(&state.slot, script, version, &scriptError);
    }
    if (loaded != Status::Success) {
        // Protection still starts, with the script that was installed before. The script's
        // own error (its first line: "Time Exceeded" for one that overran) goes with it.
        GLOG_STATUS(loaded);
        message = "Ransomware script version " + version + " could not be loaded";
        const std::string reason = scriptError.substr(0, scriptError.find('\n'));
        if (!reason.empty()) message += " (" + reason + ")";
        message += "; protection runs with the previously installed script";
        result = ActionStatus::Failure;
    }
    if (RansomwareTask::Start() != Status::Success) {
        GLOG_STATUS(Status::StartFailed);
        message = "Failed to start ransomware protection";
        result = ActionStatus::Failure;
    }
    record();
    return Status::Success;
}

}  // namespace Ransomware

namespace RansomwareTask {

Status Start() {
    RansomwareState& state = RansomwareState::Instance();
    ExclusiveLockGuard guard(state.stateLock);
    state.parseQueue.Reset();
    state.luaQueue.Reset();
    {
        std::lock_guard lock(g_mainLock);
        g_mainWake = false;
    }
    state.mainThread = MakeShared<Thread>("RansomwareGlobalUserThread");
    if (state.mainThread && state.mainThread->Start(&RansomwareMain::ThreadMain, nullptr) == Status::Success &&
        state.mainThread->IsRunning()) {
        ++state.mainThreadStarts;
        GLOG(Logging::Debug, "Ransomware protection started");
        return Status::Success;
    }
    state.mode = RansomwareState::kModeOff;
    GLOG_STATUS(Status::UndefinedError);
    GLOG(Logging::Debug, "Ransomware protection failed to start");
    return Status::UndefinedError;
}

Status Stop() {
    RansomwareState& state = RansomwareState::Instance();
    state.stateLock.LockExclusive();
    SharedHandle<Thread> mainThread = state.mainThread;
    if (mainThread) {
        state.parseQueue.Stop();
        state.parseQueue.Clear();
        state.luaQueue.Stop();
        state.luaQueue.Clear();
        state.mode = RansomwareState::kModeOff;
        state.stateLock.Unlock();
        // The script call running now ends at once rather than at its deadline, so the join
        // below never waits on a script.
        state.cancelScript.store(true);
        RansomwareWorkers::Wake();
        WakeMain();
        state.whitelistedPids.Clear();
        const Status joined = mainThread->Join();
        if (joined != Status::Success) {
            GLOG_STATUS(joined);
            GLOG(Logging::Debug, "Ransomware protection failed to stop");
            return joined;
        }
        // Every worker has ended: nothing runs a script any more until the next load.
        state.cancelScript.store(false);
        state.stateLock.LockExclusive();
        state.mainThread.Reset();
    }
    {
        ExclusiveLockGuard guard(state.monitoredLock);
        state.monitored.clear();
    }
    state.stateLock.Unlock();
    {
        ExclusiveLockGuard guard(state.luaLock);
        state.slot.instance.Reset();
    }
    GLOG(Logging::Debug, "Ransomware protection stopped");
    return Status::Success;
}

}  // namespace RansomwareTask

namespace RansomwareMain {

uint32_t ThreadMain(void*) {
    RansomwareState& state = RansomwareState::Instance();
    struct Worker {
        const char* name;
        Thread::Routine routine;
        std::unique_ptr<Thread> thread;
    };
    Worker workers[] = {
        {"RansomwareProcessMonitorThread", &MonitorFunctions::ProcessMonitorThread, nullptr},
        {"RansomwareFileCacheCleanupThread", &MonitorFunctions::CacheCleanupThread, nullptr},
        {"RansomwareParseUnverifiedThread", &MonitorFunctions::ParseThread, nullptr},
        {"RansomwareLuaVerifiedThread", &MonitorFunctions::LuaThread, nullptr},
    };
    for (Worker& worker : workers) worker.thread = std::make_unique<Thread>(worker.name);

    const bool mbr = state.MbrProtection();
    GLOG(Logging::Info, "Starting Ransomware main thread");
    ResetSequence();
    for (EventWorkQueue* queue : {&state.parseQueue, &state.luaQueue}) {
        queue->Clear();
        queue->SetCapacity(EventWorkQueue::kRunningCapacity);
    }
    // What an earlier run left in the queues is gone, and with it every pending count.
    state.pendingEvents.Clear();
    (void)MonitorFunctions::SnapshotProcesses();

    bool mbrRegistered = false;
    bool callbackRegistered = false;
    SyncRegistrationHandle mbrHandle;
    Status status = Status::Success;
    for (Worker& worker : workers) {
        status = worker.thread->Start(worker.routine, nullptr);
        if (status == Status::Success && !worker.thread->IsRunning()) status = Status::ThreadCreateFailed;
        if (status != Status::Success) break;
    }
    if (status == Status::Success && mbr) {
        SyncPreCallback registration;
        registration.type = SyncKernelMessageManager::kMbrChange;
        registration.context = nullptr;
        registration.preCallback = &OnMbrChange;
        registration.postCallback = &OnMbrChangeDone;
        registration.enabled = 1;
        registration.name = kHandlerName;
        status = SyncKernelMessageManager::RegisterPreCallback(SyncKernelMessageManager::kMbrChange, &registration,
                                                               &mbrHandle);
        if (status == Status::Success) {
            mbrRegistered = true;
            // Without a driver connection there is nobody to tell yet; the registration
            // still answers every boot-sector question that does arrive.
            const Status enabled = API::EnableMbrChangeReporting();
            if (enabled != Status::Success) GLOG_STATUS(enabled);
        }
    }
    if (status == Status::Success) {
        status = Callback::Register(kEventCallbackName, &EventCallback, nullptr);
        callbackRegistered = status == Status::Success;
    }
    if (status == Status::Success) {
        GLOG(Logging::Debug, "Joining on process monitor thread");
        // While protection runs, events held across a gap are released by time as well.
        while (!state.IsOff()) {
            ReleaseHeld(Platform::TickCount64());
            WaitMain(kReleasePeriodMs);
        }
        status = workers[0].thread->Join();
        GLOG(Logging::Trace, "Joined on process monitor thread");
        for (size_t i : {2u, 3u, 1u}) {
            const Status joined = workers[i].thread->Join();
            if (joined != Status::Success && status == Status::Success) status = joined;
        }
    }
    if (status != Status::Success) GLOG_STATUS(status);

    if (mbrRegistered) {
        (void)API::DisableMbrChangeReporting();
        const Status unregistered =
            SyncKernelMessageManager::UnregisterPreCallback(SyncKernelMessageManager::kMbrChange, &mbrHandle);
        if (unregistered != Status::Success) GLOG_STATUS(unregistered);
        DropPendingMbrRecords();
    }
    if (callbackRegistered) {
        const Status unregistered = Callback::Unregister(kEventCallbackName);
        if (unregistered != Status::Success) GLOG_STATUS(unregistered);
    }
    // Workers that were started and not joined (a failure above) are joined by their
    // destructors once the mode turns "off".
    return static_cast<uint32_t>(status.value);
}

}  // namespace RansomwareMain

}  // namespace gardelin
