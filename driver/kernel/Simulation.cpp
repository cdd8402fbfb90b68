#include "driver/kernel/Simulation.h"

#include <algorithm>
#include <utility>

namespace gardelin::driver::kernel {

namespace {

// Inserts or replaces the entry of the process's id: a pid is unique among running
// processes, so a newer fact about it replaces the old one.
void Upsert(std::vector<ProcessFacts>* running, const ProcessFacts& process) {
    for (ProcessFacts& entry : *running) {
        if (entry.processId == process.processId) {
            entry = process;
            return;
        }
    }
    running->push_back(process);
}

}  // namespace

Simulation::Simulation(Kernel& kernel) : kernel_(kernel) {
    kernel_.SetProcessSource([this] { return Running(); });
}

Simulation::~Simulation() {
    // Waits until no query is inside Running() before this object goes away.
    kernel_.SetProcessSource(nullptr);
}

void Simulation::AddRunningProcess(const ProcessFacts& process) {
    std::lock_guard<std::mutex> held(lock_);
    Upsert(&running_, process);
}

int32_t Simulation::InjectProcessCreate(ProcessCreation creation) {
    if (creation.process.creationTime == 0) creation.process.creationTime = kernel_.SystemTime();
    // The driver's routine may block for the agent's verdict: no lock of ours is held.
    const int32_t status = kernel_.RaiseProcessCreation(creation);
    if (NtStatus::IsSuccess(status)) {
        std::lock_guard<std::mutex> held(lock_);
        Upsert(&running_, creation.process);
    }
    return status;
}

bool Simulation::InjectProcessExit(uint32_t processId, uint32_t exitStatus, uint32_t exitingThreadId) {
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = std::find_if(running_.begin(), running_.end(),
                               [&](const ProcessFacts& entry) { return entry.processId == processId; });
        // A process exits once: a second exit of the same id while the first is being
        // reported finds it already marked.
        if (it == running_.end() || it->exitTime != 0) return false;
        it->exitStatus = exitStatus;
        it->exitTime = kernel_.SystemTime();
    }
    // The routine can still look the process up (with its exit facts) during the call.
    kernel_.RaiseProcessExit(processId, exitingThreadId != 0 ? exitingThreadId : processId);
    std::lock_guard<std::mutex> held(lock_);
    running_.erase(std::remove_if(running_.begin(), running_.end(),
                                  [&](const ProcessFacts& entry) {
                                      return entry.processId == processId && entry.exitTime != 0;
                                  }),
                   running_.end());
    return true;
}

uint32_t Simulation::InjectHandleOpen(HandleRequest request) {
    return kernel_.RaiseHandleRequest(request);
}

std::optional<ProcessFacts> Simulation::Find(uint32_t processId) const {
    std::lock_guard<std::mutex> held(lock_);
    for (const ProcessFacts& entry : running_) {
        if (entry.processId == processId) return entry;
    }
    return std::nullopt;
}

std::vector<ProcessFacts> Simulation::Running() const {
    std::lock_guard<std::mutex> held(lock_);
    return running_;
}

}  // namespace gardelin::driver::kernel
