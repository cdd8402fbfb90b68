// Image loads on a started driver with a connected agent: which mappings are reported
// (watched DLLs in any letter case, every driver as process 4), which are not (other
// DLLs, the agent's own, trusted processes, mappings without a file object, the switch
// off), the path cut at its field, a watched name that could not be copied at start, and
// removal waiting for a notify call in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.h"
#include "driver/kernel/ImageNotify.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/NotifySimulation.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/Wait.h"

namespace gardelin::driver {
namespace {

constexpr uint32_t kUserPid = 500;
constexpr uint32_t kUserSession = 3;
constexpr uint64_t kUserCreated = 133500000000000500ull;

kernel::ImageLoad Load(uint32_t processId, std::u16string imageName) {
    kernel::ImageLoad load;
    load.processId = processId;
    load.fileObjectName = u"\\Device\\HarddiskVolume2" + imageName;
    load.fullImageName = std::move(imageName);
    return load;
}

// A started driver, a process in session 3, and an agent connected with image-load
// events on.
class ImageLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        running_.Simulation().AddRunningProcess(
            testing::RunningProcess(kUserPid, 1, kUserSession, kUserCreated, u"/usr/bin/wscript"));
        ASSERT_EQ(driver_.DriverEntry(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(running_.ConnectAgent({}, {KernelCommandCode::ImageLoadEventsOn}),
                  NtStatus::STATUS_SUCCESS);
    }

    // Injects the load: the record it produced, or nullopt when it built none (the
    // builder allocates on the injecting thread, so none allocated means none sent).
    std::optional<ImageLoadRecord> Inject(const kernel::ImageLoad& load) {
        const uint64_t before = running_.RecordsBuilt();
        notify_.InjectImageLoad(load);
        if (running_.RecordsBuilt() == before) return std::nullopt;
        const auto record = running_.Next<ImageLoadRecord>(KernelMessageType::AsyncMsgImageLoad);
        EXPECT_TRUE(record.has_value());
        return record.value_or(ImageLoadRecord{});
    }

    testing::TestRoot root_{"image-load"};
    testing::RunningDriver running_;
    Driver& driver_ = running_.D();
    kernel::Kernel& kernel_ = running_.Kernel();
    kernel::NotifySimulation& notify_ = running_.Notify();
    testing::TestAgent& agent_ = running_.Agent();
};

TEST_F(ImageLoadTest, WatchedDllsAndDriversAreReportedAndNothingElse) {
    const uint32_t self = static_cast<uint32_t>(getpid());  // the connected agent
    auto noExtendedInfo = Load(kUserPid, u"\\Windows\\System32\\jscript.dll");
    noExtendedInfo.extendedInfo = false;
    auto noFileObject = Load(kUserPid, u"\\Windows\\System32\\jscript.dll");
    noFileObject.fileObjectName.clear();
    auto missingName = Load(kUserPid, u"");
    missingName.fullImageName.reset();
    struct Case {
        const char* name;
        kernel::ImageLoad load;
        bool reported;
        uint32_t processId;
        uint32_t session;
        uint32_t kernelImage;
    };
    const Case cases[] = {
        {"watched, upper case", Load(kUserPid, u"\\Windows\\System32\\JSCRIPT.DLL"), true, kUserPid, kUserSession, 0},
        {"watched, mixed case", Load(kUserPid, u"\\Windows\\System32\\VbScript.Dll"), true, kUserPid, kUserSession,
         0},
        {"watched, slash separators", Load(kUserPid, u"/opt/app/lib/bcrypt.dll"), true, kUserPid, kUserSession, 0},
        {"watched, no directory", Load(kUserPid, u"7z.dll"), true, kUserPid, kUserSession, 0},
        {"watched, unknown process", Load(777, u"\\x\\mstscax.dll"), true, 777, 0, 0},
        {"not watched", Load(kUserPid, u"\\Windows\\System32\\kernel32.dll"), false, 0, 0, 0},
        {"watched name with a suffix", Load(kUserPid, u"\\x\\jscript.dll.bak"), false, 0, 0, 0},
        {"watched name as a directory", Load(kUserPid, u"\\jscript.dll\\other.dll"), false, 0, 0, 0},
        {"driver", Load(0, u"\\SystemRoot\\System32\\drivers\\disk.sys"), true, kSystemProcessId, 0, 1},
        {"driver named like a DLL", Load(0, u"\\SystemRoot\\kernel32.dll"), true, kSystemProcessId, 0, 1},
        {"driver path ending in a separator", Load(0, u"\\SystemRoot\\drivers\\"), false, 0, 0, 0},
        {"the agent's own load", Load(self, u"\\x\\jscript.dll"), false, 0, 0, 0},
        {"no extended image information", noExtendedInfo, false, 0, 0, 0},
        {"no file object name", noFileObject, false, 0, 0, 0},
        {"empty image name", Load(kUserPid, u""), false, 0, 0, 0},
        {"missing image name", missingName, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = Inject(c.load);
        ASSERT_EQ(record.has_value(), c.reported);
        if (!record) continue;
        EXPECT_EQ(record->processId, c.processId);
        EXPECT_EQ(record->sessionId, c.session);
        EXPECT_EQ(record->kernelImage, c.kernelImage);
        EXPECT_EQ(record->path, c.load.fileObjectName) << "the file object's name, not the image name";
        EXPECT_NE(record->time, 0u);
    }
}

TEST_F(ImageLoadTest, SwitchAndTrustSilenceTheRecords) {
    const auto load = Load(kUserPid, u"\\Windows\\System32\\scrrun.dll");
    ASSERT_TRUE(Inject(load).has_value());

    ASSERT_EQ(agent_.Command(KernelCommandCode::ImageLoadEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(Inject(load).has_value());
    EXPECT_FALSE(Inject(Load(0, u"\\SystemRoot\\drivers\\x.sys")).has_value()) << "drivers too";
    ASSERT_EQ(agent_.Command(KernelCommandCode::ImageLoadEventsOn), NtStatus::STATUS_SUCCESS);

    // Trust for image loads silences the process; another trust bit does not.
    ASSERT_EQ(driver_.Processes().qvSetProcessTrust(kUserPid, kUserCreated, kProcessNoRegistryReporting),
              NtStatus::STATUS_SUCCESS);
    EXPECT_TRUE(Inject(load).has_value());
    ASSERT_EQ(driver_.Processes().qvSetProcessTrust(kUserPid, kUserCreated, kProcessNoImageLoadReporting),
              NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(Inject(load).has_value());
}

TEST_F(ImageLoadTest, PathIsCutAtItsField) {
    auto load = Load(kUserPid, u"\\x\\wbemprox.dll");
    load.fileObjectName = std::u16string(1500, u'p');
    const auto record = Inject(load);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->path, std::u16string(1023, u'p')) << "2,046 bytes and the terminator";
}

TEST_F(ImageLoadTest, NameThatCannotBeCopiedIsLeftOutAndTheOthersStay) {
    ImageLoadNotify& images = driver_.ImageLoads();
    images.Stop();
    EXPECT_FALSE(images.Routines().IsRegistered());
    EXPECT_EQ(images.WatchedCount(), 0u);
    EXPECT_FALSE(Inject(Load(0, u"\\SystemRoot\\drivers\\x.sys")).has_value()) << "no routine after stop";

    // The third name of the table (jscript.dll) finds no memory.
    kernel_.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES, 1, 2);
    ASSERT_EQ(images.Start(), NtStatus::STATUS_SUCCESS);
    kernel_.ClearFailures();
    EXPECT_EQ(images.WatchedCount(), 36u);
    EXPECT_FALSE(images.qvIsWatchedImage(u"jscript.dll"));
    EXPECT_TRUE(images.qvIsWatchedImage(u"jscript9.dll"));
    EXPECT_FALSE(Inject(Load(kUserPid, u"\\x\\jscript.dll")).has_value());
    EXPECT_TRUE(Inject(Load(kUserPid, u"\\x\\jscript9.dll")).has_value());
    EXPECT_EQ(images.Start(), NtStatus::STATUS_ALREADY_REGISTERED);
}

// Removing the routine waits for a call that is still running, so the driver may free
// what the routine reads as soon as removal returns.
TEST(ImageNotifyRemoval, WaitsForTheCallInFlight) {
    kernel::Kernel kernel(testing::QuietOptions());
    kernel::ImageNotify notify(kernel);
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    ASSERT_EQ(notify.Register([&](const kernel::ImageLoad&) {
        std::unique_lock held(lock);
        entered = true;
        changed.notify_all();
        changed.wait(held, [&] { return release; });
    }),
              NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(notify.Register([](const kernel::ImageLoad&) {}), NtStatus::STATUS_INVALID_PARAMETER);

    std::thread raiser([&] { notify.RaiseImageLoad(Load(1, u"a.dll")); });
    {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return entered; });
    }
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(notify.Remove(), NtStatus::STATUS_SUCCESS);
        removed = true;
    });
    EXPECT_TRUE(gardelin::testing::StaysFalse([&] { return removed.load(); }, std::chrono::milliseconds(100)));
    {
        std::lock_guard held(lock);
        release = true;
    }
    changed.notify_all();
    raiser.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(kernel.IsRegistered(kernel::kImageNotifyName));
    EXPECT_EQ(notify.Remove(), NtStatus::STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace gardelin::driver
