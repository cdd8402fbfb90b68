// The completion port's process-wide state, shared by its source files (the pump in
// CompletionPort.cpp, the commands and replies in CompletionPortCommands.cpp, process trust
// in ProcessTrust.cpp). Nothing outside the completion port includes it.
//
// Made once, on first use, and never destroyed: receive and consumer threads are joined by
// Shutdown, but a process that exits without it must not find the state gone under a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/FilterLibrary.h"
#include "collection/QueueRoom.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/BlockingQueue.h"
#include "foundation/DropReport.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Thread.h"
#include "platform/GatherPace.h"

namespace gardelin {

// A reply waiting to be sent: the question's id and what the senders put beside the verdict.
struct KernelReply {
    uint32_t type = 0;
    uint64_t messageId = 0;
    // Process creation only: filled when the reply is made, before any pre-callback runs.
    uint32_t trustFlags = 0;
};

namespace CompletionPortInternal {

inline constexpr uint32_t kQueueLimit = 1024;
// Nobody waits on the asynchronous consumers: while notifications keep coming they are woken
// once per period for all of them, or as soon as this many wait (foundation/BlockingQueue.h,
// gathering).
inline constexpr uint32_t kAsyncGatherMs = Platform::kGatherPeriodMs;
inline constexpr uint32_t kAsyncGatherWakeAt = 64;
// Refusals of a burst going on are told at most this often.
inline constexpr uint64_t kRefusalReportIntervalMs = 1000;
// One receive buffer: the port's message header and record (6,032 bytes) and 32 bytes for the
// posted receive's bookkeeping, by which a completion finds its buffer.
inline constexpr uint32_t kReceiveBufferSize = 6064;

// One queued record: an owned copy (wiped when freed) and, for a question the sync-queue
// consumer takes, its reply.
struct QueuedKernelMessage {
    QueuedKernelMessage() = default;
    ~QueuedKernelMessage();
    QueuedKernelMessage(const QueuedKernelMessage&) = delete;
    QueuedKernelMessage& operator=(const QueuedKernelMessage&) = delete;

    uint32_t type = 0;
    uint32_t size = driver::kKernelMessageSize;
    std::vector<uint8_t> copy;
    KernelReply* reply = nullptr;
};

// The event classes and their commands, in the order of the switch table.
enum EventClass : size_t {
    kProcessClass,
    kFileWriteClass,
    kRegistryClass,
    kSyncImageLoadClass,
    kAsyncImageLoadClass,
    kNetworkClass,
    kFileOpenClass,
    kClassCount
};

struct State {
    // Guards `port` (a copy is taken by whoever uses it, so that CloseHandles can drop it
    // while a sender is still inside).
    std::mutex portLock;
    std::shared_ptr<FilterLibrary::Port> port;
    // The port's routines are there (set at start before connecting, cleared at shutdown).
    std::atomic<bool> bound{false};
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> running{false};
    uint32_t processorCount = 0;
    uint32_t portThreadCount = 0;

    FifoBlockingQueue<QueuedKernelMessage> asyncQueue{kQueueLimit};
    // Receive threads wait here for room in the async queue rather than drop a notification.
    QueueRoom asyncRoom;
    FifoBlockingQueue<QueuedKernelMessage> syncQueue{kQueueLimit};

    std::vector<std::unique_ptr<Thread>> receiveThreads;
    std::vector<std::unique_ptr<Thread>> asyncThreads;
    std::unique_ptr<Thread> syncThread;
    std::vector<std::unique_ptr<uint8_t[]>> receiveBuffers;

    ReadWriteMutex subscribersLock;
    std::vector<SharedHandle<KernelSubscriber>> subscribers;

    std::atomic<uint32_t> classFlags[kClassCount]{};
    // Ransomware protection asked for the boot-record check (API::EnableMbrChangeReporting):
    // a driver knows it only from its own link, so every start tells it again.
    std::atomic<bool> mbrCheckWanted{false};

    // Notification credit (the driver's NotificationCredit): the driver sends no more
    // notifications than it was granted room for; `credited` once it took the first grant.
    // Each notification routed (queued or not) is owed back to it, in batches; a grant that
    // could not be posted stays owed.
    std::atomic<bool> credited{false};
    std::atomic<uint32_t> creditOwed{0};
    uint32_t creditWindow = 0;
    uint32_t creditBatch = 1;

    std::atomic<uint64_t> refusedQueueFull{0};
    // The bursts of those refusals, for their lines.
    DropReport refusals{kRefusalReportIntervalMs};
    // The bursts of questions whose handed file could not be taken in (no descriptor left).
    DropReport filesNotReceived{kRefusalReportIntervalMs};
    std::atomic<uint64_t> refusedMalformed{0};
    // Notifications that no subscriber took (CompletionPort::NotificationsNobodyTook).
    std::atomic<uint64_t> notificationsNobodyTook{0};
};

State& Get();
// The connected port, or null.
std::shared_ptr<FilterLibrary::Port> CurrentPort();

// The trust flags of a process the driver asks about (its process-creation record): the
// new process as the record describes it. 0 unless trust lists hold filters.
uint32_t TrustFlagsOfCreation(std::span<const uint8_t> record);

}  // namespace CompletionPortInternal
}  // namespace gardelin
