// What the driver's tests stand on: a temporary root, a quiet kernel with its simulations,
// the driver started on them, and a test agent connected the way the agent connects (open
// the control device, pass the handshake, connect the port with its switches, send
// commands), with the waiting and decoding of the records that agent receives.
//
// Order: a TestRoot is made before anything that names a socket path and outlives it
// (declare it first). A RunningDriver lets its agent go before the driver unloads, and
// the driver before the kernel it runs on.
//
// Threads: the calls belong to the test's thread; answer handlers run on the agent's
// receive thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/Driver.h"
#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/NetworkSimulation.h"
#include "driver/kernel/NotifySimulation.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/TempDir.h"

namespace gardelin::driver::testing {

// How long a test waits for a record it expects: only a broken build waits this long.
inline constexpr uint32_t kRecordWaitMs = 5000;
// The question time-out of a test that does not wait for unanswered questions on purpose.
inline constexpr uint32_t kQuickTimeoutMs = 300;

// The secret test drivers are made with and test agents prove.
HandshakeSecret TestSecret();

// Kernel options for tests: debugger output dropped, questions given up after
// `messageTimeoutMs`.
kernel::KernelOptions QuietOptions(uint32_t messageTimeoutMs = kQuickTimeoutMs);

// A process as the simulation lists it while it runs.
kernel::ProcessFacts RunningProcess(uint32_t processId, uint32_t parentId, uint32_t sessionId,
                                    uint64_t creationTime, std::u16string imageName);

// A volume with a drive letter on a disk that answers its identity query.
kernel::VolumeSpec LetteredVolume(std::u16string deviceName, std::u16string driveLetter);

// A user-mode request as `processId`, from its thread `processId + 1` in session 1.
kernel::Requestor As(uint32_t processId);

std::vector<uint8_t> Bytes(std::string_view text);

// Answer bodies, as an answer handler returns them.
std::vector<uint8_t> VerdictAnswer(uint32_t verdict);
std::vector<uint8_t> ProcessCreationAnswer(const ProcessCreationReply& reply);

// The next record of `type` the agent received, decoded; nullopt when none came within
// `timeoutMs` or it is not a well-formed record of its kind.
template <KernelRecord R>
std::optional<R> NextRecord(TestAgent& agent, KernelMessageType type, uint32_t timeoutMs = kRecordWaitMs) {
    const auto message = agent.WaitMessage(timeoutMs, type);
    if (!message) return std::nullopt;
    R record;
    if (!DecodeKernelMessage(message->record, &record)) return std::nullopt;
    return record;
}

// A test's own root (Platform::SetRoot) in a temporary directory under /tmp (its sockets
// must fit a socket address however long $TMPDIR is); the root is reset and the directory
// removed when it goes.
class TestRoot {
public:
    explicit TestRoot(const std::string& name);
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& Path() const { return directory_.Path(); }

private:
    gardelin::testing::TempDir directory_;
};

// A kernel with its simulations and the driver on it, not yet started: the test calls
// D().DriverEntry() once the running processes, volumes and kernel failures it wants are
// in place.
class RunningDriver {
public:
    explicit RunningDriver(uint32_t messageTimeoutMs = kQuickTimeoutMs);
    ~RunningDriver();
    RunningDriver(const RunningDriver&) = delete;
    RunningDriver& operator=(const RunningDriver&) = delete;

    kernel::Kernel& Kernel() { return kernel_; }
    kernel::Simulation& Simulation() { return simulation_; }
    Driver& D() { return driver_; }
    // The simulations that drive the driver's file system filter, image-load notify and
    // registry callback, and network callouts.
    kernel::FileSystemSimulation& Files() { return files_; }
    kernel::NotifySimulation& Notify() { return notify_; }
    kernel::NetworkSimulation& Net() { return net_; }

    // The agent, made on first use and not yet connected: an answer handler set now
    // answers from the first question on.
    TestAgent& Agent();
    // Opens the control device and passes the handshake: the first failing step's status.
    int32_t AuthenticateAgent();
    // Opens, authenticates and connects the agent with the switches in `context`, then
    // sends `commands` in order: the first failing step's status.
    int32_t ConnectAgent(const PortConnectionContext& context = {},
                         std::initializer_list<KernelCommandCode> commands = {});

    // The next record of `type` the agent received (see NextRecord).
    template <KernelRecord R>
    std::optional<R> Next(KernelMessageType type, uint32_t timeoutMs = kRecordWaitMs) {
        return NextRecord<R>(Agent(), type, timeoutMs);
    }

    // Record blocks built so far: a step that builds none leaves it unchanged, whether its
    // record would have gone at once or from a work item later.
    uint64_t RecordsBuilt() { return driver_.Messages().RecordsAllocated(); }

private:
    kernel::Kernel kernel_;
    kernel::Simulation simulation_;
    Driver driver_;
    kernel::FileSystemSimulation files_;
    kernel::NotifySimulation notify_;
    kernel::NetworkSimulation net_;
    std::unique_ptr<TestAgent> agent_;
};

// The driver's records path without the rest of the driver: a kernel, the settings, the
// communication port and messaging. Listen opens the port to every peer, a connection
// marking the client connected in the settings and a disconnect clearing the mark, as the
// port server does.
class MessagingBench {
public:
    explicit MessagingBench(kernel::KernelOptions options = QuietOptions());
    ~MessagingBench();  // the port closed, then messaging shut down
    MessagingBench(const MessagingBench&) = delete;
    MessagingBench& operator=(const MessagingBench&) = delete;

    // Creates the port and initializes messaging: the first failing step's status.
    int32_t Listen();
    // Connects `agent` (this port asks for no handshake) and waits until the port and the
    // settings both have the client.
    bool Connect(TestAgent& agent);

    kernel::Kernel kernel;
    DriverSettings settings;
    kernel::CommunicationPort port;
    Messaging messaging;
};

}  // namespace gardelin::driver::testing
