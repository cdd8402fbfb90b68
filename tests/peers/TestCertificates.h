// Certificates and keys made at test time with OpenSSL, for the test peers and the tests
// that talk to them. Nothing here is ever written into the repository: every run makes its
// own keys.
//
// The shared set (TestCertificates::Shared) is made once per process on first use:
// - ca: the test CA the peers' server certificates chain to;
// - server: a server certificate for "localhost" and 127.0.0.1, issued by ca;
// - wrongNameServer: a server certificate for "wrong-name.invalid" only, issued by ca;
// - clientCa and client: the CA the peer trusts for client certificates and a client
//   certificate (common name "gardelin-test-client") issued by it;
// - untrustedCa and untrustedServer: a CA nobody trusts and a server certificate for
//   "localhost" and 127.0.0.1 issued by it.
// Keys are EC P-256 written as PKCS#8 "PRIVATE KEY" PEM; certificates are PEM.
//
// Threads: Shared is safe to call from any thread; the set is read-only afterwards.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace gardelin::testing {

// One certificate and its private key, owned, with their PEM texts.
class CertifiedKey {
public:
    CertifiedKey() = default;
    CertifiedKey(CertifiedKey&& other) noexcept;
    CertifiedKey& operator=(CertifiedKey&& other) noexcept;
    CertifiedKey(const CertifiedKey&) = delete;
    CertifiedKey& operator=(const CertifiedKey&) = delete;
    ~CertifiedKey();

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string certificatePem;
    std::string keyPem;
};

struct CertificateSpec {
    std::string commonName;
    bool isCa = false;
    bool serverAuth = false;
    bool clientAuth = false;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};

// Makes a fresh EC P-256 key and a certificate for it, issued by `issuer` (self-signed when
// issuer is null). Returns false when OpenSSL fails.
bool IssueCertificate(const CertificateSpec& spec, const CertifiedKey* issuer, CertifiedKey* out);

// The curl pin of a certificate's public key: "sha256//" and the base64 of the SHA-256 of
// its DER SubjectPublicKeyInfo.
std::string PublicKeyPin(X509* certificate);

class TestCertificates {
public:
    // The process-wide set, made on first use; aborts the test program when OpenSSL cannot
    // make it (nothing could run without it).
    static const TestCertificates& Shared();

    // A new independent set; null when OpenSSL fails.
    static std::unique_ptr<TestCertificates> Make();

    CertifiedKey ca;
    CertifiedKey server;
    CertifiedKey wrongNameServer;
    CertifiedKey clientCa;
    CertifiedKey client;
    CertifiedKey untrustedCa;
    CertifiedKey untrustedServer;
    // PublicKeyPin(server.certificate).
    std::string serverPin;
};

// Writes text to a new file (mode 0600); false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace gardelin::testing
