// The pieces of Authenticode checking shared by the trust provider (TrustProvider.h), the
// signer reading of Authenticode.h and the fuzz target: where a PE image keeps its
// certificate table, the PKCS#7 in that table, the signed content and the image hash, and
// the checks of a signer with OpenSSL.
//
// Every read of the image goes through an ImageSource with bounds checked against its size,
// and every header or table is taken apart with ByteReader or Der::DerReader. Results are
// trust codes (TrustProvider::TrustCode): 0 when the step passed.
//
// Threads: no shared state; objects belong to one caller.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "foundation/File.h"

namespace gardelin::CodeSignature {

// Bytes of an image, read at offsets checked against Size().
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual uint64_t Size() const = 0;
    // False when [offset, offset + count) is not inside the image or cannot be read.
    virtual bool ReadAt(uint64_t offset, void* out, size_t count) = 0;
};

class SpanSource final : public ImageSource {
public:
    explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t offset, void* out, size_t count) override;

private:
    std::span<const uint8_t> bytes_;
};

// A file opened for reading; Open fails with the File status.
class FileSource final : public ImageSource {
public:
    Status Open(const std::u16string& path);
    int Handle() const { return file_.GetHandle(); }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* out, size_t count) override;

private:
    File file_;
    uint64_t size_ = 0;
};

// Where the parts the image hash leaves out lie. tableOffset and tableSize are the
// security directory's values (both 0 for an image without one).
struct ImageLayout {
    bool is64 = false;
    uint64_t checksumOffset = 0;
    uint64_t entryOffset = 0;
    uint64_t tableOffset = 0;
    uint64_t tableSize = 0;
    bool HasTable() const { return tableOffset != 0 && tableSize != 0; }
};

// The largest certificate table read; real ones are a few KB.
inline constexpr uint64_t kMaxTableSize = 32u << 20;

// Reads the DOS and NT headers: SubjectFormUnknown when the image is not a PE image.
uint32_t ReadImageLayout(ImageSource& source, ImageLayout* out);

// The PKCS#7 of a certificate table holding one PKCS#7 entry: Decode for a table that
// cannot be read; BadDigest for bytes after the signature (beyond the zero padding to a
// multiple of 8).
uint32_t ReadCertificateTable(std::span<const uint8_t> table, std::span<const uint8_t>* pkcs7);

// Reads the image's table into *table and points *pkcs7 into it: NoSignature without a
// table, Decode for a table outside the image or too large, BadDigest when the table does
// not end the image, else as ReadCertificateTable.
uint32_t ReadEmbeddedSignature(ImageSource& source, const ImageLayout& layout, std::vector<uint8_t>* table,
                               std::span<const uint8_t>* pkcs7);

// The image hash: the image without its checksum, the table's directory entry and the
// table; an image without a table is padded with zeros to a multiple of 8 bytes.
uint32_t ComputeImageHash(ImageSource& source, const ImageLayout& layout, const EVP_MD* md,
                          std::vector<uint8_t>* out);

// A PKCS#7 SignedData with one signer, and its content.
class SignedMessage {
public:
    SignedMessage() = default;
    ~SignedMessage();
    SignedMessage(const SignedMessage&) = delete;
    SignedMessage& operator=(const SignedMessage&) = delete;

    // Decode when `der` is not exactly one SignedData with one signer whose content has
    // the type `contentOid` (dotted text).
    uint32_t Parse(std::span<const uint8_t> der, const char* contentOid);

    PKCS7* Message() const { return p7_; }
    PKCS7_SIGNER_INFO* Signer() const { return signer_; }
    // The content's whole encoding (a SEQUENCE).
    std::span<const uint8_t> Content() const { return content_; }
    // The signer's certificate among the message's certificates; null when absent.
    X509* SignerCertificate() const;

private:
    PKCS7* p7_ = nullptr;
    PKCS7_SIGNER_INFO* signer_ = nullptr;
    std::span<const uint8_t> content_;
};

// The image digest named by a signature's indirect data content.
struct IndirectData {
    const EVP_MD* md = nullptr;
    std::span<const uint8_t> digest;
};

// Decode for a malformed content; SubjectFormUnknown when it is not about a PE image;
// Crypto for a digest algorithm other than SHA-1 and SHA-2.
uint32_t ParseIndirectData(std::span<const uint8_t> content, bool requirePeImage, IndirectData* out);

// The digest algorithm of an algorithm identifier's OID (the content of the OID element);
// null for one not accepted.
const EVP_MD* DigestFromOid(std::span<const uint8_t> oid);

// The roots of the "ROOT" stores of every location and the cached CRLs.
class TrustStore {
public:
    TrustStore();
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    X509_STORE* Get() const { return store_; }
    bool HasCrls() const { return hasCrls_; }

private:
    X509_STORE* store_ = nullptr;
    bool hasCrls_ = false;
};

// Checks the message's signer: its certificate (NoSignerCert), its signature over the
// content (BadDigest), a time stamp when there is one (TimeStamp, CounterSignature), the
// chain at the stamp's time or now, and code signing in its extended key usage.
uint32_t VerifySigner(const SignedMessage& message, const TrustStore& roots);

// The signer's legacy counter-signature (unauthenticated attribute 1.2.840.113549.1.9.6),
// decoded; null when there is none or it cannot be decoded. Free with
// PKCS7_SIGNER_INFO_free.
PKCS7_SIGNER_INFO* DecodeCounterSignature(PKCS7_SIGNER_INFO* signer);

// The signing time attribute of a signer info, as seconds since 1970 UTC.
bool SigningTime(PKCS7_SIGNER_INFO* signer, time_t* out);

// The simple display name of a name: CN, else OU, else O, else e-mail; empty when none.
std::string SimpleDisplayName(X509_NAME* name);

// "0a 1b 2c ": the serial's bytes, most significant first, each followed by a blank.
std::string SerialText(const ASN1_INTEGER* serial);

}  // namespace gardelin::CodeSignature
