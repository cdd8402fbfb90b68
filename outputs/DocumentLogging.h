// DocumentLogging: the document log as a plugin, "documentLogging". It owns the queue into
// which the document output puts a DocumentRecord for every document, the thread
// "DocumentLoggingThread" that appends queued records to the current store, the thread
// "DocumentLoggingMaintenance" that flushes, rotates and prunes the stores every 300 seconds
// (or at once when woken), and the LogStorage with its LogKeys.
//
// Durability: the writer thread flushes the current store once its queue has run empty and
// at least every flushIntervalMs while records keep coming, so a process killed outright
// loses at most the records still queued and those appended since the last flush.
// KeptCount tells how many records have been appended and flushed.
//
// Records the store cannot take (a full disk, no descriptor for a new store) are not lost:
// they are held in memory, in order, up to heldLimitBytes, and written at the next try, which
// comes after retryMinMs and then ever later up to retryMaxMs, so a failing store is not
// hammered for every record. Meanwhile each held record of a logged stream is offered to the
// bypass (installed by the document output: the bulk queue), which sends it without the log.
// A record that neither fits among the held nor is taken by the bypass is lost: counted
// (LostCount) and logged at warning. A new store that could not be made leaves no file.
//
// Shutdown: first the producer flush (SetProducerFlush) hands on, within producerFlushMs,
// what the producers have taken in and not yet made into documents (events on their way),
// since some producers stop only after the log; then the queue is stopped without
// discarding, the writer appends what is still queued and the storage is closed, so a
// record accepted by Enqueue is on disk after an orderly stop. A producer whose document
// is refused after that counts it itself.
//
// Threads: Enqueue from any thread (never waits); Init and Shutdown on the core thread. The
// stop flag is written under the maintenance condition's lock and read without it by the
// threads and by every store reader (TLogStoreReader::SetShutdownFlag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "outputs/LogKeys.h"
#include "outputs/LogStoreFormat.h"

namespace gardelin {
struct LogWalkPosition;
}

namespace gardelin::DocumentLogging {

inline constexpr uint32_t kQueueCapacity = 100000;

struct Options {
    // The directory of the stores and key records; the agent's state directory when empty.
    std::string directory;
    uint64_t maxTotalSize = 524288000;
    uint32_t maintenancePeriodMs = 300000;
    uint32_t flushIntervalMs = 1000;
    // Records that could not be written: how much memory they may hold, and the retry pace.
    size_t heldLimitBytes = 64u * 1024 * 1024;
    uint32_t retryMinMs = 500;
    uint32_t retryMaxMs = 10000;
    // How long key records that cannot be read now are waited for before a new key is made.
    uint32_t keyPatienceMs = 300000;
    // How long Shutdown lets the producer flush run.
    uint32_t producerFlushMs = 15000;
    LogKeysOptions keys;
};

void SetOptions(const Options& options);
Options GetOptions();

const char* Name();
Status Init();
void Shutdown();

// Queues a record without waiting. -2 (InvalidParameter) for an empty handle; -110 (QueueFull)
// when the queue holds 100,000 records or is stopped (traced).
Status Enqueue(const SharedHandle<DocumentRecord>& record);

// Appends one record to the storage. The failure is traced and returned.
Status Write(const void* body, size_t length, int32_t index, uint64_t reserved, const std::string& id);

// Takes a record of a logged stream that the log could not keep and sends it by another
// way; false when it cannot take it now. Called on "DocumentLoggingThread".
using Bypass = bool (*)(const DocumentRecord& record);
void SetBypass(Bypass bypass);

// Called by Shutdown on the core thread before the queue stops: hands on to Enqueue what
// the producer has taken in, within `limitMs`. Installed by the producer that stops after the
// log (the events plugin); nullptr removes it.
using ProducerFlush = void (*)(uint32_t limitMs);
void SetProducerFlush(ProducerFlush flush);

// Starts a maintenance run now.
void WakeMaintenance();

// Every record of every store, oldest first; -226 (NoDocumentStores) when there is no store.
// With a position, from the store it names on (LogStorage::ForEachRecord).
Status ForEachLog(RecordCallback callback, void* context, LogWalkPosition* position = nullptr);
// Stores opened by record walks since the process started.
uint64_t WalkedStoreCount();

// Records appended and flushed since Init.
uint64_t KeptCount();
// Records waiting in the queue.
size_t QueuedCount();
// Records accepted by Enqueue since Init, and records the writer has dealt with (appended
// or failed) since Init: once ProcessedCount reaches an earlier EnqueuedCount, every record
// accepted before that moment is in the store.
uint64_t EnqueuedCount();
uint64_t ProcessedCount();
bool IsRunning();
// Records held in memory because the store could not take them, and records lost since
// Init because neither the store, the memory bound nor the bypass could keep them.
size_t HeldCount();
uint64_t LostCount();
// Records sent by the bypass since Init.
uint64_t BypassedCount();

}  // namespace gardelin::DocumentLogging
