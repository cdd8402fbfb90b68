// EndUserNotification: the plugin "endUserNotification", which tells the user of a desktop
// session that malware scoring blocked or detected a file.
//
// The agent runs as root outside any desktop, so each notification is a child: the agent's
// own program with the command `popup` (PopupCommand.h), started as the user of the alerting
// process's login session, in a clean environment that points at that user's session bus,
// with the argument vector `popup`, title, message, image path. The child shows one desktop
// notification and exits with what the user did (DesktopNotification.h); the plugin adds 4
// (killed at its own deadline) and 5 (killed at shutdown).
//
// At most four popups run at once: a request beyond that is refused with -238 (TooManyPopups)
// before anything else about it is looked at, and nothing starts. The thread
// "MaintainProcessMap" forgets finished popups once a second; shutdown kills those still
// running with exit code
// 5. A popup never runs as root: a session whose user is root is refused with
//    -239 (PopupNotDisplayed); one
// whose user or account cannot be found gives -5 (ExternalFailure).
//
// Only malware requests (alert type 2) are shown; ransomware settings are kept but not used
// (-237 (FeatureDisabled)), as is a disabled malware popup.
//
// Threads: requests on the file-score threads, OnConfig on the policy thread, PluginInit and
// PluginShutdown on the core thread. One lock guards the configuration, the flags and the
// popup map; it is never held while a child is started or waited for.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigSection.h"
#include "config/SectionConfigs.h"
#include "foundation/ChildProcess.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin::EndUserNotification {

inline constexpr int32_t kAlertTypeRansomware = 0;
inline constexpr int32_t kAlertTypeMalware = 2;
inline constexpr int32_t kActionPrevented = 2;
inline constexpr size_t kMaxPopups = 4;
// Exit codes the plugin gives popups it kills.
inline constexpr uint32_t kExitWaitExpired = 4;
inline constexpr uint32_t kExitShutdown = 5;

struct UserNotificationRequest {
    // 2 malware, 0 ransomware; anything else is invalid.
    int32_t alertType = kAlertTypeMalware;
    // 2 the file was blocked ("prevented"); any other value it was detected.
    int32_t action = 0;
    // The alerting process and its login session.
    uint32_t processId = 0;
    uint32_t sessionId = 0;
    // The file's path as file scoring gives it.
    Unicode fileName;
    // The program to start for the popup; empty: the agent's own program.
    Unicode executable;
};

struct PopupText {
    Unicode title;
    Unicode message;
};

// Times the tests shorten; the defaults are the agent's.
struct Options {
    // How long a request that asks for the outcome waits before killing the popup.
    uint32_t popupWaitMs = 60000;
    // How often the reaper and the waits look at the popups.
    uint32_t pollMs = 1000;
};
void SetOptions(const Options& options);
Options GetOptions();

const char* PluginName();
// -2 (InvalidParameter) for null load arguments (the plugin is shut down). Starts
// "MaintainProcessMap" and registers the section's configuration callback.
Status PluginInit(const char* arguments);
void PluginShutdown();
// The section's configuration callback: takes a copy of the settings and records action 31.
Status OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* policyResponse);

// Title and message for the request: "Malware Alert" (type 2) or "Ransomware Alert" (type 0)
// with the popup's message, the default "Corvane Security {action} {filename}" when it is
// empty; the first "{filename}" and the first "{action}" of that message (case ignored)
// replaced by the file name and "prevented" or "detected". -9 (InvalidType) for another type.
Status ComposeText(const EndUserNotificationConfig& config, const UserNotificationRequest& request,
                   PopupText* out);

// The program and the arguments after it (`popup`, title, message, image path) of a request:
// -237 (FeatureDisabled) for a type other than malware or a disabled malware popup. Control
// characters are removed from title and message.
Status BuildArguments(const UserNotificationRequest& request, Unicode* executable,
                      std::vector<std::string>* arguments);

// Shows one popup. With outcome, waits for it and gives its exit code, or for a refusal 8
// (-239 (PopupNotDisplayed)), 6 (-238 (TooManyPopups)), 7 (-237 (FeatureDisabled)), 3
// (anything else). -4 (InvalidState) once the plugin has shut down.
Status SendNotification(const UserNotificationRequest& request, int32_t* outcome = nullptr);

// Waits up to timeoutMs for the popup to end (killing it with 4 then, or with 5 once the
// plugin stops) and gives its exit code. -2 (InvalidParameter) for an empty launcher.
Status WaitForPopup(const SharedHandle<ProcessLauncher>& launcher, uint32_t* exitCode, uint32_t timeoutMs);

// Popups started and not yet reaped.
size_t TrackedPopups();

}  // namespace gardelin::EndUserNotification
