// The control device: one open handle at a time, a two-step handshake in which the agent
// proves it knows the handshake secret, and then the two working control codes (the
// process-protection table and the watched registry paths).
//
// An open handle that has not completed the handshake within the kernel's handshake deadline
// (KernelOptions::handshakeDeadlineMs, 5 s) is closed by the driver, as if its opener had
// closed it, so a stalled or hostile opener cannot hold the one handle.
//
// The secret is never sent and never logged. Random values come from the kernel's random
// source and are single-use: cleared after COMPLETE (either way) and when the handle
// closes. Proofs are compared in constant time. The handle's owner (its process id) is
// what the port admits: only the process that holds an authenticated handle may connect.
//
// Threads: the dispatch routines run on the device's thread, one request at a time;
// IsAdmitted may be asked from the port's threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "driver/DriverSettings.h"
#include "driver/HandleProtection.h"
#include "driver/ProcessTable.h"
#include "driver/RegistryWatch.h"
#include "driver/kernel/DeviceObject.h"
#include "driver/kernel/Kernel.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/HandshakeSecret.h"

namespace gardelin::driver {

// The device's own names (kept for unload; at most 254 characters each).
inline constexpr char16_t kControlDeviceKernelName[] = u"\\Device\\NetBT_Tcpip_{62802523-E2DC-4AE2-A8AA-46FA9351EC5D}";
inline constexpr char16_t kControlDeviceLinkName[] = u"\\DosDevices\\Global\\{62802523-E2DC-4AE2-A8AA-46FA9351EC5D}";

class ControlDevice {
public:
    ControlDevice(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                  HandleProtection& protection, RegistryWatch& registry, const HandshakeSecret& secret);
    ~ControlDevice();

    // Creates the device and its link (the socket at `socketPath`). STATUS_INVALID_PARAMETER
    // for a name longer than 254 characters, STATUS_INVALID_STATE_TRANSITION the second
    // time, else the kernel's status.
    int32_t qvCreateControlDevice(std::u16string_view deviceName, std::u16string_view linkName,
                                  const std::string& socketPath);
    void qvDeleteControlDevice();
    bool Exists() const;

    // The dispatch routines (the device object calls them; tests may too).
    int32_t qvDispatchCreate(uint32_t processId);
    void qvDispatchClose();
    int32_t qvDispatchDeviceControl(uint32_t code, std::span<uint8_t> systemBuffer, uint32_t inputLength,
                                    uint32_t outputCapacity, uint32_t* information);

    // The port's admission: the process holds the open, authenticated handle.
    bool IsAdmitted(uint32_t processId) const;
    bool IsOpen() const { return deviceOpen_.load(); }
    bool IsAuthenticated() const { return authenticated_.load(); }
    bool HandshakeStarted() const { return handshakeStarted_.load(); }
    // The protection-change flag (operations 4 and 5); nothing depends on it.
    uint32_t ProtectionChangeFlag() const { return protectionChange_.load(); }

private:
    int32_t AuthenticateStart(std::span<uint8_t> buffer, uint32_t inputLength, uint32_t outputCapacity,
                              uint32_t* information);
    int32_t AuthenticateComplete(std::span<uint8_t> buffer, uint32_t inputLength);
    int32_t ProtectProcesses(std::span<const uint8_t> input);
    int32_t WatchRegistry(std::span<const uint8_t> input);
    int32_t Proof(uint32_t step, std::span<uint8_t, 32> out);
    void ClearHandshakeValues();

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    HandleProtection& protection_;
    RegistryWatch& registry_;
    HandshakeSecret secret_;
    kernel::DeviceObject device_;
    std::u16string deviceName_;
    std::u16string linkName_;
    bool created_ = false;

    mutable std::mutex lock_;
    std::atomic<bool> deviceOpen_{false};
    std::atomic<bool> handshakeStarted_{false};
    std::atomic<bool> authenticated_{false};
    std::atomic<uint32_t> openerProcessId_{0};
    std::atomic<uint32_t> protectionChange_{0};
    std::array<uint8_t, kHandshakeValueSize> agentRandom_{};
    std::array<uint8_t, kHandshakeValueSize> driverRandom_{};
};

}  // namespace gardelin::driver
