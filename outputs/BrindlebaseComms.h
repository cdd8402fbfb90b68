// BrindlebaseComms: the document output, the plugin "brindlebaseComms". Every producer hands
// a finished document to SendDocument, which routes it by its "data_stream.dataset":
// - the logged streams (alerts, events, diagnostics: 1 to 7 and 12) go to the document log
//   (DocumentLogging) and reach the store through the replay ("DocumentLoggingConsumerThread",
//   DocumentLogReplay.h), which reads them back and feeds the bulk queue;
// - metadata, policy response and metrics (9 to 11) go straight to the bulk queue, and a
//   copy is kept in the document log that the replay never sends.
// "BulkConsumerThread" (BulkQueueConsumer.h) sends the bulk queue to the document store and
// records in "last-document-id.json" how far delivery of the logged streams has come.
//
// Life cycle: Init starts both threads and registers OnConfig for the section
// "brindlebaseComms"; until a configuration arrives the dataset map holds the default
// datasets and there is no client, so logged documents accumulate in the document log.
// At shutdown the producers stop first; DrainForShutdown then stops the replay and lets the
// bulk consumer send what the bulk queue holds, bounded in time, before the host cancels
// every HTTP transfer; Shutdown (the plugin's) ends whatever still runs. Whatever is not
// sent by then stays in the document log for the logged streams and is replayed at the next
// start; documents of streams 9 to 11 still queued are lost with the process.
//
// Resume point: "last-document-id.json" in the state directory holds the id of the newest
// logged document the store accepted with everything before it; it is replaced atomically.
// The replay reads it once at start and then keeps its own cursor in memory, so a document
// it pushed is not pushed again while the process lives.
//
// Credentials never reach a log line; an API key or password travels over plain http only
// when the policy's protocol is "http".
//
// Threads: SendDocument from any thread; Init, Shutdown, DrainForShutdown and OnConfig on the
// core thread (OnConfig on the applying thread). State locks: outputCondition's lock guards
// the client handle, the send delay, the newest logged id and the alert flag, held only for
// short updates; datasetLock guards the dataset map (shared by SendDocument).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "outputs/BulkDocument.h"
#include "outputs/BulkQueueConsumer.h"
#include "outputs/DataStreamIndex.h"
#include "outputs/DocumentStoreClient.h"

namespace gardelin::BrindlebaseComms {

// What tests and the program may change before Init; the defaults are the product's.
struct Options {
    // The directory of "last-document-id.json"; the agent's state directory when empty.
    std::string stateDirectory;
    // The bulk consumer's waits.
    BulkQueueConsumer::Timing timing;
    // How long DrainForShutdown lets the bulk consumer send.
    uint32_t drainMs = 10000;
};

// The process-wide output state.
struct State {
    State();

    Thread bulkThread{"BulkConsumerThread"};
    Thread replayThread{"DocumentLoggingConsumerThread"};
    BulkQueue queue{kBulkQueueCapacity};
    // Set at shutdown: ends the replay (and its waits).
    Signal stop;
    // The bulk consumer's own stop, set only for a hard stop (a drain ends it in order).
    Signal consumerStop;
    size_t batchMax = kBulkBatchMax;

    // Its lock guards the four values below.
    ConditionVariable outputCondition;
    SharedHandle<DocumentStoreClient> client;
    uint32_t sendDelayMs = 120000;
    std::string newestLoggedId;
    bool alertFlag = false;

    ReadWriteMutex datasetLock;
    std::map<std::string, DataStreamIndex> datasets;

    BulkQueueConsumer::Context consumer;
    std::atomic<bool> running{false};
    std::atomic<bool> drained{false};
};

State& GetState();

void SetOptions(const Options& options);
Options GetOptions();

// Plugin entry points.
const char* Name();
// -106 (NotSupported) for every message: the plugin takes none.
Status HandleMessage(const char* key, const std::string& text);
Status Init();
void Shutdown();

// Stops the replay, then lets the bulk consumer send what it holds and what is queued for
// at most Options::drainMs and joins it. Producers are stopped before; afterwards documents
// of streams 9 to 11 are refused (-110 (QueueFull)) and logged streams still reach the
// document log. Nothing when the plugin does not run.
void DrainForShutdown();

// The entry of every producer. 0 when the document was queued (for the document log, or for
// sending); -37 (UnexpectedFailure) without "event.id" or "data_stream.dataset" or for a
// dataset that has no stream; -110 (QueueFull) when the queue is full or stopped; a rendering
// failure as it is.
Status SendDocument(const Map& document);

// Tests: called on the producer's thread once a logged document has been named the newest
// (and the replay woken for an alert), before SendDocument returns; nullptr removes it.
using PublishedHook = void (*)(const std::string& id);
void SetPublishedHookForTesting(PublishedHook hook);

// True for 1 to 7 and 12.
bool IsLoggedIndex(DataStreamIndex index);

// "last-document-id.json": read its "last-document-id" (*id unchanged on failure;
// -7 (NotFound) when there is no file, the read's own failure when it cannot be read now), and
// replace it atomically (a failure is logged).
Status ReadLastDocumentId(std::string* id);
void WriteLastDocumentId(const std::string& id);

// The configuration callback of the section "brindlebaseComms". Returns 0.
Status OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* policyResponse);

}  // namespace gardelin::BrindlebaseComms
