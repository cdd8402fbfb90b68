// The communication port's driver side: the connection context into the switches, the
// disconnect that clears them, and the command handler with its table of codes.
//
// Only the process that passed the handshake on the control device (and still holds it)
// may connect; its id becomes agentProcessId, whose activity the monitors never report,
// block or ask about, until its connection ends. Every length the agent sends is checked
// before use: switch commands carry no payload, fixed-size commands exactly their size,
// and the payload length never exceeds the bytes the message holds.
//
// Threads: the notify routines run on the port's threads; commands possibly several at
// once, each to completion on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "driver/DriverSettings.h"
#include "driver/NetworkState.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {

class PortServer {
public:
    PortServer(kernel::Kernel& kernel, DriverSettings& settings, const OsVersionFacts& version,
               kernel::CommunicationPort& port, NetworkState& network, ProcessTable& processes,
               std::function<bool(uint32_t processId)> admit);
    // Closes the port it created and ends its client (the disconnect runs), then waits for
    // routines still running on the port's threads.
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    // Creates the port on its two sockets (driver/wire/Endpoints.h) with the routines below;
    // before the first connection every switch is 0 and maxFileSize the default.
    int32_t Create();
    // Closes the port (minifilter unload).
    void Close();

    int32_t qvPortConnect(std::span<const uint8_t> context, uint32_t processId);
    void qvPortDisconnect();
    int32_t qvPortMessage(std::span<uint8_t> input, uint32_t* returnedLength);

private:
    // One command whose lengths were checked against its row.
    int32_t Execute(const KernelCommand& command, std::span<uint8_t> input);
    // The disconnected state: every switch of the connection 0, maxFileSize the default,
    // network filtering stopped; imageLoadEvents and reservedFlag kept.
    void ClearConnectionSettings();

    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    const OsVersionFacts& version_;
    kernel::CommunicationPort& port_;
    NetworkState& network_;
    ProcessTable& processes_;
    std::function<bool(uint32_t)> admit_;
    // The routines handed to the port outlive this object inside the port: they pass this
    // gate first, which the destructor closes after waiting for the calls inside.
    struct CallbackGate;
    std::shared_ptr<CallbackGate> gate_;
    bool created_ = false;
};

}  // namespace gardelin::driver
