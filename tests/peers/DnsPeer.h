// DnsPeer: a DNS server for tests on a loopback address (UDP and TCP on one port), answering
// from a table of names: address records (A, AAAA), aliases (a CNAME followed by its
// target's records of the asked type, the target's name compressed against the alias's),
// and "name error" (NXDOMAIN) for every name it does not know. A question for a known name
// of a type it has no records of is answered with no records.
//
// DnsQuery builds the question a client sends, and Ask sends it and waits for the answer
// (UDP with sendto, connected UDP, or TCP), the way a resolver library of a process does.
//
// Threads: one thread serves both sockets until Stop (or the destructor); the table is fixed
// once Start has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace gardelin::testing {

class DnsPeer {
public:
    struct Entry {
        std::vector<std::string> a;     // dotted quads
        std::vector<std::string> aaaa;  // IPv6 texts
        std::string cname;              // non-empty: an alias of that name
    };

    DnsPeer() = default;
    ~DnsPeer();
    DnsPeer(const DnsPeer&) = delete;
    DnsPeer& operator=(const DnsPeer&) = delete;

    void Add(const std::string& name, Entry entry) { names_[name] = std::move(entry); }
    // Binds UDP and TCP on address:port and starts serving: false with *error when it cannot.
    bool Start(const std::string& address, uint16_t port, std::string* error);
    void Stop();
    // Questions answered so far.
    uint64_t Answered() const { return answered_.load(); }

    // The answer to one message (empty when the bytes are no question).
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& question) const;

private:
    void Serve();
    // Answers the UDP questions waiting, in one receive and one send.
    void AnswerWaitingDatagrams(std::vector<uint8_t>& space);

    std::map<std::string, Entry> names_;
    int udp_ = -1;
    int tcp_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<uint64_t> answered_{0};
};

enum class DnsTransport { Udp, ConnectedUdp, Tcp };

// A query (recursion desired) for one name and type.
std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name, uint16_t type);

// Sends a query to address:port and waits up to timeoutMs for its answer: the answer's
// bytes (without the TCP length prefix), or empty with *error.
std::vector<uint8_t> Ask(const std::string& address, uint16_t port, DnsTransport transport,
                         const std::vector<uint8_t>& query, int timeoutMs, std::string* error);

}  // namespace gardelin::testing
