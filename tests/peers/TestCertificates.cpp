#include "tests/peers/TestCertificates.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/Descriptor.h"

namespace gardelin::testing {

namespace {

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool SetRandomSerial(X509* certificate) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7f;  // keep the serial positive
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (number == nullptr) return false;
    const bool set = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    return set;
}

}  // namespace

CertifiedKey::CertifiedKey(CertifiedKey&& other) noexcept
    : certificate(std::exchange(other.certificate, nullptr)),
      key(std::exchange(other.key, nullptr)),
      certificatePem(std::move(other.certificatePem)),
      keyPem(std::move(other.keyPem)) {}

CertifiedKey& CertifiedKey::operator=(CertifiedKey&& other) noexcept {
    if (this != &other) {
        X509_free(certificate);
        EVP_PKEY_free(key);
        OPENSSL_cleanse(keyPem.data(), keyPem.size());
        certificate = std::exchange(other.certificate, nullptr);
        key = std::exchange(other.key, nullptr);
        certificatePem = std::move(other.certificatePem);
        keyPem = std::move(other.keyPem);
    }
    return *this;
}

CertifiedKey::~CertifiedKey() {
    X509_free(certificate);
    EVP_PKEY_free(key);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
}

bool IssueCertificate(const CertificateSpec& spec, const CertifiedKey* issuer, CertifiedKey* out) {
    CertifiedKey made;
    made.key = EVP_EC_gen("P-256");
    made.certificate = X509_new();
    if (made.key == nullptr || made.certificate == nullptr) return false;
    X509* certificate = made.certificate;
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate : certificate;
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key : made.key;

    if (X509_set_version(certificate, 2) != 1 || !SetRandomSerial(certificate)) return false;
    // An hour back so clocks a little apart still agree.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate), 2 * 24 * 3600) == nullptr) {
        return false;
    }
    X509_NAME* name = X509_get_subject_name(certificate);
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Corvane Gardelin Tests"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1,
                                   0) != 1) {
        return false;
    }
    if (X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) != 1 ||
        X509_set_pubkey(certificate, made.key) != 1) {
        return false;
    }

    bool ok = AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash") &&
              AddExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
    if (spec.isCa) {
        ok = ok && AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
        std::string usages;
        if (spec.serverAuth) usages = "serverAuth";
        if (spec.clientAuth) usages += usages.empty() ? "clientAuth" : ",clientAuth";
        if (!usages.empty())
            ok = ok && AddExtension(certificate, issuerCertificate, NID_ext_key_usage, usages);
    }
    std::string alternativeNames;
    for (const auto& dns : spec.dnsNames)
        alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : spec.ipAddresses)
        alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + ip;
    if (!alternativeNames.empty()) {
        ok = ok && AddExtension(certificate, issuerCertificate, NID_subject_alt_name, alternativeNames);
    }
    if (!ok || X509_sign(certificate, signingKey, EVP_sha256()) <= 0) return false;

    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return false;
    ok = PEM_write_bio_X509(bio, certificate) == 1;
    made.certificatePem = BioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    if (!ok || bio == nullptr) {
        BIO_free(bio);
        return false;
    }
    ok = PEM_write_bio_PrivateKey(bio, made.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    made.keyPem = BioText(bio);
    BIO_free(bio);
    if (!ok) return false;
    *out = std::move(made);
    return true;
}

std::string PublicKeyPin(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int encodedLength = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" +
           std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(encodedLength));
}

std::unique_ptr<TestCertificates> TestCertificates::Make() {
    auto set = std::make_unique<TestCertificates>();
    const std::vector<std::string> localNames = {"localhost"};
    const std::vector<std::string> localAddresses = {"127.0.0.1"};
    const bool ok =
        IssueCertificate({"Gardelin Test CA", true, false, false, {}, {}}, nullptr, &set->ca) &&
        IssueCertificate({"localhost", false, true, false, localNames, localAddresses}, &set->ca,
                         &set->server) &&
        IssueCertificate({"wrong-name.invalid", false, true, false, {"wrong-name.invalid"}, {}}, &set->ca,
                         &set->wrongNameServer) &&
        IssueCertificate({"Gardelin Test Client CA", true, false, false, {}, {}}, nullptr, &set->clientCa) &&
        IssueCertificate({"gardelin-test-client", false, false, true, {}, {}}, &set->clientCa,
                         &set->client) &&
        IssueCertificate({"Gardelin Untrusted CA", true, false, false, {}, {}}, nullptr, &set->untrustedCa) &&
        IssueCertificate({"localhost", false, true, false, localNames, localAddresses}, &set->untrustedCa,
                         &set->untrustedServer);
    if (!ok) return nullptr;
    set->serverPin = PublicKeyPin(set->server.certificate);
    if (set->serverPin.empty()) return nullptr;
    return set;
}

const TestCertificates& TestCertificates::Shared() {
    // Never freed: it must outlive every user, OpenSSL's own clean-up at exit included.
    static std::once_flag once;
    static TestCertificates* shared = nullptr;
    std::call_once(once, [] { shared = Make().release(); });
    if (shared == nullptr) {
        std::fprintf(stderr, "TestCertificates: OpenSSL could not make the test certificates\n");
        std::abort();
    }
    return *shared;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    Platform::Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.Get(), text.data() + written, text.size() - written);
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return fd.Close() == 0;
}

}  // namespace gardelin::testing
