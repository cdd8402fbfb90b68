// The FileScore service's answers to the driver: the asynchronous file-modified hook, the
// three synchronous questions (file modified, process creation with the image-load check,
// file open) and ClassifyAndAct, which every road shares.
//
// The driver sends native paths, which are used as they come. A failure on a synchronous
// road answers "allow" (the driver is never made to refuse an operation because scoring
// failed), except under prevention for a start whose image was read but could not be judged
// with every fact the lists and the model need, or kept changing while it was judged.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "collection/KernelFile.h"
#include "config/ExceptionLists.h"
#include "driver/wire/KernelMessage.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Logging.h"
#include "foundation/ProcessStop.h"
#include "foundation/Strings.h"
#include "foundation/Processes.h"
#include "outputs/EndUserNotification.h"
#include "platform/FileLease.h"
#include "platform/ServedFiles.h"
#include "protection/DelayedEnrichment.h"
#include "protection/FileScore.h"
#include "protection/FileScoreEvent.h"
#include "protection/MalwareModel.h"
#include "protection/QuarantineManager.h"
#include "protection/VerdictCache.h"
#include "protection/WriteSuppressionCache.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "FileScore";

namespace wire = driver;

constexpr uint32_t kSyncFileModified = 0x90000001;
// File-modified flags: the driver saw a PE header (its type bit for executables).
constexpr uint32_t kPeFlag = 2;
// File-open flags: marked for the synchronous document check.
constexpr uint32_t kDocumentCheckFlag = 8;
constexpr uint32_t kProbeAttempts = 2;
constexpr auto kProbePause = std::chrono::milliseconds(250);
// An image held open by a writer is asked for this often, this far apart, before it is judged
// without being held; one that keeps changing is judged this often.
constexpr uint32_t kHoldAttempts = 5;
constexpr auto kHoldPause = std::chrono::milliseconds(1);
constexpr uint32_t kJudgeAttempts = 3;
// An image a user's server answers for is read whole, on a helper, within this time (the
// driver's own wait is longer), and up to this size.
constexpr auto kServedReadLimit = std::chrono::milliseconds(2000);
constexpr uint64_t kServedReadBytes = uint64_t{512} << 20;

bool IsRecord(std::span<const uint8_t> message) { return message.size() == wire::kKernelMessageSize; }

uint32_t Read(std::span<const uint8_t> message, wire::layout::U32 field) {
    wire::layout::FieldReader reader(message);
    return reader.Get(field);
}

std::u16string ReadText(std::span<const uint8_t> message, wire::layout::Field field) {
    wire::layout::FieldReader reader(message);
    return reader.Utf16(field);
}

// Modification, deletion, rename and overwrite: the reports that change a file's content
// or name.
bool ChangesFile(uint32_t operation) { return operation >= 1 && operation <= 4; }

// The driver's UTF-16 names: one that is not UTF-8 shows in its escaped form.
std::string ForLog(const Unicode& path) { return Strings::FileNameForLog(path.GetWide(true)); }

// A changed file whose name the driver cut: the cut name names no file, or another one, so
// nothing is read or scored; said so in a line.
bool IsCutName(std::span<const uint8_t> message, const Unicode& path) {
    if (Read(message, wire::filemod::kNameCut) == 0) return false;
    GLOG(Logging::Info, "File write [%s]: the file cannot be read (its path was cut); it is not judged",
         ForLog(Unicode(KernelFile::DocumentPath(path.GetWide(true), true, -1))).c_str());
    return true;
}

// Whether the file at the path is a PE image, asking twice when it is in use.
bool ProbesAsPe(const Unicode& path) {
    const std::u16string wide = path.GetWide(true);
    for (uint32_t attempt = 0; attempt < kProbeAttempts; ++attempt) {
        bool isPe = false;
        const Status status = PeInfo::ProbePeFile(wide, false, &isPe);
        if (status == Status::Success) return isPe;
        if (status != Status::SharingViolation) return false;
        std::this_thread::sleep_for(kProbePause);
    }
    return false;
}

// Whether `path` names the very file open as `file` on this machine's view of its files. A
// file of another mount namespace (a user's own mount), an overlay's real file or a memfd is
// named by a path that leads nowhere here, or to another file.
bool PathLeadsTo(const Unicode& path, int file) {
    struct stat named {};
    struct stat handed {};
    const std::string narrow = path.GetUtf8(true);
    return ::fstat(file, &handed) == 0 && ::lstat(narrow.c_str(), &named) == 0 && named.st_dev == handed.st_dev &&
           named.st_ino == handed.st_ino;
}

// An event for the image the driver handed with a process-creation question, read from that
// descriptor: -106 (NotSupported) when it is no PE image (told by its headers, nothing more
// read).
Status LoadHandedImage(const Unicode& path, std::span<const uint8_t> message, int file,
                       SharedHandle<FileScoreExeEvent>* out) {
    SharedHandle<FileScoreExeEvent> event;
    Status status = FileScoreExeEvent::Create(path, message, false, SharedHandle<Buffer>(), &event);
    if (status != Status::Success) return status;
    bool isPe = false;
    status = ProbePeDescriptor(file, &isPe);
    if (status != Status::Success) return status;
    if (!isPe) return Status::NotSupported;
    status = event->LoadFromDescriptor(file);
    if (status != Status::Success) {
        GLOG(Logging::Warning, "Failed to load %s into memory [%d]", ForLog(path).c_str(), static_cast<int>(status.value));
        return status;
    }
    // Every fact of the file (its digests above all, which the lists match) comes from the
    // bytes handed over: where its path leads elsewhere they are judged from a copy of them.
    if (!PathLeadsTo(path, file)) {
        status = event->MakeTempCopy();
        if (status != Status::Success) return status;
    }
    *out = std::move(event);
    return Status::Success;
}

// Writers of an image whose start is being judged wait from now until the driver has answered
// (the last close of the handed descriptor, which comes after the answer): the kernel denies
// writes to a file being started only once the start has been let through, and bytes written
// in between would run unjudged. A writer that has the file open already keeps the hold out;
// it is asked again for a few milliseconds (such writers are quick), and past that the image
// is judged without it, a change then found by its version. 0 once held, else the errno
// (EAGAIN while a writer has the file open).
Platform::Errno HoldAgainstWriters(int file) {
    for (uint32_t attempt = 1;; ++attempt) {
        const Platform::Errno held = Platform::HoldReadLease(file);
        if (held == 0) return held;
        if (held != EAGAIN || attempt == kHoldAttempts) {
            GLOG(Logging::Debug, "The image cannot be held against writers (%s); its version is checked instead",
                 std::strerror(held.Value()));
            return held;
        }
        std::this_thread::sleep_for(kHoldPause);
    }
}

// Scores an event while the driver waits for the answer. A benign file is remembered; a
// malicious one is refused when prevention is on (detection alone lets it through, its alert
// sent), unless the driver only reports the start: it runs all the same, and is detected.
// A failure leaves the answer "allow", which the caller has already set, but for one that
// left the judgement without its facts under prevention.
void JudgeWhileWaiting(FileScore* service, const SharedHandle<FileScoreEvent>& event, SyncCallbackArgs* args) {
    Status status = service->ClassifyAndAct(event);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        // A trusted process, no model in force yet, or a document (which no model scores) is no
        // judgement to make. Any other failure left the lists or the model without a fact they
        // need (the digests, the features): nothing is let go for want of one under prevention.
        const bool noJudgement = status == Status::ProcessTrusted || status == Status::InvalidState ||
                                 status == Status::NotImplemented;
        if (!noJudgement && service->IsPreventionOn() && !event->IsReportOnly()) {
            GLOG(Logging::Warning, "%s could not be judged [%d]; the start is refused", event->Describe().c_str(),
                 static_cast<int>(status.value));
            args->allow = 0;
        }
        return;
    }
    uint8_t benign = 1;
    status = event->IsBenign(&benign);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    if (benign != 0) {
        service->RememberBenign(*event);
    } else if (service->IsPreventionOn() && !event->IsReportOnly()) {
        args->allow = 0;
    }
}

}  // namespace

bool FileScore::IsIgnored(std::span<const uint8_t> message, const Unicode& path) {
    (void)path;
    if (!IsRecord(message)) {
        GLOG_STATUS(Status::InvalidInput);
        return true;
    }
    if (IsStopped()) return true;
    const uint32_t type = Read(message, wire::record::kType);
    if (type != kAsyncFileModified && type != kSyncFileModified) return false;
    if (!ChangesFile(Read(message, wire::filemod::kAction))) return false;
    // The suppression test runs (and counts the write) for a replay too; only a fresh report
    // can be suppressed.
    const bool suppressed = suppression_->IsSuppressed(message);
    return suppressed && Read(message, wire::filemod::kReplayMark) == 0;
}

void FileScore::RememberBenign(const FileScoreEvent& event) {
    FileVersion version;
    const Unicode path = event.GetFilePath();
    const Status status = event.GetFileVersion(&version) == Status::Success
                              ? verdicts_->Insert(path, VerdictCache::kBenign, version)
                              : verdicts_->Insert(path, VerdictCache::kBenign);
    if (status != Status::Success) GLOG_STATUS(status);
}

// ---- Asynchronous file writes -----------------------------------------------------------------

void FileScore::OnFileModified(std::span<const uint8_t> message, void* context) {
    if (ProcessStop::IsStopping()) {
        GLOG_STATUS(Status::ShuttingDown);
        return;
    }
    auto* service = static_cast<FileScore*>(context);
    if (service == nullptr || !IsRecord(message) || Read(message, wire::record::kType) != kAsyncFileModified) {
        GLOG_STATUS(Status::InvalidInput);
        return;
    }
    if (service->IsStopped()) {
        GLOG_STATUS(Status::InvalidState);
        return;
    }
    const Unicode path(ReadText(message, wire::filemod::kName));
    const uint32_t operation = Read(message, wire::filemod::kAction);
    // A changed file is judged again, whatever comes of this report.
    if (ChangesFile(operation)) (void)service->verdicts_->Remove(path);
    if (service->IsIgnored(message, path)) {
        GLOG_STATUS(Status::MessageIgnored);
        return;
    }
    if (IsCutName(message, path)) return;
    SharedHandle<FileScoreExeEvent> event;
    Status status = FileScoreExeEvent::Create(path, message, false, SharedHandle<Buffer>(), &event);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    if (event->IsTrustedProcess()) {
        GLOG_STATUS(Status::ProcessTrusted);
        return;
    }
    const bool peSeen = (Read(message, wire::filemod::kFileType) & kPeFlag) != 0;
    const bool headerUnjudged = Read(message, wire::filemod::kHandleFlags) != 0;
    if (!peSeen && !headerUnjudged) {
        // A deleted, renamed or overwritten file may have become an executable under a name
        // the driver does not classify: look at its content.
        const bool probe = operation == 2 || operation == 3 || operation == 4;
        if (!probe || !ProbesAsPe(path)) {
            GLOG_STATUS(Status::NotSupported);
            return;
        }
    }
    status = service->Enqueue(SharedHandle<FileScoreEvent>(event));
    if (status != Status::Success) GLOG_STATUS(status);
}

// ---- Synchronous file writes ------------------------------------------------------------------

Status FileScore::OnSyncFileModified(void* context, SyncCallbackArgs* args, uint32_t* out) {
    auto* service = static_cast<FileScore*>(context);
    if (service == nullptr || service->IsStopped()) {
        GLOG_STATUS(Status::InvalidState);
        return Status::Success;
    }
    if (args == nullptr || !IsRecord(args->message)) {
        GLOG_STATUS(Status::InvalidInput);
        return Status::Success;
    }
    const std::span<const uint8_t> message = args->message;
    const Unicode path(ReadText(message, wire::filemod::kName));
    if (ChangesFile(Read(message, wire::filemod::kAction))) (void)service->verdicts_->Remove(path);
    if (service->IsIgnored(message, path)) {
        GLOG_STATUS(Status::MessageIgnored);
        return Status::Success;
    }
    GLOG(Logging::Debug, "File write: [%s] from PID [%d]", ForLog(path).c_str(),
         static_cast<int>(Read(message, wire::filemod::kProcessId)));
    if ((Read(message, wire::filemod::kFileType) & kPeFlag) == 0) {
        GLOG_STATUS(Status::NotSupported);
        return Status::Success;
    }
    if (IsCutName(message, path)) return Status::Success;
    // Read now, while the writer waits, so that the scored bytes are the ones written.
    SharedHandle<FileScoreExeEvent> event;
    const Status status = FileScoreExeEvent::Create(path, message, true, SharedHandle<Buffer>(), &event);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return Status::Success;
    }
    if (out != nullptr) *out = service->HoldPendingEvent(SharedHandle<FileScoreEvent>(event));
    return Status::Success;
}

int FileScore::OnSyncFileModifiedDone(void* context, SyncCallbackArgs* args, uint32_t value) {
    auto* service = static_cast<FileScore*>(context);
    if (service == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return 0;
    }
    // The pre-callback stored nothing: no event to queue.
    if (value == 0) return 0;
    const SharedHandle<FileScoreEvent> event = service->TakePendingEvent(value);
    if (args == nullptr || !event) {
        GLOG_STATUS(Status::InvalidInput);
        return 0;
    }
    const Status status = service->Enqueue(event);
    if (status != Status::Success) GLOG_STATUS(status);
    return 0;
}

// ---- Process starts and image loads -------------------------------------------------------------

Status FileScore::OnSyncProcessCreation(void* context, SyncCallbackArgs* args, uint32_t*) {
    auto* service = static_cast<FileScore*>(context);
    if (args == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return Status::InvalidInput;
    }
    args->allow = 1;
    if (service == nullptr || service->IsStopped()) {
        GLOG_STATUS(Status::InvalidState);
        return Status::Success;
    }
    const std::span<const uint8_t> message = args->message;
    if (!IsRecord(message)) {
        GLOG_STATUS(Status::InvalidInput);
        return Status::Success;
    }
    if (Read(message, wire::process::kTrustedMark) != 0) {
        GLOG_STATUS(Status::ProcessTrusted);
        return Status::Success;
    }
    // The image is the file the driver handed with the question, whatever named it; without
    // one, the record's path. A cut path is never opened (it names no file, or another one),
    // nor is /proc/<pid>/exe read in its place: before the exec it names the caller's image.
    int file = args->file;
    const uint32_t processId = Read(message, wire::process::kProcessId);
    const bool cut = Read(message, wire::process::kPathCut) != 0;
    std::u16string image;
    if (!KernelFile::PathOf(file, &image)) image = ReadText(message, wire::process::kImagePath);
    const Unicode path(image);
    // Files that could not be received come in bursts, which the driver link tells, so each
    // one is only noted.
    const auto unjudged = [&](const char* why, Logging::LogLevel level = Logging::Warning) {
        GLOG(level, "Process ID [%u]: the image [%s] cannot be read (%s); the start is not judged",
             processId, ForLog(Unicode(KernelFile::DocumentPath(image, cut && file < 0, file))).c_str(), why);
        return Status::Success;
    };
    // A start whose image could not be read in time (a user's server did not answer) cannot be
    // judged, and under prevention it does not run: the driver's own time-out would let it go.
    // It is alerted with what is known of it (its path, its process, why it was not read),
    // gathered without a look at its path. `handed`: the driver's descriptor of it, or -1.
    const auto refuseUnread = [&](const std::string& reason, int handed) {
        const bool refuse = service->IsPreventionOn() && Read(message, wire::process::kReportOnly) == 0;
        SharedHandle<FileScoreExeEvent> event;
        const Status status = FileScoreExeEvent::CreateServed(path, message, handed, -1, &event);
        if (status == Status::ProcessTrusted) {
            GLOG_STATUS(status);
            return Status::Success;
        }
        GLOG(Logging::Warning, "Process ID [%u]: the image [%s] %s; the start is %s", processId, ForLog(path).c_str(),
             reason.c_str(), refuse ? "refused" : "allowed unjudged");
        if (!refuse) return Status::Success;
        args->allow = 0;
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return Status::Success;
        }
        event->SetUnreadReason(reason);
        event->FixPrevention(true);
        service->RaiseAlertAfterAnswer(SharedHandle<FileScoreEvent>(event));
        return Status::Success;
    };
    if (Read(message, wire::process::kImageUnreached) != 0)
        return refuseUnread("was not reached in time (a filesystem on its way does not answer)", -1);
    // A handed file this process could not take in is no reason to open the path instead.
    if (file == SyncCallbackArgs::kFileCut) return unjudged("the handed file could not be received", Logging::Info);
    if (file < 0 && cut) return unjudged("its path was cut and the file was not handed over");
    if (service->IsIgnored(message, path)) {
        GLOG_STATUS(Status::MessageIgnored);
        return Status::Success;
    }
    // An image a user's server answers for (a FUSE file) may never answer this process: a
    // stat, a read, even a close would wait on it. Its bytes are read on a helper within a
    // bound, and judged from that copy; its path is never looked up. Not read in time (or
    // not at all: the server went away) it cannot be judged, and under prevention it does
    // not run: the driver's own time-out would let it go.
    Platform::Descriptor copy;
    int handed = -1;
    if (file >= 0 && Platform::ServedByUser(file, processId)) {
        copy.Reset(Platform::CopyBounded(file, kServedReadLimit, kServedReadBytes));
        if (!copy.Valid()) {
            const int error = errno;
            return refuseUnread(std::string("lies on a filesystem a user's server answers for and could not be read (") +
                                    (error == ETIMEDOUT ? "no answer in time" : std::strerror(error)) + ")",
                                file);
        }
        handed = file;
        file = copy.Get();
    }
    Platform::Errno holdError = file >= 0 ? HoldAgainstWriters(file) : Platform::Errno(EBADF);
    // A start the driver only reports runs whatever the answer: there is nothing to refuse.
    const bool prevention = service->IsPreventionOn() && Read(message, wire::process::kReportOnly) == 0;

    // One judgement of the image as it is now: from the cache for this very version, else
    // read from the descriptor and scored.
    const auto judge = [&](const FileVersion& version) {
        const uint8_t cached =
            file >= 0 ? service->verdicts_->Lookup(path, version) : service->verdicts_->Lookup(path);
        if (cached != 0) return;
        SharedHandle<FileScoreExeEvent> event;
        Status status = copy.Valid() ? FileScoreExeEvent::CreateServed(path, message, handed, file, &event)
                        : file >= 0  ? LoadHandedImage(path, message, file, &event)
                                     : FileScoreExeEvent::Create(path, message, true, SharedHandle<Buffer>(), &event);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return;
        }
        PeInfo pe;
        status = event->GetPeInfo(&pe, 0);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return;
        }
        // A library load is judged for libraries only: a program's image was judged at its
        // start. A program an exec runs in its image's place (kInterpreterCheck) is judged like
        // a start.
        if (Read(message, wire::process::kImageLoadCheck) == wire::process::kLibraryCheck && !pe.isDll) {
            GLOG_STATUS(Status::MessageIgnored);
            return;
        }
        JudgeWhileWaiting(service, SharedHandle<FileScoreEvent>(event), args);
    };
    // An answer that lets the start go is for the bytes judged: when the file's version moved
    // while they were judged (a writer the hold could not keep out), they are judged again.
    // A writer that opened the image before the hold and has not written yet may still write
    // and close before the start goes on (the kernel refuses the start only while a writer
    // has the file open): the image must be held once judged, or the start does not go on
    // under prevention.
    for (uint32_t attempt = 1;; ++attempt) {
        FileVersion version;
        if (file >= 0 && File::GetVersionOf(file, &version) != Status::Success)
            return unjudged("the handed file cannot be examined");
        args->allow = 1;
        judge(version);
        if (file < 0 || args->allow == 0) return Status::Success;
        if (holdError == EAGAIN) holdError = HoldAgainstWriters(file);
        FileVersion after;
        if (File::GetVersionOf(file, &after) == Status::Success && after == version) {
            if (holdError == 0) {
                service->heldImages_->Keep(file);
            } else if (holdError == EAGAIN && prevention) {
                GLOG(Logging::Warning,
                     "Process ID [%u]: the image [%s] stayed open for writing while it was judged; the start is refused",
                     processId, ForLog(path).c_str());
                args->allow = 0;
            }
            return Status::Success;
        }
        const std::string shown = ForLog(path);
        if (attempt == kJudgeAttempts) {
            const bool refuse = prevention;
            GLOG(Logging::Warning, "Process ID [%u]: the image [%s] kept changing while it was judged; the start is %s",
                 processId, shown.c_str(), refuse ? "refused" : "allowed unjudged");
            if (refuse) args->allow = 0;
            return Status::Success;
        }
        GLOG(Logging::Info, "Process ID [%u]: the image [%s] changed while it was judged; judging it again", processId,
             shown.c_str());
    }
}

// ---- Document opens ---------------------------------------------------------------------------

Status FileScore::OnSyncFileOpen(void* context, SyncCallbackArgs* args, uint32_t*) {
    auto* service = static_cast<FileScore*>(context);
    if (args == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return Status::InvalidInput;
    }
    args->allow = 1;
    if (service == nullptr || service->IsStopped()) return GLOG_FAIL(Status::InvalidState);
    const std::span<const uint8_t> message = args->message;
    if (!IsRecord(message)) {
        GLOG_STATUS(Status::InvalidInput);
        return Status::Success;
    }
    // The document is the file the driver handed with the question; without one, the
    // record's path, never opened when it was cut.
    const int file = args->file;
    const bool cut = Read(message, wire::fileopen::kNameCut) != 0;
    std::u16string name;
    if (!KernelFile::PathOf(file, &name)) name = ReadText(message, wire::fileopen::kName);
    const Unicode path(name);
    if (service->IsIgnored(message, path)) {
        GLOG_STATUS(Status::MessageIgnored);
        return Status::Success;
    }
    if ((Read(message, wire::fileopen::kClassification) & kDocumentCheckFlag) == 0) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return Status::Success;
    }
    auto data = MakeShared<Buffer>();
    FileVersion version;
    const bool lost = file == SyncCallbackArgs::kFileCut;
    if (data.IsEmpty() || lost || (file < 0 && cut) ||
        (file >= 0 && ReadDescriptorForScoring(file, data.Get(), &version) != Status::Success)) {
        GLOG(lost ? Logging::Info : Logging::Warning,
             "File open [%s]: the file cannot be read (%s); the open is not judged",
             ForLog(Unicode(KernelFile::DocumentPath(name, cut && file < 0, file))).c_str(),
             lost              ? "the handed file could not be received"
             : file < 0 && cut ? "its path was cut and the file was not handed over"
                               : "the handed file cannot be read");
        return Status::Success;
    }
    if ((file >= 0 ? service->verdicts_->Lookup(path, version) : service->verdicts_->Lookup(path)) != 0)
        return Status::Success;
    SharedHandle<FileScoreMacroEvent> event;
    Status status = FileScoreMacroEvent::Create(path, message, file >= 0 ? data : SharedHandle<Buffer>(), &event);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return Status::Success;
    }
    JudgeWhileWaiting(service, SharedHandle<FileScoreEvent>(event), args);
    return Status::Success;
}

// ---- Classification and its consequences -------------------------------------------------------

Status FileScore::ClassifyAndAct(const SharedHandle<FileScoreEvent>& event) {
    if (!event) return GLOG_FAIL(Status::CorruptEvent);
    GLOG(Logging::Debug, "Classifying %s", event->Describe().c_str());
    SharedHandle<Map> document;
    Status status = event->ToDocument(&document, FileScoreParts::Alert);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The lists are asked before scoring, and again once the classification is in the
    // document (a list may name the score or the model).
    const auto coveredByLists = [&]() {
        if (Allowlist::MatchesException(*document)) {
            event->SetAllowlisted();
            RememberBenign(*event);
            return true;
        }
        if (Trust::HasTrustLists() && Trust::IsTrusted(*document)) {
            event->SetTrusted();
            return true;
        }
        return false;
    };
    if (coveredByLists()) return Status::Success;

    status = event->Classify();
    if (status != Status::Success) return GLOG_FAIL(status);
    uint8_t benign = 1;
    status = event->IsBenign(&benign);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (benign != 0) {
        RememberBenign(*event);
        return Status::Success;
    }

    GLOG(Logging::Info, "Sending alert for [%s]", ForLog(event->GetFilePath()).c_str());
    status = event->ToDocument(&document, FileScoreParts::Alert);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (coveredByLists()) return Status::Success;

    // A question waiting on this verdict is answered first: its alert is built afterwards.
    // Past this point the question's thread only reads the verdict, which stays as it is.
    if (event->IsAnswerAwaited()) {
        RaiseAlertAfterAnswer(event);
        return Status::Success;
    }
    return RaiseAlert(event);
}

Status FileScore::RaiseAlert(const SharedHandle<FileScoreEvent>& event) {
    if (!event) return GLOG_FAIL(Status::CorruptEvent);
    {
        // Held while the hook runs: a hook taken away is never running any more.
        std::lock_guard guard(alertHookLock_);
        if (alertHook_) alertHook_();
    }
    // A start the driver only reports (outside its marks) is someone's program it neither held
    // nor ends: its file is left where it is, and the alert is a detection. A file a user's
    // server answers for is not moved either: the quarantine's reads and rename would wait on
    // that server, and its bytes are the server's word.
    if (event->IsReportOnly() || event->IsServed() || SendToQuarantine(event) != Status::Success) {
        // Not quarantined: the alert goes by the alert road itself. A fresh rendering, since
        // the quarantine may have been handed the first.
        SharedHandle<Map> alert;
        const Status status = event->ToDocument(&alert, FileScoreParts::Alert);
        if (status != Status::Success) return GLOG_FAIL(status);
        DelayedEnrichment::SendAlert(alert);
    }

    EndUserNotification::UserNotificationRequest request;
    request.alertType = EndUserNotification::kAlertTypeMalware;
    request.action = event->IsPrevented() ? EndUserNotification::kActionPrevented : 1;
    request.processId = static_cast<uint32_t>(event->GetPid());
    request.sessionId = static_cast<uint32_t>(event->GetSession());
    request.fileName = event->GetFilePath();
    if (EndUserNotification::SendNotification(request) != Status::Success)
        GLOG(Logging::Debug, "Failed to spawn end user pop");
    return Status::Success;
}

Status FileScore::SendToQuarantine(const SharedHandle<FileScoreEvent>& event) {
    if (!event) return GLOG_FAIL(Status::InvalidInput);
    SharedHandle<Map> document;
    Status status = event->ToDocument(&document, FileScoreParts::Alert);
    if (status != Status::Success) return GLOG_FAIL(status);
    bool quarantine = false;
    {
        SharedLockGuard guard(ModelLock());
        quarantine = quarantineOnPrevent_;
    }
    if (!quarantine || !event->IsPrevented() || !QuarantineManager::IsRunning()) return Status::FeatureNotConfigured;
    // The manager quarantines the file and then sends the alert with the outcome.
    status = QuarantineManager::Enqueue(document);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin
