#include "platform/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/Descriptor.h"

namespace gardelin::Platform::ServiceNotify {

namespace {

std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

std::string SocketName() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name != nullptr ? std::string(name) : std::string();
}

bool IsServiceRun() {
    return !SocketName().empty();
}

Errno Notify(const std::string& fields) {
    const std::string name = SocketName();
    if (name.empty()) return ENOENT;
    if (name.front() != '/' && name.front() != '@') return EINVAL;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() > sizeof(address.sun_path) - 1) return ENAMETOOLONG;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
        // An abstract name: a leading NUL and no terminator.
        address.sun_path[0] = '\0';
    } else {
        length += 1;
    }

    Descriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return errno;
    int result = 0;
    for (;;) {
        ssize_t sent = ::sendto(fd.Get(), fields.data(), fields.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
        if (sent >= 0) {
            result = static_cast<size_t>(sent) == fields.size() ? 0 : EMSGSIZE;
            break;
        }
        if (errno != EINTR) {
            result = errno;
            break;
        }
    }
    return result;
}

Errno NotifyReady() {
    return Notify("READY=1");
}

Errno NotifyStopping() {
    return Notify("STOPPING=1");
}

Errno NotifyStatus(const std::string& text) {
    return Notify("STATUS=" + OneLine(text));
}

Errno NotifyFinalStatus(int32_t exitStatus, const std::string& text) {
    return Notify("STATUS=" + OneLine(text) + "\nEXIT_STATUS=" + std::to_string(exitStatus));
}

}  // namespace gardelin::Platform::ServiceNotify
