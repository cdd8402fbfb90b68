#include "protection/RansomwareIntake.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "config/ExceptionLists.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ProcessEvent.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "platform/Clock.h"
#include "protection/DelayedEnrichment.h"
#include "protection/RansomwareAlert.h"
#include "protection/RansomwareThreads.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "RansomwareIntake";

constexpr uint64_t kUnknownSize = ~uint64_t{0};

// The resequencing state is touched by the events-queue thread and by the main thread's
// periodic release; this lock keeps the two apart.
std::mutex g_sequenceLock;

// Boot-sector records prepared by the pre-callback and waiting for their completion call.
// The manager's result slot is 32 bits wide, so the slot carries a key into this map.
std::mutex g_mbrLock;
std::map<uint32_t, SharedHandle<MbrChangeRecord>> g_mbrRecords;
uint32_t g_nextMbrKey = 0;

bool ContainsText(const std::u16string& text, const char16_t* needle) {
    return text.find(needle) != std::u16string::npos;
}

// Pushes the event to the parse queue unless it only advances the sequence; a refused push
// drops it (the queue logged why).
void Push(const SharedHandle<RansomwareFileEvent>& event) {
    if (event->skip) return;
    RansomwareState& state = RansomwareState::Instance();
    if (state.parseQueue.Push(event) != Status::Success) state.pendingEvents.Done(event->pid);
}

// Drops the held events (their pending counts go with them).
void DropHeldLocked(RansomwareState& state) {
    for (const SharedHandle<RansomwareFileEvent>& event : state.held) {
        if (!event->skip) state.pendingEvents.Done(event->pid);
    }
    state.held.clear();
}

void DeliverLocked(RansomwareState& state, const SharedHandle<RansomwareFileEvent>& event, uint64_t now) {
    state.lastDelivered = event->sequence;
    state.lastDeliveryTick = now;
    Push(event);
}

// Walks the held events from the lowest number: releases those that follow the last delivered
// one, or every one when forcing.
void WalkHeldLocked(RansomwareState& state, bool force) {
    auto& held = state.held;
    for (auto it = held.begin(); it != held.end();) {
        if (force || (*it)->sequence == state.lastDelivered + 1) {
            const SharedHandle<RansomwareFileEvent> released = *it;
            it = held.erase(it);
            DeliverLocked(state, released, Platform::TickCount64());
        } else {
            ++it;
        }
    }
}

Status OnFileEvent(FileEvent* file) {
    RansomwareState& state = RansomwareState::Instance();
    const uint64_t now = Platform::TickCount64();
    auto record = MakeShared<RansomwareFileEvent>();
    if (!record) return GLOG_FAIL(Status::OutOfMemory);
    record->pid = file->HasPid() ? file->Pid() : 0;
    record->receiptTick = now;
    record->sequence = file->IsOwnAssigned(FileEvent::kMarkMonotonicId) ? file->MonotonicId() : 0;

    if (record->pid == RansomwareMain::kSystemPid || state.whitelistedPids.Contains(record->pid)) {
        record->skip = true;
        RansomwareMain::Deliver(record, now);
        return Status::Success;
    }

    if (file->HasFilePath()) record->path = file->FilePath();
    if (file->IsOwnAssigned(FileEvent::kMarkParentPid)) record->parentPid = file->ParentPid();
    record->operation = file->HasOpcode() ? file->Opcode() : 0;
    if (Utils::ToLowerWide(record->path, &record->lowerPath) != Status::Success) record->lowerPath = record->path;
    FileFunctions::GetExtension(record->lowerPath, &record->extension);

    const bool hasBytes = file->HasFileSize() && file->HasFileData();
    if (!hasBytes || file->FileSize() == kUnknownSize || FileFunctions::IsIgnoredExtension(record->extension) ||
        FileFunctions::InRecycleBin(record->lowerPath, true)) {
        record->skip = true;
    }

    if (!record->skip) {
        auto content = MakeShared<RansomwareFileContent>();
        if (!content) return GLOG_FAIL(Status::OutOfMemory);
        content->bytes = file->FileData();
        content->fileSize = static_cast<int64_t>(file->FileSize());
        content->receiptTick = now;
        record->content = content;
        if (file->HasOldFilePath()) record->previousPath = file->OldFilePath();
        // Counted until the script has judged it (or a filter dropped it): the process's
        // data is not forgotten before, even when it has already exited.
        state.pendingEvents.Add(record->pid);
    }
    RansomwareMain::Deliver(record, now);
    return Status::Success;
}

Status OnProcessEvent(Event* event) {
    RansomwareState& state = RansomwareState::Instance();
    const uint32_t pid = event->HasPid() ? event->Pid() : 0;
    const uint32_t operation = event->HasOpcode() ? event->Opcode() : 0;
    switch (operation) {
        case 1:
            GLOG(Logging::Debug, "Inserting Process: %d", static_cast<int>(pid));
            state.liveProcesses.Insert(pid);
            return Status::Success;
        case 2:
            GLOG(Logging::Debug, "Erasing Process: %d", static_cast<int>(pid));
            state.liveProcesses.Erase(pid);
            state.exitedProcesses.Insert(pid);
            return Status::Success;
        default:
            return GLOG_FAIL(Status::InvalidParameter);
    }
}

}  // namespace

namespace RansomwareMain {

Status OnEvent(Event* event) {
    if (event == nullptr) return GLOG_FAIL(Status::InvalidInput);
    switch (event->Type()) {
        case EventType::File: return OnFileEvent(static_cast<FileEvent*>(event));
        case EventType::Process: return OnProcessEvent(event);
        default: return Status::Success;
    }
}

void EventCallback(SharedHandle<Event>* event, void*) {
    (void)OnEvent(event != nullptr ? event->Get() : nullptr);
}

void Deliver(const SharedHandle<RansomwareFileEvent>& event, uint64_t now) {
    RansomwareState& state = RansomwareState::Instance();
    std::lock_guard guard(g_sequenceLock);
    const uint64_t sequence = event->sequence;
    if (sequence < state.lastDelivered) {
        // The driver's numbering started again: what was held belongs to the old count.
        DropHeldLocked(state);
        DeliverLocked(state, event, now);
        return;
    }
    if (state.lastDelivered == 0 || sequence == state.lastDelivered + 1) {
        DeliverLocked(state, event, now);
        return;
    }
    state.held.push_back(event);
    std::stable_sort(state.held.begin(), state.held.end(),
                     [](const SharedHandle<RansomwareFileEvent>& a, const SharedHandle<RansomwareFileEvent>& b) {
                         return a->sequence < b->sequence;
                     });
    const bool force = now > state.lastDeliveryTick + kForceReleaseMs;
    WalkHeldLocked(state, force);
}

void ReleaseHeld(uint64_t now) {
    RansomwareState& state = RansomwareState::Instance();
    std::lock_guard guard(g_sequenceLock);
    if (state.held.empty()) return;
    // First what follows in order, then everything when the gap has lasted too long.
    WalkHeldLocked(state, false);
    if (!state.held.empty() && now > state.lastDeliveryTick + kForceReleaseMs) WalkHeldLocked(state, true);
}

size_t HeldCount() {
    std::lock_guard guard(g_sequenceLock);
    return RansomwareState::Instance().held.size();
}

void ResetSequence() {
    RansomwareState& state = RansomwareState::Instance();
    std::lock_guard guard(g_sequenceLock);
    state.lastDelivered = 0;
    state.lastDeliveryTick = Platform::TickCount64();
    DropHeldLocked(state);
}

Status OnMbrChange(void*, SyncCallbackArgs* args, uint32_t* result) {
    // The write is always allowed, whatever fails below.
    if (args != nullptr) args->allow = 1;
    if (result != nullptr) *result = 0;
    if (args == nullptr || args->message.empty()) return GLOG_FAIL(Status::InvalidInput);
    driver::BootSectorRecord message;
    if (!driver::DecodeKernelMessage(args->message, &message)) return GLOG_FAIL(Status::InvalidParameter);

    RansomwareState& state = RansomwareState::Instance();
    auto record = MakeShared<MbrChangeRecord>();
    auto info = MakeShared<RansomwareAlertInfo>();
    if (!record || !info) return GLOG_FAIL(Status::OutOfMemory);
    record->pid = message.processId;
    record->receiptTick = Platform::TickCount64();
    std::memcpy(record->sector.data(), message.data.data(), MbrChangeRecord::kSectorSize);

    info->subtype = RansomwareAlertInfo::kBootSector;
    info->pid = record->pid;
    {
        SharedLockGuard guard(state.stateLock);
        info->protectionMode = state.mode;
        info->mbrFeatureMode = state.mbrProtection ? "default" : "none";
    }
    record->info = info;

    if (state.whitelistedPids.Contains(record->pid)) return Status::Success;

    // The writer is looked at, and its alert built, once the driver has its answer
    // (OnMbrChangeDone): both read the writer, its parent and their images, and the answer
    // is "allow" whatever they find.
    std::lock_guard guard(g_mbrLock);
    uint32_t key = ++g_nextMbrKey;
    if (key == 0) key = ++g_nextMbrKey;
    g_mbrRecords[key] = record;
    if (result != nullptr) *result = key;
    return Status::Success;
}

int OnMbrChangeDone(void*, SyncCallbackArgs*, uint32_t result) {
    if (result == 0) return 0;
    SharedHandle<MbrChangeRecord> record;
    {
        std::lock_guard guard(g_mbrLock);
        const auto found = g_mbrRecords.find(result);
        if (found == g_mbrRecords.end()) return 0;
        record = found->second;
        g_mbrRecords.erase(found);
    }
    SharedHandle<RansomwareProcessData> process;
    (void)MonitorFunctions::GetProcessData(&process, record->pid);
    if (RansomwareState::Instance().whitelistedPids.Contains(record->pid)) return 0;

    SharedHandle<Map> document;
    const Status built = RansomwareAlert::Build(&document, record->pid, RansomwareAlert::kTypeProcess,
                                                RansomwareAlert::kFormDiagnostic, record->info, record.Get());
    if (built != Status::Success) {
        // A half-built alert is never sent.
        GLOG_STATUS(built);
        return 0;
    }
    if (Allowlist::MatchesException(*document)) {
        record->info->whitelisted = true;
        return 0;
    }
    record->alert = document;
    DelayedEnrichment::SendAlert(record->alert);
    return 0;
}

void DropPendingMbrRecords() {
    std::map<uint32_t, SharedHandle<MbrChangeRecord>> dropped;
    std::lock_guard guard(g_mbrLock);
    dropped.swap(g_mbrRecords);
}

}  // namespace RansomwareMain

namespace FileFunctions {

void GetExtension(const std::u16string& path, std::u16string* out) {
    if (out == nullptr) return;
    const size_t separator = Utils::LastPathSeparator(path);
    const size_t dot = path.rfind(u'.');
    if (separator == std::u16string::npos && dot == std::u16string::npos) return;
    const size_t nameStart = separator == std::u16string::npos ? 0 : separator + 1;
    if (dot == std::u16string::npos || dot < nameStart) {
        out->clear();
        return;
    }
    *out = path.substr(dot + 1);
}

bool InRecycleBin(const std::u16string& lowerPath, bool withDrive) {
    if (ContainsText(lowerPath, withDrive ? u":\\$recycle.bin\\" : u"\\$recycle.bin\\")) return true;
    return ContainsText(lowerPath, u"/.local/share/trash/");
}

}  // namespace FileFunctions

}  // namespace gardelin
