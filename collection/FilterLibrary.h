// The Filter Manager's user library and the control device's file API, on the driver
// program's sockets (driver/wire/Endpoints.h), with a completion queue in place of an I/O
// completion port.
//
// This is the layer the driver link's code calls instead of FltLib.dll, CreateFileW and
// DeviceIoControl: it keeps their shapes (HRESULT results, a message header before each
// record, overlapped receives completed through a queue) so that the link's own logic
// stays as written, and it speaks only the driver/wire/ layouts. Before anything is sent
// on a socket the peer is checked: the driver program runs as root, so a socket whose
// peer is not uid 0 is refused (E_ACCESSDENIED) — a process that bound our socket path
// would otherwise receive the handshake and every verdict. A driver that is not running is
// a failed open or connect, at once, never a wait.
//
// Threads: a port's sends, replies and receives may come from any thread. The port has no
// thread of its own: the threads waiting for completions take the frames off the socket
// themselves, one woken per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Descriptor.h"
#include "platform/ErrorCode.h"

namespace gardelin::FilterLibrary {

using HRESULT = int32_t;
inline constexpr HRESULT kOk = 0;
// HRESULT_FROM_WIN32 of a Win32 error code; the low 16 bits keep the code.
constexpr HRESULT FromWin32(uint32_t code) {
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}
constexpr HRESULT FromWin32(Platform::ErrorCode code) {
    return FromWin32(code.Value());
}
// HRESULT_FROM_NT of an NTSTATUS (what FilterSendMessage returns for a driver's failure).
constexpr HRESULT FromNt(int32_t status) {
    return static_cast<HRESULT>(static_cast<uint32_t>(status) | 0x10000000u);
}
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr HRESULT kIoPending = FromWin32(kErrorIoPending);

class Port;

// One receive buffer's completion: a message frame (16-byte header + 6,016-byte record)
// received into the buffer that was posted.
struct Completion {
    uint8_t* buffer = nullptr;  // the buffer given to GetMessage
    uint32_t bytes = 0;
    HRESULT result = kOk;       // a failed receive (the port closed, say)
    // The file the record is about, when the driver handed its descriptor beside the frame
    // (a question about an exec or an open); null otherwise. Closed with its last holder. A
    // descriptor the driver handed that this process could not take in (it had none left)
    // is an empty Descriptor: the question's file cannot be read.
    std::shared_ptr<Platform::Descriptor> file;
};

// FilterConnectCommunicationPort: connects to the port's sockets (message and command
// connections), sends the context and reads the port's answer. The driver's refusal is
// FromNt(its status); no driver listening FromWin32(2) (ERROR_FILE_NOT_FOUND).
HRESULT ConnectCommunicationPort(const std::string& portName, std::span<const uint8_t> context,
                                 std::unique_ptr<Port>* port);

class Port {
public:
    virtual ~Port() = default;
    // FilterGetMessage with an OVERLAPPED: posts one receive into `buffer` (at least
    // 6,032 bytes); answers kIoPending. The completion arrives through WaitCompletion, with
    // the frame's length (a frame longer than the buffer: ERROR_MORE_DATA). Receives are
    // filled in the order posted; while none is posted frames stay with the driver.
    virtual HRESULT GetMessage(uint8_t* buffer, uint32_t size) = 0;
    // GetQueuedCompletionStatus: waits for the next completion (time-out in ms,
    // 0xFFFFFFFF infinite). False on time-out or once the port is cancelled and no
    // completion is left. A frame wakes one waiting thread, which receives it itself.
    virtual bool WaitCompletion(Completion* completion, uint32_t timeoutMs) = 0;
    // WaitCompletion for a consumer that routes the frames itself: the consumer that takes a
    // frame keeps the port (holds it), so the frames that follow wake nobody else, and its
    // next WaitCompletionHolding takes the next frame, at once if one is there, else when it
    // comes (the holder alone waits for it). The port goes to the other waiting consumers
    // when the holder calls HandOver, or its wait times out; the holder hands over before
    // anything that may wait, so that no frame waits for a busy consumer.
    virtual bool WaitCompletionHolding(Completion* completion, uint32_t timeoutMs) = 0;
    // The calling consumer gives up the port it holds (none held: nothing happens).
    virtual void HandOver() = 0;
    // CancelIoEx of the receives: completes every posted one with ERROR_OPERATION_ABORTED and
    // wakes every waiter; later posts fail the same way. Commands and replies still go out
    // (what is answered at shutdown must reach the driver). A port whose driver went away
    // fails its receives with ERROR_INVALID_HANDLE the same way.
    virtual void Cancel() = 0;
    // FilterSendMessage of one command; the driver's failure as FromWin32 of the Win32
    // error its NTSTATUS maps to (STATUS_NOT_SUPPORTED -> 50, as RtlNtStatusToDosError), the
    // returned length in *returned, and the command buffer's first payload word written
    // back when the driver answered in it (command 47).
    virtual HRESULT SendMessage(std::span<uint8_t> command, uint32_t* returned) = 0;
    // A command whose answer the caller does not wait for (one that answers nothing but its
    // status, as a grant): sent at once, kOk once sent. Its answer is taken off the command
    // connection before the next command goes out, so that each command still gets its own
    // answer, and a refusal is logged then.
    virtual HRESULT PostMessage(std::span<const uint8_t> command) = 0;
    // FilterReplyMessage: {i32 status, u32 0, u64 message id} + body.
    virtual HRESULT ReplyMessage(std::span<const uint8_t> reply) = 0;
};

// The control device, opened like a file.
class Device {
public:
    virtual ~Device() = default;
    // DeviceIoControl: false with the Win32 error in *error (ERROR_NOT_SUPPORTED 50 for
    // STATUS_NOT_SUPPORTED, ERROR_INSUFFICIENT_BUFFER 122, ERROR_ACCESS_DENIED 5,
    // ERROR_INVALID_PARAMETER 87, others as the NTSTATUS maps).
    virtual bool Ioctl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                       uint32_t* returned, uint32_t* error) = 0;
};

// CreateFileW of "\\.\{62802523-E2DC-4AE2-A8AA-46FA9351EC5D}": 0, or the Win32 error
// (2 when no driver listens, 5 when the driver refuses the open or its peer is not root).
uint32_t OpenDevice(const std::string& devicePath, std::unique_ptr<Device>* device);

}  // namespace gardelin::FilterLibrary
