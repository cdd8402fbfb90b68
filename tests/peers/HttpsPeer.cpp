#include "tests/peers/HttpsPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace gardelin::testing {

namespace {

std::string CommonName(X509* certificate) {
    char name[256] = {};
    const int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return length > 0 ? std::string(name, static_cast<size_t>(length)) : std::string();
}

}  // namespace

void HttpsPeer::CloseServedConnections() const {
    // The server's workers wait out their keep-alive time (seconds) on idle connections
    // before they look at the stop; shutting those sockets down wakes them at once. They are
    // the process's sockets whose local end is the server's port (clients connected to the
    // port have it at their remote end).
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return;
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || fd == ::dirfd(directory)) continue;
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t localLength = sizeof local;
        socklen_t remoteLength = sizeof remote;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port_ ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
            continue;
        }
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(directory);
}

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

HttpsPeer::HttpsPeer() : HttpsPeer(Options{}) {}

HttpsPeer::HttpsPeer(Options options) : options_(options) {
    if (options_.certificates == nullptr) options_.certificates = &TestCertificates::Shared();
}

HttpsPeer::~HttpsPeer() {
    Stop();
}

bool HttpsPeer::SetUpTls(void* sslContext) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    const TestCertificates& set = *options_.certificates;
    const CertifiedKey& identity = options_.certificate == ServerCertificate::WrongName ? set.wrongNameServer
                                   : options_.certificate == ServerCertificate::Untrusted
                                       ? set.untrustedServer
                                       : set.server;
    if (SSL_CTX_use_certificate(context, identity.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, identity.key) != 1 || SSL_CTX_check_private_key(context) != 1) {
        return false;
    }
    // Client certificates are asked for on every connection and judged against the client CA
    // only; whether one is required is the test's choice.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), set.clientCa.certificate) != 1) return false;
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (names == nullptr) return false;
    X509_NAME* caName = X509_NAME_dup(X509_get_subject_name(set.clientCa.certificate));
    if (caName == nullptr || sk_X509_NAME_push(names, caName) == 0) {
        X509_NAME_free(caName);
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return false;
    }
    SSL_CTX_set_client_CA_list(context, names);
    // Clients resume sessions on new connections; with client certificates asked for,
    // OpenSSL refuses resumption (internal error alert) unless the sessions carry a context.
    static const unsigned char kSessionContext[] = "gardelin-test-peer";
    if (SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) != 1)
        return false;
    SSL_CTX_set_verify(
        context, SSL_VERIFY_PEER | (options_.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        nullptr);
    return true;
}

bool HttpsPeer::Start() {
    if (server_) return false;
    if (options_.tls) {
        server_ =
            std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) { return SetUpTls(&context); });
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        server_.reset();
        return false;
    }
    server_->set_keep_alive_max_count(options_.keepAliveMaxCount);
    server_->set_keep_alive_timeout(5);
    // A client on a loaded machine may be slower than httplib's 5 s with its handshake or its
    // request; a peer that gave up on it would fail the test for the machine's load.
    server_->set_read_timeout(60);
    server_->set_write_timeout(60);
    server_->set_tcp_nodelay(true);
    // httplib binds with SO_REUSEPORT, which lets a second peer listen on a taken port and
    // take part of its connections; SO_REUSEADDR alone still allows a quick restart.
    server_->set_socket_options([](socket_t socket) {
        int yes = 1;
        (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_->set_payload_max_length(256u << 20);
    // Requests that announce no body (curl's PUT without data) are answered before httplib
    // would wait for a body up to the connection's end.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const bool announcesBody =
            request.has_header("Content-Length") || request.has_header("Transfer-Encoding");
        if (announcesBody || request.method == "GET" || request.method == "HEAD" ||
            request.method == "OPTIONS") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        Serve(request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
        Serve(request, response);
    };
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    server_->Put(".*", serve);
    server_->Delete(".*", serve);
    server_->Patch(".*", serve);
    server_->Options(".*", serve);

    port_ = options_.port == 0                                 ? server_->bind_to_any_port("127.0.0.1")
            : server_->bind_to_port("127.0.0.1", options_.port) ? options_.port
                                                                 : -1;
    if (port_ <= 0) {
        server_.reset();
        port_ = -1;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    auto returned = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, returned] {
        // A client that hangs up while TLS writes must not kill the test process: the worker
        // threads created from here inherit the blocked SIGPIPE, and the write fails instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server_->listen_after_bind();
        returned->store(true);
    });
    // Stop before the loop runs would be lost by the server; wait for it to run. The socket
    // is already listening, so nothing a test does depends on this wait.
    while (!server_->is_running() && !returned->load()) std::this_thread::yield();
    if (returned->load()) {
        thread_.join();
        server_.reset();
        port_ = -1;
        return false;
    }
    return true;
}

void HttpsPeer::Stop() {
    if (!server_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    CloseServedConnections();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string HttpsPeer::Url(const std::string& path) const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsPeer::LocalhostUrl(const std::string& path) const {
    return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

void HttpsPeer::Enqueue(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(reply));
}

void HttpsPeer::SetDefaultReply(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = std::move(reply);
}

void HttpsPeer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpsPeer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t HttpsPeer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool HttpsPeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t HttpsPeer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

void HttpsPeer::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    connections_.clear();
}

void HttpsPeer::Serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.target;
    record.headers.assign(request.headers.begin(), request.headers.end());
    record.body = request.body;
    record.remotePort = request.remote_port;
    if (request.ssl != nullptr) {
        if (const char* name = SSL_get_servername(request.ssl, TLSEXT_NAMETYPE_host_name))
            record.serverName = name;
        if (X509* certificate = SSL_get1_peer_certificate(request.ssl)) {
            record.clientCertificateName = CommonName(certificate);
            X509_free(certificate);
        }
    }

    ScriptedReply reply;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queueHead_ < queue_.size()) {
            reply = std::move(queue_[queueHead_++]);
        } else if (handler_) {
            handler = handler_;
        } else {
            reply = defaultReply_;
        }
    }
    if (handler) reply = handler(record);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.insert(record.remotePort);
        requests_.push_back(std::move(record));
    }
    changed_.notify_all();

    if (reply.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.chunked) {
        auto body = std::make_shared<std::string>(std::move(reply.body));
        response.set_chunked_content_provider(
            reply.contentType.c_str(), [body](size_t offset, httplib::DataSink& sink) {
                // Two chunks at most, so the client sees more than one.
                if (offset < body->size()) {
                    const size_t half = (body->size() + 1) / 2;
                    const size_t length = std::min(half, body->size() - offset);
                    return sink.write(body->data() + offset, length);
                }
                sink.done();
                return true;
            });
    } else if (!reply.body.empty()) {
        response.set_content(reply.body, reply.contentType.c_str());
    }
}

}  // namespace gardelin::testing
