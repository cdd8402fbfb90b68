#include "tests/peers/ForwardProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace gardelin::testing {

namespace {

constexpr size_t kMaxHead = 64 * 1024;

Platform::Descriptor BoundLoopbackSocket(int* port) {
    Platform::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Platform::Descriptor();
    }
    *port = ntohs(address.sin_port);
    return fd;
}

Platform::Descriptor ConnectLoopback(int port) {
    Platform::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Platform::Descriptor();
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size());
}

// Splits "host:port" (host may be "[::1]"); false when the port is missing or not a number.
bool SplitHostPort(const std::string& authority, std::string* host, int* port) {
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon + 1 >= authority.size()) return false;
    *host = authority.substr(0, colon);
    int value = 0;
    for (size_t i = colon + 1; i < authority.size(); ++i) {
        if (authority[i] < '0' || authority[i] > '9' || value > 65535) return false;
        value = value * 10 + (authority[i] - '0');
    }
    if (value <= 0 || value > 65535) return false;
    *port = value;
    return true;
}

}  // namespace

ForwardProxy::~ForwardProxy() {
    Stop();
}

bool ForwardProxy::Start() {
    if (listener_.Valid()) return false;
    listener_ = BoundLoopbackSocket(&port_);
    if (!listener_.Valid()) return false;
    wake_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_.Valid() || ::listen(listener_.Get(), 64) != 0) {
        Stop();
        return false;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ForwardProxy::Stop() {
    if (wake_.Valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients.swap(clients_);
    }
    for (auto& client : clients) client.join();
    listener_.Reset();
    wake_.Reset();
}

std::string ForwardProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ForwardProxy::UrlWithCredentials(const std::string& user, const std::string& password) const {
    return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

std::vector<ForwardProxy::ProxiedRequest> ForwardProxy::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ForwardProxy::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const int client = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.emplace_back([this, client] { HandleClient(client); });
    }
}

void ForwardProxy::HandleClient(int client) {
    // Closed on every way out, after the server's connection.
    const Platform::Descriptor owned(client);
    // Read the request head, waking for Stop.
    std::string head;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        pollfd fds[2] = {{client, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            return;
        }
        char chunk[4096];
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0 || head.size() + static_cast<size_t>(n) > kMaxHead) {
            return;
        }
        head.append(chunk, static_cast<size_t>(n));
        end = head.find("\r\n\r\n");
    }
    const std::string rest = head.substr(end + 4);
    head.resize(end + 2);  // keep the last header's line end

    const size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    ProxiedRequest record{requestLine, {}};
    std::string forwardedHeaders;
    for (size_t at = lineEnd + 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string line = head.substr(at, next - at);
        at = next + 2;
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        if (strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            record.proxyAuthorization = line.substr(value);
            continue;
        }
        if (strncasecmp(name.c_str(), "Proxy-", 6) == 0 || strcasecmp(name.c_str(), "Connection") == 0)
            continue;
        forwardedHeaders += line + "\r\n";
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(record);
    }

    // "METHOD TARGET VERSION"
    const size_t firstSpace = requestLine.find(' ');
    const size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace <= firstSpace) {
        SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);
    const bool tunnel = method == "CONNECT";
    std::string authority = target;
    std::string originTarget = "/";
    if (!tunnel) {
        const size_t scheme = target.find("://");
        const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
        const size_t slash = target.find('/', start);
        authority = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash != std::string::npos) originTarget = target.substr(slash);
        if (authority.find(':') == std::string::npos) authority += ":80";
    }
    std::string host;
    int port = 0;
    const int routed = routePort_.load();
    if (!SplitHostPort(authority, &host, &port) ||
        (routed == 0 && host != "127.0.0.1" && host != "localhost")) {
        SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const Platform::Descriptor server = ConnectLoopback(routed != 0 ? routed : port);
    if (!server.Valid()) {
        SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    bool ok;
    if (tunnel) {
        ok = SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(server.Get(), rest);
    } else {
        ok = SendAll(server.Get(), method + " " + originTarget + " " + version + "\r\n" + forwardedHeaders +
                                       "Connection: close\r\n\r\n" + rest);
    }
    if (ok) Relay(client, server.Get());
}

void ForwardProxy::Relay(int client, int server) {
    char chunk[16384];
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) return;
        if (fds[2].revents != 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0 || !SendAll(fds[1 - i].fd, chunk, static_cast<size_t>(n))) return;
        }
    }
}

DeadAddress::DeadAddress() {
    socket_ = BoundLoopbackSocket(&port_);
}

std::string DeadAddress::Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace gardelin::testing
