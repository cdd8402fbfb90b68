#include "driver/ProcessTable.h"

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"

namespace gardelin::driver {

namespace {

constexpr uint32_t kInvalidProcessId = 0xFFFFFFFF;
constexpr uint32_t kSystemProcessId = 4;

// A name longer than this many bytes leaves the entry's inline buffer for a block.
constexpr size_t kInlineNameBytes = 520;
// What fits in the record's path and command-line regions (the rest of the region is the
// terminator).
constexpr size_t kRecordStringBytes = kPathRegionSize - 2;
constexpr size_t kNameCopyCapacityChars = kNameCopyCapacityBytes / sizeof(char16_t);

constexpr bool Unfindable(uint32_t processId) {
    return processId == 0 || processId == kInvalidProcessId;
}

size_t Bytes(std::u16string_view text) {
    return text.size() * sizeof(char16_t);
}

char16_t AsciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool EqualsIgnoreCase(std::u16string_view text, std::u16string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (AsciiUpper(text[i]) != upper[i]) return false;
    }
    return true;
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view upperPrefix) {
    return text.size() >= upperPrefix.size() && EqualsIgnoreCase(text.substr(0, upperPrefix.size()), upperPrefix);
}

// Office applications carry both marks; script hosts only the wider one. Upper case: the
// comparison folds the component.
constexpr std::u16string_view kOfficeApplications[] = {u"EXCEL.EXE", u"WINWORD.EXE", u"POWERPNT.EXE", u"OUTLOOK.EXE",
                                                       u"ONENOTE.EXE"};
constexpr std::u16string_view kScriptHosts[] = {u"PYTHON.EXE", u"PERL.EXE", u"POWERSHELL.EXE", u"CMD.EXE"};

// A drive letter that a redirector maps ("\Device\Mup\;Z:0000000000012345\server\share\a.exe"):
// the file object's name then names the mapping rather than the image, so the process's
// own image file name is used instead. The file part matches "\;?:*\*".
bool IsRedirectedDriveLetter(std::u16string_view fileObjectName) {
    constexpr std::u16string_view kMup = u"\\DEVICE\\MUP";
    if (!StartsWithIgnoreCase(fileObjectName, kMup)) return false;
    const std::u16string_view file = fileObjectName.substr(kMup.size());
    if (file.size() < 4 || file[0] != u'\\' || file[1] != u';' || file[3] != u':') return false;
    return file.find(u'\\', 4) != std::u16string_view::npos;
}

// The name a creation is tracked under: the image's file object when there is one (not a
// redirected drive letter), else the image file name the kernel gives for the process.
// A creation's command line in its record: the encoder cuts the text to its region, and the cut
// flag and full length say what the agent did not get (or that the creation had only a cut of
// it already).
void SetCommandLine(ProcessRecord* record, const kernel::ProcessCreation& creation) {
    record->commandLine = creation.commandLine;
    const size_t commandLineBytes = Bytes(creation.commandLine);
    if (creation.commandLineCut || commandLineBytes > kRecordStringBytes) {
        record->commandLineCut = 1;
        record->commandLineLength = static_cast<uint32_t>(std::min<size_t>(commandLineBytes, UINT32_MAX));
    }
}

// Whether `asked` (a path as a process gave it to an exec) names the image `known` (the path
// the driver read of the file itself): the same text, the same file through links, or, for a
// relative path, the end of `known`.
bool NamesSameFile(const std::u16string& known, const std::u16string& asked) {
    if (asked.empty() || known == asked) return true;
    if (asked.front() != u'/') {
        std::u16string_view relative(asked);
        while (relative.substr(0, 2) == u"./") relative.remove_prefix(2);
        return known.size() > relative.size() && known.ends_with(relative) &&
               known[known.size() - relative.size() - 1] == u'/';
    }
    std::string narrow;
    if (Strings::WideToFileName(asked, &narrow) != Status::Success) return false;
    char resolved[PATH_MAX];
    return ::realpath(narrow.c_str(), resolved) != nullptr && Strings::FileNameToWide(resolved) == known;
}

std::u16string_view CreationImageName(const kernel::ProcessCreation& creation) {
    if (!creation.fileObjectName.empty() && !IsRedirectedDriveLetter(creation.fileObjectName)) {
        return creation.fileObjectName;
    }
    return creation.process.imageName;
}

// The longest name the table keeps: the 4,096-byte block's usable part. Longer names are
// cut (their head is what every consumer shows anyway).
std::u16string KeptName(std::u16string_view name) {
    return std::u16string(name.substr(0, std::min(name.size(), kNameCopyCapacityChars)));
}

}  // namespace

uint32_t ProcessNameMarks(std::u16string_view imagePath) {
    const size_t separator = Utils::LastPathSeparator(imagePath);
    const std::u16string_view component =
        separator == std::u16string_view::npos ? imagePath : imagePath.substr(separator + 1);
    for (auto name : kOfficeApplications) {
        if (EqualsIgnoreCase(component, name)) return kMarkOfficeApplication | kMarkOfficeOrScriptHost;
    }
    for (auto name : kScriptHosts) {
        if (EqualsIgnoreCase(component, name)) return kMarkOfficeOrScriptHost;
    }
    return 0;
}

struct ProcessTable::Entry {
    uint32_t processId = 0;
    uint32_t parentId = 0;
    uint32_t sessionId = 0;
    // Changed under the shared lock by atomic read-modify-writes, so concurrent protect and
    // trust changes never lose each other's bits.
    std::atomic<uint32_t> flags{0};
    std::u16string imageName;
    bool nameInBlock = false;
    uint64_t creationTime = 0;
    uint64_t authenticationId = 0;
    uint32_t integrityLevel = 0;
    uint32_t elevated = 0;
    uint32_t elevationType = 0;
    uint32_t nameMarks = 0;

    void SetName(std::u16string_view name) {
        nameInBlock = Bytes(name) > kInlineNameBytes;
        imageName = KeptName(name);
        nameMarks = ProcessNameMarks(name);
    }

    ProcessEntryView View() const {
        ProcessEntryView view;
        view.processId = processId;
        view.parentId = parentId;
        view.sessionId = sessionId;
        view.flags = flags.load();
        view.imageName = imageName;
        view.creationTime = creationTime;
        view.authenticationId = authenticationId;
        view.integrityLevel = integrityLevel;
        view.elevated = elevated;
        view.elevationType = elevationType;
        view.nameMarks = nameMarks;
        view.nameInBlock = nameInBlock;
        return view;
    }
};

ProcessTable::ProcessTable(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging)
    : kernel_(kernel), settings_(settings), messaging_(messaging) {}

ProcessTable::~ProcessTable() {
    // The notify routine captures this table: it must be gone before the table is.
    if (started_) qvUnregisterProcessNotify();
}

int32_t ProcessTable::qvRegisterProcessNotify() {
    if (started_) return NtStatus::STATUS_ALREADY_REGISTERED;
    started_ = true;
    active_ = true;

    const int32_t status = kernel_.SetProcessNotify(
        [this](const kernel::ProcessCreation* creation, uint32_t processId, uint32_t exitingThreadId,
               int32_t* creationStatus) { OnNotify(creation, processId, exitingThreadId, creationStatus); });
    if (!NtStatus::IsSuccess(status)) return status;  // the caller's unwind stops the table
    notifyRegistered_ = true;

    // The processes already running. Registering first means none can start unseen between
    // the snapshot and the routine; one that started in between is already in the table
    // and its (newer) entry is kept.
    std::vector<kernel::ProcessFacts> running;
    const int32_t listStatus = kernel_.QueryProcessList(&running);
    if (!NtStatus::IsSuccess(listStatus)) {
        kernel_.DebugPrint("process table: no snapshot of the running processes, list query failed");
        return NtStatus::STATUS_SUCCESS;
    }
    std::unique_lock lock(lock_);
    for (const auto& facts : running) {
        if (Unfindable(facts.processId)) continue;
        const bool system = facts.processId == kSystemProcessId;
        // A process whose name cannot be read is not tracked (the System process has none
        // of its own and is named here).
        if (!system && facts.imageName.empty()) continue;
        if (entries_.contains(facts.processId)) continue;
        auto entry = std::make_unique<Entry>();
        entry->processId = facts.processId;
        entry->parentId = facts.parentId;
        entry->sessionId = facts.sessionId;
        entry->creationTime = facts.creationTime;
        entry->SetName(system ? std::u16string_view(u"System") : std::u16string_view(facts.imageName));
        entry->authenticationId = facts.authenticationId;
        // Integrity and elevation are known only for processes created while the driver runs.
        entries_.emplace(facts.processId, std::move(entry));
    }
    return NtStatus::STATUS_SUCCESS;
}

void ProcessTable::qvUnregisterProcessNotify() {
    active_ = false;
    if (notifyRegistered_) {
        // Waits for notify calls in flight, so none touches an entry freed below.
        kernel_.RemoveProcessNotify();
        notifyRegistered_ = false;
    }
    std::unique_lock lock(lock_);
    entries_.clear();
    started_ = false;
}

bool ProcessTable::IsActive() const {
    return active_;
}

void ProcessTable::OnNotify(const kernel::ProcessCreation* creation, uint32_t processId, uint32_t exitingThreadId,
                            int32_t* creationStatus) {
    if (!active_) return;
    if (creation != nullptr) {
        OnCreate(*creation, creationStatus);
    } else {
        OnExit(processId, exitingThreadId);
    }
}

void ProcessTable::OnCreate(const kernel::ProcessCreation& creation, int32_t* creationStatus) {
    const kernel::ProcessFacts& facts = creation.process;
    if (Unfindable(facts.processId)) return;
    if (creation.interpreter) {
        OnInterpreter(creation, creationStatus);
        return;
    }
    if (creation.argumentsOnly) {
        OnArguments(creation);
        return;
    }

    auto entry = std::make_unique<Entry>();
    entry->processId = facts.processId;
    entry->parentId = facts.parentId;
    entry->sessionId = facts.sessionId;
    entry->creationTime = facts.creationTime;
    entry->SetName(CreationImageName(creation));
    entry->integrityLevel = facts.integrityLevel;
    entry->elevated = facts.elevated;
    entry->elevationType = facts.elevationType;
    entry->authenticationId = facts.authenticationId;

    ProcessRecord record;
    record.type = KernelMessageType::SyncMsgProcessCreation;
    // The time of asking, not the process's age: an exec in place keeps its fork time in
    // the creation-time field below.
    record.time = creation.askedAt != 0 ? creation.askedAt : facts.creationTime;
    record.processId = facts.processId;
    record.parentId = facts.parentId;
    record.creatorId = creation.creatorProcessId;
    record.threadId = creation.creatorThreadId;
    record.sessionId = facts.sessionId;
    record.creation = 1;
    record.createTime = facts.creationTime;
    // The encoder cuts the strings to their regions; the cut flags and the command line's
    // full length say what the agent did not get.
    record.imagePath = entry->imageName;
    record.pathCut = Bytes(record.imagePath) > kRecordStringBytes ? 1 : 0;
    SetCommandLine(&record, creation);
    record.authenticationId = facts.authenticationId;
    record.integrityLevel = facts.integrityLevel;
    record.elevated = facts.elevated;
    record.elevationType = facts.elevationType;
    const uint32_t agent = settings_.agentProcessId.load();
    record.parentIsAgent = (agent != 0 && facts.parentId == agent) ? 1 : 0;
    record.reportOnly = creation.reportOnly ? 1 : 0;
    record.imageUnreached = creation.imageUnreached ? 1 : 0;

    std::array<uint8_t, kProcessCreationReplyBodySize> body{};
    const int32_t status = messaging_.Ask(record, settings_.processEvents.load() != 0, body, creation.imageFile);
    // Only exactly 0 is a verdict: a time-out (a success status too), no client or the
    // switch being off let the process start untrusted.
    if (status == NtStatus::STATUS_SUCCESS) {
        const ProcessCreationReply reply = DecodeProcessCreationReplyBody(body);
        if (creation.verdict != nullptr) *creation.verdict = reply.verdict;
        if (reply.verdict == kVerdictBlock) {
            *creationStatus = NtStatus::STATUS_VIRUS_INFECTED;
            return;  // never tracked; an entry of the id, if any, stays as it was
        }
        entry->flags.fetch_or(ProcessTableTrustBits(reply.trustFlags));
    }
    if (creation.ended) return;  // its exit has come already: nothing to track

    // A present id is a stale entry (an exit we never saw) or the same process running a
    // new image: either way nothing of the old entry may carry over.
    std::unique_lock lock(lock_);
    entries_.insert_or_assign(facts.processId, std::move(entry));
}

void ProcessTable::OnInterpreter(const kernel::ProcessCreation& creation, int32_t* creationStatus) {
    // The question of an image about to be run by a process the table knows already (or
    // learns of from the exec's own question): the image-load check's record, naming the
    // file as a program. The process's entry stays as the exec's image made it.
    const kernel::ProcessFacts& facts = creation.process;
    ProcessRecord record;
    record.type = KernelMessageType::SyncMsgProcessCreation;
    record.time = creation.askedAt != 0 ? creation.askedAt : kernel_.SystemTime();
    record.processId = facts.processId;
    record.threadId = creation.creatorThreadId;
    record.sessionId = facts.sessionId;
    record.imageLoadCheck = process::kInterpreterCheck;
    record.createTime = record.time;
    record.imagePath = CreationImageName(creation);
    record.pathCut = Bytes(record.imagePath) > kRecordStringBytes ? 1 : 0;
    // As for the start it belongs to: the agent never waits on its own verdict for its own
    // children.
    const uint32_t agent = settings_.agentProcessId.load();
    record.parentIsAgent = (agent != 0 && facts.parentId == agent) ? 1 : 0;
    record.reportOnly = creation.reportOnly ? 1 : 0;
    record.imageUnreached = creation.imageUnreached ? 1 : 0;
    std::array<uint8_t, kProcessCreationReplyBodySize> body{};
    const int32_t status = messaging_.Ask(record, settings_.processEvents.load() != 0, body, creation.imageFile);
    if (status != NtStatus::STATUS_SUCCESS) return;
    const uint32_t verdict = DecodeProcessCreationReplyBody(body).verdict;
    if (creation.verdict != nullptr) *creation.verdict = verdict;
    if (verdict == kVerdictBlock) *creationStatus = NtStatus::STATUS_VIRUS_INFECTED;
}

void ProcessTable::OnArguments(const kernel::ProcessCreation& creation) {
    // The arguments an exec gave its new image, told once it has completed: the start's
    // question went before the exec (its record could carry only the image path), or went
    // after a short program had ended. The record names its start by the process's id and
    // creation time, and by the image the question named: the table's entry of the same start
    // knows that name (an exec the feed asked about) when it names the file the exec was asked
    // for (a process that execs again has an entry of its next image meanwhile); else the path
    // the exec was asked for.
    const kernel::ProcessFacts& facts = creation.process;
    StartArgumentsEntry entry;
    entry.processId = facts.processId;
    entry.createTime = facts.creationTime;
    {
        std::shared_lock lock(lock_);
        const auto found = entries_.find(facts.processId);
        if (found != entries_.end() && found->second->creationTime == facts.creationTime &&
            NamesSameFile(found->second->imageName, facts.imageName)) {
            entry.imagePath = found->second->imageName;
        }
    }
    if (entry.imagePath.empty()) entry.imagePath = facts.imageName;
    ProcessRecord record;
    SetCommandLine(&record, creation);
    entry.commandLine = std::move(record.commandLine);
    entry.commandLineCut = record.commandLineCut;
    entry.commandLineLength = record.commandLineLength;
    // Several to a record: a storm of starts sends a few records, not one per start.
    messaging_.ReportArguments(std::move(entry), settings_.processEvents.load() != 0);
}

void ProcessTable::OnExit(uint32_t processId, uint32_t exitingThreadId) {
    ProcessRecord record;
    record.type = KernelMessageType::AsyncMsgProcess;
    record.processId = processId;
    record.threadId = exitingThreadId;

    std::unique_ptr<Entry> entry;
    if (!Unfindable(processId)) {
        std::unique_lock lock(lock_);
        auto found = entries_.find(processId);
        if (found != entries_.end()) {
            entry = std::move(found->second);
            entries_.erase(found);
        }
    }

    // The table's entry knows when the process started: the lookup need not read it again
    // (on this machine the process is mostly reaped by now, and the read would find nothing).
    const std::optional<kernel::ProcessFacts> facts = kernel_.LookupProcess(processId, entry == nullptr);
    record.exitTime = (facts && facts->exitTime != 0) ? facts->exitTime : kernel_.SystemTime();
    record.time = record.exitTime;
    if (facts) record.exitStatus = facts->exitStatus;
    // A process already reaped when its exit is read leaves the kernel no start time; the
    // table's own entry still knows it.
    if (facts && facts->creationTime != 0) {
        record.createTime = facts->creationTime;
    } else if (entry) {
        record.createTime = entry->creationTime;
    }
    if (entry) {
        record.parentId = entry->parentId;
        record.sessionId = entry->sessionId;
        record.imagePath = entry->imageName;
        record.pathCut = Bytes(record.imagePath) > kRecordStringBytes ? 1 : 0;
    }
    messaging_.Report(record, settings_.processEvents.load() != 0);
}

bool ProcessTable::qvProcessHasFlag(uint32_t processId, uint32_t mask) const {
    if (!active_ || Unfindable(processId)) return false;
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    return found != entries_.end() && (found->second->flags.load() & mask) != 0;
}

int32_t ProcessTable::qvGetProcessNameFlags(uint32_t processId, uint32_t* marks) const {
    if (marks == nullptr || !active_ || Unfindable(processId)) return NtStatus::STATUS_UNSUCCESSFUL;
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    if (found == entries_.end()) return NtStatus::STATUS_UNSUCCESSFUL;
    *marks = found->second->nameMarks;
    return NtStatus::STATUS_SUCCESS;
}

int32_t ProcessTable::qvGetProcessSessionId(uint32_t processId, uint32_t* sessionId) const {
    if (sessionId == nullptr || !active_ || Unfindable(processId)) return NtStatus::STATUS_UNSUCCESSFUL;
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    if (found == entries_.end()) return NtStatus::STATUS_UNSUCCESSFUL;
    *sessionId = found->second->sessionId;
    return NtStatus::STATUS_SUCCESS;
}

int32_t ProcessTable::qvLookupParentProcessId(uint32_t processId, uint32_t* parentId) const {
    if (parentId == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (!active_ || Unfindable(processId)) return NtStatus::STATUS_NOT_FOUND;
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    if (found == entries_.end()) return NtStatus::STATUS_NOT_FOUND;
    *parentId = found->second->parentId;
    return NtStatus::STATUS_SUCCESS;
}

int32_t ProcessTable::qvGetProcessParent(uint32_t processId, uint32_t* parentId, uint32_t* sessionId,
                                         std::u16string* name) const {
    if (parentId == nullptr || sessionId == nullptr || name == nullptr || !active_ || Unfindable(processId)) {
        return NtStatus::STATUS_UNSUCCESSFUL;
    }
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    if (found == entries_.end() || found->second->imageName.empty()) return NtStatus::STATUS_UNSUCCESSFUL;
    const Entry& entry = *found->second;
    *parentId = entry.parentId;
    *sessionId = entry.sessionId;
    *name = KeptName(entry.imageName);
    return NtStatus::STATUS_SUCCESS;
}

int32_t ProcessTable::qvSetProcessTrust(uint32_t processId, uint64_t creationTime, uint32_t trustBits) {
    if (!active_ || Unfindable(processId)) return NtStatus::STATUS_UNSUCCESSFUL;
    const uint32_t granted = trustBits & kProcessTrustBits;
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    if (found == entries_.end() || found->second->creationTime != creationTime) return NtStatus::STATUS_NOT_FOUND;
    auto& flags = found->second->flags;
    uint32_t current = flags.load();
    while (!flags.compare_exchange_weak(current, (current & ~kProcessTrustBits) | granted)) {
    }
    return NtStatus::STATUS_SUCCESS;
}

void ProcessTable::qvProtectProcesses(std::span<const uint32_t> processIds) {
    if (!active_) return;
    std::shared_lock lock(lock_);
    for (uint32_t processId : processIds) {
        if (Unfindable(processId)) continue;
        auto found = entries_.find(processId);
        if (found != entries_.end()) found->second->flags.fetch_or(kProcessProtected);
    }
}

void ProcessTable::qvUnprotectProcesses(std::span<const uint32_t> processIds) {
    if (!active_) return;
    std::shared_lock lock(lock_);
    for (uint32_t processId : processIds) {
        if (Unfindable(processId)) continue;
        auto found = entries_.find(processId);
        if (found != entries_.end()) found->second->flags.fetch_and(~kProcessProtected);
    }
}

void ProcessTable::qvClearAllProtection() {
    std::shared_lock lock(lock_);
    for (auto& [processId, entry] : entries_) entry->flags.fetch_and(~kProcessProtected);
}

std::optional<ProcessEntryView> ProcessTable::Find(uint32_t processId) const {
    if (!active_ || Unfindable(processId)) return std::nullopt;
    std::shared_lock lock(lock_);
    auto found = entries_.find(processId);
    if (found == entries_.end()) return std::nullopt;
    return found->second->View();
}

size_t ProcessTable::Count() const {
    std::shared_lock lock(lock_);
    return entries_.size();
}

}  // namespace gardelin::driver
