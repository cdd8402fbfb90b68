#include "foundation/HttpClient.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "foundation/CanonicalizePem.h"
#include "foundation/HttpResultLog.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "HttpLib";
constexpr char kRedacted[] = "<redacted>";
constexpr unsigned int kClearServerNameExtension = 0xff00;

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer must hold libcurl's text");

struct GlobalState {
    RecursiveMutex lock;
    uint32_t clientCount = 0;
    Status initStatus = Status::Success;
    std::atomic<bool> abortAll{false};
};

// Never destroyed: clients held by other process-wide objects may be released after the
// static destructors of this file have run.
GlobalState& Global() {
    static GlobalState* state = new GlobalState;
    return *state;
}

void Wipe(std::string* text) {
    if (text->empty()) return;
    OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

enum class TlsMaterialKind : int32_t { CaCertificates = 1, ClientCertificate = 2, ClientKey = 3 };

struct TlsMaterial {
    std::string pem;
    TlsMaterialKind kind;

    TlsMaterial(std::string text, TlsMaterialKind materialKind) : pem(std::move(text)), kind(materialKind) {}
    TlsMaterial(TlsMaterial&& other) noexcept : pem(std::move(other.pem)), kind(other.kind) {}
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;
    ~TlsMaterial() { Wipe(&pem); }
};

struct TlsContextData {
    std::vector<TlsMaterial> materials;
    bool removeServerName = false;
};

struct ResponseBuffer {
    Buffer data;
    uint64_t limit = 0;
    bool tooBig = false;
};

// The header list owns libcurl's copies of the header lines; some carry credentials, so
// they are wiped before libcurl frees them.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* node = list_; node != nullptr; node = node->next) {
            if (node->data != nullptr) OPENSSL_cleanse(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(list_);
    }
    curl_slist** Slot() { return &list_; }
    curl_slist* Get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

bool IsSecretHeader(const char* name) {
    return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "X-Signature") == 0 ||
           strcasecmp(name, "Proxy-Authorization") == 0;
}

Status AppendHeader(curl_slist** list, const char* name, const char* value) {
    if (list == nullptr || name == nullptr || value == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    std::string line;
    try {
        line.reserve(std::strlen(name) + 2 + std::strlen(value));
        line.append(name).append(": ").append(value);
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::ExternalFailure);
        return Status::ExternalFailure;
    }
    if (IsSecretHeader(name)) {
        GLOG(Logging::Debug, "Added header: [%s: %s]", name, kRedacted);
    } else {
        GLOG(Logging::Debug, "Added header: [%s]", line.c_str());
    }
    curl_slist* appended = curl_slist_append(*list, line.c_str());
    Wipe(&line);
    if (appended == nullptr) {
        GLOG_STATUS(Status::ExternalFailure);
        return Status::ExternalFailure;
    }
    *list = appended;
    return Status::Success;
}

size_t AppendCallback(char* data, size_t size, size_t count, void* user) {
    auto* buffer = static_cast<ResponseBuffer*>(user);
    size_t length = 0;
    if (__builtin_mul_overflow(size, count, &length)) {
        buffer->tooBig = true;
        return 0;
    }
    if (length == 0) return 0;
    const uint64_t held = buffer->data.Size();
    if (length > buffer->limit || held > buffer->limit - length) {
        buffer->tooBig = true;
        return 0;
    }
    if (buffer->data.Append(data, length) != Status::Success) {
        // Out of memory: give the memory back and let libcurl end the transfer.
        buffer->data = Buffer();
        return 0;
    }
    return length;
}

int TransferProgressCallback(void* /*user*/, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Global().abortAll.load(std::memory_order_relaxed) ? 1 : 0;
}

// Encrypted keys are refused rather than prompting on a terminal for a passphrase.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    return 0;
}

const char* OpenSslErrorText(char* text, size_t size) {
    ERR_error_string_n(ERR_get_error(), text, size);
    return text;
}

// The add callback of the custom client extension: OpenSSL calls the add callbacks of
// custom extensions before it writes the server-name extension, so clearing the host name
// here sends a ClientHello without one. The extension itself is never added.
int ClearServerNameCallback(SSL* ssl, unsigned int /*type*/, const unsigned char** /*out*/,
                            size_t* /*length*/, int* /*alert*/, void* /*arg*/) {
    SSL_set_tlsext_host_name(ssl, nullptr);
    return 0;
}

CURLcode SslContextCallback(CURL* /*curl*/, void* sslContext, void* user) {
    auto* data = static_cast<TlsContextData*>(user);
    if (data == nullptr || sslContext == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return CURLE_SSL_CERTPROBLEM;
    }
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (data->removeServerName &&
        SSL_CTX_add_client_custom_ext(context, kClearServerNameExtension, ClearServerNameCallback, nullptr,
                                      nullptr, nullptr, nullptr) != 1) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return CURLE_SSL_CERTPROBLEM;
    }
    // Secure memory: the BIO wipes what it held, also when it grows.
    BIO* bio = BIO_new(BIO_s_secmem());
    if (bio == nullptr) {
        GLOG_STATUS(Status::OutOfMemory);
        return CURLE_SSL_CERTPROBLEM;
    }
    X509* clientCertificate = nullptr;
    EVP_PKEY* clientKey = nullptr;
    char errorText[256];
    Status status = Status::Success;
    for (const TlsMaterial& material : data->materials) {
        const int length = static_cast<int>(material.pem.size());
        const bool written = material.pem.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
                             BIO_write(bio, material.pem.data(), length) == length;
        if (material.kind == TlsMaterialKind::CaCertificates) {
            if (!written) {
                GLOG(Logging::Error, "Failed to write certificate into BIO memory");
                status = Status::ExternalFailure;
                break;
            }
            X509_STORE* store = SSL_CTX_get_cert_store(context);
            if (store == nullptr) {
                GLOG(Logging::Error, "Failed to get the current certificate store");
                status = Status::ExternalFailure;
                break;
            }
            while (X509* certificate = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) {
                if (X509_STORE_add_cert(store, certificate) != 1) {
                    GLOG(Logging::Debug, "Failed to add a certificate to the cert store");
                }
                X509_free(certificate);
            }
            // The read that ended the loop left "no start line" behind; it must not stand in
            // for the error of a later step.
            ERR_clear_error();
        } else if (material.kind == TlsMaterialKind::ClientCertificate) {
            if (!written) {
                GLOG(Logging::Error, "Failed to write certificate into BIO memory : %s",
                     OpenSslErrorText(errorText, sizeof errorText));
                status = Status::ExternalFailure;
                break;
            }
            X509_free(clientCertificate);
            clientCertificate = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
            if (clientCertificate == nullptr) {
                GLOG(Logging::Error, "Failed to read PEM formatted cert from BIO buffer : %s",
                     OpenSslErrorText(errorText, sizeof errorText));
                status = Status::ExternalFailure;
                break;
            }
            if (SSL_CTX_use_certificate(context, clientCertificate) != 1) {
                GLOG(Logging::Error, "Failed to set client certificate : %s",
                     OpenSslErrorText(errorText, sizeof errorText));
                status = Status::ExternalFailure;
                break;
            }
        } else if (material.kind == TlsMaterialKind::ClientKey) {
            if (!written) {
                GLOG(Logging::Error, "Failed to write certificate into BIO memory : %s",
                     OpenSslErrorText(errorText, sizeof errorText));
                status = Status::ExternalFailure;
                break;
            }
            EVP_PKEY_free(clientKey);
            clientKey = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
            if (clientKey == nullptr) {
                GLOG(Logging::Error, "Failed to read PEM formatted key from BIO buffer : %s",
                     OpenSslErrorText(errorText, sizeof errorText));
                status = Status::ExternalFailure;
                break;
            }
            if (SSL_CTX_use_PrivateKey(context, clientKey) != 1) {
                GLOG(Logging::Error, "Failed to set client key : %s",
                     OpenSslErrorText(errorText, sizeof errorText));
                status = Status::ExternalFailure;
                break;
            }
        } else {
            status = Status::InvalidType;
            break;
        }
    }
    BIO_free(bio);
    EVP_PKEY_free(clientKey);
    X509_free(clientCertificate);
    ERR_clear_error();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

// A digest of everything that shapes a connection's TLS set-up beyond what libcurl compares
// itself when it picks a connection to reuse (it does not know what the context callback
// installed). Key material enters only through the digest.
std::string ConnectionKey(const HttpRequestOptions& options) {
    if (!options.requireTls) return "default";
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    if (digest == nullptr) return {};
    bool ok = EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1;
    const auto add = [&](const std::optional<std::string>& text) {
        const uint64_t length = text ? text->size() + 1 : 0;
        ok = ok && EVP_DigestUpdate(digest, &length, sizeof length) == 1;
        if (text) ok = ok && EVP_DigestUpdate(digest, text->data(), text->size()) == 1;
    };
    const unsigned char flags[] = {static_cast<unsigned char>(options.verifyPeer),
                                   static_cast<unsigned char>(options.verifyHost),
                                   static_cast<unsigned char>(options.removeServerName)};
    ok = ok && EVP_DigestUpdate(digest, flags, sizeof flags) == 1;
    add(options.caCertificates);
    add(options.clientCertificate);
    add(options.clientKey);
    add(options.pinnedPublicKey);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(digest, value, &length) == 1;
    EVP_MD_CTX_free(digest);
    if (!ok) return {};
    return std::string(reinterpret_cast<const char*>(value), length);
}

const char* MethodWord(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Delete: return "DELETE";
        case HttpMethod::Put: return "PUT";
        default: return "HTTP";
    }
}

Status Fail(Status status) {
    GLOG_STATUS(status);
    return status;
}

}  // namespace

namespace HttpLib {

Status GlobalAcquire() {
    GlobalState& global = Global();
    MutexGuard guard(global.lock);
    Status status = global.initStatus;
    if (global.clientCount == 0) {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            status = Status::ExternalFailure;
            global.abortAll.store(true);
        } else {
            status = Status::Success;
            global.abortAll.store(false);
        }
        global.initStatus = status;
    }
    ++global.clientCount;
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

Status GlobalRelease() {
    GlobalState& global = Global();
    MutexGuard guard(global.lock);
    if (global.clientCount == 0) return Fail(Status::InvalidState);
    if (global.clientCount == 1 && global.initStatus == Status::Success) {
        global.abortAll.store(true);
        curl_global_cleanup();
    }
    --global.clientCount;
    return Status::Success;
}

void AbortAllTransfers() {
    GlobalState& global = Global();
    MutexGuard guard(global.lock);
    global.abortAll.store(true);
}

std::unique_ptr<HttpClient> CreateClient() {
    std::unique_ptr<HttpClient> client;
    try {
        client.reset(new HttpClient());
    } catch (const std::exception&) {
        // Out of memory, or the client's lock could not be made.
    }
    if (!client) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    const Status status = GlobalAcquire();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return nullptr;
    }
    client->holdsGlobalInit_ = true;
    client->handle_ = curl_easy_init();
    if (client->handle_ == nullptr) {
        GLOG_STATUS(Status::ExternalFailure);
        return nullptr;
    }
    return client;
}

uint32_t Next429WaitSeconds(uint32_t previous) {
    const double next = std::ceil(static_cast<double>(previous) * 1.2);
    // The wait is logged with %d.
    return next >= static_cast<double>(std::numeric_limits<int32_t>::max())
               ? static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
               : static_cast<uint32_t>(next);
}

std::string RedactUrl(std::string_view url) {
    // The user information ends at the last '@' of the authority. A password may hold '/',
    // '?' or '#' when it was not percent-encoded, so when the authority by those delimiters
    // has no '@', any '@' before the query still counts: wrongly hiding a part of a path is
    // harmless, showing a password is not.
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
        size_t queryStart = url.find_first_of("?#", start);
        if (queryStart == std::string_view::npos) queryStart = url.size();
        at = url.substr(start, queryStart - start).rfind('@');
        if (at == std::string_view::npos) {
            // Even a query or fragment may be a mangled password: hide everything up to the
            // last '@' of the whole text.
            at = url.substr(start).rfind('@');
            if (at == std::string_view::npos) return std::string(url);
        }
    }
    std::string redacted(url.substr(0, start));
    redacted += kRedacted;
    redacted += url.substr(start + at);
    return redacted;
}

}  // namespace HttpLib

HttpClient::~HttpClient() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    if (holdsGlobalInit_) HttpLib::GlobalRelease();
}

Status HttpClient::Send(const HttpRequestOptions* options, const void* body, size_t bodyLength,
                        Buffer* responseBody, Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries) {
    if (options == nullptr) return Fail(Status::InvalidParameter);
    MutexGuard guard(lock_);
    curl_easy_reset(handle_);
    std::memset(errorText_, 0, sizeof errorText_);
    errorText_[0] = ' ';
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, TransferProgressCallback);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);

    const auto direct = [&]() {
        GLOG(Logging::Debug, "Making HTTP request without a proxy");
        // The empty text also keeps libcurl from taking a proxy from the environment.
        if (curl_easy_setopt(handle_, CURLOPT_PROXY, "") != CURLE_OK) return Fail(Status::ExternalFailure);
        return Perform(*options, body, bodyLength, responseBody, responseHeaders, httpCode, retries);
    };
    switch (options->proxyMode) {
        case HttpProxyMode::Direct: return direct();
        case HttpProxyMode::Proxies:
            return PerformWithProxies(*options, body, bodyLength, responseBody, responseHeaders, httpCode,
                                      retries);
        case HttpProxyMode::DirectThenProxies: {
            const Status status = direct();
            if (status == Status::Success) return status;
            GLOG_STATUS(status);
            return PerformWithProxies(*options, body, bodyLength, responseBody, responseHeaders, httpCode,
                                      retries);
        }
        default: return Fail(Status::InvalidParameter);
    }
}

Status HttpClient::PerformWithProxies(const HttpRequestOptions& options, const void* body, size_t bodyLength,
                                      Buffer* responseBody, Buffer* responseHeaders, int32_t* httpCode,
                                      uint32_t* retries) {
    std::vector<Unicode> proxies;
    try {
        proxies = options.proxies;
    } catch (const std::bad_alloc&) {
        return Fail(Status::OutOfMemory);
    }
    if (proxies.empty()) {
        GLOG(Logging::Debug, "No proxies available for HTTP request");
        return Fail(Status::InvalidParameter);
    }
    Status status = Status::InvalidParameter;
    for (const Unicode& proxy : proxies) {
        std::string text = proxy.GetUtf8(false);
        const std::string shown = HttpLib::RedactUrl(text);
        GLOG(Logging::Debug, "Making HTTP request with proxy [%s]", shown.c_str());
        if (text.empty()) {
            // libcurl reads an empty proxy as "no proxy": the request would leave directly.
            status = Fail(Status::InvalidParameter);
            continue;
        }
        const CURLcode set = curl_easy_setopt(handle_, CURLOPT_PROXY, text.c_str());
        Wipe(&text);
        if (set != CURLE_OK) {
            status = Fail(Status::ExternalFailure);
            continue;
        }
        status = Perform(options, body, bodyLength, responseBody, responseHeaders, httpCode, retries);
        if (status == Status::Success) return status;
    }
    return status;
}

Status HttpClient::Perform(const HttpRequestOptions& options, const void* body, size_t bodyLength,
                           Buffer* responseBody, Buffer* responseHeaders, int32_t* httpCode,
                           uint32_t* retries) {
    if (!options.url) return Fail(Status::InvalidParameter);
    if (options.method == HttpMethod::Post) {
        if (body == nullptr || bodyLength == 0) return Fail(Status::InvalidParameter);
    } else if (body != nullptr) {
        return Fail(Status::InvalidParameter);
    }

    MutexGuard guard(lock_);
    CURL* curl = handle_;
    const std::string& url = *options.url;
    const std::string shownUrl = HttpLib::RedactUrl(url);
    if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) return Fail(Status::ExternalFailure);
    if (options.userAgent &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.userAgent->c_str()) != CURLE_OK) {
        return Fail(Status::InvalidState);
    }

    HeaderList headers;
    const std::pair<const char*, const std::optional<std::string>*> plainHeaders[] = {
        {"Content-Type", &options.contentType},
        {"Accept-Encoding", &options.acceptEncoding},
        {"X-Signature", &options.signature},
        {"Content-Encoding", &options.contentEncoding},
    };
    for (const auto& [name, value] : plainHeaders) {
        if (!*value) continue;
        const Status status = AppendHeader(headers.Slot(), name, (*value)->c_str());
        if (status != Status::Success) return Fail(status);
    }
    if (options.apiKey) {
        std::string authorization = "ApiKey " + *options.apiKey;
        const Status status = AppendHeader(headers.Slot(), "Authorization", authorization.c_str());
        Wipe(&authorization);
        if (status != Status::Success) return Fail(status);
    }

    if ((options.userName &&
         curl_easy_setopt(curl, CURLOPT_USERNAME, options.userName->c_str()) != CURLE_OK) ||
        (options.password &&
         curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password->c_str()) != CURLE_OK) ||
        (options.pinnedPublicKey &&
         curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, options.pinnedPublicKey->c_str()) != CURLE_OK)) {
        return Fail(Status::ExternalFailure);
    }

    // Only the web is spoken, and a server never sends the request elsewhere.
#if LIBCURL_VERSION_NUM >= 0x075500
    const CURLcode protocols = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    const CURLcode protocols =
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (protocols != CURLE_OK || curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) {
        return Fail(Status::ExternalFailure);
    }

    TlsContextData tls;
    if (options.requireTls) {
        if (url.compare(0, 8, "https://") != 0) return Fail(Status::InvalidInput);
        if (curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) != CURLE_OK) {
            return Fail(Status::ExternalFailure);
        }
        if (!options.verifyPeer) {
            GLOG(Logging::Warning, "Not verifying SSL CA for [%s]", shownUrl.c_str());
            if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) != CURLE_OK)
                return Fail(Status::ExternalFailure);
        }
        if (!options.verifyHost) {
            GLOG(Logging::Warning, "Not verifying SSL hostname for [%s]", shownUrl.c_str());
            if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) != CURLE_OK)
                return Fail(Status::ExternalFailure);
        }
        try {
            if (options.caCertificates) {
                std::vector<std::string> blocks;
                if (CanonicalizePem::SplitBlocks(*options.caCertificates, &blocks) != Status::Success ||
                    blocks.empty()) {
                    GLOG(Logging::Error, "Failed to parse CA cert");
                    return Fail(Status::InvalidInput);
                }
                GLOG(Logging::Debug, "Adding %zu CA certificates", blocks.size());
                for (auto& block : blocks)
                    tls.materials.emplace_back(std::move(block), TlsMaterialKind::CaCertificates);
            }
            if (options.HasClientCertificate()) {
                GLOG(Logging::Debug, "Adding client certificate and key");
                std::string certificate = CanonicalizePem::Canonicalize(*options.clientCertificate);
                if (certificate.empty()) {
                    GLOG(Logging::Error, "Failed to parse client cert");
                    return Fail(Status::InvalidInput);
                }
                tls.materials.emplace_back(std::move(certificate), TlsMaterialKind::ClientCertificate);
                std::string key = CanonicalizePem::Canonicalize(*options.clientKey);
                if (key.empty()) {
                    GLOG(Logging::Error, "Failed to parse client key");
                    return Fail(Status::InvalidInput);
                }
                tls.materials.emplace_back(std::move(key), TlsMaterialKind::ClientKey);
            }
        } catch (const std::bad_alloc&) {
            return Fail(Status::OutOfMemory);
        }
        if (!tls.materials.empty()) {
            GLOG(Logging::Debug, "Removing SNI? %s", options.removeServerName ? "yes" : "no");
            tls.removeServerName = options.removeServerName;
            if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &tls) != CURLE_OK ||
                curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextCallback) != CURLE_OK) {
                return Fail(Status::ExternalFailure);
            }
            // A CA store shared between connections would keep the certificates added here
            // for requests that never asked for them.
#if LIBCURL_VERSION_NUM >= 0x075700
            curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
        }
    }

    const char* methodWord = MethodWord(options.method);
    CURLcode set = CURLE_OK;
    switch (options.method) {
        case HttpMethod::Get: set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET"); break;
        case HttpMethod::Post:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
            set = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
            break;
        case HttpMethod::Head:
            set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "HEAD");
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            break;
        case HttpMethod::Delete: set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case HttpMethod::Put: set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT"); break;
        default: break;
    }
    if (set != CURLE_OK) return Fail(Status::ExternalFailure);

    ResponseBuffer bodyBuffer;
    ResponseBuffer headerBuffer;
    bodyBuffer.limit = headerBuffer.limit = options.maxResponseBytes;
    const long timeout = options.timeoutMs == 0 ? HttpRequestOptions::kZeroTimeoutMs : options.timeoutMs;
    const curl_off_t maxFileSize =
        options.maxResponseBytes > static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max())
            ? std::numeric_limits<curl_off_t>::max()
            : static_cast<curl_off_t>(options.maxResponseBytes);
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCallback) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyBuffer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendCallback) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerBuffer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, maxFileSize) != CURLE_OK) {
        return Fail(Status::ExternalFailure);
    }
    if (headers.Get() != nullptr && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get()) != CURLE_OK) {
        return Fail(Status::InvalidState);
    }

    // libcurl keeps one connection alive for the next request; a request set up with other
    // TLS material or checks must not inherit it.
    const std::string connectionKey = ConnectionKey(options);
    if (connectionKey.empty() || connectionKey != connectionKey_) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    // Nor may a new connection resume a TLS session another set-up verified: a resumed
    // session skips the certificate checks of this request.
    if (curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L) != CURLE_OK)
        return Fail(Status::ExternalFailure);

    uint32_t retriesMade = 0;
    uint32_t wait = 0;
    Status retryStatus = Status::Success;
    CURLcode transfer = CURLE_OK;
    long code = 0;
    bool codeRead = true;
    for (;;) {
        // Each answer starts from empty buffers, so a retried 429 leaves nothing behind.
        bodyBuffer.data = Buffer();
        headerBuffer.data = Buffer();
        bodyBuffer.tooBig = headerBuffer.tooBig = false;
        GLOG(Logging::Info, "Establishing %s connection to [%s]", methodWord, shownUrl.c_str());
        code = 0;
        codeRead = true;
        if (Global().abortAll.load(std::memory_order_relaxed)) {
            // Aborted before it began: no new transfer proceeds after AbortAllTransfers (and
            // the handle's response code would still be the previous request's).
            transfer = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        transfer = curl_easy_perform(curl);
        connectionKey_ = connectionKey;
        const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (info != CURLE_OK) {
            GLOG(Logging::Error, "Unable to get HTTP response code");
            code = 0;
            codeRead = false;
        }
        if (transfer == CURLE_OK) transfer = info;
        if (code != 429) break;
        if (retriesMade < options.max429Retries && options.cancelSignal != nullptr) {
            wait = retriesMade == 0 ? options.first429WaitSeconds : HttpLib::Next429WaitSeconds(wait);
            GLOG(Logging::Info, "Received 429 HTTP code; sleeping for %d seconds before retry",
                 static_cast<int>(wait));
            // A wait of 0 still looks at the signal (1 ms: the signal refuses a 0 ms wait).
            const int woken =
                wait == 0 ? options.cancelSignal->Wait(1) : options.cancelSignal->WaitSeconds(wait);
            if (woken != Signal::kTimedOut) {
                retryStatus = Status::Canceled;
                break;
            }
            ++retriesMade;
            continue;
        }
        retryStatus = Status::DownloadFailed;
        break;
    }

    errorText_[sizeof errorText_ - 1] = 0;
    Http::LogTransferResult(static_cast<int32_t>(transfer), static_cast<int32_t>(code),
                            bodyBuffer.data.Data(), bodyBuffer.data.Size(), errorText_);
    if (retries != nullptr) *retries = retriesMade;
    if (retryStatus != Status::Success) return Fail(retryStatus);
    if (bodyBuffer.tooBig || headerBuffer.tooBig || transfer == CURLE_FILESIZE_EXCEEDED) {
        GLOG(Logging::Error, "Response larger than the limit of %llu bytes",
             static_cast<unsigned long long>(options.maxResponseBytes));
        return Fail(Status::TooBig);
    }
    if (transfer != CURLE_OK) return Fail(Status::ExternalFailure);
    if (!codeRead) return Fail(Status::InvalidState);
    if (httpCode != nullptr) *httpCode = static_cast<int32_t>(code);
    if (responseBody != nullptr) *responseBody = std::move(bodyBuffer.data);
    if (responseHeaders != nullptr) *responseHeaders = std::move(headerBuffer.data);
    return Status::Success;
}

}  // namespace gardelin
