// The registry monitor: one registry callback that reports value writes and, once the
// agent has armed it, guards a list of watched key paths.
//
// Reports: every successful value write (AsyncMsgRegistry, data cut at 2,048 bytes) while
// `registryEvents` is on, except for processes the agent trusts for the registry
// (kProcessNoRegistryReporting). Guard: deleting, renaming, loading over, restoring,
// replacing, re-securing, or writing or deleting values under a watched key is refused
// with STATUS_ACCESS_DENIED for every process without that trust bit. A value write of the
// agent's 64-byte release value as REG_BINARY "ServiceParameters" under a watched key
// empties the list (the write itself is still refused). While no agent is connected, and
// for the agent's own and kernel-mode operations, the callback does nothing.
//
// Watched paths: a plain path matches a key name equal to it ignoring case; a wildcard
// path ('*' any run of characters, '?' one) is upper-cased when added and matched against
// the upper-cased key name, so entries given in any case match.
//
// Set-up may fail (callback version, or all three altitudes taken): the driver then runs
// without it and the watched-registry control code answers STATUS_NOT_SUPPORTED. Removal
// may fail too: the state the callback reads then stays alive.
//
// Threads: the callback runs on the threads of registry operations, many at once; it
// reads the list under its lock held shared. Set-up and removal come from the driver's
// main thread, list changes from the control device's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/RegistryCallbacks.h"

namespace gardelin::driver {

struct WatchedRegistryPath {
    std::u16string path;  // wildcard expressions upper-cased
    bool wildcard = false;
};

// The value name and size under which the agent's release value disarms the list.
inline constexpr std::u16string_view kReleaseValueName = u"ServiceParameters";
inline constexpr size_t kReleaseValueBytes = 64;
// The callback's dispatch table covers the notify classes below this.
inline constexpr uint32_t kRegistryDispatchClasses = 49;

// The platform's name-expression match with case ignored: `expression` upper-case, '*'
// any run of characters, '?' exactly one; `name` is compared upper-cased.
bool RegistryNameMatches(std::u16string_view expression, std::u16string_view name);
// The registry's case folding of one character (ASCII and Latin-1 letters).
char16_t RegistryUpcase(char16_t c);

class RegistryWatch {
public:
    RegistryWatch(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes, Messaging& messaging);
    ~RegistryWatch();
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    // qvInitRegistryCallback: STATUS_UNSUCCESSFUL unless the callback version's major or
    // minor is 1; else the registration's status. On failure nothing is set up.
    int32_t qvInitRegistryCallback();
    // Unload step (qvUnregisterRegistryCallback): unregister; on success (or when never
    // registered) free the paths. A failure keeps everything the callback could reach and
    // is returned.
    int32_t Unregister();
    bool IsSetUp() const;
    // Whether the extended key-name routines would be used (Windows 8 to 10).
    bool UsesExtendedKeyNames() const { return extendedKeyNames_.load(); }

    // qvAddWatchedRegistryPath: STATUS_INVALID_PARAMETER for an empty path,
    // STATUS_NOT_SUPPORTED without set-up, STATUS_INSUFFICIENT_RESOURCES without memory.
    int32_t AddWatchedPath(std::u16string path, bool wildcard);
    // qvClearWatchedRegistryPaths.
    void ClearWatchedPaths();
    // qvIsWatchedRegistryPath: the key name matches an entry.
    bool IsWatchedPath(std::u16string_view keyName) const;
    // Stores the release value and arms the guard.
    void ArmGuard(std::span<const uint8_t, 64> releaseValue);
    std::vector<WatchedRegistryPath> WatchedPaths() const;
    bool GuardArmed() const;

    // qvRegistryCallback: the kernel calls it for every registry operation.
    int32_t qvRegistryCallback(uint32_t notifyClass, const kernel::RegistryOperation* argument);

    // The kernel's registry callback, where the simulation raises operations.
    kernel::RegistryCallbacks& Callbacks() { return callbacks_; }

private:
    // qvRegisterRegistryCallback, with the state lock held: fills the dispatch table and
    // registers at "360000", moving to "360100" and "360200" while the altitude is taken.
    int32_t qvRegisterRegistryCallback();
    using Handler = int32_t (RegistryWatch::*)(uint32_t notifyClass, const kernel::RegistryOperation* argument);
    int32_t qvRegistryPreOperation(uint32_t notifyClass, const kernel::RegistryOperation* argument);
    int32_t qvRegistryPostSetValue(uint32_t notifyClass, const kernel::RegistryOperation* argument);
    // The release condition of a refused set-value: empties the list when it holds.
    void TestReleaseCondition(const kernel::RegistryOperation& setValue);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
    // Set-up and removal against each other; never taken by the callback.
    mutable std::mutex stateLock_;
    std::atomic<bool> setUp_{false};
    bool registered_ = false;
    std::atomic<bool> extendedKeyNames_{false};
    std::array<Handler, kRegistryDispatchClasses> dispatch_{};
    // The push lock of the watched paths, the release value and the guard.
    mutable std::shared_mutex pathsLock_;
    std::vector<WatchedRegistryPath> paths_;
    std::array<uint8_t, kReleaseValueBytes> releaseValue_{};
    bool guardArmed_ = false;
    kernel::RegistryCallbacks callbacks_;
};

}  // namespace gardelin::driver
