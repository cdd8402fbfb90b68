#include "fileanalysis/TrustProvider.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "fileanalysis/CatalogStore.h"
#include "fileanalysis/CodeSignature.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/WinApi.h"

namespace gardelin::TrustProvider {

struct CatalogAdmin {
    const EVP_MD* md = nullptr;
};

struct CatalogContext {
    std::string path;
    size_t index = 0;
};

namespace {

constexpr char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

// Reads an open file descriptor at offsets (the catalog routines take a handle).
class HandleSource final : public CodeSignature::ImageSource {
public:
    explicit HandleSource(int fd) : fd_(fd) {
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<uint64_t>(st.st_size);
            ok_ = true;
        }
    }
    bool Ok() const { return ok_; }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* out, size_t count) override {
        if (offset > size_ || count > size_ - offset) return false;
        auto* bytes = static_cast<uint8_t*>(out);
        while (count > 0) {
            const ssize_t got = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
            if (got <= 0) return false;
            bytes += got;
            count -= static_cast<size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_ = 0;
    bool ok_ = false;
};

bool IsGenericVerify(const Guid* action) {
    return action != nullptr && *action == kActionGenericVerifyV2;
}

std::string Utf8(const char16_t* text) {
    std::string out;
    if (text == nullptr || Strings::WideToUtf8(std::u16string(text), &out) != Status::Success) return {};
    return out;
}

uint32_t VerifyEmbedded(const char16_t* path) {
    CodeSignature::FileSource source;
    if (path == nullptr || source.Open(path) != Status::Success) return TrustCode::SubjectFormUnknown;
    CodeSignature::ImageLayout layout;
    uint32_t code = CodeSignature::ReadImageLayout(source, &layout);
    if (code != TrustCode::Trusted) return code;
    std::vector<uint8_t> table;
    std::span<const uint8_t> pkcs7;
    code = CodeSignature::ReadEmbeddedSignature(source, layout, &table, &pkcs7);
    if (code != TrustCode::Trusted) return code;
    CodeSignature::SignedMessage message;
    code = message.Parse(pkcs7, kIndirectDataOid);
    if (code != TrustCode::Trusted) return code;
    CodeSignature::IndirectData indirect;
    code = CodeSignature::ParseIndirectData(message.Content(), true, &indirect);
    if (code != TrustCode::Trusted) return code;
    std::vector<uint8_t> hash;
    code = CodeSignature::ComputeImageHash(source, layout, indirect.md, &hash);
    if (code != TrustCode::Trusted) return code;
    if (hash.size() != indirect.digest.size() || CRYPTO_memcmp(hash.data(), indirect.digest.data(), hash.size()) != 0) {
        return TrustCode::BadDigest;
    }
    CodeSignature::TrustStore roots;
    return CodeSignature::VerifySigner(message, roots);
}

uint32_t VerifyCatalogMember(const TrustCatalogInfo* info) {
    if (info == nullptr || info->catalogFilePath == nullptr || info->memberTag == nullptr ||
        info->calculatedFileHash == nullptr || info->calculatedFileHashSize == 0) {
        return TrustCode::SubjectFormUnknown;
    }
    Buffer content;
    if (File::ReadFile(Unicode(info->catalogFilePath), &content, false, CatalogStore::kMaxCatalogSize) !=
        Status::Success) {
        return TrustCode::SubjectFormUnknown;
    }
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(content.Data()), content.Size());
    CodeSignature::SignedMessage message;
    uint32_t code = message.Parse(bytes, CatalogStore::kTrustListOid);
    if (code != TrustCode::Trusted) return code;
    const std::span<const uint8_t> hash(info->calculatedFileHash, info->calculatedFileHashSize);
    const CatalogStore::Lookup found = CatalogStore::FindMember(message.Content(), Utf8(info->memberTag), hash);
    if (found == CatalogStore::Lookup::Malformed) return TrustCode::Decode;
    if (found == CatalogStore::Lookup::Absent) return TrustCode::NoSignature;
    CodeSignature::TrustStore roots;
    return CodeSignature::VerifySigner(message, roots);
}

int32_t WinVerifyTrustStandIn(void* /*window*/, const Guid* action, TrustData* data) {
    if (!IsGenericVerify(action)) return static_cast<int32_t>(TrustCode::ActionUnknown);
    if (data == nullptr) return static_cast<int32_t>(TrustCode::SubjectFormUnknown);
    // The verifier keeps no state between the verify and the close call.
    if (data->stateAction == kStateActionClose) return static_cast<int32_t>(TrustCode::Trusted);
    uint32_t code = TrustCode::SubjectFormUnknown;
    try {
        if (data->unionChoice == kChoiceFile && data->file != nullptr) {
            code = VerifyEmbedded(data->file->filePath);
        } else if (data->unionChoice == kChoiceCatalog) {
            code = VerifyCatalogMember(data->catalog);
        }
    } catch (const std::bad_alloc&) {
        code = TrustCode::SystemError;
    }
    return static_cast<int32_t>(code);
}

// ---- Catalog administration ---------------------------------------------------------------

int32_t AcquireWith(CatalogAdmin** admin, const EVP_MD* md) {
    if (admin == nullptr || md == nullptr) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return 0;
    }
    *admin = new (std::nothrow) CatalogAdmin{md};
    if (*admin == nullptr) {
        Platform::SetLastError(Platform::kErrorNotEnoughMemory);
        return 0;
    }
    return 1;
}

int32_t AcquireContextStandIn(CatalogAdmin** admin, const Guid* /*subsystem*/, uint32_t /*flags*/) {
    return AcquireWith(admin, EVP_sha1());
}

int32_t AcquireContext2StandIn(CatalogAdmin** admin, const Guid* /*subsystem*/, const char16_t* hashAlgorithm,
                               const void* /*strongHashPolicy*/, uint32_t /*flags*/) {
    if (hashAlgorithm == nullptr) return AcquireWith(admin, EVP_sha1());
    const std::u16string_view name(hashAlgorithm);
    if (name == u"SHA256") return AcquireWith(admin, EVP_sha256());
    if (name == u"SHA1") return AcquireWith(admin, EVP_sha1());
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return 0;
}

int32_t CalcHashWith(const EVP_MD* md, int fileHandle, uint32_t* hashSize, uint8_t* hash) {
    if (hashSize == nullptr) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return 0;
    }
    const auto size = static_cast<uint32_t>(EVP_MD_get_size(md));
    if (hash == nullptr) {
        *hashSize = size;
        return 1;
    }
    if (*hashSize < size) {
        *hashSize = size;
        Platform::SetLastError(Platform::kErrorInsufficientBuffer);
        return 0;
    }
    HandleSource source(fileHandle);
    if (!source.Ok()) {
        Platform::SetLastError(Platform::kErrorInvalidHandle);
        return 0;
    }
    std::vector<uint8_t> digest;
    CodeSignature::ImageLayout layout;
    uint32_t code = CodeSignature::ReadImageLayout(source, &layout);
    if (code == TrustCode::Trusted) {
        code = CodeSignature::ComputeImageHash(source, layout, md, &digest);
    } else {
        // Not a PE image: the hash of the whole file.
        layout = {};
        code = CatalogStore::HashWholeFile(source, md, &digest);
    }
    if (code != TrustCode::Trusted || digest.size() != size) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return 0;
    }
    std::memcpy(hash, digest.data(), size);
    *hashSize = size;
    return 1;
}

int32_t CalcHashStandIn(int fileHandle, uint32_t* hashSize, uint8_t* hash, uint32_t /*flags*/) {
    return CalcHashWith(EVP_sha1(), fileHandle, hashSize, hash);
}

int32_t CalcHash2StandIn(CatalogAdmin* admin, int fileHandle, uint32_t* hashSize, uint8_t* hash,
                         uint32_t /*flags*/) {
    if (admin == nullptr) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return 0;
    }
    return CalcHashWith(admin->md, fileHandle, hashSize, hash);
}

CatalogContext* EnumCatalogStandIn(CatalogAdmin* admin, const uint8_t* hash, uint32_t hashSize, uint32_t /*flags*/,
                                   CatalogContext** previous) {
    size_t start = 0;
    if (previous != nullptr && *previous != nullptr) {
        start = (*previous)->index + 1;
        delete *previous;
        *previous = nullptr;
    }
    if (admin == nullptr || hash == nullptr || hashSize == 0) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return nullptr;
    }
    try {
        std::string path;
        size_t index = 0;
        if (!CatalogStore::FindCatalog(std::span<const uint8_t>(hash, hashSize), start, &path, &index)) {
            Platform::SetLastError(Platform::kErrorNoMoreFiles);
            return nullptr;
        }
        return new CatalogContext{std::move(path), index};
    } catch (const std::bad_alloc&) {
        Platform::SetLastError(Platform::kErrorNotEnoughMemory);
        return nullptr;
    }
}

int32_t CatalogInfoStandIn(CatalogContext* context, CatalogInfo* info, uint32_t /*flags*/) {
    if (context == nullptr || info == nullptr || info->structSize != sizeof(CatalogInfo)) {
        Platform::SetLastError(Platform::kErrorInvalidParameter);
        return 0;
    }
    std::u16string wide;
    if (Strings::Utf8ToWide(context->path, &wide) != Status::Success) {
        Platform::SetLastError(Platform::kErrorInvalidName);
        return 0;
    }
    if (wide.size() >= std::size(info->catalogFile)) {
        Platform::SetLastError(Platform::kErrorInsufficientBuffer);
        return 0;
    }
    std::copy(wide.begin(), wide.end(), info->catalogFile);
    info->catalogFile[wide.size()] = u'\0';
    return 1;
}

int32_t ReleaseCatalogContextStandIn(CatalogAdmin* /*admin*/, CatalogContext* context, uint32_t /*flags*/) {
    if (context == nullptr) {
        Platform::SetLastError(Platform::kErrorInvalidHandle);
        return 0;
    }
    delete context;
    return 1;
}

int32_t ReleaseContextStandIn(CatalogAdmin* admin, uint32_t /*flags*/) {
    if (admin == nullptr) {
        Platform::SetLastError(Platform::kErrorInvalidHandle);
        return 0;
    }
    delete admin;
    return 1;
}

template <typename Function>
bool Add(const char* name, Function function) {
    return Platform::RegisterRoutine(kModule, name, reinterpret_cast<Platform::Routine>(function));
}

}  // namespace

bool Register() {
    static const bool registered = [] {
        bool ok = Add("WinVerifyTrust", static_cast<WinVerifyTrustRoutine>(&WinVerifyTrustStandIn));
        ok = Add("CryptCATAdminAcquireContext", static_cast<AcquireContextRoutine>(&AcquireContextStandIn)) && ok;
        ok = Add("CryptCATAdminAcquireContext2", static_cast<AcquireContext2Routine>(&AcquireContext2StandIn)) && ok;
        ok = Add("CryptCATAdminCalcHashFromFileHandle", static_cast<CalcHashRoutine>(&CalcHashStandIn)) && ok;
        ok = Add("CryptCATAdminCalcHashFromFileHandle2", static_cast<CalcHash2Routine>(&CalcHash2StandIn)) && ok;
        ok = Add("CryptCATAdminEnumCatalogFromHash", static_cast<EnumCatalogRoutine>(&EnumCatalogStandIn)) && ok;
        ok = Add("CryptCATCatalogInfoFromContext", static_cast<CatalogInfoRoutine>(&CatalogInfoStandIn)) && ok;
        ok = Add("CryptCATAdminReleaseCatalogContext",
                 static_cast<ReleaseCatalogContextRoutine>(&ReleaseCatalogContextStandIn)) && ok;
        ok = Add("CryptCATAdminReleaseContext", static_cast<ReleaseContextRoutine>(&ReleaseContextStandIn)) && ok;
        return ok;
    }();
    return registered;
}

std::string CatalogDirectory() {
    return Platform::StateDir() + "/catroot";
}

std::string CrlDirectory() {
    return Platform::StateDir() + "/crl";
}

}  // namespace gardelin::TrustProvider
