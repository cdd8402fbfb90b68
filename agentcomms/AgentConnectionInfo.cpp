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
#include "platform/PollWait.h"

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

// Step 1: a listener on the port that is root's (SocketPeer::CheckRootSocket), or
// -235 (NotRoot). The agent process id is taken from the end of the connection actually made,
// not from here.
Status ValidateListener(uint16_t port, const FetchOptions& options) {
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
        // The listening socket itself must be root's, and every process holding it root by all
        // its uids: a listener made by another user and handed to (or inherited by) a
        // setuid-root program is not root's.
        uint32_t holder = 0;
        if (!row.ownerValid ||
            SocketPeer::CheckRootSocket(row.socketInode, row.socketUid, &holder) != Status::Success) {
            GLOG(Logging::Info, "Failed to validate connection. Is Agent running as root/admin?");
            continue;
        }
        return Status::Success;
    }
    GLOG(Logging::Error, "Agent process is not root/admin or validation failed, disconnecting");
    return GLOG_FAIL(Status::NotRoot);
}

// Who holds the server end of the connection made. The listener could have gone, and another
// process taken the port, between the listener's check and the connect; and a listener can
// be held by several processes, any of which may accept. So the end that actually answers is
// judged on its own: every look that can see it must find it root's, and it must still be
// seen, root's, once the message is read. An end that is never seen (closed before it could
// be judged) is refused: the listener never vouches for a connection it did not show.
class ConnectionOwner {
public:
    explicit ConnectionOwner(const Socket& socket) : socket_(socket) {}

    // One look at the server end; -235 (NotRoot) once it is seen held or owned by anyone but
    // root.
    Status Look() {
        uint32_t pid = 0;
        const Status status = SocketPeer::CheckServerEnd(socket_.Handle(), &pid);
        if (status == Status::NotFound) return Status::Success;  // not accepted yet, or gone
        if (status != Status::Success) return Refuse();
        return Status::Success;
    }

    // After the read: the lowest pid holding the server end, or -235 (NotRoot).
    Status Conclude(uint32_t* ownerPid) {
        uint32_t pid = 0;
        if (SocketPeer::CheckServerEnd(socket_.Handle(), &pid) != Status::Success) return Refuse();
        *ownerPid = pid;
        return Status::Success;
    }

private:
    Status Refuse() {
        GLOG(Logging::Error, "Agent connection is not held by a root/admin process, disconnecting");
        return GLOG_FAIL(Status::NotRoot);
    }

    const Socket& socket_;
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
        // The wait only paces the reads: whatever it ends with (data, the step's time, a failed
        // wait), the receive below takes what is there and the deadline ends the loop.
        pollfd entry[1] = {{socket.Handle(), POLLIN, 0}};
        if (left > 0)
            (void)Platform::WaitAny(entry, -1, static_cast<int>(left < options.stepMs ? left : options.stepMs));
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
    Status status = ValidateListener(port, options);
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
        ConnectionOwner owner(socket);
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
