#include "host/ServiceMain.h"

#include <strings.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "host/Entrypoint.h"
#include "host/RunFunction.h"
#include "platform/ServiceNotify.h"

namespace gardelin::ServiceFunctions {
namespace {

constexpr char kLogSource[] = "ServiceFunctions";

struct State {
    std::recursive_mutex lock;
    uint32_t currentState = 0;
    uint32_t win32ExitCode = 0;
    int32_t serviceSpecificExitCode = 0;
    uint32_t waitHint = 0;
    uint32_t checkPoint = 0;
    bool registered = false;
    bool restarted = false;
};

State& GetState() {
    static State state;
    return state;
}

uint32_t g_nextCheckPoint = 1;

// The service manager's view of the state; a report that cannot be sent changes nothing
// in the agent.
void Report(const State& state) {
    switch (state.currentState) {
        case kServiceStartPending: (void)Platform::ServiceNotify::NotifyStatus("Starting"); break;
        case kServiceRunning: (void)Platform::ServiceNotify::Notify("READY=1\nSTATUS=Running"); break;
        case kServiceStopPending: (void)Platform::ServiceNotify::NotifyStopping(); break;
        case kServiceStopped:
            (void)Platform::ServiceNotify::NotifyFinalStatus(state.serviceSpecificExitCode, "Stopped");
            break;
        default: break;
    }
}

}  // namespace

bool IsServiceRun() {
    return Platform::ServiceNotify::IsServiceRun();
}

void SetStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
    State& record = GetState();
    {
        std::lock_guard<std::recursive_mutex> guard(record.lock);
        record.currentState = state;
        record.win32ExitCode = win32ExitCode;
        record.waitHint = waitHint;
        if (state == kServiceRunning || state == kServiceStopped)
            record.checkPoint = 0;
        else
            record.checkPoint = g_nextCheckPoint++;
        Report(record);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint32_t CurrentState() {
    State& record = GetState();
    std::lock_guard<std::recursive_mutex> guard(record.lock);
    return record.currentState;
}

int32_t ServiceSpecificExitCode() {
    State& record = GetState();
    std::lock_guard<std::recursive_mutex> guard(record.lock);
    return record.serviceSpecificExitCode;
}

bool Restarted() {
    State& record = GetState();
    std::lock_guard<std::recursive_mutex> guard(record.lock);
    return record.restarted;
}

void ControlHandler(int /*signal*/) {
    Entrypoint::RequestStop();
    State& record = GetState();
    std::lock_guard<std::recursive_mutex> guard(record.lock);
    if (record.registered) SetStatus(kServiceStopPending, 0, 0);
}

Status ServiceMain(int argc, const char* const* argv) {
    const char* argument = (argc == 2 && argv != nullptr) ? argv[1] : nullptr;
    Logging::EnsureInitialized();
    Unicode configPath;
    Internal::FindConfigPath(&configPath);
    GLOG(Logging::Info, "Gardelin service starting up.");

    State& record = GetState();
    {
        std::lock_guard<std::recursive_mutex> guard(record.lock);
        if (argument != nullptr && ::strcasecmp(argument, "restarted") == 0) record.restarted = true;
        // The control handler is the signal thread's; the manager hears of us through the
        // notify socket, so "registered" means that socket is there.
        record.registered = IsServiceRun();
        if (record.registered) {
            GLOG(Logging::Info, "Service Handler registered, starting up.");
            record.serviceSpecificExitCode = 0;
            SetStatus(kServiceStartPending, 0, 0);
            SetStatus(kServiceRunning, 0, 0);
        }
    }

    const Status result = Entry::Run(configPath);
    if (result != Status::Success) GLOG(Logging::Trace, "Run ended with %s", Status::ToString(result));

    std::lock_guard<std::recursive_mutex> guard(record.lock);
    if (record.registered) {
        GLOG(Logging::Info, "Previously registered a service handler, stopping service.");
        if (record.currentState != kServiceStopPending) SetStatus(kServiceStopPending, 0, 0);
        record.serviceSpecificExitCode = static_cast<int32_t>(result);
        GLOG(Logging::Info, "Stopping service so it is not restarted");
        SetStatus(kServiceStopped, 0, 0);
    }
    return result;
}

Status DisablePplHandler(const std::string& /*payload*/, std::string& reply) {
    reply.clear();
    // Linux has no launch-protected services, and the installation resources' protection
    // comes with the service registration.
    const Status status = Status::NotSupported;
    GLOG(Logging::Info, "Attempt to disable PPL and unprotect resources: %s", Status::ToString(status));
    return status;
}

}  // namespace gardelin::ServiceFunctions
