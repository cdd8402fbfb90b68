// gardelin-dns-ask: asks a DNS server one question (or `count` of them, one after the other,
// each on a socket of its own) the way a process's resolver does, prints "answered <bytes>"
// (or "no answer: <why>" for the first one unanswered) and then waits for its standard input
// to close before it exits, so that a test can look at the process while it still runs.
//
//   gardelin-dns-ask <address> <port> <name> <type number> [udp|connected|tcp [count]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peers/DnsPeer.h"

int main(int argc, char** argv) {
    using namespace gardelin::testing;
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <address> <port> <name> <type> [udp|connected|tcp [count]]\n", argv[0]);
        return 2;
    }
    DnsTransport transport = DnsTransport::Udp;
    if (argc > 5 && std::strcmp(argv[5], "connected") == 0) transport = DnsTransport::ConnectedUdp;
    if (argc > 5 && std::strcmp(argv[5], "tcp") == 0) transport = DnsTransport::Tcp;
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const auto type = static_cast<uint16_t>(std::atoi(argv[4]));
    const int count = argc > 6 ? std::atoi(argv[6]) : 1;
    std::string error;
    std::vector<uint8_t> answer;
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
