#include "outputs/DocumentLogging.h"

#include <atomic>
#include <algorithm>
#include <deque>
#include <mutex>

#include "datamodel/DocumentContext.h"
#include "foundation/BlockingQueue.h"
#include "foundation/ConditionVariable.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"
#include "outputs/DataStreamIndex.h"
#include "outputs/LogFiles.h"
#include "outputs/LogStorage.h"
#include "outputs/LogStoreReader.h"
#include "platform/Clock.h"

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
    std::atomic<size_t> held{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> bypassed{0};
    std::atomic<DocumentLogging::Bypass> bypass{nullptr};
    std::atomic<DocumentLogging::ProducerFlush> producerFlush{nullptr};

    std::mutex optionsLock;
    DocumentLogging::Options options;

    // The storage could not be opened at start for a failure that says nothing about the
    // log (its key records could not be read now, or only with the host id, which has not
    // arrived yet): the maintenance thread tries again.
    std::atomic<bool> openPending{false};
    std::atomic<bool> awaitingHostId{false};
    int64_t pendingSinceMs = 0;
    Unicode directory;
};

PluginState& GetPlugin() {
    static PluginState state;
    return state;
}

// What the writer thread has taken from the queue and the store does not keep yet: the
// records appended since the last flush (their bytes may still sit in the compressor), and
// the records the store refused, oldest first, with the pace of the next try.
class PendingRecords {
public:
    PendingRecords(PluginState& state, const DocumentLogging::Options& options) : state_(state), options_(options) {}

    bool Failing() const { return failing_; }
    bool HasHeld() const { return !held_.empty(); }
    bool HasUnflushed() const { return !unflushed_.empty(); }
    bool RetryDue() const { return Platform::MonotonicNowMs() >= nextRetry_; }
    uint32_t MsUntilRetry() const {
        const int64_t left = nextRetry_ - Platform::MonotonicNowMs();
        return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, 5000));
    }

    // Appends a record taken from the queue, unless it must wait behind held ones or for
    // the next try.
    void Take(SharedHandle<DocumentRecord> record) {
        if (failing_ && (!held_.empty() || !RetryDue())) {
            Hold(std::move(record));
            return;
        }
        if (Append(record)) return;
        Refused(std::move(record));
    }

    // Writes what is held, oldest first, until the store refuses again.
    void Retry() {
        while (!held_.empty()) {
            SharedHandle<DocumentRecord> record = held_.front();
            held_.pop_front();
            bytes_ -= record->body.size();
            if (!Append(record)) {
                Refused(std::move(record));
                break;
            }
        }
        state_.held.store(held_.size());
    }

    // Makes the appended records durable; a store that cannot takes them back to the held.
    void Flush() {
        if (unflushed_.empty()) return;
        if (state_.storage.Flush() == Status::Success) {
            state_.kept.fetch_add(unflushed_.size());
            unflushed_.clear();
            return;
        }
        Refused(nullptr);
    }

    // At shutdown: whatever is still held is lost with the process.
    void Abandon() {
        if (!held_.empty()) Lost(held_.size());
        held_.clear();
        bytes_ = 0;
        state_.held.store(0);
    }

private:
    bool Append(const SharedHandle<DocumentRecord>& record) {
        if (DocumentLogging::Write(record->body.data(), record->body.size(), record->index, record->reserved,
                                   record->id) != Status::Success) {
            return false;
        }
        unflushed_.push_back(record);
        if (failing_ && held_.empty()) {
            failing_ = false;
            GLOG(Logging::Notice, "Document log can be written again");
        }
        return true;
    }

    // The store refused a write or a flush: the records appended since the last flush may
    // not be in the file, so they go back to the front of the held, before `record`.
    void Refused(SharedHandle<DocumentRecord> record) {
        if (!failing_) {
            GLOG(Logging::Warning, "Document log cannot be written, holding documents in memory until it can");
            failing_ = true;
            backoffMs_ = options_.retryMinMs;
        } else {
            backoffMs_ = std::min<uint32_t>(options_.retryMaxMs, std::max<uint32_t>(backoffMs_ * 2, 1));
        }
        nextRetry_ = Platform::MonotonicNowMs() + backoffMs_;
        if (record) HoldFront(std::move(record));
        while (!unflushed_.empty()) {
            HoldFront(std::move(unflushed_.back()));
            unflushed_.pop_back();
        }
        Settle();
    }

    void Hold(SharedHandle<DocumentRecord> record) {
        if (!Keeps(*record)) return;
        bytes_ += record->body.size();
        held_.push_back(std::move(record));
        Settle();
    }

    void HoldFront(SharedHandle<DocumentRecord> record) {
        if (!Keeps(*record)) return;
        bytes_ += record->body.size();
        held_.push_front(std::move(record));
    }

    // Only records of logged streams are held: the others (streams 9 to 11) were sent
    // already, and their copy in the log is only a record.
    static bool Keeps(const DocumentRecord& record) {
        return IsLoggedStream(static_cast<DataStreamIndex>(record.index));
    }

    // Offers the oldest held to the bypass, and keeps within the bound. Every step removes
    // a record or ends, so holding costs the same whatever is held already.
    void Settle() {
        // While the log waits for the host id to open, the held records wait for it too:
        // it opens moments later, and a record sent around it would not be kept.
        const DocumentLogging::Bypass bypass = state_.awaitingHostId.load() ? nullptr : state_.bypass.load();
        while (bypass != nullptr && !held_.empty() && bypass(*held_.front())) {
            bytes_ -= held_.front()->body.size();
            held_.pop_front();
            state_.bypassed.fetch_add(1);
        }
        while (!held_.empty() && (bytes_ > options_.heldLimitBytes || held_.size() > DocumentLogging::kQueueCapacity)) {
            // The newest gives way: the older ones have waited longest for their place.
            bytes_ -= held_.back()->body.size();
            held_.pop_back();
            Lost(1);
        }
        state_.held.store(held_.size());
    }

    void Lost(uint64_t count) {
        const uint64_t total = state_.lost.fetch_add(count) + count;
        // Once per try at most: a full disk must not also flood the agent's own log.
        const int64_t now = Platform::MonotonicNowMs();
        if (lastLossReport_ == 0 || now - lastLossReport_ >= static_cast<int64_t>(options_.retryMinMs)) {
            GLOG(Logging::Warning, "Document log could not keep %llu documents",
                 static_cast<unsigned long long>(total));
            lastLossReport_ = now;
        }
    }

    PluginState& state_;
    const DocumentLogging::Options options_;
    std::deque<SharedHandle<DocumentRecord>> unflushed_;
    std::deque<SharedHandle<DocumentRecord>> held_;
    size_t bytes_ = 0;
    bool failing_ = false;
    uint32_t backoffMs_ = 0;
    int64_t nextRetry_ = 0;
    int64_t lastLossReport_ = 0;
};

uint32_t WriterMain(void* argument) {
    auto* state = static_cast<PluginState*>(argument);
    if (state == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return static_cast<uint32_t>(static_cast<int32_t>(Status::InvalidParameter));
    }
    const DocumentLogging::Options options = DocumentLogging::GetOptions();
    const uint32_t flushInterval = options.flushIntervalMs;
    PendingRecords pending(*state, options);
    int64_t lastFlush = Platform::MonotonicNowMs();
    auto flush = [&]() {
        pending.Flush();
        lastFlush = Platform::MonotonicNowMs();
    };
    for (;;) {
        if (pending.Failing() && pending.HasHeld() && pending.RetryDue()) pending.Retry();
        SharedHandle<DocumentRecord> record;
        // Short waits while records are unflushed, so an idle queue flushes soon; while
        // records are held, no longer than to their next try.
        uint32_t wait = pending.HasUnflushed() ? std::min<uint32_t>(flushInterval, 100) : 5000;
        if (pending.Failing() && pending.HasHeld()) wait = std::min(wait, std::max<uint32_t>(pending.MsUntilRetry(), 1));
        if (state->queue.PopFor(wait, record) && record) {
            pending.Take(std::move(record));
            state->processed.fetch_add(1);
            if (Platform::MonotonicNowMs() - lastFlush >= flushInterval) flush();
            continue;
        }
        flush();
        // The queue is stopped at shutdown without discarding: leave only once it is empty.
        if (state->stop.load() && state->queue.Size() == 0) break;
    }
    if (pending.HasHeld()) pending.Retry();
    flush();
    pending.Abandon();
    GLOG(Logging::Info, "Shutting down logging thread");
    return 0;
}

// Loads the key and opens the storage on the plugin's directory. Without `patient`, key
// records that cannot be tried count as unreadable (a new key is made).
Status OpenStorage(PluginState& state, bool patient) {
    const DocumentLogging::Options options = DocumentLogging::GetOptions();
    LogKeys keys(options.keys);
    keys.SetDirectory(state.directory);
    Status status = keys.Load(patient);
    state.awaitingHostId.store(status == Status::NotInitialized);
    if (status == Status::NotInitialized) return status;
    if (status != Status::Success && status != Status::DocumentLogDecryptionFailed) return GLOG_FAIL(status);
    const std::string text = state.directory.GetUtf8(true);
    GLOG(Logging::Info, "DocumentLogging Directory is: %s", text.c_str());
    LogStorageOptions storageOptions;
    storageOptions.maxTotalSize = options.maxTotalSize;
    status = state.storage.Open(state.directory, keys, storageOptions);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

uint32_t MaintenanceMain(void* argument) {
    auto* state = static_cast<PluginState*>(argument);
    if (state == nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return static_cast<uint32_t>(static_cast<int32_t>(Status::UnexpectedFailure));
    }
    const DocumentLogging::Options options = DocumentLogging::GetOptions();
    state->maintenance.Lock();
    while (!state->stop.load()) {
        const bool pending = state->openPending.load();
        // The host id comes with the first policy apply, moments after the start: looked
        // for often, so that documents are held no longer than needed.
        const bool awaitingHostId = pending && state->awaitingHostId.load();
        (void)state->maintenance.WaitFor(!pending        ? options.maintenancePeriodMs
                                         : awaitingHostId ? options.retryMinMs
                                                          : options.retryMaxMs);
        if (state->stop.load()) break;
        if (awaitingHostId && DocumentContext::GetHostId().empty()) continue;
        if (pending) {
            // A machine whose identity stays unreadable gets a new key in the end rather
            // than no document log at all.
            const bool patient = Platform::MonotonicNowMs() - state->pendingSinceMs <
                                 static_cast<int64_t>(options.keyPatienceMs);
            const Status status = OpenStorage(*state, patient);
            if (status == Status::Success) {
                GLOG(Logging::Notice, "Document log opened");
                state->openPending.store(false);
            }
            continue;
        }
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
    state.stop.store(false);
    state.kept.store(0);
    TLogStoreReader::SetShutdownFlag(&state.stop);
    (void)state.storage.Close();

    Unicode directory = options.directory.empty() ? InstallLib::GetStateDirectory() : Unicode(options.directory);
    directory.ExpandEnvironmentVariables();
    state.directory = directory;
    state.openPending.store(false);
    Status status = OpenStorage(state, true);
    if (LogFiles::IsTransient(status) || status == Status::NotInitialized) {
        // Records are held (and sent by the bypass) until the log can be opened.
        GLOG(Logging::Warning, "Document log cannot be opened now, trying again");
        state.openPending.store(true);
        state.pendingSinceMs = Platform::MonotonicNowMs();
    } else if (status != Status::Success) {
        GLOG_STATUS(status);
        Shutdown();
        return status;
    }
    state.queue.Reset();
    state.enqueued.store(0);
    state.processed.store(0);
    state.held.store(0);
    state.lost.store(0);
    state.bypassed.store(0);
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
    // Producers that stop after the log hand on what they have taken in while it is open.
    const ProducerFlush flush = state.producerFlush.load();
    if (flush != nullptr && state.running.load()) flush(GetOptions().producerFlushMs);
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

Status DocumentLogging::ForEachLog(RecordCallback callback, void* context, LogWalkPosition* position) {
    const Status status = GetPlugin().storage.ForEachRecord(callback, context, position);
    if (status != Status::Success) {
        GLOG(Logging::Debug, "Failed to execute callback on all logs");
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

uint64_t DocumentLogging::WalkedStoreCount() {
    return GetPlugin().storage.WalkedStoreCount();
}

void DocumentLogging::SetBypass(Bypass bypass) {
    GetPlugin().bypass.store(bypass);
}

void DocumentLogging::SetProducerFlush(ProducerFlush flush) {
    GetPlugin().producerFlush.store(flush);
}

size_t DocumentLogging::HeldCount() {
    return GetPlugin().held.load();
}

uint64_t DocumentLogging::LostCount() {
    return GetPlugin().lost.load();
}

uint64_t DocumentLogging::BypassedCount() {
    return GetPlugin().bypassed.load();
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
