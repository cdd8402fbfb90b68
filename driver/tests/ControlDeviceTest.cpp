// The control device: the handshake (sizes, proofs, replays, hashing failures), the
// phases in which each code is accepted, the protection and watched-registry requests
// with hostile lengths, what a close forgets, and one run over the real socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "driver/ControlDevice.h"
#include "driver/DriverSettings.h"
#include "driver/HandleProtection.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/RegistryWatch.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/Wait.h"
#include "platform/ByteReader.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace gardelin::driver {
namespace {

constexpr uint32_t kStart = static_cast<uint32_t>(ControlCode::AuthenticateStart);
constexpr uint32_t kComplete = static_cast<uint32_t>(ControlCode::AuthenticateComplete);
constexpr uint32_t kProtect = static_cast<uint32_t>(ControlCode::ProtectProcesses);
constexpr uint32_t kWatch = static_cast<uint32_t>(ControlCode::WatchRegistry);

constexpr uint32_t kAgentPid = 100;
constexpr uint32_t kSpareByte = 0xAB;

// The proof as the agent computes it, with a hash of the test's own.
HandshakeValue ProofOf(uint32_t step, const HandshakeValue& agentRandom, const HandshakeValue& driverRandom,
                       const HandshakeSecret& secret) {
    const auto input = HandshakeProofInput(step, agentRandom, driverRandom, secret);
    HandshakeValue digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    return digest;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    for (uint32_t word : words) writer.WriteU32(word);
    return out;
}

struct Answer {
    int32_t status = 0;
    uint32_t information = 0;
    std::vector<uint8_t> buffer;
};

class ControlDeviceTest : public ::testing::Test {
protected:
    ControlDeviceTest() : kernel_(testing::QuietOptions(200)), simulation_(kernel_) {
        for (uint32_t pid : {kAgentPid, 200u, 300u, 400u}) {
            const std::u16string image =
                u"/usr/bin/p" + std::u16string(1, static_cast<char16_t>(u'0' + pid / 100));
            simulation_.AddRunningProcess(
                testing::RunningProcess(pid, 1, 0, 132000000000000000ull + pid, image));
        }
        EXPECT_EQ(processes_.qvRegisterProcessNotify(), NtStatus::STATUS_SUCCESS);
        protection_.qvInitObjectCallbacks();
    }
    ~ControlDeviceTest() override {
        device_.qvDeleteControlDevice();
        protection_.qvUnregisterCallbacks();
        processes_.qvUnregisterProcessNotify();
    }

    Answer Control(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputCapacity) {
        Answer answer;
        answer.buffer.assign(std::max<size_t>(input.size(), outputCapacity), 0);
        if (!input.empty()) std::copy(input.begin(), input.end(), answer.buffer.begin());
        answer.information = 0xFFFFFFFF;
        answer.status = device_.qvDispatchDeviceControl(
            code, answer.buffer, static_cast<uint32_t>(input.size()), outputCapacity, &answer.information);
        return answer;
    }

    static std::vector<uint8_t> StartInput(const HandshakeValue& agentRandom,
                                           size_t size = kHandshakeBlockSize) {
        std::vector<uint8_t> input(size, 0);
        std::copy_n(agentRandom.begin(), std::min(size, agentRandom.size()), input.begin());
        if (size > 64) input[64] = kSpareByte;
        return input;
    }

    static std::vector<uint8_t> CompleteInput(const HandshakeValue& proof,
                                              size_t size = kHandshakeBlockSize) {
        std::vector<uint8_t> input(size, 0);
        std::copy(proof.begin(), proof.end(), input.begin() + kHandshakeValueSize);
        return input;
    }

    // START with a fresh agent random value; the driver's random value on success.
    HandshakeValue Start(HandshakeValue* agentRandom) {
        for (size_t i = 0; i < agentRandom->size(); ++i)
            (*agentRandom)[i] = static_cast<uint8_t>(++counter_ * 31 + i);
        const Answer answer = Control(kStart, StartInput(*agentRandom), kHandshakeBlockSize);
        EXPECT_EQ(answer.status, NtStatus::STATUS_SUCCESS);
        HandshakeValue driverRandom{};
        std::copy_n(answer.buffer.begin(), kHandshakeValueSize, driverRandom.begin());
        return driverRandom;
    }

    // START and COMPLETE as the genuine agent; the COMPLETE input that was accepted.
    std::vector<uint8_t> Authenticate() {
        HandshakeValue agentRandom{};
        const HandshakeValue driverRandom = Start(&agentRandom);
        auto complete = CompleteInput(ProofOf(kHandshakeStepAgent, agentRandom, driverRandom, secret_));
        EXPECT_EQ(Control(kComplete, complete, 0).status, NtStatus::STATUS_SUCCESS);
        EXPECT_TRUE(device_.IsAuthenticated());
        return complete;
    }

    std::set<uint32_t> Protected() const {
        std::set<uint32_t> out;
        for (uint32_t pid : {kAgentPid, 200u, 300u, 400u}) {
            if (processes_.qvProcessHasFlag(pid, kProcessProtected)) out.insert(pid);
        }
        return out;
    }

    size_t JournalCount(const std::string& entry) const {
        const auto entries = kernel_.JournalEntries();
        return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
    }

    testing::TestRoot root_{"control-device"};
    HandshakeSecret secret_ = testing::TestSecret();
    kernel::Kernel kernel_;
    kernel::Simulation simulation_;
    DriverSettings settings_;
    kernel::CommunicationPort port_{kernel_};
    Messaging messaging_{kernel_, settings_, port_};
    ProcessTable processes_{kernel_, settings_, messaging_};
    RegistryWatch registry_{kernel_, settings_, processes_, messaging_};
    HandleProtection protection_{kernel_, settings_, processes_};
    ControlDevice device_{kernel_, settings_, processes_, protection_, registry_, secret_};
    uint32_t counter_ = 0;
};

TEST_F(ControlDeviceTest, StartChecksBothLengthsAndAnswersTheDriversRandomValueAndProof) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    struct Case {
        size_t input;
        uint32_t output;
        int32_t status;
    };
    const Case cases[] = {
        {0, 0, NtStatus::STATUS_INVALID_PARAMETER},  // no system buffer
        {64, 65, NtStatus::STATUS_INVALID_PARAMETER}, {65, 64, NtStatus::STATUS_INVALID_PARAMETER},
        {65, 65, NtStatus::STATUS_SUCCESS},           {200, 100, NtStatus::STATUS_SUCCESS},
    };
    HandshakeValue previousRandom{};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "input " << c.input << " output " << c.output);
        HandshakeValue agentRandom{};
        agentRandom.fill(static_cast<uint8_t>(c.input));
        const Answer answer = Control(kStart, StartInput(agentRandom, c.input), c.output);
        EXPECT_EQ(answer.status, c.status);
        if (c.status != NtStatus::STATUS_SUCCESS) {
            EXPECT_EQ(answer.information, 0u);
            EXPECT_FALSE(device_.HandshakeStarted());
            continue;
        }
        EXPECT_EQ(answer.information, kHandshakeBlockSize);
        EXPECT_TRUE(device_.HandshakeStarted());
        HandshakeValue driverRandom{};
        std::copy_n(answer.buffer.begin(), kHandshakeValueSize, driverRandom.begin());
        EXPECT_NE(driverRandom, previousRandom) << "each START draws a new random value";
        previousRandom = driverRandom;
        const HandshakeValue driverProof = ProofOf(kHandshakeStepDriver, agentRandom, driverRandom, secret_);
        EXPECT_TRUE(
            std::equal(driverProof.begin(), driverProof.end(), answer.buffer.begin() + kHandshakeValueSize));
        EXPECT_EQ(answer.buffer[64], kSpareByte) << "byte 64 is left as the agent sent it";
    }
    EXPECT_FALSE(device_.IsAuthenticated());
}

TEST_F(ControlDeviceTest, TheAgentsProofAuthenticatesAndRegistersTheHandleCallbacks) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(device_.IsAdmitted(kAgentPid));
    Authenticate();
    EXPECT_FALSE(device_.HandshakeStarted()) << "the random values are single-use";
    EXPECT_TRUE(protection_.IsRegistered());
    EXPECT_TRUE(protection_.IsActive());
    EXPECT_EQ(JournalCount("register object-callbacks@1000"), 1u);
    EXPECT_TRUE(device_.IsAdmitted(kAgentPid));
    EXPECT_FALSE(device_.IsAdmitted(300)) << "only the process that holds the handle";
}

TEST_F(ControlDeviceTest, RefusedCompletesVoidTheStartTheyAnswer) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    HandshakeValue agentRandom{};
    EXPECT_EQ(Control(kComplete, CompleteInput(agentRandom), 0).status, NtStatus::STATUS_ACCESS_DENIED)
        << "COMPLETE before START";

    // The driver's own proof sent back: the step numbers keep it from passing.
    HandshakeValue driverRandom = Start(&agentRandom);
    const auto echoed = CompleteInput(ProofOf(kHandshakeStepDriver, agentRandom, driverRandom, secret_));
    EXPECT_EQ(Control(kComplete, echoed, 0).status, NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_FALSE(device_.HandshakeStarted());
    const auto right = CompleteInput(ProofOf(kHandshakeStepAgent, agentRandom, driverRandom, secret_));
    EXPECT_EQ(Control(kComplete, right, 0).status, NtStatus::STATUS_ACCESS_DENIED)
        << "the right proof after a refusal needs a new START";

    // A malformed COMPLETE spends the values too, so no second guess follows it.
    driverRandom = Start(&agentRandom);
    const auto proof = ProofOf(kHandshakeStepAgent, agentRandom, driverRandom, secret_);
    EXPECT_EQ(Control(kComplete, CompleteInput(proof, 64), 0).status, NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(kComplete, CompleteInput(proof), 0).status, NtStatus::STATUS_ACCESS_DENIED);

    EXPECT_FALSE(device_.IsAuthenticated());
    EXPECT_FALSE(protection_.IsRegistered());
    Authenticate();
}

TEST_F(ControlDeviceTest, CodesAreAcceptedOnlyInTheirPhase) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(registry_.qvInitRegistryCallback(), NtStatus::STATUS_SUCCESS);
    const std::vector<uint8_t> protectAll = Words({1, 1, 200});
    const std::vector<uint8_t> watch(watch::kRequestSize, 0);
    for (uint32_t code : {kProtect, kWatch, 0x222000u, 0u}) {
        const Answer answer = Control(code, code == kWatch ? watch : protectAll, 0);
        EXPECT_EQ(answer.status, NtStatus::STATUS_ACCESS_DENIED) << std::hex << code;
    }
    EXPECT_TRUE(Protected().empty());

    Authenticate();
    HandshakeValue agentRandom{};
    for (uint32_t code : {kStart, kComplete, 0x222000u}) {
        const Answer answer = Control(code, StartInput(agentRandom), kHandshakeBlockSize);
        EXPECT_EQ(answer.status, NtStatus::STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(answer.information, 0u);
    }
    EXPECT_TRUE(device_.IsAuthenticated());
}

TEST_F(ControlDeviceTest, LengthsBeyondTheSystemBufferAreRefusedBeforeAnyRead) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    std::vector<uint8_t> buffer(16, 0);
    uint32_t information = 7;
    EXPECT_EQ(device_.qvDispatchDeviceControl(kStart, buffer, 65, 65, &information),
              NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
    Authenticate();
    EXPECT_EQ(device_.qvDispatchDeviceControl(kProtect, buffer, 0x10000, 0, &information),
              NtStatus::STATUS_INVALID_PARAMETER);
}

TEST_F(ControlDeviceTest, AHashingFailureAnswersCryptoSystemInvalidAndMarksNothing) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    HandshakeValue agentRandom{};
    kernel_.Fail(kernel::Call::Hash, NtStatus::STATUS_UNSUCCESSFUL);
    const Answer start = Control(kStart, StartInput(agentRandom), kHandshakeBlockSize);
    EXPECT_EQ(start.status, NtStatus::STATUS_CRYPTO_SYSTEM_INVALID);
    EXPECT_EQ(start.information, 0u);
    EXPECT_FALSE(device_.HandshakeStarted());

    const HandshakeValue driverRandom = Start(&agentRandom);
    kernel_.Fail(kernel::Call::Hash, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    const auto right = CompleteInput(ProofOf(kHandshakeStepAgent, agentRandom, driverRandom, secret_));
    EXPECT_EQ(Control(kComplete, right, 0).status, NtStatus::STATUS_CRYPTO_SYSTEM_INVALID);
    EXPECT_FALSE(device_.IsAuthenticated());
    EXPECT_FALSE(device_.HandshakeStarted());
    EXPECT_FALSE(protection_.IsRegistered());
}

TEST_F(ControlDeviceTest, ProtectionRequestsCheckTheirLengthsIn64Bits) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    Authenticate();
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        int32_t status;
        std::set<uint32_t> protectedAfter;  // 400 is protected before each case
    };
    std::vector<uint8_t> twenty = Words({1, 2, 200, 300, 0});
    std::vector<uint8_t> eleven = Words({1, 0, 0});
    eleven.pop_back();
    const Case cases[] = {
        {"protect two", Words({1, 2, 200, 300}), NtStatus::STATUS_SUCCESS, {200, 300, 400}},
        {"operation 2 protects too", Words({2, 1, 200}), NtStatus::STATUS_SUCCESS, {200, 400}},
        {"four bytes too many", twenty, NtStatus::STATUS_INVALID_PARAMETER, {400}},
        {"count 0x40000000", Words({1, 0x40000000, 200}), NtStatus::STATUS_INVALID_PARAMETER, {400}},
        // 8 + 4N wraps to 12 in 32 bits: a 32-bit check would read a billion ids.
        {"count 0x40000001 wraps to 12",
         Words({1, 0x40000001, 200}),
         NtStatus::STATUS_INVALID_PARAMETER,
         {400}},
        {"count 0xFFFFFFFF", Words({3, 0xFFFFFFFF, 400}), NtStatus::STATUS_INVALID_PARAMETER, {400}},
        {"shorter than 12", eleven, NtStatus::STATUS_INVALID_PARAMETER, {400}},
        {"unprotect all", Words({3, 0, 0}), NtStatus::STATUS_SUCCESS, {}},
        {"unprotect one", Words({3, 1, 400}), NtStatus::STATUS_SUCCESS, {}},
        {"unprotect another", Words({3, 1, 300}), NtStatus::STATUS_SUCCESS, {400}},
        {"N 0 with an id is not unprotect-all",
         Words({3, 0, 400}),
         NtStatus::STATUS_INVALID_PARAMETER,
         {400}},
        {"0 and 0xFFFFFFFF skipped", Words({1, 3, 0, 0xFFFFFFFF, 200}), NtStatus::STATUS_SUCCESS, {200, 400}},
        {"unknown id skipped", Words({1, 1, 999}), NtStatus::STATUS_SUCCESS, {400}},
        {"operation 0", Words({0, 0, 0}), NtStatus::STATUS_INVALID_PARAMETER, {400}},
        {"operation 6", Words({6, 0, 0}), NtStatus::STATUS_INVALID_PARAMETER, {400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        processes_.qvClearAllProtection();
        const uint32_t base[] = {400};
        processes_.qvProtectProcesses(base);
        const Answer answer = Control(kProtect, c.input, 0);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.information, 0u);
        EXPECT_EQ(Protected(), c.protectedAfter);
    }

    EXPECT_EQ(Control(kProtect, Words({5, 0, 0}), 0).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(device_.ProtectionChangeFlag(), 1u);
    EXPECT_EQ(Control(kProtect, Words({4, 0, 0}), 0).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(device_.ProtectionChangeFlag(), 0u);
}

TEST_F(ControlDeviceTest, AProtectRequestRereadsTheTraceSetting) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    Authenticate();
    ASSERT_EQ(protection_.TraceMode(), 0u);
    Platform::Registry::Key key = 0;
    ASSERT_EQ(Platform::Registry::CreateKey(Platform::Registry::kLocalMachine, "Software\\Corvane", false,
                                            Platform::Registry::kKeyAllAccess, &key, nullptr),
              0u);
    const uint32_t one = 1;
    ASSERT_EQ(Platform::Registry::SetValue(key, "ProcessHardeningTraceMode", Platform::Registry::kTypeDword,
                                           &one, 4),
              0u);
    (void)Platform::Registry::CloseKey(key);
    EXPECT_EQ(Control(kProtect, Words({3, 1, 200}), 0).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(protection_.TraceMode(), 0u) << "only operations 1 and 2 read it";
    EXPECT_EQ(Control(kProtect, Words({1, 1, 200}), 0).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(protection_.TraceMode(), 1u);
}

TEST_F(ControlDeviceTest, WatchedRegistryRequests) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    Authenticate();
    WatchRegistryRequest add;
    add.path = std::u16string(300, u'k');
    add.wildcard = 1;
    const auto addBytes = EncodeWatchRegistryRequest(add);
    std::vector<uint8_t> request(addBytes.begin(), addBytes.end());
    EXPECT_EQ(Control(kWatch, request, 0).status, NtStatus::STATUS_NOT_SUPPORTED) << "no registry callback";

    ASSERT_EQ(registry_.qvInitRegistryCallback(), NtStatus::STATUS_SUCCESS);
    // The path field is cut at 255 characters with its terminator forced, whatever was sent.
    std::fill(request.begin() + 4, request.begin() + 516, 0x6B);
    EXPECT_EQ(Control(kWatch, request, 0).status, NtStatus::STATUS_SUCCESS);
    auto paths = registry_.WatchedPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, std::u16string(255, u'\u6B6B'));
    EXPECT_TRUE(paths[0].wildcard);

    struct Case {
        std::vector<uint8_t> input;
        int32_t status;
    };
    const std::vector<uint8_t> short519(request.begin(), request.end() - 1);
    std::vector<uint8_t> op4(watch::kRequestSize, 0);
    op4[0] = 4;
    std::vector<uint8_t> op0(watch::kRequestSize, 0);
    for (const Case& c :
         {Case{short519, NtStatus::STATUS_INVALID_PARAMETER}, Case{op4, NtStatus::STATUS_INVALID_PARAMETER},
          Case{op0, NtStatus::STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(Control(kWatch, c.input, 0).status, c.status);
    }
    EXPECT_EQ(registry_.WatchedPaths().size(), 1u);

    WatchRegistryRequest guard;
    guard.operation = WatchRegistryOperation::SetReleaseValue;
    guard.releaseValue.fill(0x33);
    const auto guardBytes = EncodeWatchRegistryRequest(guard);
    EXPECT_EQ(Control(kWatch, std::vector<uint8_t>(guardBytes.begin(), guardBytes.end()), 0).status,
              NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(registry_.GuardArmed());

    WatchRegistryRequest clear;
    clear.operation = WatchRegistryOperation::ClearPaths;
    const auto clearBytes = EncodeWatchRegistryRequest(clear);
    EXPECT_EQ(Control(kWatch, std::vector<uint8_t>(clearBytes.begin(), clearBytes.end()), 0).status,
              NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(registry_.WatchedPaths().empty());
}

TEST_F(ControlDeviceTest, CloseForgetsTheAgentButKeepsTheCallbacksRegistered) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    const auto oldComplete = Authenticate();
    std::atomic<uint32_t>* cleared[] = {
        &settings_.processEvents,  &settings_.syncImageLoadCheck, &settings_.fileWriteEvents,
        &settings_.registryEvents, &settings_.volumeEvents,       &settings_.reservedA,
        &settings_.reservedB,      &settings_.reservedC,          &settings_.imageLoadEvents,
        &settings_.reservedModeA,  &settings_.reservedModeB,      &settings_.reservedModeC,
        &settings_.networkEvents,  &settings_.networkIsolation,   &settings_.syncOfficeOpenCheck,
        &settings_.agentProcessId,
    };
    std::atomic<uint32_t>* kept[] = {&settings_.fileOpenMode, &settings_.maxFileSize,
                                     &settings_.mbrWriteCheck, &settings_.reservedFlag,
                                     &settings_.clientConnected};
    for (auto* setting : cleared) setting->store(7);
    for (auto* setting : kept) setting->store(9);

    device_.qvDispatchClose();
    for (size_t i = 0; i < std::size(cleared); ++i)
        EXPECT_EQ(cleared[i]->load(), 0u) << "cleared switch " << i;
    for (size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(kept[i]->load(), 9u) << "kept setting " << i;
    EXPECT_FALSE(device_.IsOpen());
    EXPECT_FALSE(device_.IsAuthenticated());
    EXPECT_FALSE(device_.IsAdmitted(kAgentPid));
    EXPECT_TRUE(protection_.IsRegistered());
    EXPECT_TRUE(protection_.IsActive());

    // A new handle starts from nothing: no working code, no replay of the old COMPLETE.
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Control(kProtect, Words({1, 1, 200}), 0).status, NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Control(kComplete, oldComplete, 0).status, NtStatus::STATUS_ACCESS_DENIED);
    HandshakeValue agentRandom{};
    Start(&agentRandom);
    EXPECT_EQ(Control(kComplete, oldComplete, 0).status, NtStatus::STATUS_ACCESS_DENIED);

    Authenticate();
    EXPECT_EQ(Control(kProtect, Words({1, 1, 200}), 0).status, NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(JournalCount("register object-callbacks@1000"), 1u) << "registered once, kept across handles";

    // A START left open when the handle closes cannot be completed on the next one.
    device_.qvDispatchClose();
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    const HandshakeValue driverRandom = Start(&agentRandom);
    device_.qvDispatchClose();
    EXPECT_FALSE(device_.HandshakeStarted());
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    const auto right = CompleteInput(ProofOf(kHandshakeStepAgent, agentRandom, driverRandom, secret_));
    EXPECT_EQ(Control(kComplete, right, 0).status, NtStatus::STATUS_ACCESS_DENIED);
}

TEST_F(ControlDeviceTest, OneOpenHandleAtATime) {
    ASSERT_EQ(device_.qvDispatchCreate(kAgentPid), NtStatus::STATUS_SUCCESS);
    Authenticate();
    EXPECT_EQ(device_.qvDispatchCreate(300), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_TRUE(device_.IsAuthenticated());
    EXPECT_TRUE(device_.IsAdmitted(kAgentPid));
    EXPECT_FALSE(device_.IsAdmitted(300));
}

TEST_F(ControlDeviceTest, CreationChecksNamesAndHappensOnce) {
    const std::string path = ControlDevicePath();
    const std::u16string longName(255, u'x');
    EXPECT_EQ(device_.qvCreateControlDevice(longName, kControlDeviceLinkName, path),
              NtStatus::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device_.qvCreateControlDevice(kControlDeviceKernelName, longName, path),
              NtStatus::STATUS_INVALID_PARAMETER);
    for (kernel::Call call : {kernel::Call::CreateDevice, kernel::Call::CreateSymbolicLink}) {
        kernel_.Fail(call, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(device_.qvCreateControlDevice(kControlDeviceKernelName, kControlDeviceLinkName, path),
                  NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(device_.Exists());
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    EXPECT_EQ(device_.qvCreateControlDevice(std::u16string(254, u'x'), kControlDeviceLinkName, path),
              NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(device_.Exists());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(device_.qvCreateControlDevice(kControlDeviceKernelName, kControlDeviceLinkName, path),
              NtStatus::STATUS_INVALID_STATE_TRANSITION);
    device_.qvDeleteControlDevice();
    EXPECT_FALSE(device_.Exists());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ControlDeviceTest, TheAgentPassesTheHandshakeOverTheSocket) {
    ASSERT_EQ(
        device_.qvCreateControlDevice(kControlDeviceKernelName, kControlDeviceLinkName, ControlDevicePath()),
        NtStatus::STATUS_SUCCESS);
    const uint32_t self = static_cast<uint32_t>(::getpid());
    {
        driver::testing::TestAgent impostor;
        ASSERT_EQ(impostor.Open(), NtStatus::STATUS_SUCCESS);
        HandshakeSecret wrong = secret_;
        wrong[0] ^= 1;
        EXPECT_EQ(impostor.Handshake(wrong), NtStatus::STATUS_ACCESS_DENIED);
        EXPECT_FALSE(device_.IsAuthenticated());
    }
    ASSERT_TRUE(gardelin::testing::Eventually([&] { return !device_.IsOpen(); }));

    driver::testing::TestAgent agent;
    ASSERT_EQ(agent.Open(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(agent.Handshake(secret_), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(device_.IsAdmitted(self));
    EXPECT_EQ(agent.Control(kProtect, Words({1, 1, 200}), 0), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Protected(), std::set<uint32_t>{200});

    driver::testing::TestAgent second;
    EXPECT_EQ(second.Open(), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_TRUE(device_.IsAdmitted(self)) << "the first handle is unaffected";

    agent.CloseDevice();
    EXPECT_TRUE(gardelin::testing::Eventually([&] { return !device_.IsOpen(); }));
    EXPECT_FALSE(device_.IsAdmitted(self));
}

}  // namespace
}  // namespace gardelin::driver
