#include "platform/Process.h"

#include <limits.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/LastError.h"

namespace gardelin::Platform {

bool GetExecutablePath(std::string* out) {
    if (out == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    if (static_cast<size_t>(length) >= buffer.size()) {
        SetLastError(kErrorInsufficientBuffer);
        return false;
    }
    out->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

bool GetCurrentDirectory(std::string* out) {
    if (out == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    out->assign(buffer.data());
    return true;
}

bool IsOs64Bit() noexcept {
    if constexpr (sizeof(void*) == 8) return true;
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    return std::strstr(name.machine, "64") != nullptr || std::strcmp(name.machine, "s390x") == 0;
}

bool RaiseOpenFileLimit(uint64_t* soft, uint64_t* hard, bool* raised) noexcept {
    if (soft == nullptr || hard == nullptr || raised == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *raised = false;
    struct rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    if (limits.rlim_cur != limits.rlim_max) {
        struct rlimit wanted = limits;
        wanted.rlim_cur = limits.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            *soft = limits.rlim_cur;
            *hard = limits.rlim_max;
            SetLastError(Win32FromErrno(errno));
            return false;
        }
        limits = wanted;
        *raised = true;
    }
    *soft = limits.rlim_cur;
    *hard = limits.rlim_max;
    return true;
}

bool IsElevated() noexcept {
    return ::geteuid() == 0;
}

bool TerminateCurrentProcess(uint32_t exitCode) noexcept {
    ::_exit(static_cast<int>(exitCode & 0xFF));
    return false;  // not reached: _exit cannot fail
}

}  // namespace gardelin::Platform
