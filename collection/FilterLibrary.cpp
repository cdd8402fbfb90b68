#include "collection/FilterLibrary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "foundation/Logging.h"
#include "platform/LastError.h"
#include "platform/HandOffWait.h"
#include "platform/Paths.h"
#include "platform/PollWait.h"
#include "platform/SeqPacketSocket.h"
#include "platform/WakeEvent.h"

namespace gardelin::FilterLibrary {

namespace {

using driver::NtStatus;

constexpr char kLogSource[] = "FilterLibrary";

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

// The port's receives, without a thread of their own: a consumer waiting for a completion
// while a receive is posted takes the next frame off the socket itself, into the receive
// posted first, and returns it as its own completion. Every consumer waits in one hand-off
// wait (platform/HandOffWait.h) where the socket is a one-shot member: a frame wakes one
// waiting consumer and no other, and the socket is armed again as soon as that consumer has
// taken its frame, so the next frame wakes the next waiting consumer while the first one
// still works on its own. The socket is armed only while a receive is posted: with none
// posted, frames wait with the driver and its own send time-out applies to them. A consumer
// that waits with WaitCompletionHolding keeps the socket disarmed after its frame (holds
// it) and takes the next frame itself, until it hands over: a burst of frames then costs one
// wake, not one per frame. Finding none, the holder waits for the next frame on the socket
// alone, still holding it: the others sleep in the hand-off wait with the socket disarmed, so
// a frame wakes the holder and nobody else. (Were they all waiting on the armed socket, a
// frame that came before the consumer woken for the one before it had run would wake
// another, to find nothing.)
class SocketPort final : public Port {
public:
    SocketPort(Platform::SeqPacketSocket messages, Platform::SeqPacketSocket commands,
               Platform::WakeEvent finished, Platform::HandOffWait waiters)
        : messages_(std::move(messages)),
          commands_(std::move(commands)),
          finished_(std::move(finished)),
          waiters_(std::move(waiters)) {}

    ~SocketPort() override { Cancel(); }

    HRESULT GetMessage(uint8_t* buffer, uint32_t size) override {
        if (buffer == nullptr || size < driver::kMessageFrameSize) return FromWin32(Platform::kErrorInvalidParameter);
        std::unique_lock guard(lock_);
        if (cancelled_) return FromWin32(Platform::kErrorOperationAborted);
        if (broken_) return FromWin32(Platform::kErrorInvalidHandle);
        posted_.push_back({buffer, size});
        // The first receive posted while none was: the socket is watched again (a frame
        // already there wakes one waiting consumer at once).
        const bool arm = ArmLocked();
        guard.unlock();
        if (arm) Arm();
        return kIoPending;
    }

    bool WaitCompletion(Completion* completion, uint32_t timeoutMs) override {
        return Wait(completion, timeoutMs, false);
    }

    bool WaitCompletionHolding(Completion* completion, uint32_t timeoutMs) override {
        return Wait(completion, timeoutMs, true);
    }

    void HandOver() override {
        std::unique_lock guard(lock_);
        if (HoldsLocked()) ReleaseHoldLocked(guard);
    }

    // The port's receives: the holder of the socket takes the next frame itself; otherwise
    // the waiter the armed socket wakes does.
    bool Wait(Completion* completion, uint32_t timeoutMs, bool hold) {
        const bool unlimited = timeoutMs == 0xFFFFFFFFu;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
        std::unique_lock guard(lock_);
        while (HoldsLocked()) {
            // This consumer kept the socket: the next frame is its own, at once when one is
            // there, else when it comes. With nothing to receive into, or the port going, the
            // socket is armed for every waiter instead.
            if (!completions_.empty() || cancelled_ || broken_ || posted_.empty()) {
                ReleaseHoldLocked(guard);
                break;
            }
            // Let go while the frame is taken; finding none, Receive holds the socket again.
            held_ = false;
            if (Receive(guard, completion, hold, /*keepWhenEmpty=*/true)) return true;
            const uint32_t left = unlimited ? Platform::HandOffWait::kInfinite : LeftMs(deadline);
            if (!unlimited && left == 0) {
                ReleaseHoldLocked(guard);
                return false;
            }
            guard.unlock();
            const bool waited = AwaitFrameHolding(left);
            guard.lock();
            if (!waited && HoldsLocked()) {
                // The wait itself failed: the socket goes to the hand-off wait, as with nothing
                // to receive into.
                ReleaseHoldLocked(guard);
                break;
            }
        }
        for (;;) {
            if (!completions_.empty()) {
                *completion = std::move(completions_.front());
                completions_.pop_front();
                return true;
            }
            if (Drained()) return false;
            const uint32_t left = unlimited ? Platform::HandOffWait::kInfinite : LeftMs(deadline);
            if (!unlimited && left == 0) return false;
            if (cancelled_ || broken_) {
                // A consumer is still filling the last receive; it completes that one itself.
                // Waited for here, not in the hand-off wait, whose finished event stays set.
                if (unlimited) {
                    settled_.wait(guard);
                } else {
                    settled_.wait_until(guard, deadline);
                }
                continue;
            }
            guard.unlock();
            uint64_t tags[2];
            size_t reported = 0;
            const Platform::Errno err = waiters_.Wait(tags, reported, left);
            guard.lock();
            if (err != 0) {
                // The wait itself failed: nothing can be received any more.
                BreakLocked();
                continue;
            }
            if (std::find(tags, tags + reported, kSocketTag) == tags + reported) continue;  // finished, or timed out
            // The socket is disarmed now: this consumer alone looks at it.
            armed_ = false;
            if (cancelled_ || broken_ || posted_.empty()) continue;  // the next post arms it again
            if (Receive(guard, completion, hold)) return true;
        }
    }

    void Cancel() override {
        std::lock_guard guard(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        FailPostedLocked(FromWin32(Platform::kErrorOperationAborted));
        // Commands and replies go on: what is still being answered (at shutdown, say) must
        // reach the driver.
        FinishLocked();
    }

    HRESULT SendMessage(std::span<uint8_t> command, uint32_t* returned) override {
        if (returned != nullptr) *returned = 0;
        if (!CommandSizeOk(command.size())) return FromWin32(Platform::kErrorInvalidParameter);
        std::lock_guard sending(commandLock_);
        if (const HRESULT owed = TakeOwedAnswersLocked(); owed != kOk) return owed;
        const Platform::Errno err = commands_.Send(command.data(), command.size(), kRequestTimeoutMs);
        if (err != 0) return FromWin32(LinkError(err.Value()));
        driver::CommandAnswer answer;
        if (const HRESULT received = ReceiveAnswerLocked(&answer); received != kOk) {
            // An answer that did not come in time may still come: it is owed, so that the
            // next command does not take it for its own.
            if (received == FromWin32(Platform::kErrorTimeout)) ++owedAnswers_;
            return received;
        }
        if (!NtStatus::IsSuccess(answer.status)) return FromWin32(Win32FromNt(answer.status));
        // The driver leaves its answer to a query in the first payload word; for every other
        // command the word comes back as sent.
        ByteWriter word(command.subspan(driver::command::kPayloadWord0.offset, 4));
        word.WriteU32(answer.payloadWord);
        if (returned != nullptr) *returned = answer.returnedLength;
        return kOk;
    }

    HRESULT PostMessage(std::span<const uint8_t> command) override {
        if (!CommandSizeOk(command.size())) return FromWin32(Platform::kErrorInvalidParameter);
        std::lock_guard sending(commandLock_);
        if (const HRESULT owed = TakeOwedAnswersLocked(); owed != kOk) return owed;
        const Platform::Errno err = commands_.Send(command.data(), command.size(), kRequestTimeoutMs);
        if (err != 0) return FromWin32(LinkError(err.Value()));
        ++owedAnswers_;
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

    // The tags of the hand-off wait's members.
    static constexpr uint64_t kSocketTag = 1;
    static constexpr uint64_t kFinishedTag = 2;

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

    static bool CommandSizeOk(size_t size) {
        return size >= driver::command::kMinimumSize && size <= driver::kKernelCommandLimit;
    }

    // The next answer on the command connection (the caller holds commandLock_).
    HRESULT ReceiveAnswerLocked(driver::CommandAnswer* answer) {
        uint8_t packet[64];
        size_t length = 0;
        const Platform::Errno err = commands_.Receive(packet, sizeof(packet), length, kRequestTimeoutMs);
        if (err != 0) return FromWin32(LinkError(err.Value()));
        if (!driver::DecodeCommandAnswer({packet, length}, answer)) return FromWin32(Platform::kErrorInvalidData);
        return kOk;
    }

    // The answers of posted commands, in the order sent. The driver answers a command as soon
    // as it has run it, so these are there already unless the last post was a moment ago.
    HRESULT TakeOwedAnswersLocked() {
        for (; owedAnswers_ > 0; --owedAnswers_) {
            driver::CommandAnswer answer;
            if (const HRESULT received = ReceiveAnswerLocked(&answer); received != kOk) return received;
            if (!NtStatus::IsSuccess(answer.status)) {
                GLOG(Logging::Warning, "The driver refused a command sent without waiting: 0x%08X",
                     static_cast<unsigned>(answer.status));
            }
        }
        return kOk;
    }

    static uint32_t LeftMs(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, 0x7FFFFFFF)) : 0;
    }

    // Nothing can complete any more: the port is cancelled or broken and no receive is posted
    // or being filled.
    bool Drained() const { return (cancelled_ || broken_) && posted_.empty() && !filling_; }

    void FailPostedLocked(HRESULT result) {
        for (const Posted& posted : posted_) completions_.push_back({posted.buffer, 0, result, nullptr});
        posted_.clear();
    }

    // Whether the socket is to be watched for the next frame: not when it is watched
    // already, a consumer is taking a frame off it (that one arms it when done), or no
    // receive is posted. True: the caller arms it (Arm) once it has released the lock, so
    // that the consumer the next frame wakes does not wait for the lock.
    bool ArmLocked() {
        if (armed_ || filling_ || held_ || cancelled_ || broken_ || posted_.empty()) return false;
        armed_ = true;
        return true;
    }

    void Arm() {
        if (waiters_.Rearm(messages_.Fd(), kSocketTag) == 0) return;
        std::lock_guard guard(lock_);
        BreakLocked();
    }

    // Every waiting consumer looks again: the port is cancelled or broken.
    void FinishLocked() {
        (void)finished_.Signal();
        settled_.notify_all();
    }

    void BreakLocked() {
        if (broken_ || cancelled_) return;
        broken_ = true;
        FailPostedLocked(FromWin32(Platform::kErrorInvalidHandle));
        FinishLocked();
    }

    // Whether the calling thread holds the socket.
    bool HoldsLocked() const { return held_ && holder_ == std::this_thread::get_id(); }

    // The holder lets go of the socket: it goes back to the hand-off wait, armed there when a
    // receive is posted. Called, and returns, with the lock held.
    void ReleaseHoldLocked(std::unique_lock<std::mutex>& guard) {
        held_ = false;
        if (!ArmLocked()) return;
        guard.unlock();
        Arm();
        guard.lock();
    }

    // The holder's wait for the next frame, on the socket alone (or the port's end), up to
    // `timeoutMs` (kInfinite: no limit). What it found is for the caller to look at; false
    // when the wait itself failed.
    bool AwaitFrameHolding(uint32_t timeoutMs) {
        pollfd socket{messages_.Fd(), POLLIN, 0};
        const int waitMs = timeoutMs == Platform::HandOffWait::kInfinite
                               ? Platform::kWaitForever
                               : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
        return Platform::WaitAny({&socket, 1}, finished_.Fd(), waitMs) != Platform::WaitResult::Error;
    }

    // Takes one frame off the socket into the receive posted first, and arms the socket for
    // the next one, or with `hold` keeps it for this consumer. Called with the lock held;
    // true with the completion and the lock released, false when the socket had nothing
    // after all (the lock held again; the socket armed, or with `keepWhenEmpty` still held by
    // this consumer).
    bool Receive(std::unique_lock<std::mutex>& guard, Completion* completion, bool hold, bool keepWhenEmpty = false) {
        const Posted target = posted_.front();
        // Taken off the list while it is filled, so that Cancel never completes a buffer this
        // consumer is still writing into.
        posted_.pop_front();
        filling_ = true;
        guard.unlock();
        size_t length = 0;
        Platform::Descriptor passed;
        bool cut = false;
        // The wait said readable: this receive does not wait.
        const Platform::Errno err = messages_.Receive(target.buffer, target.size, length, 0, -1, &passed, &cut);
        std::shared_ptr<Platform::Descriptor> file;
        // A descriptor this process could not take in goes on as an empty one (Completion).
        if (err == 0 && (passed.Valid() || cut)) file = std::make_shared<Platform::Descriptor>(std::move(passed));
        guard.lock();
        filling_ = false;
        if (err == ETIMEDOUT) {
            // Nothing there after all (a readiness that did not last): the receive stays
            // posted, first in line as before.
            if (cancelled_ || broken_) {
                *completion = {target.buffer, 0, FromWin32(cancelled_ ? Platform::kErrorOperationAborted
                                                                      : Platform::kErrorInvalidHandle),
                               nullptr};
                settled_.notify_all();
                guard.unlock();
                return true;
            }
            posted_.push_front(target);
            if (keepWhenEmpty) {
                held_ = true;
                holder_ = std::this_thread::get_id();
                return false;
            }
            if (ArmLocked()) {
                guard.unlock();
                Arm();
                guard.lock();
            }
            return false;
        }
        if (err == 0) {
            *completion = {target.buffer, static_cast<uint32_t>(length), kOk, std::move(file)};
            if (hold && !cancelled_ && !broken_) {
                held_ = true;
                holder_ = std::this_thread::get_id();
                guard.unlock();
                return true;
            }
        } else if (err == EMSGSIZE) {
            // Longer than any frame of the driver: consumed, and reported on its buffer.
            *completion = {target.buffer, target.size, FromWin32(Platform::kErrorMoreData), nullptr};
        } else {
            *completion = {target.buffer, 0, FromWin32(LinkError(err.Value())), nullptr};
            BreakLocked();
        }
        if (cancelled_ || broken_) settled_.notify_all();
        // The next frame is for the next waiting consumer.
        const bool arm = ArmLocked();
        guard.unlock();
        if (arm) Arm();
        return true;
    }

    Platform::SeqPacketSocket messages_;
    Platform::SeqPacketSocket commands_;
    // Set once the port is cancelled or broken; every consumer in the hand-off wait sees it.
    const Platform::WakeEvent finished_;
    // The consumers' wait: the message socket (one-shot) and `finished_` (level).
    Platform::HandOffWait waiters_;
    std::mutex commandLock_;
    // Answers of posted commands still on the command connection (under commandLock_).
    uint32_t owedAnswers_ = 0;
    std::mutex replyLock_;
    std::mutex lock_;
    // A filled receive settled while the port was cancelled or broken (consumers waiting for
    // the port to drain).
    std::condition_variable settled_;
    std::deque<Posted> posted_;
    std::deque<Completion> completions_;
    // The socket is watched for the next frame.
    bool armed_ = false;
    // A consumer is taking a frame off the socket.
    bool filling_ = false;
    // A consumer keeps the socket disarmed between its frames (WaitCompletionHolding): the
    // holder.
    bool held_ = false;
    std::thread::id holder_;
    bool cancelled_ = false;
    bool broken_ = false;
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
        std::vector<uint8_t> packet(kControlAnswerLimit);
        size_t length = 0;
        Platform::Errno err = 0;
        // The answers of requests that timed out, should they come after all: dropped, so that
        // this request gets its own.
        for (; owedAnswers_ > 0; --owedAnswers_) {
            err = socket_.Receive(packet.data(), packet.size(), length, kRequestTimeoutMs);
            if (err != 0) break;
        }
        if (err == 0) err = socket_.Send(request.data(), request.size(), kRequestTimeoutMs);
        if (err == 0) {
            err = socket_.Receive(packet.data(), packet.size(), length, kRequestTimeoutMs);
            if (err == ETIMEDOUT) ++owedAnswers_;
        }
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
    // Answers of requests that timed out, still to come (under lock_).
    uint32_t owedAnswers_ = 0;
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

    Platform::WakeEvent finished;
    if (!finished.Open()) return FromWin32(Platform::Win32FromErrno(errno));
    Platform::HandOffWait waiters;
    Platform::Errno err = waiters.Open();
    if (err == 0) err = waiters.AddOneShot(messages.Fd(), SocketPort::kSocketTag);
    if (err == 0) err = waiters.AddLevel(finished.Fd(), SocketPort::kFinishedTag);
    if (err != 0) return FromWin32(Platform::Win32FromErrno(err));
    try {
        *port = std::make_unique<SocketPort>(std::move(messages), std::move(commands), std::move(finished),
                                             std::move(waiters));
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
