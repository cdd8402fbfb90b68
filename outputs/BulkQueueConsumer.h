// BulkQueueConsumer: the routine of "BulkConsumerThread", which takes documents from the bulk
// queue in batches of at most 500 and sends them with the current document-store client.
//
// Each pass: pick up a replaced client (a new one is health-checked before it sends), fill
// the batch (leftovers of the previous attempt stay ahead of new documents; an empty batch
// waits in the queue, never polls), send, drop what the store refused for good, count and
// log what it accepted, and advance the resume point.
//
// Resume point: the owner's writer receives the id of the newest accepted document of a
// logged stream such that every document taken before it has been accepted or dropped, so a
// replay that resumes after that id loses nothing still waiting for a retry. It is written
// at most once per pass, only when it moves.
//
// Failures: no client waits retryWaitMs. A failed health check, a failed send, and a pass
// in which the store took nothing (every document answered "retry later") are consecutive
// failures: the thread waits backoffFirstMs doubled with every further failure, at most
// backoffMaxMs (a failed health check at least retryWaitMs), and starts again from a health
// check after a failed send. The first pass that makes progress ends the run of failures.
//
// Stopping: setting `stop` ends the thread after its current request (its waits end at
// once); the owner also stops the queue (with discard) so that a wait for documents ends.
// BeginDrain ends it in order instead: the queue refuses new documents, and the thread
// sends what it holds and what is queued until both are empty, the time is up (its waits
// and its request time-outs are cut to the time left) or the store fails once (no client, a
// failed health check or send, nothing taken), then returns; the owner then joins it. Producers are stopped before either.
//
// Threads: the context belongs to the owner and must outlive the thread. The client handle
// is read under outputCondition's lock, which the owner holds while it replaces it; the
// thread then uses its own reference without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ConditionVariable.h"
#include "foundation/SharedHandle.h"
#include "outputs/BulkDocument.h"
#include "outputs/DocumentStoreClient.h"

namespace gardelin::BulkQueueConsumer {

struct Timing {
    // Between attempts without a client, and the least wait after a failed health check.
    uint32_t retryWaitMs = 5000;
    // The first wait after a failure, doubled for each further consecutive failure.
    uint32_t backoffFirstMs = 1000;
    uint32_t backoffMaxMs = 60000;
};

struct Context {
    BulkQueue* queue = nullptr;
    Signal* stop = nullptr;
    // Its lock guards *client.
    ConditionVariable* outputCondition = nullptr;
    const SharedHandle<DocumentStoreClient>* client = nullptr;
    size_t batchMax = kBulkBatchMax;
    // Records the resume point ("last-document-id.json"); may be empty.
    std::function<void(const std::string& id)> writeLastDocumentId;
    Timing timing;

    // Set by BeginDrain.
    std::atomic<bool> draining{false};
    std::atomic<int64_t> drainDeadlineMs{0};  // Platform::MonotonicNowMs, milliseconds
};

// The thread routine; `argument` is the Context. Returns 0; without a complete context it
// traces -37 (UnexpectedFailure) and returns at once.
uint32_t ThreadMain(void* argument);

// Asks a running consumer to send what it has within `milliseconds` and end (see above).
void BeginDrain(Context& context, uint32_t milliseconds);

// The wait after `failures` consecutive failures (1, 2, ...).
uint32_t BackoffMs(const Timing& timing, uint32_t failures);

}  // namespace gardelin::BulkQueueConsumer
