// HttpClient: the agent's one HTTP(S) client, over libcurl's easy interface and OpenSSL.
//
// A caller fills an HttpRequestOptions record, creates a client with HttpLib::CreateClient
// and calls HttpClient::Send, which performs the request, directly or through the listed
// proxies as the proxy mode says, and hands back the response body, the response header
// block and the HTTP status code. Send succeeds whenever a response arrived, whatever its
// code (the caller judges 4xx and 5xx); it fails on transport errors (-5 (ExternalFailure)),
// refused options (-2 (InvalidParameter), -3 (InvalidInput), -4 (InvalidState),
// -5 (ExternalFailure)), a response larger than the options allow (-10 (TooBig)) and, for an
// answer 429, with -99 (DownloadFailed) when no more retries are allowed and -31 (Canceled)
// when the cancel signal cut the back-off short or one of the options' abort signals was set
// during the transfer.
//
// Safety rules every request follows:
// - only http and https are spoken; redirects are never followed;
// - the peer's certificate chain and host name are verified unless the caller turned that
//   off (logged at warning level); CA certificates given in the options are trusted in
//   addition to the system's; a pinned public key is checked by libcurl;
// - a connection kept alive by one request is reused by the next only when both were set up
//   with the same TLS material and checks, so nothing of one request leaks into the next;
// - no log line carries a secret: Authorization and X-Signature values, passwords, API keys,
//   private keys and credentials inside URLs are redacted, in libcurl's own error text too
//   (it quotes a proxy string whole); key material is wiped when freed;
// - a header value holding CR or LF (user agent, content type, encodings, signature, API
//   key) is refused (-3 (InvalidInput)) before anything is sent: it would add header lines of
//   its own.
//
// Global state: libcurl is initialised while at least one client exists (the first client
// initialises it, the last one cleans it up). HttpLib::AbortAllTransfers makes every
// transfer of every existing client fail at once (-5 (ExternalFailure)), and every later one
// too, until all clients are gone and a new one is created; the host calls it at shutdown.
//
// Threads: any thread may create and use a client. Send holds the client's lock for the
// whole request (proxy attempts and 429 waits included), so requests on one client run one
// after another; different clients run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/HttpClientRedaction.h"
#include "foundation/HttpRequestOptions.h"
#include "foundation/Mutex.h"
#include "foundation/Status.h"

namespace gardelin {

class HttpClient;

// A request body in pieces (HttpClient::Send).
using HttpBodyPieces = std::vector<std::string_view>;

namespace HttpLib {

// A new client holding a reference on libcurl's global initialisation and its own easy
// handle; null (logged) when memory, the global initialisation or libcurl fail. A failed
// global initialisation is permanent for the life of the process.
std::unique_ptr<HttpClient> CreateClient();

// Makes every transfer of every existing client fail from now on.
void AbortAllTransfers();

// The reference counting behind CreateClient and the client's destructor. GlobalAcquire
// initialises libcurl for the first reference and hands out the stored result otherwise
// (the count grows either way); GlobalRelease gives -4 (InvalidState) when nothing is held and
// cleans libcurl up with the last reference.
Status GlobalAcquire();
Status GlobalRelease();

// The 429 back-off that follows a wait of `previous` seconds: previous x 1.2, rounded up.
uint32_t Next429WaitSeconds(uint32_t previous);

}  // namespace HttpLib

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one request. The body (POST only, required there with a length above 0) is
    // not copied and must stay valid during the call. Each out-parameter is optional:
    // responseBody and responseHeaders receive the body and the raw header block (their
    // content is replaced; Buffer keeps zero bytes after the data), httpCode the status
    // code, on success only; retries receives the number of 429 retries made, on success and
    // on failure.
    Status Send(const HttpRequestOptions* options, const void* body, size_t bodyLength, Buffer* responseBody,
                Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries = nullptr);
    // The same with a POST body made of pieces, sent one after another as one body: none is
    // copied into a whole first (libcurl reads them straight into its send buffer), and all
    // must stay valid during the call. A request sent again (a 429 retry, the next proxy)
    // sends them again from the first.
    Status Send(const HttpRequestOptions* options, const HttpBodyPieces& body, Buffer* responseBody,
                Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries = nullptr);

private:
    friend std::unique_ptr<HttpClient> HttpLib::CreateClient();
    HttpClient() = default;

    // A request's body: one block or pieces, and its length; none without data and pieces.
    struct Body {
        const void* data = nullptr;
        const HttpBodyPieces* pieces = nullptr;
        size_t length = 0;
    };

    Status SendBody(const HttpRequestOptions* options, const Body& body, Buffer* responseBody,
                    Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries);
    // One attempt over the current proxy setting; proxy is the proxy URL set (empty when
    // direct), whose credentials are hidden in what libcurl reports.
    Status Perform(const HttpRequestOptions& options, std::string_view proxy, const Body& body,
                   Buffer* responseBody, Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries);
    Status PerformWithProxies(const HttpRequestOptions& options, const Body& body, Buffer* responseBody,
                              Buffer* responseHeaders, int32_t* httpCode, uint32_t* retries);

    RecursiveMutex lock_;
    void* handle_ = nullptr;  // libcurl easy handle
    bool holdsGlobalInit_ = false;
    char errorText_[256] = {};
    // Digest of the TLS set-up of the connection libcurl keeps alive for the next request.
    std::string connectionKey_;
};

}  // namespace gardelin
