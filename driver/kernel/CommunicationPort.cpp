#include "driver/kernel/CommunicationPort.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "driver/kernel/SocketStatus.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Logging.h"
#include "platform/ByteReader.h"
#include "platform/Futex.h"
#include "platform/NamedThread.h"
#include "platform/PollWait.h"
#include "platform/SeqPacketSocket.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver::kernel {

namespace {

constexpr char kLogSource[] = "CommunicationPort";

using SteadyClock = std::chrono::steady_clock;

// Whether the other end of a connection has closed it, without reading anything.
bool PeerHungUp(int fd) {
    pollfd entry[1] = {{fd, POLLRDHUP, 0}};
    return Platform::WaitAny(entry, -1, 0) == Platform::WaitResult::Ready &&
           (entry[0].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// How long a new connection may take to send its context. A client that connects and
// stays silent holds the port's only slot for no longer than this.
constexpr uint32_t kContextWaitMs = 5000;
// How long a connect or command answer may wait for room in the client's socket.
constexpr uint32_t kAnswerSendTimeoutMs = 2000;
// How long a new connection waits for a client that is ending to give up the slot.
constexpr uint32_t kEndingClientWaitMs = 2000;
// The largest packet read as a context or a reply; longer ones are refused or dropped.
// Replies carry at most a few hundred bytes, contexts 80.
constexpr size_t kPacketLimit = 64 * 1024;

void Signal(const Platform::WakeEvent& event) {
    if (event.IsOpen() && !event.Signal()) {
        GLOG(Logging::Error, "Cannot signal a port thread (%s)", std::strerror(errno));
    }
}

bool SendAnswer(Platform::SeqPacketSocket& socket, std::span<const uint8_t> bytes, int stopFd) {
    return socket.Send(bytes.data(), bytes.size(), kAnswerSendTimeoutMs, stopFd) == 0;
}

}  // namespace

struct CommunicationPort::State {
    // The connected client: its message connection. Senders hold a reference while they
    // send, so the descriptor stays open until the last of them is done; ending the
    // connection is a shutdown, which wakes everyone blocked on it.
    struct Client {
        Platform::SeqPacketSocket socket;
        uint32_t processId = 0;
        uint64_t generation = 0;
        std::thread::id reader;
        bool ended = false;         // shut down (by CloseClient or the reader)
        bool disconnected = false;  // the disconnect notify has returned
    };

    // A command connection of the connected client.
    struct CommandConnection {
        Platform::SeqPacketSocket socket;
        uint64_t generation = 0;
    };

    // A sender waiting for its reply. It sleeps on a word of its own, moved on (under the
    // lock) only when it has something to look at: its reply came, its client ended, or the
    // receiving was handed to it. Nobody else's reply wakes it.
    struct Waiter {
        std::span<uint8_t> buffer;
        bool done = false;
        int32_t status = NtStatus::STATUS_SUCCESS;
        uint32_t length = 0;
        bool asleep = false;     // sleeping on `wake`
        bool wantsTurn = false;  // asleep while another thread receives
        bool handed = false;     // picked to receive next and not yet awake
        std::atomic<uint32_t> wake{0};
    };

    // A connection thread. Only the accept thread adds and reaps them (joining the ones
    // that finished); after it has stopped, the destructor joins the rest.
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    PortCallbacks callbacks;
    Platform::SeqPacketSocket messageListener;
    Platform::SeqPacketSocket commandListener;
    std::thread acceptor;
    Platform::WakeEvent acceptStop;  // ends the accept thread (Close)
    Platform::WakeEvent stop;        // ends every connection thread (destruction)
    std::list<Worker> workers;

    mutable std::mutex lock;
    // The connection slot, a client's disconnect and the reader's turn to drain; senders
    // waiting for replies sleep on their own words (Waiter).
    std::condition_variable changed;
    std::shared_ptr<Client> client;
    // Taken from the moment a connection is past its context until its disconnect notify
    // has returned: one client at a time, and a new client's connect never overlaps the
    // previous one's disconnect.
    bool slotTaken = false;
    bool closed = false;
    uint64_t generations = 0;
    std::map<uint64_t, Waiter*> waiters;
    // Reply frames are received by the senders that wait for them, one at a time
    // (AwaitReply): taken while one of them (or, at the end, the reader thread) receives.
    bool receiving = false;
    // The reader thread waits (on `changed`) to receive what the client sent before it left.
    bool drainWaiting = false;
    // Senders asleep in AwaitReply, and how many of their sleeps have ended (for tests).
    uint32_t sleepingSenders = 0;
    uint64_t senderWakeups = 0;
    std::list<std::shared_ptr<CommandConnection>> commands;
    std::atomic<uint64_t> nextMessageId{1};
    // Message frames and the connect answer leave one at a time, each whole.
    std::timed_mutex sendLock;

    void Spawn(std::function<void()> body) {
        Worker& worker = workers.emplace_back();
        try {
            worker.thread = Platform::StartNamedThread("PortConnection", [&worker, body = std::move(body)] {
                body();
                worker.finished = true;
            });
        } catch (const std::system_error&) {
            GLOG(Logging::Error, "No thread for a port connection");
            workers.pop_back();
        }
    }

    void Reap() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->finished) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Wakes the sender if it sleeps. Called with the lock held, so that the sender, which
    // takes the lock before it leaves, is still there.
    void WakeLocked(Waiter& waiter) {
        if (!waiter.asleep) return;
        waiter.wake.fetch_add(1, std::memory_order_release);
        Platform::FutexWake(waiter.wake, 1);
    }

    // Sleeps until WakeLocked or the deadline (still ahead). Called with the lock held,
    // which is let go for the sleep.
    void SleepLocked(std::unique_lock<std::mutex>& guard, Waiter& waiter, SteadyClock::time_point deadline) {
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        // Read before the lock is let go: a wake made after that moves the word on first.
        const uint32_t seen = waiter.wake.load(std::memory_order_relaxed);
        waiter.asleep = true;
        ++sleepingSenders;
        guard.unlock();
        (void)Platform::FutexWait(waiter.wake, seen,
                                  static_cast<uint32_t>(std::clamp<int64_t>(left, 1, Platform::kFutexInfinite - 1)));
        guard.lock();
        waiter.asleep = false;
        --sleepingSenders;
        ++senderWakeups;
    }

    // The receiving is free: hands it to one thread that waits for it, the reader thread's
    // last drain before any sender, else the sender of the oldest question among those
    // asleep for their turn; none while one picked before is on its way. Called with the
    // lock held whenever the receiving is let go and whenever a sender leaves.
    void HandOverLocked() {
        if (receiving) return;
        if (drainWaiting) {
            changed.notify_all();
            return;
        }
        Waiter* next = nullptr;
        for (const auto& [id, waiter] : waiters) {
            if (waiter->handed) return;
            if (next == nullptr && waiter->wantsTurn) next = waiter;
        }
        if (next == nullptr) return;
        next->handed = true;
        WakeLocked(*next);
    }

    // Wakes every sender of the current client with `status`. Called with the lock held.
    void FailWaitersLocked(int32_t status) {
        for (auto& [id, waiter] : waiters) {
            waiter->done = true;
            waiter->status = status;
            waiter->length = 0;
            WakeLocked(*waiter);
        }
        waiters.clear();
    }

    // Ends the client's connections without waiting for anyone. Called with the lock held.
    void EndClientLocked(const std::shared_ptr<Client>& ending) {
        if (!ending->ended) {
            ending->ended = true;
            ::shutdown(ending->socket.Fd(), SHUT_RDWR);
        }
        if (client == ending) client.reset();
        FailWaitersLocked(NtStatus::STATUS_PORT_DISCONNECTED);
        for (const auto& command : commands) {
            if (command->generation == ending->generation) ::shutdown(command->socket.Fd(), SHUT_RDWR);
        }
    }

    // ---- The message connection --------------------------------------------------------

    void ServeMessageConnection(Platform::SeqPacketSocket socket) {
        uint32_t uid = 0;
        uint32_t processId = 0;
        const bool admitted = socket.PeerUid(uid) == 0 && uid == 0 && socket.PeerPid(processId) == 0 &&
                              callbacks.admit && callbacks.admit(processId);

        // The context is read even from a refused peer (and dropped unseen): closing a
        // connection with a packet still unread resets it, and the peer would lose the
        // answer that tells it why.
        std::vector<uint8_t> packet(kPacketLimit);
        size_t length = 0;
        Platform::Errno err = socket.Receive(packet.data(), packet.size(), length, kContextWaitMs, stop.Fd());
        if (err != 0 && err != EMSGSIZE) return;  // silent, gone, or the port is going away

        int32_t refusal = NtStatus::STATUS_SUCCESS;
        if (!admitted) {
            GLOG(Logging::Debug, "Refused a port connection of process %u (uid %u)", processId, uid);
            refusal = NtStatus::STATUS_ACCESS_DENIED;
        } else if (err == EMSGSIZE) {
            refusal = NtStatus::STATUS_INVALID_PARAMETER;
        } else {
            std::unique_lock guard(lock);
            // A client that is on its way out (its connection ended, its disconnect not yet
            // run) still holds the slot for a moment: an agent reconnecting at once waits for
            // it rather than being refused.
            if (slotTaken && !closed && (client == nullptr || client->ended || PeerHungUp(client->socket.Fd()))) {
                changed.wait_for(guard, std::chrono::milliseconds(kEndingClientWaitMs),
                                 [&] { return !slotTaken || closed; });
            }
            if (closed) {
                refusal = NtStatus::STATUS_PORT_DISCONNECTED;
            } else if (slotTaken) {
                refusal = NtStatus::STATUS_CONNECTION_COUNT_LIMIT;
            } else {
                slotTaken = true;
            }
        }
        if (refusal != NtStatus::STATUS_SUCCESS) {
            SendAnswer(socket, EncodeConnectAnswer(refusal), stop.Fd());
            return;
        }

        const std::span<const uint8_t> context(packet.data(), length);
        const int32_t status =
            callbacks.connect ? callbacks.connect(context, processId) : NtStatus::STATUS_SUCCESS;
        if (!NtStatus::IsSuccess(status)) {
            // Free before answering: the refused peer may try again the moment it reads this.
            ReleaseSlot();
            SendAnswer(socket, EncodeConnectAnswer(status), stop.Fd());
            return;
        }

        auto connected = std::make_shared<Client>();
        connected->socket = std::move(socket);
        connected->processId = processId;
        connected->reader = std::this_thread::get_id();
        bool answered = false;
        {
            // The answer must be the first packet the client reads: no message frame may
            // slip in between the client's installation and its answer.
            std::lock_guard sending(sendLock);
            {
                std::lock_guard guard(lock);
                connected->generation = ++generations;
                client = connected;
            }
            answered =
                SendAnswer(connected->socket, EncodeConnectAnswer(NtStatus::STATUS_SUCCESS), stop.Fd());
        }
        if (answered) ReadReplies(*connected);
        {
            std::lock_guard guard(lock);
            EndClientLocked(connected);
        }
        // The connect notify succeeded, so its disconnect runs, once, whoever ended it.
        if (callbacks.disconnect) callbacks.disconnect();
        {
            std::lock_guard guard(lock);
            connected->disconnected = true;
            slotTaken = false;
            changed.notify_all();
        }
    }

    void ReleaseSlot() {
        std::lock_guard guard(lock);
        slotTaken = false;
        changed.notify_all();
    }

    // Hands a reply frame to the sender that waits for its message id. Called with the
    // lock held; true when a sender was answered.
    bool DispatchReplyLocked(std::span<const uint8_t> frame) {
        ReplyHeader header;
        if (!DecodeReplyFrame(frame, &header, {})) return false;
        auto it = waiters.find(header.messageId);
        // Late, unknown and repeated ids find nobody: the sender's entry is gone once
        // it was answered or gave up.
        if (it == waiters.end()) return false;
        Waiter& waiter = *it->second;
        if (!DecodeReplyFrame(frame, &header, waiter.buffer)) return false;
        waiter.length = static_cast<uint32_t>(std::min<size_t>(frame.size() - kPortHeaderSize, waiter.buffer.size()));
        waiter.done = true;
        waiter.status = NtStatus::STATUS_SUCCESS;
        waiters.erase(it);
        WakeLocked(waiter);
        return true;
    }

    // The reader thread's part of the client's message connection: it waits for the
    // connection's end, and then hands the replies the client sent before it left to their
    // senders. It receives nothing else: the senders waiting for replies receive them
    // themselves (AwaitReply), so a reply wakes the very thread that waits for it and no
    // other. Frames nobody waits for (late, unknown, repeated) stay in the socket until the
    // next sender that receives drops them.
    void ReadReplies(Client& connected) {
        // A hang-up only: the kernel does not wake this wait for arriving frames.
        pollfd hangUp{connected.socket.Fd(), POLLRDHUP, 0};
        if (Platform::WaitAny({&hangUp, 1}, stop.Fd(), Platform::kWaitForever) == Platform::WaitResult::Woken)
            return;  // the port is going away
        std::vector<uint8_t> packet;
        try {
            packet.resize(kPacketLimit);
        } catch (const std::bad_alloc&) {
            GLOG(Logging::Error, "No buffer for the last replies of a client");
            return;
        }
        std::unique_lock guard(lock);
        // The sender receiving now hands over to this thread when done (HandOverLocked).
        drainWaiting = true;
        changed.wait(guard, [&] { return !receiving; });
        drainWaiting = false;
        receiving = true;
        guard.unlock();
        for (;;) {
            size_t length = 0;
            const Platform::Errno err = connected.socket.Receive(packet.data(), packet.size(), length, 0);
            if (err == EMSGSIZE) continue;
            if (err != 0) break;
            std::lock_guard dispatching(lock);
            (void)DispatchReplyLocked({packet.data(), length});
        }
        guard.lock();
        receiving = false;
        HandOverLocked();
    }

    // A sender's wait for its reply (its waiter registered and its frame sent): it receives
    // from the connection itself whenever no other thread does, handing frames of other
    // senders to them, until its own reply came, the connection ended or the deadline
    // passed; while another thread receives it sleeps until its reply is handed to it or
    // the receiving is. False at the deadline (the waiter is then removed).
    bool AwaitReply(const std::shared_ptr<Client>& target, Waiter& waiter, uint64_t messageId,
                    SteadyClock::time_point deadline) {
        // Replies are small; one buffer per thread holds any of them.
        thread_local std::vector<uint8_t> packet;
        std::unique_lock guard(lock);
        while (!waiter.done) {
            waiter.handed = false;
            const auto now = SteadyClock::now();
            if (now >= deadline) break;
            if (receiving || target->ended) {
                waiter.wantsTurn = !target->ended;
                SleepLocked(guard, waiter, deadline);
                waiter.wantsTurn = false;
                continue;
            }
            receiving = true;
            guard.unlock();
            Platform::Errno err = ENOMEM;
            size_t length = 0;
            try {
                if (packet.size() != kPacketLimit) packet.resize(kPacketLimit);
                // Rounded up: a wait that has less than a millisecond left still waits. The
                // deadline may have passed since the loop looked: a negative wait would turn
                // into a 49-day one, so a passed deadline reads only what is there already.
                const auto left = static_cast<uint32_t>(std::max<int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count(), 0));
                // A reply comes a while after its question: waiting first spares a receive
                // that would find nothing (a passed deadline still looks once).
                err = left == 0 ? Platform::Errno(0) : target->socket.WaitReadable(left, stop.Fd());
                if (err == 0) err = target->socket.Receive(packet.data(), packet.size(), length, left, stop.Fd());
            } catch (const std::bad_alloc&) {
                GLOG(Logging::Error, "No buffer to receive a reply");
            }
            guard.lock();
            // Still waiting, this sender goes on receiving; leaving, it hands over below.
            receiving = false;
            if (err == 0) {
                (void)DispatchReplyLocked({packet.data(), length});
            } else if (err == ENOMEM) {
                // No buffer: this sender gives up, the others go on.
                break;
            } else if (err != ETIMEDOUT && err != EMSGSIZE) {
                // The port is going away, or the client left (everything it sent before
                // has been received): every sender of the client fails, and the reader
                // thread runs the disconnect.
                EndClientLocked(target);
            }
        }
        if (!waiter.done) waiters.erase(messageId);
        HandOverLocked();
        return waiter.done;
    }

    // ---- Command connections --------------------------------------------------------

    void ServeCommandConnection(Platform::SeqPacketSocket socket) {
        uint32_t uid = 0;
        uint32_t processId = 0;
        auto connection = std::make_shared<CommandConnection>();
        int32_t status = NtStatus::STATUS_SUCCESS;
        if (socket.PeerUid(uid) != 0 || uid != 0 || socket.PeerPid(processId) != 0) {
            status = NtStatus::STATUS_ACCESS_DENIED;
        } else {
            std::lock_guard guard(lock);
            if (!client) {
                status = NtStatus::STATUS_PORT_DISCONNECTED;
            } else if (client->processId != processId) {
                // Commands belong to the connected client's process alone.
                status = NtStatus::STATUS_ACCESS_DENIED;
            } else {
                connection->generation = client->generation;
                connection->socket = std::move(socket);
                commands.push_back(connection);
            }
        }
        if (status != NtStatus::STATUS_SUCCESS) {
            GLOG(Logging::Debug, "Refused a command connection of process %u (uid %u)", processId, uid);
            SendAnswer(socket, EncodeConnectAnswer(status), stop.Fd());
            return;
        }
        if (SendAnswer(connection->socket, EncodeConnectAnswer(NtStatus::STATUS_SUCCESS), stop.Fd())) {
            ServeCommands(*connection);
        }
        std::lock_guard guard(lock);
        commands.remove(connection);
    }

    void ServeCommands(CommandConnection& connection) {
        // A longer packet is consumed and refused (the receive reports its real length).
        std::vector<uint8_t> packet(kKernelCommandLimit);
        for (;;) {
            size_t length = 0;
            Platform::Errno err = connection.socket.Receive(packet.data(), packet.size(), length,
                                                Platform::SeqPacketSocket::kInfinite, stop.Fd());
            CommandAnswer answer;
            if (err == EMSGSIZE) {
                answer.status = NtStatus::STATUS_INVALID_PARAMETER;
            } else if (err != 0) {
                return;
            } else if (!StillConnected(connection.generation)) {
                return;  // the client left: its commands end with it
            } else {
                const std::span<uint8_t> input(packet.data(), length);
                answer.status = callbacks.message ? callbacks.message(input, &answer.returnedLength)
                                                  : NtStatus::STATUS_NOT_SUPPORTED;
                // The first payload word as the routine left it: the answer of commands that
                // write into the caller's buffer.
                if (length >= command::kPayloadWord0.End()) {
                    answer.payloadWord = layout::FieldReader(input).Get(command::kPayloadWord0);
                }
            }
            if (!SendAnswer(connection.socket, EncodeCommandAnswer(answer), stop.Fd())) return;
        }
    }

    bool StillConnected(uint64_t generation) const {
        std::lock_guard guard(lock);
        return client && client->generation == generation;
    }

    // ---- Accepting ------------------------------------------------------------------

    void Accept() {
        std::vector<const Platform::SeqPacketSocket*> sockets{&messageListener, &commandListener};
        std::vector<bool> ready;
        for (;;) {
            Reap();
            Platform::Errno err = Platform::SeqPacketSocket::WaitReadableAny(
                sockets, ready, Platform::SeqPacketSocket::kInfinite, acceptStop.Fd());
            if (err == ECANCELED) return;
            if (err != 0) {
                GLOG(Logging::Error, "The port stopped accepting: wait failed (%s)", std::strerror(err.Value()));
                return;
            }
            for (size_t i = 0; i < sockets.size(); ++i) {
                if (!ready[i]) continue;
                const bool messages = i == 0;
                for (;;) {
                    Platform::SeqPacketSocket connection;
                    if ((messages ? messageListener : commandListener).Accept(connection) != 0) break;
                    // The socket moves into the thread's own closure.
                    auto shared = std::make_shared<Platform::SeqPacketSocket>(std::move(connection));
                    Spawn([this, messages, shared] {
                        if (messages) {
                            ServeMessageConnection(std::move(*shared));
                        } else {
                            ServeCommandConnection(std::move(*shared));
                        }
                    });
                }
            }
        }
    }
};

CommunicationPort::CommunicationPort(Kernel& kernel) : kernel_(kernel) {}

CommunicationPort::~CommunicationPort() {
    Destroy();
}

void CommunicationPort::Destroy() {
    if (!state_) return;
    Close();
    CloseClient();
    Signal(state_->stop);
    {
        std::lock_guard guard(state_->lock);
        for (const auto& command : state_->commands) ::shutdown(command->socket.Fd(), SHUT_RDWR);
    }
    for (auto& worker : state_->workers) {
        Platform::JoinIfStarted(worker.thread);
    }
    state_.reset();
}

int32_t CommunicationPort::Create(const std::string& messagePath, const std::string& commandPath,
                                  PortCallbacks callbacks) {
    if (state_) {
        // A port that was closed and whose client is gone may be created again (a driver
        // started anew after a failed start or an unload); an open one is a collision.
        bool reusable = false;
        {
            std::lock_guard guard(state_->lock);
            reusable = state_->closed && state_->client == nullptr;
        }
        if (!reusable) return NtStatus::STATUS_OBJECT_NAME_COLLISION;
        Destroy();
    }
    if (int32_t status = kernel_.Check(Call::CreatePort); status != NtStatus::STATUS_SUCCESS) return status;

    auto state = std::make_unique<State>();
    state->callbacks = std::move(callbacks);
    if (!state->acceptStop.Open() || !state->stop.Open()) return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    if (Platform::Errno err = state->messageListener.Listen(messagePath); err != 0) {
        GLOG(Logging::Error, "Cannot create the port at %s (%s)", messagePath.c_str(), std::strerror(err.Value()));
        return StatusFromListenError(err.Value());
    }
    if (Platform::Errno err = state->commandListener.Listen(commandPath); err != 0) {
        GLOG(Logging::Error, "Cannot create the port at %s (%s)", commandPath.c_str(), std::strerror(err.Value()));
        state->messageListener.RemovePath();
        return StatusFromListenError(err.Value());
    }
    State* raw = state.get();
    try {
        state->acceptor = Platform::StartNamedThread("PortAccept", [raw] { raw->Accept(); });
    } catch (const std::system_error&) {
        state->messageListener.RemovePath();
        state->commandListener.RemovePath();
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    state_ = std::move(state);
    return NtStatus::STATUS_SUCCESS;
}

void CommunicationPort::Close() {
    if (!state_) return;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return;
        state_->closed = true;
    }
    Signal(state_->acceptStop);
    Platform::JoinIfStarted(state_->acceptor);
    state_->messageListener.RemovePath();
    state_->messageListener.Close();
    state_->commandListener.RemovePath();
    state_->commandListener.Close();
}

void CommunicationPort::CloseClient() {
    if (!state_) return;
    std::unique_lock guard(state_->lock);
    std::shared_ptr<State::Client> ending = state_->client;
    if (!ending) return;
    state_->EndClientLocked(ending);
    // From inside the disconnect notify (or anything else on the client's own thread) the
    // notify finishes after this returns; anywhere else, the caller may rely on it having run.
    if (ending->reader == std::this_thread::get_id()) return;
    state_->changed.wait(guard, [&] { return ending->disconnected; });
}

bool CommunicationPort::HasClient() const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->client != nullptr;
}

CommunicationPort::ReplyWaits CommunicationPort::ReplyWaitsForTests() const {
    if (!state_) return {};
    std::lock_guard guard(state_->lock);
    return {state_->sleepingSenders, state_->senderWakeups};
}

uint32_t CommunicationPort::ClientProcessId() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    return state_->client ? state_->client->processId : 0;
}

int32_t CommunicationPort::SendMessage(std::span<const uint8_t> record, std::span<uint8_t> reply,
                                       uint32_t* replyLength, uint32_t timeoutMs, int file) {
    if (replyLength != nullptr) *replyLength = 0;
    if (!state_) return NtStatus::STATUS_PORT_DISCONNECTED;
    if (record.size() != kKernelMessageSize || (!reply.empty() && replyLength == nullptr)) {
        return NtStatus::STATUS_INVALID_PARAMETER;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);

    // One frame buffer per thread: a record costs no allocation.
    thread_local std::vector<uint8_t> frame;
    try {
        if (frame.size() != kMessageFrameSize) frame.resize(kMessageFrameSize);
    } catch (const std::bad_alloc&) {
        GLOG(Logging::Error, "No buffer for a message frame");
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    const MessageHeader header{static_cast<uint32_t>(reply.size()), state_->nextMessageId.fetch_add(1)};
    if (!EncodeMessageFrame(header, record, frame)) return NtStatus::STATUS_INVALID_PARAMETER;

    // The waiter is in place before the frame leaves: a reply can never beat it.
    State::Waiter waiter;
    waiter.buffer = reply;
    std::shared_ptr<State::Client> target;
    {
        std::lock_guard guard(state_->lock);
        target = state_->client;
        if (!target) return NtStatus::STATUS_PORT_DISCONNECTED;
        if (!reply.empty()) state_->waiters.emplace(header.messageId, &waiter);
    }
    auto forget = [&] {
        std::lock_guard guard(state_->lock);
        state_->waiters.erase(header.messageId);
    };

    int err = ETIMEDOUT;
    {
        std::unique_lock sending(state_->sendLock, std::try_to_lock);
        if (!sending.owns_lock()) (void)sending.try_lock_until(deadline);
        if (sending.owns_lock()) {
            // The common case: room in the socket, one call.
            const ssize_t sent = Platform::SendPacket(target->socket.Fd(), frame.data(), frame.size(), file,
                                                      MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                err = static_cast<size_t>(sent) == frame.size() ? 0 : EMSGSIZE;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                err = errno;
            } else {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
                // A client that stops reading makes the send time out instead of blocking.
                err = left.count() > 0
                          ? target->socket.Send(frame.data(), frame.size(),
                                                static_cast<uint32_t>(left.count()), state_->stop.Fd(), file)
                                .Value()
                          : ETIMEDOUT;
            }
        }
    }
    if (err != 0) {
        forget();
        return err == ETIMEDOUT ? NtStatus::STATUS_TIMEOUT : NtStatus::STATUS_PORT_DISCONNECTED;
    }
    if (reply.empty()) return NtStatus::STATUS_SUCCESS;

    if (!state_->AwaitReply(target, waiter, header.messageId, deadline)) return NtStatus::STATUS_TIMEOUT;
    if (waiter.status == NtStatus::STATUS_SUCCESS) *replyLength = waiter.length;
    return waiter.status;
}

}  // namespace gardelin::driver::kernel
