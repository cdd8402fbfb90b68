// ServiceCommsLib: the wire format of the service command pipe and its client call.
//
// The pipe "CorvaneGardelinServiceComms" is a local message socket in the agent's socket
// directory (platform/SeqPacketSocket.h). One connection carries one request and one reply,
// each a single message, integers little-endian:
//   request: version (1 byte, always 1), payload length n (u16), command (1 byte, 1..5),
//            n payload bytes;
//   reply:   version (1 byte, always 1), text length n (u16), status (i32, the handler's),
//            n text bytes.
// Both ends check who the other is (the peer's uid, normally 0): the server serves only the
// administrator and a client talks only to a server run by the administrator.
//
// SendRequest's own status and the service's reply status are separate: callers check both.
// Threads: every function may be called from any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Status.h"

namespace gardelin::ServiceCommsLib {

inline constexpr char kPipeName[] = "CorvaneGardelinServiceComms";
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kRequestHeaderSize = 4;
inline constexpr size_t kReplyHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr uint8_t kMaxCommand = 5;

// Command numbers.
inline constexpr int32_t kDisablePpl = 1;
inline constexpr int32_t kUpdateAntivirusRegistration = 2;
inline constexpr int32_t kRequestMemoryDump = 3;
inline constexpr int32_t kStopService = 4;

// The clients' time-outs.
inline constexpr uint32_t kDisablePplTimeoutMs = 10000;
inline constexpr uint32_t kUpdateAntivirusRegistrationTimeoutMs = 5000;
inline constexpr uint32_t kRequestMemoryDumpTimeoutMs = 10000;
inline constexpr uint32_t kStopServiceTimeoutMs = 5000;

// The pipe's path: Platform::SocketDir()/CorvaneGardelinServiceComms.
std::string PipePath();

// Where and to whom a client talks; tests point it at their own root and user.
struct ClientOptions {
    std::string path;          // empty: PipePath()
    uint32_t requiredUid = 0;  // the uid the server must run as
};

// The request message (header and payload); the caller has checked the sizes.
std::string EncodeRequest(uint8_t command, std::string_view payload);
// The reply message; the caller has checked the text's size.
std::string EncodeReply(Status status, std::string_view text);

// The request header's fields, as far as the message holds them.
struct RequestHeader {
    uint8_t version = 0;
    uint16_t length = 0;
    uint8_t command = 0;
};
// Reads the header from the start of a received message, field by field: a field that does
// not fit, and every field after it, stays 0 (the server still logs what it got). True when
// the whole header was there.
bool DecodeRequestHeader(std::span<const uint8_t> message, RequestHeader* out);

// Client: sends one request and waits for its reply, all within the time-out.
// -10 (TooBig) for a payload of 65,536 bytes or more, -130 (InvalidCommand) for a command of 6
// or above (both before any connection); -7 (NotFound) when no server listens; -17 (Timeout)
// on time-out; -29 (Denied) when the server is not run by the required user;
// -36 (InvalidFormat) for a malformed reply; -5 (ExternalFailure) for any other failure
// (logged "CallNamedPipeW failed with: %u" at debug level with the Win32 code), a server that
// closed without a reply among them. 0 with the reply's status and text.
Status SendRequest(uint32_t timeoutMs, int32_t command, std::string_view payload, Status& replyStatus,
                   std::string& replyText, const ClientOptions& options = {});

}  // namespace gardelin::ServiceCommsLib
