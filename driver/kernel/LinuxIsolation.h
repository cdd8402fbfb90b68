// Network isolation on the real machine: eBPF programs attached to one cgroup v2 (by
// default the root of the machine's cgroup v2 mount, so every process of the machine) that
// refuse every connection, send, packet and raw socket but loopback, DNS, DHCP, the agent's
// and the driver's own, and those to and from the addresses of the active exclusion list.
//
// The programs are attached from Start to Stop as links this process holds and never pins:
// a driver that exits or is killed takes them with it, and no host stays isolated.
// Between the two, Update mirrors the driver's state (the switch, the agent's process id,
// the exclusion list) into the programs' memory; the sockets the agent and the driver held
// before are found in /proc and marked as theirs then.
//
// The default cgroup is found when Start runs: the cgroup v2 hierarchy wherever this
// machine mounts it (/sys/fs/cgroup on a stock Debian 12, /sys/fs/cgroup/unified on a hybrid
// host; Platform::FindCgroup2Mount).
//
// A machine that cannot run the programs (no eBPF, no type information, a program refused,
// no such cgroup) gets one log line naming what is missing; Start answers the failure and
// nothing else changes.
//
// Threads: Start, Update and Stop belong to one owner (the driver's network lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gardelin::driver::kernel {

// The most exclusion entries the programs test.
inline constexpr size_t kMaxIsolationExclusions = 4096;

struct IsolationExclusion {
    uint32_t address = 0;  // host order, already ANDed with the mask
    uint32_t mask = 0;
};

struct IsolationState {
    bool isolate = false;
    uint32_t agentProcessId = 0;  // 0: no agent
    std::vector<IsolationExclusion> exclusions;
};

class LinuxIsolation {
public:
    // `cgroupPath` empty: the root of the machine's cgroup v2 mount.
    explicit LinuxIsolation(std::string cgroupPath = {});
    ~LinuxIsolation();  // Stop
    LinuxIsolation(const LinuxIsolation&) = delete;
    LinuxIsolation& operator=(const LinuxIsolation&) = delete;

    // Loads and attaches the programs with `state` in place: STATUS_SUCCESS, or (logged)
    // STATUS_NOT_SUPPORTED without eBPF, STATUS_OBJECT_NAME_NOT_FOUND without the cgroup,
    // STATUS_UNSUCCESSFUL when the kernel refuses a program.
    int32_t Start(const IsolationState& state);
    // The new state, when started.
    void Update(const IsolationState& state);
    // Detaches and unloads the programs.
    void Stop();
    bool Running() const;

    // The cgroup named at construction (empty: the default).
    const std::string& CgroupPath() const { return cgroupPath_; }

private:
    struct Programs;
    void MarkOwnSockets(uint32_t processId);

    std::string cgroupPath_;
    std::string attachedTo_;  // the cgroup of the running programs
    std::unique_ptr<Programs> programs_;
    std::vector<uint32_t> marked_;  // processes whose earlier sockets were marked
};

}  // namespace gardelin::driver::kernel
