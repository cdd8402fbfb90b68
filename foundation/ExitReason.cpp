#include "foundation/ExitReason.h"

#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "platform/LastError.h"
#include "platform/Process.h"

namespace gardelin::Interface {

namespace {

constexpr char kLogSource[] = "Interface";

// Function-local statics: constructed on first use, so a reason set from another static
// initialiser still finds its lock. Never destroyed, so threads that outlive main's
// return can still read the reason.
RecursiveMutex& ReasonLock() {
    static RecursiveMutex* lock = new RecursiveMutex();
    return *lock;
}

int32_t g_exitReason = kExitReasonNone;

}  // namespace

void SetExitReason(int32_t reason) {
    MutexGuard guard(ReasonLock());
    g_exitReason = reason;
}

int32_t GetExitReason() {
    MutexGuard guard(ReasonLock());
    return g_exitReason;
}

Status TerminateSelf() {
    const int32_t reason = GetExitReason();
    GLOG(Logging::Warning, "Terminating self");
    // Returns only when the process could not be ended, which the next line reports.
    (void)Platform::TerminateCurrentProcess(reason == kExitReasonRestart ? kRestartExitCode : 0);
    GLOG(Logging::Error, "Failed to exit! reason=%d", static_cast<int>(Platform::GetLastError().Value()));
    return GLOG_FAIL(Status::UnexpectedFailure);
}

}  // namespace gardelin::Interface
