// Artifact manifests: parsing, the identifier tables, decoding and checking one artifact,
// the manifest signature check and the registered validators.
#include "config/ArtifactManifest.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "config/ArtifactSettings.h"
#include "config/FilterList.h"
#include "datamodel/Map.h"
#include "foundation/Compression.h"
#include "foundation/Crypto.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/Utils.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Artifacts";
constexpr int32_t kGlobal = static_cast<int32_t>(ArtifactKind::Global);
constexpr int32_t kUser = static_cast<int32_t>(ArtifactKind::User);

struct ValidatorList {
    ReadWriteMutex lock;
    std::vector<ArtifactValidator> validators;
};

// Built on first use and never destroyed: validators may run on threads that outlive static
// destruction at exit.
ValidatorList& GlobalValidators() {
    static ValidatorList* list = new ValidatorList();
    return *list;
}
ValidatorList& UserValidators() {
    static ValidatorList* list = new ValidatorList();
    return *list;
}

std::vector<const char*> TableOf(int32_t kind) {
    if (kind == kGlobal) {
        return {std::begin(Artifacts::kGlobalIdentifiers), std::end(Artifacts::kGlobalIdentifiers)};
    }
    if (kind == kUser) return {std::begin(Artifacts::kUserIdentifiers), std::end(Artifacts::kUserIdentifiers)};
    return {};
}

bool InTable(const std::string& identifier, int32_t kind) {
    for (const char* known : TableOf(kind)) {
        if (identifier == known) return true;
    }
    return false;
}

std::string Sha256Of(const Buffer& bytes) {
    FileHashes hashes;
    if (Hash::HashBuffer(bytes.Data(), bytes.Size(), &hashes, false, false, true) != Status::Success) return {};
    return hashes.sha256;
}

// A digest matches when it is the same hex text in any case; an empty expected digest
// never matches.
bool DigestMatches(const std::string& expected, const std::string& actual) {
    return !expected.empty() && !actual.empty() && Utils::EqualsIgnoreCase(expected, actual);
}

// Reads one entry's seven fields; the first missing or mistyped field ends it.
Status ReadEntry(const Map& entryMap, ArtifactEntry* entry) {
    Status result = Status::Success;
    auto readText = [&](const char* key, std::string* out) {
        if (result != Status::Success) return;
        // Texts only: GetString would also hand a number out as its text.
        ValueType type{};
        if (!entryMap.HasKey(key, &type)) {
            result = Status::NotFound;
        } else if (type != ValueType::String) {
            result = Status::InvalidType;
        } else {
            result = entryMap.GetString(key, out);
        }
        if (result != Status::Success) {
            GLOG(Logging::Error, "Artifact %s: field \"%s\" is missing or not a string",
                 entry->identifier.GetUtf8(true).c_str(), key);
        }
    };
    auto readSize = [&](const char* key, uint64_t* out) {
        if (result != Status::Success) return;
        // Numbers only: the value model would also read "10" as 10.
        ValueType type{};
        if (!entryMap.HasKey(key, &type)) {
            result = Status::NotFound;
        } else if (type != ValueType::U64 && type != ValueType::S64 && type != ValueType::Double) {
            result = Status::InvalidType;
        } else {
            result = entryMap.GetU64(key, out);
        }
        if (result != Status::Success) {
            GLOG(Logging::Error, "Artifact %s: field \"%s\" is missing or not an unsigned number",
                 entry->identifier.GetUtf8(true).c_str(), key);
        }
    };
    std::string relativeUrl;
    readText("relative_url", &relativeUrl);
    readText("decoded_sha256", &entry->decodedSha256);
    readSize("decoded_size", &entry->decodedSize);
    readText("encoded_sha256", &entry->encodedSha256);
    readSize("encoded_size", &entry->encodedSize);
    readText("compression_algorithm", &entry->compressionName);
    readText("encryption_algorithm", &entry->encryptionName);
    if (result != Status::Success) return GLOG_FAIL(result);
    entry->relativeUrl = Unicode(relativeUrl);
    return Status::Success;
}

ArtifactCompression CompressionCode(const std::string& name) {
    if (name == "none") return ArtifactCompression::None;
    if (name == "zlib") return ArtifactCompression::Zlib;
    return ArtifactCompression::Unknown;
}

// rc4Identifier is empty when its setting was refused: then no text names RC4, and such
// entries fail when they are decoded.
ArtifactEncryption EncryptionCode(const std::string& name, const std::string& rc4Identifier) {
    if (name == "none") return ArtifactEncryption::None;
    if (!rc4Identifier.empty() && name == rc4Identifier) return ArtifactEncryption::Rc4;
    return ArtifactEncryption::Unknown;
}

void LogEntry(const ArtifactEntry& entry) {
    GLOG(Logging::Debug, "Processing artifact from manifest:");
    GLOG(Logging::Debug, "    Identifier:            %s", entry.identifier.GetUtf8(true).c_str());
    GLOG(Logging::Debug, "    Relative URL:          %s", entry.relativeUrl.GetUtf8(true).c_str());
    GLOG(Logging::Debug, "    Decoded SHA256:        %s", entry.decodedSha256.c_str());
    GLOG(Logging::Debug, "    Decoded size:          %llu", static_cast<unsigned long long>(entry.decodedSize));
    GLOG(Logging::Debug, "    Encoded SHA256:        %s", entry.encodedSha256.c_str());
    GLOG(Logging::Debug, "    Encoded size:          %llu", static_cast<unsigned long long>(entry.encodedSize));
    GLOG(Logging::Debug, "    compression_algorithm: %s", entry.compressionName.c_str());
    GLOG(Logging::Debug, "    encryption_algorithm:  %s", entry.encryptionName.c_str());
}

// The extraction inflates every matching entry (at most kMaxMatchingEntries per name) up to
// the per-entry limit, so two names at this limit keep an archive's inflated bytes within
// kManifestArchiveLimit whatever it holds.
constexpr size_t kArchiveEntryLimit = Artifacts::kManifestArchiveLimit / (2 * Compression::kMaxMatchingEntries);

Status ExtractOne(const Buffer& archive, const char* name, Buffer* out) {
    std::vector<SharedHandle<Buffer>> found;
    const Status extracted = Compression::ExtractFromZipMemory(archive.Data(), archive.Size(), Unicode(name), &found,
                                                               kArchiveEntryLimit, Unicode::CaseMode::Exact);
    // No matching entry within the limit (an oversized one is skipped) is a missing file.
    if (extracted == Status::InvalidFile || (extracted == Status::Success && (found.empty() || !found.front()))) {
        GLOG(Logging::Error, "Manifest archive holds no usable %s", name);
        return GLOG_FAIL(Status::NotFound);
    }
    if (extracted != Status::Success) return GLOG_FAIL(extracted);
    if (found.size() > 1) {
        GLOG(Logging::Error, "Manifest archive holds %s more than once", name);
        return GLOG_FAIL(Status::InvalidFormat);
    }
    return out->Set(*found.front());
}

Status VerifyWith(const Buffer& pem, const Buffer& json, const Buffer& signature) {
    return Crypto::VerifyRsaSignature(pem, json, signature);
}

}  // namespace

namespace Artifacts {

Status GetIdentifiers(int32_t kind, std::vector<Unicode>* identifiers) {
    if (identifiers == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (kind != kGlobal && kind != kUser) return GLOG_FAIL(Status::UnexpectedFailure);
    identifiers->clear();
    for (const char* identifier : TableOf(kind)) identifiers->emplace_back(identifier);
    return Status::Success;
}

int32_t KindOf(const Unicode& identifier) {
    const std::string text = identifier.GetUtf8(true);
    if (InTable(text, kGlobal)) return kGlobal;
    if (InTable(text, kUser)) return kUser;
    return 0;
}

bool IsOptionalIdentifier(const Unicode& identifier, int32_t kind) {
    if (kind != 0 && kind != kGlobal && kind != kUser) return false;
    return identifier.GetUtf8(true) == kOptionalPlaceholder;
}

Status ParseManifest(int32_t kind, const Buffer& json, ManifestDocument* document) {
    if (document == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (kind != kGlobal && kind != kUser) return GLOG_FAIL(Status::UnexpectedFailure);
    if (json.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    if (json.Size() > kManifestReadLimit) return GLOG_FAIL(Status::TooBig);

    Map root;
    Status result = root.FromJsonBuffer(json);
    if (result != Status::Success) return GLOG_FAIL(result);

    ManifestDocument parsed;
    parsed.kind = kind;
    // The versions are scalars kept as their text (a number reads as its digits).
    if ((result = root.GetString("manifest_version", &parsed.manifestVersion)) != Status::Success ||
        (result = root.GetString("schema_version", &parsed.schemaVersion)) != Status::Success) {
        GLOG(Logging::Error, "Artifact manifest lacks a readable manifest_version or schema_version");
        return GLOG_FAIL(result);
    }
    Map artifacts;
    if ((result = root.GetMap("artifacts", &artifacts)) != Status::Success) {
        GLOG(Logging::Error, "Artifact manifest lacks an \"artifacts\" object");
        return GLOG_FAIL(result);
    }

    std::string rc4Identifier;
    if (ArtifactSettings::GetRc4Identifier(&rc4Identifier) != Status::Success) rc4Identifier.clear();

    for (const char* identifier : TableOf(kind)) {
        if (!artifacts.HasKey(identifier)) {
            if (IsOptionalIdentifier(Unicode(identifier), kind)) continue;
            GLOG(Logging::Info, "Required identifier %s not found", identifier);
            return GLOG_FAIL(Status::NotFound);
        }
        Map entryMap;
        if ((result = artifacts.GetMap(identifier, &entryMap)) != Status::Success) {
            GLOG(Logging::Error, "Artifact %s is not an object", identifier);
            return GLOG_FAIL(result);
        }
        ArtifactEntry entry;
        entry.identifier = Unicode(identifier);
        if ((result = ReadEntry(entryMap, &entry)) != Status::Success) return result;
        entry.compression = CompressionCode(entry.compressionName);
        entry.encryption = EncryptionCode(entry.encryptionName, rc4Identifier);
        LogEntry(entry);
        parsed.entries.push_back(std::move(entry));
    }
    *document = std::move(parsed);
    return Status::Success;
}

Status ExtractManifestArchive(const Buffer& archive, Buffer* json, Buffer* signature) {
    if (json == nullptr || signature == nullptr || archive.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    Status result = ExtractOne(archive, "manifest.json", json);
    if (result != Status::Success) return result;
    result = ExtractOne(archive, "manifest.sig", signature);
    if (result != Status::Success) return result;
    if (json->Size() + signature->Size() > kManifestArchiveLimit) return GLOG_FAIL(Status::TooBig);
    return Status::Success;
}

Status VerifyManifestSignature(const Buffer& json, const Buffer& signature, const std::string& configuredKey,
                               Buffer* verifyingKey) {
    if (verifyingKey == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (json.IsEmpty() || signature.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);

    if (!configuredKey.empty()) {
        GLOG(Logging::Info, "Attempting to verify signature with configured public key");
        const Buffer configured(configuredKey);
        if (VerifyWith(configured, json, signature) == Status::Success) {
            GLOG(Logging::Info, "Successfully verified manifest signature");
            return verifyingKey->Set(configured);
        }
    }

    GLOG(Logging::Info, "Attempting to verify signature with global public key");
    Buffer builtIn;
    Status result = ArtifactSettings::GetManifestPublicKey(&builtIn);
    if (result != Status::Success) return result;
    result = VerifyWith(builtIn, json, signature);
    if (result != Status::Success) return GLOG_FAIL(result);
    GLOG(Logging::Info, "Successfully verified manifest signature");
    return verifyingKey->Set(builtIn);
}

Status Decrypt(ArtifactEncryption encryption, const Buffer& input, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    switch (encryption) {
        case ArtifactEncryption::None: return out->Set(input);
        case ArtifactEncryption::Rc4: {
            Buffer key;
            Status result = ArtifactSettings::GetRc4Key(&key);
            if (result != Status::Success) return result;
            if ((result = out->Assign(input.Data(), input.Size())) != Status::Success) return GLOG_FAIL(result);
            if (input.IsEmpty()) return Status::Success;
            result = Crypto::Rc4(key.Data(), key.Size(), out->Data(), out->Data(), out->Size());
            if (result != Status::Success) return GLOG_FAIL(result);
            return Status::Success;
        }
        default: return GLOG_FAIL(Status::UnexpectedFailure);
    }
}

Status Decompress(ArtifactCompression compression, uint64_t expectedSize, const Buffer& input, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Status result = Status::Success;
    switch (compression) {
        case ArtifactCompression::None:
            result = out->Set(input);
            break;
        case ArtifactCompression::Zlib:
            // The inflation limit is the expected size itself, so a stream that would yield
            // more (a bomb) stops there and fails; sizes above 1 GiB are refused before
            // anything is inflated.
            if (input.IsEmpty()) return GLOG_FAIL(Status::DecompressFailed);
            result = Compression::UncompressBuffer(input, static_cast<size_t>(std::min<uint64_t>(expectedSize, SIZE_MAX)),
                                                   out);
            break;
        default: return GLOG_FAIL(Status::InvalidType);
    }
    if (result != Status::Success) return GLOG_FAIL(result);
    if (out->Size() != expectedSize) return GLOG_FAIL(Status::DecompressFailed);
    return Status::Success;
}

Status Encode(const Buffer& decoded, ArtifactCompression compression, ArtifactEncryption encryption,
              const Buffer& rc4Key, Buffer* encoded) {
    if (encoded == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Buffer work;
    Status result = Status::Success;
    switch (compression) {
        case ArtifactCompression::None:
            result = work.Set(decoded);
            break;
        case ArtifactCompression::Zlib: {
            if (decoded.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
            uint8_t* packed = nullptr;
            size_t packedLength = 0;
            result = Compression::Compress(decoded.Data(), decoded.Size(), &packed, &packedLength);
            if (result != Status::Success) return GLOG_FAIL(result);
            result = work.Assign(packed, packedLength);
            Compression::Free(packed);
            break;
        }
        default: return GLOG_FAIL(Status::InvalidParameter);
    }
    if (result != Status::Success) return GLOG_FAIL(result);
    switch (encryption) {
        case ArtifactEncryption::None: break;
        case ArtifactEncryption::Rc4:
            if (rc4Key.Size() != ArtifactSettings::kRc4KeyLength) return GLOG_FAIL(Status::InvalidParameter);
            if (!work.IsEmpty()) {
                result = Crypto::Rc4(rc4Key.Data(), rc4Key.Size(), work.Data(), work.Data(), work.Size());
                if (result != Status::Success) return GLOG_FAIL(result);
            }
            break;
        default: return GLOG_FAIL(Status::InvalidParameter);
    }
    *encoded = std::move(work);
    return Status::Success;
}

Status DecodeArtifact(const ArtifactEntry& entry, const Buffer& encoded, Buffer* decoded) {
    if (decoded == nullptr || entry.identifier.IsEmpty() || entry.decodedSha256.empty()) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const std::string identifier = entry.identifier.GetUtf8(true);
    GLOG(Logging::Debug, "Validating artifact: %s", identifier.c_str());
    GLOG(Logging::Debug, "    Expected encoded size:  %llu", static_cast<unsigned long long>(entry.encodedSize));
    GLOG(Logging::Debug, "    Actual encoded size:    %llu", static_cast<unsigned long long>(encoded.Size()));
    if (encoded.Size() != entry.encodedSize) return GLOG_FAIL(Status::DataSizeIncorrect);

    const std::string encodedDigest = Sha256Of(encoded);
    GLOG(Logging::Debug, "    Expected encoded SHA256: %s", entry.encodedSha256.c_str());
    GLOG(Logging::Debug, "    Actual encoded SHA256:   %s", encodedDigest.c_str());
    if (!DigestMatches(entry.encodedSha256, encodedDigest)) return GLOG_FAIL(Status::HashMismatch);

    Buffer plain;
    plain.SetWipeOnDestroy(true);
    Status result = Decrypt(entry.encryption, encoded, &plain);
    if (result != Status::Success) return result;
    Buffer content;
    result = Decompress(entry.compression, entry.decodedSize, plain, &content);
    if (result != Status::Success) return result;

    GLOG(Logging::Debug, "    Expected decoded size:   %llu", static_cast<unsigned long long>(entry.decodedSize));
    GLOG(Logging::Debug, "    Actual decoded size:     %llu", static_cast<unsigned long long>(content.Size()));
    if (content.Size() != entry.decodedSize) return GLOG_FAIL(Status::DataSizeIncorrect);

    const std::string decodedDigest = Sha256Of(content);
    GLOG(Logging::Debug, "    Expected decoded SHA256: %s", entry.decodedSha256.c_str());
    GLOG(Logging::Debug, "    Actual decoded SHA256:   %s", decodedDigest.c_str());
    if (!DigestMatches(entry.decodedSha256, decodedDigest)) {
        GLOG(Logging::Error, "Artifact %s failed hash verification.  Expected %s but was %s", identifier.c_str(),
             entry.decodedSha256.c_str(), decodedDigest.c_str());
        return GLOG_FAIL(Status::HashMismatch);
    }
    *decoded = std::move(content);
    return Status::Success;
}

Status ValidateFilterListArtifact(const ArtifactContents& contents, const Unicode& identifier, bool allowAbsent) {
    const auto found = contents.find(identifier);
    if (found == contents.end()) {
        if (allowAbsent) return Status::Success;
        return GLOG_FAIL(Status::InvalidState);
    }
    Map document;
    Status result = document.FromJsonBuffer(found->second);
    if (result == Status::Success) {
        FilterList scratch;
        result = scratch.Load(document);
    }
    if (result != Status::Success) {
        GLOG(Logging::Error, "Failed to validate filter list: %d", static_cast<int>(result));
        return GLOG_FAIL(result);
    }
    return Status::Success;
}

Status ValidateArtifacts(const ArtifactContents& contents, int32_t kind) {
    if (kind != kGlobal && kind != kUser) return GLOG_FAIL(Status::UnexpectedFailure);
    const bool global = kind == kGlobal;
    const char* prefix = global ? "Global" : "User";
    {
        ValidatorList& list = global ? GlobalValidators() : UserValidators();
        SharedLockGuard held(list.lock);
        for (const ArtifactValidator& validator : list.validators) {
            if (!validator) return GLOG_FAIL(Status::InvalidFunction);
            std::string errorText;
            const Status result = validator(contents, &errorText);
            if (result != Status::Success) {
                GLOG(Logging::Error, "%s artifact validation failed: %s", prefix, errorText.c_str());
                return GLOG_FAIL(result);
            }
        }
    }
    const Unicode exceptionList(global ? "global-exceptionlist-windows" : "gardelin-exceptionlist-windows-v1");
    const Unicode trustList(global ? "global-trustlist-windows-v1" : "gardelin-trustlist-windows-v1");
    Status result = ValidateFilterListArtifact(contents, exceptionList, false);
    if (result != Status::Success) {
        GLOG(Logging::Error, "%s artifact validation failed: invalid exception list", prefix);
        return result;
    }
    result = ValidateFilterListArtifact(contents, trustList, true);
    if (result != Status::Success) {
        GLOG(Logging::Error, "%s artifact validation failed: invalid trust list", prefix);
        return result;
    }
    return Status::Success;
}

Status RegisterGlobalArtifactValidator(ArtifactValidator validator) {
    ValidatorList& list = GlobalValidators();
    ExclusiveLockGuard held(list.lock);
    list.validators.push_back(std::move(validator));
    return Status::Success;
}

Status RegisterUserArtifactValidator(ArtifactValidator validator) {
    ValidatorList& list = UserValidators();
    ExclusiveLockGuard held(list.lock);
    list.validators.push_back(std::move(validator));
    return Status::Success;
}

}  // namespace Artifacts
}  // namespace gardelin
