#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/testing/Wait.h"
#include "platform/Spawn.h"
#include "platform/UserSession.h"

namespace gardelin::Platform {
namespace {

constexpr uint32_t kNobody = 65534;

// A process in a login session of its own whose user is `nobody`: setting the login uid
// starts a new audit session (root with the audit-control capability may do so).
class LoggedInProcess {
public:
    LoggedInProcess() {
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "echo 65534 > /proc/self/loginuid && exec sleep 30"};
        if (!Spawn(options, &process_)) return;
        pid_ = static_cast<uint32_t>(process_.Pid());
        // The session is set once the shell has written the login uid.
        const auto deadline = std::chrono::steady_clock::now() + gardelin::testing::Scaled(std::chrono::seconds(10));
        uint32_t session = kNoSession;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Sessions().ProcessSession(pid_, &session) && session != kNoSession) {
                session_ = session;
                return;
            }
            int status = 0;
            if (::waitpid(process_.Pid(), &status, WNOHANG) == process_.Pid()) {
                ended_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LoggedInProcess() {
        if (pid_ != 0 && !ended_) {
            ::kill(static_cast<pid_t>(pid_), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
        }
    }
    uint32_t Pid() const { return pid_; }
    uint32_t Session() const { return session_; }

private:
    SpawnedProcess process_;
    uint32_t pid_ = 0;
    uint32_t session_ = kNoSession;
    bool ended_ = false;
};

TEST(UserSessionTest, ASessionsUserIsItsLoginUid) {
    LoggedInProcess login;
    if (login.Session() == kNoSession) GTEST_SKIP() << "this system does not let the test set a login uid";
    uint32_t uid = 0;
    EXPECT_TRUE(Sessions().SessionUser(login.Session(), login.Pid(), &uid));
    EXPECT_EQ(uid, kNobody);
    // Found through any process of the session when the given one is elsewhere.
    uid = 0;
    EXPECT_TRUE(Sessions().SessionUser(login.Session(), static_cast<uint32_t>(::getpid()), &uid));
    EXPECT_EQ(uid, kNobody);
    // Processes outside any login have no user.
    EXPECT_FALSE(Sessions().SessionUser(kNoSession, static_cast<uint32_t>(::getpid()), &uid));
    EXPECT_EQ(Sessions().RuntimeDirectory(kNobody), "/run/user/65534");
}

TEST(UserSessionTest, AccountAndCleanEnvironment) {
    UserAccount account;
    ASSERT_TRUE(LookupUserAccount(kNobody, &account));
    EXPECT_EQ(account.name, "nobody");
    EXPECT_EQ(account.uid, kNobody);
    ASSERT_FALSE(account.groups.empty());
    EXPECT_FALSE(LookupUserAccount(4040404u, &account));

    account.name = "alice";
    account.home = "/home/alice";
    const std::vector<std::string> expected = {
        "HOME=/home/alice",
        "USER=alice",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=/tmp/run dir",
        // A blank in the bus path is escaped as D-Bus addresses require.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/run%20dir/bus",
    };
    EXPECT_EQ(UserEnvironment(account, "/tmp/run dir"), expected);
}

}  // namespace
}  // namespace gardelin::Platform
