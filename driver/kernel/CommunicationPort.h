// The Filter Manager communication port, on sockets.
//
// The port is two SOCK_SEQPACKET sockets in the root-owned socket directory: the message
// connection (driver/wire/Endpoints.h kPortName) and the command connection
// (kCommandPortName). A client connects the message socket and sends the 80-byte
// connection context as its first packet; the port admits it only when the peer is root
// (SO_PEERCRED uid 0) and `admit(pid)` agrees (the control device's handshake), then
// calls `connect` and answers the context with a 4-byte status (EncodeConnectAnswer). A
// refused connect leaves nothing behind: no client, no callback state. At most one client
// at a time (a second is refused with STATUS_CONNECTION_COUNT_LIMIT). The command socket
// admits only connections from the connected client's process; each of its packets is one
// KernelCommand passed to `message`, answered with one CommandAnswer.
//
// SendMessage is FltSendMessage: one message frame per record; with a reply buffer it waits
// for the reply that carries the frame's message id, copying at most the buffer's size (a
// short reply leaves the rest as it was, zeros in practice), until the time-out. Replies
// to ids nobody waits for (late, unknown, repeated) are dropped.
//
// The waiting senders receive the reply frames themselves, one at a time, each handing the
// frames of the others to them: a reply wakes the thread that waits for it and no other,
// and a receiving sender that leaves wakes one other sender to receive next.
// Frames that arrive while nobody waits stay in the socket until the next sender that
// receives drops them; the connection's reader thread only watches for its end (and then
// hands out what the client sent before it left).
//
// Threads: one accept thread for both listeners, one reader thread per accepted
// connection; callbacks run on those threads. SendMessage is safe from any thread.
// CloseClient may be called from inside the disconnect callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver::kernel {

struct PortCallbacks {
    // May this process connect at all? Asked before the context is read.
    std::function<bool(uint32_t processId)> admit;
    // Connect notify: the context as sent and the client's process id. Non-success refuses
    // the connection.
    std::function<int32_t(std::span<const uint8_t> context, uint32_t processId)> connect;
    // Disconnect notify: the client's message connection ended (closed by either side).
    std::function<void()> disconnect;
    // Message notify: one command. `input` is the command's own bytes, writable (a command
    // may answer in its payload). The returned length goes back in the answer.
    std::function<int32_t(std::span<uint8_t> input, uint32_t* returnedLength)> message;
};

class CommunicationPort {
public:
    explicit CommunicationPort(Kernel& kernel);
    ~CommunicationPort();  // Close and CloseClient
    CommunicationPort(const CommunicationPort&) = delete;
    CommunicationPort& operator=(const CommunicationPort&) = delete;

    // FltCreateCommunicationPort: Check(CreatePort), then listen on both socket paths
    // (platform/SeqPacketSocket.h, directory prepared there) and start accepting.
    // STATUS_OBJECT_NAME_COLLISION while this port is open; a closed one is made anew.
    int32_t Create(const std::string& messagePath, const std::string& commandPath, PortCallbacks callbacks);
    // FltCloseCommunicationPort: stop accepting, remove the socket files. The connected
    // client, if any, stays until CloseClient.
    void Close();
    // FltCloseClientPort: end the client's connections; waiting senders get
    // STATUS_PORT_DISCONNECTED. Returns once the disconnect notify has run, except when
    // called from inside it (so the caller must not hold a lock that notify takes).
    void CloseClient();
    bool HasClient() const;
    uint32_t ClientProcessId() const;

    // FltSendMessage of one record. Without a reply buffer (`reply` empty) it returns once
    // the frame is sent. STATUS_SUCCESS with the reply copied and *replyLength its bytes;
    // STATUS_TIMEOUT when the time-out passed; STATUS_PORT_DISCONNECTED without a client or
    // when it left. With `file` (not -1) the frame carries a duplicate of that descriptor
    // (SCM_RIGHTS): the very file the record is about, which the agent judges in place of
    // a path that a record's fixed region may cut; the caller keeps its own descriptor.
    int32_t SendMessage(std::span<const uint8_t> record, std::span<uint8_t> reply, uint32_t* replyLength,
                        uint32_t timeoutMs, int file = -1);

    // For tests: the senders asleep now in the wait for a reply (or for their turn to
    // receive one), and how many times such a sleep has ended so far.
    struct ReplyWaits {
        uint32_t asleep = 0;
        uint64_t wakeups = 0;
    };
    ReplyWaits ReplyWaitsForTests() const;

private:
    // Ends everything: listeners, the client, command connections, their threads.
    void Destroy();

    struct State;
    Kernel& kernel_;
    std::unique_ptr<State> state_;
};

}  // namespace gardelin::driver::kernel
