// The directory check every directory of the agent passes: links, other owners and
// directories others may write to are refused at any level, with a message naming the
// level, and missing levels are made the agent's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"
#include "platform/DirectoryCheck.h"

namespace gardelin::Platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_reported;
void Collect(const char* message) {
    g_reported.emplace_back(message);
}

class DirectoryCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_reported.clear();
        SetDirectoryRefusalReporter(Collect);
    }
    void TearDown() override { SetDirectoryRefusalReporter(nullptr); }

    // A fresh a/b/c under the temporary directory, every level 0700.
    std::string MakeChain() {
        const std::string base = temp_.Path() + "/case" + std::to_string(++cases_);
        fs::create_directories(base + "/a/b/c");
        for (const char* level : {"", "/a", "/a/b", "/a/b/c"}) ::chmod((base + level).c_str(), 0700);
        return base;
    }

    testing::TempDir temp_{"dircheck"};
    int cases_ = 0;
};

// Regression: the agent's directories were used whoever owned them and whatever they were:
// a link in place of one was followed, and a directory others could write to let them
// plant the files the agent then wrote into.
TEST_F(DirectoryCheckTest, RefusesUnsafeLevelsAndNamesThem) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const std::string& base)> spoil;
        const char* refused;  // the level named, relative to the case's base
        int err;
        const char* reason;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"target is a link",
         [](const std::string& base) {
             fs::rename(base + "/a/b/c", base + "/a/b/real");
             fs::create_directory_symlink(base + "/a/b/real", base + "/a/b/c");
         },
         "/a/b/c", ELOOP, "it is a symbolic link", false},
        {"level above is a link",
         [](const std::string& base) {
             fs::rename(base + "/a", base + "/real");
             fs::create_directory_symlink(base + "/real", base + "/a");
         },
         "/a", ELOOP, "it is a symbolic link", false},
        {"target is a file",
         [](const std::string& base) {
             fs::remove(base + "/a/b/c");
             std::ofstream(base + "/a/b/c") << "x";
         },
         "/a/b/c", ENOTDIR, "it is not a directory", false},
        {"target writable by group",
         [](const std::string& base) { ::chmod((base + "/a/b/c").c_str(), 0770); }, "/a/b/c", EACCES,
         "it is writable by group or others (mode 0770)", false},
        {"sticky target writable by others",
         [](const std::string& base) { ::chmod((base + "/a/b/c").c_str(), 01777); }, "/a/b/c", EACCES,
         "it is writable by group or others (mode 1777)", false},
        {"level above writable by others",
         [](const std::string& base) { ::chmod((base + "/a").c_str(), 0707); }, "/a", EACCES,
         "it is writable by group or others (mode 0707)", false},
        {"target owned by another user",
         [](const std::string& base) { (void)::chown((base + "/a/b/c").c_str(), 65534, 65534); }, "/a/b/c",
         EPERM, "it is owned by another user (uid 65534)", true},
        {"level above owned by another user",
         [](const std::string& base) { (void)::chown((base + "/a/b").c_str(), 65534, 65534); }, "/a/b", EPERM,
         "it is owned by another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        const std::string base = MakeChain();
        c.spoil(base);
        g_reported.clear();
        std::string message;
        int fd = -1;
        EXPECT_EQ(OpenSecureDirectory(base + "/a/b/c", true, &fd, &message), c.err);
        EXPECT_EQ(fd, -1);
        const std::string expected = "Refusing directory " + base + c.refused + ": " + c.reason;
        EXPECT_EQ(message, expected);
        EXPECT_EQ(g_reported, std::vector<std::string>{expected});
    }
}

TEST_F(DirectoryCheckTest, AcceptsTheAgentsOwnAndMakesMissingLevels) {
    const std::string base = MakeChain();
    // A sticky level above (as /tmp is) lets others add entries but not take ours away.
    ::chmod((base + "/a").c_str(), 01777);
    ::chmod((base + "/a/b/c").c_str(), 0755);
    int fd = -1;
    ASSERT_EQ(OpenSecureDirectory(base + "/a/b/c", false, &fd), 0);
    Descriptor opened(fd);
    struct stat info {};
    ASSERT_EQ(::fstat(opened.Get(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    opened.Reset();

    // Missing levels: not made without create (and not reported: nothing is wrong yet),
    // made 0700 with it.
    const std::string missing = base + "/a/b/c/d/e";
    EXPECT_EQ(CheckSecureDirectory(missing, false), ENOENT);
    EXPECT_FALSE(fs::exists(base + "/a/b/c/d"));
    ASSERT_EQ(CheckSecureDirectory(missing + "/", true), 0);
    for (const std::string& level : {base + "/a/b/c/d", missing}) {
        ASSERT_EQ(::lstat(level.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << level;
    }
    EXPECT_EQ(CheckSecureDirectory(base + "/a/../a/b", false), EINVAL);
    EXPECT_EQ(g_reported.size(), 1u);
}

}  // namespace
}  // namespace gardelin::Platform
