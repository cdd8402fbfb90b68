#include "host/LoggingFileHandler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "datamodel/KordexFields.h"
#include "foundation/ConditionVariable.h"
#include "foundation/InstallLayout.h"
#include "foundation/Strings.h"
#include "foundation/Thread.h"
#include "host/LoggingWriter.h"

namespace gardelin::LoggingFileHandler {

namespace {

constexpr char kLogSource[] = "LoggingFileHandler";

// The file handler's part of the process-wide logging state.
struct State {
    // The kernel id of "FileLogThread" while it runs, else 0: its reports are not queued.
    std::atomic<uint32_t> writerThreadId{0};
    // Set by Stop: the writer leaves its loop, and its pause between batches ends early.
    Signal stopping;
    // Set by the writer thread once it has tried to open the writer: Start waits for it, so
    // that the first policy apply knows whether the file handler can write.
    Signal opened;
    // The writer's latest outcome: its open, then every write (which opens the next file
    // after a rotation). Success while nothing has failed, or while the thread is stopped.
    std::atomic<int32_t> fileStatus{0};
    // Records pushed by the sink, and records the writer has written or failed to write (a
    // record dropped with the queue counts as handled): Flush waits for the second to reach
    // the first.
    std::atomic<uint64_t> pushed{0};
    std::atomic<uint64_t> handled{0};
    std::mutex handledLock;
    std::condition_variable handledChanged;
    // Touched by "FileLogThread" alone: whether its latest write failed, and how many records
    // have been lost since it began failing.
    bool failing = false;
    uint64_t lost = 0;
    Thread thread{kThreadName};
    FifoBlockingQueue<LogRecord> queue{kQueueCapacity};
    // Touched by "FileLogThread" alone while it runs.
    LoggingWriter writer;
    // Read by the writer thread when it starts; set by tests while it does not run.
    uint64_t sizeLimit = kFileSizeLimit;
    uint32_t filesToKeep = kFilesToKeep;
    Unicode directory;
};

State& TheState() {
    // Never destroyed: the sink may be called from static destructors and late threads.
    static State* state = new State();
    return *state;
}

// The formatted message, its bytes not strict UTF-8 written as "\xNN".
Status FormatMessage(const char* format, va_list args, std::string* out) {
    char stackBuffer[512];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, copy);
    va_end(copy);
    if (length < 0) return Status::InvalidFormat;
    std::string formatted;
    if (static_cast<size_t>(length) < sizeof(stackBuffer)) {
        formatted.assign(stackBuffer, static_cast<size_t>(length));
    } else {
        formatted.resize(static_cast<size_t>(length) + 1);
        va_copy(copy, args);
        std::vsnprintf(formatted.data(), formatted.size(), format, copy);
        va_end(copy);
        formatted.resize(static_cast<size_t>(length));
    }
    bool escaped = false;
    return Strings::EscapeInvalidUtf8(formatted.data(), formatted.size(), out, &escaped);
}

// Says when the file log stops writing and when it writes again. These reports come from
// the writer thread: the file handler ignores them, every other sink gets them.
void NoteWriteOutcome(State& state, const Unicode& directory, Status written) {
    if (written != Status::Success) {
        ++state.lost;
        if (!state.failing) {
            state.failing = true;
            GLOG(Logging::Error,
                 "The file log stopped writing to %s (%s): its records are lost until it can write again",
                 directory.GetUtf8(true).c_str(), Status::ToString(written));
        }
        return;
    }
    if (state.failing) {
        state.failing = false;
        GLOG(Logging::Notice, "The file log writes to %s again; %llu records were lost",
             directory.GetUtf8(true).c_str(), static_cast<unsigned long long>(state.lost));
        state.lost = 0;
    }
}

void MarkHandled(State& state, size_t count) {
    {
        std::lock_guard<std::mutex> held(state.handledLock);
        state.handled.fetch_add(count, std::memory_order_acq_rel);
    }
    state.handledChanged.notify_all();
}

void WriteRecords(State& state, const Unicode& directory, const std::vector<SharedHandle<LogRecord>>& records) {
    std::string line;
    for (const SharedHandle<LogRecord>& record : records) {
        if (record.IsEmpty()) continue;
        line.clear();
        // A record that cannot be rendered or written is lost; the next one is tried.
        if (RecordLine(*record, &line) != Status::Success) continue;
        const Status written = state.writer.Write(line);
        NoteWriteOutcome(state, directory, written);
        // A writer that never opened keeps the reason its open failed.
        if (state.writer.IsReady()) {
            state.fileStatus.store(static_cast<int32_t>(written), std::memory_order_release);
        }
    }
    MarkHandled(state, records.size());
}

}  // namespace

Status BuildRecord(Logging::LogLevel level, const char* file, unsigned line, const char* format, va_list args,
                   SharedHandle<LogRecord>* out) {
    const char* levelName = Logging::LevelName(level);
    if (levelName == nullptr || format == nullptr || file == nullptr || out == nullptr) {
        return Status::InvalidParameter;
    }
    std::string message;
    Status status = FormatMessage(format, args, &message);
    if (status != Status::Success) return status;

    SharedHandle<LogRecord> record = MakeShared<LogRecord>();
    if (record.IsEmpty()) return Status::OutOfMemory;
    Map& fields = record->fields;
    status = fields.EnsureStorage();
    if (status == Status::Success) status = KordexLog::WriteLevel(fields, levelName);
    if (status == Status::Success) status = KordexLog::WriteOrigin(fields, file, line);
    if (status == Status::Success) status = KordexTimestamp::WriteNow(fields);
    if (status == Status::Success) status = Kordex::WriteVersion(fields);
    if (status == Status::Success) status = KordexAgent::WriteId(fields);
    if (status == Status::Success) status = KordexAgent::WriteType(fields);
    if (status == Status::Success) status = KordexProcess::WritePid(fields);
    if (status == Status::Success) status = KordexProcess::WriteThreadId(fields);
    // Already strict UTF-8; the JSON writer escapes the control characters.
    if (status == Status::Success) status = fields.SetRawString("message", std::move(message));
    if (status != Status::Success) return status;
    *out = std::move(record);
    return Status::Success;
}

Status RecordLine(const LogRecord& record, std::string* out) {
    if (out == nullptr) return Status::InvalidParameter;
    std::string json;
    const Status status = record.fields.ToJson(&json);
    if (status != Status::Success) return status;
    json.push_back('\n');
    out->append(json);
    return Status::Success;
}

void Sink(Logging::LogLevel level, const char* file, unsigned line, const char* format, va_list args) noexcept {
    State& state = TheState();
    const uint32_t writerId = state.writerThreadId.load(std::memory_order_acquire);
    if (writerId != 0 && writerId == Logging::CurrentThreadId()) return;

    Status status = Status::Success;
    try {
        SharedHandle<LogRecord> record;
        status = BuildRecord(level, file, line, format, args, &record);
        if (status == Status::Success) {
            if (state.queue.TryPush(std::move(record))) {
                state.pushed.fetch_add(1, std::memory_order_acq_rel);
            } else {
                status = Status::QueueFull;
            }
        }
    } catch (const std::bad_alloc&) {
        // The message text, a field of the record or the queue's slot could not be
        // allocated: the record is lost, as one refused by a full queue.
        status = Status::OutOfMemory;
    } catch (const std::length_error&) {
        status = Status::OutOfMemory;
    }
    if (status != Status::Success) GLOG_STATUS(status);
}

Unicode LogDirectory() {
    std::string directory = InstallLib::GetStateDirectory().GetUtf8(true);
    if (directory.empty()) return Unicode("log");
    if (directory.back() != '/') directory.push_back('/');
    return Unicode(directory + "log");
}

uint32_t ThreadMain(void*) {
    State& state = TheState();
    state.writerThreadId.store(Logging::CurrentThreadId(), std::memory_order_release);

    const Unicode directory = state.directory.IsEmpty() ? LogDirectory() : state.directory;
    // A writer that fails to open stays not ready: every write then fails and the records
    // are lost, but the queue keeps draining.
    const Status opened =
        state.writer.Open(directory, Unicode(kFilePrefix), state.sizeLimit, state.filesToKeep);
    if (opened != Status::Success) GLOG_STATUS(opened);
    state.fileStatus.store(static_cast<int32_t>(opened), std::memory_order_release);
    state.failing = false;
    state.lost = 0;
    state.opened.Set();

    std::vector<SharedHandle<LogRecord>> batch;
    batch.reserve(kBatchSize);
    while (!state.stopping.IsSet()) {
        batch.clear();
        state.queue.PopMany(batch, kBatchSize);
        WriteRecords(state, directory, batch);
        if (state.stopping.IsSet()) break;
        state.stopping.Wait(kBatchPauseMs);
    }
    // The queue is stopped now: what is left is written once more.
    batch.clear();
    state.queue.TryPopMany(batch, kQueueCapacity);
    WriteRecords(state, directory, batch);

    state.writerThreadId.store(0, std::memory_order_release);
    return 0;
}

Status Start() {
    State& state = TheState();
    if (state.thread.IsRunning()) return GLOG_FAIL(Status::InvalidState);
    state.stopping.Reset();
    state.opened.Reset();
    state.fileStatus.store(0, std::memory_order_release);
    // Flush counts from here: what lies in the queue now is what the thread has to write.
    const uint64_t pushed = state.pushed.load(std::memory_order_acquire);
    const uint64_t waiting = state.queue.Size();
    state.handled.store(pushed > waiting ? pushed - waiting : 0, std::memory_order_release);
    // A thread joined by an earlier Stop is idle again; Reset refuses nothing else here.
    (void)state.thread.Reset();
    const Status status = state.thread.Start(ThreadMain, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The open touches only the log directory; should it hang (a dead network mount), the
    // agent starts all the same and the file status tells later.
    (void)state.opened.Wait(kOpenWaitMs);
    return Status::Success;
}

void Stop() {
    State& state = TheState();
    state.stopping.Set();
    state.queue.Stop(false);
    if (state.thread.IsRunning()) {
        const Status status = state.thread.Join();
        if (status != Status::Success) GLOG_STATUS(status);
        (void)state.thread.Reset();
    }
    state.queue.Reset();
    // What the reset dropped is handled as far as Flush is concerned.
    const uint64_t pushed = state.pushed.load();
    const uint64_t handled = state.handled.load();
    if (pushed > handled) MarkHandled(state, static_cast<size_t>(pushed - handled));
    state.fileStatus.store(0, std::memory_order_release);
}

Status Flush(uint32_t waitMs) {
    State& state = TheState();
    if (!state.thread.IsRunning()) return Status::Success;
    const uint64_t target = state.pushed.load(std::memory_order_acquire);
    // Ends the writer's pause between batches: what is queued is written now.
    state.stopping.Notify();
    std::unique_lock<std::mutex> held(state.handledLock);
    const bool reached = state.handledChanged.wait_for(held, std::chrono::milliseconds(waitMs), [&] {
        return state.handled.load(std::memory_order_acquire) >= target || !state.thread.IsRunning();
    });
    if (!reached) return GLOG_FAIL(Status::Timeout);
    return Status::Success;
}

Status FileStatus() {
    State& state = TheState();
    if (!state.thread.IsRunning()) return Status::Success;
    return Status(state.fileStatus.load(std::memory_order_acquire));
}

bool IsRunning() {
    return TheState().thread.IsRunning();
}

FifoBlockingQueue<LogRecord>& Queue() {
    return TheState().queue;
}

void SetWriterOptionsForTesting(uint64_t sizeLimit, uint32_t filesToKeep, const Unicode& directory) {
    State& state = TheState();
    state.sizeLimit = sizeLimit == 0 ? kFileSizeLimit : sizeLimit;
    state.filesToKeep = filesToKeep == 0 ? kFilesToKeep : filesToKeep;
    state.directory = directory;
}

}  // namespace gardelin::LoggingFileHandler
