#include "foundation/Hash.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Hash";

// The algorithms are fetched from the provider once per process: an implicit fetch at
// every hash creation costs more than hashing a short text.
const EVP_MD* Algorithm(HashType type) noexcept {
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    switch (type) {
        case HashType::Md5: return md5;
        case HashType::Sha1: return sha1;
        case HashType::Sha256: return sha256;
    }
    return nullptr;
}

bool IsKnown(HashType type) noexcept {
    return type == HashType::Md5 || type == HashType::Sha1 || type == HashType::Sha256;
}

// The hashes one pass computes, in the order MD5, SHA-1, SHA-256, each with the text it
// fills.
class HashSet {
public:
    // False (Hash::Create has logged why) when a requested hash cannot be made.
    bool Make(FileHashes* out, bool md5, bool sha1, bool sha256) noexcept {
        const struct {
            bool wanted;
            HashType type;
            std::string* text;
        } rows[] = {{md5, HashType::Md5, &out->md5},
                    {sha1, HashType::Sha1, &out->sha1},
                    {sha256, HashType::Sha256, &out->sha256}};
        for (const auto& row : rows) {
            if (!row.wanted) continue;
            std::unique_ptr<Hash> hash = Hash::Create(row.type);
            if (hash == nullptr) return false;
            entries_[count_++] = {std::move(hash), row.text};
        }
        return true;
    }

    bool IsEmpty() const noexcept { return count_ == 0; }

    Status Update(const void* data, size_t length) noexcept {
        for (size_t i = 0; i < count_; ++i) {
            const Status status = entries_[i].hash->Update(data, length);
            if (status != Status::Success) return GLOG_FAIL(status);
        }
        return Status::Success;
    }

    // Finishes every hash and writes its text; the texts are written only when all of
    // them succeed.
    Status Finish() noexcept {
        std::array<std::string, 3> texts;
        for (size_t i = 0; i < count_; ++i) {
            const Status status = entries_[i].hash->FinishHex(&texts[i]);
            if (status != Status::Success) return GLOG_FAIL(status);
        }
        for (size_t i = 0; i < count_; ++i) entries_[i].text->swap(texts[i]);
        return Status::Success;
    }

private:
    struct Entry {
        std::unique_ptr<Hash> hash;
        std::string* text = nullptr;
    };
    std::array<Entry, 3> entries_;
    size_t count_ = 0;
};

// Logs why an open file cannot be hashed.
Status NotHashable() {
    GLOG(Logging::Info, "Cannot stat open file for hashing");
    return Status::InvalidFile;
}

}  // namespace

std::unique_ptr<Hash> Hash::Create(HashType type) noexcept {
    if (!IsKnown(type)) {
        GLOG_STATUS(Status::InvalidParameter);
        return nullptr;
    }
    const EVP_MD* algorithm = Algorithm(type);
    EVP_MD_CTX* context = algorithm != nullptr ? EVP_MD_CTX_new() : nullptr;
    if (context == nullptr || EVP_DigestInit_ex(context, algorithm, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        GLOG_STATUS(Status::ExternalFailure);
        return nullptr;
    }
    std::unique_ptr<Hash> hash(new (std::nothrow) Hash(type, context));
    if (hash == nullptr) {
        EVP_MD_CTX_free(context);
        GLOG_STATUS(Status::OutOfMemory);
    }
    return hash;
}

Hash::~Hash() {
    EVP_MD_CTX_free(context_);
}

size_t Hash::DigestSize(HashType type) noexcept {
    switch (type) {
        case HashType::Md5: return 16;
        case HashType::Sha1: return 20;
        case HashType::Sha256: return 32;
    }
    return 0;
}

Status Hash::Update(const void* data, size_t length) noexcept {
    if (data == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (finished_ || context_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (length != 0 && EVP_DigestUpdate(context_, data, length) != 1)
        return GLOG_FAIL(Status::ExternalFailure);
    return Status::Success;
}

Status Hash::Finish(uint8_t** digest, size_t* length) noexcept {
    if (length != nullptr ? (digest == nullptr || *digest != nullptr) : digest != nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (context_ == nullptr) return GLOG_FAIL(Status::InvalidState);
    if (!finished_) {
        const size_t expected = DigestSize(type_);
        unsigned int produced = 0;
        if (expected == 0) return GLOG_FAIL(Status::InvalidState);
        if (EVP_DigestFinal_ex(context_, digest_, &produced) != 1 || produced != expected) {
            return GLOG_FAIL(Status::ExternalFailure);
        }
        digestLength_ = produced;
        finished_ = true;
    }
    if (length != nullptr) {
        auto* copy = static_cast<uint8_t*>(Memory::Alloc(digestLength_));
        if (copy == nullptr) return GLOG_FAIL(Status::OutOfMemory);
        std::memcpy(copy, digest_, digestLength_);
        *digest = copy;
        *length = digestLength_;
    }
    return Status::Success;
}

Status Hash::FinishHex(std::string* out) noexcept {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Status status = Finish(nullptr, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = Strings::ToHex(digest_, digestLength_, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Hash::HashBuffer(const void* data, size_t length, FileHashes* out, bool md5, bool sha1,
                        bool sha256) noexcept {
    if (data == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    HashSet hashes;
    if (!hashes.Make(out, md5, sha1, sha256) || hashes.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    Status status = hashes.Update(data, length);
    if (status == Status::Success) status = hashes.Finish();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Hash::HashOpenFile(File& file, FileHashes* out, bool md5, bool sha1, bool sha256,
                          uint32_t throttleMilliseconds, bool noSizeLimit, bool holdOplock) noexcept {
    if (!file.IsOpen() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    HashSet hashes;
    if (!hashes.Make(out, md5, sha1, sha256) || hashes.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);

    // Only a regular file has a size to check the reading against: a directory, device,
    // FIFO or socket is not hashed.
    struct stat facts {};
    if (fstat(file.GetHandle(), &facts) != 0) {
        GLOG_ERRNO_STATUS(Status::InvalidFile, errno);
        return NotHashable();
    }
    if (!S_ISREG(facts.st_mode)) {
        GLOG_STATUS(Status::InvalidFile);
        return NotHashable();
    }
    const auto size = static_cast<uint64_t>(facts.st_size);
    if (!noSizeLimit && size > kMaxFileSize) {
        GLOG(Logging::Info, "Will not hash file over 1GB");
        return GLOG_FAIL(Status::TooBig);
    }
    Status status = file.Seek(0, FileSeek::Begin);
    if (status != Status::Success) return GLOG_FAIL(status);

    const uint32_t pause = std::min(throttleMilliseconds, kMaxThrottleMilliseconds);
    uint8_t chunk[kChunkSize];
    uint64_t total = 0;
    for (uint64_t index = 1;; ++index) {
        if (holdOplock && !file.IsOplockHeld()) return GLOG_FAIL(Status::SharingViolation);
        const int32_t got = file.Read(chunk, sizeof chunk, false);
        if (got < 0) return GLOG_FAIL(Status::InvalidFile);
        if (got == 0) break;
        status = hashes.Update(chunk, static_cast<size_t>(got));
        if (status != Status::Success) return GLOG_FAIL(status);
        total += static_cast<uint64_t>(got);
        if (total > size) return GLOG_FAIL(Status::InvalidFile);  // the file grew while read
        if (pause > 0 && index % 3 == 1) Utils::SleepMilliseconds(pause);
    }
    if (total != size) return GLOG_FAIL(Status::InvalidFile);  // the file shrank while read
    status = hashes.Finish();
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Hash::HashFile(const Unicode& path, FileHashes* out, bool md5, bool sha1, bool sha256,
                      uint32_t throttleMilliseconds, bool noSizeLimit) noexcept {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    File file;
    Status status = file.Open(path, FileAccess::Read, false, FileShare::All);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = HashOpenFile(file, out, md5, sha1, sha256, throttleMilliseconds, noSizeLimit, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Hash::Md5Hex(std::string_view text, std::string* out) noexcept {
    if (text.empty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::unique_ptr<Hash> hash = Create(HashType::Md5);
    if (hash == nullptr) return GLOG_FAIL(Status::ExternalFailure);
    Status status = hash->Update(text.data(), text.size());
    if (status == Status::Success) status = hash->FinishHex(out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Hash::Md5UuidText(std::string_view text, std::string* out) noexcept {
    if (text.empty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string hex;
    const Status status = Md5Hex(text, &hex);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (hex.size() < 32) return GLOG_FAIL(Status::UnexpectedFailure);
    try {
        *out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
               "-" + hex.substr(20, 12);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace gardelin
