#include "host/ServiceComms.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    if (!handler) {
        GLOG_STATUS(Status::InvalidInput);
        return Status::InvalidInput;
    }
    ExclusiveLockGuard guard(handlersLock_);
    if (handlers_.count(command) != 0) {
        GLOG_STATUS(Status::AlreadyExists);
        return Status::AlreadyExists;
    }
    handlers_.emplace(command, std::move(handler));
    return Status::Success;
}

Status ServiceComms::UnregisterHandler(int32_t command) {
    ExclusiveLockGuard guard(handlersLock_);
    if (handlers_.erase(command) == 0) {
        GLOG_STATUS(Status::NotFound);
        return Status::NotFound;
    }
    return Status::Success;
}

Status ServiceComms::Start(const Options& options) {
    if (serverThread_.IsRunning()) {
        GLOG_STATUS(Status::InvalidState);
        return Status::InvalidState;
    }
    options_ = options;
    if (options_.path.empty()) options_.path = ServiceCommsLib::PipePath();
    if (options_.maxDispatchThreads == 0) options_.maxDispatchThreads = 1;
    stopping_.store(false, std::memory_order_release);

    Status status = CreateServer();
    if (status != Status::Success) {
        Stop();
        return status;
    }
    GLOG(Logging::Info, "Starting serviceCommsThread");
    if (serverThread_.Start(&ServiceComms::ServerThread, this) != Status::Success) {
        GLOG_STATUS(Status::ThreadCreateFailed);
        Stop();
        return Status::ThreadCreateFailed;
    }
    return Status::Success;
}

void ServiceComms::Stop() {
    stopping_.store(true, std::memory_order_release);
    if (int fd = stopEvent_.load(std::memory_order_acquire); fd >= 0) {
        const uint64_t one = 1;
        // The eventfd cannot overflow from a handful of stops; nothing to do on failure.
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof(one));
    }
    if (serverThread_.IsRunning()) {
        serverThread_.Join();
        serverThread_.Reset();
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
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return Status::ExternalFailure;
    }
    stopEvent_.store(fd, std::memory_order_release);
    if (int err = listener_.Listen(options_.path); err != 0) {
        GLOG(Logging::Error, "Cannot listen on %s", options_.path.c_str());
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    return Status::Success;
}

Status ServiceComms::RecreateListener() {
    // The stop event stays: a stop signalled meanwhile must still reach the next wait.
    MutexGuard guard(pipeLock_);
    listener_.Close();
    if (int err = listener_.Listen(options_.path); err != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    return Status::Success;
}

void ServiceComms::CloseServer() {
    MutexGuard guard(pipeLock_);
    if (listener_.IsOpen()) {
        listener_.Close();
        ::unlink(options_.path.c_str());
    }
    int fd = stopEvent_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

Status ServiceComms::ReadRequest(Request& request) {
    MutexGuard guard(pipeLock_);
    const int stopFd = stopEvent_.load(std::memory_order_acquire);
    if (stopFd < 0 || !listener_.IsOpen()) return Status::InvalidState;

    // Wait for a client (or the stop event) without limit.
    int err = listener_.WaitReadable(Platform::SeqPacketSocket::kInfinite, stopFd);
    if (err == ECANCELED) return Status::ShuttingDown;
    if (err != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    Platform::SeqPacketSocket client;
    err = listener_.Accept(client);
    if (err == EAGAIN || err == ECONNABORTED || err == EINTR || err == EPROTO) return Status::NotConnected;
    if (err != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }

    // The socket directory keeps others out; the peer's uid is the proof.
    uint32_t uid = 0;
    if (client.PeerUid(uid) != 0) return Status::NotConnected;
    if (uid != options_.requiredUid) {
        GLOG(Logging::Info, "ServiceComms refused a client run as uid %u", uid);
        return Status::Denied;
    }

    // One message: the header and the payload, read within the deadline.
    std::string message(ServiceCommsLib::kRequestHeaderSize + ServiceCommsLib::kMaxPayload, '\0');
    size_t got = 0;
    err = client.Receive(message.data(), message.size(), got, options_.readDeadlineMs, stopFd);
    if (err == ECANCELED) return Status::ShuttingDown;
    if (err == ETIMEDOUT) return Status::Timeout;
    if (err != 0 && err != EMSGSIZE) return Status::NotConnected;

    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    const uint8_t version = got > 0 ? bytes[0] : 0;
    const uint8_t command = got > 3 ? bytes[3] : 0;
    if (err == EMSGSIZE || got < ServiceCommsLib::kRequestHeaderSize ||
        version != ServiceCommsLib::kVersion || command == 0 || command > ServiceCommsLib::kMaxCommand) {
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
    const size_t length = static_cast<size_t>(bytes[1]) | (static_cast<size_t>(bytes[2]) << 8);
    if (got != ServiceCommsLib::kRequestHeaderSize + length) return Status::InvalidFormat;

    request.command = command;
    request.payload.assign(message.data() + ServiceCommsLib::kRequestHeaderSize, length);
    request.connection = MakeShared<Platform::SeqPacketSocket>(std::move(client));
    if (!request.connection) {
        GLOG_STATUS(Status::OutOfMemory);
        return Status::OutOfMemory;
    }
    return Status::Success;
}

uint32_t ServiceComms::ServerThread(void* argument) {
    static_cast<ServiceComms*>(argument)->ServerLoop();
    return 0;
}

void ServiceComms::ServerLoop() {
    while (!stopping_.load(std::memory_order_acquire)) {
        Request request;
        const Status status = ReadRequest(request);
        if (status == Status::Success) {
            Dispatch(request);
        } else if (status == Status::ShuttingDown) {
            GLOG(Logging::Info, "ServiceComms reports shutting down");
            break;
        } else if (status == Status::InvalidFormat) {
            GLOG(Logging::Info, "Bad format for ServiceComms message");
        } else if (status == Status::NotConnected) {
            GLOG(Logging::Info, "ServiceComms reports transient connection.");
        } else if (status == Status::InvalidCommand) {
            GLOG(Logging::Info, "Invalid ServiceComms command message");
        } else if (status == Status::Timeout) {
            GLOG(Logging::Info, "ServiceComms client sent no request in time");
        } else if (status == Status::Denied) {
            // Logged where the peer was checked.
        } else if (!stopping_.load(std::memory_order_acquire)) {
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
    if (!connection) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
    }
    if (text.size() > ServiceCommsLib::kMaxPayload) {
        GLOG_STATUS(Status::TooBig);
        return Status::TooBig;
    }
    const std::string message = ServiceCommsLib::EncodeReply(status, text);
    if (int err = connection->Send(message.data(), message.size(), kReplySendTimeoutMs); err != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, err);
        return Status::ExternalFailure;
    }
    return Status::Success;
}

const char* ServiceComms::PluginName() {
    return "serviceComms";
}

Status ServiceComms::PluginInit(PluginContext* /*context*/, const char* arguments) {
    if (arguments == nullptr) {
        PluginShutdown();
        GLOG_STATUS(Status::InvalidParameter);
        return Status::InvalidParameter;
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

}  // namespace ServiceCommsFunctions

}  // namespace gardelin
