// The minifilter's registration and unload, with what its start brings up: messaging, the
// communication port and filtering.
//
// The file-system callbacks themselves (contexts, opens, writes, cleanup) come with the
// file monitors; here are the start that the driver's start order needs and the unload
// that closes the port and waits for queued records. An optional unload is refused while
// a client is connected (STATUS_FLT_DO_NOT_DETACH); a mandatory one always proceeds.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/PortServer.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

class Minifilter {
public:
    Minifilter(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging, PortServer& port,
               kernel::CommunicationPort& communicationPort);
    ~Minifilter();

    // Register the filter, initialise messaging, create the port, start filtering; a
    // failure undoes what it started and is returned. verdictEpoch = the start's tick count.
    int32_t Start();
    // qvFilterUnload: refused (STATUS_FLT_DO_NOT_DETACH) when optional and a client is
    // connected; else closes the client and the port, waits for queued records, unregisters.
    int32_t Unload(bool mandatory);
    bool IsRegistered() const { return registered_.load(); }
    bool IsUnloading() const { return unloading_.load(); }

private:
    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    Messaging& messaging_;
    PortServer& port_;
    kernel::CommunicationPort& communicationPort_;
    std::atomic<bool> registered_{false};
    std::atomic<bool> unloading_{false};
};

}  // namespace gardelin::driver
