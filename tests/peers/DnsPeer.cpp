#include "tests/peers/DnsPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace gardelin::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr uint32_t kTtl = 60;

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value >> 16));
    Put16(out, static_cast<uint16_t>(value));
}

void PutName(std::vector<uint8_t>& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// The question's name (lower case, no final dot) and the offset past it; false when cut.
bool ReadQuestionName(const std::vector<uint8_t>& message, std::string* name, size_t* end) {
    size_t at = 12;
    name->clear();
    while (at < message.size() && message[at] != 0) {
        const size_t length = message[at];
        if (length > 63 || at + 1 + length > message.size()) return false;
        if (!name->empty()) name->push_back('.');
        for (size_t i = 0; i < length; ++i) {
            name->push_back(static_cast<char>(std::tolower(message[at + 1 + i])));
        }
        at += 1 + length;
    }
    if (at >= message.size()) return false;
    *end = at + 1;
    return true;
}

// An answer record whose owner name is a pointer to `owner`.
void PutRecord(std::vector<uint8_t>& out, uint16_t owner, uint16_t type, const std::vector<uint8_t>& data) {
    Put16(out, static_cast<uint16_t>(0xC000 | owner));
    Put16(out, type);
    Put16(out, kClassIn);
    Put32(out, kTtl);
    Put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

bool ReadAll(int fd, void* data, size_t size, int timeoutMs) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0) return false;
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

sockaddr_in Address(const std::string& address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
}

}  // namespace

DnsPeer::~DnsPeer() {
    Stop();
}

bool DnsPeer::Start(const std::string& address, uint16_t port, std::string* error) {
    const sockaddr_in at = Address(address, port);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (tcp_ >= 0) (void)::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (udp_ < 0 || tcp_ < 0 || ::bind(udp_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::bind(tcp_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp_, 16) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        *error = "DNS peer on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void DnsPeer::Stop() {
    if (thread_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int* fd : {&udp_, &tcp_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::vector<uint8_t> DnsPeer::Answer(const std::vector<uint8_t>& question) const {
    std::string name;
    size_t end = 0;
    if (question.size() < 12 || (question[2] & 0x80) != 0 || !ReadQuestionName(question, &name, &end) ||
        end + 4 > question.size()) {
        return {};
    }
    const uint16_t type = static_cast<uint16_t>((question[end] << 8) | question[end + 1]);
    // Header and question echoed; the question's name starts at 12.
    std::vector<uint8_t> out(question.begin(), question.begin() + static_cast<long>(end + 4));
    out[2] = static_cast<uint8_t>(0x80 | (question[2] & 0x01));  // response, recursion desired as asked
    out[3] = 0x80;                                                // recursion available
    out[4] = 0;
    out[5] = 1;
    for (size_t i = 6; i < 12; ++i) out[i] = 0;

    uint16_t answers = 0;
    auto found = names_.find(name);
    if (found == names_.end()) {
        out[3] |= 3;  // name error
    } else {
        uint16_t owner = 12;
        const Entry* entry = &found->second;
        if (!entry->cname.empty()) {
            // The target's name written out once; its records point at it.
            std::vector<uint8_t> target;
            PutName(target, entry->cname);
            const uint16_t targetAt = static_cast<uint16_t>(out.size() + 12);
            PutRecord(out, owner, kTypeCname, target);
            ++answers;
            owner = targetAt;
            auto aliased = names_.find(entry->cname);
            entry = aliased == names_.end() ? nullptr : &aliased->second;
        }
        if (entry != nullptr) {
            for (const std::string& text : type == kTypeA ? entry->a : type == kTypeAaaa ? entry->aaaa
                                                                                         : std::vector<std::string>{}) {
                std::vector<uint8_t> data(type == kTypeA ? 4 : 16);
                ::inet_pton(type == kTypeA ? AF_INET : AF_INET6, text.c_str(), data.data());
                PutRecord(out, owner, type, data);
                ++answers;
            }
        }
    }
    out[6] = static_cast<uint8_t>(answers >> 8);
    out[7] = static_cast<uint8_t>(answers);
    return out;
}

void DnsPeer::AnswerWaitingDatagrams(std::vector<uint8_t>& space) {
    // Every question waiting is taken in one call and answered in one: a burst leaves as it
    // came, however little of the processor this thread gets on a loaded machine.
    constexpr size_t kBatch = 256;
    constexpr size_t kQuestionBytes = 4096;
    space.resize(kBatch * kQuestionBytes);
    sockaddr_in from[kBatch];
    iovec vectors[kBatch];
    mmsghdr received[kBatch];
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {space.data() + i * kQuestionBytes, kQuestionBytes};
        received[i] = {};
        received[i].msg_hdr.msg_name = &from[i];
        received[i].msg_hdr.msg_namelen = sizeof from[i];
        received[i].msg_hdr.msg_iov = &vectors[i];
        received[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(udp_, received, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    std::vector<std::vector<uint8_t>> answers;
    std::vector<mmsghdr> replies;
    for (int i = 0; i < got; ++i) {
        const uint8_t* question = space.data() + static_cast<size_t>(i) * kQuestionBytes;
        std::vector<uint8_t> answer = Answer(std::vector<uint8_t>(question, question + received[i].msg_len));
        if (answer.empty()) continue;
        answers.push_back(std::move(answer));
        mmsghdr reply{};
        reply.msg_hdr.msg_name = &from[i];
        reply.msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
        replies.push_back(reply);
    }
    std::vector<iovec> answerVectors(answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        answerVectors[i] = {answers[i].data(), answers[i].size()};
        replies[i].msg_hdr.msg_iov = &answerVectors[i];
        replies[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < replies.size();) {
        const int now = ::sendmmsg(udp_, replies.data() + sent, static_cast<unsigned>(replies.size() - sent), 0);
        if (now <= 0) {
            if (now < 0 && errno == EINTR) continue;
            break;
        }
        sent += static_cast<size_t>(now);
        answered_ += static_cast<uint64_t>(now);
    }
}

void DnsPeer::Serve() {
    std::vector<uint8_t> space;
    for (;;) {
        pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents != 0) return;
        if (fds[0].revents & POLLIN) AnswerWaitingDatagrams(space);
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            uint8_t prefix[2];
            if (ReadAll(client, prefix, 2, 2000)) {
                std::vector<uint8_t> question(static_cast<size_t>((prefix[0] << 8) | prefix[1]));
                if (ReadAll(client, question.data(), question.size(), 2000)) {
                    const std::vector<uint8_t> answer = Answer(question);
                    std::vector<uint8_t> framed;
                    Put16(framed, static_cast<uint16_t>(answer.size()));
                    framed.insert(framed.end(), answer.begin(), answer.end());
                    if (!answer.empty() && ::send(client, framed.data(), framed.size(), MSG_NOSIGNAL) > 0) ++answered_;
                }
            }
            ::close(client);
        }
    }
}

std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name, uint16_t type) {
    std::vector<uint8_t> out;
    Put16(out, id);
    Put16(out, 0x0100);  // recursion desired
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    PutName(out, name);
    Put16(out, type);
    Put16(out, kClassIn);
    return out;
}

std::vector<uint8_t> Ask(const std::string& address, uint16_t port, DnsTransport transport,
                         const std::vector<uint8_t>& query, int timeoutMs, std::string* error) {
    const sockaddr_in at = Address(address, port);
    const bool tcp = transport == DnsTransport::Tcp;
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    std::vector<uint8_t> answer;
    bool sent = false;
    if (transport == DnsTransport::Udp) {
        sent = ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at) > 0;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        std::vector<uint8_t> framed;
        if (tcp) Put16(framed, static_cast<uint16_t>(query.size()));
        framed.insert(framed.end(), query.begin(), query.end());
        sent = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) > 0;
    }
    if (!sent) {
        *error = std::string("sending the query: ") + std::strerror(errno);
    } else if (tcp) {
        uint8_t prefix[2];
        if (ReadAll(fd, prefix, 2, timeoutMs)) {
            answer.resize(static_cast<size_t>((prefix[0] << 8) | prefix[1]));
            if (!ReadAll(fd, answer.data(), answer.size(), timeoutMs)) answer.clear();
        }
        if (answer.empty()) *error = "no answer over TCP";
    } else {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) > 0) {
            answer.resize(4096);
            const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
            answer.resize(got > 0 ? static_cast<size_t>(got) : 0);
        }
        if (answer.empty()) *error = "no answer over UDP";
    }
    ::close(fd);
    return answer;
}

}  // namespace gardelin::testing
