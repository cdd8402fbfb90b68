// Time values and clocks: the three forms in which the agent keeps time.
//
// - Time: unsigned 64-bit nanoseconds, a point since 1970-01-01 UTC or a duration, with
//   additions that refuse to overflow (the value is left unchanged on failure).
// - TimeSpec: seconds and nanoseconds since 1970-01-01 UTC (or a duration in that form).
//   FILETIME values (100-nanosecond units since 1601-01-01 UTC, handled as u64) become
//   TimeSpecs through the WinTime routines.
// - Stopwatch: an interval of the high-resolution counter, corrected by the measured cost
//   of reading the counter.
//
// Every reading goes through platform/Clock.h (wall clock for Time, FILETIME and the time
// zone; monotonic clock for the stopwatch), so tests replace the clocks instead of
// sleeping. All routines are reentrant; nothing here keeps state except the counter
// frequency and overhead, set once before main.
#pragma once

#include <cstdint>

#include "foundation/Status.h"

namespace gardelin {

// The layout of the C run time's 64-bit timespec: seconds, then nanoseconds (0..999,999,999).
struct TimeSpec {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;

    friend bool operator==(const TimeSpec&, const TimeSpec&) = default;
};

class Time {
public:
    Time() = default;
    explicit Time(uint64_t nanoseconds) : value_(nanoseconds) {}

    uint64_t Nanoseconds() const { return value_; }

    // Adds n nanoseconds; -16 (Overflow, logged) when the sum does not fit in 64 bits.
    Status AddNanoseconds(uint64_t n);

    // Adds n seconds; -16 (Overflow, logged) when n x 1,000,000,000 or the sum does not fit.
    Status AddSeconds(uint64_t n);

    // -1, 0 or 1 as this value is less than, equal to or greater than the other.
    int Compare(const Time& other) const;

    // The current wall-clock time in whole seconds, as nanoseconds. -5 (ExternalFailure) with
    // the system status when the clock is before 1970; -16 (Overflow) when the product does
    // not fit.
    Status SetNow();

private:
    uint64_t value_ = 0;
};

namespace WinTime {

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
inline constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

// FILETIME -> TimeSpec. -2 (InvalidParameter) for a null output (logged) or a zero FILETIME
// (not logged, so callers can skip unset times quietly).
Status FileTimeToTimeSpec(uint64_t fileTime, TimeSpec* out);

// The same conversion without the zero test. A FILETIME before 1970 wraps around (the
// difference is taken as unsigned) to a very large number of seconds. -2 (InvalidParameter)
// for a null output.
Status FileTimeToTimeSpecRaw(uint64_t fileTime, TimeSpec* out);

// The seconds of the raw conversion, cut to their low 32 bits. -2 (InvalidParameter) for a
// null output.
Status FileTimeToUnixSeconds(uint32_t* out, uint64_t fileTime);

// The current time as a TimeSpec (through the FILETIME form). -2 (InvalidParameter) for a null
// output.
Status Now(TimeSpec* out);

// The current FILETIME.
uint64_t GetSystemTimeAsFileTime();

// The FILETIME of a time given as seconds and nanoseconds since 1970: 0 before 1601,
// saturated far in the future, the nanoseconds cut to 100 ns units.
uint64_t FromUnixTime(int64_t seconds, int64_t nanoseconds);

// Daylight states reported by GetTimeZone.
inline constexpr int32_t kTimeZoneNoDaylight = 0;
inline constexpr int32_t kTimeZoneStandard = 3;
inline constexpr int32_t kTimeZoneDaylight = 4;

// The machine's time zone: the daylight state (4 in daylight time, 3 in standard time, 0
// when the zone has no daylight rules), the standard name (a new UTF-8 text from
// Memory::Alloc that the caller frees with Memory::Free; *name must be null on entry) and
// the bias in seconds (UTC = local standard time + bias). -2 (InvalidParameter) for a missing
// output or a name that already holds a text (nothing allocated); -5 (ExternalFailure) with
// the system status when the zone cannot be read.
Status GetTimeZone(int32_t* daylightState, char** name, int32_t* bias);

}  // namespace WinTime

// Start/Stop around an interval of the high-resolution counter.
class Stopwatch {
public:
    // start = counter now, stop = 0 (running).
    void Start();
    // stop = counter now.
    void Stop();

    // Elapsed time from start to stop (or to now while running), minus the counter
    // overhead; 0 when the interval is shorter than the overhead.
    uint64_t ElapsedMicroseconds() const;
    uint64_t ElapsedMilliseconds() const;

    uint64_t StartCount() const { return start_; }
    uint64_t StopCount() const { return stop_; }

    // The counter now.
    static uint64_t Now();
    // Counter ticks per second.
    static uint64_t Frequency();
    // The cost of one counter read in ticks, measured once before main.
    static uint64_t Overhead();
    // Measures the cost of reading the counter: two back-to-back reads.
    static uint64_t MeasureOverhead();

private:
    uint64_t start_ = 0;
    uint64_t stop_ = 0;
};

}  // namespace gardelin
