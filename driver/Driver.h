// The driver: its parts, the order in which DriverEntry starts them, how a failed step
// unwinds the ones before it, and the order of unload.
//
// Start: version facts; control device; process notify and table; handle callbacks
// prepared; registry callback (optional: its failure is remembered, the driver runs
// without it); minifilter with messaging and the port; image-load notify; network state.
// A failing step undoes every earlier one in reverse order. Unload: network; minifilter
// (mandatory); handle callbacks and protected marks; image-load notify; registry callback
// (a failed removal keeps its state alive and is reported); control device; process
// table.
//
// Threads: DriverEntry and qvDriverUnload are called by the program's main thread, never
// together. Everything else runs on the threads of the kernel layer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/ControlDevice.h"
#include "driver/DriverSettings.h"
#include "driver/HandleProtection.h"
#include "driver/ImageLoadNotify.h"
#include "driver/Messaging.h"
#include "driver/Minifilter.h"
#include "driver/NetworkState.h"
#include "driver/PortServer.h"
#include "driver/ProcessTable.h"
#include "driver/RegistryWatch.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/wire/HandshakeSecret.h"

namespace gardelin::driver {

// Version facts of a Windows version (qvInitOsVersionFlags).
OsVersionFacts VersionFacts(uint32_t major, uint32_t minor);

// qvReadRegistryValue: the value's data when its type and size are exactly the expected
// ones; STATUS_REGISTRY_IO_FAILED otherwise, or the open or query failure;
// STATUS_INVALID_PARAMETER for missing arguments.
int32_t qvReadRegistryValue(kernel::Kernel& kernel, std::string_view keyPath, std::string_view valueName,
                            uint32_t expectedType, std::span<uint8_t> buffer);

class Driver {
public:
    Driver(kernel::Kernel& kernel, const HandshakeSecret& secret);
    ~Driver();  // unloads when still loaded
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    int32_t DriverEntry();
    void qvDriverUnload();
    bool IsLoaded() const { return loaded_; }
    // Whether the registry callback could not be removed at the last unload.
    bool RegistryCallbackStuck() const { return registryStuck_; }

    kernel::Kernel& Kernel() { return kernel_; }
    DriverSettings& Settings() { return settings_; }
    const OsVersionFacts& Version() const { return version_; }
    ControlDevice& Device() { return controlDevice_; }
    ProcessTable& Processes() { return processes_; }
    HandleProtection& Protection() { return protection_; }
    PortServer& Port() { return portServer_; }
    Messaging& Messages() { return messaging_; }
    NetworkState& Network() { return network_; }
    RegistryWatch& Registry() { return registry_; }
    ImageLoadNotify& ImageLoads() { return imageLoads_; }
    Minifilter& Filter() { return minifilter_; }

private:
    // The start steps that can fail or be undone, in start order.
    enum class Step { ProcessNotify, HandleCallbacks, Minifilter, ImageLoads, Network };
    void UnwindFrom(Step failed);
    // Removes the registry callback when it was set up; a failed removal marks it stuck.
    void UndoRegistryCallback(const char* who);

    kernel::Kernel& kernel_;
    DriverSettings settings_;
    OsVersionFacts version_;
    kernel::CommunicationPort communicationPort_;
    Messaging messaging_;
    ProcessTable processes_;
    NetworkState network_;
    RegistryWatch registry_;
    HandleProtection protection_;
    ControlDevice controlDevice_;
    PortServer portServer_;
    Minifilter minifilter_;
    ImageLoadNotify imageLoads_;
    bool loaded_ = false;
    bool registrySetUp_ = false;
    bool registryStuck_ = false;
};

}  // namespace gardelin::driver
