#include "driver/testing/TestAgent.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "driver/wire/Endpoints.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver::testing {

namespace {

// How long a send, connect or receive of the agent's side may take (scaled, Wait.h).
uint32_t AnswerLimitMs() {
    return gardelin::testing::ScaledMs(TestAgent::kAnswerTimeoutMs);
}

// Replies and contexts are small; anything up to this size is read whole.
constexpr size_t kAnswerPacketLimit = 64 * 1024;

bool Sha256(std::span<const uint8_t> data, HandshakeValue* digest) {
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), digest->data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == digest->size();
}

// The proof of `step` over both random values and the secret; the buffer that held the
// secret is cleared at once.
bool Proof(uint32_t step, const HandshakeValue& agentRandom, const HandshakeValue& driverRandom,
           const HandshakeSecret& secret, HandshakeValue* proof) {
    auto input = HandshakeProofInput(step, agentRandom, driverRandom, secret);
    const bool ok = Sha256(input, proof);
    OPENSSL_cleanse(input.data(), input.size());
    return ok;
}

// One packet, waited for up to the answer time-out.
bool ReceivePacket(Platform::SeqPacketSocket& socket, std::vector<uint8_t>* packet) {
    packet->resize(kAnswerPacketLimit);
    size_t length = 0;
    if (socket.Receive(packet->data(), packet->size(), length, AnswerLimitMs()) != 0)
        return false;
    packet->resize(length);
    return true;
}

// The port's 4-byte answer to a connection; kNoAnswer when none came.
int32_t ReceiveConnectAnswer(Platform::SeqPacketSocket& socket) {
    std::vector<uint8_t> packet;
    int32_t status = TestAgent::kNoAnswer;
    if (!ReceivePacket(socket, &packet) || !DecodeConnectAnswer(packet, &status)) return TestAgent::kNoAnswer;
    return status;
}

}  // namespace

TestAgent::TestAgent() {
    stopFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

TestAgent::~TestAgent() {
    Disconnect();
    CloseDevice();
    stopFd_.Reset();
}

// ---- Control device -----------------------------------------------------------------

int32_t TestAgent::Open(uint32_t timeoutMs) {
    CloseDevice();
    if (device_.Connect(ControlDevicePath(), timeoutMs) != 0) return kNoAnswer;
    std::vector<uint8_t> packet;
    ControlAnswer answer;
    if (!ReceivePacket(device_, &packet) || !DecodeControlAnswer(packet, &answer)) {
        device_.Close();
        return kNoAnswer;
    }
    // A refused open leaves no handle: the device closes its end.
    if (!NtStatus::IsSuccess(answer.status)) device_.Close();
    return answer.status;
}

void TestAgent::CloseDevice() {
    device_.Close();
}

bool TestAgent::DeviceOpen() const {
    return device_.IsOpen();
}

int32_t TestAgent::Control(uint32_t code, std::span<const uint8_t> input, uint32_t outputCapacity,
                           std::vector<uint8_t>* output, uint32_t* information) {
    if (output != nullptr) output->clear();
    if (information != nullptr) *information = 0;
    const std::vector<uint8_t> request =
        EncodeControlRequest(ControlRequest{code, outputCapacity, {input.begin(), input.end()}});
    if (request.empty() || device_.Send(request.data(), request.size(), AnswerLimitMs()) != 0)
        return kNoAnswer;
    std::vector<uint8_t> packet;
    ControlAnswer answer;
    if (!ReceivePacket(device_, &packet) || !DecodeControlAnswer(packet, &answer)) return kNoAnswer;
    if (information != nullptr) *information = static_cast<uint32_t>(answer.output.size());
    if (output != nullptr) *output = std::move(answer.output);
    return answer.status;
}

int32_t TestAgent::Handshake(const HandshakeSecret& secret) {
    HandshakeBlock start;
    if (::getrandom(start.random.data(), start.random.size(), 0) !=
        static_cast<ssize_t>(start.random.size())) {
        return kNoAnswer;
    }
    std::vector<uint8_t> output;
    const auto startInput = EncodeHandshakeBlock(start);
    int32_t status = Control(static_cast<uint32_t>(ControlCode::AuthenticateStart), startInput,
                             kHandshakeBlockSize, &output);
    if (status != NtStatus::STATUS_SUCCESS) return status;
    HandshakeBlock driver;
    if (!DecodeHandshakeBlock(output, &driver)) return kNoAnswer;

    // The driver proves it knows the secret first; a driver that cannot is not answered.
    HandshakeValue expected{};
    if (!Proof(kHandshakeStepDriver, start.random, driver.random, secret, &expected)) return kNoAnswer;
    if (!ProofsEqual(expected.data(), driver.proof.data(), expected.size()))
        return NtStatus::STATUS_ACCESS_DENIED;

    HandshakeBlock complete;
    complete.random = start.random;
    if (!Proof(kHandshakeStepAgent, start.random, driver.random, secret, &complete.proof)) return kNoAnswer;
    const auto completeInput = EncodeHandshakeBlock(complete);
    return Control(static_cast<uint32_t>(ControlCode::AuthenticateComplete), completeInput, 0);
}

// ---- Port ---------------------------------------------------------------------------

int32_t TestAgent::Connect(const PortConnectionContext& context) {
    const auto bytes = EncodePortConnectionContext(context);
    return ConnectRaw(bytes);
}

int32_t TestAgent::ConnectRaw(std::span<const uint8_t> context) {
    Disconnect();
    if (port_.Connect(PortPath(), AnswerLimitMs()) != 0) return kNoAnswer;
    // A port that refuses before reading the context (not root, not admitted) may already
    // have answered and closed: its answer is still there to read, so a failed send is not
    // the end.
    (void)port_.Send(context.data(), context.size(), AnswerLimitMs());
    int32_t status = ReceiveConnectAnswer(port_);
    if (status != NtStatus::STATUS_SUCCESS) {
        port_.Close();
        return status;
    }
    receiver_ = std::thread([this] { ReceiveLoop(); });

    if (commands_.Connect(CommandPortPath(), AnswerLimitMs()) != 0) {
        Disconnect();
        return kNoAnswer;
    }
    status = ReceiveConnectAnswer(commands_);
    if (status != NtStatus::STATUS_SUCCESS) Disconnect();
    return status;
}

void TestAgent::Disconnect() {
    if (receiver_.joinable()) {
        // Shutting the socket down wakes the receiver even if the stop signal cannot be given.
        const uint64_t one = 1;
        if (::write(stopFd_.Get(), &one, sizeof(one)) != sizeof(one)) ::shutdown(port_.Fd(), SHUT_RDWR);
        receiver_.join();
        // The stop signal is consumed so that the next connection's receiver runs.
        uint64_t value = 0;
        [[maybe_unused]] ssize_t ignored = ::read(stopFd_.Get(), &value, sizeof(value));
    }
    commands_.Close();
    port_.Close();
}

bool TestAgent::Connected() const {
    return port_.IsOpen();
}

int32_t TestAgent::Command(KernelCommandCode code, std::span<const uint8_t> payload, CommandAnswer* answer) {
    const std::vector<uint8_t> message = EncodeKernelCommand(code, payload);
    if (message.empty()) return kNoAnswer;
    return CommandRaw(message, answer);
}

int32_t TestAgent::CommandRaw(std::span<const uint8_t> message, CommandAnswer* answer) {
    if (commands_.Send(message.data(), message.size(), AnswerLimitMs()) != 0) return kNoAnswer;
    std::vector<uint8_t> packet;
    CommandAnswer decoded;
    if (!ReceivePacket(commands_, &packet) || !DecodeCommandAnswer(packet, &decoded)) return kNoAnswer;
    if (answer != nullptr) *answer = decoded;
    return decoded.status;
}

// ---- Records ------------------------------------------------------------------------

void TestAgent::SetAnswerHandler(AnswerHandler handler) {
    auto shared = std::make_shared<const AnswerHandler>(std::move(handler));
    std::lock_guard guard(lock_);
    handler_ = std::move(shared);
}

std::optional<ReceivedMessage> TestAgent::WaitMessage(uint32_t timeoutMs,
                                                      std::optional<KernelMessageType> type) {
    std::unique_lock guard(lock_);
    std::optional<ReceivedMessage> found;
    auto take = [&] {
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (!type || it->Type() == *type) {
                found = std::move(*it);
                messages_.erase(it);
                return true;
            }
        }
        return false;
    };
    arrived_.wait_for(guard, gardelin::testing::Scaled(std::chrono::milliseconds(timeoutMs)), take);
    return found;
}

int32_t TestAgent::Reply(uint64_t messageId, std::span<const uint8_t> body) {
    const std::vector<uint8_t> frame =
        EncodeReplyFrame(ReplyHeader{NtStatus::STATUS_SUCCESS, messageId}, body);
    if (frame.empty()) return kNoAnswer;
    std::lock_guard sending(sendLock_);
    return port_.Send(frame.data(), frame.size(), AnswerLimitMs()) == 0 ? NtStatus::STATUS_SUCCESS
                                                                         : kNoAnswer;
}

void TestAgent::KeepRecords(bool keep) {
    std::lock_guard guard(lock_);
    keepRecords_ = keep;
}

size_t TestAgent::Received() const {
    std::lock_guard guard(lock_);
    return received_;
}

void TestAgent::ReceiveLoop() {
    std::vector<uint8_t> packet(kMessageFrameSize);
    // The message the handler sees, in a buffer used again for every record: answering
    // costs no allocation, only keeping the record does.
    ReceivedMessage current;
    current.record.reserve(kKernelMessageSize);
    for (;;) {
        size_t length = 0;
        const Platform::Errno err = port_.Receive(packet.data(), packet.size(), length,
                                      Platform::SeqPacketSocket::kInfinite, stopFd_.Get());
        if (err == EMSGSIZE) continue;
        if (err != 0) return;
        MessageHeader header;
        std::span<const uint8_t> record;
        if (!DecodeMessageFrame({packet.data(), length}, &header, &record)) continue;
        current.header = header;
        current.record.assign(record.begin(), record.end());

        std::shared_ptr<const AnswerHandler> handler;
        if (header.replyLength > 0) {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        // The answer first, as an agent answers: the driver's question waits on it, the
        // record's keeping does not.
        if (handler && *handler) {
            if (const std::optional<std::vector<uint8_t>> body = (*handler)(current)) Reply(header.messageId, *body);
        }
        {
            std::lock_guard guard(lock_);
            if (keepRecords_) messages_.push_back(current);
            ++received_;
        }
        arrived_.notify_all();
    }
}

}  // namespace gardelin::driver::testing
