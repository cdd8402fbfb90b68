// BulkDocument: one document on its way to the document store, the item of the bulk queue.
//
// Producers (the document output for the metadata, policy and metrics streams, the document
// log replay for the logged streams) fill index, json and id and push a shared handle onto
// the bulk queue with TryPush; a refusal (queue full or stopped) is theirs to report. From
// then on only "BulkConsumerThread" touches the document: the document-store client sets
// `rejected` when the store refuses it for good, and the consumer numbers it in the order
// it took it from the queue (`sequence`), which is the order the resume point follows.
//
// A document's text goes back to DocumentTexts when the document is released (by the consumer,
// or by a producer whose push was refused), for the next document's text.
//
// Threads: the queue hands each document to the one consumer; nothing in a document is
// locked. DocumentTexts takes its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/BlockingQueue.h"
#include "foundation/SharedHandle.h"
#include "outputs/DataStreamIndex.h"

namespace gardelin {

// The texts of released documents, kept for the texts of new ones. The replay puts a whole
// send delay's documents on the queue at once (thousands on a busy machine) and the consumer
// releases them a few seconds later; texts allocated afresh for every run would find their
// room handed back to the system in between and take new pages (a fault each) every time.
// Bounded: kKeepBytes of room in all, no text above kLargestKept.
class DocumentTexts {
public:
    static constexpr size_t kKeepBytes = size_t{8} << 20;
    static constexpr size_t kLargestKept = size_t{1} << 20;

    // An empty text, with the room of a released one when there is one.
    static std::string Take();
    // Keeps the text's room for Take, within the bounds; otherwise frees it.
    static void Give(std::string&& text);
    // The room kept now, in bytes.
    static size_t KeptBytes();

private:
    struct Kept {
        std::mutex lock;
        std::vector<std::string> texts;
        size_t bytes = 0;
    };
    static Kept& State();
};

struct BulkDocument {
    BulkDocument() = default;
    BulkDocument(const BulkDocument&) = delete;
    BulkDocument& operator=(const BulkDocument&) = delete;
    ~BulkDocument() { DocumentTexts::Give(std::move(json)); }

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
