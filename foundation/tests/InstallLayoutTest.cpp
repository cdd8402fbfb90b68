// The installation layout: paths under the root's installation tree, the file table per
// architecture, exact name lookups and the protected creation of directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/InstallLayout.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(true);
}

uint32_t ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0xFFFFFFFF;
    return info.st_mode & 07777;
}

class InstallLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        std::filesystem::create_directories(root_ + "/opt");
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        install_ = root_ + "/opt/Corvane/Gardelin/";
    }
    void TearDown() override {
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    testing::TempDir temp_{"install-layout"};
    std::string root_;
    std::string install_;
};

TEST_F(InstallLayoutTest, DirectoriesLieUnderTheRoot) {
    const InstallConfig& config = InstallConfig::Instance();
    EXPECT_EQ(Utf8(config.publisherDirectory), root_ + "/opt/Corvane/");
    EXPECT_EQ(Utf8(InstallLib::GetInstallDirectory()), install_);
    EXPECT_EQ(Utf8(config.stateDirectory), install_ + "state/");
    EXPECT_EQ(Utf8(config.cacheDirectory), install_ + "cache/");
    EXPECT_EQ(Utf8(InstallLib::GetRollbackPackagePath()), install_ + "state/CorvaneGardelin-7.11.1.zip");
    EXPECT_EQ(Utf8(config.rollbackCacheDirectory), install_ + "state/rollback.bak/");
    EXPECT_EQ(Utf8(InstallLib::GetQuarantineDirectoryName()), ".oquarantine");
    EXPECT_EQ(Utf8(config.globalArtifactsDirectory), install_ + "cache/artifacts/global-artifacts/");
    EXPECT_EQ(Utf8(InstallLib::GetNotificationImagePath()),
              install_ + "cache/resources/corvane-gardelin-security.png");
    EXPECT_EQ(config.files.size(), InstallConfig::kFileCount);

    Unicode path;
    Internal::FindConfigPath(&path);
    EXPECT_EQ(Utf8(path), install_ + "corvane-gardelin.yaml");
}

TEST_F(InstallLayoutTest, RowsApplyByArchitectureAndNamesMatchExactly) {
    struct Row {
        ArchitectureMask architecture;
        const char* name;
        Status status;
        const char* path;  // under the installation tree
    };
    const Row rows[] = {
        {kArchitectureX64, "corvane-gardelin-driver", Status::Success, "drivers/corvane-gardelin-driver"},
        {kArchitectureX86, "corvane-gardelin-driver", Status::Success, "drivers/corvane-gardelin-driver"},
        {kArchitectureX64, "CorvaneElam.sys", Status::Success, "drivers/CorvaneElam.sys"},
        {kArchitectureX86, "CorvaneElam.sys", Status::NotFound, nullptr},
        {kArchitectureX64, "corvane-gardelin", Status::Success, "corvane-gardelin"},
        {kArchitectureX64, "Corvane-gardelin", Status::NotFound, nullptr},
        {kArchitectureX64, "manifest.json", Status::Success,
         "cache/artifacts/global-artifacts/manifest.json"},
        {0, "corvane-gardelin.yaml", Status::NotFound, nullptr},
    };
    for (const Row& row : rows) {
        InstallConfig config;
        config.Build(row.architecture);
        Unicode path;
        EXPECT_EQ(config.FindInstalledPath(Unicode(row.name), &path), row.status) << row.name;
        if (row.path != nullptr) {
            EXPECT_EQ(Utf8(path), install_ + row.path) << row.name;
        }
    }
    // Rows that do not apply keep an empty installed path.
    InstallConfig x64;
    x64.Build(kArchitectureX64);
    EXPECT_TRUE(x64.files[1].installedPath.IsEmpty());
    EXPECT_TRUE(x64.files[5].installedPath.IsEmpty());
    EXPECT_FALSE(x64.files[2].installedPath.IsEmpty());
    EXPECT_EQ(Utf8(x64.files[14].memberName), "manifest-windows.json");
}

TEST_F(InstallLayoutTest, CreatesProtectedLevels) {
    const InstallConfig& config = InstallConfig::Instance();
    // The publisher directory alone: created, left as its parent gives it.
    ASSERT_EQ(Internal::CreateProtectedDirectory(config.publisherDirectory), Status::Success);
    const uint32_t publisherMode = ModeOf(root_ + "/opt/Corvane");
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(publisherMode, 0777u & ~static_cast<uint32_t>(mask));

    // The resources directory: cache/ owner-only, resources/ readable by everyone.
    const Unicode resources = InstallLib::GetResourcesDirectory();
    EXPECT_EQ(Utf8(resources), install_ + "cache/resources/");
    EXPECT_EQ(ModeOf(install_ + "cache"), 0700u);
    EXPECT_EQ(ModeOf(install_ + "cache/resources"), 0755u);

    // Getters create missing directories owner-only.
    EXPECT_EQ(Utf8(InstallLib::GetStateDirectory()), install_ + "state/");
    EXPECT_EQ(ModeOf(install_ + "state"), 0700u);
    EXPECT_EQ(Utf8(InstallLib::GetArtifactsDirectory()), install_ + "cache/artifacts/");
    EXPECT_EQ(ModeOf(install_ + "cache/artifacts"), 0700u);

    // A relative path would depend on the working directory: refused.
    EXPECT_EQ(Internal::CreateProtectedDirectory(Unicode("relative/dir")), Status::InvalidParameter);

    // A level that cannot be made stops the walk with -214 (InstallCreateDirsFailed).
    std::FILE* blocker = std::fopen((install_ + "blocker").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    testing::LogCapture capture;
    EXPECT_EQ(Internal::CreateProtectedDirectory(Unicode(install_ + "blocker/inner/")),
              Status::InstallCreateDirsFailed);
    EXPECT_TRUE(capture.Contains("Unable to create directory " + install_ + "blocker/"));
}

TEST_F(InstallLayoutTest, QuarantineDirectoriesPerVolume) {
    std::vector<Unicode> directories;
    ASSERT_EQ(Internal::FindQuarantineDirectories(&directories), Status::Success);
    ASSERT_FALSE(directories.empty());
    for (const Unicode& directory : directories) {
        const std::string text = Utf8(directory);
        EXPECT_EQ(text.front(), '/');
        EXPECT_EQ(text.find("//"), std::string::npos) << text;
        EXPECT_TRUE(text.size() > 12 && text.compare(text.size() - 13, 13, "/.oquarantine") == 0) << text;
    }
}

}  // namespace
}  // namespace gardelin
