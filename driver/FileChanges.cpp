#include "driver/FileChanges.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "driver/FileClassification.h"
#include "driver/FileRecords.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {

namespace {

constexpr uint32_t kSystemProcessId = 4;
constexpr uint32_t kNoProcess = 0xFFFFFFFF;
// The rights that let a handle change a file: without one of them its cleanup has nothing
// to report.
constexpr uint32_t kChangingAccess = kernel::kDelete | kernel::kFileWriteData | kernel::kFileAppendData;
// The handle flags that send a report past the cleanup, as an asynchronous record: an
// oplock or an unreadable header means the agent cannot read the file while it is open.
constexpr uint32_t kHandleDeferFlags = kHandleOplock | kHandleHeaderUnreadable;
constexpr uint32_t kActionCreated = 0;
constexpr uint32_t kActionModified = 1;
constexpr uint32_t kActionDeleted = 2;
constexpr uint32_t kActionRenamed = 3;
constexpr uint32_t kActionOverwritten = 4;

// Handed from pre- to post-set-information.
struct SetInformationContext {
    std::optional<kernel::FileNameInformation> destination;  // renames
    std::shared_ptr<StreamContext> stream;
    std::shared_ptr<StreamHandleContext> newHandle;          // renames
    bool replaceIfExists = false;
};

// Handed from pre- to post-cleanup.
struct CleanupContext {
    kernel::FileNameInformation name;
    std::shared_ptr<StreamContext> stream;
    std::shared_ptr<StreamHandleContext> handle;
    std::shared_ptr<InstanceContext> instance;
    uint32_t sessionId = 0;
    uint32_t responsibleParent = 0;
};

template <typename Context>
std::shared_ptr<Context> As(std::shared_ptr<void> context) {
    return std::static_pointer_cast<Context>(std::move(context));
}

bool IsOplockRequest(uint32_t controlCode) {
    switch (controlCode) {
        case kFsctlRequestOplockLevel1:
        case kFsctlRequestOplockLevel2:
        case kFsctlRequestBatchOplock:
        case kFsctlRequestFilterOplock:
        case kFsctlRequestOplock: return true;
        default: return false;
    }
}

// A change by `processId` (a write, a size change, a deletion): the file is written since
// its last report when the writer changes, and any clean verdict is void.
void NoteChange(StreamContext& stream, uint32_t processId) {
    std::lock_guard lock(stream.lock);
    if (processId != stream.lastWriter) {
        stream.state = kStreamWritten;
        stream.lastWriter = processId;
    }
    stream.cleanVerdictTime = 0;
    ++stream.changes;
}

// The destination of a rename (or the tunnelled name) as a full name on the file's volume:
// a name given under the volume's device name is kept, a volume-relative one is put under
// it.
kernel::FileNameInformation FullName(const std::u16string& target, const std::u16string& volume) {
    std::u16string full;
    const bool underVolume = !volume.empty() && target.size() > volume.size() &&
                             target.compare(0, volume.size(), volume) == 0 && target[volume.size()] == u'\\';
    if (underVolume) {
        full = target;
    } else {
        full = volume;
        if (target.empty() || target.front() != u'\\') full.push_back(u'\\');
        full.append(target);
    }
    return kernel::FilterManager::ParseFileName(full, volume);
}

// The open's parameters and result, as the handle context keeps them, into a record.
void CopyOpen(const StreamHandleContext& handle, FileModifiedRecord* record) {
    record->desiredAccess = handle.desiredAccess;
    record->shareAccess = handle.shareAccess;
    record->createOptions = handle.createOptions;
    record->createDisposition = handle.createDisposition;
    record->fileAttributes = handle.fileAttributes;
    record->createInformation = handle.createInformation;
}

}  // namespace

FileChangeMonitor::FileChangeMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters,
                                     DriverSettings& settings, ProcessTable& processes, Messaging& messaging)
    : kernel_(kernel), filters_(filters), settings_(settings), processes_(processes), messaging_(messaging) {}

bool FileChangeMonitor::IsAgent(uint32_t processId) const {
    const uint32_t agent = settings_.agentProcessId.load();
    return agent != 0 && processId == agent;
}

bool FileChangeMonitor::IsTrusted(uint32_t processId) const {
    return processes_.qvProcessHasFlag(processId, kProcessNoFileReporting);
}

uint32_t FileChangeMonitor::ParentOf(uint32_t processId) const {
    uint32_t parent = 0;
    if (processes_.qvLookupParentProcessId(processId, &parent) != NtStatus::STATUS_SUCCESS) return 0;
    return parent;
}

// ---------------------------------------------------------------------------------------
// Writes

kernel::PreOperationStatus FileChangeMonitor::qvPreWrite(kernel::CallbackData* data,
                                                         std::shared_ptr<void>* completion) {
    using kernel::PreOperationStatus;
    const uint32_t mbrWriteCheck = settings_.mbrWriteCheck.load();
    if (settings_.fileWriteEvents.load() == 0 && settings_.syncImageLoadCheck.load() == 0 && mbrWriteCheck == 0) {
        return PreOperationStatus::SuccessNoCallback;
    }
    const uint32_t processId = data->requestor.processId;
    if (IsAgent(processId)) return PreOperationStatus::SuccessNoCallback;
    const uint32_t fileFlags = filters_.FileObjectFlags(data->fileObject);
    // The System process flushing pages written before the handle was closed: the change
    // was seen when it was written.
    if (processId == kSystemProcessId && data->write.nocacheSynchronousPaging &&
        (fileFlags & kernel::kFoCleanupComplete) != 0) {
        return PreOperationStatus::SuccessNoCallback;
    }

    if (mbrWriteCheck != 0 && (fileFlags & kernel::kFoVolumeOpen) != 0) {
        const auto instance = As<InstanceContext>(filters_.GetInstanceContext(data->instance));
        if (instance && instance->IsRawFirstDisk()) return PreBootSectorWrite(data, mbrWriteCheck);
    }

    const auto stream = As<StreamContext>(filters_.GetStreamContext(data->fileObject));
    if (!stream) return PreOperationStatus::SuccessNoCallback;
    if ((stream->flags.load() & kStreamTracked) == 0 && stream->typeBits.load() == kTypeAlways) {
        return PreOperationStatus::SuccessNoCallback;
    }
    if (IsTrusted(processId)) return PreOperationStatus::SuccessNoCallback;
    if (completion != nullptr) *completion = stream;
    return PreOperationStatus::SuccessWithCallback;
}

kernel::PreOperationStatus FileChangeMonitor::PreBootSectorWrite(kernel::CallbackData* data,
                                                                 uint32_t mbrWriteCheck) {
    using kernel::PreOperationStatus;
    const kernel::Requestor& requestor = data->requestor;
    // Only the first sector holds the boot code; a write that has a file name is not a
    // write to the raw disk.
    if (IsTrusted(requestor.processId) || filters_.HasFileName(data->fileObject) ||
        static_cast<int64_t>(data->write.byteOffset) >= static_cast<int64_t>(kBootSectorSize)) {
        return PreOperationStatus::SuccessNoCallback;
    }
    BootSectorRecord record;
    record.time = kernel_.SystemTime();
    record.processId = requestor.processId;
    record.threadId = requestor.threadId;
    record.sessionId = requestor.sessionId;
    record.diskOffset = data->write.byteOffset;
    const size_t length = data->write.data.size();
    record.writeLength = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
    record.sectorSize = kBootSectorSize;
    // Data that cannot be mapped is not sent: the agent decides on the offset and length.
    if (data->write.mappable) {
        std::copy_n(data->write.data.begin(), std::min<size_t>(length, record.data.size()), record.data.begin());
    }
    std::array<uint8_t, kVerdictReplyBodySize> reply{};
    const int32_t status = messaging_.Ask(record, true, reply);
    const uint32_t verdict = DecodeVerdictReplyBody(reply);
    // Only an answer obeyed (mode 1) refuses the write; a missing one never does.
    if (NtStatus::IsSuccess(status) && mbrWriteCheck == 1 && verdict != 0) {
        data->status = NtStatus::STATUS_ACCESS_DENIED;
        data->information = 0;
        return PreOperationStatus::Complete;
    }
    return PreOperationStatus::SuccessNoCallback;
}

void FileChangeMonitor::qvPostWrite(kernel::CallbackData* data, std::shared_ptr<void> completion) {
    const auto stream = As<StreamContext>(std::move(completion));
    if (!stream) return;
    const uint32_t processId = data->requestor.processId;
    if (NtStatus::IsSuccess(data->status) && data->information > 0 && processId != 0) NoteChange(*stream, processId);
}

// ---------------------------------------------------------------------------------------
// Set information: renames and size changes

kernel::PreOperationStatus FileChangeMonitor::qvPreSetInformation(kernel::CallbackData* data,
                                                                  std::shared_ptr<void>* completion) {
    using kernel::FileInformationClass;
    using kernel::PreOperationStatus;
    if (settings_.fileWriteEvents.load() == 0) return PreOperationStatus::SuccessNoCallback;
    const uint32_t processId = data->requestor.processId;
    if (IsAgent(processId) || filters_.IsDirectory(data->fileObject)) return PreOperationStatus::SuccessNoCallback;
    const auto instance = As<InstanceContext>(filters_.GetInstanceContext(data->instance));
    if (!instance || instance->skip) return PreOperationStatus::SuccessNoCallback;

    bool rename = false;
    switch (data->setInformation.infoClass) {
        case FileInformationClass::Rename:
        case FileInformationClass::RenameEx: rename = true; break;
        case FileInformationClass::Allocation:
        case FileInformationClass::EndOfFile:
        case FileInformationClass::ValidDataLength: break;
        default: return PreOperationStatus::SuccessNoCallback;
    }
    if (IsTrusted(processId)) return PreOperationStatus::SuccessNoCallback;

    auto context = std::make_shared<SetInformationContext>();
    if (!rename) {
        context->stream = As<StreamContext>(filters_.GetStreamContext(data->fileObject));
        if (!context->stream) return PreOperationStatus::SuccessNoCallback;
        if (completion != nullptr) *completion = std::move(context);
        return PreOperationStatus::Synchronize;
    }

    // A rename: a fresh handle context keeps the name the file had, so the cleanup can
    // report both; the open's facts carry over from the handle's current context.
    auto handle = std::make_shared<StreamHandleContext>();
    handle->opener = processId;
    if (const auto current = As<StreamHandleContext>(filters_.GetStreamHandleContext(data->fileObject))) {
        handle->flags.store(current->flags.load());
        handle->desiredAccess = current->desiredAccess;
        handle->shareAccess = current->shareAccess;
        handle->createOptions = current->createOptions;
        handle->createDisposition = current->createDisposition;
        handle->fileAttributes = current->fileAttributes;
        handle->createInformation = current->createInformation;
        std::lock_guard lock(current->lock);
        handle->openerThread = current->openerThread;
    }
    kernel::FileNameInformation saved;
    if (filters_.GetFileName(data->fileObject, &saved) != NtStatus::STATUS_SUCCESS) {
        return PreOperationStatus::SuccessNoCallback;
    }
    const std::u16string volume = saved.volume;
    {
        std::lock_guard lock(handle->lock);
        handle->savedName = std::move(saved);
    }
    filters_.SetStreamHandleContext(data->fileObject, handle, true);
    if (data->setInformation.renameTarget.empty()) return PreOperationStatus::SuccessNoCallback;
    context->destination = FullName(data->setInformation.renameTarget, volume);
    context->stream = As<StreamContext>(filters_.GetStreamContext(data->fileObject));
    context->newHandle = std::move(handle);
    context->replaceIfExists = data->setInformation.replaceIfExists;
    if (completion != nullptr) *completion = std::move(context);
    return PreOperationStatus::Synchronize;
}

void FileChangeMonitor::qvPostSetInformation(kernel::CallbackData* data, std::shared_ptr<void> completion) {
    const auto context = As<SetInformationContext>(std::move(completion));
    if (!context || !NtStatus::IsSuccess(data->status)) return;
    const uint32_t processId = data->requestor.processId;

    if (context->destination) {
        // The file system may give the file a tunnelled name in place of the one asked.
        if (!data->setInformation.tunnelledName.empty()) {
            context->destination = FullName(data->setInformation.tunnelledName, context->destination->volume);
        }
        if (context->newHandle) {
            {
                std::lock_guard lock(context->newHandle->lock);
                context->newHandle->opener = processId;
            }
            context->newHandle->state.exchange(kHandleRenamed);
            uint32_t bits = kTypeAlways;
            const bool matched = qvClassifyExtension(context->destination->extension, &bits);
            if (context->stream) {
                // An image stays an image whatever it is called now.
                std::lock_guard lock(context->stream->lock);
                if ((context->stream->typeBits.load() & kTypeExecutable) == 0) context->stream->typeBits.store(bits);
            } else if (matched) {
                auto stream = std::make_shared<StreamContext>();
                stream->flags.store(kStreamTracked);
                stream->typeBits.store(bits);
                filters_.SetStreamContext(data->fileObject, std::move(stream));
            }
        }
        return;
    }

    if (context->stream && processId != 0) NoteChange(*context->stream, processId);
}

// ---------------------------------------------------------------------------------------
// File-system control: oplock requests

kernel::PreOperationStatus FileChangeMonitor::qvPreFileSystemControl(kernel::CallbackData* data) {
    if (settings_.fileWriteEvents.load() != 0 && !IsAgent(data->requestor.processId) &&
        IsOplockRequest(data->controlCode)) {
        if (const auto handle = As<StreamHandleContext>(filters_.GetStreamHandleContext(data->fileObject))) {
            handle->flags.fetch_or(kHandleOplock);
        }
    }
    return kernel::PreOperationStatus::SuccessNoCallback;
}

// ---------------------------------------------------------------------------------------
// Cleanup

kernel::PreOperationStatus FileChangeMonitor::qvPreCleanup(kernel::CallbackData* data,
                                                           std::shared_ptr<void>* completion) {
    using kernel::PreOperationStatus;
    if (settings_.fileWriteEvents.load() == 0) return PreOperationStatus::SuccessNoCallback;
    const uint32_t processId = data->requestor.processId;
    if (IsAgent(processId)) return PreOperationStatus::SuccessNoCallback;
    const auto instance = As<InstanceContext>(filters_.GetInstanceContext(data->instance));
    if (!instance || instance->skip || IsTrusted(processId)) return PreOperationStatus::SuccessNoCallback;
    kernel::FileNameInformation name;
    if (filters_.GetFileName(data->fileObject, &name) != NtStatus::STATUS_SUCCESS) {
        return PreOperationStatus::SuccessNoCallback;
    }

    const auto handle = As<StreamHandleContext>(filters_.GetStreamHandleContext(data->fileObject));
    const auto stream = As<StreamContext>(filters_.GetStreamContext(data->fileObject));
    const uint32_t sessionId = data->requestor.sessionId;
    bool changed = false;  // written by this process, created or overwritten
    bool deleted = false;
    uint32_t responsible = 0;

    const bool mayHaveChanged =
        stream && !(handle && (handle->desiredAccess & kChangingAccess) == 0) &&
        !((stream->flags.load() & kStreamTracked) == 0 && stream->typeBits.load() == kTypeAlways);
    if (mayHaveChanged) {
        const uint32_t handleFlags = handle ? handle->flags.load() : 0;
        deleted = (filters_.FileObjectFlags(data->fileObject) & kernel::kFoDeletePending) != 0 ||
                  (handleFlags & kHandleDeleteOnClose) != 0;
        if (deleted && processId != 0) {
            std::lock_guard lock(stream->lock);
            stream->cleanVerdictTime = 0;
            ++stream->changes;
            stream->state = kStreamWritten;
            stream->lastWriter = processId;
        }
        bool written = false;
        uint32_t lastWriter = 0;
        {
            std::lock_guard lock(stream->lock);
            lastWriter = stream->lastWriter;
            written = handle && lastWriter == processId && stream->state == kStreamWritten;
        }
        const bool created = (handleFlags & kHandleCreated) != 0;
        const bool overwritten = (handleFlags & kHandleOverwritten) != 0;
        changed = written || created || overwritten;
        if (created || overwritten) {
            if (handle) {
                std::lock_guard lock(handle->lock);
                responsible = handle->opener;
            } else {
                responsible = kNoProcess;
            }
        } else {
            responsible = lastWriter;
        }

        // A file created or overwritten under a name that is not an image's may still
        // be one: look at its first bytes once, now that it has been written.
        if (handle && (handleFlags & kHandleDeferFlags) == 0 && (handleFlags & kHandleRereadHeader) != 0 &&
            (stream->flags.load() & kStreamTracked) != 0) {
            stream->flags.fetch_and(~kStreamTracked);
            uint64_t size = 0;
            bool isExecutable = false;
            const int32_t status = qvReadFileHeader(filters_, data->instance, data->fileObject,
                                                    settings_.maxFileSize.load(), &size, &isExecutable);
            if (!NtStatus::IsSuccess(status)) {
                handle->flags.fetch_or(kHandleHeaderUnreadable);
            } else if (isExecutable) {
                stream->typeBits.fetch_or(settings_.fileOpenMode.load() != 0 ? (kTypeExecutable | kTypeWatched)
                                                                             : kTypeExecutable);
            }
        }

        const uint32_t flagsNow = handle ? handle->flags.load() : 0;
        const uint32_t typeBits = stream->typeBits.load();
        const bool onlyWritten = typeBits == kTypeAlways && !created && !overwritten && !deleted;
        if (changed && (flagsNow & kHandleReadNotShared) == 0 && (flagsNow & kHandleDeferFlags) == 0 && !onlyWritten) {
            FileModifiedRecord record;
            record.processId = responsible;
            record.parentId = ParentOf(responsible);
            record.sessionId = sessionId;
            record.action = created       ? kActionCreated
                            : overwritten ? kActionOverwritten
                            : deleted     ? kActionDeleted
                                          : kActionModified;
            record.fileType = typeBits;
            record.handleFlags = 0;
            if (handle) {
                CopyOpen(*handle, &record);
                std::lock_guard lock(handle->lock);
                record.threadId = handle->openerThread;
            }
            record.name = name.name;
            // The agent reads the file while the handle still stands; its verdict is not
            // consulted, and a time-out counts as looked at.
            const int32_t status =
                SendFileModified(messaging_, settings_, kernel_, std::move(record), instance.get(), true);
            if (NtStatus::IsSuccess(status)) {
                std::lock_guard lock(stream->lock);
                stream->state = kStreamReported;
            }
        }
    }

    // A rename is reported once, after the fact, with the name the file had before it.
    if (handle && handle->state.load() == kHandleRenamed && (handle->flags.load() & kHandleOplock) == 0) {
        FileModifiedRecord record;
        record.sessionId = sessionId;
        record.action = kActionRenamed;
        record.handleFlags = handle->flags.load() & kHandleDeferFlags;
        record.fileType = stream ? stream->typeBits.load() : kTypeAlways;
        CopyOpen(*handle, &record);
        {
            std::lock_guard lock(handle->lock);
            record.processId = handle->opener;
            record.threadId = handle->openerThread;
            if (handle->savedName) record.secondName = handle->savedName->name;
        }
        record.parentId = ParentOf(record.processId);
        record.name = name.name;
        const int32_t status =
            SendFileModified(messaging_, settings_, kernel_, std::move(record), instance.get(), false);
        if (NtStatus::IsSuccess(status)) handle->state.exchange(kHandleReported);
    }

    // The agent cannot read the file before the handle goes (an oplock, an exclusive open,
    // an unreadable header): the report waits until the file system's cleanup is done.
    if (stream && handle && changed && !deleted &&
        (handle->flags.load() & (kHandleDeferFlags | kHandleReadNotShared)) != 0) {
        auto context = std::make_shared<CleanupContext>();
        context->name = std::move(name);
        context->stream = stream;
        context->handle = handle;
        context->instance = instance;
        context->sessionId = sessionId;
        context->responsibleParent = ParentOf(responsible);
        if (completion != nullptr) *completion = std::move(context);
        return PreOperationStatus::Synchronize;
    }

    // Every cleanup ends the tracking of this change: the next one starts from the next
    // open or writer.
    if (handle) {
        if (stream) stream->flags.store(0);
        handle->flags.store(0);
    }
    return PreOperationStatus::SuccessNoCallback;
}

void FileChangeMonitor::qvPostCleanup(kernel::CallbackData* data, std::shared_ptr<void> completion) {
    const auto context = As<CleanupContext>(std::move(completion));
    if (!context || !context->stream) return;
    StreamContext& stream = *context->stream;
    const auto& handle = context->handle;
    if (handle && (handle->desiredAccess & kChangingAccess) == 0) return;

    uint32_t handleFlags = handle ? handle->flags.load() : 0;
    const bool created = (handleFlags & kHandleCreated) != 0;
    const bool overwritten = (handleFlags & kHandleOverwritten) != 0;
    if ((handleFlags & kHandleDeferFlags) == 0 && (stream.flags.load() & kStreamTracked) != 0 &&
        (stream.typeBits.load() & kTypeExecutable) == 0) {
        uint64_t size = 0;
        bool isExecutable = false;
        const int32_t status = qvReadFileHeader(filters_, data->instance, data->fileObject,
                                                settings_.maxFileSize.load(), &size, &isExecutable);
        if (!NtStatus::IsSuccess(status)) {
            handleFlags |= kHandleHeaderUnreadable;
        } else if (isExecutable) {
            stream.typeBits.fetch_or(settings_.fileOpenMode.load() != 0 ? (kTypeExecutable | kTypeWatched)
                                                                        : kTypeExecutable);
        }
    }

    uint32_t responsible = 0;
    if ((created || overwritten) && handle) {
        std::lock_guard lock(handle->lock);
        responsible = handle->opener;
    } else {
        std::lock_guard lock(stream.lock);
        responsible = stream.lastWriter;
    }

    const uint32_t typeBits = stream.typeBits.load();
    if (typeBits != kTypeAlways || created || overwritten) {
        const bool deferred = (handleFlags & kHandleDeferFlags) != 0;
        if (!deferred || handle) {
            FileModifiedRecord record;
            record.processId = responsible;
            record.parentId = context->responsibleParent;
            record.sessionId = context->sessionId;
            record.action = created ? kActionCreated : overwritten ? kActionOverwritten : kActionModified;
            record.fileType = typeBits;
            record.handleFlags = deferred ? (handleFlags & kHandleDeferFlags) : 0;
            if (handle) {
                CopyOpen(*handle, &record);
                std::lock_guard lock(handle->lock);
                record.threadId = handle->openerThread;
            }
            record.name = context->name.name;
            SendFileModified(messaging_, settings_, kernel_, std::move(record), context->instance.get(), !deferred);
        }
    }

    if (handle) {
        stream.flags.store(0);
        handle->flags.store(0);
    }
}

}  // namespace gardelin::driver
