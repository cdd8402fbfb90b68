// The per-thread side channel that remembers the Win32 code of each thread's last failed
// system call, so that the failure line can name it, and the cache of the texts of those
// codes.
//
// The table has 200 slots under its own lock; when all are in use the oldest entry is
// evicted. Texts handed out by ToString stay valid for the life of the process.
#pragma once

#include <cstdint>

#include "platform/LastError.h"

namespace gardelin::SystemStatus {

inline constexpr int kSlotCount = 200;

// Stores a code for the calling thread with the current time.
void Set(int32_t code) noexcept;
inline void Set(Platform::ErrorCode code) noexcept {
    Set(static_cast<int32_t>(code.Value()));
}

// The calling thread's stored code and found = 1; 0 and found = 0 without a slot in use.
int32_t Get(int* found) noexcept;

// Frees the slot of a thread id (a new thread must not inherit an old code).
void ClearThread(uint32_t threadId) noexcept;

// The system's text for a code without its trailing line end, cached; "(unknown)" when
// the system has none.
const char* ToString(int32_t code) noexcept;

}  // namespace gardelin::SystemStatus
