// The registry callback's set-up and the watched registry paths the control device
// fills.
//
// What the callback does with a set-value comes with the registry monitor; here are its
// registration (which may fail: the driver then runs without it and the watched-registry
// control code answers STATUS_NOT_SUPPORTED), its removal (which may fail too: the state
// then stays alive), and the list of watched paths with the guard's release value.
//
// Threads: the list under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

struct WatchedRegistryPath {
    std::u16string path;
    bool wildcard = false;
};

class RegistryWatch {
public:
    explicit RegistryWatch(kernel::Kernel& kernel);
    ~RegistryWatch();

    // qvInitRegistryCallback: STATUS_UNSUCCESSFUL unless the callback version's major or
    // minor is 1; else the registration's status.
    int32_t qvInitRegistryCallback();
    // Unload step: unregister; on success (or when never registered) free the paths. A
    // failure keeps everything the callback could reach and is returned.
    int32_t Unregister();
    bool IsSetUp() const;

    int32_t AddWatchedPath(std::u16string path, bool wildcard);
    void ClearWatchedPaths();
    void ArmGuard(std::span<const uint8_t, 64> releaseValue);
    std::vector<WatchedRegistryPath> WatchedPaths() const;
    bool GuardArmed() const;

private:
    kernel::Kernel& kernel_;
    mutable std::mutex lock_;
    bool setUp_ = false;
    bool registered_ = false;
    std::vector<WatchedRegistryPath> paths_;
    std::array<uint8_t, 64> releaseValue_{};
    bool guardArmed_ = false;
};

}  // namespace gardelin::driver
