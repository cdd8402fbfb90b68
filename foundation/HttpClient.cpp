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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "foundation/CanonicalizePem.h"
#include "foundation/HttpClientRedaction.h"
#include "foundation/HttpResultLog.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "HttpLib";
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

using HttpLib::kRedacted;

// A CR or LF in a header value would end its line at the server and start header lines of
// the sender's choosing.
bool HoldsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool IsSecretHeader(const char* name) {
    return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "X-Signature") == 0 ||
           strcasecmp(name, "Proxy-Authorization") == 0;
}

Status AppendHeader(curl_slist** list, const char* name, const char* value) {
    if (list == nullptr || name == nullptr || value == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (HoldsLineBreak(name) || HoldsLineBreak(value)) return GLOG_FAIL(Status::InvalidInput);
    std::string line;
    try {
        line.reserve(std::strlen(name) + 2 + std::strlen(value));
        line.append(name).append(": ").append(value);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (IsSecretHeader(name)) {
        GLOG(Logging::Debug, "Added header: [%s: %s]", name, kRedacted);
    } else {
        GLOG(Logging::Debug, "Added header: [%s]", line.c_str());
    }
    curl_slist* appended = curl_slist_append(*list, line.c_str());
    Wipe(&line);
    if (appended == nullptr) return GLOG_FAIL(Status::ExternalFailure);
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

// user is the request's HttpRequestOptions (null outside a request): any of its abort
// signals that is set ends the transfer as well.
int TransferProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (Global().abortAll.load(std::memory_order_relaxed)) return 1;
    return user != nullptr && static_cast<const HttpRequestOptions*>(user)->IsAbortRequested() ? 1 : 0;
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

// Every header value the options carry must stay on its own line: refused before anything
// is sent, and named without its value (which may be the API key).
Status CheckHeaderValues(const HttpRequestOptions& options) {
    const std::pair<const char*, const std::optional<std::string>*> values[] = {
        {"User-Agent", &options.userAgent},
        {"Content-Type", &options.contentType},
        {"Accept-Encoding", &options.acceptEncoding},
        {"X-Signature", &options.signature},
        {"Content-Encoding", &options.contentEncoding},
        {"Authorization", &options.apiKey},
    };
    for (const auto& [name, value] : values) {
        if (*value && HoldsLineBreak(**value)) {
            GLOG(Logging::Error, "Refusing the %s header: its value holds a line break", name);
            return GLOG_FAIL(Status::InvalidInput);
        }
    }
    return Status::Success;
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

// ---- The steps of one request ------------------------------------------------------------------
// Each step logs its own failure where it finds it; the caller only passes the status on.

// The request itself: URL, user agent, header lines (kept in *headers, which must outlive
// the transfer), credentials, the pinned key, and the protocol and redirect rules.
Status SetUpRequest(CURL* curl, const HttpRequestOptions& options, HeaderList* headers) {
    if (curl_easy_setopt(curl, CURLOPT_URL, options.url->c_str()) != CURLE_OK) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (options.userAgent &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.userAgent->c_str()) != CURLE_OK) {
        return GLOG_FAIL(Status::InvalidState);
    }

    const std::pair<const char*, const std::optional<std::string>*> plainHeaders[] = {
        {"Content-Type", &options.contentType},
        {"Accept-Encoding", &options.acceptEncoding},
        {"X-Signature", &options.signature},
        {"Content-Encoding", &options.contentEncoding},
    };
    for (const auto& [name, value] : plainHeaders) {
        if (!*value) continue;
        const Status status = AppendHeader(headers->Slot(), name, (*value)->c_str());
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (options.apiKey) {
        std::string authorization = "ApiKey " + *options.apiKey;
        const Status status = AppendHeader(headers->Slot(), "Authorization", authorization.c_str());
        Wipe(&authorization);
        if (status != Status::Success) return GLOG_FAIL(status);
    }

    if ((options.userName &&
         curl_easy_setopt(curl, CURLOPT_USERNAME, options.userName->c_str()) != CURLE_OK) ||
        (options.password &&
         curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password->c_str()) != CURLE_OK) ||
        (options.pinnedPublicKey &&
         curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, options.pinnedPublicKey->c_str()) != CURLE_OK)) {
        return GLOG_FAIL(Status::ExternalFailure);
    }

    // Only the web is spoken, and a server never sends the request elsewhere.
#if LIBCURL_VERSION_NUM >= 0x075500
    const CURLcode protocols = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    const CURLcode protocols =
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (protocols != CURLE_OK || curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

// TLS for a request that requires it: https only, the verification switches, and the CA
// certificates, client certificate and key that SslContextCallback adds from *tls (which
// must outlive the transfer).
Status SetUpTls(CURL* curl, const HttpRequestOptions& options, const std::string& shownUrl,
                TlsContextData* tls) {
    if (options.url->compare(0, 8, "https://") != 0) return GLOG_FAIL(Status::InvalidInput);
    if (curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) != CURLE_OK) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (!options.verifyPeer) {
        GLOG(Logging::Warning, "Not verifying SSL CA for [%s]", shownUrl.c_str());
        if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) != CURLE_OK)
            return GLOG_FAIL(Status::ExternalFailure);
    }
    if (!options.verifyHost) {
        GLOG(Logging::Warning, "Not verifying SSL hostname for [%s]", shownUrl.c_str());
        if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) != CURLE_OK)
            return GLOG_FAIL(Status::ExternalFailure);
    }
    try {
        if (options.caCertificates) {
            std::vector<std::string> blocks;
            if (CanonicalizePem::SplitBlocks(*options.caCertificates, &blocks) != Status::Success ||
                blocks.empty()) {
                GLOG(Logging::Error, "Failed to parse CA cert");
                return GLOG_FAIL(Status::InvalidInput);
            }
            GLOG(Logging::Debug, "Adding %zu CA certificates", blocks.size());
            for (auto& block : blocks)
                tls->materials.emplace_back(std::move(block), TlsMaterialKind::CaCertificates);
        }
        if (options.HasClientCertificate()) {
            GLOG(Logging::Debug, "Adding client certificate and key");
            std::string certificate = CanonicalizePem::Canonicalize(*options.clientCertificate);
            if (certificate.empty()) {
                GLOG(Logging::Error, "Failed to parse client cert");
                return GLOG_FAIL(Status::InvalidInput);
            }
            tls->materials.emplace_back(std::move(certificate), TlsMaterialKind::ClientCertificate);
            std::string key = CanonicalizePem::Canonicalize(*options.clientKey);
            if (key.empty()) {
                GLOG(Logging::Error, "Failed to parse client key");
                return GLOG_FAIL(Status::InvalidInput);
            }
            tls->materials.emplace_back(std::move(key), TlsMaterialKind::ClientKey);
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    if (!tls->materials.empty()) {
        GLOG(Logging::Debug, "Removing SNI? %s", options.removeServerName ? "yes" : "no");
        tls->removeServerName = options.removeServerName;
        if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, tls) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextCallback) != CURLE_OK) {
            return GLOG_FAIL(Status::ExternalFailure);
        }
        // A CA store shared between connections would keep the certificates added here
        // for requests that never asked for them.
#if LIBCURL_VERSION_NUM >= 0x075700
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }
    return Status::Success;
}

// Hands a body in pieces to libcurl as it sends, from the first piece on after Rewind.
struct PieceReader {
    const HttpBodyPieces* pieces = nullptr;
    size_t piece = 0;
    size_t offset = 0;

    void Rewind() {
        piece = 0;
        offset = 0;
    }
};

size_t ReadPieces(char* out, size_t size, size_t count, void* user) {
    auto* reader = static_cast<PieceReader*>(user);
    size_t room = 0;
    if (__builtin_mul_overflow(size, count, &room)) return CURL_READFUNC_ABORT;
    size_t written = 0;
    while (written < room && reader->piece < reader->pieces->size()) {
        const std::string_view piece = (*reader->pieces)[reader->piece];
        const size_t length = std::min(room - written, piece.size() - reader->offset);
        if (length != 0) std::memcpy(out + written, piece.data() + reader->offset, length);
        written += length;
        reader->offset += length;
        if (reader->offset == piece.size()) {
            ++reader->piece;
            reader->offset = 0;
        }
    }
    return written;
}

// libcurl rewinds a body it has to send again; only the start is a place to go back to.
int SeekPieces(void* user, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<PieceReader*>(user)->Rewind();
    return CURL_SEEKFUNC_OK;
}

// The method, and for a POST its body (not copied): one block, or the pieces `reader` reads
// (which must outlive the transfer).
Status SetUpMethod(CURL* curl, HttpMethod method, const void* body, size_t bodyLength, PieceReader* reader) {
    CURLcode set = CURLE_OK;
    switch (method) {
        case HttpMethod::Get: set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET"); break;
        case HttpMethod::Post:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
            set = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            if (reader == nullptr) {
                if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
                break;
            }
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_POST, 1L);
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadPieces);
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_READDATA, reader);
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekPieces);
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_SEEKDATA, reader);
            break;
        case HttpMethod::Head:
            set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "HEAD");
            if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            break;
        case HttpMethod::Delete: set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case HttpMethod::Put: set = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT"); break;
        default: break;
    }
    if (set != CURLE_OK) return GLOG_FAIL(Status::ExternalFailure);
    return Status::Success;
}

// The time limit, and where the answer goes: body and header block each into its buffer,
// within the options' size limit. The buffers must outlive the transfer.
Status SetUpResponse(CURL* curl, const HttpRequestOptions& options, ResponseBuffer* body,
                     ResponseBuffer* header) {
    body->limit = options.maxResponseBytes;
    header->limit = options.maxHeaderBytes != 0 ? options.maxHeaderBytes : options.maxResponseBytes;
    const long timeout = options.timeoutMs == 0 ? HttpRequestOptions::kZeroTimeoutMs : options.timeoutMs;
    const curl_off_t maxFileSize =
        options.maxResponseBytes > static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max())
            ? std::numeric_limits<curl_off_t>::max()
            : static_cast<curl_off_t>(options.maxResponseBytes);
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCallback) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendCallback) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, header) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, maxFileSize) != CURLE_OK) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

// libcurl keeps one connection alive for the next request; a request set up with other TLS
// material or checks (connectionKey differing from keptKey, the key of the kept one) must
// not inherit it.
Status SetUpConnection(CURL* curl, const std::string& connectionKey, const std::string& keptKey) {
    if (connectionKey.empty() || connectionKey != keptKey) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    // Nor may a new connection resume a TLS session another set-up verified: a resumed
    // session skips the certificate checks of this request.
    if (curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L) != CURLE_OK)
        return GLOG_FAIL(Status::ExternalFailure);
    return Status::Success;
}

// How a transfer ended, after any 429 retries.
struct TransferOutcome {
    CURLcode transfer = CURLE_OK;
    long code = 0;
    bool codeRead = true;
    uint32_t retriesMade = 0;
    // Canceled when the signal cut a 429 back-off short, DownloadFailed when 429s outlasted
    // the retries allowed.
    Status retryStatus = Status::Success;
};

// Runs the transfer, again after each 429 while the options allow, waiting the back-off on
// the cancel signal. Every answer lands in emptied buffers; *keptKey becomes connectionKey
// once a transfer has run (its connection is the one kept alive).
TransferOutcome RunTransfer(CURL* curl, const HttpRequestOptions& options, const std::string& shownUrl,
                            const std::string& connectionKey, std::string* keptKey, ResponseBuffer* body,
                            ResponseBuffer* header, PieceReader* reader) {
    const char* methodWord = MethodWord(options.method);
    TransferOutcome outcome;
    uint32_t wait = 0;
    for (;;) {
        // Each answer starts from empty buffers, so a retried 429 leaves nothing behind.
        body->data = Buffer();
        header->data = Buffer();
        body->tooBig = header->tooBig = false;
        GLOG(Logging::Debug, "Establishing %s connection to [%s]", methodWord, shownUrl.c_str());
        outcome.code = 0;
        outcome.codeRead = true;
        if (Global().abortAll.load(std::memory_order_relaxed) || options.IsAbortRequested()) {
            // Aborted before it began: no new transfer proceeds after AbortAllTransfers (and
            // the handle's response code would still be the previous request's).
            outcome.transfer = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Every attempt sends the whole body.
        if (reader != nullptr) reader->Rewind();
        outcome.transfer = curl_easy_perform(curl);
        *keptKey = connectionKey;
        const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.code);
        if (info != CURLE_OK) {
            GLOG(Logging::Error, "Unable to get HTTP response code");
            outcome.code = 0;
            outcome.codeRead = false;
        }
        if (outcome.transfer == CURLE_OK) outcome.transfer = info;
        if (outcome.code != 429) break;
        if (outcome.retriesMade < options.max429Retries && options.cancelSignal != nullptr) {
            wait = outcome.retriesMade == 0 ? options.first429WaitSeconds : HttpLib::Next429WaitSeconds(wait);
            GLOG(Logging::Info, "Received 429 HTTP code; sleeping for %d seconds before retry",
                 static_cast<int>(wait));
            // A wait of 0 still looks at the signal (1 ms: the signal refuses a 0 ms wait).
            const int woken =
                wait == 0 ? options.cancelSignal->Wait(1) : options.cancelSignal->WaitSeconds(wait);
            if (woken != Signal::kTimedOut) {
                outcome.retryStatus = Status::Canceled;
                break;
            }
            ++outcome.retriesMade;
            continue;
        }
        outcome.retryStatus = Status::DownloadFailed;
        break;
    }
    return outcome;
}

// Judges a finished transfer and, when a response arrived within the limits, hands it out.
Status ReadResponse(const TransferOutcome& outcome, const HttpRequestOptions& options, ResponseBuffer* body,
                    ResponseBuffer* header, Buffer* responseBody, Buffer* responseHeaders,
                    int32_t* httpCode) {
    if (outcome.retryStatus != Status::Success) return GLOG_FAIL(outcome.retryStatus);
    if (body->tooBig || header->tooBig || outcome.transfer == CURLE_FILESIZE_EXCEEDED) {
        GLOG(Logging::Error, "Response larger than the limit of %llu bytes",
             static_cast<unsigned long long>(options.maxResponseBytes));
        return GLOG_FAIL(Status::TooBig);
    }
    if (outcome.transfer == CURLE_ABORTED_BY_CALLBACK && options.IsAbortRequested()) {
        GLOG(Logging::Info, "Transfer canceled");
        return GLOG_FAIL(Status::Canceled);
    }
    if (outcome.transfer != CURLE_OK) return GLOG_FAIL(Status::ExternalFailure);
    if (!outcome.codeRead) return GLOG_FAIL(Status::InvalidState);
    if (httpCode != nullptr) *httpCode = static_cast<int32_t>(outcome.code);
    if (responseBody != nullptr) *responseBody = std::move(body->data);
    if (responseHeaders != nullptr) *responseHeaders = std::move(header->data);
    return Status::Success;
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
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GlobalRelease() {
    GlobalState& global = Global();
    MutexGuard guard(global.lock);
    if (global.clientCount == 0) return GLOG_FAIL(Status::InvalidState);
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

}  // namespace HttpLib

HttpClient::~HttpClient() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    if (holdsGlobalInit_) (void)HttpLib::GlobalRelease();  // a destructor has no one to tell
}

Status HttpClient::Send(const HttpRequestOptions* options, const void* body, size_t bodyLength,
                        Buffer* responseBody, Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries) {
    return SendBody(options, Body{body, nullptr, bodyLength}, responseBody, responseHeaders, httpCode, retries);
}

Status HttpClient::Send(const HttpRequestOptions* options, const HttpBodyPieces& body, Buffer* responseBody,
                        Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries) {
    size_t length = 0;
    for (const std::string_view piece : body) length += piece.size();
    return SendBody(options, Body{nullptr, &body, length}, responseBody, responseHeaders, httpCode, retries);
}

Status HttpClient::SendBody(const HttpRequestOptions* options, const Body& body, Buffer* responseBody,
                            Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries) {
    if (options == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Status headerCheck = CheckHeaderValues(*options);
    if (headerCheck != Status::Success) return headerCheck;
    MutexGuard guard(lock_);
    // libcurl's error text may quote a proxy password: wiped once the request is over.
    struct ErrorTextWipe {
        char* text;
        size_t size;
        ~ErrorTextWipe() { OPENSSL_cleanse(text, size); }
    } errorTextWipe{errorText_, sizeof errorText_};
    curl_easy_reset(handle_);
    std::memset(errorText_, 0, sizeof errorText_);
    errorText_[0] = ' ';
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, TransferProgressCallback);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, const_cast<HttpRequestOptions*>(options));
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);

    const auto direct = [&]() {
        GLOG(Logging::Debug, "Making HTTP request without a proxy");
        // The empty text also keeps libcurl from taking a proxy from the environment.
        if (curl_easy_setopt(handle_, CURLOPT_PROXY, "") != CURLE_OK)
            return GLOG_FAIL(Status::ExternalFailure);
        return Perform(*options, {}, body, responseBody, responseHeaders, httpCode, retries);
    };
    switch (options->proxyMode) {
        case HttpProxyMode::Direct: return direct();
        case HttpProxyMode::Proxies:
            return PerformWithProxies(*options, body, responseBody, responseHeaders, httpCode, retries);
        case HttpProxyMode::DirectThenProxies: {
            const Status status = direct();
            if (status == Status::Success) return status;
            GLOG_STATUS(status);
            return PerformWithProxies(*options, body, responseBody, responseHeaders, httpCode, retries);
        }
        default: return GLOG_FAIL(Status::InvalidParameter);
    }
}

Status HttpClient::PerformWithProxies(const HttpRequestOptions& options, const Body& body, Buffer* responseBody,
                                      Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries) {
    std::vector<Unicode> proxies;
    try {
        proxies = options.proxies;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    if (proxies.empty()) {
        GLOG(Logging::Debug, "No proxies available for HTTP request");
        return GLOG_FAIL(Status::InvalidParameter);
    }
    Status status = Status::InvalidParameter;
    for (const Unicode& proxy : proxies) {
        std::string text = proxy.GetUtf8(false);
        const std::string shown = HttpLib::RedactUrl(text);
        GLOG(Logging::Debug, "Making HTTP request with proxy [%s]", shown.c_str());
        if (text.empty()) {
            // libcurl reads an empty proxy as "no proxy": the request would leave directly.
            status = GLOG_FAIL(Status::InvalidParameter);
            continue;
        }
        if (curl_easy_setopt(handle_, CURLOPT_PROXY, text.c_str()) != CURLE_OK) {
            Wipe(&text);
            status = GLOG_FAIL(Status::ExternalFailure);
            continue;
        }
        status = Perform(options, text, body, responseBody, responseHeaders, httpCode, retries);
        Wipe(&text);
        if (status == Status::Success) return status;
    }
    return status;
}

Status HttpClient::Perform(const HttpRequestOptions& options, std::string_view proxy, const Body& body,
                           Buffer* responseBody, Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries) {
    if (!options.url) return GLOG_FAIL(Status::InvalidParameter);
    const bool hasBody = body.data != nullptr || body.pieces != nullptr;
    if (options.method == HttpMethod::Post) {
        if (!hasBody || body.length == 0) return GLOG_FAIL(Status::InvalidParameter);
    } else if (hasBody) {
        return GLOG_FAIL(Status::InvalidParameter);
    }

    MutexGuard guard(lock_);
    CURL* curl = handle_;
    const std::string shownUrl = HttpLib::RedactUrl(*options.url);
    // libcurl reads these while the transfer runs.
    HeaderList headers;
    TlsContextData tls;
    ResponseBuffer bodyBuffer;
    ResponseBuffer headerBuffer;
    PieceReader pieceReader;
    pieceReader.pieces = body.pieces;
    PieceReader* reader = body.pieces != nullptr ? &pieceReader : nullptr;

    Status status = SetUpRequest(curl, options, &headers);
    if (status == Status::Success && options.requireTls) status = SetUpTls(curl, options, shownUrl, &tls);
    if (status == Status::Success) status = SetUpMethod(curl, options.method, body.data, body.length, reader);
    if (status == Status::Success) status = SetUpResponse(curl, options, &bodyBuffer, &headerBuffer);
    if (status != Status::Success) return status;
    if (headers.Get() != nullptr && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get()) != CURLE_OK) {
        return GLOG_FAIL(Status::InvalidState);
    }
    const std::string connectionKey = ConnectionKey(options);
    status = SetUpConnection(curl, connectionKey, connectionKey_);
    if (status != Status::Success) return status;

    const TransferOutcome outcome =
        RunTransfer(curl, options, shownUrl, connectionKey, &connectionKey_, &bodyBuffer, &headerBuffer, reader);
    errorText_[sizeof errorText_ - 1] = 0;
    std::string shownError = HttpLib::RedactErrorText(errorText_, options, proxy);
    // Aborted by the agent itself (its stop, or the request's own abort signal): no failure.
    const bool canceled = outcome.transfer == CURLE_ABORTED_BY_CALLBACK &&
                          (Global().abortAll.load(std::memory_order_relaxed) || options.IsAbortRequested());
    Http::LogTransferResult(static_cast<int32_t>(outcome.transfer), static_cast<int32_t>(outcome.code),
                            bodyBuffer.data.Data(), bodyBuffer.data.Size(), shownError.c_str(), canceled);
    Wipe(&shownError);
    if (retries != nullptr) *retries = outcome.retriesMade;
    return ReadResponse(outcome, options, &bodyBuffer, &headerBuffer, responseBody, responseHeaders,
                        httpCode);
}

}  // namespace gardelin
