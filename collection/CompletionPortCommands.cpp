// The completion port's way back to the driver: commands, the event-class switches, process
// trust for the running processes, and the replies to the driver's questions.
#include <memory>
#include <new>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/CompletionPortState.h"
#include "collection/FilterLibrary.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Logging.h"
#include "foundation/ProcessInfo.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {

using namespace CompletionPortInternal;
using driver::KernelCommandCode;
using driver::KernelMessageType;

constexpr char kLogSource[] = "CompletionPort";

// What a reply the port refused returns. The status table has no row for it, so it reads
// "Unknown error" wherever it is logged.
constexpr int32_t kReplyRefused = -104;

// Sends one reply and frees it, whatever happens. The sender's own failure line is the
// caller's, which knows its text; *hr gets the port's answer.
Status Transmit(KernelReply* reply, const uint32_t* verdict, bool processCreation, FilterLibrary::HRESULT* hr) {
    const std::unique_ptr<KernelReply> owned(reply);
    if (!Get().bound.load()) return GLOG_FAIL(Status::InvalidState);
    if (reply == nullptr || verdict == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::vector<uint8_t> frame =
        processCreation
            ? driver::EncodeReplyFrame({0, reply->messageId},
                                       driver::EncodeProcessCreationReplyBody({reply->trustFlags, *verdict}))
            : driver::EncodeReplyFrame({0, reply->messageId}, driver::EncodeVerdictReplyBody(*verdict));
    const std::shared_ptr<FilterLibrary::Port> port = CurrentPort();
    *hr = frame.empty() ? FilterLibrary::FromWin32(Platform::kErrorNotEnoughMemory)
          : port       ? port->ReplyMessage(frame)
                       : FilterLibrary::FromWin32(Platform::kErrorInvalidHandle);
    return *hr == FilterLibrary::kOk ? Status(Status::Success) : Status(kReplyRefused);
}

// The process-creation reply's size without its header, as its failure line reports it.
constexpr int kProcessCreationReplyBody = static_cast<int>(driver::kProcessCreationReplyBodySize);

Status StartClass(EventClass eventClass, KernelCommandCode on) {
    State& state = Get();
    if (!state.running.load()) return GLOG_FAIL(Status::DriverNotLoaded);
    uint32_t expected = 0;
    if (!state.classFlags[eventClass].compare_exchange_strong(expected, 1)) return Status::Success;
    const Status status = CompletionPort::SendKernelCommand(static_cast<uint32_t>(on));
    // A class the driver did not switch is not on: the next start asks again.
    if (status != Status::Success) state.classFlags[eventClass].store(0);
    return status;
}

Status StopClass(EventClass eventClass, KernelCommandCode off) {
    State& state = Get();
    if (!state.running.load()) return GLOG_FAIL(Status::DriverNotLoaded);
    uint32_t expected = 1;
    if (!state.classFlags[eventClass].compare_exchange_strong(expected, 0)) return Status::Success;
    const Status status = CompletionPort::SendKernelCommand(static_cast<uint32_t>(off));
    if (status != Status::Success) state.classFlags[eventClass].store(1);
    return status;
}

}  // namespace

namespace CompletionPort {

// ---- Commands -----------------------------------------------------------------------------

Status SendKernelCommandEx(std::span<uint8_t> buffer) {
    if (buffer.empty()) return GLOG_FAIL(Status::InvalidInput);
    if (!Get().bound.load()) return GLOG_FAIL(Status::InvalidState);
    const std::shared_ptr<FilterLibrary::Port> port = CurrentPort();
    uint32_t returned = 0;
    const FilterLibrary::HRESULT hr =
        port ? port->SendMessage(buffer, &returned) : FilterLibrary::FromWin32(Platform::kErrorInvalidHandle);
    if (hr >= 0) return Status::Success;
    // The driver's STATUS_NOT_SUPPORTED: a command this driver does not know.
    if ((static_cast<uint32_t>(hr) & 0xFFFF) == Platform::kErrorNotSupported) return Status::NotSupported;
    GLOG_STATUS(Status::SendFailure);
    GLOG(Logging::Debug, "SendKernelCommandEx Failed with HR: 0x%X", static_cast<unsigned>(hr));
    return Status::SendFailure;
}

Status SendKernelCommand(uint32_t code) {
    std::vector<uint8_t> command = driver::EncodeKernelCommand(code);
    const Status status = SendKernelCommandEx(command);
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

// ---- Event-class switches -----------------------------------------------------------------

Status StartProcessEvents() { return StartClass(kProcessClass, KernelCommandCode::ProcessEventsOn); }
Status StopProcessEvents() { return StopClass(kProcessClass, KernelCommandCode::ProcessEventsOff); }
Status StartFileWriteEvents() { return StartClass(kFileWriteClass, KernelCommandCode::FileWriteEventsOn); }
Status StopFileWriteEvents() { return StopClass(kFileWriteClass, KernelCommandCode::FileWriteEventsOff); }
Status StartRegistryEvents() { return StartClass(kRegistryClass, KernelCommandCode::RegistryEventsOn); }
Status StopRegistryEvents() { return StopClass(kRegistryClass, KernelCommandCode::RegistryEventsOff); }
Status StartSyncImageLoadEvents() {
    return StartClass(kSyncImageLoadClass, KernelCommandCode::SyncImageLoadCheckOn);
}
Status StopSyncImageLoadEvents() {
    return StopClass(kSyncImageLoadClass, KernelCommandCode::SyncImageLoadCheckOff);
}
Status StartAsyncImageLoadEvents() { return StartClass(kAsyncImageLoadClass, KernelCommandCode::ImageLoadEventsOn); }
Status StopAsyncImageLoadEvents() { return StopClass(kAsyncImageLoadClass, KernelCommandCode::ImageLoadEventsOff); }
Status StartNetworkEvents() { return StartClass(kNetworkClass, KernelCommandCode::NetworkEventsOn); }
Status StopNetworkEvents() { return StopClass(kNetworkClass, KernelCommandCode::NetworkEventsOff); }
Status StartFileOpenEvents() { return StartClass(kFileOpenClass, KernelCommandCode::SyncOfficeOpenCheckOn); }
Status StopFileOpenEvents() { return StopClass(kFileOpenClass, KernelCommandCode::SyncOfficeOpenCheckOff); }

// ---- Process trust ------------------------------------------------------------------------

Status SetProcessTrust(uint32_t processId, uint64_t creationTime, uint32_t flags) {
    const auto payload = driver::EncodeProcessTrustPayload(processId, flags, creationTime);
    std::vector<uint8_t> command = driver::EncodeKernelCommand(KernelCommandCode::SetProcessTrust, payload);
    if (command.empty()) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = SendKernelCommandEx(command);
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

Status SetTrustForRunningProcesses() {
    std::vector<ProcessInfo> processes;
    const Status listed = Processes::EnumerateProcesses(&processes, ProcessInfoFlags::ParentAndStart, nullptr);
    if (listed != Status::Success) return GLOG_FAIL(listed);
    // Failures are told in one line: without a driver every process fails (hundreds of lines
    // a second on a busy machine, one each).
    size_t tried = 0;
    size_t failed = 0;
    uint32_t firstFailed = 0;
    Status firstStatus = Status::Success;
    for (const ProcessInfo& process : processes) {
        const uint32_t processId = static_cast<uint32_t>(process.pid);
        // The driver names a process by its id and start time; a process that is gone by now
        // cannot be opened and is skipped.
        Platform::ProcessRef opened;
        if (!Platform::OpenProcess(processId, &opened)) continue;
        ++tried;
        const uint64_t creationTime = Platform::StartTicksToFileTime(opened.startTicks);
        if (const Status status = SetProcessTrust(processId, creationTime, GetTrustFlags(processId));
            status != Status::Success && failed++ == 0) {
            firstFailed = processId;
            firstStatus = status;
        }
    }
    if (failed != 0) {
        GLOG(Logging::Warning, "Failed to set process trust for %zu of %zu processes (the first: PID %u, %s)", failed,
             tried, firstFailed, Status::ToString(firstStatus.value));
    }
    return Status::Success;
}

// ---- Replies ------------------------------------------------------------------------------

KernelReply* CreateReply(std::span<const uint8_t> frame) {
    driver::MessageHeader header;
    std::span<const uint8_t> record;
    if (frame.empty() || !driver::DecodeMessageFrame(frame, &header, &record)) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    const uint32_t type = static_cast<uint32_t>(driver::PeekMessageType(record).value_or(KernelMessageType{}));
    switch (static_cast<KernelMessageType>(type)) {
        case KernelMessageType::SyncMsgFileModified:
        case KernelMessageType::SyncMsgProcessCreation:
        case KernelMessageType::SyncMsgThreadCreation:
        case KernelMessageType::SyncMsgFileOpen:
        case KernelMessageType::SyncMsgToken:
        case KernelMessageType::SyncMsgTokenManipulation:
        case KernelMessageType::SyncMsgMbrChange: break;
        default:
            GLOG(Logging::Debug, "Unsupported message type ([%d]).", static_cast<int>(type));
            GLOG_STATUS(Status::NotSupported);
            return nullptr;
    }
    KernelReply* reply = new (std::nothrow) KernelReply();
    if (reply == nullptr) {
        GLOG_STATUS(Status::OutOfMemory);
        return nullptr;
    }
    reply->type = type;
    reply->messageId = header.messageId;
    if (type == static_cast<uint32_t>(KernelMessageType::SyncMsgProcessCreation)) {
        driver::layout::FieldReader reader(record);
        // An image-load check asks about a library, not a new process: no trust flags.
        if (reader.Get(driver::process::kImageLoadCheck) == 0) reply->trustFlags = TrustFlagsOfCreation(record);
    }
    return reply;
}

Status ReplyFileModified(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, false, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgFileModifiedReply  Failed with HR: 0x%X", static_cast<unsigned>(hr));
    }
    return status;
}

Status ReplyProcessCreation(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, true, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgProcessCreationReply Failed with HR: 0x%X, size = %d", static_cast<unsigned>(hr),
             kProcessCreationReplyBody);
    }
    return status;
}

Status ReplyThreadCreation(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, false, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgThreadCreationReply Failed with HR: 0x%X", static_cast<unsigned>(hr));
    }
    return status;
}

Status ReplyFileOpen(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, false, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgFileOpenReply Failed with HR: 0x%X", static_cast<unsigned>(hr));
    }
    return status;
}

Status ReplyToken(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, false, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgTokenReply Failed with HR: 0x%X", static_cast<unsigned>(hr));
    }
    return status;
}

Status ReplyTokenManipulation(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, false, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgTokenManipulationReply Failed with HR: 0x%X", static_cast<unsigned>(hr));
    }
    return status;
}

Status ReplyMbrChange(KernelReply* reply, const uint32_t* verdict) {
    FilterLibrary::HRESULT hr = 0;
    const Status status = Transmit(reply, verdict, false, &hr);
    if (status == kReplyRefused) {
        GLOG_STATUS(status);
        GLOG(Logging::Debug, "SyncMsgMbrChangeReply Failed with HR: 0x%X", static_cast<unsigned>(hr));
    }
    return status;
}

Status SendDefaultReply(std::span<const uint8_t> message, KernelReply* reply) {
    if (message.empty() || reply == nullptr) {
        FreeReply(reply);
        return GLOG_FAIL(Status::InvalidParameter);
    }
    // A whole frame is accepted as well as its record.
    const std::span<const uint8_t> record =
        message.size() == driver::kMessageFrameSize ? message.subspan(driver::kPortHeaderSize) : message;
    const uint32_t type = static_cast<uint32_t>(driver::PeekMessageType(record).value_or(KernelMessageType{}));
    const uint32_t verdict = 0;
    Status status = Status::Success;
    switch (static_cast<KernelMessageType>(type)) {
        case KernelMessageType::SyncMsgFileModified: status = ReplyFileModified(reply, &verdict); break;
        case KernelMessageType::SyncMsgProcessCreation: status = ReplyProcessCreation(reply, &verdict); break;
        case KernelMessageType::SyncMsgThreadCreation: status = ReplyThreadCreation(reply, &verdict); break;
        case KernelMessageType::SyncMsgFileOpen: status = ReplyFileOpen(reply, &verdict); break;
        case KernelMessageType::SyncMsgToken: status = ReplyToken(reply, &verdict); break;
        case KernelMessageType::SyncMsgTokenManipulation: status = ReplyTokenManipulation(reply, &verdict); break;
        case KernelMessageType::SyncMsgMbrChange: status = ReplyMbrChange(reply, &verdict); break;
        default:
            GLOG(Logging::Debug, "Unknown synchronous message response type ([%d]).", static_cast<int>(type));
            FreeReply(reply);
            return Status::NotSupported;
    }
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

void FreeReply(KernelReply* reply) {
    delete reply;
}

}  // namespace CompletionPort
}  // namespace gardelin
