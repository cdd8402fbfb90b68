// The wake of a loop that waits in poll(2): an eventfd the loop watches beside its own
// descriptors, so that another thread can stop it (or make it look again) without a timeout.
// Signal adds one to a count that never blocks the signaller; the loop sees the descriptor
// readable and takes the count with Consume. The descriptor is owned and closed with the event.
//
// Threads: Signal, Consume, Fd and IsOpen from any thread at any time. Open and Close by the
// owner, also while other threads signal: the descriptor is read atomically, and a descriptor
// taken out of the event is closed only once no Signal or Consume that may have read it is
// still writing or reading, so a wake never lands in a closed descriptor or in whatever took
// its number next. A Signal that races Open reaches the old event or the new one. The loop
// itself must be done with Fd before the owner closes or replaces the event (its poll would
// otherwise watch a number that may be reused). Moving is for an event no other thread uses.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/Descriptor.h"

namespace gardelin::Platform {

class WakeEvent {
public:
    WakeEvent() = default;
    ~WakeEvent() { Close(); }
    WakeEvent(WakeEvent&& other) noexcept : fd_(other.fd_.exchange(-1)) {}
    WakeEvent& operator=(WakeEvent&& other) noexcept {
        if (this != &other) Retire(fd_.exchange(other.fd_.exchange(-1)));
        return *this;
    }
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Makes a fresh eventfd (close-on-exec, non-blocking) in place of the one held, whose
    // pending wakes go with it; false with errno when it cannot (the old event then stays).
    [[nodiscard]] bool Open() noexcept {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return false;
        Retire(fd_.exchange(fd));
        return true;
    }
    void Close() noexcept { Retire(fd_.exchange(-1)); }
    bool IsOpen() const noexcept { return fd_.load() >= 0; }

    // For poll: readable (POLLIN) while a wake is pending; -1 when closed (poll skips it).
    int Fd() const noexcept { return fd_.load(); }

    // Wakes the loop. A write of 1 to an eventfd can neither block nor fall short; false
    // (errno set) only when the event is closed or its count is full, which still wakes.
    bool Signal() const noexcept {
        const uint64_t one = 1;
        InUse use(*this);
        if (use.fd < 0) {
            errno = EBADF;
            return false;
        }
        return ::write(use.fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
    }

    // Takes the wakes pending (0 when none), so that the next poll waits again.
    uint64_t Consume() const noexcept {
        uint64_t count = 0;
        InUse use(*this);
        if (use.fd < 0 || ::read(use.fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) return 0;
        return count;
    }

private:
    // Counts a caller in before it reads the descriptor and out after its call on it. With
    // both steps sequentially consistent, a Retire that finds no caller counted after taking
    // the descriptor out knows every later caller reads the new value.
    struct InUse {
        explicit InUse(const WakeEvent& event) noexcept : users(event.users_) {
            users.fetch_add(1);
            fd = event.fd_.load();
        }
        ~InUse() {
            const int saved = errno;
            if (users.fetch_sub(1) == 1) users.notify_all();
            errno = saved;
        }
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
        std::atomic<uint32_t>& users;
        int fd = -1;
    };

    // Closes a descriptor taken out of the event once no caller that may have read it is
    // still using it. Callers hold it for one system call that cannot block.
    void Retire(int fd) noexcept {
        if (fd < 0) return;
        for (uint32_t users = users_.load(); users != 0; users = users_.load()) users_.wait(users);
        Descriptor(fd).Reset();
    }

    std::atomic<int> fd_{-1};
    mutable std::atomic<uint32_t> users_{0};
};

}  // namespace gardelin::Platform
