// Stand-ins for the driver's endpoints, for what the real driver program cannot be made to
// do or show: a port that records every command the agent sends and answers each with a
// status of the test's choosing, sends any frame (malformed ones included) and collects the
// replies; and endpoints bound by a process that is not root, which the agent must refuse
// before it sends anything.
//
// FakeDriverPort listens where the driver's port does (PortPath, CommandPortPath under the
// current root), as root, as the driver would. One thread serves it; the test's calls may
// come from any thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/testing/PipeEnds.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin::driver::testing {

class FakeDriverPort {
public:
    struct Reply {
        ReplyHeader header;
        std::vector<uint8_t> body;
    };

    FakeDriverPort() {
        stopFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        listening_ = messageListener_.Listen(PortPath()) == 0 && commandListener_.Listen(CommandPortPath()) == 0;
        if (listening_) server_ = std::thread([this] { Serve(); });
    }
    ~FakeDriverPort() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(stopFd_.Get(), &one, sizeof(one));
        if (server_.joinable()) server_.join();
        messageListener_.RemovePath();
        commandListener_.RemovePath();
        stopFd_.Reset();
    }
    FakeDriverPort(const FakeDriverPort&) = delete;
    FakeDriverPort& operator=(const FakeDriverPort&) = delete;

    bool Listening() const { return listening_; }

    // The answer to every command of that code (default: success).
    void SetCommandStatus(uint32_t code, int32_t status) {
        std::lock_guard guard(lock_);
        commandStatus_[code] = status;
    }

    // The answer to every command of that code comes only after `delay` (the port serves
    // nothing else meanwhile).
    void SetCommandAnswerDelay(uint32_t code, std::chrono::milliseconds delay) {
        std::lock_guard guard(lock_);
        answerDelay_[code] = delay;
    }

    bool WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return connected_; });
    }

    std::vector<uint8_t> Context() {
        std::lock_guard guard(lock_);
        return context_;
    }

    std::vector<KernelCommand> Commands() {
        std::lock_guard guard(lock_);
        return commands_;
    }
    std::vector<uint32_t> Codes() {
        std::vector<uint32_t> codes;
        for (const KernelCommand& command : Commands()) codes.push_back(command.code);
        return codes;
    }
    void ClearCommands() {
        std::lock_guard guard(lock_);
        commands_.clear();
    }

    // Sends raw bytes as one frame to the connected agent, with a duplicate of `passedFd`
    // beside it when one is given (as the driver hands a question's file).
    bool SendFrame(std::span<const uint8_t> frame, int passedFd = -1) {
        std::lock_guard guard(sendLock_);
        return messageSocket_.IsOpen() && messageSocket_.Send(frame.data(), frame.size(), 5000, -1, passedFd) == 0;
    }
    // A record with its header; a question (its reply length from the type) when synchronous.
    bool SendRecord(std::span<const uint8_t> record, uint64_t messageId, int passedFd = -1) {
        std::vector<uint8_t> frame(kMessageFrameSize);
        const auto type = PeekMessageType(record);
        const uint32_t replyLength = type ? ReplyBodySize(*type) : 0;
        if (!EncodeMessageFrame({replyLength, messageId}, record, frame)) return false;
        return SendFrame(frame, passedFd);
    }

    std::optional<Reply> WaitReply(uint64_t messageId, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        std::optional<Reply> found;
        changed_.wait_for(guard, limit, [&] {
            for (auto it = replies_.begin(); it != replies_.end(); ++it) {
                if (it->header.messageId == messageId) {
                    found = std::move(*it);
                    replies_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Replies received and not taken by WaitReply.
    size_t PendingReplies() {
        std::lock_guard guard(lock_);
        return replies_.size();
    }

    // The driver goes away: the agent's connections end.
    void DropClient() {
        std::lock_guard guard(sendLock_);
        ::shutdown(messageSocket_.Fd(), SHUT_RDWR);
        ::shutdown(commandSocket_.Fd(), SHUT_RDWR);
    }

private:
    void Serve() {
        std::vector<uint8_t> packet(64 * 1024);
        for (;;) {
            const std::vector<const Platform::SeqPacketSocket*> sockets{&messageListener_, &commandListener_,
                                                                        &messageSocket_, &commandSocket_};
            std::vector<bool> ready;
            if (Platform::SeqPacketSocket::WaitReadableAny(
                    sockets, ready, Platform::SeqPacketSocket::kInfinite, stopFd_.Get()) != 0) {
                return;
            }
            // The connected sockets first: an accept replaces them, and a readiness seen on
            // the old one (its end after the agent shut down) must not be read from the new.
            if (ready[2]) ReadReply(packet);
            if (ready[3]) ServeCommand(packet);
            if (ready[0]) AcceptMessages(packet);
            if (ready[1]) AcceptCommands();
        }
    }

    void AcceptMessages(std::vector<uint8_t>& packet) {
        Platform::SeqPacketSocket client;
        if (messageListener_.Accept(client) != 0) return;
        size_t length = 0;
        if (client.Receive(packet.data(), packet.size(), length, 5000) != 0) return;
        const auto answer = EncodeConnectAnswer(NtStatus::STATUS_SUCCESS);
        if (client.Send(answer.data(), answer.size(), 5000) != 0) return;
        std::lock_guard sending(sendLock_);
        std::lock_guard guard(lock_);
        context_.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
        messageSocket_ = std::move(client);
    }

    void AcceptCommands() {
        Platform::SeqPacketSocket client;
        if (commandListener_.Accept(client) != 0) return;
        const auto answer = EncodeConnectAnswer(NtStatus::STATUS_SUCCESS);
        if (client.Send(answer.data(), answer.size(), 5000) != 0) return;
        std::lock_guard sending(sendLock_);
        std::lock_guard guard(lock_);
        commandSocket_ = std::move(client);
        connected_ = true;
        changed_.notify_all();
    }

    void ReadReply(std::vector<uint8_t>& packet) {
        size_t length = 0;
        const Platform::Errno err = messageSocket_.Receive(packet.data(), packet.size(), length, 0);
        if (err != 0 && err != EMSGSIZE) {
            std::lock_guard sending(sendLock_);
            messageSocket_.Close();
            return;
        }
        Reply reply;
        reply.body.resize(length > kPortHeaderSize ? length - kPortHeaderSize : 0);
        if (err != 0 || !DecodeReplyFrame({packet.data(), length}, &reply.header, reply.body)) return;
        std::lock_guard guard(lock_);
        replies_.push_back(std::move(reply));
        changed_.notify_all();
    }

    void ServeCommand(std::vector<uint8_t>& packet) {
        size_t length = 0;
        if (commandSocket_.Receive(packet.data(), packet.size(), length, 0) != 0) {
            std::lock_guard sending(sendLock_);
            commandSocket_.Close();
            return;
        }
        const std::span<const uint8_t> message(packet.data(), length);
        CommandAnswer answer;
        KernelCommand command;
        std::chrono::milliseconds delay{0};
        if (!DecodeKernelCommand(message, &command)) {
            answer.status = NtStatus::STATUS_INVALID_PARAMETER;
        } else {
            std::lock_guard guard(lock_);
            commands_.push_back(command);
            const auto it = commandStatus_.find(command.code);
            if (it != commandStatus_.end()) answer.status = it->second;
            const auto late = answerDelay_.find(command.code);
            if (late != answerDelay_.end()) delay = late->second;
            changed_.notify_all();
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (length >= command::kPayloadWord0.End()) {
            answer.payloadWord = layout::FieldReader(message).Get(command::kPayloadWord0);
        }
        const auto bytes = EncodeCommandAnswer(answer);
        (void)commandSocket_.Send(bytes.data(), bytes.size(), 5000);
    }

    Platform::Descriptor stopFd_;
    bool listening_ = false;
    Platform::SeqPacketSocket messageListener_;
    Platform::SeqPacketSocket commandListener_;
    Platform::SeqPacketSocket messageSocket_;
    Platform::SeqPacketSocket commandSocket_;
    std::thread server_;
    std::mutex sendLock_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<uint8_t> context_;
    std::vector<KernelCommand> commands_;
    std::map<uint32_t, int32_t> commandStatus_;
    std::map<uint32_t, std::chrono::milliseconds> answerDelay_;
    std::deque<Reply> replies_;
};

// Driver endpoints bound by a process that is not root: a child binds each path as root
// (the socket directory is root's), becomes `uid` and only then listens, so the kernel
// records that uid as the listener's. For each path in order it then takes one connection
// and reports whether anything arrived on it before the client hung up.
class NonRootEndpoints {
public:
    explicit NonRootEndpoints(const std::vector<std::string>& paths, uid_t uid = 65534) : count_(paths.size()) {
        if (Platform::SeqPacketSocket::PrepareDirectory(Platform::SocketDir()) != 0) return;
        std::vector<sockaddr_un> addresses(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            addresses[i].sun_family = AF_UNIX;
            std::strncpy(addresses[i].sun_path, paths[i].c_str(), sizeof(addresses[i].sun_path) - 1);
            ::unlink(paths[i].c_str());
        }
        gardelin::testing::PipeEnds report;
        if (!report.Open(O_CLOEXEC)) return;
        // Only system calls after the fork: the test process has threads.
        child_ = ::fork();
        if (child_ == 0) {
            std::vector<int> sockets;
            for (const sockaddr_un& address : addresses) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                    ::_exit(1);
                sockets.push_back(fd);
            }
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            for (int fd : sockets) {
                if (::listen(fd, 4) != 0) ::_exit(3);
            }
            if (::write(report[1], "r", 1) != 1) ::_exit(4);
            for (int fd : sockets) {
                Platform::Descriptor client(::accept(fd, nullptr, nullptr));
                char byte = 0;
                const ssize_t got = client.Get() < 0 ? -1 : ::recv(client.Get(), &byte, 1, 0);
                if (::write(report[1], got > 0 ? "d" : "n", 1) != 1) ::_exit(5);
                client.Reset();
            }
            ::_exit(0);
        }
        report.Reset(1);
        report_ = report.Take(0);
        ready_ = child_ > 0 && Read(1) == "r";
        paths_ = paths;
    }
    ~NonRootEndpoints() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        report_.Reset();
        for (const std::string& path : paths_) ::unlink(path.c_str());
    }
    NonRootEndpoints(const NonRootEndpoints&) = delete;
    NonRootEndpoints& operator=(const NonRootEndpoints&) = delete;

    bool Ready() const { return ready_; }
    // One letter per path, once each connection ended: 'n' nothing was sent, 'd' data was.
    std::string Reports() { return Read(count_); }

private:
    std::string Read(size_t count) {
        std::string text;
        while (text.size() < count) {
            pollfd waiting{report_.Get(), POLLIN, 0};
            if (::poll(&waiting, 1, 10000) != 1) break;
            char byte = 0;
            if (::read(report_.Get(), &byte, 1) != 1) break;
            text.push_back(byte);
        }
        return text;
    }

    size_t count_;
    pid_t child_ = -1;
    Platform::Descriptor report_;
    bool ready_ = false;
    std::vector<std::string> paths_;
};

}  // namespace gardelin::driver::testing
