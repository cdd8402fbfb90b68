// The driver's start and unload: a failure at each start step undoes exactly what was
// started, in reverse order, and leaves nothing behind (a second start succeeds); the
// optional registry callback; a registry callback that cannot be removed at unload; the
// full unload order with an agent connected; the version facts; settings reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace gardelin::driver {
namespace {

using kernel::Call;

using testing::TestSecret;

// The debugger lines of one kernel.
struct DebugLog {
    std::mutex lock;
    std::vector<std::string> lines;

    // The lines that start with `prefix`, in order.
    std::vector<std::string> With(std::string_view prefix) {
        std::lock_guard held(lock);
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
};

// A kernel, its simulation and a driver on it; the driver may be destroyed first.
struct Rig {
    explicit Rig(kernel::KernelOptions options = {})
        : kernel(WithLog(std::move(options), log)),
          simulation(kernel),
          driver(std::make_unique<Driver>(kernel, TestSecret())) {}

    static kernel::KernelOptions WithLog(kernel::KernelOptions options,
                                         const std::shared_ptr<DebugLog>& log) {
        options.messageTimeoutMs = 300;
        options.debugOutput = [log](std::string_view line) {
            std::lock_guard held(log->lock);
            log->lines.emplace_back(line);
        };
        return options;
    }

    Driver& D() { return *driver; }

    std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>();
    kernel::Kernel kernel;
    kernel::Simulation simulation;
    std::unique_ptr<Driver> driver;
};

class DriverEntryTest : public ::testing::Test {
protected:
    // Nothing of a driver that is not loaded is left anywhere.
    static void ExpectNothingLeft(Rig& rig, const std::string& context) {
        for (const char* name :
             {"registry-callback", "filter", "filtering", "image-load-notify", "network-callouts"}) {
            EXPECT_FALSE(rig.kernel.IsRegistered(name)) << context << ": " << name;
        }
        Driver& driver = rig.D();
        EXPECT_FALSE(driver.IsLoaded()) << context;
        EXPECT_FALSE(driver.Device().Exists()) << context;
        EXPECT_FALSE(driver.Processes().IsActive()) << context;
        EXPECT_FALSE(driver.Protection().IsRegistered()) << context;
        EXPECT_FALSE(driver.Registry().IsSetUp()) << context;
        EXPECT_FALSE(driver.Filter().IsRegistered()) << context;
        EXPECT_FALSE(driver.Messages().IsInitialized()) << context;
        EXPECT_FALSE(driver.ImageLoads().IsRegistered()) << context;
        EXPECT_FALSE(driver.Network().IsReady()) << context;
        for (const std::string& path : {ControlDevicePath(), PortPath(), CommandPortPath()}) {
            EXPECT_FALSE(std::filesystem::exists(path)) << context << ": " << path;
        }
    }

    testing::TestRoot root_{"driver-entry"};
};

TEST_F(DriverEntryTest, StartFailureAtEachStepUndoesTheEarlierStepsInReverse) {
    const std::vector<std::string> upToFilter = {"register process-notify", "register registry-callback",
                                                 "register filter"};
    const std::vector<std::string> filterUndone = {"remove filter", "remove registry-callback",
                                                   "remove process-notify"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        Call call;
        std::vector<std::string> journal;
        int32_t status = NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    };
    const Case cases[] = {
        {Call::CreateDevice, {}},
        {Call::CreateSymbolicLink, {}},
        {Call::RegisterProcessNotify, {}},
        {Call::RegisterFilter,
         {"register process-notify", "register registry-callback", "remove registry-callback",
          "remove process-notify"}},
        // Messaging and the port come up inside the filter's start, before filtering.
        {Call::CreatePort, join(upToFilter, filterUndone)},
        {Call::StartFiltering, join(upToFilter, filterUndone)},
        {Call::RegisterImageNotify,
         join(join(upToFilter, {"register filtering", "remove filtering"}), filterUndone)},
        {Call::AllocateNetworkState,
         join(join(upToFilter, {"register filtering", "register image-load-notify",
                                "remove image-load-notify", "remove filtering"}),
              filterUndone),
         NtStatus::STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        const std::string name = "call " + std::to_string(static_cast<uint32_t>(c.call));
        Rig rig;
        rig.kernel.Fail(c.call, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(rig.D().DriverEntry(), c.status) << name;
        EXPECT_EQ(rig.kernel.JournalEntries(), c.journal) << name;
        ExpectNothingLeft(rig, name);
        const auto lines = rig.log->With("DriverEntry: ");
        ASSERT_FALSE(lines.empty()) << name;
        if (c.call != Call::CreateDevice && c.call != Call::CreateSymbolicLink) {
            EXPECT_EQ(lines.back(), "DriverEntry: control device deleted") << name;
        }

        // A clean unwind leaves nothing in the way of the next load.
        rig.kernel.ClearFailures();
        rig.driver = std::make_unique<Driver>(rig.kernel, TestSecret());
        EXPECT_EQ(rig.D().DriverEntry(), NtStatus::STATUS_SUCCESS) << name;
        EXPECT_TRUE(rig.D().IsLoaded()) << name;
        rig.D().qvDriverUnload();
        ExpectNothingLeft(rig, name + " after unload");
    }
}

TEST_F(DriverEntryTest, LoadedDriverIsIdleUntilTheAgentConnects) {
    Rig rig;
    ASSERT_EQ(rig.D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    Driver& driver = rig.D();
    EXPECT_TRUE(driver.Device().Exists());
    EXPECT_TRUE(std::filesystem::exists(ControlDevicePath()));
    EXPECT_TRUE(std::filesystem::exists(PortPath()));
    EXPECT_TRUE(driver.Processes().IsActive());
    EXPECT_TRUE(driver.Filter().IsRegistered());
    EXPECT_TRUE(driver.Registry().IsSetUp());
    EXPECT_TRUE(driver.Network().IsReady());
    EXPECT_FALSE(driver.Network().FilteringRunning());
    // The handle callbacks wait for the first good handshake.
    EXPECT_FALSE(driver.Protection().IsRegistered());
    EXPECT_EQ(driver.Settings().processEvents.load(), 0u);
    EXPECT_EQ(driver.Settings().agentProcessId.load(), 0u);
    EXPECT_EQ(driver.Settings().maxFileSize.load(), kDefaultMaxFileSize);

    EXPECT_EQ(driver.ImageLoads().WatchedCount(), 37u);
    EXPECT_TRUE(driver.ImageLoads().qvIsWatchedImage(u"JSCRIPT.DLL"));
    EXPECT_TRUE(driver.ImageLoads().qvIsWatchedImage(u"system.management.automation.dll"));
    EXPECT_FALSE(driver.ImageLoads().qvIsWatchedImage(u"kernel32.dll"));
    EXPECT_FALSE(driver.ImageLoads().qvIsWatchedImage(u"jscript.dl"));

    // A second start of a loaded driver changes nothing.
    rig.kernel.ClearJournal();
    EXPECT_EQ(driver.DriverEntry(), NtStatus::STATUS_INVALID_STATE_TRANSITION);
    EXPECT_TRUE(rig.kernel.JournalEntries().empty());
}

TEST_F(DriverEntryTest, WithoutTheRegistryCallbackTheDriverRunsAndTheWatchCodeIsNotSupported) {
    struct Case {
        const char* name;
        uint32_t major;
        uint32_t minor;
        int32_t failure;
        uint32_t failures;
        bool registered;
    };
    const Case cases[] = {
        {"registration fails", 1, 1, NtStatus::STATUS_INSUFFICIENT_RESOURCES, 1, false},
        {"all three altitudes taken", 1, 1, NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION, 3, false},
        {"third altitude free", 1, 1, NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION, 2, true},
        {"callback version 2.0", 2, 0, 0, 0, false},
        {"callback version 2.1", 2, 1, 0, 0, true},
        {"callback version 1.5", 1, 5, 0, 0, true},
    };
    for (const Case& c : cases) {
        kernel::KernelOptions options;
        options.registryCallbackMajor = c.major;
        options.registryCallbackMinor = c.minor;
        Rig rig(options);
        if (c.failures != 0) rig.kernel.Fail(Call::RegisterRegistryCallback, c.failure, c.failures);
        ASSERT_EQ(rig.D().DriverEntry(), NtStatus::STATUS_SUCCESS) << c.name;
        EXPECT_EQ(rig.D().Registry().IsSetUp(), c.registered) << c.name;
        EXPECT_EQ(rig.kernel.IsRegistered("registry-callback"), c.registered) << c.name;

        // The other monitors work: a process start goes through the table.
        kernel::ProcessCreation creation;
        creation.process.processId = 4242;
        creation.process.parentId = 1;
        creation.process.imageName = u"/usr/bin/true";
        EXPECT_EQ(rig.simulation.InjectProcessCreate(creation), NtStatus::STATUS_SUCCESS) << c.name;
        EXPECT_TRUE(rig.D().Processes().Find(4242).has_value()) << c.name;
        EXPECT_TRUE(rig.D().ImageLoads().IsRegistered()) << c.name;

        testing::TestAgent agent;
        ASSERT_EQ(agent.Open(), NtStatus::STATUS_SUCCESS) << c.name;
        ASSERT_EQ(agent.Handshake(TestSecret()), NtStatus::STATUS_SUCCESS) << c.name;
        WatchRegistryRequest add;
        add.path = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Corvane";
        const auto request = EncodeWatchRegistryRequest(add);
        EXPECT_EQ(agent.Control(static_cast<uint32_t>(ControlCode::WatchRegistry), request, 0),
                  c.registered ? NtStatus::STATUS_SUCCESS : NtStatus::STATUS_NOT_SUPPORTED)
            << c.name;
        EXPECT_EQ(rig.D().Registry().WatchedPaths().size(), c.registered ? 1u : 0u) << c.name;
        agent.CloseDevice();

        rig.D().qvDriverUnload();
        ExpectNothingLeft(rig, c.name);
        EXPECT_FALSE(rig.D().RegistryCallbackStuck()) << c.name;
    }
}

TEST_F(DriverEntryTest, RegistryCallbackThatCannotBeRemovedKeepsItsStateAndUnloadGoesOn) {
    Rig rig;
    ASSERT_EQ(rig.D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    RegistryWatch& registry = rig.D().Registry();
    ASSERT_EQ(registry.AddWatchedPath(u"\\REGISTRY\\MACHINE\\SYSTEM\\*", true), NtStatus::STATUS_SUCCESS);
    std::array<uint8_t, 64> release{};
    release.fill(0x5A);
    registry.ArmGuard(release);

    rig.kernel.Fail(Call::UnregisterRegistryCallback, NtStatus::STATUS_UNSUCCESSFUL);
    rig.D().qvDriverUnload();

    EXPECT_FALSE(rig.D().IsLoaded());
    EXPECT_TRUE(rig.D().RegistryCallbackStuck());
    // What the callback reads is still there...
    EXPECT_TRUE(rig.kernel.IsRegistered("registry-callback"));
    EXPECT_TRUE(registry.IsSetUp());
    EXPECT_EQ(registry.WatchedPaths().size(), 1u);
    EXPECT_TRUE(registry.GuardArmed());
    const auto lines = rig.log->With("qvDriverUnload: registry callback could not be removed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("STATUS_UNSUCCESSFUL"), std::string::npos) << lines[0];
    // ...and every other part is gone.
    for (const char* name : {"filter", "filtering", "image-load-notify"})
        EXPECT_FALSE(rig.kernel.IsRegistered(name));
    EXPECT_FALSE(rig.D().Device().Exists());
    EXPECT_FALSE(rig.D().Processes().IsActive());
    EXPECT_FALSE(rig.D().Messages().IsInitialized());

    // The registration never outlives the object it calls into.
    rig.driver.reset();
    EXPECT_FALSE(rig.kernel.IsRegistered("registry-callback"));
}

TEST_F(DriverEntryTest, UnloadRunsInItsOrderWithTheAgentConnected) {
    Rig rig;
    ASSERT_EQ(rig.D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    testing::TestAgent agent;
    ASSERT_EQ(agent.Open(), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(agent.Handshake(TestSecret()), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(agent.Connect(), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(agent.Command(KernelCommandCode::NetworkEventsOn), NtStatus::STATUS_SUCCESS);
    ASSERT_TRUE(rig.D().Network().FilteringRunning());
    ASSERT_TRUE(rig.D().Protection().IsRegistered());
    ASSERT_NE(rig.D().Settings().agentProcessId.load(), 0u);

    rig.kernel.ClearJournal();
    rig.D().qvDriverUnload();

    EXPECT_EQ(rig.kernel.JournalEntries(),
              (std::vector<std::string>{"remove network-callouts", "remove filtering", "remove filter",
                                        "remove object-callbacks@1000", "remove image-load-notify",
                                        "remove registry-callback", "remove process-notify"}));
    EXPECT_EQ(rig.log->With("qvDriverUnload: "),
              (std::vector<std::string>{
                  "qvDriverUnload: unloading",
                  "qvDriverUnload: network torn down",
                  "qvDriverUnload: minifilter unloaded, port closed",
                  "qvDriverUnload: handle callbacks removed, protected marks cleared",
                  "qvDriverUnload: image-load notify removed",
                  "qvDriverUnload: registry callback removed",
                  "qvDriverUnload: control device deleted",
                  "qvDriverUnload: process notify removed, process table freed",
                  "qvDriverUnload: done",
              }));
    EXPECT_EQ(rig.D().Settings().agentProcessId.load(), 0u);
    // The agent's connections ended with the driver: nothing answers it any more.
    EXPECT_NE(agent.Command(KernelCommandCode::ProcessEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_NE(agent.Control(static_cast<uint32_t>(ControlCode::WatchRegistry),
                            EncodeWatchRegistryRequest(WatchRegistryRequest{}), 0),
              NtStatus::STATUS_SUCCESS);
    ExpectNothingLeft(rig, "unloaded");
    // A second unload finds nothing to do.
    rig.kernel.ClearJournal();
    rig.D().qvDriverUnload();
    EXPECT_TRUE(rig.kernel.JournalEntries().empty());
}

TEST_F(DriverEntryTest, VersionFacts) {
    struct Case {
        uint32_t major, minor;
        bool nx, xp, vista, seven, eight, ten, known;
    };
    const Case cases[] = {
        {5, 1, false, true, false, false, false, false, true},
        {6, 0, false, false, true, false, false, false, true},
        {6, 1, false, false, false, true, false, false, true},
        {6, 2, true, false, false, false, true, false, true},
        {6, 3, true, false, false, false, true, false, true},
        {10, 0, true, false, false, false, false, true, true},
        {10, 1, true, false, false, false, false, true, false},
        {11, 0, true, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const OsVersionFacts facts = VersionFacts(c.major, c.minor);
        const std::string name = std::to_string(c.major) + "." + std::to_string(c.minor);
        EXPECT_EQ(facts.nonPagedPoolNx, c.nx) << name;
        EXPECT_EQ(facts.windowsXp, c.xp) << name;
        EXPECT_EQ(facts.windowsVista, c.vista) << name;
        EXPECT_EQ(facts.windows7, c.seven) << name;
        EXPECT_EQ(facts.windows8, c.eight) << name;
        EXPECT_EQ(facts.windows10, c.ten) << name;
        EXPECT_EQ(facts.known, c.known) << name;
    }

    // The loaded driver holds the facts of the version the kernel reports.
    kernel::KernelOptions options;
    options.majorVersion = 6;
    options.minorVersion = 1;
    Rig rig(options);
    ASSERT_EQ(rig.D().DriverEntry(), NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(rig.D().Version().windows7);
    EXPECT_FALSE(rig.D().Version().nonPagedPoolNx);
}

TEST_F(DriverEntryTest, ReadRegistryValueTakesOnlyTheExpectedTypeAndSize) {
    namespace Registry = Platform::Registry;
    Registry::Key key = 0;
    ASSERT_EQ(Registry::CreateKey(Registry::kLocalMachine, "Software\\Corvane\\DriverTest", false,
                                  Registry::kKeyAllAccess, &key, nullptr),
              0u);
    const uint8_t four[4] = {1, 2, 3, 4};
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(Registry::SetValue(key, "Weight", Registry::kTypeDword, four, sizeof(four)), 0u);
    ASSERT_EQ(Registry::SetValue(key, "Wide", Registry::kTypeQword, eight, sizeof(eight)), 0u);
    (void)Registry::CloseKey(key);

    constexpr char kKey[] = "\\Registry\\Machine\\Software\\Corvane\\DriverTest";
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        uint32_t type;
        size_t size;
        int32_t status;
    };
    const Case cases[] = {
        {"exact", kKey, "weight", Registry::kTypeDword, 4, NtStatus::STATUS_SUCCESS},
        {"larger buffer", kKey, "Weight", Registry::kTypeDword, 8, NtStatus::STATUS_REGISTRY_IO_FAILED},
        {"smaller buffer", kKey, "Wide", Registry::kTypeQword, 4, NtStatus::STATUS_REGISTRY_IO_FAILED},
        {"other type", kKey, "Weight", Registry::kTypeBinary, 4, NtStatus::STATUS_REGISTRY_IO_FAILED},
        {"no value", kKey, "Missing", Registry::kTypeDword, 4, NtStatus::STATUS_OBJECT_NAME_NOT_FOUND},
        {"no key", "\\Registry\\Machine\\Software\\Nowhere", "Weight", Registry::kTypeDword, 4,
         NtStatus::STATUS_OBJECT_NAME_NOT_FOUND},
        {"no key path", "", "Weight", Registry::kTypeDword, 4, NtStatus::STATUS_INVALID_PARAMETER},
        {"no value name", kKey, "", Registry::kTypeDword, 4, NtStatus::STATUS_INVALID_PARAMETER},
        {"no buffer", kKey, "Weight", Registry::kTypeDword, 0, NtStatus::STATUS_INVALID_PARAMETER},
    };
    Rig rig;
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.size, 0xEE);
        EXPECT_EQ(qvReadRegistryValue(rig.kernel, c.key, c.value, c.type, buffer), c.status) << c.name;
        if (c.status == NtStatus::STATUS_SUCCESS) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(four, four + 4)) << c.name;
        } else {
            EXPECT_EQ(buffer, std::vector<uint8_t>(c.size, 0xEE)) << c.name << ": untouched";
        }
    }
    std::array<uint8_t, 4> buffer{};
    rig.kernel.Fail(Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(qvReadRegistryValue(rig.kernel, kKey, "Weight", Registry::kTypeDword, buffer),
              NtStatus::STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
}  // namespace gardelin::driver
