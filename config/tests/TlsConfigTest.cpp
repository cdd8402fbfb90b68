// TLS options read from the policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/TlsConfig.h"
#include "config/tests/ConfigTestSupport.h"
#include "foundation/testing/LogCapture.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

using testing::FindAction;
using testing::LoadPolicy;
using testing::LogCapture;

// The PEM text with its line structure lost, as it arrives inside a YAML value.
std::string Flatten(const std::string& pem) {
    std::string flat;
    for (char c : pem) {
        if (c != '\n' && c != '\r') flat += c;
    }
    return flat;
}

std::string TlsPolicy(const std::string& sslBody) {
    return "output:\n  brindlebase:\n    ssl:\n" + sslBody;
}

class TlsConfigTest : public ::testing::Test {
protected:
    testing::PrivateRoot root_;
};

TEST_F(TlsConfigTest, VerificationModes) {
    struct Case {
        const char* mode;  // null: key absent
        bool peer;
        bool hostname;
        Status status;
        const char* warning;
    };
    const Case cases[] = {
        {nullptr, true, true, 0, nullptr},
        {"full", true, true, 0, nullptr},
        {"certificate", true, false, 0, "TLS hostname verification disabled"},
        {"none", false, false, 0, "TLS peer and hostname verification disabled"},
        {"None", true, true, Status::InvalidConfiguration, nullptr},
        {"strict", true, true, Status::InvalidConfiguration, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(absent)");
        Map document;
        Map response;
        LoadPolicy(TlsPolicy(c.mode ? std::string("      verification_mode: ") + c.mode + "\n"
                                    : std::string("      ca_sha256: abc\n")),
                   &document);
        TlsConfig tls;
        // Whatever an object held before, the read starts from full verification.
        tls.verifyPeer = false;
        tls.verifyHostname = false;
        std::string error;
        LogCapture capture;
        EXPECT_EQ(tls.Read(document, "output.brindlebase.ssl", response, &error), c.status);
        EXPECT_EQ(tls.verifyPeer, c.peer);
        EXPECT_EQ(tls.verifyHostname, c.hostname);
        if (c.status != 0) {
            EXPECT_EQ(error, "Invalid TLS validation configuration");
            EXPECT_TRUE(capture.Contains(
                std::string("Unrecognized output.brindlebase.ssl.verification_mode: ") + c.mode));
        } else {
            EXPECT_TRUE(error.empty());
        }
        size_t warnings = 0;
        for (const auto& line : capture.Lines()) {
            if (line.level == Logging::Warning &&
                line.text.find("verification disabled") != std::string::npos) {
                ++warnings;
                EXPECT_NE(line.text.find(c.warning ? c.warning : "?"), std::string::npos) << line.text;
            }
        }
        EXPECT_EQ(warnings, c.warning ? 1u : 0u);
    }
}

TEST_F(TlsConfigTest, ReadsAuthoritiesClientPairAndPin) {
    const auto& certs = testing::TestCertificates::Shared();
    Map document;
    LoadPolicy(TlsPolicy("      certificate_authorities:\n"
                         "        - \"" +
                         Flatten(certs.ca.certificatePem) +
                         "\"\n"
                         "        - \"" +
                         Flatten(certs.clientCa.certificatePem) +
                         "\"\n"
                         "      key: \"" +
                         Flatten(certs.client.keyPem) +
                         "\"\n"
                         "      certificate: \"" +
                         Flatten(certs.client.certificatePem) +
                         "\"\n"
                         "      ca_sha256: \"AB:CD\"\n"
                         "      verification_mode: full\n"),
               &document);
    Map response;
    TlsConfig tls;
    std::string error;
    EXPECT_EQ(tls.Read(document, "output.brindlebase.ssl", response, &error), 0);
    EXPECT_EQ(tls.certificateAuthorities, certs.ca.certificatePem + certs.clientCa.certificatePem);
    EXPECT_EQ(tls.key, certs.client.keyPem);
    EXPECT_EQ(tls.certificate, certs.client.certificatePem);
    EXPECT_EQ(tls.caSha256, "AB:CD");
}

TEST_F(TlsConfigTest, TheEndOfTheAuthorityListCostsStrictModeNothing) {
    Map document;
    LoadPolicy("inputs:\n  - policy:\n      strict: advanced\n" +
                   TlsPolicy("      verification_mode: full\n      key: \"\"\n      certificate: \"\"\n"
                             "      ca_sha256: \"\"\n      certificate_authorities: []\n"),
               &document);
    Map response;
    TlsConfig tls;
    std::string error;
    EXPECT_EQ(tls.Read(document, "output.brindlebase.ssl", response, &error), 0);
    EXPECT_FALSE(FindAction(response, "load_config").found);
    // The logged keys do reach it.
    Map bare;
    LoadPolicy("inputs:\n  - policy:\n      strict: advanced\n", &bare);
    EXPECT_EQ(tls.Read(bare, "output.brindlebase.ssl", response, &error), 0);
    EXPECT_EQ(FindAction(response, "load_config").status, "warning");
}

TEST_F(TlsConfigTest, SystemRootsAreAppendedWhenTheStoreHasThem) {
    {
        LogCapture capture;
        TlsConfig tls;
        tls.AppendSystemRoots();
        EXPECT_TRUE(tls.certificateAuthorities.empty());
        EXPECT_TRUE(capture.Contains("Failed to read system root certificates"));
    }
    const auto& certs = testing::TestCertificates::Shared();
    const std::filesystem::path bundle = std::filesystem::path(root_.Path()) / "etc/ssl/certs";
    std::filesystem::create_directories(bundle);
    ASSERT_TRUE(testing::WriteTextFile((bundle / "ca-certificates.crt").string(), certs.ca.certificatePem));
    TlsConfig tls;
    tls.AppendSystemRoots();
    EXPECT_NE(tls.certificateAuthorities.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(tls.certificateAuthorities.back(), '\n');
}

TEST_F(TlsConfigTest, AddCertificateAuthorityFromFileTextOrNothing) {
    const auto& certs = testing::TestCertificates::Shared();
    const std::string file = root_.Path() + "/ca.pem";
    // A file's bytes are taken as they are; a missing final line end is added.
    std::string fileText = certs.ca.certificatePem;
    fileText.pop_back();
    ASSERT_TRUE(testing::WriteTextFile(file, fileText));

    std::string target;
    TlsConfig::AddCertificateAuthority(target, file);
    EXPECT_EQ(target, certs.ca.certificatePem);

    TlsConfig::AddCertificateAuthority(target, Flatten(certs.clientCa.certificatePem));
    EXPECT_EQ(target, certs.ca.certificatePem + certs.clientCa.certificatePem);

    LogCapture capture;
    const std::string before = target;
    TlsConfig::AddCertificateAuthority(target, "not a certificate");
    TlsConfig::AddCertificateAuthority(target, root_.Path());  // a directory cannot be read
    EXPECT_EQ(target, before);
    EXPECT_TRUE(capture.Contains("Invalid PEM or path: not a certificate"));
    EXPECT_TRUE(capture.Contains("Invalid PEM or path: " + root_.Path()));
}

TEST_F(TlsConfigTest, AnInvalidClientKeyIsNotLogged) {
    Map document;
    LoadPolicy(TlsPolicy("      key: \"secret-key-material\"\n"), &document);
    Map response;
    TlsConfig tls;
    std::string error;
    LogCapture capture;
    EXPECT_EQ(tls.Read(document, "output.brindlebase.ssl", response, &error), 0);
    EXPECT_TRUE(tls.key.empty());
    EXPECT_TRUE(capture.Contains("Invalid PEM or path: (withheld)"));
    EXPECT_FALSE(capture.Contains("secret-key-material"));
}

TEST_F(TlsConfigTest, LogShowsFlagsAndPin) {
    TlsConfig tls;
    tls.verifyHostname = false;
    tls.caSha256 = "00FF";
    LogCapture capture;
    tls.Log();
    EXPECT_TRUE(capture.Contains("    Verify TLS Peer          : yes"));
    EXPECT_TRUE(capture.Contains("    Verify TLS Peer Hostname : no"));
    EXPECT_TRUE(capture.Contains("    CA SHA256                : 00FF"));
}

}  // namespace
}  // namespace gardelin
