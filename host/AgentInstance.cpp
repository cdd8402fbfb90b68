#include "host/AgentInstance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Logging.h"

namespace gardelin::AgentInstance {
namespace {

constexpr char kLogSource[] = "AgentInstance";

}  // namespace

Status Acquire(Platform::InstanceLock& lock, const std::string& path) {
    const std::string lockPath = path.empty() ? Platform::InstanceLock::DefaultPath() : path;
    std::string reason;
    const Platform::Errno err = lock.Acquire(lockPath, &reason);
    if (err == 0) return Status::Success;
    if (err == EWOULDBLOCK) {
        GLOG(Logging::Error, "Gardelin is already running on this root (%s is held by another agent)",
             lockPath.c_str());
        std::fprintf(stderr, "Error: Gardelin is already running on this root (%s is held by another agent)\n",
                     lockPath.c_str());
        std::fflush(stderr);
        return GLOG_FAIL_ERRNO(Status::AlreadyRunning, err);
    }
    if (reason.empty()) reason = std::strerror(err.Value());
    GLOG(Logging::Error, "Cannot take the agent's instance lock %s: %s", lockPath.c_str(), reason.c_str());
    std::fprintf(stderr, "Error: Cannot take the agent's instance lock %s: %s\n", lockPath.c_str(), reason.c_str());
    std::fflush(stderr);
    // A lock file or directory that someone else could control is a refusal, not a fault.
    const bool untrusted = err == ELOOP || err == EPERM || err == EINVAL || err == ENOTDIR || err == EACCES;
    return GLOG_FAIL_ERRNO(untrusted ? Status::Denied : Status::ExternalFailure, err);
}

}  // namespace gardelin::AgentInstance
