// The driver-port layer alone, against the real driver program: opening the device and
// connecting the port (and both refused when nothing or not root listens), commands with
// their statuses, receives completed through the queue, replies, cancel, and a driver that
// goes away under a connected port.
#include "collection/FilterLibrary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/tests/FakeDriverPort.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"
#include "platform/LastError.h"

namespace gardelin::FilterLibrary {
namespace {

using driver::KernelCommandCode;
using driver::KernelMessageType;
using driver::NtStatus;
using driver::testing::Authenticated;
using driver::testing::RunningDriverProgram;

const std::string kPort = std::string("\\") + driver::kPortName;
const std::string kDevice = std::string("\\\\.\\") + driver::kControlDeviceName;
constexpr std::array<uint8_t, driver::kPortConnectionContextSize> kContext{};

std::vector<uint8_t> Command(KernelCommandCode code, std::vector<uint8_t> payload = {}) {
    return driver::EncodeKernelCommand(code, payload);
}

// The voluntary context switches a thread of this process has made (0 when it cannot be read).
uint64_t VoluntarySwitches(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

struct Received {
    driver::MessageHeader header;
    driver::ProcessRecord record;
};

// The process-creation question in a completed receive.
bool DecodeCreation(const Completion& completion, Received* out) {
    std::span<const uint8_t> record;
    return completion.result == kOk &&
           driver::DecodeMessageFrame({completion.buffer, completion.bytes}, &out->header, &record) &&
           driver::DecodeKernelMessage(record, &out->record);
}

TEST(FilterLibraryTest, NothingListeningFailsAtOnce) {
    RunningDriverProgram root(1000, /*start=*/false);
    std::unique_ptr<Port> port;
    std::unique_ptr<Device> device;
    EXPECT_EQ(ConnectCommunicationPort(kPort, kContext, &port), FromWin32(Platform::kErrorFileNotFound));
    EXPECT_EQ(OpenDevice(kDevice, &device), Platform::kErrorFileNotFound);
    EXPECT_FALSE(port);
    EXPECT_FALSE(device);
    // A name that would leave the socket directory names no driver endpoint.
    EXPECT_EQ(ConnectCommunicationPort("\\..\\x", kContext, &port), FromWin32(Platform::kErrorInvalidName));
}

TEST(FilterLibraryTest, EndpointsOfAnotherUserGetNothing) {
    RunningDriverProgram root(1000, /*start=*/false);
    driver::testing::NonRootEndpoints impostor({driver::PortPath(), driver::ControlDevicePath()});
    ASSERT_TRUE(impostor.Ready());
    std::unique_ptr<Port> port;
    std::unique_ptr<Device> device;
    EXPECT_EQ(ConnectCommunicationPort(kPort, kContext, &port), FromWin32(Platform::kErrorAccessDenied));
    EXPECT_EQ(OpenDevice(kDevice, &device), Platform::kErrorAccessDenied);
    // Neither the connection context nor anything else reached them.
    EXPECT_EQ(impostor.Reports(), "nn");
}

TEST(FilterLibraryTest, DeviceRequestsAndTheirErrors) {
    RunningDriverProgram driver;
    ASSERT_TRUE(driver.Running()) << driver.Log();
    std::unique_ptr<Device> device;
    ASSERT_EQ(OpenDevice(kDevice, &device), 0u);
    std::unique_ptr<Device> second;
    EXPECT_EQ(OpenDevice(kDevice, &second), Platform::kErrorAccessDenied) << "one open handle at a time";

    std::array<uint8_t, driver::kHandshakeBlockSize> output{};
    uint32_t returned = 99;
    uint32_t error = 0;
    const std::array<uint8_t, driver::kHandshakeBlockSize> block{};
    EXPECT_TRUE(device->Ioctl(static_cast<uint32_t>(driver::ControlCode::AuthenticateStart), block, output,
                              &returned, &error));
    EXPECT_EQ(returned, driver::kHandshakeBlockSize);
    struct Case {
        uint32_t code;
        size_t inputSize;
        uint32_t error;
    } cases[] = {
        {static_cast<uint32_t>(driver::ControlCode::AuthenticateStart), 10, Platform::kErrorInvalidParameter},
        {static_cast<uint32_t>(driver::ControlCode::ProtectProcesses), 12, Platform::kErrorAccessDenied},
        {0x222FFF, 0, Platform::kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> input(c.inputSize);
        error = 0;
        EXPECT_FALSE(device->Ioctl(c.code, input, output, &returned, &error)) << std::hex << c.code;
        EXPECT_EQ(error, c.error) << std::hex << c.code;
    }
}

TEST(FilterLibraryTest, PortConnectsOnlyAfterTheHandshakeAndCarriesCommands) {
    RunningDriverProgram driver;
    ASSERT_TRUE(driver.Running()) << driver.Log();
    std::unique_ptr<Port> port;
    EXPECT_EQ(ConnectCommunicationPort(kPort, kContext, &port), FromNt(NtStatus::STATUS_ACCESS_DENIED));

    Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    ASSERT_EQ(ConnectCommunicationPort(kPort, kContext, &port), kOk);
    std::unique_ptr<Port> another;
    EXPECT_EQ(ConnectCommunicationPort(kPort, kContext, &another), FromNt(NtStatus::STATUS_CONNECTION_COUNT_LIMIT));

    uint32_t returned = 7;
    auto on = Command(KernelCommandCode::ProcessEventsOn);
    EXPECT_EQ(port->SendMessage(on, &returned), kOk);
    EXPECT_EQ(returned, 0u);
    auto unknown = driver::EncodeKernelCommand(99);
    EXPECT_EQ(port->SendMessage(unknown, &returned), FromWin32(Platform::kErrorNotSupported));
    auto shortTrust = Command(KernelCommandCode::SetProcessTrust, std::vector<uint8_t>(8));
    EXPECT_EQ(port->SendMessage(shortTrust, &returned), FromWin32(Platform::kErrorInvalidParameter));
    std::array<uint8_t, 4> tooShort{};
    EXPECT_EQ(port->SendMessage(tooShort, &returned), FromWin32(Platform::kErrorInvalidParameter));
    // The query's answer comes back over the payload word the agent sent.
    auto query = Command(KernelCommandCode::QueryNetworkIsolation, {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0});
    ASSERT_EQ(query.size(), 20u);
    query[8] = 4;  // payload length 4: the word; the message stays 20 bytes as the driver wants
    EXPECT_EQ(port->SendMessage(query, &returned), kOk);
    EXPECT_EQ(driver::layout::FieldReader(query).Get(driver::command::kPayloadWord0), 0u);
}

// Posted commands do not wait for their answers, yet every command that does still gets its
// own: the answers of the posts (a grant whose word the driver echoes, a refusal) are taken
// before the next exchange, not read as its answer.
TEST(FilterLibraryTest, PostedCommandsLeaveEachSentCommandItsOwnAnswer) {
    RunningDriverProgram driver;
    ASSERT_TRUE(driver.Running()) << driver.Log();
    Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    std::unique_ptr<Port> port;
    ASSERT_EQ(ConnectCommunicationPort(kPort, kContext, &port), kOk);

    const auto grant = Command(KernelCommandCode::NotificationCredit, {0xBB, 0xBB, 0xBB, 0xBB});
    const auto unknown = driver::EncodeKernelCommand(99);
    std::array<uint8_t, 4> tooShort{};
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(port->PostMessage(grant), kOk);
        EXPECT_EQ(port->PostMessage(unknown), kOk);  // refused: logged when its answer is taken
        EXPECT_EQ(port->PostMessage(tooShort), FromWin32(Platform::kErrorInvalidParameter));
        auto query = Command(KernelCommandCode::QueryNetworkIsolation, {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0});
        query[8] = 4;
        uint32_t returned = 7;
        EXPECT_EQ(port->SendMessage(query, &returned), kOk) << round;
        // The isolation switch (off), not the grant's echoed word.
        EXPECT_EQ(driver::layout::FieldReader(query).Get(driver::command::kPayloadWord0), 0u) << round;
        auto refused = driver::EncodeKernelCommand(99);
        EXPECT_EQ(port->SendMessage(refused, &returned), FromWin32(Platform::kErrorNotSupported)) << round;
    }
}

TEST(FilterLibraryTest, ReceivesCompleteIntoPostedBuffersAndRepliesReachTheDriver) {
    RunningDriverProgram driver(/*messageTimeoutMs=*/300);
    ASSERT_TRUE(driver.Running()) << driver.Log();
    Authenticated authenticated;
    ASSERT_TRUE(authenticated.Ok());
    std::unique_ptr<Port> port;
    ASSERT_EQ(ConnectCommunicationPort(kPort, kContext, &port), kOk);
    auto on = Command(KernelCommandCode::ProcessEventsOn);
    ASSERT_EQ(port->SendMessage(on, nullptr), kOk);

    // Nothing posted: the question waits in the socket and the driver's own time-out answers.
    EXPECT_EQ(driver.Inject("create pid=7001 ppid=1"), "status=0x00000000");
    std::vector<uint8_t> first(6064);
    std::vector<uint8_t> second(6064);
    EXPECT_EQ(port->GetMessage(first.data(), 100), FromWin32(Platform::kErrorInvalidParameter));
    ASSERT_EQ(port->GetMessage(first.data(), driver::kMessageFrameSize), kIoPending);
    Completion completion;
    ASSERT_TRUE(port->WaitCompletion(&completion, 5000));
    Received late;
    ASSERT_TRUE(DecodeCreation(completion, &late));
    EXPECT_EQ(completion.buffer, first.data());
    EXPECT_EQ(completion.bytes, driver::kMessageFrameSize);
    EXPECT_EQ(late.record.processId, 7001u);

    // Posted: the question completes at once and the reply decides.
    ASSERT_EQ(port->GetMessage(second.data(), driver::kMessageFrameSize), kIoPending);
    auto creation = std::async(std::launch::async, [&] { return driver.Inject("create pid=7002 ppid=1"); });
    ASSERT_TRUE(port->WaitCompletion(&completion, 5000));
    Received asked;
    ASSERT_TRUE(DecodeCreation(completion, &asked));
    EXPECT_EQ(completion.buffer, second.data());
    EXPECT_EQ(asked.record.processId, 7002u);
    EXPECT_EQ(asked.header.replyLength, driver::kProcessCreationReplyBodySize);
    const auto body = driver::EncodeProcessCreationReplyBody({0, driver::kVerdictBlock});
    EXPECT_EQ(port->ReplyMessage(driver::EncodeReplyFrame({0, asked.header.messageId}, body)), kOk);
    EXPECT_EQ(creation.get(), "status=0xC0000906");
    std::array<uint8_t, 8> shortReply{};
    EXPECT_EQ(port->ReplyMessage(shortReply), FromWin32(Platform::kErrorInvalidParameter));

    // Nothing completes without a post, and a wait with a time-out returns.
    EXPECT_FALSE(port->WaitCompletion(&completion, 50));

    // Cancel fails what is posted and leaves nothing to wait for; replies still go out.
    ASSERT_EQ(port->GetMessage(first.data(), driver::kMessageFrameSize), kIoPending);
    port->Cancel();
    ASSERT_TRUE(port->WaitCompletion(&completion, 5000));
    EXPECT_EQ(completion.result, FromWin32(Platform::kErrorOperationAborted));
    EXPECT_EQ(completion.buffer, first.data());
    EXPECT_FALSE(port->WaitCompletion(&completion, 0xFFFFFFFFu));
    EXPECT_EQ(port->GetMessage(first.data(), driver::kMessageFrameSize), FromWin32(Platform::kErrorOperationAborted));
    EXPECT_EQ(port->SendMessage(on, nullptr), kOk);
}

// A port connected to the running driver after the handshake, one receive posted into
// `buffer`.
class ConnectedPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver.Running()) << driver.Log();
        ASSERT_TRUE(authenticated.Ok());
        ASSERT_EQ(ConnectCommunicationPort(kPort, kContext, &port), kOk);
        buffer.resize(6064);
        ASSERT_EQ(port->GetMessage(buffer.data(), driver::kMessageFrameSize), kIoPending);
    }

    RunningDriverProgram driver;
    Authenticated authenticated;
    std::unique_ptr<Port> port;
    std::vector<uint8_t> buffer;
};

// Consumers waiting together: a cancel reaches every one of them, the one that takes the
// failed receive and all the others, whose wait then has nothing left to wait for.
TEST_F(ConnectedPortTest, CancelEndsTheWaitOfEveryWaitingConsumer) {
    constexpr int kWaiters = 4;
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < kWaiters; ++i) {
        waits.push_back(std::async(std::launch::async, [this] {
            Completion completion;
            return port->WaitCompletion(&completion, 0xFFFFFFFFu) &&
                   completion.result == FromWin32(Platform::kErrorOperationAborted);
        }));
    }
    port->Cancel();
    int aborted = 0;
    for (auto& wait : waits) {
        ASSERT_EQ(wait.wait_for(gardelin::testing::Scaled(std::chrono::seconds(30))),
                  std::future_status::ready)
            << "a consumer was left waiting";
        aborted += wait.get() ? 1 : 0;
    }
    EXPECT_EQ(aborted, 1);
}

TEST_F(ConnectedPortTest, ADriverThatGoesAwayFailsThePortAndItsCommands) {
    driver.Kill();
    Completion completion;
    ASSERT_TRUE(port->WaitCompletion(&completion, 5000));
    EXPECT_EQ(completion.result, FromWin32(Platform::kErrorInvalidHandle));
    EXPECT_FALSE(port->WaitCompletion(&completion, 0xFFFFFFFFu)) << "a broken port has nothing left to wait for";
    EXPECT_EQ(port->GetMessage(buffer.data(), driver::kMessageFrameSize), FromWin32(Platform::kErrorInvalidHandle));
    auto on = Command(KernelCommandCode::ProcessEventsOn);
    EXPECT_EQ(port->SendMessage(on, nullptr), FromWin32(Platform::kErrorInvalidHandle));
}

// A port connected to a stand-in for the driver, which sends whatever frames a test makes.
class FakeConnectedPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.Listening());
        ASSERT_EQ(ConnectCommunicationPort(kPort, kContext, &port), kOk);
        ASSERT_TRUE(fake.WaitConnected());
    }

    RunningDriverProgram root{1000, /*start=*/false};
    driver::testing::FakeDriverPort fake;
    std::unique_ptr<Port> port;
};

// A command or control request whose answer comes after the library gave up on it fails with
// a time-out, and its late answer is not taken for the next one's own: that one, refused, is
// refused. The port's commands and the device's requests wait out their time-outs side by side.
TEST_F(FakeConnectedPortTest, AnAnswerThatComesTooLateIsNotTakenForTheNextRequests) {
    constexpr auto kLate = std::chrono::milliseconds(10300);
    fake.SetCommandAnswerDelay(static_cast<uint32_t>(KernelCommandCode::ProcessEventsOn), kLate);
    fake.SetCommandStatus(static_cast<uint32_t>(KernelCommandCode::ProcessEventsOff), NtStatus::STATUS_NOT_SUPPORTED);
    auto commands = std::async(std::launch::async, [this] {
        auto on = Command(KernelCommandCode::ProcessEventsOn);
        EXPECT_EQ(port->SendMessage(on, nullptr), FromWin32(Platform::kErrorTimeout));
        for (int i = 0; i < 2; ++i) {
            auto off = Command(KernelCommandCode::ProcessEventsOff);
            EXPECT_EQ(port->SendMessage(off, nullptr), FromWin32(Platform::kErrorNotSupported)) << i;
        }
    });

    // The device: opened, then its first request answered late (with output), the others refused.
    Platform::SeqPacketSocket listener;
    ASSERT_EQ(listener.Listen(driver::ControlDevicePath()), 0);
    std::thread device([&] {
        Platform::SeqPacketSocket client;
        if (listener.WaitReadable(10000) != 0 || listener.Accept(client) != 0) return;
        auto answer = [&](int32_t status, std::vector<uint8_t> output) {
            const auto bytes = driver::EncodeControlAnswer({status, std::move(output)});
            (void)client.Send(bytes.data(), bytes.size(), 5000);
        };
        answer(NtStatus::STATUS_SUCCESS, {});
        std::vector<uint8_t> packet(1024);
        for (int request = 0; request < 3; ++request) {
            size_t length = 0;
            if (client.Receive(packet.data(), packet.size(), length, 30000) != 0) return;
            if (request == 0) {
                std::this_thread::sleep_for(kLate);
                answer(NtStatus::STATUS_SUCCESS, {0x11});
            } else {
                answer(NtStatus::STATUS_NOT_SUPPORTED, {});
            }
        }
    });
    std::unique_ptr<Device> opened;
    EXPECT_EQ(OpenDevice(kDevice, &opened), 0u);
    if (opened) {
        std::array<uint8_t, 4> output{};
        uint32_t returned = 0;
        uint32_t error = 0;
        const auto code = static_cast<uint32_t>(driver::ControlCode::AuthenticateStart);
        EXPECT_FALSE(opened->Ioctl(code, {}, output, &returned, &error));
        EXPECT_EQ(error, Platform::kErrorTimeout);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(opened->Ioctl(code, {}, output, &returned, &error)) << i;
            EXPECT_EQ(error, Platform::kErrorNotSupported) << i;
            EXPECT_EQ(returned, 0u) << i;
        }
    }
    device.join();
    listener.RemovePath();
    commands.get();
}

// Consumers that take the frames off the port themselves: each frame completes once, on one
// consumer, and frames that arrive while one consumer still works on its own reach the others
// that wait, none of them held for the busy one.
TEST_F(FakeConnectedPortTest, EachFrameCompletesOnceAndNoneWaitsForABusyConsumer) {
    constexpr uint32_t kFrames = 60;
    constexpr int kConsumers = 3;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> seen(kFrames, 0);
    uint32_t received = 0;
    bool holding = false;
    auto consume = [&] {
        Completion completion;
        while (port->WaitCompletion(&completion, 0xFFFFFFFFu) && completion.result == kOk) {
            uint32_t index = 0;
            std::memcpy(&index, completion.buffer, sizeof(index));
            std::unique_lock guard(lock);
            if (index < kFrames) ++seen[index];
            ++received;
            changed.notify_all();
            if (!holding) {
                // The first consumer to get a frame stays busy until every other frame is in.
                holding = true;
                changed.wait_for(guard, gardelin::testing::Scaled(std::chrono::seconds(20)),
                                 [&] { return received == kFrames; });
            }
            guard.unlock();
            if (port->GetMessage(completion.buffer, driver::kMessageFrameSize) != kIoPending) return;
        }
    };
    // Every receive is posted before the first frame comes, so the busy consumer's own
    // buffer is not what makes the others look.
    std::vector<std::vector<uint8_t>> buffers(kConsumers, std::vector<uint8_t>(6064));
    for (auto& buffer : buffers) ASSERT_EQ(port->GetMessage(buffer.data(), driver::kMessageFrameSize), kIoPending);
    std::vector<std::future<void>> consumers;
    for (int i = 0; i < kConsumers; ++i) consumers.push_back(std::async(std::launch::async, consume));
    for (uint32_t i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> frame(100, 0);
        std::memcpy(frame.data(), &i, sizeof(i));
        ASSERT_TRUE(fake.SendFrame(frame));
    }
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, gardelin::testing::Scaled(std::chrono::seconds(20)),
                                     [&] { return received == kFrames; }))
            << received << " of " << kFrames << " frames completed while one consumer was busy";
    }
    port->Cancel();
    for (auto& consumer : consumers) {
        ASSERT_EQ(consumer.wait_for(gardelin::testing::Scaled(std::chrono::seconds(30))),
                  std::future_status::ready)
            << "a consumer was left waiting";
    }
    EXPECT_EQ(seen, std::vector<int>(kFrames, 1));
}

// A consumer that holds the port takes the frames waiting behind its own itself, in order,
// and no other consumer wakes for them; the port is everyone's again once the holder finds
// nothing waiting, or hands it over while it is still busy.
TEST_F(FakeConnectedPortTest, AHoldingConsumerTakesTheFramesThatFollowItsOwnUntilItHandsOver) {
    auto frame = [](uint32_t index) {
        std::vector<uint8_t> bytes(100, 0);
        std::memcpy(bytes.data(), &index, sizeof(index));
        return bytes;
    };
    auto indexOf = [](const Completion& completion) {
        uint32_t index = 0;
        std::memcpy(&index, completion.buffer, sizeof(index));
        return index;
    };
    // Another consumer: waits holding, takes one frame, hands the port over.
    std::atomic<pid_t> otherThread{0};
    auto otherConsumer = [&] {
        return std::async(std::launch::async, [&] {
            otherThread = static_cast<pid_t>(::gettid());
            Completion completion;
            if (!port->WaitCompletionHolding(&completion, 0xFFFFFFFFu) || completion.result != kOk) return -1;
            const auto index = static_cast<int>(indexOf(completion));
            port->HandOver();
            return index;
        });
    };
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(fake.SendFrame(frame(i)));
    std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(6064));
    for (auto& buffer : buffers) ASSERT_EQ(port->GetMessage(buffer.data(), driver::kMessageFrameSize), kIoPending);

    Completion completion;
    ASSERT_TRUE(port->WaitCompletionHolding(&completion, 5000));
    EXPECT_EQ(indexOf(completion), 0u);
    auto other = otherConsumer();
    for (uint32_t i = 1; i < 4; ++i) {
        ASSERT_EQ(port->GetMessage(completion.buffer, driver::kMessageFrameSize), kIoPending);
        ASSERT_TRUE(port->WaitCompletionHolding(&completion, 5000));
        EXPECT_EQ(indexOf(completion), i);
    }
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a frame behind the holder's own woke another consumer";

    // Nothing waiting: the holder waits for the next frame itself. Frames that come while it
    // waits wake it and nobody else: the consumer that waits meanwhile is not woken, not even
    // for a moment (its thread makes no context switch).
    const uint64_t switchesBefore = VoluntarySwitches(otherThread.load());
    ASSERT_EQ(port->GetMessage(completion.buffer, driver::kMessageFrameSize), kIoPending);
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return fake.SendFrame(frame(40)) && fake.SendFrame(frame(41));
    });
    for (uint32_t i = 40; i < 42; ++i) {
        ASSERT_TRUE(port->WaitCompletionHolding(&completion, 5000));
        EXPECT_EQ(indexOf(completion), i);
        ASSERT_EQ(port->GetMessage(completion.buffer, driver::kMessageFrameSize), kIoPending);
    }
    EXPECT_TRUE(later.get());
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(VoluntarySwitches(otherThread.load()), switchesBefore)
        << "a frame that came while the holder waited woke another consumer";

    // Nothing waiting and the holder's wait times out: the port is armed for everyone.
    EXPECT_FALSE(port->WaitCompletionHolding(&completion, 50));
    ASSERT_TRUE(fake.SendFrame(frame(4)));
    ASSERT_EQ(other.wait_for(gardelin::testing::Scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(other.get(), 4);

    // A holder that hands over while busy: the next frame goes to the consumer that waits.
    ASSERT_TRUE(fake.SendFrame(frame(5)));
    ASSERT_TRUE(fake.SendFrame(frame(6)));
    ASSERT_EQ(port->GetMessage(buffers[0].data(), driver::kMessageFrameSize), kIoPending);
    ASSERT_TRUE(port->WaitCompletionHolding(&completion, 5000));
    EXPECT_EQ(indexOf(completion), 5u);
    other = otherConsumer();
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    port->HandOver();
    ASSERT_EQ(other.wait_for(gardelin::testing::Scaled(std::chrono::seconds(10))), std::future_status::ready)
        << "the handed-over port woke nobody";
    EXPECT_EQ(other.get(), 6);
}

TEST_F(FakeConnectedPortTest, FramesLongerThanTheBufferAreReportedOnIt) {
    EXPECT_EQ(fake.Context(), std::vector<uint8_t>(kContext.begin(), kContext.end()));

    std::vector<uint8_t> buffer(6064);
    ASSERT_EQ(port->GetMessage(buffer.data(), driver::kMessageFrameSize), kIoPending);
    ASSERT_TRUE(fake.SendFrame(std::vector<uint8_t>(7000, 0x41)));
    Completion completion;
    ASSERT_TRUE(port->WaitCompletion(&completion, 5000));
    EXPECT_EQ(completion.result, FromWin32(Platform::kErrorMoreData));
    // The port goes on: the next frame arrives whole.
    ASSERT_EQ(port->GetMessage(buffer.data(), driver::kMessageFrameSize), kIoPending);
    ASSERT_TRUE(fake.SendFrame(std::vector<uint8_t>(100, 0x42)));
    ASSERT_TRUE(port->WaitCompletion(&completion, 5000));
    EXPECT_EQ(completion.result, kOk);
    EXPECT_EQ(completion.bytes, 100u);
}

}  // namespace
}  // namespace gardelin::FilterLibrary
