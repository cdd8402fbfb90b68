// The kernel layer's two socket endpoints, the control device and the communication port,
// driven by the test agent over real sockets, with small routines standing in for the
// driver's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/DeviceObject.h"
#include "driver/kernel/Kernel.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin::driver::testing {
namespace {

using gardelin::testing::Eventually;
using gardelin::testing::Exists;
using gardelin::testing::StaysFalse;
using kernel::CommunicationPort;
using kernel::DeviceObject;
using std::chrono::milliseconds;

constexpr uint32_t kNobody = 65534;

// Connects to `path` as a process whose effective uid is `uid`, which is what the peer's
// credentials report. Only the connecting thread changes identity (the raw system calls
// act on the calling thread alone), and its file-system uid stays 0 so that it can still
// reach the root-only socket directory.
Platform::SeqPacketSocket ConnectAs(uint32_t uid, const std::string& path) {
    Platform::SeqPacketSocket socket;
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
        ::syscall(SYS_setfsuid, 0);
        (void)socket.Connect(path, 2000);  // the caller looks at the socket
        ::syscall(SYS_setresuid, -1, 0, -1);
    }).join();
    return socket;
}

int32_t ReceiveStatus(Platform::SeqPacketSocket& socket, bool control) {
    std::vector<uint8_t> packet(1024);
    size_t length = 0;
    if (socket.Receive(packet.data(), packet.size(), length, 5000) != 0) return TestAgent::kNoAnswer;
    packet.resize(length);
    int32_t status = TestAgent::kNoAnswer;
    if (control) {
        ControlAnswer answer;
        if (DecodeControlAnswer(packet, &answer)) status = answer.status;
    } else {
        DecodeConnectAnswer(packet, &status);
    }
    return status;
}

class SocketLayerTest : public ::testing::Test {
protected:
    TestRoot root_{"socketlayer"};
    kernel::Kernel kernel_;
};

// ---- Control device ------------------------------------------------------------------

class DeviceObjectTest : public SocketLayerTest {
protected:
    struct Request {
        uint32_t code = 0;
        size_t bufferSize = 0;
        uint32_t inputLength = 0;
        uint32_t outputCapacity = 0;
        std::vector<uint8_t> buffer;  // as the routine found it
    };

    void SetUp() override {
        kernel::DeviceCallbacks callbacks;
        // One handle at a time, as the driver's create routine keeps it.
        callbacks.create = [this](uint32_t processId) {
            std::lock_guard guard(lock_);
            if (open_) return NtStatus::STATUS_ACCESS_DENIED;
            open_ = true;
            opener_ = processId;
            return NtStatus::STATUS_SUCCESS;
        };
        callbacks.close = [this] {
            std::lock_guard guard(lock_);
            open_ = false;
            ++closes_;
        };
        callbacks.deviceControl = [this](uint32_t code, std::span<uint8_t> buffer, uint32_t inputLength,
                                         uint32_t outputCapacity, uint32_t* information) {
            std::lock_guard guard(lock_);
            requests_.push_back(
                {code, buffer.size(), inputLength, outputCapacity, {buffer.begin(), buffer.end()}});
            // The output overwrites the input in the same buffer: each byte becomes 0xA0 + its index.
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
            *information = claimed_;
            return status_;
        };
        ASSERT_EQ(device_.Create(ControlDevicePath(), callbacks), NtStatus::STATUS_SUCCESS);
    }

    int Closes() {
        std::lock_guard guard(lock_);
        return closes_;
    }

    std::mutex lock_;
    bool open_ = false;
    uint32_t opener_ = 0;
    int closes_ = 0;
    uint32_t claimed_ = 0;
    int32_t status_ = NtStatus::STATUS_SUCCESS;
    std::vector<Request> requests_;
    DeviceObject device_{kernel_};
};

TEST_F(DeviceObjectTest, OneOpenHandleAtATimeAndCloseRunsOncePerHandle) {
    TestAgent first;
    TestAgent second;
    ASSERT_EQ(first.Open(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(opener_, static_cast<uint32_t>(::getpid()));
    // A refused create leaves no handle and so no close.
    EXPECT_EQ(second.Open(), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_FALSE(second.DeviceOpen());
    EXPECT_TRUE(first.DeviceOpen());

    first.CloseDevice();
    ASSERT_TRUE(Eventually([&] { return Closes() == 1; }));
    ASSERT_EQ(second.Open(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Closes(), 1);
}

TEST_F(DeviceObjectTest, NonRootPeerIsRefusedWithoutACreate) {
    Platform::SeqPacketSocket socket = ConnectAs(kNobody, ControlDevicePath());
    ASSERT_TRUE(socket.IsOpen());
    EXPECT_EQ(ReceiveStatus(socket, true), NtStatus::STATUS_ACCESS_DENIED);
    TestAgent agent;
    EXPECT_EQ(agent.Open(), NtStatus::STATUS_SUCCESS) << "the refused peer took the handle";
}

TEST_F(DeviceObjectTest, BufferedIoReturnsTheOutputTheRoutineLeft) {
    struct Case {
        const char* name;
        uint32_t inputLength;
        uint32_t outputCapacity;
        uint32_t claimed;  // the information the routine sets
        int32_t status;
        size_t expectedBuffer;
        size_t expectedOutput;
    };
    const Case cases[] = {
        {"output larger than input", 4, 65, 65, NtStatus::STATUS_SUCCESS, 65, 65},
        {"input larger than output", 100, 8, 8, NtStatus::STATUS_SUCCESS, 100, 8},
        {"information capped at the capacity", 16, 4, 1000, NtStatus::STATUS_SUCCESS, 16, 4},
        {"no buffer at all", 0, 0, 0, NtStatus::STATUS_SUCCESS, 0, 0},
        {"an error returns no bytes", 8, 8, 8, NtStatus::STATUS_INVALID_PARAMETER, 8, 0},
        {"a warning returns its bytes", 8, 8, 8, NtStatus::STATUS_BUFFER_OVERFLOW, 8, 8},
    };
    TestAgent agent;
    ASSERT_EQ(agent.Open(), NtStatus::STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(lock_);
            requests_.clear();
            claimed_ = c.claimed;
            status_ = c.status;
        }
        std::vector<uint8_t> input(c.inputLength);
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i + 1);
        std::vector<uint8_t> output;
        uint32_t information = 99;
        EXPECT_EQ(agent.Control(0x222008, input, c.outputCapacity, &output, &information), c.status);
        EXPECT_EQ(information, c.expectedOutput);
        ASSERT_EQ(output.size(), c.expectedOutput);
        for (size_t i = 0; i < output.size(); ++i) EXPECT_EQ(output[i], 0xA0 + i);

        std::lock_guard guard(lock_);
        ASSERT_EQ(requests_.size(), 1u);
        const Request& seen = requests_[0];
        EXPECT_EQ(seen.code, 0x222008u);
        EXPECT_EQ(seen.inputLength, c.inputLength);
        EXPECT_EQ(seen.outputCapacity, c.outputCapacity);
        ASSERT_EQ(seen.bufferSize, c.expectedBuffer);
        // The input first, zeros after it.
        for (size_t i = 0; i < seen.buffer.size(); ++i) {
            EXPECT_EQ(seen.buffer[i], i < input.size() ? input[i] : 0) << "byte " << i;
        }
    }
}

TEST_F(DeviceObjectTest, MalformedFramesAreRefusedWithoutADispatch) {
    auto frame = [](uint32_t code, uint32_t inputLength, uint32_t capacity, size_t carried) {
        std::vector<uint8_t> bytes;
        ByteWriter writer(&bytes);
        writer.WriteU32(code);
        writer.WriteU32(inputLength);
        writer.WriteU32(capacity);
        writer.WriteZeros(carried);
        return bytes;
    };
    const std::vector<std::vector<uint8_t>> frames = {
        {1, 2, 3},                                                             // shorter than the header
        frame(0x222008, 10, 0, 3),                                             // input length above what came
        frame(0x222008, 2, 0, 3),                                              // input length below what came
        frame(0x222008, 0, kControlBufferLimit + 1, 0),                        // capacity above the cap
        frame(0x222008, kControlBufferLimit + 1, 0, kControlBufferLimit + 1),  // input above the cap
    };
    Platform::SeqPacketSocket raw;
    ASSERT_EQ(raw.Connect(ControlDevicePath(), 2000), 0);
    ASSERT_EQ(ReceiveStatus(raw, true), NtStatus::STATUS_SUCCESS);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(raw.Send(frames[i].data(), frames[i].size(), 2000), 0);
        EXPECT_EQ(ReceiveStatus(raw, true), NtStatus::STATUS_INVALID_PARAMETER);
    }
    {
        std::lock_guard guard(lock_);
        EXPECT_TRUE(requests_.empty());
    }
    // The handle survives them.
    const auto good = frame(7, 0, 0, 0);
    ASSERT_EQ(raw.Send(good.data(), good.size(), 2000), 0);
    EXPECT_EQ(ReceiveStatus(raw, true), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Closes(), 0);
}

TEST_F(DeviceObjectTest, DeleteClosesTheOpenHandleAndRemovesTheLink) {
    TestAgent agent;
    ASSERT_EQ(agent.Open(), NtStatus::STATUS_SUCCESS);
    ASSERT_TRUE(Exists(ControlDevicePath()));
    device_.Delete();
    EXPECT_FALSE(device_.Exists());
    EXPECT_EQ(Closes(), 1);
    EXPECT_FALSE(Exists(ControlDevicePath()));
    EXPECT_EQ(agent.Control(7, {}, 0), TestAgent::kNoAnswer);
    EXPECT_EQ(TestAgent().Open(200), TestAgent::kNoAnswer);
}

TEST(DeviceObjectCreateTest, AFailedCreationLeavesNoLink) {
    TestRoot root("socketlayer");
    for (kernel::Call call : {kernel::Call::CreateDevice, kernel::Call::CreateSymbolicLink}) {
        kernel::Kernel kernel;
        kernel.Fail(call, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        DeviceObject device(kernel);
        EXPECT_EQ(device.Create(ControlDevicePath(), {}), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(device.Exists());
        EXPECT_FALSE(Exists(ControlDevicePath()));
    }
}

// ---- Communication port --------------------------------------------------------------

std::vector<uint8_t> Record(KernelMessageType type, uint32_t marker) {
    std::vector<uint8_t> record(kKernelMessageSize);
    ByteWriter writer(record);
    writer.Write(type);
    writer.WriteU32(0);
    writer.WriteU64(0);
    writer.WriteU32(marker);
    return record;
}

uint32_t MarkerOf(const ReceivedMessage& message) {
    ByteReader reader(message.record);
    uint32_t marker = 0;
    reader.Skip(16);
    reader.ReadU32(&marker);
    return marker;
}

class CommunicationPortTest : public SocketLayerTest {
protected:
    void SetUp() override {
        kernel::PortCallbacks callbacks;
        callbacks.admit = [this](uint32_t) { return admit_.load(); };
        callbacks.connect = [this](std::span<const uint8_t> context, uint32_t processId) {
            std::lock_guard guard(lock_);
            ++connects_;
            context_.assign(context.begin(), context.end());
            client_ = processId;
            // The driver refuses a short context; so does this stand-in.
            return context.size() < kPortConnectionContextSize ? NtStatus::STATUS_INVALID_PARAMETER_3
                                                               : NtStatus::STATUS_SUCCESS;
        };
        callbacks.disconnect = [this] {
            ++disconnects_;
            // The driver's disconnect closes the client port itself.
            port_.CloseClient();
        };
        callbacks.message = [](std::span<uint8_t> input, uint32_t* returnedLength) {
            // Answers in the first payload word, as the isolation query does.
            if (input.size() >= 16) ByteWriter(input.subspan(12)).WriteU32(0xC0FFEE);
            *returnedLength = static_cast<uint32_t>(input.size());
            return NtStatus::STATUS_SUCCESS;
        };
        ASSERT_EQ(port_.Create(PortPath(), CommandPortPath(), callbacks), NtStatus::STATUS_SUCCESS);
    }

    int32_t Ask(std::span<uint8_t> reply, uint32_t* replyLength, uint32_t timeoutMs = 5000) {
        const auto record = Record(KernelMessageType::SyncMsgProcessCreation, 1);
        return port_.SendMessage(record, reply, replyLength, timeoutMs);
    }

    int Connects() {
        std::lock_guard guard(lock_);
        return connects_;
    }

    std::atomic<bool> admit_{true};
    std::mutex lock_;
    int connects_ = 0;
    std::vector<uint8_t> context_;
    uint32_t client_ = 0;
    std::atomic<int> disconnects_{0};
    CommunicationPort port_{kernel_};
};

TEST_F(CommunicationPortTest, ARefusedConnectLeavesNoClient) {
    TestAgent agent;
    admit_ = false;
    EXPECT_EQ(agent.Connect(), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Connects(), 0) << "the connect routine ran for a process that was not admitted";
    Platform::SeqPacketSocket stranger = ConnectAs(kNobody, PortPath());
    const auto zeros = EncodePortConnectionContext({});
    ASSERT_EQ(stranger.Send(zeros.data(), zeros.size(), 2000), 0);
    admit_ = true;
    EXPECT_EQ(ReceiveStatus(stranger, false), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Connects(), 0);

    // Refused by the connect routine: its status comes back, and no disconnect follows.
    const std::vector<uint8_t> shortContext(kPortConnectionContextSize - 1);
    EXPECT_EQ(agent.ConnectRaw(shortContext), NtStatus::STATUS_INVALID_PARAMETER_3);
    EXPECT_FALSE(agent.Connected());
    EXPECT_FALSE(port_.HasClient());

    // Nothing of the refusals is left: the next connect is admitted.
    PortConnectionContext context;
    context.maxFileSize = 0x1234;
    context.mbrWriteCheck = 7;
    ASSERT_EQ(agent.Connect(context), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(port_.HasClient());
    EXPECT_EQ(port_.ClientProcessId(), static_cast<uint32_t>(::getpid()));
    std::lock_guard guard(lock_);
    EXPECT_EQ(client_, static_cast<uint32_t>(::getpid()));
    const auto sent = EncodePortConnectionContext(context);
    EXPECT_EQ(context_, std::vector<uint8_t>(sent.begin(), sent.end()));
    EXPECT_EQ(disconnects_, 0);
}

TEST_F(CommunicationPortTest, OneClientAtATimeAndDisconnectRunsOnce) {
    TestAgent first;
    TestAgent second;
    ASSERT_EQ(first.Connect(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(second.Connect(), NtStatus::STATUS_CONNECTION_COUNT_LIMIT);
    EXPECT_EQ(Connects(), 1);

    first.Disconnect();
    ASSERT_TRUE(Eventually([&] { return disconnects_ == 1; }));
    EXPECT_FALSE(port_.HasClient());
    EXPECT_EQ(port_.SendMessage(Record(KernelMessageType::AsyncMsgProcess, 1), {}, nullptr, 100),
              NtStatus::STATUS_PORT_DISCONNECTED);
    ASSERT_TRUE(Eventually([&] { return second.Connect() == NtStatus::STATUS_SUCCESS; }));
    EXPECT_EQ(disconnects_, 1);
}

TEST_F(CommunicationPortTest, CommandsAreAnsweredWithThePayloadWordAfterTheCall) {
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        CommandAnswer expected;
    };
    const std::vector<uint8_t> word = {4, 0, 0, 0};
    const Case cases[] = {
        {"query with its word",
         EncodeKernelCommand(KernelCommandCode::QueryNetworkIsolation, word),
         {NtStatus::STATUS_SUCCESS, 16, 0xC0FFEE}},
        {"message shorter than the word", std::vector<uint8_t>(12), {NtStatus::STATUS_SUCCESS, 12, 0}},
        {"message above the limit",
         std::vector<uint8_t>(kKernelCommandLimit + 1),
         {NtStatus::STATUS_INVALID_PARAMETER, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandAnswer answer;
        EXPECT_EQ(agent.CommandRaw(c.message, &answer), c.expected.status);
        EXPECT_EQ(answer, c.expected);
    }
}

TEST_F(CommunicationPortTest, CommandConnectionsBelongToTheConnectedClient) {
    Platform::SeqPacketSocket early;
    ASSERT_EQ(early.Connect(CommandPortPath(), 2000), 0);
    EXPECT_EQ(ReceiveStatus(early, false), NtStatus::STATUS_PORT_DISCONNECTED);

    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    Platform::SeqPacketSocket stranger = ConnectAs(kNobody, CommandPortPath());
    EXPECT_EQ(ReceiveStatus(stranger, false), NtStatus::STATUS_ACCESS_DENIED);

    // When the client goes, its command connections end with it.
    Platform::SeqPacketSocket extra;
    ASSERT_EQ(extra.Connect(CommandPortPath(), 2000), 0);
    ASSERT_EQ(ReceiveStatus(extra, false), NtStatus::STATUS_SUCCESS);
    port_.CloseClient();
    std::vector<uint8_t> packet(64);
    size_t length = 0;
    EXPECT_EQ(extra.Receive(packet.data(), packet.size(), length, 5000), ENOTCONN);
}

TEST_F(CommunicationPortTest, RecordsTravelWithRisingMessageIds) {
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    for (uint32_t marker = 1; marker <= 3; ++marker) {
        EXPECT_EQ(port_.SendMessage(Record(KernelMessageType::AsyncMsgProcess, marker), {}, nullptr, 2000),
                  NtStatus::STATUS_SUCCESS);
    }
    for (uint32_t marker = 1; marker <= 3; ++marker) {
        auto message = agent.WaitMessage(5000);
        ASSERT_TRUE(message);
        EXPECT_EQ(MarkerOf(*message), marker);
        EXPECT_EQ(message->header, (MessageHeader{0, marker}));
        EXPECT_EQ(message->Type(), KernelMessageType::AsyncMsgProcess);
    }
    EXPECT_EQ(port_.SendMessage(std::vector<uint8_t>(100), {}, nullptr, 2000),
              NtStatus::STATUS_INVALID_PARAMETER);
}

TEST_F(CommunicationPortTest, RepliesAreBoundCopiedIntoTheSendersBuffer) {
    struct Case {
        const char* name;
        size_t replied;
        uint32_t expectedLength;
    };
    const Case cases[] = {
        {"exact", kProcessCreationReplyBodySize, kProcessCreationReplyBodySize},
        {"short reply leaves zeros", 8, 8},
        {"long reply is cut", kProcessCreationReplyBodySize + 100, kProcessCreationReplyBodySize},
        {"empty body", 0, 0},
    };
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    std::atomic<size_t> replied{0};
    agent.SetAnswerHandler([&](const ReceivedMessage& message) -> std::optional<std::vector<uint8_t>> {
        EXPECT_EQ(message.header.replyLength, kProcessCreationReplyBodySize);
        std::vector<uint8_t> body(replied);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i + 1);
        return body;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replied = c.replied;
        std::vector<uint8_t> reply(kProcessCreationReplyBodySize);
        uint32_t length = 99;
        ASSERT_EQ(Ask(reply, &length), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(length, c.expectedLength);
        for (size_t i = 0; i < reply.size(); ++i) {
            ASSERT_EQ(reply[i], i < c.expectedLength ? static_cast<uint8_t>(i + 1) : 0) << "byte " << i;
        }
    }
}

TEST_F(CommunicationPortTest, OnlyTheRepliesOwnIdAnswersAQuestion) {
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);

    // Silent client: the question times out, and its late reply finds nobody.
    std::vector<uint8_t> reply(kVerdictReplyBodySize);
    uint32_t length = 0;
    EXPECT_EQ(Ask(reply, &length, 100), NtStatus::STATUS_TIMEOUT);
    auto late = agent.WaitMessage(5000);
    ASSERT_TRUE(late);
    ASSERT_EQ(agent.Reply(late->header.messageId, std::vector<uint8_t>{9, 9, 9, 9}),
              NtStatus::STATUS_SUCCESS);

    // The next question gets an unknown id and the late one's id first, then its own.
    auto asked = std::async(std::launch::async, [&] {
        uint32_t answered = 0;
        const int32_t status = Ask(reply, &answered);
        return std::pair(status, answered);
    });
    auto question = agent.WaitMessage(5000);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->header.messageId, late->header.messageId + 1);
    ASSERT_EQ(agent.Reply(question->header.messageId + 1000, std::vector<uint8_t>{7, 7, 7, 7}), 0);
    ASSERT_EQ(agent.Reply(late->header.messageId, std::vector<uint8_t>{8, 8, 8, 8}), 0);
    ASSERT_EQ(agent.Reply(question->header.messageId, std::vector<uint8_t>{1, 2, 3, 4}), 0);
    const auto [status, answered] = asked.get();
    EXPECT_EQ(status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(answered, 4u);
    EXPECT_EQ(reply, (std::vector<uint8_t>{1, 2, 3, 4}));

    // A repeated reply changes nothing: the next question still waits for its own.
    ASSERT_EQ(agent.Reply(question->header.messageId, std::vector<uint8_t>{5, 5, 5, 5}), 0);
    std::fill(reply.begin(), reply.end(), 0);
    EXPECT_EQ(Ask(reply, &length, 100), NtStatus::STATUS_TIMEOUT);
    EXPECT_EQ(reply, std::vector<uint8_t>(4));
}

// Waiting senders receive for each other: replies in any order reach their own senders,
// and a reply the client sent just before it left still reaches its sender.
TEST_F(CommunicationPortTest, EveryWaitingSenderGetsItsOwnReplyWhateverTheOrder) {
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    constexpr size_t kSenders = 4;
    std::vector<std::vector<uint8_t>> replies(kSenders, std::vector<uint8_t>(kVerdictReplyBodySize));
    std::vector<std::future<int32_t>> asked;
    for (size_t i = 0; i < kSenders; ++i) {
        asked.push_back(std::async(std::launch::async, [&, i] {
            uint32_t length = 0;
            return port_.SendMessage(Record(KernelMessageType::SyncMsgFileOpen, static_cast<uint32_t>(i + 1)),
                                     replies[i], &length, 10000);
        }));
    }
    std::vector<ReceivedMessage> questions;
    for (size_t i = 0; i < kSenders; ++i) {
        auto question = agent.WaitMessage(5000);
        ASSERT_TRUE(question);
        questions.push_back(std::move(*question));
    }
    // The last asked is answered first.
    for (auto it = questions.rbegin(); it != questions.rend(); ++it) {
        const auto marker = static_cast<uint8_t>(MarkerOf(*it));
        ASSERT_EQ(agent.Reply(it->header.messageId, std::vector<uint8_t>{marker, 0, 0, marker}), 0);
    }
    for (size_t i = 0; i < kSenders; ++i) {
        ASSERT_EQ(asked[i].wait_for(gardelin::testing::Scaled(std::chrono::seconds(5))),
                  std::future_status::ready);
        EXPECT_EQ(asked[i].get(), NtStatus::STATUS_SUCCESS);
        const auto marker = static_cast<uint8_t>(i + 1);
        EXPECT_EQ(replies[i], (std::vector<uint8_t>{marker, 0, 0, marker}));
    }

    // Answered and gone at once: the answer is not lost to the disconnect.
    std::vector<uint8_t> last(kVerdictReplyBodySize);
    auto lastAsked = std::async(std::launch::async, [&] {
        uint32_t length = 0;
        return port_.SendMessage(Record(KernelMessageType::SyncMsgFileOpen, 9), last, &length, 10000);
    });
    auto question = agent.WaitMessage(5000);
    ASSERT_TRUE(question);
    ASSERT_EQ(agent.Reply(question->header.messageId, std::vector<uint8_t>{1, 0, 0, 0}), 0);
    agent.Disconnect();
    ASSERT_EQ(lastAsked.wait_for(gardelin::testing::Scaled(std::chrono::seconds(5))),
              std::future_status::ready);
    EXPECT_EQ(lastAsked.get(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(last, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(Eventually([&] { return disconnects_ == 1; }));
}

// Several senders asking at once, each with its own marker (its index + 1) and reply buffer.
class WaitingSendersTest : public CommunicationPortTest {
protected:
    // Sizes fixed before any sender runs: a sender writes into its buffer in place.
    static constexpr size_t kMostSenders = 6;

    void Start(size_t index, uint32_t timeoutMs) {
        replies_.at(index).assign(kVerdictReplyBodySize, 0);
        asked_[index] = std::async(std::launch::async, [this, index, timeoutMs] {
            uint32_t length = 0;
            return port_.SendMessage(Record(KernelMessageType::SyncMsgFileOpen, static_cast<uint32_t>(index + 1)),
                                     replies_[index], &length, timeoutMs);
        });
    }

    // The message ids of `count` questions as the agent receives them, by sender index.
    void Collect(TestAgent& agent, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto question = agent.WaitMessage(5000);
            ASSERT_TRUE(question);
            ids_[MarkerOf(*question) - 1] = question->header.messageId;
        }
    }

    int32_t Answer(TestAgent& agent, size_t index) {
        const auto marker = static_cast<uint8_t>(index + 1);
        return agent.Reply(ids_.at(index), std::vector<uint8_t>{marker, 0, 0, marker});
    }

    // The sender's status once it returned; its reply must be its own when it succeeded.
    int32_t Outcome(size_t index) {
        if (asked_[index].wait_for(gardelin::testing::Scaled(std::chrono::seconds(5))) !=
            std::future_status::ready)
            return -1;
        const int32_t status = asked_[index].get();
        if (status == NtStatus::STATUS_SUCCESS) {
            const auto marker = static_cast<uint8_t>(index + 1);
            EXPECT_EQ(replies_[index], (std::vector<uint8_t>{marker, 0, 0, marker})) << "sender " << index;
        }
        return status;
    }

    bool AsleepSettlesAt(uint32_t asleep) {
        return Eventually([&] { return port_.ReplyWaitsForTests().asleep == asleep; }) &&
               StaysFalse([&] { return port_.ReplyWaitsForTests().asleep != asleep; }, milliseconds(30));
    }

    std::vector<std::vector<uint8_t>> replies_ = std::vector<std::vector<uint8_t>>(kMostSenders);
    std::vector<std::future<int32_t>> asked_ = std::vector<std::future<int32_t>>(kMostSenders);
    std::map<size_t, uint64_t> ids_;
};

// One of the waiting senders receives while the others sleep; a reply wakes the sender it
// answers, or, when it answers the receiving one, the one sender that receives next: never
// the others.
TEST_F(WaitingSendersTest, AReplyWakesOnlyItsSenderOrTheNextReceiver) {
    constexpr size_t kSenders = kMostSenders;
    struct Case {
        const char* name;
        std::vector<size_t> order;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5}},
        {"reversed", {5, 4, 3, 2, 1, 0}},
        {"mixed", {3, 0, 5, 1, 4, 2}},
    };
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < kSenders; ++i) Start(i, 10000);
        Collect(agent, kSenders);
        ASSERT_TRUE(AsleepSettlesAt(kSenders - 1));
        size_t waiting = kSenders;
        for (size_t index : c.order) {
            SCOPED_TRACE(index);
            const uint64_t before = port_.ReplyWaitsForTests().wakeups;
            ASSERT_EQ(Answer(agent, index), 0);
            EXPECT_EQ(Outcome(index), NtStatus::STATUS_SUCCESS);
            --waiting;
            ASSERT_TRUE(AsleepSettlesAt(waiting == 0 ? 0 : static_cast<uint32_t>(waiting - 1)));
            EXPECT_LE(port_.ReplyWaitsForTests().wakeups - before, 1u);
        }
    }
}

// A sender whose time runs out leaves the others waiting, whether it was the one receiving
// or one asleep: the rest still get their replies, and its own late reply is dropped.
TEST_F(WaitingSendersTest, ADeadlinePassingForOneLeavesTheOthersAnswered) {
    constexpr size_t kOthers = kMostSenders - 1;
    for (const bool shortOneFirst : {true, false}) {
        SCOPED_TRACE(shortOneFirst ? "the one receiving times out" : "one asleep times out");
        TestAgent agent;
        ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
        // Index 0 times out; the first sender to wait is the one that receives.
        if (shortOneFirst) {
            Start(0, 300);
            Collect(agent, 1);
            ASSERT_TRUE(AsleepSettlesAt(0));
        }
        for (size_t i = 1; i <= kOthers; ++i) Start(i, 10000);
        Collect(agent, kOthers);
        ASSERT_TRUE(AsleepSettlesAt(shortOneFirst ? kOthers : kOthers - 1));
        if (!shortOneFirst) {
            Start(0, 300);
            Collect(agent, 1);
        }
        EXPECT_EQ(Outcome(0), NtStatus::STATUS_TIMEOUT);
        ASSERT_EQ(Answer(agent, 0), 0);
        for (size_t i = kOthers; i >= 1; --i) {
            ASSERT_EQ(Answer(agent, i), 0);
            EXPECT_EQ(Outcome(i), NtStatus::STATUS_SUCCESS) << "sender " << i;
        }
        EXPECT_EQ(replies_[0], std::vector<uint8_t>(kVerdictReplyBodySize));
        agent.Disconnect();
        ASSERT_TRUE(Eventually([&] { return !port_.HasClient(); }));
    }
}

// The client's end fails every sender still waiting, asleep or receiving; replies it sent
// before it left still reach theirs.
TEST_F(WaitingSendersTest, TheClientsEndFailsEverySenderStillWaiting) {
    constexpr size_t kSenders = kMostSenders;
    for (const bool portEndsIt : {false, true}) {
        SCOPED_TRACE(portEndsIt ? "the port closes the client" : "the agent leaves");
        TestAgent agent;
        ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
        for (size_t i = 0; i < kSenders; ++i) Start(i, 60000);
        Collect(agent, kSenders);
        ASSERT_TRUE(AsleepSettlesAt(kSenders - 1));
        if (portEndsIt) {
            port_.CloseClient();
        } else {
            ASSERT_EQ(Answer(agent, 2), 0);
            ASSERT_EQ(Answer(agent, 4), 0);
            agent.Disconnect();
        }
        for (size_t i = 0; i < kSenders; ++i) {
            const bool answered = !portEndsIt && (i == 2 || i == 4);
            EXPECT_EQ(Outcome(i), answered ? NtStatus::STATUS_SUCCESS : NtStatus::STATUS_PORT_DISCONNECTED)
                << "sender " << i;
        }
        EXPECT_EQ(port_.ReplyWaitsForTests().asleep, 0u);
        ASSERT_TRUE(Eventually([&] { return !port_.HasClient(); }));
    }
    EXPECT_TRUE(Eventually([&] { return disconnects_ == 2; }));
}

TEST_F(CommunicationPortTest, CloseClientWakesAWaitingSender) {
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    std::vector<uint8_t> reply(kVerdictReplyBodySize);
    auto asked = std::async(std::launch::async, [&] {
        uint32_t length = 0;
        return Ask(reply, &length, 60000);
    });
    ASSERT_TRUE(agent.WaitMessage(5000));
    port_.CloseClient();
    // CloseClient returns once the disconnect routine has run, which called it again.
    EXPECT_EQ(disconnects_, 1);
    EXPECT_FALSE(port_.HasClient());
    ASSERT_EQ(asked.wait_for(gardelin::testing::Scaled(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_EQ(asked.get(), NtStatus::STATUS_PORT_DISCONNECTED);
    EXPECT_TRUE(StaysFalse([&] { return disconnects_ != 1; }, milliseconds(20)));
}

TEST_F(CommunicationPortTest, AClientThatStopsReadingMakesSendsTimeOut) {
    Platform::SeqPacketSocket silent;
    ASSERT_EQ(silent.Connect(PortPath(), 2000), 0);
    const auto context = EncodePortConnectionContext({});
    ASSERT_EQ(silent.Send(context.data(), context.size(), 2000), 0);
    ASSERT_EQ(ReceiveStatus(silent, false), NtStatus::STATUS_SUCCESS);
    const auto record = Record(KernelMessageType::AsyncMsgProcess, 1);
    int32_t status = NtStatus::STATUS_SUCCESS;
    for (int i = 0; i < 10000 && status == NtStatus::STATUS_SUCCESS; ++i) {
        status = port_.SendMessage(record, {}, nullptr, 50);
    }
    EXPECT_EQ(status, NtStatus::STATUS_TIMEOUT);
}

TEST_F(CommunicationPortTest, CloseRemovesTheSocketsAndLeavesTheClient) {
    TestAgent agent;
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    port_.Close();
    EXPECT_FALSE(Exists(PortPath()));
    EXPECT_FALSE(Exists(CommandPortPath()));
    EXPECT_TRUE(port_.HasClient());
    EXPECT_EQ(port_.SendMessage(Record(KernelMessageType::AsyncMsgProcess, 1), {}, nullptr, 2000),
              NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(agent.WaitMessage(5000));
    port_.CloseClient();
    EXPECT_EQ(disconnects_, 1);
}

// An agent that reconnects the moment its connection ends is admitted, not refused while
// its old connection is still being torn down.
TEST_F(CommunicationPortTest, AReconnectRightAfterADisconnectIsAdmitted) {
    TestAgent agent;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS) << "round " << round;
        agent.Disconnect();
    }
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return disconnects_.load() == 20; }));
}

// A driver started again after an unload creates its port anew on the same object; an open
// port is a collision.
TEST_F(CommunicationPortTest, AClosedPortIsCreatedAnewAnOpenOneCollides) {
    EXPECT_EQ(port_.Create(PortPath(), CommandPortPath(), {}), NtStatus::STATUS_OBJECT_NAME_COLLISION);
    port_.Close();
    kernel::PortCallbacks callbacks;
    callbacks.admit = [](uint32_t) { return true; };
    callbacks.connect = [](std::span<const uint8_t>, uint32_t) { return NtStatus::STATUS_SUCCESS; };
    ASSERT_EQ(port_.Create(PortPath(), CommandPortPath(), callbacks), NtStatus::STATUS_SUCCESS);
    TestAgent agent;
    EXPECT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
}

TEST(CommunicationPortCreateTest, AFailedCreationLeavesNoSockets) {
    TestRoot root("socketlayer");
    kernel::Kernel kernel;
    kernel.Fail(kernel::Call::CreatePort, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    CommunicationPort port(kernel);
    EXPECT_EQ(port.Create(PortPath(), CommandPortPath(), {}), NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(Exists(PortPath()));
    EXPECT_FALSE(port.HasClient());
}

}  // namespace
}  // namespace gardelin::driver::testing
