// BulkDocument: one document on its way to the document store, the item of the bulk queue.
//
// Producers (the document output for the metadata, policy and metrics streams, the document
// log replay for the logged streams) fill index, json and id and push a shared handle onto
// the bulk queue with TryPush; a refusal (queue full or stopped) is theirs to report. From
// then on only "BulkConsumerThread" touches the document: the document-store client sets
// `rejected` when the store refuses it for good, and the consumer numbers it in the order
// it took it from the queue (`sequence`), which is the order the resume point follows.
//
// Threads: the queue hands each document to the one consumer; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/BlockingQueue.h"
#include "foundation/SharedHandle.h"
#include "outputs/DataStreamIndex.h"

namespace gardelin {

struct BulkDocument {
    DataStreamIndex index = DataStreamIndex::Alerts;
    // The document's JSON text (Map::ToJson).
    std::string json;
    // Set when the store refused the document for good, or it can never be sent.
    bool rejected = false;
    // The document's "event.id".
    std::string id;
    // Set by the consumer when it takes the document from the queue: 1, 2, 3 ...
    uint64_t sequence = 0;
    // A document of a logged stream sent without being in the document log (the log could
    // not be written): the resume point, which names a stored document, never moves to it
    // nor waits for it.
    bool unlogged = false;
};

using BulkDocumentList = std::vector<SharedHandle<BulkDocument>>;

// The bulk queue: first in, first out, bounded; every refused push is counted by the queue.
using BulkQueue = FifoBlockingQueue<BulkDocument>;
inline constexpr uint32_t kBulkQueueCapacity = 20000;
// The most documents one bulk request carries.
inline constexpr size_t kBulkBatchMax = 500;

}  // namespace gardelin
