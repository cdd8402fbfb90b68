// Authenticode verification and signer reading on the committed fixtures (small PE32 and
// PE32+ programs signed offline, see fixtures/authenticode/make-fixtures.sh), with
// `osslsigncode verify` as the oracle of every verdict, and on tampered copies made here.
//
// Each test runs under a private root whose local-machine "ROOT" store holds the fixtures'
// test root, whose CRL cache holds the root's revocation list and whose catalog store holds
// the fixture catalog; the local time zone is UTC.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fileanalysis/Authenticode.h"
#include "fileanalysis/CodeSignature.h"
#include "fileanalysis/TrustProvider.h"
#include "fileanalysis/testing/ProgramOutput.h"
#include "foundation/Strings.h"
#include "foundation/WinApi.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(GARDELIN_SOURCE_DIR) / "fileanalysis" / "tests" / "fixtures" / "authenticode";

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    (void)Strings::Utf8ToWide(text, &wide);
    return wide;
}

// Runs a program without a shell, its output thrown away; its exit code, or -1.
int RunProgram(const std::vector<std::string>& arguments) {
    return testing::RunProgram(arguments).exitCode;
}

class AuthenticodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(root_.Path());
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fs::create_directories(root_ / "etc/ssl/certs");
        fs::copy_file(kFixtures / "test-root.pem", root_ / "etc/ssl/certs/ca-certificates.crt");
        fs::create_directories(Platform::StateDir() + "/crl");
        fs::copy_file(kFixtures / "test-root.crl", Platform::StateDir() + "/crl/test-root.crl");
        fs::create_directories(CatalogDirectory());
        fs::copy_file(kFixtures / "fixture.cat", CatalogDirectory() + "/fixture.cat");
    }
    void TearDown() override {
        if (hadTz_) {
            ::setenv("TZ", savedTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        Platform::SetRoot("");
    }

    static std::string CatalogDirectory() { return Platform::StateDir() + "/catroot"; }

    // The status name and catalog path VerifyFile gives.
    static std::pair<std::string, std::string> Verify(const fs::path& path) {
        std::u16string status = u"unset";
        std::u16string catalog = u"unset";
        EXPECT_EQ(Authenticode::VerifyFile(Wide(path.string()), &status, &catalog), Status::Success);
        return {Strings::ForLog(status), Strings::ForLog(catalog)};
    }

    // A copy of a fixture in the test's directory, changed by `edit`.
    template <typename Edit>
    fs::path Tampered(const std::string& fixture, const std::string& name, Edit edit) {
        const std::string content = testing::ReadFile(kFixtures / fixture);
        std::vector<char> bytes(content.begin(), content.end());
        edit(bytes);
        const fs::path path = root_ / name;
        testing::WriteFile(path, std::string_view(bytes.data(), bytes.size()));
        return path;
    }

    testing::TempDir root_{"authenticode"};
    std::string savedTz_;
    bool hadTz_ = false;
};

struct Expected {
    const char* fixture;
    const char* status;
    bool viaCatalog;
    bool exists;
    const char* signerSubject;
    const char* signerIssuer;
    const char* signerSerial;  // empty: not checked
    const char* counterSubject;
    const char* signingTime;
};

// Every fixture: its verdict, the catalog it came from, and what its signature names.
const Expected kTable[] = {
    // 3,072 bytes: shorter than the header look, so it reaches the verifier unexamined.
    {"signed-sha256.exe", "trusted", false, true, "Corvane Test Signer", "Corvane Test Root", "0a 1b 2c ", "", ""},
    // SHA-1 digest, RSA signer named by its OU, RFC 3161 stamp (no legacy counter-signer).
    {"stamped-sha1-x64.exe", "trusted", false, true, "Corvane Build Unit", "Corvane Test Root", "", "", ""},
    // Expired now, valid at the verified stamp's time.
    {"expired-stamped-x64.exe", "trusted", false, true, "Corvane Expired Signer", "Corvane Test Root", "", "", ""},
    {"expired-countersigned.exe", "trusted", false, true, "Corvane Expired Signer", "Corvane Test Root", "",
     "Corvane Test Time Stamping", "07/04/2020 13:05"},
    {"expired.exe", "errorExpired", false, true, "Corvane Expired Signer", "Corvane Test Root", "", "", ""},
    {"untrusted-root.exe", "errorUntrustedRoot", false, true, "Corvane Untrusted Signer", "Corvane Untrusted Root", "",
     "", ""},
    {"wrong-usage.exe", "errorWrongUsage", false, true, "Corvane Server", "Corvane Test Root", "", "", ""},
    {"revoked.exe", "errorRevoked", false, true, "Corvane Revoked Signer", "Corvane Test Root", "", "", ""},
    // Listed in the catalog by their SHA-256 (64-bit) and SHA-1 (32-bit) image hashes.
    {"unsigned-x64.exe", "trusted", true, false, "", "", "", "", ""},
    {"unsigned.exe", "trusted", true, false, "", "", "", "", ""},
};

TEST_F(AuthenticodeTest, FixturesGiveTheirStatusCatalogAndSigner) {
    for (const Expected& row : kTable) {
        SCOPED_TRACE(row.fixture);
        const auto [status, catalog] = Verify(kFixtures / row.fixture);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(catalog, row.viaCatalog ? CatalogDirectory() + "/fixture.cat" : "");

        SignerInfo info;
        ASSERT_EQ(Authenticode::GetSignerInfo(Wide((kFixtures / row.fixture).string()), &info), Status::Success);
        EXPECT_EQ(info.exists, row.exists);
        EXPECT_EQ(Strings::ForLog(info.signer.subjectName), row.signerSubject);
        EXPECT_EQ(Strings::ForLog(info.signer.issuerName), row.signerIssuer);
        if (row.signerSerial[0] != '\0') {
            EXPECT_EQ(info.signer.serialNumber, row.signerSerial);
        }
        if (row.exists) {
            EXPECT_FALSE(info.signer.serialNumber.empty());
            EXPECT_EQ(info.signer.serialNumber.back(), ' ');
            EXPECT_EQ(Strings::ForLog(info.programName), "Gardelin Fixture");
            EXPECT_EQ(Strings::ForLog(info.moreInfoLink), "https://corvane.invalid/gardelin");
        }
        EXPECT_EQ(Strings::ForLog(info.counterSigner.subjectName), row.counterSubject);
        EXPECT_EQ(info.counterSigner.signingTime, row.signingTime);
        EXPECT_TRUE(info.signer.signingTime.empty());
    }
}

TEST_F(AuthenticodeTest, OsslsigncodeAgreesOnEveryFixture) {
    if (RunProgram({"osslsigncode", "--version"}) != 0) GTEST_SKIP() << "osslsigncode is not installed";
    const std::string rootPem = (kFixtures / "test-root.pem").string();
    for (const Expected& row : kTable) {
        SCOPED_TRACE(row.fixture);
        std::vector<std::string> command = {"osslsigncode", "verify", "-CAfile", rootPem, "-TSA-CAfile", rootPem,
                                            "-CRLfile", (kFixtures / "test-root.crl").string()};
        if (row.viaCatalog) {
            command.push_back("-catalog");
            command.push_back((kFixtures / "fixture.cat").string());
        }
        command.push_back("-in");
        command.push_back((kFixtures / row.fixture).string());
        const bool oracleTrusts = RunProgram(command) == 0;
        EXPECT_EQ(Verify(kFixtures / row.fixture).first == "trusted", oracleTrusts);
    }
}

TEST_F(AuthenticodeTest, TamperedCopiesFail) {
    CodeSignature::FileSource source;
    ASSERT_EQ(source.Open(Wide((kFixtures / "signed-sha256.exe").string())), Status::Success);
    CodeSignature::ImageLayout layout;
    ASSERT_EQ(CodeSignature::ReadImageLayout(source, &layout), 0u);
    ASSERT_TRUE(layout.HasTable());
    const size_t table = layout.tableOffset;
    const size_t entry = layout.entryOffset;

    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> edit;
        const char* status;
    };
    const Case cases[] = {
        {"flipped code byte", [](std::vector<char>& b) { b[0x400] ^= 0x01; }, "errorBadDigest"},
        {"flipped signature byte", [&](std::vector<char>& b) { b[b.size() - 40] ^= 0x01; }, "errorBadDigest"},
        {"appended bytes", [](std::vector<char>& b) { b.insert(b.end(), 16, '\0'); }, "errorBadDigest"},
        {"cut table", [](std::vector<char>& b) { b.resize(b.size() - 100); }, "errorDecode"},
        // Eight more bytes inside the table (entry and directory grown to hold them).
        {"bytes after the signature",
         [&](std::vector<char>& b) {
             b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
             for (size_t at : {entry + 4, table}) {
                 uint32_t value = 0;
                 std::memcpy(&value, &b[at], 4);
                 value += 8;
                 std::memcpy(&b[at], &value, 4);
             }
         },
         "errorBadDigest"},
        {"table entry of another type", [&](std::vector<char>& b) { b[table + 6] = 1; }, "errorDecode"},
        {"table offset inside the headers",
         [&](std::vector<char>& b) {
             const uint32_t inside = 0x40;
             std::memcpy(&b[entry], &inside, 4);
         },
         "errorDecode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = Tampered("signed-sha256.exe", "tampered.exe", c.edit);
        EXPECT_EQ(Verify(path).first, c.status);
    }
}

// The signature re-encoded without its certificates: the signer cannot be found.
TEST_F(AuthenticodeTest, SignatureWithoutTheSignersCertificate) {
    CodeSignature::FileSource source;
    ASSERT_EQ(source.Open(Wide((kFixtures / "signed-sha256.exe").string())), Status::Success);
    CodeSignature::ImageLayout layout;
    std::vector<uint8_t> table;
    std::span<const uint8_t> der;
    ASSERT_EQ(CodeSignature::ReadImageLayout(source, &layout), 0u);
    ASSERT_EQ(CodeSignature::ReadEmbeddedSignature(source, layout, &table, &der), 0u);
    const unsigned char* p = der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p7, nullptr);
    sk_X509_pop_free(p7->d.sign->cert, X509_free);
    p7->d.sign->cert = nullptr;
    unsigned char* encoded = nullptr;
    const int length = i2d_PKCS7(p7, &encoded);
    PKCS7_free(p7);
    ASSERT_GT(length, 0);
    std::vector<char> entry(8 + ((static_cast<size_t>(length) + 7) & ~size_t{7}), '\0');
    const uint32_t entryLength = static_cast<uint32_t>(entry.size());
    const uint16_t revision = 0x0200, type = 2;
    std::memcpy(&entry[0], &entryLength, 4);
    std::memcpy(&entry[4], &revision, 2);
    std::memcpy(&entry[6], &type, 2);
    std::memcpy(&entry[8], encoded, static_cast<size_t>(length));
    OPENSSL_free(encoded);

    const fs::path path = Tampered("signed-sha256.exe", "no-certs.exe", [&](std::vector<char>& b) {
        b.resize(layout.tableOffset);
        b.insert(b.end(), entry.begin(), entry.end());
        std::memcpy(&b[layout.entryOffset + 4], &entryLength, 4);
    });
    EXPECT_EQ(Verify(path).first, "errorNoSignerCert");
    SignerInfo info;
    testing::LogCapture log;
    EXPECT_EQ(Authenticode::GetSignerInfo(Wide(path.string()), &info), Status::ExternalFailure);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(Strings::ForLog(info.programName), "Gardelin Fixture");
    EXPECT_TRUE(log.Contains("because of system status"));
}

TEST_F(AuthenticodeTest, UnsignedFileNoCatalogListsGivesNoSignatureAndOneDebugLine) {
    fs::remove(CatalogDirectory() + "/fixture.cat");
    // A file without any signature is the common case here: a line at debug, no warning.
    {
        testing::LogCapture warnings(Logging::Warning);
        EXPECT_EQ(Verify(kFixtures / "unsigned.exe").first, "noSignature");
        EXPECT_EQ(warnings.Count("WinVerifyTrust returned"), 0u);
    }
    testing::LogCapture log(Logging::Debug);
    const auto [status, catalog] = Verify(kFixtures / "unsigned.exe");
    EXPECT_EQ(status, "noSignature");
    EXPECT_EQ(catalog, "");
    EXPECT_EQ(log.Count("WinVerifyTrust returned: 800b0100, noSignature ("), 1u);

    // A trusted verdict logs nothing.
    log.Clear();
    EXPECT_EQ(Verify(kFixtures / "signed-sha256.exe").first, "trusted");
    EXPECT_EQ(log.Count("WinVerifyTrust returned"), 0u);
}

TEST_F(AuthenticodeTest, EmptySecurityDirectoryOfA64BitImageSkipsTheVerifier) {
    // Padded past the header look: the header decides, and the catalog check follows.
    const fs::path padded = Tampered("unsigned-x64.exe", "padded-x64.exe", [](std::vector<char>& b) { b.resize(8192); });
    EXPECT_FALSE(Authenticode::HasEmbeddedSignature(Wide(padded.string())));
    EXPECT_EQ(Verify(padded).first, "noSignature");

    EXPECT_TRUE(Authenticode::HasEmbeddedSignature(Wide((kFixtures / "unsigned-x64.exe").string())));  // short
    const fs::path signedPadded = Tampered("expired-stamped-x64.exe", "big.exe", [](std::vector<char>& b) {
        b.resize(8192);
    });
    EXPECT_TRUE(Authenticode::HasEmbeddedSignature(Wide(signedPadded.string())));
    EXPECT_TRUE(Authenticode::HasEmbeddedSignature(u"/nonexistent/file.exe"));
}

TEST_F(AuthenticodeTest, ProviderRoutinesAreFoundByName) {
    ASSERT_TRUE(TrustProvider::Register());
    for (const char* name : {"WinVerifyTrust", "CryptCATAdminAcquireContext", "CryptCATAdminAcquireContext2",
                             "CryptCATAdminCalcHashFromFileHandle", "CryptCATAdminCalcHashFromFileHandle2",
                             "CryptCATAdminEnumCatalogFromHash", "CryptCATCatalogInfoFromContext",
                             "CryptCATAdminReleaseCatalogContext", "CryptCATAdminReleaseContext"}) {
        Platform::Routine routine = nullptr;
        EXPECT_EQ(WinApi::Instance()->GetFunction("WinTrust.dll", name, &routine), Status::Success) << name;
    }
    TrustProvider::WinVerifyTrustRoutine verify = nullptr;
    ASSERT_EQ(WinApi::Instance()->GetFunction(TrustProvider::kModule, "WinVerifyTrust", &verify), Status::Success);
    // Only the generic verify action is known.
    const Guid other{1, 2, 3, {}};
    TrustProvider::TrustData data;
    EXPECT_EQ(static_cast<uint32_t>(verify(nullptr, &other, &data)), 0x800B0002u);
}

TEST_F(AuthenticodeTest, StatusNamesAndUnknownStatus) {
    std::u16string name;
    Authenticode::TrustStatusName(0x800B0114, &name);
    EXPECT_EQ(name, u"errorInvalidName");
    Authenticode::TrustStatusName(0x80096010, &name);
    EXPECT_EQ(name, u"errorBadDigest");

    testing::LogCapture log(Logging::Error);
    Authenticode::TrustStatusName(0x1234ABCD, &name);
    EXPECT_EQ(name, u"errorCode_1234ABCD");
    EXPECT_EQ(log.Count("Unknown WinVerifyTrust Error: 1234abcd"), 1u);
}

TEST_F(AuthenticodeTest, SignerInfoOfMissingOrUnsignedFiles) {
    SignerInfo info;
    EXPECT_EQ(Authenticode::GetSignerInfo(u"", &info), Status::InvalidParameter);
    EXPECT_EQ(Authenticode::GetSignerInfo(Wide(root_ / "missing.exe"), &info), Status::InvalidParameter);
    EXPECT_EQ(Authenticode::GetSignerInfo(Wide((kFixtures / "signed-sha256.exe").string()), nullptr),
              Status::InvalidParameter);

    // Not a PE file at all: no signature, and the verifier says why.
    const fs::path text = Tampered("program.c", "program.exe", [](std::vector<char>&) {});
    info.exists = true;
    EXPECT_EQ(Authenticode::GetSignerInfo(Wide(text.string()), &info), Status::Success);
    EXPECT_FALSE(info.exists);
    EXPECT_EQ(Verify(text).first, "errorSubjectFormUnknown");
}

}  // namespace
}  // namespace gardelin
