// The minifilter's registration and unload, with what its start brings up: messaging, the
// communication port and filtering.
//
// The minifilter owns the Filter Manager's side (its registration, instances and
// contexts) and the three file monitors: volumes (instance setup and teardown), opens
// (create) and changes (write, set-information, file-system control, cleanup). Start
// registers them, then messaging, the port and filtering, in that order; a failure undoes
// what it started. The unload closes the port, unregisters the filter and waits for
// queued records. An optional unload is refused while a client is connected
// (STATUS_FLT_DO_NOT_DETACH); a mandatory one always proceeds.
//
// Threads: Start and Unload come from the driver's start and unload, or from whoever asks
// the manager to unload the filter, never from inside a filter callback (Unload waits for
// the callbacks in flight); the operation callbacks run on the injecting threads, many at
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "driver/DriverSettings.h"
#include "driver/FileChanges.h"
#include "driver/FileOpens.h"
#include "driver/Messaging.h"
#include "driver/PortServer.h"
#include "driver/ProcessTable.h"
#include "driver/VolumeMonitor.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

class Minifilter {
public:
    Minifilter(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging, PortServer& port,
               kernel::CommunicationPort& communicationPort, ProcessTable& processes);
    ~Minifilter();
    Minifilter(const Minifilter&) = delete;
    Minifilter& operator=(const Minifilter&) = delete;

    // Register the filter, initialise messaging, create the port, start filtering; a
    // failure undoes what it started and is returned. verdictEpoch = the start's tick count.
    int32_t Start();
    // qvFilterUnload: refused (STATUS_FLT_DO_NOT_DETACH) when optional and a client is
    // connected; else closes the client and the port, waits for queued records, unregisters.
    int32_t Unload(bool mandatory);
    bool IsRegistered() const { return registered_.load(); }
    bool IsUnloading() const { return unloading_.load(); }

    // The Filter Manager the filter is registered with: the simulation's file system
    // (kernel::FileSystemSimulation) drives the operations through it.
    kernel::FilterManager& Manager() { return manager_; }
    FileOpenMonitor& Opens() { return opens_; }
    FileChangeMonitor& Changes() { return changes_; }
    VolumeMonitor& Volumes() { return volumes_; }

private:
    // The registration: instance callbacks to the volume monitor, the five operations to
    // the file monitors, the unload callback to qvFilterUnload.
    kernel::FilterRegistration Registration();
    kernel::PreOperationStatus PreOperation(kernel::MajorFunction major, kernel::CallbackData* data,
                                            std::shared_ptr<void>* completion);
    void PostOperation(kernel::MajorFunction major, kernel::CallbackData* data, std::shared_ptr<void> completion);
    // Undoes the registration (the kernel's and the manager's).
    void Unregister();

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    Messaging& messaging_;
    PortServer& port_;
    kernel::CommunicationPort& communicationPort_;
    std::atomic<bool> registered_{false};
    std::atomic<bool> unloading_{false};
    // The manager before the monitors that hold it; they go first.
    kernel::FilterManager manager_;
    VolumeMonitor volumes_;
    FileOpenMonitor opens_;
    FileChangeMonitor changes_;
};

}  // namespace gardelin::driver
