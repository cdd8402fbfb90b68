#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace gardelin::Platform {

namespace {

std::atomic<ClockFunction> g_wall{nullptr};
std::atomic<ClockFunction> g_monotonic{nullptr};

int64_t Read(clockid_t id) noexcept {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int64_t WallNowNs() noexcept {
    ClockFunction fn = g_wall.load(std::memory_order_acquire);
    return fn ? fn() : Read(CLOCK_REALTIME);
}

int64_t MonotonicNowNs() noexcept {
    ClockFunction fn = g_monotonic.load(std::memory_order_acquire);
    return fn ? fn() : Read(CLOCK_MONOTONIC);
}

uint64_t TickCount64() noexcept { return static_cast<uint64_t>(MonotonicNowNs() / 1000000); }

void SetWallClock(ClockFunction fn) noexcept { g_wall.store(fn, std::memory_order_release); }

void SetMonotonicClock(ClockFunction fn) noexcept { g_monotonic.store(fn, std::memory_order_release); }

}  // namespace gardelin::Platform
