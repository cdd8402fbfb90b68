// The artifact server program that `make run` starts beside the agent: the settings it writes
// into the state directory lead the agent's own artifact store to its origin, and the set it
// serves passes every check of the store (signature, RC4 and zlib decoding, sizes and
// digests, the filter lists); with its keys kept, a second start serves the same set under
// the same tag, so the installed set stays verified and up to date.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/ArtifactManager.h"
#include "config/ArtifactManifest.h"
#include "config/ArtifactOriginSetting.h"
#include "config/ArtifactSettings.h"
#include "config/Configuration.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/tests/ConfigTestSupport.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrivateRoot;
using testing::ProgramRun;

constexpr char kManifestPath[] = "/downloads/gardelin/manifest/artifacts-test.zip";

// The program as built beside this test binary (tests/peers of the same build tree).
std::string ProgramPath() {
#ifdef GARDELIN_ARTIFACT_PEER_PROGRAM
    return GARDELIN_ARTIFACT_PEER_PROGRAM;
#else
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (self.parent_path().parent_path() / "tests" / "peers" / "gardelin-artifact-peer").string();
#endif
}

class ArtifactPeerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallConfig::Initialize();
        PolicyManager::Instance().ResetForTesting();
        Policy::StopSignal().Reset();
        Artifacts::SetGlobalUpToDateForTesting(false);
        ASSERT_TRUE(fs::exists(ProgramPath())) << ProgramPath() << " is not built (build every target)";
        ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
        ASSERT_EQ(::chmod(Platform::StateDir().c_str(), 0700), 0);
    }

    void TearDown() override {
        program_.reset();
        PolicyManager::Instance().ResetForTesting();
        Policy::StopSignal().Reset();
        Artifacts::SetGlobalUpToDateForTesting(false);
        InstallConfig::Initialize();
    }

    // Starts the program and waits until it has written its settings.
    void StartProgram(const std::string& output, const std::vector<std::string>& more = {}) {
        program_.reset();
        std::vector<std::string> arguments{"--port", std::to_string(port_), "--state", Platform::StateDir(), "--keys",
                                           root_.Path() + "/artifact-server", "--manifest-path", kManifestPath};
        arguments.insert(arguments.end(), more.begin(), more.end());
        program_ = std::make_unique<ProgramRun>(ProgramPath(), root_.Path(), arguments, root_.Path() + "/" + output);
        // The first start makes a 4,096-bit key pair.
        ASSERT_TRUE(program_->WaitForOutput("written to", 120s)) << program_->Output();
        // The first start takes a port the system picks; later ones keep it.
        if (port_ == 0) {
            const std::string origin =
                testing::ReadFile(Platform::StateDir() + "/" + ArtifactSettings::kOriginFileName);
            const size_t colon = origin.rfind(':');
            ASSERT_NE(colon, std::string::npos) << origin;
            port_ = std::atoi(origin.c_str() + colon + 1);
            ASSERT_GT(port_, 0) << origin;
        }
    }

    // The global manifest settings as the agent reads them from an empty policy (the origin
    // from the state directory), with the program's manifest path.
    void UseOriginSetting() {
        ArtifactManifestConfig global(1);
        Map response;
        (void)Configuration::ReadArtifactManifestConfig(&global, Map(), response);
        ASSERT_EQ(global.baseUrls.size(), 1u);
        EXPECT_EQ(global.baseUrls[0].GetUtf8(true), "http://127.0.0.1:" + std::to_string(port_));
        global.manifestRelativeUrl = Unicode(kManifestPath);
        global.interval = 100000;
        ASSERT_EQ(PolicyManager::Instance().InForce()->SetArtifactManifestConfig(1, global), 0);
    }

    ArtifactManager& Store() { return PolicyManager::Instance().GetArtifactManager(); }

    PrivateRoot root_;
    int port_ = 0;
    std::unique_ptr<ProgramRun> program_;
};

TEST_F(ArtifactPeerProgramTest, ServesASetTheStoreInstallsAndKeepsItAcrossRestarts) {
    ASSERT_NO_FATAL_FAILURE(StartProgram("first.out"));
    ASSERT_NO_FATAL_FAILURE(UseOriginSetting());

    // Every setting it wrote is root-only: the agent refuses any other.
    for (const char* name : {ArtifactSettings::kManifestKeyFileName, ArtifactSettings::kRc4KeyFileName,
                             ArtifactSettings::kRc4IdentifierFileName, ArtifactSettings::kOriginFileName}) {
        struct stat facts {};
        ASSERT_EQ(::lstat((Platform::StateDir() + "/" + name).c_str(), &facts), 0) << name;
        EXPECT_TRUE(S_ISREG(facts.st_mode)) << name;
        EXPECT_EQ(facts.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(facts.st_uid, ::geteuid()) << name;
    }

    bool completed = false;
    Buffer tag;
    EXPECT_TRUE(Store().CheckForNewManifest(&completed, &tag));
    ASSERT_TRUE(completed);
    Buffer json;
    Buffer signature;
    Buffer downloadedTag;
    ASSERT_EQ(Store().DownloadManifest(&json, &signature, &downloadedTag), 0);
    ASSERT_EQ(Store().ProcessManifest(json, signature, downloadedTag, ArtifactKind::Global), 0)
        << program_->Output();

    // All seven, RC4-encrypted, decoded; the lists load as filter lists.
    Unicode version;
    ArtifactContents contents;
    ASSERT_EQ(Artifacts::GetArtifacts(ArtifactKind::Global, &version, &contents), 0);
    EXPECT_EQ(contents.size(), std::size(Artifacts::kGlobalIdentifiers));
    EXPECT_EQ(Artifacts::ValidateArtifacts(contents, 1), 0);
    std::string rc4Identifier;
    ASSERT_EQ(ArtifactSettings::GetRc4Identifier(&rc4Identifier), 0);
    const std::string text(json.View());
    EXPECT_EQ(text.find("\"encryption_algorithm\":\"none\""), std::string::npos);
    EXPECT_NE(text.find("\"encryption_algorithm\":\"" + rc4Identifier + "\""), std::string::npos);

    // A second start with the kept keys: the set verifies as installed and the tag is the same.
    program_.reset();
    ASSERT_NO_FATAL_FAILURE(StartProgram("second.out"));
    EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
    completed = false;
    Buffer secondTag;
    EXPECT_FALSE(Store().CheckForNewManifest(&completed, &secondTag));
    EXPECT_TRUE(completed);
    EXPECT_EQ(std::string(secondTag.View()), std::string(tag.View()));
}

// The next set, published on SIGUSR1 with one artifact failing its first request: the store's
// monitor keeps the old set while the new one fails, and installs it at the following check.
TEST_F(ArtifactPeerProgramTest, NextSetOnSignalWithAnArtifactFailingOnce) {
    ASSERT_NO_FATAL_FAILURE(StartProgram("next.out", {"--fail-once", "gardelinpe-v4-blocklist"}));
    ASSERT_NO_FATAL_FAILURE(UseOriginSetting());
    auto installedVersion = [&] {
        SharedHandle<ArtifactManifest> manifest;
        if (Store().GetManifest(ArtifactKind::Global, &manifest) != Status::Success) return std::string();
        return manifest->GetManifestVersion();
    };
    ASSERT_EQ(Store().StartMonitor(), 0);
    Store().Wake();
    ASSERT_TRUE(testing::Eventually([&] { return Store().CompletedCycles() >= 1; }, 120s));
    ASSERT_EQ(installedVersion(), "1.0.0") << program_->Output();

    ASSERT_EQ(::kill(program_->Pid(), SIGUSR1), 0);
    ASSERT_TRUE(program_->WaitForOutput("published set 1.0.1", 60s)) << program_->Output();
    Store().Wake();
    ASSERT_TRUE(testing::Eventually([&] { return Store().CompletedCycles() >= 2; }, 120s));
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_TRUE(Artifacts::IsGlobalSetBehind());

    Store().Wake();
    ASSERT_TRUE(testing::Eventually([&] { return Store().CompletedCycles() >= 3; }, 120s));
    EXPECT_EQ(installedVersion(), "1.0.1") << program_->Output();
    EXPECT_TRUE(Artifacts::AreGlobalArtifactsUpToDate());
    Store().StopMonitor();
}

// A kept key that others could have written, or that cannot be used, stops the program before
// it writes a setting the agent would trust.
TEST_F(ArtifactPeerProgramTest, RefusesKeptKeysItCannotTrustOrUse) {
    const std::string keys = root_.Path() + "/artifact-server";
    const struct {
        const char* name;
        std::string content;
        unsigned mode;
    } cases[] = {
        {"rc4.key", std::string(256, 'k'), 0644},
        {"rc4.key", std::string(255, 'k'), 0600},
        {"signing-key.pem", "not a key", 0600},
    };
    for (const auto& c : cases) {
        fs::remove_all(keys);
        ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
        const std::string path = keys + "/" + c.name;
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(c.content.data(), 1, c.content.size(), file);
        std::fclose(file);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ProgramRun run(ProgramPath(), root_.Path(),
                       {"--port", std::to_string(port_), "--state", Platform::StateDir(), "--keys", keys},
                       root_.Path() + "/refused.out");
        EXPECT_EQ(run.Wait(60s), 1) << c.name << ": " << run.Output();
        EXPECT_FALSE(fs::exists(Platform::StateDir() + "/" + ArtifactSettings::kOriginFileName)) << c.name;
    }
}

}  // namespace
}  // namespace gardelin
