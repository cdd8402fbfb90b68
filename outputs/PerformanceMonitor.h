// Perfmon: the performance monitor of the agent's own process. Its worker
// "PerformanceMonitorWorkerThread" samples twelve counters of the process every 5 seconds
// (platform/PerformanceCounters.h: CPU rates, memory, descriptors) and keeps running
// statistics of them plus a histogram of whole-machine CPU use; the metrics document reads
// a copy through GetStats.
//
// Life cycle: closed -> Open (the query: the process instance found, the counters added)
// -> Start (worker running; queriable after its first sample) -> Stop (not queriable) ->
// Reset (closed, statistics fresh). Start opens the query itself. The statistics accumulate
// from the last Reset; nothing ages out, and memory does not grow with uptime.
//
// Threads: Start, Stop, Reset and Close on the owner's thread; GetStats on any thread. The
// lock guards the query, the counters and the statistics; each RunningStats also has its
// own lock. The queriable flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/RunningStats.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "platform/PerformanceCounters.h"

namespace gardelin {

// The counter keys, in the order they are added to the query.
namespace PerfCounterKey {
inline constexpr int32_t ProcessorTime = 0;
inline constexpr int32_t UserTime = 1;
inline constexpr int32_t PrivilegedTime = 2;
inline constexpr int32_t WorkingSet = 3;
inline constexpr int32_t WorkingSetPrivate = 4;
inline constexpr int32_t WorkingSetPeak = 5;
inline constexpr int32_t PrivateBytes = 6;
inline constexpr int32_t VirtualBytes = 7;
inline constexpr int32_t VirtualBytesPeak = 8;
inline constexpr int32_t PoolPagedBytes = 9;
inline constexpr int32_t PoolNonPagedBytes = 10;
inline constexpr int32_t HandleCount = 11;
inline constexpr int32_t Count = 12;
}  // namespace PerfCounterKey

// The counter name of a key ("% Processor Time", ...); null outside 0..11.
const char* PerfCounterName(int32_t key);

// The indexes of the CPU and memory statistics.
namespace PerfStatIndex {
inline constexpr size_t CpuProcessor = 0;
inline constexpr size_t CpuPrivileged = 1;
inline constexpr size_t CpuUser = 2;
inline constexpr size_t MemoryWorkingSet = 0;
inline constexpr size_t MemoryWorkingSetPrivate = 1;
inline constexpr size_t MemoryPrivateBytes = 2;
inline constexpr size_t MemoryVirtualBytes = 3;
inline constexpr size_t MemoryPoolPaged = 4;
inline constexpr size_t MemoryPoolNonPaged = 5;
}  // namespace PerfStatIndex

inline constexpr size_t kHistogramBands = 20;

// The CPU part of the statistics.
struct TrackingInfo {
    RunningStats cpu[3];
    // Processors of the system; 1 when the system reports none.
    uint32_t processorCount = 1;
    // Samples per 5-percent band of whole-machine CPU use: band 19 is 95 % and above.
    uint32_t histogram[kHistogramBands] = {};

    // Adds one sample to CPU statistics 0, 1 and 2 and counts the processor sample in its
    // band: the whole-number sample divided by processor count x 5, capped at 19. A
    // negative or NaN sample counts in band 0.
    void Add(double processor, double privileged, double user);
};

struct PerfStats {
    TrackingInfo tracking;
    RunningStats memory[6];
    uint64_t peakWorkingSet = 0;
    uint64_t peakVirtualBytes = 0;
    RunningStats handles;

    PerfStats();
    // Copies every figure; each RunningStats is read under its own lock.
    void CopyFrom(const PerfStats& source);
};

class Perfmon {
public:
    static constexpr uint32_t kSamplingPeriodMs = 5000;

    Perfmon();
    ~Perfmon();
    Perfmon(const Perfmon&) = delete;
    Perfmon& operator=(const Perfmon&) = delete;

    // -4 (InvalidState) while the worker runs; otherwise Open, then the worker. Logs
    // "Performance monitor started successfully".
    Status Start();
    // -4 (InvalidState) when the worker does not run; otherwise stops and joins it.
    Status Stop();
    // Stop, Close, and fresh statistics (processor count read again).
    void Reset();
    // Closes the query and forgets the counters.
    void Close();
    // -37 (UnexpectedFailure) when the query is open; -7 (NotFound) when the process instance
    // cannot be found; -179 (InvalidPerformanceCounter) when a counter cannot be added (the
    // query is then closed again).
    Status Open();
    // 0 with a copy of the statistics once the worker has sampled; -4 (InvalidState) before
    // ("Performance monitor is not queriable yet").
    Status GetStats(PerfStats* out) const;
    bool IsQueriable() const { return queriable_.load(std::memory_order_acquire); }

    // The instance path of a process: "/proc/<pid>"; -7 (NotFound) when it does not exist.
    static Status FindProcessInstance(uint32_t pid, std::string* instancePath);

    // Tests: the time between samples (0 restores 5 seconds) and the process sampled (0:
    // this process). Both apply to the next Start / Open.
    void SetSamplingPeriodForTesting(uint32_t milliseconds);
    void SetProcessIdForTesting(uint32_t pid);

private:
    struct PerfCounter {
        bool added = false;
        std::string path;
    };
    // The open query: the process, the two most recent collections.
    struct Query {
        uint32_t pid = 0;
        bool havePrevious = false;
        Platform::PerformanceCounters::ProcessSample previous;
        bool haveCurrent = false;
        Platform::PerformanceCounters::ProcessSample current;
    };

    static uint32_t Worker(void* argument);
    void RunWorker();
    // With the lock held.
    Status CollectLocked();
    void SampleLocked();
    Status ReadDoubleLocked(int32_t key, double* value) const;
    Status ReadIntegerLocked(int32_t key, uint64_t* value) const;

    Thread worker_{"PerformanceMonitorWorkerThread"};
    mutable CriticalSectionMutex lock_;
    std::unique_ptr<PerfStats> stats_;
    Signal stop_;
    std::atomic<bool> queriable_{false};
    std::atomic<uint32_t> periodMs_{kSamplingPeriodMs};
    uint32_t pidOverride_ = 0;
    std::unique_ptr<Query> query_;
    std::map<int32_t, std::shared_ptr<PerfCounter>> counters_;
};

}  // namespace gardelin
