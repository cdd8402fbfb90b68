// The wall clock set ahead of the real one for as long as one of these lives: files a test
// has just written count as settled (FileVersion), so what is learnt from them may be kept.
// Set(0) puts the clock back on time, which makes such files fresh again. One at a time.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace gardelin::testing {

class WallClockAhead {
public:
    explicit WallClockAhead(int64_t seconds = 60) {
        Set(seconds);
        Platform::SetWallClock(&Now);
    }
    ~WallClockAhead() { Platform::SetWallClock(nullptr); }
    WallClockAhead(const WallClockAhead&) = delete;
    WallClockAhead& operator=(const WallClockAhead&) = delete;

    void Set(int64_t seconds) { AheadNs().store(seconds * 1000000000LL); }

private:
    static std::atomic<int64_t>& AheadNs() {
        static std::atomic<int64_t> ns{0};
        return ns;
    }
    static int64_t Now() {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec + AheadNs().load();
    }
};

}  // namespace gardelin::testing
