// Kernel events: the six builders that turn one decoded driver record into its event.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "collection/EventsState.h"
#include "collection/KernelEvents.h"
#include "collection/KernelFile.h"
#include "collection/LiveStart.h"
#include "collection/ProcessCache.h"
#include "datamodel/EventPool.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/ProcessInfo.h"
#include "foundation/ProcessPaths.h"
#include "foundation/Processes.h"
#include "foundation/Utils.h"
#include "platform/ThreadId.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Kernel";

// The record codes of the network record.
constexpr uint32_t kTransportTcp = 4;
constexpr uint32_t kDirectionInbound = 1;
constexpr uint32_t kDirectionOutbound = 2;
constexpr uint32_t kNetworkConnected = 1;
constexpr uint32_t kNetworkEnded = 2;
constexpr uint32_t kNetworkHttpRequest = 4;
// The transport code a network event carries for TCP.
constexpr uint32_t kTransportCodeTcp = 1;

// The record's bus kinds and volume actions.
constexpr uint32_t kBusUsb = 1;
constexpr uint32_t kBusIeee1394 = 2;
constexpr uint32_t kVolumeArrival = 0;
constexpr uint32_t kVolumeRemoval = 1;

bool IsOwnProcess(uint32_t processId) {
    return processId == Platform::CurrentProcessId();
}

// The drive-letter form of a path from the driver; a native Linux path stays as it is, and
// so does a path whose conversion fails.
std::u16string DosPath(std::u16string path) {
    // A native Linux path is its own drive-letter form: it is handed back, not copied.
    if (path.empty() || path.front() == u'/') return path;
    return Processes::NativeToDosPathOrKeep(path);
}

// The long form of a path, or the path itself when it cannot be expanded. Here a path has
// one form only: the expansion answers the path itself, or fails for a file that is gone and
// the path is kept, so its one effect is the failure's trace line. Without a trace sink the
// look-up (a conversion and a stat per process event) is skipped.
std::u16string LongPath(std::u16string path) {
    if (path.empty() || !Logging::Enabled(Logging::Trace)) return path;
    std::u16string expanded;
    if (Utils::GetLongPathName(path, &expanded) != Status::Success) return path;
    return expanded;
}

bool FileNameOf(const std::u16string& path, std::u16string* name) {
    return !path.empty() && Utils::GetFileName(path, name) == Status::Success;
}

// Runs one builder's body: null outputs are -2 (InvalidParameter), the push flag starts
// cleared, and a failed allocation or any other exception inside is -6 (OutOfMemory) or
// -37 (UnexpectedFailure).
template <typename Body>
Status Build(SharedHandle<Event>* out, bool* push, Body&& body) {
    if (out == nullptr || push == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *push = false;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (const std::exception&) {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
}

// IPv4: the record holds the address as one u32 in host order, so its bytes print from the
// fourth down to the first. IPv6: the 16 bytes in network order.
std::u16string AddressText(const std::array<uint8_t, driver::kNetworkAddressSize>& address, bool ipv6) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ipv6) {
        if (::inet_ntop(AF_INET6, address.data(), text, sizeof(text)) == nullptr) return std::u16string();
    } else {
        std::snprintf(text, sizeof(text), "%d.%d.%d.%d", address[3], address[2], address[1], address[0]);
    }
    std::u16string wide;
    for (const char* c = text; *c != 0; ++c)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
    return wide;
}

// The image path of a process record. The record's region holds 1,023 characters; a longer
// path arrives cut (a creation's was replaced by the full one when the driver handed the
// image). /proc/<pid>/exe is no help for a start, which is asked about before the exec (it
// names the image of the caller), nor for an exit, whose id may be taken by then: the
// process cache's entry of the same start knows the full path; failing that the cut path is
// shown marked as cut.
std::u16string RecordImagePath(const driver::ProcessRecord& record) {
    if (record.pathCut == 0) return record.imagePath;
    SharedHandle<ProcessCacheEntry> cached;
    if (Cache::Instance().Lookup(record.processId, &cached, true) == Status::Success && !cached.IsEmpty() &&
        cached->HasCreationTime() && cached->CreationTime() == record.createTime && cached->HasProcessPath() &&
        !KernelFile::IsMarkedCut(cached->ProcessPath())) {
        return cached->ProcessPath();
    }
    return KernelFile::DocumentPath(record.imagePath, true, -1);
}

}  // namespace

namespace Kernel {

Status BuildProcessEvent(uint64_t time, const driver::ProcessRecord* record, SharedHandle<Event>* out,
                         bool* push, bool synchronous) {
    (void)time;  // a process event carries the creation or exit time of its record
    return Build(out, push, [&]() -> Status {
        if (record == nullptr) return GLOG_FAIL(Status::InvalidInput);
        const bool creation = record->creation != 0;
        const uint32_t pid = record->processId;
        // A creation is always a start of its own, even of a process the start-up snapshot
        // found running with the same start time: an exec keeps both the pid and the start
        // time, and the driver asks before the exec runs, so what the snapshot saw was the
        // program before it (the snapshot leaves out a process whose start it finds
        // registered, Kernel::TakeProcessSnapshot).

        // The synchronous build's record becomes the process's cache entry (RegisterProcessStart).
        SharedHandle<ProcessEvent> event;
        if (synchronous) {
            event = ProcessCacheEntry::Make();
        } else {
            event = ProcessEvent::Make();
        }
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);

        std::u16string name;
        {
            std::u16string path = LongPath(DosPath(RecordImagePath(*record)));
            if (FileNameOf(path, &name)) event->SetProcessName(std::move(name));
            if (!path.empty()) event->SetProcessPath(std::move(path));
        }
        static const std::u16string kNoPath;
        const std::u16string& path = event->HasProcessPath() ? event->ProcessPath() : kNoPath;

        event->SetPid(pid);
        event->SetPpid(record->parentId);
        event->SetOpcode(creation ? 1 : 2);
        event->SetIsTrusted(record->trustedMark != 0);
        event->SetTimestamp(creation ? record->createTime : record->exitTime);
        event->SetCreationTime(record->createTime);

        if (creation) {
            if (record->creatorId != 0 && record->creatorId != record->parentId) {
                GLOG(Logging::Info,
                     "Create Process (Create: %u | ImageLoad: %u) - PID: %u | TruePPid: %u | PPid: %u",
                     record->creation, record->imageLoadCheck, pid, record->creatorId, record->parentId);
                event->SetTruePpid(record->creatorId);
            }
            // The full text is read from /proc only once the pid runs this start's image: while
            // the exec is held (or after it was refused) /proc shows the caller's command line.
            std::u16string full;
            if (record->commandLineCut != 0 &&
                LiveStart::Compare(pid, record->createTime, path) == LiveStart::Shown::kThisStart &&
                ProcessUtils::GetCommandLine(pid, &full) == Status::Success) {
                if (!full.empty()) event->SetCommandLine(std::move(full));
            } else if (!record->commandLine.empty()) {
                event->SetCommandLine(record->commandLine);
            }
            event->SetAuthenticationId(record->authenticationId);
            event->SetProcessIntegrityLevel(Processes::IntegrityLevelName(record->integrityLevel));
            event->SetProcessIsElevated(record->elevated != 0);
            if (record->elevationType >= 1 && record->elevationType <= 3) {
                Unicode elevation;
                if (Processes::ElevationTypeName(record->elevationType, &elevation) == Status::Success)
                    event->SetElevationType(std::move(elevation));
            }
            // The image's facts take time (hashing); the synchronous build must answer fast.
            // A root caller's user is the record's already (its system integrity).
            const std::optional<uint32_t> callerUid =
                record->integrityLevel == driver::process::kSystemIntegrity ? std::optional<uint32_t>(0) : std::nullopt;
            if (!synchronous) (void)Cache::EnrichFromImage(event.Get(), path, pid, nullptr, callerUid);  // logged there
        } else {
            event->SetExit(record->exitStatus);
        }

        *out = SharedHandle<Event>(event);
        *push = true;
        return Status::Success;
    });
}

Status BuildFileEvent(uint64_t time, const driver::FileModifiedRecord* record, const ModifiedFileData* data,
                      SharedHandle<Event>* out, bool* push) {
    return Build(out, push, [&]() -> Status {
        if (record == nullptr) return GLOG_FAIL(Status::InvalidInput);
        auto event = EventPool<FileEvent>::Make();
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);

        // The driver's paths are used as sent; one the driver cut is shown marked as cut.
        const std::u16string path = KernelFile::DocumentPath(record->name, record->nameCut != 0, -1);
        switch (record->action) {
            case 0:
                event->SetOpcode(0);
                event->SetIsCreate(true);
                // The parameters of the open that created the file.
                event->SetCreateValue1(record->desiredAccess);
                event->SetCreateValue2(record->createDisposition);
                event->SetCreateValue3(record->createOptions);
                event->SetCreateValue4(record->shareAccess);
                event->SetCreateValue5(record->fileAttributes);
                break;
            case 3: {
                event->SetOpcode(3);
                const std::u16string oldPath =
                    DosPath(KernelFile::DocumentPath(record->secondName, record->secondNameCut != 0, -1));
                event->SetOldFilePath(oldPath);
                std::u16string oldName;
                if (FileNameOf(oldPath, &oldName)) event->SetOldFileName(oldName);
                break;
            }
            case 1:
            case 2:
            case 4:
            case 5: event->SetOpcode(record->action); break;
            default: break;
        }
        std::u16string name;
        if (FileNameOf(path, &name)) event->SetFileName(name);
        event->SetFilePath(path);
        event->SetPid(record->processId);
        event->SetMonotonicId(record->sequence);
        const ModifiedFileData none;
        const ModifiedFileData& file = data != nullptr ? *data : none;
        event->SetFileSize(data != nullptr ? file.size : 0);
        event->SetFileDataSize(file.haveData ? file.data.size() : 0);
        if (file.haveData) event->SetFileData(file.data);
        event->SetTimestamp(time);

        *out = SharedHandle<Event>(event);
        *push = true;
        return Status::Success;
    });
}

Status BuildRegistryEvent(uint64_t time, const driver::RegistryRecord* record, SharedHandle<Event>* out,
                          bool* push) {
    return Build(out, push, [&]() -> Status {
        if (record == nullptr) return GLOG_FAIL(Status::InvalidInput);
        if (record->name.empty()) return GLOG_FAIL(Status::CorruptEvent);
        auto event = EventPool<RegistryEvent>::Make();
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);

        event->SetOpcode(record->operation);
        event->SetPid(record->processId);
        event->SetKeyPath(record->name);
        event->SetKeyType(record->valueType);
        // The decoding has cut the data to the record's 2,048 bytes.
        const size_t count = std::min<size_t>(record->data.size(), driver::kRegistryDataLimit);
        event->SetBytesWrittenCount(count);
        if (count != 0) {
            Buffer bytes;
            if (bytes.Assign(record->data.data(), count) != Status::Success)
                return GLOG_FAIL(Status::OutOfMemory);
            event->SetBytesWritten(std::move(bytes));
        }
        event->SetTimestamp(time);

        *out = SharedHandle<Event>(event);
        *push = true;
        return Status::Success;
    });
}

Status BuildImageLoadEvent(uint64_t time, const driver::ImageLoadRecord* record, SharedHandle<Event>* out,
                           bool* push) {
    return Build(out, push, [&]() -> Status {
        if (record == nullptr) return GLOG_FAIL(Status::InvalidInput);
        if (IsOwnProcess(record->processId)) return Status::Success;
        auto event = EventPool<ImageLoadEvent>::Make();
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);

        event->SetTimestamp(time);
        const std::u16string path = DosPath(record->path);
        std::u16string name;
        if (FileNameOf(path, &name)) event->SetImageName(Unicode(name));
        event->SetImagePath(Unicode(path));
        event->SetPid(record->processId);
        const bool driverImage = record->kernelImage != 0;
        event->SetIsDriver(driverImage);
        event->SetOpcode(driverImage ? 1 : 0);

        SharedHandle<Event> shared(event);
        {
            // Under the delayed-queue lock: a process registered meanwhile releases what was
            // delayed for it only after this event is in the delayed queue.
            MutexGuard guard(Events::State().delayedLock);
            SharedHandle<ProcessCacheEntry> process;
            const Status status = Cache::Lookup(record->processId, &process, true);
            if (status == Status::ProcessNotFound) {
                GLOG(Logging::Debug,
                     "Delaying this ImageLoad event because there are no processes associated with it.");
                // A full delayed queue refuses the event (and counts it); it then goes on at once,
                // without the process name, rather than being lost.
                if (Cache::Delay(shared)) {
                    *out = shared;
                    return Status::Success;
                }
            } else if (status == Status::Success && !process.IsEmpty() && process->HasProcessName()) {
                event->SetProcessName(process->ProcessName());
            }
        }
        *out = shared;
        *push = true;
        return Status::Success;
    });
}

Status BuildNetworkEvent(uint64_t time, const driver::NetworkRecord* record, SharedHandle<Event>* out,
                         bool* push) {
    return Build(out, push, [&]() -> Status {
        if (record == nullptr) return GLOG_FAIL(Status::InvalidInput);
        if (IsOwnProcess(record->processId) || record->transport != kTransportTcp) return Status::Success;
        auto event = EventPool<NetworkEvent>::Make();
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        event->SetTimestamp(time);

        const bool ipv6 = record->ipVersion != 0;
        switch (record->kind) {
            case kNetworkConnected:
                if (record->direction == kDirectionOutbound) {
                    event->SetOpcode(ipv6 ? 55 : 12);
                } else if (record->direction == kDirectionInbound) {
                    event->SetOpcode(ipv6 ? 57 : 15);
                }
                break;
            case kNetworkEnded:
                event->SetOpcode(ipv6 ? 56 : 13);
                event->SetTotalInBytes64(record->bytesReceived);
                event->SetTotalOutBytes64(record->bytesSent);
                break;
            case kNetworkHttpRequest: {
                event->SetOpcode(ipv6 ? 59 : 17);
                // The request's text ends at its first zero byte, or with the bytes carried.
                const auto& bytes = record->request;
                size_t length = 0;
                while (length < bytes.size() && bytes[length] != 0) ++length;
                event->SetHttpRequest(
                    std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length)));
                event->SetHttpRequestSize(static_cast<uint32_t>(bytes.size()));
                break;
            }
            default: return Status::Success;
        }

        event->SetProcessPath(
            DosPath(KernelFile::DocumentPath(record->applicationPath, record->applicationPathCut != 0, -1)));
        event->SetPid(record->processId);
        event->SetTransportCode(kTransportCodeTcp);
        event->SetConnectionValue(static_cast<uint32_t>(record->flowHandle & 0xFFFFFFFFu));

        const std::u16string local = AddressText(record->localAddress, ipv6);
        const std::u16string remote = AddressText(record->remoteAddress, ipv6);
        const bool haveTotals = event->HasTotalInBytes64();
        if (record->direction == kDirectionOutbound) {
            event->SetSourcePort32(record->localPort);
            event->SetDestinationPort32(record->remotePort);
            event->SetSourceAddress(local);
            event->SetSourceIpAddress(local);
            event->SetDestinationAddress(remote);
            event->SetDestinationIpAddress(remote);
            event->SetNetworkDirection("outgoing");
            if (haveTotals) {
                event->SetDestinationBytes(static_cast<int64_t>(event->TotalInBytes64()));
                event->SetSourceBytes(static_cast<int64_t>(event->TotalOutBytes64()));
            }
        } else {
            event->SetSourcePort32(record->remotePort);
            event->SetDestinationPort32(record->localPort);
            event->SetSourceAddress(remote);
            event->SetSourceIpAddress(remote);
            event->SetDestinationAddress(local);
            event->SetDestinationIpAddress(local);
            event->SetNetworkDirection("incoming");
            if (haveTotals) {
                event->SetSourceBytes(static_cast<int64_t>(event->TotalInBytes64()));
                event->SetDestinationBytes(static_cast<int64_t>(event->TotalOutBytes64()));
            }
        }

        *out = SharedHandle<Event>(event);
        *push = true;
        return Status::Success;
    });
}

Status BuildRemovableDeviceEvent(uint64_t time, const driver::VolumeRecord* record, SharedHandle<Event>* out,
                                 bool* push) {
    return Build(out, push, [&]() -> Status {
        if (record == nullptr) return GLOG_FAIL(Status::InvalidInput);
        if (IsOwnProcess(record->processId)) return Status::Success;

        uint32_t opcode = 0;
        if (record->busKind == kBusUsb && record->dismounted == kVolumeArrival) {
            opcode = 1;
        } else if (record->busKind == kBusUsb && record->dismounted == kVolumeRemoval) {
            opcode = 2;
        } else if (record->busKind == kBusIeee1394 && record->dismounted == kVolumeArrival) {
            opcode = 3;
        } else if (record->busKind == kBusIeee1394 && record->dismounted == kVolumeRemoval) {
            opcode = 4;
        } else {
            return Status::Success;  // not a removable bus: no event
        }
        auto event = MakeShared<RemovableDeviceEvent>();
        if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        event->SetTimestamp(time);
        event->SetOpcode(opcode);
        event->SetPid(record->processId);
        event->SetDosName(record->driveLetter);
        event->SetDeviceName(record->deviceName);
        event->SetVendorId(record->vendorId);
        event->SetProductId(record->productId);
        event->SetSerialNumber(record->serialNumber);

        *out = SharedHandle<Event>(event);
        *push = true;
        return Status::Success;
    });
}

}  // namespace Kernel
}  // namespace gardelin
