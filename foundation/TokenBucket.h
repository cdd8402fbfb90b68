// A thread-safe token bucket: at most `capacity` things at once, refilled at `rate`
// tokens per second.
//
// Time comes from the replaceable monotonic clock (platform/Clock.h). Fractions of a token
// are not lost between calls: the refill time advances only by the time that produced
// whole tokens, so a slow bucket polled often still refills at its rate. A full bucket
// stops accumulating (the elapsed time is then consumed whole).
//
// Init before sharing the bucket; TryConsume may then be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace gardelin {

class TokenBucket {
public:
    TokenBucket() = default;
    TokenBucket(const TokenBucket&) = delete;
    TokenBucket& operator=(const TokenBucket&) = delete;

    // A full bucket (tokens = capacity), the rate in tokens per second, refilled from now.
    // A rate that is not positive never refills.
    void Init(uint64_t capacity, double rate);

    // Refills, then takes n tokens when that many are available: true. Otherwise takes
    // nothing: false (always for n above the capacity).
    bool TryConsume(uint64_t n);

    // The tokens available now, after a refill.
    uint64_t Available();

    uint64_t Capacity() const { return capacity_; }
    double Rate() const { return rate_; }

private:
    // Adds the whole tokens earned since the last refill; caller holds lock_.
    void Refill();

    std::mutex lock_;
    uint64_t capacity_ = 0;
    uint64_t tokens_ = 0;
    double rate_ = 0.0;
    int64_t lastRefillNs_ = 0;
};

}  // namespace gardelin
