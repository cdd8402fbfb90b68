#include "fileanalysis/Authenticode.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "fileanalysis/CodeSignature.h"
#include "fileanalysis/Der.h"
#include "fileanalysis/TrustProvider.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"
#include "foundation/WinApi.h"
#include "platform/ByteReader.h"
#include "platform/LastError.h"

namespace gardelin::Authenticode {

namespace {

constexpr char kLogSource[] = "Authenticode";
constexpr uint32_t kUnknownStatus = 0xFFFFFFFF;
constexpr size_t kHeaderBytes = 4096;
constexpr char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kOpusInfoOid[] = "1.3.6.1.4.1.311.2.1.12";
// What the system reports when a certificate is not in a signature's store.
constexpr int32_t kCryptNotFound = static_cast<int32_t>(0x80092004);

using namespace TrustProvider;

struct StatusName {
    uint32_t status;
    const char16_t* name;
};

constexpr StatusName kStatusNames[] = {
    {0, u"trusted"},
    {0x80096001, u"errorSystemError"},
    {0x80096002, u"errorNoSignerCert"},
    {0x80096003, u"errorCounterSignature"},
    {0x80096004, u"errorCertSignature"},
    {0x80096005, u"errorTimeStamp"},
    {0x80096010, u"errorBadDigest"},
    {0x800B0001, u"errorProviderUnknown"},
    {0x800B0002, u"errorActionUnknown"},
    {0x800B0003, u"errorSubjectFormUnknown"},
    {0x800B0004, u"errorSubjectNotTrusted"},
    {0x800B0005, u"errorEncode"},
    {0x800B0006, u"errorDecode"},
    {0x800B0007, u"errorExtensibility"},
    {0x800B0008, u"errorCrypto"},
    {0x800B0100, u"noSignature"},
    {0x800B0101, u"errorExpired"},
    {0x800B0102, u"errorValidityPeriodNesting"},
    {0x800B0103, u"errorRole"},
    {0x800B0104, u"errorPathLenConst"},
    {0x800B0105, u"errorCritical"},
    {0x800B0106, u"errorPurpose"},
    {0x800B0107, u"errorIssuerChaining"},
    {0x800B0108, u"errorMalformed"},
    {0x800B0109, u"errorUntrustedRoot"},
    {0x800B010A, u"errorChaining"},
    {0x800B010B, u"errorTrustFail"},
    {0x800B010C, u"errorRevoked"},
    {0x800B010D, u"errorUntrustedTestRoot"},
    {0x800B010E, u"errorRevocationFailure"},
    {0x800B010F, u"errorCnNoMatch"},
    {0x800B0110, u"errorWrongUsage"},
    {0x800B0111, u"errorExplicitDistrust"},
    {0x800B0112, u"errorUntrustedCa"},
    {0x800B0113, u"errorInvalidPolicy"},
    {0x800B0114, u"errorInvalidName"},
};

// The routines of the trust provider, looked up by name.
struct Routines {
    WinVerifyTrustRoutine verifyTrust = nullptr;
    AcquireContextRoutine acquire = nullptr;
    AcquireContext2Routine acquire2 = nullptr;
    CalcHashRoutine calcHash = nullptr;
    CalcHash2Routine calcHash2 = nullptr;
    EnumCatalogRoutine enumCatalog = nullptr;
    CatalogInfoRoutine catalogInfo = nullptr;
    ReleaseCatalogContextRoutine releaseCatalog = nullptr;
    ReleaseContextRoutine releaseContext = nullptr;
};

template <typename Function>
void Resolve(const char* name, Function* out) {
    const Status status = WinApi::Instance()->GetFunction(kModule, name, out);
    if (status != Status::Success) {
        *out = nullptr;
        GLOG(Logging::Trace, "Routine %s is not available (%s)", name, Status::ToString(status));
    }
}

Routines ResolveRoutines() {
    TrustProvider::Register();
    Routines routines;
    Resolve("WinVerifyTrust", &routines.verifyTrust);
    Resolve("CryptCATAdminAcquireContext", &routines.acquire);
    Resolve("CryptCATAdminAcquireContext2", &routines.acquire2);
    Resolve("CryptCATAdminCalcHashFromFileHandle", &routines.calcHash);
    Resolve("CryptCATAdminCalcHashFromFileHandle2", &routines.calcHash2);
    Resolve("CryptCATAdminEnumCatalogFromHash", &routines.enumCatalog);
    Resolve("CryptCATCatalogInfoFromContext", &routines.catalogInfo);
    Resolve("CryptCATAdminReleaseCatalogContext", &routines.releaseCatalog);
    Resolve("CryptCATAdminReleaseContext", &routines.releaseContext);
    return routines;
}

// Asks the provider, then releases its state with the close action.
uint32_t CallVerifyTrust(const Routines& routines, TrustData* data) {
    Guid action = kActionGenericVerifyV2;
    data->uiChoice = kUiNone;
    data->revocationChecks = kRevokeWholeChain;
    data->providerFlags = kCacheOnlyUrlRetrieval;
    data->stateAction = kStateActionVerify;
    const auto status = static_cast<uint32_t>(routines.verifyTrust(nullptr, &action, data));
    data->stateAction = kStateActionClose;
    routines.verifyTrust(nullptr, &action, data);
    return status;
}

void LogSystemFailure(const char* what) {
    SystemStatus::Set(Platform::GetLastError());
    int found = 0;
    const int32_t code = SystemStatus::Get(&found);
    GLOG(Logging::Trace, "%s failed because of system status (%d/%s)", what, static_cast<int>(code),
         SystemStatus::ToString(code));
}

// Looks the file's image hash up in the catalog store (hashAlgorithm null: the default) and,
// when a catalog lists it, asks the provider about that catalog's member. Changes *status
// only when the provider was asked.
Status CatalogCheck(const Routines& routines, bool newer, const char16_t* hashAlgorithm, const std::u16string& path,
                    uint32_t* status, std::u16string* catalogPath) {
    if (routines.enumCatalog == nullptr || routines.catalogInfo == nullptr || routines.releaseCatalog == nullptr ||
        routines.releaseContext == nullptr || routines.verifyTrust == nullptr) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    CatalogAdmin* admin = nullptr;
    const int32_t acquired = newer ? routines.acquire2(&admin, nullptr, hashAlgorithm, nullptr, 0)
                                   : routines.acquire(&admin, nullptr, 0);
    if (!acquired) {
        LogSystemFailure("Acquiring the catalog context");
        return GLOG_FAIL(Status::ExternalFailure);
    }
    struct AdminRelease {
        ReleaseContextRoutine release;
        CatalogAdmin* admin;
        ~AdminRelease() { release(admin, 0); }
    } adminRelease{routines.releaseContext, admin};

    if (File::IsExcludedPath(Unicode(path))) return GLOG_FAIL(Status::InvalidFile);
    File file;
    if (file.Open(Unicode(path), FileAccess::Read, false, FileShare::Read | FileShare::Delete) != Status::Success) {
        return GLOG_FAIL(Status::InvalidFile);
    }
    uint32_t hashSize = 0;
    const bool sized = newer ? routines.calcHash2(admin, file.GetHandle(), &hashSize, nullptr, 0)
                             : routines.calcHash(file.GetHandle(), &hashSize, nullptr, 0);
    if (!sized || hashSize == 0) {
        LogSystemFailure("Computing the catalog hash size");
        return GLOG_FAIL(Status::ExternalFailure);
    }
    std::vector<uint8_t> hash(hashSize);
    const bool hashed = newer ? routines.calcHash2(admin, file.GetHandle(), &hashSize, hash.data(), 0)
                              : routines.calcHash(file.GetHandle(), &hashSize, hash.data(), 0);
    if (!hashed) {
        LogSystemFailure("Computing the catalog hash");
        return GLOG_FAIL(Status::ExternalFailure);
    }
    std::u16string tag;
    for (size_t i = 0; i < hashSize; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%2.2X", hash[i]);
        tag += static_cast<char16_t>(digits[0]);
        tag += static_cast<char16_t>(digits[1]);
    }

    CatalogContext* catalog = routines.enumCatalog(admin, hash.data(), hashSize, 0, nullptr);
    if (catalog == nullptr) return Status::Success;
    CatalogInfo info;
    info.structSize = sizeof(CatalogInfo);
    if (!routines.catalogInfo(catalog, &info, 0)) {
        LogSystemFailure("Reading the catalog information");
        routines.releaseCatalog(admin, catalog, 0);
        return Status::Success;
    }
    *catalogPath = info.catalogFile;

    TrustCatalogInfo member;
    member.catalogFilePath = info.catalogFile;
    member.memberTag = tag.c_str();
    member.memberFilePath = path.c_str();
    member.calculatedFileHash = hash.data();
    member.calculatedFileHashSize = hashSize;
    member.catalogAdmin = admin;
    TrustData data;
    data.unionChoice = kChoiceCatalog;
    data.catalog = &member;
    *status = CallVerifyTrust(routines, &data);
    routines.releaseCatalog(admin, catalog, 0);
    return Status::Success;
}

// An attribute of a signer info by its dotted OID.
ASN1_TYPE* FindAttribute(STACK_OF(X509_ATTRIBUTE) * attributes, const char* oid) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    if (object == nullptr) return nullptr;
    ASN1_TYPE* found = nullptr;
    for (int i = 0; i < X509at_get_attr_count(attributes); ++i) {
        X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), object) == 0) {
            found = X509_ATTRIBUTE_get0_type(attribute, 0);
            break;
        }
    }
    ASN1_OBJECT_free(object);
    return found;
}

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
bool ReadSpcString(Der::DerReader reader, std::u16string* out) {
    Der::Element element;
    if (!reader.Next(&element)) return false;
    std::u16string text;
    if (element.tag == Der::ContextPrimitive(0)) {
        if (element.value.size() % 2 != 0) return false;
        for (size_t i = 0; i < element.value.size(); i += 2) {
            text += static_cast<char16_t>((element.value[i] << 8) | element.value[i + 1]);
        }
    } else if (element.tag == Der::ContextPrimitive(1)) {
        for (uint8_t byte : element.value) text += static_cast<char16_t>(byte);
    } else {
        return false;
    }
    *out = std::move(text);
    return true;
}

// SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT ..., file [2]
// EXPLICIT SpcString }: a URL or a file link; a moniker is not taken.
bool ReadSpcLink(Der::DerReader reader, std::u16string* out) {
    Der::Element element;
    if (!reader.Next(&element)) return false;
    if (element.tag == Der::ContextPrimitive(0)) {
        std::u16string text;
        for (uint8_t byte : element.value) text += static_cast<char16_t>(byte);
        *out = std::move(text);
        return true;
    }
    if (element.tag == Der::ContextConstructed(2)) return ReadSpcString(Der::DerReader(element.value), out);
    return false;
}

// SpcSpOpusInfo ::= SEQUENCE { programName [0] EXPLICIT SpcString OPTIONAL,
//     moreInfo [1] EXPLICIT SpcLink OPTIONAL, publisherInfo [2] EXPLICIT SpcLink OPTIONAL }
void ReadOpusInfo(PKCS7_SIGNER_INFO* signer, SignerInfo* out) {
    ASN1_TYPE* attribute = FindAttribute(signer->auth_attr, kOpusInfoOid);
    if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE || attribute->value.sequence == nullptr) return;
    const std::span<const uint8_t> encoded(attribute->value.sequence->data,
                                           static_cast<size_t>(attribute->value.sequence->length));
    Der::DerReader outer(encoded);
    Der::DerReader info;
    if (!outer.Enter(Der::kSequence, &info)) return;
    Der::Element element;
    std::u16string programName, moreInfo, publisher;
    bool hasProgram = false, hasMore = false, hasPublisher = false;
    if (info.Optional(Der::ContextConstructed(0), &element)) {
        hasProgram = ReadSpcString(Der::DerReader(element.value), &programName);
    }
    if (info.Optional(Der::ContextConstructed(1), &element)) {
        hasMore = ReadSpcLink(Der::DerReader(element.value), &moreInfo);
    }
    if (info.Optional(Der::ContextConstructed(2), &element)) {
        hasPublisher = ReadSpcLink(Der::DerReader(element.value), &publisher);
    }
    if (!info.Ok()) return;
    if (hasProgram) out->programName = std::move(programName);
    if (hasMore) out->moreInfoLink = std::move(moreInfo);
    if (hasPublisher) out->publisherLink = std::move(publisher);
}

void FillCertificate(X509* cert, CertificateInfo* out) {
    std::u16string issuer, subject;
    // A name that does not convert is left empty.
    (void)Strings::Utf8ToWide(CodeSignature::SimpleDisplayName(X509_get_issuer_name(cert)), &issuer);
    (void)Strings::Utf8ToWide(CodeSignature::SimpleDisplayName(X509_get_subject_name(cert)), &subject);
    out->issuerName = std::move(issuer);
    out->subjectName = std::move(subject);
    out->serialNumber = CodeSignature::SerialText(X509_get0_serialNumber(cert));
}

}  // namespace

void TrustStatusName(uint32_t status, std::u16string* out) {
    if (out == nullptr) return;
    for (const StatusName& entry : kStatusNames) {
        if (entry.status == status) {
            *out = entry.name;
            return;
        }
    }
    GLOG(Logging::Error, "Unknown WinVerifyTrust Error: %x", status);
    (void)Strings::FormatW(out, "errorCode_%08X", status);  // a fixed format that fits
}

bool HasEmbeddedSignature(const std::u16string& path) {
    File file;
    Status status = file.Open(Unicode(path), FileAccess::Read);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return true;
    }
    uint8_t header[kHeaderBytes];
    if (file.Read(header, sizeof(header), true) != static_cast<int32_t>(sizeof(header))) {
        GLOG_STATUS(Status::ReadFileFailed);
        return true;
    }
    ByteReader reader(header, sizeof(header));
    uint16_t mz = 0;
    int32_t ntOffset = 0;
    uint16_t machine = 0;
    reader.PeekAt(0, &mz);
    reader.PeekAt(0x3C, &ntOffset);
    if (mz != 0x5A4D || ntOffset <= 0 || ntOffset >= static_cast<int32_t>(kHeaderBytes)) {
        GLOG_STATUS(Status::InvalidFile);
        return true;
    }
    const auto nt = static_cast<size_t>(ntOffset);
    reader.PeekAt(nt + 4, &machine);
    const size_t headersEnd = nt + (machine == 0x8664 ? 264 : 248);
    if (headersEnd > kHeaderBytes) {
        GLOG_STATUS(Status::InvalidFile);
        return true;
    }
    uint32_t address = 0;
    uint32_t size = 0;
    if (machine == 0x14C) {
        reader.PeekAt(nt + 152, &address);
        reader.PeekAt(nt + 156, &size);
    } else if (machine == 0x8664) {
        reader.PeekAt(nt + 168, &address);
        reader.PeekAt(nt + 172, &size);
    } else {
        return true;
    }
    return address != 0 && size != 0;
}

Status VerifyFile(const std::u16string& path, std::u16string* trustStatus, std::u16string* catalogPath) {
    std::u16string name;
    std::u16string catalog;
    uint32_t status = kUnknownStatus;
    const Routines routines = ResolveRoutines();

    if (!HasEmbeddedSignature(path)) {
        status = TrustCode::NoSignature;
    } else if (routines.verifyTrust != nullptr) {
        TrustFileInfo file;
        file.filePath = path.c_str();
        TrustData data;
        data.unionChoice = kChoiceFile;
        data.file = &file;
        status = CallVerifyTrust(routines, &data);
    }

    if (status == TrustCode::NoSignature) {
        if (routines.acquire2 != nullptr && routines.calcHash2 != nullptr) {
            // The verdict comes back in `status`; the checks' own statuses add nothing.
            (void)CatalogCheck(routines, true, u"SHA256", path, &status, &catalog);
            if (status == TrustCode::NoSignature)
                (void)CatalogCheck(routines, true, nullptr, path, &status, &catalog);
        } else if (routines.acquire != nullptr && routines.calcHash != nullptr) {
            (void)CatalogCheck(routines, false, nullptr, path, &status, &catalog);
        }
    }

    TrustStatusName(status, &name);
    if (status != TrustCode::Trusted) {
        // Nearly every file on this system carries no signature at all: that is a fact of the
        // file, not a warning. A signature that is there and fails stays a warning.
        const Logging::LogLevel level = status == TrustCode::NoSignature ? Logging::Debug : Logging::Warning;
        GLOG(level, "WinVerifyTrust returned: %x, %s (%s)", status, Strings::ForLog(name).c_str(),
             Strings::ForLog(path).c_str());
    }
    if (trustStatus != nullptr) *trustStatus = std::move(name);
    if (catalogPath != nullptr) *catalogPath = std::move(catalog);
    return Status::Success;
}

Status GetSignerInfo(const std::u16string& path, SignerInfo* out) {
    if (path.empty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!Utils::PathExists(path)) return GLOG_FAIL(Status::InvalidParameter);

    CodeSignature::FileSource source;
    CodeSignature::ImageLayout layout;
    std::vector<uint8_t> table;
    std::span<const uint8_t> pkcs7;
    CodeSignature::SignedMessage message;
    if (source.Open(path) != Status::Success || CodeSignature::ReadImageLayout(source, &layout) != TrustCode::Trusted ||
        CodeSignature::ReadEmbeddedSignature(source, layout, &table, &pkcs7) != TrustCode::Trusted ||
        message.Parse(pkcs7, kIndirectDataOid) != TrustCode::Trusted) {
        out->exists = false;
        return Status::Success;
    }
    out->exists = true;
    ReadOpusInfo(message.Signer(), out);

    X509* signer = message.SignerCertificate();
    if (signer == nullptr) {
        SystemStatus::Set(kCryptNotFound);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    FillCertificate(signer, &out->signer);

    std::unique_ptr<PKCS7_SIGNER_INFO, decltype(&PKCS7_SIGNER_INFO_free)> counter(
        CodeSignature::DecodeCounterSignature(message.Signer()), PKCS7_SIGNER_INFO_free);
    if (!counter) return Status::Success;
    X509* counterSigner = X509_find_by_issuer_and_serial(message.Message()->d.sign->cert,
                                                         counter->issuer_and_serial->issuer,
                                                         counter->issuer_and_serial->serial);
    if (counterSigner == nullptr) {
        SystemStatus::Set(kCryptNotFound);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    FillCertificate(counterSigner, &out->counterSigner);
    time_t when = 0;
    struct tm local {};
    if (CodeSignature::SigningTime(counter.get(), &when) && localtime_r(&when, &local) != nullptr) {
        char text[64];
        std::snprintf(text, sizeof(text), "%02d/%02d/%04d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                      local.tm_year + 1900, local.tm_hour, local.tm_min);
        out->counterSigner.signingTime = text;
    }
    return Status::Success;
}

}  // namespace gardelin::Authenticode
