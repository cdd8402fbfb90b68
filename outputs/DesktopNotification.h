// DesktopNotification: one notification on the user's desktop through the notification
// service of the session bus (org.freedesktop.Notifications, libdbus), and what the user
// did with it as the popup's exit code.
//
// The notification carries the application name "Corvane Security", the title as summary,
// the message as body, the image path (when given) as the "image-path" hint and one action,
// the default one (a click on the notification). Outcomes, as exit codes:
//   the default action (a click)                              0
//   another action                                            1
//   closed: dismissed by the user (2) or by a call (3)        0
//   closed: expired (1)                                       4
//   closed for any other reason                               3
//   nothing within the wait                                   4
// A notification that cannot be shown (no session bus, no notification service, text the
// bus refuses) is -239 "Popup was not displayed".
//
// Threads: Show makes its own private connection; calls on different threads are
// independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Status.h"

namespace gardelin::DesktopNotification {

inline constexpr char kApplicationName[] = "Corvane Security";
inline constexpr uint32_t kDefaultWaitMs = 60000;

// Exit codes of a popup.
inline constexpr int kClicked = 0;
inline constexpr int kActionChosen = 1;
inline constexpr int kClosedOtherwise = 3;
inline constexpr int kExpired = 4;

struct Request {
    // The bus address ("unix:path=/run/user/1000/bus"); empty: none, nothing is shown.
    std::string busAddress;
    std::string title;
    std::string message;
    std::string imagePath;
    uint32_t waitMs = kDefaultWaitMs;
};

// Shows the notification and waits for its outcome. 0 with the exit code in *exitCode;
// -2 (InvalidParameter) null exitCode; -239 (PopupNotDisplayed) when it could not be shown
// (the reason is logged).
Status Show(const Request& request, int* exitCode);

// The text as it may be shown: valid UTF-8 (each malformed sequence becomes U+FFFD) without
// control characters (C0, DEL, C1), at most maxBytes long (cut at a character boundary).
std::string CleanText(std::string_view text, size_t maxBytes = 4096);

}  // namespace gardelin::DesktopNotification
