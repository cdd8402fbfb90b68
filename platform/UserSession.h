// Login sessions and their users: whose desktop a process belongs to, and what a program
// started for that user needs (the account, a clean environment).
//
// A process's login session is the kernel's audit session (/proc/<pid>/sessionid), set when
// the user logged in and inherited by everything started from that login; the session's
// user is the login uid (/proc/<pid>/loginuid) of its processes. Processes started outside
// any login (services, the boot) carry kNoSession and kNoUser.
//
// The session provider is process-wide and replaceable, so that tests can put processes
// into sessions of their choosing and point a user's runtime directory at a private bus.
//
// Every failure sets the calling thread's last error (platform/LastError.h). Thread-safe:
// SetSessionProvider may race with readers; a replaced provider must outlive its use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gardelin::Platform {

// The session and user of a process started outside any login.
inline constexpr uint32_t kNoSession = 0xFFFFFFFFu;
inline constexpr uint32_t kNoUser = 0xFFFFFFFFu;

class SessionProvider {
public:
    virtual ~SessionProvider() = default;

    // The login session of the process. False when it cannot be read (the process ended).
    [[nodiscard]] virtual bool ProcessSession(uint32_t pid, uint32_t* session) = 0;
    // The user of the session: the login uid of the process when it is still in that
    // session, else of any process in it. False (ERROR_NONE_MAPPED 1332) when the session
    // has no process left or no user (kNoSession, a login uid that was never set).
    [[nodiscard]] virtual bool SessionUser(uint32_t session, uint32_t pid, uint32_t* uid) = 0;
    // The user's runtime directory, where the user's session bus listens: /run/user/<uid>.
    virtual std::string RuntimeDirectory(uint32_t uid) = 0;
};

// The provider in use: the /proc one unless a test set another.
SessionProvider& Sessions();
// Replaces the provider; null restores the /proc one.
void SetSessionProvider(SessionProvider* provider);

// The account a program started for a user runs as.
struct UserAccount {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
    std::string home;
    // Every group of the user (the primary group included), as the user database lists them.
    std::vector<uint32_t> groups;
};

// The account of a uid from the user database. False (ERROR_NONE_MAPPED 1332) when the uid
// has no account.
[[nodiscard]] bool LookupUserAccount(uint32_t uid, UserAccount* out);

// A clean environment for a program run as the user in its desktop session, nothing of
// the caller's own: HOME, USER, PATH, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS (the
// "bus" socket of the runtime directory).
std::vector<std::string> UserEnvironment(const UserAccount& account, const std::string& runtimeDirectory);

}  // namespace gardelin::Platform
