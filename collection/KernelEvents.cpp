// Kernel events: the class switches, the intake of driver records, the registration of
// starting processes, changed files, the listener's work per item and the running-process
// snapshot. The builders are in KernelEventBuilders.cpp.
#include "collection/KernelEvents.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/EventsState.h"
#include "collection/KernelFile.h"
#include "collection/ProcessCache.h"
#include "collection/StartArguments.h"
#include "config/ExceptionLists.h"
#include "driver/wire/StartArgumentsRecord.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/ProcessStop.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"
#include "platform/ByteReader.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Kernel";

using driver::KernelMessageType;

constexpr uint32_t TypeCode(KernelMessageType type) {
    return static_cast<uint32_t>(type);
}

// The driver's deletion action: nothing left to read.
constexpr uint32_t kActionDeleted = 2;

// The process image's collection flags of the snapshot: parent and start time, image and
// command line, integrity and elevation.
constexpr uint32_t kSnapshotFlags =
    ProcessInfoFlags::ParentAndStart | ProcessInfoFlags::ImageAndCommandLine | ProcessInfoFlags::Integrity;

std::string Narrow(const std::u16string& text) {
    std::string out;
    if (Strings::WideToUtf8(text, &out) != Status::Success) return std::string(1, '?');
    return out;
}

std::u16string BaseName(const std::u16string& path) {
    std::u16string name;
    if (path.empty() || Utils::GetFileName(path, &name) != Status::Success) return std::u16string();
    return name;
}

// ---- Decoding ------------------------------------------------------------------------------

template <typename Record>
bool DecodeInto(std::span<const uint8_t> message, KernelEventItem* item) {
    Record record;
    if (!driver::DecodeKernelMessage(message, &record)) return false;
    item->time = record.time;
    item->record = std::move(record);
    return true;
}

// A registry record whose data count claims more than its region carries is cut to the
// region (2,048 bytes) rather than refused: the key and the first bytes written still make
// an event.
bool DecodeRegistry(std::span<const uint8_t> message, KernelEventItem* item) {
    if (DecodeInto<driver::RegistryRecord>(message, item)) return true;
    if (message.size() != driver::kKernelMessageSize) return false;
    driver::layout::FieldReader reader(message);
    const uint32_t count = reader.Get(driver::registry::kDataCount);
    if (!reader.Ok() || count <= driver::kRegistryDataLimit) return false;
    std::vector<uint8_t> copy(message.begin(), message.end());
    ByteWriter writer(
        std::span<uint8_t>(copy).subspan(driver::registry::kDataCount.offset, sizeof(uint32_t)));
    if (!writer.WriteU32(driver::kRegistryDataLimit)) return false;
    return DecodeInto<driver::RegistryRecord>(copy, item);
}

// The item of a record the agent turns into an event, decoded and (for a file change, when
// readFiles says the item can be queued) with the file read: empty for another type or a
// malformed record (logged).
SharedHandle<KernelEventItem> MakeItem(std::span<const uint8_t> message, bool readFiles) {
    const auto type = driver::PeekMessageType(message);
    if (!type) {
        GLOG_STATUS(Status::InvalidInput);
        return {};
    }
    auto item = MakeShared<KernelEventItem>();
    if (item.IsEmpty()) {
        GLOG_STATUS(Status::OutOfMemory);
        return {};
    }
    bool decoded = false;
    switch (*type) {
        case KernelMessageType::AsyncMsgFileModified:
        case KernelMessageType::SyncMsgFileModified: {
            item->kind = KernelEventKind::File;
            decoded = DecodeInto<driver::FileModifiedRecord>(message, item.Get());
            if (!decoded) break;
            const auto& record = std::get<driver::FileModifiedRecord>(item->record);
            if (record.action == kActionDeleted) {
                item->file.size = ModifiedFileData::kUnknownSize;
            } else if (readFiles && !Kernel::IsTrustedWriter(record)) {
                // The asynchronous report may wait for a busy file; the question may not, the
                // driver holds the writer's handle meanwhile. A failure is logged there, and
                // the event goes on without data.
                const bool retry = *type == KernelMessageType::AsyncMsgFileModified;
                (void)Kernel::ReadModifiedFile(&record, retry, &item->file);
            }
            break;
        }
        case KernelMessageType::AsyncMsgRegistry:
            item->kind = KernelEventKind::Registry;
            decoded = DecodeRegistry(message, item.Get());
            break;
        case KernelMessageType::AsyncMsgImageLoad:
            item->kind = KernelEventKind::ImageLoad;
            decoded = DecodeInto<driver::ImageLoadRecord>(message, item.Get());
            break;
        case KernelMessageType::AsyncMsgProcess:
        case KernelMessageType::SyncMsgProcessCreation:
            item->kind = KernelEventKind::Process;
            decoded = DecodeInto<driver::ProcessRecord>(message, item.Get());
            break;
        case KernelMessageType::AsyncMsgNetwork:
            item->kind = KernelEventKind::Network;
            decoded = DecodeInto<driver::NetworkRecord>(message, item.Get());
            break;
        case KernelMessageType::AsyncMsgVolume:
            item->kind = KernelEventKind::Volume;
            decoded = DecodeInto<driver::VolumeRecord>(message, item.Get());
            break;
        default: return {};
    }
    if (!decoded) {
        GLOG(Logging::Debug, "Dropping a malformed kernel message of type 0x%08X", TypeCode(*type));
        GLOG_STATUS(Status::InvalidInput);
        return {};
    }
    return item;
}

// The arguments of an exec that has completed travel as a creation record of the asynchronous
// type: kept for the start's event (StartArguments), never an event of their own.
bool TellsStartArguments(KernelEventItem& item) {
    auto* record = std::get_if<driver::ProcessRecord>(&item.record);
    if (record == nullptr || record->type != KernelMessageType::AsyncMsgProcess || record->creation == 0) return false;
    StartArguments::Tell(record->processId, record->createTime, std::move(record->imagePath),
                         StartArguments::Arguments{std::move(record->commandLine), record->commandLineCut != 0});
    return true;
}

// The arguments of several starts in one record: kept like those of one.
bool TellsPackedStartArguments(std::span<const uint8_t> message) {
    if (driver::PeekMessageType(message) != KernelMessageType::AsyncMsgProcessArguments) return false;
    auto entries = driver::DecodeStartArguments(message);
    if (!entries) {
        GLOG(Logging::Debug, "Dropping a malformed kernel message of type 0x%08X",
             TypeCode(KernelMessageType::AsyncMsgProcessArguments));
        GLOG_STATUS(Status::InvalidInput);
        return true;
    }
    for (driver::StartArgumentsEntry& entry : *entries) {
        StartArguments::Tell(entry.processId, entry.createTime, std::move(entry.imagePath),
                             StartArguments::Arguments{std::move(entry.commandLine), entry.commandLineCut != 0});
    }
    return true;
}

// An image-load check travels as a creation record; it is asked about, never reported.
bool IsImageLoadCheck(const KernelEventItem& item) {
    const auto* record = std::get_if<driver::ProcessRecord>(&item.record);
    return record != nullptr && record->imageLoadCheck != 0;
}

// The item of a driver question, decoded from its record. A creation's image path comes from
// the file the driver handed with it: it names the process's path in full, however long,
// where the record's region may hold only a cut of it (read only when the record's path was
// cut or is missing: otherwise the driver read the same link for it a moment ago).
SharedHandle<KernelEventItem> QuestionItem(const SyncCallbackArgs& args, const KernelEventQueue& queue) {
    SharedHandle<KernelEventItem> item = MakeItem(args.message, queue.IsRunning());
    if (item.IsEmpty()) return item;
    auto* creation = std::get_if<driver::ProcessRecord>(&item->record);
    std::u16string imagePath;
    if (creation != nullptr && (creation->pathCut != 0 || creation->imagePath.empty()) &&
        KernelFile::PathOf(args.file, &imagePath)) {
        creation->imagePath = std::move(imagePath);
        creation->pathCut = 0;
    }
    return item;
}

// ---- Class switches --------------------------------------------------------------------------

KernelEventQueue& Queue() {
    return KernelEventQueue::Instance();
}

// Subscribes the one asynchronous type of a class and sets its flag.
Status EnableSubscribedClass(KernelEventQueue::Class which, KernelMessageType type) {
    KernelEventQueue& queue = Queue();
    if (queue.ClassEnabled(which)) return Status::Success;
    const Status status = API::SubscribeKernelMessages(TypeCode(type), Kernel::OnKernelMessage, &queue);
    if (status != Status::Success) return status;  // logged by the subscription
    queue.SetClassEnabled(which, true);
    return Status::Success;
}

// Turns a class off: its pre-callback first, when it has one (waiting for the running
// ones), then its subscription. A class already off is left alone unless `always`.
void DisableClass(KernelEventQueue::Class which, KernelMessageType type, bool always = false,
                  uint32_t syncType = 0, SyncRegistrationHandle* registration = nullptr);

// Registers (when not registered yet) and enables the class's pre-callback, with its
// post-callback when it has one. A registration made here is taken back when it cannot be
// enabled.
Status RegisterAndEnable(uint32_t type, const char* name, SyncRegistrationHandle* handle,
                         SyncPostCallbackFunction postCallback = nullptr) {
    bool registeredNow = false;
    if (!SyncKernelMessageManager::IsValidHandle(handle)) {
        SyncPreCallback callback;
        callback.type = type;
        callback.context = &Queue();
        callback.preCallback = Kernel::OnSyncKernelMessage;
        callback.postCallback = postCallback;
        callback.enabled = 0;
        callback.name = name;
        SyncRegistrationHandle made;
        const Status status = SyncKernelMessageManager::RegisterPreCallback(type, &callback, &made);
        if (status != Status::Success) return status;  // logged by the manager
        *handle = made;
        registeredNow = true;
    }
    const Status status = SyncKernelMessageManager::EnablePreCallback(type, handle);
    if (status != Status::Success) {
        if (registeredNow) {
            (void)SyncKernelMessageManager::UnregisterPreCallback(type, handle);
            *handle = SyncRegistrationHandle{};
        }
        return status;  // logged by the manager
    }
    return Status::Success;
}

// Takes the pre-callback out of the manager: unregistering waits for the callbacks that are
// running, so nothing reaches the queue through it afterwards. A registration left merely
// disabled would stay in the manager for ever, and the next enable would add another.
void Unregister(uint32_t type, SyncRegistrationHandle* handle) {
    if (!SyncKernelMessageManager::IsValidHandle(handle)) return;
    (void)SyncKernelMessageManager::DisablePreCallback(type, handle);
    (void)SyncKernelMessageManager::UnregisterPreCallback(type, handle);
    *handle = SyncRegistrationHandle{};
}

void DisableClass(KernelEventQueue::Class which, KernelMessageType type, bool always, uint32_t syncType,
                  SyncRegistrationHandle* registration) {
    KernelEventQueue& queue = Queue();
    if (!always && !queue.ClassEnabled(which)) return;
    if (registration != nullptr) Unregister(syncType, registration);
    API::UnsubscribeKernelMessages(TypeCode(type), Kernel::OnKernelMessage);
    queue.SetClassEnabled(which, false);
}

// ---- Snapshot --------------------------------------------------------------------------------

SharedHandle<ProcessEvent> SnapshotEvent(const ProcessInfo& info) {
    auto event = MakeShared<ProcessEvent>();
    if (event.IsEmpty()) return event;
    event->SetPid(static_cast<uint32_t>(info.pid));
    event->SetPpid(static_cast<uint32_t>(info.parentPid));
    event->SetOpcode(3);
    if (!info.commandLine.empty()) event->SetCommandLine(info.commandLine);
    event->SetTimestamp(info.creationTime);
    event->SetCreationTime(info.creationTime);
    event->SetIsTrusted(false);
    event->SetProcessIsElevated(info.token.elevated);
    std::u16string path;
    if (!info.imagePath.empty() && Utils::GetLongPathName(info.imagePath, &path) != Status::Success)
        path = info.imagePath;
    if (!path.empty()) event->SetProcessPath(path);
    std::u16string name = BaseName(path);
    if (name.empty()) name = info.imageName;
    if (!name.empty()) event->SetProcessName(name);
    if (!info.token.integrityLevel.IsEmpty()) event->SetProcessIntegrityLevel(info.token.integrityLevel);
    if (!info.token.elevationType.IsEmpty()) event->SetElevationType(info.token.elevationType);
    return event;
}

// Whether the cache's active entry of the pid is a start the driver told of (Opcode 1) of the
// process that started at `creationTime`: its start's event reports it, with the program of
// its exec, where a listing may show the program before the exec.
bool StartRegistered(uint32_t pid, uint64_t creationTime) {
    SharedHandle<ProcessCacheEntry> cached;
    if (Cache::Instance().Lookup(pid, &cached, false) != Status::Success || cached.IsEmpty()) return false;
    return cached->IsBaseAssigned(Event::kMarkOpcode) && cached->Opcode() == 1 && cached->HasCreationTime() &&
           cached->CreationTime() == creationTime;
}

}  // namespace

namespace Kernel {

// ---- Class switches --------------------------------------------------------------------------

Status EnableProcessEvents() {
    KernelEventQueue& queue = Queue();
    if (queue.ClassEnabled(KernelEventQueue::kProcessClass)) return Status::Success;
    Status status = RegisterAndEnable(SyncKernelMessageManager::kProcessCreation, "events", &queue.processRegistration,
                                      OnSyncProcessVerdict);
    if (status != Status::Success) return status;
    status =
        API::SubscribeKernelMessages(TypeCode(KernelMessageType::AsyncMsgProcess), OnKernelMessage, &queue);
    // The arguments of starts the driver packs several to a record.
    if (status == Status::Success) {
        status = API::SubscribeKernelMessages(TypeCode(KernelMessageType::AsyncMsgProcessArguments),
                                              OnKernelMessage, &queue);
        if (status != Status::Success)
            API::UnsubscribeKernelMessages(TypeCode(KernelMessageType::AsyncMsgProcess), OnKernelMessage);
    }
    if (status != Status::Success) {
        // Logged by the subscription. A class that is off must not feed the queue through
        // its pre-callback either.
        Unregister(SyncKernelMessageManager::kProcessCreation, &queue.processRegistration);
        return status;
    }
    queue.SetClassEnabled(KernelEventQueue::kProcessClass, true);
    return Status::Success;
}

Status EnableFileEvents() {
    KernelEventQueue& queue = Queue();
    if (queue.ClassEnabled(KernelEventQueue::kFileClass)) return Status::Success;
    Status status = API::SubscribeKernelMessages(TypeCode(KernelMessageType::AsyncMsgFileModified),
                                                 OnKernelMessage, &queue);
    if (status != Status::Success) return status;  // logged by the subscription
    status =
        RegisterAndEnable(SyncKernelMessageManager::kFileModified, "ransomware", &queue.fileRegistration);
    if (status != Status::Success) {
        API::UnsubscribeKernelMessages(TypeCode(KernelMessageType::AsyncMsgFileModified), OnKernelMessage);
        return status;
    }
    queue.SetClassEnabled(KernelEventQueue::kFileClass, true);
    return Status::Success;
}

Status EnableRegistryEvents() {
    return EnableSubscribedClass(KernelEventQueue::kRegistryClass, KernelMessageType::AsyncMsgRegistry);
}

Status EnableImageLoadEvents() {
    return EnableSubscribedClass(KernelEventQueue::kImageLoadClass, KernelMessageType::AsyncMsgImageLoad);
}

Status EnableNetworkEvents() {
    return EnableSubscribedClass(KernelEventQueue::kNetworkClass, KernelMessageType::AsyncMsgNetwork);
}

Status EnableVolumeEvents() {
    return EnableSubscribedClass(KernelEventQueue::kVolumeClass, KernelMessageType::AsyncMsgVolume);
}

Status DisableProcessEvents() {
    KernelEventQueue& queue = Queue();
    DisableClass(KernelEventQueue::kProcessClass, KernelMessageType::AsyncMsgProcess, true,
                 SyncKernelMessageManager::kProcessCreation, &queue.processRegistration);
    API::UnsubscribeKernelMessages(TypeCode(KernelMessageType::AsyncMsgProcessArguments), OnKernelMessage);
    StartArguments::Clear();
    return Status::Success;
}

Status DisableFileEvents() {
    KernelEventQueue& queue = Queue();
    DisableClass(KernelEventQueue::kFileClass, KernelMessageType::AsyncMsgFileModified, false,
                 SyncKernelMessageManager::kFileModified, &queue.fileRegistration);
    return Status::Success;
}

Status DisableRegistryEvents() {
    DisableClass(KernelEventQueue::kRegistryClass, KernelMessageType::AsyncMsgRegistry);
    return Status::Success;
}

Status DisableImageLoadEvents() {
    DisableClass(KernelEventQueue::kImageLoadClass, KernelMessageType::AsyncMsgImageLoad);
    return Status::Success;
}

Status DisableNetworkEvents() {
    DisableClass(KernelEventQueue::kNetworkClass, KernelMessageType::AsyncMsgNetwork);
    return Status::Success;
}

Status DisableVolumeEvents() {
    DisableClass(KernelEventQueue::kVolumeClass, KernelMessageType::AsyncMsgVolume);
    return Status::Success;
}

// ---- Intake ----------------------------------------------------------------------------------

void OnKernelMessage(std::span<const uint8_t> message, void* context) {
    if (context == nullptr || message.empty()) {
        GLOG_STATUS(Status::InvalidInput);
        return;
    }
    try {
        auto* queue = static_cast<KernelEventQueue*>(context);
        if (TellsPackedStartArguments(message)) return;
        // A changed file is read only for a queue that can take the record.
        SharedHandle<KernelEventItem> item = MakeItem(message, queue->IsRunning());
        if (item.IsEmpty() || IsImageLoadCheck(*item)) return;
        if (TellsStartArguments(*item)) return;
        (void)queue->Push(std::move(item), KernelEventQueue::Origin::Notification);  // counted there
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
    } catch (const std::length_error&) {
        GLOG_STATUS(Status::OutOfMemory);
    } catch (const std::exception&) {
        GLOG_STATUS(Status::UnexpectedFailure);
    }
}

namespace {

// A start's item as the question's pre-callback decoded it, for the verdict callback of the
// same question, which runs next on the same worker thread: a storm of starts decodes each
// record once. Keyed by the question's buffer; every pre-callback clears it first, so an item
// never outlives its question's callbacks.
struct DecodedQuestion {
    const uint8_t* message = nullptr;
    SharedHandle<KernelEventItem> item;
};
thread_local DecodedQuestion t_decodedQuestion;

}  // namespace

Status OnSyncKernelMessage(void* context, SyncCallbackArgs* args, uint32_t* out) {
    (void)out;
    t_decodedQuestion = DecodedQuestion{};
    if (context == nullptr || args == nullptr || args->message.empty())
        return GLOG_FAIL(Status::InvalidInput);
    try {
        auto* queue = static_cast<KernelEventQueue*>(context);
        SharedHandle<KernelEventItem> item = QuestionItem(*args, *queue);
        if (!item.IsEmpty()) {
            const auto* creation = std::get_if<driver::ProcessRecord>(&item->record);
            if (creation != nullptr && creation->creation != 0) {
                if (creation->imageLoadCheck == 0) t_decodedQuestion = DecodedQuestion{args->message.data(), item};
                // Registered while the driver holds the start, so the first events of the
                // process find it in the cache. The record itself is queued with the verdict
                // (OnSyncProcessVerdict), so that the start's event can say it was refused.
                SharedHandle<Event> event;
                bool push = false;
                if (BuildProcessEvent(0, creation, &event, &push, true) == Status::Success &&
                    !event.IsEmpty()) {
                    (void)RegisterProcessStart(event.As<ProcessCacheEntry>());  // logged there
                }
            } else if (creation == nullptr) {
                (void)queue->Push(std::move(item), KernelEventQueue::Origin::Question);
            }
        }
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
    } catch (const std::length_error&) {
        GLOG_STATUS(Status::OutOfMemory);
    } catch (const std::exception&) {
        GLOG_STATUS(Status::UnexpectedFailure);
    }
    // This component never blocks an operation.
    args->allow = 1;
    return Status::Success;
}

int OnSyncProcessVerdict(void* context, SyncCallbackArgs* args, uint32_t) {
    if (context == nullptr || args == nullptr || args->message.empty()) {
        GLOG_STATUS(Status::InvalidInput);
        return 0;
    }
    try {
        auto* queue = static_cast<KernelEventQueue*>(context);
        SharedHandle<KernelEventItem> item;
        if (t_decodedQuestion.message == args->message.data()) item = std::move(t_decodedQuestion.item);
        t_decodedQuestion = DecodedQuestion{};
        if (item.IsEmpty()) item = QuestionItem(*args, *queue);
        if (item.IsEmpty()) return 0;
        const auto* creation = std::get_if<driver::ProcessRecord>(&item->record);
        if (creation == nullptr || creation->creation == 0 || creation->imageLoadCheck != 0) return 0;
        item->refused = args->allow == 0;
        (void)queue->Push(std::move(item), KernelEventQueue::Origin::Question);  // counted there
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
    } catch (const std::length_error&) {
        GLOG_STATUS(Status::OutOfMemory);
    } catch (const std::exception&) {
        GLOG_STATUS(Status::UnexpectedFailure);
    }
    return 0;
}

Status RegisterProcessStart(const SharedHandle<ProcessCacheEntry>& record) {
    ProcessCacheEntry* event = record.Get();
    if (event == nullptr || !event->IsBaseAssigned(Event::kMarkOpcode) || event->Opcode() != 1)
        return GLOG_FAIL(Status::UnexpectedFailure);
    try {
        // The parent as it is now, while the driver holds this start: what the parent's pid
        // runs later (an exec in place keeps pid and start time) is not this process's parent.
        SharedHandle<ProcessCacheEntry> parent;
        if (event->HasPpid()) {
            if (Utils::FindParentEntry(event, &parent) == Status::Success && !parent.IsEmpty()) {
                Utils::CopyParentImage(event, *parent);
                (void)EventsInternal::FillAncestry(event, parent.Get());  // logged there
            } else {
                parent.Reset();
                Utils::ReadLiveParentImage(event);
            }
        }
        // The command line is split into its arguments by the entry's preparation. The record
        // becomes the entry, or its values move into the cached entry of the same process.
        SharedHandle<ProcessCacheEntry> entry;
        const Status status = Utils::TakeProcessStart(record, parent, &entry);
        if (status != Status::Success) return status;  // logged there
        entry->SettleParent();
        // The driver's record dates the start from the process's stat line: the cache's hold
        // on the process (its start ticks) follows from it, the line is not read again.
        uint64_t startTicks = 0;
        if (entry->HasCreationTime() && Platform::FileTimeToStartTicks(entry->CreationTime(), &startTicks) &&
            startTicks != ProcessCacheEntry::kInvalidProcessHandle) {
            (void)entry->TrySetProcessHandle(startTicks);
        }
        return Cache::AddProcess(event->Pid(), entry);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

// ---- Changed files ---------------------------------------------------------------------------

Status BuildTrustDocument(uint32_t processId, const std::u16string& path, Map* document) {
    if (document == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    TimeSpec now;
    if (const Status status = WinTime::Now(&now); status != Status::Success) return GLOG_FAIL(status);
    if (const Status status = KordexTimestamp::Write(*document, now); status != Status::Success)
        return status;
    if (const Status status = KordexEvent::WriteCreated(*document, now); status != Status::Success)
        return status;
    if (const Status status = Kordex::WriteHeader(*document, 2); status != Status::Success) return status;
    if (const Status status = KordexGardelin::WritePolicyArtifacts(*document); status != Status::Success)
        return status;

    // The writer as the process cache knows it (it may have ended already), else as /proc
    // shows it now.
    std::u16string executable;
    if (Cache::GetProcessPath(processId, &executable) != Status::Success || executable.empty()) {
        std::string native;
        if (Platform::ReadExePath(processId, &native) && !native.empty() && native.front() == '/')
            executable = Strings::FileNameToWide(native);
    }
    Map process;
    if (const Status status = document->GetOrAddMap("process", &process); status != Status::Success)
        return GLOG_FAIL(status);
    if (!executable.empty()) {
        if (const Status status = process.SetUnicode("executable", Unicode(executable));
            status != Status::Success)
            return GLOG_FAIL(status);
        if (const Status status = process.SetUnicode("name", Unicode(BaseName(executable)));
            status != Status::Success)
            return GLOG_FAIL(status);
    }
    if (const Status status = process.SetS64("pid", processId); status != Status::Success)
        return GLOG_FAIL(status);

    Map event;
    if (const Status status = document->GetOrAddMap("event", &event); status != Status::Success)
        return GLOG_FAIL(status);
    std::set<std::string> categories;
    Kordex::GetStringSet(event, "category", &categories);
    Kordex::AppendUnique(event, "category", "file", &categories);

    Map file;
    if (const Status status = document->GetOrAddMap("file", &file); status != Status::Success)
        return GLOG_FAIL(status);
    if (const Status status = file.SetUnicode("path", Unicode(path)); status != Status::Success)
        return GLOG_FAIL(status);
    return Status::Success;
}

bool IsTrustedWriter(const driver::FileModifiedRecord& record) {
    // Nothing to match while no list holds filters: no document is built then.
    if (!Trust::HasTrustLists()) return false;
    Map document;
    if (BuildTrustDocument(record.processId, KernelFile::DocumentPath(record.name, record.nameCut != 0, -1),
                           &document) != Status::Success)
        return false;
    return Trust::IsTrusted(document);
}

Status ReadModifiedFile(const driver::FileModifiedRecord* record, bool retry, ModifiedFileData* out) {
    if (record == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidInput);
    if (record->action == kActionDeleted) {
        out->size = ModifiedFileData::kUnknownSize;
        return Status::Success;
    }
    if (record->nameCut != 0) {
        // A cut name is no name of this file, and may well be another's: nothing is read.
        GLOG(Logging::Debug, "Not reading the changed file [%s]: its path was cut by the driver",
             Strings::FileNameForLog(KernelFile::DocumentPath(record->name, true, -1)).c_str());
        return GLOG_FAIL(Status::OpenFileFailed);
    }
    const Unicode path(record->name);
    File file;
    Status status = Status::Success;
    if (retry) {
        for (uint32_t attempt = 1; attempt <= kModifiedFileAttempts; ++attempt) {
            if (ProcessStop::IsStopping()) return GLOG_FAIL(Status::Canceled);
            // A failed open is logged by the open itself.
            status = file.Open(path, FileAccess::ReadRequireOplock, false, FileShare::All);
            if (status == Status::Success) break;
            // Busy: a writer still has the file, or the lease was refused for now.
            if (status != Status::SharingViolation && status != Status::IoctlFailed) break;
            if (attempt < kModifiedFileAttempts) Utils::SleepMilliseconds(kModifiedFileRetryMs);
        }
    } else {
        status = file.Open(path, FileAccess::ReadSyncWorker, false, FileShare::All);
    }
    if (status != Status::Success) return status;
    // The open follows no link and never waits; a FIFO, socket or device the record names in
    // place of a file is not read.
    struct stat facts {};
    if (::fstat(file.GetHandle(), &facts) != 0 || !S_ISREG(facts.st_mode)) return GLOG_FAIL(Status::InvalidType);

    uint64_t size = 0;
    if (file.GetSize(&size) != Status::Success || size == ModifiedFileData::kUnknownSize)
        return GLOG_FAIL(Status::OpenFileFailed);
    out->size = size;
    if (size == 0) return Status::Success;

    std::vector<uint8_t> data;
    try {
        data.resize(static_cast<size_t>(std::min<uint64_t>(size, kModifiedFileWhole)));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    if (size > kModifiedFileWhole) {
        // The head and the tail: what ransomware rewrites first, and where the appended
        // ransom note or key blob goes.
        constexpr size_t kBlock = static_cast<size_t>(kModifiedFileBlock);
        if (file.Read(data.data(), kBlock, true) != static_cast<int32_t>(kBlock))
            return GLOG_FAIL(Status::ReadFileFailed);
        if (file.Seek(static_cast<int64_t>(size - kModifiedFileBlock), FileSeek::Begin) != Status::Success)
            return GLOG_FAIL(Status::ReadFileFailed);
        if (file.Read(data.data() + kBlock, kBlock, true) != static_cast<int32_t>(kBlock))
            return GLOG_FAIL(Status::ReadFileFailed);
    } else if (file.Read(data.data(), data.size(), true) != static_cast<int32_t>(data.size())) {
        return GLOG_FAIL(Status::ReadFileFailed);
    }
    out->data = std::move(data);
    out->haveData = true;
    return Status::Success;
}

// ---- Listener ----------------------------------------------------------------------------------

namespace {

// The end of a process whose start the driver knew (its record names the image), while the
// agent does not know that start yet: the start's question came back too late for the driver,
// which let the process run, and its record is still on its way. Without its start the end
// would be no document, and the start, coming next, would have no end.
bool AwaitsItsStart(const KernelEventItem& item) {
    const auto* record = std::get_if<driver::ProcessRecord>(&item.record);
    return record != nullptr && record->creation == 0 && !record->imagePath.empty() &&
           !Cache::HoldsStart(record->processId, record->createTime);
}

}  // namespace

void HandleItem(const KernelEventItem& item) {
    SharedHandle<Event> event;
    bool push = false;
    // Builders report their own failures; an event goes on only when its builder says so.
    try {
        switch (item.kind) {
            case KernelEventKind::Process:
                if (const auto* record = std::get_if<driver::ProcessRecord>(&item.record)) {
                    // The end is known from here on: the start's enrichment, which may still
                    // wait in the events queue, need not look for the process in /proc.
                    if (record->creation == 0) Cache::MarkEnded(record->processId, record->createTime);
                    (void)BuildProcessEvent(item.time, record, &event, &push, false);
                    if (item.refused && !event.IsEmpty()) event.As<ProcessEvent>()->SetStartRefused(true);
                }
                break;
            case KernelEventKind::File:
                if (const auto* record = std::get_if<driver::FileModifiedRecord>(&item.record))
                    (void)BuildFileEvent(item.time, record, &item.file, &event, &push);
                break;
            case KernelEventKind::Registry:
                if (const auto* record = std::get_if<driver::RegistryRecord>(&item.record))
                    (void)BuildRegistryEvent(item.time, record, &event, &push);
                break;
            case KernelEventKind::ImageLoad:
                if (const auto* record = std::get_if<driver::ImageLoadRecord>(&item.record))
                    (void)BuildImageLoadEvent(item.time, record, &event, &push);
                break;
            case KernelEventKind::Network:
                if (const auto* record = std::get_if<driver::NetworkRecord>(&item.record))
                    (void)BuildNetworkEvent(item.time, record, &event, &push);
                break;
            case KernelEventKind::Volume:
                if (const auto* record = std::get_if<driver::VolumeRecord>(&item.record))
                    (void)BuildRemovableDeviceEvent(item.time, record, &event, &push);
                break;
        }
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
        return;
    } catch (const std::exception&) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    if (event.IsEmpty()) return;
    if (push && AwaitsItsStart(item)) {
        // Held until its start's event goes (FlushDelayed after it), or its time-out; a full
        // delayed queue counts its refusal, and the end goes on as it is.
        if (Cache::Delay(event)) return;
    }
    // A full or stopped events queue refuses the event; the queue counts the refusal.
    if (push) (void)Events::State().queue.TryPush(event);
    // The image loads that waited for this process follow its own event.
    if (event->Type() == EventType::Process && event->IsBaseAssigned(Event::kMarkPid))
        (void)Cache::FlushDelayed(event->Pid());
}

// ---- Running processes ---------------------------------------------------------------------

Status TakeProcessSnapshot() {
    auto snapshot = MakeShared<ProcessSnapshot>();
    if (snapshot.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    try {
        std::vector<ProcessInfo> processes;
        Status status = Processes::EnumerateProcesses(&processes, kSnapshotFlags, snapshot);
        if (status != Status::Success) return status;  // logged there
        std::sort(processes.begin(), processes.end());
        status = Utilities::OrderParentsFirst(&processes);
        if (status != Status::Success) return status;  // logged there
        BlockingQueue<Event>& queue = Events::State().queue;
        for (const ProcessInfo& info : processes) {
            // The idle entry the process list carries for pid 0 is no process of this
            // machine: it has no start time, and its document would have no timestamp.
            if (info.pid == 0 || info.creationTime == 0) continue;
            // Gone between the listing and its reading: nothing to describe (as the cache's
            // seed leaves it out).
            if (info.imagePath.empty() && info.imageName.empty()) continue;
            if (StartRegistered(static_cast<uint32_t>(info.pid), info.creationTime)) continue;
            SharedHandle<ProcessEvent> event = SnapshotEvent(info);
            if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
            const std::u16string path = event->HasProcessPath() ? event->ProcessPath() : std::u16string();
            (void)Cache::EnrichFromImage(event.Get(), path, static_cast<uint32_t>(info.pid), &snapshot);
            // A refusal is counted by the events queue.
            (void)queue.TryPush(SharedHandle<Event>(event));
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace Kernel

namespace Utilities {

Status OrderParentsFirst(std::vector<ProcessInfo>* processes) {
    if (processes == nullptr || processes->empty()) return GLOG_FAIL(Status::InvalidInput);
    std::vector<ProcessInfo>& list = *processes;
    try {
        std::vector<ProcessInfo> ordered;
        ordered.reserve(list.size());
        std::unordered_map<uint64_t, size_t> indexOf;
        std::vector<uint8_t> mark;
        std::vector<size_t> chain;
        enum : uint8_t { kNew, kWalking, kPlaced };

        for (size_t begin = 0; begin < list.size();) {
            size_t end = begin + 1;
            while (end < list.size() && list[end].creationTime == list[begin].creationTime) ++end;
            if (end - begin == 1) {
                ordered.push_back(std::move(list[begin]));
                begin = end;
                continue;
            }
            // Equal start times: each process goes out after the chain of its parents within
            // the group that are not out yet. A parent loop (a reused pid) ends the walk at the
            // first process already on it.
            indexOf.clear();
            for (size_t i = begin; i < end; ++i) indexOf.emplace(list[i].pid, i);
            mark.assign(end - begin, kNew);
            for (size_t i = begin; i < end; ++i) {
                chain.clear();
                for (size_t at = i; mark[at - begin] == kNew;) {
                    mark[at - begin] = kWalking;
                    chain.push_back(at);
                    const auto parent = indexOf.find(list[at].parentPid);
                    if (parent == indexOf.end() || parent->second == at) break;
                    at = parent->second;
                }
                for (size_t k = chain.size(); k-- > 0;) {
                    const size_t at = chain[k];
                    mark[at - begin] = kPlaced;
                    if (k > 0) {
                        GLOG(Logging::Debug, "Swapping %s with %s, because of process start times",
                             Narrow(list[chain[k - 1]].imageName).c_str(),
                             Narrow(list[at].imageName).c_str());
                    }
                    ordered.push_back(std::move(list[at]));
                }
            }
            begin = end;
        }
        list.swap(ordered);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace Utilities

}  // namespace gardelin
