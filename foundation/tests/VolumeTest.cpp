#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/Volume.h"

namespace gardelin {
namespace {

TEST(Volume, ListsTheMountedVolumes) {
    EXPECT_EQ(SystemLib::GetVolumes(nullptr), Status::InvalidParameter);
    std::vector<VolumeInfo> volumes(1);  // appended to, never replaced
    ASSERT_EQ(SystemLib::GetVolumes(&volumes), Status::Success);
    ASSERT_GE(volumes.size(), 2u);
    EXPECT_TRUE(volumes[0].mountPath.empty());
    const auto root =
        std::find_if(volumes.begin(), volumes.end(), [](const VolumeInfo& v) { return v.mountPath == "/"; });
    ASSERT_NE(root, volumes.end());
    EXPECT_FALSE(root->devicePath.empty());
    EXPECT_FALSE(root->fileSystemName.empty());
    EXPECT_GT(root->totalBytes, 0u);
    EXPECT_LE(root->freeBytes, root->totalBytes);
    EXPECT_EQ(root->otherFreeBytes, 0u);
    // Pseudo file systems are no volumes.
    for (const VolumeInfo& volume : volumes) {
        EXPECT_NE(volume.fileSystemName, "proc");
        EXPECT_NE(volume.fileSystemName, "sysfs");
    }
}

TEST(Volume, AVolumeThatCannotAnswerIsStillListed) {
    std::vector<VolumeInfo> volumes;
    ASSERT_EQ(SystemLib::AddVolume("/no/such/volume", "/dev/sr0", true, &volumes), Status::Success);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].mountPath, "/no/such/volume");
    EXPECT_EQ(volumes[0].devicePath, "/dev/sr0");
    EXPECT_EQ(volumes[0].fileSystemName, "");
    EXPECT_EQ(volumes[0].freeBytes, 0u);
    EXPECT_EQ(volumes[0].totalBytes, 0u);

    ASSERT_EQ(SystemLib::AddVolume("/", "/dev/root", false, &volumes), Status::Success);
    EXPECT_EQ(volumes[1].mountPath, "");
    EXPECT_GT(volumes[1].totalBytes, 0u);
    EXPECT_EQ(SystemLib::AddVolume("/", "", true, nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
