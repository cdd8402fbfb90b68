// The kernel plugin against the real driver program: connection and handshake, the event
// classes as the driver holds them, disconnection, a driver that dies under a connected
// agent, and the device requests; fake control devices for what a real driver never does
// (a short or forged handshake answer, a socket that is not root's).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentcomms/AgentComms.h"
#include "collection/CompletionPort.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/Vellick.h"
#include "collection/tests/ProcessCron.h"
#include "config/Policy.h"
#include "config/PolicyHooks.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "driver/testing/DriverProgram.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"
#include "platform/DirectoryCheck.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin {
namespace {

using driver::testing::RunningDriverProgram;

struct RecordedAction {
    bool found = false;
    std::string status;
    std::string message;
};

RecordedAction FindAction(const Map& response, int32_t code) {
    RecordedAction action;
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return action;
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        std::string name;
        if (actions->GetMapAt(i, &entry) != Status::Success) continue;
        if (entry.GetString("name", &name) != Status::Success || name != Response::ActionName(code)) continue;
        action.found = true;
        (void)entry.GetString("status", &action.status);
        (void)entry.GetString("message", &action.message);
    }
    return action;
}

#define EXPECT_ACTION(response, code, expectedStatus, expectedMessage)            \
    do {                                                                          \
        const RecordedAction recorded_ = FindAction((response), (code));          \
        EXPECT_TRUE(recorded_.found) << Response::ActionName(code);               \
        EXPECT_EQ(recorded_.status, (expectedStatus)) << Response::ActionName(code); \
        EXPECT_EQ(recorded_.message, (expectedMessage)) << Response::ActionName(code); \
    } while (0)

// The "kernel" section of one apply.
KernelConfig Section(bool connect = true) {
    KernelConfig config;
    config.connect = connect;
    return config;
}

Map Apply(const KernelConfig& config) {
    Map response;
    SharedHandle<ConfigSection> settings = MakeShared<KernelConfig>(config);
    EXPECT_EQ(Vellick::ApplyConfig(settings, nullptr, &response), Status::Success);
    return response;
}

// The driver's "settings" line as name -> value.
std::map<std::string, uint32_t> DriverSwitches(const RunningDriverProgram& driver) {
    std::map<std::string, uint32_t> settings;
    std::istringstream words(driver.Inject("settings"));
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) continue;
        settings[word.substr(0, equals)] = static_cast<uint32_t>(std::stoul(word.substr(equals + 1)));
    }
    return settings;
}

// One event class: its switch, the driver setting it drives, its action and its texts.
struct EventClassRow {
    bool KernelConfig::*enabled;
    const char* setting;
    int32_t action;
    const char* started;
    const char* stopped;
    const char* startFailed;
    const char* stopFailed;
};

const EventClassRow kClasses[] = {
    {&KernelConfig::process, "processEvents", PolicyAction::DetectProcessEvents,
     "Successfully started process event reporting", "Successfully stopped process event reporting",
     "Failed to start process event reporting", "Failed to stop process event reporting"},
    {&KernelConfig::syncImageLoad, "syncImageLoadCheck", PolicyAction::DetectSyncImageLoadEvents,
     "Successfuly started sync image load event reporting", "Successfully stopped sync image load event reporting",
     "Failed to start sync image load event reporting", "Failed to stop sync image load event reporting"},
    {&KernelConfig::asyncImageLoad, "imageLoadEvents", PolicyAction::DetectAsyncImageLoadEvents,
     "Successfuly started async image load event reporting", "Successfully stopped async image load event reporting",
     "Failed to start async image load event reporting", "Failed to stop async image load event reporting"},
    {&KernelConfig::fileWrite, "fileWriteEvents", PolicyAction::DetectFileWriteEvents,
     "Successfully started file write event reporting", "Successfully stopped file write event reporting",
     "Failed to start file write event reporting", "Failed to stop file write event reporting"},
    {&KernelConfig::fileOpen, "syncOfficeOpenCheck", PolicyAction::DetectFileOpenEvents,
     "Successfully started file open event reporting", "Successfully stopped file open event reporting",
     "Failed to start file open event reporting", "Failed to stop file open event reporting"},
    {&KernelConfig::network, "networkEvents", PolicyAction::DetectNetworkEvents,
     "Successfully started network event reporting", "Successfully stopped network event reporting",
     "Failed to start network event reporting", "Failed to stop network event reporting"},
    {&KernelConfig::registry, "registryEvents", PolicyAction::DetectRegistryEvents,
     "Successfully started registry event reporting", "Successfully stopped registry event reporting",
     "Failed to start registry event reporting", "Failed to stop registry event reporting"},
};

// A fresh plugin for every test: its configuration callback registered anew, the link
// down at the end whatever the test left.
class VellickTest : public ::testing::Test {
protected:
    void SetUp() override {
        PolicyManager::Instance().ResetForTesting();
        ASSERT_EQ(Vellick::Init(), Status::Success);
    }
    void TearDown() override { Vellick::Shutdown(); }

    // The synchronous-message manager the link starts registers its expiry job here.
    driver::testing::ScopedProcessCron cron_;
};

class VellickDriverTest : public VellickTest {
protected:
    RunningDriverProgram driver_;
};

// ---- Connection -----------------------------------------------------------------------

TEST_F(VellickDriverTest, ConnectsPassesTheHandshakeAndStartsTheLink) {
    const Map response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success",
                  "Successfully connected to driver minifilter component");
    EXPECT_ACTION(response, PolicyAction::ConfigureKernel, "success", "Successfully configured kernel");
    EXPECT_TRUE(Vellick::IsAuthenticated());
    EXPECT_TRUE(Vellick::IsConnected());

    // The connection context asks for process questions alone (the link's start sends
    // process events on again) without marking the class, so the apply's stop of it sends
    // nothing.
    const auto settings = DriverSwitches(driver_);
    EXPECT_EQ(settings.at("client"), 1u);
    EXPECT_EQ(settings.at("agent"), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(settings.at("processEvents"), 1u);
    for (const EventClassRow& row : kClasses) {
        if (row.action != PolicyAction::DetectProcessEvents) {
            EXPECT_EQ(settings.at(row.setting), 0u) << row.setting;
        }
        EXPECT_ACTION(response, row.action, "success", row.stopped);
    }
}

TEST_F(VellickDriverTest, EveryEventClassSwitchReachesTheDriver) {
    Apply(Section());
    // Each row switches exactly its classes on and every other one off, on one connection,
    // so every class is both started and stopped on the way.
    struct Row {
        const char* name;
        std::vector<bool KernelConfig::*> on;
    };
    const std::vector<Row> rows = {
        {"process", {&KernelConfig::process}},
        {"sync image load", {&KernelConfig::syncImageLoad}},
        {"async image load", {&KernelConfig::asyncImageLoad}},
        {"file write", {&KernelConfig::fileWrite}},
        {"file open", {&KernelConfig::fileOpen}},
        {"network", {&KernelConfig::network}},
        {"registry", {&KernelConfig::registry}},
        {"all",
         {&KernelConfig::process, &KernelConfig::syncImageLoad, &KernelConfig::asyncImageLoad,
          &KernelConfig::fileWrite, &KernelConfig::fileOpen, &KernelConfig::network, &KernelConfig::registry}},
        {"none", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KernelConfig config = Section();
        for (auto member : row.on) config.*member = true;
        const Map response = Apply(config);
        EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success", "Successfully connected to driver");
        const auto settings = DriverSwitches(driver_);
        for (const EventClassRow& eventClass : kClasses) {
            const bool on = config.*(eventClass.enabled);
            EXPECT_EQ(settings.at(eventClass.setting), on ? 1u : 0u) << eventClass.setting;
            EXPECT_ACTION(response, eventClass.action, "success", on ? eventClass.started : eventClass.stopped);
        }
    }
}

TEST_F(VellickDriverTest, ConnectOffOnAFreshAgentFailsEveryClass) {
    testing::LogCapture log;
    KernelConfig config = Section(false);
    config.process = true;  // one start among the stops
    const Map response = Apply(config);
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success", "Successfully disconnected from driver");
    for (const EventClassRow& row : kClasses) {
        const bool on = config.*(row.enabled);
        EXPECT_ACTION(response, row.action, "failure", on ? row.startFailed : row.stopFailed);
    }
    EXPECT_ACTION(response, PolicyAction::ConfigureKernel, "success", "Successfully configured kernel");
    EXPECT_TRUE(log.Contains("Required driver is not loaded"));
    EXPECT_FALSE(Vellick::IsConnected());
    EXPECT_EQ(DriverSwitches(driver_).at("client"), 0u);
}

TEST_F(VellickDriverTest, ASecondApplyKeepsTheConnection) {
    Apply(Section());
    testing::LogCapture log;
    const Map response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success", "Successfully connected to driver");
    EXPECT_FALSE(log.Contains("Connecting to driver"));
    EXPECT_FALSE(log.Contains("Connecting to minifilter"));
    EXPECT_EQ(DriverSwitches(driver_).at("agent"), static_cast<uint32_t>(::getpid()));
}

TEST_F(VellickDriverTest, ConnectOffDisconnectsAndConnectOnComesBack) {
    Apply(Section());
    Map response = Apply(Section(false));
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success",
                  "Successfully disconnected from driver minifilter component");
    EXPECT_FALSE(Vellick::IsConnected());
    EXPECT_FALSE(Vellick::IsAuthenticated());
    EXPECT_TRUE(testing::Eventually([&] { return DriverSwitches(driver_).at("client") == 0; }));

    response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success",
                  "Successfully connected to driver minifilter component");
    EXPECT_EQ(DriverSwitches(driver_).at("client"), 1u);
}

TEST_F(VellickDriverTest, NoDriverIsAFailedOpen) {
    driver_.Stop();
    const auto started = std::chrono::steady_clock::now();
    const Map response = Apply(Section());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "failure", "Failed to open driver device");
    EXPECT_ACTION(response, PolicyAction::DetectProcessEvents, "failure", "Failed to stop process event reporting");
    EXPECT_FALSE(Vellick::IsConnected());
}

TEST_F(VellickDriverTest, ADriverRestartedUnderTheAgentIsConnectedAgain) {
    KernelConfig config = Section();
    config.fileWrite = true;
    Apply(config);
    driver_.Kill();
    ASSERT_TRUE(testing::Eventually([] { return !CompletionPort::IsRunning(); }));
    ASSERT_TRUE(driver_.Start()) << driver_.Log();

    // The restarted driver knows neither the old handle nor its handshake: the next apply
    // finds the link down and opens, authenticates and links afresh.
    Map response = Apply(config);
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success",
                  "Successfully connected to driver minifilter component");
    EXPECT_ACTION(response, PolicyAction::DetectFileWriteEvents, "success",
                  "Successfully started file write event reporting");
    auto settings = DriverSwitches(driver_);
    EXPECT_EQ(settings.at("client"), 1u);
    EXPECT_EQ(settings.at("agent"), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(settings.at("fileWriteEvents"), 1u);

    // So does switching the connection off and on.
    Apply(Section(false));
    response = Apply(config);
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success",
                  "Successfully connected to driver minifilter component");
    EXPECT_EQ(DriverSwitches(driver_).at("fileWriteEvents"), 1u);

    // A driver gone at shutdown holds nothing up.
    driver_.Kill();
    const auto started = std::chrono::steady_clock::now();
    Vellick::Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A root process that opened the control device and never completed the handshake once held
// the device's one handle for ever: every connect of the agent failed until the next policy
// apply, and execs went unjudged meanwhile. The driver closes such a handle once its
// handshake deadline passes, and the agent links again on its own schedule.
TEST_F(VellickTest, AStalledOpenExpiresAndTheAgentLinksAgainByItself) {
    // The apply must come while the open stalls: at 1.5 s a loaded machine let the handle expire
    // first, and the apply then linked at once. The expiry is waited for, so a longer deadline
    // costs only its own span.
    const uint32_t kDeadlineMs = testing::ScaledMs(5000);
    RunningDriverProgram driver(1000, true, {"--handshake-deadline-ms", std::to_string(kDeadlineMs)});
    ASSERT_TRUE(driver.Running()) << driver.Log();
    Vellick::SetReconnectIntervalForTesting(100);
    struct Restore {
        ~Restore() { Vellick::SetReconnectIntervalForTesting(0); }
    } restore;

    Platform::SeqPacketSocket stalled;
    ASSERT_EQ(stalled.Connect(driver::ControlDevicePath(), 2000), 0);
    std::vector<uint8_t> answer(64);
    size_t length = 0;
    ASSERT_EQ(stalled.Receive(answer.data(), answer.size(), length, 5000), 0);  // the open's answer

    const Map response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "failure", "Failed to open driver device");
    EXPECT_FALSE(Vellick::IsConnected());

    // No apply comes: the handle expires and the agent connects, authenticates and links.
    ASSERT_TRUE(testing::Eventually([] { return Vellick::IsConnected(); }, std::chrono::seconds(30))) << driver.Log();
    EXPECT_TRUE(Vellick::IsAuthenticated());
    EXPECT_EQ(DriverSwitches(driver).at("agent"), static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(driver.LogContains("not confirmed within " + std::to_string(kDeadlineMs) + " ms")) << driver.Log();
    // The stalled opener finds its handle closed.
    EXPECT_NE(stalled.Receive(answer.data(), answer.size(), length, 5000), 0);
    // The agent's authenticated handle outlives its deadline.
    const std::string confirmed = "handle of process " + std::to_string(::getpid()) + " is confirmed";
    ASSERT_TRUE(testing::Eventually([&] { return driver.LogContains(confirmed); }, std::chrono::seconds(30)))
        << driver.Log();
    EXPECT_TRUE(Vellick::IsConnected());
    EXPECT_EQ(DriverSwitches(driver).at("client"), 1u);
}

// A handshake refused for a passing reason (the secret setting open to others, mended soon
// after) kept the agent from the driver until it was restarted: the failed attempt kept its
// device handle, the driver closed that handle once its handshake deadline had passed, and
// every later apply tried the handshake again on the closed handle
// ("IOCTL_QUORRIX_AUTHENTICATE_START failed"), never linking. A failed handshake now closes
// the handle, and the next apply opens a new one and links.
TEST_F(VellickTest, ARefusedHandshakeSecretFailsTheHandshakeAndTheNextApplyLinks) {
    constexpr uint32_t kDeadlineMs = 1500;
    RunningDriverProgram driver(1000, true, {"--handshake-deadline-ms", std::to_string(kDeadlineMs)});
    ASSERT_TRUE(driver.Running()) << driver.Log();
    // Open to others: neither program may use it. The running driver keeps the secret it
    // started with.
    int directory = -1;
    ASSERT_EQ(Platform::OpenSecureDirectory(Platform::StateDir(), true, &directory), 0);
    Platform::Descriptor(directory).Reset();
    const std::string secretPath = driver::HandshakeSecretPath();
    {
        Platform::Descriptor fd(::open(secretPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_GE(fd.Get(), 0);
        const std::string secret(32, 'k');
        ASSERT_EQ(::write(fd.Get(), secret.data(), secret.size()), 32);
        ::fchmod(fd.Get(), 0644);
        fd.Reset();
    }
    testing::LogCapture log;
    Map response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "failure", "Driver authentication failed");
    EXPECT_ACTION(response, PolicyAction::DetectNetworkEvents, "failure", "Failed to stop network event reporting");
    EXPECT_FALSE(Vellick::IsAuthenticated());
    EXPECT_TRUE(log.Contains(secretPath)) << "the refusal names the file";
    EXPECT_FALSE(log.Contains("kkkkkkkk"));
    // The refused attempt's handle went with it: later requests find no device.
    const bool closed = API::ClearProcessProtection() == Status::DriverNotLoaded;
    EXPECT_TRUE(closed) << "the refused handshake's handle was kept";
    // Had it been kept, it is the driver's to close once the handshake deadline has passed.
    const std::string expired = "handle of process " + std::to_string(::getpid()) + ": not confirmed";
    if (!closed) {
        ASSERT_TRUE(testing::Eventually([&] { return driver.LogContains(expired); })) << driver.Log();
    }

    // Once the setting is sound again, the next apply opens a new handle and links.
    ASSERT_EQ(::unlink(secretPath.c_str()), 0);
    response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "success",
                  "Successfully connected to driver minifilter component");
    EXPECT_TRUE(Vellick::IsConnected());
    EXPECT_EQ(DriverSwitches(driver).at("client"), 1u);
}

// ---- Device requests ------------------------------------------------------------------

TEST_F(VellickDriverTest, DeviceRequestsNeedAnOpenAuthenticatedDevice) {
    EXPECT_EQ(API::ClearProcessProtection(), Status::DriverNotLoaded);
    EXPECT_EQ(Vellick::SetProtectionSwitch(true), Status::DriverNotLoaded);
    EXPECT_EQ(Vellick::SetProcessProtection(1, true), Status::DriverNotLoaded);

    Apply(Section());
    EXPECT_EQ(Vellick::SetProcessProtection(static_cast<uint32_t>(::getpid()), true), Status::Success);
    EXPECT_EQ(Vellick::SetProcessProtection(static_cast<uint32_t>(::getpid()), false), Status::Success);
    EXPECT_EQ(API::ClearProcessProtection(), Status::Success);
    EXPECT_EQ(Vellick::SetProtectionSwitch(false), Status::Success);
    // A code the device does not know is its failure, never a success.
    const std::vector<uint8_t> input(12, 0);
    EXPECT_NE(DeviceControl::Ioctl(0x222FFC, input, {}, nullptr), Status::Success);

    EXPECT_EQ(API::EnableMbrChangeReporting(), Status::Success);
    EXPECT_EQ(DriverSwitches(driver_).at("mbrWriteCheck"), 1u);
    EXPECT_EQ(API::DisableMbrChangeReporting(), Status::Success);
    EXPECT_EQ(DriverSwitches(driver_).at("mbrWriteCheck"), 0u);
}

TEST_F(VellickDriverTest, TheCrashPathClosesEveryHandle) {
    Apply(Section());
    API::CloseDriverHandles();
    EXPECT_TRUE(testing::Eventually([&] { return DriverSwitches(driver_).at("client") == 0; }));
    EXPECT_EQ(API::ClearProcessProtection(), Status::DriverNotLoaded);
}

TEST_F(VellickTest, ProtectProcessChecksItsArguments) {
    const std::u16string company = u"Brindlebase, Inc.";
    const std::u16string empty;
    const uint32_t self = static_cast<uint32_t>(::getpid());
    struct Case {
        const char* name;
        uint32_t pid;
        uint32_t mode;
        const std::u16string* signer;
        int32_t expected;
    };
    const Case cases[] = {
        {"no process", 0, 0, &company, Status::InvalidParameter},
        {"unknown mode", self, 4, &company, Status::InvalidParameter},
        {"own signer without a name", self, 2, &empty, Status::InvalidParameter},
        {"signer or own without a name", self, 3, &empty, Status::InvalidParameter},
        // Nothing is signed here: a check of the signer cannot pass.
        {"given signer", self, 1, &company, Status::SignatureUnverified},
        {"own signer", self, 2, &company, Status::SignatureUnverified},
        // The agent's own signer is not the company's: protected without a check, which
        // then needs the driver.
        {"signer differs from own", self, 3, &company, Status::DriverNotLoaded},
        {"no check", self, 0, nullptr, Status::DriverNotLoaded},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vellick::ProtectProcess(c.pid, c.mode, c.signer), c.expected) << c.name;
    }
}

TEST_F(VellickTest, PluginRegistersItsCallbacksAndShutdownRemovesTheAgentOne) {
    const ConfigCallback other = [](SharedHandle<ConfigSection>, ArtifactContents*, Map*) {
        return Status(Status::Success);
    };
    EXPECT_EQ(Config::RegisterCallback("kernel", other, false), Status::AlreadyExists);
    EXPECT_TRUE(AgentComms::HasAgentProcessCallback("kernel"));
    Vellick::Shutdown();
    EXPECT_FALSE(AgentComms::HasAgentProcessCallback("kernel"));
}

// The link the "kernel" section makes is asked about every start at once, before the later
// sections put the judges in place: the plugin holds the questions from its start, and the
// end of an apply's sections releases them (the event intake does sooner, as it opens).
TEST_F(VellickTest, QuestionsWaitFromThePluginsStartUntilAnApplysSectionsAreConfigured) {
    EXPECT_TRUE(SyncKernelMessageManager::QuestionsHeld());
    Apply(Section(false));
    EXPECT_TRUE(SyncKernelMessageManager::QuestionsHeld()) << "the kernel section alone releases nothing";
    PolicyHooks::NotifySectionsConfigured();
    EXPECT_FALSE(SyncKernelMessageManager::QuestionsHeld());
    // A start holds them again, and a plugin that stops leaves nothing waiting.
    Vellick::Shutdown();
    PolicyManager::Instance().ResetForTesting();
    ASSERT_EQ(Vellick::Init(), Status::Success);
    EXPECT_TRUE(SyncKernelMessageManager::QuestionsHeld());
    Vellick::Shutdown();
    EXPECT_FALSE(SyncKernelMessageManager::QuestionsHeld());
}

TEST_F(VellickTest, AnApplyWithoutSettingsFailsTheConfiguration) {
    Map response;
    EXPECT_EQ(Vellick::ApplyConfig(SharedHandle<ConfigSection>(), nullptr, &response), Status::Success);
    EXPECT_ACTION(response, PolicyAction::ConfigureKernel, "failure", "Failed to configure kernel");
    EXPECT_FALSE(FindAction(response, PolicyAction::ConnectKernel).found);
}

// ---- Fake control devices -------------------------------------------------------------

// A control device socket at the driver's path that this test plays: it answers the open,
// the handshake (as told) and protection requests, and keeps what it received. With
// `uid` nonzero it listens as that user, as a planted socket would.
class FakeControlDevice {
public:
    enum class StartAnswer { Proper, Short, ForgedProof };

    FakeControlDevice(uid_t uid, StartAnswer answer) : uid_(uid), answer_(answer) {
        stop_.Reset(::eventfd(0, EFD_CLOEXEC));
        EXPECT_EQ(Platform::SeqPacketSocket::PrepareDirectory(Platform::SocketDir()), 0);
        std::string refusal;
        EXPECT_EQ(driver::LoadHandshakeSecret(&secret_, &refusal), 0) << refusal;
        thread_ = std::thread([this] { Serve(); });
        EXPECT_TRUE(testing::Eventually([this] { return listening_.load(); }));
    }
    ~FakeControlDevice() {
        const uint64_t one = 1;
        (void)!::write(stop_.Get(), &one, sizeof(one));
        thread_.join();
        stop_.Reset();
        ::unlink(driver::ControlDevicePath().c_str());
    }

    // Whether any request arrived, and byte 64 of the COMPLETE block (-1: none came).
    bool AnyRequest() const { return anyRequest_.load(); }
    int CompleteByte64() const { return completeByte64_.load(); }
    bool PeerLeft() const { return peerLeft_.load(); }

private:
    // One packet, or false when the peer left or the test ends.
    bool Receive(int fd, std::vector<uint8_t>* packet) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
        packet->resize(driver::kControlBufferLimit + 64);
        const ssize_t got = ::recv(fd, packet->data(), packet->size(), 0);
        if (got <= 0) {
            peerLeft_.store(true);
            return false;
        }
        packet->resize(static_cast<size_t>(got));
        return true;
    }

    void Send(int fd, int32_t status, std::vector<uint8_t> output) {
        const std::vector<uint8_t> packet =
            driver::EncodeControlAnswer(driver::ControlAnswer{status, std::move(output)});
        (void)::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    }

    std::vector<uint8_t> StartOutput(const driver::HandshakeBlock& request) {
        driver::HandshakeBlock out;
        out.random.fill(0x5A);
        const auto input =
            driver::HandshakeProofInput(driver::kHandshakeStepDriver, request.random, out.random, secret_);
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), out.proof.data(), &length, EVP_sha256(), nullptr);
        if (answer_ == StartAnswer::ForgedProof) out.proof[0] ^= 1;
        const auto block = driver::EncodeHandshakeBlock(out);
        std::vector<uint8_t> bytes(block.begin(), block.end());
        if (answer_ == StartAnswer::Short) bytes.resize(64);
        return bytes;
    }

    void Serve() {
        // The uid is dropped for this thread only (the raw call, not the process-wide one),
        // so the socket records that user as its listener and the test keeps root.
        Platform::Descriptor listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = driver::ControlDevicePath();
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(path.c_str());
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
            listener.Reset();
            return;
        }
        if (uid_ != 0 &&
            (::syscall(SYS_setresgid, uid_, uid_, uid_) != 0 || ::syscall(SYS_setresuid, uid_, uid_, uid_) != 0)) {
            ADD_FAILURE() << "cannot become uid " << uid_;
        }
        ::listen(listener.Get(), 4);
        listening_.store(true);
        pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, 10000) > 0 && (fds[0].revents & POLLIN) != 0) {
            Platform::Descriptor client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() >= 0) {
                Send(client.Get(), 0, {});  // the open's answer
                std::vector<uint8_t> packet;
                driver::ControlRequest request;
                while (Receive(client.Get(), &packet)) {
                    anyRequest_.store(true);
                    if (!driver::DecodeControlRequest(packet, &request)) break;
                    driver::HandshakeBlock block;
                    if (request.code == static_cast<uint32_t>(driver::ControlCode::AuthenticateStart) &&
                        driver::DecodeHandshakeBlock(request.input, &block)) {
                        Send(client.Get(), 0, StartOutput(block));
                    } else if (request.code == static_cast<uint32_t>(driver::ControlCode::AuthenticateComplete) &&
                               request.input.size() >= driver::kHandshakeBlockSize) {
                        completeByte64_.store(request.input[64]);
                        Send(client.Get(), 0, {});
                    } else {
                        Send(client.Get(), 0, {});
                    }
                }
                client.Reset();
            }
        }
        listener.Reset();
    }

    uid_t uid_;
    StartAnswer answer_;
    driver::HandshakeSecret secret_{};
    Platform::Descriptor stop_;
    std::thread thread_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> anyRequest_{false};
    std::atomic<bool> peerLeft_{false};
    std::atomic<int> completeByte64_{-1};
};

class VellickFakeDeviceTest : public VellickTest {
protected:
    void SetUp() override {
        Platform::SetRoot(root_.Path());
        VellickTest::SetUp();
    }
    void TearDown() override {
        VellickTest::TearDown();
        Platform::SetRoot("");
    }
    testing::TempDir root_{"collection-fake", testing::TempDir::ShortPath{}};
};

TEST_F(VellickFakeDeviceTest, TheHandshakeSendsHardeningAndChecksTheDriverFirst) {
    struct Case {
        const char* name;
        FakeControlDevice::StartAnswer answer;
        bool harden;
        bool authenticated;  // the handshake passes (and the link then fails)
        int byte64;  // -1: COMPLETE never sent
    };
    const Case cases[] = {
        {"harden on", FakeControlDevice::StartAnswer::Proper, true, true, 0},
        {"harden off", FakeControlDevice::StartAnswer::Proper, false, true, 1},
        {"START answers 64 bytes", FakeControlDevice::StartAnswer::Short, false, false, -1},
        {"driver's proof forged", FakeControlDevice::StartAnswer::ForgedProof, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        FakeControlDevice device(0, c.answer);
        KernelConfig config = Section();
        config.harden = c.harden;
        const Map response = Apply(config);
        EXPECT_EQ(device.CompleteByte64(), c.byte64);
        // Whichever step failed, the handle went with it: the next apply starts afresh.
        EXPECT_FALSE(Vellick::IsAuthenticated());
        EXPECT_TRUE(testing::Eventually([&] { return device.PeerLeft(); }));
        if (c.authenticated) {
            // No port behind the fake device: the link cannot start and the agent is not
            // connected, so the next apply tries again.
            EXPECT_ACTION(response, PolicyAction::ConnectKernel, "failure",
                          "Failed to connect to driver minifilter component");
            EXPECT_FALSE(Vellick::IsConnected());
        } else {
            EXPECT_ACTION(response, PolicyAction::ConnectKernel, "failure", "Driver authentication failed");
            EXPECT_TRUE(log.Contains(c.answer == FakeControlDevice::StartAnswer::Short
                                         ? "IOCTL_QUORRIX_AUTHENTICATE_START failed"
                                         : "Server authentication failed!"));
        }
        Vellick::Shutdown();
    }
}

TEST_F(VellickFakeDeviceTest, ADeviceSocketNotOwnedByRootIsRefused) {
    FakeControlDevice device(65534, FakeControlDevice::StartAnswer::Proper);
    const Map response = Apply(Section());
    EXPECT_ACTION(response, PolicyAction::ConnectKernel, "failure", "Failed to open driver device");
    EXPECT_FALSE(Vellick::IsAuthenticated());
    // The agent hung up without a word: no handshake reached the impostor.
    EXPECT_TRUE(testing::Eventually([&] { return device.PeerLeft(); }));
    EXPECT_FALSE(device.AnyRequest());
}

}  // namespace
}  // namespace gardelin
