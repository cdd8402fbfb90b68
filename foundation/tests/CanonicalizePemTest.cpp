#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/CanonicalizePem.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::string ReadBio(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

// Real PEM texts made by OpenSSL at test time, so the canonical form can be compared with
// what OpenSSL itself writes and read back by it.
class CanonicalizePemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = EVP_EC_gen("P-256");
        ASSERT_NE(key_, nullptr);
        for (int i = 0; i < 3; ++i) certificates_.push_back(MakeCertificate(i));
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key_);
        publicKey_ = ReadBio(bio);
        BIO_free(bio);
        bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
        privateKey_ = ReadBio(bio);
        BIO_free(bio);
    }

    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        certificates_.clear();
    }

    static std::string MakeCertificate(int serial) {
        X509* x509 = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x509), serial + 1);
        X509_gmtime_adj(X509_getm_notBefore(x509), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
        X509_set_pubkey(x509, key_);
        const std::string cn = "gardelin-test-" + std::to_string(serial);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(x509, name);
        X509_sign(x509, key_, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x509);
        std::string pem = ReadBio(bio);
        BIO_free(bio);
        X509_free(x509);
        return pem;
    }

    static std::string Replace(std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    }

    static std::string Compact(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out.push_back(c);
        }
        return out;
    }

    static EVP_PKEY* key_;
    static std::vector<std::string> certificates_;
    static std::string publicKey_;
    static std::string privateKey_;
};

EVP_PKEY* CanonicalizePemTest::key_ = nullptr;
std::vector<std::string> CanonicalizePemTest::certificates_;
std::string CanonicalizePemTest::publicKey_;
std::string CanonicalizePemTest::privateKey_;

TEST_F(CanonicalizePemTest, DamagedCertificateComesBackAsOpenSslWroteIt) {
    const std::string& pem = certificates_[0];
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"proper", pem},
        {"one line, blanks removed", Compact(pem)},
        {"line feeds as blanks", Replace(pem, "\n", " ")},
        {"carriage return line ends", Replace(pem, "\n", "\r\n")},
        {"tabs and blanks around", "\t  \r\n" + Replace(pem, "\n", "\n\t ") + "   \n"},
        {"marker blanks as line breaks", Replace(Replace(pem, "BEGIN ", "BEGIN\n"), "END ", "END\r\n")},
        {"text before the block", "subject=CN = test\n" + pem},
        {"text after the block", pem + "trailing junk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalizePem::Canonicalize(c.text), pem);
    }
}

TEST_F(CanonicalizePemTest, BundleGivesEveryCertificateInOrder) {
    const std::string bundle = "  junk \n" + Compact(certificates_[0]) + "\r\n\r\n" +
                               Replace(certificates_[1], "\n", " ") + "---- not pem ----\t" +
                               certificates_[2];
    std::vector<std::string> blocks{"stale"};
    ASSERT_EQ(CanonicalizePem::SplitBlocks(bundle, &blocks), Status::Success);
    EXPECT_EQ(blocks, certificates_);

    // OpenSSL reads all three from the canonical text.
    const std::string canonical = CanonicalizePem::Canonicalize(bundle);
    EXPECT_EQ(canonical, certificates_[0] + certificates_[1] + certificates_[2]);
    BIO* bio = BIO_new_mem_buf(canonical.data(), static_cast<int>(canonical.size()));
    int read = 0;
    while (X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++read;
        X509_free(x509);
    }
    BIO_free(bio);
    EXPECT_EQ(read, 3);
}

TEST_F(CanonicalizePemTest, KindIsChosenOnceAndOnlyItsBlocksReturned) {
    const std::string rsa =
        "-----BEGIN RSA PRIVATE KEY-----\nTUlJQm9nSUJBQUpCQUtq\n-----END RSA PRIVATE KEY-----\n";
    const struct {
        const char* name;
        std::string text;
        int32_t status;
        std::string expected;
    } cases[] = {
        // A certificate anywhere wins over every key.
        {"key then certificate", privateKey_ + certificates_[1], 0, certificates_[1]},
        {"rsa key then certificate", rsa + certificates_[0], 0, certificates_[0]},
        // RSA keys are found anywhere too.
        {"rsa key after text", "key:\n" + Replace(rsa, "\n", " "), 0, rsa},
        {"rsa key before public key", publicKey_ + rsa, 0, rsa},
        // Public and private keys only at the very start (whitespace aside).
        {"public key", " \r\n" + Replace(publicKey_, "\n", ""), 0, publicKey_},
        {"public key after text", "k" + publicKey_, -3, ""},
        {"private key", "\t" + Replace(privateKey_, "\n", "\r\n"), 0, privateKey_},
        {"private key after text", "x " + privateKey_, -3, ""},
        // Nothing recognised.
        {"empty", "", -3, ""},
        {"only whitespace", " \r\n\t", -3, ""},
        {"no markers", "MIIBkTCB+wIJAK", -3, ""},
        {"unknown label", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n", -3, ""},
        {"certificate request", "-----BEGIN CERTIFICATE REQUEST-----\nAA\n-----END CERTIFICATE REQUEST-----",
         -3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> blocks{"stale"};
        EXPECT_EQ(CanonicalizePem::SplitBlocks(c.text, &blocks), c.status);
        if (c.status == 0) {
            EXPECT_EQ(blocks, std::vector<std::string>{c.expected});
        } else {
            EXPECT_EQ(blocks, std::vector<std::string>{"stale"});  // replaced only on success
        }
        EXPECT_EQ(CanonicalizePem::Canonicalize(c.text), c.expected);
    }
}

TEST_F(CanonicalizePemTest, MissingEndMarkerFailsTheWholeSplit) {
    const std::string text = certificates_[0] + "-----BEGIN CERTIFICATE-----\nMIIB\n";
    LogCapture capture;
    std::vector<std::string> blocks{"stale"};
    EXPECT_EQ(CanonicalizePem::SplitBlocks(text, &blocks), Status::InvalidParameter);
    EXPECT_EQ(blocks, std::vector<std::string>{"stale"});
    EXPECT_EQ(CanonicalizePem::Canonicalize(text), "");
    EXPECT_EQ(CanonicalizePem::Canonicalize("-----BEGIN CERTIFICATE-----MIIB"), "");
    // An end marker before the begin marker does not close it.
    EXPECT_EQ(CanonicalizePem::Canonicalize("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nAA"),
              "");
    bool traced = false;
    for (const auto& line : capture.Lines()) {
        if (line.text.rfind("CanonicalizePem:", 0) == 0) traced = line.level == Logging::Trace;
    }
    EXPECT_TRUE(traced);
}

TEST_F(CanonicalizePemTest, BodyIsCutIntoLinesOf64) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    const std::string a64(64, 'A');
    const struct {
        const char* name;
        std::string body;
        std::string lines;
    } cases[] = {
        {"empty body", "", ""},
        {"short", "QUJD", "QUJD\n"},
        {"exactly 64", a64, a64 + "\n"},
        {"65", a64 + "B", a64 + "\nB\n"},
        {"three lines", a64 + a64 + "xyz=", a64 + "\n" + a64 + "\nxyz=\n"},
        // Lines of another length are re-cut.
        {"lines of 76", std::string(76, 'C') + "\n" + std::string(20, 'D'),
         std::string(64, 'C') + "\n" + std::string(12, 'C') + std::string(20, 'D') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalizePem::Canonicalize(begin + c.body + "\n" + end), begin + c.lines + end);
    }
}

TEST_F(CanonicalizePemTest, TextEndsAtItsFirstZeroByte) {
    std::string text = certificates_[0];
    text.insert(30, 1, '\0');
    EXPECT_EQ(CanonicalizePem::Canonicalize(text), "");
    EXPECT_EQ(CanonicalizePem::Canonicalize(certificates_[0] + std::string(1, '\0') + certificates_[1]),
              certificates_[0]);
}

TEST(CanonicalizePem, Parameters) {
    std::vector<std::string> blocks;
    EXPECT_EQ(CanonicalizePem::SplitBlocks(static_cast<const char*>(nullptr), &blocks),
              Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::SplitBlocks("x", nullptr), Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::Canonicalize(static_cast<const char*>(nullptr)), "");

    const char* b = "<b>";
    const char* e = "<e>";
    EXPECT_EQ(CanonicalizePem::ExtractBlocks(nullptr, b, e, "B\n", "E\n", &blocks), Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", nullptr, e, "B\n", "E\n", &blocks),
              Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", b, nullptr, "B\n", "E\n", &blocks),
              Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", b, e, nullptr, "E\n", &blocks), Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", b, e, "B\n", nullptr, &blocks), Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", b, e, "B\n", "E\n", nullptr), Status::InvalidParameter);
    // Empty markers would match everywhere without moving on.
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", "", e, "B\n", "E\n", &blocks), Status::InvalidParameter);
    EXPECT_EQ(CanonicalizePem::ExtractBlocks("x", b, "", "B\n", "E\n", &blocks), Status::InvalidParameter);

    // Any marker pair works; no begin marker is success with an empty list.
    blocks = {"stale"};
    ASSERT_EQ(CanonicalizePem::ExtractBlocks("zz<b>12<e>zz<b><e><b>3<e>", b, e, "B\n", "E\n", &blocks),
              Status::Success);
    EXPECT_EQ(blocks, (std::vector<std::string>{"B\n12\nE\n", "B\nE\n", "B\n3\nE\n"}));
    ASSERT_EQ(CanonicalizePem::ExtractBlocks("nothing", b, e, "B\n", "E\n", &blocks), Status::Success);
    EXPECT_TRUE(blocks.empty());
}

}  // namespace
}  // namespace gardelin
