#include "outputs/PerformanceMonitor.h"

#include <unistd.h>

#include <cmath>
#include <string>

#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Perfmon";

constexpr const char* kCounterNames[PerfCounterKey::Count] = {
    "% Processor Time", "% User Time",        "% Privileged Time", "Working Set",
    "Working Set - Private", "Working Set Peak", "Private Bytes",   "Virtual Bytes",
    "Virtual Bytes Peak",    "Pool Paged Bytes", "Pool NonPaged Bytes", "Handle Count",
};

uint32_t SystemProcessorCount() {
    const uint32_t count = Platform::PerformanceCounters::ProcessorCount();
    return count == 0 ? 1 : count;
}

}  // namespace

const char* PerfCounterName(int32_t key) {
    return key >= 0 && key < PerfCounterKey::Count ? kCounterNames[key] : nullptr;
}

void TrackingInfo::Add(double processor, double privileged, double user) {
    cpu[PerfStatIndex::CpuProcessor].Add(processor);
    cpu[PerfStatIndex::CpuPrivileged].Add(privileged);
    cpu[PerfStatIndex::CpuUser].Add(user);
    if (processorCount == 0) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    // A sample the counters never give (negative, NaN) must not index outside the bands.
    uint64_t whole = 0;
    if (std::isfinite(processor) && processor > 0) {
        whole = processor >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(processor);
    }
    uint64_t band = whole / (static_cast<uint64_t>(processorCount) * 5);
    if (band > kHistogramBands - 1) band = kHistogramBands - 1;
    ++histogram[band];
}

PerfStats::PerfStats() { tracking.processorCount = SystemProcessorCount(); }

void PerfStats::CopyFrom(const PerfStats& source) {
    if (&source == this) return;
    for (size_t i = 0; i < 3; ++i) tracking.cpu[i].CopyFrom(source.tracking.cpu[i]);
    tracking.processorCount = source.tracking.processorCount;
    for (size_t i = 0; i < kHistogramBands; ++i) tracking.histogram[i] = source.tracking.histogram[i];
    for (size_t i = 0; i < 6; ++i) memory[i].CopyFrom(source.memory[i]);
    peakWorkingSet = source.peakWorkingSet;
    peakVirtualBytes = source.peakVirtualBytes;
    handles.CopyFrom(source.handles);
}

Perfmon::Perfmon() : stats_(std::make_unique<PerfStats>()) {}

Perfmon::~Perfmon() {
    (void)Stop();
    Close();
}

Status Perfmon::FindProcessInstance(uint32_t pid, std::string* instancePath) {
    if (instancePath == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!Platform::PerformanceCounters::ProcessExists(pid)) return GLOG_FAIL(Status::NotFound);
    *instancePath = "/proc/" + std::to_string(pid);
    return Status::Success;
}

Status Perfmon::Open() {
    MutexGuard guard(lock_);
    if (query_) return GLOG_FAIL(Status::UnexpectedFailure);
    auto query = std::make_unique<Query>();
    query->pid = pidOverride_ != 0 ? pidOverride_ : static_cast<uint32_t>(::getpid());
    std::string instance;
    if (const Status status = FindProcessInstance(query->pid, &instance); status != Status::Success) {
        return GLOG_FAIL(status);
    }
    std::map<int32_t, std::shared_ptr<PerfCounter>> counters;
    for (int32_t key = 0; key < PerfCounterKey::Count; ++key) {
        auto counter = std::make_shared<PerfCounter>();
        counter->path = instance + "\\" + kCounterNames[key];
        counters[key] = std::move(counter);
    }
    for (auto& [key, counter] : counters) {
        GLOG(Logging::Debug, "Adding performance counter: %s", counter->path.c_str());
        // The instance must still be there for its counters to be added.
        if (!Platform::PerformanceCounters::ProcessExists(query->pid)) {
            return GLOG_FAIL(Status::InvalidPerformanceCounter);
        }
        counter->added = true;
    }
    query_ = std::move(query);
    counters_ = std::move(counters);
    return Status::Success;
}

void Perfmon::Close() {
    MutexGuard guard(lock_);
    query_.reset();
    counters_.clear();
}

Status Perfmon::Start() {
    if (worker_.IsRunning()) return GLOG_FAIL(Status::InvalidState);
    if (worker_.GetState() == Thread::kStateJoined) (void)worker_.Reset();
    if (const Status status = Open(); status != Status::Success) return GLOG_FAIL(status);
    stop_.Reset();
    if (const Status status = worker_.Start(&Perfmon::Worker, this); status != Status::Success) {
        Close();
        return GLOG_FAIL(status);
    }
    GLOG(Logging::Info, "Performance monitor started successfully");
    return Status::Success;
}

Status Perfmon::Stop() {
    if (!worker_.IsRunning()) return Status::InvalidState;
    stop_.Set();
    (void)worker_.Join();
    (void)worker_.Reset();
    GLOG(Logging::Info, "Performance monitor stopped successfully");
    return Status::Success;
}

void Perfmon::Reset() {
    (void)Stop();
    Close();
    MutexGuard guard(lock_);
    stats_ = std::make_unique<PerfStats>();
}

Status Perfmon::GetStats(PerfStats* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!IsQueriable()) {
        GLOG(Logging::Info, "Performance monitor is not queriable yet");
        return Status::InvalidState;
    }
    MutexGuard guard(lock_);
    out->CopyFrom(*stats_);
    return Status::Success;
}

void Perfmon::SetSamplingPeriodForTesting(uint32_t milliseconds) {
    periodMs_.store(milliseconds == 0 ? kSamplingPeriodMs : milliseconds, std::memory_order_release);
}

void Perfmon::SetProcessIdForTesting(uint32_t pid) {
    MutexGuard guard(lock_);
    pidOverride_ = pid;
}

uint32_t Perfmon::Worker(void* argument) {
    static_cast<Perfmon*>(argument)->RunWorker();
    return 0;
}

void Perfmon::RunWorker() {
    Status result = Status::Success;
    {
        // The baseline the rate counters are measured from.
        MutexGuard guard(lock_);
        if (const Status status = CollectLocked(); status != Status::Success) {
            GLOG(Logging::Warning, "PdhCollectQueryData failed with error %d", static_cast<int>(status));
        }
    }
    while (!stop_.IsSet()) {
        if (stop_.Wait(periodMs_.load(std::memory_order_acquire)) == Signal::kSet) break;
        MutexGuard guard(lock_);
        if (stop_.IsSet()) break;
        if (const Status status = CollectLocked(); status != Status::Success) {
            GLOG(Logging::Warning, "PdhCollectQueryData failed with error %d", static_cast<int>(status));
            result = status;
        }
        SampleLocked();
        queriable_.store(true, std::memory_order_release);
    }
    queriable_.store(false, std::memory_order_release);
    GLOG(Logging::Info, "Performance monitor worker thread shut down, result = %d %s", static_cast<int>(result),
         Status::ToString(result));
}

Status Perfmon::CollectLocked() {
    if (!query_) return GLOG_FAIL(Status::InvalidState);
    Platform::PerformanceCounters::ProcessSample sample;
    const bool read = Platform::PerformanceCounters::ReadProcessSample(query_->pid, &sample);
    query_->previous = query_->current;
    query_->havePrevious = query_->haveCurrent;
    query_->current = sample;
    query_->haveCurrent = true;
    if (!read) return GLOG_FAIL(Status::ExternalFailure);
    return Status::Success;
}

Status Perfmon::ReadDoubleLocked(int32_t key, double* value) const {
    *value = 0;
    if (!query_ || counters_.count(key) == 0) return GLOG_FAIL(Status::NotFound);
    double total = 0;
    double user = 0;
    double kernel = 0;
    if (!query_->havePrevious ||
        !Platform::PerformanceCounters::CpuPercent(query_->previous, query_->current, &total, &user, &kernel)) {
        GLOG(Logging::Debug, "Invalid cStatus returned: %d", -1);
        return GLOG_FAIL(Status::ExternalFailure);
    }
    switch (key) {
        case PerfCounterKey::ProcessorTime: *value = total; break;
        case PerfCounterKey::UserTime: *value = user; break;
        case PerfCounterKey::PrivilegedTime: *value = kernel; break;
        default: return GLOG_FAIL(Status::InvalidType);
    }
    return Status::Success;
}

Status Perfmon::ReadIntegerLocked(int32_t key, uint64_t* value) const {
    *value = 0;
    if (!query_ || counters_.count(key) == 0) return GLOG_FAIL(Status::NotFound);
    const Platform::PerformanceCounters::ProcessSample& sample = query_->current;
    if (key == PerfCounterKey::PoolPagedBytes || key == PerfCounterKey::PoolNonPagedBytes) return Status::Success;
    if (key == PerfCounterKey::HandleCount) {
        if (!sample.handlesValid) return GLOG_FAIL(Status::ExternalFailure);
        *value = sample.handleCount;
        return Status::Success;
    }
    if (!sample.memoryValid) return GLOG_FAIL(Status::ExternalFailure);
    switch (key) {
        case PerfCounterKey::WorkingSet: *value = sample.workingSet; break;
        case PerfCounterKey::WorkingSetPrivate: *value = sample.privateWorkingSet; break;
        case PerfCounterKey::WorkingSetPeak: *value = sample.workingSetPeak; break;
        case PerfCounterKey::PrivateBytes: *value = sample.privateBytes; break;
        case PerfCounterKey::VirtualBytes: *value = sample.virtualBytes; break;
        case PerfCounterKey::VirtualBytesPeak: *value = sample.virtualBytesPeak; break;
        default: return GLOG_FAIL(Status::InvalidType);
    }
    return Status::Success;
}

void Perfmon::SampleLocked() {
    // A counter that cannot be read yields 0, which is still added.
    double user = 0;
    double privileged = 0;
    double processor = 0;
    (void)ReadDoubleLocked(PerfCounterKey::UserTime, &user);
    (void)ReadDoubleLocked(PerfCounterKey::PrivilegedTime, &privileged);
    (void)ReadDoubleLocked(PerfCounterKey::ProcessorTime, &processor);
    stats_->tracking.Add(processor, privileged, user);

    uint64_t value = 0;
    (void)ReadIntegerLocked(PerfCounterKey::WorkingSet, &value);
    stats_->memory[PerfStatIndex::MemoryWorkingSet].Add(static_cast<double>(value));
    (void)ReadIntegerLocked(PerfCounterKey::WorkingSetPrivate, &value);
    stats_->memory[PerfStatIndex::MemoryWorkingSetPrivate].Add(static_cast<double>(value));
    (void)ReadIntegerLocked(PerfCounterKey::WorkingSetPeak, &value);
    stats_->peakWorkingSet = value;
    (void)ReadIntegerLocked(PerfCounterKey::PrivateBytes, &value);
    stats_->memory[PerfStatIndex::MemoryPrivateBytes].Add(static_cast<double>(value));
    (void)ReadIntegerLocked(PerfCounterKey::VirtualBytes, &value);
    stats_->memory[PerfStatIndex::MemoryVirtualBytes].Add(static_cast<double>(value));
    (void)ReadIntegerLocked(PerfCounterKey::VirtualBytesPeak, &value);
    stats_->peakVirtualBytes = value;
    (void)ReadIntegerLocked(PerfCounterKey::PoolPagedBytes, &value);
    stats_->memory[PerfStatIndex::MemoryPoolPaged].Add(static_cast<double>(value));
    (void)ReadIntegerLocked(PerfCounterKey::PoolNonPagedBytes, &value);
    stats_->memory[PerfStatIndex::MemoryPoolNonPaged].Add(static_cast<double>(value));
    (void)ReadIntegerLocked(PerfCounterKey::HandleCount, &value);
    stats_->handles.Add(static_cast<double>(value));
}

}  // namespace gardelin
