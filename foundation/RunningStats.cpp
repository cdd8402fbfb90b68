#include "foundation/RunningStats.h"

#include <cmath>

namespace gardelin {

void RunningStats::Add(double sample) {
    MutexGuard guard(lock_);
    Figures& f = figures_;
    f.count += 1;
    f.last = sample;
    if (f.count == 1) {
        f.minimum = f.maximum = f.mean = sample;
        f.m2 = 0;
        return;
    }
    if (sample > f.maximum) f.maximum = sample;
    if (sample < f.minimum) f.minimum = sample;
    const double oldMean = f.mean;
    f.mean = oldMean + (sample - oldMean) / static_cast<double>(f.count);
    f.m2 += (sample - f.mean) * (sample - oldMean);
}

RunningStats::Figures RunningStats::Read() const {
    MutexGuard guard(lock_);
    return figures_;
}

void RunningStats::Write(const Figures& figures) {
    MutexGuard guard(lock_);
    figures_ = figures;
}

void RunningStats::Snapshot(RunningStats* out) const {
    if (!out) return;
    Figures copy = Read();
    copy.variance = copy.count >= 2 ? copy.m2 / static_cast<double>(copy.count - 1) : 0;
    copy.standardDeviation = copy.variance > 0 ? std::sqrt(copy.variance) : 0;
    out->Write(copy);
}

void RunningStats::CopyFrom(const RunningStats& source) {
    if (&source == this) return;
    source.Snapshot(this);
}

uint64_t RunningStats::Count() const {
    return Read().count;
}
double RunningStats::Mean() const {
    return Read().mean;
}
double RunningStats::Minimum() const {
    return Read().minimum;
}
double RunningStats::Maximum() const {
    return Read().maximum;
}
double RunningStats::Last() const {
    return Read().last;
}
double RunningStats::M2() const {
    return Read().m2;
}
double RunningStats::Variance() const {
    return Read().variance;
}
double RunningStats::StandardDeviation() const {
    return Read().standardDeviation;
}

}  // namespace gardelin
