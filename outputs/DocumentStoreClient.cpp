#include "outputs/DocumentStoreClient.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "datamodel/Map.h"
#include "datamodel/Vector.h"
#include "foundation/Buffer.h"
#include "foundation/Encoding.h"
#include "foundation/HttpClient.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "outputs/BulkAnswerScan.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DocumentStoreClient";
constexpr char kPinPrefix[] = "sha256//";

void WipeText(std::string* text) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Answers the store asks to be sent again later: throttled, timed out, or a passing fault
// of the store itself. Everything else that is not 201 is a refusal for good.
bool IsRetriedItemStatus(uint32_t status) {
    return status == 429 || status == 408 || (status >= 500 && status <= 599);
}

}  // namespace

DocumentStoreCredentials::~DocumentStoreCredentials() {
    WipeText(&username);
    WipeText(&password);
    WipeText(&apiKey);
}

DocumentStoreClient::~DocumentStoreClient() {
    WipeText(&username_);
    WipeText(&password_);
    WipeText(&encodedApiKey_);
    WipeText(&tls_.key);
}

SharedHandle<DocumentStoreClient> DocumentStoreClient::Create(
    const std::vector<std::string>& hosts, const DocumentStoreCredentials& credentials,
    const std::map<DataStreamIndex, std::string>& indexNames, const TlsConfig& tls, Signal* cancel) {
    std::map<DataStreamIndex, std::string> escaped;
    for (const auto& [index, name] : indexNames) {
        std::string text;
        const Status status = Strings::JsonEscapeString(name, &text);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return {};
        }
        escaped.emplace(index, std::move(text));
    }

    std::unique_ptr<HttpClient> http = HttpLib::CreateClient();
    if (!http) {
        GLOG_STATUS(Status::ExternalFailure);
        return {};
    }

    // The API key is only ever needed in the form that is sent.
    std::string encodedKey;
    if (!credentials.apiKey.empty()) {
        char* text = nullptr;
        size_t length = 0;
        const Status status = Encoding::Base64Encode(credentials.apiKey.data(), credentials.apiKey.size(), &text, &length);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return {};
        }
        encodedKey.assign(text, length);
        OPENSSL_cleanse(text, length);
        Memory::Free(text);
    }

    SharedHandle<DocumentStoreClient> client(new (std::nothrow) DocumentStoreClient());
    if (!client) {
        WipeText(&encodedKey);
        GLOG_STATUS(Status::OutOfMemory);
        return {};
    }
    client->http_ = std::move(http);
    for (std::string host : hosts) {
        while (!host.empty() && host.back() == '/') host.pop_back();
        client->hosts_.push_back(std::move(host));
    }
    client->username_ = credentials.username;
    client->password_ = credentials.password;
    client->encodedApiKey_ = std::move(encodedKey);
    client->allowPlainHttp_ = credentials.allowPlainHttp;
    client->indexNames_ = std::move(escaped);
    client->tls_ = tls;
    client->cancel_ = cancel;
    return client;
}

void DocumentStoreClient::NextHost() {
    ++currentHost_;
    if (currentHost_ >= hosts_.size()) currentHost_ = 0;
}

Status DocumentStoreClient::IndexName(DataStreamIndex index, std::string* out, bool logError) const {
    const auto found = indexNames_.find(index);
    if (found == indexNames_.end()) {
        if (logError) GLOG(Logging::Error, "Invalid index enum [%d]", static_cast<int>(index));
        return GLOG_FAIL(Status::NotFound);
    }
    *out = found->second;
    return Status::Success;
}

Status DocumentStoreClient::Request(HttpRequestOptions& options, const std::string* body, int32_t* httpCode,
                                    Map* response) {
    Buffer answer;
    int32_t code = 0;
    HttpBodyPieces pieces;
    if (body != nullptr) pieces.push_back(*body);
    const Status sent = Exchange(options, body != nullptr ? &pieces : nullptr, &code, &answer);
    if (sent != Status::Success) return sent;
    const Status parsed = ParseAnswer(answer, response);
    if (parsed != Status::Success) return parsed;
    *httpCode = code;
    return Status::Success;
}

Status DocumentStoreClient::Exchange(HttpRequestOptions& options, const HttpBodyPieces* body, int32_t* httpCode,
                                     Buffer* answer) {
    if (!http_) {
        NextHost();
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    if (currentHost_ >= hosts_.size()) {
        NextHost();
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    const std::string& host = hosts_[currentHost_];
    const bool https = StartsWith(host, "https://");

    const bool hasLogin = !username_.empty() && !password_.empty();
    if (!https && (hasLogin || !encodedApiKey_.empty()) && !allowPlainHttp_) {
        // Secrets in clear text only where the policy chose plain http itself.
        GLOG(Logging::Error, "Refusing to send credentials without TLS to [%s]; the protocol is not http",
             HttpLib::RedactUrl(host).c_str());
        NextHost();
        return GLOG_FAIL(Status::NotPermitted);
    }

    options.requireTls = https;
    options.verifyPeer = tls_.verifyPeer;
    options.verifyHost = tls_.verifyHostname;
    // A setting that cannot be taken (a CA or client certificate without a PEM block) must
    // not leave the request to go out without it: to the system's CAs, or unauthenticated.
    Status taken = Status::Success;
    auto take = [&taken](Status status) {
        if (taken == Status::Success) taken = status;
    };
    if (tls_.verifyPeer || tls_.verifyHostname) {
        if (!tls_.certificateAuthorities.empty())
            take(options.SetCaCertificates(tls_.certificateAuthorities.c_str()));
        if (!tls_.caSha256.empty()) {
            const std::string pin = StartsWith(tls_.caSha256, kPinPrefix) ? tls_.caSha256 : kPinPrefix + tls_.caSha256;
            take(options.SetPinnedPublicKey(pin.c_str()));
        }
        if (!tls_.key.empty() && !tls_.certificate.empty()) {
            take(options.SetClientCertificate(tls_.certificate.c_str(), tls_.key.c_str()));
        }
    }
    if (hasLogin) {
        take(options.SetUserName(username_.c_str()));
        take(options.SetPassword(password_.c_str()));
    }
    if (!encodedApiKey_.empty()) take(options.SetApiKey(encodedApiKey_.c_str()));
    if (taken != Status::Success) return GLOG_FAIL(taken);
    options.timeoutMs = timeoutMs_;
    options.cancelSignal = cancel_;

    const Status sent = body != nullptr ? http_->Send(&options, *body, answer, nullptr, httpCode)
                                        : http_->Send(&options, nullptr, 0, answer, nullptr, httpCode);
    if (sent != Status::Success) {
        NextHost();
        return GLOG_FAIL(sent);
    }
    return Status::Success;
}

Status DocumentStoreClient::ParseAnswer(const Buffer& answer, Map* response) {
    Map parsed;
    const Status parsedStatus = parsed.FromJson(answer.View());
    if (parsedStatus != Status::Success) {
        GLOG(Logging::Error, "Failed to parse response json : %.*s", static_cast<int>(answer.Size()),
             answer.CharData());
        NextHost();
        return GLOG_FAIL(parsedStatus);
    }
    response->MoveFrom(parsed);
    return Status::Success;
}

bool DocumentStoreClient::HealthCheck() {
    if (currentHost_ >= hosts_.size()) {
        GLOG_STATUS(Status::InvalidConfiguration);
        return healthy_;
    }
    if (!http_) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return healthy_;
    }
    if (healthy_) return true;

    HttpRequestOptions options;
    const std::string url = hosts_[currentHost_] + "/_cluster/health";
    if (options.SetUrl(url.c_str()) != Status::Success) {
        GLOG_STATUS(Status::InvalidParameter);
        return healthy_;
    }
    options.method = HttpMethod::Get;
    int32_t code = 0;
    Map response;
    const Status status = Request(options, nullptr, &code, &response);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return healthy_;
    }
    if (code != 200) {
        GLOG(Logging::Error, "HTTP Status Code (%ld): %s", static_cast<long>(code), response.ToJsonString().c_str());
        GLOG_STATUS(Status::HttpNon200);
        return healthy_;
    }
    std::string clusterStatus;
    const Status read = response.GetString("status", &clusterStatus);
    if (read != Status::Success) {
        GLOG_STATUS(read);
    } else if (clusterStatus == "red") {
        GLOG(Logging::Notice, "Cluster status is red. Not connecting.");
        GLOG_STATUS(Status::ExternalFailure);
    } else {
        healthy_ = true;
    }
    return healthy_;
}

Status DocumentStoreClient::SendDocument(DataStreamIndex index, const std::string& json) {
    if (currentHost_ >= hosts_.size()) return GLOG_FAIL(Status::InvalidConfiguration);
    if (!http_) return GLOG_FAIL(Status::UnexpectedFailure);
    std::string name;
    const Status named = IndexName(index, &name, true);
    if (named != Status::Success) return named;

    HttpRequestOptions options;
    const std::string url = hosts_[currentHost_] + "/" + name + "/_doc/";
    (void)options.SetUrl(url.c_str());  // without a URL Send refuses the request
    (void)options.SetContentType("application/json");  // a constant without CR or LF
    options.method = HttpMethod::Post;
    int32_t code = 0;
    Map response;
    Status status = Request(options, &json, &code, &response);
    if (status != Status::Success) {
        healthy_ = false;
        return status;
    }
    healthy_ = code == 201;
    if (code != 201) {
        GLOG(Logging::Error, "HTTP Status Code (%ld): %s", static_cast<long>(code), response.ToJsonString().c_str());
        return GLOG_FAIL(Status::HttpNon200);
    }
    std::string result;
    if (response.GetString("result", &result) == Status::Success && result == "created") return Status::Success;
    Map error;
    if (response.GetMap("error", &error) == Status::Success) {
        std::string reason;
        (void)error.GetString("reason", &reason);  // no reason: logged empty
        GLOG(Logging::Error, "Failed to create in index (%s) json (%s) because reason (%s)", name.c_str(),
             json.c_str(), reason.c_str());
        NextHost();
    }
    return GLOG_FAIL(Status::ExternalFailure);
}

Status DocumentStoreClient::SendBulk(BulkDocumentList& pending, BulkDocumentList& accepted, BulkDocumentList* setAside) {
    if (currentHost_ >= hosts_.size()) {
        healthy_ = false;
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    if (!http_) {
        healthy_ = false;
        return GLOG_FAIL(Status::UnexpectedFailure);
    }

    BulkDocumentList inBody;
    BulkDocumentList kept;
    BuildBulkBody(pending, setAside, &inBody, &kept);
    pending.clear();
    pending.insert(pending.end(), inBody.begin(), inBody.end());
    pending.insert(pending.end(), kept.begin(), kept.end());
    if (inBody.empty()) return Status::Success;

    HttpRequestOptions options;
    const std::string url = hosts_[currentHost_] + "/_bulk";
    (void)options.SetUrl(url.c_str());  // without a URL Send refuses the request
    (void)options.SetContentType("application/x-ndjson");  // a constant without CR or LF
    options.method = HttpMethod::Post;
    // Every document of the body created: they go to the front of `accepted`, what the body
    // left out stays pending.
    const auto acceptBody = [&]() {
        accepted.insert(accepted.begin(), std::make_move_iterator(inBody.begin()), std::make_move_iterator(inBody.end()));
        pending.clear();
        pending.insert(pending.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    };
    int32_t code = 0;
    Buffer answer;
    Status status = Exchange(options, &bulkPieces_, &code, &answer);
    if (status == Status::Success && code == 200 &&
        BulkAnswerScan::Scan(answer.View()) == BulkAnswerScan::Verdict::AllCreated) {
        // The common answer: its tree would tell nothing more (the scan leaves every other
        // answer to the parse below).
        healthy_ = true;
        acceptBody();
        return Status::Success;
    }
    Map response;
    if (status == Status::Success) status = ParseAnswer(answer, &response);
    if (status != Status::Success) {
        healthy_ = false;
        return status;
    }
    if (code != 200) {
        GLOG(Logging::Error, "HTTP Status Code (%ld): %s", static_cast<long>(code), response.ToJsonString().c_str());
        healthy_ = false;
        return GLOG_FAIL(Status::HttpNon200);
    }
    healthy_ = true;
    bool errors = false;
    const Status errorsRead = response.GetBool("errors", &errors);
    if (errorsRead != Status::Success) return GLOG_FAIL(errorsRead);

    if (!errors) {
        acceptBody();
        return Status::Success;
    }
    return SortBulkItems(response, inBody, kept, pending, accepted);
}

void DocumentStoreClient::BuildBulkBody(BulkDocumentList& pending, BulkDocumentList* setAside,
                                        BulkDocumentList* inBody, BulkDocumentList* kept) {
    // The body goes out as pieces (action line, document text, line end) that the HTTP
    // client reads straight into its send buffer: the documents' texts are not copied into a
    // whole body first. The documents of the body and the action lines (in a deque, whose
    // elements never move) hold the pieces' bytes until the request is over.
    HttpBodyPieces& body = bulkPieces_;
    body.clear();
    bulkActions_.clear();
    inBody->reserve(pending.size());
    body.reserve(3 * pending.size());
    size_t total = 0;
    size_t next = 0;
    std::string name;
    // The action line of the stream in hand: consecutive documents mostly share it.
    std::string_view action;
    DataStreamIndex actionIndex = DataStreamIndex::Alerts;
    bool haveAction = false;
    for (; next < pending.size(); ++next) {
        SharedHandle<BulkDocument>& document = pending[next];
        if (!haveAction || document->index != actionIndex) {
            if (IndexName(document->index, &name, true) != Status::Success) {
                GLOG(Logging::Error, "Failed to populate index for %s", document->json.c_str());
                document->rejected = true;
                if (setAside != nullptr) setAside->push_back(document);
                continue;
            }
            bulkActions_.push_back("{\"create\":{\"_index\":\"" + name + "\"}}\n");
            action = bulkActions_.back();
            actionIndex = document->index;
            haveAction = true;
        }
        const size_t length = action.size() + document->json.size() + 1;
        if (length > kMaxBulkBytes) {
            // No body could ever carry it; left in place it would hold back every later one.
            GLOG(Logging::Error, "Setting aside document %s: its bulk lines (%zu bytes) exceed the max size (%zu)",
                 document->id.c_str(), length, kMaxBulkBytes);
            document->rejected = true;
            if (setAside != nullptr) setAside->push_back(document);
            continue;
        }
        if (total + length > kMaxBulkBytes) {
            GLOG(Logging::Debug, "Not sending all documents; size (%zu) exceeded max size (%zu)", total + length,
                 kMaxBulkBytes);
            break;
        }
        total += length;
        body.push_back(action);
        body.push_back(document->json);
        body.push_back("\n");
        inBody->push_back(std::move(document));
    }
    // What the body left out keeps its place behind the body's documents.
    kept->reserve(pending.size() - next);
    for (; next < pending.size(); ++next) kept->push_back(std::move(pending[next]));
}

Status DocumentStoreClient::SortBulkItems(const Map& response, const BulkDocumentList& inBody,
                                          const BulkDocumentList& kept, BulkDocumentList& pending,
                                          BulkDocumentList& accepted) {
    Vector* items = nullptr;
    const Status itemsRead = response.GetVector("items", &items);
    if (itemsRead != Status::Success) return GLOG_FAIL(itemsRead);
    BulkDocumentList retried;
    bool hardFailure = false;
    Status walk = Status::Success;
    size_t position = 0;
    for (; position < inBody.size() && position < items->Size(); ++position) {
        const SharedHandle<BulkDocument>& document = inBody[position];
        Map item;
        walk = items->GetMapAt(position, &item);
        if (walk != Status::Success) break;
        Map create;
        if (item.GetMap("create", &create) != Status::Success) {
            document->rejected = true;
            retried.push_back(document);
            continue;
        }
        uint32_t itemStatus = 0;
        walk = create.GetU32("status", &itemStatus);
        if (walk != Status::Success) break;
        if (itemStatus == 201) {
            accepted.push_back(document);
            continue;
        }
        std::string reason = "unknown";
        Map error;
        if (create.GetMap("error", &error) == Status::Success) (void)error.GetString("reason", &reason);
        GLOG(Logging::Notice, "Failed to create in index (%d) json (%s) reason (%s) status (%u)",
             static_cast<int>(document->index), document->json.c_str(), reason.c_str(), itemStatus);
        if (!IsRetriedItemStatus(itemStatus)) {
            document->rejected = true;
            hardFailure = true;
        }
        retried.push_back(document);
    }
    // Documents the walk did not reach stay pending as they were.
    for (; position < inBody.size(); ++position) retried.push_back(inBody[position]);
    pending.assign(retried.begin(), retried.end());
    pending.insert(pending.end(), kept.begin(), kept.end());
    if (walk != Status::Success) return GLOG_FAIL(walk);
    if (hardFailure) NextHost();
    return Status::Success;
}

}  // namespace gardelin
