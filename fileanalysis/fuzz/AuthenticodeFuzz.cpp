// Fuzzes the reading of an image's Authenticode signature from untrusted bytes: the PE
// headers, the certificate table, the PKCS#7 SignedData and its signed content, the image
// hash, the signer's certificates and counter-signature, and the trust list of a catalog.
// No crash, no read outside the bytes, and a table that reads is inside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "fileanalysis/CatalogStore.h"
#include "fileanalysis/CodeSignature.h"

namespace {

void ReadMessage(const gardelin::CodeSignature::SignedMessage& message) {
    using namespace gardelin;
    CodeSignature::IndirectData indirect;
    CodeSignature::ParseIndirectData(message.Content(), true, &indirect);
    if (X509* signer = message.SignerCertificate()) {
        CodeSignature::SimpleDisplayName(X509_get_subject_name(signer));
        CodeSignature::SerialText(X509_get0_serialNumber(signer));
    }
    if (PKCS7_SIGNER_INFO* counter = CodeSignature::DecodeCounterSignature(message.Signer())) {
        time_t when = 0;
        CodeSignature::SigningTime(counter, &when);
        PKCS7_SIGNER_INFO_free(counter);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    const std::span<const uint8_t> bytes(data, size);

    // The input as an image.
    CodeSignature::SpanSource source(bytes);
    CodeSignature::ImageLayout layout;
    if (CodeSignature::ReadImageLayout(source, &layout) == 0) {
        std::vector<uint8_t> table;
        std::span<const uint8_t> pkcs7;
        if (CodeSignature::ReadEmbeddedSignature(source, layout, &table, &pkcs7) == 0) {
            if (layout.tableOffset + layout.tableSize != size || pkcs7.size() > table.size()) std::abort();
            CodeSignature::SignedMessage message;
            if (message.Parse(pkcs7, "1.3.6.1.4.1.311.2.1.4") == 0) ReadMessage(message);
        }
        std::vector<uint8_t> hash;
        CodeSignature::ComputeImageHash(source, layout, EVP_sha256(), &hash);
    }

    // The input as a certificate table, and as a catalog.
    std::span<const uint8_t> pkcs7;
    CodeSignature::ReadCertificateTable(bytes, &pkcs7);
    CodeSignature::SignedMessage catalog;
    if (catalog.Parse(bytes, CatalogStore::kTrustListOid) == 0) {
        static const uint8_t kHash[20] = {};
        CatalogStore::FindMember(catalog.Content(), CatalogStore::MemberTag(kHash), kHash);
    }
    return 0;
}
