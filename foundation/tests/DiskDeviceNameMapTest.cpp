#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "foundation/DevicePaths.h"
#include "foundation/DiskDeviceNameMap.h"
#include "foundation/testing/LogCapture.h"
#include "platform/DosDevices.h"

namespace gardelin {
namespace {

using testing::LogCapture;
namespace Dos = Platform::DosDevices;

// A Windows-like machine: C: and D: on two volumes whose names share a prefix, E: and F:
// on one device (the first letter keeps it).
Dos::Table WindowsLayout() {
    return {
        {u"C:", {u"\\Device\\HarddiskVolume1", u"\\Device\\Older"}},
        {u"D:", {u"\\Device\\HarddiskVolume10"}},
        {u"E:", {u"\\Device\\CdRom0"}},
        {u"F:", {u"\\Device\\CdRom0"}},
    };
}

class DiskDeviceNameMapTest : public ::testing::Test {
protected:
    void SetUp() override { Dos::SetTableForTesting(WindowsLayout()); }
    void TearDown() override {
        DiskDeviceNameMap::ResetInstance();
        Dos::SetTableForTesting({});
        ::unsetenv("SYSTEMROOT");
    }
};

TEST_F(DiskDeviceNameMapTest, ConvertsLikeTheSystemDoes) {
    DiskDeviceNameMap map;
    ASSERT_EQ(map.Refresh(), Status::Success);
    EXPECT_EQ(map.DeviceOf('C'), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(map.DeviceOf('f'), u"\\Device\\CdRom0");
    EXPECT_EQ(map.DeviceOf('G'), u"");

    struct Case {
        std::u16string in;
        int32_t status;
        std::u16string out;
    };
    const Case cases[] = {
        {u"\\Device\\HarddiskVolume1\\Windows\\x.dll", 0, u"C:\\Windows\\x.dll"},
        {u"\\DEVICE\\HarddiskVolume1\\a", Status::NotFound, u"keep"},  // prefix in any case, device exact
        {u"\\Device\\HarddiskVolume10\\a", 0, u"D:\\a"},               // not C: for a longer name
        {u"\\Device\\HarddiskVolume1", 0, u"C:"},
        {u"\\Device\\harddiskvolume1\\a", Status::NotFound, u"keep"},  // device compared exactly
        {u"\\Device\\HarddiskVolume2\\a", Status::NotFound, u"keep"},
        {u"\\Device\\CdRom0\\setup.exe", 0, u"E:\\setup.exe"},
        {u"\\??\\C:\\x", 0, u"C:\\x"},
        {u"\\\\?\\C:\\x", 0, u"C:\\x"},
        {u"/usr/bin/ls", 0, u"/usr/bin/ls"},
    };
    for (const Case& c : cases) {
        std::u16string out = u"keep";
        EXPECT_EQ(map.ToDosPath(c.in, &out), c.status);
        EXPECT_EQ(out, c.out);
    }

    LogCapture log;
    std::u16string out = u"keep";
    EXPECT_EQ(map.ToDosPath(u"C:\\Windows", &out), Status::InvalidParameter);
    EXPECT_EQ(out, u"keep");
    EXPECT_TRUE(log.Contains("Failed to convert DOS path [C:\\Windows]"));

    // In place.
    std::u16string path = u"\\Device\\HarddiskVolume1\\b";
    EXPECT_EQ(map.ToDosPath(path, &path), Status::Success);
    EXPECT_EQ(path, u"C:\\b");
}

TEST_F(DiskDeviceNameMapTest, NtPathToDosPathAsksTheSystem) {
    struct Case {
        std::u16string in;
        int32_t status;
        std::u16string out;
    };
    const Case cases[] = {
        {u"\\Device\\HarddiskVolume1\\Windows\\x.dll", 0, u"C:\\Windows\\x.dll"},
        {u"\\Device\\HarddiskVolume10\\a", 0, u"D:\\a"},
        {u"\\Device\\HarddiskVolume7\\a", Status::NotFound, u"keep"},
        {u"\\DEVICE\\HarddiskVolume1\\a", Status::InvalidParameter, u"keep"},  // exact prefix here
        {u"C:\\a", Status::InvalidParameter, u"keep"},
        {u"/usr/bin/ls", 0, u"/usr/bin/ls"},
    };
    for (const Case& c : cases) {
        std::u16string out = u"keep";
        EXPECT_EQ(Processes::NtPathToDosPath(c.in, &out), c.status);
        EXPECT_EQ(out, c.out);
    }
    ::setenv("SYSTEMROOT", "C:\\Windows", 1);
    std::u16string out;
    EXPECT_EQ(Processes::NtPathToDosPath(u"\\systemroot\\System32\\drivers\\x.sys", &out), Status::Success);
    EXPECT_EQ(out, u"C:\\Windows\\System32\\drivers\\x.sys");
}

TEST_F(DiskDeviceNameMapTest, LongAnswersGrowTheBufferWithinLimits) {
    // An answer of 700 units needs two doublings from 260; one that never fits is skipped.
    std::u16string longDevice = u"\\Device\\" + std::u16string(700, u'x');
    Dos::SetTableForTesting({{u"C:", {longDevice}},
                             {u"D:", {u"\\Device\\" + std::u16string(40000, u'y')}},
                             {u"E:", {u"\\Device\\Short"}}});
    DiskDeviceNameMap map;
    ASSERT_EQ(map.Refresh(), Status::Success);
    EXPECT_EQ(map.DeviceOf('C'), longDevice);
    EXPECT_EQ(map.DeviceOf('D'), u"");
    EXPECT_EQ(map.DeviceOf('E'), u"\\Device\\Short");

    std::u16string out;
    EXPECT_EQ(Processes::NtPathToDosPath(longDevice + u"\\f", &out), Status::Success);
    EXPECT_EQ(out, u"C:\\f");
    EXPECT_EQ(Processes::NtPathToDosPath(u"\\Device\\Short\\f", &out), Status::Success);
    EXPECT_EQ(out, u"E:\\f");
}

TEST_F(DiskDeviceNameMapTest, LinuxHasNoDriveLettersAndPassesNativePaths) {
    Dos::SetTableForTesting({});
    DiskDeviceNameMap map;
    EXPECT_EQ(map.Refresh(), Status::Success);
    std::u16string out;
    EXPECT_EQ(map.ToDosPath(u"/opt/Corvane/x", &out), Status::Success);
    EXPECT_EQ(out, u"/opt/Corvane/x");
    EXPECT_EQ(map.ToDosPath(u"\\Device\\HarddiskVolume1\\a", &out), Status::NotFound);
}

TEST_F(DiskDeviceNameMapTest, ProcessWideRuleAndSafeSwap) {
    std::u16string out;
    // No instance: the system is asked.
    EXPECT_EQ(DiskDeviceNameMap::ConvertToDos(u"\\Device\\HarddiskVolume1\\a", &out), Status::Success);
    EXPECT_EQ(out, u"C:\\a");
    EXPECT_EQ(DiskDeviceNameMap::ConvertToDos(u"\\??\\C:\\a", &out), Status::InvalidParameter);

    ASSERT_EQ(DiskDeviceNameMap::CreateInstance(), Status::Success);
    EXPECT_EQ(DiskDeviceNameMap::ConvertToDos(u"\\??\\C:\\a", &out), Status::Success);

    // Readers racing refreshes and resets never see a freed or half-filled map.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::u16string converted;
            if (DiskDeviceNameMap::ConvertToDos(u"\\Device\\HarddiskVolume1\\a", &converted) !=
                    Status::Success ||
                converted != u"C:\\a") {
                ++failures;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (i % 10 == 9) DiskDeviceNameMap::ResetInstance();
        EXPECT_EQ(DiskDeviceNameMap::CreateInstance(), Status::Success);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(DiskDeviceNameMapTest, RefreshThatFindsNoDeviceKeepsTheOldMap) {
    DiskDeviceNameMap map;
    ASSERT_EQ(map.Refresh(), Status::Success);
    // Drive letters exist, but none answers any more.
    Dos::SetTableForTesting({{u"1:", {u"\\Device\\Odd"}}});
    EXPECT_EQ(map.Refresh(), Status::ExternalFailure);
    EXPECT_EQ(map.DeviceOf('C'), u"\\Device\\HarddiskVolume1");
}

}  // namespace
}  // namespace gardelin
