#include "outputs/PopupCommand.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "foundation/Logging.h"
#include "outputs/DesktopNotification.h"
#include "platform/ProcFs.h"
#include "platform/UserSession.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "PopupCommand";
constexpr size_t kMaxOtherPopups = 4;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The image path without the kernel's mark of a replaced file: an agent that was upgraded
// while it runs is still the agent.
std::string ImagePath(std::string path) {
    if (path.size() > kDeletedSuffix.size() &&
        std::string_view(path).substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
        path.resize(path.size() - kDeletedSuffix.size());
    }
    return path;
}

std::string FileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace EndUserNotification {

Status CountPopupsInSession(const std::string& program, uint32_t ownPid, uint32_t* count) {
    if (count == nullptr || program.empty()) return GLOG_FAIL(Status::InvalidParameter);
    Platform::SessionProvider& sessions = Platform::Sessions();
    uint32_t ownSession = 0;
    if (!sessions.ProcessSession(ownPid, &ownSession)) return GLOG_FAIL(Status::ExternalFailure);
    // The agent is a service: the popups it starts carry no login session of their own, so
    // for them the user they run as tells the sessions apart.
    Platform::ProcStatus ownStatus;
    if (ownSession == Platform::kNoSession && !Platform::ReadStatus(ownPid, &ownStatus))
        return GLOG_FAIL(Status::ExternalFailure);
    std::vector<uint32_t> pids;
    if (!Platform::ListProcessIds(&pids)) return GLOG_FAIL(Status::ExternalFailure);
    uint32_t found = 0;
    for (const uint32_t pid : pids) {
        if (pid == ownPid) continue;
        std::string image;
        // A process that ended or that may not be looked at is not counted.
        if (!Platform::ReadExePath(pid, &image) || ImagePath(image) != program) continue;
        uint32_t session = 0;
        if (!sessions.ProcessSession(pid, &session) || session != ownSession) continue;
        Platform::ProcStatus status;
        if (ownSession == Platform::kNoSession &&
            (!Platform::ReadStatus(pid, &status) || status.realUid != ownStatus.realUid))
            continue;
        ++found;
    }
    *count = found;
    return Status::Success;
}

Status CountPopupsInSession(uint32_t* count) {
    std::string self;
    if (!Platform::ReadExePath(static_cast<uint32_t>(::getpid()), &self))
        return GLOG_FAIL(Status::ExternalFailure);
    return CountPopupsInSession(ImagePath(self), static_cast<uint32_t>(::getpid()), count);
}

bool IsInvokedByAgent(uint32_t parent) {
    std::string image;
    if (Platform::ReadExePath(parent, &image)) return FileName(ImagePath(image)) == kAgentImageName;
    // Another user's image cannot be read. The kernel's short name keeps only 15 bytes, which
    // "corvane-gardelin-driver" shares: the program name the parent was started with is
    // compared whole instead.
    std::vector<std::string> commandLine;
    if (!Platform::ReadCommandLine(parent, &commandLine)) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    return !commandLine.empty() && FileName(commandLine.front()) == kAgentImageName;
}

bool IsInvokedByAgent() {
    return IsInvokedByAgent(static_cast<uint32_t>(::getppid()));
}

}  // namespace EndUserNotification

namespace PopupCommand {

Status Run(const Arguments& arguments, int* exitCode) {
    if (exitCode == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint32_t others = 0;
    Status status = EndUserNotification::CountPopupsInSession(&others);
    if (status != Status::Success) return status;
    if (others >= kMaxOtherPopups) {
        std::fputs("Not displaying popup, too many active popups\n", stdout);
        std::fflush(stdout);
        return GLOG_FAIL(Status::OutOfMemory);
    }
    if (!EndUserNotification::IsInvokedByAgent()) {
        std::fputs("Not displaying popup, was not invoked by gardelin\n", stdout);
        std::fflush(stdout);
        return GLOG_FAIL(Status::InvalidInput);
    }
    DesktopNotification::Request request;
    request.busAddress = arguments.busAddress;
    if (request.busAddress.empty()) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        request.busAddress = address != nullptr ? address : "";
    }
    request.title = arguments.title;
    request.message = arguments.message;
    request.imagePath = arguments.imagePath;
    request.waitMs = arguments.waitMs;
    int code = DesktopNotification::kExpired;
    // A notification that cannot be shown ends the popup at once: waiting could change
    // nothing, and the popup would hold one of the session's places meanwhile.
    if (DesktopNotification::Show(request, &code) != Status::Success) code = DesktopNotification::kExpired;
    GLOG(Logging::Info, "Exiting popup with code: %d", code);
    *exitCode = code;
    return Status::Success;
}

}  // namespace PopupCommand

}  // namespace gardelin
