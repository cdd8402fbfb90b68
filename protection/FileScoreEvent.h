// FileScoreEvent: one file that malware scoring looks at.
//
// An event holds the file's path (and, once one is made, the path of a temporary copy that
// is read instead), the process that wrote, opened or is starting it, the file's bytes (at
// most 50 MiB), the classification and the verdict. It renders itself into the malware alert
// document ("Malware Prevention Alert" / "Malware Detection Alert"); smaller renderings of
// the same document are what the exception and trust lists are matched against:
//   parts 1  file part with file details, process part   (the alert itself)
//   parts 2  file part with file details                  (exception-list test, Classify)
//   parts 5  file part without file details, process part (trust-list test)
//
// FileScoreExeEvent is made for executables (file writes, process starts, image loads) and
// classifies with the model in force (MalwareModelSlot::Global()); FileScoreMacroEvent is
// made for Office documents on open and never classifies (-22 (NotImplemented)).
//
// Temporary copies go to a directory "scoring-copies" under the agent's state directory,
// created root-only (0700); each copy is created exclusively with mode 0600 and is removed
// when the event goes. What a crash left there is cleared when scoring starts.
//
// Threads: an event is used by one thread at a time (the hook that made it, then the worker
// or pre-callback that scores it). The model and the prevention switch are read under the
// model slot's lock, which the caller must not hold. The sequence counter is process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "datamodel/Map.h"
#include "datamodel/ProcessCacheEntry.h"
#include "fileanalysis/FileObject.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "foundation/Version.h"
#include "protection/AlertDetails.h"
#include "protection/VerdictCache.h"

namespace gardelin {

// Largest file an event loads (50 MiB).
inline constexpr uint64_t kMaxScoredFileSize = 52428800;

// The renderings of FileScoreEvent::ToDocument.
namespace FileScoreParts {
inline constexpr int32_t Alert = 1;
inline constexpr int32_t ExceptionTest = 2;
inline constexpr int32_t TrustTest = 5;
}  // namespace FileScoreParts

// The classification of one event.
struct FileScoreClassification {
    float score = 0.0f;
    std::string identifier;
    Version version;
    double threshold = 0.0;
    bool allowlisted = false;
    bool blocklisted = false;
};

class FileScoreEvent {
public:
    static constexpr int32_t kTrustUnknown = 0;
    static constexpr int32_t kNotTrusted = 1;
    static constexpr int32_t kTrusted = 2;

    virtual ~FileScoreEvent();
    FileScoreEvent(const FileScoreEvent&) = delete;
    FileScoreEvent& operator=(const FileScoreEvent&) = delete;

    // Renders the event into *out (a new Map when the handle is empty; a held document is
    // updated in place). -4 (InvalidState) empty scan path; -2 (InvalidParameter) parts other
    // than 1, 2, 5.
    virtual Status ToDocument(SharedHandle<Map>* out, int32_t parts);
    // Classifies the file with the model in force.
    virtual Status Classify() = 0;
    // Takes the given bytes, or reads the file when none are given. -4 (InvalidState) no file
    // object; -10 (TooBig) more than 50 MiB; -21 (AlreadyExists) no data given while the event
    // holds some; -172 (ProcessTrusted) a trusted process; the read's status
    // (-151 (SharingViolation) file in use).
    virtual Status SetFileData(const SharedHandle<Buffer>& data);

    // The file's own path: the file path when a temporary copy exists, else the scan path.
    Unicode GetFilePath() const;
    // "File path: <path>".
    std::string Describe() const;

    // Whether the acting process is trusted by the trust lists (cached for the event's life).
    bool IsTrustedProcess();
    // *out = 1 when benign, 0 when malicious. -4 (InvalidState) not classified;
    // -172 (ProcessTrusted) trusted.
    Status IsBenign(uint8_t* out) const;

    // Copies the data to a new temporary file that is read instead from now on.
    // -4 (InvalidState) without data; -52 (FileWriteFailed) short write; -73 (TempPathFailed)
    // the directory or the file cannot be made.
    Status MakeTempCopy();
    // Removes the temporary copy and goes back to the file's own path. -4 (InvalidState)
    // without one.
    Status RemoveTempCopy();

    void SetAllowlisted();
    void SetTrusted();
    void SetProcessWait(bool wait) { processWait_ = wait; }
    // The prevention switch as the answer to the event's question saw it: the alert, built
    // after the answer, tells what the answer did whatever the switch says by then.
    void FixPrevention(bool on) { fixedPrevention_ = on ? 1 : 0; }
    bool IsPreventionFixed() const { return fixedPrevention_ >= 0; }
    // Prevention for this event's alert: the switch fixed at the answer, else the one in force
    // now; never for a start the driver only reports.
    bool IsPrevented() const;
    // Empties the file path and the scan path.
    void ClearPaths();

    // The start's image lies on a filesystem a user's server answers for: its path is never
    // looked up (a stat there may wait on that server without end). What the alert tells of
    // the file comes from its bytes (a copy read within a bound) or from what the kernel holds
    // of it; the file is never moved to quarantine.
    bool IsServed() const { return served_; }
    // Why the image was not read (set only for one that was not): the alert's event.reason.
    // Such an event is never classified and its alert carries no classification.
    void SetUnreadReason(std::string reason) { unreadReason_ = std::move(reason); }
    const std::string& GetUnreadReason() const { return unreadReason_; }

    // Reads the file from a descriptor of it (the very file a driver question is about),
    // never by its path: its version, then at most 50 MiB of its bytes from offset 0, and its
    // owner's account name. -21 (AlreadyExists) the event holds data already;
    // -79 (OpenFileFailed) the file cannot be examined; -10 (TooBig) more than 50 MiB;
    // -172 (ProcessTrusted) a trusted process; -115 (ReadFileFailed) a short read.
    Status LoadFromDescriptor(int file);

    // The version of the file (FileVersion) taken just before its bytes
    // were read, for VerdictCache::Insert. -7 (NotFound) when the event has not read the file.
    Status GetFileVersion(FileVersion* out) const;

    // The MD5, SHA-1 and SHA-256 of the bytes the event holds, computed once. The lists are
    // matched against the content that is judged, never against digests another reader of
    // the path keeps. -4 (InvalidState) without data; the hash's failure.
    Status GetDataDigests(FileHashes* out);

    const Unicode& GetScanPath() const { return scanPath_; }
    int32_t GetPriority() const { return priority_; }
    uint64_t GetSequence() const { return sequence_; }
    uint64_t GetPid() const { return pid_; }
    uint64_t GetSession() const { return session_; }
    const SharedHandle<FileObject>& GetFileObject() const { return fileObject_; }
    // The process-cache entries the alert's process part was gathered from (empty until then).
    const SharedHandle<ProcessCacheEntry>& GetProcessEvent() const { return processEvent_; }
    const SharedHandle<ProcessCacheEntry>& GetParentEvent() const { return parentEvent_; }
    bool IsClassified() const { return classified_; }
    const FileScoreClassification& GetClassification() const { return classification_; }
    const SharedHandle<Buffer>& GetData() const { return data_; }
    bool HasData() const { return !data_.IsEmpty() && !data_->IsEmpty(); }
    const std::string& GetAction() const { return action_; }
    bool GetProcessWait() const { return processWait_; }
    // True for a start or an open the driver holds until it is judged: the alert's process
    // details then read no large image (AlertDetails::kGatherBounded).
    bool IsAnswerAwaited() const { return answerAwaited_; }
    // True for a start the driver neither holds nor ends (outside the marks of a driver that
    // only reports those): it runs whatever the verdict, so its alert is a detection and
    // nothing of it is moved (its file may be anyone's).
    bool IsReportOnly() const { return reportOnly_; }
    uint32_t GetLoadAttempts() const { return loadAttempts_; }
    int32_t GetTrustState() const { return trustState_; }
    const Unicode& GetOwner() const { return owner_; }
    bool HasTempCopy() const { return !filePath_.IsEmpty(); }

protected:
    explicit FileScoreEvent(const Unicode& scanPath);

    // Takes bytes given by the caller (size checked); shared by the kinds.
    Status TakeData(const SharedHandle<Buffer>& data);
    // Points the file object at the scan path.
    Status AttachFileObject();
    // Whether facts the file object gave (its answer in `details`) describe the bytes held:
    // always for the event's own copy and for an event without data; else only when they were
    // read from the version the bytes were read from. Unknown for data a caller gave.
    bool DescribesData(const FileDetails& details) const;

    Unicode scanPath_;
    int32_t priority_ = 1;
    uint64_t sequence_ = 0;
    uint64_t pid_ = 0;
    uint64_t session_ = 0;
    SharedHandle<FileObject> fileObject_;
    SharedHandle<ProcessCacheEntry> processEvent_;
    SharedHandle<ProcessCacheEntry> parentEvent_;
    // What this alert's renderings looked for in the process cache and did not find.
    AlertDetails::AlertSought sought_;
    bool classified_ = false;
    FileScoreClassification classification_;
    SharedHandle<Buffer> data_;
    std::string action_ = "unknown";
    bool processWait_ = true;
    int8_t fixedPrevention_ = -1;  // -1: not fixed
    bool answerAwaited_ = false;
    bool reportOnly_ = false;
    bool served_ = false;
    std::string unreadReason_;
    uint32_t loadAttempts_ = 0;
    int32_t trustState_ = kTrustUnknown;
    Unicode owner_;
    Unicode filePath_;
    FileVersion version_;
    bool versionKnown_ = false;
    FileHashes dataDigests_;
    bool dataDigestsKnown_ = false;
};

class FileScoreExeEvent : public FileScoreEvent {
public:
    // An event for a process start or image load (SyncMsgProcessCreation) or a file write
    // (AsyncMsgFileModified / SyncMsgFileModified). -3 (InvalidInput) non-empty out or a
    // message that is not one record; -6 (OutOfMemory) no memory; -172 (ProcessTrusted) a
    // trusted process (no event). With `load`, the file is read now (or `data` taken): a
    // failure other than -151 (SharingViolation) gives its status and no event;
    // -151 (SharingViolation) keeps the event without data.
    static Status Create(const Unicode& scanPath, std::span<const uint8_t> message, bool load,
                         const SharedHandle<Buffer>& data, SharedHandle<FileScoreExeEvent>* out);

    // An event for a start (SyncMsgProcessCreation) whose image a user's server answers for,
    // made without a look at its path. `handed`: the driver's descriptor of the image (an
    // O_PATH one will do) or -1, asked only for what the kernel holds of it (its owner);
    // `copy`: the image's bytes read within a bound (a memfd), or -1 when they could not be
    // read. With a copy the event holds those bytes and a scoring copy of them, whose file
    // object gives the file details; -106 (NotSupported) when they are no PE image. -3
    // (InvalidInput) non-empty out or a message that is not a process-creation record;
    // -172 (ProcessTrusted) a trusted process.
    static Status CreateServed(const Unicode& path, std::span<const uint8_t> message, int handed, int copy,
                               SharedHandle<FileScoreExeEvent>* out);

    Status ToDocument(SharedHandle<Map>* out, int32_t parts) override;
    Status Classify() override;
    // As the base, after checking (two probes, 250 ms apart) that the file is a PE image:
    // -106 (NotSupported) when it is not.
    Status SetFileData(const SharedHandle<Buffer>& data) override;

    // Parses the event's data as a PE image (the file path set on the record).
    Status GetPeInfo(PeInfo* out, int32_t options);

    explicit FileScoreExeEvent(const Unicode& scanPath) : FileScoreEvent(scanPath) {}

private:
    // The acting process and the action of a driver record. -3 (InvalidInput) a record of
    // another type.
    Status TakeRecord(std::span<const uint8_t> message);
};

class FileScoreMacroEvent : public FileScoreEvent {
public:
    // An event for a document open (SyncMsgFileOpen); the data is taken or read at once and a
    // failure gives its status and no event. -3 (InvalidInput) null out or a message that is
    // not one record.
    static Status Create(const Unicode& scanPath, std::span<const uint8_t> message,
                         const SharedHandle<Buffer>& data, SharedHandle<FileScoreMacroEvent>* out);

    // Document classification is not implemented: -22 (NotImplemented).
    Status Classify() override;

    explicit FileScoreMacroEvent(const Unicode& scanPath) : FileScoreEvent(scanPath) {}
};

// Reads a file for scoring: at most 50 MiB (-10 (TooBig) beyond), and its owner's account
// name. With `oplock` (or on a thread marked to require them) the read is made under a read
// lease. A file in use (-151 (SharingViolation)) is retried once after 250 ms when a lease can
// be taken. -2 (InvalidParameter) empty path.
Status ReadFileForScoring(const Unicode& path, bool oplock, Buffer* out, Unicode* owner);

// Reads an open file for scoring (never by its path): its version into *version, then all
// of its bytes from offset 0. -79 (OpenFileFailed) the file cannot be examined; -10 (TooBig)
// more than 50 MiB; -115 (ReadFileFailed) a failed or short read.
Status ReadDescriptorForScoring(int file, Buffer* out, FileVersion* version);

// Whether an open file is a PE image, from its DOS and NT headers read at their offsets
// (the descriptor's position is left alone): 0 with *isPe; -79 (OpenFileFailed) a failed read.
Status ProbePeDescriptor(int file, bool* isPe);

// The directory of temporary copies (under the state directory).
Unicode GetScoringCopyDirectory();
// Test support: put the copies elsewhere (an empty path restores the default).
void SetScoringCopyDirectoryForTesting(const Unicode& directory);
// Removes every file of the copy directory but the copies this process's events hold:
// copies are otherwise removed only when their event goes, so a crash leaves them behind.
// Run when malware scoring starts.
Status ClearScoringCopies();

}  // namespace gardelin
