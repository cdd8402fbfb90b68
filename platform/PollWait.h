// The one wait of a loop that sleeps in poll(2) over its own descriptors and a wake event
// (platform/WakeEvent.h): the stop of a feed's thread, of a server's accept loop, or a "look
// again" from another thread. Every such wait in the system goes through it, so interruptions,
// time-outs and the wake are handled one way.
//
// WaitAny makes one poll call over the sources and the wake descriptor; an interrupting
// signal resumes the wait for the time left, and so does the rare early return of a wait
// with a limit. It reads the clock only for a wait with a limit, and only the system call
// itself, so a loop on a latency-critical path pays nothing per round beyond its own poll.
//
// Threads: none of its own; it is called by the loop's thread.
#pragma once

#include <poll.h>

#include <span>

namespace gardelin::Platform {

enum class WaitResult {
    Ready,     // at least one source has revents (errors and hang-ups count: the following call reports them)
    Woken,     // the wake descriptor is readable; it wins over the sources, whose revents are still filled
    TimedOut,  // the limit passed with nothing ready
    Error,     // poll failed; errno tells why
};

inline constexpr int kWaitForever = -1;

// Waits until one of `sources` reports one of its events, the wake descriptor becomes
// readable (or fails), or timeoutMs passes (kWaitForever: no limit; 0: a look without
// waiting). Every source's revents is set as poll set it (0 for a negative descriptor,
// which poll skips). wakeFd < 0: no wake.
WaitResult WaitAny(std::span<pollfd> sources, int wakeFd, int timeoutMs);

}  // namespace gardelin::Platform
