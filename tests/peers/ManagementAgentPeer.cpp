#include "tests/peers/ManagementAgentPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Descriptor.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin::testing {

// ---- ManagementAgentPeer ----------------------------------------------------------------

class ManagementAgentPeer::Service final : public proto::CorvaneAgent::Service {
public:
    explicit Service(ManagementAgentPeer& peer) : peer_(peer) {}

    grpc::Status Checkin(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<proto::StateExpected, proto::StateObserved>* stream) override {
        return Serve<proto::StateExpected, proto::StateObserved>(
            context, stream, peer_.checkinStreams_, peer_.expected_,
            [this](proto::StateObserved message) { peer_.observed_.push_back(std::move(message)); });
    }

    grpc::Status Actions(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<proto::ActionRequest, proto::ActionResponse>* stream) override {
        return Serve<proto::ActionRequest, proto::ActionResponse>(
            context, stream, peer_.actionsStreams_, peer_.actions_,
            [this](proto::ActionResponse message) { peer_.responses_.push_back(std::move(message)); });
    }

private:
    // Reads on a thread of its own (recording under the peer's lock) while this thread writes
    // what is scripted, until the client ends the stream or the peer stops.
    template <typename Out, typename In, typename Record>
    grpc::Status Serve(grpc::ServerContext* context, grpc::ServerReaderWriter<Out, In>* stream,
                       size_t& opened, std::deque<Out>& script, Record record) {
        bool readerDone = false;
        {
            std::lock_guard<std::mutex> guard(peer_.mutex_);
            ++opened;
        }
        peer_.changed_.notify_all();
        std::thread reader([&] {
            In message;
            while (stream->Read(&message)) {
                std::lock_guard<std::mutex> guard(peer_.mutex_);
                record(message);
                peer_.changed_.notify_all();
            }
            std::lock_guard<std::mutex> guard(peer_.mutex_);
            readerDone = true;
            peer_.changed_.notify_all();
        });
        std::unique_lock<std::mutex> lock(peer_.mutex_);
        for (;;) {
            peer_.changed_.wait(lock, [&] { return peer_.stopping_ || readerDone || !script.empty(); });
            if (peer_.stopping_ || readerDone) break;
            Out next = std::move(script.front());
            script.pop_front();
            lock.unlock();
            const bool written = stream->Write(next);
            lock.lock();
            if (!written) break;
        }
        const bool stopping = peer_.stopping_;
        lock.unlock();
        if (stopping || !readerDone) context->TryCancel();
        reader.join();
        return grpc::Status::OK;
    }

    ManagementAgentPeer& peer_;
};

ManagementAgentPeer::ManagementAgentPeer() : service_(std::make_unique<Service>(*this)) {}

ManagementAgentPeer::~ManagementAgentPeer() {
    Stop();
}

bool ManagementAgentPeer::Start(uint16_t port) {
    const TestCertificates& certificates = TestCertificates::Shared();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = certificates.clientCa.certificatePem;
    options.pem_key_cert_pairs.push_back({certificates.server.keyPem, certificates.server.certificatePem});
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    grpc::ServerBuilder builder;
    // gRPC shares a port with SO_REUSEPORT by default: a second peer must fail to bind, never
    // split the agent's connections with the first.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(options),
                             &bound);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || bound == 0) {
        server_.reset();
        return false;
    }
    port_ = bound;
    return true;
}

void ManagementAgentPeer::Stop() {
    if (!server_) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    server_->Wait();
    server_.reset();
}

uint16_t ManagementAgentPeer::Port() const {
    return static_cast<uint16_t>(port_);
}

proto::ConnInfo ManagementAgentPeer::ConnInfo() const {
    const TestCertificates& certificates = TestCertificates::Shared();
    proto::ConnInfo info;
    info.set_addr("127.0.0.1:" + std::to_string(port_));
    info.set_server_name("localhost");
    info.set_token(token_);
    info.set_ca_cert(certificates.ca.certificatePem);
    info.set_peer_cert(certificates.client.certificatePem);
    info.set_peer_key(certificates.client.keyPem);
    return info;
}

void ManagementAgentPeer::SetToken(std::string token) {
    token_ = std::move(token);
}

void ManagementAgentPeer::ScriptStateExpected(proto::StateExpected message) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        expected_.push_back(std::move(message));
    }
    changed_.notify_all();
}

void ManagementAgentPeer::ScriptAction(proto::ActionRequest message) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        actions_.push_back(std::move(message));
    }
    changed_.notify_all();
}

std::vector<proto::StateObserved> ManagementAgentPeer::Observed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return observed_;
}

std::vector<proto::ActionResponse> ManagementAgentPeer::ActionResponses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return responses_;
}

size_t ManagementAgentPeer::CheckinStreams() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return checkinStreams_;
}

size_t ManagementAgentPeer::ActionsStreams() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return actionsStreams_;
}

bool ManagementAgentPeer::WaitFor(const std::function<bool()>& predicate,
                                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

// ---- ConnInfoWriter -----------------------------------------------------------------------

namespace {

Platform::Descriptor LoopbackListener(uint16_t port, uint16_t* bound) {
    Platform::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    const int yes = 1;
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.Get(), 16) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Platform::Descriptor();
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace

ConnInfoWriter::ConnInfoWriter() = default;

ConnInfoWriter::~ConnInfoWriter() {
    Stop();
}

bool ConnInfoWriter::Start(uint16_t port) {
    listener_ = LoopbackListener(port, &port_);
    if (!listener_.Valid()) return false;
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void ConnInfoWriter::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::thread& client : clients_) client.join();
    clients_.clear();
    listener_.Reset();
}

void ConnInfoWriter::Script(std::vector<Piece> pieces, Ending ending) {
    std::lock_guard<std::mutex> guard(mutex_);
    pieces_ = std::move(pieces);
    ending_ = ending;
}

void ConnInfoWriter::ScriptWhole(const std::string& bytes) {
    Script({Piece{std::chrono::milliseconds(0), bytes}});
}

size_t ConnInfoWriter::Accepted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

void ConnInfoWriter::Serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
        }
        pollfd entry{listener_.Get(), POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        const int client = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        ++accepted_;
        clients_.emplace_back([this, client] { Answer(client); });
    }
}

void ConnInfoWriter::Answer(int client) {
    const Platform::Descriptor owned(client);
    std::vector<Piece> pieces;
    Ending ending = Ending::Hold;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pieces = pieces_;
        ending = ending_;
    }
    auto stopping = [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        return stopping_;
    };
    bool clientGone = false;
    for (const Piece& piece : pieces) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, piece.delay, [this] { return stopping_; })) break;
        }
        size_t written = 0;
        // Non-blocking writes, so a client that stops reading (an oversized message) never
        // holds the peer past its stop.
        while (written < piece.bytes.size() && !stopping() && !clientGone) {
            const ssize_t count =
                ::send(client, piece.bytes.data() + written, piece.bytes.size() - written, MSG_NOSIGNAL);
            if (count > 0) {
                written += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                clientGone = true;
                break;
            }
            pollfd entry{client, POLLOUT, 0};
            (void)::poll(&entry, 1, 20);
        }
    }
    if (ending == Ending::HalfClose) (void)::shutdown(client, SHUT_WR);
    // The server end stays held until the client is done with it.
    while (ending != Ending::Close && !clientGone && !stopping()) {
        pollfd entry{client, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        char sink[256];
        const ssize_t count = ::recv(client, sink, sizeof(sink), 0);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) clientGone = true;
    }
}

// ---- UnprivilegedListener ----------------------------------------------------------------

UnprivilegedListener::~UnprivilegedListener() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        int status = 0;
        (void)::waitpid(child_, &status, 0);
    }
}

namespace {

// Between fork and exit: writes the message to the client (blocking), async-signal-safe.
void WriteAll(int client, const std::string& message) {
    size_t written = 0;
    while (written < message.size()) {
        const ssize_t count = ::send(client, message.data() + written, message.size() - written, MSG_NOSIGNAL);
        if (count <= 0) return;
        written += static_cast<size_t>(count);
    }
}

}  // namespace

bool UnprivilegedListener::Start(Holder holder, std::string message) {
    if (::geteuid() != 0) return false;
    Platform::Descriptor readEnd, writeEnd;
    if (!Platform::OpenPipe(&readEnd, &writeEnd, O_CLOEXEC)) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Only async-signal-safe calls between fork and exit (the message was copied before).
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
        bool ok = true;
        switch (holder) {
            case Holder::Nobody: ok = ::setresuid(kNobody, kNobody, kNobody) == 0; break;
            case Holder::SetuidRoot: ok = ::setresuid(kNobody, 0, 0) == 0; break;
            case Holder::EffectiveNobody: ok = ::setresuid(0, kNobody, 0) == 0; break;
            // nobody makes the listener; the saved uid keeps the way back to root for the
            // setuid-root shape below.
            case Holder::InheritedBySetuidRoot: ok = ::setresuid(kNobody, kNobody, 0) == 0; break;
        }
        if (!ok) ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(2);
        }
        const uint16_t port = ntohs(address.sin_port);
        if (holder == Holder::InheritedBySetuidRoot) {
            const pid_t acceptor = ::fork();
            if (acceptor < 0) ::_exit(4);
            if (acceptor == 0) {
                if (::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) {
                    const Platform::Descriptor client(::accept(fd, nullptr, nullptr));
                    if (!client.Valid()) continue;
                    WriteAll(client.Get(), message);
                }
            }
            // The parent takes the setuid-root shape and only holds the listener.
            if (::setresuid(kNobody, 0, 0) != 0) ::_exit(1);
            if (::write(writeEnd.Get(), &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) ::_exit(3);
            for (;;) ::pause();
        }
        if (::write(writeEnd.Get(), &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) ::_exit(3);
        // Every client is accepted, written to and held, so the child owns the server end of each.
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client >= 0) WriteAll(client, message);
        }
    }
    writeEnd.Reset();
    child_ = child;
    uint16_t port = 0;
    ssize_t count = 0;
    do {
        count = ::read(readEnd.Get(), &port, sizeof(port));
    } while (count < 0 && errno == EINTR);
    readEnd.Reset();
    if (count != static_cast<ssize_t>(sizeof(port)) || port == 0) return false;
    port_ = port;
    return true;
}

}  // namespace gardelin::testing
