#include "driver/Messaging.h"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "foundation/Logging.h"
#include "platform/GatherPace.h"

namespace gardelin::driver {

namespace {
constexpr char kLogSource[] = "Messaging";
constexpr uint64_t kDropReportIntervalMs = 60 * 1000;
// Notifications nobody waits on, sent one by one: while they keep coming, a worker is woken
// once per pause for all of them (WorkQueue, gathering).
constexpr uint32_t kNotifyGatherMs = Platform::kGatherPeriodMs;

uint64_t SteadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}  // namespace

// What lives as long as the Messaging object: the two lookasides (a caller may hold a block
// across an unload) and the current generation.
struct Messaging::State {
    explicit State(kernel::Kernel& kernel)
        : records(kernel, kKernelMessageSize), networkRecords(kernel, kKernelMessageSize) {}

    kernel::Lookaside records;
    kernel::Lookaside networkRecords;
    std::atomic<uint32_t> pending{0};
    // Notification records dropped: refused by the full queue, or not taken by the agent in
    // time. Told per burst: the first at once, then once a minute while it goes on, and the
    // rest when the queue has drained.
    DropReport drops{kDropReportIntervalMs};
    mutable std::mutex generationLock;
    std::shared_ptr<Generation> generation;
    // Start arguments waiting for the work item that sends them, their bytes in a record, and
    // whether that item is queued.
    std::mutex argumentsLock;
    std::vector<StartArgumentsEntry> arguments;
    size_t argumentsBytes = 0;
    bool argumentsQueued = false;
};

// One start of the minifilter: its work queue and the rundown protection of its sends. A
// rundown cannot be re-armed, so every Initialize after a Shutdown makes a new one.
struct Messaging::Generation {
    explicit Generation(kernel::Kernel& kernel)
        : queue(kernel, 4,
                kernel::WorkQueueLimits{kernel.Options().notifyQueueMaxRecords, kernel.Options().notifyQueueMaxBytes},
                kNotifyGatherMs) {}

    kernel::WorkQueue queue;
    RundownProtection rundown;
    std::atomic<bool> shutDown{false};
};

Messaging::Messaging(kernel::Kernel& kernel, DriverSettings& settings, kernel::CommunicationPort& port)
    : kernel_(kernel), settings_(settings), port_(port), state_(std::make_unique<State>(kernel)) {}

Messaging::~Messaging() {
    // The queue's threads run work items that reach into this object: they end first.
    Shutdown();
    std::lock_guard lock(state_->generationLock);
    state_->generation.reset();
}

int32_t Messaging::Initialize() {
    std::lock_guard lock(state_->generationLock);
    if (state_->generation && !state_->generation->shutDown.load()) return NtStatus::STATUS_SUCCESS;
    std::shared_ptr<Generation> fresh(new (std::nothrow) Generation(kernel_));
    if (!fresh) return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    state_->generation = std::move(fresh);
    return NtStatus::STATUS_SUCCESS;
}

void Messaging::Shutdown() {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(state_->generationLock);
        generation = state_->generation;
    }
    if (!generation || generation->shutDown.exchange(true)) return;
    // Sends waiting for the agent's room give up.
    settings_.notifyCredit.WakeAll();
    // No work item enters its send from now on; the ones inside finish theirs.
    generation->rundown.WaitForRundown();
    // What is still queued runs now, finds the rundown gone and frees its record.
    generation->queue.Shutdown();
    // Drops since the last line are not left untold.
    ReportDrops(state_->drops.BurstEnded(), generation->queue, false);
    GLOG(Logging::Debug, "Messaging stopped, %llu records outstanding",
         static_cast<unsigned long long>(RecordsOutstanding()));
}

bool Messaging::IsInitialized() const {
    std::lock_guard lock(state_->generationLock);
    return state_->generation && !state_->generation->shutDown.load();
}

kernel::LookasideBlock Messaging::AllocateRecord(bool network) {
    return network ? state_->networkRecords.Allocate() : state_->records.Allocate();
}

int32_t Messaging::CheckSend(bool enabled) const {
    if (!enabled) return NtStatus::STATUS_SERVER_DISABLED;
    if (settings_.clientConnected.load() == 0 || !port_.HasClient()) return NtStatus::STATUS_PORT_NOT_SET;
    return NtStatus::STATUS_SUCCESS;
}

int32_t Messaging::qvQueueMessage(kernel::LookasideBlock record) {
    if (!record) return NtStatus::STATUS_INVALID_PARAMETER;
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(state_->generationLock);
        generation = state_->generation;
    }
    if (!generation) return NtStatus::STATUS_UNSUCCESSFUL;

    state_->pending.fetch_add(1);
    // std::function needs a copyable callable; the block itself moves only.
    auto held = std::make_shared<kernel::LookasideBlock>(std::move(record));
    // The generation outlives its queue's items (its Shutdown joins them), so the item
    // holds it by address: an owning reference would let a worker destroy its own queue.
    Generation* owner = generation.get();
    const size_t bytes = held->Bytes().size();
    bool full = false;
    const int32_t status = generation->queue.Queue([this, owner, held] {
        SendQueued(owner, held->Bytes(), 1);
        // Sent or not, the record goes back to its lookaside.
        held->Reset();
        // The last record of a backlog done with (none waits, none is being sent): a burst of
        // drops has ended and is told now, not with the next drop.
        if (state_->pending.fetch_sub(1) == 1) ReportDrops(state_->drops.BurstEnded(), owner->queue, false);
    }, bytes, &full);
    if (status != NtStatus::STATUS_SUCCESS) {
        state_->pending.fetch_sub(1);
        held->Reset();
        if (full) CountDrop(generation->queue, false);
        return status;
    }
    return NtStatus::STATUS_SUCCESS;
}

void Messaging::SendQueued(Generation* owner, std::span<const uint8_t> bytes, uint64_t records) {
    if (!owner->rundown.Acquire()) return;
    // Sent once the agent has room for it (NotificationCredit), then fire and forget: a record
    // the port does not take in time is dropped, and counted like one the full queue refused.
    if (settings_.notifyCredit.Take([owner] { return owner->shutDown.load(); })) {
        uint32_t none = 0;
        const int32_t sent = port_.SendMessage(bytes, {}, &none, kernel_.Options().messageTimeoutMs);
        if (sent != NtStatus::STATUS_SUCCESS) settings_.notifyCredit.Return();
        if (sent == NtStatus::STATUS_TIMEOUT) {
            for (uint64_t i = 0; i < records; ++i) CountDrop(owner->queue, true);
        }
    }
    owner->rundown.Release();
}

int32_t Messaging::ReportArguments(StartArgumentsEntry entry, bool enabled) {
    if (const int32_t status = CheckSend(enabled); status != NtStatus::STATUS_SUCCESS) return status;
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(state_->generationLock);
        generation = state_->generation;
    }
    if (!generation) return NtStatus::STATUS_UNSUCCESSFUL;
    const size_t bytes = StartArgumentsEntryBytes(entry);
    const kernel::WorkQueueLimits& limits = generation->queue.Limits();
    bool full = false;
    {
        std::lock_guard lock(state_->argumentsLock);
        full = (limits.maxItems != 0 && state_->arguments.size() >= limits.maxItems) ||
               (limits.maxBytes != 0 && state_->argumentsBytes + bytes > limits.maxBytes);
        if (!full) {
            state_->arguments.push_back(std::move(entry));
            state_->argumentsBytes += bytes;
            if (state_->argumentsQueued) return NtStatus::STATUS_SUCCESS;
            state_->argumentsQueued = true;
        }
    }
    if (full) {
        // Counted (and told) outside the lock, as a record the full queue refused.
        CountDrop(generation->queue, false);
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    state_->pending.fetch_add(1);
    Generation* owner = generation.get();
    const int32_t status =
        generation->queue.Queue([this, owner] { SendArguments(owner); }, kKernelMessageSize, &full);
    if (status == NtStatus::STATUS_SUCCESS) return status;
    state_->pending.fetch_sub(1);
    // Nothing will send what waits: it is dropped (and counted when the queue was full).
    size_t dropped = 0;
    {
        std::lock_guard lock(state_->argumentsLock);
        dropped = state_->arguments.size();
        state_->arguments.clear();
        state_->argumentsBytes = 0;
        state_->argumentsQueued = false;
    }
    if (full) {
        for (size_t i = 0; i < dropped; ++i) CountDrop(generation->queue, false);
    }
    return status;
}

void Messaging::SendArguments(Generation* owner) {
    std::vector<StartArgumentsEntry> waiting;
    {
        std::lock_guard lock(state_->argumentsLock);
        waiting.swap(state_->arguments);
        state_->argumentsBytes = 0;
        state_->argumentsQueued = false;
    }
    std::span<const StartArgumentsEntry> rest(waiting);
    while (!rest.empty()) {
        kernel::LookasideBlock block = AllocateRecord(false);
        const size_t taken = block ? EncodeStartArguments(rest, kernel_.SystemTime(), block.Bytes()) : 0;
        if (taken == 0) {
            // Out of memory: what is left is dropped, and counted.
            for (size_t i = 0; i < rest.size(); ++i) CountDrop(owner->queue, false);
            break;
        }
        SendQueued(owner, block.Bytes(), taken);
        rest = rest.subspan(taken);
    }
    if (state_->pending.fetch_sub(1) == 1) ReportDrops(state_->drops.BurstEnded(), owner->queue, false);
}

int32_t Messaging::qvSendMessageWithReply(std::span<const uint8_t> record, std::span<uint8_t> reply,
                                          uint32_t* replyLength, int file) {
    if (record.empty() || replyLength == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    // The buffer bounds the reply whatever length the caller claims.
    if (*replyLength > reply.size()) *replyLength = static_cast<uint32_t>(reply.size());
    return port_.SendMessage(record, reply.first(*replyLength), replyLength, kernel_.Options().messageTimeoutMs,
                             file);
}

void Messaging::CountDrop(const kernel::WorkQueue& queue, bool timedOut) {
    ReportDrops(state_->drops.Drop(SteadyMs()), queue, timedOut);
}

void Messaging::ReportDrops(const DropReport::Line& line, const kernel::WorkQueue& queue, bool timedOut) {
    const auto count = static_cast<unsigned long long>(line.count);
    const auto total = static_cast<unsigned long long>(line.total);
    switch (line.kind) {
        case DropReport::Line::kNone: break;
        case DropReport::Line::kFirst:
            if (timedOut) {
                GLOG(Logging::Warning,
                     "Notification not taken by the agent within %u ms: records are being dropped (%llu in all)",
                     kernel_.Options().messageTimeoutMs, total);
            } else {
                GLOG(Logging::Warning,
                     "Notification queue full (%zu records, %zu bytes at most): records are being dropped (%llu in all)",
                     queue.Limits().maxItems, queue.Limits().maxBytes, total);
            }
            break;
        case DropReport::Line::kOngoing:
            GLOG(Logging::Warning,
                 "Notification queue full (%zu records, %zu bytes at most): %llu records dropped since the last report "
                 "(%llu in all)",
                 queue.Limits().maxItems, queue.Limits().maxBytes, count, total);
            break;
        case DropReport::Line::kEnded:
            GLOG(Logging::Warning,
                 "Notification queue drained: %llu more records were dropped in this burst (%llu in all)", count,
                 total);
            break;
    }
}

uint64_t Messaging::RecordsDropped() const {
    return state_->drops.Total();
}

size_t Messaging::RecordsWaiting() const {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(state_->generationLock);
        generation = state_->generation;
    }
    return generation ? generation->queue.Waiting() : 0;
}

uint64_t Messaging::NextFileSequence() {
    return fileSequence_.fetch_add(1) + 1;
}

uint32_t Messaging::PendingWorkItems() const {
    return state_->pending.load();
}

uint64_t Messaging::RecordsOutstanding() const {
    return state_->records.Outstanding() + state_->networkRecords.Outstanding();
}

uint64_t Messaging::NetworkRecordsOutstanding() const {
    return state_->networkRecords.Outstanding();
}

uint64_t Messaging::RecordsAllocated() const {
    return state_->records.Allocations() + state_->networkRecords.Allocations();
}

}  // namespace gardelin::driver
