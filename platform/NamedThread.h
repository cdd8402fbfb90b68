// Plain threads of the layers below foundation's Thread (platform, the driver, the filter
// library), with the same shape as every other thread of the agent: named for the system
// (ps, top, /proc/<pid>/task/<tid>/comm, a debugger) before their body runs, and joined by
// their owner only when they were started.
//
// Threads: StartNamedThread from any thread; JoinIfStarted by the thread's owner, never from
// the thread itself.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

namespace gardelin::Platform {

// The system keeps 15 bytes of a thread's name; a longer name is cut there.
inline constexpr size_t kSystemThreadNameLength = 15;

inline void NameCurrentThread(const char* name) noexcept {
    char shortName[kSystemThreadNameLength + 1] = {};
    std::strncpy(shortName, name, kSystemThreadNameLength);
    (void)::pthread_setname_np(::pthread_self(), shortName);
}

// A std::thread running `body` under `name`, which is read on the new thread: a literal, or
// text its owner keeps unchanged while the thread runs.
// Throws std::system_error as std::thread does when no thread can be made.
template <typename Body>
std::thread StartNamedThread(const char* name, Body body) {
    return std::thread([name, body = std::move(body)]() mutable {
        NameCurrentThread(name);
        body();
    });
}

// For a thread on a start's road, woken by a thread that goes to sleep right after waking it
// (a question sent, then its answer awaited): the calling thread runs as a batch thread, whose
// wake-up does not preempt the thread that woke it. Otherwise the waker is switched out the
// moment it returns from its send, only to be switched in again to go to sleep: two context
// switches more per hand-off. A batch thread still gets its fair share; on a woken processor
// or one whose thread sleeps next it runs at once, and only when every processor is busy with
// other work does it wait for the running thread's slice (a few milliseconds) to end.
// 0, or the error number.
inline int RunWithoutWakeUpPreemption() noexcept {
    sched_param param{};
    return ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
}

inline void JoinIfStarted(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace gardelin::Platform
