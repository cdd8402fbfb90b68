#include "platform/SeqPacketSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/DirectoryCheck.h"
#include "platform/Paths.h"
#include "platform/PollWait.h"

namespace gardelin::Platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The milliseconds left until the deadline, for poll (-1 without limit).
int RemainingMs(bool unlimited, SteadyClock::time_point deadline) {
    if (unlimited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int MakeAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
    if (path.empty() || path.size() > SeqPacketSocket::kMaxPathLength) return ENAMETOOLONG;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return 0;
}

// recvmsg of one message; the first descriptor it carried goes to *passed (when given),
// every other one is closed. *cut (when given) says whether the kernel cut the descriptors
// the message carried (MSG_CTRUNC) so that none arrived: this process had no descriptor left
// to receive them in.
ssize_t ReceivePacket(int socketFd, void* buffer, size_t capacity, int flags, Descriptor* passed, bool* cut) {
    iovec part{buffer, capacity};
    // Room for a few descriptors: a peer that sends more has the rest closed by the kernel.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(socketFd, &message, flags | MSG_CMSG_CLOEXEC);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            Descriptor owned(fd);
            if (passed != nullptr && !passed->Valid()) *passed = std::move(owned);
        }
    }
    if (cut != nullptr) *cut = (message.msg_flags & MSG_CTRUNC) != 0 && (passed == nullptr || !passed->Valid());
    return got;
}

}  // namespace

ssize_t SendPacket(int socketFd, const void* data, size_t length, int passedFd, int flags) {
    if (passedFd < 0) return ::send(socketFd, data, length, flags);
    iovec part{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passedFd, sizeof(int));
    return ::sendmsg(socketFd, &message, flags);
}

SeqPacketSocket::~SeqPacketSocket() {
    Close();
}

SeqPacketSocket::SeqPacketSocket(SeqPacketSocket&& other) noexcept
    : fd_(std::move(other.fd_)),
      boundPath_(std::move(other.boundPath_)),
      boundDevice_(other.boundDevice_),
      boundInode_(other.boundInode_) {
    other.boundPath_.clear();
}

SeqPacketSocket& SeqPacketSocket::operator=(SeqPacketSocket&& other) noexcept {
    if (this != &other) {
        fd_ = std::move(other.fd_);
        boundPath_ = std::move(other.boundPath_);
        boundDevice_ = other.boundDevice_;
        boundInode_ = other.boundInode_;
        other.boundPath_.clear();
    }
    return *this;
}

void SeqPacketSocket::Close() {
    fd_.Reset();
    // The identity is kept: RemovePath may still follow a Close.
}

Errno SeqPacketSocket::PrepareDirectory(const std::string& directory, std::string* refusal) {
    // It and every level above it (its parent too) are judged by platform/DirectoryCheck.h.
    int fd = -1;
    if (Errno err = OpenSecureDirectory(directory, true, &fd, refusal); err != 0) return err;
    const Descriptor owned(fd);
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) err = errno;
    return err;
}

void SeqPacketSocket::RemovePath() {
    if (boundPath_.empty()) return;
    struct stat st {};
    if (::lstat(boundPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == boundDevice_ &&
        st.st_ino == boundInode_) {
        ::unlink(boundPath_.c_str());
    }
    boundPath_.clear();
}

Errno SeqPacketSocket::Listen(const std::string& path, int backlog) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (int err = MakeAddress(path, address, length); err != 0) return err;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (Errno err = PrepareDirectory(path.substr(0, slash)); err != 0) return err;
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return EEXIST;
        // A socket file left by an earlier run is removed; one with a live server is not.
        SeqPacketSocket probe;
        Errno probed = probe.Connect(path, 0);
        if (probed == 0 || probed == ETIMEDOUT) return EADDRINUSE;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    }

    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    SeqPacketSocket candidate(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno;
    // The directory keeps others out while the file still has the umask's mode.
    // The file is ours from here on: its identity decides what RemovePath may remove.
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) != 0) return errno;
    candidate.boundPath_ = path;
    candidate.boundDevice_ = bound.st_dev;
    candidate.boundInode_ = bound.st_ino;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        candidate.RemovePath();
        return err;
    }
    *this = std::move(candidate);
    return 0;
}

Errno SeqPacketSocket::Accept(SeqPacketSocket& client) {
    if (!fd_.Valid()) return EBADF;
    for (;;) {
        int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            client = SeqPacketSocket(fd);
            return 0;
        }
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

Errno SeqPacketSocket::Connect(const std::string& path, uint32_t timeoutMs) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (int err = MakeAddress(path, address, length); err != 0) return err;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    SeqPacketSocket candidate(fd);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        // A local connect never completes later: EAGAIN means the server's backlog is full.
        if (err != EAGAIN) return err;
        if (SteadyClock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *this = std::move(candidate);
    return 0;
}

Errno SeqPacketSocket::PeerUid(uint32_t& uid) const {
    if (!fd_.Valid()) return EBADF;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return errno;
    if (length != sizeof(credentials)) return EPROTO;
    uid = credentials.uid;
    return 0;
}

Errno SeqPacketSocket::PeerPid(uint32_t& pid) const {
    if (!fd_.Valid()) return EBADF;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return errno;
    if (length != sizeof(credentials)) return EPROTO;
    pid = static_cast<uint32_t>(credentials.pid);
    return 0;
}

namespace {

// A SeqPacketSocket time-out as WaitAny takes it.
int PollTimeout(uint32_t timeoutMs) {
    if (timeoutMs == SeqPacketSocket::kInfinite) return kWaitForever;
    return timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

// The wait's answer as these calls report it.
int WaitError(WaitResult result) {
    switch (result) {
        case WaitResult::Ready: return 0;
        case WaitResult::Woken: return ECANCELED;
        case WaitResult::TimedOut: return ETIMEDOUT;
        case WaitResult::Error: break;
    }
    return errno;
}

}  // namespace

Errno SeqPacketSocket::WaitFor(short events, uint32_t timeoutMs, int stopFd) const {
    if (!fd_.Valid()) return EBADF;
    pollfd source{fd_.Get(), events, 0};
    return WaitError(WaitAny({&source, 1}, stopFd, PollTimeout(timeoutMs)));
}

Errno SeqPacketSocket::WaitReadable(uint32_t timeoutMs, int stopFd) const {
    return WaitFor(POLLIN, timeoutMs, stopFd);
}

Errno SeqPacketSocket::WaitReadableAny(const std::vector<const SeqPacketSocket*>& sockets,
                                     std::vector<bool>& ready, uint32_t timeoutMs, int stopFd) {
    ready.assign(sockets.size(), false);
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const SeqPacketSocket* socket : sockets) {
        // poll skips negative descriptors, so a closed socket simply never becomes ready.
        fds.push_back({socket != nullptr ? socket->fd_.Get() : -1, POLLIN, 0});
    }
    const WaitResult result = WaitAny(fds, stopFd, PollTimeout(timeoutMs));
    if (result == WaitResult::Ready) {
        for (size_t i = 0; i < sockets.size(); ++i) ready[i] = fds[i].fd >= 0 && fds[i].revents != 0;
    }
    return WaitError(result);
}

Errno SeqPacketSocket::Send(const void* data, size_t length, uint32_t timeoutMs, int stopFd, int passedFd) {
    if (!fd_.Valid()) return EBADF;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ssize_t sent = SendPacket(fd_.Get(), data, length, passedFd, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent) == length ? 0 : EMSGSIZE;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return err;
        int left = RemainingMs(false, deadline);
        if (left == 0) return ETIMEDOUT;
        if (Errno waited = WaitFor(POLLOUT, static_cast<uint32_t>(left), stopFd); waited != 0) return waited;
    }
}

Errno SeqPacketSocket::Receive(void* buffer, size_t capacity, size_t& length, uint32_t timeoutMs, int stopFd) {
    return Receive(buffer, capacity, length, timeoutMs, stopFd, nullptr);
}

Errno SeqPacketSocket::Receive(void* buffer, size_t capacity, size_t& length, uint32_t timeoutMs, int stopFd,
                               Descriptor* passed, bool* passedCut) {
    length = 0;
    if (passed != nullptr) passed->Reset();
    if (passedCut != nullptr) *passedCut = false;
    if (!fd_.Valid()) return EBADF;
    const bool unlimited = timeoutMs == kInfinite;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
    for (;;) {
        // MSG_TRUNC makes the kernel report the message's real length, so that an oversized
        // message is recognised instead of being silently cut.
        ssize_t got = ReceivePacket(fd_.Get(), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC, passed, passedCut);
        if (got > 0) {
            length = static_cast<size_t>(got);
            if (length <= capacity) return 0;
            if (passed != nullptr) passed->Reset();
            if (passedCut != nullptr) *passedCut = false;
            return EMSGSIZE;
        }
        if (got == 0) return ENOTCONN;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return err;
        int left = RemainingMs(unlimited, deadline);
        if (left == 0) return ETIMEDOUT;
        if (Errno waited = WaitFor(POLLIN, unlimited ? kInfinite : static_cast<uint32_t>(left), stopFd);
            waited != 0)
            return waited;
    }
}

}  // namespace gardelin::Platform
