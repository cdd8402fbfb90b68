#include "host/ServiceCommsClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/Logging.h"
#include "platform/ByteReader.h"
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
    GLOG(Logging::Debug, "CallNamedPipeW failed with: %u", Platform::Win32FromErrno(err).Value());
    return Status::ExternalFailure;
}

}  // namespace

std::string PipePath() {
    return Platform::SocketDir() + "/" + kPipeName;
}

std::string EncodeRequest(uint8_t command, std::string_view payload) {
    // Sized exactly, so the writes cannot fall short.
    std::string message(kRequestHeaderSize + payload.size(), '\0');
    ByteWriter writer(message.data(), message.size());
    writer.WriteU8(kVersion);
    writer.WriteU16(static_cast<uint16_t>(payload.size()));
    writer.WriteU8(command);
    writer.WriteString(payload);
    return message;
}

std::string EncodeReply(Status status, std::string_view text) {
    std::string message(kReplyHeaderSize + text.size(), '\0');
    ByteWriter writer(message.data(), message.size());
    writer.WriteU8(kVersion);
    writer.WriteU16(static_cast<uint16_t>(text.size()));
    writer.WriteI32(status.value);
    writer.WriteString(text);
    return message;
}

bool DecodeRequestHeader(std::span<const uint8_t> message, RequestHeader* out) {
    ByteReader reader(message);
    RequestHeader header;
    const bool whole =
        reader.ReadU8(&header.version) && reader.ReadU16(&header.length) && reader.ReadU8(&header.command);
    *out = header;
    return whole;
}

namespace {

bool DecodeReplyHeader(std::span<const uint8_t> message, uint16_t* length, Status* status) {
    ByteReader reader(message);
    uint8_t version = 0;
    int32_t value = 0;
    if (!reader.ReadU8(&version) || !reader.ReadU16(length) || !reader.ReadI32(&value)) return false;
    if (version != kVersion) return false;
    *status = Status(value);
    return true;
}

}  // namespace

Status SendRequest(uint32_t timeoutMs, int32_t command, std::string_view payload, Status& replyStatus,
                   std::string& replyText, const ClientOptions& options) {
    if (payload.size() > kMaxPayload) return GLOG_FAIL(Status::TooBig);
    if (command > kMaxCommand) return GLOG_FAIL(Status::InvalidCommand);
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
    if (Platform::Errno err = socket.Connect(path, timeoutMs); err != 0) return FromErrno(err.Value());

    // Only a server run by the administrator may receive our request and answer it.
    uint32_t serverUid = 0;
    if (Platform::Errno err = socket.PeerUid(serverUid); err != 0) return FromErrno(err.Value());
    if (serverUid != options.requiredUid) {
        GLOG(Logging::Debug, "ServiceComms server runs as uid %u, not %u", serverUid, options.requiredUid);
        return Status::Denied;
    }

    if (Platform::Errno err = socket.Send(request.data(), request.size(), RemainingMs(deadline)); err != 0)
        return FromErrno(err.Value());
    size_t got = 0;
    Platform::Errno err = socket.Receive(reply.data(), reply.size(), got, RemainingMs(deadline));
    if (err == EMSGSIZE) return Status::InvalidFormat;
    // A server that refused the request closes without a reply.
    if (err == ENOTCONN) err = EPIPE;
    if (err != 0) return FromErrno(err.Value());

    uint16_t length = 0;
    Status answered = Status::Success;
    if (!DecodeReplyHeader(std::span<const uint8_t>(reply.data(), got), &length, &answered))
        return Status::InvalidFormat;
    if (got != length + kReplyHeaderSize) return Status::InvalidFormat;
    replyStatus = answered;
    replyText.assign(reinterpret_cast<const char*>(reply.data()) + kReplyHeaderSize, length);
    return Status::Success;
}

}  // namespace gardelin::ServiceCommsLib
