#include "fileanalysis/CodeSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fileanalysis/Der.h"
#include "fileanalysis/TrustProvider.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "platform/ByteReader.h"
#include "platform/CertificateStore.h"

namespace gardelin::CodeSignature {

namespace {

constexpr char kLogSource[] = "CodeSignature";

namespace TrustCode = TrustProvider::TrustCode;

constexpr uint16_t kCertificateRevision = 0x0200;
constexpr uint16_t kCertificateTypePkcs7 = 0x0002;
constexpr size_t kHashChunk = 1u << 20;
constexpr char kRfc3161TokenOid[] = "1.3.6.1.4.1.311.3.3.1";
constexpr size_t kMaxCrlFiles = 1024;
constexpr uint32_t kMaxCrlSize = 16u << 20;

// The store locations whose "ROOT" stores hold the trusted roots.
constexpr uint32_t kLocations[] = {
    Platform::CertificateStore::kCurrentService,          Platform::CertificateStore::kCurrentUser,
    Platform::CertificateStore::kCurrentUserGroupPolicy,  Platform::CertificateStore::kLocalMachine,
    Platform::CertificateStore::kLocalMachineEnterprise,  Platform::CertificateStore::kLocalMachineGroupPolicy,
    Platform::CertificateStore::kServices,                Platform::CertificateStore::kUsers,
};

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
struct SignerInfoFree {
    void operator()(PKCS7_SIGNER_INFO* si) const { PKCS7_SIGNER_INFO_free(si); }
};
struct TsVerifyFree {
    void operator()(TS_VERIFY_CTX* ctx) const { TS_VERIFY_CTX_free(ctx); }
};
struct TstInfoFree {
    void operator()(TS_TST_INFO* info) const { TS_TST_INFO_free(info); }
};

// Unknown revocation (no list for a certificate, a list out of date or unreadable) is no
// failure: only a certificate that a list names fails.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
    if (ok) return 1;
    switch (X509_STORE_CTX_get_error(ctx)) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        default:
            return 0;
    }
}

uint32_t ChainCode(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TrustCode::Expired;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return TrustCode::UntrustedRoot;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
            return TrustCode::CertSignature;
        case X509_V_ERR_CERT_REVOKED:
            return TrustCode::Revoked;
        case X509_V_ERR_INVALID_CA:
            return TrustCode::Role;
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return TrustCode::PathLenConst;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            return TrustCode::Critical;
        case X509_V_ERR_INVALID_PURPOSE:
            return TrustCode::WrongUsage;
        default:
            return TrustCode::Chaining;
    }
}

// Builds the chain of `cert` with the message's certificates as intermediates, at `when`
// when given, and maps the outcome.
uint32_t VerifyChain(const TrustStore& roots, X509* cert, STACK_OF(X509) * intermediates, const time_t* when) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.Get(), cert, intermediates) != 1) return TrustCode::SystemError;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (when != nullptr) X509_VERIFY_PARAM_set_time(param, *when);
    if (roots.HasCrls()) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCallback);
    if (X509_verify_cert(ctx.get()) == 1) return TrustCode::Trusted;
    return ChainCode(X509_STORE_CTX_get_error(ctx.get()));
}

// True when the certificate may be used for `usage` (XKU_*): it names it, or it has no
// extended key usage at all.
bool AllowsUsage(X509* cert, uint32_t usage) {
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(cert) & usage) != 0;
}

// Checks a signer info's signature over `data` (its authenticated attributes, when it has
// them, must carry data's digest).
bool SignatureVerifies(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert, std::span<const uint8_t> data) {
    const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
    if (md == nullptr) return false;
    std::unique_ptr<BIO, BioFree> chain(BIO_new(BIO_f_md()));
    BIO* sink = BIO_new(BIO_s_null());
    if (!chain || sink == nullptr) {
        BIO_free(sink);
        return false;
    }
    BIO_push(chain.get(), sink);
    if (BIO_set_md(chain.get(), md) != 1) return false;
    size_t written = 0;
    if (!data.empty() && (BIO_write_ex(chain.get(), data.data(), data.size(), &written) != 1 || written != data.size())) {
        return false;
    }
    return PKCS7_signatureVerify(chain.get(), p7, si, cert) == 1;
}

// The content of a DER element (what an Authenticode digest covers): the element without
// its tag and length.
std::span<const uint8_t> ElementValue(std::span<const uint8_t> encoded) {
    Der::DerReader reader(encoded);
    Der::Element element;
    if (!reader.Next(&element)) return {};
    return element.value;
}

bool AsnTimeToUnix(const ASN1_TIME* time, time_t* out) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
    *out = timegm(&parts);
    return true;
}

X509* FindCertificate(STACK_OF(X509) * certs, PKCS7_ISSUER_AND_SERIAL* id) {
    if (certs == nullptr || id == nullptr) return nullptr;
    return X509_find_by_issuer_and_serial(certs, id->issuer, id->serial);
}

// An RFC 3161 token over the signer's signature: its time when it verifies.
uint32_t VerifyRfc3161(PKCS7_SIGNER_INFO* signer, ASN1_TYPE* attribute, const TrustStore& roots, time_t* when) {
    if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) return TrustCode::TimeStamp;
    const unsigned char* p = attribute->value.sequence->data;
    const long length = attribute->value.sequence->length;
    std::unique_ptr<PKCS7, Pkcs7Free> token(d2i_PKCS7(nullptr, &p, length));
    if (!token || p != attribute->value.sequence->data + length || !PKCS7_type_is_signed(token.get())) {
        return TrustCode::TimeStamp;
    }
    std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) return TrustCode::TimeStamp;
    std::unique_ptr<TS_VERIFY_CTX, TsVerifyFree> ctx(TS_VERIFY_CTX_new());
    BIO* data = BIO_new_mem_buf(signer->enc_digest->data, signer->enc_digest->length);
    if (!ctx || data == nullptr || X509_STORE_up_ref(roots.Get()) != 1) {
        BIO_free(data);
        return TrustCode::SystemError;
    }
    TS_VERIFY_CTX_set_store(ctx.get(), roots.Get());
    TS_VERIFY_CTX_set_data(ctx.get(), data);
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return TrustCode::TimeStamp;
    if (!AsnTimeToUnix(TS_TST_INFO_get_time(info.get()), when)) return TrustCode::TimeStamp;
    return TrustCode::Trusted;
}

// A legacy counter-signature over the signer's signature: its signing time when it
// verifies and its signer chains to a root at that time.
uint32_t VerifyCounterSignature(const SignedMessage& message, const TrustStore& roots, time_t* when) {
    std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> counter(DecodeCounterSignature(message.Signer()));
    if (!counter) return TrustCode::CounterSignature;
    STACK_OF(X509)* certs = message.Message()->d.sign->cert;
    X509* cert = FindCertificate(certs, counter->issuer_and_serial);
    if (cert == nullptr) return TrustCode::CounterSignature;
    const ASN1_OCTET_STRING* signature = message.Signer()->enc_digest;
    if (!SignatureVerifies(message.Message(), counter.get(), cert,
                           std::span<const uint8_t>(signature->data, static_cast<size_t>(signature->length)))) {
        return TrustCode::CounterSignature;
    }
    if (!SigningTime(counter.get(), when)) return TrustCode::CounterSignature;
    if (!AllowsUsage(cert, XKU_TIMESTAMP)) return TrustCode::CounterSignature;
    if (VerifyChain(roots, cert, certs, when) != TrustCode::Trusted) return TrustCode::CounterSignature;
    return TrustCode::Trusted;
}

}  // namespace

// ---- Sources ---------------------------------------------------------------------------

bool SpanSource::ReadAt(uint64_t offset, void* out, size_t count) {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    if (count != 0) std::memcpy(out, bytes_.data() + offset, count);
    return true;
}

Status FileSource::Open(const std::u16string& path) {
    Status status = file_.Open(Unicode(path), FileAccess::Read);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = file_.GetSize(&size_);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

bool FileSource::ReadAt(uint64_t offset, void* out, size_t count) {
    if (offset > size_ || count > size_ - offset) return false;
    if (count == 0) return true;
    if (file_.Seek(static_cast<int64_t>(offset), FileSeek::Begin) != Status::Success) return false;
    return file_.Read(out, count, true) == static_cast<int32_t>(count);
}

// ---- Image layout and certificate table -------------------------------------------------

uint32_t ReadImageLayout(ImageSource& source, ImageLayout* out) {
    uint8_t dos[0x40];
    if (!source.ReadAt(0, dos, sizeof(dos))) return TrustCode::SubjectFormUnknown;
    ByteReader dosReader(dos, sizeof(dos));
    uint16_t magic = 0;
    uint32_t ntOffset = 0;
    dosReader.ReadU16(&magic);
    dosReader.PeekAt(0x3C, &ntOffset);
    if (magic != 0x5A4D) return TrustCode::SubjectFormUnknown;

    // Signature, file header (20 bytes) and the optional header up to the security
    // directory entry (index 4) of either kind of image.
    uint8_t nt[4 + 20 + 112 + 5 * 8];
    const uint64_t ntSize = sizeof(nt);
    uint64_t available = source.Size() > ntOffset ? source.Size() - ntOffset : 0;
    const size_t readSize = static_cast<size_t>(std::min<uint64_t>(available, ntSize));
    if (readSize < 4 + 20 + 2 || !source.ReadAt(ntOffset, nt, readSize)) return TrustCode::SubjectFormUnknown;
    ByteReader reader(nt, readSize);
    uint32_t signature = 0;
    uint16_t optionalMagic = 0;
    reader.ReadU32(&signature);
    reader.Skip(20);
    reader.ReadU16(&optionalMagic);
    if (!reader.Ok() || signature != 0x00004550) return TrustCode::SubjectFormUnknown;
    if (optionalMagic != 0x10B && optionalMagic != 0x20B) return TrustCode::SubjectFormUnknown;
    const bool is64 = optionalMagic == 0x20B;
    const size_t optional = 4 + 20;
    const size_t rvaCountAt = optional + (is64 ? 108 : 92);
    const size_t entryAt = optional + (is64 ? 112 : 96) + 4 * 8;
    uint32_t rvaCount = 0;
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    if (!reader.PeekAt(rvaCountAt, &rvaCount)) return TrustCode::SubjectFormUnknown;
    out->is64 = is64;
    out->checksumOffset = uint64_t{ntOffset} + optional + 64;
    out->entryOffset = uint64_t{ntOffset} + entryAt;
    out->tableOffset = 0;
    out->tableSize = 0;
    // Too few directories for a security entry: an image without a table.
    if (rvaCount < 5) return TrustCode::Trusted;
    if (!reader.PeekAt(entryAt, &tableOffset) || !reader.PeekAt(entryAt + 4, &tableSize)) {
        return TrustCode::SubjectFormUnknown;
    }
    out->tableOffset = tableOffset;
    out->tableSize = tableSize;
    return TrustCode::Trusted;
}

uint32_t ReadCertificateTable(std::span<const uint8_t> table, std::span<const uint8_t>* pkcs7) {
    ByteReader reader(table);
    uint32_t length = 0;
    uint16_t revision = 0;
    uint16_t type = 0;
    reader.ReadU32(&length);
    reader.ReadU16(&revision);
    reader.ReadU16(&type);
    if (!reader.Ok() || length < 8 || length > table.size()) return TrustCode::Decode;
    if (revision != kCertificateRevision || type != kCertificateTypePkcs7) return TrustCode::Decode;
    std::span<const uint8_t> entry;
    if (!reader.ReadSpan(length - 8, &entry)) return TrustCode::Decode;
    const size_t der = Der::ElementLength(entry);
    if (der == 0) return TrustCode::Decode;
    // After the signature only the zero padding that aligns the table to 8 bytes may
    // follow, inside the entry or after it: anything else is data nobody signed.
    std::span<const uint8_t> rest = table.subspan(8 + der);
    if (rest.size() >= 8 || std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) {
        return TrustCode::BadDigest;
    }
    *pkcs7 = entry.first(der);
    return TrustCode::Trusted;
}

uint32_t ReadEmbeddedSignature(ImageSource& source, const ImageLayout& layout, std::vector<uint8_t>* table,
                               std::span<const uint8_t>* pkcs7) {
    if (!layout.HasTable()) return TrustCode::NoSignature;
    const uint64_t size = source.Size();
    if (layout.tableOffset < layout.entryOffset + 8 || layout.tableOffset > size ||
        layout.tableSize > size - layout.tableOffset || layout.tableSize > kMaxTableSize) {
        return TrustCode::Decode;
    }
    if (layout.tableOffset + layout.tableSize != size) return TrustCode::BadDigest;
    try {
        table->resize(static_cast<size_t>(layout.tableSize));
    } catch (const std::bad_alloc&) {
        return TrustCode::SystemError;
    }
    if (!source.ReadAt(layout.tableOffset, table->data(), table->size())) return TrustCode::Decode;
    return ReadCertificateTable(*table, pkcs7);
}

uint32_t ComputeImageHash(ImageSource& source, const ImageLayout& layout, const EVP_MD* md,
                          std::vector<uint8_t>* out) {
    const uint64_t end = layout.HasTable() ? layout.tableOffset : source.Size();
    if (md == nullptr || layout.entryOffset + 8 > end || layout.checksumOffset + 4 > layout.entryOffset) {
        return TrustCode::SubjectFormUnknown;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return TrustCode::SystemError;
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kHashChunk, end)));
    } catch (const std::bad_alloc&) {
        return TrustCode::SystemError;
    }
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, layout.checksumOffset},
        {layout.checksumOffset + 4, layout.entryOffset},
        {layout.entryOffset + 8, end},
    };
    for (const auto& [from, to] : ranges) {
        for (uint64_t at = from; at < to;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
            if (!source.ReadAt(at, chunk.data(), count)) return TrustCode::SubjectFormUnknown;
            if (EVP_DigestUpdate(ctx.get(), chunk.data(), count) != 1) return TrustCode::SystemError;
            at += count;
        }
    }
    if (!layout.HasTable() && end % 8 != 0) {
        static constexpr uint8_t kZeros[8] = {};
        EVP_DigestUpdate(ctx.get(), kZeros, 8 - end % 8);
    }
    unsigned length = 0;
    out->resize(EVP_MAX_MD_SIZE);
    if (EVP_DigestFinal_ex(ctx.get(), out->data(), &length) != 1) return TrustCode::SystemError;
    out->resize(length);
    return TrustCode::Trusted;
}

// ---- Signed message ----------------------------------------------------------------------

SignedMessage::~SignedMessage() {
    PKCS7_free(p7_);
}

uint32_t SignedMessage::Parse(std::span<const uint8_t> der, const char* contentOid) {
    PKCS7_free(p7_);
    p7_ = nullptr;
    signer_ = nullptr;
    content_ = {};
    if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return TrustCode::Decode;
    const unsigned char* p = der.data();
    p7_ = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    if (p7_ == nullptr || p != der.data() + der.size() || !PKCS7_type_is_signed(p7_)) return TrustCode::Decode;
    PKCS7_SIGNED* signedData = p7_->d.sign;
    if (signedData == nullptr || signedData->contents == nullptr) return TrustCode::Decode;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = signedData->signer_info;
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return TrustCode::Decode;
    signer_ = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (signer_ == nullptr || signer_->issuer_and_serial == nullptr || signer_->enc_digest == nullptr ||
        signer_->digest_alg == nullptr) {
        return TrustCode::Decode;
    }
    PKCS7* inner = signedData->contents;
    char oid[80];
    if (inner->type == nullptr || OBJ_obj2txt(oid, sizeof(oid), inner->type, 1) <= 0 ||
        std::strcmp(oid, contentOid) != 0) {
        return TrustCode::SubjectFormUnknown;
    }
    ASN1_TYPE* other = inner->d.other;
    if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) {
        return TrustCode::Decode;
    }
    content_ = std::span<const uint8_t>(other->value.sequence->data, static_cast<size_t>(other->value.sequence->length));
    if (Der::ElementLength(content_) != content_.size()) return TrustCode::Decode;
    return TrustCode::Trusted;
}

X509* SignedMessage::SignerCertificate() const {
    if (p7_ == nullptr || signer_ == nullptr) return nullptr;
    return FindCertificate(p7_->d.sign->cert, signer_->issuer_and_serial);
}

const EVP_MD* DigestFromOid(std::span<const uint8_t> oid) {
    static constexpr uint8_t kSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
    static constexpr uint8_t kSha2Prefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
    if (std::equal(oid.begin(), oid.end(), std::begin(kSha1), std::end(kSha1))) return EVP_sha1();
    if (oid.size() == sizeof(kSha2Prefix) + 1 && std::equal(std::begin(kSha2Prefix), std::end(kSha2Prefix), oid.begin())) {
        switch (oid.back()) {
            case 1: return EVP_sha256();
            case 2: return EVP_sha384();
            case 3: return EVP_sha512();
            default: return nullptr;
        }
    }
    return nullptr;
}

uint32_t ParseIndirectData(std::span<const uint8_t> content, bool requirePeImage, IndirectData* out) {
    // SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type OID, value ANY OPTIONAL },
    //     messageDigest SEQUENCE { algorithm AlgorithmIdentifier, digest OCTET STRING } }
    static constexpr uint8_t kPeImageData[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};
    Der::DerReader outer(content);
    Der::DerReader body, data, digestInfo, algorithm;
    Der::Element type, algorithmOid, digest;
    outer.Enter(Der::kSequence, &body);
    body.Enter(Der::kSequence, &data);
    data.Expect(Der::kOid, &type);
    body.Enter(Der::kSequence, &digestInfo);
    digestInfo.Enter(Der::kSequence, &algorithm);
    algorithm.Expect(Der::kOid, &algorithmOid);
    digestInfo.Expect(Der::kOctetString, &digest);
    if (!outer.Ok() || !body.Ok() || !data.Ok() || !digestInfo.Ok() || !algorithm.Ok()) return TrustCode::Decode;
    if (requirePeImage && !std::equal(type.value.begin(), type.value.end(), std::begin(kPeImageData),
                                      std::end(kPeImageData))) {
        return TrustCode::SubjectFormUnknown;
    }
    out->md = DigestFromOid(algorithmOid.value);
    if (out->md == nullptr) return TrustCode::Crypto;
    if (digest.value.size() != static_cast<size_t>(EVP_MD_get_size(out->md))) return TrustCode::Decode;
    out->digest = digest.value;
    return TrustCode::Trusted;
}

// ---- Trust store ---------------------------------------------------------------------------

TrustStore::TrustStore() {
    store_ = X509_STORE_new();
    if (store_ == nullptr) return;
    for (uint32_t location : kLocations) {
        Platform::CertificateStore::SystemStore rootStore;
        if (rootStore.Open(location | Platform::CertificateStore::kOpenExistingFlag |
                               Platform::CertificateStore::kReadOnlyFlag,
                           "ROOT") != 0) {
            continue;
        }
        for (const auto& certificate : rootStore.Certificates()) {
            const unsigned char* p = certificate.encoded.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.encoded.size()));
            if (x == nullptr) continue;
            X509_STORE_add_cert(store_, x);  // a duplicate is refused, harmlessly
            X509_free(x);
        }
        (void)rootStore.Close(Platform::CertificateStore::kCloseForceFlag);  // open, so it closes
    }
    // Cached CRLs, PEM or DER; a file that holds none is skipped.
    const std::string directory = TrustProvider::CrlDirectory();
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    size_t files = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || ++files > kMaxCrlFiles) continue;
        Buffer content;
        const std::string path = directory + "/" + entry->d_name;
        if (File::ReadFile(Unicode(path.c_str()), &content, false, kMaxCrlSize) != Status::Success) continue;
        BIO* bio = BIO_new_mem_buf(content.Data(), static_cast<int>(content.Size()));
        if (bio == nullptr) continue;
        bool any = false;
        while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) {
            any = X509_STORE_add_crl(store_, crl) == 1 || any;
            X509_CRL_free(crl);
        }
        if (!any) {
            const unsigned char* p = static_cast<const unsigned char*>(content.Data());
            if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(content.Size()))) {
                any = X509_STORE_add_crl(store_, crl) == 1;
                X509_CRL_free(crl);
            }
        }
        hasCrls_ = hasCrls_ || any;
        BIO_free(bio);
    }
    ::closedir(dir);
}

TrustStore::~TrustStore() {
    X509_STORE_free(store_);
}

// ---- Signer checks ------------------------------------------------------------------------

uint32_t VerifySigner(const SignedMessage& message, const TrustStore& roots) {
    if (roots.Get() == nullptr) return TrustCode::SystemError;
    PKCS7_SIGNER_INFO* signer = message.Signer();
    X509* cert = message.SignerCertificate();
    if (cert == nullptr) return TrustCode::NoSignerCert;

    // The signed attributes must name the content's type and carry its digest (of the
    // content without its tag and length), and the signature must cover them.
    ASN1_TYPE* contentType = PKCS7_get_signed_attribute(signer, NID_pkcs9_contentType);
    PKCS7* inner = message.Message()->d.sign->contents;
    if (contentType == nullptr || contentType->type != V_ASN1_OBJECT ||
        OBJ_cmp(contentType->value.object, inner->type) != 0) {
        return TrustCode::BadDigest;
    }
    if (!SignatureVerifies(message.Message(), signer, cert, ElementValue(message.Content()))) {
        return TrustCode::BadDigest;
    }

    // A time stamp, when there is one, must verify; its time is when the chain is judged.
    time_t stamp = 0;
    const time_t* when = nullptr;
    ASN1_OBJECT* tokenOid = OBJ_txt2obj(kRfc3161TokenOid, 1);
    ASN1_TYPE* token = nullptr;
    if (tokenOid != nullptr) {
        for (int i = 0; i < X509at_get_attr_count(signer->unauth_attr); ++i) {
            X509_ATTRIBUTE* attribute = X509at_get_attr(signer->unauth_attr, i);
            if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), tokenOid) == 0) {
                token = X509_ATTRIBUTE_get0_type(attribute, 0);
                if (token == nullptr) token = reinterpret_cast<ASN1_TYPE*>(-1);
                break;
            }
        }
        ASN1_OBJECT_free(tokenOid);
    }
    if (token == reinterpret_cast<ASN1_TYPE*>(-1)) return TrustCode::TimeStamp;
    if (token != nullptr) {
        const uint32_t code = VerifyRfc3161(signer, token, roots, &stamp);
        if (code != TrustCode::Trusted) return code;
        when = &stamp;
    } else if (PKCS7_get_attribute(signer, NID_pkcs9_countersignature) != nullptr) {
        const uint32_t code = VerifyCounterSignature(message, roots, &stamp);
        if (code != TrustCode::Trusted) return code;
        when = &stamp;
    }

    const uint32_t chain = VerifyChain(roots, cert, message.Message()->d.sign->cert, when);
    if (chain != TrustCode::Trusted) return chain;
    if (!AllowsUsage(cert, XKU_CODE_SIGN)) return TrustCode::WrongUsage;
    return TrustCode::Trusted;
}

PKCS7_SIGNER_INFO* DecodeCounterSignature(PKCS7_SIGNER_INFO* signer) {
    ASN1_TYPE* attribute = signer != nullptr ? PKCS7_get_attribute(signer, NID_pkcs9_countersignature) : nullptr;
    if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE || attribute->value.sequence == nullptr) {
        return nullptr;
    }
    const unsigned char* p = attribute->value.sequence->data;
    const long length = attribute->value.sequence->length;
    PKCS7_SIGNER_INFO* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, length);
    if (counter == nullptr) return nullptr;
    if (p != attribute->value.sequence->data + length || counter->issuer_and_serial == nullptr ||
        counter->enc_digest == nullptr || counter->digest_alg == nullptr) {
        PKCS7_SIGNER_INFO_free(counter);
        return nullptr;
    }
    return counter;
}

bool SigningTime(PKCS7_SIGNER_INFO* signer, time_t* out) {
    ASN1_TYPE* attribute = PKCS7_get_signed_attribute(signer, NID_pkcs9_signingTime);
    if (attribute == nullptr) return false;
    if (attribute->type == V_ASN1_UTCTIME) return AsnTimeToUnix(attribute->value.utctime, out);
    if (attribute->type == V_ASN1_GENERALIZEDTIME) return AsnTimeToUnix(attribute->value.generalizedtime, out);
    return false;
}

std::string SimpleDisplayName(X509_NAME* name) {
    static constexpr int kOrder[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                                     NID_pkcs9_emailAddress};
    if (name == nullptr) return {};
    for (int nid : kOrder) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0) continue;
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0) continue;
        std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        return text;
    }
    return {};
}

std::string SerialText(const ASN1_INTEGER* serial) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    if (serial == nullptr) return text;
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    for (int i = 0; i < length; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
        text += ' ';
    }
    return text;
}

}  // namespace gardelin::CodeSignature
