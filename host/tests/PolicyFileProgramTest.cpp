// The corvane-gardelin program against policy files that someone other than root could have
// written. The policy decides everything the agent does (protection mode, TLS checks, where
// the documents go), so its owner and mode are checked: another user's policy, a group- or
// world-writable one, one in a directory others can write, and one reached through a link
// are refused with their reason, never loaded and applied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/PolicyFile.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "host/tests/AgentProgram.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;
// The first apply does not wait for a management agent that tests never start.
constexpr char kPolicy[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n";

class PolicyFileProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(temp_.Path().c_str(), 0755); }

public:
    std::string Install() const { return temp_.Path() + "/opt/Corvane/Gardelin"; }
    std::string Policy() const { return Install() + "/corvane-gardelin.yaml"; }
    // A fresh installation tree with the policy as an administrator leaves it.
    void Reinstall() {
        fs::remove_all(temp_.Path() + "/opt");
        fs::create_directories(Install());
        WritePolicy(Policy(), 0600);
    }
    static void WritePolicy(const std::string& path, mode_t mode) {
        testing::WriteFile(path, kPolicy, {.mode = mode});
    }
    std::string Out() const { return temp_.Path() + "/agent.out"; }

protected:
    testing::TempDir temp_{"policyfile-program"};
};

TEST_F(PolicyFileProgramTest, APolicyOthersCouldHaveWrittenIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root";
    struct Case {
        const char* name;
        std::function<void(PolicyFileProgramTest&)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a link to a root-owned policy",
         [](PolicyFileProgramTest& t) {
             WritePolicy(t.Install() + "/elsewhere.yaml", 0600);
             fs::remove(t.Policy());
             fs::create_symlink(t.Install() + "/elsewhere.yaml", t.Policy());
         },
         "it is a symbolic link"},
        {"owned by another user",
         [](PolicyFileProgramTest& t) { ASSERT_EQ(::chown(t.Policy().c_str(), kOtherUid, kOtherUid), 0); },
         "it is owned by another user (uid 65534)"},
        {"writable by its group",
         [](PolicyFileProgramTest& t) { ASSERT_EQ(::chmod(t.Policy().c_str(), 0660), 0); },
         "it is writable by group or others (mode 0660)"},
        {"writable by everyone",
         [](PolicyFileProgramTest& t) { ASSERT_EQ(::chmod(t.Policy().c_str(), 0606), 0); },
         "it is writable by group or others (mode 0606)"},
        {"in a directory everyone can write",
         [](PolicyFileProgramTest& t) { ASSERT_EQ(::chmod(t.Install().c_str(), 0777), 0); },
         "it is in a directory writable by others"},
        {"in a directory of another user",
         [](PolicyFileProgramTest& t) { ASSERT_EQ(::chown(t.Install().c_str(), kOtherUid, kOtherUid), 0); },
         "it is in a directory owned by another user"},
        {"a directory at the policy's path",
         [](PolicyFileProgramTest& t) {
             fs::remove(t.Policy());
             fs::create_directory(t.Policy());
         },
         "it is not a regular file"},
        {"beyond the size cap",
         [](PolicyFileProgramTest& t) {
             ASSERT_EQ(::truncate(t.Policy().c_str(), PolicyFile::kMaxSize + 1), 0);  // sparse
         },
         "it is larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reinstall();
        c.plant(*this);
        if (HasFatalFailure()) return;
        testing::AgentProgram agent(temp_.Path(), {"run", "--log", "stderr"}, Out());
        EXPECT_EQ(agent.Wait(), 33) << agent.Output();
        EXPECT_TRUE(agent.Contains("Refusing policy file " + Policy() + ": " + c.reason)) << agent.Output();
        // Nothing was started on the strength of it.
        EXPECT_FALSE(agent.Contains("Loading plugin")) << agent.Output();
    }
}

TEST_F(PolicyFileProgramTest, APolicyOthersCanReadIsAppliedWithAWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root";
    Reinstall();
    ASSERT_EQ(::chmod(Policy().c_str(), 0644), 0);
    testing::AgentProgram agent(temp_.Path(), {"run", "--log", "stderr"}, Out());
    ASSERT_TRUE(agent.WaitForOutput("Starting Gardelin main execution")) << agent.Output();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_TRUE(agent.Contains("Policy file " + Policy() + " is readable by other users (mode 0644)"))
        << agent.Output();
}

}  // namespace
}  // namespace gardelin
