#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/testing/TempDir.h"

namespace gardelin::Platform {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    testing::TempDir temp_{"instancelock"};
    std::string dir_ = temp_.Path() + "/run";
    std::string path_ = dir_ + "/agent.lock";
};

// Fault: nothing kept two agents off one root; the second raced the first for the command
// pipe's socket. The lock is exclusive, also between two holders in one process, and free
// again once its holder lets go (or dies).
TEST_F(InstanceLockTest, OnlyOneHolderAtATime) {
    InstanceLock first;
    ASSERT_EQ(first.Acquire(path_), 0);
    EXPECT_TRUE(first.IsHeld());
    EXPECT_EQ(first.Acquire(path_), EBUSY);
    InstanceLock second;
    EXPECT_EQ(second.Acquire(path_), EWOULDBLOCK);
    EXPECT_FALSE(second.IsHeld());

    // Another process is refused as well, and a child never inherits the lock.
    const pid_t child = ::fork();
    if (child == 0) {
        InstanceLock other;
        ::_exit(other.Acquire(path_) == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.Release();
    EXPECT_EQ(second.Acquire(path_), 0);
    // The file stays: removing it would let two agents lock two files of one name.
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Fault class: a lock file someone else controls would let them decide whether the agent
// runs. Each untrusted path is refused and left as it was.
TEST_F(InstanceLockTest, UntrustedLockFilesAreRefused) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void()> plant;
        int error;
        bool needsRoot;
    } cases[] = {
        {"a link to a file of ours",
         [&] {
             std::ofstream(temp_.Path() + "/target") << "";
             std::filesystem::create_symlink(temp_.Path() + "/target", path_);
         },
         ELOOP, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, EINVAL, false},
        {"a file of another user",
         [&] {
             std::ofstream(path_) << "";
             ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
         },
         EPERM, true},
        {"a directory of another user",
         [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); }, EPERM, true},
        {"a link in place of the directory",
         [&] {
             std::filesystem::remove_all(dir_);
             std::filesystem::create_directories(temp_.Path() + "/elsewhere");
             std::filesystem::create_directory_symlink(temp_.Path() + "/elsewhere", dir_);
         },
         ELOOP, false},
        {"a directory others may write to", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); }, EACCES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0700);
        c.plant();
        InstanceLock lock;
        std::string refusal;
        EXPECT_EQ(lock.Acquire(path_, &refusal), c.error);
        EXPECT_FALSE(lock.IsHeld());
        // Every refusal says why.
        EXPECT_FALSE(refusal.empty());
    }
    std::filesystem::remove_all(dir_);
    EXPECT_FALSE(std::filesystem::exists(temp_.Path() + "/elsewhere/agent.lock"));

    // A lock file of ours that others could read is closed again.
    std::filesystem::create_directories(dir_);
    std::ofstream(path_) << "";
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    InstanceLock lock;
    ASSERT_EQ(lock.Acquire(path_), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace gardelin::Platform
