// gardelin-dns-ask: asks a DNS server one question (or `count` of them, one after the other,
// each on a socket of its own) the way a process's resolver does, prints "answered <bytes>"
// (or "no answer: <why>" for the first one unanswered) and then waits for its standard input
// to close before it exits, so that a test can look at the process while it still runs.
// "burst" asks its `count` questions over connected UDP sockets of their own 128 at a time,
// each wave sent whole before its answers are read: a flood whose rate is the server's, not
// one round trip's (which a loaded machine stretches), and no more at once than a server's
// receive buffer holds (about 270 such questions by default).
//
//   gardelin-dns-ask <address> <port> <name> <type number> [udp|connected|tcp|burst [count]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peers/DnsPeer.h"

namespace {

// One wave of a burst: every question sent before any answer is read. The last answer, or
// empty with `error` set.
std::vector<uint8_t> AskBurst(const char* address, uint16_t port, const std::vector<std::vector<uint8_t>>& queries,
                              std::string* error) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &server.sin_addr) != 1) {
        *error = "not an IPv4 address";
        return {};
    }
    std::vector<int> sockets;
    for (const std::vector<uint8_t>& query : queries) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockets.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
            ::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
            break;
        }
    }
    std::vector<uint8_t> answer;
    if (sockets.size() != queries.size()) *error = std::string("cannot send: ") + std::strerror(errno);
    for (const int fd : sockets) {
        pollfd ready{fd, POLLIN, 0};
        std::vector<uint8_t> buffer(65535);
        const ssize_t got = error->empty() && ::poll(&ready, 1, 5000) == 1 ? ::recv(fd, buffer.data(), buffer.size(), 0) : -1;
        if (got <= 0 && error->empty()) *error = "no answer within 5 s";
        if (got > 0) answer.assign(buffer.begin(), buffer.begin() + got);
        ::close(fd);
    }
    if (!error->empty()) answer.clear();
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace gardelin::testing;
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <address> <port> <name> <type> [udp|connected|tcp|burst [count]]\n",
                     argv[0]);
        return 2;
    }
    DnsTransport transport = DnsTransport::Udp;
    if (argc > 5 && std::strcmp(argv[5], "connected") == 0) transport = DnsTransport::ConnectedUdp;
    if (argc > 5 && std::strcmp(argv[5], "tcp") == 0) transport = DnsTransport::Tcp;
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const auto type = static_cast<uint16_t>(std::atoi(argv[4]));
    int count = argc > 6 ? std::atoi(argv[6]) : 1;
    std::string error;
    std::vector<uint8_t> answer;
    if (argc > 5 && std::strcmp(argv[5], "burst") == 0) {
        constexpr int kWave = 128;
        for (int first = 0; first < count && error.empty(); first += kWave) {
            std::vector<std::vector<uint8_t>> queries;
            for (int i = first; i < count && i < first + kWave; ++i)
                queries.push_back(DnsQuery(static_cast<uint16_t>(::getpid() + i), argv[3], type));
            answer = AskBurst(argv[1], port, queries, &error);
        }
        count = 0;
    }
    for (int i = 0; i < count; ++i) {
        const auto id = static_cast<uint16_t>(::getpid() + i);
        answer = Ask(argv[1], port, transport, DnsQuery(id, argv[3], type), 5000, &error);
        if (answer.empty()) break;
    }
    if (answer.empty()) {
        std::printf("no answer: %s\n", error.c_str());
    } else {
        std::printf("answered %zu\n", answer.size());
    }
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return answer.empty() ? 1 : 0;
}
