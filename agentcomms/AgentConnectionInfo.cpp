#include "agentcomms/AgentConnectionInfo.h"

#include <poll.h>

#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "agentcomms/AgentComms.h"
#include "agentcomms/AgentCommsInternal.h"
#include "agentcomms/SocketPeer.h"
#include "foundation/Logging.h"
#include "foundation/NetworkTables.h"
#include "foundation/ProcessInfo.h"
#include "foundation/ProcessStop.h"
#include "foundation/Socket.h"

namespace gardelin::AgentConnectionInfo {
namespace {

constexpr char kLogSource[] = "AgentConnectionInfo";

bool Stopping(const FetchOptions& options) {
    return ProcessStop::IsStopping() || (options.stopping && options.stopping());
}

// Waits one step; the wake-up signal ends the wait early.
void WaitStep(const FetchOptions& options, uint32_t milliseconds) {
    if (options.wake != nullptr) {
        (void)options.wake->Wait(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

SocketAddress Loopback(uint16_t port) {
    SocketAddress address;
    address.layer3 = Socket::kLayer3Ipv4;
    address.layer4 = Socket::kLayer4Tcp;
    address.address[0] = 127;
    address.address[3] = 1;
    address.port = port;
    return address;
}

// Step 1: a listener on the port held by a privileged process; its pid, or -235.
Status ValidateListener(uint16_t port, const FetchOptions& options, uint32_t* ownerPid) {
    const SocketAddress local = Loopback(port);
    for (uint32_t attempt = 0; attempt < kValidationTries; ++attempt) {
        if (Stopping(options)) {
            GLOG(Logging::Info, "Aborting due to shutdown");
            break;
        }
        WaitStep(options, options.stepMs);
        NetworkConnection row;
        if (Network::FindTcpConnection(&local, kTcpStateListen, &row) != Status::Success) {
            GLOG(Logging::Info,
                 "Failed to find connection to validate. Is Agent listening on 127.0.0.1:6788?");
            continue;
        }
        if (!row.ownerValid || !Processes::IsPrivilegedProcess(row.ownerPid)) {
            GLOG(Logging::Info, "Failed to validate connection. Is Agent running as root/admin?");
            continue;
        }
        *ownerPid = row.ownerPid;
        return Status::Success;
    }
    GLOG(Logging::Error, "Agent process is not root/admin or validation failed, disconnecting");
    return GLOG_FAIL(Status::NotRoot);
}

// Who holds the server end of the connection made. The listener could have gone, and another
// process taken the port, between the listener's check and the connect, so the end that
// actually answers is checked too: as soon as its holder can be seen (once the server has
// accepted it) it must be privileged. A writer that closes its end at once can be gone before
// its holder is ever seen; then the port's listener must still be the privileged process
// validated before the connect.
class ConnectionOwner {
public:
    ConnectionOwner(const Socket& socket, uint16_t port, uint32_t listenerPid)
        : socket_(socket), port_(port), listenerPid_(listenerPid) {}

    // One look at the server end; -235 once it is seen held by an unprivileged process.
    Status Look() {
        if (seen_) return Status::Success;
        uint32_t pid = 0;
        if (SocketPeer::FindServerOwner(socket_.Handle(), &pid) != Status::Success) return Status::Success;
        if (!Processes::IsPrivilegedProcess(pid)) return Refuse();
        seen_ = true;
        pid_ = pid;
        return Status::Success;
    }

    // After the read: the validated owner, or -235.
    Status Conclude(uint32_t* ownerPid) {
        if (Look() != Status::Success) return Status::NotRoot;
        if (!seen_) {
            NetworkConnection row;
            const SocketAddress local = Loopback(port_);
            if (Network::FindTcpConnection(&local, kTcpStateListen, &row) != Status::Success ||
                !row.ownerValid || row.ownerPid != listenerPid_ ||
                !Processes::IsPrivilegedProcess(row.ownerPid)) {
                return Refuse();
            }
            pid_ = row.ownerPid;
        }
        *ownerPid = pid_;
        return Status::Success;
    }

private:
    Status Refuse() {
        GLOG(Logging::Error, "Agent connection is not held by a root/admin process, disconnecting");
        return GLOG_FAIL(Status::NotRoot);
    }

    const Socket& socket_;
    const uint16_t port_;
    const uint32_t listenerPid_;
    bool seen_ = false;
    uint32_t pid_ = 0;
};

// Steps 4 to 6 on a connected socket.
Status ReadConnInfo(Socket& socket, uint8_t* buffer, const FetchOptions& options, ConnectionOwner& owner,
                    proto::ConnInfo* out) {
    const Status blocking = socket.SetBlocking(false);
    if (blocking != Status::Success) return GLOG_FAIL(blocking);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<uint64_t>(options.stepMs) * kReadPasses);
    size_t total = 0;
    for (;;) {
        if (Stopping(options)) return GLOG_FAIL(Status::InvalidFormat);
        if (owner.Look() != Status::Success) return Status::NotRoot;
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{socket.Handle(), POLLIN, 0};
        if (left > 0)
            (void)::poll(&entry, 1, static_cast<int>(left < options.stepMs ? left : options.stepMs));
        if (owner.Look() != Status::Success) return Status::NotRoot;
        bool peerClosed = false;
        const int32_t received = socket.Receive(buffer + total, kMaxBytes - total, true, &peerClosed);
        if (received < 0) return GLOG_FAIL(Status::NetworkConnectionsFailed);
        total += static_cast<size_t>(received);
        const bool final = total >= kMaxBytes || std::chrono::steady_clock::now() >= deadline;
        bool done = false;
        const Status judged = JudgeReceived(std::string_view(reinterpret_cast<const char*>(buffer), total),
                                            peerClosed, final, out, &done);
        if (done) {
            if (judged != Status::Success && total >= kMaxBytes)
                GLOG(Logging::Warning, "Connection info exceeds %zu bytes", kMaxBytes);
            return judged == Status::Success ? judged : GLOG_FAIL(judged);
        }
    }
}

}  // namespace

bool HasAllFields(const proto::ConnInfo& info) {
    return !info.addr().empty() && !info.token().empty() && !info.ca_cert().empty() &&
           !info.peer_cert().empty() && !info.peer_key().empty();
}

Status JudgeReceived(std::string_view bytes, bool peerClosed, bool final, proto::ConnInfo* out, bool* done) {
    if (out == nullptr || done == nullptr) return Status::InvalidParameter;
    *done = peerClosed || final;
    proto::ConnInfo parsed;
    const bool ok = !bytes.empty() && parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    if (ok && HasAllFields(parsed)) {
        *done = true;
    } else if (!(ok && peerClosed)) {
        return Status::InvalidFormat;
    }
    if (*done) out->Swap(&parsed);
    return *done ? Status::Success : Status::InvalidFormat;
}

Status Fetch(uint16_t port, proto::ConnInfo* out, const FetchOptions& options) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint32_t listenerPid = 0;
    Status status = ValidateListener(port, options, &listenerPid);
    if (status != Status::Success) return status;
    GLOG(Logging::Info, "Validated agent is root/admin");

    Socket socket;
    std::unique_ptr<uint8_t[]> buffer;
    {
        const SocketAddress any = [] {
            SocketAddress address;
            address.layer3 = Socket::kLayer3Ipv4;
            address.layer4 = Socket::kLayer4Tcp;
            return address;
        }();
        const SocketAddress target = Loopback(port);
        status = socket.Create(&any, true);
        if (status == Status::Success) status = socket.Connect(&target);
    }
    if (status == Status::Success) {
        GLOG(Logging::Info, "Established stage 1 connection to agent");
        ConnectionOwner owner(socket, port, listenerPid);
        // One byte more than is ever read, as the stage has always allocated.
        buffer.reset(new (std::nothrow) uint8_t[kMaxBytes + 1]);
        status =
            buffer ? ReadConnInfo(socket, buffer.get(), options, owner, out) : GLOG_FAIL(Status::OutOfMemory);
        uint32_t ownerPid = 0;
        if (status == Status::Success) status = owner.Conclude(&ownerPid);
        if (status == Status::Success) {
            AgentComms::Internal::SetAgentProcessId(static_cast<int32_t>(ownerPid));
            AgentComms::NotifyAgentProcessCallbacks();
        } else {
            out->Clear();
        }
    } else {
        GLOG_STATUS(status);
    }
    socket.Close();
    buffer.reset();
    if (status != Status::Success)
        GLOG(Logging::Warning, "Failed to established stage 1 connection to agent");
    return status;
}

Status Fetch(uint16_t port, proto::ConnInfo* out) {
    return Fetch(port, out, FetchOptions{});
}

}  // namespace gardelin::AgentConnectionInfo
