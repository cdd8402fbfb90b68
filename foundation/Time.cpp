#include "foundation/Time.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/SystemStatus.h"
#include "platform/Clock.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Time";

constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;
constexpr uint64_t kNanosecondsPerFileTimeUnit = 100ULL;

// Floor division, so that instants before 1970 map to the second (or 100-ns unit) that
// contains them rather than the next one towards zero.
int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t q = value / divisor;
    if ((value % divisor) != 0 && value < 0) --q;
    return q;
}

// The high-resolution counter is the monotonic clock in nanoseconds. Frequency first, then
// the overhead, both before main: the overhead measurement needs the frequency's counter.
const uint64_t g_counterFrequency = kNanosecondsPerSecond;
const uint64_t g_counterOverhead = Stopwatch::MeasureOverhead();

// tzset and the tzname/timezone/daylight globals it fills are process-wide; serialise our
// readers so two calls never see a half-updated zone.
std::mutex g_timeZoneLock;

}  // namespace

// ---- Time ----------------------------------------------------------------------------------

Status Time::AddNanoseconds(uint64_t n) {
    const uint64_t sum = value_ + n;  // modulo 2^64
    if (sum < value_) return GLOG_FAIL(Status::Overflow);
    value_ = sum;
    return Status::Success;
}

Status Time::AddSeconds(uint64_t n) {
    if (n > std::numeric_limits<uint64_t>::max() / kNanosecondsPerSecond) return GLOG_FAIL(Status::Overflow);
    const Status status = AddNanoseconds(n * kNanosecondsPerSecond);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

int Time::Compare(const Time& other) const {
    if (value_ < other.value_) return -1;
    if (value_ > other.value_) return 1;
    return 0;
}

Status Time::SetNow() {
    const int64_t seconds = FloorDiv(Platform::WallNowNs(), static_cast<int64_t>(kNanosecondsPerSecond));
    if (seconds < 0) {
        SystemStatus::Set(Platform::GetLastError());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    const uint64_t unsignedSeconds = static_cast<uint64_t>(seconds);
    if (unsignedSeconds > std::numeric_limits<uint64_t>::max() / kNanosecondsPerSecond) {
        return GLOG_FAIL(Status::Overflow);
    }
    value_ = unsignedSeconds * kNanosecondsPerSecond;
    return Status::Success;
}

// ---- WinTime -------------------------------------------------------------------------------

namespace WinTime {

namespace {

void Convert(uint64_t fileTime, TimeSpec* out) {
    const uint64_t d = fileTime - kUnixEpochFileTime;  // wraps for times before 1970
    out->seconds = static_cast<int64_t>(d / kFileTimeUnitsPerSecond);
    out->nanoseconds = static_cast<int32_t>((d % kFileTimeUnitsPerSecond) * kNanosecondsPerFileTimeUnit);
}

}  // namespace

Status FileTimeToTimeSpec(uint64_t fileTime, TimeSpec* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (fileTime == 0) return Status::InvalidParameter;
    Convert(fileTime, out);
    return Status::Success;
}

Status FileTimeToTimeSpecRaw(uint64_t fileTime, TimeSpec* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Convert(fileTime, out);
    return Status::Success;
}

Status FileTimeToUnixSeconds(uint32_t* out, uint64_t fileTime) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    TimeSpec converted;
    const Status status = FileTimeToTimeSpecRaw(fileTime, &converted);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = static_cast<uint32_t>(static_cast<uint64_t>(converted.seconds));
    return Status::Success;
}

uint64_t GetSystemTimeAsFileTime() {
    // The wall clock's range (about 1677..2262) stays inside FILETIME's unsigned range.
    const int64_t units = FloorDiv(Platform::WallNowNs(), static_cast<int64_t>(kNanosecondsPerFileTimeUnit));
    return static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochFileTime) + units);
}

uint64_t FromUnixTime(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t kEpochDifference = static_cast<int64_t>(kUnixEpochFileTime / kFileTimeUnitsPerSecond);
    if (seconds < -kEpochDifference) return 0;
    const auto since1601 = static_cast<uint64_t>(seconds + kEpochDifference);
    // Far-future times saturate instead of wrapping.
    if (since1601 > UINT64_MAX / kFileTimeUnitsPerSecond - 1) return UINT64_MAX;
    return since1601 * kFileTimeUnitsPerSecond + static_cast<uint64_t>(nanoseconds < 0 ? 0 : nanoseconds / 100);
}

Status Now(TimeSpec* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Status status = FileTimeToTimeSpec(GetSystemTimeAsFileTime(), out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetTimeZone(int32_t* daylightState, char** name, int32_t* bias) {
    if (daylightState == nullptr || name == nullptr || *name != nullptr || bias == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }

    int32_t state = kTimeZoneNoDaylight;
    long standardOffset = 0;
    std::string standardName;
    {
        std::lock_guard<std::mutex> guard(g_timeZoneLock);
        // Re-read TZ on every call, as the system does for each time-zone query.
        ::tzset();
        const time_t now =
            static_cast<time_t>(FloorDiv(Platform::WallNowNs(), static_cast<int64_t>(kNanosecondsPerSecond)));
        struct tm local {};
        if (::localtime_r(&now, &local) == nullptr || ::tzname[0] == nullptr) {
            SystemStatus::Set(static_cast<int32_t>(Platform::kErrorInvalidData));
            return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
        }
        if (::daylight != 0) {
            state = local.tm_isdst > 0 ? kTimeZoneDaylight : kTimeZoneStandard;
        }
        // `timezone` is seconds west of UTC in standard time: the Windows bias in seconds.
        standardOffset = ::timezone;
        standardName = ::tzname[0];
    }

    char* text = static_cast<char*>(Memory::Alloc(standardName.size() + 1));
    if (text == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    std::memcpy(text, standardName.data(), standardName.size());
    *daylightState = state;
    *bias = static_cast<int32_t>(standardOffset);
    *name = text;
    return Status::Success;
}

}  // namespace WinTime

// ---- Stopwatch -----------------------------------------------------------------------------

uint64_t Stopwatch::Now() {
    return static_cast<uint64_t>(Platform::MonotonicNowNs());
}

uint64_t Stopwatch::Frequency() {
    return g_counterFrequency;
}

uint64_t Stopwatch::Overhead() {
    return g_counterOverhead;
}

uint64_t Stopwatch::MeasureOverhead() {
    Stopwatch watch;
    watch.Start();
    return Now() - watch.start_;
}

void Stopwatch::Start() {
    start_ = Now();
    stop_ = 0;
}

void Stopwatch::Stop() {
    stop_ = Now();
}

uint64_t Stopwatch::ElapsedMicroseconds() const {
    const uint64_t end = stop_ != 0 ? stop_ : Now();
    const uint64_t ticks = end - start_;
    if (ticks < g_counterOverhead) return 0;
    const double micros =
        static_cast<double>(ticks - g_counterOverhead) * 1000000.0 / static_cast<double>(g_counterFrequency);
    return static_cast<uint64_t>(micros);
}

uint64_t Stopwatch::ElapsedMilliseconds() const {
    return static_cast<uint64_t>(static_cast<double>(ElapsedMicroseconds()) / 1000.0);
}

}  // namespace gardelin
