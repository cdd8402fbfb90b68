#include "platform/HandOffWait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace gardelin::Platform {

namespace {

constexpr uint32_t kOneShotEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// Up to this many members are reported by one wait.
constexpr int kMaxReported = 8;

}  // namespace

Errno HandOffWait::Open() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return errno;
    set_.Reset(fd);
    return 0;
}

Errno HandOffWait::AddOneShot(int fd, uint64_t tag) {
    // Added with no event asked for: armed by the first Rearm (a hang-up or an error, which
    // epoll always watches, still reports it once).
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = tag;
    return ::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

Errno HandOffWait::AddLevel(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

Errno HandOffWait::AddEdge(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = tag;
    return ::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

Errno HandOffWait::Rearm(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = kOneShotEvents;
    event.data.u64 = tag;
    return ::epoll_ctl(set_.Get(), EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

Errno HandOffWait::Wait(std::span<uint64_t> tags, size_t& count, uint32_t timeoutMs) const {
    count = 0;
    if (!set_.Valid()) return EBADF;
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeoutMs == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
    int waitMs = unlimited ? -1 : (timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs));
    epoll_event events[kMaxReported];
    const int room = static_cast<int>(std::min<size_t>(tags.size(), kMaxReported));
    if (room == 0) return EINVAL;
    for (;;) {
        const int got = ::epoll_wait(set_.Get(), events, room, waitMs);
        if (got >= 0) {
            for (int i = 0; i < got; ++i) tags[i] = events[i].data.u64;
            count = static_cast<size_t>(got);
            return 0;
        }
        if (errno != EINTR) return errno;
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace gardelin::Platform
