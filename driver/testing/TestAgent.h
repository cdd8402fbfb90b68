// The agent's side of the driver link as tests play it: opens the control device, passes
// the handshake, connects the port, sends commands, receives records and answers
// questions, all over the real sockets and through driver/wire/.
//
// A receive thread runs while the port is connected: every record is kept in arrival
// order for WaitMessage, and a question (a message that waits for a reply) is first
// offered to the answer handler, whose body (if any) goes back at once, before the record
// is kept; without a handler, or when it answers nullopt, the question stays unanswered
// (the driver's time-out decides) unless the test replies itself with Reply.
//
// Threads: the public calls belong to the test's thread; the handler runs on the receive
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/wire/ControlDevice.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/PortProtocol.h"
#include "platform/Descriptor.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin::driver::testing {

struct ReceivedMessage {
    MessageHeader header;
    std::vector<uint8_t> record;  // 6,016 bytes
    KernelMessageType Type() const { return PeekMessageType(record).value_or(KernelMessageType{}); }
};

class TestAgent {
public:
    using AnswerHandler = std::function<std::optional<std::vector<uint8_t>>(const ReceivedMessage& message)>;

    // What the calls below answer when no answer came at all: nothing listens, the
    // connection broke, or the answer was not a well-formed packet.
    static constexpr int32_t kNoAnswer = -1;
    // How long a call waits for the driver's answer (scaled, foundation/testing/Wait.h): a
    // command may load kernel programs, which takes seconds on a loaded machine.
    static constexpr uint32_t kAnswerTimeoutMs = 20000;

    TestAgent();
    ~TestAgent();  // disconnects and closes
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    // --- Control device ---
    // Opens the device: the create status (0, or STATUS_ACCESS_DENIED for a second open);
    // kNoAnswer when nothing listens.
    int32_t Open(uint32_t timeoutMs = 2000);
    void CloseDevice();
    bool DeviceOpen() const;
    // One control request; the output bytes returned go to `output`.
    int32_t Control(uint32_t code, std::span<const uint8_t> input, uint32_t outputCapacity,
                    std::vector<uint8_t>* output = nullptr, uint32_t* information = nullptr);
    // START and COMPLETE with the secret; checks the driver's proof too (a wrong one gives
    // STATUS_ACCESS_DENIED without sending COMPLETE). The final status.
    int32_t Handshake(const HandshakeSecret& secret);

    // --- Port ---
    // Connects the message socket with the context, then the command socket. The port's
    // answer (0 admitted; the command socket's refusal when only that one was refused).
    int32_t Connect(const PortConnectionContext& context = {});
    // Sends raw bytes as the context (lengths other than 80).
    int32_t ConnectRaw(std::span<const uint8_t> context);
    void Disconnect();
    bool Connected() const;
    // One command: its status; the driver's answer in `answer`.
    int32_t Command(KernelCommandCode code, std::span<const uint8_t> payload = {}, CommandAnswer* answer = nullptr);
    // A whole command message as given (bad lengths included).
    int32_t CommandRaw(std::span<const uint8_t> message, CommandAnswer* answer = nullptr);
    // The command socket, for a benchmark child that times raw commands on its inherited
    // copy while this object waits for it; -1 when not connected.
    int CommandFd() const { return commands_.Fd(); }

    // --- Records ---
    void SetAnswerHandler(AnswerHandler handler);
    // The next record received (of `type`, when given), waiting up to the time-out.
    std::optional<ReceivedMessage> WaitMessage(uint32_t timeoutMs, std::optional<KernelMessageType> type = {});
    // Whether received records are kept for WaitMessage (the default); a benchmark that
    // only counts them turns it off. Received() counts them either way.
    void KeepRecords(bool keep);
    // Replies to a question by its message id.
    int32_t Reply(uint64_t messageId, std::span<const uint8_t> body);
    size_t Received() const;

private:
    void ReceiveLoop();

    Platform::SeqPacketSocket device_;
    Platform::SeqPacketSocket port_;
    Platform::SeqPacketSocket commands_;
    Platform::Descriptor stopFd_;
    std::thread receiver_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<ReceivedMessage> messages_;
    size_t received_ = 0;
    bool keepRecords_ = true;
    // Shared, so that the receive thread takes it without copying the function.
    std::shared_ptr<const AnswerHandler> handler_;
    std::mutex sendLock_;
};

}  // namespace gardelin::driver::testing
