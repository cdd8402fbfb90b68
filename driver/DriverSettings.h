// The driver-wide facts and switches every monitor reads.
//
// OsVersionFacts are set once at start (DriverEntry). DriverSettings are the reporting
// switches of the agent's connection: written by the port's connect, disconnect and
// command handlers and by the control device's close, read without a lock by every
// monitor (single aligned 32-bit stores and loads; a monitor may see a switch change in
// the middle of an operation). The verdict epoch is 64 bits and kept under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "driver/NotificationCredit.h"

namespace gardelin::driver {

// What the driver knows of the Windows version it was told (kernel::KernelOptions).
struct OsVersionFacts {
    bool nonPagedPoolNx = false;  // 6.2 and later
    bool windowsXp = false;       // major 5
    bool windowsVista = false;    // 6.0
    bool windows7 = false;        // 6.1: lookasides without the no-execute flag
    bool windows8 = false;        // 6.2 or 6.3
    bool windows10 = false;       // major 10
    bool known = false;           // every version but 10.x with x > 0 and majors above 10
};

inline constexpr uint32_t kDefaultMaxFileSize = 0x3200000;

struct DriverSettings {
    std::atomic<uint32_t> clientConnected{0};  // clientPort: messages go out only while set
    std::atomic<uint32_t> agentProcessId{0};
    std::atomic<uint32_t> processEvents{0};
    std::atomic<uint32_t> syncImageLoadCheck{0};
    std::atomic<uint32_t> fileWriteEvents{0};
    std::atomic<uint32_t> registryEvents{0};
    std::atomic<uint32_t> volumeEvents{0};
    std::atomic<uint32_t> imageLoadEvents{0};
    std::atomic<uint32_t> networkEvents{0};
    std::atomic<uint32_t> networkIsolation{0};
    std::atomic<uint32_t> fileOpenMode{0};  // 0 off, 1 report, 2 ask
    std::atomic<uint32_t> syncOfficeOpenCheck{0};
    std::atomic<uint32_t> maxFileSize{kDefaultMaxFileSize};
    std::atomic<uint32_t> mbrWriteCheck{0};  // 0 off, 1 ask and obey, other ask only
    std::atomic<uint32_t> reservedA{0};
    std::atomic<uint32_t> reservedB{0};
    std::atomic<uint32_t> reservedC{0};
    std::atomic<uint32_t> reservedModeA{0};
    std::atomic<uint32_t> reservedModeB{0};
    std::atomic<uint32_t> reservedModeC{0};
    std::atomic<uint32_t> reservedFlag{0};
    // The connected agent's room for notification records (NotificationCredit.h).
    NotificationCredit notifyCredit;

    // Called after a connection's switches were set (a connect, a refused connect's undoing, a
    // disconnect), so that a feed may follow them; one hook, set and cleared by its owner.
    // Running under the hook's lock, it must not set the hook itself.
    void SetSwitchesHook(std::function<void()> hook) {
        std::lock_guard guard(switchesHookLock_);
        switchesHook_ = std::move(hook);
    }
    void SwitchesChanged() {
        std::lock_guard guard(switchesHookLock_);
        if (switchesHook_) switchesHook_();
    }

    // Ends the event classes an agent's session switched on: what both the port's
    // disconnect and the control device's close turn off. Each of them ends more on its own.
    void ClearSessionSwitches() {
        for (auto* value : {&processEvents, &syncImageLoadCheck, &fileWriteEvents, &registryEvents, &volumeEvents,
                            &reservedA, &reservedB, &reservedC, &reservedModeA, &reservedModeB, &reservedModeC,
                            &syncOfficeOpenCheck}) {
            value->store(0);
        }
    }

    // Cached image verdicts older than this tick count are void.
    uint64_t VerdictEpoch() const {
        std::shared_lock lock(epochLock_);
        return verdictEpoch_;
    }
    void SetVerdictEpoch(uint64_t ticks) {
        std::unique_lock lock(epochLock_);
        verdictEpoch_ = ticks;
    }

private:
    std::mutex switchesHookLock_;
    std::function<void()> switchesHook_;
    mutable std::shared_mutex epochLock_;
    uint64_t verdictEpoch_ = 0;
};

}  // namespace gardelin::driver
