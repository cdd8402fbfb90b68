#include "driver/LinuxFileOpens.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "driver/FileClassification.h"
#include "driver/FileContexts.h"
#include "driver/FileRecords.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "foundation/Strings.h"
#include "platform/ProcFs.h"

namespace gardelin::driver {

namespace {

// Open-classification bits of a file-open record.
constexpr uint32_t kOpenOfficeByOffice = 8;
constexpr uint32_t kOpenReported = 0x10;

// Names are file-system bytes; records carry them in the one reversible UTF-16 form.
std::u16string Wide(const std::string& text) {
    return Strings::FileNameToWide(text);
}

// The target of a /proc link (relative to `directory`, or AT_FDCWD); empty when it cannot
// be read.
std::string ReadLink(int directory, const char* link) {
    // On the stack: a decision reads one link per open.
    char target[4096];
    const ssize_t length = ::readlinkat(directory, link, target, sizeof(target));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return {};
    return std::string(target, static_cast<size_t>(length));
}

// The extension class of the name's final component (kTypeAlways when it has none).
uint32_t ExtensionClass(const std::string& name) {
    // The extension of the final component only: a dot in a directory name is no extension.
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 >= name.size()) {
        return kTypeAlways;
    }
    uint32_t extension = kTypeAlways;
    (void)qvClassifyExtension(Wide(name.substr(dot + 1)), &extension);
    return extension;
}

// ClassifyOpen for a name whose extension class is known.
uint32_t ClassifyByExtension(uint32_t extension, uint32_t nameMarks, uint32_t fileOpenMode,
                             uint32_t syncOfficeOpenCheck) {
    uint32_t bits = kTypeAlways;
    if ((extension & kTypeWatched) == 0) return bits;
    if ((extension & kTypeOfficeDocument) != 0 && (extension & kTypeExecutable) == 0) {
        if (fileOpenMode != 0) bits |= kOpenReported;
        if ((nameMarks & kMarkOfficeApplication) != 0 && syncOfficeOpenCheck != 0)
            bits |= kOpenOfficeByOffice;
    } else if (fileOpenMode != 0) {
        bits |= kOpenReported;
    }
    return bits;
}

}  // namespace

uint32_t ClassifyOpen(const std::string& name, uint32_t nameMarks, uint32_t fileOpenMode,
                      uint32_t syncOfficeOpenCheck) {
    return ClassifyByExtension(ExtensionClass(name), nameMarks, fileOpenMode, syncOfficeOpenCheck);
}

LinuxFileOpens::LinuxFileOpens(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                               Messaging& messaging, LinuxFileOpensOptions options)
    : kernel_(kernel),
      settings_(settings),
      processes_(processes),
      messaging_(messaging),
      openers_(kOpenerCacheSize, "LinuxFileOpens"),
      group_(kernel, kernel::PermissionGroupOptions{
                         .markPaths = std::move(options.markPaths),
                         .mask = FAN_OPEN_PERM,
                         .workers = options.workers,
                         .name = "file opens",
                         .heldWhat = "opens",
                         .waits = "may wait for the agent",
                         .answerAtOnce = [this](const kernel::FanotifyEvent& event) { return AnswerAtOnce(event); },
                         .decide = [this](const kernel::HeldEvent& held) { return Decide(held); },
                     }) {}

LinuxFileOpens::~LinuxFileOpens() {
    Stop();
}

int LinuxFileOpens::Start(std::string* error) {
    // Before any decision runs; without it each link is read by its full path.
    if (!ownDescriptors_.Valid()) ownDescriptors_.Reset(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int opened = group_.Open(error);
    if (opened != 0) return opened;
    // Opens are held only while a switch wants them: otherwise each would wake the group just
    // to be answered at once.
    settings_.SetSwitchesHook([this] { FollowSwitches(); });
    FollowSwitches();
    group_.Run();
    return 0;
}

void LinuxFileOpens::FollowSwitches() {
    (void)group_.Hold(WantsOpens());  // a mark that cannot change is logged there
}

bool LinuxFileOpens::WantsOpens() const {
    return settings_.fileOpenMode.load() != 0 || settings_.syncOfficeOpenCheck.load() == 1;
}

void LinuxFileOpens::BeginStop() {
    settings_.SetSwitchesHook(nullptr);
    group_.BeginStop();
}

void LinuxFileOpens::Stop() {
    settings_.SetSwitchesHook(nullptr);
    group_.Stop();
}

bool LinuxFileOpens::AnswerAtOnce(const kernel::FanotifyEvent& event) const {
    // The common case costs one write: nothing is asked or reported, or the opener is the
    // agent, which must never wait on the driver.
    const auto processId = static_cast<uint32_t>(event.pid);
    const uint32_t agent = settings_.agentProcessId.load();
    return !WantsOpens() || (agent != 0 && processId == agent);
}

uint32_t LinuxFileOpens::OpenerMarks(uint32_t processId, const kernel::ProcessStart& start) {
    SharedHandle<OpenerFacts> known;
    if (openers_.Get(processId, &known) == Status::Success && known->startTicks == start.startTicks &&
        known->name == start.name) {
        return known->marks;
    }
    std::string image;
    if (!Platform::ReadExePath(processId, &image)) return 0;
    const uint32_t marks = ProcessNameMarks(Wide(image));
    SharedHandle<OpenerFacts> facts = MakeShared<OpenerFacts>();
    if (facts) {
        facts->startTicks = start.startTicks;
        facts->name = start.name;
        facts->marks = marks;
        // A cache that cannot take it only costs the next open the same reads.
        (void)openers_.Put(processId, facts);
    }
    return marks;
}

uint32_t LinuxFileOpens::Decide(const kernel::HeldEvent& held) {
    // Switches are read once: a change in the middle of the decision applies to the next open.
    const uint32_t fileOpenMode = settings_.fileOpenMode.load();
    const uint32_t syncOfficeOpenCheck = settings_.syncOfficeOpenCheck.load();
    const uint32_t processId = held.processId;
    if (processes_.qvProcessHasFlag(processId, kProcessNoFileReporting)) return FAN_ALLOW;

    // The file by the event's descriptor: the one being opened, whatever its name is now.
    char link[64];
    if (ownDescriptors_.Valid()) {
        std::snprintf(link, sizeof(link), "%d", held.fd.Get());
    } else {
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", held.fd.Get());
    }
    const std::string name = ReadLink(ownDescriptors_.Valid() ? ownDescriptors_.Get() : AT_FDCWD, link);
    if (name.empty()) return FAN_ALLOW;  // as on the minifilter path: no name, no record

    // Whether the file concerns anyone at all, and whether the opener's marks decide it,
    // before anything is read of the opener.
    // The extension is classified once for the three classifications below.
    const uint32_t extension = ExtensionClass(name);
    const uint32_t ifNoOffice = ClassifyByExtension(extension, 0, fileOpenMode, syncOfficeOpenCheck);
    const uint32_t ifOffice =
        ClassifyByExtension(extension, kMarkOfficeApplication, fileOpenMode, syncOfficeOpenCheck);
    const bool mayAsk = (syncOfficeOpenCheck == 1 && (ifOffice & kOpenOfficeByOffice) != 0) ||
                        (ifOffice & kOpenReported) != 0;
    if (!mayAsk) return FAN_ALLOW;

    // Who opens: the process table knows the processes it saw start; any other is read from
    // /proc, its marks cached by its start (see OpenerMarks).
    uint32_t marks = 0;
    const bool marksKnown = NtStatus::IsSuccess(processes_.qvGetProcessNameFlags(processId, &marks));
    uint32_t parent = 0;
    const bool parentKnown = processes_.qvLookupParentProcessId(processId, &parent) == NtStatus::STATUS_SUCCESS;
    if (!marksKnown || !parentKnown) {
        kernel::ProcessStart start;
        const bool started = openerStats_.Read(processId, &start);
        if (!parentKnown) parent = started ? start.parentId : 0;
        // The marks matter only where they change the bits.
        if (!marksKnown) marks = started && ifOffice != ifNoOffice ? OpenerMarks(processId, start) : 0;
    }

    const uint32_t bits = ClassifyByExtension(extension, marks, fileOpenMode, syncOfficeOpenCheck);
    const bool officeCheck = syncOfficeOpenCheck == 1 && (bits & kOpenOfficeByOffice) != 0;
    const bool reported = (bits & kOpenReported) != 0;
    if (!officeCheck && !reported) return FAN_ALLOW;

    FileOpenRecord record;
    record.processId = processId;
    uint32_t session = 0;
    if (processes_.qvGetProcessSessionId(processId, &session) != NtStatus::STATUS_SUCCESS) session = 0;
    record.parentId = parent;
    // fanotify names the thread group; its leader's id stands for the opening thread.
    record.threadId = processId;
    record.sessionId = session;
    record.name = Wide(name);
    record.classification = bits;

    if (officeCheck || fileOpenMode == 2) {
        uint32_t verdict = 0;
        const int32_t status =
            SendFileOpen(messaging_, kernel_, std::move(record), true, true, &verdict, held.fd.Get());
        return status == NtStatus::STATUS_SUCCESS && verdict != 0 ? FAN_DENY : FAN_ALLOW;
    }
    // A report never holds the open: it is let through before the record is sent.
    group_.Answer(held, FAN_ALLOW);
    (void)SendFileOpen(messaging_, kernel_, std::move(record), fileOpenMode == 1, false, nullptr);
    return FAN_ALLOW;
}

}  // namespace gardelin::driver
