// AgentInstance: one agent per root.
//
// `run` takes the instance lock (platform/InstanceLock.h) before it starts anything and
// keeps it until the process ends. A second agent on the same root finds it held and
// leaves at once with -35 (AlreadyRunning, exit code 35) and an "already running" line, before
// it has touched the command pipe's socket, the log files or anything else the running agent
// owns. A lock file that cannot be trusted (a link, not a regular file, another user's, or in
// a directory that platform/DirectoryCheck.h refuses) is refused with -29 (Denied), the line
// naming the reason; any other failure to take it gives -5 (ExternalFailure). Every refusal is
// logged (error) and also written to standard error, since no log destination may be in force
// yet.
//
// Threads: Acquire is called once, on the main thread, before any other thread starts.
#pragma once

#include <string>

#include "foundation/Status.h"
#include "platform/InstanceLock.h"

namespace gardelin::AgentInstance {

// Takes the lock at the path (empty: Platform::InstanceLock::DefaultPath()) into `lock`.
Status Acquire(Platform::InstanceLock& lock, const std::string& path = {});

}  // namespace gardelin::AgentInstance
