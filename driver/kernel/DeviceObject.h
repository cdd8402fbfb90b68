// A device object with its symbolic link and three dispatch routines, on a socket.
//
// The link is a SOCK_SEQPACKET socket in the root-owned socket directory. A connection is
// an open handle: the peer must be root (SO_PEERCRED uid 0; the device's security admits
// the system and administrators only), then `create` runs with its process id and the
// device answers the open with one ControlAnswer {status, 0}; a failed create closes the
// connection. Each following packet is one control request {code, input length, output
// capacity, input} (driver/wire/ControlDevice.h), dispatched with buffered I/O: one system
// buffer of max(input length, output capacity) bytes holding the input, which the routine
// overwrites with its output; the answer carries {status, information, the first
// `information` bytes of the buffer}. A malformed frame is answered
// STATUS_INVALID_PARAMETER without a dispatch. When the connection ends, `close` runs; a
// handle the device does not confirm in time (DeviceCallbacks::confirmed) is closed by it.
//
// Threads: one thread accepts and serves connections; the routines run on it, one request
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

struct DeviceCallbacks {
    std::function<int32_t(uint32_t processId)> create;
    std::function<void()> close;
    // `systemBuffer` is empty when both lengths are 0 (no system buffer).
    std::function<int32_t(uint32_t code, std::span<uint8_t> systemBuffer, uint32_t inputLength,
                          uint32_t outputCapacity, uint32_t* information)>
        deviceControl;
    // How long an open handle may stay unconfirmed, and the question asked once that time
    // is up: true keeps the handle for good, false closes it as if its opener had (`close`
    // runs). 0 or no question: handles never expire.
    uint32_t confirmWithinMs = 0;
    std::function<bool()> confirmed;
};

class DeviceObject {
public:
    explicit DeviceObject(Kernel& kernel);
    ~DeviceObject();  // Delete
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

    // IoCreateDevice (Check(CreateDevice)) and IoCreateSymbolicLink
    // (Check(CreateSymbolicLink)): listens on `linkPath` and starts serving.
    int32_t Create(const std::string& linkPath, DeviceCallbacks callbacks);
    // IoDeleteSymbolicLink + IoDeleteDevice: stops serving, closes open handles (running
    // `close` for each), removes the socket file.
    void Delete();
    bool Exists() const;

private:
    struct State;
    Kernel& kernel_;
    std::unique_ptr<State> state_;
};

}  // namespace gardelin::driver::kernel
