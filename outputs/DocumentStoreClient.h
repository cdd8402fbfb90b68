// DocumentStoreClient: the agent's HTTP(S) client of the remote document store.
//
// One client is built from each applied document-output configuration (hosts with their
// scheme, credentials, index names, TLS settings) and replaced, never changed, by the next.
// It speaks to one host at a time and moves to the next after a failed exchange, a refused
// single document, or a bulk answer with a document refused for good. It keeps a healthy
// flag so that, while sends succeed, no health request is made before each batch.
//
// Wire: GET <host>/_cluster/health; POST <host>/_bulk with "application/x-ndjson" bodies of
// {"create":{"_index":"NAME"}} and document line pairs, never empty and never over 1 MiB;
// POST <host>/NAME/_doc/ for one document. Every answer is JSON. A bulk answer 200 is first
// looked at by BulkAnswerScan: when it certainly says every document was created, its tree is
// not built; any other answer is parsed and judged as every answer is.
//
// Safety:
// - Credentials never reach a log line. The API key is kept only Base64-encoded (the form
//   sent behind "ApiKey "); all secrets are wiped when the client goes.
// - TLS is required for https hosts, verified as the TLS settings say (the HTTP client warns
//   for every request whose checks are off). With both checks off no CA, pin or client
//   certificate is used.
// - Credentials go to an http host only when the configured protocol is "http"
//   (allowPlainHttp); otherwise such a request is refused (-15 (NotPermitted)) and the next
//   host is tried.
//
// Bulk rules (SendBulk): a document whose index has no name, or whose two lines alone
// exceed the body limit, can never be sent: it is flagged rejected and taken out of the
// pending list into setAside before the request, so that the answer's items match the
// documents of the body one for one. Items answered 201 are accepted; 429, 408 and 5xx stay
// pending (unflagged) for a later batch; any other status is a refusal for good.
//
// Threads: a client is used by one thread at a time ("BulkConsumerThread"); it has no lock
// of its own. Its HTTP client serialises requests and is cancelled by HttpLib's abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/TlsConfig.h"
#include "foundation/ConditionVariable.h"
#include "foundation/HttpClient.h"
#include "foundation/HttpRequestOptions.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "outputs/BulkDocument.h"
#include "outputs/DataStreamIndex.h"

namespace gardelin {

class HttpClient;
class Map;

struct DocumentStoreCredentials {
    std::string username;
    std::string password;
    std::string apiKey;
    // The configured protocol is "http": credentials may travel without TLS.
    bool allowPlainHttp = false;

    DocumentStoreCredentials() = default;
    DocumentStoreCredentials(const DocumentStoreCredentials&) = default;
    DocumentStoreCredentials& operator=(const DocumentStoreCredentials&) = default;
    ~DocumentStoreCredentials();
};

class DocumentStoreClient {
public:
    static constexpr size_t kMaxBulkBytes = 1048576;
    static constexpr uint32_t kRequestTimeoutMs = 60000;

    // Builds a client; empty when an index name cannot be escaped or no HTTP client can be
    // made (traced). Hosts carry their scheme; trailing "/" are removed. `cancel`, when
    // given, ends the HTTP client's waits between retries of a whole answer 429 (without it
    // such an answer is not retried and counts as a failed request).
    static SharedHandle<DocumentStoreClient> Create(const std::vector<std::string>& hosts,
                                                    const DocumentStoreCredentials& credentials,
                                                    const std::map<DataStreamIndex, std::string>& indexNames,
                                                    const TlsConfig& tls, Signal* cancel = nullptr);

    ~DocumentStoreClient();
    DocumentStoreClient(const DocumentStoreClient&) = delete;
    DocumentStoreClient& operator=(const DocumentStoreClient&) = delete;

    // True when the client may send: at once while healthy, else after a health answer 200
    // whose "status" is not "red".
    bool HealthCheck();

    // One document into its index; 0 when the store created it.
    Status SendDocument(DataStreamIndex index, const std::string& json);

    // Sends the front of `pending` (see the bulk rules above) and moves what the store
    // accepted into `accepted`, keeping the order; documents taken out before the request
    // go to *setAside when given (flagged rejected either way). A failed exchange or an
    // answer other than 200 fails and leaves `pending` as it was, apart from the documents
    // set aside. 0 without a request when nothing could be put into the body.
    Status SendBulk(BulkDocumentList& pending, BulkDocumentList& accepted, BulkDocumentList* setAside = nullptr);

    // The stored (JSON-escaped) index name of a stream; -7 (NotFound) when it has none, logged
    // as "Invalid index enum [%d]" when logError is set.
    Status IndexName(DataStreamIndex index, std::string* out, bool logError) const;

    bool IsHealthy() const { return healthy_; }
    uint32_t CurrentHost() const { return currentHost_; }
    const std::vector<std::string>& Hosts() const { return hosts_; }
    // The whole-transfer time limit of the next requests (the consumer shortens it while it
    // drains at shutdown); 0 restores the default.
    void SetRequestTimeout(uint32_t milliseconds) {
        timeoutMs_ = milliseconds == 0 ? kRequestTimeoutMs : milliseconds;
    }

private:
    DocumentStoreClient() = default;

    // One exchange with the current host: adds TLS and credentials to the caller's options
    // (URL, method, content type) and parses the answer as JSON.
    Status Request(HttpRequestOptions& options, const std::string* body, int32_t* httpCode, Map* response);
    // Request's two halves: the exchange, which gives the answer's code and text, and the
    // parse of that text (logged, and the next host taken, when it is no JSON object).
    Status Exchange(HttpRequestOptions& options, const HttpBodyPieces* body, int32_t* httpCode, Buffer* answer);
    Status ParseAnswer(const Buffer& answer, Map* response);
    void NextHost();
    // SendBulk's body (into bulkPieces_ and bulkActions_): the documents it carries, in body
    // order, into *inBody, those it leaves out for later into *kept. Documents that can never
    // be sent leave the pending list now (into *setAside), so that the answer's items pair
    // with the body's documents. `pending` is left with moved-from entries.
    void BuildBulkBody(BulkDocumentList& pending, BulkDocumentList* setAside, BulkDocumentList* inBody,
                       BulkDocumentList* kept);
    // The answer's items of a bulk that had errors, in body order: created ones to
    // `accepted`; the others, the ones no item speaks for, then `kept` become `pending`.
    Status SortBulkItems(const Map& response, const BulkDocumentList& inBody, const BulkDocumentList& kept,
                         BulkDocumentList& pending, BulkDocumentList& accepted);

    std::unique_ptr<HttpClient> http_;
    std::vector<std::string> hosts_;
    uint32_t currentHost_ = 0;
    std::string username_;
    std::string password_;
    std::string encodedApiKey_;
    bool allowPlainHttp_ = false;
    std::map<DataStreamIndex, std::string> indexNames_;
    TlsConfig tls_;
    Signal* cancel_ = nullptr;
    uint32_t timeoutMs_ = kRequestTimeoutMs;
    bool healthy_ = false;
    // The pieces of the last bulk body and its action lines, their room kept for the next.
    HttpBodyPieces bulkPieces_;
    std::deque<std::string> bulkActions_;
};

}  // namespace gardelin
