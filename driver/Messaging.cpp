#include "driver/Messaging.h"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "foundation/Logging.h"

namespace gardelin::driver {

namespace {
constexpr char kLogSource[] = "Messaging";
}  // namespace

// What lives as long as the Messaging object: the two lookasides (a caller may hold a block
// across an unload) and the current generation.
struct Messaging::State {
    explicit State(kernel::Kernel& kernel)
        : records(kernel, kKernelMessageSize), networkRecords(kernel, kKernelMessageSize) {}

    kernel::Lookaside records;
    kernel::Lookaside networkRecords;
    std::atomic<uint32_t> pending{0};
    std::atomic<uint64_t> dropped{0};
    // Drops since the last line, and when that line was written (steady nanoseconds).
    std::mutex dropLogLock;
    uint64_t droppedUnlogged = 0;
    int64_t lastDropLogNs = 0;
    bool dropLogged = false;
    mutable std::mutex generationLock;
    std::shared_ptr<Generation> generation;
};

// One start of the minifilter: its work queue and the rundown protection of its sends. A
// rundown cannot be re-armed, so every Initialize after a Shutdown makes a new one.
struct Messaging::Generation {
    explicit Generation(kernel::Kernel& kernel)
        : queue(kernel, 4,
                kernel::WorkQueueLimits{kernel.Options().notifyQueueMaxRecords, kernel.Options().notifyQueueMaxBytes}) {}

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
    // No work item enters its send from now on; the ones inside finish theirs.
    generation->rundown.WaitForRundown();
    // What is still queued runs now, finds the rundown gone and frees its record.
    generation->queue.Shutdown();
    {
        // Drops since the last line are not left untold.
        std::lock_guard guard(state_->dropLogLock);
        if (state_->droppedUnlogged != 0) {
            GLOG(Logging::Warning, "Notification queue full: %llu records dropped since the last report (%llu in all)",
                 static_cast<unsigned long long>(state_->droppedUnlogged),
                 static_cast<unsigned long long>(state_->dropped.load()));
            state_->droppedUnlogged = 0;
        }
    }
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
        if (owner->rundown.Acquire()) {
            uint32_t none = 0;
            // Fire and forget: a record the agent does not take in time is dropped.
            (void)port_.SendMessage(held->Bytes(), {}, &none, kernel_.Options().messageTimeoutMs);
            held->Reset();
            owner->rundown.Release();
        }
        // Sent or not, the record goes back to its lookaside.
        held->Reset();
        state_->pending.fetch_sub(1);
    }, bytes, &full);
    if (status != NtStatus::STATUS_SUCCESS) {
        state_->pending.fetch_sub(1);
        held->Reset();
        if (full) CountDrop(generation->queue);
        return status;
    }
    return NtStatus::STATUS_SUCCESS;
}

int32_t Messaging::qvSendMessageWithReply(std::span<const uint8_t> record, std::span<uint8_t> reply,
                                          uint32_t* replyLength, int file) {
    if (record.empty() || replyLength == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    // The buffer bounds the reply whatever length the caller claims.
    if (*replyLength > reply.size()) *replyLength = static_cast<uint32_t>(reply.size());
    return port_.SendMessage(record, reply.first(*replyLength), replyLength, kernel_.Options().messageTimeoutMs,
                             file);
}

void Messaging::CountDrop(const kernel::WorkQueue& queue) {
    constexpr int64_t kMinuteNs = 60LL * 1000 * 1000 * 1000;
    const uint64_t total = state_->dropped.fetch_add(1) + 1;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard guard(state_->dropLogLock);
    ++state_->droppedUnlogged;
    // The first drop is told at once, later ones at most once a minute with their count.
    if (state_->dropLogged && now - state_->lastDropLogNs < kMinuteNs) return;
    GLOG(Logging::Warning,
         "Notification queue full (%zu records, %zu bytes at most): %llu records dropped since the last report "
         "(%llu in all)",
         queue.Limits().maxItems, queue.Limits().maxBytes, static_cast<unsigned long long>(state_->droppedUnlogged),
         static_cast<unsigned long long>(total));
    state_->droppedUnlogged = 0;
    state_->lastDropLogNs = now;
    state_->dropLogged = true;
}

uint64_t Messaging::RecordsDropped() const {
    return state_->dropped.load();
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
