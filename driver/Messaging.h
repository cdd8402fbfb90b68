// Event records on their way to the agent: allocation, the asynchronous queue, questions
// with a reply, and the time-out.
//
// Every record is one 6,016-byte block from a lookaside list (network records from a
// second one). An asynchronous record is queued as a work item and sent later by a worker
// under the messaging rundown protection; a question is sent on the caller's thread, which
// waits for the verdict up to the kernel's message time-out. A record that cannot be
// queued or sent, or whose rundown cannot be acquired, goes back to its lookaside: nothing
// is leaked.
//
// Notification records wait for a worker on a bounded queue (KernelOptions'
// notifyQueueMaxRecords and notifyQueueMaxBytes): when an agent stops taking them the queue
// fills, and each record past the bound is dropped and counted, as is a record the agent does
// not take within the message time-out. Drops are logged per burst: the first at once, the
// count once a minute while dropping goes on, and the rest as soon as the queue has drained
// (DropReport). Questions never wait on that queue.
//
// Builders check their switch and the connection before they allocate anything: a switch
// that is off gives STATUS_SERVER_DISABLED, no client STATUS_PORT_NOT_SET; the callers
// treat both as "no verdict".
//
// Threads: everything here is safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "driver/DriverSettings.h"
#include "driver/kernel/CommunicationPort.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/WorkQueue.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/StartArgumentsRecord.h"
#include "foundation/DropReport.h"
#include "foundation/RundownProtection.h"

namespace gardelin::driver {

class Messaging {
public:
    Messaging(kernel::Kernel& kernel, DriverSettings& settings, kernel::CommunicationPort& port);
    ~Messaging();
    Messaging(const Messaging&) = delete;
    Messaging& operator=(const Messaging&) = delete;

    // Part of the minifilter's start: the lookasides, the work queue and the rundown
    // protection. STATUS_INSUFFICIENT_RESOURCES when they cannot be made.
    int32_t Initialize();
    // Part of the minifilter's unload: no new sends; waits until no work item is inside its
    // send and the queued ones have finished (records queued and not yet sent go back to
    // their lookaside unsent). The lookasides themselves live as long as this object, since
    // a caller may still hold a block; Initialize after Shutdown starts a new queue.
    void Shutdown();
    bool IsInitialized() const;

    // A zeroed record block (the network lookaside for network records); empty when out of
    // memory.
    kernel::LookasideBlock AllocateRecord(bool network = false);
    // qvQueueMessage: queue the record for a worker. On failure the record is freed here
    // and the status returned.
    int32_t qvQueueMessage(kernel::LookasideBlock record);
    // qvSendMessageWithReply: the whole record with the reply buffer, waiting up to the
    // time-out. Exactly 0 means a verdict arrived. `file` (not -1): the descriptor of the
    // file the question is about, handed to the agent beside the record.
    int32_t qvSendMessageWithReply(std::span<const uint8_t> record, std::span<uint8_t> reply, uint32_t* replyLength,
                                   int file = -1);

    // The builders' common part. `enabled` is the builder's switch.
    // Report: allocate, encode, queue (asynchronous records).
    template <KernelRecord Record>
    int32_t Report(const Record& record, bool enabled) {
        return ReportEncoded(enabled, record.type == KernelMessageType::AsyncMsgNetwork,
                             [&](std::span<uint8_t> block) { return EncodeKernelMessage(record, block); });
    }
    // Ask: allocate, encode, send with the reply body (zeroed by the caller), free. `file`
    // as for qvSendMessageWithReply.
    template <KernelRecord Record>
    int32_t Ask(const Record& record, bool enabled, std::span<uint8_t> replyBody, int file = -1) {
        return AskEncoded(enabled, [&](std::span<uint8_t> block) { return EncodeKernelMessage(record, block); },
                          replyBody, file);
    }

    // The arguments of one completed exec (AsyncMsgProcessArguments): they wait to go out
    // several to a record, sent by one work item for all that wait when it runs (in a storm of
    // starts a worker wakes once per pause for all of them, as for records). Bounded as the
    // records are (the waiting entries count as records and by their bytes); one past the
    // bound is dropped and counted with them. 0 once queued; the builders' statuses otherwise.
    int32_t ReportArguments(StartArgumentsEntry entry, bool enabled);

    // The next file-modification sequence number: 1 for the first record after start.
    uint64_t NextFileSequence();
    // Work items queued and not finished.
    uint32_t PendingWorkItems() const;
    // Record blocks handed out and not yet returned, and handed out in all.
    uint64_t RecordsOutstanding() const;
    uint64_t RecordsAllocated() const;
    // Network records handed out and not yet back: network filtering waits for them before
    // it stops, so no record of a stopped session is still on its way.
    uint64_t NetworkRecordsOutstanding() const;
    // Notification records dropped because the queue was full or the agent did not take them
    // in time, since the driver started.
    uint64_t RecordsDropped() const;
    // Notification records waiting for a worker right now.
    size_t RecordsWaiting() const;

private:
    // Counts one dropped record (refused by the full queue, or not taken by the agent in
    // time) and logs what its burst calls for.
    void CountDrop(const kernel::WorkQueue& queue, bool timedOut);
    void ReportDrops(const DropReport::Line& line, const kernel::WorkQueue& queue, bool timedOut);
    struct Generation;
    // A queued notification's send on a worker: once the agent has room for it, under the
    // generation's rundown; `records` drops counted when the agent does not take it in time.
    void SendQueued(Generation* owner, std::span<const uint8_t> bytes, uint64_t records);
    // The work item of the waiting start arguments: sends them all, several to a record.
    void SendArguments(Generation* owner);
    template <typename Fill>
    int32_t ReportEncoded(bool enabled, bool network, const Fill& fill);
    template <typename Fill>
    int32_t AskEncoded(bool enabled, const Fill& fill, std::span<uint8_t> replyBody, int file);

    // 0 when a record may be built: the switch is on and a client is connected.
    int32_t CheckSend(bool enabled) const;

    struct State;
    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    kernel::CommunicationPort& port_;
    std::unique_ptr<State> state_;
    std::atomic<uint64_t> fileSequence_{0};
};

template <typename Fill>
int32_t Messaging::ReportEncoded(bool enabled, bool network, const Fill& fill) {
    if (const int32_t status = CheckSend(enabled); status != NtStatus::STATUS_SUCCESS) return status;
    kernel::LookasideBlock record = AllocateRecord(network);
    if (!record) return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    // A record its layout refuses is a builder's mistake; the block goes back unsent.
    if (!fill(record.Bytes())) return NtStatus::STATUS_INVALID_PARAMETER;
    return qvQueueMessage(std::move(record));
}

template <typename Fill>
int32_t Messaging::AskEncoded(bool enabled, const Fill& fill, std::span<uint8_t> replyBody, int file) {
    // Whatever happens below, a verdict the agent does not send reads as zeros.
    std::fill(replyBody.begin(), replyBody.end(), uint8_t{0});
    if (const int32_t status = CheckSend(enabled); status != NtStatus::STATUS_SUCCESS) return status;
    kernel::LookasideBlock record = AllocateRecord(false);
    if (!record) return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    if (!fill(record.Bytes())) return NtStatus::STATUS_INVALID_PARAMETER;
    uint32_t replyLength = static_cast<uint32_t>(replyBody.size());
    // The record goes back to its lookaside when it leaves scope, whatever the status.
    return qvSendMessageWithReply(record.Bytes(), replyBody, &replyLength, file);
}

}  // namespace gardelin::driver
