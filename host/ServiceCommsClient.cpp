#include "host/ServiceCommsClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/Logging.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin::ServiceCommsLib {

namespace {

constexpr char kLogSource[] = "ServiceCommsLib";

using SteadyClock = std::chrono::steady_clock;

uint32_t RemainingMs(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// The mapping of the Windows call's failures: time-out, no server, anything else.
Status FromErrno(int err) {
    if (err == ETIMEDOUT) return Status::Timeout;
    if (err == ENOENT || err == ECONNREFUSED) return Status::NotFound;
    GLOG(Logging::Debug, "CallNamedPipeW failed with: %u", Platform::Win32FromErrno(err));
    return Status::ExternalFailure;
}

}  // namespace

std::string PipePath() {
    return Platform::SocketDir() + "/" + kPipeName;
}

std::string EncodeRequest(uint8_t command, std::string_view payload) {
    std::string message(kRequestHeaderSize + payload.size(), '\0');
    const auto length = static_cast<uint16_t>(payload.size());
    message[0] = static_cast<char>(kVersion);
    message[1] = static_cast<char>(length & 0xFF);
    message[2] = static_cast<char>(length >> 8);
    message[3] = static_cast<char>(command);
    if (!payload.empty()) std::memcpy(message.data() + kRequestHeaderSize, payload.data(), payload.size());
    return message;
}

std::string EncodeReply(Status status, std::string_view text) {
    std::string message(kReplyHeaderSize + text.size(), '\0');
    const auto length = static_cast<uint16_t>(text.size());
    const auto value = static_cast<uint32_t>(status.value);
    message[0] = static_cast<char>(kVersion);
    message[1] = static_cast<char>(length & 0xFF);
    message[2] = static_cast<char>(length >> 8);
    for (int i = 0; i < 4; ++i) message[3 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    if (!text.empty()) std::memcpy(message.data() + kReplyHeaderSize, text.data(), text.size());
    return message;
}

Status SendRequest(uint32_t timeoutMs, int32_t command, std::string_view payload, Status& replyStatus,
                   std::string& replyText, const ClientOptions& options) {
    if (payload.size() > kMaxPayload) {
        GLOG_STATUS(Status::TooBig);
        return Status::TooBig;
    }
    if (command > kMaxCommand) {
        GLOG_STATUS(Status::InvalidCommand);
        return Status::InvalidCommand;
    }
    const std::string request = EncodeRequest(static_cast<uint8_t>(command), payload);
    std::vector<uint8_t> reply;
    try {
        reply.resize(kReplyHeaderSize + kMaxPayload);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }

    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string path = options.path.empty() ? PipePath() : options.path;
    Platform::SeqPacketSocket socket;
    if (int err = socket.Connect(path, timeoutMs); err != 0) return FromErrno(err);

    // Only a server run by the administrator may receive our request and answer it.
    uint32_t serverUid = 0;
    if (int err = socket.PeerUid(serverUid); err != 0) return FromErrno(err);
    if (serverUid != options.requiredUid) {
        GLOG(Logging::Debug, "ServiceComms server runs as uid %u, not %u", serverUid, options.requiredUid);
        return Status::Denied;
    }

    if (int err = socket.Send(request.data(), request.size(), RemainingMs(deadline)); err != 0)
        return FromErrno(err);
    size_t got = 0;
    int err = socket.Receive(reply.data(), reply.size(), got, RemainingMs(deadline));
    if (err == EMSGSIZE) return Status::InvalidFormat;
    // A server that refused the request closes without a reply.
    if (err == ENOTCONN) err = EPIPE;
    if (err != 0) return FromErrno(err);

    if (got < kReplyHeaderSize || reply[0] != kVersion) return Status::InvalidFormat;
    const size_t length = static_cast<size_t>(reply[1]) | (static_cast<size_t>(reply[2]) << 8);
    if (got != length + kReplyHeaderSize) return Status::InvalidFormat;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(reply[3 + i]) << (8 * i);
    replyStatus = Status(static_cast<int32_t>(value));
    replyText.assign(reinterpret_cast<const char*>(reply.data()) + kReplyHeaderSize, length);
    return Status::Success;
}

}  // namespace gardelin::ServiceCommsLib
