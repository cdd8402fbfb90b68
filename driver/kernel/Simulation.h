// The simulation: plays the machine to the driver. Tests (and the program's test-only
// injection socket) start and end processes and open handles here; each call runs the
// driver's callbacks on the calling thread and returns what the driver decided.
//
// The simulation keeps the list of running processes that the kernel's process queries
// answer from (the snapshot at start, lookups by id) unless the kernel was given a list of
// its own. A creation the driver refuses never enters the list.
//
// Threads: safe from any thread; a creation blocks its caller while the driver waits for
// the agent's verdict, as the creating thread does on Windows.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

class Simulation {
public:
    explicit Simulation(Kernel& kernel);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // A process running before the driver starts (it shows up in the snapshot).
    void AddRunningProcess(const ProcessFacts& process);
    // Creates a process: raises the creation notify and answers its creation status (0
    // started, STATUS_VIRUS_INFECTED refused). A started process joins the running list.
    // A zero creation time is replaced by the kernel's current system time.
    int32_t InjectProcessCreate(ProcessCreation creation);
    // Ends a running process with the exit status: raises the exit notify on a thread of
    // the process (`exitingThreadId`, the pid when 0) and removes it from the list. False
    // when no such process runs.
    bool InjectProcessExit(uint32_t processId, uint32_t exitStatus, uint32_t exitingThreadId = 0);
    // Opens or duplicates a handle: answers the access granted.
    uint32_t InjectHandleOpen(HandleRequest request);

    std::optional<ProcessFacts> Find(uint32_t processId) const;
    std::vector<ProcessFacts> Running() const;

private:
    Kernel& kernel_;
    mutable std::mutex lock_;
    std::vector<ProcessFacts> running_;
};

}  // namespace gardelin::driver::kernel
