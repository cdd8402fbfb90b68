#include "host/ServiceComms.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "foundation/Logging.h"
#include "foundation/SystemStatus.h"
#include "host/Entrypoint.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "ServiceComms";

// Why the pipe cannot be made, in words an administrator can act on.
const char* ListenFailureText(int err) {
    switch (err) {
        // The directory's own refusal (platform/DirectoryCheck.h) names the level at fault.
        case EPERM: return "the socket directory or a level above it belongs to another user";
        case EACCES: return "the socket directory or a level above it is writable by others";
        case ELOOP: return "the socket directory or a level above it is a symbolic link";
        case ENOTDIR: return "the socket directory or a level above it is not a directory";
        case EEXIST: return "something other than a socket is at that path";
        case EADDRINUSE: return "another server is listening there";
        default: return std::strerror(err);
    }
}

}  // namespace

struct ServiceComms::Request {
    uint8_t command = 0;
    std::string payload;
    Connection connection;
};

struct ServiceComms::DispatchItem {
    ServiceComms* server = nullptr;
    uint8_t command = 0;
    std::string payload;
    Connection connection;
};

ServiceComms::~ServiceComms() {
    Stop();
}

ServiceComms& ServiceComms::Instance() {
    static ServiceComms instance;
    return instance;
}

Status ServiceComms::RegisterHandler(int32_t command, Handler handler) {
    if (!handler) return GLOG_FAIL(Status::InvalidInput);
    ExclusiveLockGuard guard(handlersLock_);
    if (handlers_.count(command) != 0) return GLOG_FAIL(Status::AlreadyExists);
    handlers_.emplace(command, std::move(handler));
    return Status::Success;
}

Status ServiceComms::UnregisterHandler(int32_t command) {
    ExclusiveLockGuard guard(handlersLock_);
    if (handlers_.erase(command) == 0) return GLOG_FAIL(Status::NotFound);
    return Status::Success;
}

Status ServiceComms::Start(const Options& options) {
    MutexGuard lifecycle(lifecycleLock_);
    if (serverThread_.IsRunning()) return GLOG_FAIL(Status::InvalidState);
    options_ = options;
    if (options_.path.empty()) options_.path = ServiceCommsLib::PipePath();
    if (options_.maxDispatchThreads == 0) options_.maxDispatchThreads = 1;
    if (options_.maxPendingConnections == 0) options_.maxPendingConnections = 1;
    stopping_.store(false, std::memory_order_release);

    Status status = CreateServer();
    if (status != Status::Success) {
        StopLocked();
        return status;
    }
    GLOG(Logging::Info, "Starting serviceCommsThread");
    if (serverThread_.Start(&ServiceComms::ServerThread, this) != Status::Success) {
        GLOG_STATUS(Status::ThreadCreateFailed);
        StopLocked();
        return Status::ThreadCreateFailed;
    }
    return Status::Success;
}

void ServiceComms::Stop() {
    MutexGuard lifecycle(lifecycleLock_);
    StopLocked();
}

void ServiceComms::StopLocked() {
    stopping_.store(true, std::memory_order_release);
    // A closed event (never started, or stopped already) has no server to wake.
    (void)stop_.Signal();
    if (serverThread_.IsRunning()) {
        if (serverThread_.Join() != Status::Success) return;  // still running: its server must stay
        (void)serverThread_.Reset();  // joined: back to idle cannot fail
    }
    // Requests dispatched but never reaped (a server that failed to start has none).
    ReapDispatchThreads(true);
    CloseServer();
    ExclusiveLockGuard guard(handlersLock_);
    handlers_.clear();
}

Status ServiceComms::CreateServer() {
    MutexGuard guard(pipeLock_);
    CloseServer();
    // A fresh event: no wake of an earlier run reaches this one.
    if (!stop_.Open()) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    if (Platform::Errno err = listener_.Listen(options_.path); err != 0) {
        GLOG(Logging::Error, "Cannot listen on %s: %s (system status %u)", options_.path.c_str(),
             ListenFailureText(err.Value()), Platform::Win32FromErrno(err).Value());
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    return Status::Success;
}

Status ServiceComms::RecreateListener() {
    // The stop event stays: a stop signalled meanwhile must still reach the next wait.
    MutexGuard guard(pipeLock_);
    listener_.RemovePath();
    listener_.Close();
    if (Platform::Errno err = listener_.Listen(options_.path); err != 0) {
        GLOG(Logging::Error, "Cannot listen on %s: %s (system status %u)", options_.path.c_str(),
             ListenFailureText(err.Value()), Platform::Win32FromErrno(err).Value());
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    return Status::Success;
}

void ServiceComms::CloseServer() {
    MutexGuard guard(pipeLock_);
    // Only our own socket file goes: after a failed Listen the path may be another
    // server's.
    listener_.RemovePath();
    listener_.Close();
    stop_.Close();
}

// What became of one client in a round of the server: a request to dispatch, or the
// reason it was dropped (logged by the server loop).
struct ServiceComms::Outcome {
    Status status = Status::Success;
    Request request;
};

Status ServiceComms::ReadRequest(Platform::SeqPacketSocket& client, Request& request) {
    // One message: the header and the payload. Only what has arrived is read: the deadline
    // is the server loop's, which waits for every client at once.
    std::string message(ServiceCommsLib::kRequestHeaderSize + ServiceCommsLib::kMaxPayload, '\0');
    size_t got = 0;
    Platform::Errno err = client.Receive(message.data(), message.size(), got, 0);
    if (err == ETIMEDOUT) return Status::Timeout;
    if (err != 0 && err != EMSGSIZE) return Status::NotConnected;

    ServiceCommsLib::RequestHeader header;
    const bool whole = ServiceCommsLib::DecodeRequestHeader(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), got), &header);
    const uint8_t version = header.version;
    const uint8_t command = header.command;
    if (err == EMSGSIZE || !whole || version != ServiceCommsLib::kVersion || command == 0 ||
        command > ServiceCommsLib::kMaxCommand) {
        const unsigned read = got < ServiceCommsLib::kRequestHeaderSize ? static_cast<unsigned>(got)
                                                                        : ServiceCommsLib::kRequestHeaderSize;
        const unsigned lastError = got > ServiceCommsLib::kRequestHeaderSize ? Platform::kErrorMoreData : 0;
        GLOG(Logging::Debug,
             "ServiceComms message header failed validation.  Read: %u/%u bytes (Last Error: %u), Version: "
             "0x%02x, Command: %hu",
             read, static_cast<unsigned>(ServiceCommsLib::kRequestHeaderSize), lastError, version,
             static_cast<unsigned short>(command));
        return Status::InvalidFormat;
    }
    // The length field must describe the message exactly: a short or padded request is
    // not the one its sender meant.
    const size_t length = header.length;
    if (got != ServiceCommsLib::kRequestHeaderSize + length) return Status::InvalidFormat;

    request.command = command;
    request.payload.assign(message.data() + ServiceCommsLib::kRequestHeaderSize, length);
    request.connection = MakeShared<Platform::SeqPacketSocket>(std::move(client));
    if (!request.connection) return GLOG_FAIL(Status::OutOfMemory);
    return Status::Success;
}

void ServiceComms::AddPendingClient(Platform::SeqPacketSocket client, std::vector<Outcome>& outcomes) {
    // A client that sent its request with its connect is served without waiting at all.
    Outcome outcome;
    outcome.status = ReadRequest(client, outcome.request);
    if (outcome.status != Status::Timeout) {
        outcomes.push_back(std::move(outcome));
        return;
    }
    // Full: the oldest client makes room. Its request may have arrived meanwhile; then it
    // is served rather than dropped.
    while (!pending_.empty() && pending_.size() >= options_.maxPendingConnections) {
        Outcome oldest;
        oldest.status = ReadRequest(pending_.front().socket, oldest.request);
        if (oldest.status == Status::Timeout) {
            GLOG(Logging::Info, "ServiceComms has too many idle clients, dropping the oldest");
            oldest.status = Status::Canceled;
        }
        outcomes.push_back(std::move(oldest));
        pending_.erase(pending_.begin());
    }
    pending_.push_back(
        PendingClient{std::move(client), SteadyClock::now() + std::chrono::milliseconds(options_.readDeadlineMs)});
}

Status ServiceComms::AcceptClients(std::vector<Outcome>& outcomes) {
    // Everything the backlog holds, but no more than one round's worth: a flood of
    // connections must not keep the server from the requests it already has.
    for (size_t taken = 0; taken < options_.maxPendingConnections; ++taken) {
        Platform::SeqPacketSocket client;
        const Platform::Errno err = listener_.Accept(client);
        if (err == EAGAIN) break;
        if (err == ECONNABORTED || err == EINTR || err == EPROTO) {
            outcomes.push_back(Outcome{Status::NotConnected, {}});
            continue;
        }
        if (err != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);

        // The socket directory keeps others out; the peer's uid is the proof.
        uint32_t uid = 0;
        if (client.PeerUid(uid) != 0) {
            outcomes.push_back(Outcome{Status::NotConnected, {}});
            continue;
        }
        if (uid != options_.requiredUid) {
            GLOG(Logging::Info, "ServiceComms refused a client run as uid %u", uid);
            outcomes.push_back(Outcome{Status::Denied, {}});
            continue;
        }
        AddPendingClient(std::move(client), outcomes);
    }
    return Status::Success;
}

Status ServiceComms::WaitAndRead(std::vector<Outcome>& outcomes) {
    MutexGuard guard(pipeLock_);
    const int stopFd = stop_.Fd();
    if (stopFd < 0 || !listener_.IsOpen()) return Status::InvalidState;

    // One wait for a new client, any pending client's request, the first deadline or the
    // stop event.
    std::vector<const Platform::SeqPacketSocket*> sockets;
    sockets.reserve(pending_.size() + 1);
    sockets.push_back(&listener_);
    uint32_t waitMs = Platform::SeqPacketSocket::kInfinite;
    const auto now = SteadyClock::now();
    for (const PendingClient& client : pending_) {
        sockets.push_back(&client.socket);
        // Rounded up, so that the wait never ends just before a deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
        const uint32_t ms = left > 0 ? static_cast<uint32_t>(left) : 0;
        if (ms < waitMs) waitMs = ms;
    }
    std::vector<bool> ready;
    const Platform::Errno err = Platform::SeqPacketSocket::WaitReadableAny(sockets, ready, waitMs, stopFd);
    if (err == ECANCELED) return Status::ShuttingDown;
    if (err != 0 && err != ETIMEDOUT) return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);

    // The clients taken earlier first: they have waited longest.
    const auto checked = SteadyClock::now();
    std::vector<PendingClient> stillWaiting;
    stillWaiting.reserve(pending_.size());
    for (size_t i = 0; i < pending_.size(); ++i) {
        Outcome outcome;
        outcome.status = ready[i + 1] ? ReadRequest(pending_[i].socket, outcome.request) : Status(Status::Timeout);
        if (outcome.status == Status::Timeout && checked < pending_[i].deadline) {
            stillWaiting.push_back(std::move(pending_[i]));
            continue;
        }
        outcomes.push_back(std::move(outcome));
    }
    pending_ = std::move(stillWaiting);
    return ready[0] ? AcceptClients(outcomes) : Status(Status::Success);
}

uint32_t ServiceComms::ServerThread(void* argument) {
    static_cast<ServiceComms*>(argument)->ServerLoop();
    return 0;
}

void ServiceComms::HandleOutcome(Outcome& outcome) {
    const Status status = outcome.status;
    if (status == Status::Success) {
        Dispatch(outcome.request);
    } else if (status == Status::InvalidFormat) {
        GLOG(Logging::Info, "Bad format for ServiceComms message");
    } else if (status == Status::NotConnected) {
        GLOG(Logging::Info, "ServiceComms reports transient connection.");
    } else if (status == Status::InvalidCommand) {
        GLOG(Logging::Info, "Invalid ServiceComms command message");
    } else if (status == Status::Timeout) {
        GLOG(Logging::Info, "ServiceComms client sent no request in time");
    }
    // Denied and Canceled (an idle client dropped to make room) were logged where they
    // were found.
}

void ServiceComms::ServerLoop() {
    std::vector<Outcome> outcomes;
    while (!stopping_.load(std::memory_order_acquire)) {
        outcomes.clear();
        const Status status = WaitAndRead(outcomes);
        // The clients already handled are served (or dropped) whatever the round ended with.
        for (Outcome& outcome : outcomes) HandleOutcome(outcome);
        outcomes.clear();
        if (status == Status::ShuttingDown) {
            GLOG(Logging::Info, "ServiceComms reports shutting down");
            break;
        }
        if (status != Status::Success && !stopping_.load(std::memory_order_acquire)) {
            GLOG(Logging::Info, "Unexpected error (%s) from ServiceCommsLib, restarting server...",
                 Status::ToString(status));
            if (RecreateListener() != Status::Success) {
                GLOG(Logging::Error, "Unable to restart ServiceComms server, aborting");
                GLOG(Logging::Error, "Abort");
                std::abort();
            }
        }
        ReapDispatchThreads(false);
    }
    // The clients still waiting get no reply, as a client the server never read.
    pending_.clear();
    GLOG(Logging::Info, "Completing service comms replies");
    ReapDispatchThreads(true);
    GLOG(Logging::Info, "Done handling service comms connections");
}

void ServiceComms::Dispatch(Request& request) {
    ReapDispatchThreads(false);
    std::unique_ptr<DispatchItem> item(new (std::nothrow) DispatchItem);
    if (item) {
        item->server = this;
        item->command = request.command;
        item->payload = std::move(request.payload);
        item->connection = request.connection;
    }
    SharedHandle<Thread> thread;
    // Requests beyond the bound are refused like a thread that could not start: each
    // dispatch thread holds a client and its memory until its handler returns.
    if (item && dispatchThreads_.size() < options_.maxDispatchThreads) {
        thread = MakeShared<Thread>("ServiceCommsDispatchInstance");
        try {
            dispatchThreads_.reserve(dispatchThreads_.size() + 1);
        } catch (const std::bad_alloc&) {
            thread = nullptr;
        }
    }
    if (thread && thread->Start(&ServiceComms::DispatchThread, item.get()) == Status::Success) {
        item.release();  // the dispatch thread owns it now
        dispatchThreads_.push_back(std::move(thread));
        return;
    }
    // The client hears why before its item (and connection) is dropped.
    GLOG_STATUS(Status::ThreadCreateFailed);
    if (SendReply(request.connection, Status::ThreadCreateFailed, std::string()) != Status::Success) {
        GLOG(Logging::Trace, "Failed to send a service comms reply");
    }
}

void ServiceComms::ReapDispatchThreads(bool all) {
    for (auto it = dispatchThreads_.begin(); it != dispatchThreads_.end();) {
        if (!all && (*it)->GetState() != Thread::kStateFinished) {
            ++it;
            continue;
        }
        if ((*it)->Join() != Status::Success) {
            GLOG(Logging::Info, "Failed to join a service comms dispatch thread");
        }
        it = dispatchThreads_.erase(it);
    }
}

uint32_t ServiceComms::DispatchThread(void* argument) {
    std::unique_ptr<DispatchItem> item(static_cast<DispatchItem*>(argument));
    ServiceComms& server = *item->server;
    Status status = Status::Success;
    std::string reply;
    if (server.stopping_.load(std::memory_order_acquire)) {
        status = Status::Canceled;
    } else {
        SharedLockGuard guard(server.handlersLock_);
        auto found = server.handlers_.find(item->command);
        if (found == server.handlers_.end()) {
            status = Status::NotFound;
        } else {
            try {
                status = found->second(item->payload, reply);
            } catch (...) {
                // A handler must not take the agent down with it.
                status = Status::UnknownException;
                reply.clear();
            }
        }
    }
    if (Status sent = SendReply(item->connection, status, reply); sent != Status::Success) {
        GLOG(Logging::Trace, "Failed to send a service comms reply (%s)", Status::ToString(sent));
    }
    return 0;
}

Status ServiceComms::SendReply(const Connection& connection, Status status, const std::string& text) {
    if (!connection) return GLOG_FAIL(Status::InvalidParameter);
    if (text.size() > ServiceCommsLib::kMaxPayload) return GLOG_FAIL(Status::TooBig);
    const std::string message = ServiceCommsLib::EncodeReply(status, text);
    if (Platform::Errno err = connection->Send(message.data(), message.size(), kReplySendTimeoutMs); err != 0)
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    return Status::Success;
}

const char* ServiceComms::PluginName() {
    return "serviceComms";
}

Status ServiceComms::PluginInit(PluginContext* /*context*/, const char* arguments) {
    if (arguments == nullptr) {
        PluginShutdown();
        return GLOG_FAIL(Status::InvalidParameter);
    }
    return Instance().Start(Options{});
}

void ServiceComms::PluginShutdown() {
    Instance().Stop();
}

PluginEntryPoints ServiceComms::MakePlugin(std::string /*name*/) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return PluginName(); };
    entryPoints.handleMessage = [](const char*, const MessageText*) { return Status(Status::Success); };
    entryPoints.init = [](PluginContext* context, const char* arguments) {
        return PluginInit(context, arguments);
    };
    entryPoints.shutdown = [] { PluginShutdown(); };
    return entryPoints;
}

namespace ServiceCommsFunctions {

Status StopHandler(const std::string& /*payload*/, std::string& reply) {
    Entrypoint::RequestStop();
    GLOG(Logging::Info, "Initiated Shutdown");
    reply.clear();
    return Status::Success;
}

Status StopService(const ServiceCommsLib::ClientOptions& options, bool toStderr) {
    Status replyStatus = Status::Success;
    std::string replyText;
    const Status status =
        ServiceCommsLib::SendRequest(ServiceCommsLib::kStopServiceTimeoutMs, ServiceCommsLib::kStopService,
                                     "", replyStatus, replyText, options);
    if (status != Status::Success || replyStatus != Status::Success) {
        GLOG(Logging::Error, "Failure sending StopService message. Send status: %s. Command Status: %s",
             Status::ToString(status), Status::ToString(replyStatus));
        // The exit code stays 0 (the service is stopped either way), so without a log
        // destination this line is the only sign that the agent may still be running.
        if (toStderr) {
            std::fprintf(stderr, "Failure sending StopService message. Send status: %s. Command Status: %s\n",
                         Status::ToString(status), Status::ToString(replyStatus));
            std::fflush(stderr);
        }
    }
    return Status::Success;
}

}  // namespace ServiceCommsFunctions

}  // namespace gardelin
