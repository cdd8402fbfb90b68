// Artifact files, memory artifacts and manifests on disk.
#include "config/ArtifactStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "config/ArtifactManager.h"
#include "config/Configuration.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "foundation/Crypto.h"
#include "foundation/File.h"
#include "foundation/Hash.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

// A file that is there but could not be opened or read now (descriptors or memory used up,
// an I/O error): no sign that it is damaged.
bool CouldNotRead(Status status, const Unicode& path) {
    return (status == Status::ExternalFailure || status == Status::IoError || status == Status::OutOfMemory ||
            status == Status::SharingViolation) &&
           Utils::PathExists(path);
}

constexpr char kLogSource[] = "Artifacts";
constexpr char kManifestJson[] = "manifest.json";
constexpr char kManifestSig[] = "manifest.sig";
constexpr char kManifestEtag[] = "manifest.etag";
constexpr int kDirectoryAttempts = 5;
constexpr uint32_t kAttemptWaitMs = 1000;

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(true);
}

Unicode Join(const Unicode& directory, const char* name) {
    return Unicode(Utf8(directory) + "/" + name);
}

Unicode Join(const Unicode& directory, const Unicode& name) {
    return Unicode(Utf8(directory) + "/" + Utf8(name));
}

std::string Sha256Of(const Buffer& bytes) {
    FileHashes hashes;
    if (Hash::HashBuffer(bytes.Data(), bytes.Size(), &hashes, false, false, true) != Status::Success) return {};
    return hashes.sha256;
}

// A read limit for a file that may hold `size` bytes and no more: one byte beyond lets the
// reader tell a longer file apart.
uint32_t ReadLimitFor(uint64_t size) {
    return size >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(size + 1);
}

// Waits between two attempts; false when the policy plugin is stopping.
bool WaitBeforeRetry() {
    return Policy::StopSignal().Wait(kAttemptWaitMs) != Signal::kSet;
}

bool IsStopping() {
    return Policy::StopSignal().IsSet();
}

const char* DirectoryName(ArtifactKind kind, int which) {
    static const char* const kNames[2][3] = {
        {"global-artifacts", "tmp-global-artifacts", "backup-global-artifacts"},
        {"user-artifacts", "tmp-user-artifacts", "backup-user-artifacts"},
    };
    return kNames[kind == ArtifactKind::User ? 1 : 0][which];
}

// Only the path: nothing is created (a reader must not make directories).
Unicode DirectoryOf(ArtifactKind kind, int which) {
    std::string base = Utf8(InstallConfig::Instance().artifactsDirectory);
    if (base.empty()) return Unicode();
    if (base.back() == '/') base.pop_back();
    return Unicode(base + "/" + DirectoryName(kind, which));
}

// Creates the directory (owner only) inside the artifacts directory, made first when missing.
Status CreateDirectory(const Unicode& directory) {
    if (InstallLib::GetArtifactsDirectory().IsEmpty()) return GLOG_FAIL(Status::IoError);
    if (::mkdir(Utf8(directory).c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        GLOG(Logging::Error, "Unable to create artifact directory %s", Utf8(directory).c_str());
        return GLOG_FAIL_ERRNO(Status::IoError, error);
    }
    return Status::Success;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------

namespace ArtifactFiles {

Status WriteAtomically(const Unicode& path, const Buffer& bytes) {
    const std::string target = Utf8(path);
    if (target.empty()) return GLOG_FAIL(Status::InvalidParameter);
    std::string temporary = target + ".partXXXXXX";
    Platform::Descriptor fd(::mkstemp(temporary.data()));
    if (!fd.Valid()) {
        const int error = errno;
        GLOG(Logging::Error, "Unable to create a temporary file for %s", target.c_str());
        return GLOG_FAIL_ERRNO(Status::IoError, error);
    }
    const uint8_t* data = bytes.Data();
    size_t left = bytes.Size();
    Platform::Errno error;
    while (left > 0) {
        const ssize_t written = ::write(fd.Get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
    const Platform::Errno closeError = fd.Close();
    if (error == 0) error = closeError;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        GLOG(Logging::Error, "Unable to write %s", target.c_str());
        return GLOG_FAIL_ERRNO(Status::IoError, error);
    }
    return Status::Success;
}

Status DeleteTree(const Unicode& directory) {
    const std::filesystem::path path(Utf8(directory));
    if (path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (!error && !std::filesystem::exists(std::filesystem::symlink_status(path))) return Status::Success;
        GLOG(Logging::Debug, "Unable to delete %s: %s", path.c_str(), error.message().c_str());
        if (attempt + 1 == kDirectoryAttempts || !WaitBeforeRetry()) break;
    }
    return GLOG_FAIL(Status::IoError);
}

Status RenameTree(const Unicode& source, const Unicode& destination) {
    const std::string from = Utf8(source);
    const std::string to = Utf8(destination);
    if (from.empty() || to.empty()) return GLOG_FAIL(Status::InvalidParameter);
    for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
        // rename replaces an empty destination directory only; the caller removed a full one.
        if (::rename(from.c_str(), to.c_str()) == 0) return Status::Success;
        GLOG(Logging::Debug, "Unable to rename %s to %s (errno %d)", from.c_str(), to.c_str(), errno);
        if (attempt + 1 == kDirectoryAttempts || !WaitBeforeRetry()) break;
    }
    return GLOG_FAIL(Status::CopyFileFailed);
}

}  // namespace ArtifactFiles

// ---- ArtifactFile ------------------------------------------------------------------------

Status ArtifactFile::ValidateOrDownload(const Unicode& directory, const Unicode& alternateDirectory,
                                        const ArtifactEntry& entry, ArtifactManager* manager) {
    if (directory.IsEmpty() || !Utils::IsDirectory(directory) || entry.identifier.IsEmpty() ||
        entry.decodedSha256.empty()) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const std::string identifier = Utf8(entry.identifier);
    ExclusiveLockGuard held(lock_);
    const Unicode path = Join(directory, entry.identifier);

    Status result = Status::Success;
    Buffer encoded;
    bool present = false;
    // An unchanged artifact of the installed set is reused rather than fetched again.
    if (!alternateDirectory.IsEmpty()) {
        const Unicode installed = Join(alternateDirectory, entry.identifier);
        if (Utils::IsFile(installed) && !Utils::PathExists(path)) (void)File::Copy(installed, path, false);
    }
    if (Utils::IsFile(path)) {
        GLOG(Logging::Info, "Artifact %s already exists on disk", identifier.c_str());
        Buffer existing;
        if (File::ReadFile(path, &existing, false, ReadLimitFor(entry.encodedSize)) == Status::Success &&
            existing.Size() == entry.encodedSize &&
            Utils::EqualsIgnoreCase(Sha256Of(existing), entry.encodedSha256)) {
            encoded = std::move(existing);
            present = true;
        }
    }
    if (!present) {
        GLOG(Logging::Debug, "Artifact %s does not already exist or failed verification, attempting download",
             identifier.c_str());
        result = manager == nullptr ? GLOG_FAIL(Status::DownloadFailed)
                                    : manager->DownloadArtifact(entry.relativeUrl, entry.identifier,
                                                                entry.encodedSize, &encoded);
    }
    Buffer decoded;
    if (result == Status::Success) result = Artifacts::DecodeArtifact(entry, encoded, &decoded);
    decoded.Wipe();
    // Only verified bytes reach the set's directory, and only by an atomic replace.
    if (result == Status::Success && !present) result = ArtifactFiles::WriteAtomically(path, encoded);
    if (result != Status::Success) {
        GLOG(Logging::Error, "Artifact %s download or verification failed", identifier.c_str());
        return result;
    }
    entry_ = entry;
    directory_ = directory;
    initialized_ = true;
    GLOG(Logging::Info, "Artifact %s successfully verified", identifier.c_str());
    return Status::Success;
}

Status ArtifactFile::Validate(Buffer* decoded) {
    if (decoded == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard held(lock_);
    if (directory_.IsEmpty() || entry_.identifier.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    const Unicode path = Join(directory_, entry_.identifier);
    Buffer encoded;
    const uint32_t limit = entry_.encodedSize == 0 ? 1
                           : entry_.encodedSize >= std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(entry_.encodedSize);
    Status result = File::ReadFile(path, &encoded, false, limit);
    if (result != Status::Success) return GLOG_FAIL(result);
    return Artifacts::DecodeArtifact(entry_, encoded, decoded);
}

bool ArtifactFile::IsValidOnDisk(bool* unreadable) {
    bool initialized;
    Unicode identifier;
    Unicode directory;
    {
        SharedLockGuard held(lock_);
        initialized = initialized_;
        identifier = entry_.identifier;
        directory = directory_;
    }
    bool valid = initialized;
    if (!initialized) {
        GLOG_STATUS(Status::NotInitialized);
    } else {
        Buffer decoded;
        const Status status = Validate(&decoded);
        valid = status == Status::Success;
        decoded.Wipe();
        if (!valid && unreadable != nullptr && CouldNotRead(status, Join(directory, identifier))) *unreadable = true;
    }
    if (!valid) GLOG(Logging::Error, "Failed to validate artifact on disk: %s", Utf8(identifier).c_str());
    return valid;
}

Unicode ArtifactFile::GetIdentifier() {
    SharedLockGuard held(lock_);
    return entry_.identifier;
}

Status ArtifactFile::GetPath(Unicode* path) {
    if (path == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard held(lock_);
    if (directory_.IsEmpty() || entry_.identifier.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    *path = Join(directory_, entry_.identifier);
    return Status::Success;
}

void ArtifactFile::SetDirectory(const Unicode& directory) {
    ExclusiveLockGuard held(lock_);
    directory_ = directory;
}

// ---- MemoryArtifact ----------------------------------------------------------------------

Status MemoryArtifact::Initialize(const Unicode& identifier, const Buffer& content) {
    if (identifier.IsEmpty() || content.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Buffer> held = MakeShared<Buffer>();
    if (!held || held->Set(content) != Status::Success) return GLOG_FAIL(Status::OutOfMemory);
    const std::string digest = Sha256Of(content);
    if (digest.empty()) return GLOG_FAIL(Status::InvalidParameter);
    ExclusiveLockGuard guard(lock_);
    entry_ = ArtifactEntry();
    entry_.identifier = identifier;
    entry_.decodedSha256 = entry_.encodedSha256 = digest;
    entry_.decodedSize = entry_.encodedSize = content.Size();
    entry_.compressionName = entry_.encryptionName = "none";
    entry_.compression = ArtifactCompression::None;
    entry_.encryption = ArtifactEncryption::None;
    content_ = std::move(held);
    initialized_ = true;
    GLOG(Logging::Info, "Memory artifact %s successfully initialized", Utf8(identifier).c_str());
    return Status::Success;
}

Status MemoryArtifact::Validate(Buffer* decoded) {
    if (decoded == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    if (!content_) return GLOG_FAIL(Status::InvalidState);
    return decoded->Set(*content_);
}

Buffer MemoryArtifact::EmptyFilterList() {
    // The JSON text of a filter-list document whose "entries" array is empty.
    return Buffer(std::string_view(R"({"entries":[]})"));
}

// ---- ArtifactManifest --------------------------------------------------------------------

ArtifactManifest::ArtifactManifest(ArtifactKind kind, ArtifactManager* manager) : kind_(kind), manager_(manager) {}

Unicode ArtifactManifest::InstallDirectoryOf(ArtifactKind kind) {
    return DirectoryOf(kind, 0);
}
Unicode ArtifactManifest::TmpDirectoryOf(ArtifactKind kind) {
    return DirectoryOf(kind, 1);
}
Unicode ArtifactManifest::BackupDirectoryOf(ArtifactKind kind) {
    return DirectoryOf(kind, 2);
}

void ArtifactManifest::ComputeDirectoriesLocked() {
    if (directoriesComputed_) return;
    installDirectory_ = InstallDirectoryOf(kind_);
    tmpDirectory_ = TmpDirectoryOf(kind_);
    backupDirectory_ = BackupDirectoryOf(kind_);
    directoriesComputed_ = !installDirectory_.IsEmpty();
}

Unicode ArtifactManifest::GetInstallDirectory() {
    ExclusiveLockGuard held(lock_);
    ComputeDirectoriesLocked();
    return installDirectory_;
}

Unicode ArtifactManifest::GetTmpDirectory() {
    ExclusiveLockGuard held(lock_);
    ComputeDirectoriesLocked();
    return tmpDirectory_;
}

Unicode ArtifactManifest::GetBackupDirectory() {
    ExclusiveLockGuard held(lock_);
    ComputeDirectoriesLocked();
    return backupDirectory_;
}

Unicode ArtifactManifest::GetDirectory() {
    SharedLockGuard held(lock_);
    return directory_;
}

std::string ArtifactManifest::GetManifestVersion() {
    SharedLockGuard held(lock_);
    return manifestVersion_;
}

Buffer ArtifactManifest::GetEtag() {
    SharedLockGuard held(lock_);
    Buffer copy;
    (void)copy.Set(etag_);
    return copy;
}

void ArtifactManifest::SetEtag(const Buffer& etag) {
    ExclusiveLockGuard held(lock_);
    if (etag_.Set(etag) != Status::Success) GLOG_STATUS(Status::OutOfMemory);
}

std::string ArtifactManifest::ConfiguredPublicKey() {
    SharedHandle<Configuration> configuration = PolicyManager::Instance().InForce();
    ArtifactManifestConfig config;
    if (!configuration ||
        configuration->GetArtifactManifestConfig(static_cast<int32_t>(ArtifactKind::Global), &config) !=
            Status::Success) {
        return {};
    }
    return config.publicKey;
}

Status ArtifactManifest::LoadExisting() {
    const Unicode installed = GetInstallDirectory();
    if (installed.IsEmpty()) return GLOG_FAIL(Status::InvalidState);
    GLOG(Logging::Info, "Attempting to process existing artifacts manifest");
    Buffer json;
    Status result = File::ReadFile(Join(installed, kManifestJson), &json, false,
                                   static_cast<uint32_t>(Artifacts::kManifestReadLimit));
    if (result != Status::Success) return GLOG_FAIL(result);

    Buffer signature;
    Buffer etag;
    Buffer key;
    if (kind_ == ArtifactKind::Global) {
        result = File::ReadFile(Join(installed, kManifestSig), &signature, false,
                                static_cast<uint32_t>(Artifacts::kManifestReadLimit));
        if (result != Status::Success) return GLOG_FAIL(result);
        const Unicode etagPath = Join(installed, kManifestEtag);
        if (Utils::PathExists(etagPath)) {
            result = File::ReadFile(etagPath, &etag, false, static_cast<uint32_t>(Artifacts::kMaxEtagLength));
            if (result != Status::Success) return GLOG_FAIL(result);
        }
        result = Artifacts::VerifyManifestSignature(json, signature, ConfiguredPublicKey(), &key);
        if (result != Status::Success) {
            GLOG(Logging::Error, "Manifest signature verification failed");
            return result;
        }
    }
    {
        ExclusiveLockGuard held(lock_);
        json_ = std::move(json);
        signature_ = std::move(signature);
        publicKey_ = std::move(key);
        etag_ = std::move(etag);
        directory_ = installed;
    }
    return Parse(false);
}

Status ArtifactManifest::LoadDownloaded(const Buffer& json, const Buffer& signature, const Buffer& etag) {
    GLOG(Logging::Info, "Attempting to process downloaded artifacts manifest");
    if (json.IsEmpty() || signature.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    if (json.Size() > Artifacts::kManifestReadLimit || signature.Size() > Artifacts::kManifestReadLimit) {
        return GLOG_FAIL(Status::TooBig);
    }
    const Unicode temporary = GetTmpDirectory();
    if (temporary.IsEmpty()) return GLOG_FAIL(Status::InvalidState);
    Status result = Status::Success;
    if (Utils::PathExists(temporary)) {
        std::error_code error;
        std::filesystem::remove_all(Utf8(temporary), error);
        if (error) {
            GLOG(Logging::Info, "Failed to remove existing temp directory %s", Utf8(temporary).c_str());
            return GLOG_FAIL(Status::IoError);
        }
    }
    if ((result = CreateDirectory(temporary)) != Status::Success) return result;
    const std::string configuredKey = ConfiguredPublicKey();
    {
        ExclusiveLockGuard held(lock_);
        Buffer key;
        result = Artifacts::VerifyManifestSignature(json, signature, configuredKey, &key);
        if (result != Status::Success) {
            GLOG(Logging::Error, "Manifest signature verification failed");
            return result;
        }
        if ((result = ArtifactFiles::WriteAtomically(Join(temporary, kManifestJson), json)) != Status::Success ||
            (result = ArtifactFiles::WriteAtomically(Join(temporary, kManifestSig), signature)) != Status::Success ||
            (result = ArtifactFiles::WriteAtomically(Join(temporary, kManifestEtag), etag)) != Status::Success) {
            return result;
        }
        if ((result = json_.Set(json)) != Status::Success || (result = signature_.Set(signature)) != Status::Success ||
            (result = etag_.Set(etag)) != Status::Success) {
            return GLOG_FAIL(result);
        }
        publicKey_ = std::move(key);
        directory_ = temporary;
    }
    return Parse(true);
}

Status ArtifactManifest::LoadUserManifest(const Buffer& json) {
    if (json.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    if (json.Size() > Artifacts::kManifestReadLimit) return GLOG_FAIL(Status::TooBig);
    const Unicode temporary = GetTmpDirectory();
    if (temporary.IsEmpty()) return GLOG_FAIL(Status::InvalidState);
    if (Utils::PathExists(temporary) &&
        (ArtifactFiles::DeleteTree(temporary) != Status::Success || IsStopping() || Utils::PathExists(temporary))) {
        GLOG(Logging::Info, "Failed to remove existing temp directory %s", Utf8(temporary).c_str());
        return GLOG_FAIL(Status::IoError);
    }
    Status result = CreateDirectory(temporary);
    if (result != Status::Success) return result;
    if ((result = ArtifactFiles::WriteAtomically(Join(temporary, kManifestJson), json)) != Status::Success) {
        return result;
    }
    {
        ExclusiveLockGuard held(lock_);
        if ((result = json_.Set(json)) != Status::Success) return GLOG_FAIL(result);
        directory_ = temporary;
    }
    return Parse(true);
}

Status ArtifactManifest::Parse(bool validate) {
    Unicode directory;
    Buffer json;
    {
        SharedLockGuard held(lock_);
        directory = directory_;
        (void)json.Set(json_);
    }
    Unicode installed = GetInstallDirectory();
    Status result = Status::Success;
    ManifestDocument document;
    ArtifactContents decoded;
    if (directory.IsEmpty() || !Utils::IsDirectory(directory)) {
        result = GLOG_FAIL(Status::NotFound);
    } else {
        result = Artifacts::ParseManifest(static_cast<int32_t>(kind_), json, &document);
    }
    if (result == Status::Success) {
        ExclusiveLockGuard held(lock_);
        manifestVersion_ = document.manifestVersion;
        schemaVersion_ = document.schemaVersion;
    }
    // Reusing files of the installed set makes sense only for a set that lies elsewhere.
    if (installed == directory) installed = Unicode();
    for (const ArtifactEntry& entry : document.entries) {
        if (result != Status::Success) break;
        SharedHandle<ArtifactFile> artifact = MakeShared<ArtifactFile>();
        if (!artifact) {
            result = GLOG_FAIL(Status::OutOfMemory);
            break;
        }
        result = artifact->ValidateOrDownload(directory, installed, entry, manager_);
        if (result != Status::Success) break;
        {
            ExclusiveLockGuard held(lock_);
            artifacts_[entry.identifier] = artifact;
        }
        Buffer content;
        result = artifact->Validate(&content);
        if (result != Status::Success) break;
        decoded[entry.identifier] = std::move(content);
    }
    if (result == Status::Success && validate) {
        result = Artifacts::ValidateArtifacts(decoded, static_cast<int32_t>(kind_));
    }
    for (auto& [identifier, content] : decoded) content.Wipe();
    if (result != Status::Success) {
        GLOG(Logging::Error, "Failed to process artifact manifest");
        return result;
    }
    GLOG(Logging::Info, "Artifact manifest successfully processed");
    return Status::Success;
}

bool ArtifactManifest::Validate(bool* unreadable) {
    SharedLockGuard held(lock_);
    if (kind_ == ArtifactKind::Global && !inMemory_) {
        Buffer json;
        Buffer signature;
        const Unicode jsonPath = Join(directory_, kManifestJson);
        const Unicode signaturePath = Join(directory_, kManifestSig);
        Status status = File::ReadFile(jsonPath, &json, false, static_cast<uint32_t>(Artifacts::kManifestReadLimit));
        bool couldNotRead = CouldNotRead(status, jsonPath);
        if (status == Status::Success) {
            status = File::ReadFile(signaturePath, &signature, false, static_cast<uint32_t>(Artifacts::kManifestReadLimit));
            couldNotRead = CouldNotRead(status, signaturePath);
        }
        if (status != Status::Success) {
            if (couldNotRead && unreadable != nullptr) *unreadable = true;
            GLOG_STATUS(Status::IoError);
            return false;
        }
        // Only the key that verified the set when it was loaded.
        if (publicKey_.IsEmpty() || Crypto::VerifyRsaSignature(publicKey_, json, signature) != Status::Success) {
            GLOG(Logging::Error, "Failed to validate global manifest signature");
            return false;
        }
    }
    for (auto& [identifier, artifact] : artifacts_) {
        if (!artifact || !artifact->IsValidOnDisk(unreadable)) {
            GLOG(Logging::Error, "Artifact failed validation: %s", Utf8(identifier).c_str());
            return false;
        }
    }
    return true;
}

bool ArtifactManifest::HasArtifact(const Unicode& identifier) {
    {
        SharedLockGuard held(lock_);
        if (artifacts_.count(identifier) != 0) return true;
    }
    if (Artifacts::IsOptionalIdentifier(identifier, static_cast<int32_t>(kind_))) return true;
    GLOG_STATUS(Status::NotFound);
    return false;
}

Status ArtifactManifest::GetArtifact(const Unicode& identifier, SharedHandle<Artifact>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    {
        SharedLockGuard held(lock_);
        const auto found = artifacts_.find(identifier);
        if (found != artifacts_.end()) {
            *out = found->second;
            return Status::Success;
        }
    }
    if (Artifacts::IsOptionalIdentifier(identifier, static_cast<int32_t>(kind_))) {
        SharedHandle<MemoryArtifact> empty = MakeShared<MemoryArtifact>();
        if (!empty) return GLOG_FAIL(Status::OutOfMemory);
        const Status result = empty->Initialize(identifier, MemoryArtifact::EmptyFilterList());
        if (result != Status::Success) return result;
        *out = empty;
        return Status::Success;
    }
    return GLOG_FAIL(Status::NotFound);
}

Status ArtifactManifest::MoveTo(const Unicode& destination) {
    if (destination.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    ExclusiveLockGuard held(lock_);
    if (inMemory_ || destination == directory_) return Status::Success;
    if (Utils::PathExists(destination) && ArtifactFiles::DeleteTree(destination) != Status::Success) {
        GLOG(Logging::Info, "Failed to remove existing destination directory: %s", Utf8(destination).c_str());
    }
    if (directory_.IsEmpty() || ArtifactFiles::RenameTree(directory_, destination) != Status::Success) {
        GLOG(Logging::Info, "Failed to move artifact files from %s to %s", Utf8(directory_).c_str(),
             Utf8(destination).c_str());
        return GLOG_FAIL(Status::CopyFileFailed);
    }
    directory_ = destination;
    for (auto& [identifier, artifact] : artifacts_) {
        if (artifact) artifact->SetDirectory(destination);
    }
    return Status::Success;
}

Status ArtifactManifest::DeleteDirectory() {
    ExclusiveLockGuard held(lock_);
    if (inMemory_ || directory_.IsEmpty()) return Status::Success;
    const Status result = ArtifactFiles::DeleteTree(directory_);
    if (result != Status::Success) {
        GLOG(Logging::Info, "Failed to delete artifact directory: %s", Utf8(directory_).c_str());
    }
    return result;
}

SharedHandle<ArtifactManifest> ArtifactManifest::MakeInMemory(ArtifactKind kind, const std::string& version,
                                                              const ArtifactContents& contents) {
    SharedHandle<ArtifactManifest> manifest = MakeShared<ArtifactManifest>(kind, nullptr);
    if (!manifest) return manifest;
    ExclusiveLockGuard held(manifest->lock_);
    manifest->inMemory_ = true;
    manifest->manifestVersion_ = version;
    for (const auto& [identifier, content] : contents) {
        SharedHandle<MemoryArtifact> artifact = MakeShared<MemoryArtifact>();
        if (!artifact) continue;
        // An empty content is held as one that every read refuses.
        if (!content.IsEmpty() && artifact->Initialize(identifier, content) != Status::Success) continue;
        manifest->artifacts_[identifier] = artifact;
    }
    return manifest;
}

}  // namespace gardelin
