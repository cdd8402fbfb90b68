// The handlers of the four question types, the pending replies with their time-out job,
// and the runs of the pre- and post-callbacks (see collection/SyncKernelMessageState.h).
#include <algorithm>
#include <cstring>

#include "collection/KernelFile.h"
#include "collection/SyncKernelMessageState.h"
#include "foundation/DiskDeviceNameMap.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "platform/Clock.h"

namespace gardelin::SyncKernelMessageManager::internal {

namespace {

constexpr char kLogSource[] = "SyncKernelMessageManager";

bool EqualsNoCase(const std::string& text, const char* other) {
    const size_t length = std::strlen(other);
    if (text.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(text[i]) != lower(other[i])) return false;
    }
    return true;
}

// A UTF-16 path for log lines: a name that is not UTF-8 in its escaped form.
std::string ForLog(const std::u16string& text) { return Strings::FileNameForLog(text); }

// A native path as the documents show it; the path itself when it cannot be converted.
std::string DosPathForLog(const std::u16string& path) {
    std::u16string dos;
    if (path.empty() || DiskDeviceNameMap::ConvertToDos(path, &dos) != Status::Success) return ForLog(path);
    return ForLog(dos);
}

// The driver asked at `messageTime` (a system time); the question is in time while now is
// no later than that plus the limit.
bool InTime(uint64_t messageTime, uint64_t limitMs) {
    const uint64_t limit = limitMs * kUnitsPerMs;
    const uint64_t end = messageTime > UINT64_MAX - limit ? UINT64_MAX : messageTime + limit;
    return WinTime::GetSystemTimeAsFileTime() <= end;
}

}  // namespace

// ---- Handlers ---------------------------------------------------------------------------

void Manager::Handle(const SharedHandle<SyncQueueItem>& item) {
    const uint32_t type = item->Type();
    Status status = Status::Success;
    switch (type) {
        case kFileModified:
            status = HandleFileModified(item);
            if (status != Status::Success)
                GLOG(Logging::Debug, "Failed to process sync file change message (%s).",
                     Status::ToString(status));
            break;
        case kProcessCreation:
            status = HandleProcessCreation(item);
            if (status != Status::Success)
                GLOG(Logging::Debug, "Failed to process sync process message (%s).",
                     Status::ToString(status));
            break;
        case kFileOpen:
            status = HandleFileOpen(item);
            if (status != Status::Success)
                GLOG(Logging::Debug, "Failed to process sync file open message (%s).",
                     Status::ToString(status));
            break;
        case kMbrChange:
            status = HandleMbrChange(item);
            if (status != Status::Success)
                GLOG(Logging::Debug, "Failed to process sync mbr change message (%s).",
                     Status::ToString(status));
            break;
        default:
            // No handler: the question still gets its answer.
            if (KernelReply* reply = item->Claim())
                (void)CompletionPort::SendDefaultReply(item->message, reply);
            break;
    }
}

uint32_t Manager::LimitMs(const SyncQueueItem& item) {
    const auto pick = [](uint32_t override, uint32_t specified) {
        return override != 0 ? override : specified;
    };
    uint32_t limit = 0;
    switch (item.Type()) {
        case kFileModified: limit = pick(g_fileModifiedLimitMs.load(), kFileModifiedSeconds * 1000); break;
        case kProcessCreation:
            limit = pick(g_processCreationLimitMs.load(), kProcessCreationSeconds * 1000);
            break;
        default: limit = pick(g_otherLimitMs.load(), kOtherLimitMs); break;
    }
    // A held question spent its wait before anything could judge it: it is judged within the
    // driver's own wait instead of its type's share of it.
    return item.held ? std::max(limit, kHeldLimitMs) : limit;
}

uint32_t Manager::HeldWaitMs(const SyncQueueItem& item) {
    if (!item.held || !g_questionsHeld.load(std::memory_order_acquire)) return 0;
    const uint64_t asked = item.Read(record::kTime);
    const uint64_t wait = uint64_t{kHeldWaitMs} * kUnitsPerMs;
    const uint64_t end = asked > UINT64_MAX - wait ? UINT64_MAX : asked + wait;
    const uint64_t now = WinTime::GetSystemTimeAsFileTime();
    if (now >= end) return 0;
    return static_cast<uint32_t>(std::max<uint64_t>(1, (end - now) / kUnitsPerMs));
}

Status Manager::HandleFileModified(const SharedHandle<SyncQueueItem>& item) {
    if (!item || item->Type() != kFileModified || item->reply == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    const uint32_t limitMs = LimitMs(*item);
    const uint32_t processId = item->Read(record::kWord16);
    // Converted only for a line that is written: most are debug lines, off in production.
    const auto path = [&item] {
        return ForLog(KernelFile::DocumentPath(item->Text(driver::filemod::kName),
                                               item->Read(driver::filemod::kNameCut) != 0, -1));
    };
    uint32_t verdict = driver::kVerdictAllow;
    if (!HasEnabled(kFileModified) || !InTime(item->Read(record::kTime), limitMs)) {
        if (KernelReply* reply = item->Claim()) (void)CompletionPort::ReplyFileModified(reply, &verdict);
        GLOG(Logging::Debug, "Synchronous file change message from PID [%d] [%s] timed out, drop it.",
             static_cast<int>(processId), path().c_str());
        return GLOG_FAIL(Status::Timeout);
    }
    TrackPendingReply(item, false, kFileModified, limitMs);
    SyncCallbackArgs args{item->message, 0, item->FileDescriptor()};
    ResultMap results;
    const Status status = RunPreCallbacks(kFileModified, *item, &args, nullptr, &results);
    if (KernelReply* reply = ClaimPendingReply(item)) {
        verdict = status == Status::Success ? 1 : 0;
        (void)CompletionPort::ReplyFileModified(reply, &verdict);
    } else {
        GLOG(Logging::Debug,
             "Time out when processing file [%s] (PID [%d]): timeout = %d, last error code returned by "
             "pre-callbacks = %d",
             path().c_str(), static_cast<int>(processId), static_cast<int>(limitMs / 1000), status.value);
    }
    RunPostCallbacks(kFileModified, &args, results);
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

Status Manager::HandleProcessCreation(const SharedHandle<SyncQueueItem>& item) {
    if (!item || item->Type() != kProcessCreation || item->reply == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    const uint32_t limitMs = LimitMs(*item);
    const int processId = static_cast<int>(item->Read(record::kWord16));
    // Converted only for a line that is written: most are debug lines, off in production.
    const auto path = [&item] {
        return DosPathForLog(KernelFile::DocumentPath(item->Text(driver::process::kImagePath),
                                                      item->Read(driver::process::kPathCut) != 0,
                                                      item->FileDescriptor()));
    };
    uint32_t verdict = driver::kVerdictAllow;
    uint32_t allowed = 1;
    const bool imageLoad = item->Read(driver::process::kImageLoadCheck) != 0;
    if (!HasEnabled(kProcessCreation) || !InTime(item->Read(record::kTime), limitMs)) {
        if (KernelReply* reply = item->Claim()) (void)CompletionPort::ReplyProcessCreation(reply, &verdict);
        GLOG(Logging::Debug, "Synchronous process message from PID [%d] [%s] timed out, drop it.", processId,
             path().c_str());
        // Too late to judge, but the process has started all the same (the driver let it go
        // at its own time-out): its start still becomes an event.
        if (!imageLoad && item->Read(driver::process::kCreation) != 0) RunEventCallbacks(kProcessCreation, *item);
        return GLOG_FAIL(Status::Timeout);
    }
    if (imageLoad) {
        verdict = driver::kVerdictAllowClean;
    } else if (item->Read(driver::process::kCreation) == 0) {
        // Neither a creation nor an image-load check: nothing to ask the callbacks about.
        KernelReply* reply = item->Claim();
        return reply != nullptr ? CompletionPort::ReplyProcessCreation(reply, &verdict)
                                : Status(Status::Success);
    }
    TrackPendingReply(item, imageLoad, kProcessCreation, limitMs);
    SyncCallbackArgs args{item->message, 0, item->FileDescriptor()};
    ResultMap results;
    const Status status = RunPreCallbacks(kProcessCreation, *item, &args, &allowed, &results);
    const char* outcome = allowed != 0 ? "allowed" : "blocked";
    KernelReply* reply = ClaimPendingReply(item);
    if (!imageLoad) {
        // The post-callbacks learn the verdict the driver gets (the time-out job's answer,
        // "allow", when the reply is no longer ours) before the driver does: a start's record
        // is queued with it, ahead of anything the started process then does.
        args.allow = reply != nullptr && allowed == 0 ? 0 : 1;
        RunPostCallbacks(kProcessCreation, &args, results);
    }
    if (reply != nullptr) {
        if (allowed == 0) verdict = driver::kVerdictBlock;
        // An image-load check whose callbacks failed must not mark the file as clean, nor
        // refuse it on a half-made judgement.
        if (imageLoad && status != Status::Success) verdict = driver::kVerdictAllow;
        (void)CompletionPort::ReplyProcessCreation(reply, &verdict);
        if (status == Status::Success) {
            GLOG(Logging::Debug, "Process ID [%d] [%s] is %s due to processing result", processId,
                 path().c_str(), outcome);
        } else {
            GLOG(Logging::Error, "Process ID %d: [%s] is %s due to message processing failure, error code %d",
                 processId, path().c_str(), outcome, status.value);
        }
    } else {
        GLOG(Logging::Debug,
             "Time out when processing process message and allowed: PID = %d, [%s], timeout = %d, last error "
             "code = %d",
             processId, path().c_str(), static_cast<int>(limitMs / 1000), status.value);
    }
    return Status::Success;
}

Status Manager::HandleFileOpen(const SharedHandle<SyncQueueItem>& item) {
    if (!item || item->Type() != kFileOpen || item->reply == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    const int processId = static_cast<int>(item->Read(record::kWord16));
    // Converted only for a line that is written: most are debug lines, off in production.
    const auto path = [&item] {
        return DosPathForLog(KernelFile::DocumentPath(item->Text(driver::fileopen::kName),
                                                      item->Read(driver::fileopen::kNameCut) != 0,
                                                      item->FileDescriptor()));
    };
    uint32_t verdict = driver::kVerdictAllow;
    if (!HasEnabled(kFileOpen) || !InTime(item->Read(record::kTime), LimitMs(*item))) {
        if (KernelReply* reply = item->Claim()) (void)CompletionPort::ReplyFileOpen(reply, &verdict);
        GLOG(Logging::Debug, "Synchronous file open message from PID [%d] [%s] timed out, drop it.",
             processId, path().c_str());
        return GLOG_FAIL(Status::Timeout);
    }
    uint32_t allowed = 1;
    SyncCallbackArgs args{item->message, 0, item->FileDescriptor()};
    ResultMap results;
    const Status status = RunPreCallbacks(kFileOpen, *item, &args, &allowed, &results);
    verdict = allowed != 0 ? driver::kVerdictAllow : driver::kVerdictRefuse;
    if (KernelReply* reply = item->Claim()) (void)CompletionPort::ReplyFileOpen(reply, &verdict);
    const char* outcome = allowed != 0 ? "allowed" : "blocked";
    if (status != Status::Success) {
        GLOG(Logging::Error,
             "File open [%s] by PID [%d]: is %s due to message processing failure, error code %d",
             path().c_str(), processId, outcome, status.value);
    } else {
        GLOG(Logging::Debug, "File open [%s] by PID [%d] is %s due to classification result", path().c_str(),
             processId, outcome);
    }
    return Status::Success;
}

Status Manager::HandleMbrChange(const SharedHandle<SyncQueueItem>& item) {
    if (!item || item->Type() != kMbrChange || item->reply == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    uint32_t verdict = driver::kVerdictAllow;
    if (!HasEnabled(kMbrChange) || !InTime(item->Read(record::kTime), LimitMs(*item))) {
        if (KernelReply* reply = item->Claim()) (void)CompletionPort::ReplyMbrChange(reply, &verdict);
        return GLOG_FAIL(Status::Timeout);
    }
    uint32_t allowed = 1;
    SyncCallbackArgs args{item->message, 0, item->FileDescriptor()};
    ResultMap results;
    (void)RunPreCallbacks(kMbrChange, *item, &args, &allowed, &results);
    verdict = allowed != 0 ? driver::kVerdictAllow : driver::kVerdictRefuse;
    if (KernelReply* reply = item->Claim()) (void)CompletionPort::ReplyMbrChange(reply, &verdict);
    RunPostCallbacks(kMbrChange, &args, results);
    return Status::Success;
}

// ---- Pending replies and the time-out job ------------------------------------------------

void Manager::TrackPendingReply(const SharedHandle<SyncQueueItem>& item, bool imageLoad, uint32_t type,
                                uint64_t limitMs) {
    if (type != kFileModified && type != kProcessCreation) return;
    auto record = MakeShared<PendingSyncReply>();
    // Without a record the question is still answered by the worker, only later.
    if (!record) return;
    // The driver's clock started when it asked: the part of the limit already spent
    // before tracking counts too, so no question waits past the driver's own wait.
    const uint64_t now = Platform::TickCount64();
    const uint64_t messageTime = item->Read(record::kTime);
    const uint64_t systemNow = WinTime::GetSystemTimeAsFileTime();
    const uint64_t driverEnd =
        messageTime + std::min<uint64_t>(limitMs * kUnitsPerMs, UINT64_MAX - messageTime);
    const uint64_t driverLeftMs = driverEnd > systemNow ? (driverEnd - systemNow) / kUnitsPerMs : 0;
    record->item = item;
    record->imageLoad = imageLoad;
    record->type = type;
    record->deadline = now + std::min<uint64_t>(limitMs, driverLeftMs);
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.push_back(record);
}

KernelReply* Manager::ClaimPendingReply(const SharedHandle<SyncQueueItem>& item) {
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        pending_.remove_if(
            [&](const SharedHandle<PendingSyncReply>& record) { return record->item.Get() == item.Get(); });
    }
    return item->Claim();
}

void Manager::Expire(bool all) {
    std::vector<SharedHandle<PendingSyncReply>> processes;
    std::vector<SharedHandle<PendingSyncReply>> imageLoads;
    std::vector<SharedHandle<PendingSyncReply>> fileChanges;
    const uint64_t now = Platform::TickCount64();
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (!all && (*it)->deadline > now) {
                ++it;
                continue;
            }
            const SharedHandle<PendingSyncReply>& record = *it;
            if (record->type == kProcessCreation) {
                (record->imageLoad ? imageLoads : processes).push_back(record);
            } else {
                fileChanges.push_back(record);
            }
            it = pending_.erase(it);
        }
    }
    // Every expired question is answered: one that cannot be sent does not leave the
    // others to the driver's own time-out.
    const uint32_t verdict = driver::kVerdictAllow;
    for (const auto* list : {&processes, &imageLoads}) {
        for (const auto& record : *list) {
            if (KernelReply* reply = record->item->Claim()) {
                const Status status = CompletionPort::ReplyProcessCreation(reply, &verdict);
                if (status != Status::Success) GLOG_STATUS(status);
            }
        }
    }
    for (const auto& record : fileChanges) {
        if (KernelReply* reply = record->item->Claim()) {
            const Status status = CompletionPort::ReplyFileModified(reply, &verdict);
            if (status != Status::Success) GLOG_STATUS(status);
        }
    }
}

void Manager::ExpirePendingReplies(void* context) {
    static_cast<Manager*>(context)->Expire(false);
}

// ---- Running the callbacks ---------------------------------------------------------------

std::vector<SharedHandle<SyncRegistration>> Manager::Collect(uint32_t type, bool eventsFirst) {
    std::vector<SharedHandle<SyncRegistration>> collected;
    const SharedHandle<SyncRegistrationList> list = ListOf(type);
    if (!list) return collected;
    SharedLockGuard guard(list->lock);
    collected.reserve(list->registrations.size());
    for (const auto& [handle, registration] : list->registrations) {
        if (registration->type != type || registration->enabled.load() == 0) continue;
        if (!registration->rundown.Acquire()) continue;
        collected.push_back(registration);
    }
    if (eventsFirst) {
        std::stable_partition(
            collected.begin(), collected.end(),
            [](const SharedHandle<SyncRegistration>& r) { return EqualsNoCase(r->name, "events"); });
    }
    return collected;
}

Status Manager::RunPreCallbacks(uint32_t type, SyncQueueItem& item, SyncCallbackArgs* args, uint32_t* allowed,
                                ResultMap* results) {
    (void)item;
    Status result = Status::Success;
    for (const auto& registration : Collect(type, true)) {
        if (registration->preCallback != nullptr) {
            uint32_t out = 0;
            t_runningRegistration = registration.Get();
            const Status status = registration->preCallback(registration->context, args, &out);
            t_runningRegistration = nullptr;
            if (args->allow == 0 && allowed != nullptr) *allowed = 0;
            if (status != Status::Success) result = status;
            // Still held: released once its post-callback ran, or with the results.
            (*results)[registration->handle] = CallbackResult(out, status, registration);
            continue;
        }
        registration->rundown.Release();
    }
    if (result != Status::Success) GLOG_STATUS(result);
    return result;
}

void Manager::RunEventCallbacks(uint32_t type, const SyncQueueItem& item) {
    SyncCallbackArgs args{item.message, 0, item.FileDescriptor()};
    for (const auto& registration : Collect(type, true)) {
        if (registration->preCallback != nullptr && EqualsNoCase(registration->name, "events")) {
            uint32_t out = 0;
            t_runningRegistration = registration.Get();
            Status status = registration->preCallback(registration->context, &args, &out);
            // The operation went ahead: the driver answered it itself.
            args.allow = 1;
            if (status == Status::Success && registration->postCallback != nullptr) {
                (void)registration->postCallback(registration->context, &args, out);
            }
            t_runningRegistration = nullptr;
            if (status != Status::Success) GLOG_STATUS(status);
        }
        registration->rundown.Release();
    }
}

void Manager::RunPostCallbacks(uint32_t type, SyncCallbackArgs* args, ResultMap& results) {
    // The judges that answered the pre-callbacks, held since. A judge's post-callback finishes
    // what its pre-callback began (the events judge queues the start it registered, file
    // scoring the change it read), so it runs whatever befell the registration in between:
    // disabled, or being unregistered (the unregistration waits for it). Switching a judge off
    // keeps it from the questions still to come, never from the half it answered already.
    for (auto& [handle, result] : results) {
        const SharedHandle<SyncRegistration>& registration = result.registration;
        if (registration && registration->type == type && registration->postCallback != nullptr &&
            result.status == Status::Success) {
            t_runningRegistration = registration.Get();
            (void)registration->postCallback(registration->context, args, result.out);
            t_runningRegistration = nullptr;
        }
        result.Drop();
    }
}

}  // namespace gardelin::SyncKernelMessageManager::internal
