// The network state the port and the control paths need: the two switches that start and
// stop network filtering, and the staging and active exclusion lists.
//
// The callouts themselves (classify, flow contexts, records) come with the network monitor;
// here filtering is a running mark whose start can fail (kernel Call::StartNetworkFiltering).
//
// Threads: the switches and start/stop are serialised by the network lock; list
// operations by the list lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

struct ExclusionEntry {
    uint32_t address = 0;
    uint32_t mask = 0;
};

class NetworkState {
public:
    NetworkState(kernel::Kernel& kernel, DriverSettings& settings);
    ~NetworkState();

    // Start step: the two (empty) exclusion lists; STATUS_UNSUCCESSFUL when they cannot be
    // allocated (kernel Call::AllocateNetworkState).
    int32_t qvInitNetworkState();
    // Unload step: under the network lock clear both switches and stop filtering; free
    // both lists.
    void Teardown();
    bool IsReady() const;

    // Under the network lock: store both switches, start filtering when either is nonzero
    // and it is not running, stop it when both are zero and it runs. The start's status.
    int32_t ApplySwitches(uint32_t networkEvents, uint32_t networkIsolation);
    // One switch, the other kept (commands 43 to 46).
    int32_t SetNetworkEvents(uint32_t value);
    int32_t SetNetworkIsolation(uint32_t value);
    bool FilteringRunning() const;

    // Commands 56, 57, 58. Add copies what it is given: an entry of fewer than 8 bytes is
    // STATUS_INVALID_PARAMETER (the address and mask must both be there).
    int32_t ExclusionListBegin();
    int32_t ExclusionListCommit();
    int32_t ExclusionListAdd(std::span<const uint8_t> entry);
    std::vector<ExclusionEntry> ActiveExclusions() const;

private:
    int32_t ApplyLocked(uint32_t networkEvents, uint32_t networkIsolation);

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    mutable std::mutex networkLock_;
    mutable std::mutex listLock_;
    bool ready_ = false;
    bool running_ = false;
    bool staging_ = false;
    std::vector<ExclusionEntry> stagingList_;
    std::vector<ExclusionEntry> activeList_;
};

}  // namespace gardelin::driver
