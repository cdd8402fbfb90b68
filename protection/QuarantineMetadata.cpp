#include "protection/QuarantineMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "datamodel/KordexFields.h"
#include "datamodel/RawValue.h"
#include "foundation/Buffer.h"
#include "foundation/Crypto.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "platform/Descriptor.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "QuarantineMetadata";

constexpr char kKeyQuarantinePath[] = "quarantine_path";
constexpr char kKeyMetadataPath[] = "metadata_path";
constexpr char kKeyObfuscationVersion[] = "obfuscation_version";
constexpr char kKeyFileAttributes[] = "file_attributes";
constexpr char kKeyOriginalAlert[] = "original_alert";
constexpr char kKeyOriginalOwner[] = "original_owner";
constexpr char kKeyOriginalGroup[] = "original_group";
constexpr char kKeyOriginalMode[] = "original_mode";

constexpr size_t kCopyChunk = 1u << 20;

using Platform::Descriptor;

bool IsNumber(const Map& map, const char* key) {
    ValueType type = ValueType::Base;
    if (!map.HasKey(key, &type)) return false;
    return type == ValueType::U64 || type == ValueType::S64;
}

// The three hashes fed together, for the copy routines.
struct HashSet {
    std::unique_ptr<Hash> md5 = Hash::Create(HashType::Md5);
    std::unique_ptr<Hash> sha1 = Hash::Create(HashType::Sha1);
    std::unique_ptr<Hash> sha256 = Hash::Create(HashType::Sha256);

    bool Valid() const { return md5 && sha1 && sha256; }
    Status Update(const uint8_t* data, size_t length) {
        if (length == 0) return Status::Success;
        Status status = md5->Update(data, length);
        if (status == Status::Success) status = sha1->Update(data, length);
        if (status == Status::Success) status = sha256->Update(data, length);
        return status;
    }
    Status Finish(FileHashes* out) {
        Status status = md5->FinishHex(&out->md5);
        if (status == Status::Success) status = sha1->FinishHex(&out->sha1);
        if (status == Status::Success) status = sha256->FinishHex(&out->sha256);
        return status;
    }
};

}  // namespace

// ---- Alert accessors ---------------------------------------------------------------------------

Status QuarantineMetadata::SetOriginalAlert(const Map& alert) {
    SharedHandle<Base> copy = alert.Clone();
    if (!copy) return GLOG_FAIL(Status::InvalidState);
    Map* copied = static_cast<Map*>(copy.Get());
    originalAlert.MoveFrom(*copied);
    return Status::Success;
}

Status QuarantineMetadata::GetOriginalPath(std::string* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->clear();
    Map file;
    if (originalAlert.GetMap("file", &file) == Status::Success) {
        if (file.HasKey(RawValue::SideKey("path"))) {
            Unicode raw;
            // The very bytes of the name, also when they are not UTF-8: the path is opened,
            // and its escaped display form would name another file.
            if (file.GetRawValue("path", &raw) != Status::Success || File::ToNativePath(raw, out) != Status::Success) {
                out->clear();
                return GLOG_FAIL(Status::UnexpectedFailure);
            }
        }
        if (out->empty()) (void)file.GetString("path", out);
    }
    if (out->empty()) return GLOG_FAIL(Status::UnexpectedFailure);
    return Status::Success;
}

Status QuarantineMetadata::GetOriginalHashes(FileHashes* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map hash;
    Status status = Map::GetMapByPath(originalAlert, "file.hash", &hash);
    if (status != Status::Success) return GLOG_FAIL(status);
    FileHashes found;
    if ((status = hash.GetString("md5", &found.md5)) != Status::Success) return GLOG_FAIL(status);
    if ((status = hash.GetString("sha1", &found.sha1)) != Status::Success) return GLOG_FAIL(status);
    if ((status = hash.GetString("sha256", &found.sha256)) != Status::Success) return GLOG_FAIL(status);
    if (found.sha1.empty()) return GLOG_FAIL(Status::UnexpectedFailure);
    *out = std::move(found);
    return Status::Success;
}

Status QuarantineMetadata::GetOriginalEventId(std::string* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->clear();
    (void)Map::GetStringByPath(originalAlert, "event.id", out);
    if (out->empty()) return GLOG_FAIL(Status::UnexpectedFailure);
    return Status::Success;
}

Status QuarantineMetadata::UpdateFileHashes(const FileHashes& fileHashes) {
    Map file;
    Status status = originalAlert.GetOrAddMap("file", &file);
    if (status == Status::Success) status = KordexFile::WriteHash(file, fileHashes);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status QuarantineMetadata::UpdateFilePath(const std::string& path) {
    Map file;
    Status status = originalAlert.GetOrAddMap("file", &file);
    if (status != Status::Success) return GLOG_FAIL(status);
    // A stale raw-value record would override the new path on the next read.
    const std::string side = RawValue::SideKey("path");
    if (file.HasKey(side)) (void)file.Remove(side);
    status = file.SetString("path", path);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// ---- The sealed record ---------------------------------------------------------------------------

Status QuarantineMetadata::Seal(std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (quarantinePath.empty()) return GLOG_FAIL(Status::InvalidState);
    metadataPath = quarantinePath + kMetadataSuffix;

    Map record;
    Status status = record.SetString(kKeyQuarantinePath, quarantinePath);
    if (status == Status::Success) status = record.SetString(kKeyMetadataPath, metadataPath);
    if (status == Status::Success) status = record.SetS32(kKeyObfuscationVersion, static_cast<int32_t>(obfuscationVersion));
    if (status == Status::Success) status = record.SetU32(kKeyFileAttributes, fileAttributes);
    if (status == Status::Success) {
        SharedHandle<Base> alert = originalAlert.Clone();
        status = alert ? record.SetValue(kKeyOriginalAlert, alert) : Status(Status::OutOfMemory);
    }
    if (status == Status::Success && ownership.present) {
        status = record.SetU32(kKeyOriginalOwner, ownership.owner);
        if (status == Status::Success) status = record.SetU32(kKeyOriginalGroup, ownership.group);
        if (status == Status::Success) status = record.SetU32(kKeyOriginalMode, ownership.mode);
    }
    std::string json;
    if (status == Status::Success) status = record.ToJson(&json);
    if (status != Status::Success) return GLOG_FAIL(status);

    DataBlob in{reinterpret_cast<uint8_t*>(json.data()), static_cast<uint32_t>(json.size())};
    DataBlob sealed;
    status = Crypto::ProtectData(&in, nullptr, &sealed, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    out->assign(reinterpret_cast<const char*>(sealed.data), sealed.length);
    Crypto::FreeBlob(&sealed);
    return Status::Success;
}

Status QuarantineMetadata::SealToTemporary(int directoryFd, std::string* temporaryName) {
    if (temporaryName == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string sealed;
    Status status = Seal(&sealed);
    if (status != Status::Success) return GLOG_FAIL(status);
    int fd = -1;
    std::string name;
    status = QuarantineStorage::CreateTemporary(directoryFd, ".mdata-", &fd, &name);
    if (status != Status::Success) return GLOG_FAIL(status);
    Descriptor file(fd);
    status = QuarantineStorage::WriteAll(fd, sealed.data(), sealed.size());
    if (status == Status::Success) status = QuarantineStorage::Sync(fd);
    if (status != Status::Success) {
        (void)::unlinkat(directoryFd, name.c_str(), 0);
        return GLOG_FAIL(Status::InvalidFile);
    }
    *temporaryName = std::move(name);
    return Status::Success;
}

Status QuarantineMetadata::Save() {
    if (quarantinePath.empty()) return GLOG_FAIL(Status::InvalidState);
    const size_t slash = quarantinePath.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : quarantinePath.substr(0, slash == 0 ? 1 : slash);
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return GLOG_FAIL_ERRNO(Status::NotFound, errno);
    std::string temporary;
    Status status = SealToTemporary(dir.Get(), &temporary);
    if (status != Status::Success) return GLOG_FAIL(status);
    const std::string finalName = metadataPath.substr(slash + 1);
    if (::renameat(dir.Get(), temporary.c_str(), dir.Get(), finalName.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(dir.Get(), temporary.c_str(), 0);
        return GLOG_FAIL_ERRNO(Status::RenameFailed, err);
    }
    return QuarantineStorage::Sync(dir.Get());
}

Status QuarantineMetadata::Load(const std::string& metadataFile) {
    Descriptor file(::open(metadataFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(err == ENOENT ? Status::NotFound : Status::InvalidFile, err);
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxRecordBytes) {
        return GLOG_FAIL(Status::InvalidFile);
    }
    std::string sealed(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < sealed.size()) {
        const ssize_t n = ::read(file.Get(), sealed.data() + done, sealed.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return GLOG_FAIL(Status::InvalidFile);
        done += static_cast<size_t>(n);
    }
    const Status status = LoadSealed(sealed);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status QuarantineMetadata::LoadSealed(std::string_view sealed) {
    if (sealed.empty()) return GLOG_FAIL(Status::InvalidFile);
    DataBlob in{reinterpret_cast<uint8_t*>(const_cast<char*>(sealed.data())), static_cast<uint32_t>(sealed.size())};
    DataBlob plain;
    Status status = Crypto::UnprotectData(&in, nullptr, &plain, kMaxRecordBytes);
    if (status != Status::Success) return GLOG_FAIL(status);
    const std::string json(reinterpret_cast<const char*>(plain.data), plain.length);
    Crypto::FreeBlob(&plain);
    status = LoadJson(json);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status QuarantineMetadata::LoadJson(std::string_view json) {
    Map record;
    Status status = record.FromJson(json);
    if (status != Status::Success) return GLOG_FAIL(status);

    std::string quarantine;
    std::string metadata;
    Map alert;
    int32_t version = 0;
    uint32_t attributes = 0;
    if ((status = record.GetString(kKeyQuarantinePath, &quarantine)) != Status::Success) return GLOG_FAIL(status);
    if ((status = record.GetString(kKeyMetadataPath, &metadata)) != Status::Success) return GLOG_FAIL(status);
    if ((status = record.GetMap(kKeyOriginalAlert, &alert)) != Status::Success) return GLOG_FAIL(status);
    if (!IsNumber(record, kKeyObfuscationVersion)) return GLOG_FAIL(Status::InvalidType);
    if ((status = record.GetS32(kKeyObfuscationVersion, &version)) != Status::Success) return GLOG_FAIL(status);
    if (!IsNumber(record, kKeyFileAttributes)) return GLOG_FAIL(Status::InvalidType);
    if ((status = record.GetU32(kKeyFileAttributes, &attributes)) != Status::Success) return GLOG_FAIL(status);

    QuarantineOwnership owner;
    if (record.HasKey(kKeyOriginalOwner) || record.HasKey(kKeyOriginalGroup) || record.HasKey(kKeyOriginalMode)) {
        if (!IsNumber(record, kKeyOriginalOwner) || !IsNumber(record, kKeyOriginalGroup) ||
            !IsNumber(record, kKeyOriginalMode)) {
            return GLOG_FAIL(Status::InvalidType);
        }
        if ((status = record.GetU32(kKeyOriginalOwner, &owner.owner)) != Status::Success ||
            (status = record.GetU32(kKeyOriginalGroup, &owner.group)) != Status::Success ||
            (status = record.GetU32(kKeyOriginalMode, &owner.mode)) != Status::Success) {
            return GLOG_FAIL(status);
        }
        owner.mode &= 07777;
        owner.present = true;
    }

    if ((status = SetOriginalAlert(alert)) != Status::Success) return GLOG_FAIL(status);
    quarantinePath = std::move(quarantine);
    metadataPath = std::move(metadata);
    obfuscationVersion = static_cast<uint32_t>(version);
    fileAttributes = attributes;
    ownership = owner;
    return Status::Success;
}

// ---- Storage routines ------------------------------------------------------------------------------

namespace QuarantineStorage {

void Scramble(std::string_view key, uint64_t offset, uint8_t* data, size_t length) noexcept {
    if (key.empty() || data == nullptr) return;
    const size_t keyLength = key.size();
    size_t k = static_cast<size_t>(offset % keyLength);
    for (size_t i = 0; i < length; ++i) {
        data[i] ^= static_cast<uint8_t>(key[k]);
        if (++k == keyLength) k = 0;
    }
}

Status CopyScrambled(int from, int to, std::string_view key, bool inputIsPlain, FileHashes* hashes, uint64_t* size,
                     uint64_t limit) {
    if (from < 0 || to < 0 || hashes == nullptr || size == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    struct stat before {};
    if (::fstat(from, &before) != 0 || !S_ISREG(before.st_mode)) return GLOG_FAIL(Status::InvalidFile);
    const uint64_t expected = static_cast<uint64_t>(before.st_size);
    if (limit != 0 && expected > limit) return GLOG_FAIL(Status::TooBig);
    HashSet set;
    if (!set.Valid()) return GLOG_FAIL(Status::ExternalFailure);
    (void)::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::vector<uint8_t> buffer(kCopyChunk);
    uint64_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
        if (n == 0) break;
        const size_t length = static_cast<size_t>(n);
        if (offset + length > expected) return GLOG_FAIL(Status::InvalidFile);  // grew while read
        if (inputIsPlain && set.Update(buffer.data(), length) != Status::Success) {
            return GLOG_FAIL(Status::ExternalFailure);
        }
        Scramble(key, offset, buffer.data(), length);
        if (!inputIsPlain && set.Update(buffer.data(), length) != Status::Success) {
            return GLOG_FAIL(Status::ExternalFailure);
        }
        const Status status = WriteAll(to, buffer.data(), length);
        if (status != Status::Success) return GLOG_FAIL(status);
        offset += length;
    }
    if (offset != expected) return GLOG_FAIL(Status::InvalidFile);  // shrank while read
    const Status status = set.Finish(hashes);
    if (status != Status::Success) return GLOG_FAIL(status);
    *size = offset;
    return Status::Success;
}

Status HashStored(int fd, std::string_view key, FileHashes* hashes) {
    if (fd < 0 || hashes == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    HashSet set;
    if (!set.Valid()) return GLOG_FAIL(Status::ExternalFailure);
    std::vector<uint8_t> buffer(kCopyChunk);
    uint64_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
        if (n == 0) break;
        Scramble(key, offset, buffer.data(), static_cast<size_t>(n));
        if (set.Update(buffer.data(), static_cast<size_t>(n)) != Status::Success) return GLOG_FAIL(Status::ExternalFailure);
        offset += static_cast<uint64_t>(n);
    }
    const Status status = set.Finish(hashes);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status CreateTemporary(int directoryFd, const std::string& prefix, int* fd, std::string* name) {
    if (fd == nullptr || name == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint8_t random[6];
        if (Crypto::RandomBytes(random, sizeof(random)) != Status::Success) return GLOG_FAIL(Status::OpenFileFailed);
        char hex[13];
        for (size_t i = 0; i < sizeof(random); ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
        std::string candidate = prefix + hex + ".tmp";
        const int opened = ::openat(directoryFd, candidate.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened >= 0) {
            *fd = opened;
            *name = std::move(candidate);
            return Status::Success;
        }
        if (errno != EEXIST) return GLOG_FAIL_ERRNO(Status::OpenFileFailed, errno);
    }
    return GLOG_FAIL(Status::OpenFileFailed);
}

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != prefix.size() + 12 + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
    for (char c : name.substr(prefix.size(), 12)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Status Sync(int fd) {
    if (::fsync(fd) != 0) return GLOG_FAIL_ERRNO(Status::IoError, errno);
    return Status::Success;
}

Status WriteAll(int fd, const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return GLOG_FAIL_ERRNO(Status::IoError, n < 0 ? errno : EIO);
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return Status::Success;
}

}  // namespace QuarantineStorage
}  // namespace gardelin
