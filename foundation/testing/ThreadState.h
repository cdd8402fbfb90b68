// Whether another thread of this process is asleep in the kernel, for tests that must act
// only once a thread waits (on a condition, a lock, a socket, a child): a wake-up, a stop or
// a push sent before the wait began would test nothing.
//
// The state comes from /proc/self/task/<tid>/stat; "S" is an interruptible sleep, which is
// what every wait of the agent is. A thread that is merely preempted shows "R".
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/testing/Files.h"
#include "foundation/testing/Wait.h"

namespace gardelin::testing {

// The kernel's id of the calling thread, to hand to the thread that waits for it to block.
inline pid_t CurrentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while the thread sleeps in the kernel; false when it runs, is runnable or is gone.
inline bool IsBlocked(pid_t tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The name in parentheses may hold spaces and parentheses: the state follows the last ')'.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Waits until the thread sleeps; false when it has not after `limit`.
inline bool EventuallyBlocked(pid_t tid, std::chrono::milliseconds limit = kWaitLimit) {
    return Eventually([tid] { return IsBlocked(tid); }, limit);
}

}  // namespace gardelin::testing
