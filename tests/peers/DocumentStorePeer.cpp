#include "tests/peers/DocumentStorePeer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace gardelin::testing {

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

ScriptedReply Json(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = "application/json";
    return reply;
}

ScriptedReply Error(int status, const std::string& type, const std::string& reason) {
    return Json(status, "{\"error\":{\"root_cause\":[{\"type\":" + Quoted(type) + ",\"reason\":" + Quoted(reason) +
                            "}],\"type\":" + Quoted(type) + ",\"reason\":" + Quoted(reason) +
                            "},\"status\":" + std::to_string(status) + "}");
}

const char* ErrorType(int status) {
    switch (status) {
        case 429: return "es_rejected_execution_exception";
        case 408: return "timeout_exception";
        case 409: return "version_conflict_engine_exception";
        default: return status >= 500 ? "unavailable_shards_exception" : "mapper_parsing_exception";
    }
}

// The text of `"_index":"..."` inside a create action line; false when the line is no create
// action.
bool ActionIndex(const std::string& line, std::string* index) {
    if (line.find("\"create\"") == std::string::npos) return false;
    const std::string key = "\"_index\":\"";
    const size_t start = line.find(key);
    if (start == std::string::npos) return false;
    const size_t from = start + key.size();
    const size_t end = line.find('"', from);
    if (end == std::string::npos || end == from) return false;
    *index = line.substr(from, end - from);
    return true;
}

std::vector<std::string> Lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string DocumentStorePeer::Exchange::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

DocumentStorePeer::DocumentStorePeer() : DocumentStorePeer(Options{}) {}

DocumentStorePeer::DocumentStorePeer(Options options) : options_(std::move(options)) {
    if (options_.nodes == 0) options_.nodes = 1;
}

DocumentStorePeer::~DocumentStorePeer() {
    Stop();
}

bool DocumentStorePeer::Start() {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    if (!nodes_.empty()) return false;
    nodes_.resize(options_.nodes);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        nodes_[i].port = i < options_.ports.size() ? options_.ports[i] : 0;
        if (!StartNodeLocked(i)) {
            for (Node& node : nodes_) {
                if (node.server) node.server->Stop();
            }
            nodes_.clear();
            return false;
        }
    }
    return true;
}

void DocumentStorePeer::Stop() {
    std::vector<Node> nodes;
    {
        std::lock_guard<std::mutex> lock(nodesMutex_);
        nodes.swap(nodes_);
    }
    for (Node& node : nodes) {
        if (node.server) node.server->Stop();
    }
}

bool DocumentStorePeer::StartNodeLocked(size_t node) {
    HttpsPeer::Options options;
    options.tls = options_.tls;
    options.certificates = options_.certificates;
    options.port = nodes_[node].port;
    auto server = std::make_unique<HttpsPeer>(options);
    server->SetHandler([this, node](const RecordedRequest& request) { return Serve(node, request); });
    if (!server->Start()) return false;
    nodes_[node].port = server->Port();
    nodes_[node].server = std::move(server);
    return true;
}

int DocumentStorePeer::Port(size_t node) const {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    return node < nodes_.size() ? nodes_[node].port : -1;
}

std::string DocumentStorePeer::Url(size_t node) const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port(node));
}

bool DocumentStorePeer::StopNode(size_t node) {
    std::unique_ptr<HttpsPeer> server;
    {
        std::lock_guard<std::mutex> lock(nodesMutex_);
        if (node >= nodes_.size() || !nodes_[node].server) return false;
        server = std::move(nodes_[node].server);
    }
    server->Stop();
    return true;
}

bool DocumentStorePeer::StartNode(size_t node) {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    if (node >= nodes_.size() || nodes_[node].server) return false;
    return StartNodeLocked(node);
}

void DocumentStorePeer::SetHealthStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    healthStatus_ = status;
}

void DocumentStorePeer::SetHealthCode(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    healthCode_ = code;
}

void DocumentStorePeer::EnqueueItemStatuses(const std::vector<int>& statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    itemStatuses_.insert(itemStatuses_.end(), statuses.begin(), statuses.end());
}

void DocumentStorePeer::SetItemRule(ItemRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rule_ = std::move(rule);
}

void DocumentStorePeer::EnqueueBulkReplies(const std::vector<int>& codes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bulkReplies_.insert(bulkReplies_.end(), codes.begin(), codes.end());
}

std::vector<DocumentStorePeer::StoredDocument> DocumentStorePeer::Documents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return documents_;
}

size_t DocumentStorePeer::DocumentCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return documents_.size();
}

std::vector<DocumentStorePeer::Exchange> DocumentStorePeer::Exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

std::vector<DocumentStorePeer::Exchange> DocumentStorePeer::BulkExchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Exchange> bulk;
    for (const Exchange& exchange : exchanges_) {
        if (exchange.path == "/_bulk") bulk.push_back(exchange);
    }
    return bulk;
}

size_t DocumentStorePeer::BulkRequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Exchange& exchange : exchanges_) count += exchange.path == "/_bulk" ? 1 : 0;
    return count;
}

void DocumentStorePeer::ClearExchanges() {
    {
        std::lock_guard<std::mutex> lock(nodesMutex_);
        for (Node& node : nodes_) {
            if (node.server) node.server->ClearRequests();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.clear();
}

void DocumentStorePeer::ClearDocuments() {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_.clear();
    attempts_.clear();
}

bool DocumentStorePeer::WaitForDocuments(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto awaited = awaited_.insert(count);
    const bool reached = changed_.wait_for(lock, timeout, [&] { return documents_.size() >= count; });
    awaited_.erase(awaited);
    return reached;
}

void DocumentStorePeer::Store(const StoredDocument& document) {
    // With the lock held.
    documents_.push_back(document);
    if (options_.documentsFile.empty()) return;
    // Documents carry what the agent saw (request heads with their credentials among them):
    // the file is its owner's alone, whatever the umask, and one an earlier run left open to
    // others is closed to them.
    const int fd = ::open(options_.documentsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || ((facts.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return;
    }
    const std::string line = "{\"_index\":" + Quoted(document.index) + ",\"_source\":" + document.source + "}\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    ::close(fd);
}

ScriptedReply DocumentStorePeer::Serve(size_t node, const RecordedRequest& request) {
    std::string path = request.path;
    const size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);

    ScriptedReply reply;
    std::vector<StoredDocument> stored;
    if (request.method == "GET" && path == "/_cluster/health") {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = healthCode_ == 200
                    ? Json(200, "{\"cluster_name\":\"gardelin-docstore-peer\",\"status\":" + Quoted(healthStatus_) +
                                    ",\"timed_out\":false,\"number_of_nodes\":" + std::to_string(options_.nodes) +
                                    "}")
                    : Error(healthCode_, "cluster_health_exception", "scripted health answer");
    } else if (request.method == "POST" && path == "/_bulk") {
        reply = Bulk(node, request, &stored);
    } else if (request.method == "POST" && path.size() > 7 && path.compare(path.size() - 6, 6, "/_doc/") == 0) {
        reply = SingleDocument(node, path.substr(1, path.size() - 7), request, &stored);
    } else {
        reply = Error(404, "not_found", "no handler found for uri [" + request.path + "] and method [" +
                                            request.method + "]");
    }

    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.push_back({node, request.method, request.path, request.headers, request.body, reply.status,
                          std::chrono::steady_clock::now()});
    for (const StoredDocument& document : stored) Store(document);
    // Waiters are woken only once the smallest count one waits for is there: a waiter woken
    // after every exchange would take processor time from the sender it is timing.
    if (!awaited_.empty() && documents_.size() >= *awaited_.begin()) changed_.notify_all();
    return reply;
}

ScriptedReply DocumentStorePeer::SingleDocument(size_t node, const std::string& index, const RecordedRequest& request,
                                                std::vector<StoredDocument>* stored) {
    if (request.body.empty() || request.body.front() != '{' || request.body.back() != '}') {
        return Error(400, "mapper_parsing_exception", "failed to parse");
    }
    stored->push_back({node, index, request.body});
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = std::to_string(nextId_++);
    return Json(201, "{\"_index\":" + Quoted(index) + ",\"_id\":" + Quoted(id) +
                         ",\"_version\":1,\"result\":\"created\"}");
}

ScriptedReply DocumentStorePeer::Bulk(size_t node, const RecordedRequest& request,
                                      std::vector<StoredDocument>* stored) {
    const std::string contentType = request.Header("Content-Type");
    if (contentType.rfind("application/x-ndjson", 0) != 0 && contentType.rfind("application/json", 0) != 0) {
        return Error(406, "content_type_exception", "Content-Type header [" + contentType + "] is not supported");
    }
    if (request.body.empty()) return Error(400, "parse_exception", "request body is required");
    std::vector<std::string> lines = Lines(request.body);
    if (lines.size() % 2 != 0) {
        return Error(400, "illegal_argument_exception", "The bulk request must be terminated by a newline [\\n]");
    }
    std::vector<BulkItem> items;
    for (size_t i = 0; i < lines.size(); i += 2) {
        BulkItem item;
        item.node = node;
        item.position = i / 2;
        if (!ActionIndex(lines[i], &item.index)) {
            return Error(400, "illegal_argument_exception", "Malformed action/metadata line [" + std::to_string(i + 1) + "]");
        }
        item.source = std::move(lines[i + 1]);
        items.push_back(std::move(item));
    }

    ItemRule rule;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bulkReplies_.empty()) {
            const int code = bulkReplies_.front();
            bulkReplies_.pop_front();
            return Error(code, ErrorType(code), "scripted bulk answer");
        }
        rule = rule_;
        for (BulkItem& item : items) item.attempt = ++attempts_[std::hash<std::string>()(item.source)];
    }

    std::vector<int> statuses(items.size(), 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int& status : statuses) {
            if (itemStatuses_.empty()) break;
            status = itemStatuses_.front();
            itemStatuses_.pop_front();
        }
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (statuses[i] == 0 && rule) statuses[i] = rule(items[i]);
        if (statuses[i] == 0) statuses[i] = 201;
        const std::string& source = items[i].source;
        if (statuses[i] == 201 && (source.empty() || source.front() != '{' || source.back() != '}')) statuses[i] = 400;
    }

    std::string answer = "{\"took\":1,\"errors\":";
    bool errors = false;
    std::string list;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) list.push_back(',');
        const int status = statuses[i];
        if (status == 201) {
            stored->push_back({node, items[i].index, items[i].source});
            list += "{\"create\":{\"_index\":" + Quoted(items[i].index) + ",\"_id\":" + Quoted(std::to_string(nextId_++)) +
                    ",\"_version\":1,\"result\":\"created\",\"status\":201}}";
        } else {
            errors = true;
            list += "{\"create\":{\"_index\":" + Quoted(items[i].index) + ",\"_id\":null,\"status\":" +
                    std::to_string(status) + ",\"error\":{\"type\":" + Quoted(ErrorType(status)) +
                    ",\"reason\":" + Quoted("scripted item status " + std::to_string(status)) + "}}}";
        }
    }
    answer += errors ? "true" : "false";
    answer += ",\"items\":[" + list + "]}";
    return Json(200, std::move(answer));
}

}  // namespace gardelin::testing
