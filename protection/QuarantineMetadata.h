// QuarantineMetadata: one quarantined file, its sealed ".mdata" record, and the storage
// routines that move file content in and out of a quarantine directory.
//
// On disk an entry is two files in the quarantine directory: the stored content, named by
// 40 lower-case hex characters, and the record, the same name followed by ".mdata". The
// stored content has no header and the length of the original; in obfuscation version 2
// byte k is the original byte k XOR key[k mod 7] (version 1, the bytes as they are, is read
// but never written). The record is one JSON object sealed with Crypto::ProtectData in
// machine scope (only root on this machine can open it):
//   "quarantine_path", "metadata_path" (strings), "obfuscation_version" (signed 32-bit),
//   "file_attributes" (unsigned 32-bit: 0x1 read-only, else 0x80), "original_alert"
//   (object), and "original_owner", "original_group", "original_mode" (unsigned; older
//   records lack them and load all the same).
// The hashes of the content are not stored: the original alert's "file.hash" carries them.
//
// Every file operation works on descriptors, opens with O_NOFOLLOW, and writes new files
// under a temporary name (O_EXCL, 0600) that is synced and then renamed into place, so no
// reader ever sees half a record or half a content.
//
// Threads: an entry belongs to one thread; the storage routines keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datamodel/Map.h"
#include "foundation/Hash.h"
#include "foundation/Status.h"

namespace gardelin {

// The original file's owner, group and permission bits, put back on the restored file.
struct QuarantineOwnership {
    bool present = false;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t mode = 0;  // permission bits only (07777)
};

class QuarantineMetadata {
public:
    static constexpr char kMetadataSuffix[] = ".mdata";
    static constexpr uint32_t kVersionPlain = 1;
    static constexpr uint32_t kVersionScrambled = 2;
    static constexpr uint32_t kAttributeReadOnly = 0x1;
    static constexpr uint32_t kAttributeNormal = 0x80;
    // Largest sealed record Load reads.
    static constexpr uint32_t kMaxRecordBytes = 16u << 20;

    QuarantineMetadata() = default;
    QuarantineMetadata(const QuarantineMetadata&) = delete;
    QuarantineMetadata& operator=(const QuarantineMetadata&) = delete;

    std::string quarantinePath;
    std::string metadataPath;
    FileHashes hashes;  // computed at quarantine time; not part of the record
    Map originalAlert;
    uint32_t fileAttributes = 0;
    uint32_t obfuscationVersion = 0;
    QuarantineOwnership ownership;

    // A deep copy of the alert becomes the original alert. -4 (InvalidState) when it cannot be
    // copied.
    Status SetOriginalAlert(const Map& alert);

    // The sealed record of this entry (metadata path recomputed first). -4 (InvalidState)
    // empty quarantine path; the sealing's failure.
    Status Seal(std::string* out);
    // Writes the sealed record to a new temporary file in the directory and syncs it; its
    // name goes to *temporaryName. The caller renames it into place.
    Status SealToTemporary(int directoryFd, std::string* temporaryName);
    // Seals and writes the record at the metadata path, replacing an older one only by a
    // complete new one. -4 (InvalidState) empty quarantine path; -14 (InvalidFile) a short
    // write.
    Status Save();

    // Reads a record: -7 (NotFound) missing; -14 (InvalidFile) not a regular file or larger
    // than kMaxRecordBytes; the unsealing's failure; a parse failure;
    // -7 (NotFound)/-9 (InvalidType) a missing key or one of the wrong type, -9 (InvalidType)
    // a number out of its 32-bit range. The entry is changed only on success.
    Status Load(const std::string& metadataFile);
    // The same over the sealed bytes.
    Status LoadSealed(std::string_view sealed);
    // The same over the record's JSON text.
    Status LoadJson(std::string_view json);

    // The alert's "file.path" (its raw bytes when the alert carries a raw-value record).
    // Empty: -37 (UnexpectedFailure) logged.
    Status GetOriginalPath(std::string* out) const;
    // "file.hash.md5", ".sha1" and ".sha256" of the alert; -7 (NotFound) missing,
    // -37 (UnexpectedFailure) an empty SHA-1.
    Status GetOriginalHashes(FileHashes* out) const;
    // The alert's "event.id"; empty: -37 (UnexpectedFailure).
    Status GetOriginalEventId(std::string* out) const;
    // Rewrites the alert's "file.hash" as {sha256, sha1, md5}.
    Status UpdateFileHashes(const FileHashes& fileHashes);
    // Rewrites the alert's "file.path" (a raw-value record when the path is not UTF-8).
    Status UpdateFilePath(const std::string& path);
};

namespace QuarantineStorage {

// Byte k of the data, which sits at `offset` in the content, is XORed with
// key[(offset + k) mod key length]. Applying it twice restores the bytes. Nothing for an
// empty key.
void Scramble(std::string_view key, uint64_t offset, uint8_t* data, size_t length) noexcept;

// Copies the whole of `from` (read from offset 0) to `to` (written from its current
// position), XORed with the key when one is given, and hashes the plain bytes: the input
// when `inputIsPlain`, else the output. The source must be a regular file that keeps its
// size while it is read (-14 (InvalidFile) otherwise); -12 (IoError) a read or write failure;
// -10 (TooBig) when larger than `limit` (0: none). *size receives the bytes copied.
Status CopyScrambled(int from, int to, std::string_view key, bool inputIsPlain, FileHashes* hashes,
                     uint64_t* size, uint64_t limit = 0);

// Hashes the plain content of a stored entry (`key` empty for version 1). -12 (IoError) read
// failure.
Status HashStored(int fd, std::string_view key, FileHashes* hashes);

// Creates a new file "<prefix><12 random hex>.tmp" in the directory: O_CREAT, O_EXCL,
// O_NOFOLLOW, 0600. -79 (OpenFileFailed) when it cannot be made.
Status CreateTemporary(int directoryFd, const std::string& prefix, int* fd, std::string* name);

// True for the temporary names CreateTemporary makes with the given prefix.
bool IsTemporaryName(std::string_view name, std::string_view prefix);

// fsync of a descriptor; -12 (IoError) on failure.
Status Sync(int fd);

// Writes every byte; -12 (IoError) on failure.
Status WriteAll(int fd, const void* data, size_t length);

}  // namespace QuarantineStorage
}  // namespace gardelin
