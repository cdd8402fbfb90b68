// Shared pieces of the document-store tests: index names for every stream, documents, and
// clients pointed at the loopback document-store peer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/TlsConfig.h"
#include "outputs/BulkDocument.h"
#include "outputs/DocumentStoreClient.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin::testing {

inline std::map<DataStreamIndex, std::string> TestIndexNames() {
    std::map<DataStreamIndex, std::string> names;
    for (const auto& [dataset, index] : DefaultDatasets()) {
        names[index] = (index >= DataStreamIndex::Metadata && index <= DataStreamIndex::Metrics ? "metrics-" : "logs-") +
                       dataset + "-default";
    }
    return names;
}

// A document of the stream whose JSON text carries its id and, padded, about `size` bytes.
inline SharedHandle<BulkDocument> TestDocument(const std::string& id,
                                               DataStreamIndex index = DataStreamIndex::ProcessEvents,
                                               size_t size = 0) {
    auto document = MakeShared<BulkDocument>();
    document->index = index;
    document->id = id;
    document->json = "{\"event\":{\"id\":\"" + id + "\"}";
    if (size > document->json.size() + 16) document->json += ",\"pad\":\"" + std::string(size - document->json.size() - 10, 'x') + "\"";
    document->json += "}";
    return document;
}

inline DocumentStorePeer::Options PeerOptions(size_t nodes, bool tls = false) {
    DocumentStorePeer::Options options;
    options.nodes = nodes;
    options.tls = tls;
    return options;
}

inline SharedHandle<DocumentStoreClient> TestClient(const std::vector<std::string>& hosts,
                                                    const DocumentStoreCredentials& credentials = {},
                                                    const TlsConfig& tls = {}) {
    return DocumentStoreClient::Create(hosts, credentials, TestIndexNames(), tls);
}

}  // namespace gardelin::testing
