// Thread and process ids as the agent records them (GetCurrentThreadId and friends).
#pragma once

#include <cstdint>

namespace gardelin::Platform {

// The kernel's id of the calling thread (gettid), cached per thread.
uint32_t CurrentThreadId() noexcept;

// The id of this process.
uint32_t CurrentProcessId() noexcept;

// Gives up the rest of the time slice (SwitchToThread).
void YieldThread() noexcept;

}  // namespace gardelin::Platform
