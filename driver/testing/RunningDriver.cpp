#include "driver/testing/RunningDriver.h"

#include <array>
#include <utility>

#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"

namespace gardelin::driver::testing {

namespace {

template <size_t N>
std::vector<uint8_t> AsVector(const std::array<uint8_t, N>& body) {
    return std::vector<uint8_t>(body.begin(), body.end());
}

}  // namespace

HandshakeSecret TestSecret() {
    HandshakeSecret secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0x5A ^ i);
    return secret;
}

kernel::KernelOptions QuietOptions(uint32_t messageTimeoutMs) {
    kernel::KernelOptions options;
    options.messageTimeoutMs = messageTimeoutMs;
    options.debugOutput = [](std::string_view) {};
    return options;
}

kernel::ProcessFacts RunningProcess(uint32_t processId, uint32_t parentId, uint32_t sessionId,
                                    uint64_t creationTime, std::u16string imageName) {
    kernel::ProcessFacts facts;
    facts.processId = processId;
    facts.parentId = parentId;
    facts.sessionId = sessionId;
    facts.creationTime = creationTime;
    facts.imageName = std::move(imageName);
    return facts;
}

kernel::VolumeSpec LetteredVolume(std::u16string deviceName, std::u16string driveLetter) {
    kernel::VolumeSpec spec;
    spec.deviceName = std::move(deviceName);
    spec.driveLetter = std::move(driveLetter);
    spec.disk.vendor = "ACME";
    spec.disk.product = "Disk";
    spec.disk.serial = "S1";
    return spec;
}

kernel::Requestor As(uint32_t processId) {
    kernel::Requestor requestor;
    requestor.processId = processId;
    requestor.threadId = processId + 1;
    requestor.sessionId = 1;
    return requestor;
}

std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> VerdictAnswer(uint32_t verdict) {
    return AsVector(EncodeVerdictReplyBody(verdict));
}

std::vector<uint8_t> ProcessCreationAnswer(const ProcessCreationReply& reply) {
    return AsVector(EncodeProcessCreationReplyBody(reply));
}

// ---- TestRoot -----------------------------------------------------------------------

TestRoot::TestRoot(const std::string& name) : directory_(name, gardelin::testing::TempDir::ShortPath{}) {
    Platform::SetRoot(directory_.Path());
}

TestRoot::~TestRoot() {
    Platform::SetRoot("");
}

// ---- RunningDriver ------------------------------------------------------------------

RunningDriver::RunningDriver(uint32_t messageTimeoutMs)
    : kernel_(QuietOptions(messageTimeoutMs)),
      simulation_(kernel_),
      driver_(kernel_, TestSecret()),
      files_(kernel_, driver_.Filter().Manager()),
      notify_(driver_.ImageLoads().Routines(), driver_.Registry().Callbacks()),
      net_(driver_.Network().Platform()) {}

RunningDriver::~RunningDriver() {
    // The agent first: an unload with the client still connected is a test of its own.
    agent_.reset();
    driver_.qvDriverUnload();
}

TestAgent& RunningDriver::Agent() {
    if (!agent_) agent_ = std::make_unique<TestAgent>();
    return *agent_;
}

int32_t RunningDriver::AuthenticateAgent() {
    if (const int32_t status = Agent().Open(); status != NtStatus::STATUS_SUCCESS) return status;
    return Agent().Handshake(TestSecret());
}

int32_t RunningDriver::ConnectAgent(const PortConnectionContext& context,
                                    std::initializer_list<KernelCommandCode> commands) {
    if (const int32_t status = AuthenticateAgent(); status != NtStatus::STATUS_SUCCESS) return status;
    if (const int32_t status = Agent().Connect(context); status != NtStatus::STATUS_SUCCESS) return status;
    for (const KernelCommandCode code : commands) {
        if (const int32_t status = Agent().Command(code); status != NtStatus::STATUS_SUCCESS) return status;
    }
    return NtStatus::STATUS_SUCCESS;
}

// ---- MessagingBench -----------------------------------------------------------------

MessagingBench::MessagingBench(kernel::KernelOptions options)
    : kernel(std::move(options)), port(kernel), messaging(kernel, settings, port) {}

MessagingBench::~MessagingBench() {
    port.Close();
    port.CloseClient();
    messaging.Shutdown();
}

int32_t MessagingBench::Listen() {
    kernel::PortCallbacks callbacks;
    callbacks.admit = [](uint32_t) { return true; };
    callbacks.connect = [this](std::span<const uint8_t>, uint32_t) {
        settings.clientConnected.store(1);
        return NtStatus::STATUS_SUCCESS;
    };
    callbacks.disconnect = [this] { settings.clientConnected.store(0); };
    if (const int32_t status = port.Create(PortPath(), CommandPortPath(), std::move(callbacks));
        status != NtStatus::STATUS_SUCCESS) {
        return status;
    }
    return messaging.Initialize();
}

bool MessagingBench::Connect(TestAgent& agent) {
    if (agent.Connect({}) != NtStatus::STATUS_SUCCESS) return false;
    return gardelin::testing::Eventually(
        [&] { return port.HasClient() && settings.clientConnected.load() == 1; });
}

}  // namespace gardelin::driver::testing
