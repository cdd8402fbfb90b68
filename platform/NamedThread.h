// Plain threads of the layers below foundation's Thread (platform, the driver, the filter
// library), with the same shape as every other thread of the agent: named for the system
// (ps, top, /proc/<pid>/task/<tid>/comm, a debugger) before their body runs, and joined by
// their owner only when they were started.
//
// Threads: StartNamedThread from any thread; JoinIfStarted by the thread's owner, never from
// the thread itself.
#pragma once

#include <pthread.h>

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

inline void JoinIfStarted(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace gardelin::Platform
