// Hostile policies: whatever a peer puts in a policy, the parse ends soon with its own errors.
// The inputs here are those the policy fuzz target found or guards (config/fuzz/).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config/Configuration.h"
#include "config/SectionConfigs.h"
#include "config/tests/ConfigTestSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// Every certificate source of a policy names '@'.
constexpr char kPolicy[] = R"(revision: 1
pellory:
  agent: {id: a}
  host: {id: h}
  api:
    moravel:
      ssl: {certificate_authorities: [@], key: @}
inputs:
  - id: p
    name: n
    revision: 1
    policy:
      windows:
        advanced:
          brindlebase: {tls: {ca_cert: @}}
          artifacts:
            global: {ca_cert: @}
            user: {ca_cert: @}
output:
  brindlebase:
    hosts: [h]
    ssl:
      certificate_authorities: [@, @]
      key: @
      certificate: @
)";

class PolicyParseHardeningTest : public ::testing::Test {
protected:
    testing::PrivateRoot root_;
};

// A certificate source naming a device is refused without reading it: "/dev/zero" would be
// read up to the 1 GiB file limit for every value that named it (a gigabyte of memory and a
// long read each), and a terminal or live pipe would block the parse.
TEST_F(PolicyParseHardeningTest, DevicesAreNoCertificateSources) {
    const std::string link = root_.Path() + "/ca-link.pem";
    ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
    for (const std::string& device : {std::string("/dev/zero"), std::string("/dev/urandom"), link}) {
        SCOPED_TRACE(device);
        std::string yaml = kPolicy;
        for (size_t at = yaml.find('@'); at != std::string::npos; at = yaml.find('@', at + device.size())) {
            yaml.replace(at, 1, device);
        }
        LogCapture capture;
        Configuration configuration;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(configuration.ParseYaml(Buffer(std::string_view(yaml))), Status::Success);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

        SharedHandle<ConfigSection> section;
        ASSERT_EQ(configuration.CloneSection("brindlebaseComms", &section), Status::Success);
        const auto* comms = dynamic_cast<const BrindlebaseCommsConfig*>(section.Get());
        ASSERT_NE(comms, nullptr);
        // The private root has no system roots: nothing at all was added.
        EXPECT_TRUE(comms->tls.certificateAuthorities.empty());
        EXPECT_TRUE(comms->tls.key.empty());
        EXPECT_TRUE(comms->tls.certificate.empty());
        for (int32_t kind : {1, 2}) {
            ArtifactManifestConfig manifest;
            ASSERT_EQ(configuration.GetArtifactManifestConfig(kind, &manifest), Status::Success);
            EXPECT_TRUE(manifest.tls.certificateAuthorities.empty()) << kind;
            EXPECT_TRUE(manifest.tls.key.empty()) << kind;
        }
        // No value was read at all (a read would have ended in the file layer's size limit).
        for (const auto& line : capture.Lines()) {
            EXPECT_NE(line.text.rfind("File:", 0), 0u) << line.text;
        }
        // Each refusal is the usual one; a client key's value stays out of the log.
        EXPECT_EQ(capture.Count("Invalid PEM or path: " + device), 7u);
        EXPECT_EQ(capture.Count("Invalid PEM or path: (withheld)"), 2u);
    }
}

// Every read of the policy is judged, not only the start-up's: a policy replaced after start
// by a link or by another user's file is refused by the apply's read as the start-up refuses
// it, and the policy response says why.
TEST_F(PolicyParseHardeningTest, AnApplyReadsOnlyAPolicyFileThatPassesItsChecks) {
    const std::string real = root_.Path() + "/real.yaml";
    std::ofstream(real) << "revision: 1\n";
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    const std::string link = root_.Path() + "/link.yaml";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::string foreign = root_.Path() + "/foreign.yaml";
    std::ofstream(foreign) << "revision: 1\n";
    ASSERT_EQ(::chmod(foreign.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {link, "Refusing policy file " + link + ": it is a symbolic link"},
        {foreign, "Refusing policy file " + foreign + ": it is owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        if (c.path == foreign && !root) continue;
        Configuration configuration;
        EXPECT_EQ(configuration.ReadFile(Unicode(c.path)), Status::InvalidConfiguration) << c.path;
        EXPECT_FALSE(configuration.IsParsed());
        const testing::RecordedAction action =
            testing::FindAction(configuration.GetPolicyResponse(), "load_config");
        EXPECT_EQ(action.status, "failure");
        EXPECT_EQ(action.message, c.message);
    }
}

}  // namespace
}  // namespace gardelin
