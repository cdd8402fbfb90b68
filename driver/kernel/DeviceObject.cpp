#include "driver/kernel/DeviceObject.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "driver/kernel/SocketStatus.h"
#include "driver/wire/ControlDevice.h"
#include "foundation/Logging.h"
#include "platform/NamedThread.h"
#include "platform/SeqPacketSocket.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver::kernel {

namespace {

constexpr char kLogSource[] = "DeviceObject";

// How long an answer may wait for room in the peer's socket. One thread serves every
// handle, so a peer that stops reading its answers must not hold up the others for long;
// it loses its handle instead.
constexpr uint32_t kAnswerSendTimeoutMs = 2000;

// The largest request packet: the header and the capped input. A longer one is consumed
// and refused (the receive reports its real length).
constexpr size_t kRequestPacketLimit = control::kRequestHeaderSize + kControlBufferLimit;

// NT_ERROR: the I/O manager copies no output back for an error status (warnings such as
// STATUS_BUFFER_OVERFLOW still return their bytes).
constexpr bool IsError(int32_t status) noexcept {
    return (static_cast<uint32_t>(status) >> 30) == 3;
}

}  // namespace

struct DeviceObject::State {
    struct Handle {
        Platform::SeqPacketSocket socket;
        uint32_t processId = 0;
        // Until the device confirms the handle; none once it has (or when nothing expires).
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };

    Platform::SeqPacketSocket listener;
    DeviceCallbacks callbacks;
    Platform::WakeEvent stop;
    std::thread server;
    // Open handles. Only the server thread touches them while it runs; Delete after it
    // has stopped.
    std::vector<Handle> handles;
    std::vector<uint8_t> packet;

    bool Answer(Platform::SeqPacketSocket& socket, const ControlAnswer& answer) {
        const std::vector<uint8_t> bytes = EncodeControlAnswer(answer);
        if (bytes.empty()) return false;
        return socket.Send(bytes.data(), bytes.size(), kAnswerSendTimeoutMs, stop.Fd()) == 0;
    }

    // A new connection is an open of the device: only root may open it (the device's
    // security admits the system and administrators only), and `create` decides.
    void Open(Platform::SeqPacketSocket socket) {
        uint32_t uid = 0;
        uint32_t processId = 0;
        if (socket.PeerUid(uid) != 0 || uid != 0 || socket.PeerPid(processId) != 0) {
            GLOG(Logging::Debug, "Refused an open of the control device by uid %u", uid);
            Answer(socket, ControlAnswer{NtStatus::STATUS_ACCESS_DENIED, {}});
            return;
        }
        const int32_t status = callbacks.create ? callbacks.create(processId) : NtStatus::STATUS_SUCCESS;
        if (!NtStatus::IsSuccess(status)) {
            // No handle was made, so no close follows.
            Answer(socket, ControlAnswer{status, {}});
            return;
        }
        if (!Answer(socket, ControlAnswer{status, {}})) {
            // The handle existed for the driver, so its close runs even though the opener
            // never saw the answer.
            if (callbacks.close) callbacks.close();
            return;
        }
        Handle handle{std::move(socket), processId, std::nullopt};
        if (callbacks.confirmWithinMs != 0 && callbacks.confirmed) {
            handle.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(callbacks.confirmWithinMs);
        }
        handles.push_back(std::move(handle));
    }

    // Milliseconds until the nearest deadline of an unconfirmed handle; kInfinite for none.
    uint32_t UntilNextDeadline() const {
        const auto now = std::chrono::steady_clock::now();
        uint32_t wait = Platform::SeqPacketSocket::kInfinite;
        for (const Handle& handle : handles) {
            if (!handle.deadline) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*handle.deadline - now).count();
            const uint32_t ms = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, 0x7FFFFFFF));
            wait = std::min(wait, ms);
        }
        return wait;
    }

    // Closes every handle whose time to be confirmed is up and that the device does not
    // confirm; a confirmed one keeps no deadline.
    void ExpireUnconfirmed() {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = handles.size(); i > 0; --i) {
            Handle& handle = handles[i - 1];
            if (!handle.deadline || *handle.deadline > now) continue;
            if (callbacks.confirmed()) {
                GLOG(Logging::Info, "The control device's handle of process %u is confirmed", handle.processId);
                handle.deadline.reset();
                continue;
            }
            GLOG(Logging::Warning, "Closed the control device's handle of process %u: not confirmed within %u ms",
                 handle.processId, callbacks.confirmWithinMs);
            Close(handle);
            handles.erase(handles.begin() + static_cast<ptrdiff_t>(i - 1));
        }
    }

    // One request on an open handle; false when the handle is gone (peer closed, or its
    // answer could not be delivered).
    bool Serve(Handle& handle) {
        size_t length = 0;
        Platform::Errno err = handle.socket.Receive(packet.data(), packet.size(), length, 0, stop.Fd());
        if (err == ETIMEDOUT) return true;  // woken without a packet
        if (err == ECANCELED) return true;  // Delete is stopping the thread; it closes the handle
        ControlRequest request;
        if (err == EMSGSIZE || (err == 0 && !DecodeControlRequest({packet.data(), length}, &request))) {
            return Answer(handle.socket, ControlAnswer{NtStatus::STATUS_INVALID_PARAMETER, {}});
        }
        if (err != 0) return false;

        // Buffered I/O: one system buffer large enough for either direction, holding the
        // input, which the routine overwrites with its output.
        const auto inputLength = static_cast<uint32_t>(request.input.size());
        std::vector<uint8_t> systemBuffer(std::max(inputLength, request.outputCapacity));
        std::copy(request.input.begin(), request.input.end(), systemBuffer.begin());
        uint32_t information = 0;
        int32_t status = NtStatus::STATUS_INVALID_PARAMETER;
        if (callbacks.deviceControl) {
            status = callbacks.deviceControl(request.code, systemBuffer, inputLength, request.outputCapacity,
                                             &information);
        }
        ControlAnswer answer{status, {}};
        if (!IsError(status)) {
            // Never more than the caller's output buffer, whatever the routine claims.
            const size_t returned = std::min<size_t>(information, request.outputCapacity);
            answer.output.assign(systemBuffer.begin(),
                                 systemBuffer.begin() + static_cast<ptrdiff_t>(returned));
        }
        std::fill(systemBuffer.begin(), systemBuffer.end(), 0);  // it may have held handshake values
        return Answer(handle.socket, answer);
    }

    void Close(Handle& handle) {
        handle.socket.Close();
        if (callbacks.close) callbacks.close();
    }

    void Run() {
        std::vector<const Platform::SeqPacketSocket*> sockets;
        std::vector<bool> ready;
        for (;;) {
            sockets.assign(1, &listener);
            for (const Handle& handle : handles) sockets.push_back(&handle.socket);
            const Platform::Errno err =
                Platform::SeqPacketSocket::WaitReadableAny(sockets, ready, UntilNextDeadline(), stop.Fd());
            if (err == ECANCELED) return;
            if (err == ETIMEDOUT) {
                ExpireUnconfirmed();
                continue;
            }
            if (err != 0) {
                GLOG(Logging::Error, "The control device stopped serving: wait failed (%s)",
                     std::strerror(err.Value()));
                return;
            }
            // Handles first (their indexes shift once new ones are added), last to first so
            // that dropping one keeps the others' indexes.
            for (size_t i = handles.size(); i > 0; --i) {
                if (!ready[i]) continue;
                if (!Serve(handles[i - 1])) {
                    Close(handles[i - 1]);
                    handles.erase(handles.begin() + static_cast<ptrdiff_t>(i - 1));
                }
            }
            if (ready[0]) {
                for (;;) {
                    Platform::SeqPacketSocket client;
                    if (listener.Accept(client) != 0) break;
                    Open(std::move(client));
                }
            }
            // A peer that keeps sending can keep the wait from timing out.
            ExpireUnconfirmed();
        }
    }
};

DeviceObject::DeviceObject(Kernel& kernel) : kernel_(kernel) {}

DeviceObject::~DeviceObject() {
    Delete();
}

int32_t DeviceObject::Create(const std::string& linkPath, DeviceCallbacks callbacks) {
    if (state_) return NtStatus::STATUS_OBJECT_NAME_COLLISION;
    if (int32_t status = kernel_.Check(Call::CreateDevice); status != NtStatus::STATUS_SUCCESS) return status;
    if (int32_t status = kernel_.Check(Call::CreateSymbolicLink); status != NtStatus::STATUS_SUCCESS)
        return status;

    auto state = std::make_unique<State>();
    state->callbacks = std::move(callbacks);
    state->packet.resize(kRequestPacketLimit);
    if (!state->stop.Open()) return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    if (Platform::Errno err = state->listener.Listen(linkPath); err != 0) {
        GLOG(Logging::Error, "Cannot create the control device at %s (%s)", linkPath.c_str(),
             std::strerror(err.Value()));
        return StatusFromListenError(err.Value());
    }
    State* raw = state.get();
    try {
        state->server = Platform::StartNamedThread("ControlDevice", [raw] { raw->Run(); });
    } catch (const std::system_error&) {
        state->listener.RemovePath();
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    state_ = std::move(state);
    return NtStatus::STATUS_SUCCESS;
}

void DeviceObject::Delete() {
    if (!state_) return;
    if (!state_->stop.Signal()) {
        GLOG(Logging::Error, "Cannot signal the control device's thread (%s)", std::strerror(errno));
    }
    Platform::JoinIfStarted(state_->server);
    // The link goes first so no new open arrives while the handles close.
    state_->listener.RemovePath();
    state_->listener.Close();
    for (State::Handle& handle : state_->handles) state_->Close(handle);
    state_->handles.clear();
    state_.reset();
}

bool DeviceObject::Exists() const {
    return state_ != nullptr;
}

}  // namespace gardelin::driver::kernel
