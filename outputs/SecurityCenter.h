// OSIntegration: the plugin "osintegration", which registers the agent with Security Center
// as the machine's antivirus product while the policy asks for it
// (`antivirus_registration.enabled` of section "osintegration"), reports the outcome as
// policy action 34 "configure_antivirus_registration", refreshes the registration's status
// when an administrator asks through the command line's verbs (service-pipe command 2), and
// removes the registration when the policy withdraws it or the agent is uninstalled.
//
// On this system Security Center is the agent's own record in the emulated registry
// (platform/SecurityCenter.h); OSIntegrationWindows is the link to it that one run of the
// monitor thread owns.
//
// The monitor thread "WscMonitorThread" makes sure the service "wscsvc" runs (starting it
// only within the first 10 minutes after boot), registers when the status update shows no
// registration, then waits for stop requests and pipe requests. Every pipe request,
// whatever its bits, refreshes the status. When the thread ends in failure it stores the
// status and has the policy applied again, so that the next configuration pass reports the
// failure once.
//
// Sound behaviour where the plain design would fail:
// - a pipe payload shorter than 4 bytes carries no action set: nothing changes and the
//   request is answered -3 (InvalidInput);
// - a pipe request is answered with the outcome of the status refresh it caused (waiting at
//   most Options::pipeReplyWaitMs), -4 (InvalidState) when no monitor is serving, never a
//   success for a request that was not carried out;
// - the policy is re-applied by a worker of its own ("WscPolicyReapplyThread"), never by the
//   monitor thread, which a running apply may be joining;
// - a monitor started after the plugin shut down leaves at once, without touching Security
//   Center.
//
// Threads: OnConfig on the applying thread; OnPipeRequest on the service pipe's dispatch
// threads; PluginInit and PluginShutdown on the core thread. The condition's lock guards the
// stop mode and the request bookkeeping, the state lock the requested actions and the last
// failure, the link's lock every call into Security Center.
#pragma once

#include <cstdint>
#include <string>

#include "config/Artifacts.h"
#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

struct PluginContext;

namespace OSIntegration {

// The requested actions of a pipe request (the verbs' bits).
inline constexpr uint32_t kActionEnable = 1;
inline constexpr uint32_t kActionDisable = 2;
inline constexpr uint32_t kActionUpdate = 4;
inline constexpr uint32_t kActionRenew = 8;
inline constexpr uint32_t kActionLaunch = 16;

// Why the monitor stops.
inline constexpr int32_t kStopModeRunning = 0;
inline constexpr int32_t kStopModeConfiguration = 1;
inline constexpr int32_t kStopModeShutdown = 2;
inline constexpr int32_t kStopModeFailure = 3;

// Security Center is not started by the agent once the machine has been up this long.
inline constexpr uint64_t kServiceStartUptimeLimitSeconds = 601;

inline constexpr char kDisplayName[] = "Corvane Security";
inline constexpr char16_t kFeatureKey[] = u"SOFTWARE\\Microsoft\\Security Center\\Feature";
inline constexpr char16_t kDisableAvCheckValue[] = u"DisableAvCheck";

struct Options {
    // How long a pipe request waits for the status refresh it asked for.
    uint32_t pipeReplyWaitMs = 4000;
};
void SetOptions(const Options& options);

const char* PluginName();
// Registers OnConfig for the section "osintegration" and starts the re-apply worker.
// -2 (InvalidParameter) for null load arguments; a registration failure runs the shutdown and
// is returned.
Status PluginInit(PluginContext* context, const char* arguments);
// Stops the re-apply worker and the monitor (mode 2).
void PluginShutdown();

// The section's configuration callback; records action 34 and always returns 0.
Status OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* policyResponse);

// -35 (AlreadyRunning) while the monitor runs; a finished monitor is joined first. Keeps stop
// mode 2.
Status StartMonitor();
// Sets the stop mode, wakes the monitor and joins it (not when called on the monitor itself).
void StopMonitor(int32_t mode);
bool IsMonitorRunning();
// True while the monitor is registered and waiting for requests.
bool IsServing();

// Service-pipe command 2: the first 4 bytes of the payload (little-endian) are the requested
// actions. -3 (InvalidInput) for a shorter payload (nothing changes); -4 (InvalidState) when
// no monitor serves; -17 (Timeout) when the refresh did not end in time; otherwise the
// refresh's own status.
Status OnPipeRequest(const std::string& payload, std::string& reply);

// Tests: forgets the last failure, the requested actions and the plugin's stop.
void ResetForTesting();
// The last failure the monitor stored (0 when none), without clearing it.
int32_t LastFailureForTesting();

}  // namespace OSIntegration

// The link to Security Center owned by one run of the monitor thread.
class OSIntegrationWindows {
public:
    OSIntegrationWindows() = default;
    ~OSIntegrationWindows();
    OSIntegrationWindows(const OSIntegrationWindows&) = delete;
    OSIntegrationWindows& operator=(const OSIntegrationWindows&) = delete;

    // 0 when "wscsvc" runs or could be started within the first 10 minutes after boot;
    // -203 (SecurityCenterNotRunning) otherwise; -5 (ExternalFailure) when its state cannot be
    // read.
    static Status EnsureSecurityCenterRunning();
    Status Connect();
    // 0 when registered (also when it already was); -5 (ExternalFailure) when Security Center
    // refuses.
    Status Register();
    // 0 when not registered afterwards; -5 (ExternalFailure) when Security Center refuses.
    Status Unregister();
    // State 0 and up to date; -5 (ExternalFailure) when Security Center refuses (no
    // registration included).
    Status UpdateStatus(int32_t productState = 0);
    bool IsRegistered();
    void Release();

private:
    ReadWriteMutex lock_;
    bool ready_ = false;
};

}  // namespace gardelin
