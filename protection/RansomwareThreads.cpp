#include "protection/RansomwareThreads.h"

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

#include "collection/ProcessCache.h"
#include "config/ExceptionLists.h"
#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"
#include "platform/Clock.h"
#include "platform/ProcFs.h"
#include "platform/ThreadId.h"
#include "protection/RansomwareAlert.h"
#include "protection/RansomwareIntake.h"
#include "protection/RansomwareScript.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "RansomwareThreads";
constexpr size_t kEntropyBlock = 1024;

// The workers' sleeps end early when protection stops (RansomwareWorkers::Wake), so a stop
// never waits out a whole period.
std::mutex g_sleepLock;
std::condition_variable g_sleepCondition;
uint64_t g_wakeGeneration = 0;

// Sleeps up to `ms`; false when woken for a stop.
bool Sleep(uint32_t ms) {
    std::unique_lock lock(g_sleepLock);
    const uint64_t generation = g_wakeGeneration;
    return !g_sleepCondition.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return g_wakeGeneration != generation; });
}

bool IsBeingJudged(uint32_t pid) {
    RansomwareState& state = RansomwareState::Instance();
    SharedLockGuard guard(state.judgingLock);
    for (const auto& [thread, judged] : state.judging) {
        if (judged == pid) return true;
    }
    return false;
}

// Paths and names are file names: the script sees the very bytes (Strings.h), so a name that
// is not UTF-8 never drops the event.
Status ToUtf8(const std::u16string& text, std::string* out) {
    out->clear();
    if (text.empty()) return Status::Success;
    return Strings::WideToFileName(text, out);
}

// Reloads the installed script (text and version copied first: the load replaces them).
Status ReloadInstalledScript(RansomwareState& state) {
    const std::string text = state.slot.text;
    const std::string version = state.slot.version;
    return RansomwareMain::LoadScript(&state.slot, text, version);
}

Status Admit(uint32_t pid, SharedHandle<RansomwareProcessData>* out) {
    auto data = MakeShared<RansomwareProcessData>();
    if (!data) return GLOG_FAIL(Status::OutOfMemory);
    data->pid = pid;
    std::u16string path;
    Status status = Processes::GetImagePath(pid, &path);
    if (status != Status::Success || path.empty()) {
        // A process that has already exited is known to the process cache (its retired
        // entries included) by the image it ran.
        path.clear();
        if (Cache::GetProcessPath(pid, &path) != Status::Success || path.empty()) {
            return GLOG_FAIL(status != Status::Success ? status : Status(Status::InvalidInput));
        }
        status = Status::Success;
    }
    if ((status = Strings::WideToFileName(path, &data->imagePath)) != Status::Success) return GLOG_FAIL(status);
    std::u16string name;
    if ((status = Utils::GetFileName(path, &name)) != Status::Success) return GLOG_FAIL(status);
    if ((status = Strings::WideToFileName(name, &data->imageName)) != Status::Success) return GLOG_FAIL(status);

    SharedHandle<Map> document;
    status = RansomwareAlert::Build(&document, pid, RansomwareAlert::kTypeProcess,
                                    RansomwareAlert::kFormProcessCheck, nullptr, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (Allowlist::MatchesException(*document) || (Trust::HasTrustLists() && Trust::IsTrusted(*document))) {
        GLOG(Logging::Info, "Whitelisting ransomware process: PID %d", static_cast<int>(pid));
        RansomwareState::Instance().whitelistedPids.Insert(pid);
        return GLOG_FAIL(Status::InvalidFile);
    }
    *out = data;
    return Status::Success;
}

}  // namespace

namespace RansomwareWorkers {
void Wake() {
    {
        std::lock_guard lock(g_sleepLock);
        ++g_wakeGeneration;
    }
    g_sleepCondition.notify_all();
}
}  // namespace RansomwareWorkers

namespace MonitorFunctions {

Status SnapshotProcesses() {
    std::vector<uint32_t> pids;
    if (!Platform::ListProcessIds(&pids) || pids.empty()) return GLOG_FAIL(Status::ProcessListFailed);
    RansomwareState& state = RansomwareState::Instance();
    for (uint32_t pid : pids) state.liveProcesses.Insert(pid);
    return Status::Success;
}

Status GetProcessData(SharedHandle<RansomwareProcessData>* out, uint32_t pid) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    RansomwareState& state = RansomwareState::Instance();
    ExclusiveLockGuard guard(state.monitoredLock);
    const auto found = state.monitored.find(pid);
    if (found != state.monitored.end()) {
        *out = found->second;
        return Status::Success;
    }
    SharedHandle<RansomwareProcessData> data;
    if (Admit(pid, &data) != Status::Success) return GLOG_FAIL(Status::InvalidFile);
    state.monitored[pid] = data;
    *out = data;
    return Status::Success;
}

Status TrackFile(const RansomwareFileEvent& event) {
    SharedHandle<RansomwareProcessData> data;
    return GetProcessData(&data, event.pid);
}

bool IsProcessAlive(uint32_t pid) { return RansomwareState::Instance().liveProcesses.Contains(pid); }

bool IsProcessKnown(uint32_t pid) {
    RansomwareState& state = RansomwareState::Instance();
    return state.liveProcesses.Contains(pid) || state.exitedProcesses.Contains(pid);
}

void SetThreadPid(uint32_t threadId, uint32_t pid) {
    RansomwareState& state = RansomwareState::Instance();
    ExclusiveLockGuard guard(state.judgingLock);
    state.judging[threadId] = pid;
}

// Whether the event goes on to the script (the parse filters).
bool PassesParseFilters(RansomwareState& state, RansomwareFileEvent& event) {
    if (!IsProcessKnown(event.pid)) return false;
    if (Utils::PathExists(event.path) && FileFunctions::IsDirectory(event.path)) return false;
    if (TrackFile(event) != Status::Success) return false;
    {
        SharedLockGuard guard(state.monitoredLock);
        if (state.monitored.count(event.pid) == 0) return false;
    }
    if (FileFunctions::InRecycleBin(event.lowerPath, false) || FileFunctions::MatchesIgnoredPath(event.lowerPath))
        return false;
    if (event.operation == RansomwareOperation::kRename) {
        // Paths arrive native here: the previous path needs no device-name conversion.
        if (Utils::ToLowerWide(event.previousPath, &event.lowerPreviousPath) != Status::Success)
            event.lowerPreviousPath = event.previousPath;
        FileFunctions::GetExtension(event.lowerPreviousPath, &event.previousExtension);
    }
    return true;
}

uint32_t ParseThread(void*) {
    RansomwareState& state = RansomwareState::Instance();
    while (!state.IsOff()) {
        SharedHandle<RansomwareFileEvent> event;
        const Status popped = state.parseQueue.Pop(&event);
        if (popped != Status::Success) {
            GLOG_STATUS(popped);
            break;
        }
        if (!PassesParseFilters(state, *event) || state.luaQueue.Push(event) != Status::Success) {
            state.pendingEvents.Done(event->pid);
        }
    }
    return 0;
}

Status JudgeEvent(const RansomwareFileEvent& event) {
    RansomwareState& state = RansomwareState::Instance();
    static const std::vector<uint8_t> kNoBytes;
    const std::vector<uint8_t>& bytes = event.content ? event.content->bytes : kNoBytes;
    RansomwareScriptEvent scriptEvent;
    scriptEvent.processId = event.pid;
    scriptEvent.parentProcessId = event.parentPid;
    scriptEvent.fileOperation = event.operation;

    const size_t headerLength = std::min(kHeaderBytes, bytes.size());
    scriptEvent.headerString.assign(reinterpret_cast<const char*>(bytes.data()), headerLength);
    FileFeatures features;
    (void)ContentEntropy::Compute(bytes, &features);
    scriptEvent.entropy = features.entropy;

    Status status = ToUtf8(event.lowerPath, &scriptEvent.filePath);
    if (status == Status::Success) status = ToUtf8(event.extension, &scriptEvent.fileExtension);
    if (status == Status::Success && event.operation == RansomwareOperation::kRename) {
        status = ToUtf8(event.lowerPreviousPath, &scriptEvent.filePreviousPath);
        if (status == Status::Success) status = ToUtf8(event.previousExtension, &scriptEvent.filePreviousExtension);
    }
    if (status != Status::Success) {
        // One unreadable path costs only its own event.
        GLOG(Logging::Warning, "Skipping a file event of PID %d: its path is not valid UTF-16",
             static_cast<int>(event.pid));
        return GLOG_FAIL(status);
    }
    ExclusiveLockGuard guard(state.luaLock);
    status = CallMain(&state.slot, scriptEvent);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

uint32_t LuaThread(void*) {
    RansomwareState& state = RansomwareState::Instance();
    const uint32_t self = Platform::CurrentThreadId();
    {
        ExclusiveLockGuard guard(state.judgingLock);
        state.judging.clear();
        state.judging[self] = 0;
    }
    while (!state.IsOff()) {
        SharedHandle<RansomwareFileEvent> event;
        const Status popped = state.luaQueue.Pop(&event);
        if (popped != Status::Success) {
            GLOG_STATUS(popped);
            break;
        }
        if (FileFunctions::IsWhitelistedPid(event->pid) || !IsProcessKnown(event->pid)) {
            state.pendingEvents.Done(event->pid);
            continue;
        }
        SetThreadPid(self, event->pid);
        (void)JudgeEvent(*event);
        SharedHandle<RansomwareProcessData> data;
        (void)GetProcessData(&data, event->pid);
        SetThreadPid(self, 0);
        state.pendingEvents.Done(event->pid);
    }
    SetThreadPid(self, 0);
    return 0;
}

Status MonitorPass() {
    RansomwareState& state = RansomwareState::Instance();
    Status result = Status::Success;
    for (uint32_t pid : state.exitedProcesses.Copy()) {
        // A process is forgotten only once the script has judged every write it made, so
        // one that exits right after its last write is judged on all of them.
        if (IsBeingJudged(pid) || state.pendingEvents.Count(pid) != 0) continue;
        {
            ExclusiveLockGuard guard(state.monitoredLock);
            state.monitored.erase(pid);
        }
        ExclusiveLockGuard guard(state.luaLock);
        if (RemoveProcessData(&state.slot, pid) == Status::Success) {
            state.whitelistedPids.Erase(pid);
            state.exitedProcesses.Erase(pid);
            continue;
        }
        // A call cut short because protection is stopping says nothing about the script.
        if (state.cancelScript.load()) break;
        // The pid stays in the exited set and is offered again at the next pass, to the
        // reloaded script when the reload works and to the same one otherwise.
        const Status reloaded = ReloadInstalledScript(state);
        if (reloaded != Status::Success) {
            GLOG_STATUS(Status::LuaFailure);
            result = Status::LuaFailure;
        }
    }
    return result;
}

uint32_t ProcessMonitorThread(void*) {
    RansomwareState& state = RansomwareState::Instance();
    while (!state.IsOff()) {
        (void)MonitorPass();
        for (uint32_t i = 0; i < kMonitorSleeps; ++i) {
            if (!Sleep(1000) || state.IsOff()) break;
        }
    }
    return 0;
}

void CleanupPass(uint64_t now) {
    RansomwareState& state = RansomwareState::Instance();
    ExclusiveLockGuard guard(state.recentFilesLock);
    while (!state.recentFiles.empty() && now > state.recentFiles.front().tick + kRecentFileMaxAgeMs)
        state.recentFiles.pop_front();
}

uint32_t CacheCleanupThread(void*) {
    RansomwareState& state = RansomwareState::Instance();
    while (!state.IsOff()) {
        CleanupPass(Platform::TickCount64());
        (void)Sleep(kCleanupPeriodMs);
    }
    return 0;
}

Status OnEmit(const uint8_t* bytes, size_t length, uintptr_t) {
    auto message = MakeShared<Map>();
    if (!message) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = RansomwareMessages::Parse(bytes, length, message.Get());
    if (status != Status::Success) return GLOG_FAIL(status);
    return OnScriptMessage(message);
}

Status OnScriptMessage(const SharedHandle<Map>& message) {
    if (!message) return GLOG_FAIL(Status::BadPointer);
    if (RansomwareMessages::IsConfiguration(*message)) return ApplyScriptConfig(*message);
    RansomwareMessages::Verdict verdict;
    Status status = RansomwareMessages::ReadVerdict(*message, &verdict);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (verdict.pid < 0 || verdict.pid > std::numeric_limits<uint32_t>::max()) return GLOG_FAIL(Status::InvalidValue);
    const auto pid = static_cast<uint32_t>(verdict.pid);
    RansomwareState& state = RansomwareState::Instance();
    if (!verdict.isAlert) {
        state.whitelistedPids.Insert(pid);
        return Status::Success;
    }
    auto info = MakeShared<RansomwareAlertInfo>();
    if (!info) return GLOG_FAIL(Status::OutOfMemory);
    info->subtype = RansomwareAlertInfo::kScript;
    info->pid = pid;
    info->message = message;
    info->diagnostic = verdict.betaAlert;
    // The caller holds the Lua lock: the installed version is stable here.
    info->scriptVersion = state.slot.version;
    info->protectionMode = state.Mode();
    SharedHandle<RansomwareProcessData> process;
    if ((status = GetProcessData(&process, pid)) != Status::Success) return GLOG_FAIL(status);
    return RansomwareAlert::Send(process, info);
}

Status ApplyScriptConfig(const Map& message) {
    RansomwareMessages::Configuration configuration;
    Status status = RansomwareMessages::ReadConfiguration(message, &configuration);
    if (status != Status::Success) return GLOG_FAIL(status);
    RansomwareState& state = RansomwareState::Instance();
    {
        ExclusiveLockGuard guard(state.ignoredPathLock);
        state.ignoredPath.Reset();
        state.ignoredPathPatterns = 0;
        if (!configuration.pathExpression.empty()) {
            status = state.ignoredPath.Compile(configuration.pathExpression.c_str(), 1);
            if (status != Status::Success) {
                state.ignoredPath.Reset();
                return GLOG_FAIL(status);
            }
            state.ignoredPathPatterns = configuration.patternCount;
        }
    }
    ExclusiveLockGuard guard(state.extensionsLock);
    state.ignoredExtensions = std::move(configuration.extensions);
    return Status::Success;
}

}  // namespace MonitorFunctions

namespace FileFunctions {

bool IsWhitelistedPid(uint32_t pid) { return RansomwareState::Instance().whitelistedPids.Contains(pid); }

bool IsDirectory(const std::u16string& path) { return Utils::IsDirectory(path); }

bool IsIgnoredExtension(const std::u16string& extension) {
    RansomwareState& state = RansomwareState::Instance();
    SharedLockGuard guard(state.extensionsLock);
    return state.ignoredExtensions.count(extension) != 0;
}

bool MatchesIgnoredPath(const std::u16string& path) {
    std::string utf8;
    const Status converted = Strings::WideToFileName(path, &utf8);
    if (converted != Status::Success) {
        GLOG_STATUS(converted);
        return false;
    }
    RansomwareState& state = RansomwareState::Instance();
    SharedLockGuard guard(state.ignoredPathLock);
    if (!state.ignoredPath.IsCompiled()) return false;
    std::vector<std::string> captures;
    const Status matched =
        state.ignoredPath.MatchSubstrings(utf8.data(), utf8.size(), state.ignoredPathPatterns + 1, &captures);
    // A pattern with groups of its own yields more captures than the room asked for; the
    // expression still matched.
    return matched == Status::Success || matched == Status::TooBig;
}

}  // namespace FileFunctions

namespace ContentEntropy {

Status Compute(const std::vector<uint8_t>& bytes, FileFeatures* features) {
    if (features == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (bytes.empty()) {
        features->entropy = -1.0;
        return Status::Success;
    }
    double sum = 0;
    size_t blocks = 0;
    for (size_t start = 0; start < bytes.size(); start += kEntropyBlock) {
        const size_t length = std::min(kEntropyBlock, bytes.size() - start);
        std::array<uint32_t, 256> counts{};
        for (size_t i = 0; i < length; ++i) ++counts[bytes[start + i]];
        double entropy = 0;
        for (uint32_t count : counts) {
            if (count == 0) continue;
            const double p = static_cast<double>(count) / static_cast<double>(length);
            entropy += p * std::log2(1.0 / p);
        }
        sum += entropy;
        ++blocks;
    }
    features->entropy = sum / static_cast<double>(blocks);
    return Status::Success;
}

}  // namespace ContentEntropy

}  // namespace gardelin
