// The wait of a pool of threads that share a few descriptors, where each readiness wakes one
// waiting thread instead of all of them: an epoll(7) set that every thread of the pool waits
// on at once. The kernel puts the waiters of one set in an exclusive queue, so a descriptor
// that becomes ready wakes a single one of them.
//
// Two kinds of member:
// - one-shot: reported to one waiter, then disarmed until Rearm. The thread that got it takes
//   what it came for and rearms; a descriptor still ready then wakes the next waiter. Nothing
//   is reported twice, and nothing ready is left without a thread woken for it. The member is
//   disarmed only once the woken waiter runs: a second readiness before that (a second frame)
//   wakes a second waiter, which finds nothing and sleeps again.
// - level: reported while ready, to every waiter in turn (each one's return wakes the next).
//   For a stop: an eventfd that, once signalled, stays readable, so every waiter leaves.
// - edge: each new readiness (every frame or event the descriptor's owner queues) wakes one
//   waiter, which must take everything there (until the descriptor has nothing more) or know
//   that whatever it leaves wakes someone again. No rearming: two readinesses before the
//   first waiter runs wake two waiters, and one of them finds nothing.
//
// Errors are errno values (0 on success); nothing is logged here.
//
// Threads: Wait and Rearm from any thread at any time; Open and the Adds before the pool
// waits. The set's descriptor is owned and closed with it; its members are not.
#pragma once

#include <cstdint>
#include <span>

#include "platform/Descriptor.h"
#include "platform/ErrorCode.h"

namespace gardelin::Platform {

class HandOffWait {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    [[nodiscard]] Errno Open();
    // Adds a member, reported by its tag. A one-shot member is added disarmed.
    Errno AddOneShot(int fd, uint64_t tag);
    Errno AddLevel(int fd, uint64_t tag);
    Errno AddEdge(int fd, uint64_t tag);
    // Arms a one-shot member again for reading (or for a hang-up or an error, which the next
    // read reports); ready already, it wakes one waiter at once.
    Errno Rearm(int fd, uint64_t tag);

    // Waits until members are reported to this thread, or the time-out passes (0 tags). The
    // tags of what was reported go to `tags`; their number to `count`. A signal that
    // interrupts resumes the wait for the time left.
    Errno Wait(std::span<uint64_t> tags, size_t& count, uint32_t timeoutMs) const;

private:
    Descriptor set_;
};

}  // namespace gardelin::Platform
