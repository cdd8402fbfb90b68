// Process trust: which of the driver's event classes a process's events may skip, from the
// trust lists. For each trust category the process is rendered as a document of that
// category's kind and matched against the trust lists; every matching category sets its
// bit.
//
// The facts about the process (and its parent) are gathered once per question and the
// four documents are rendered from them, so a question costs one read of /proc, not eight.
// Nothing is gathered at all while no trust list holds filters: the answer is 0 then,
// whatever the process.
#include <string>

#include "collection/CompletionPort.h"
#include "collection/CompletionPortState.h"
#include "config/ExceptionLists.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "datamodel/Map.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/Utils.h"
#include "foundation/Time.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "CompletionPort";

struct ProcessFacts {
    uint32_t processId = 0;
    std::u16string executable;
    std::u16string name;
    std::u16string commandLine;
};

struct TrustSubject {
    ProcessFacts process;
    bool hasParent = false;
    ProcessFacts parent;
};

std::u16string BaseName(const std::u16string& path) {
    const size_t slash = Utils::LastPathSeparator(path);
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// /proc's names are bytes: one that is not UTF-8 keeps them through the reversible mapping,
// where replacement characters would make two files one for the trust lists.
std::u16string Wide(const std::string& text) {
    return Strings::FileNameToWide(text);
}

// What /proc tells about a process; false when it is gone (or was never there).
bool GatherFromProc(uint32_t processId, ProcessFacts* facts, uint32_t* parentId) {
    Platform::ProcStat stat;
    if (!Platform::ReadStat(processId, &stat)) return false;
    facts->processId = processId;
    std::string executable;
    if (Platform::ReadExePath(processId, &executable) && !executable.empty() && executable.front() == '/') {
        facts->executable = Wide(executable);
        facts->name = BaseName(facts->executable);
    } else {
        facts->name = Wide(stat.comm);
    }
    // A kernel thread has no command line; that is not a failure. Opened from the stat
    // already read: the arguments' own read checks the start time again.
    Platform::ProcessRef process;
    if (Platform::OpenProcessFromStat(stat, &process))
        (void)ProcessUtils::ReadRemoteCommandLine(&process, &facts->commandLine, nullptr, nullptr);
    if (parentId != nullptr) *parentId = stat.parentPid;
    return true;
}

void AddParent(TrustSubject* subject, uint32_t parentId) {
    if (parentId != 0 && GatherFromProc(parentId, &subject->parent, nullptr)) {
        subject->hasParent = true;
    } else {
        GLOG(Logging::Info, "Failed to find parent process information for process [%u]", subject->process.processId);
    }
}

Status WriteFacts(Map& map, const ProcessFacts& facts) {
    if (!facts.executable.empty()) {
        if (const Status status = map.SetUnicode("executable", Unicode(facts.executable)); status != Status::Success)
            return GLOG_FAIL(status);
    }
    if (!facts.name.empty()) {
        if (const Status status = map.SetUnicode("name", Unicode(facts.name)); status != Status::Success)
            return GLOG_FAIL(status);
    }
    if (!facts.commandLine.empty()) {
        if (const Status status = map.SetUnicode("command_line", Unicode(facts.commandLine)); status != Status::Success)
            return GLOG_FAIL(status);
    }
    if (const Status status = map.SetS64("pid", facts.processId); status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// One category's document of the process.
Status BuildTrustDocument(const TrustSubject& subject, int32_t kind, Map* document) {
    TimeSpec now;
    if (const Status status = WinTime::Now(&now); status != Status::Success) return GLOG_FAIL(status);
    if (const Status status = KordexTimestamp::Write(*document, now); status != Status::Success) return GLOG_FAIL(status);
    if (const Status status = KordexEvent::WriteCreated(*document, now); status != Status::Success)
        return GLOG_FAIL(status);
    if (const Status status = Kordex::WriteHeader(*document, kind); status != Status::Success) return GLOG_FAIL(status);
    if (const Status status = KordexGardelin::WritePolicyArtifacts(*document); status != Status::Success)
        return GLOG_FAIL(status);
    Map process;
    if (const Status status = document->GetOrAddMap("process", &process); status != Status::Success)
        return GLOG_FAIL(status);
    if (const Status status = WriteFacts(process, subject.process); status != Status::Success) return status;
    if (subject.hasParent) {
        Map parent;
        if (const Status status = process.GetOrAddMap("parent", &parent); status != Status::Success)
            return GLOG_FAIL(status);
        if (const Status status = WriteFacts(parent, subject.parent); status != Status::Success) return status;
    }
    return Status::Success;
}

uint32_t FlagsOf(const TrustSubject& subject) {
    uint32_t flags = 0;
    for (const TrustCategory& row : kTrustCategories) {
        Map document;
        if (BuildTrustDocument(subject, row.documentKind, &document) != Status::Success) continue;
        if (KordexEvent::AddCategory(document, row.category) == Status::Success && Trust::MatchesTrustList(document)) {
            flags |= row.flag;
        }
    }
    return flags;
}

}  // namespace

namespace CompletionPortInternal {

uint32_t TrustFlagsOfCreation(std::span<const uint8_t> record) {
    if (!Trust::HasTrustLists()) return 0;
    driver::ProcessRecord creation;
    if (!driver::DecodeKernelMessage(record, &creation)) return 0;
    // The record describes the new process as it starts; /proc may still show the image it
    // replaces.
    TrustSubject subject;
    subject.process.processId = creation.processId;
    subject.process.executable = creation.imagePath;
    subject.process.name = BaseName(creation.imagePath);
    subject.process.commandLine = creation.commandLine;
    AddParent(&subject, creation.parentId);
    return FlagsOf(subject);
}

}  // namespace CompletionPortInternal

namespace CompletionPort {

uint32_t GetTrustFlags(uint32_t processId) {
    if (!Trust::HasTrustLists()) return 0;
    TrustSubject subject;
    uint32_t parentId = 0;
    if (!GatherFromProc(processId, &subject.process, &parentId)) {
        // Nothing more is known than the id; the lists may still match on it.
        subject.process.processId = processId;
    } else {
        AddParent(&subject, parentId);
    }
    return FlagsOf(subject);
}

}  // namespace CompletionPort
}  // namespace gardelin
