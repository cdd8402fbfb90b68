// Count, mean, variance, extremes and last value of a stream of samples, kept without
// storing the samples (Welford's method), safe to update from several threads.
//
// Writers call Add; readers take a Snapshot (or CopyFrom) and read the figures from the
// copy, which alone carries the variance and the standard deviation. Every operation
// holds the object's own lock; a copy reads the source under the source's lock and then
// writes the destination under its own, never holding both, so two objects may be copied
// into each other at the same time.
#pragma once

#include <cstdint>

#include "foundation/Mutex.h"

namespace gardelin {

class RunningStats {
public:
    RunningStats() = default;
    RunningStats(const RunningStats&) = delete;
    RunningStats& operator=(const RunningStats&) = delete;

    void Add(double sample);

    // Copies every figure into out, then fills out's sample variance (divisor count - 1;
    // 0 below two samples) and standard deviation. Nothing for a null out.
    void Snapshot(RunningStats* out) const;

    // Makes this object a snapshot of the source; nothing when the source is this object.
    void CopyFrom(const RunningStats& source);

    uint64_t Count() const;
    double Mean() const;
    double Minimum() const;
    double Maximum() const;
    double Last() const;
    // The sum of squared deviations from the mean.
    double M2() const;
    // Filled only in snapshots; 0 in an object fed by Add.
    double Variance() const;
    double StandardDeviation() const;

private:
    struct Figures {
        double m2 = 0;
        double mean = 0;
        uint64_t count = 0;
        double maximum = 0;
        double minimum = 0;
        double last = 0;
        double standardDeviation = 0;
        double variance = 0;
    };

    Figures Read() const;
    void Write(const Figures& figures);

    mutable CriticalSectionMutex lock_;
    Figures figures_;
};

}  // namespace gardelin
