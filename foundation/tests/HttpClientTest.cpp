#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/HttpClient.h"
#include "foundation/Regex.h"
#include "foundation/testing/LogCapture.h"
#include "tests/peers/ForwardProxy.h"
#include "tests/peers/HttpsPeer.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using testing::DeadAddress;
using testing::ForwardProxy;
using testing::HttpsPeer;
using testing::LogCapture;
using testing::ScriptedReply;
using testing::TestCertificates;

std::string Text(const Buffer& buffer) {
    return std::string(buffer.View());
}

// Texts of the captured lines at one level.
bool HasLine(const LogCapture& capture, Logging::LogLevel level, const std::string& text) {
    for (const auto& line : capture.Lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The proxies of these tests must be used for 127.0.0.1 too.
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        ASSERT_TRUE(peer_.Start());
        client_ = HttpLib::CreateClient();
        ASSERT_TRUE(client_);
    }

    // A GET of the peer over TLS trusting the test CA.
    HttpRequestOptions TlsOptions(const std::string& path = "/") const {
        HttpRequestOptions options;
        EXPECT_EQ(options.SetUrl(peer_.Url(path).c_str()), Status::Success);
        EXPECT_EQ(options.SetCaCertificates(certs_.ca.certificatePem.c_str()), Status::Success);
        options.method = HttpMethod::Get;
        options.requireTls = true;
        return options;
    }

    Status Send(const HttpRequestOptions& options, int32_t* code = nullptr, Buffer* body = nullptr,
                Buffer* headers = nullptr, uint32_t* retries = nullptr) {
        return client_->Send(&options, nullptr, 0, body, headers, code, retries);
    }

    const TestCertificates& certs_ = TestCertificates::Shared();
    HttpsPeer peer_;
    std::unique_ptr<HttpClient> client_;
};

// The peers bound with SO_REUSEPORT, so a second make run's store listened on the first
// one's port and took part of its documents: a port in use must refuse the second peer.
TEST(PeerPortTest, ASecondPeerCannotListenOnATakenPort) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HttpsPeer::Options options;
        options.tls = tls;
        HttpsPeer first(options);
        ASSERT_TRUE(first.Start());
        options.port = first.Port();
        HttpsPeer second(options);
        EXPECT_FALSE(second.Start());
        // The first one is stopped and a new one may take the port at once.
        first.Stop();
        HttpsPeer again(options);
        EXPECT_TRUE(again.Start());
    }
}

TEST_F(HttpClientTest, OptionSettersCopyTextsAndCheckPem) {
    HttpRequestOptions options;
    EXPECT_EQ(options.timeoutMs, 10000u);
    EXPECT_TRUE(options.verifyHost && options.verifyPeer && !options.requireTls && !options.removeServerName);
    EXPECT_EQ(options.max429Retries, 10u);
    EXPECT_EQ(options.first429WaitSeconds, 3u);

    EXPECT_EQ(options.SetUrl(nullptr), Status::InvalidParameter);
    EXPECT_EQ(HttpRequestOptions::SetText("x", nullptr), Status::InvalidParameter);
    std::string url = "https://127.0.0.1/";
    ASSERT_EQ(options.SetUrl(url.c_str()), Status::Success);
    url[0] = 'X';
    EXPECT_EQ(*options.url, "https://127.0.0.1/");

    EXPECT_EQ(options.SetCaCertificates(nullptr), Status::InvalidParameter);
    EXPECT_EQ(options.SetCaCertificates("no certificate here"), Status::InvalidInput);
    EXPECT_FALSE(options.caCertificates.has_value());
    // Stored as given, not in its canonical form.
    std::string squashed = certs_.ca.certificatePem;
    for (char& c : squashed) c = c == '\n' ? ' ' : c;
    ASSERT_EQ(options.SetCaCertificates(squashed.c_str()), Status::Success);
    EXPECT_EQ(*options.caCertificates, squashed);

    EXPECT_EQ(options.SetClientCertificate(certs_.client.certificatePem.c_str(), nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(options.SetClientCertificate(certs_.client.certificatePem.c_str(), "garbage"),
              Status::InvalidInput);
    EXPECT_FALSE(options.HasClientCertificate());
    ASSERT_EQ(
        options.SetClientCertificate(certs_.client.certificatePem.c_str(), certs_.client.keyPem.c_str()),
        Status::Success);
    EXPECT_TRUE(options.HasClientCertificate());
}

TEST_F(HttpClientTest, GetReturnsBodyHeadersAndCode) {
    peer_.SetDefaultReply({200, "hello", "text/plain", {{"ETag", "\"abc123\""}}, 0ms});
    HttpRequestOptions options = TlsOptions("/data?x=1");
    options.userAgent = "gardelin-test/1.0";
    options.contentType = "application/json";
    options.acceptEncoding = "identity";
    options.contentEncoding = "identity";
    LogCapture capture;
    int32_t code = 0;
    Buffer body;
    Buffer headers;
    ASSERT_EQ(Send(options, &code, &body, &headers), Status::Success);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(Text(body), "hello");
    EXPECT_EQ(body.Data()[body.Size()], 0);
    EXPECT_EQ(Text(headers).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // The way callers read the entity tag from the header block.
    Regex etag;
    ASSERT_EQ(etag.Compile("etag:\\s*\"([a-z0-9]+)\"", Regex::kCaseless), Status::Success);
    std::vector<std::string> match;
    ASSERT_EQ(etag.MatchSubstrings(headers.CharData(), headers.Size(), 4, &match), Status::Success);
    EXPECT_EQ(match.at(1), "abc123");

    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/data?x=1");
    EXPECT_EQ(requests[0].Header("User-Agent"), "gardelin-test/1.0");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].Header("Content-Encoding"), "identity");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));

    EXPECT_TRUE(HasLine(capture, Logging::Debug, "HttpLib:"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Making HTTP request without a proxy"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Adding 1 CA certificates"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Removing SNI? no"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Added header: [Content-Type: application/json]"));
    EXPECT_TRUE(
        HasLine(capture, Logging::Debug, "Establishing GET connection to [" + peer_.Url("/data?x=1") + "]"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Http:"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "CURL error 0: No error"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "HTTP code 200: OK"));
}

TEST_F(HttpClientTest, PostSendsBodyAndCredentialsWithoutLoggingThem) {
    HttpRequestOptions options = TlsOptions("/_bulk");
    options.method = HttpMethod::Post;
    options.contentType = "application/x-ndjson";
    ASSERT_EQ(options.SetApiKey("api-key-SECRET1"), Status::Success);
    options.signature = "signature-SECRET2";
    ASSERT_EQ(options.SetUserName("elastic"), Status::Success);
    ASSERT_EQ(options.SetPassword("password-SECRET3"), Status::Success);
    ASSERT_EQ(
        options.SetClientCertificate(certs_.client.certificatePem.c_str(), certs_.client.keyPem.c_str()),
        Status::Success);
    const std::string body = "{\"create\":{}}\n{\"a\":1}\n";
    LogCapture capture;
    int32_t code = 0;
    ASSERT_EQ(client_->Send(&options, body.data(), body.size(), nullptr, nullptr, &code), Status::Success);
    EXPECT_EQ(code, 200);

    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-ndjson");
    // The API key header takes the place of the basic credentials.
    EXPECT_EQ(requests[0].Header("Authorization"), "ApiKey api-key-SECRET1");
    EXPECT_EQ(requests[0].Header("X-Signature"), "signature-SECRET2");
    EXPECT_EQ(requests[0].clientCertificateName, "gardelin-test-client");

    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Added header: [Authorization: <redacted>]"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Added header: [X-Signature: <redacted>]"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Adding client certificate and key"));
    const std::string keyLine = certs_.client.keyPem.substr(certs_.client.keyPem.find('\n') + 1, 40);
    for (const auto& line : capture.Lines()) {
        EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(keyLine), std::string::npos) << line.text;
    }
}

TEST_F(HttpClientTest, LargePostBodyArrivesWhole) {
    HttpRequestOptions options = TlsOptions("/upload");
    options.method = HttpMethod::Post;
    options.contentType = "application/octet-stream";
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    int32_t code = 0;
    ASSERT_EQ(client_->Send(&options, body.data(), body.size(), nullptr, nullptr, &code), Status::Success);
    EXPECT_EQ(code, 200);
    ASSERT_EQ(peer_.RequestCount(), 1u);
    EXPECT_TRUE(peer_.Requests()[0].body == body);
}

TEST_F(HttpClientTest, BodyInPiecesArrivesWholeAndWholeAgainAfterA429) {
    peer_.Enqueue({429, "slow down", "text/plain", {}, 0ms});
    peer_.Enqueue({200, "taken", "text/plain", {}, 0ms});
    Signal cancel;
    HttpRequestOptions options = TlsOptions("/upload");
    options.method = HttpMethod::Post;
    options.contentType = "application/x-ndjson";
    options.cancelSignal = &cancel;
    options.first429WaitSeconds = 0;
    // Pieces of every size around libcurl's send buffer, empty ones among them.
    std::vector<std::string> texts = {"first\n", "", std::string(70000, 'a'), "\n", std::string(16384, 'b'), ""};
    for (int i = 0; i < 300; ++i) texts.push_back(std::to_string(i) + ",");
    HttpBodyPieces pieces(texts.begin(), texts.end());
    std::string whole;
    for (const std::string& text : texts) whole += text;
    int32_t code = 0;
    uint32_t retries = 0;
    Buffer answer;
    ASSERT_EQ(client_->Send(&options, pieces, &answer, nullptr, &code, &retries), Status::Success);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(Text(answer), "taken");
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.body == whole);
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(whole.size()));
        EXPECT_EQ(request.Header("Content-Type"), "application/x-ndjson");
        EXPECT_FALSE(request.HasHeader("Transfer-Encoding"));
    }
    // Nothing to send is refused as an empty block is.
    const HttpBodyPieces empty = {"", ""};
    EXPECT_EQ(client_->Send(&options, empty, nullptr, nullptr, nullptr), Status::InvalidParameter);
    options.method = HttpMethod::Get;
    EXPECT_EQ(client_->Send(&options, pieces, nullptr, nullptr, nullptr), Status::InvalidParameter);
    EXPECT_EQ(peer_.RequestCount(), 2u);
}

TEST_F(HttpClientTest, RefusesBadArgumentsBeforeConnecting) {
    const char body[] = "x";
    struct Case {
        const char* name;
        void (*change)(HttpRequestOptions&);
        const void* body;
        size_t length;
        Status expected;
    };
    const Case cases[] = {
        {"no url", [](HttpRequestOptions& o) { o.url.reset(); }, nullptr, 0, Status::InvalidParameter},
        {"post without body", [](HttpRequestOptions& o) { o.method = HttpMethod::Post; }, nullptr, 0,
         Status::InvalidParameter},
        {"post of 0 bytes", [](HttpRequestOptions& o) { o.method = HttpMethod::Post; }, body, 0,
         Status::InvalidParameter},
        {"get with body", [](HttpRequestOptions&) {}, body, 1, Status::InvalidParameter},
        {"put with body", [](HttpRequestOptions& o) { o.method = HttpMethod::Put; }, body, 1,
         Status::InvalidParameter},
        {"scheme in capitals", [](HttpRequestOptions& o) { o.url->replace(0, 5, "HTTPS"); }, nullptr, 0,
         Status::InvalidInput},
        {"plain http with TLS required", [](HttpRequestOptions& o) { o.url->replace(0, 5, "http"); }, nullptr,
         0, Status::InvalidInput},
        {"unknown proxy mode", [](HttpRequestOptions& o) { o.proxyMode = static_cast<HttpProxyMode>(7); },
         nullptr, 0, Status::InvalidParameter},
        {"CA text without PEM", [](HttpRequestOptions& o) { o.caCertificates = "junk"; }, nullptr, 0,
         Status::InvalidInput},
        {"client certificate without PEM",
         [](HttpRequestOptions& o) {
             o.clientCertificate = "junk";
             o.clientKey = "junk";
         },
         nullptr, 0, Status::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestOptions options = TlsOptions();
        c.change(options);
        EXPECT_EQ(client_->Send(&options, c.body, c.length, nullptr, nullptr, nullptr), c.expected);
    }
    EXPECT_EQ(client_->Send(nullptr, nullptr, 0, nullptr, nullptr, nullptr), Status::InvalidParameter);
    EXPECT_EQ(peer_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, ErrorCodesAndRedirectsAreAnswersNotFailures) {
    struct Case {
        int status;
        std::string body;
        testing::HeaderList headers;
    };
    const Case cases[] = {
        {404, "missing", {}},
        {503, "busy", {}},
        {302, "", {{"Location", "/elsewhere"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        peer_.ClearRequests();
        peer_.Enqueue({c.status, c.body, "text/plain", c.headers, 0ms});
        int32_t code = 0;
        Buffer body;
        ASSERT_EQ(Send(TlsOptions("/x"), &code, &body), Status::Success);
        EXPECT_EQ(code, c.status);
        EXPECT_EQ(Text(body), c.body);
        EXPECT_EQ(peer_.RequestCount(), 1u);  // a redirect is not followed
    }
}

TEST_F(HttpClientTest, TooManyRequestsWithoutCancelSignalFailsAtOnce) {
    peer_.SetDefaultReply({429, "slow down", "text/plain", {}, 0ms});
    LogCapture capture;
    uint32_t retries = 99;
    int32_t code = -1;
    EXPECT_EQ(Send(TlsOptions(), &code, nullptr, nullptr, &retries), Status::DownloadFailed);
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(code, -1);  // written on success only
    EXPECT_EQ(peer_.RequestCount(), 1u);
    EXPECT_TRUE(HasLine(capture, Logging::Error, "HTTP code 429: Too Many Requests"));
}

TEST_F(HttpClientTest, TooManyRequestsIsRetriedWithFreshBuffers) {
    peer_.Enqueue({429, "slow down", "text/plain", {{"Retry-After", "1"}}, 0ms});
    peer_.Enqueue({200, "fresh", "text/plain", {}, 0ms});
    Signal cancel;
    HttpRequestOptions options = TlsOptions();
    options.cancelSignal = &cancel;
    options.first429WaitSeconds = 0;
    LogCapture capture;
    uint32_t retries = 0;
    int32_t code = 0;
    Buffer body;
    Buffer headers;
    ASSERT_EQ(Send(options, &code, &body, &headers, &retries), Status::Success);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(Text(body), "fresh");
    EXPECT_EQ(Text(headers).find("429"), std::string::npos);
    EXPECT_EQ(Text(headers).find("Retry-After"), std::string::npos);
    EXPECT_TRUE(
        HasLine(capture, Logging::Info, "Received 429 HTTP code; sleeping for 0 seconds before retry"));
}

TEST_F(HttpClientTest, TooManyRequestsStopsAtTheLimitOrTheCancelSignal) {
    peer_.SetDefaultReply({429, "", "text/plain", {}, 0ms});
    Signal cancel;
    HttpRequestOptions options = TlsOptions();
    options.cancelSignal = &cancel;
    options.first429WaitSeconds = 0;
    options.max429Retries = 2;
    uint32_t retries = 0;
    EXPECT_EQ(Send(options, nullptr, nullptr, nullptr, &retries), Status::DownloadFailed);
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(peer_.RequestCount(), 3u);

    // A set signal ends the first back-off, however long it would have been.
    cancel.Set();
    options.first429WaitSeconds = 3600;
    peer_.ClearRequests();
    EXPECT_EQ(Send(options, nullptr, nullptr, nullptr, &retries), Status::Canceled);
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(peer_.RequestCount(), 1u);
}

TEST(HttpClientBackoffTest, WaitsGrowByAFifthRoundedUp) {
    std::vector<uint32_t> waits = {3};
    while (waits.size() < 10) waits.push_back(HttpLib::Next429WaitSeconds(waits.back()));
    EXPECT_EQ(waits, (std::vector<uint32_t>{3, 4, 5, 6, 8, 10, 12, 15, 18, 22}));
    EXPECT_EQ(HttpLib::Next429WaitSeconds(0), 0u);
    EXPECT_EQ(HttpLib::Next429WaitSeconds(0xFFFFFFFFu), 0x7FFFFFFFu);
}

TEST_F(HttpClientTest, TimeoutEndsTheTransfer) {
    peer_.SetDefaultReply({200, "late", "text/plain", {}, 30s});
    HttpRequestOptions options = TlsOptions();
    options.timeoutMs = 200;
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(options), Status::ExternalFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(HasLine(capture, Logging::Error, "CURL error 28: "));
}

TEST_F(HttpClientTest, VerifiesPeerUnlessTurnedOff) {
    HttpRequestOptions noCa = TlsOptions();
    noCa.caCertificates.reset();
    EXPECT_EQ(Send(noCa), Status::ExternalFailure);

    // Without requireTls nothing of the TLS settings applies: both checks stay on.
    noCa.requireTls = false;
    noCa.verifyPeer = false;
    EXPECT_EQ(Send(noCa), Status::ExternalFailure);

    noCa.requireTls = true;
    LogCapture capture;
    EXPECT_EQ(Send(noCa), Status::Success);
    EXPECT_TRUE(HasLine(capture, Logging::Warning, "Not verifying SSL CA for [" + peer_.Url() + "]"));
}

TEST_F(HttpClientTest, TrustsTheGivenCaCertificates) {
    HttpRequestOptions untrusted = TlsOptions();
    ASSERT_EQ(untrusted.SetCaCertificates(certs_.untrustedCa.certificatePem.c_str()), Status::Success);
    EXPECT_EQ(Send(untrusted), Status::ExternalFailure);

    // A bundle of several CAs, one of them twice.
    HttpRequestOptions bundle = TlsOptions();
    const std::string pem =
        certs_.untrustedCa.certificatePem + certs_.ca.certificatePem + certs_.ca.certificatePem;
    ASSERT_EQ(bundle.SetCaCertificates(pem.c_str()), Status::Success);
    LogCapture capture;
    EXPECT_EQ(Send(bundle), Status::Success);
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Adding 3 CA certificates"));
}

TEST_F(HttpClientTest, VerifiesHostNameUnlessTurnedOff) {
    HttpsPeer wrongName({.certificate = HttpsPeer::ServerCertificate::WrongName});
    ASSERT_TRUE(wrongName.Start());
    HttpRequestOptions options = TlsOptions();
    options.url = wrongName.Url();
    EXPECT_EQ(Send(options), Status::ExternalFailure);
    options.verifyHost = false;
    LogCapture capture;
    EXPECT_EQ(Send(options), Status::Success);
    EXPECT_TRUE(
        HasLine(capture, Logging::Warning, "Not verifying SSL hostname for [" + wrongName.Url() + "]"));
}

TEST_F(HttpClientTest, PinnedPublicKeyMustMatch) {
    HttpRequestOptions options = TlsOptions();
    ASSERT_EQ(options.SetPinnedPublicKey(certs_.serverPin.c_str()), Status::Success);
    EXPECT_EQ(Send(options), Status::Success);
    ASSERT_EQ(options.SetPinnedPublicKey(testing::PublicKeyPin(certs_.untrustedServer.certificate).c_str()),
              Status::Success);
    EXPECT_EQ(Send(options), Status::ExternalFailure);
}

TEST_F(HttpClientTest, ClientCertificateIsPresentedWhenGiven) {
    HttpsPeer strict({.requireClientCertificate = true});
    ASSERT_TRUE(strict.Start());
    HttpRequestOptions options = TlsOptions();
    options.url = strict.Url();
    EXPECT_EQ(Send(options), Status::ExternalFailure);
    ASSERT_EQ(
        options.SetClientCertificate(certs_.client.certificatePem.c_str(), certs_.client.keyPem.c_str()),
        Status::Success);
    EXPECT_EQ(Send(options), Status::Success);
    ASSERT_EQ(strict.RequestCount(), 1u);
    EXPECT_EQ(strict.Requests()[0].clientCertificateName, "gardelin-test-client");

    // A certificate whose key does not belong to it is refused by OpenSSL on our side.
    options.clientKey = certs_.server.keyPem;
    LogCapture capture;
    EXPECT_EQ(Send(options), Status::ExternalFailure);
    EXPECT_TRUE(HasLine(capture, Logging::Error, "Failed to set client key : error:"));
}

TEST_F(HttpClientTest, ServerNameIndicationIsRemovedOnRequest) {
    struct Case {
        bool withCa;
        bool removeServerName;
        const char* expected;
    };
    // Without TLS material there is no context callback, and the removal has no effect.
    const Case cases[] = {{true, false, "localhost"}, {true, true, ""}, {false, true, "localhost"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.withCa ? "CA" : "no CA") + (c.removeServerName ? ", remove" : ", keep"));
        peer_.ClearRequests();
        HttpRequestOptions options = TlsOptions();
        options.url = peer_.LocalhostUrl();
        options.removeServerName = c.removeServerName;
        if (!c.withCa) {
            options.caCertificates.reset();
            options.verifyPeer = false;
        }
        ASSERT_EQ(Send(options), Status::Success);
        ASSERT_EQ(peer_.RequestCount(), 1u);
        EXPECT_EQ(peer_.Requests()[0].serverName, c.expected);
    }
}

TEST_F(HttpClientTest, ConnectionIsReusedOnlyWithTheSameTlsSetUp) {
    ASSERT_EQ(Send(TlsOptions()), Status::Success);
    ASSERT_EQ(Send(TlsOptions()), Status::Success);
    EXPECT_EQ(peer_.ConnectionCount(), 1u);

    // The kept connection was verified with the test CA; a request that trusts only another
    // CA must make its own connection, and fail.
    HttpRequestOptions untrusted = TlsOptions();
    ASSERT_EQ(untrusted.SetCaCertificates(certs_.untrustedCa.certificatePem.c_str()), Status::Success);
    EXPECT_EQ(Send(untrusted), Status::ExternalFailure);
    EXPECT_EQ(Send(TlsOptions()), Status::Success);
    EXPECT_EQ(peer_.ConnectionCount(), 2u);
}

TEST_F(HttpClientTest, ProxyModesWithoutProxies) {
    HttpRequestOptions options = TlsOptions();
    options.proxyMode = HttpProxyMode::Proxies;
    {
        LogCapture capture;
        EXPECT_EQ(Send(options), Status::InvalidParameter);
        EXPECT_TRUE(HasLine(capture, Logging::Debug, "No proxies available for HTTP request"));
    }
    EXPECT_EQ(peer_.RequestCount(), 0u);

    // Direct first: a reachable server answers and the empty list does not matter.
    options.proxyMode = HttpProxyMode::DirectThenProxies;
    EXPECT_EQ(Send(options), Status::Success);
    EXPECT_EQ(peer_.RequestCount(), 1u);

    DeadAddress dead;
    options.url = dead.Url("https");
    LogCapture capture;
    EXPECT_EQ(Send(options), Status::InvalidParameter);
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Making HTTP request without a proxy"));
    EXPECT_TRUE(HasLine(capture, Logging::Error, "CURL error 7: "));
    EXPECT_TRUE(HasLine(capture, Logging::Debug, "No proxies available for HTTP request"));
}

TEST_F(HttpClientTest, ProxiesAreTriedInOrder) {
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.Start());
    DeadAddress deadProxy;
    HttpRequestOptions options = TlsOptions("/via");
    options.proxyMode = HttpProxyMode::Proxies;
    options.proxies = {Unicode(deadProxy.Url()), Unicode(""),
                       Unicode(proxy.UrlWithCredentials("proxyuser", "proxy-SECRET"))};
    LogCapture capture;
    int32_t code = 0;
    ASSERT_EQ(Send(options, &code), Status::Success);
    EXPECT_EQ(code, 200);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].requestLine,
              "CONNECT 127.0.0.1:" + std::to_string(peer_.Port()) + " HTTP/1.1");
    EXPECT_EQ(proxy.Requests()[0].proxyAuthorization.rfind("Basic ", 0), 0u);
    ASSERT_EQ(peer_.RequestCount(), 1u);
    EXPECT_EQ(peer_.Requests()[0].path, "/via");

    EXPECT_TRUE(HasLine(capture, Logging::Debug, "Making HTTP request with proxy [" + deadProxy.Url() + "]"));
    EXPECT_TRUE(HasLine(
        capture, Logging::Debug,
        "Making HTTP request with proxy [http://<redacted>@127.0.0.1:" + std::to_string(proxy.Port()) + "]"));
    for (const auto& line : capture.Lines())
        EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
}

// Regression: libcurl's error text was logged word for word, and it quotes a proxy string it
// cannot use whole, password included; the proxy line itself took a "://" in a scheme-less
// proxy's query for the end of its scheme and showed the credentials before it.
TEST_F(HttpClientTest, ProxyCredentialsNeverReachTheLog) {
    const char* proxies[] = {
        "http://proxyuser:proxy-SECRET1@127.0.0.1:99999",             // bad port
        "htp://proxyuser:proxy-SECRET2@127.0.0.1:1",                  // unknown scheme
        "http://proxyuser:SE CRET3'x@127.0.0.1:abc",                  // blank and quote: no URL shape
        "http://proxyuser:pass%40SECRET4@127.0.0.1:99999",            // percent-encoded
        "proxyuser:proxy-SECRET5@127.0.0.1:99999/?next=http://x.y/",  // no scheme, "://" later
    };
    HttpRequestOptions options = TlsOptions();
    options.proxyMode = HttpProxyMode::Proxies;
    for (const char* proxy : proxies) options.proxies.emplace_back(proxy);
    LogCapture capture;
    EXPECT_NE(Send(options), Status::Success);
    EXPECT_EQ(peer_.RequestCount(), 0u);

    // libcurl's complaints were logged, with the credentials hidden.
    EXPECT_TRUE(HasLine(capture, Logging::Error, "'http://<redacted>@127.0.0.1:99999'"));
    EXPECT_TRUE(HasLine(capture, Logging::Error, "'htp://<redacted>@127.0.0.1:1'"));
    EXPECT_TRUE(HasLine(capture, Logging::Error, "'http://<redacted>@127.0.0.1:abc'"));
    EXPECT_TRUE(HasLine(capture, Logging::Debug,
                        "Making HTTP request with proxy [<redacted>@127.0.0.1:99999/?next=http://x.y/]"));
    for (const auto& line : capture.Lines()) {
        EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("CRET3"), std::string::npos) << line.text;
    }
}

// Regression: a request URL without a scheme but with "://" in its query was logged with its
// credentials ("Establishing ... connection to [user:password@host/?next=http://...]").
TEST_F(HttpClientTest, SchemelessUrlCredentialsNeverReachTheLog) {
    HttpsPeer plain({.tls = false});
    ASSERT_TRUE(plain.Start());
    const std::string authority = "127.0.0.1:" + std::to_string(plain.Port());
    HttpRequestOptions options;
    options.url = "user:url-SECRET@" + authority + "/path?next=http://x.y/";
    options.method = HttpMethod::Get;
    LogCapture capture;
    int32_t code = 0;
    ASSERT_EQ(Send(options, &code), Status::Success);
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(
        HasLine(capture, Logging::Debug,
                "Establishing GET connection to [<redacted>@" + authority + "/path?next=http://x.y/]"));
    for (const auto& line : capture.Lines())
        EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
}

// Regression: a CR or LF in a header value from the policy ended the header line and added
// header lines of the sender's choosing at the server.
TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreRefused) {
    struct Case {
        const char* header;
        std::optional<std::string> HttpRequestOptions::*field;
        const char* value;
    };
    const Case cases[] = {
        {"User-Agent", &HttpRequestOptions::userAgent, "agent\r\nX-Injected: 1"},
        {"Content-Type", &HttpRequestOptions::contentType, "text/plain\nX-Injected: 1"},
        {"Accept-Encoding", &HttpRequestOptions::acceptEncoding, "identity\rX-Injected: 1"},
        {"X-Signature", &HttpRequestOptions::signature, "sig\r\nX-Injected: 1"},
        {"Content-Encoding", &HttpRequestOptions::contentEncoding, "identity\nX-Injected: 1"},
        {"Authorization", &HttpRequestOptions::apiKey, "key-SECRET\r\nX-Injected: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        for (HttpProxyMode mode : {HttpProxyMode::Direct, HttpProxyMode::DirectThenProxies}) {
            HttpRequestOptions options = TlsOptions();
            options.proxyMode = mode;
            options.*c.field = c.value;
            LogCapture capture;
            EXPECT_EQ(Send(options), Status::InvalidInput);
            EXPECT_TRUE(
                HasLine(capture, Logging::Error,
                        std::string("Refusing the ") + c.header + " header: its value holds a line break"));
            for (const auto& line : capture.Lines())
                EXPECT_EQ(line.text.find("X-Injected"), std::string::npos) << line.text;
        }
    }
    EXPECT_EQ(peer_.RequestCount(), 0u);

    // The setters refuse such values and keep what they held.
    HttpRequestOptions options;
    ASSERT_EQ(options.SetContentType("application/json"), Status::Success);
    ASSERT_EQ(options.SetApiKey("key"), Status::Success);
    EXPECT_EQ(options.SetContentType("text/plain\r\nX-Injected: 1"), Status::InvalidInput);
    EXPECT_EQ(options.SetApiKey("key\nX-Injected: 1"), Status::InvalidInput);
    EXPECT_EQ(*options.contentType, "application/json");
    EXPECT_EQ(*options.apiKey, "key");
}

TEST_F(HttpClientTest, DirectThenProxiesFallsBackToTheProxy) {
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.Start());
    proxy.RouteAllTo(peer_.Port());
    DeadAddress dead;
    HttpRequestOptions options = TlsOptions();
    options.url = dead.Url("https") + "/fallback";
    options.proxyMode = HttpProxyMode::DirectThenProxies;
    options.proxies = {Unicode(proxy.Url())};
    int32_t code = 0;
    ASSERT_EQ(Send(options, &code), Status::Success);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(proxy.Requests().size(), 1u);
    ASSERT_EQ(peer_.RequestCount(), 1u);
    EXPECT_EQ(peer_.Requests()[0].path, "/fallback");
}

TEST_F(HttpClientTest, PlainHttpThroughProxy) {
    HttpsPeer plain({.tls = false});
    ASSERT_TRUE(plain.Start());
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.Start());
    HttpRequestOptions options;
    options.url = plain.Url("/plain");
    options.method = HttpMethod::Get;
    options.proxyMode = HttpProxyMode::Proxies;
    options.proxies = {Unicode(proxy.Url())};
    Buffer body;
    ASSERT_EQ(Send(options, nullptr, &body), Status::Success);
    EXPECT_EQ(Text(body), "ok");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].requestLine, "GET " + plain.Url("/plain") + " HTTP/1.1");
}

TEST_F(HttpClientTest, MethodsAreSentAsAsked) {
    struct Case {
        HttpMethod method;
        const char* sent;
        const char* logged;
    };
    const Case cases[] = {{HttpMethod::Head, "HEAD", "HEAD"},
                          {HttpMethod::Delete, "DELETE", "DELETE"},
                          {HttpMethod::Put, "PUT", "PUT"},
                          {HttpMethod::None, "GET", "HTTP"},
                          {static_cast<HttpMethod>(42), "GET", "HTTP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        peer_.ClearRequests();
        HttpRequestOptions options = TlsOptions("/m");
        options.method = c.method;
        LogCapture capture;
        int32_t code = 0;
        Buffer body;
        ASSERT_EQ(Send(options, &code, &body), Status::Success);
        EXPECT_EQ(code, 200);
        EXPECT_EQ(Text(body), c.method == HttpMethod::Head ? "" : "ok");
        ASSERT_EQ(peer_.RequestCount(), 1u);
        EXPECT_EQ(peer_.Requests()[0].method, c.sent);
        EXPECT_TRUE(HasLine(capture, Logging::Debug, std::string("Establishing ") + c.logged + " connection"));
    }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/", "dict://127.0.0.1:1/x"}) {
        SCOPED_TRACE(url);
        HttpRequestOptions options;
        options.url = url;
        options.method = HttpMethod::Get;
        LogCapture capture;
        EXPECT_EQ(Send(options), Status::ExternalFailure);
        EXPECT_TRUE(HasLine(capture, Logging::Error, "CURL error 1: "));
    }
}

TEST_F(HttpClientTest, ResponsesLargerThanTheLimitAreRefused) {
    const std::string large(4096, 'z');
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        HttpRequestOptions options = TlsOptions();
        options.maxResponseBytes = large.size() - 1;
        ScriptedReply reply{200, large, "text/plain", {}, 0ms};
        reply.chunked = chunked;
        peer_.Enqueue(reply);
        LogCapture capture;
        Buffer body;
        EXPECT_EQ(Send(options, nullptr, &body), Status::TooBig);
        EXPECT_TRUE(HasLine(capture, Logging::Error, "Response larger than the limit of 4095 bytes"));

        options.maxResponseBytes = large.size();
        peer_.Enqueue(reply);
        ASSERT_EQ(Send(options, nullptr, &body), Status::Success);
        EXPECT_EQ(Text(body), large);
    }
}

TEST_F(HttpClientTest, AbortAllTransfersEndsEveryTransferUntilClientsAreRenewed) {
    peer_.SetDefaultReply({200, "late", "text/plain", {}, 30s});
    auto second = HttpLib::CreateClient();
    ASSERT_TRUE(second);
    Status inFlight = Status::Success;
    {
        // The agent's own stop is no failure: the transfer's line comes at notice level (a
        // stop during a transfer once printed an error line).
        LogCapture capture;
        std::thread sender([&] { inFlight = Send(TlsOptions()); });
        ASSERT_TRUE(peer_.WaitForRequests(1, 10s));
        HttpLib::AbortAllTransfers();
        sender.join();
        EXPECT_TRUE(HasLine(capture, Logging::Notice, "CURL error 42: "));
        EXPECT_FALSE(HasLine(capture, Logging::Error, "CURL error 42: "));
    }
    EXPECT_EQ(inFlight, Status::ExternalFailure);

    // Every existing client fails at once, without contacting the server.
    peer_.SetDefaultReply({200, "ok", "text/plain", {}, 0ms});
    HttpRequestOptions options = TlsOptions();
    {
        LogCapture capture;
        EXPECT_EQ(second->Send(&options, nullptr, 0, nullptr, nullptr, nullptr), Status::ExternalFailure);
        EXPECT_TRUE(HasLine(capture, Logging::Notice, "CURL error 42: "));
    }
    EXPECT_EQ(peer_.RequestCount(), 1u);

    client_.reset();
    second.reset();
    client_ = HttpLib::CreateClient();
    ASSERT_TRUE(client_);
    EXPECT_EQ(Send(options), Status::Success);
}

TEST_F(HttpClientTest, GlobalReferencesAreCounted) {
    client_.reset();
    EXPECT_EQ(HttpLib::GlobalRelease(), Status::InvalidState);
    EXPECT_EQ(HttpLib::GlobalAcquire(), Status::Success);
    EXPECT_EQ(HttpLib::GlobalAcquire(), Status::Success);
    EXPECT_EQ(HttpLib::GlobalRelease(), Status::Success);
    EXPECT_EQ(HttpLib::GlobalRelease(), Status::Success);
    EXPECT_EQ(HttpLib::GlobalRelease(), Status::InvalidState);
}

TEST_F(HttpClientTest, ClientsWorkInParallelAndOneClientServesThreadsInTurn) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 5;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads * 2, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto own = HttpLib::CreateClient();
            HttpRequestOptions options = TlsOptions("/own");
            for (int i = 0; i < kRequests; ++i) {
                if (!own || own->Send(&options, nullptr, 0, nullptr, nullptr, nullptr) != Status::Success) {
                    ++failures[t];
                }
            }
        });
        threads.emplace_back([&, t] {
            HttpRequestOptions options = TlsOptions("/shared");
            for (int i = 0; i < kRequests; ++i) {
                if (client_->Send(&options, nullptr, 0, nullptr, nullptr, nullptr) != Status::Success) {
                    ++failures[kThreads + t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads * 2, 0));
    EXPECT_EQ(peer_.RequestCount(), static_cast<size_t>(kThreads * kRequests * 2));
}

TEST(HttpClientRedactTest, UserInformationIsHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"https://host/path?q=1", "https://host/path?q=1"},
        // An unencoded slash in a password cannot be told from a path: the doubt hides more.
        {"https://host/path/a@b?q=1", "https://<redacted>@b?q=1"},
        {"http://user:secret@proxy:8080", "http://<redacted>@proxy:8080"},
        {"http://user@proxy:8080/", "http://<redacted>@proxy:8080/"},
        {"http://user:p@ss@proxy:8080", "http://<redacted>@proxy:8080"},
        {"http://user:pa/ss@proxy:8080", "http://<redacted>@proxy:8080"},
        {"http://user:pa?ss@proxy:8080", "http://<redacted>@proxy:8080"},
        {"user:secret@proxy:8080", "<redacted>@proxy:8080"},
        // A scheme counts only at the start: a "://" in the query of a URL without one is
        // no scheme, and what precedes the '@' stays hidden.
        {"user:secret@proxy:8080/?u=http://x", "<redacted>@proxy:8080/?u=http://x"},
        {"user:secret@proxy?next=https://a/b", "<redacted>@proxy?next=https://a/b"},
        {"1http://user:secret@proxy", "<redacted>@proxy"},
        {"Svn+SSH.x-y://user:secret@proxy", "Svn+SSH.x-y://<redacted>@proxy"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(HttpLib::RedactUrl(url), expected) << url;
}

}  // namespace
}  // namespace gardelin
