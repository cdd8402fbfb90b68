// The process counters behind the agent's performance monitor, read from /proc in place of
// the Performance Data Helper's "Process" object.
//
// One ProcessSample is one collection: the process's CPU times (/proc/<pid>/stat, clock
// ticks), the monotonic time they were read at, its memory figures (/proc/<pid>/status) and
// its open descriptors (/proc/<pid>/fd). Rates ("% Processor Time" and its user and
// privileged parts) come from two samples: CPU seconds used between them over the wall
// seconds between them, times 100, so a process busy on two processors reads 200 as the
// Windows counter does. The memory counters map as follows:
//   "Working Set"            VmRSS
//   "Working Set - Private"  RssAnon
//   "Working Set Peak"       VmHWM
//   "Private Bytes"          RssAnon + VmSwap
//   "Virtual Bytes"          VmSize
//   "Virtual Bytes Peak"     VmPeak
//   "Handle Count"           entries of /proc/<pid>/fd
// The paged and non-paged pool counters have no per-process Linux form and read 0.
//
// Readers read /proc afresh on every call (bounded reads); the parsers take text so that
// tests feed their own. Thread-safe and reentrant.
#pragma once

#include <cstdint>
#include <string_view>

namespace gardelin::Platform::PerformanceCounters {

struct ProcessSample {
    bool cpuValid = false;
    uint64_t userTicks = 0;    // utime
    uint64_t kernelTicks = 0;  // stime
    int64_t monotonicNs = 0;   // when the CPU times were read

    bool memoryValid = false;
    uint64_t workingSet = 0;         // bytes
    uint64_t privateWorkingSet = 0;  // bytes
    uint64_t workingSetPeak = 0;     // bytes
    uint64_t privateBytes = 0;       // bytes
    uint64_t virtualBytes = 0;       // bytes
    uint64_t virtualBytesPeak = 0;   // bytes

    bool handlesValid = false;
    uint32_t handleCount = 0;
};

// The user and kernel ticks (fields 14 and 15) of a /proc/<pid>/stat line; the command name
// may hold blanks and parentheses, so fields are counted after its last ')'. False for a
// line that does not parse.
[[nodiscard]] bool ParseStatTimes(std::string_view line, uint64_t* userTicks, uint64_t* kernelTicks);

// The memory figures of a /proc/<pid>/status text ("VmRSS:   1234 kB" lines). False when
// VmRSS or VmSize is missing (a kernel thread, or not a status text); a missing RssAnon,
// VmSwap, VmHWM or VmPeak reads 0.
[[nodiscard]] bool ParseStatusMemory(std::string_view text, ProcessSample* out);

// True when /proc/<pid> exists.
bool ProcessExists(uint32_t pid);

// One collection. Each part that can be read is marked valid; false when none could (the
// process has gone).
[[nodiscard]] bool ReadProcessSample(uint32_t pid, ProcessSample* out);

// The percentages of one processor's time that the process used between two samples:
// total, user and kernel ("% Processor Time", "% User Time", "% Privileged Time"). False
// when either sample lacks CPU times or no time passed between them.
[[nodiscard]] bool CpuPercent(const ProcessSample& previous, const ProcessSample& current, double* total, double* user,
                double* kernel);

// The processors the system has online; 0 when it cannot tell.
uint32_t ProcessorCount();

}  // namespace gardelin::Platform::PerformanceCounters
