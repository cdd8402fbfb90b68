#include "foundation/Logging.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/LastError.h"
#include "platform/ThreadId.h"

namespace gardelin::Logging {

std::atomic<bool> Detail::levelActive[kLevelCount];

namespace {

constexpr char kLogSource[] = "Logging";

constexpr const char* kLevelNames[kLevelCount] = {"emergency", "alert",  "critical",
                                                  "error",     "warning", "notice",
                                                  "info",      "debug",  "trace"};

// A level's sinks, in registration order. A fixed array keeps dispatch allocation-free;
// the same sink occurs at most once per level.
constexpr int kMaxSinksPerLevel = 32;

struct SinkList {
    LogSink sinks[kMaxSinksPerLevel] = {};
    int count = 0;
};

// Per level: whether any sink is registered, readable without the lock, so that a report
// at a level nobody listens to (trace lines on hot paths) costs one atomic load.
std::atomic<bool>* const g_levelActive = Detail::levelActive;

struct Core {
    std::atomic<bool> initialized{false};
    OnceRecord once;
    CriticalSection lock;
    // Read and written only under the lock: set while sinks run (or lists change).
    bool dispatching = false;
    SinkList levels[kLevelCount];
};

Core& TheCore() {
    // Never destroyed: reports may come from static destructors and detached threads.
    static Core* core = new Core();
    return *core;
}

void InitializeOnce() {
    Core& core = TheCore();
    for (auto& list : core.levels) list.count = 0;
    core.dispatching = false;
    core.initialized.store(true, std::memory_order_release);
}

bool ValidLevel(LogLevel level) { return static_cast<uint32_t>(level) <= static_cast<uint32_t>(Trace); }

// Holds the dispatching flag for one report, and clears it however the report ends.
class DispatchGuard {
public:
    explicit DispatchGuard(Core& core) : core_(core) { core_.dispatching = true; }
    ~DispatchGuard() { core_.dispatching = false; }
    DispatchGuard(const DispatchGuard&) = delete;
    DispatchGuard& operator=(const DispatchGuard&) = delete;

private:
    Core& core_;
};

// Hands one report to one sink on its own copy of the arguments. A sink that throws (a file
// sink out of memory) loses this report; the other sinks still get it, and neither the lock
// nor the dispatching flag stays behind. Nothing can be logged about it from here: this is
// the logging path itself.
void CallSink(LogSink sink, LogLevel level, const char* source, unsigned line, const char* format,
              va_list args) noexcept {
    va_list copy;
    va_copy(copy, args);
    try {
        sink(level, source, line, format, copy);
    } catch (...) {
        // The sink's report is lost; the walk goes on with the next sink.
    }
    va_end(copy);
}

}  // namespace

const char* LevelName(LogLevel level) noexcept { return ValidLevel(level) ? kLevelNames[level] : nullptr; }

Status LevelFromName(const char* name, LogLevel* level) noexcept {
    if (!name || !level) return Status::InvalidParameter;
    for (int i = 0; i < kLevelCount; ++i) {
        if (std::strcmp(name, kLevelNames[i]) == 0) {
            *level = i;
            return Status::Success;
        }
    }
    return Status::NotFound;
}

void CallOnce(OnceRecord* record, void (*function)()) noexcept {
    if (!record || !function) return;
    if (record->done.load(std::memory_order_acquire)) return;
    while (record->spin.exchange(1, std::memory_order_acquire) != 0) Platform::YieldThread();
    if (!record->done.load(std::memory_order_relaxed)) {
        function();
        record->done.store(1, std::memory_order_release);
    }
    record->spin.exchange(0, std::memory_order_release);
}

Status InitCriticalSection(CriticalSection* section) noexcept {
    return section ? Status::Success : Status::InvalidParameter;
}

Status EnterCriticalSection(CriticalSection* section) noexcept {
    if (!section) return Status::InvalidParameter;
    section->mutex.lock();
    return Status::Success;
}

Status LeaveCriticalSection(CriticalSection* section) noexcept {
    if (!section) return Status::InvalidParameter;
    section->mutex.unlock();
    return Status::Success;
}

uint32_t CurrentThreadId() noexcept { return Platform::CurrentThreadId(); }

bool EnsureInitialized() noexcept {
    Core& core = TheCore();
    if (!core.initialized.load(std::memory_order_acquire)) CallOnce(&core.once, InitializeOnce);
    return core.initialized.load(std::memory_order_acquire);
}

void Report(LogLevel level, const char* source, unsigned line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportV(level, source, line, format, args);
    va_end(args);
}

void ReportV(LogLevel level, const char* source, unsigned line, const char* format, va_list args) {
    if (!ValidLevel(level) || !format) return;
    if (!g_levelActive[level].load(std::memory_order_acquire)) return;
    if (!EnsureInitialized()) return;
    Core& core = TheCore();
    std::lock_guard<std::recursive_mutex> guard(core.lock.mutex);
    if (core.dispatching) return;  // a report from inside a sink: dropped
    DispatchGuard dispatching(core);
    const SinkList& list = core.levels[level];
    for (int i = 0; i < list.count; ++i) CallSink(list.sinks[i], level, source, line, format, args);
}

Status AddSink(LogLevel level, LogSink sink) noexcept {
    if (!sink || !ValidLevel(level)) return Status::InvalidParameter;
    if (!EnsureInitialized()) return Status::InvalidState;
    Core& core = TheCore();
    std::lock_guard<std::recursive_mutex> guard(core.lock.mutex);
    if (core.dispatching) return Status::InvalidState;
    SinkList& list = core.levels[level];
    for (int i = 0; i < list.count; ++i) {
        if (list.sinks[i] == sink) return Status::Success;
    }
    if (list.count == kMaxSinksPerLevel) return Status::OutOfMemory;
    list.sinks[list.count++] = sink;
    g_levelActive[level].store(true, std::memory_order_release);
    return Status::Success;
}

Status RemoveSink(LogLevel level, LogSink sink) noexcept {
    if (!sink || !ValidLevel(level)) return Status::InvalidParameter;
    if (!EnsureInitialized()) return Status::InvalidState;
    Core& core = TheCore();
    std::lock_guard<std::recursive_mutex> guard(core.lock.mutex);
    if (core.dispatching) return Status::InvalidState;
    SinkList& list = core.levels[level];
    for (int i = 0; i < list.count; ++i) {
        if (list.sinks[i] == sink) {
            for (int j = i + 1; j < list.count; ++j) list.sinks[j - 1] = list.sinks[j];
            list.sinks[--list.count] = nullptr;
            g_levelActive[level].store(list.count > 0, std::memory_order_release);
            break;
        }
    }
    return Status::Success;
}

void RemoveAllSinks() noexcept {
    Core& core = TheCore();
    if (!core.initialized.load(std::memory_order_acquire)) return;
    std::lock_guard<std::recursive_mutex> guard(core.lock.mutex);
    if (core.dispatching) return;
    for (int level = 0; level < kLevelCount; ++level) {
        for (auto& sink : core.levels[level].sinks) sink = nullptr;
        core.levels[level].count = 0;
        g_levelActive[level].store(false, std::memory_order_release);
    }
}

void FormatTimestamp(char* buffer, size_t capacity, size_t* outLength) noexcept {
    size_t length = 0;
    if (!buffer) {
        GLOG_STATUS(Status::InvalidParameter);
    } else {
        std::memset(buffer, 0, capacity);
        time_t seconds = static_cast<time_t>(Platform::WallNowNs() / 1000000000LL);
        struct tm utc {};
        if (!gmtime_r(&seconds, &utc)) {
            GLOG_STATUS(Status::ExternalFailure);
        } else if (capacity > 0) {
            length = std::strftime(buffer, capacity, "%Y-%m-%d %H:%M:%S: ", &utc);
            if (length >= capacity) length = capacity - 1;
            buffer[length] = '\0';
        }
    }
    if (outLength) *outLength = length;
}

namespace {

void ConsoleLine(FILE* stream, LogLevel level, const char* format, va_list args, bool flush) {
    if (!ValidLevel(level) || !format) return;
    char timestamp[30];
    FormatTimestamp(timestamp, sizeof(timestamp), nullptr);
    std::fprintf(stream, "%s", timestamp);
    std::fprintf(stream, "%s: ", kLevelNames[level]);
    std::vfprintf(stream, format, args);
    std::fputs("\n", stream);
    if (flush) std::fflush(stream);
}

}  // namespace

void StdoutSink(LogLevel level, const char*, unsigned, const char* format, va_list args) {
    ConsoleLine(stdout, level, format, args, true);
}

void StderrSink(LogLevel level, const char*, unsigned, const char* format, va_list args) {
    ConsoleLine(stderr, level, format, args, false);
}

void DebuggerSink(LogLevel level, const char*, unsigned, const char* format, va_list args) {
    if (!ValidLevel(level) || !format) return;
    char buffer[1024] = {};
    int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (written >= 0 && written < static_cast<int>(sizeof(buffer))) {
        // The line end takes the last character's place when the message fills the buffer.
        int end = written == static_cast<int>(sizeof(buffer)) - 1 ? written - 1 : written;
        buffer[end] = '\n';
        buffer[end + 1] = '\0';
    }
    Platform::OutputDebugString(buffer);
}

Status Failed(const char* source, unsigned line, Status status) noexcept {
    if (!Enabled(Trace)) return status;
    Report(Trace, source, line, "%s:%u Function returned error status (%s)", source, line, Status::ToString(status));
    return status;
}

Status FailedSystem(const char* source, unsigned line, Status status) noexcept {
    if (!Enabled(Trace)) return status;
    int found = 0;
    const int32_t code = SystemStatus::Get(&found);
    Report(Trace, source, line, "%s:%u Function returned error status (%s) because of system status (%d/%s)", source,
           line, Status::ToString(status), static_cast<int>(code), SystemStatus::ToString(code));
    return status;
}

Status FailedErrno(const char* source, unsigned line, Status status, int err) noexcept {
    SystemStatus::Set(Platform::Win32FromErrno(err));
    return FailedSystem(source, line, status);
}

}  // namespace gardelin::Logging
