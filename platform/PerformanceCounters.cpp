#include "platform/PerformanceCounters.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <string>

#include "platform/SmallFile.h"

namespace gardelin::Platform::PerformanceCounters {
namespace {

// A stat line is a few hundred bytes and a status text a few kilobytes.
constexpr size_t kMaxProcFile = 64 * 1024;

std::string PidPath(uint32_t pid, const char* leaf) {
    std::string path = "/proc/" + std::to_string(pid);
    if (leaf != nullptr) {
        path += '/';
        path += leaf;
    }
    return path;
}

bool ParseU64(std::string_view text, uint64_t* value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

// The value of a "Name:   1234 kB" line in bytes; false when it is absent or malformed.
bool StatusKilobytes(std::string_view text, std::string_view name, uint64_t* bytes) {
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const size_t blank = line.find(' ');
        const std::string_view number = line.substr(0, blank);
        const std::string_view unit = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        uint64_t kilobytes = 0;
        if (!ParseU64(number, &kilobytes) || unit != "kB") return false;
        if (kilobytes > UINT64_MAX / 1024) return false;
        *bytes = kilobytes * 1024;
        return true;
    }
    return false;
}

int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint64_t TicksPerSecond() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
}

}  // namespace

bool ParseStatTimes(std::string_view line, uint64_t* userTicks, uint64_t* kernelTicks) {
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = line.substr(close + 1);
    // Fields after the name: 3 state, 4 ppid, ... 14 utime, 15 stime.
    uint64_t values[2] = {};
    int field = 2;
    while (!rest.empty() && field < 15) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) break;
        const size_t blank = rest.find(' ');
        const std::string_view token = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
        ++field;
        if (field == 14 || field == 15) {
            std::string_view number = token;
            while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.remove_suffix(1);
            if (!ParseU64(number, &values[field - 14])) return false;
        }
    }
    if (field < 15) return false;
    *userTicks = values[0];
    *kernelTicks = values[1];
    return true;
}

bool ParseStatusMemory(std::string_view text, ProcessSample* out) {
    uint64_t rss = 0;
    uint64_t size = 0;
    if (!StatusKilobytes(text, "VmRSS", &rss) || !StatusKilobytes(text, "VmSize", &size)) return false;
    uint64_t anon = 0;
    uint64_t swap = 0;
    uint64_t hwm = 0;
    uint64_t peak = 0;
    (void)StatusKilobytes(text, "RssAnon", &anon);
    (void)StatusKilobytes(text, "VmSwap", &swap);
    (void)StatusKilobytes(text, "VmHWM", &hwm);
    (void)StatusKilobytes(text, "VmPeak", &peak);
    out->workingSet = rss;
    out->privateWorkingSet = anon;
    out->workingSetPeak = hwm;
    out->privateBytes = anon + swap;
    out->virtualBytes = size;
    out->virtualBytesPeak = peak;
    out->memoryValid = true;
    return true;
}

bool ProcessExists(uint32_t pid) {
    return pid != 0 && ::access(PidPath(pid, nullptr).c_str(), F_OK) == 0;
}

bool ReadProcessSample(uint32_t pid, ProcessSample* out) {
    ProcessSample sample;
    std::string text;
    sample.monotonicNs = MonotonicNs();
    if (ReadSmallFile(PidPath(pid, "stat"), kMaxProcFile, &text)) {
        sample.cpuValid = ParseStatTimes(text, &sample.userTicks, &sample.kernelTicks);
    }
    if (ReadSmallFile(PidPath(pid, "status"), kMaxProcFile, &text)) (void)ParseStatusMemory(text, &sample);
    if (DIR* directory = ::opendir(PidPath(pid, "fd").c_str()); directory != nullptr) {
        uint32_t count = 0;
        const int own = ::dirfd(directory);
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] == '.') continue;
            // The listing's own descriptor is no handle of the process's.
            if (own >= 0 && std::to_string(own) == entry->d_name) continue;
            ++count;
        }
        ::closedir(directory);
        sample.handleCount = count;
        sample.handlesValid = true;
    }
    *out = sample;
    return sample.cpuValid || sample.memoryValid || sample.handlesValid;
}

bool CpuPercent(const ProcessSample& previous, const ProcessSample& current, double* total, double* user,
                double* kernel) {
    if (!previous.cpuValid || !current.cpuValid || current.monotonicNs <= previous.monotonicNs) return false;
    // A counter that went backwards (another process under a reused id) has no rate.
    if (current.userTicks < previous.userTicks || current.kernelTicks < previous.kernelTicks) return false;
    const double seconds = static_cast<double>(current.monotonicNs - previous.monotonicNs) / 1e9;
    const double perTick = 1.0 / static_cast<double>(TicksPerSecond());
    const double userSeconds = static_cast<double>(current.userTicks - previous.userTicks) * perTick;
    const double kernelSeconds = static_cast<double>(current.kernelTicks - previous.kernelTicks) * perTick;
    *user = userSeconds / seconds * 100.0;
    *kernel = kernelSeconds / seconds * 100.0;
    *total = (userSeconds + kernelSeconds) / seconds * 100.0;
    return true;
}

uint32_t ProcessorCount() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

}  // namespace gardelin::Platform::PerformanceCounters
