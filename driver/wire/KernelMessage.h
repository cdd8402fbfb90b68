// The event records the driver sends the agent: one fixed-size KernelMessage of 6,016
// bytes per event, a common header and a layout per type.
//
// Asynchronous records (0x8000000x) report what happened; synchronous ones (bit
// 0x10000000 set) ask the agent a question that the driver waits for (replies in
// driver/wire/PortProtocol.h). The record has one size so both sides receive into fixed
// buffers: strings and data are cut, never grown. Integers are little-endian, strings
// UTF-16LE in zeroed regions two bytes longer than the most copied (every string ends
// with a zero character), and every byte not named is 0.
//
// Each record type is a struct of its values and one list (Visit) that binds each value
// to its field; encoding and decoding both walk that list, so the two directions cannot
// disagree. The encoder cuts strings and data to their regions; the cut flags and full
// lengths are values the builder sets, since only it knows the source.
//
// Two points where the driver's own record description and what the agent reads differ
// are settled here, once, for both programs:
// - The process record's word at offset 4188, which the driver's description calls
//   reserved and always 0, carries the trusted mark the agent reads: nonzero when the
//   driver marks the start as trusted. A driver that trusts nothing leaves it 0, which
//   is what the description's 0 amounts to.
// - An asynchronous process record (AsyncMsgProcess) with its creation word set is not an
//   exit: it carries the arguments an exec gave its new image, told once the exec has
//   completed, in the creation record's command-line fields (text, cut flag, full length) for
//   the start asked about or told already, which its process id, creation time and image path
//   name. The Linux driver asks about an exec before it happens, so its question can carry
//   only the image path; the agent joins the two. The driver sends these packed, several to
//   a record of their own type (AsyncMsgProcessArguments, StartArgumentsRecord.h); the agent
//   takes either.
// - The boot-sector record carries 512 bytes of the write at offset 48 (the whole first
//   sector when the write covers it), not 511: the agent reads the 512 bytes written, and
//   the region up to 560 is free.
//
// Value types and free functions only; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/wire/Layout.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

inline constexpr uint32_t kKernelMessageSize = 6016;

enum class KernelMessageType : uint32_t {
    AsyncMsgFileModified = 0x80000001,
    AsyncMsgProcess = 0x80000002,
    AsyncMsgFileOpen = 0x80000004,
    AsyncMsgVolume = 0x80000005,
    AsyncMsgRegistry = 0x80000007,
    AsyncMsgImageLoad = 0x80000008,
    AsyncMsgNetwork = 0x80000009,
    AsyncMsgProcessArguments = 0x8000000A,  // several execs' arguments (StartArgumentsRecord.h)
    SyncMsgFileModified = 0x90000001,
    SyncMsgProcessCreation = 0x90000002,  // process creation and the image-load check
    SyncMsgThreadCreation = 0x90000003,   // known to the agent; this driver never sends it
    SyncMsgFileOpen = 0x90000004,
    SyncMsgToken = 0x900000A1,              // known to the agent; never sent
    SyncMsgTokenManipulation = 0x900000A2,  // known to the agent; never sent
    SyncMsgMbrChange = 0x900000A4,
};

inline constexpr uint32_t kSynchronousMessageBit = 0x10000000;

constexpr bool IsSynchronous(KernelMessageType type) noexcept {
    return (static_cast<uint32_t>(type) & kSynchronousMessageBit) != 0;
}

// Region sizes: the most copied plus the two bytes of the terminator.
inline constexpr uint32_t kPathRegionSize = 2046 + 2;
inline constexpr uint32_t kShortNameRegionSize = 518 + 2;

// ---------------------------------------------------------------------------------------
// Common header of every record.

namespace record {
inline constexpr layout::U32 kType{0};
inline constexpr layout::U32 kZero{4};
inline constexpr layout::U64 kTime{8};
// A process id in every type but the network record.
inline constexpr layout::U32 kWord16{16};
static_assert(layout::Ordered({kType.AsField(), kZero.AsField(), kTime.AsField(), kWord16.AsField()}, kKernelMessageSize));
}  // namespace record

// The type of a record, when the span is one (exactly 6,016 bytes).
inline std::optional<KernelMessageType> PeekMessageType(std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() != kKernelMessageSize) return std::nullopt;
    layout::FieldReader reader(bytes);
    const uint32_t type = reader.Get(record::kType);
    if (!reader.Ok()) return std::nullopt;
    return static_cast<KernelMessageType>(type);
}

// ---------------------------------------------------------------------------------------
// Process record: AsyncMsgProcess (an exit), SyncMsgProcessCreation (a creation, or the
// image-load check with imageLoadCheck nonzero).

namespace process {
inline constexpr layout::U32 kProcessId{16};
inline constexpr layout::U32 kParentId{20};
inline constexpr layout::U32 kCreatorId{24};
inline constexpr layout::U32 kThreadId{28};
inline constexpr layout::U32 kSessionId{32};
inline constexpr layout::U32 kImageLoadCheck{36};
inline constexpr layout::U32 kCreation{40};
inline constexpr layout::U64 kCreateTime{48};
inline constexpr layout::U64 kExitTime{56};
inline constexpr layout::U32 kExitStatus{64};
inline constexpr layout::Field kImagePath{68, kPathRegionSize};
inline constexpr layout::U32 kPathCut{2116};
inline constexpr layout::Field kCommandLine{2120, kPathRegionSize};
inline constexpr layout::U32 kCommandLineCut{4168};
inline constexpr layout::U32 kCommandLineLength{4172};
inline constexpr layout::U64 kAuthenticationId{4180};
inline constexpr layout::U32 kTrustedMark{4188};
inline constexpr layout::U32 kIntegrityLevel{4192};
inline constexpr layout::U32 kElevated{4196};
inline constexpr layout::U32 kElevationType{4200};
inline constexpr layout::U32 kParentIsAgent{4204};
// Nonzero on a start (or an image-load check) the driver neither holds nor ends, whatever the
// agent answers: a start outside the marks of a driver told only to report those. The agent
// alerts on such a start as a detection and moves nothing of it (its file may be anyone's). A
// driver that holds or ends what it asks about leaves it 0.
inline constexpr layout::U32 kReportOnly{4208};
// Nonzero on a start whose image the driver could not reach in time (a walk to the file the
// exec named waited on a filesystem whose server does not answer): no file is handed, and the
// record's path must not be opened either. The agent refuses such a start under prevention,
// as one whose image could not be read.
inline constexpr layout::U32 kImageUnreached{4212};
// What an image-load check asks about (kImageLoadCheck): a library about to be loaded, or a
// program an exec runs in its image's place (a script's interpreter, an ELF's loader), judged
// as a program of its own. Neither is a process start: no trust flags, no start event.
inline constexpr uint32_t kLibraryCheck = 1;
inline constexpr uint32_t kInterpreterCheck = 2;
// The integrity levels the records carry (mandatory-label RIDs). Linux has none: a process
// whose effective user is root counts as system integrity (and elevated), any other as
// medium. The driver reads that user while it holds the exec, so for an image that cannot
// change the user (not set-user-ID) it is the user the started process runs as.
inline constexpr uint32_t kSystemIntegrity = 0x4000;
inline constexpr uint32_t kMediumIntegrity = 0x2000;
static_assert(layout::Ordered(
    {record::kTime.AsField(), kProcessId.AsField(), kParentId.AsField(), kCreatorId.AsField(), kThreadId.AsField(),
     kSessionId.AsField(), kImageLoadCheck.AsField(), kCreation.AsField(), kCreateTime.AsField(), kExitTime.AsField(),
     kExitStatus.AsField(), kImagePath, kPathCut.AsField(), kCommandLine, kCommandLineCut.AsField(),
     kCommandLineLength.AsField(), kAuthenticationId.AsField(), kTrustedMark.AsField(), kIntegrityLevel.AsField(),
     kElevated.AsField(), kElevationType.AsField(), kParentIsAgent.AsField(), kReportOnly.AsField(),
     kImageUnreached.AsField()},
    kKernelMessageSize));
static_assert(kProcessId.offset == record::kWord16.offset);
static_assert(kImagePath.End() == kPathCut.offset && kCommandLine.End() == kCommandLineCut.offset);
}  // namespace process

struct ProcessRecord {
    KernelMessageType type = KernelMessageType::SyncMsgProcessCreation;
    uint64_t time = 0;
    uint32_t processId = 0;
    uint32_t parentId = 0;
    uint32_t creatorId = 0;
    uint32_t threadId = 0;
    uint32_t sessionId = 0;
    uint32_t imageLoadCheck = 0;
    uint32_t creation = 0;
    uint64_t createTime = 0;
    uint64_t exitTime = 0;
    uint32_t exitStatus = 0;
    std::u16string imagePath;
    uint32_t pathCut = 0;
    std::u16string commandLine;
    uint32_t commandLineCut = 0;
    uint32_t commandLineLength = 0;  // the full length in bytes, only when cut
    uint64_t authenticationId = 0;
    uint32_t trustedMark = 0;  // see the top of this file
    uint32_t integrityLevel = 0;
    uint32_t elevated = 0;
    uint32_t elevationType = 0;  // 1 default, 2 full, 3 limited
    uint32_t parentIsAgent = 0;
    uint32_t reportOnly = 0;  // see process::kReportOnly
    uint32_t imageUnreached = 0;  // see process::kImageUnreached

    bool operator==(const ProcessRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgProcess || t == KernelMessageType::SyncMsgProcessCreation;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace process;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kParentId, r.parentId);
        v(kCreatorId, r.creatorId);
        v(kThreadId, r.threadId);
        v(kSessionId, r.sessionId);
        v(kImageLoadCheck, r.imageLoadCheck);
        v(kCreation, r.creation);
        v(kCreateTime, r.createTime);
        v(kExitTime, r.exitTime);
        v(kExitStatus, r.exitStatus);
        v(kImagePath, r.imagePath);
        v(kPathCut, r.pathCut);
        v(kCommandLine, r.commandLine);
        v(kCommandLineCut, r.commandLineCut);
        v(kCommandLineLength, r.commandLineLength);
        v(kAuthenticationId, r.authenticationId);
        v(kTrustedMark, r.trustedMark);
        v(kIntegrityLevel, r.integrityLevel);
        v(kElevated, r.elevated);
        v(kElevationType, r.elevationType);
        v(kParentIsAgent, r.parentIsAgent);
        v(kReportOnly, r.reportOnly);
        v(kImageUnreached, r.imageUnreached);
    }
};

// ---------------------------------------------------------------------------------------
// File-modification record: AsyncMsgFileModified, SyncMsgFileModified.

namespace filemod {
inline constexpr layout::U32 kProcessId{16};
inline constexpr layout::U32 kParentId{20};
inline constexpr layout::U32 kThreadId{24};
inline constexpr layout::U32 kSessionId{28};
inline constexpr layout::U32 kAction{32};  // 0 created, 1 modified, 2 deleted, 3 renamed, 4 overwritten
inline constexpr layout::U32 kFileType{36};
inline constexpr layout::U32 kHandleFlags{40};
inline constexpr layout::U32 kDesiredAccess{44};
inline constexpr layout::U32 kShareAccess{48};
inline constexpr layout::U32 kCreateOptions{52};
inline constexpr layout::U32 kCreateDisposition{56};
inline constexpr layout::U32 kFileAttributes{60};
inline constexpr layout::U32 kCreateInformation{64};
inline constexpr layout::U32 kNameCut{68};
inline constexpr layout::U32 kNameLength{72};
inline constexpr layout::U32 kSecondNameCut{76};
inline constexpr layout::U32 kSecondNameLength{80};
inline constexpr layout::Field kSecondName{84, kPathRegionSize};
inline constexpr layout::Field kName{2132, kPathRegionSize};
inline constexpr layout::U32 kReplayMark{4180};  // 0 from the driver; the agent marks replays
inline constexpr layout::U64 kSequence{4184};
static_assert(layout::Ordered(
    {record::kTime.AsField(), kProcessId.AsField(), kParentId.AsField(), kThreadId.AsField(), kSessionId.AsField(),
     kAction.AsField(), kFileType.AsField(), kHandleFlags.AsField(), kDesiredAccess.AsField(), kShareAccess.AsField(),
     kCreateOptions.AsField(), kCreateDisposition.AsField(), kFileAttributes.AsField(), kCreateInformation.AsField(),
     kNameCut.AsField(), kNameLength.AsField(), kSecondNameCut.AsField(), kSecondNameLength.AsField(), kSecondName,
     kName, kReplayMark.AsField(), kSequence.AsField()},
    kKernelMessageSize));
static_assert(kSecondName.End() == kName.offset && kName.End() == kReplayMark.offset);
}  // namespace filemod

struct FileModifiedRecord {
    KernelMessageType type = KernelMessageType::AsyncMsgFileModified;
    uint64_t time = 0;
    uint32_t processId = 0;
    uint32_t parentId = 0;
    uint32_t threadId = 0;
    uint32_t sessionId = 0;
    uint32_t action = 0;
    uint32_t fileType = 0;     // 1 always, 2 executable, 4 document, 8 Office document, 0x10 watched
    uint32_t handleFlags = 0;  // 0x20 oplock involved, 0x40 header not readable
    uint32_t desiredAccess = 0;
    uint32_t shareAccess = 0;
    uint32_t createOptions = 0;
    uint32_t createDisposition = 0;
    uint32_t fileAttributes = 0;
    uint32_t createInformation = 0;
    uint32_t nameCut = 0;
    uint32_t nameLength = 0;
    uint32_t secondNameCut = 0;
    uint32_t secondNameLength = 0;
    std::u16string secondName;  // the name before a rename
    std::u16string name;
    uint32_t replayMark = 0;
    uint64_t sequence = 0;

    bool operator==(const FileModifiedRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgFileModified || t == KernelMessageType::SyncMsgFileModified;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace filemod;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kParentId, r.parentId);
        v(kThreadId, r.threadId);
        v(kSessionId, r.sessionId);
        v(kAction, r.action);
        v(kFileType, r.fileType);
        v(kHandleFlags, r.handleFlags);
        v(kDesiredAccess, r.desiredAccess);
        v(kShareAccess, r.shareAccess);
        v(kCreateOptions, r.createOptions);
        v(kCreateDisposition, r.createDisposition);
        v(kFileAttributes, r.fileAttributes);
        v(kCreateInformation, r.createInformation);
        v(kNameCut, r.nameCut);
        v(kNameLength, r.nameLength);
        v(kSecondNameCut, r.secondNameCut);
        v(kSecondNameLength, r.secondNameLength);
        v(kSecondName, r.secondName);
        v(kName, r.name);
        v(kReplayMark, r.replayMark);
        v(kSequence, r.sequence);
    }
};

// ---------------------------------------------------------------------------------------
// File-open record: AsyncMsgFileOpen, SyncMsgFileOpen.

namespace fileopen {
inline constexpr layout::U32 kProcessId{16};
inline constexpr layout::U32 kParentId{20};
inline constexpr layout::U32 kThreadId{24};  // 0xFFFFFFFF if none
inline constexpr layout::U32 kSessionId{28};
inline constexpr layout::Field kName{32, kPathRegionSize};
inline constexpr layout::U32 kNameCut{2080};
inline constexpr layout::U32 kNameLength{2084};
inline constexpr layout::U32 kClassification{2088};
static_assert(layout::Ordered({record::kTime.AsField(), kProcessId.AsField(), kParentId.AsField(), kThreadId.AsField(),
                               kSessionId.AsField(), kName, kNameCut.AsField(), kNameLength.AsField(),
                               kClassification.AsField()},
                              kKernelMessageSize));
static_assert(kName.End() == kNameCut.offset);
}  // namespace fileopen

struct FileOpenRecord {
    KernelMessageType type = KernelMessageType::AsyncMsgFileOpen;
    uint64_t time = 0;
    uint32_t processId = 0;
    uint32_t parentId = 0;
    uint32_t threadId = 0;
    uint32_t sessionId = 0;
    std::u16string name;
    uint32_t nameCut = 0;
    uint32_t nameLength = 0;
    uint32_t classification = 0;

    bool operator==(const FileOpenRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgFileOpen || t == KernelMessageType::SyncMsgFileOpen;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace fileopen;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kParentId, r.parentId);
        v(kThreadId, r.threadId);
        v(kSessionId, r.sessionId);
        v(kName, r.name);
        v(kNameCut, r.nameCut);
        v(kNameLength, r.nameLength);
        v(kClassification, r.classification);
    }
};

// ---------------------------------------------------------------------------------------
// Volume record: AsyncMsgVolume.

namespace volume {
inline constexpr layout::U32 kProcessId{16};
inline constexpr layout::U32 kDismounted{20};  // 0 mounted, 1 dismounted
inline constexpr layout::Field kDriveLetter{24, kShortNameRegionSize};
inline constexpr layout::Field kDeviceName{544, kShortNameRegionSize};
inline constexpr layout::Field kVendorId{1064, kShortNameRegionSize};
inline constexpr layout::Field kProductId{1584, kShortNameRegionSize};
inline constexpr layout::Field kSerialNumber{2104, kShortNameRegionSize};
inline constexpr layout::U32 kBusKind{2624};  // 1 USB, 2 IEEE 1394, 0 other
static_assert(layout::Ordered({record::kTime.AsField(), kProcessId.AsField(), kDismounted.AsField(), kDriveLetter,
                               kDeviceName, kVendorId, kProductId, kSerialNumber, kBusKind.AsField()},
                              kKernelMessageSize));
static_assert(kDriveLetter.End() == kDeviceName.offset && kSerialNumber.End() == kBusKind.offset);
}  // namespace volume

struct VolumeRecord {
    KernelMessageType type = KernelMessageType::AsyncMsgVolume;
    uint64_t time = 0;
    uint32_t processId = 0;
    uint32_t dismounted = 0;
    std::u16string driveLetter;
    std::u16string deviceName;
    std::u16string vendorId;
    std::u16string productId;
    std::u16string serialNumber;
    uint32_t busKind = 0;

    bool operator==(const VolumeRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgVolume;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace volume;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kDismounted, r.dismounted);
        v(kDriveLetter, r.driveLetter);
        v(kDeviceName, r.deviceName);
        v(kVendorId, r.vendorId);
        v(kProductId, r.productId);
        v(kSerialNumber, r.serialNumber);
        v(kBusKind, r.busKind);
    }
};

// ---------------------------------------------------------------------------------------
// Registry record: AsyncMsgRegistry.

inline constexpr uint32_t kRegistryDataLimit = 2048;

namespace registry {
inline constexpr layout::U32 kProcessId{16};
inline constexpr layout::U32 kOperation{20};  // 1: value set
inline constexpr layout::Field kName{24, kPathRegionSize};
inline constexpr layout::U32 kNameLength{2072};
inline constexpr layout::U32 kValueType{2076};
inline constexpr layout::U32 kDataCount{2080};
inline constexpr layout::Field kData{2084, kRegistryDataLimit};
static_assert(layout::Ordered({record::kTime.AsField(), kProcessId.AsField(), kOperation.AsField(), kName,
                               kNameLength.AsField(), kValueType.AsField(), kDataCount.AsField(), kData},
                              kKernelMessageSize));
static_assert(kName.End() == kNameLength.offset && kDataCount.End() == kData.offset);
}  // namespace registry

struct RegistryRecord {
    KernelMessageType type = KernelMessageType::AsyncMsgRegistry;
    uint64_t time = 0;
    uint32_t processId = 0;
    uint32_t operation = 1;
    std::u16string name;  // key name, a backslash, the value name
    uint32_t nameLength = 0;
    uint32_t valueType = 0;
    std::vector<uint8_t> data;  // at most 2,048 bytes are carried; the count is their number

    bool operator==(const RegistryRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgRegistry;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace registry;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kOperation, r.operation);
        v(kName, r.name);
        v(kNameLength, r.nameLength);
        v(kValueType, r.valueType);
        v(kDataCount, kData, r.data);
    }
};

// ---------------------------------------------------------------------------------------
// Image-load record: AsyncMsgImageLoad.

namespace imageload {
inline constexpr layout::U32 kProcessId{16};  // 4 for an image loaded into the kernel
inline constexpr layout::Field kPath{20, kPathRegionSize};
inline constexpr layout::U32 kSessionId{2068};
inline constexpr layout::U32 kKernelImage{2072};
static_assert(layout::Ordered({record::kTime.AsField(), kProcessId.AsField(), kPath, kSessionId.AsField(),
                               kKernelImage.AsField()},
                              kKernelMessageSize));
static_assert(kPath.End() == kSessionId.offset);
}  // namespace imageload

struct ImageLoadRecord {
    KernelMessageType type = KernelMessageType::AsyncMsgImageLoad;
    uint64_t time = 0;
    uint32_t processId = 0;
    std::u16string path;
    uint32_t sessionId = 0;
    uint32_t kernelImage = 0;

    bool operator==(const ImageLoadRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgImageLoad;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace imageload;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kPath, r.path);
        v(kSessionId, r.sessionId);
        v(kKernelImage, r.kernelImage);
    }
};

// ---------------------------------------------------------------------------------------
// Network record: AsyncMsgNetwork (its offset 16 is not a process id).

inline constexpr uint32_t kNetworkRequestLimit = 2399;
inline constexpr size_t kNetworkAddressSize = 16;

namespace network {
inline constexpr layout::U32 kIpVersion{16};  // 0 IPv4, 1 IPv6
inline constexpr layout::U32 kKind{20};       // 1 established, 2 closed, 4 HTTP request seen
inline constexpr layout::U32 kProcessId{24};
inline constexpr layout::U32 kTransport{28};  // 4: TCP
inline constexpr layout::U32 kDirection{32};  // 1 inbound, 2 outbound, 0 unknown
inline constexpr layout::U16 kLocalPort{36};
inline constexpr layout::U16 kRemotePort{38};
// IPv4 as one u32 in host order in the first four bytes; IPv6 as 16 bytes in network
// order.
inline constexpr layout::Field kLocalAddress{40, kNetworkAddressSize};
inline constexpr layout::Field kRemoteAddress{56, kNetworkAddressSize};
inline constexpr layout::U32 kBytesSent{72};
inline constexpr layout::U32 kBytesReceived{76};
inline constexpr layout::U64 kFlowHandle{80};
inline constexpr layout::Field kApplicationPath{88, kShortNameRegionSize};
inline constexpr layout::U32 kApplicationPathCut{608};
inline constexpr layout::U32 kRequestLength{612};
inline constexpr layout::U32 kRequestCount{616};
inline constexpr layout::Field kRequestData{620, kNetworkRequestLimit};
static_assert(layout::Ordered({record::kTime.AsField(), kIpVersion.AsField(), kKind.AsField(), kProcessId.AsField(),
                               kTransport.AsField(), kDirection.AsField(), kLocalPort.AsField(), kRemotePort.AsField(),
                               kLocalAddress, kRemoteAddress, kBytesSent.AsField(), kBytesReceived.AsField(),
                               kFlowHandle.AsField(), kApplicationPath, kApplicationPathCut.AsField(),
                               kRequestLength.AsField(), kRequestCount.AsField(), kRequestData},
                              kKernelMessageSize));
static_assert(kApplicationPath.End() == kApplicationPathCut.offset && kRequestCount.End() == kRequestData.offset);
}  // namespace network

struct NetworkRecord {
    KernelMessageType type = KernelMessageType::AsyncMsgNetwork;
    uint64_t time = 0;
    uint32_t ipVersion = 0;
    uint32_t kind = 0;
    uint32_t processId = 0;
    uint32_t transport = 4;
    uint32_t direction = 0;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    std::array<uint8_t, kNetworkAddressSize> localAddress{};
    std::array<uint8_t, kNetworkAddressSize> remoteAddress{};
    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;
    uint64_t flowHandle = 0;
    std::u16string applicationPath;
    uint32_t applicationPathCut = 0;
    uint32_t requestLength = 0;
    std::vector<uint8_t> request;  // at most 2,399 bytes are carried

    bool operator==(const NetworkRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::AsyncMsgNetwork;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace network;
        v(record::kTime, r.time);
        v(kIpVersion, r.ipVersion);
        v(kKind, r.kind);
        v(kProcessId, r.processId);
        v(kTransport, r.transport);
        v(kDirection, r.direction);
        v(kLocalPort, r.localPort);
        v(kRemotePort, r.remotePort);
        v(kLocalAddress, r.localAddress);
        v(kRemoteAddress, r.remoteAddress);
        v(kBytesSent, r.bytesSent);
        v(kBytesReceived, r.bytesReceived);
        v(kFlowHandle, r.flowHandle);
        v(kApplicationPath, r.applicationPath);
        v(kApplicationPathCut, r.applicationPathCut);
        v(kRequestLength, r.requestLength);
        v(kRequestCount, kRequestData, r.request);
    }
};

// ---------------------------------------------------------------------------------------
// Boot-sector record: SyncMsgMbrChange (see the top of this file for its 512 bytes).

inline constexpr uint32_t kBootSectorSize = 512;

namespace bootsector {
inline constexpr layout::U32 kProcessId{16};
inline constexpr layout::U32 kThreadId{20};  // 0xFFFFFFFF if none
inline constexpr layout::U32 kSessionId{24};
inline constexpr layout::U64 kDiskOffset{32};
inline constexpr layout::U32 kWriteLength{40};
inline constexpr layout::U32 kSectorSize{44};  // 512
// The first min(write length, 512) bytes written; zeros when the data could not be
// mapped.
inline constexpr layout::Field kData{48, kBootSectorSize};
static_assert(layout::Ordered({record::kTime.AsField(), kProcessId.AsField(), kThreadId.AsField(),
                               kSessionId.AsField(), kDiskOffset.AsField(), kWriteLength.AsField(),
                               kSectorSize.AsField(), kData},
                              kKernelMessageSize));
static_assert(kSectorSize.End() == kData.offset && kData.End() == 560);
}  // namespace bootsector

struct BootSectorRecord {
    KernelMessageType type = KernelMessageType::SyncMsgMbrChange;
    uint64_t time = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t sessionId = 0;
    uint64_t diskOffset = 0;
    uint32_t writeLength = 0;
    uint32_t sectorSize = kBootSectorSize;
    std::array<uint8_t, kBootSectorSize> data{};

    bool operator==(const BootSectorRecord&) const = default;

    static constexpr bool Accepts(KernelMessageType t) noexcept {
        return t == KernelMessageType::SyncMsgMbrChange;
    }
    template <typename Self, typename Visitor>
    static void Visit(Self& r, Visitor& v) {
        using namespace bootsector;
        v(record::kTime, r.time);
        v(kProcessId, r.processId);
        v(kThreadId, r.threadId);
        v(kSessionId, r.sessionId);
        v(kDiskOffset, r.diskOffset);
        v(kWriteLength, r.writeLength);
        v(kSectorSize, r.sectorSize);
        v(kData, r.data);
    }
};

// ---------------------------------------------------------------------------------------
// Encoding and decoding any record type above.

template <typename Record>
concept KernelRecord = requires(KernelMessageType type) {
    { Record::Accepts(type) } -> std::same_as<bool>;
    requires std::same_as<decltype(Record::type), KernelMessageType>;
};

// Fills `out` (exactly 6,016 bytes), every unnamed byte 0. False for another size or a
// type the record's layout does not serve.
template <KernelRecord Record>
bool EncodeKernelMessage(const Record& value, std::span<uint8_t> out) noexcept {
    if (out.size() != kKernelMessageSize || !Record::Accepts(value.type)) return false;
    layout::Encoder encoder(out);
    encoder(record::kType, value.type);
    Record::Visit(value, encoder);
    return encoder.Ok();
}

template <KernelRecord Record>
std::vector<uint8_t> EncodeKernelMessage(const Record& value) {
    std::vector<uint8_t> out(kKernelMessageSize);
    if (!EncodeKernelMessage(value, std::span<uint8_t>(out))) return {};
    return out;
}

// False for a span that is not exactly one record, for a type the layout does not serve,
// and for a data count larger than its region.
template <KernelRecord Record>
bool DecodeKernelMessage(std::span<const uint8_t> bytes, Record* out) {
    const auto type = PeekMessageType(bytes);
    if (!type || !Record::Accepts(*type)) return false;
    Record value;
    layout::Decoder decoder(bytes);
    value.type = *type;
    Record::Visit(value, decoder);
    if (!decoder.Ok()) return false;
    *out = std::move(value);
    return true;
}

}  // namespace gardelin::driver
