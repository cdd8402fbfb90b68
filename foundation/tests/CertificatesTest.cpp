#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Certificates.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"
#include "platform/CertificateStore.h"
#include "platform/Paths.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

namespace Store = Platform::CertificateStore;
using testing::LogCapture;
using testing::TempDirectory;

// The store's text of a certificate: OpenSSL's PEM has the same 64-character lines, but
// ends them with "\n" where the store's text has "\r\n".
std::string StoreText(const std::string& opensslPem) {
    std::string text;
    for (char c : opensslPem) {
        if (c == '\n') text += '\r';
        text += c;
    }
    return text;
}

class CertificatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetRoot(root_.Path());
        for (const char* name : {"alpha", "bravo", "charlie"}) {
            testing::CertificateSpec spec;
            spec.commonName = std::string("Gardelin Test Root ") + name;
            spec.isCa = true;
            testing::CertifiedKey key;
            ASSERT_TRUE(testing::IssueCertificate(spec, nullptr, &key));
            roots_.push_back(std::move(key));
        }
    }
    void TearDown() override { Platform::SetRoot(""); }

    // Writes the store of a location with the given PEM texts (and anything else).
    void WriteStore(uint32_t location, const std::string& content) {
        const std::string path = Store::StorePath(location, "ROOT");
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(Platform::MakeDirectories(path.substr(0, path.rfind('/')), 0755));
        testing::WriteFile(path, content);
    }
    const std::string& Pem(size_t index) const { return roots_[index].certificatePem; }

    TempDirectory root_;
    std::vector<testing::CertifiedKey> roots_;
};

TEST_F(CertificatesTest, RootsOfAllLocationsOnceEachInTextOrder) {
    // Each root sits in two locations, in different orders; one block is not a certificate.
    WriteStore(Store::kCurrentUser, Pem(2) + Pem(0));
    WriteStore(Store::kLocalMachine, "# system bundle\n" + Pem(0) + Pem(1));
    WriteStore(Store::kLocalMachineEnterprise,
               "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + Pem(1) + Pem(2));

    std::vector<std::string> expected = {StoreText(Pem(0)), StoreText(Pem(1)), StoreText(Pem(2))};
    std::sort(expected.begin(), expected.end());

    LogCapture capture;
    CertificateCollection collection;
    ASSERT_EQ(Certificates::CollectRootCertificates(&collection), Status::Success);
    ASSERT_EQ(collection.size(), 3u);
    for (size_t i = 0; i < collection.size(); ++i) {
        EXPECT_EQ(collection[i]->encodingKind, 1);
        EXPECT_EQ(collection[i]->pem, expected[i]);
    }
    EXPECT_TRUE(capture.Contains("Certificates:"));
    EXPECT_TRUE(capture.Contains("Number of certificates: 3"));
    EXPECT_FALSE(capture.Contains("Skipping store location"));

    std::string bundle;
    ASSERT_EQ(Certificates::GetRootCertificatesPem(&bundle), Status::Success);
    EXPECT_EQ(bundle, expected[0] + expected[1] + expected[2]);
}

TEST_F(CertificatesTest, UnreadableLocationIsSkipped) {
    WriteStore(Store::kCurrentUser, Pem(0));
    WriteStore(Store::kUsers, Pem(1));
    // A store path that cannot be read as a file: its location is skipped, the others count.
    ASSERT_TRUE(Platform::MakeDirectories(Store::StorePath(Store::kServices, "ROOT"), 0755));
    // A damaged block does not hide the certificate after it.
    WriteStore(Store::kLocalMachine,
               "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + Pem(2));

    LogCapture capture;
    std::string bundle;
    ASSERT_EQ(Certificates::GetRootCertificatesPem(&bundle), Status::Success);
    std::vector<std::string> expected = {StoreText(Pem(0)), StoreText(Pem(1)), StoreText(Pem(2))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bundle, expected[0] + expected[1] + expected[2]);
    EXPECT_EQ(capture.Count("Skipping store location"), 1u);
    const auto lines = capture.Lines();
    const auto skip = std::find_if(lines.begin(), lines.end(), [](const testing::CapturedLine& line) {
        return line.text.find("Skipping store location 327680") != std::string::npos;
    });
    ASSERT_NE(skip, lines.end());
    EXPECT_EQ(skip->level, Logging::Warning);
}

TEST_F(CertificatesTest, NoCertificateAtAllIsNotFound) {
    // No store files at all: every location is an empty store, none is skipped.
    {
        LogCapture capture;
        std::string bundle = "previous";
        EXPECT_EQ(Certificates::GetRootCertificatesPem(&bundle), Status::NotFound);
        EXPECT_EQ(bundle, "previous");
        EXPECT_FALSE(capture.Contains("Skipping store location"));
        EXPECT_TRUE(capture.Contains("Number of certificates: 0"));
    }
    // Stores with nothing usable in them.
    WriteStore(Store::kCurrentUser, "");
    WriteStore(Store::kLocalMachine, "not a certificate\n");
    ASSERT_TRUE(Platform::MakeDirectories(Store::StorePath(Store::kLocalMachineGroupPolicy, "ROOT"), 0755));
    std::string bundle = "previous";
    EXPECT_EQ(Certificates::GetRootCertificatesPem(&bundle), Status::NotFound);
    EXPECT_EQ(bundle, "previous");
}

}  // namespace
}  // namespace gardelin
