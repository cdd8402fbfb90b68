// ServiceNotify: the service manager's readiness protocol (sd_notify), the Linux form of
// a service's status reports.
//
// A process started as a notify-type service finds the manager's datagram socket in the
// environment variable NOTIFY_SOCKET: a path, or an abstract socket written with a
// leading "@". Each report is one datagram of newline-separated "KEY=VALUE" fields:
// "READY=1" once started, "STOPPING=1" when it begins to stop, "STATUS=..." free text
// shown by the manager, and on the way out the final status. Without NOTIFY_SOCKET the
// process was not started as a service and every report is skipped (ENOENT).
//
// Errors are errno values; nothing is logged here. Threads: every call may be made from
// any thread (each report opens its own socket); the variable is read at every call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ErrorCode.h"

namespace gardelin::Platform::ServiceNotify {

// The socket named by NOTIFY_SOCKET, or "" when the process does not run as a service.
std::string SocketName();

// True when NOTIFY_SOCKET names a socket.
bool IsServiceRun();

// Sends one datagram of fields ("READY=1\nSTATUS=Running"). 0, ENOENT without
// NOTIFY_SOCKET, EINVAL for a name that is neither a path nor "@...", or the errno of
// the send.
Errno Notify(const std::string& fields);

Errno NotifyReady();
Errno NotifyStopping();
// "STATUS=<text>"; a line end in the text would start a new field and is replaced by a space.
Errno NotifyStatus(const std::string& text);
// The final report before the process exits: "STATUS=<text>" and "EXIT_STATUS=<code>", the
// run's status that a Windows service carries as its service-specific exit code.
Errno NotifyFinalStatus(int32_t exitStatus, const std::string& text);

}  // namespace gardelin::Platform::ServiceNotify
