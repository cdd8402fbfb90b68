// The communication port's wire: the 80-byte connection context, the commands the agent
// sends (KernelCommand) with their answer, and the headers around the event records the
// driver sends and the replies the agent returns.
//
// On this port the communication port is a SOCK_SEQPACKET socket. The agent's first
// packet on it is the connection context; after that the driver sends message frames
// (16-byte message header + one 6,016-byte record, driver/wire/KernelMessage.h) and the
// agent answers the synchronous ones with reply frames (16-byte reply header + body).
// Commands travel on a second connection from the same peer: one packet is one
// KernelCommand, answered by one CommandAnswer packet.
//
// Everything is a value type or a free function; no state, safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/wire/KernelMessage.h"
#include "driver/wire/Layout.h"
#include "driver/wire/NtStatus.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

// ---------------------------------------------------------------------------------------
// Connection context: twenty u32, all read as given (the agent of this system sends
// zeros and switches each class on by command).

inline constexpr uint32_t kPortConnectionContextSize = 80;
// Largest file whose header the driver reads, and what 0 or a larger value becomes.
inline constexpr uint32_t kMaxFileSizeLimit = 0x3200000;

struct PortConnectionContext {
    uint32_t processEvents = 0;       // 0
    uint32_t syncImageLoadCheck = 0;  // 4
    uint32_t notRead8 = 0;            // 8
    uint32_t fileWriteEvents = 0;     // 12
    uint32_t registryEvents = 0;      // 16
    uint32_t reservedA = 0;           // 20
    uint32_t volumeEvents = 0;        // 24
    uint32_t reservedB = 0;           // 28
    uint32_t reservedC = 0;           // 32
    uint32_t networkEvents = 0;       // 36
    uint32_t reservedModeA = 0;       // 40
    uint32_t reservedModeB = 0;       // 44
    uint32_t notRead48 = 0;           // 48
    uint32_t notRead52 = 0;           // 52
    uint32_t fileOpenMode = 0;        // 56: 0 off, 1 report, 2 ask
    uint32_t notRead60 = 0;           // 60
    uint32_t networkIsolation = 0;    // 64
    uint32_t syncOfficeOpenCheck = 0; // 68
    uint32_t maxFileSize = 0;         // 72: 0 or above the limit gives the limit
    uint32_t mbrWriteCheck = 0;       // 76: 0 off, 1 ask and obey, other ask only

    bool operator==(const PortConnectionContext&) const = default;
};

namespace context {
// The fields in offset order; each is the next u32.
inline constexpr uint32_t PortConnectionContext::*kFields[] = {
    &PortConnectionContext::processEvents,    &PortConnectionContext::syncImageLoadCheck,
    &PortConnectionContext::notRead8,         &PortConnectionContext::fileWriteEvents,
    &PortConnectionContext::registryEvents,   &PortConnectionContext::reservedA,
    &PortConnectionContext::volumeEvents,     &PortConnectionContext::reservedB,
    &PortConnectionContext::reservedC,        &PortConnectionContext::networkEvents,
    &PortConnectionContext::reservedModeA,    &PortConnectionContext::reservedModeB,
    &PortConnectionContext::notRead48,        &PortConnectionContext::notRead52,
    &PortConnectionContext::fileOpenMode,     &PortConnectionContext::notRead60,
    &PortConnectionContext::networkIsolation, &PortConnectionContext::syncOfficeOpenCheck,
    &PortConnectionContext::maxFileSize,      &PortConnectionContext::mbrWriteCheck,
};
static_assert(std::size(kFields) * 4 == kPortConnectionContextSize);
// The offsets the driver names, for readers that pick single words.
inline constexpr layout::U32 kNetworkEvents{36};
inline constexpr layout::U32 kFileOpenMode{56};
inline constexpr layout::U32 kNetworkIsolation{64};
inline constexpr layout::U32 kMaxFileSize{72};
inline constexpr layout::U32 kMbrWriteCheck{76};
static_assert(kMbrWriteCheck.End() == kPortConnectionContextSize);
}  // namespace context

inline std::array<uint8_t, kPortConnectionContextSize> EncodePortConnectionContext(
    const PortConnectionContext& value) noexcept {
    std::array<uint8_t, kPortConnectionContextSize> out{};
    ByteWriter writer(out);
    for (auto field : context::kFields) writer.WriteU32(value.*field);
    return out;
}

// A context shorter than 80 bytes is refused (the driver answers it with
// STATUS_INVALID_PARAMETER_3); bytes after the 80th are not read, as the driver reads
// none.
inline bool DecodePortConnectionContext(std::span<const uint8_t> bytes, PortConnectionContext* out) noexcept {
    if (bytes.size() < kPortConnectionContextSize) return false;
    ByteReader reader(bytes);
    PortConnectionContext value;
    for (auto field : context::kFields) reader.ReadU32(&(value.*field));
    if (!reader.Ok()) return false;
    *out = value;
    return true;
}

// ---------------------------------------------------------------------------------------
// Commands: {u32 version (the agent writes 1, unchecked), u32 code, u32 payload length,
// payload}, at least 16 bytes.

enum class CommandPayload : uint8_t {
    None,     // a switch: the payload length must be 0
    U32,      // one u32 (30, 47)
    Ignored,  // whatever is sent (56, 57)
    Entry,    // {u32 address, u32 mask} (58)
    Trust,    // {u32 process id, u32 trust flags, u64 creation time}, exactly 16 bytes (62)
};

// clang-format off
#define GARDELIN_KERNEL_COMMAND_TABLE(X) \
  X(1, ProcessEventsOn, None) \
  X(2, ProcessEventsOff, None) \
  X(3, FileWriteEventsOn, None) \
  X(4, FileWriteEventsOff, None) \
  X(5, RegistryEventsOn, None) \
  X(6, RegistryEventsOff, None) \
  X(7, Reserved7, None) \
  X(8, Reserved8, None) \
  X(9, VolumeEventsOn, None) \
  X(10, VolumeEventsOff, None) \
  X(11, Reserved11, None) \
  X(12, Reserved12, None) \
  X(13, Reserved13, None) \
  X(14, Reserved14, None) \
  X(15, Reserved15, None) \
  X(18, Reserved18, None) \
  X(19, Reserved19, None) \
  X(20, Reserved20, None) \
  X(22, Reserved22, None) \
  X(23, Reserved23, None) \
  X(24, Reserved24, None) \
  X(25, SyncImageLoadCheckOn, None) \
  X(26, SyncImageLoadCheckOff, None) \
  X(27, ResetVerdictEpoch, None) \
  X(30, SetMaxFileSize, U32) \
  X(34, Reserved34, None) \
  X(35, Reserved35, None) \
  X(36, ImageLoadEventsOn, None) \
  X(37, ImageLoadEventsOff, None) \
  X(42, Reserved42, None) \
  X(43, NetworkEventsOn, None) \
  X(44, NetworkEventsOff, None) \
  X(45, NetworkIsolationOn, None) \
  X(46, NetworkIsolationOff, None) \
  X(47, QueryNetworkIsolation, U32) \
  X(48, FileOpenEventsOff, None) \
  X(49, FileOpenEventsReport, None) \
  X(50, FileOpenEventsAsk, None) \
  X(51, SyncOfficeOpenCheckOn, None) \
  X(52, SyncOfficeOpenCheckOff, None) \
  X(56, ExclusionListBegin, Ignored) \
  X(57, ExclusionListCommit, Ignored) \
  X(58, ExclusionListAdd, Entry) \
  X(59, MbrWriteCheckOn, None) \
  X(60, MbrWriteCheckOff, None) \
  X(62, SetProcessTrust, Trust) \
  X(64, NotificationCredit, U32)
// clang-format on

enum class KernelCommandCode : uint32_t {
#define GARDELIN_KERNEL_COMMAND_ENUM(code, name, payload) name = code,
    GARDELIN_KERNEL_COMMAND_TABLE(GARDELIN_KERNEL_COMMAND_ENUM)
#undef GARDELIN_KERNEL_COMMAND_ENUM
};

struct KernelCommandInfo {
    uint32_t code = 0;
    std::string_view name;
    CommandPayload payload = CommandPayload::None;
};

// The row of a code, or null for a code the driver does not know (it answers
// STATUS_NOT_SUPPORTED).
inline const KernelCommandInfo* FindKernelCommand(uint32_t code) noexcept {
    static constexpr KernelCommandInfo kTable[] = {
#define GARDELIN_KERNEL_COMMAND_ROW(code, name, payload) {code, #name, CommandPayload::payload},
        GARDELIN_KERNEL_COMMAND_TABLE(GARDELIN_KERNEL_COMMAND_ROW)
#undef GARDELIN_KERNEL_COMMAND_ROW
    };
    for (const auto& row : kTable) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

inline constexpr uint32_t kKernelCommandVersion = 1;
// The exact payload size of the commands that carry fixed ones.
inline constexpr uint32_t kCommandU32PayloadSize = 4;
inline constexpr uint32_t kCommandPairPayloadSize = 8;   // 58
inline constexpr uint32_t kCommandTrustPayloadSize = 16;  // 62
// Commands are small; anything larger is not a command of this driver.
inline constexpr size_t kKernelCommandLimit = 64 * 1024;

namespace command {
inline constexpr layout::U32 kVersion{0};
inline constexpr layout::U32 kCode{4};
inline constexpr layout::U32 kPayloadLength{8};
inline constexpr uint32_t kHeaderSize = 12;
inline constexpr uint32_t kMinimumSize = 16;
// The first payload word: the size of commands 30 and 47 (which need a message of 20
// bytes), the address of 58, the process id of 62.
inline constexpr layout::U32 kPayloadWord0{12};
inline constexpr layout::U32 kPayloadWord1{16};
static_assert(layout::Ordered({kVersion.AsField(), kCode.AsField(), kPayloadLength.AsField(), kPayloadWord0.AsField(),
                               kPayloadWord1.AsField()},
                              kHeaderSize + kCommandPairPayloadSize));
static_assert(kPayloadLength.End() == kHeaderSize && kPayloadWord0.End() == kMinimumSize);
}  // namespace command

// A command as received. `payload` holds the bytes the message really carries after the
// header, at most `payloadLength`: the driver judges the stated length against the row,
// and never reads past the message.
struct KernelCommand {
    uint32_t version = kKernelCommandVersion;
    uint32_t code = 0;
    uint32_t payloadLength = 0;
    std::vector<uint8_t> payload;
    // The whole message's size: commands 30 and 47 need 20 bytes although their word
    // ends at 16, and the driver keeps that check.
    size_t messageSize = 0;

    // The message is at least as long as its stated payload.
    bool PayloadComplete() const noexcept {
        return payload.size() == payloadLength;
    }
};

// Fewer than 16 bytes, or more than the limit: refused (the driver answers
// STATUS_INVALID_PARAMETER). A message may be longer than header + payload (the agent's
// 16-byte switches carry a zero word); the bytes beyond the stated payload are dropped.
inline bool DecodeKernelCommand(std::span<const uint8_t> message, KernelCommand* out) {
    if (message.size() < command::kMinimumSize || message.size() > kKernelCommandLimit) return false;
    ByteReader reader(message);
    KernelCommand value;
    value.messageSize = message.size();
    reader.ReadU32(&value.version);
    reader.ReadU32(&value.code);
    reader.ReadU32(&value.payloadLength);
    if (!reader.Ok()) return false;
    const size_t carried = std::min<size_t>(value.payloadLength, reader.Remaining());
    std::span<const uint8_t> payload;
    if (!reader.ReadSpan(carried, &payload)) return false;
    value.payload.assign(payload.begin(), payload.end());
    *out = std::move(value);
    return true;
}

// {1, code, payload length, payload}, padded with zeros to 16 bytes as the agent sends a
// switch ({1, code, 0, 0}).
inline std::vector<uint8_t> EncodeKernelCommand(uint32_t code, std::span<const uint8_t> payload = {}) {
    if (payload.size() > kKernelCommandLimit - command::kHeaderSize) return {};
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    writer.WriteU32(kKernelCommandVersion);
    writer.WriteU32(code);
    writer.WriteU32(static_cast<uint32_t>(payload.size()));
    writer.WriteBytes(payload.data(), payload.size());
    if (out.size() < command::kMinimumSize) writer.WriteZeros(command::kMinimumSize - out.size());
    if (!writer.Ok()) return {};
    return out;
}

inline std::vector<uint8_t> EncodeKernelCommand(KernelCommandCode code, std::span<const uint8_t> payload = {}) {
    return EncodeKernelCommand(static_cast<uint32_t>(code), payload);
}

// The two-word payload of 58: {u32 address, u32 mask}.
inline std::array<uint8_t, kCommandPairPayloadSize> EncodeCommandPair(uint32_t first, uint32_t second) noexcept {
    std::array<uint8_t, kCommandPairPayloadSize> out{};
    ByteWriter writer(out);
    writer.WriteU32(first);
    writer.WriteU32(second);
    return out;
}

// Command 62's payload: {u32 process id, u32 trust flags, u64 creation time}.
//
// The Windows driver's payload is 8 bytes, {u32 process handle, u32 trust flags}: a handle
// the agent holds pins the process object, so it can never name another process. A pid
// alone can: the process may have exited and its id been reused by the time the command
// arrives. So here a process is named by its id together with its start time (the
// creation time the driver reported), and the driver acts only on the entry that has
// both.
namespace trust {
inline constexpr layout::U32 kProcessId{0};
inline constexpr layout::U32 kTrustFlags{4};
inline constexpr layout::U64 kCreationTime{8};
static_assert(layout::Ordered({kProcessId.AsField(), kTrustFlags.AsField(), kCreationTime.AsField()},
                              kCommandTrustPayloadSize));
static_assert(kCreationTime.End() == kCommandTrustPayloadSize);
}  // namespace trust

struct ProcessTrustPayload {
    uint32_t processId = 0;
    uint32_t trustFlags = 0;  // the agent's bits (ProcessTableTrustBits below)
    uint64_t creationTime = 0;

    bool operator==(const ProcessTrustPayload&) const = default;
};

inline std::array<uint8_t, kCommandTrustPayloadSize> EncodeProcessTrustPayload(uint32_t processId, uint32_t trustFlags,
                                                                               uint64_t creationTime) noexcept {
    std::array<uint8_t, kCommandTrustPayloadSize> out{};
    layout::FieldWriter writer(out);
    writer.Put(trust::kProcessId, processId);
    writer.Put(trust::kTrustFlags, trustFlags);
    writer.Put(trust::kCreationTime, creationTime);
    return out;
}

// Exactly 16 bytes; any other length is not this payload.
inline bool DecodeProcessTrustPayload(std::span<const uint8_t> payload, ProcessTrustPayload* out) noexcept {
    if (payload.size() != kCommandTrustPayloadSize) return false;
    layout::FieldReader reader(payload);
    ProcessTrustPayload value;
    value.processId = reader.Get(trust::kProcessId);
    value.trustFlags = reader.Get(trust::kTrustFlags);
    value.creationTime = reader.Get(trust::kCreationTime);
    if (!reader.Ok()) return false;
    *out = value;
    return true;
}

// The agent's trust bits (8 no file reporting, 16 no registry reporting, 32 recorded
// only, 64 no image-load reporting) as the process table stores them (0x4000, 0x8000,
// 0x10000, 0x20000); other bits are dropped.
constexpr uint32_t ProcessTableTrustBits(uint32_t agentFlags) noexcept {
    return ((agentFlags >> 3) & 0xF) * 0x4000;
}
static_assert(ProcessTableTrustBits(8 | 64 | 1 | 128) == (0x4000 | 0x20000));

// The answer to one command: the status, the output length the driver returns (always
// 0), and the first payload word as the driver left it. The agent's buffer is not shared
// with the driver here, so command 47's answer (the isolation switch written over that
// word) travels back in this field; for every other command it is the word as sent, or 0.
struct CommandAnswer {
    int32_t status = NtStatus::STATUS_SUCCESS;
    uint32_t returnedLength = 0;
    uint32_t payloadWord = 0;

    bool operator==(const CommandAnswer&) const = default;
};

namespace answer {
inline constexpr layout::I32 kStatus{0};
inline constexpr layout::U32 kReturnedLength{4};
inline constexpr layout::U32 kPayloadWord{8};
inline constexpr uint32_t kSize = 12;
static_assert(layout::Ordered({kStatus.AsField(), kReturnedLength.AsField(), kPayloadWord.AsField()}, kSize));
static_assert(kPayloadWord.End() == kSize);
}  // namespace answer

inline std::array<uint8_t, answer::kSize> EncodeCommandAnswer(const CommandAnswer& value) noexcept {
    std::array<uint8_t, answer::kSize> out{};
    layout::FieldWriter writer(out);
    writer.Put(answer::kStatus, value.status);
    writer.Put(answer::kReturnedLength, value.returnedLength);
    writer.Put(answer::kPayloadWord, value.payloadWord);
    return out;
}

// Exactly 12 bytes.
inline bool DecodeCommandAnswer(std::span<const uint8_t> packet, CommandAnswer* out) noexcept {
    if (packet.size() != answer::kSize) return false;
    layout::FieldReader reader(packet);
    CommandAnswer value;
    value.status = reader.Get(answer::kStatus);
    value.returnedLength = reader.Get(answer::kReturnedLength);
    value.payloadWord = reader.Get(answer::kPayloadWord);
    if (!reader.Ok()) return false;
    *out = value;
    return true;
}

// ---------------------------------------------------------------------------------------
// Message and reply frames.
//
// Message: {u32 reply length, u32 0, u64 message id} then the 6,016-byte record. The
// reply length is the body size the driver waits for (0 for an asynchronous record).
// Reply: {i32 status (0), u32 0, u64 message id} then the body. The driver starts from a
// zeroed body and copies at most its size from the reply: a short reply leaves zeros, the
// bytes of a long one past the body are dropped.

inline constexpr uint32_t kPortHeaderSize = 16;
inline constexpr uint32_t kMessageFrameSize = kPortHeaderSize + kKernelMessageSize;

namespace frame {
inline constexpr layout::U32 kReplyLength{0};
inline constexpr layout::I32 kReplyStatus{0};
inline constexpr layout::U64 kMessageId{8};
inline constexpr layout::Field kRecord{kPortHeaderSize, kKernelMessageSize};
static_assert(layout::Ordered({kReplyLength.AsField(), kMessageId.AsField(), kRecord}, kMessageFrameSize));
static_assert(kMessageId.End() == kPortHeaderSize && kRecord.End() == kMessageFrameSize);
}  // namespace frame

struct MessageHeader {
    uint32_t replyLength = 0;
    uint64_t messageId = 0;

    bool operator==(const MessageHeader&) const = default;
};

struct ReplyHeader {
    int32_t status = 0;
    uint64_t messageId = 0;

    bool operator==(const ReplyHeader&) const = default;
};

// Fills `frame` (exactly 6,032 bytes) with the header and the record (exactly 6,016).
inline bool EncodeMessageFrame(const MessageHeader& header, std::span<const uint8_t> record,
                               std::span<uint8_t> frame) noexcept {
    if (record.size() != kKernelMessageSize || frame.size() != kMessageFrameSize) return false;
    layout::FieldWriter writer(frame);
    writer.Put(frame::kReplyLength, header.replyLength);
    writer.Put(frame::kMessageId, header.messageId);
    writer.Bytes(frame::kRecord, record.data(), record.size());
    return writer.Ok();
}

// A frame of exactly 6,032 bytes; `record` views its last 6,016.
inline bool DecodeMessageFrame(std::span<const uint8_t> frame, MessageHeader* header,
                               std::span<const uint8_t>* record) noexcept {
    if (frame.size() != kMessageFrameSize) return false;
    layout::FieldReader reader(frame);
    MessageHeader value;
    value.replyLength = reader.Get(frame::kReplyLength);
    value.messageId = reader.Get(frame::kMessageId);
    if (!reader.Ok()) return false;
    *header = value;
    *record = frame.subspan(frame::kRecord.offset, frame::kRecord.size);
    return true;
}

// Process-creation and image-load-check reply body (528 bytes; 544 with the header).
inline constexpr uint32_t kProcessCreationReplyBodySize = 528;
// Every other synchronous record's reply body: one u32 verdict (20 bytes with the header).
inline constexpr uint32_t kVerdictReplyBodySize = 4;

namespace reply {
inline constexpr layout::U32 kTrustFlags{520};
inline constexpr layout::U32 kProcessVerdict{524};
inline constexpr layout::U32 kVerdict{0};
static_assert(layout::Ordered({kTrustFlags.AsField(), kProcessVerdict.AsField()}, kProcessCreationReplyBodySize));
static_assert(kProcessVerdict.End() == kProcessCreationReplyBodySize);
static_assert(kPortHeaderSize + kProcessCreationReplyBodySize == 544);
static_assert(kPortHeaderSize + kTrustFlags.offset == 536 && kPortHeaderSize + kProcessVerdict.offset == 540);
}  // namespace reply

// Process-creation verdicts: 2 refuses, anything else allows and takes the trust flags.
// Image-load verdicts: 0 allows and forgets an earlier clean verdict, 2 refuses, 3 allows
// and remembers the file as clean, anything else allows.
inline constexpr uint32_t kVerdictAllow = 0;
inline constexpr uint32_t kVerdictBlock = 2;
inline constexpr uint32_t kVerdictAllowClean = 3;
// File-open and boot-sector verdicts: nonzero refuses (the boot sector only when the
// check is set to obey).
inline constexpr uint32_t kVerdictRefuse = 1;

// The reply body a synchronous record of `type` waits for; 0 for a type nobody answers.
constexpr uint32_t ReplyBodySize(KernelMessageType type) noexcept {
    switch (type) {
        case KernelMessageType::SyncMsgProcessCreation: return kProcessCreationReplyBodySize;
        case KernelMessageType::SyncMsgFileModified:
        case KernelMessageType::SyncMsgThreadCreation:
        case KernelMessageType::SyncMsgFileOpen:
        case KernelMessageType::SyncMsgToken:
        case KernelMessageType::SyncMsgTokenManipulation:
        case KernelMessageType::SyncMsgMbrChange: return kVerdictReplyBodySize;
        default: return 0;
    }
}

inline std::vector<uint8_t> EncodeReplyFrame(const ReplyHeader& header, std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    try {
        out.reserve(kPortHeaderSize + body.size());  // one block, not one per field
    } catch (const std::bad_alloc&) {
        return {};
    }
    ByteWriter writer(&out);
    writer.WriteI32(header.status);
    writer.WriteU32(0);
    writer.WriteU64(header.messageId);
    writer.WriteBytes(body.data(), body.size());
    if (!writer.Ok()) return {};
    return out;
}

// The header, and the body bound-copied into `body` (which the caller zeroed, sized for
// the record it asked about). Fewer than 16 bytes is refused.
inline bool DecodeReplyFrame(std::span<const uint8_t> packet, ReplyHeader* header, std::span<uint8_t> body) noexcept {
    layout::FieldReader reader(packet);
    ReplyHeader value;
    value.status = reader.Get(frame::kReplyStatus);
    value.messageId = reader.Get(frame::kMessageId);
    if (!reader.Ok()) return false;
    const auto carried = packet.subspan(kPortHeaderSize);
    ByteWriter(body).WriteBytes(carried.data(), std::min(carried.size(), body.size()));
    *header = value;
    return true;
}

struct ProcessCreationReply {
    uint32_t trustFlags = 0;
    uint32_t verdict = kVerdictAllow;

    bool operator==(const ProcessCreationReply&) const = default;
};

inline std::array<uint8_t, kProcessCreationReplyBodySize> EncodeProcessCreationReplyBody(
    const ProcessCreationReply& value) noexcept {
    std::array<uint8_t, kProcessCreationReplyBodySize> out{};
    layout::FieldWriter writer(out);
    writer.Put(reply::kTrustFlags, value.trustFlags);
    writer.Put(reply::kProcessVerdict, value.verdict);
    return out;
}

inline ProcessCreationReply DecodeProcessCreationReplyBody(
    std::span<const uint8_t, kProcessCreationReplyBodySize> body) noexcept {
    layout::FieldReader reader(body);
    ProcessCreationReply value;
    value.trustFlags = reader.Get(reply::kTrustFlags);
    value.verdict = reader.Get(reply::kProcessVerdict);
    return value;
}

inline std::array<uint8_t, kVerdictReplyBodySize> EncodeVerdictReplyBody(uint32_t verdict) noexcept {
    std::array<uint8_t, kVerdictReplyBodySize> out{};
    layout::FieldWriter(out).Put(reply::kVerdict, verdict);
    return out;
}

inline uint32_t DecodeVerdictReplyBody(std::span<const uint8_t, kVerdictReplyBodySize> body) noexcept {
    return layout::FieldReader(body).Get(reply::kVerdict);
}

}  // namespace gardelin::driver
