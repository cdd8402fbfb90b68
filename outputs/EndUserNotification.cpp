#include "outputs/EndUserNotification.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "config/Policy.h"
#include "config/Response.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/Processes.h"
#include "foundation/Thread.h"
#include "foundation/Utils.h"
#include "outputs/DesktopNotification.h"
#include "platform/Spawn.h"
#include "platform/UserSession.h"

namespace gardelin::EndUserNotification {
namespace {

constexpr char kLogSource[] = "EndUserNotification";

constexpr char16_t kFileNamePlaceholder[] = u"{filename}";
constexpr char16_t kActionPlaceholder[] = u"{action}";

struct PluginState {
    StandardMutex lock;
    bool configured = false;
    EndUserNotificationConfig config;
    Unicode ownExecutable;
    std::map<uint32_t, SharedHandle<ProcessLauncher>> popups;
    // Requests that passed the limit and are starting their popup: they hold a place.
    size_t starting = 0;
    std::unique_ptr<Thread> maintainThread;

    std::atomic<bool> stop{false};
    Signal wake;

    std::mutex optionsLock;
    Options options;
};

PluginState& State() {
    static PluginState state;
    return state;
}

char16_t FoldAscii(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

// The first occurrence of the (lower-case ASCII) placeholder, case ignored.
size_t FindIgnoringCase(const std::u16string& text, std::u16string_view placeholder) {
    if (placeholder.size() > text.size()) return std::u16string::npos;
    for (size_t at = 0; at + placeholder.size() <= text.size(); ++at) {
        size_t matched = 0;
        while (matched < placeholder.size() && FoldAscii(text[at + matched]) == placeholder[matched])
            ++matched;
        if (matched == placeholder.size()) return at;
    }
    return std::u16string::npos;
}

// Replaces the first "{filename}" and the first "{action}" of the message. Both are found in
// the message as configured, so a placeholder inside the file name stays part of the name.
void FillPlaceholders(std::u16string* message, const std::u16string& fileName, const std::u16string& action) {
    struct Fill {
        size_t at;
        std::u16string_view placeholder;
        const std::u16string* value;
    };
    Fill fills[2] = {{FindIgnoringCase(*message, kFileNamePlaceholder), kFileNamePlaceholder, &fileName},
                     {FindIgnoringCase(*message, kActionPlaceholder), kActionPlaceholder, &action}};
    // The later one first, so the earlier one's position still holds.
    if (fills[0].at != std::u16string::npos && fills[1].at != std::u16string::npos &&
        fills[0].at < fills[1].at) {
        std::swap(fills[0], fills[1]);
    }
    for (const Fill& fill : fills) {
        if (fill.at != std::u16string::npos) message->replace(fill.at, fill.placeholder.size(), *fill.value);
    }
}

// With the lock held: forgets the popups that have ended; with kill, ends the others too.
void ReapPopupsLocked(PluginState& state, bool kill) {
    for (auto entry = state.popups.begin(); entry != state.popups.end();) {
        const SharedHandle<ProcessLauncher>& launcher = entry->second;
        if (launcher && launcher->IsRunning()) {
            if (!kill) {
                ++entry;
                continue;
            }
            (void)launcher->Terminate(kExitShutdown);
            GLOG(Logging::Debug, "killed usernotification PID %i", static_cast<int>(entry->first));
        }
        entry = state.popups.erase(entry);
    }
}

uint32_t MaintainProcessMap(void* argument) {
    auto* state = static_cast<PluginState*>(argument);
    const uint32_t period = GetOptions().pollMs;
    while (!state->stop.load()) {
        {
            MutexGuard guard(state->lock);
            ReapPopupsLocked(*state, false);
        }
        (void)state->wake.Wait(period);
    }
    return 0;
}

int32_t OutcomeOfFailure(Status status) {
    switch (status) {
        case Status::PopupNotDisplayed: return 8;
        case Status::TooManyPopups: return 6;
        case Status::FeatureDisabled: return 7;
        default:
            GLOG(Logging::Debug, "user notification failed with error code %d (%s)",
                 static_cast<int>(static_cast<int32_t>(status)), Status::ToString(status));
            return 3;
    }
}

// The account of the session's user and the environment of its desktop. Never root: the
// popup would run with every right of the agent.
Status ResolveSessionUser(const UserNotificationRequest& request, Platform::UserAccount* account,
                          std::vector<std::string>* environment) {
    GLOG(Logging::Debug, "EndUserNotification querying user token of session in which process was launched");
    Platform::SessionProvider& sessions = Platform::Sessions();
    uint32_t uid = Platform::kNoUser;
    if (!sessions.SessionUser(request.sessionId, request.processId, &uid)) {
        GLOG(Logging::Info, "No user for session %u of process %u", static_cast<unsigned>(request.sessionId),
             static_cast<unsigned>(request.processId));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (uid == 0) {
        GLOG(Logging::Info, "Not showing a popup in session %u: its user is root",
             static_cast<unsigned>(request.sessionId));
        return GLOG_FAIL(Status::PopupNotDisplayed);
    }
    if (!Platform::LookupUserAccount(uid, account)) {
        GLOG(Logging::Info, "Not showing a popup in session %u: user %u has no account",
             static_cast<unsigned>(request.sessionId), static_cast<unsigned>(uid));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    *environment = Platform::UserEnvironment(*account, sessions.RuntimeDirectory(uid));
    return Status::Success;
}

// Takes a place among the popups, or -238 (TooManyPopups) when all are taken. Finished popups
// give theirs back first: only a popup still showing counts.
Status ReservePlace(PluginState& state) {
    MutexGuard guard(state.lock);
    // After shutdown nobody would reap or kill the popup.
    if (state.stop.load()) return Status::InvalidState;
    ReapPopupsLocked(state, false);
    if (state.popups.size() + state.starting >= kMaxPopups) return Status::TooManyPopups;
    ++state.starting;
    return Status::Success;
}

void ReleasePlace(PluginState& state) {
    MutexGuard guard(state.lock);
    --state.starting;
}

Status Send(const UserNotificationRequest& request, SharedHandle<ProcessLauncher>* started) {
    PluginState& state = State();
    // Four popups showing refuse any request before it is looked at.
    Status status = ReservePlace(state);
    if (status != Status::Success) return GLOG_FAIL(status);

    Unicode executable;
    std::vector<std::string> arguments;
    status = BuildArguments(request, &executable, &arguments);
    Platform::UserAccount account;
    std::vector<std::string> environment;
    if (status == Status::Success) status = ResolveSessionUser(request, &account, &environment);
    if (status != Status::Success) {
        ReleasePlace(state);
        return status;
    }

    SharedHandle<ProcessLauncher> launcher = MakeShared<ProcessLauncher>();
    // The launcher's command line is split back into exactly these arguments.
    std::vector<std::u16string> wide;
    for (const std::string& argument : arguments) wide.push_back(Unicode(argument).GetWide(true));
    const Unicode argumentText(ProcessUtils::JoinCommandLine(wide));
    Unicode command(u"\"");
    status = command.Append(executable);
    if (status == Status::Success) status = command.Append(Unicode(u"\""));
    if (status != Status::Success) {
        status = GLOG_FAIL(status);  // a torn command line must not be started
    } else if (!launcher) {
        status = GLOG_FAIL(Status::StartProgramFailed);
    } else {
        GLOG(Logging::Debug, "EndUserNotification starting popup with cmd: %s %s",
             command.GetUtf8(true).c_str(), argumentText.GetUtf8(true).c_str());
        const Platform::UserCredentials user{account.uid, account.gid};
        status = launcher->Launch(command, argumentText, false, false, false, &user, &environment);
    }
    uint32_t pid = 0;
    if (status == Status::Success) (void)launcher->GetProcessId(&pid);
    {
        MutexGuard guard(state.lock);
        --state.starting;
        if (status == Status::Success && state.stop.load()) {
            // Shutdown came while the popup started: it has killed the others already.
            (void)launcher->Terminate(kExitShutdown);
            GLOG(Logging::Debug, "killed usernotification PID %i", static_cast<int>(pid));
        } else if (status == Status::Success) {
            state.popups[pid] = launcher;
        }
    }
    if (status != Status::Success) return status;
    *started = launcher;
    return Status::Success;
}

}  // namespace

void SetOptions(const Options& options) {
    PluginState& state = State();
    std::lock_guard<std::mutex> guard(state.optionsLock);
    state.options = options;
    if (state.options.pollMs == 0) state.options.pollMs = 1;
}

Options GetOptions() {
    PluginState& state = State();
    std::lock_guard<std::mutex> guard(state.optionsLock);
    return state.options;
}

const char* PluginName() {
    return "endUserNotification";
}

Status PluginInit(const char* arguments) {
    if (arguments == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        PluginShutdown();
        return Status::InvalidParameter;
    }
    PluginState& state = State();
    Status status = Status::Success;
    {
        MutexGuard guard(state.lock);
        state.stop.store(false);
        state.wake.Reset();
        status = Utils::GetModulePath(&state.ownExecutable);
        if (status == Status::Success) {
            state.maintainThread = std::make_unique<Thread>("MaintainProcessMap");
            status = state.maintainThread->Start(MaintainProcessMap, &state);
        }
    }
    if (status == Status::Success) {
        status = Config::RegisterCallback(PluginName(), OnConfig, false);
    }
    if (status != Status::Success) {
        GLOG_STATUS(status);
        PluginShutdown();
        return status;
    }
    return Status::Success;
}

void PluginShutdown() {
    PluginState& state = State();
    std::unique_ptr<Thread> thread;
    {
        MutexGuard guard(state.lock);
        state.stop.store(true);
        state.wake.Set();
        state.configured = false;
        thread = std::move(state.maintainThread);
    }
    if (thread &&
        (thread->GetState() == Thread::kStateRunning || thread->GetState() == Thread::kStateFinished)) {
        (void)thread->Join();
    }
    MutexGuard guard(state.lock);
    ReapPopupsLocked(state, true);
    state.popups.clear();
}

Status OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents*, Map* policyResponse) {
    PluginState& state = State();
    const auto* config = dynamic_cast<const EndUserNotificationConfig*>(settings.Get());
    if (config == nullptr) {
        GLOG_STATUS(Status::InvalidConfiguration);
        if (policyResponse != nullptr) {
            Response::RecordAction(*policyResponse, PolicyAction::ConfigureUserNotification,
                                   "Failed to configure User Notification", Status::InvalidConfiguration);
        }
        MutexGuard guard(state.lock);
        state.configured = false;
        return Status::Success;
    }
    {
        MutexGuard guard(state.lock);
        state.config = *config;
        state.configured = true;
    }
    if (policyResponse != nullptr) {
        Response::RecordAction(*policyResponse, PolicyAction::ConfigureUserNotification,
                               "Successfully configured User Notification", Status::Success);
    }
    return Status::Success;
}

Status ComposeText(const EndUserNotificationConfig& config, const UserNotificationRequest& request,
                   PopupText* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::u16string action = request.action == kActionPrevented ? u"prevented" : u"detected";
    const PopupConfig* popup = nullptr;
    std::u16string title;
    if (request.alertType == kAlertTypeMalware) {
        title = u"Malware Alert";
        popup = &config.malwarePopup;
    } else if (request.alertType == kAlertTypeRansomware) {
        title = u"Ransomware Alert";
        popup = &config.ransomwarePopup;
    } else {
        GLOG(Logging::Error, "%d is not a valid alert type", static_cast<int>(request.alertType));
        return GLOG_FAIL(Status::InvalidType);
    }
    std::u16string message = popup->message.IsEmpty() ? std::u16string() : popup->message.GetWide(true);
    if (message.empty()) message = u"Corvane Security {action} {filename}";
    FillPlaceholders(&message, request.fileName.IsEmpty() ? std::u16string() : request.fileName.GetWide(true),
                     action);
    out->title = Unicode(title);
    out->message = Unicode(message);
    return Status::Success;
}

Status BuildArguments(const UserNotificationRequest& request, Unicode* executable,
                      std::vector<std::string>* arguments) {
    if (executable == nullptr || arguments == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    PluginState& state = State();
    EndUserNotificationConfig config;
    Unicode own;
    {
        MutexGuard guard(state.lock);
        config = state.config;
        own = state.ownExecutable;
    }
    if (request.alertType != kAlertTypeMalware) {
        GLOG(Logging::Info, "user notification disabled for type %d", static_cast<int>(request.alertType));
        return GLOG_FAIL(Status::FeatureDisabled);
    }
    if (!config.malwarePopup.enabled) {
        GLOG(Logging::Info, "Malware user notification disabled");
        return GLOG_FAIL(Status::FeatureDisabled);
    }
    *executable = request.executable.IsEmpty() ? own : request.executable;
    // The program's name is quoted as a whole on the launcher's command line, which has no
    // escape for a quote in it.
    if (executable->IsEmpty() || executable->GetUtf8(true).find('"') != std::string::npos) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    PopupText text;
    const Status status = ComposeText(config, request, &text);
    if (status != Status::Success) return status;
    *arguments = {"popup", DesktopNotification::CleanText(text.title.GetUtf8(true)),
                  DesktopNotification::CleanText(text.message.GetUtf8(true)),
                  config.imagePath.IsEmpty() ? std::string() : config.imagePath.GetUtf8(true)};
    return Status::Success;
}

Status SendNotification(const UserNotificationRequest& request, int32_t* outcome) {
    const std::string file = request.fileName.IsEmpty() ? std::string() : request.fileName.GetUtf8(true);
    GLOG(Logging::Debug, "Sending user notification for %s", file.c_str());
    SharedHandle<ProcessLauncher> launcher;
    Status status = Send(request, &launcher);
    if (status != Status::Success) GLOG_STATUS(status);
    if (outcome == nullptr) return status;
    if (status != Status::Success) {
        *outcome = OutcomeOfFailure(status);
        return status;
    }
    uint32_t exitCode = 0;
    status = WaitForPopup(launcher, &exitCode, GetOptions().popupWaitMs);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        *outcome = OutcomeOfFailure(status);
        return status;
    }
    *outcome = static_cast<int32_t>(exitCode);
    return Status::Success;
}

Status WaitForPopup(const SharedHandle<ProcessLauncher>& launcher, uint32_t* exitCode, uint32_t timeoutMs) {
    if (!launcher || exitCode == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    PluginState& state = State();
    uint32_t pid = 0;
    (void)launcher->GetProcessId(&pid);
    const int shownPid = static_cast<int>(pid);
    const uint32_t poll = GetOptions().pollMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const bool running = launcher->IsRunning();
        if (state.stop.load() && running) {
            GLOG(Logging::Info, "Shutdown detected, killing popup | PID %d", shownPid);
            (void)launcher->Terminate(kExitShutdown);
            break;
        }
        if (!running) {
            GLOG(Logging::Info, "popup is no longer running | PID %d", shownPid);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            GLOG(Logging::Info, "user notification wait time expired | PID %d", shownPid);
            (void)launcher->Terminate(kExitWaitExpired);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        (void)state.wake.Wait(static_cast<uint32_t>(std::min<int64_t>(poll, left)));
    }
    GLOG(Logging::Info, "obtaining popup exit code | PID %d", shownPid);
    const Status status = launcher->GetExitCode(exitCode);
    if (status != Status::Success) return status;
    GLOG(Logging::Debug, "user notification complete: PID %i | ExitCode %i", shownPid,
         static_cast<int>(*exitCode));
    return Status::Success;
}

size_t TrackedPopups() {
    PluginState& state = State();
    MutexGuard guard(state.lock);
    return state.popups.size();
}

}  // namespace gardelin::EndUserNotification
