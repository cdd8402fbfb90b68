// A wait on a 32-bit word of this process (futex(2), private): the sleeper states the value
// it saw, and sleeps only while the word still holds it, so a change made just before the
// wait is never slept through. A wake costs one system call; nothing here takes a lock.
//
// Threads: any. The word must outlive every wait and wake on it.
#pragma once

#include <atomic>
#include <cstdint>

namespace gardelin::Platform {

// The futex is the atomic's own word.
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Sleeps while `word` holds `seen`, at most `timeoutMs` milliseconds (kFutexInfinite: no
// limit). True when woken, when the word no longer held `seen` or a signal interrupted (the
// caller looks again); false only when the time ran out.
inline constexpr uint32_t kFutexInfinite = 0xFFFFFFFFu;
bool FutexWait(std::atomic<uint32_t>& word, uint32_t seen, uint32_t timeoutMs) noexcept;

// Wakes at most `count` sleepers of `word`.
void FutexWake(std::atomic<uint32_t>& word, uint32_t count) noexcept;

}  // namespace gardelin::Platform
