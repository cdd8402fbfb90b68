// ArtifactStore: the artifacts of one manifest as they lie on disk, and the manifest that
// holds them (log source "Artifacts").
//
// On disk each manifest has a directory of its own below the installation's artifacts
// directory (InstallLib::GetArtifactsDirectory):
//
//   kind    installed          temporary              backup
//   global  global-artifacts   tmp-global-artifacts   backup-global-artifacts
//   user    user-artifacts     tmp-user-artifacts     backup-user-artifacts
//
// holding "manifest.json", for the global kind also "manifest.sig" and "manifest.etag", and
// one file per artifact named by its identifier with the encoded bytes (as served, before
// decryption and decompression). A new set is downloaded and verified in the temporary
// directory, the installed set moved to the backup directory, the new set moved to the
// installed directory and the backup deleted (ArtifactManager::InstallArtifacts).
//
// Every file is written to a temporary name beside its target and renamed onto it, so a
// crash never leaves a half-written file under the target's name. Directory operations are
// tried up to five times, one second apart on the policy plugin's stop signal, and give up
// at once when that signal is set.
//
// Contents are decoded and checked again on every read (ArtifactFile::Validate): nothing
// decoded is kept.
//
// Locks: each manifest and each artifact has its own reader-writer lock; they nest manager,
// manifest, artifact. An artifact's exclusive lock is held across its download and checks,
// a manifest's across its moves.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config/ArtifactManifest.h"
#include "config/Artifacts.h"
#include "foundation/Buffer.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

class ArtifactManager;

// One artifact whose decoded content can be asked for.
class Artifact {
public:
    virtual ~Artifact() = default;
    // The decoded content, after every check of the artifact's entry.
    virtual Status Validate(Buffer* decoded) = 0;
};

// An artifact kept as a file: the identifier inside its manifest's directory.
class ArtifactFile : public Artifact {
public:
    ArtifactFile() = default;
    ArtifactFile(const ArtifactFile&) = delete;
    ArtifactFile& operator=(const ArtifactFile&) = delete;

    // Makes the artifact present and verified in directory: an unchanged file of the
    // alternate directory (the installed set) is copied first; a file that is missing or
    // fails its size or digest is downloaded through manager (which may be null: then
    // nothing is downloaded and such a file fails). -2 (InvalidParameter) for an empty or
    // missing directory, an empty identifier or an empty decoded digest; the download's or the
    // check's status otherwise.
    Status ValidateOrDownload(const Unicode& directory, const Unicode& alternateDirectory,
                              const ArtifactEntry& entry, ArtifactManager* manager);

    // Reads the file (at most the encoded size) and decodes it against the entry.
    Status Validate(Buffer* decoded) override;
    // Whether the artifact was verified once and still passes Validate (logged when not).
    // *unreadable (when given) is set when it failed only because its file could not be
    // read just now, which proves nothing against it.
    bool IsValidOnDisk(bool* unreadable = nullptr);

    Unicode GetIdentifier();
    // Directory and identifier joined; -2 (InvalidParameter) when either is empty.
    Status GetPath(Unicode* path);
    void SetDirectory(const Unicode& directory);

protected:
    ReadWriteMutex lock_;
    ArtifactEntry entry_;
    Unicode directory_;
    bool initialized_ = false;
};

// An artifact held in memory. Made for the empty filter list a manifest hands out for an
// optional identifier it lacks, and for artifact sets that tests put in place.
class MemoryArtifact : public ArtifactFile {
public:
    // Holds content as the artifact's decoded bytes: both digests its SHA-256, both sizes
    // its length, no compression, no encryption. -2 (InvalidParameter) for an empty identifier
    // or content.
    Status Initialize(const Unicode& identifier, const Buffer& content);
    // A copy of the held content; -4 (InvalidState) when none is held.
    Status Validate(Buffer* decoded) override;

    // The JSON text of an empty filter list.
    static Buffer EmptyFilterList();

private:
    SharedHandle<Buffer> content_;
};

class ArtifactManifest {
public:
    // The kind's set; manager (not owned, may be null) downloads what is missing.
    ArtifactManifest(ArtifactKind kind, ArtifactManager* manager);
    ArtifactManifest(const ArtifactManifest&) = delete;
    ArtifactManifest& operator=(const ArtifactManifest&) = delete;

    // Loads the installed set of the kind (signature checked for the global kind; missing or
    // damaged artifacts are fetched again) without running the validators.
    Status LoadExisting();
    // Global kind: checks the signature of a downloaded manifest, stores the three files in
    // the temporary directory, fetches or reuses every artifact and runs the validators.
    Status LoadDownloaded(const Buffer& json, const Buffer& signature, const Buffer& etag);
    // User kind: the same for the manifest the policy carries, without a signature.
    Status LoadUserManifest(const Buffer& json);
    // Builds the identifier map from the stored manifest; validate runs the validators on
    // the decoded contents.
    Status Parse(bool validate);
    // Re-checks the stored signature (global kind) and every artifact on disk. *unreadable
    // (when given) is set when it failed only because a file could not be read just now.
    bool Validate(bool* unreadable = nullptr);

    bool HasArtifact(const Unicode& identifier);
    // -7 (NotFound) when the manifest does not map the identifier (an absent optional
    // identifier gets the empty filter list).
    Status GetArtifact(const Unicode& identifier, SharedHandle<Artifact>* out);

    std::string GetManifestVersion();
    Buffer GetEtag();
    void SetEtag(const Buffer& etag);
    ArtifactKind GetKind() const { return kind_; }

    // Moves the whole set to destination (replacing what is there); -149 (CopyFileFailed) when
    // it cannot.
    Status MoveTo(const Unicode& destination);
    // Deletes the current directory with its content.
    Status DeleteDirectory();

    Unicode GetInstallDirectory();
    Unicode GetTmpDirectory();
    Unicode GetBackupDirectory();
    Unicode GetDirectory();

    // A set held in memory (no directory, nothing to move), for tests that put a set in
    // place: each content becomes a MemoryArtifact.
    static SharedHandle<ArtifactManifest> MakeInMemory(ArtifactKind kind, const std::string& version,
                                                       const ArtifactContents& contents);

    // The kind's three directories ("" when the artifacts directory cannot be had).
    static Unicode InstallDirectoryOf(ArtifactKind kind);
    static Unicode TmpDirectoryOf(ArtifactKind kind);
    static Unicode BackupDirectoryOf(ArtifactKind kind);

private:
    void ComputeDirectoriesLocked();
    std::string ConfiguredPublicKey();

    const ArtifactKind kind_;
    ArtifactManager* const manager_;
    ReadWriteMutex lock_;
    Buffer json_;
    Buffer signature_;
    Buffer publicKey_;
    std::map<Unicode, SharedHandle<ArtifactFile>> artifacts_;
    Unicode directory_;
    std::string manifestVersion_;
    std::string schemaVersion_;
    Buffer etag_;
    bool directoriesComputed_ = false;
    bool inMemory_ = false;
    Unicode installDirectory_;
    Unicode tmpDirectory_;
    Unicode backupDirectory_;
};

namespace ArtifactFiles {

// Writes bytes to a new temporary file beside path (flushed to disk) and renames it onto
// path, so path holds either its old content or all of the new one.
Status WriteAtomically(const Unicode& path, const Buffer& bytes);
// Deletes a directory with its content, up to five attempts one second apart on the policy
// plugin's stop signal. A missing directory is success.
Status DeleteTree(const Unicode& directory);
// Renames source onto destination (a directory), replacing it, with the same attempts.
Status RenameTree(const Unicode& source, const Unicode& destination);

}  // namespace ArtifactFiles
}  // namespace gardelin
