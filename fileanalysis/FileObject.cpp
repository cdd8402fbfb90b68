#include "fileanalysis/FileObject.h"

#include <cstring>
#include <new>
#include <utility>

#include "fileanalysis/Authenticode.h"
#include "fileanalysis/FileInfo.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/LruCache.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/Utils.h"
#include "platform/FileAttributes.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileObject";

using FileObjectCache = LruCache<std::u16string, FileObject>;

// The process-wide cache and the lock that serialises lookup and creation. Made on first
// use after the logging core, so both outlive every log line they write at exit.
struct CacheState {
    RecursiveMutex lock;
    FileObjectCache cache{FileObject::kCacheCapacity, kLogSource};
};

CacheState& Cache() {
    static CacheState* const state = [] {
        (void)Logging::EnsureInitialized();
        static CacheState instance;
        return &instance;
    }();
    return *state;
}

std::string ForLog(const std::u16string& path) {
    return Unicode(path).GetUtf8(true);
}

// The document kind a DocInfo is made with for a detected document type.
int32_t DocumentKind(int32_t type) {
    if (type == FileType::Mhtml) return DocInfo::kKindMhtml;
    if (type == FileType::Word2003Xml) return DocInfo::kKindWord2003Xml;
    return DocInfo::kKindUnknown;
}

}  // namespace

// ---- The cache ----------------------------------------------------------------------------

Status FileObject::GetOrCreate(const std::u16string& path, SharedHandle<FileObject>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (path.empty() || !Utils::PathExists(path)) return Status::InvalidFile;
    CacheState& state = Cache();
    MutexGuard guard(state.lock);
    SharedHandle<FileObject> object;
    if (state.cache.Get(path, &object) == Status::Success) {
        *out = std::move(object);
        return Status::Success;
    }
    object = MakeShared<FileObject>(path);
    if (!object) return GLOG_FAIL(Status::OutOfMemory);
    const Status status = state.cache.Put(path, object);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(object);
    return Status::Success;
}

Status FileObject::GetOrCreateNarrow(const std::string& path, SharedHandle<FileObject>* out) {
    // A native path is file-system bytes: the one reversible UTF-16 form of file names.
    const std::u16string wide = Strings::FileNameToWide(path);
    Status status = GetOrCreate(wide, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void FileObject::ClearCache() {
    CacheState& state = Cache();
    MutexGuard guard(state.lock);
    state.cache.Clear();
}

size_t FileObject::CacheSize() {
    return Cache().cache.Size();
}

// ---- One object ---------------------------------------------------------------------------

FileObject::FileObject(const std::u16string& path) : path_(path) {
    details_.path = path;
    (void)RefreshIfModified();
}

FileObject::~FileObject() {
    Memory::Free(features_);
}

FileObject::Version FileObject::VersionOf(const FileDetails& details) {
    return {details.lastWriteTime, details.changeTime, details.size, details.device, details.inode};
}

bool FileObject::StillVersion(const Version& version) {
    Version now;
    if (File::GetVersion(Unicode(path_), &now) != Status::Success) return false;
    return now == version;
}

bool FileObject::HoldsLocked(const Version& version) const {
    return version_ == version && version_.settled == version.settled;
}

void FileObject::ResetLocked() {
    typeDetected_ = false;
    type_ = FileType::Other;
    Memory::Free(features_);
    features_ = nullptr;
    featureCount_ = 0;
    score_ = -1.0;
}

void FileObject::ForgetAnalysisLocked() {
    details_.peInfoPresent = false;
    type_ = FileType::Other;
    typeDetected_ = true;
    Memory::Free(features_);
    features_ = nullptr;
    featureCount_ = 0;
}

Status FileObject::RefreshIfModified(bool* changed) {
    if (changed != nullptr) *changed = false;
    if (path_.empty()) return GLOG_FAIL(Status::InvalidParameter);
    FileDetails fresh;
    FileDetailsOptions options;
    options.times = true;
    const uint64_t readTime = WinTime::GetSystemTimeAsFileTime();
    const Status status = FileSystem::GetFileDetails(path_, &fresh, options);
    if (status != Status::Success) return GLOG_FAIL(status);
    Version now = VersionOf(fresh);
    now.SettleAt(readTime);
    {
        SharedLockGuard guard(lock_);
        if (version_.settled && version_ == now && details_.attributes == fresh.attributes) return Status::Success;
    }
    {
        ExclusiveLockGuard guard(lock_);
        // Another thread may have stored this settled version meanwhile; its results stay.
        if (!version_.settled || version_ != now || details_.attributes != fresh.attributes) {
            details_ = std::move(fresh);
            version_ = now;
            ResetLocked();
        }
    }
    if (changed != nullptr) *changed = true;
    return Status::Success;
}

bool FileObject::IsUnchanged() {
    bool changed = false;
    const Status status = RefreshIfModified(&changed);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return false;
    }
    return !changed;
}

Status FileObject::GetInfo(uint32_t mask, FileDetails* out, bool allowPartial) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        // The answer is what this request read and computed: a reader that saw the file still
        // unsettled drops the shared details at any moment, and a copy of them taken after the
        // compute could lack the very digests it stored.
        FileDetails own;
        bool filled = false;
        const Status status = ComputeMissing(mask, &own, &filled);
        if (status != Status::Success && !allowPartial) return GLOG_FAIL(status);
        if (filled) {
            *out = std::move(own);
            return Status::Success;
        }
        SharedLockGuard guard(lock_);
        *out = details_;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status FileObject::GetCurrentInfo(FileDetails* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Status status = RefreshIfModified();
    if (status != Status::Success) GLOG_STATUS(status);
    SharedLockGuard guard(lock_);
    try {
        *out = details_;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return status;
}

Status FileObject::GetFileType(int32_t* type) {
    if (type == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Version version;
    if (IsUnchanged()) {
        SharedLockGuard guard(lock_);
        if (typeDetected_) {
            *type = type_;
            return Status::Success;
        }
        version = version_;
    } else {
        SharedLockGuard guard(lock_);
        version = version_;
    }
    int32_t detected = FileType::Other;
    const Status status = FileType::DetectFile(Unicode(path_), &detected);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return Status::Success;
    }
    *type = detected;
    if (StillVersion(version)) {
        ExclusiveLockGuard guard(lock_);
        if (HoldsLocked(version)) {
            type_ = detected;
            typeDetected_ = true;
        }
    }
    return Status::Success;
}

Status FileObject::GetFeatures(float** features, uint32_t* count) {
    if (features == nullptr || *features != nullptr || count == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    if (features_ == nullptr || featureCount_ == 0) return Status::NotFound;
    auto* copy = static_cast<float*>(Memory::Alloc(sizeof(float) * featureCount_));
    if (copy == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    std::memcpy(copy, features_, sizeof(float) * featureCount_);
    *features = copy;
    *count = featureCount_;
    return Status::Success;
}

double FileObject::GetScore() {
    SharedLockGuard guard(lock_);
    return score_;
}

void FileObject::SetScore(double score) {
    ExclusiveLockGuard guard(lock_);
    score_ = score;
}

// ---- Computing ----------------------------------------------------------------------------

Status FileObject::Compute(uint32_t mask) {
    // The analysis of a hostile file must not end the agent: a failed allocation anywhere
    // in it is this request's failure.
    try {
        return ComputeMissing(mask, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

// What one request lacks for the version in hand, decided once.
struct FileObject::Missing {
    Version version;
    // The request's own copy of the details of `version`, or null.
    FileDetails* own = nullptr;
    bool md5 = false;
    bool sha1 = false;
    bool sha256 = false;
    bool impHash = false;
    bool signature = false;
    bool peInfo = false;
    bool features = false;
    bool typeKnown = false;
    int32_t type = FileType::Other;

    bool Digests() const { return md5 || sha1 || sha256; }
    bool Analysis() const { return features || peInfo || impHash; }
    uint32_t Mask() const {
        return (md5 ? RequestMd5 : 0) | (sha1 ? RequestSha1 : 0) | (sha256 ? RequestSha256 : 0) |
               (impHash ? RequestImpHash : 0) | (signature ? RequestSignature : 0) | (peInfo ? RequestPeInfo : 0) |
               (features ? RequestFeatures : 0);
    }
};

Status FileObject::ComputeMissing(uint32_t mask, FileDetails* own, bool* filled) {
    if (File::IsExcludedPath(Unicode(path_))) return GLOG_FAIL(Status::InvalidFile);
    Status status = RefreshIfModified();
    if (status != Status::Success) return GLOG_FAIL(status);

    Missing missing;
    missing.own = own;
    const bool file = FindMissing(mask, &missing, own);
    if (filled != nullptr) *filled = own != nullptr;
    if (!file) return Status::Success;  // a directory
    const bool digests = missing.Digests();
    const bool analysis = missing.Analysis();
    if (!digests && !analysis && !missing.signature) return Status::Success;
    GLOG(Logging::Trace, "Computing 0x%02X of %s", missing.Mask(), ForLog(path_).c_str());

    // One read serves the digests, the type, the parse and the features.
    SharedHandle<Buffer> content;
    Status readStatus = Status::Success;
    bool sameVersion = false;
    if (digests || analysis) {
        content = MakeShared<Buffer>();
        if (!content) return GLOG_FAIL(Status::OutOfMemory);
        readStatus = ReadContent(missing.version, content.Get(), &sameVersion);
    }
    const bool readOk = readStatus == Status::Success;
    if (digests && readOk && sameVersion) StoreDigests(*content, missing);

    Status kept = Status::Success;
    if (analysis) {
        if (readOk && !sameVersion) return GLOG_FAIL(Status::InvalidState);
        status = Analyse(content, readStatus, missing, &kept);
        if (status != Status::Success) return status;  // logged where it was found
    }
    if (missing.signature) CheckSignature(missing);

    if (kept != Status::Success) return GLOG_FAIL(kept);
    return Status::Success;
}

bool FileObject::FindMissing(uint32_t mask, Missing* missing, FileDetails* own) {
    SharedLockGuard guard(lock_);
    if (own != nullptr) *own = details_;
    if ((details_.attributes & Platform::kFileAttributeDirectory) != 0) return false;
    missing->version = version_;
    missing->md5 = (mask & RequestMd5) != 0 && details_.hashes.md5.empty();
    missing->sha1 = (mask & RequestSha1) != 0 && details_.hashes.sha1.empty();
    missing->sha256 = (mask & RequestSha256) != 0 && details_.hashes.sha256.empty();
    missing->impHash = (mask & RequestImpHash) != 0 && details_.importHash.empty();
    missing->signature = (mask & RequestSignature) != 0 && !details_.peInfo.signer.checked;
    missing->peInfo = (mask & RequestPeInfo) != 0 && !details_.peInfoPresent;
    missing->features = (mask & RequestFeatures) != 0 && features_ == nullptr;
    missing->typeKnown = typeDetected_;
    missing->type = type_;
    return true;
}

Status FileObject::ReadContent(const Version& version, Buffer* content, bool* sameVersion) {
    *sameVersion = false;
    const Status status = File::ReadFile(Unicode(path_), content, false, kMaxReadSize);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    *sameVersion = content->Size() == version.size && StillVersion(version);
    if (!*sameVersion) GLOG(Logging::Debug, "File %s changed while it was read", ForLog(path_).c_str());
    return Status::Success;
}

void FileObject::StoreDigests(const Buffer& content, const Missing& missing) {
    FileHashes hashes;
    const Status status =
        Hash::HashBuffer(content.Data(), content.Size(), &hashes, missing.md5, missing.sha1, missing.sha256);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    if (missing.own != nullptr) {
        FileHashes& own = missing.own->hashes;
        if (missing.md5) own.md5 = hashes.md5;
        if (missing.sha1) own.sha1 = hashes.sha1;
        if (missing.sha256) own.sha256 = hashes.sha256;
    }
    ExclusiveLockGuard guard(lock_);
    if (!HoldsLocked(missing.version)) return;
    if (missing.md5) details_.hashes.md5 = hashes.md5;
    if (missing.sha1) details_.hashes.sha1 = hashes.sha1;
    if (missing.sha256) details_.hashes.sha256 = hashes.sha256;
}

Status FileObject::Analyse(const SharedHandle<Buffer>& content, Status readStatus, const Missing& missing,
                           Status* kept) {
    const bool readOk = readStatus == Status::Success;
    int32_t type = missing.type;
    if (!missing.typeKnown && readOk) {
        const Status status = FileType::Detect(content, &type);
        if (status != Status::Success) return GLOG_FAIL(status);
        ExclusiveLockGuard guard(lock_);
        if (HoldsLocked(missing.version)) {
            type_ = type;
            typeDetected_ = true;
        }
    }
    // An unreadable file (over 1 GiB, not a regular file, gone) has no type; one whose
    // type is known gives the read's failure.
    if (!readOk) {
        return GLOG_FAIL(missing.typeKnown && type != FileType::Other ? readStatus : Status(Status::InvalidFile));
    }
    if (type == FileType::Other) return GLOG_FAIL(Status::InvalidFile);

    if (missing.features) {
        *kept = ComputeFeatures(type, content, missing);
    } else if (type == FileType::Pe && (missing.peInfo || missing.impHash)) {
        const Status status = ParsePeInfo(*content, missing, kept);
        if (status != Status::Success) return status;  // logged where it was found
    }

    if (missing.impHash) {
        // A PE image whose parse failed has no import list to vouch for: its hash is
        // left empty rather than claiming "no imports". A document has no imports, so
        // its hash is that of the empty list.
        FileDetails* own = missing.own;
        if (own != nullptr && (type != FileType::Pe || own->peInfoPresent)) {
            const Status status = PeInfo::ComputeImpHash(own->peInfo.importHashEntries, &own->importHash);
            if (status != Status::Success) GLOG_STATUS(status);
        }
        ExclusiveLockGuard guard(lock_);
        const bool listKnown = type != FileType::Pe || details_.peInfoPresent;
        if (HoldsLocked(missing.version) && listKnown) {
            const Status status = PeInfo::ComputeImpHash(details_.peInfo.importHashEntries, &details_.importHash);
            if (status != Status::Success) GLOG_STATUS(status);
        }
    }
    return Status::Success;
}

Status FileObject::ParsePeInfo(const Buffer& content, const Missing& missing, Status* kept) {
    const Version& version = missing.version;
    FileDetails* own = missing.own;
    {
        SharedLockGuard guard(lock_);
        if (details_.peInfoPresent && (own == nullptr || HoldsLocked(version))) {
            if (own != nullptr && !own->peInfoPresent) {
                own->peInfo = details_.peInfo;
                own->peInfoPresent = true;
            }
            return Status::Success;
        }
    }
    PeInfo parsed;
    parsed.SetPath(Unicode(path_));
    *kept = PeInfo::ParseBuffer(content.Data(), static_cast<uint32_t>(content.Size()), &parsed, PeParseOptions::Full,
                                false);
    if (parsed.endOfRawData > content.Size()) {
        return GLOG_FAIL(*kept != Status::Success ? *kept : Status(Status::InvalidFile));
    }
    if (own != nullptr && *kept == Status::Success) {
        PeInfo copy = parsed;
        copy.signer = own->peInfo.signer;
        own->peInfo = std::move(copy);
        own->peInfoPresent = true;
    }
    ExclusiveLockGuard guard(lock_);
    if (HoldsLocked(version)) {
        if (*kept == Status::Success) {
            parsed.signer = details_.peInfo.signer;
            details_.peInfo = std::move(parsed);
            details_.peInfoPresent = true;
            type_ = FileType::Pe;
        } else {
            details_.peInfoPresent = false;
        }
    }
    return Status::Success;
}

void FileObject::CheckSignature(const Missing& missing) {
    const Version& version = missing.version;
    SignerInfo signer;
    std::u16string catalog;
    (void)Authenticode::VerifyFile(path_, &signer.trustStatus, &catalog);
    const std::u16string trust = signer.trustStatus;
    const Status status = Authenticode::GetSignerInfo(catalog.empty() ? path_ : catalog, &signer);
    if (status != Status::Success) GLOG_STATUS(status);
    signer.trustStatus = trust;
    signer.checked = true;
    // The verdict belongs to the version it was made on.
    if (StillVersion(version)) {
        if (missing.own != nullptr) missing.own->peInfo.signer = signer;
        ExclusiveLockGuard guard(lock_);
        if (HoldsLocked(version)) details_.peInfo.signer = std::move(signer);
    }
}

Status FileObject::ComputeFeatures(int32_t type, const SharedHandle<Buffer>& content,
                                   const Missing& missing) {
    const Version& version = missing.version;
    if (!content) return GLOG_FAIL(Status::InvalidFile);
    const bool pe = type == FileType::Pe;
    if (!pe && type != FileType::OfficeVba && type != FileType::Mhtml && type != FileType::Word2003Xml) {
        return GLOG_FAIL(Status::NotSupported);
    }
    float* vector = nullptr;
    uint32_t count = 0;
    PeInfo peInfo;
    DocInfo docInfo(content, DocumentKind(type));
    Status status = Status::Success;
    if (pe) {
        peInfo.SetPath(Unicode(path_));
        status = peInfo.GetFeaturesFromBuffer(content, &vector, &count);
    } else {
        docInfo.SetPath(Unicode(path_));
        status = docInfo.ComputeFeatures(&vector, &count);
    }

    // The request's own answer: the information the features were computed from.
    FileDetails* own = missing.own;
    if (own != nullptr && status == Status::Success && !(pe && peInfo.endOfRawData > content->Size())) {
        if (pe) {
            PeInfo copy = peInfo;
            copy.signer = own->peInfo.signer;
            own->peInfo = std::move(copy);
            own->peInfoPresent = true;
        } else {
            own->docInfo = docInfo;
            own->docInfoPresent = true;
        }
    }

    ExclusiveLockGuard guard(lock_);
    if (!HoldsLocked(version)) {
        // Made from another version of the file: not stored.
        Memory::Free(vector);
        return Status::Success;
    }
    if (status != Status::Success) {
        // The reset stands until the file changes: later PE, import-hash and feature
        // requests give -14 (InvalidFile) at once instead of failing the same way again.
        GLOG_STATUS(status);
        Memory::Free(vector);
        ForgetAnalysisLocked();
        return Status::Success;
    }
    if (pe) {
        if (peInfo.endOfRawData > content->Size()) {
            Memory::Free(vector);
            ForgetAnalysisLocked();
            return GLOG_FAIL(Status::InvalidFile);
        }
        peInfo.signer = details_.peInfo.signer;
        details_.peInfo = std::move(peInfo);
        details_.peInfoPresent = true;
    } else {
        details_.docInfo = std::move(docInfo);
        details_.docInfoPresent = true;
    }
    Memory::Free(features_);
    features_ = vector;
    featureCount_ = count;
    return Status::Success;
}

}  // namespace gardelin
