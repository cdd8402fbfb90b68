// HttpRequestOptions: everything one HTTP(S) request of HttpClient::Send needs besides its
// body: URL, method, headers, credentials, TLS material, time-out, proxies and the policy
// for "429 Too Many Requests" answers.
//
// Texts are optional: an unset text (std::nullopt) sends nothing, an empty one is sent as
// empty. The setters copy the caller's text; every text the record held (credentials and
// private keys among them) is wiped before its memory is released, when it is replaced and
// when the record is destroyed. Fields without a setter are assigned directly.
//
// Threads: a record belongs to its caller; HttpClient::Send only reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ConditionVariable.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// Any other value sets no method: libcurl's default (GET) is sent and logged as "HTTP".
enum class HttpMethod : int32_t { None = 0, Get = 1, Post = 2, Head = 3, Delete = 4, Put = 5 };

enum class HttpProxyMode : int32_t {
    Direct = 0,             // no proxy, not even one from the environment
    Proxies = 1,            // each listed proxy in order until one attempt succeeds
    DirectThenProxies = 2,  // direct first, then each listed proxy in order
};

class HttpRequestOptions {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 10000;
    // What a time-out of 0 stands for.
    static constexpr uint32_t kZeroTimeoutMs = 300000;
    static constexpr uint64_t kDefaultMaxResponseBytes = 1ull << 30;

    HttpRequestOptions() = default;
    ~HttpRequestOptions();
    // Copies carry their own copies of the texts and wipe them in turn. Assignment is left
    // out: it would release the replaced texts without wiping them.
    HttpRequestOptions(const HttpRequestOptions&) = default;
    HttpRequestOptions& operator=(const HttpRequestOptions&) = delete;

    std::optional<std::string> url;
    std::optional<std::string> userAgent;
    std::optional<std::string> contentType;     // "Content-Type"
    std::optional<std::string> acceptEncoding;  // "Accept-Encoding"
    std::optional<std::string> signature;       // "X-Signature"
    std::optional<std::string> caCertificates;  // PEM bundle trusted besides the system's
    std::optional<std::string> clientCertificate;
    std::optional<std::string> clientKey;
    std::optional<std::string> contentEncoding;  // "Content-Encoding"
    std::optional<std::string> apiKey;           // "Authorization: ApiKey <apiKey>"
    std::optional<std::string> userName;
    std::optional<std::string> password;
    std::optional<std::string> pinnedPublicKey;  // "sha256//<base64>" pins, ';'-separated
    HttpMethod method = HttpMethod::None;
    bool requireTls = false;  // the TLS settings below apply only when set; the URL must be https
    bool verifyHost = true;
    bool verifyPeer = true;
    bool removeServerName = false;           // effective only with CA certificates or a client certificate
    uint32_t timeoutMs = kDefaultTimeoutMs;  // whole transfer; 0 means kZeroTimeoutMs
    HttpProxyMode proxyMode = HttpProxyMode::Direct;
    std::vector<Unicode> proxies;
    // Not owned. Without it a 429 answer is not retried; with it, setting or notifying it
    // ends a 429 back-off with -31 (Canceled).
    Signal* cancelSignal = nullptr;
    uint32_t max429Retries = 10;
    uint32_t first429WaitSeconds = 3;
    // Longest response body (and, separately, header block) accepted; a longer one fails
    // the request with -10 (TooBig).
    uint64_t maxResponseBytes = kDefaultMaxResponseBytes;
    // Longest response header block accepted; 0 takes maxResponseBytes. Lets a caller cap a
    // small body tightly without refusing the headers that come with it.
    uint64_t maxHeaderBytes = 0;
    // Not owned. The transfer in progress is aborted (-31 (Canceled)) as soon as any of these
    // is set, and a request is not started while one is; notifications are ignored.
    std::vector<const Signal*> abortSignals;

    bool IsAbortRequested() const {
        for (const Signal* signal : abortSignals) {
            if (signal != nullptr && signal->IsSet()) return true;
        }
        return false;
    }

    // Copies text into slot (the previous value is wiped first). -2 (InvalidParameter) null
    // text or slot; -5 (ExternalFailure) when the copy cannot be made.
    static Status SetText(const char* text, std::optional<std::string>* slot);
    // SetText for a text sent in a header line: -3 (InvalidInput) when it holds CR or LF.
    static Status SetHeaderText(const char* text, std::optional<std::string>* slot);

    Status SetUrl(const char* text) { return SetText(text, &url); }
    // Header values: -3 (InvalidInput) also for a text holding CR or LF, which would end the
    // header line and add lines of the sender's choosing (HttpClient::Send refuses such values
    // however set).
    Status SetContentType(const char* text) { return SetHeaderText(text, &contentType); }
    Status SetApiKey(const char* text) { return SetHeaderText(text, &apiKey); }
    Status SetPinnedPublicKey(const char* text) { return SetText(text, &pinnedPublicKey); }
    Status SetUserName(const char* text) { return SetText(text, &userName); }
    Status SetPassword(const char* text) { return SetText(text, &password); }

    // Stores the PEM text as given. -2 (InvalidParameter) null; -3 (InvalidInput) when it
    // holds no PEM block.
    Status SetCaCertificates(const char* pem);
    // Stores both PEM texts as given. -2 (InvalidParameter) either null; -3 (InvalidInput)
    // either without a PEM block.
    Status SetClientCertificate(const char* certificatePem, const char* keyPem);
    bool HasClientCertificate() const { return clientCertificate.has_value() && clientKey.has_value(); }

    // Wipes and unsets a text.
    static void ClearText(std::optional<std::string>* slot);
};

}  // namespace gardelin
