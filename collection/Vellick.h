// The `kernel` plugin (its entry points are the host's, host/CollectionPlugins.h): the
// agent's connection to its driver. Opens the control device, passes the handshake, starts
// and stops the completion-port link, applies the "kernel" configuration section (each
// event class on or off, every step recorded in the policy response), protects the local
// management agent's process, and offers the small driver requests others use.
//
// One process-wide state, guarded by one recursive lock (the configuration callback calls,
// holding it, functions that take it again). The lock is released while the port link shuts
// down, so a port thread that is itself waiting for a driver request never deadlocks the
// stop.
//
// On this platform there is no launch-protected service and no signer facility yet: the
// service is never launch-protected and the agent's own signer stays empty, so the
// management agent's process is never protected here (the code path is kept for when both
// exist).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "collection/FilterLibrary.h"
#include "config/Artifacts.h"
#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/Processes.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

namespace Vellick {
// Init also holds the driver's questions until the agent can judge them, and installs the
// policy apply's end-of-sections routine that releases them (SyncKernelMessageManager.h);
// Shutdown removes that routine and releases them.
Status Init();
void Shutdown();
// The configuration callback of section "kernel": always 0; every step is recorded in the
// policy response.
Status ApplyConfig(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* policyResponse);
// The management agent's process id changed (0xFFFFFFFF unknown).
void OnAgentProcessChanged(uint32_t processId);
// The signer of a process's image when its signature is trusted: -219 (SignatureUnverified)
// otherwise. Exactly one of a nonzero pid and `process` is given (-2 (InvalidParameter)
// otherwise).
Status GetSignerName(uint32_t processId, const ProcessHandle* process, std::u16string* signer);
Status ProtectProcess(uint32_t processId, uint32_t mode, const std::u16string* signer);
Status SetProcessProtection(uint32_t processId, bool add);
Status SetProtectionSwitch(bool on);
// While the applied section asks for the driver link and it is down (the driver was not
// there, its one control handle was held by another process, or the link was lost), the
// plugin applies that section again every kReconnectIntervalMs on its own thread
// ("kernelReconnectThread"), not only at the next policy apply.
inline constexpr uint32_t kReconnectIntervalMs = 10000;
// Tests shorten the schedule; 0 restores it.
void SetReconnectIntervalForTesting(uint32_t milliseconds);
// State for tests.
bool IsConnected();
bool IsAuthenticated();
}  // namespace Vellick

namespace DeviceControl {
// Opens the device at `path` into `*handle`: -3 (InvalidInput) for a null argument or a handle
// already open, -5 (ExternalFailure) when the open fails (its Win32 code kept as the thread's
// system status).
Status Open(std::unique_ptr<FilterLibrary::Device>* handle, const std::string* path);
// Opens the plugin's device: -21 (AlreadyExists) when it is already open.
Status OpenControlDevice();
Status Ioctl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, uint32_t* bytesReturned);
}  // namespace DeviceControl

namespace DriverAuthentication {
// The handshake on the open device, through raw requests (never through
// DeviceControl::Ioctl, which would run it again). The caller holds the plugin's lock and
// stores the result.
bool Authenticate();
}  // namespace DriverAuthentication

namespace API {
Status EnableMbrChangeReporting();
Status DisableMbrChangeReporting();
Status ClearProcessProtection();
void CloseDriverHandles();
}  // namespace API

}  // namespace gardelin
