// The driver link's wire: every block round-trips, lands its key fields at the offsets
// the agent reads, and refuses inputs of the wrong size.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/wire/ControlDevice.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "driver/wire/StartArgumentsRecord.h"

namespace gardelin::driver {
namespace {

uint32_t U32At(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t value = 0;
    EXPECT_TRUE(ByteReader(bytes).PeekAt(offset, &value)) << offset;
    return value;
}

uint64_t U64At(std::span<const uint8_t> bytes, size_t offset) {
    uint64_t value = 0;
    EXPECT_TRUE(ByteReader(bytes).PeekAt(offset, &value)) << offset;
    return value;
}

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    ASSERT_LE(offset + sizeof(value), bytes.size());
    byteorder::StoreLittle(bytes.data() + offset, value);
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    ByteWriter writer(&out);
    for (uint32_t word : words) writer.WriteU32(word);
    return out;
}

std::u16string Utf16At(std::span<const uint8_t> bytes, size_t offset, size_t chars) {
    std::u16string text;
    for (size_t i = 0; i < chars; ++i) {
        uint16_t unit = 0;
        EXPECT_TRUE(ByteReader(bytes).PeekAt(offset + 2 * i, &unit));
        text.push_back(static_cast<char16_t>(unit));
    }
    return text;
}

TEST(NtStatusTable, EveryValueHasOneNameAndTheRightSign) {
    std::set<int32_t> seen;
#define CHECK_ROW(value, name)                                                  \
    EXPECT_TRUE(seen.insert(NtStatus::name).second) << #name " repeats a value"; \
    EXPECT_EQ(NtStatus::Name(NtStatus::name), #name);
    GARDELIN_NTSTATUS_TABLE(CHECK_ROW)
#undef CHECK_ROW
    EXPECT_EQ(NtStatus::Name(0x12345), "");
    EXPECT_EQ(static_cast<uint32_t>(NtStatus::STATUS_INVALID_PARAMETER_3), 0xC00000F1u);
    EXPECT_TRUE(NtStatus::IsSuccess(NtStatus::STATUS_SUCCESS));
    EXPECT_FALSE(NtStatus::IsSuccess(NtStatus::STATUS_ACCESS_DENIED));
}

TEST(HandshakeWire, BlockRoundTripAndShortInputRefused) {
    HandshakeBlock block;
    for (size_t i = 0; i < kHandshakeValueSize; ++i) {
        block.random[i] = static_cast<uint8_t>(i + 1);
        block.proof[i] = static_cast<uint8_t>(0xA0 + i);
    }
    block.spare = 0x5A;
    const auto bytes = EncodeHandshakeBlock(block);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[32], 0xA0);
    EXPECT_EQ(bytes[64], 0x5A);

    HandshakeBlock decoded;
    ASSERT_TRUE(DecodeHandshakeBlock(bytes, &decoded));
    EXPECT_EQ(decoded.random, block.random);
    EXPECT_EQ(decoded.proof, block.proof);
    EXPECT_EQ(decoded.spare, 0x5A);

    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0xFF);
    EXPECT_TRUE(DecodeHandshakeBlock(longer, &decoded));
    EXPECT_FALSE(DecodeHandshakeBlock(std::span(bytes).first(64), &decoded));
}

TEST(HandshakeWire, ProofInputOrdersStepAgentDriverSecret) {
    HandshakeValue agent{}, driverValue{}, secret{};
    agent.fill(0x11);
    driverValue.fill(0x22);
    secret.fill(0x33);
    const auto input = HandshakeProofInput(kHandshakeStepDriver, agent, driverValue, secret);
    EXPECT_EQ(U32At(input, 0), 1u);
    EXPECT_EQ(input[4], 0x11);
    EXPECT_EQ(input[35], 0x11);
    EXPECT_EQ(input[36], 0x22);
    EXPECT_EQ(input[67], 0x22);
    EXPECT_EQ(input[68], 0x33);
    EXPECT_EQ(input[99], 0x33);
    EXPECT_NE(input, HandshakeProofInput(kHandshakeStepAgent, agent, driverValue, secret));
}

TEST(ProtectRequestWire, LengthsAndOperations) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t status;
        bool unprotectAll;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"two ids, 16 bytes", Words({1, 2, 100, 200}), NtStatus::STATUS_SUCCESS, false, {100, 200}},
        {"two ids, 20 bytes", Words({1, 2, 100, 200, 0}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        {"two ids, 12 bytes", Words({2, 2, 100}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        {"unprotect all", Words({3, 0, 0}), NtStatus::STATUS_SUCCESS, true, {}},
        {"unprotect one", Words({3, 1, 7}), NtStatus::STATUS_SUCCESS, false, {7}},
        {"zero count, nonzero word", Words({3, 0, 7}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        // 8 + 4N wraps to 12 in 32 bits: the length check must not.
        {"count wraps", Words({1, 0x40000001, 5}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        {"count all ones", Words({1, 0xFFFFFFFF, 5}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        {"clear flag", Words({4, 0, 0}), NtStatus::STATUS_SUCCESS, false, {}},
        {"set flag, longer", Words({5, 9, 9, 9}), NtStatus::STATUS_SUCCESS, false, {}},
        {"operation 0", Words({0, 0, 0}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        {"operation 6", Words({6, 0, 0}), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
        {"11 bytes", std::vector<uint8_t>(11, 0), NtStatus::STATUS_INVALID_PARAMETER, false, {}},
    };
    for (const auto& c : cases) {
        ProtectRequest request;
        EXPECT_EQ(DecodeProtectRequest(c.bytes, &request), c.status) << c.what;
        if (c.status != NtStatus::STATUS_SUCCESS) continue;
        EXPECT_EQ(request.unprotectAll, c.unprotectAll) << c.what;
        EXPECT_EQ(request.processIds, c.ids) << c.what;
        EXPECT_EQ(static_cast<uint32_t>(request.operation), U32At(c.bytes, 0)) << c.what;
    }

    ProtectRequest request;
    request.operation = ProtectOperation::Unprotect;
    EXPECT_EQ(EncodeProtectRequest(request), Words({3, 0, 0}));
    request.processIds = {42, 43, 44};
    const auto bytes = EncodeProtectRequest(request);
    EXPECT_EQ(bytes, Words({3, 3, 42, 43, 44}));
    ProtectRequest decoded;
    ASSERT_EQ(DecodeProtectRequest(bytes, &decoded), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(decoded.processIds, request.processIds);
}

TEST(WatchRegistryWire, PathCutAtTerminatorReleaseValueAndSizes) {
    WatchRegistryRequest request;
    request.path.assign(300, u'k');
    request.path[0] = u'\\';
    request.wildcard = 1;
    const auto bytes = EncodeWatchRegistryRequest(request);
    ASSERT_EQ(bytes.size(), 520u);
    EXPECT_EQ(U32At(bytes, 0), 1u);
    EXPECT_EQ(U32At(bytes, 516), 1u);
    EXPECT_EQ(bytes[514], 0);
    EXPECT_EQ(bytes[515], 0);

    WatchRegistryRequest decoded;
    ASSERT_EQ(DecodeWatchRegistryRequest(bytes, &decoded), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(decoded.path, request.path.substr(0, 255));
    EXPECT_EQ(decoded.wildcard, 1u);

    // A client that fills the terminator too still gets at most 255 characters.
    std::vector<uint8_t> filled(bytes.begin(), bytes.end());
    filled[514] = 'x';
    ASSERT_EQ(DecodeWatchRegistryRequest(filled, &decoded), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(decoded.path.size(), 255u);

    WatchRegistryRequest release;
    release.operation = WatchRegistryOperation::SetReleaseValue;
    for (size_t i = 0; i < kReleaseValueSize; ++i) release.releaseValue[i] = static_cast<uint8_t>(i * 3);
    const auto releaseBytes = EncodeWatchRegistryRequest(release);
    EXPECT_EQ(releaseBytes[4 + 63], static_cast<uint8_t>(63 * 3));
    ASSERT_EQ(DecodeWatchRegistryRequest(releaseBytes, &decoded), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(decoded.operation, WatchRegistryOperation::SetReleaseValue);
    EXPECT_EQ(decoded.releaseValue, release.releaseValue);

    EXPECT_EQ(DecodeWatchRegistryRequest(std::span(bytes).first(519), &decoded), NtStatus::STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> badOperation(bytes.begin(), bytes.end());
    PutU32(badOperation, 0, 4);
    EXPECT_EQ(DecodeWatchRegistryRequest(badOperation, &decoded), NtStatus::STATUS_INVALID_PARAMETER);
}

TEST(ControlFrameWire, RoundTripsAndLengthsThatDisagreeAreRefused) {
    ControlRequest request{static_cast<uint32_t>(ControlCode::AuthenticateStart), 65,
                           std::vector<uint8_t>(65, 0x7E)};
    const auto packet = EncodeControlRequest(request);
    ASSERT_EQ(packet.size(), 12u + 65u);
    EXPECT_EQ(U32At(packet, 0), 0x3ED28040u);
    ControlRequest decoded;
    ASSERT_TRUE(DecodeControlRequest(packet, &decoded));
    EXPECT_EQ(decoded.code, request.code);
    EXPECT_EQ(decoded.outputCapacity, 65u);
    EXPECT_EQ(decoded.input, request.input);

    std::vector<uint8_t> shortInput(packet.begin(), packet.end() - 1);
    std::vector<uint8_t> longInput(packet);
    longInput.push_back(0);
    std::vector<uint8_t> hugeCapacity(packet);
    PutU32(hugeCapacity, 8, static_cast<uint32_t>(kControlBufferLimit + 1));
    std::vector<uint8_t> hugeInput(12 + kControlBufferLimit + 1, 0);
    PutU32(hugeInput, 4, static_cast<uint32_t>(kControlBufferLimit + 1));
    for (const auto* bad : {&shortInput, &longInput, &hugeCapacity, &hugeInput}) {
        EXPECT_FALSE(DecodeControlRequest(*bad, &decoded)) << bad->size();
    }
    EXPECT_FALSE(DecodeControlRequest(std::span(packet).first(11), &decoded));
    EXPECT_TRUE(EncodeControlRequest({1, 0, std::vector<uint8_t>(kControlBufferLimit + 1)}).empty());

    ControlAnswer answer{NtStatus::STATUS_ACCESS_DENIED, {1, 2, 3}};
    const auto answerPacket = EncodeControlAnswer(answer);
    EXPECT_EQ(U32At(answerPacket, 0), 0xC0000022u);
    EXPECT_EQ(U32At(answerPacket, 4), 3u);
    ControlAnswer decodedAnswer;
    ASSERT_TRUE(DecodeControlAnswer(answerPacket, &decodedAnswer));
    EXPECT_EQ(decodedAnswer.status, answer.status);
    EXPECT_EQ(decodedAnswer.output, answer.output);
    EXPECT_FALSE(DecodeControlAnswer(std::span(answerPacket).first(10), &decodedAnswer));
    EXPECT_FALSE(DecodeControlAnswer(std::span(answerPacket).first(7), &decodedAnswer));
}

TEST(PortConnectionContextWire, EveryWordAtItsOffset) {
    PortConnectionContext context;
    uint32_t next = 1;
    for (auto field : context::kFields) context.*field = next++;
    const auto bytes = EncodePortConnectionContext(context);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(U32At(bytes, 4 * i), i + 1) << 4 * i;
    EXPECT_EQ(U32At(bytes, 72), context.maxFileSize);
    EXPECT_EQ(U32At(bytes, 56), context.fileOpenMode);
    EXPECT_EQ(U32At(bytes, 76), context.mbrWriteCheck);
    EXPECT_EQ(U32At(bytes, 36), context.networkEvents);
    EXPECT_EQ(U32At(bytes, 64), context.networkIsolation);

    PortConnectionContext decoded;
    ASSERT_TRUE(DecodePortConnectionContext(bytes, &decoded));
    EXPECT_EQ(decoded, context);
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.resize(96, 0xFF);
    ASSERT_TRUE(DecodePortConnectionContext(longer, &decoded));
    EXPECT_EQ(decoded, context);
    EXPECT_FALSE(DecodePortConnectionContext(std::span(bytes).first(79), &decoded));
    EXPECT_FALSE(DecodePortConnectionContext({}, &decoded));
}

TEST(KernelCommandWire, EncodingDecodingAndTheCodeTable) {
    const auto on = EncodeKernelCommand(KernelCommandCode::ProcessEventsOn);
    EXPECT_EQ(on, Words({1, 1, 0, 0}));

    const auto size = Words({0x1000});
    const auto setSize = EncodeKernelCommand(KernelCommandCode::SetMaxFileSize, size);
    EXPECT_EQ(setSize, Words({1, 30, 4, 0x1000}));
    KernelCommand command;
    ASSERT_TRUE(DecodeKernelCommand(setSize, &command));
    EXPECT_EQ(command.code, 30u);
    EXPECT_EQ(command.payloadLength, 4u);
    EXPECT_EQ(command.payload, size);
    EXPECT_EQ(command.messageSize, 16u);
    EXPECT_TRUE(command.PayloadComplete());

    // A stated payload longer than the message: only the bytes carried are taken.
    const auto overstated = Words({1, 62, 8, 5});
    ASSERT_TRUE(DecodeKernelCommand(overstated, &command));
    EXPECT_EQ(command.payload.size(), 4u);
    EXPECT_FALSE(command.PayloadComplete());
    // A message longer than its payload: the rest is not payload.
    ASSERT_TRUE(DecodeKernelCommand(Words({1, 47, 4, 1, 0xEE}), &command));
    EXPECT_EQ(command.payload, Words({1}));
    EXPECT_EQ(command.messageSize, 20u);

    EXPECT_FALSE(DecodeKernelCommand(std::span(on).first(15), &command));
    EXPECT_FALSE(DecodeKernelCommand(std::vector<uint8_t>(kKernelCommandLimit + 1), &command));

    const auto pair = EncodeCommandPair(7, 8);
    EXPECT_EQ(std::vector<uint8_t>(pair.begin(), pair.end()), Words({7, 8}));
    // 62 names its process by id and start time: 16 bytes, not the 8 of {handle, flags}.
    const auto trust = EncodeProcessTrustPayload(41, 8, 0x0123456789ABCDEFull);
    EXPECT_EQ(std::vector<uint8_t>(trust.begin(), trust.end()), Words({41, 8, 0x89ABCDEF, 0x01234567}));
    ProcessTrustPayload trustDecoded;
    ASSERT_TRUE(DecodeProcessTrustPayload(trust, &trustDecoded));
    EXPECT_EQ(trustDecoded, (ProcessTrustPayload{41, 8, 0x0123456789ABCDEFull}));
    EXPECT_FALSE(DecodeProcessTrustPayload(pair, &trustDecoded));
    EXPECT_EQ(ProcessTableTrustBits(8 | 16 | 32 | 64), 0x4000u | 0x8000u | 0x10000u | 0x20000u);
    EXPECT_EQ(ProcessTableTrustBits(1 | 2 | 4 | 128), 0u);

    for (uint32_t code : {0u, 16u, 17u, 21u, 28u, 29u, 31u, 32u, 33u, 38u, 39u, 40u, 41u, 53u, 54u, 55u, 61u, 63u}) {
        EXPECT_EQ(FindKernelCommand(code), nullptr) << code;
    }
    struct Row {
        uint32_t code;
        std::string_view name;
        CommandPayload payload;
    } rows[] = {{1, "ProcessEventsOn", CommandPayload::None},      {27, "ResetVerdictEpoch", CommandPayload::None},
                {30, "SetMaxFileSize", CommandPayload::U32},       {47, "QueryNetworkIsolation", CommandPayload::U32},
                {56, "ExclusionListBegin", CommandPayload::Ignored}, {58, "ExclusionListAdd", CommandPayload::Entry},
                {60, "MbrWriteCheckOff", CommandPayload::None},    {62, "SetProcessTrust", CommandPayload::Trust}};
    for (const auto& row : rows) {
        const KernelCommandInfo* info = FindKernelCommand(row.code);
        ASSERT_NE(info, nullptr) << row.code;
        EXPECT_EQ(info->name, row.name);
        EXPECT_EQ(info->payload, row.payload) << row.code;
    }

    CommandAnswer answer{NtStatus::STATUS_NOT_SUPPORTED, 0, 1};
    const auto answerBytes = EncodeCommandAnswer(answer);
    EXPECT_EQ(U32At(answerBytes, 0), 0xC00000BBu);
    EXPECT_EQ(U32At(answerBytes, 8), 1u);
    CommandAnswer decodedAnswer;
    ASSERT_TRUE(DecodeCommandAnswer(answerBytes, &decodedAnswer));
    EXPECT_EQ(decodedAnswer, answer);
    std::vector<uint8_t> longer(answerBytes.begin(), answerBytes.end());
    longer.push_back(0);
    EXPECT_FALSE(DecodeCommandAnswer(longer, &decodedAnswer));
    EXPECT_FALSE(DecodeCommandAnswer(std::span(answerBytes).first(11), &decodedAnswer));
}

// Encodes, checks the raw words the agent reads, decodes back to the same value, and
// refuses the record one byte short, one byte long and under another type.
template <typename Record>
void CheckRecord(const Record& value, std::initializer_list<std::pair<size_t, uint32_t>> words,
                 KernelMessageType foreignType) {
    const auto bytes = EncodeKernelMessage(value);
    ASSERT_EQ(bytes.size(), kKernelMessageSize);
    EXPECT_EQ(U32At(bytes, 0), static_cast<uint32_t>(value.type));
    EXPECT_EQ(U32At(bytes, 4), 0u);
    EXPECT_EQ(U64At(bytes, 8), value.time);
    for (const auto& [offset, word] : words) EXPECT_EQ(U32At(bytes, offset), word) << "offset " << offset;

    Record decoded;
    ASSERT_TRUE(DecodeKernelMessage(bytes, &decoded));
    EXPECT_EQ(decoded, value);

    EXPECT_FALSE(DecodeKernelMessage(std::span(bytes).first(kKernelMessageSize - 1), &decoded));
    std::vector<uint8_t> longer(bytes);
    longer.push_back(0);
    EXPECT_FALSE(DecodeKernelMessage(longer, &decoded));
    std::vector<uint8_t> foreign(bytes);
    PutU32(foreign, 0, static_cast<uint32_t>(foreignType));
    EXPECT_FALSE(DecodeKernelMessage(foreign, &decoded));

    Record wrongType = value;
    wrongType.type = foreignType;
    std::vector<uint8_t> out(kKernelMessageSize);
    EXPECT_FALSE(EncodeKernelMessage(wrongType, std::span<uint8_t>(out)));
    EXPECT_FALSE(EncodeKernelMessage(value, std::span<uint8_t>(out).first(kKernelMessageSize - 1)));
}

TEST(KernelMessageWire, EveryRecordTypeRoundTripsWithItsKeyOffsets) {
    ProcessRecord process;
    process.type = KernelMessageType::SyncMsgProcessCreation;
    process.time = 0x01DB'0000'1234'5678;
    process.processId = 4242;
    process.parentId = 1;
    process.creatorId = 2;
    process.threadId = 3;
    process.sessionId = 7;
    process.creation = 1;
    process.createTime = process.time;
    process.imagePath = u"\\Device\\HarddiskVolume3\\bin\\ls";
    process.commandLine = u"ls -l";
    process.authenticationId = 0x3E7;
    process.trustedMark = 1;
    process.integrityLevel = 0x3000;
    process.elevated = 1;
    process.elevationType = 2;
    process.parentIsAgent = 1;
    process.reportOnly = 1;
    process.imageUnreached = 1;
    CheckRecord(process,
                {{16, 4242}, {32, 7}, {36, 0}, {40, 1}, {68, u'\\' | (u'D' << 16)}, {4180, 0x3E7}, {4188, 1}, {4192, 0x3000},
                 {4204, 1}, {4208, 1}, {4212, 1}},
                KernelMessageType::AsyncMsgVolume);
    process.type = KernelMessageType::AsyncMsgProcess;
    process.exitStatus = 0xC0000005;
    CheckRecord(process, {{64, 0xC0000005}}, KernelMessageType::SyncMsgFileOpen);

    FileModifiedRecord modified;
    modified.type = KernelMessageType::SyncMsgFileModified;
    modified.time = 99;
    modified.processId = 10;
    modified.sessionId = 2;
    modified.action = 3;
    modified.fileType = 1 | 2;
    modified.handleFlags = 0x40;
    modified.createOptions = 0x00FFFFFF;
    modified.secondName = u"C:\\old.txt";
    modified.name = u"C:\\new.txt";
    modified.nameLength = 20;
    modified.sequence = 0x1'0000'0001;
    CheckRecord(modified,
                {{16, 10}, {28, 2}, {32, 3}, {36, 3}, {40, 0x40}, {52, 0x00FFFFFF}, {72, 20}, {84, u'C' | (u':' << 16)},
                 {2132, u'C' | (u':' << 16)}, {4180, 0}, {4184, 1}, {4188, 1}},
                KernelMessageType::AsyncMsgProcess);

    FileOpenRecord open;
    open.type = KernelMessageType::SyncMsgFileOpen;
    open.processId = 11;
    open.threadId = 0xFFFFFFFF;
    open.name = u"\\Device\\x.docx";
    open.nameLength = 28;
    open.classification = 8;
    CheckRecord(open, {{16, 11}, {24, 0xFFFFFFFF}, {32, u'\\' | (u'D' << 16)}, {2084, 28}, {2088, 8}},
                KernelMessageType::AsyncMsgFileModified);

    VolumeRecord volume;
    volume.processId = 12;
    volume.dismounted = 1;
    volume.driveLetter = u"E:";
    volume.deviceName = u"\\Device\\HarddiskVolume9";
    volume.vendorId = u"ACME";
    volume.productId = u"Stick";
    volume.serialNumber = u"0001";
    volume.busKind = 1;
    CheckRecord(volume, {{16, 12}, {20, 1}, {24, u'E' | (u':' << 16)}, {544, u'\\' | (u'D' << 16)}, {1064, u'A' | (u'C' << 16)},
                         {2104, u'0' | (u'0' << 16)}, {2624, 1}},
                KernelMessageType::AsyncMsgRegistry);

    RegistryRecord registryRecord;
    registryRecord.processId = 13;
    registryRecord.name = u"\\REGISTRY\\MACHINE\\Run\\x";
    registryRecord.nameLength = 46;
    registryRecord.valueType = 4;
    registryRecord.data = {1, 0, 0, 0};
    CheckRecord(registryRecord, {{16, 13}, {20, 1}, {2072, 46}, {2076, 4}, {2080, 4}, {2084, 1}},
                KernelMessageType::AsyncMsgImageLoad);

    ImageLoadRecord image;
    image.processId = 4;
    image.path = u"\\SystemRoot\\x.sys";
    image.sessionId = 0;
    image.kernelImage = 1;
    CheckRecord(image, {{16, 4}, {20, u'\\' | (u'S' << 16)}, {2072, 1}}, KernelMessageType::AsyncMsgNetwork);

    NetworkRecord net;
    net.ipVersion = 1;
    net.kind = 4;
    net.processId = 14;
    net.direction = 2;
    net.localPort = 50000;
    net.remotePort = 443;
    net.localAddress = {0xFE, 0x80};
    net.remoteAddress = {0x20, 0x01, 0x0D, 0xB8};
    net.flowHandle = 0xABCDEF;
    net.applicationPath = u"/usr/bin/curl";
    net.requestLength = 3;
    net.request = {'G', 'E', 'T'};
    CheckRecord(net,
                {{16, 1}, {20, 4}, {24, 14}, {28, 4}, {32, 2}, {36, 50000u | (443u << 16)}, {40, 0x80FE},
                 {56, 0xB80D0120}, {80, 0xABCDEF}, {88, u'/' | (u'u' << 16)}, {612, 3}, {616, 3}, {620, 'G' | ('E' << 8) | ('T' << 16)}},
                KernelMessageType::AsyncMsgProcess);

    BootSectorRecord boot;
    boot.processId = 15;
    boot.threadId = 0xFFFFFFFF;
    boot.writeLength = 512;
    for (size_t i = 0; i < kBootSectorSize; ++i) boot.data[i] = static_cast<uint8_t>(i);
    boot.data[510] = 0x55;
    boot.data[511] = 0xAA;
    CheckRecord(boot, {{16, 15}, {20, 0xFFFFFFFF}, {40, 512}, {44, 512}, {48, 0x03020100}, {48 + 508, 0xAA55FDFC}},
                KernelMessageType::AsyncMsgFileOpen);
}

TEST(KernelMessageWire, StringsAndDataAreCutToTheirRegions) {
    FileModifiedRecord modified;
    modified.name.assign(1500, u'n');  // 3,000 bytes
    modified.secondName.assign(1500, u's');
    const auto bytes = EncodeKernelMessage(modified);
    ASSERT_EQ(bytes.size(), kKernelMessageSize);
    EXPECT_EQ(Utf16At(bytes, 2132, 1023), std::u16string(1023, u'n'));
    EXPECT_EQ(U32At(bytes, 2132 + 2046) & 0xFFFF, 0u);  // the terminator
    EXPECT_EQ(Utf16At(bytes, 84, 1024), std::u16string(1023, u's') + u'\0');
    FileModifiedRecord decoded;
    ASSERT_TRUE(DecodeKernelMessage(bytes, &decoded));
    EXPECT_EQ(decoded.name.size(), 1023u);

    RegistryRecord registryRecord;
    registryRecord.data.assign(5000, 0x5A);
    auto registryBytes = EncodeKernelMessage(registryRecord);
    EXPECT_EQ(U32At(registryBytes, 2080), 2048u);
    RegistryRecord decodedRegistry;
    ASSERT_TRUE(DecodeKernelMessage(registryBytes, &decodedRegistry));
    EXPECT_EQ(decodedRegistry.data.size(), 2048u);
    PutU32(registryBytes, 2080, 2049);  // a count past its region is not a record
    EXPECT_FALSE(DecodeKernelMessage(registryBytes, &decodedRegistry));

    NetworkRecord net;
    net.request.assign(3000, 'x');
    auto netBytes = EncodeKernelMessage(net);
    EXPECT_EQ(U32At(netBytes, 616), 2399u);
    NetworkRecord decodedNet;
    ASSERT_TRUE(DecodeKernelMessage(netBytes, &decodedNet));
    EXPECT_EQ(decodedNet.request.size(), 2399u);
    PutU32(netBytes, 616, 2400);
    EXPECT_FALSE(DecodeKernelMessage(netBytes, &decodedNet));

    VolumeRecord volume;
    volume.deviceName.assign(400, u'd');
    VolumeRecord decodedVolume;
    ASSERT_TRUE(DecodeKernelMessage(EncodeKernelMessage(volume), &decodedVolume));
    EXPECT_EQ(decodedVolume.deviceName, std::u16string(259, u'd'));
}

// The arguments of many starts travel several to a record: each entry comes back as it was
// told (strings cut as a process record cuts them), a list longer than one record is taken in
// part, and bytes that are not one such record are refused whole.
TEST(KernelMessageWire, StartArgumentsPackSeveralToARecordAndRefuseWhatIsNotOne) {
    std::vector<StartArgumentsEntry> entries;
    for (uint32_t i = 0; i < 3; ++i)
        entries.push_back({100 + i, 133000000000000000ull + i, u"/tmp/m/true", u"true marker-" + std::u16string(1, u'a' + i)});
    entries[1].commandLine.assign(1500, u'c');  // 3,000 bytes: cut to 2,046
    entries[1].commandLineCut = 1;
    entries[1].commandLineLength = 3000;
    entries[2].imagePath.clear();
    entries[2].commandLine.clear();
    std::vector<uint8_t> bytes(kKernelMessageSize, 0xEE);
    ASSERT_EQ(EncodeStartArguments(entries, 77, bytes), 3u);
    EXPECT_EQ(PeekMessageType(bytes), KernelMessageType::AsyncMsgProcessArguments);
    EXPECT_EQ(U64At(bytes, 8), 77u);
    EXPECT_EQ(U32At(bytes, 16), 0u) << "the word that names a process in other records names none";
    EXPECT_EQ(U32At(bytes, 20), 3u);
    EXPECT_EQ(U32At(bytes, 24), 100u);
    auto decoded = DecodeStartArguments(bytes);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 3u);
    EXPECT_EQ((*decoded)[0], entries[0]);
    EXPECT_EQ((*decoded)[1].commandLine, std::u16string(1023, u'c'));
    EXPECT_EQ((*decoded)[1].commandLineLength, 3000u);
    EXPECT_EQ((*decoded)[1].commandLineCut, 1u);
    EXPECT_EQ((*decoded)[2], entries[2]);

    // Entries of the largest size: one record holds a few, the rest wait for the next.
    std::vector<StartArgumentsEntry> large(4, StartArgumentsEntry{9, 1, std::u16string(1023, u'i'),
                                                                 std::u16string(1023, u'a')});
    ASSERT_EQ(EncodeStartArguments(large, 1, bytes), 1u);
    ASSERT_TRUE(DecodeStartArguments(bytes).has_value());
    EXPECT_EQ(EncodeStartArguments(large, 1, std::span<uint8_t>(bytes).first(100)), 0u) << "not a record";

    ASSERT_EQ(EncodeStartArguments(entries, 77, bytes), 3u);
    const size_t second = 24 + StartArgumentsEntryBytes(entries[0]);
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"another type", 0, static_cast<uint32_t>(KernelMessageType::AsyncMsgProcess)},
        {"a process named", 16, 5},
        {"more entries than follow", 20, 4},
        {"more entries than a record can hold", 20, 0xFFFFFFFF},
        {"an unknown flag", second + 12, 2},
        {"a full length without the cut", 24 + 16, 1},
        {"an odd string length", second + 20, 3 | (2046u << 16)},
        {"a string longer than an entry carries", second + 20, 2048},
        {"a byte after the last entry", kKernelMessageSize - 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> broken = bytes;
        PutU32(broken, c.offset, c.value);
        EXPECT_FALSE(DecodeStartArguments(broken).has_value());
    }
    EXPECT_FALSE(DecodeStartArguments(std::span<const uint8_t>(bytes).first(6000)).has_value());
}

TEST(PortFrameWire, MessageAndReplyFrames) {
    ProcessRecord process;
    process.processId = 77;
    const auto record = EncodeKernelMessage(process);
    std::vector<uint8_t> frameBytes(kMessageFrameSize);
    ASSERT_TRUE(EncodeMessageFrame({kProcessCreationReplyBodySize, 0x1122334455667788ull}, record, frameBytes));
    EXPECT_EQ(U32At(frameBytes, 0), 528u);
    EXPECT_EQ(U64At(frameBytes, 8), 0x1122334455667788ull);
    EXPECT_EQ(U32At(frameBytes, 16), 0x90000002u);
    EXPECT_EQ(U32At(frameBytes, 32), 77u);

    MessageHeader header;
    std::span<const uint8_t> carried;
    ASSERT_TRUE(DecodeMessageFrame(frameBytes, &header, &carried));
    EXPECT_EQ(header, (MessageHeader{528, 0x1122334455667788ull}));
    ProcessRecord decoded;
    ASSERT_TRUE(DecodeKernelMessage(carried, &decoded));
    EXPECT_EQ(decoded, process);
    EXPECT_FALSE(DecodeMessageFrame(std::span(frameBytes).first(kMessageFrameSize - 1), &header, &carried));
    EXPECT_FALSE(EncodeMessageFrame(header, std::span(record).first(100), frameBytes));

    // The agent's process-creation reply: 544 bytes, trust flags at 536, verdict at 540.
    const auto body = EncodeProcessCreationReplyBody({8 | 64, kVerdictBlock});
    const auto replyBytes = EncodeReplyFrame({0, 0x1122334455667788ull}, body);
    ASSERT_EQ(replyBytes.size(), 544u);
    EXPECT_EQ(U64At(replyBytes, 8), 0x1122334455667788ull);
    EXPECT_EQ(U32At(replyBytes, 536), 72u);
    EXPECT_EQ(U32At(replyBytes, 540), 2u);
    ReplyHeader replyHeader;
    std::array<uint8_t, kProcessCreationReplyBodySize> received{};
    ASSERT_TRUE(DecodeReplyFrame(replyBytes, &replyHeader, received));
    EXPECT_EQ(replyHeader.messageId, 0x1122334455667788ull);
    EXPECT_EQ(DecodeProcessCreationReplyBody(received), (ProcessCreationReply{72, 2}));

    // A verdict-only reply sent to a process question leaves the rest of the body zero;
    // a reply longer than the body is bound-copied; a reply without its header is refused.
    received.fill(0);
    const auto verdict = EncodeVerdictReplyBody(kVerdictRefuse);
    ASSERT_TRUE(DecodeReplyFrame(EncodeReplyFrame({0, 1}, verdict), &replyHeader, received));
    EXPECT_EQ(DecodeProcessCreationReplyBody(received), (ProcessCreationReply{0, 0}));
    EXPECT_EQ(received[0], 1);
    std::array<uint8_t, kVerdictReplyBodySize> small{};
    ASSERT_TRUE(DecodeReplyFrame(replyBytes, &replyHeader, small));
    EXPECT_EQ(DecodeVerdictReplyBody(small), 0u);
    EXPECT_FALSE(DecodeReplyFrame(std::span(replyBytes).first(15), &replyHeader, small));

    struct SizeCase {
        KernelMessageType type;
        uint32_t body;
    } sizes[] = {{KernelMessageType::SyncMsgProcessCreation, 528}, {KernelMessageType::SyncMsgFileModified, 4},
                 {KernelMessageType::SyncMsgFileOpen, 4},         {KernelMessageType::SyncMsgMbrChange, 4},
                 {KernelMessageType::SyncMsgToken, 4},            {KernelMessageType::AsyncMsgProcess, 0}};
    for (const auto& c : sizes) {
        EXPECT_EQ(ReplyBodySize(c.type), c.body) << static_cast<uint32_t>(c.type);
        EXPECT_EQ(IsSynchronous(c.type), c.body != 0);
    }
}

}  // namespace
}  // namespace gardelin::driver
