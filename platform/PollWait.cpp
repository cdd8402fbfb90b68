#include "platform/PollWait.h"

#include <cerrno>
#include <chrono>
#include <vector>

namespace gardelin::Platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The loops wait on one or two descriptors; a server on every client it holds.
constexpr size_t kInlineSources = 8;

}  // namespace

WaitResult WaitAny(std::span<pollfd> sources, int wakeFd, int timeoutMs) {
    const size_t count = sources.size() + (wakeFd >= 0 ? 1 : 0);
    pollfd inlineSet[kInlineSources];
    std::vector<pollfd> largeSet;
    pollfd* set = inlineSet;
    if (count > kInlineSources) {
        largeSet.resize(count);
        set = largeSet.data();
    }
    for (size_t i = 0; i < sources.size(); ++i) set[i] = {sources[i].fd, sources[i].events, 0};
    if (wakeFd >= 0) set[sources.size()] = {wakeFd, POLLIN, 0};

    const bool limited = timeoutMs > 0;
    const auto deadline = limited ? SteadyClock::now() + std::chrono::milliseconds(timeoutMs) : SteadyClock::time_point();
    int waitMs = timeoutMs < 0 ? kWaitForever : timeoutMs;
    for (;;) {
        const int ready = ::poll(set, count, waitMs);
        if (ready < 0 && errno != EINTR) return WaitResult::Error;
        if (ready > 0) {
            for (size_t i = 0; i < sources.size(); ++i) sources[i].revents = set[i].revents;
            if (wakeFd >= 0 && set[sources.size()].revents != 0) return WaitResult::Woken;
            return WaitResult::Ready;
        }
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        // Nothing ready: the time is up unless the wait ended early (a signal, or the
        // kernel's rounding) with time left. A wait without limit only ends early.
        if (ready == 0 && waitMs == 0) {
            for (pollfd& source : sources) source.revents = 0;
            return WaitResult::TimedOut;
        }
    }
}

}  // namespace gardelin::Platform
