// Waiting in tests: for a condition that another thread or process makes true.
//
// Tests never sleep a fixed time to let something happen: they wait for what they expect,
// up to a generous limit that only a broken build reaches. The condition is polled every
// millisecond from the calling thread.
//
// Every limit is multiplied by one factor, the environment variable GARDELIN_TEST_WAIT_SCALE
// (a number from 1 to 100; 1 when unset or not such a number), so that a machine slower or
// busier than the limits allow for raises all of them at once (docs/Development.md). A test
// that waits in any other way (a condition variable, a socket's time-out, a child's answer
// time) takes its limit from Scaled too. Spans in which something must NOT happen
// (StaysFalse) are not scaled: a loaded machine makes such a check no less true, only slower.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace gardelin::testing {

// The limit of a wait for something that should happen promptly, before scaling.
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

// GARDELIN_TEST_WAIT_SCALE, read once.
inline double WaitScale() {
    static const double scale = [] {
        const char* text = std::getenv("GARDELIN_TEST_WAIT_SCALE");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return *end == '\0' && value >= 1.0 && value <= 100.0 ? value : 1.0;
    }();
    return scale;
}

// A limit times the factor.
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ms.count()) * WaitScale()));
}
// The same for a limit in milliseconds handed to the system's own interfaces.
inline uint32_t ScaledMs(uint32_t ms) {
    const double scaled = static_cast<double>(ms) * WaitScale();
    return scaled >= 4e9 ? 4000000000u : static_cast<uint32_t>(scaled);
}

// True as soon as predicate() is true; false when it is still false after `limit` (scaled).
template <typename Predicate>
bool Eventually(Predicate&& predicate, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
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
