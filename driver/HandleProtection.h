// Handle protection: once the agent has passed the handshake, no other process gets a
// strong handle to a process the agent marked protected, or to one of its threads.
//
// The object callbacks are registered by the first successful handshake and kept until
// unload. Their pre-operation callback cuts the desired access of user-mode handle
// creations and duplications to 0x101000 (process) or 0x100A00 (thread) when the target
// carries the protected mark and protection is active. With "ProcessHardeningTraceMode"
// bit 0 set, every cut prints one line to the debugger.
//
// Threads: the callback runs on any thread; registration and unregistration each under
// their own mutex (unload never overlaps a control request).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "driver/DriverSettings.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

inline constexpr uint32_t kProtectedProcessAccess = 0x101000;
inline constexpr uint32_t kProtectedThreadAccess = 0x100A00;

class HandleProtection {
public:
    HandleProtection(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes);
    ~HandleProtection();

    // Start step: never fails.
    void qvInitObjectCallbacks();
    // Called by a good COMPLETE: registers at "1000", then "10100", then "10200" on
    // altitude collisions. Success without registering again when already registered.
    int32_t qvRegisterCallbacks();
    // At unload and when start unwinds.
    void qvUnregisterCallbacks();
    // Re-reads "ProcessHardeningTraceMode" (before each protect request).
    void ReadTraceMode();
    uint32_t TraceMode() const { return traceMode_.load(); }

    // handleProtectionActive of the control device.
    bool IsActive() const { return active_.load(); }
    void SetActive(bool active) { active_.store(active); }
    bool IsRegistered() const;

    void qvHandlePreOperation(kernel::HandleRequest* request);

private:
    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    std::mutex registerLock_;
    std::mutex unregisterLock_;
    std::atomic<bool> prepared_{false};
    std::atomic<bool> traceRead_{false};
    std::atomic<bool> registered_{false};
    std::atomic<bool> active_{false};
    std::atomic<uint32_t> traceMode_{0};
    uint64_t registration_ = 0;
};

}  // namespace gardelin::driver
