#include "outputs/DocumentLogging.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "foundation/BlockingQueue.h"
#include "foundation/ConditionVariable.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"
#include "outputs/LogStorage.h"
#include "outputs/LogStoreReader.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DocumentLogging";

using RecordQueue = FifoBlockingQueue<DocumentRecord>;

struct PluginState {
    // Its lock guards the stop flag's writes and serialises maintenance runs.
    ConditionVariable maintenance;
    RecordQueue queue{DocumentLogging::kQueueCapacity};
    Thread writerThread{"DocumentLoggingThread"};
    Thread maintenanceThread{"DocumentLoggingMaintenance"};
    LogStorage storage;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> kept{0};
    // Records accepted by Enqueue, and records the writer has taken and dealt with.
    std::atomic<uint64_t> enqueued{0};
    std::atomic<uint64_t> processed{0};

    std::mutex optionsLock;
    DocumentLogging::Options options;
};

PluginState& GetPlugin() {
    static PluginState state;
    return state;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t WriterMain(void* argument) {
    auto* state = static_cast<PluginState*>(argument);
    if (state == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return static_cast<uint32_t>(static_cast<int32_t>(Status::InvalidParameter));
    }
    const uint32_t flushInterval = DocumentLogging::GetOptions().flushIntervalMs;
    uint64_t unflushed = 0;
    int64_t lastFlush = NowMs();
    auto flush = [&]() {
        if (unflushed == 0) return;
        // A failed flush is retried with the next one; the records stay counted as not kept.
        if (state->storage.Flush() == Status::Success) {
            state->kept.fetch_add(unflushed);
            unflushed = 0;
        }
        lastFlush = NowMs();
    };
    for (;;) {
        SharedHandle<DocumentRecord> record;
        // Short waits while records are unflushed, so an idle queue flushes soon.
        const uint32_t wait = unflushed != 0 ? std::min<uint32_t>(flushInterval, 100) : 5000;
        if (state->queue.PopFor(wait, record) && record) {
            if (DocumentLogging::Write(record->body.data(), record->body.size(), record->index, record->reserved,
                                       record->id) == Status::Success) {
                ++unflushed;
            }
            record.Reset();
            state->processed.fetch_add(1);
            if (NowMs() - lastFlush >= flushInterval) flush();
            continue;
        }
        flush();
        // The queue is stopped at shutdown without discarding: leave only once it is empty.
        if (state->stop.load() && state->queue.Size() == 0) break;
    }
    flush();
    GLOG(Logging::Info, "Shutting down logging thread");
    return 0;
}

uint32_t MaintenanceMain(void* argument) {
    auto* state = static_cast<PluginState*>(argument);
    if (state == nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return static_cast<uint32_t>(static_cast<int32_t>(Status::UnexpectedFailure));
    }
    const uint32_t period = DocumentLogging::GetOptions().maintenancePeriodMs;
    state->maintenance.Lock();
    while (!state->stop.load()) {
        (void)state->maintenance.WaitFor(period);
        if (state->stop.load()) break;
        GLOG(Logging::Info, "Executing document logging maintenance routine");
        (void)state->storage.Maintain();
    }
    state->maintenance.Unlock();
    return 0;
}

void JoinAndReset(Thread& thread) {
    if (thread.GetState() == Thread::kStateRunning || thread.GetState() == Thread::kStateFinished) {
        (void)thread.Join();
    }
    (void)thread.Reset();
}

}  // namespace

void DocumentLogging::SetOptions(const Options& options) {
    PluginState& state = GetPlugin();
    std::lock_guard<std::mutex> guard(state.optionsLock);
    state.options = options;
}

DocumentLogging::Options DocumentLogging::GetOptions() {
    PluginState& state = GetPlugin();
    std::lock_guard<std::mutex> guard(state.optionsLock);
    return state.options;
}

const char* DocumentLogging::Name() {
    return "documentLogging";
}

Status DocumentLogging::Init() {
    PluginState& state = GetPlugin();
    const Options options = GetOptions();
    LogKeys keys(options.keys);
    LogStorageOptions storageOptions;
    storageOptions.maxTotalSize = options.maxTotalSize;
    state.stop.store(false);
    state.kept.store(0);
    TLogStoreReader::SetShutdownFlag(&state.stop);
    (void)state.storage.Close();

    Unicode directory = options.directory.empty() ? InstallLib::GetStateDirectory() : Unicode(options.directory);
    directory.ExpandEnvironmentVariables();
    keys.SetDirectory(directory);
    Status status = keys.Load();
    if (status != Status::Success && status != Status::DocumentLogDecryptionFailed) {
        GLOG_STATUS(status);
        Shutdown();
        return status;
    }
    const std::string text = directory.GetUtf8(true);
    GLOG(Logging::Info, "DocumentLogging Directory is: %s", text.c_str());
    status = state.storage.Open(directory, keys, storageOptions);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        Shutdown();
        return status;
    }
    state.queue.Reset();
    state.enqueued.store(0);
    state.processed.store(0);
    status = state.writerThread.Start(WriterMain, &state);
    if (status == Status::Success) status = state.maintenanceThread.Start(MaintenanceMain, &state);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        Shutdown();
        return status;
    }
    state.running.store(true);
    return Status::Success;
}

void DocumentLogging::Shutdown() {
    PluginState& state = GetPlugin();
    state.maintenance.Lock();
    state.stop.store(true);
    state.maintenance.NotifyAll();
    state.maintenance.Unlock();
    JoinAndReset(state.maintenanceThread);
    // What the producers queued before they stopped is still written: nothing accepted is
    // thrown away here.
    state.queue.Stop(false);
    state.queue.WakeOne();
    JoinAndReset(state.writerThread);
    state.queue.Clear();
    (void)state.storage.Close();
    // With the storage closed no reader of the plugin's is left; readers of other owners
    // must not see the plugin's stop.
    TLogStoreReader::SetShutdownFlag(nullptr);
    state.running.store(false);
}

Status DocumentLogging::Enqueue(const SharedHandle<DocumentRecord>& record) {
    if (!record) return GLOG_FAIL(Status::InvalidParameter);
    PluginState& state = GetPlugin();
    // Counted first, so that the record is never seen as written before it was counted.
    state.enqueued.fetch_add(1);
    if (!state.queue.TryPush(record)) {
        state.enqueued.fetch_sub(1);
        return GLOG_FAIL(Status::QueueFull);
    }
    return Status::Success;
}

Status DocumentLogging::Write(const void* body, size_t length, int32_t index, uint64_t reserved,
                              const std::string& id) {
    const Status status = GetPlugin().storage.Append(body, length, static_cast<uint32_t>(index), reserved, id);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void DocumentLogging::WakeMaintenance() {
    PluginState& state = GetPlugin();
    state.maintenance.Lock();
    state.maintenance.NotifyOne();
    state.maintenance.Unlock();
}

Status DocumentLogging::ForEachLog(RecordCallback callback, void* context) {
    return GetPlugin().storage.ForEachRecord(callback, context);
}

uint64_t DocumentLogging::EnqueuedCount() {
    return GetPlugin().enqueued.load();
}

uint64_t DocumentLogging::ProcessedCount() {
    return GetPlugin().processed.load();
}

uint64_t DocumentLogging::KeptCount() {
    return GetPlugin().kept.load();
}

size_t DocumentLogging::QueuedCount() {
    return GetPlugin().queue.Size();
}

bool DocumentLogging::IsRunning() {
    return GetPlugin().running.load();
}

}  // namespace gardelin
