// The control device's wire: control codes, the two handshake blocks, the protection and
// watched-registry requests, and the frames that carry a control request over the
// device's socket.
//
// The agent opens the device, proves in two requests (START, COMPLETE) that it knows the
// 32-byte handshake secret without sending it, and only then may use the two working
// codes. On this port the device is a SOCK_SEQPACKET socket: one packet is one request
// {code, input length, output capacity, input} and one packet its answer {NTSTATUS,
// information, output}. Both programs encode and decode here; neither defines a layout
// of its own.
//
// Everything is a value type or a free function; no state, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/wire/Layout.h"
#include "driver/wire/NtStatus.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

// ---------------------------------------------------------------------------------------
// Control codes (all buffered).

inline constexpr uint32_t kControlDeviceType = 0x3ED2;

enum class ControlCode : uint32_t {
    AuthenticateStart = 0x3ED28040,     // IOCTL_QUORRIX_AUTHENTICATE_START, before authentication
    AuthenticateComplete = 0x3ED28044,  // IOCTL_QUORRIX_AUTHENTICATE_COMPLETE, before authentication
    ProtectProcesses = 0x222008,        // IOCTL_QUORRIX_PROTECT_PROCESSES, after authentication
    WatchRegistry = 0x222014,           // IOCTL_QUORRIX_WATCH_REGISTRY, after authentication
};

constexpr std::string_view ControlCodeName(uint32_t code) noexcept {
    switch (static_cast<ControlCode>(code)) {
        case ControlCode::AuthenticateStart: return "IOCTL_QUORRIX_AUTHENTICATE_START";
        case ControlCode::AuthenticateComplete: return "IOCTL_QUORRIX_AUTHENTICATE_COMPLETE";
        case ControlCode::ProtectProcesses: return "IOCTL_QUORRIX_PROTECT_PROCESSES";
        case ControlCode::WatchRegistry: return "IOCTL_QUORRIX_WATCH_REGISTRY";
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Handshake.
//
// START's input: bytes 0..31 the agent's random value, 32..64 kept but unused (65 bytes at
// least). START's output (65 bytes): 0..31 the driver's random value, 32..63 the driver's
// proof, 64 unchanged. COMPLETE's input (65 bytes at least): 32..63 the agent's proof.
// A proof is SHA-256 over {u32 step, agent random, driver random, secret} (100 bytes):
// step 1 for the driver's proof, 0 for the agent's, so neither side's proof can be sent
// back as the other's.

inline constexpr size_t kHandshakeValueSize = 32;
inline constexpr size_t kHandshakeBlockSize = 65;
inline constexpr size_t kHandshakeProofInputSize = 100;
inline constexpr uint32_t kHandshakeStepAgent = 0;
inline constexpr uint32_t kHandshakeStepDriver = 1;

using HandshakeValue = std::array<uint8_t, kHandshakeValueSize>;

namespace handshake {
inline constexpr layout::Field kRandom{0, 32};  // the agent's (START in), the driver's (START out)
inline constexpr layout::Field kProof{32, 32};  // the driver's (START out), the agent's (COMPLETE in)
inline constexpr layout::Field kSpare{64, 1};
static_assert(layout::Ordered({kRandom, kProof, kSpare}, kHandshakeBlockSize));
static_assert(kSpare.End() == kHandshakeBlockSize);
}  // namespace handshake

// The 65-byte block both handshake requests exchange.
struct HandshakeBlock {
    HandshakeValue random{};
    HandshakeValue proof{};
    uint8_t spare = 0;
};

inline std::array<uint8_t, kHandshakeBlockSize> EncodeHandshakeBlock(const HandshakeBlock& block) noexcept {
    std::array<uint8_t, kHandshakeBlockSize> out{};
    layout::FieldWriter writer(out);
    writer.Bytes(handshake::kRandom, block.random.data(), block.random.size());
    writer.Bytes(handshake::kProof, block.proof.data(), block.proof.size());
    writer.Bytes(handshake::kSpare, &block.spare, 1);
    return out;
}

// Reads the first 65 bytes; a shorter buffer is refused. A longer one is accepted, as
// the device accepts any input of at least 65 bytes.
inline bool DecodeHandshakeBlock(std::span<const uint8_t> bytes, HandshakeBlock* out) noexcept {
    if (bytes.size() < kHandshakeBlockSize) return false;
    layout::FieldReader reader(bytes);
    HandshakeBlock block;
    reader.Bytes(handshake::kRandom, block.random.data(), block.random.size());
    reader.Bytes(handshake::kProof, block.proof.data(), block.proof.size());
    reader.Bytes(handshake::kSpare, &block.spare, 1);
    if (!reader.Ok()) return false;
    *out = block;
    return true;
}

// The 100 bytes a proof hashes. The secret is never sent; the caller clears this buffer
// once hashed.
inline std::array<uint8_t, kHandshakeProofInputSize> HandshakeProofInput(uint32_t step, const HandshakeValue& agentRandom,
                                                                       const HandshakeValue& driverRandom,
                                                                       const HandshakeValue& secret) noexcept {
    std::array<uint8_t, kHandshakeProofInputSize> out{};
    ByteWriter writer(out);
    writer.WriteU32(step);
    writer.WriteBytes(agentRandom.data(), agentRandom.size());
    writer.WriteBytes(driverRandom.data(), driverRandom.size());
    writer.WriteBytes(secret.data(), secret.size());
    return out;
}

// ---------------------------------------------------------------------------------------
// Protection-table request: {u32 operation, u32 count N, N x u32 process id}.

enum class ProtectOperation : uint32_t {
    Protect = 1,
    ProtectAlso = 2,  // the same as 1
    Unprotect = 3,
    ClearChangeFlag = 4,
    SetChangeFlag = 5,
};

namespace protect {
inline constexpr layout::U32 kOperation{0};
inline constexpr layout::U32 kCount{4};
inline constexpr layout::U32 kFirstId{8};
inline constexpr uint32_t kMinimumSize = 12;
static_assert(layout::Ordered({kOperation.AsField(), kCount.AsField(), kFirstId.AsField()}, kMinimumSize));
}  // namespace protect

struct ProtectRequest {
    ProtectOperation operation = ProtectOperation::Protect;
    // {3, 0, 0}: remove the mark from every process in the table.
    bool unprotectAll = false;
    std::vector<uint32_t> processIds;  // operations 1 to 3
};

// The device's checks, in its order: fewer than 12 bytes or an operation outside 1..5 is
// STATUS_INVALID_PARAMETER; {3, 0, 0} unprotects all; operations 1 to 3 need exactly
// 8 + 4N bytes (computed in 64 bits: no count can wrap it); 4 and 5 read nothing more.
inline int32_t DecodeProtectRequest(std::span<const uint8_t> bytes, ProtectRequest* out) {
    if (bytes.size() < protect::kMinimumSize) return NtStatus::STATUS_INVALID_PARAMETER;
    layout::FieldReader reader(bytes);
    const uint32_t operation = reader.Get(protect::kOperation);
    const uint32_t count = reader.Get(protect::kCount);
    const uint32_t firstId = reader.Get(protect::kFirstId);
    if (!reader.Ok() || operation < 1 || operation > 5) return NtStatus::STATUS_INVALID_PARAMETER;
    ProtectRequest request;
    request.operation = static_cast<ProtectOperation>(operation);
    if (request.operation == ProtectOperation::Unprotect && count == 0 && firstId == 0) {
        request.unprotectAll = true;
    } else if (operation <= 3) {
        if (static_cast<uint64_t>(bytes.size()) != 8 + 4 * static_cast<uint64_t>(count)) {
            return NtStatus::STATUS_INVALID_PARAMETER;
        }
        ByteReader ids(bytes.subspan(protect::kFirstId.offset));
        request.processIds.resize(count);
        for (uint32_t& id : request.processIds) ids.ReadU32(&id);
        if (!ids.Ok()) return NtStatus::STATUS_INVALID_PARAMETER;
    }
    *out = std::move(request);
    return NtStatus::STATUS_SUCCESS;
}

// {operation, N, ids}; {3, 0, 0} for unprotect-all; operations 4 and 5 as 12 bytes.
inline std::vector<uint8_t> EncodeProtectRequest(const ProtectRequest& request) {
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    writer.Write(request.operation);
    writer.WriteU32(static_cast<uint32_t>(request.processIds.size()));
    for (uint32_t id : request.processIds) writer.WriteU32(id);
    if (out.size() < protect::kMinimumSize) writer.WriteZeros(protect::kMinimumSize - out.size());
    return out;
}

// ---------------------------------------------------------------------------------------
// Watched-registry request (at least 520 bytes).

enum class WatchRegistryOperation : uint32_t {
    AddPath = 1,
    ClearPaths = 2,
    SetReleaseValue = 3,  // stores the release value and arms the registry guard
};

inline constexpr size_t kReleaseValueSize = 64;

namespace watch {
inline constexpr uint32_t kRequestSize = 520;
inline constexpr layout::U32 kOperation{0};
// 510 bytes of UTF-16; the driver forces a zero character at offset 514, so at most 255
// characters are taken. The region below ends at that terminator.
inline constexpr layout::Field kPath{4, 512};
inline constexpr layout::U32 kWildcard{516};
inline constexpr layout::Field kReleaseValue{4, kReleaseValueSize};  // operation 3, over the path
inline constexpr size_t kMaxPathChars = 255;
static_assert(layout::Ordered({kOperation.AsField(), kPath, kWildcard.AsField()}, kRequestSize));
static_assert(layout::Utf16Capacity(kPath) == kMaxPathChars);
static_assert(kPath.End() - 2 == 514);
static_assert(kWildcard.End() == kRequestSize);
static_assert(kReleaseValue.End() <= kWildcard.offset);
}  // namespace watch

struct WatchRegistryRequest {
    WatchRegistryOperation operation = WatchRegistryOperation::AddPath;
    std::u16string path;  // operation 1: at most 255 characters are taken
    uint32_t wildcard = 0;  // operation 1: nonzero for a wildcard expression
    std::array<uint8_t, kReleaseValueSize> releaseValue{};  // operation 3
};

// Fewer than 520 bytes or an operation outside 1..3: STATUS_INVALID_PARAMETER.
inline int32_t DecodeWatchRegistryRequest(std::span<const uint8_t> bytes, WatchRegistryRequest* out) {
    if (bytes.size() < watch::kRequestSize) return NtStatus::STATUS_INVALID_PARAMETER;
    layout::FieldReader reader(bytes);
    const uint32_t operation = reader.Get(watch::kOperation);
    if (operation < 1 || operation > 3) return NtStatus::STATUS_INVALID_PARAMETER;
    WatchRegistryRequest request;
    request.operation = static_cast<WatchRegistryOperation>(operation);
    if (request.operation == WatchRegistryOperation::AddPath) {
        request.path = reader.Utf16(watch::kPath);
        request.wildcard = reader.Get(watch::kWildcard);
    } else if (request.operation == WatchRegistryOperation::SetReleaseValue) {
        reader.Bytes(watch::kReleaseValue, request.releaseValue.data(), request.releaseValue.size());
    }
    if (!reader.Ok()) return NtStatus::STATUS_INVALID_PARAMETER;
    *out = std::move(request);
    return NtStatus::STATUS_SUCCESS;
}

// Always 520 bytes; a longer path is cut at 255 characters, as the driver would cut it.
inline std::array<uint8_t, watch::kRequestSize> EncodeWatchRegistryRequest(const WatchRegistryRequest& request) noexcept {
    std::array<uint8_t, watch::kRequestSize> out{};
    layout::FieldWriter writer(out);
    writer.Put(watch::kOperation, request.operation);
    if (request.operation == WatchRegistryOperation::SetReleaseValue) {
        writer.Bytes(watch::kReleaseValue, request.releaseValue.data(), request.releaseValue.size());
    } else {
        writer.Utf16(watch::kPath, request.path);
        writer.Put(watch::kWildcard, request.wildcard);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Control frames on the device's socket.
//
// Request: {u32 code, u32 input length, u32 output capacity, input}. Answer: {i32
// NTSTATUS, u32 information, output of exactly `information` bytes}. One packet each, so
// a length that disagrees with the packet is refused, and both buffers are capped: the
// device's largest real request is a protection list, far below the cap.

inline constexpr size_t kControlBufferLimit = 64 * 1024;

namespace control {
inline constexpr layout::U32 kCode{0};
inline constexpr layout::U32 kInputLength{4};
inline constexpr layout::U32 kOutputCapacity{8};
inline constexpr uint32_t kRequestHeaderSize = 12;
inline constexpr layout::I32 kStatus{0};
inline constexpr layout::U32 kInformation{4};
inline constexpr uint32_t kAnswerHeaderSize = 8;
static_assert(layout::Ordered({kCode.AsField(), kInputLength.AsField(), kOutputCapacity.AsField()},
                              kRequestHeaderSize));
static_assert(kOutputCapacity.End() == kRequestHeaderSize);
static_assert(layout::Ordered({kStatus.AsField(), kInformation.AsField()}, kAnswerHeaderSize));
static_assert(kInformation.End() == kAnswerHeaderSize);
}  // namespace control

struct ControlRequest {
    uint32_t code = 0;
    uint32_t outputCapacity = 0;
    std::vector<uint8_t> input;
};

struct ControlAnswer {
    int32_t status = NtStatus::STATUS_SUCCESS;
    std::vector<uint8_t> output;  // its size is the information count
};

// Empty when the input or the capacity passes the cap.
inline std::vector<uint8_t> EncodeControlRequest(const ControlRequest& request) {
    if (request.input.size() > kControlBufferLimit || request.outputCapacity > kControlBufferLimit) return {};
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    writer.WriteU32(request.code);
    writer.WriteU32(static_cast<uint32_t>(request.input.size()));
    writer.WriteU32(request.outputCapacity);
    writer.WriteBytes(request.input.data(), request.input.size());
    if (!writer.Ok()) return {};
    return out;
}

inline bool DecodeControlRequest(std::span<const uint8_t> packet, ControlRequest* out) {
    ByteReader reader(packet);
    ControlRequest request;
    uint32_t inputLength = 0;
    if (!reader.ReadU32(&request.code) || !reader.ReadU32(&inputLength) || !reader.ReadU32(&request.outputCapacity)) {
        return false;
    }
    if (inputLength != reader.Remaining() || inputLength > kControlBufferLimit ||
        request.outputCapacity > kControlBufferLimit) {
        return false;
    }
    std::span<const uint8_t> input;
    if (!reader.ReadSpan(inputLength, &input)) return false;
    request.input.assign(input.begin(), input.end());
    *out = std::move(request);
    return true;
}

inline std::vector<uint8_t> EncodeControlAnswer(const ControlAnswer& answer) {
    if (answer.output.size() > kControlBufferLimit) return {};
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    writer.WriteI32(answer.status);
    writer.WriteU32(static_cast<uint32_t>(answer.output.size()));
    writer.WriteBytes(answer.output.data(), answer.output.size());
    if (!writer.Ok()) return {};
    return out;
}

inline bool DecodeControlAnswer(std::span<const uint8_t> packet, ControlAnswer* out) {
    ByteReader reader(packet);
    ControlAnswer answer;
    uint32_t information = 0;
    if (!reader.ReadI32(&answer.status) || !reader.ReadU32(&information)) return false;
    if (information != reader.Remaining() || information > kControlBufferLimit) return false;
    std::span<const uint8_t> output;
    if (!reader.ReadSpan(information, &output)) return false;
    answer.output.assign(output.begin(), output.end());
    *out = std::move(answer);
    return true;
}

}  // namespace gardelin::driver
