// The wake of a loop that waits in poll(2): an eventfd the loop watches beside its own
// descriptors, so that another thread can stop it (or make it look again) without a timeout.
// Signal adds one to a count that never blocks the signaller; the loop sees the descriptor
// readable and takes the count with Consume. The descriptor is owned and closed with the event.
//
// Threads: Signal and Fd from any thread while the event is open; Open and Close by the owner
// while no other thread uses it (before the loop starts, after it is joined).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/Descriptor.h"

namespace gardelin::Platform {

class WakeEvent {
public:
    // Makes the eventfd (close-on-exec, non-blocking); false with errno when it cannot.
    [[nodiscard]] bool Open() noexcept {
        fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return fd_.Valid();
    }
    void Close() noexcept { fd_.Reset(); }
    bool IsOpen() const noexcept { return fd_.Valid(); }

    // For poll: readable (POLLIN) while a wake is pending; -1 when closed (poll skips it).
    int Fd() const noexcept { return fd_.Get(); }

    // Wakes the loop. A write of 1 to an eventfd can neither block nor fall short; false
    // (errno set) only when the event is closed or its count is full, which still wakes.
    bool Signal() const noexcept {
        const uint64_t one = 1;
        return ::write(fd_.Get(), &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
    }

    // Takes the wakes pending (0 when none), so that the next poll waits again.
    uint64_t Consume() const noexcept {
        uint64_t count = 0;
        if (::read(fd_.Get(), &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) return 0;
        return count;
    }

private:
    Descriptor fd_;
};

}  // namespace gardelin::Platform
