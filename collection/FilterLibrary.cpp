#include "collection/FilterLibrary.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "platform/LastError.h"
#include "platform/NamedThread.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"
#include "platform/WakeEvent.h"

namespace gardelin::FilterLibrary {

namespace {

using driver::NtStatus;

// How long a connect may take to reach a listening socket. A driver that does not run has
// no socket (or a stale one nobody listens at): that fails at once, whatever this says.
constexpr uint32_t kConnectTimeoutMs = 2000;
// How long the driver may take to answer a connection. Longer than the port's own wait for
// a client that is still on its way out, so that a reconnect right after a disconnect is
// admitted instead of timed out.
constexpr uint32_t kConnectAnswerTimeoutMs = 8000;
// How long a command, a control request or a reply may take. The driver answers each at
// once; only a driver that hangs reaches this, and then the caller gets a failure instead of
// a wait without end.
constexpr uint32_t kRequestTimeoutMs = 10000;
// The largest answer a control request can bring: the device's output cap and its header.
constexpr size_t kControlAnswerLimit = driver::kControlBufferLimit + driver::control::kAnswerHeaderSize;

// The driver answers with this when an output buffer is too small; it has no row of its own
// in the driver's table because the driver never sends it, but a future driver may.
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023u);

// The Win32 error of each status the driver answers with (the mapping the agent's callers
// expect of a failed request); a status without a row maps to ERROR_MR_MID_NOT_FOUND (317).
uint32_t Win32FromNt(int32_t status) {
    struct Row {
        int32_t status;
        uint32_t error;
    };
    static constexpr Row kRows[] = {
        {NtStatus::STATUS_SUCCESS, 0},
        {NtStatus::STATUS_BUFFER_OVERFLOW, Platform::kErrorMoreData},
        {NtStatus::STATUS_DEVICE_BUSY, Platform::kErrorBusy},
        {NtStatus::STATUS_UNSUCCESSFUL, Platform::kErrorGenFailure},
        {NtStatus::STATUS_INFO_LENGTH_MISMATCH, Platform::kErrorBadLength},
        {NtStatus::STATUS_INVALID_HANDLE, Platform::kErrorInvalidHandle},
        {NtStatus::STATUS_INVALID_PARAMETER, Platform::kErrorInvalidParameter},
        {NtStatus::STATUS_INVALID_DEVICE_REQUEST, Platform::kErrorInvalidFunction},
        {NtStatus::STATUS_END_OF_FILE, Platform::kErrorHandleEof},
        {NtStatus::STATUS_ACCESS_DENIED, Platform::kErrorAccessDenied},
        {kStatusBufferTooSmall, Platform::kErrorInsufficientBuffer},
        {NtStatus::STATUS_OBJECT_NAME_NOT_FOUND, Platform::kErrorFileNotFound},
        {NtStatus::STATUS_OBJECT_NAME_COLLISION, Platform::kErrorAlreadyExists},
        {NtStatus::STATUS_PORT_DISCONNECTED, Platform::kErrorInvalidHandle},
        {NtStatus::STATUS_SHARING_VIOLATION, Platform::kErrorSharingViolation},
        {NtStatus::STATUS_DELETE_PENDING, Platform::kErrorAccessDenied},
        {NtStatus::STATUS_INSUFFICIENT_RESOURCES, 1450},  // ERROR_NO_SYSTEM_RESOURCES
        {NtStatus::STATUS_FILE_IS_A_DIRECTORY, Platform::kErrorAccessDenied},
        {NtStatus::STATUS_NOT_SUPPORTED, Platform::kErrorNotSupported},
        {NtStatus::STATUS_INVALID_PARAMETER_2, Platform::kErrorInvalidParameter},
        {NtStatus::STATUS_INVALID_PARAMETER_3, Platform::kErrorInvalidParameter},
        {NtStatus::STATUS_NOT_A_DIRECTORY, Platform::kErrorDirectory},
        {NtStatus::STATUS_NOT_FOUND, Platform::kErrorNotFound},
        {NtStatus::STATUS_CONNECTION_COUNT_LIMIT, 1238},  // ERROR_CONNECTION_COUNT_LIMIT
        {NtStatus::STATUS_VIRUS_INFECTED, 225},           // ERROR_VIRUS_INFECTED
    };
    for (const Row& row : kRows) {
        if (row.status == status) return row.error;
    }
    return 317;
}

// The socket of a device or port name: "\\.\{...}" and "\NetTx32Port" lose their prefix
// and lie in the socket directory. Empty for a name that could leave it.
std::string SocketPathOf(std::string name) {
    if (name.rfind("\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    } else {
        while (!name.empty() && name.front() == '\\') name.erase(0, 1);
    }
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return {};
    return Platform::SocketDir() + "/" + name;
}

// Connects to a driver socket and makes sure root is at the other end before anything is
// sent: 0 or a Win32 error (2 nobody listens, 5 the peer is not root).
Platform::ErrorCode ConnectToDriver(const std::string& path, Platform::SeqPacketSocket* socket) {
    if (path.empty()) return Platform::kErrorInvalidName;
    const Platform::Errno err = socket->Connect(path, kConnectTimeoutMs);
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return Platform::kErrorFileNotFound;
    if (err != 0) return Platform::Win32FromErrno(err);
    uint32_t uid = 0;
    if (socket->PeerUid(uid) != 0 || uid != 0) {
        socket->Close();
        return Platform::kErrorAccessDenied;
    }
    return Platform::kErrorSuccess;
}

// The port's 4-byte answer to a connection: FromNt of a refusal, an error when none came.
HRESULT ReceiveConnectAnswer(Platform::SeqPacketSocket& socket) {
    uint8_t packet[64];
    size_t length = 0;
    const Platform::Errno err = socket.Receive(packet, sizeof(packet), length, kConnectAnswerTimeoutMs);
    if (err != 0) return FromWin32(err == ETIMEDOUT ? Platform::kErrorTimeout : Platform::kErrorInvalidHandle);
    int32_t status = 0;
    if (!driver::DecodeConnectAnswer({packet, length}, &status)) return FromWin32(Platform::kErrorInvalidData);
    return NtStatus::IsSuccess(status) ? kOk : FromNt(status);
}

class SocketPort final : public Port {
public:
    SocketPort(Platform::SeqPacketSocket messages, Platform::SeqPacketSocket commands,
               Platform::WakeEvent stop)
        : messages_(std::move(messages)), commands_(std::move(commands)), stop_(std::move(stop)) {
        reader_ = Platform::StartNamedThread("FilterPortRead", [this] { ReadFrames(); });
    }

    ~SocketPort() override {
        Cancel();
        Platform::JoinIfStarted(reader_);
    }

    HRESULT GetMessage(uint8_t* buffer, uint32_t size) override {
        if (buffer == nullptr || size < driver::kMessageFrameSize) return FromWin32(Platform::kErrorInvalidParameter);
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return FromWin32(Platform::kErrorOperationAborted);
            if (broken_) return FromWin32(Platform::kErrorInvalidHandle);
            posted_.push_back({buffer, size});
        }
        // Only the reader waits for receives to fill; woken once the lock is free, so that it
        // does not wake only to wait for the lock.
        postedChanged_.notify_one();
        return kIoPending;
    }

    bool WaitCompletion(Completion* completion, uint32_t timeoutMs) override {
        std::unique_lock guard(lock_);
        auto ready = [&] { return !completions_.empty() || Drained(); };
        if (timeoutMs == 0xFFFFFFFFu) {
            completed_.wait(guard, ready);
        } else if (!completed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
            return false;
        }
        if (completions_.empty()) return false;
        *completion = completions_.front();
        completions_.pop_front();
        return true;
    }

    void Cancel() override {
        std::lock_guard guard(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        FailPostedLocked(FromWin32(Platform::kErrorOperationAborted));
        // Wakes the reader out of its socket wait. Commands and replies go on: what is still
        // being answered (at shutdown, say) must reach the driver.
        stop_.Signal();
        postedChanged_.notify_all();
        completed_.notify_all();
    }

    HRESULT SendMessage(std::span<uint8_t> command, uint32_t* returned) override {
        if (returned != nullptr) *returned = 0;
        if (command.size() < driver::command::kMinimumSize || command.size() > driver::kKernelCommandLimit) {
            return FromWin32(Platform::kErrorInvalidParameter);
        }
        std::lock_guard sending(commandLock_);
        Platform::Errno err = commands_.Send(command.data(), command.size(), kRequestTimeoutMs);
        if (err != 0) return FromWin32(LinkError(err.Value()));
        uint8_t packet[64];
        size_t length = 0;
        err = commands_.Receive(packet, sizeof(packet), length, kRequestTimeoutMs);
        if (err != 0) return FromWin32(LinkError(err.Value()));
        driver::CommandAnswer answer;
        if (!driver::DecodeCommandAnswer({packet, length}, &answer)) return FromWin32(Platform::kErrorInvalidData);
        if (!NtStatus::IsSuccess(answer.status)) return FromWin32(Win32FromNt(answer.status));
        // The driver leaves its answer to a query in the first payload word; for every other
        // command the word comes back as sent.
        ByteWriter word(command.subspan(driver::command::kPayloadWord0.offset, 4));
        word.WriteU32(answer.payloadWord);
        if (returned != nullptr) *returned = answer.returnedLength;
        return kOk;
    }

    HRESULT ReplyMessage(std::span<const uint8_t> reply) override {
        if (reply.size() < driver::kPortHeaderSize || reply.size() > driver::kKernelCommandLimit) {
            return FromWin32(Platform::kErrorInvalidParameter);
        }
        std::lock_guard sending(replyLock_);
        const Platform::Errno err = messages_.Send(reply.data(), reply.size(), kRequestTimeoutMs);
        return err == 0 ? kOk : FromWin32(LinkError(err.Value()));
    }

private:
    struct Posted {
        uint8_t* buffer;
        uint32_t size;
    };

    // A failed send or receive on a link: the link is gone, or the port was cancelled.
    static uint32_t LinkError(int err) {
        if (err == ECANCELED) return Platform::kErrorOperationAborted;
        if (err == ETIMEDOUT) return Platform::kErrorTimeout;
        return Platform::kErrorInvalidHandle;
    }

    // Nothing can complete any more: the port is cancelled or broken and no receive is posted
    // or being filled.
    bool Drained() const { return (cancelled_ || broken_) && posted_.empty() && !filling_; }

    void FailPostedLocked(HRESULT result) {
        for (const Posted& posted : posted_) completions_.push_back({posted.buffer, 0, result, nullptr});
        posted_.clear();
    }

    // The reader: takes one frame for each posted receive, in the order they were posted.
    // While no receive is posted it does not read, so frames wait in the socket and the
    // driver's own send time-out applies to them.
    void ReadFrames() {
        for (;;) {
            Posted target{};
            {
                std::unique_lock guard(lock_);
                postedChanged_.wait(guard, [&] { return cancelled_ || !posted_.empty(); });
                if (cancelled_) return;
                // Taken off the list while it is filled, so that Cancel never completes a buffer
                // this thread is still writing into.
                target = posted_.front();
                posted_.pop_front();
                filling_ = true;
            }
            size_t length = 0;
            Platform::Descriptor passed;
            // The wait comes first: between the driver's frames the socket is mostly empty, and a
            // receive tried before it would mostly find nothing, one call more per frame.
            Platform::Errno err = messages_.WaitReadable(Platform::SeqPacketSocket::kInfinite, stop_.Fd());
            if (err == 0) {
                err = messages_.Receive(target.buffer, target.size, length, Platform::SeqPacketSocket::kInfinite,
                                        stop_.Fd(), &passed);
            }
            std::shared_ptr<Platform::Descriptor> file;
            if (passed.Valid()) file = std::make_shared<Platform::Descriptor>(std::move(passed));
            std::unique_lock guard(lock_);
            filling_ = false;
            if (err == 0) {
                completions_.push_back({target.buffer, static_cast<uint32_t>(length), kOk, std::move(file)});
            } else if (err == EMSGSIZE) {
                // Longer than any frame of the driver: consumed, and reported on its buffer.
                completions_.push_back({target.buffer, target.size, FromWin32(Platform::kErrorMoreData), nullptr});
            } else {
                const HRESULT result = FromWin32(LinkError(err.Value()));
                completions_.push_back({target.buffer, 0, result, nullptr});
                if (err != ECANCELED) broken_ = true;
                FailPostedLocked(result);
                completed_.notify_all();
                return;
            }
            // One frame is work for one waiting consumer; a port that has just drained
            // (cancelled while this buffer was filled) ends the waits of all of them. The
            // consumer is woken once the lock is free: woken under it, it would only wait
            // for the lock.
            const bool drained = Drained();
            guard.unlock();
            if (drained) {
                completed_.notify_all();
            } else {
                completed_.notify_one();
            }
        }
    }

    Platform::SeqPacketSocket messages_;
    Platform::SeqPacketSocket commands_;
    const Platform::WakeEvent stop_;
    std::mutex commandLock_;
    std::mutex replyLock_;
    std::mutex lock_;
    // Two conditions, so that a frame wakes one consumer and a posted receive the reader
    // alone: with one condition for both every frame woke every consumer thread twice.
    // postedChanged_: a receive was posted, or the port was cancelled (the reader waits).
    std::condition_variable postedChanged_;
    // completed_: a completion is ready, or the port drained (the consumers wait).
    std::condition_variable completed_;
    std::deque<Posted> posted_;
    std::deque<Completion> completions_;
    bool filling_ = false;
    bool cancelled_ = false;
    bool broken_ = false;
    std::thread reader_;
};

class SocketDevice final : public Device {
public:
    explicit SocketDevice(Platform::SeqPacketSocket socket) : socket_(std::move(socket)) {}

    bool Ioctl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, uint32_t* returned,
               uint32_t* error) override {
        uint32_t ignoredReturned = 0;
        uint32_t ignoredError = 0;
        if (returned == nullptr) returned = &ignoredReturned;
        if (error == nullptr) error = &ignoredError;
        *returned = 0;
        *error = 0;
        const std::vector<uint8_t> request = driver::EncodeControlRequest(
            driver::ControlRequest{code, static_cast<uint32_t>(std::min<size_t>(output.size(), UINT32_MAX)),
                                   {input.begin(), input.end()}});
        if (request.empty()) {
            *error = Platform::kErrorInvalidParameter;
            return false;
        }
        std::lock_guard guard(lock_);
        Platform::Errno err = socket_.Send(request.data(), request.size(), kRequestTimeoutMs);
        std::vector<uint8_t> packet(kControlAnswerLimit);
        size_t length = 0;
        if (err == 0) err = socket_.Receive(packet.data(), packet.size(), length, kRequestTimeoutMs);
        if (err != 0) {
            *error = err == ETIMEDOUT ? Platform::kErrorTimeout : Platform::kErrorInvalidHandle;
            return false;
        }
        driver::ControlAnswer answer;
        // An answer larger than the buffer we offered breaks the device's own rule: refused
        // rather than cut, since a cut answer would pass for a whole one.
        if (!driver::DecodeControlAnswer({packet.data(), length}, &answer) || answer.output.size() > output.size()) {
            *error = Platform::kErrorInvalidData;
            return false;
        }
        if (!answer.output.empty()) std::memcpy(output.data(), answer.output.data(), answer.output.size());
        *returned = static_cast<uint32_t>(answer.output.size());
        if (!NtStatus::IsSuccess(answer.status)) {
            *error = Win32FromNt(answer.status);
            return false;
        }
        return true;
    }

private:
    std::mutex lock_;
    Platform::SeqPacketSocket socket_;
};

}  // namespace

HRESULT ConnectCommunicationPort(const std::string& portName, std::span<const uint8_t> context,
                                 std::unique_ptr<Port>* port) {
    if (port == nullptr) return FromWin32(Platform::kErrorInvalidParameter);
    port->reset();
    const std::string path = SocketPathOf(portName);
    Platform::SeqPacketSocket messages;
    if (const Platform::ErrorCode error = ConnectToDriver(path, &messages); error != 0) return FromWin32(error);
    // A port that refuses may answer and close before it reads the context; its answer is
    // still there to read, so a failed send is not the end.
    (void)messages.Send(context.data(), context.size(), kRequestTimeoutMs);
    if (const HRESULT answer = ReceiveConnectAnswer(messages); answer != kOk) return answer;

    Platform::SeqPacketSocket commands;
    if (const Platform::ErrorCode error = ConnectToDriver(path + ".commands", &commands); error != 0) return FromWin32(error);
    if (const HRESULT answer = ReceiveConnectAnswer(commands); answer != kOk) return answer;

    Platform::WakeEvent stop;
    if (!stop.Open()) return FromWin32(Platform::Win32FromErrno(errno));
    try {
        *port = std::make_unique<SocketPort>(std::move(messages), std::move(commands), std::move(stop));
    } catch (const std::exception&) {
        return FromWin32(Platform::kErrorNotEnoughMemory);
    }
    return kOk;
}

uint32_t OpenDevice(const std::string& devicePath, std::unique_ptr<Device>* device) {
    if (device == nullptr) return Platform::kErrorInvalidParameter;
    device->reset();
    Platform::SeqPacketSocket socket;
    if (const Platform::ErrorCode error = ConnectToDriver(SocketPathOf(devicePath), &socket); error != 0) return error.Value();
    std::vector<uint8_t> packet(kControlAnswerLimit);
    size_t length = 0;
    const Platform::Errno err = socket.Receive(packet.data(), packet.size(), length, kRequestTimeoutMs);
    if (err != 0) return err == ETIMEDOUT ? Platform::kErrorTimeout : Platform::kErrorFileNotFound;
    driver::ControlAnswer answer;
    if (!driver::DecodeControlAnswer({packet.data(), length}, &answer)) return Platform::kErrorInvalidData;
    if (!NtStatus::IsSuccess(answer.status)) return Win32FromNt(answer.status);
    *device = std::make_unique<SocketDevice>(std::move(socket));
    return 0;
}

}  // namespace gardelin::FilterLibrary
