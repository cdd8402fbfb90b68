#include "platform/UserSession.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin::Platform {
namespace {

constexpr uint32_t kErrorNoneMapped = 1332;

// Reads a small decimal number from a /proc file of the process ("sessionid", "loginuid").
// Bounded: the files hold one 32-bit number.
bool ReadProcNumber(uint32_t pid, const char* name, uint32_t* value) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetLastError(errno == ENOENT ? kErrorInvalidParameter : SetLastErrorFromErrno(errno));
        return false;
    }
    char text[32];
    ssize_t got;
    do {
        got = ::read(fd.Get(), text, sizeof(text) - 1);
    } while (got < 0 && errno == EINTR);
    const int readError = errno;
    fd.Reset();
    if (got < 0) {
        SetLastError(Win32FromErrno(readError));
        return false;
    }
    std::string_view digits(text, static_cast<size_t>(got));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
    uint32_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        SetLastError(kErrorInvalidData);
        return false;
    }
    *value = parsed;
    return true;
}

class ProcSessionProvider final : public SessionProvider {
public:
    bool ProcessSession(uint32_t pid, uint32_t* session) override {
        if (session == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return false;
        }
        return ReadProcNumber(pid, "sessionid", session);
    }

    bool SessionUser(uint32_t session, uint32_t pid, uint32_t* uid) override {
        if (uid == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return false;
        }
        if (session == kNoSession) {
            SetLastError(kErrorNoneMapped);
            return false;
        }
        // The process itself first; it may have ended (or its pid been reused) since the
        // caller saw it, so any process still in the session answers for it.
        if (UserOf(pid, session, uid)) return true;
        std::vector<uint32_t> pids;
        if (ListProcessIds(&pids)) {
            for (const uint32_t other : pids) {
                if (other != pid && UserOf(other, session, uid)) return true;
            }
        }
        SetLastError(kErrorNoneMapped);
        return false;
    }

    std::string RuntimeDirectory(uint32_t uid) override { return "/run/user/" + std::to_string(uid); }

private:
    // The login uid of the process when it is in the session and has one.
    static bool UserOf(uint32_t pid, uint32_t session, uint32_t* uid) {
        uint32_t found = 0;
        uint32_t loginUid = 0;
        if (!ReadProcNumber(pid, "sessionid", &found) || found != session) return false;
        if (!ReadProcNumber(pid, "loginuid", &loginUid) || loginUid == kNoUser) return false;
        // Read the session again: a pid reused in between must not lend its user.
        if (!ReadProcNumber(pid, "sessionid", &found) || found != session) return false;
        *uid = loginUid;
        return true;
    }
};

ProcSessionProvider& ProcProvider() {
    static ProcSessionProvider provider;
    return provider;
}

std::atomic<SessionProvider*>& CurrentProvider() {
    static std::atomic<SessionProvider*> provider{nullptr};
    return provider;
}

// A value in a D-Bus address: bytes outside the optionally-escaped set become %XX.
std::string EscapeAddressValue(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '_' || byte == '/' ||
                           byte == '.' || byte == '\\' || byte == '*';
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        }
    }
    return escaped;
}

}  // namespace

SessionProvider& Sessions() {
    SessionProvider* provider = CurrentProvider().load(std::memory_order_acquire);
    return provider != nullptr ? *provider : ProcProvider();
}

void SetSessionProvider(SessionProvider* provider) {
    CurrentProvider().store(provider, std::memory_order_release);
}

bool LookupUserAccount(uint32_t uid, UserAccount* out) {
    if (out == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> scratch(16384);
    int error;
    // The buffer grows until the entry fits, so no field is ever cut.
    while ((error = ::getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (1u << 22)) {
        scratch.resize(scratch.size() * 2);
    }
    if (error != 0) {
        SetLastError(Win32FromErrno(error));
        return false;
    }
    if (found == nullptr) {
        SetLastError(kErrorNoneMapped);
        return false;
    }
    UserAccount account;
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    account.name = entry.pw_name != nullptr ? entry.pw_name : "";
    account.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0 && count > 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
    }
    if (count <= 0) {
        account.groups.assign(1, account.gid);
    } else {
        account.groups.assign(groups.begin(), groups.begin() + count);
    }
    *out = std::move(account);
    return true;
}

std::vector<std::string> UserEnvironment(const UserAccount& account, const std::string& runtimeDirectory) {
    return {
        "HOME=" + account.home,
        "USER=" + account.name,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtimeDirectory,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + EscapeAddressValue(runtimeDirectory + "/bus"),
    };
}

}  // namespace gardelin::Platform
