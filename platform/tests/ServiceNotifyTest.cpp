#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Descriptor.h"
#include "platform/ServiceNotify.h"

namespace gardelin::Platform {
namespace {

// A stand-in for the service manager's notify socket.
class NotifyPeer {
public:
    // "@name" binds an abstract socket, anything else a path.
    explicit NotifyPeer(const std::string& name) : name_(name) {
        fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            ++length;
        }
        bound_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~NotifyPeer() {
        ::unsetenv("NOTIFY_SOCKET");
        fd_.Reset();
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    bool Bound() const { return bound_; }
    std::string Next() {
        pollfd fds{fd_.Get(), POLLIN, 0};
        if (::poll(&fds, 1, 1000) != 1) return "(none)";
        char buffer[512];
        ssize_t got = ::recv(fd_.Get(), buffer, sizeof(buffer), 0);
        return got < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(got));
    }

private:
    std::string name_;
    Platform::Descriptor fd_;
    bool bound_ = false;
};

TEST(ServiceNotify, ReportsReachPathAndAbstractSockets) {
    const std::string path = "/tmp/cg-notify-" + std::to_string(::getpid());
    const std::string abstractName = "@cg-notify-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstractName}) {
        SCOPED_TRACE(name);
        NotifyPeer peer(name);
        ASSERT_TRUE(peer.Bound());
        EXPECT_TRUE(ServiceNotify::IsServiceRun());
        EXPECT_EQ(ServiceNotify::NotifyReady(), 0);
        EXPECT_EQ(peer.Next(), "READY=1");
        EXPECT_EQ(ServiceNotify::NotifyStatus("Running\nREADY=1"), 0);
        EXPECT_EQ(peer.Next(), "STATUS=Running READY=1");
        EXPECT_EQ(ServiceNotify::NotifyStopping(), 0);
        EXPECT_EQ(peer.Next(), "STOPPING=1");
        EXPECT_EQ(ServiceNotify::NotifyFinalStatus(-5, "Stopped"), 0);
        EXPECT_EQ(peer.Next(), "STATUS=Stopped\nEXIT_STATUS=-5");
    }
}

TEST(ServiceNotify, ConsoleRunsAndBadNamesSendNothing) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(ServiceNotify::IsServiceRun());
    EXPECT_EQ(ServiceNotify::NotifyReady(), ENOENT);
    ::setenv("NOTIFY_SOCKET", "relative/name", 1);
    EXPECT_EQ(ServiceNotify::NotifyReady(), EINVAL);
    ::setenv("NOTIFY_SOCKET", "/tmp/cg-notify-nobody-listens", 1);
    EXPECT_NE(ServiceNotify::NotifyReady(), 0);
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace gardelin::Platform
