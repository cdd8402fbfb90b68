// File-score events: construction from driver records, loading the file, temporary
// copies, trust and classification. The alert rendering is in MalwareAlert.cpp.
#include "protection/FileScoreEvent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "config/ExceptionLists.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/File.h"
#include "foundation/FileCache.h"
#include "foundation/Hash.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Oplock.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"
#include "foundation/Uuid.h"
#include "platform/ByteReader.h"
#include "platform/Descriptor.h"
#include "platform/PathResolution.h"
#include "protection/MalwareModel.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileScoreEvent";

std::atomic<uint64_t> sequenceCounter{0};

constexpr auto kRetryPause = std::chrono::milliseconds(250);

// The path as the file layer's UTF-16 takes it: the bytes of a name that is not UTF-8 travel
// as the mapping's escapes (Strings.h), where a replacement character names no file.
std::u16string WideName(const Unicode& path) {
    std::string native;
    if (File::ToNativePath(path, &native) != Status::Success) return {};
    return Strings::FileNameToWide(native);
}

// A path for a log line: a name that is not UTF-8 in its escaped form.
std::string NameForLog(const Unicode& path) { return Strings::FileNameForLog(WideName(path)); }

std::mutex copyDirectoryLock;
Unicode copyDirectoryOverride;
// The names of the copies this process holds, so that clearing the directory spares them.
// A name is entered before its file exists and leaves after the file is gone.
std::set<std::string> liveCopies;

uint32_t ReadU32(std::span<const uint8_t> message, uint32_t offset) {
    return byteorder::LoadLittle<uint32_t>(message.data() + offset);
}

const char* FileActionName(uint32_t operation) {
    switch (operation) {
        case 0: return "creation";
        case 1: return "modification";
        case 2: return "deletion";
        case 3: return "rename";
        case 4: return "overwrite";
        default: return "unknown";
    }
}

// Makes sure the directory exists, is a real directory (not a link), belongs to this
// process's user and is closed to everyone else.
Status PrepareCopyDirectory(const Unicode& directory) {
    std::string native;
    Status status = File::ToNativePath(directory, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    // Made in its parent reached without following any link: a state directory swapped for a
    // link must not have the agent create (or later clear) a directory elsewhere.
    std::string name;
    const Platform::Descriptor parent(Platform::OpenParentNoLinks(AT_FDCWD, native, &name));
    if (!parent.Valid()) return GLOG_FAIL_ERRNO(Status::TempPathFailed, errno);
    if (::mkdirat(parent.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return GLOG_FAIL_ERRNO(Status::TempPathFailed, errno);
    }
    struct stat info {};
    if (Platform::StatNoLinks(AT_FDCWD, native, &info) != 0) return GLOG_FAIL_ERRNO(Status::TempPathFailed, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return GLOG_FAIL(Status::TempPathFailed);
    if ((info.st_mode & 0077) != 0 && ::chmod(native.c_str(), 0700) != 0) {
        return GLOG_FAIL_ERRNO(Status::TempPathFailed, errno);
    }
    return Status::Success;
}
}  // namespace

Unicode GetScoringCopyDirectory() {
    {
        std::lock_guard<std::mutex> guard(copyDirectoryLock);
        if (!copyDirectoryOverride.IsEmpty()) return copyDirectoryOverride;
    }
    // Copies and their clean-up must never land in the state directory itself: no directory
    // (every use then fails) rather than that.
    Unicode directory;
    if (Utils::JoinPath(InstallLib::GetStateDirectory(), Unicode("scoring-copies"), &directory) != Status::Success)
        return Unicode();
    return directory;
}

void SetScoringCopyDirectoryForTesting(const Unicode& directory) {
    std::lock_guard<std::mutex> guard(copyDirectoryLock);
    copyDirectoryOverride = directory;
}

Status ClearScoringCopies() {
    // Only an existing directory of the agent's own, reached without a link, is cleared; none
    // is made here (the first copy makes it).
    const Unicode directory = GetScoringCopyDirectory();
    std::string native;
    Status status = File::ToNativePath(directory, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    Platform::Descriptor opened(
        Platform::OpenNoLinks(AT_FDCWD, native, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!opened.Valid() && errno == ENOENT) return Status::Success;
    if (!opened.Valid()) return GLOG_FAIL_ERRNO(Status::TempPathFailed, errno);
    struct stat info {};
    if (::fstat(opened.Get(), &info) != 0 || info.st_uid != ::geteuid()) return GLOG_FAIL(Status::TempPathFailed);
    DIR* listing = ::fdopendir(opened.Get());
    if (listing == nullptr) return GLOG_FAIL_ERRNO(Status::TempPathFailed, errno);
    const int fd = opened.Release();  // closedir closes it
    uint32_t removed = 0;
    while (const struct dirent* item = ::readdir(listing)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        std::lock_guard<std::mutex> guard(copyDirectoryLock);
        if (liveCopies.count(name) != 0) continue;
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
            ++removed;
        } else {
            GLOG(Logging::Warning, "Failed to delete temporary file %s/%s", native.c_str(), name.c_str());
        }
    }
    ::closedir(listing);
    if (removed != 0) GLOG(Logging::Info, "Removed %u temporary files left in %s", removed, native.c_str());
    return Status::Success;
}

// ---- Reading a file for scoring -------------------------------------------------------------

Status ReadFileForScoring(const Unicode& path, bool oplock, Buffer* out, Unicode* owner) {
    // The read belongs to the platform's file layer as far as the logs go.
    constexpr char kLogSource[] = "PlatformInternal";
    if (path.IsEmpty() || out == nullptr || owner == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    GLOG(Logging::Debug, "Attempting to open %s", NameForLog(path).c_str());
    // A plain guarded read; the file layer turns it into a read under a lease on threads
    // marked "RequireOplocks".
    const uint32_t access = oplock ? FileAccess::ReadRequireOplock : FileAccess::ReadSyncWorker;
    File file;
    Status status = file.Open(path, access, false, FileShare::All);
    if (status == Status::SharingViolation) {
        SharedHandle<OplockRef> lease;
        if (Oplocks::Acquire(path, &lease, true) != Status::Success || lease.IsEmpty() || !lease->IsHeld()) {
            return GLOG_FAIL(Status::SharingViolation);
        }
        std::this_thread::sleep_for(kRetryPause);
        status = file.Open(path, access, false, FileShare::All);
    }
    if (status != Status::Success) return GLOG_FAIL(status);
    // Scoring never takes more than it can use: the limit is checked on what is read, so a
    // file that grows after its size was looked at is still refused.
    status = file.ReadAll(out, false, static_cast<uint32_t>(kMaxScoredFileSize));
    if (status != Status::Success) return GLOG_FAIL(status);
    status = file.GetOwner(owner);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status ProbePeDescriptor(int file, bool* isPe) {
    if (isPe == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *isPe = false;
    uint8_t dos[64];
    const ssize_t got = ::pread(file, dos, sizeof(dos), 0);
    if (got < 0) return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    if (static_cast<size_t>(got) < sizeof(dos) || dos[0] != 'M' || dos[1] != 'Z') return Status::Success;
    ByteReader header(dos, sizeof(dos));
    header.Seek(0x3C);
    uint32_t lfanew = 0;
    header.ReadU32(&lfanew);
    uint8_t signature[4];
    if (::pread(file, signature, sizeof(signature), static_cast<off_t>(lfanew)) != static_cast<ssize_t>(sizeof(signature)))
        return Status::Success;
    *isPe = signature[0] == 'P' && signature[1] == 'E' && signature[2] == 0 && signature[3] == 0;
    return Status::Success;
}

// ---- FileScoreEvent -----------------------------------------------------------------------

Status ReadDescriptorForScoring(int file, Buffer* out, FileVersion* version) {
    if (out == nullptr || version == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // The version first, so a verdict is never bound to a version that was not the one read.
    Status status = File::GetVersionOf(file, version);
    if (status != Status::Success) return status;
    if (version->size > kMaxScoredFileSize) return GLOG_FAIL(Status::TooBig);
    // One byte more than the size tells a file that grew since it was examined.
    if (out->Resize(static_cast<size_t>(version->size) + 1) != Status::Success) return GLOG_FAIL(Status::OutOfMemory);
    size_t filled = 0;
    while (filled < out->Size()) {
        const ssize_t got = ::pread(file, out->Data() + filled, out->Size() - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return GLOG_FAIL_ERRNO(Status::ReadFileFailed, errno);
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    if (filled != version->size) return GLOG_FAIL(Status::ReadFileFailed);
    return out->Resize(filled) == Status::Success ? Status(Status::Success) : GLOG_FAIL(Status::OutOfMemory);
}

Status FileScoreEvent::LoadFromDescriptor(int file) {
    ++loadAttempts_;
    if (HasData()) return GLOG_FAIL(Status::AlreadyExists);
    if (IsTrustedProcess()) return GLOG_FAIL(Status::ProcessTrusted);
    auto buffer = MakeShared<Buffer>();
    if (buffer.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    FileVersion version;
    const Status status = ReadDescriptorForScoring(file, buffer.Get(), &version);
    if (status != Status::Success) return status;
    // The owner through a descriptor of the same open file: nothing is opened by name.
    File opened;
    Unicode owner;
    if (opened.Attach(::fcntl(file, F_DUPFD_CLOEXEC, 0)) == Status::Success) (void)opened.GetOwner(&owner);
    version_ = version;
    versionKnown_ = true;
    data_ = std::move(buffer);
    owner_ = std::move(owner);
    return Status::Success;
}

FileScoreEvent::FileScoreEvent(const Unicode& scanPath)
    : scanPath_(scanPath), sequence_(sequenceCounter.fetch_add(1) + 1) {}

FileScoreEvent::~FileScoreEvent() {
    // The file's own path leaves the process-wide file cache, whatever happens to the copy.
    FileCache::Remove(GetFilePath());
    if (HasTempCopy()) (void)RemoveTempCopy();
}

Status FileScoreEvent::AttachFileObject() {
    fileObject_.Reset();
    if (scanPath_.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    // A path a user's server answers for is never looked up: only the scoring copy has a
    // file object.
    if (served_ && !HasTempCopy()) return Status::InvalidState;
    const Status status = FileObject::GetOrCreate(WideName(scanPath_), &fileObject_);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Unicode FileScoreEvent::GetFilePath() const { return filePath_.IsEmpty() ? scanPath_ : filePath_; }

std::string FileScoreEvent::Describe() const { return "File path: " + NameForLog(GetFilePath()); }

Status FileScoreEvent::TakeData(const SharedHandle<Buffer>& data) {
    if (data->Size() > kMaxScoredFileSize) return GLOG_FAIL(Status::TooBig);
    data_ = data;
    return Status::Success;
}

Status FileScoreEvent::SetFileData(const SharedHandle<Buffer>& data) {
    ++loadAttempts_;
    if (fileObject_.IsEmpty()) return GLOG_FAIL(Status::InvalidState);
    if (!data.IsEmpty() && !data->IsEmpty()) return TakeData(data);
    if (HasData()) return GLOG_FAIL(Status::AlreadyExists);

    FileDetails details;
    Status status = fileObject_->GetCurrentInfo(&details);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (details.size > kMaxScoredFileSize) return GLOG_FAIL(Status::TooBig);
    if (IsTrustedProcess()) return GLOG_FAIL(Status::ProcessTrusted);

    // The version is taken before the bytes, so a verdict is never bound to a version of
    // the file that was not the one read.
    FileVersion version;
    versionKnown_ = File::GetVersion(scanPath_, &version) == Status::Success;
    if (versionKnown_) version_ = version;

    auto buffer = MakeShared<Buffer>();
    if (buffer.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    Unicode owner;
    status = ReadFileForScoring(scanPath_, false, buffer.Get(), &owner);
    if (status != Status::Success) {
        versionKnown_ = false;
        return GLOG_FAIL(status);
    }
    data_ = std::move(buffer);
    owner_ = std::move(owner);
    return Status::Success;
}

Status FileScoreEvent::GetFileVersion(FileVersion* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!versionKnown_) return Status::NotFound;
    *out = version_;
    return Status::Success;
}

Status FileScoreEvent::GetDataDigests(FileHashes* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!HasData()) return GLOG_FAIL(Status::InvalidState);
    if (!dataDigestsKnown_) {
        FileHashes digests;
        const Status status = Hash::HashBuffer(data_->Data(), data_->Size(), &digests, true, true, true);
        if (status != Status::Success) return GLOG_FAIL(status);
        dataDigests_ = std::move(digests);
        dataDigestsKnown_ = true;
    }
    out->md5 = dataDigests_.md5;
    out->sha1 = dataDigests_.sha1;
    out->sha256 = dataDigests_.sha256;
    return Status::Success;
}

bool FileScoreEvent::DescribesData(const FileDetails& details) const {
    if (!HasData() || HasTempCopy()) return true;
    if (!versionKnown_) return true;
    const FileVersion read{details.lastWriteTime, details.changeTime, details.size, details.device, details.inode};
    return read == version_;
}

bool FileScoreEvent::IsTrustedProcess() {
    if (trustState_ == kNotTrusted) return false;
    if (trustState_ == kTrusted) return true;
    trustState_ = kNotTrusted;
    if (!Trust::HasTrustLists()) return false;
    SharedHandle<Map> document;
    if (ToDocument(&document, FileScoreParts::TrustTest) != Status::Success || document.IsEmpty()) return false;
    if (!Trust::HasTrustLists()) return false;
    if (Trust::IsTrusted(*document)) trustState_ = kTrusted;
    return trustState_ == kTrusted;
}

Status FileScoreEvent::IsBenign(uint8_t* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *out = 1;
    if (classification_.allowlisted) return Status::Success;
    if (!classified_) return GLOG_FAIL(Status::InvalidState);
    if (trustState_ == kTrusted) return GLOG_FAIL(Status::ProcessTrusted);
    *out = classification_.threshold >= static_cast<double>(classification_.score) ? 1 : 0;
    return Status::Success;
}

void FileScoreEvent::SetAllowlisted() { classification_.allowlisted = true; }

void FileScoreEvent::SetTrusted() { trustState_ = kTrusted; }

void FileScoreEvent::ClearPaths() {
    filePath_.Clear();
    scanPath_.Clear();
}

Status FileScoreEvent::MakeTempCopy() {
    if (!HasData()) return GLOG_FAIL(Status::InvalidState);
    if (HasTempCopy()) return GLOG_FAIL(Status::AlreadyExists);
    const Unicode directory = GetScoringCopyDirectory();
    Status status = PrepareCopyDirectory(directory);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::string name;
    status = Uuid::Generate(&name);
    if (status != Status::Success) return GLOG_FAIL(status);
    Unicode tempPath;
    if ((status = Utils::JoinPath(directory, Unicode(name), &tempPath)) != Status::Success) return GLOG_FAIL(status);
    {
        std::lock_guard<std::mutex> guard(copyDirectoryLock);
        liveCopies.insert(name);
    }
    auto forget = [&name] {
        std::lock_guard<std::mutex> guard(copyDirectoryLock);
        liveCopies.erase(name);
    };

    File file;
    status = file.CreateNew(tempPath, FileAccess::Write, 0600);
    if (status != Status::Success) {
        forget();
        return GLOG_FAIL(Status::TempPathFailed);
    }
    const int32_t written = file.WriteBuffer(*data_, true);
    file.Close();
    if (written < 0 || static_cast<size_t>(written) != data_->Size()) {
        (void)File::Delete(tempPath);
        forget();
        return GLOG_FAIL(Status::FileWriteFailed);
    }

    filePath_ = scanPath_;
    scanPath_ = tempPath;
    (void)AttachFileObject();
    GLOG(Logging::Info, "Created temp file [%s] for [%s]", NameForLog(tempPath).c_str(),
         NameForLog(filePath_).c_str());
    return Status::Success;
}

Status FileScoreEvent::RemoveTempCopy() {
    if (!HasTempCopy()) return GLOG_FAIL(Status::InvalidState);
    GLOG(Logging::Info, "Removing temp file [%s] for [%s]", NameForLog(scanPath_).c_str(),
         NameForLog(filePath_).c_str());
    FileCache::Remove(scanPath_);
    if (File::Delete(scanPath_) != Status::Success) {
        GLOG(Logging::Warning, "Failed to delete temporary file %s", NameForLog(scanPath_).c_str());
    }
    {
        const std::string path = scanPath_.GetUtf8(true);
        std::lock_guard<std::mutex> guard(copyDirectoryLock);
        liveCopies.erase(path.substr(path.rfind('/') + 1));
    }
    scanPath_ = filePath_;
    filePath_.Clear();
    (void)AttachFileObject();  // none for a served file
    return Status::Success;
}

// ---- FileScoreExeEvent ----------------------------------------------------------------------

Status FileScoreExeEvent::Create(const Unicode& scanPath, std::span<const uint8_t> message, bool load,
                                 const SharedHandle<Buffer>& data, SharedHandle<FileScoreExeEvent>* out) {
    if (out == nullptr || !out->IsEmpty() || message.size() != driver::kKernelMessageSize) {
        return GLOG_FAIL(Status::InvalidInput);
    }
    SharedHandle<FileScoreExeEvent> event(new (std::nothrow) FileScoreExeEvent(scanPath));
    if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    if (event->TakeRecord(message) != Status::Success) return GLOG_FAIL(Status::InvalidInput);
    (void)event->AttachFileObject();

    if (event->IsTrustedProcess()) return GLOG_FAIL(Status::ProcessTrusted);
    if (load) {
        const Status status = event->SetFileData(data);
        // Content the model cannot score (a Linux program, say) was told by its first bytes
        // and never read: that is no load failure, and every exec of one would warn.
        if (status == Status::NotSupported) return status;
        if (status != Status::Success && status != Status::SharingViolation) {
            GLOG(Logging::Warning, "Failed to load %s into memory [%d]", NameForLog(event->GetFilePath()).c_str(),
                 static_cast<int>(status.value));
            return status;
        }
    }
    *out = std::move(event);
    return Status::Success;
}

Status FileScoreExeEvent::TakeRecord(std::span<const uint8_t> message) {
    switch (static_cast<driver::KernelMessageType>(ReadU32(message, driver::record::kType.offset))) {
        case driver::KernelMessageType::SyncMsgProcessCreation:
            pid_ = ReadU32(message, driver::process::kProcessId.offset);
            session_ = ReadU32(message, driver::process::kSessionId.offset);
            // A program run in an exec's place (a script's interpreter) is an execution too.
            action_ = ReadU32(message, driver::process::kImageLoadCheck.offset) == driver::process::kLibraryCheck
                          ? "load"
                          : "execution";
            answerAwaited_ = true;
            reportOnly_ = ReadU32(message, driver::process::kReportOnly.offset) != 0;
            return Status::Success;
        case driver::KernelMessageType::AsyncMsgFileModified:
        case driver::KernelMessageType::SyncMsgFileModified:
            pid_ = ReadU32(message, driver::filemod::kProcessId.offset);
            session_ = ReadU32(message, driver::filemod::kSessionId.offset);
            action_ = FileActionName(ReadU32(message, driver::filemod::kAction.offset));
            return Status::Success;
        default:
            return Status::InvalidInput;
    }
}

Status FileScoreExeEvent::CreateServed(const Unicode& path, std::span<const uint8_t> message, int handed, int copy,
                                       SharedHandle<FileScoreExeEvent>* out) {
    if (out == nullptr || !out->IsEmpty() || message.size() != driver::kKernelMessageSize ||
        static_cast<driver::KernelMessageType>(ReadU32(message, driver::record::kType.offset)) !=
            driver::KernelMessageType::SyncMsgProcessCreation) {
        return GLOG_FAIL(Status::InvalidInput);
    }
    SharedHandle<FileScoreExeEvent> event(new (std::nothrow) FileScoreExeEvent(path));
    if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    event->served_ = true;
    (void)event->TakeRecord(message);
    // The owner as the kernel holds it: a stat without a sync asks no server.
    struct statx facts {};
    if (handed >= 0 &&
        ::statx(handed, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_UID, &facts) == 0 && (facts.stx_mask & STATX_UID) != 0)
        (void)File::AccountName(facts.stx_uid, &event->owner_);
    if (event->IsTrustedProcess()) return GLOG_FAIL(Status::ProcessTrusted);
    if (copy >= 0) {
        bool isPe = false;
        Status status = ProbePeDescriptor(copy, &isPe);
        if (status != Status::Success) return status;
        if (!isPe) return Status::NotSupported;
        auto buffer = MakeShared<Buffer>();
        if (buffer.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
        FileVersion version;
        status = ReadDescriptorForScoring(copy, buffer.Get(), &version);
        if (status != Status::Success) return status;
        event->version_ = version;
        event->versionKnown_ = true;
        event->data_ = std::move(buffer);
        status = event->MakeTempCopy();
        if (status != Status::Success) return status;
    }
    *out = std::move(event);
    return Status::Success;
}

Status FileScoreExeEvent::SetFileData(const SharedHandle<Buffer>& data) {
    if (fileObject_.IsEmpty()) {
        ++loadAttempts_;
        return GLOG_FAIL(Status::InvalidState);
    }
    if (!data.IsEmpty() && !data->IsEmpty()) {
        ++loadAttempts_;
        return TakeData(data);
    }
    if (IsTrustedProcess()) {
        ++loadAttempts_;
        return GLOG_FAIL(Status::ProcessTrusted);
    }
    // A file that cannot be opened, or is still too short for a PE header, is probed once
    // more; one whose header says it is no PE image is not. Content that is not a PE image
    // is "not supported", not a read failure.
    bool isPe = false;
    Status probe = Status::Success;
    for (int attempt = 0; attempt < 2; ++attempt) {
        probe = PeInfo::ProbePeFile(WideName(scanPath_), false, &isPe);
        if (probe == Status::Success || probe == Status::InvalidFile) break;
        if (attempt == 0) std::this_thread::sleep_for(kRetryPause);
    }
    const bool notPe = probe == Status::InvalidFile || probe == Status::IoError;
    if (probe != Status::Success && !notPe) {
        ++loadAttempts_;
        return GLOG_FAIL(probe);
    }
    if (notPe || !isPe) {
        ++loadAttempts_;
        return GLOG_FAIL(Status::NotSupported);
    }
    return FileScoreEvent::SetFileData(data);
}

Status FileScoreExeEvent::GetPeInfo(PeInfo* out, int32_t options) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!HasData()) return GLOG_FAIL(Status::InvalidState);
    PeInfo info;
    info.SetPath(scanPath_);
    const Status status =
        PeInfo::ParseBuffer(data_->Data(), static_cast<uint32_t>(data_->Size()), &info, options, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = info;
    return Status::Success;
}

Status FileScoreExeEvent::Classify() {
    if (fileObject_.IsEmpty()) return GLOG_FAIL(Status::InvalidState);
    SharedHandle<Map> document;
    Status status = ToDocument(&document, FileScoreParts::ExceptionTest);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (document.IsEmpty() || document->IsEmpty()) return GLOG_FAIL(Status::CorruptEvent);

    MalwareModelSlot& slot = MalwareModelSlot::Global();
    // The model's rules stay in place for the whole scoring.
    SharedLockGuard guard(slot.Lock());
    const SharedHandle<MalwareModel>& model = slot.GetModelLocked();
    if (model.IsEmpty()) return GLOG_FAIL(Status::InvalidState);

    classification_.identifier = model->GetIdentifier();
    classification_.threshold = model->GetThreshold();
    classification_.version = Version::Parse(model->GetVersionText());

    if (model->MatchesAllowlist(*document) || Allowlist::MatchesException(*document)) {
        classification_.allowlisted = true;
        classification_.score = 0.0f;
    } else {
        if (Trust::HasTrustLists() && Trust::IsTrusted(*document)) return GLOG_FAIL(Status::ProcessTrusted);
        if (model->MatchesBlocklist(*document)) {
            classification_.blocklisted = true;
            classification_.score = 1.0f;
        } else {
            MalwareClassification result;
            status = model->Classify(data_, scanPath_, &result);
            if (status != Status::Success) return GLOG_FAIL(status);
            classification_.score = result.score;
        }
    }
    classified_ = true;
    GLOG(Logging::Debug, "Classified [%s] Score: [%8.6f] Threshold: [%8.6f]", NameForLog(scanPath_).c_str(),
         static_cast<double>(classification_.score), classification_.threshold);
    return Status::Success;
}

// ---- FileScoreMacroEvent --------------------------------------------------------------------

Status FileScoreMacroEvent::Create(const Unicode& scanPath, std::span<const uint8_t> message,
                                   const SharedHandle<Buffer>& data, SharedHandle<FileScoreMacroEvent>* out) {
    if (out == nullptr || message.size() != driver::kKernelMessageSize) return GLOG_FAIL(Status::InvalidInput);
    SharedHandle<FileScoreMacroEvent> event(new (std::nothrow) FileScoreMacroEvent(scanPath));
    if (event.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    event->pid_ = ReadU32(message, driver::fileopen::kProcessId.offset);
    event->session_ = ReadU32(message, driver::fileopen::kSessionId.offset);
    event->answerAwaited_ = true;
    (void)event->AttachFileObject();
    const Status status = event->SetFileData(data);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(event);
    return Status::Success;
}

Status FileScoreMacroEvent::Classify() { return GLOG_FAIL(Status::NotImplemented); }

}  // namespace gardelin
