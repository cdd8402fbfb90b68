// Wall and monotonic clocks that tests can replace.
//
// Every time reading of the agent goes through here so that time-driven logic (Cron
// ticks, rate limits, retire deadlines, time stamps) can be tested without sleeping.
// The overrides are process-wide and meant for tests: set them before the code under
// test runs and reset them afterwards. Reads are lock-free.
#pragma once

#include <cstdint>

namespace gardelin::Platform {

using ClockFunction = int64_t (*)();

// Nanoseconds since 1970-01-01 UTC (CLOCK_REALTIME unless replaced).
int64_t WallNowNs() noexcept;

// Nanoseconds since an arbitrary start, never going back (CLOCK_MONOTONIC unless replaced).
int64_t MonotonicNowNs() noexcept;

// Milliseconds of the monotonic clock (GetTickCount64).
uint64_t TickCount64() noexcept;

// The same as a signed count, for deadline and back-off arithmetic.
inline int64_t MonotonicNowMs() noexcept {
    return MonotonicNowNs() / 1000000;
}

// Replace a clock; null restores the system clock.
void SetWallClock(ClockFunction fn) noexcept;
void SetMonotonicClock(ClockFunction fn) noexcept;

}  // namespace gardelin::Platform
