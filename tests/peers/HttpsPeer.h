// HttpsPeer: a real HTTP or HTTPS server on 127.0.0.1 for tests, in the test's own process.
//
// It binds an ephemeral port (port 0) and serves every method on every path from a thread
// pool of its own. Each request is recorded (method, path with query, headers, body, the
// server name the TLS client indicated and the common name of the client certificate it
// presented) before it is answered, so a test can wait for a request to arrive and then act
// while the reply is still held back by a scripted delay.
//
// Replies: scripted replies queued with Enqueue are used first, one per request, in order;
// then the handler given to SetHandler, when there is one; then the default reply (200 with
// the body "ok" until SetDefaultReply changes it). A delay waits on the peer's own condition
// and ends early when the peer stops, so stopping never waits for a delay to run out.
//
// TLS: the server presents a certificate of TestCertificates (the localhost/127.0.0.1
// certificate issued by the test CA unless Options choose another), asks every client for a
// certificate issued by the client CA, and refuses clients without one when
// requireClientCertificate is set. A client certificate from another issuer fails the
// handshake.
//
// Threads: every public member may be called from any thread once Start has returned.
// Stop (also run by the destructor) waits for the serving threads to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/peers/TestCertificates.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace gardelin::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;  // the request target as sent: path and query
    HeaderList headers;
    std::string body;
    std::string serverName;             // the TLS server name indication; empty when none
    std::string clientCertificateName;  // common name of the client certificate; empty when none
    int remotePort = -1;

    // The value of the first header of that name (case-insensitive); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string body = "ok";
    std::string contentType = "text/plain";
    HeaderList headers;
    std::chrono::milliseconds delay{0};
    // Sent with chunked transfer coding (no Content-Length) when set.
    bool chunked = false;
};

class HttpsPeer {
public:
    enum class ServerCertificate { Server, WrongName, Untrusted };

    struct Options {
        bool tls = true;
        ServerCertificate certificate = ServerCertificate::Server;
        bool requireClientCertificate = false;
        // Requests one connection may carry before the server closes it.
        size_t keepAliveMaxCount = 1000000;
        // The shared set when null.
        const TestCertificates* certificates = nullptr;
        // The port to bind on 127.0.0.1 (a peer started again where it was); 0: ephemeral.
        int port = 0;
    };

    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    HttpsPeer();
    explicit HttpsPeer(Options options);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and starts serving; false when that fails.
    bool Start();
    void Stop();

    int Port() const { return port_; }
    // "https://127.0.0.1:PORT" + path ("http" without TLS).
    std::string Url(const std::string& path = "/") const;
    // The same with the host name "localhost", for tests that need a server name indication.
    std::string LocalhostUrl(const std::string& path = "/") const;

    void Enqueue(ScriptedReply reply);
    void SetDefaultReply(ScriptedReply reply);
    void SetHandler(Handler handler);

    std::vector<RecordedRequest> Requests() const;
    size_t RequestCount() const;
    // Waits until at least `count` requests were recorded; false when the time ran out.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // Distinct client connections that carried requests.
    size_t ConnectionCount() const;
    void ClearRequests();

private:
    void Serve(const httplib::Request& request, httplib::Response& response);
    bool SetUpTls(void* sslContext);
    void CloseServedConnections() const;

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::set<int> connections_;
    std::vector<ScriptedReply> queue_;
    size_t queueHead_ = 0;
    ScriptedReply defaultReply_;
    Handler handler_;
};

}  // namespace gardelin::testing
