#include "platform/ThreadId.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gardelin::Platform {

uint32_t CurrentThreadId() noexcept {
    thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

uint32_t CurrentProcessId() noexcept { return static_cast<uint32_t>(::getpid()); }

void YieldThread() noexcept { ::sched_yield(); }

}  // namespace gardelin::Platform
