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
// Shutdown: the queue is stopped without discarding; the writer appends what is still queued
// (the producers have stopped before) and then the storage is closed, so a record accepted
// by Enqueue is on disk after an orderly stop.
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

namespace gardelin::DocumentLogging {

inline constexpr uint32_t kQueueCapacity = 100000;

struct Options {
    // The directory of the stores and key records; the agent's state directory when empty.
    std::string directory;
    uint64_t maxTotalSize = 524288000;
    uint32_t maintenancePeriodMs = 300000;
    uint32_t flushIntervalMs = 1000;
    LogKeysOptions keys;
};

void SetOptions(const Options& options);
Options GetOptions();

const char* Name();
Status Init();
void Shutdown();

// Queues a record without waiting. -2 for an empty handle; -110 when the queue holds
// 100,000 records or is stopped (traced).
Status Enqueue(const SharedHandle<DocumentRecord>& record);

// Appends one record to the storage. The failure is traced and returned.
Status Write(const void* body, size_t length, int32_t index, uint64_t reserved, const std::string& id);

// Starts a maintenance run now.
void WakeMaintenance();

// Every record of every store, oldest first; -226 when there is no store.
Status ForEachLog(RecordCallback callback, void* context);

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

}  // namespace gardelin::DocumentLogging
