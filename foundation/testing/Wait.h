// Waiting in tests: for a condition that another thread or process makes true.
//
// Tests never sleep a fixed time to let something happen: they wait for what they expect,
// up to a generous limit that only a broken build reaches. The condition is polled every
// millisecond from the calling thread.
#pragma once

#include <chrono>
#include <thread>

namespace gardelin::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{10000};

// True as soon as predicate() is true; false when it is still false after `limit`.
template <typename Predicate>
bool Eventually(Predicate&& predicate, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when predicate() stays false for the whole of `span`: for checking that something
// does not happen (a refused wake-up, a job that must not run). Keep spans short.
template <typename Predicate>
bool StaysFalse(Predicate&& predicate, std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !predicate();
}

}  // namespace gardelin::testing
