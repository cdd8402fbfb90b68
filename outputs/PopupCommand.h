// PopupCommand: the child side of the end-user notification, the program's command
// `popup <title> <message> <image path>`, run by the agent as the user of a desktop session
// (EndUserNotification.h).
//
// It refuses to show anything when four or more other popups of this program run in its
// login session ("Not displaying popup, too many active popups", -6 (OutOfMemory)) or when its
// parent is not the agent ("Not displaying popup, was not invoked by gardelin",
// -3 (InvalidInput)); the refusals are printed on standard output and the program exits with
// the negated status. Otherwise it shows one desktop notification on the session bus that
// DBUS_SESSION_BUS_ADDRESS names and exits with what the user did (DesktopNotification.h): 0,
// 1, 3, or 4 after the wait or when the notification could not be shown.
//
// The parent check is a convenience only: anyone may start `popup` with any parent, and
// nothing relies on it for security.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::EndUserNotification {

// The agent program's file name, the parent a popup expects.
inline constexpr char kAgentImageName[] = "corvane-gardelin";

// The processes other than this one running this program (/proc/<pid>/exe) in this
// process's login session; outside any login (a popup the agent started) in no login
// session and as this process's user. A failure to read the own program, session or user
// is returned (-5 (ExternalFailure)).
Status CountPopupsInSession(uint32_t* count);
// The same for another program and process (tests).
Status CountPopupsInSession(const std::string& program, uint32_t ownPid, uint32_t* count);

// Whether the parent process runs the agent program (its image's file name is
// "corvane-gardelin"). When the parent's image cannot be read (another user's process), the
// file name of the program it was started with (its first argument) is compared.
bool IsInvokedByAgent();
// The same for another parent (tests).
bool IsInvokedByAgent(uint32_t parent);

}  // namespace gardelin::EndUserNotification

namespace gardelin::PopupCommand {

struct Arguments {
    std::string title;
    std::string message;
    std::string imagePath;
    // The bus of the user's session; empty: DBUS_SESSION_BUS_ADDRESS.
    std::string busAddress;
    uint32_t waitMs = 60000;
};

// Runs the command. 0 with the popup's exit code in *exitCode once a notification was
// tried; a refusal or failure is returned (the program exits with its negation).
Status Run(const Arguments& arguments, int* exitCode);

}  // namespace gardelin::PopupCommand
