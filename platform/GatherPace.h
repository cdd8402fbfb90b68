// GatherPace: when a consumer of records nobody waits on should pause and gather them
// instead of sleeping until the next one wakes it. Records keep coming when the consumer
// found its source empty twice within the period, or its last pause found records; a pause
// that finds nothing ends it, so the next record after a quiet spell is taken at once.
//
// Threads: none of its own; the owner's lock (or its one thread) guards it.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace gardelin::Platform {

// The pause of every consumer on a start's road that gathers (the driver's exit reader and
// notification senders, the agent's asynchronous consumers and listener). Each pause saves
// the wakes of the records it gathers and delays them by at most this much; at 40 ms a
// storm's exit passes the four of them in well under a fifth of a second, and the document
// store, which takes them in bulk, sees no difference.
inline constexpr uint32_t kGatherPeriodMs = 40;

class GatherPace {
public:
    // 0: never pause.
    explicit GatherPace(uint32_t periodMs = 0) : periodMs_(periodMs) {}

    uint32_t PeriodMs() const { return periodMs_; }
    void SetPeriodMs(uint32_t periodMs) { periodMs_ = periodMs; }

    // The source was found empty: true when the consumer pauses for a period now.
    bool PauseNow() {
        if (periodMs_ == 0) return false;
        const int64_t now = MonotonicNowMs();
        const bool busy = found_ || now - lastEmptyMs_ < static_cast<int64_t>(periodMs_);
        lastEmptyMs_ = now;
        return busy;
    }

    // A pause ended; `found`: the source had records then.
    void Ended(bool found) { found_ = found; }

private:
    uint32_t periodMs_;
    int64_t lastEmptyMs_ = INT64_MIN / 2;
    bool found_ = false;
};

}  // namespace gardelin::Platform
