// Fuzzes the decoders of what crosses the driver's sockets: on the control device the
// handshake block, the protection and registry-watch requests and the control frames
// ({code, input length, output capacity, input} and {status, information, output}); on
// the port the connection context, the connect answer, the commands with the process-trust
// payload, the command answer, the message and reply frames, and the record of several
// starts' arguments.
//
// The first byte picks the decoder, the rest is what it reads. The checks: no crash, no
// read outside the bytes; what a decoder accepts stays within its stated limits, and
// encoding it and decoding that again gives the same value (nothing is read that the
// format does not carry).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "driver/wire/ControlDevice.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "driver/wire/StartArgumentsRecord.h"

namespace gardelin::driver {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

template <typename Bytes>
std::span<const uint8_t> View(const Bytes& bytes) {
    return std::span<const uint8_t>(bytes.data(), bytes.size());
}

void Handshake(std::span<const uint8_t> bytes) {
    HandshakeBlock block;
    if (!DecodeHandshakeBlock(bytes, &block)) return;
    const auto encoded = EncodeHandshakeBlock(block);
    Check(std::equal(encoded.begin(), encoded.end(), bytes.begin()));
}

void Protect(std::span<const uint8_t> bytes) {
    ProtectRequest request;
    if (DecodeProtectRequest(bytes, &request) != NtStatus::STATUS_SUCCESS) return;
    const auto operation = static_cast<uint32_t>(request.operation);
    Check(operation >= 1 && operation <= 5);
    if (operation <= 3 && !request.unprotectAll) Check(8 + 4 * request.processIds.size() == bytes.size());
    ProtectRequest again;
    Check(DecodeProtectRequest(View(EncodeProtectRequest(request)), &again) == NtStatus::STATUS_SUCCESS);
    Check(again.operation == request.operation && again.unprotectAll == request.unprotectAll &&
          again.processIds == request.processIds);
}

void WatchRegistry(std::span<const uint8_t> bytes) {
    WatchRegistryRequest request;
    if (DecodeWatchRegistryRequest(bytes, &request) != NtStatus::STATUS_SUCCESS) return;
    Check(request.path.size() <= watch::kMaxPathChars);
    Check(request.path.find(u'\0') == std::u16string::npos);
    WatchRegistryRequest again;
    Check(DecodeWatchRegistryRequest(View(EncodeWatchRegistryRequest(request)), &again) ==
          NtStatus::STATUS_SUCCESS);
    Check(again.operation == request.operation && again.path == request.path &&
          again.wildcard == request.wildcard && again.releaseValue == request.releaseValue);
}

void ControlFrames(std::span<const uint8_t> bytes) {
    ControlRequest request;
    if (DecodeControlRequest(bytes, &request)) {
        Check(request.input.size() <= kControlBufferLimit && request.outputCapacity <= kControlBufferLimit);
        const std::vector<uint8_t> encoded = EncodeControlRequest(request);
        Check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
    }
    ControlAnswer answer;
    if (DecodeControlAnswer(bytes, &answer)) {
        Check(answer.output.size() <= kControlBufferLimit);
        const std::vector<uint8_t> encoded = EncodeControlAnswer(answer);
        Check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
    }
}

void Connection(std::span<const uint8_t> bytes) {
    PortConnectionContext context;
    if (DecodePortConnectionContext(bytes, &context)) {
        PortConnectionContext again;
        Check(DecodePortConnectionContext(View(EncodePortConnectionContext(context)), &again) &&
              again == context);
    }
    int32_t status = 0;
    if (DecodeConnectAnswer(bytes, &status)) {
        const auto encoded = EncodeConnectAnswer(status);
        Check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
    }
}

void Commands(std::span<const uint8_t> bytes) {
    KernelCommand command;
    if (DecodeKernelCommand(bytes, &command)) {
        Check(command.messageSize == bytes.size() && bytes.size() <= kKernelCommandLimit);
        Check(command.payload.size() <= command.payloadLength);
        Check(command.payload.size() + command::kHeaderSize <= bytes.size());
        ProcessTrustPayload trust;
        if (DecodeProcessTrustPayload(View(command.payload), &trust)) {
            const auto encoded =
                EncodeProcessTrustPayload(trust.processId, trust.trustFlags, trust.creationTime);
            Check(std::equal(encoded.begin(), encoded.end(), command.payload.begin(), command.payload.end()));
        }
    }
    CommandAnswer answer;
    if (DecodeCommandAnswer(bytes, &answer)) {
        CommandAnswer again;
        Check(DecodeCommandAnswer(View(EncodeCommandAnswer(answer)), &again) && again == answer);
    }
}

void Frames(std::span<const uint8_t> bytes) {
    MessageHeader header;
    std::span<const uint8_t> record;
    if (DecodeMessageFrame(bytes, &header, &record)) {
        Check(record.size() == kKernelMessageSize && record.data() >= bytes.data() &&
              record.data() + record.size() <= bytes.data() + bytes.size());
        std::vector<uint8_t> frame(kMessageFrameSize);
        Check(EncodeMessageFrame(header, record, frame));
        MessageHeader again;
        std::span<const uint8_t> againRecord;
        Check(DecodeMessageFrame(View(frame), &again, &againRecord) && again == header &&
              std::equal(record.begin(), record.end(), againRecord.begin(), againRecord.end()));
    }
    // A reply body is sized for the record the driver asked about: either kind.
    std::array<uint8_t, kProcessCreationReplyBodySize> creation{};
    ReplyHeader reply;
    if (DecodeReplyFrame(bytes, &reply, creation)) {
        Check(bytes.size() >= kPortHeaderSize);
        const ProcessCreationReply body = DecodeProcessCreationReplyBody(creation);
        Check(DecodeProcessCreationReplyBody(EncodeProcessCreationReplyBody(body)) == body);
    }
    std::array<uint8_t, kVerdictReplyBodySize> verdict{};
    if (DecodeReplyFrame(bytes, &reply, verdict)) {
        ReplyHeader again;
        std::array<uint8_t, kVerdictReplyBodySize> againVerdict{};
        Check(DecodeReplyFrame(View(EncodeReplyFrame(reply, verdict)), &again, againVerdict) &&
              again == reply && againVerdict == verdict);
    }
}

// A record of several starts' arguments: what is accepted is what encoding it gives again.
void StartArguments(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> record(kKernelMessageSize, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), record.size()), record.begin());
    const auto entries = DecodeStartArguments(record);
    if (!entries) return;
    for (const StartArgumentsEntry& entry : *entries) {
        Check(entry.processId != 0 && entry.imagePath.size() <= 1023 && entry.commandLine.size() <= 1023);
    }
    uint64_t time = 0;
    std::memcpy(&time, record.data() + 8, sizeof(time));
    std::vector<uint8_t> again(kKernelMessageSize);
    Check(EncodeStartArguments(*entries, time, again) == entries->size());
    Check(again == record);
}

}  // namespace
}  // namespace gardelin::driver

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin::driver;
    if (size == 0) return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0: Handshake(bytes); break;
        case 1: Protect(bytes); break;
        case 2: WatchRegistry(bytes); break;
        case 3: ControlFrames(bytes); break;
        case 4: Connection(bytes); break;
        case 5: Commands(bytes); break;
        case 6: Frames(bytes); break;
        default: StartArguments(bytes); break;
    }
    return 0;
}
