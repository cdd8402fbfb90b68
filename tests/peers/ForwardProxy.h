// ForwardProxy: an HTTP forward proxy on 127.0.0.1 for tests, and DeadAddress: a loopback
// port that refuses every connection.
//
// The proxy accepts CONNECT tunnels ("CONNECT host:port", answered "200 Connection
// established", then bytes relayed both ways) and plain requests in absolute form ("GET
// http://host:port/path"), which it forwards to the target in origin form with
// "Connection: close". It connects only to 127.0.0.1: a target host other than 127.0.0.1 or
// localhost is refused with 403, unless RouteAllTo sent every target to one local port.
// Every request line it received is recorded with its Proxy-Authorization header.
//
// Threads: one accepting thread and one thread per client connection; Stop (also run by the
// destructor) wakes and joins them all.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Descriptor.h"

namespace gardelin::testing {

class ForwardProxy {
public:
    struct ProxiedRequest {
        std::string requestLine;         // e.g. "CONNECT 127.0.0.1:4433 HTTP/1.1"
        std::string proxyAuthorization;  // the header's value; empty when absent
    };

    ForwardProxy() = default;
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    bool Start();
    void Stop();

    int Port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string Url() const;
    // "http://USER:PASSWORD@127.0.0.1:PORT"
    std::string UrlWithCredentials(const std::string& user, const std::string& password) const;

    // Every tunnel and request goes to 127.0.0.1:port whatever target it names (0: the
    // target named).
    void RouteAllTo(int port) { routePort_.store(port); }

    std::vector<ProxiedRequest> Requests() const;

private:
    void AcceptLoop();
    void HandleClient(int client);
    void Relay(int client, int server);

    Platform::Descriptor listener_;
    Platform::Descriptor wake_;  // eventfd, readable once Stop runs
    int port_ = -1;
    std::atomic<int> routePort_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> clients_;
    std::vector<ProxiedRequest> requests_;
};

// A port on 127.0.0.1 that is bound but never listens, so every connection to it is refused
// at once; the port stays reserved while the object lives.
class DeadAddress {
public:
    DeadAddress();
    DeadAddress(const DeadAddress&) = delete;
    DeadAddress& operator=(const DeadAddress&) = delete;

    int Port() const { return port_; }
    // "SCHEME://127.0.0.1:PORT"
    std::string Url(const std::string& scheme = "http") const;

private:
    Platform::Descriptor socket_;
    int port_ = -1;
};

}  // namespace gardelin::testing
