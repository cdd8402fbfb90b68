// Volumes and disk identity: which volumes the filter attaches to, what their instance
// context learns of the disk, and the mounted and dismounted records the agent receives.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/FileContexts.h"
#include "driver/Messaging.h"
#include "driver/VolumeMonitor.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

using kernel::VolumeSpec;

constexpr uint32_t kWaitMs = 3000;

VolumeSpec Volume(std::u16string device, std::u16string letter, uint32_t busType,
                  std::string serial = "SN-1") {
    VolumeSpec spec;
    spec.deviceName = std::move(device);
    spec.driveLetter = std::move(letter);
    spec.disk.vendor = "Vendor";
    spec.disk.product = "Product";
    spec.disk.serial = std::move(serial);
    spec.disk.busType = busType;
    return spec;
}

VolumeSpec RawDisk(std::u16string device) {
    VolumeSpec spec;
    spec.deviceName = std::move(device);
    spec.fileSystemType = kernel::kFileSystemRaw;
    return spec;
}

class VolumeMonitorTest : public ::testing::Test {
protected:
    VolumeMonitorTest() {
        EXPECT_EQ(bench_.Listen(), NtStatus::STATUS_SUCCESS);
        EXPECT_TRUE(bench_.Connect(agent_));
        settings_.volumeEvents.store(1);

        kernel::FilterRegistration registration;
        registration.instanceSetup = [this](kernel::Instance* instance, uint32_t type) {
            return monitor_.qvInstanceSetup(instance, type);
        };
        registration.instanceTeardownStart = [this](kernel::Instance* instance) {
            monitor_.qvInstanceTeardownStart(instance);
        };
        EXPECT_EQ(filters_.RegisterFilter(std::move(registration)), NtStatus::STATUS_SUCCESS);
        EXPECT_EQ(filters_.StartFiltering(), NtStatus::STATUS_SUCCESS);
    }
    ~VolumeMonitorTest() override { filters_.UnregisterFilter(); }

    std::optional<VolumeRecord> NextVolume() {
        return testing::NextRecord<VolumeRecord>(agent_, KernelMessageType::AsyncMsgVolume, kWaitMs);
    }

    // Mounts a volume that surely reports, and checks that its record is the next one: so
    // nothing was reported in between.
    void ExpectNothingReportedBefore() {
        const uint32_t marker = fs_.Mount(Volume(u"\\Device\\HarddiskVolume99", u"Z:", 0, "MARKER"));
        const auto record = NextVolume();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->serialNumber, u"MARKER");
        fs_.Dismount(marker);
        ASSERT_TRUE(NextVolume());
    }

    std::shared_ptr<InstanceContext> ContextOf(uint32_t volume) {
        return std::static_pointer_cast<InstanceContext>(filters_.GetInstanceContext(fs_.InstanceOf(volume)));
    }

    testing::TestRoot root_{"volume-monitor"};
    testing::MessagingBench bench_;
    kernel::Kernel& kernel_ = bench_.kernel;
    DriverSettings& settings_ = bench_.settings;
    Messaging& messaging_ = bench_.messaging;
    testing::TestAgent agent_;
    kernel::FilterManager filters_{kernel_};
    kernel::FileSystemSimulation fs_{kernel_, filters_};
    VolumeMonitor monitor_{kernel_, filters_, settings_, messaging_};
};

TEST_F(VolumeMonitorTest, VolumesWithADriveLetterAreReportedAtMountAndDismountWithTheirBus) {
    struct Case {
        const char* name;
        uint32_t busType;
        uint32_t busKind;
    } cases[] = {{"USB", 7, 1}, {"IEEE 1394", 4, 2}, {"fixed SATA", 11, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = fs_.Mount(Volume(u"\\Device\\HarddiskVolume7", u"E:", c.busType));
        ASSERT_TRUE(fs_.Attached(id));
        const auto mounted = NextVolume();
        ASSERT_TRUE(mounted);
        VolumeRecord expected;
        expected.time = mounted->time;
        expected.processId = 4;
        expected.dismounted = 0;
        expected.driveLetter = u"E:";
        expected.deviceName = u"\\Device\\HarddiskVolume7";
        expected.vendorId = u"Vendor";
        expected.productId = u"Product";
        expected.serialNumber = u"SN-1";
        expected.busKind = c.busKind;
        EXPECT_EQ(*mounted, expected);
        EXPECT_NE(mounted->time, 0u);

        const auto context = ContextOf(id);
        ASSERT_TRUE(context);
        EXPECT_FALSE(context->skip);
        EXPECT_TRUE(context->hasDriveLetter);
        EXPECT_EQ(context->busType, c.busType);
        EXPECT_EQ(context->instance, fs_.InstanceOf(id));

        fs_.Dismount(id);
        const auto dismounted = NextVolume();
        ASSERT_TRUE(dismounted);
        expected.dismounted = 1;
        expected.time = dismounted->time;
        EXPECT_EQ(*dismounted, expected);
    }
}

TEST_F(VolumeMonitorTest, OnlyTheFirstDisksRawVolumeIsAttachedAndItIsSkipped) {
    const uint32_t second = fs_.Mount(RawDisk(u"\\Device\\Harddisk1\\DR1"));
    EXPECT_FALSE(fs_.Attached(second));
    // The boot disk's name is compared exactly.
    EXPECT_FALSE(fs_.Attached(fs_.Mount(RawDisk(u"\\device\\harddisk0\\dr0"))));

    const uint32_t first = fs_.Mount(RawDisk(kBootDiskVolumeName));
    ASSERT_TRUE(fs_.Attached(first));
    const auto context = ContextOf(first);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->skip);  // no drive letter
    EXPECT_FALSE(context->hasDriveLetter);
    EXPECT_TRUE(context->IsRawFirstDisk());
    EXPECT_TRUE(monitor_.qvIsBootDiskVolume(fs_.InstanceOf(first)));
    ExpectNothingReportedBefore();
    fs_.Dismount(first);
    ExpectNothingReportedBefore();
}

TEST_F(VolumeMonitorTest, DescriptorStringsAreCleanedAndBounded) {
    struct Case {
        const char* name;
        std::string serial;
        std::u16string cleaned;
    } cases[] = {
        {"blanks around, hyphen inside", "   WD-WCC4N 12  ", u"WD-WCC4N 12"},
        {"only blanks", "      ", u""},
        {"punctuation at both ends", "..[AB12]..", u"AB12"},
        {"kept as it is", "X", u"X"},
        {"longer than a slot", std::string(300, 'S'), std::u16string(kDescriptorStringLimit, u'S')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = fs_.Mount(Volume(u"\\Device\\HarddiskVolume5", u"F:", 7, c.serial));
        const auto record = NextVolume();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->serialNumber, c.cleaned);
        EXPECT_EQ(record->vendorId, u"Vendor");
        EXPECT_EQ(ContextOf(id)->serialNumber, c.cleaned);
        fs_.Dismount(id);
        ASSERT_TRUE(NextVolume());
    }

    // The cleaning alone: a string ends at its terminator or at the bytes given.
    const std::vector<uint8_t> unterminated = {' ', 'A', 'B', '-', ' '};
    EXPECT_EQ(qvCleanDescriptorString(unterminated), u"AB");
    const std::vector<uint8_t> terminated = {'C', 'D', 0, 'E', 'F'};
    EXPECT_EQ(qvCleanDescriptorString(terminated), u"CD");
    EXPECT_EQ(qvCleanDescriptorString({}), u"");
}

TEST_F(VolumeMonitorTest, AHostileDescriptorIsReadOnlyAsFarAsTheDeviceAnswered) {
    namespace sd = kernel::storage_descriptor;
    // It claims the whole buffer, but only 48 bytes came back: a serial at 40 whose
    // terminator never came, a vendor offset past the answer, a product offset past the
    // buffer.
    std::vector<uint8_t> answer(48, 0);
    layout::FieldWriter writer(answer);
    writer.Put(sd::kVersion, sd::kHeaderSize);
    writer.Put(sd::kSize, 0xFFFFFFFFu);
    writer.Put(sd::kVendorIdOffset, 200u);
    writer.Put(sd::kProductIdOffset, 0x7FFFFFF0u);
    writer.Put(sd::kSerialNumberOffset, 40u);
    writer.Put(sd::kBusType, 7u);
    ASSERT_TRUE(writer.Ok());
    const char serial[] = "  SER123 ";
    std::copy(serial, serial + 8, answer.begin() + 40);

    VolumeSpec spec = Volume(u"\\Device\\HarddiskVolume8", u"G:", 0);
    spec.disk.rawDescriptor = answer;
    const uint32_t id = fs_.Mount(spec);
    const auto record = NextVolume();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->serialNumber, u"SER123");
    EXPECT_EQ(record->vendorId, u"");
    EXPECT_EQ(record->productId, u"");
    EXPECT_EQ(record->busKind, 1u);
    fs_.Dismount(id);
    ASSERT_TRUE(NextVolume());

    // A size smaller than the answer bounds the strings too.
    layout::FieldWriter smaller(std::span<uint8_t>(answer).first(sd::kHeaderSize));
    smaller.Put(sd::kVersion, sd::kHeaderSize);
    smaller.Put(sd::kSize, 46u);
    smaller.Put(sd::kSerialNumberOffset, 40u);
    ASSERT_TRUE(smaller.Ok());
    spec.disk.rawDescriptor = answer;
    const uint32_t cutId = fs_.Mount(spec);
    const auto cut = NextVolume();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->serialNumber, u"SER1");
    fs_.Dismount(cutId);
    ASSERT_TRUE(NextVolume());

    // An answer shorter than the header: what it lacks reads as zeros.
    spec.disk.rawDescriptor = std::vector<uint8_t>{40, 0, 0, 0};
    const uint32_t shortId = fs_.Mount(spec);
    const auto shortRecord = NextVolume();
    ASSERT_TRUE(shortRecord);
    EXPECT_EQ(shortRecord->serialNumber, u"");
    EXPECT_EQ(shortRecord->busKind, 0u);
    fs_.Dismount(shortId);
    ASSERT_TRUE(NextVolume());
}

TEST_F(VolumeMonitorTest, AVolumeThatCannotBePlacedIsAttachedSkippedAndNotReported) {
    struct Case {
        const char* name;
        VolumeSpec spec;
    } cases[] = {
        {"no disk device",
         [] {
             VolumeSpec s = Volume(u"\\Device\\HarddiskVolume4", u"H:", 7);
             s.disk.present = false;
             return s;
         }()},
        {"descriptor query fails",
         [] {
             VolumeSpec s = Volume(u"\\Device\\HarddiskVolume4", u"H:", 7);
             s.disk.queryFails = true;
             return s;
         }()},
        {"no drive-letter name", Volume(u"\\Device\\HarddiskVolume4", u"", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = fs_.Mount(c.spec);
        ASSERT_TRUE(fs_.Attached(id));
        const auto context = ContextOf(id);
        ASSERT_TRUE(context);
        EXPECT_TRUE(context->skip);
        EXPECT_FALSE(context->hasDriveLetter);
        fs_.Dismount(id);
        ExpectNothingReportedBefore();
    }

    // A name without the letter-colon form is known but not reported, and not skipped.
    const uint32_t folder = fs_.Mount(Volume(u"\\Device\\HarddiskVolume4", u"\\??\\Volume{1}", 7));
    EXPECT_FALSE(ContextOf(folder)->skip);
    EXPECT_FALSE(ContextOf(folder)->hasDriveLetter);
    fs_.Dismount(folder);
    ExpectNothingReportedBefore();

    // No memory for the context: not attached. None for the descriptor: attached, skipped.
    kernel_.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(fs_.Attached(fs_.Mount(Volume(u"\\Device\\HarddiskVolume4", u"H:", 7))));
    kernel_.Fail(kernel::Call::AllocatePool, NtStatus::STATUS_INSUFFICIENT_RESOURCES, 1, 1);
    const uint32_t noBuffer = fs_.Mount(Volume(u"\\Device\\HarddiskVolume4", u"H:", 7));
    ASSERT_TRUE(fs_.Attached(noBuffer));
    EXPECT_TRUE(ContextOf(noBuffer)->skip);
    ExpectNothingReportedBefore();
}

TEST_F(VolumeMonitorTest, NothingIsReportedWhileVolumeEventsAreOff) {
    settings_.volumeEvents.store(0);
    const uint32_t quiet = fs_.Mount(Volume(u"\\Device\\HarddiskVolume6", u"K:", 7));
    EXPECT_TRUE(ContextOf(quiet)->hasDriveLetter);
    fs_.Dismount(quiet);
    settings_.volumeEvents.store(1);
    ExpectNothingReportedBefore();
}

}  // namespace
}  // namespace gardelin::driver
