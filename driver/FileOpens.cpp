#include "driver/FileOpens.h"

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "driver/FileClassification.h"
#include "driver/FileRecords.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {
namespace {

// Desired access: execute without write data and without read EA is how an image is
// opened for execution.
constexpr uint32_t kExecuteMask = kernel::kFileWriteData | kernel::kFileReadEa | kernel::kFileExecute;
constexpr uint32_t kExecuteOnly = kernel::kFileExecute;
// What counts as opening for a change: delete, write data, append data.
constexpr uint32_t kWriteAccess = kernel::kDelete | kernel::kFileWriteData | kernel::kFileAppendData;
// The oplock requests carried by the create options.
constexpr uint32_t kOplockOptions = kernel::kFileOpenRequiringOplock | kernel::kFileCompleteIfOplocked;
constexpr uint32_t kCreateOptionsMask = 0x00FFFFFF;

// Open-classification bits of a file-open record.
constexpr uint32_t kOpenExecutableForExecution = 2;
constexpr uint32_t kOpenOfficeByOffice = 8;
constexpr uint32_t kOpenReported = 0x10;

// A file not bigger than this, opened exclusively, is tracked even when nothing else
// makes it interesting: it may be about to become anything.
constexpr uint64_t kTinyFileSize = 2;

// The open's outcome for its file.
struct CreateOutcome {
    bool created = false;
    bool overwritten = false;
};

CreateOutcome Outcome(uint32_t disposition, uint64_t information) {
    CreateOutcome outcome;
    switch (disposition) {
        case kernel::kFileCreate: outcome.created = true; break;
        case kernel::kFileSupersede:
        case kernel::kFileOpenIf:
        case kernel::kFileOverwrite:
        case kernel::kFileOverwriteIf:
            outcome.created = information == kernel::kFileCreated;
            outcome.overwritten = information == kernel::kFileOverwritten || information == kernel::kFileSuperseded;
            break;
        default: break;
    }
    return outcome;
}

// The open's classification bits (file-open records), from its extension's classes.
uint32_t OpenClassification(std::u16string_view extension, bool executeOnly, bool officeApplication,
                            const CreateSwitches& switches) {
    uint32_t extensionBits = kTypeAlways;
    (void)qvClassifyExtension(extension, &extensionBits);
    uint32_t openBits = kTypeAlways;
    if ((extensionBits & kTypeWatched) == 0) return openBits;
    if ((extensionBits & kTypeExecutable) != 0) {
        if (switches.syncImageLoadCheck == 0 && executeOnly) openBits |= kOpenExecutableForExecution;
        if (switches.fileOpenMode != 0) openBits |= kOpenReported;
    } else if ((extensionBits & kTypeOfficeDocument) != 0) {
        // Any process's open of a document is reported when reporting is on; only an
        // Office application's is held for the Office check.
        if (switches.fileOpenMode != 0) openBits |= kOpenReported;
        if (officeApplication && switches.syncOfficeOpenCheck != 0) openBits |= kOpenOfficeByOffice;
    } else if (switches.fileOpenMode != 0) {
        openBits |= kOpenReported;
    }
    return openBits;
}

}  // namespace

FileOpenMonitor::FileOpenMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters, DriverSettings& settings,
                                 ProcessTable& processes, Messaging& messaging, const std::atomic<bool>& unloading)
    : kernel_(kernel),
      filters_(filters),
      settings_(settings),
      processes_(processes),
      messaging_(messaging),
      unloading_(unloading) {}

kernel::PreOperationStatus FileOpenMonitor::qvPreCreate(kernel::CallbackData* data,
                                                        std::shared_ptr<void>* completion) {
    using kernel::PreOperationStatus;
    if (data == nullptr) return PreOperationStatus::SuccessNoCallback;
    // Switches are read once: a change in the middle of the open applies to the next one.
    CreateSwitches switches;
    switches.fileWriteEvents = settings_.fileWriteEvents.load();
    switches.syncImageLoadCheck = settings_.syncImageLoadCheck.load();
    switches.syncOfficeOpenCheck = settings_.syncOfficeOpenCheck.load();
    switches.fileOpenMode = settings_.fileOpenMode.load();
    if (switches.fileWriteEvents == 0 && switches.syncImageLoadCheck == 0 && switches.syncOfficeOpenCheck != 1 &&
        switches.fileOpenMode == 0) {
        return PreOperationStatus::SuccessNoCallback;
    }

    std::shared_ptr<InstanceContext> instance;
    if (!qvConcernsUs(*data, &instance)) return PreOperationStatus::SuccessNoCallback;
    const kernel::Requestor& requestor = data->requestor;
    const kernel::CreateParameters& create = data->create;

    // An open that asks for an oplock must not be held up by a read of its own file.
    uint32_t handleFlags = (create.createOptions & kOplockOptions) != 0 ? kHandleOplock : 0;

    // The name, and who is asking.
    kernel::FileNameInformation name;
    if (!NtStatus::IsSuccess(filters_.GetFileName(data->fileObject, &name))) {
        return PreOperationStatus::SuccessNoCallback;
    }
    uint32_t marks = 0;
    if (!NtStatus::IsSuccess(processes_.qvGetProcessNameFlags(requestor.processId, &marks))) {
        return PreOperationStatus::SuccessNoCallback;
    }
    const bool officeApplication = (marks & kMarkOfficeApplication) != 0;

    const uint32_t access = create.desiredAccess;
    const bool executeOnly = (access & kExecuteMask) == kExecuteOnly;
    const uint32_t openBits = OpenClassification(name.extension, executeOnly, officeApplication, switches);

    uint32_t parentId = 0;
    (void)processes_.qvLookupParentProcessId(requestor.processId, &parentId);
    if (qvReportOpen(*data, name, parentId, openBits, officeApplication, switches)) {
        data->status = NtStatus::STATUS_ACCESS_DENIED;
        data->information = 0;
        return PreOperationStatus::Complete;
    }

    // Tracking: an image about to run, or an open that may change the file.
    const bool imageCheckWanted = switches.syncImageLoadCheck != 0 && !requestor.kernelMode && executeOnly;
    const bool writeOpen = switches.fileWriteEvents != 0 && (access & kWriteAccess) != 0;
    if (!imageCheckWanted && !writeOpen) return PreOperationStatus::SuccessNoCallback;

    auto context = std::make_shared<CreateContext>();
    context->imageCheckWanted = imageCheckWanted;
    context->typeBits = kTypeAlways;
    if ((create.shareAccess & kernel::kFileShareRead) == 0 &&
        !qvLearnUnsharedFile(*data, name, *instance, parentId, &handleFlags, context.get())) {
        return PreOperationStatus::SuccessNoCallback;
    }

    // The create context carries it all to the post-operation.
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return PreOperationStatus::SuccessNoCallback;
    }
    context->handleFlags = handleFlags & (kHandleOplock | kHandleHeaderUnreadable);
    context->classMatched = (context->typeBits & ~kTypeAlways) != 0;
    context->name = std::move(name);
    if (completion != nullptr) *completion = std::move(context);
    return PreOperationStatus::SuccessWithCallback;
}

bool FileOpenMonitor::qvConcernsUs(const kernel::CallbackData& data, std::shared_ptr<InstanceContext>* instance) {
    // Opens that are nobody's business, or that the driver must not touch.
    const kernel::Requestor& requestor = data.requestor;
    const kernel::CreateParameters& create = data.create;
    const uint32_t agent = settings_.agentProcessId.load();
    if (agent != 0 && requestor.processId == agent) return false;
    const uint32_t objectFlags = data.fileObject != nullptr ? filters_.FileObjectFlags(data.fileObject) : 0;
    if (create.pagingFile || (objectFlags & kernel::kFoPagingFile) != 0) return false;
    if (create.volumeOpen || (objectFlags & kernel::kFoVolumeOpen) != 0) return false;
    if ((create.createOptions & (kernel::kFileOpenByFileId | kernel::kFileDirectoryFile)) != 0) return false;
    if (unloading_.load()) return false;
    if (data.instance == nullptr || data.fileObject == nullptr) return false;
    *instance = std::static_pointer_cast<InstanceContext>(filters_.GetInstanceContext(data.instance));
    if (!*instance || (*instance)->skip) return false;
    return !processes_.qvProcessHasFlag(requestor.processId, kProcessNoFileReporting);
}

bool FileOpenMonitor::qvReportOpen(const kernel::CallbackData& data, const kernel::FileNameInformation& name,
                                   uint32_t parentId, uint32_t openBits, bool officeApplication,
                                   const CreateSwitches& switches) {
    const kernel::Requestor& requestor = data.requestor;
    auto fileOpenRecord = [&](KernelMessageType type) {
        FileOpenRecord record;
        record.type = type;
        record.processId = requestor.processId;
        record.parentId = parentId;
        record.threadId = requestor.threadId;
        record.sessionId = requestor.sessionId;
        record.name = name.name;  // cut, with its full length, by the sender
        record.classification = openBits;
        return record;
    };
    bool asked = false;
    int32_t askStatus = NtStatus::STATUS_UNSUCCESSFUL;
    uint32_t verdict = 0;
    if (switches.syncOfficeOpenCheck == 1 && (openBits & kOpenOfficeByOffice) != 0 && officeApplication) {
        asked = true;
        askStatus = SendFileOpen(messaging_, kernel_, fileOpenRecord(KernelMessageType::SyncMsgFileOpen), true, true,
                                 &verdict);
    } else if ((data.create.desiredAccess & kernel::kFileReadData) != 0 && (openBits & kOpenReported) != 0) {
        if (switches.fileOpenMode == 2) {
            asked = true;
            askStatus = SendFileOpen(messaging_, kernel_, fileOpenRecord(KernelMessageType::SyncMsgFileOpen), true,
                                     true, &verdict);
        } else {
            (void)SendFileOpen(messaging_, kernel_, fileOpenRecord(KernelMessageType::AsyncMsgFileOpen),
                               switches.fileOpenMode == 1, false, nullptr);
        }
    }
    return asked && askStatus == NtStatus::STATUS_SUCCESS && verdict != 0;
}

bool FileOpenMonitor::qvLearnUnsharedFile(const kernel::CallbackData& data, const kernel::FileNameInformation& name,
                                          InstanceContext& instance, uint32_t parentId, uint32_t* handleFlags,
                                          CreateContext* context) {
    const kernel::CreateParameters& create = data.create;
    context->readNotShared = true;
    const bool overwriteLike = create.disposition != kernel::kFileOpen;
    const bool deleteOnClose = (create.createOptions & kernel::kFileDeleteOnClose) != 0;
    bool worth = false;
    // Whether the file is small enough to be tracked anyway. The oplock path does not
    // open the file, so it never knows; a header that could not be read is treated
    // like an empty file: nothing is known of its contents, so it is watched.
    bool tiny = false;
    uint32_t typeBits = kTypeAlways;
    if ((*handleFlags & kHandleOplock) != 0) {
        worth = qvClassifyExtension(name.extension, &typeBits) || overwriteLike || deleteOnClose;
    } else {
        int32_t headerStatus = NtStatus::STATUS_SUCCESS;
        uint64_t size = 0;
        (void)qvClassifyFile(filters_, data.instance, data.fileObject, name, settings_.maxFileSize.load(), &typeBits,
                             &headerStatus, &size);
        if (!NtStatus::IsSuccess(headerStatus)) *handleFlags |= kHandleHeaderUnreadable;
        worth = (typeBits & kTypeExecutable) != 0 || overwriteLike || deleteOnClose;
        tiny = !NtStatus::IsSuccess(headerStatus) || size <= kTinyFileSize;
    }
    context->typeBits = typeBits;
    if (!worth && !tiny) return false;
    if (deleteOnClose && !overwriteLike) {
        context->deletionReported = qvReportDeleteOnClose(data, name, instance, parentId, typeBits, *handleFlags);
    }
    return true;
}

bool FileOpenMonitor::qvReportDeleteOnClose(const kernel::CallbackData& data, const kernel::FileNameInformation& name,
                                            InstanceContext& instance, uint32_t parentId, uint32_t typeBits,
                                            uint32_t handleFlags) {
    const kernel::Requestor& requestor = data.requestor;
    const kernel::CreateParameters& create = data.create;
    FileModifiedRecord record;
    record.type = KernelMessageType::SyncMsgFileModified;
    record.processId = requestor.processId;
    record.parentId = parentId;
    record.threadId = requestor.threadId;
    record.sessionId = requestor.sessionId;
    record.action = 2;  // deleted
    record.fileType = typeBits;
    record.handleFlags = handleFlags & (kHandleOplock | kHandleHeaderUnreadable);
    record.desiredAccess = create.desiredAccess;
    record.shareAccess = create.shareAccess;
    record.createOptions = create.createOptions & kCreateOptionsMask;
    record.createDisposition = create.disposition;
    record.fileAttributes = create.fileAttributes;
    record.createInformation = 0;
    record.name = name.name;
    // A question that timed out still reached the agent: reporting it again at cleanup
    // would only repeat it.
    return NtStatus::IsSuccess(SendFileModified(messaging_, settings_, kernel_, std::move(record), &instance, true));
}

void FileOpenMonitor::qvPostCreate(kernel::CallbackData* data, std::shared_ptr<void> completion) {
    auto context = std::static_pointer_cast<CreateContext>(std::move(completion));
    if (data == nullptr || !context) return;
    if (data->status != NtStatus::STATUS_SUCCESS || data->fileObject == nullptr || data->instance == nullptr) return;
    if (filters_.IsDirectory(data->fileObject)) return;

    const kernel::Requestor& requestor = data->requestor;
    const kernel::CreateParameters& create = data->create;
    const CreateOutcome outcome = Outcome(create.disposition, data->information);
    const bool fileWriteEvents = settings_.fileWriteEvents.load() != 0;

    // The handle's context: who opened it and how.
    auto handle = std::make_shared<StreamHandleContext>();
    handle->opener = requestor.processId;
    handle->openerThread = requestor.threadId;
    uint32_t handleFlags = context->handleFlags;
    if ((create.createOptions & kernel::kFileDeleteOnClose) != 0) handleFlags |= kHandleDeleteOnClose;
    if (context->readNotShared) handleFlags |= kHandleReadNotShared;
    if (outcome.created) handleFlags |= kHandleCreated;
    if (outcome.overwritten) handleFlags |= kHandleOverwritten;
    handle->flags.store(handleFlags);
    handle->desiredAccess = create.desiredAccess;
    handle->shareAccess = create.shareAccess;
    handle->createOptions = create.createOptions & kCreateOptionsMask;
    handle->createDisposition = create.disposition;
    handle->fileAttributes = create.fileAttributes;
    handle->createInformation = static_cast<uint32_t>(data->information);
    handle = std::static_pointer_cast<StreamHandleContext>(
        filters_.SetStreamHandleContext(data->fileObject, handle, false));

    auto stream = std::static_pointer_cast<StreamContext>(filters_.GetStreamContext(data->fileObject));
    if (stream) {
        // Another open of the same stream: this one may have created or replaced it.
        if (fileWriteEvents) {
            if (context->deletionReported) {
                std::lock_guard held(stream->lock);
                stream->state = kStreamReported;
            }
            if (outcome.created || outcome.overwritten) {
                {
                    std::lock_guard held(stream->lock);
                    stream->flags.fetch_or(kStreamTracked | (outcome.created ? kStreamCreated : kStreamOverwritten));
                    stream->cleanVerdictTime = 0;
                    ++stream->changes;
                }
                if (handle) handle->flags.fetch_or(kHandleRereadHeader);
            }
        }
    } else {
        // Whether the stream is worth a context of its own.
        bool wanted = false;
        bool rereadHeader = false;
        uint32_t typeBits = kTypeAlways;
        if (context->readNotShared) {
            wanted = true;
            typeBits = context->typeBits;
        } else if (outcome.created || outcome.overwritten) {
            const bool matched = qvClassifyExtension(context->name.extension, &typeBits);
            const bool executable = (typeBits & kTypeExecutable) != 0;
            wanted = matched || !executable;
            // New contents under a name that says nothing: look again when it is closed.
            rereadHeader = !executable;
        } else if ((context->handleFlags & kHandleOplock) == 0) {
            int32_t headerStatus = NtStatus::STATUS_SUCCESS;
            uint64_t size = 0;
            (void)qvClassifyFile(filters_, data->instance, data->fileObject, context->name,
                                 settings_.maxFileSize.load(), &typeBits, &headerStatus, &size);
            uint32_t byExtension = kTypeAlways;
            (void)qvClassifyExtension(context->name.extension, &byExtension);
            // A header that could not be read leaves the size at 0: contents unknown, watched.
            if (!NtStatus::IsSuccess(headerStatus) && handle) handle->flags.fetch_or(kHandleHeaderUnreadable);
            wanted = (typeBits & kTypeExecutable) != 0 || (size < 2 && (byExtension & kTypeExecutable) == 0);
        } else {
            wanted = qvClassifyExtension(context->name.extension, &typeBits);
        }

        // A new stream context.
        if (wanted && kernel_.Check(kernel::Call::AllocatePool) == NtStatus::STATUS_SUCCESS) {
            auto created = std::make_shared<StreamContext>();
            created->typeBits.store(typeBits);
            if (fileWriteEvents) {
                uint32_t flags = kStreamTracked;
                if (outcome.created) {
                    flags |= kStreamCreated;
                } else if (outcome.overwritten) {
                    flags |= kStreamOverwritten;
                }
                created->flags.store(flags);
                if (context->deletionReported) created->state = kStreamReported;
            }
            if (rereadHeader && handle) handle->flags.fetch_or(kHandleRereadHeader);
            stream = std::static_pointer_cast<StreamContext>(filters_.SetStreamContext(data->fileObject, created));
        }
    }

    // The image check, with the stream's clean verdict as its cache.
    if (settings_.syncImageLoadCheck.load() == 0 || !context->imageCheckWanted || !stream) return;
    uint64_t cleanSince = 0;
    uint64_t changesAsked = 0;
    {
        std::lock_guard held(stream->lock);
        cleanSince = stream->cleanVerdictTime;
        changesAsked = stream->changes;
    }
    // The epoch as it stands when the question goes out: an answer is cached only while it
    // is still the same, so a reset during the question voids the answer too.
    const uint64_t epoch = settings_.VerdictEpoch();
    if (cleanSince != 0 && cleanSince >= epoch) return;
    const uint64_t askedAt = kernel_.TickCount();

    ProcessRecord question;
    question.type = KernelMessageType::SyncMsgProcessCreation;
    question.time = kernel_.SystemTime();
    question.processId = requestor.processId;
    question.threadId = requestor.threadId;
    question.sessionId = requestor.sessionId;
    question.imageLoadCheck = 1;
    question.createTime = question.time;
    question.imagePath = context->name.name;
    question.pathCut = context->name.name.size() * sizeof(char16_t) > kPathRegionSize - 2 ? 1 : 0;
    std::array<uint8_t, kProcessCreationReplyBodySize> body{};
    const int32_t status = messaging_.Ask(question, true, body);
    if (status != NtStatus::STATUS_SUCCESS) return;
    const uint32_t verdict = DecodeProcessCreationReplyBody(body).verdict;
    if (verdict == kVerdictBlock) {
        data->status = NtStatus::STATUS_VIRUS_INFECTED;
        data->information = 0;
    } else if (verdict == kVerdictAllow) {
        std::lock_guard held(stream->lock);
        stream->cleanVerdictTime = 0;
    } else if (verdict == kVerdictAllowClean && settings_.VerdictEpoch() == epoch) {
        // Stamped with the time of the question, not of the answer: a reset that slips in
        // between this check and the store still lies after the stamp and voids it.
        // Nor does a clean verdict land on a file written while the question was out.
        std::lock_guard held(stream->lock);
        if (stream->changes == changesAsked) stream->cleanVerdictTime = askedAt;
    }
}

}  // namespace gardelin::driver
