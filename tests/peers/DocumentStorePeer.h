// DocumentStorePeer: a stand-in document store on 127.0.0.1 for tests, the benchmarks and
// `make run`, built on HttpsPeer (plain HTTP or TLS with the test certificates).
//
// It runs one or more nodes, each on its own port, all sharing one store, so a client can
// fail over from one to another; a node can be stopped (connections refused) and started
// again on the same port. It speaks:
// - GET /_cluster/health: 200 {"cluster_name":...,"status":"green",...}; the status text and
//   the HTTP code are scriptable;
// - POST /_bulk: NDJSON pairs of an action line {"create":{"_index":"NAME"}} and a document
//   line; answered 200 {"took":..,"errors":bool,"items":[{"create":{...,"status":S}}]} with one
//   item per pair. Each item's status is taken from the queued item statuses first, then
//   from the item rule, else 201. An empty body, a malformed pair or a content type other
//   than NDJSON/JSON is refused as a whole (400/406); a queued bulk reply code answers the
//   whole request with that code instead;
// - POST /NAME/_doc/: one document, 201 {"result":"created",...};
// - anything else: 404. Every answer is JSON.
// Every exchange is recorded with its node, method, path, headers, body and the status it
// got; every accepted document is kept in order and, when a documents file is named,
// appended to it as one NDJSON line {"_index":"NAME","_source":{...}}.
//
// Threads: every public member may be called from any thread once Start has returned; the
// rule runs on the serving threads under no lock of the peer's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/HttpsPeer.h"

namespace gardelin::testing {

class DocumentStorePeer {
public:
    struct Options {
        size_t nodes = 1;
        bool tls = false;
        // Fixed ports for the nodes in order; nodes beyond the list get ephemeral ports.
        std::vector<int> ports;
        // NDJSON file receiving every accepted document (0600); none when empty.
        std::string documentsFile;
        // The shared set when null.
        const TestCertificates* certificates = nullptr;
    };

    // One document of a bulk request, as an item rule sees it.
    struct BulkItem {
        size_t node = 0;
        std::string index;
        std::string source;
        size_t position = 0;  // within its request
        uint64_t attempt = 1;  // 1 the first time this exact document arrives, 2 the next ...
    };
    // The status of one item (201 accepts it); 0 leaves the choice to the default (201).
    using ItemRule = std::function<int(const BulkItem&)>;

    struct StoredDocument {
        size_t node = 0;
        std::string index;
        std::string source;
    };

    struct Exchange {
        size_t node = 0;
        std::string method;
        std::string path;
        HeaderList headers;
        std::string body;
        int status = 0;
        std::chrono::steady_clock::time_point time;

        std::string Header(const std::string& name) const;
    };

    DocumentStorePeer();
    explicit DocumentStorePeer(Options options);
    ~DocumentStorePeer();
    DocumentStorePeer(const DocumentStorePeer&) = delete;
    DocumentStorePeer& operator=(const DocumentStorePeer&) = delete;

    // Starts every node; false when one cannot bind.
    bool Start();
    void Stop();

    size_t NodeCount() const { return nodes_.size(); }
    int Port(size_t node) const;
    // "http://127.0.0.1:PORT" ("https" with TLS), without a trailing "/".
    std::string Url(size_t node = 0) const;
    // Stops one node (its port then refuses connections) or starts it again on its port.
    bool StopNode(size_t node);
    bool StartNode(size_t node);

    void SetHealthStatus(const std::string& status);
    void SetHealthCode(int code);
    void EnqueueItemStatuses(const std::vector<int>& statuses);
    void SetItemRule(ItemRule rule);
    // The next bulk requests are answered as a whole with these codes (one each, in order).
    void EnqueueBulkReplies(const std::vector<int>& codes);

    std::vector<StoredDocument> Documents() const;
    size_t DocumentCount() const;
    std::vector<Exchange> Exchanges() const;
    // Exchanges whose path is "/_bulk".
    std::vector<Exchange> BulkExchanges() const;
    size_t BulkRequestCount() const;
    // Forgets the recorded exchanges (the nodes' own records too).
    void ClearExchanges();
    // Forgets the stored documents and the attempt counts (the documents file stays).
    void ClearDocuments();
    // Waits until the store holds at least `count` documents; false when the time ran out.
    bool WaitForDocuments(size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Node {
        std::unique_ptr<HttpsPeer> server;
        int port = 0;
    };

    bool StartNodeLocked(size_t node);
    ScriptedReply Serve(size_t node, const RecordedRequest& request);
    // Both give the documents to store with the answer; Serve stores them and records the
    // exchange at once, so whoever sees the documents also sees the request.
    ScriptedReply Bulk(size_t node, const RecordedRequest& request, std::vector<StoredDocument>* stored);
    ScriptedReply SingleDocument(size_t node, const std::string& index, const RecordedRequest& request,
                                 std::vector<StoredDocument>* stored);
    void Store(const StoredDocument& document);

    Options options_;
    mutable std::mutex nodesMutex_;  // guards nodes_
    std::vector<Node> nodes_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::string healthStatus_ = "green";
    int healthCode_ = 200;
    std::deque<int> itemStatuses_;
    std::deque<int> bulkReplies_;
    ItemRule rule_;
    std::vector<StoredDocument> documents_;
    std::vector<Exchange> exchanges_;
    std::map<size_t, uint64_t> attempts_;  // by the hash of a document line
    mutable std::multiset<size_t> awaited_;  // the counts WaitForDocuments calls wait for
    uint64_t nextId_ = 1;
};

}  // namespace gardelin::testing
