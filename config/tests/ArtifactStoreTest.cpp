// The artifact store against the artifact server peer over 127.0.0.1: the monitor's check,
// download, install and re-apply; rejected manifests; entity tags; request rules; install
// rollback and the restore of a set left in its backup directory; the user artifacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ArtifactManager.h"
#include "config/ArtifactManifest.h"
#include "config/ArtifactOriginSetting.h"
#include "config/ArtifactStore.h"
#include "config/Configuration.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/tests/ConfigTestSupport.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/FileAccessDropped.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "platform/Paths.h"
#include "tests/peers/ArtifactServerPeer.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::ReadFile;
using testing::ArtifactServerPeer;
using testing::Eventually;
using testing::LogCapture;
using testing::PrivateRoot;
using testing::TestCertificates;

constexpr char kEmptyList[] = R"({"entries":[]})";
// A monitor cycle makes a dozen TLS requests and an install: slow under a loaded sanitizer build.
constexpr std::chrono::seconds kCycleLimit{60};

bool IsFilterList(const std::string& identifier) {
    return identifier.find("exceptionlist-windows") != std::string::npos ||
           identifier.find("trustlist-windows") != std::string::npos;
}

Buffer Bytes(const std::string& text) {
    return Buffer(std::string_view(text));
}

class ArtifactStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallConfig::Initialize();
        PolicyManager::Instance().ResetForTesting();
        Policy::StopSignal().Reset();
        Artifacts::SetGlobalUpToDateForTesting(false);
        ASSERT_TRUE(peer_.Start());
        ASSERT_NO_FATAL_FAILURE(PointAtPeer(*PolicyManager::Instance().InForce()));
    }

    // The peer's servers in the configuration's artifact settings.
    void PointAtPeer(Configuration& configuration) {
        ArtifactManifestConfig global(1);
        global.baseUrls = {Unicode(peer_.GlobalBaseUrl())};
        global.manifestRelativeUrl = Unicode(peer_.ManifestRelativeUrl());
        global.tls.certificateAuthorities = TestCertificates::Shared().ca.certificatePem;
        global.publicKey = peer_.PublicKeyPem();
        global.interval = 100000;  // cycles run only when the test wakes the monitor
        ArtifactManifestConfig user(2);
        user.baseUrls = {Unicode(peer_.UserBaseUrl())};
        user.apiKey = Unicode(peer_.ApiKey());
        user.tls.certificateAuthorities = TestCertificates::Shared().ca.certificatePem;
        ASSERT_EQ(configuration.SetArtifactManifestConfig(1, global), 0);
        ASSERT_EQ(configuration.SetArtifactManifestConfig(2, user), 0);
    }

    void TearDown() override {
        PolicyManager::Instance().ResetForTesting();
        Policy::StopSignal().Reset();
        Artifacts::SetGlobalUpToDateForTesting(false);
        peer_.Stop();
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    ArtifactManager& Store() { return PolicyManager::Instance().GetArtifactManager(); }

    // Serves a global set of the version: every identifier of the table, the filter lists
    // empty, the others a text naming the version.
    void ServeGlobalSet(const std::string& version) {
        std::vector<ArtifactServerPeer::ManifestArtifact> list;
        std::map<std::string, std::string> files;
        for (const char* identifier : Artifacts::kGlobalIdentifiers) {
            const std::string decoded = IsFilterList(identifier) ? kEmptyList : std::string(identifier) + " " + version;
            const std::string url = "a/" + std::string(identifier) + "-" + version;
            list.push_back({identifier, url, decoded, decoded, "none", "none"});
            files[url] = decoded;
        }
        ASSERT_TRUE(peer_.SetGlobalManifest(ArtifactServerPeer::BuildManifestJson(version, list), files));
    }

    // Downloads and installs the served global set.
    Status FetchAndInstall() {
        Buffer json;
        Buffer signature;
        Buffer tag;
        const Status downloaded = Store().DownloadManifest(&json, &signature, &tag);
        if (downloaded != Status::Success) return downloaded;
        return Store().ProcessManifest(json, signature, tag, ArtifactKind::Global);
    }

    // Set 1.0.1 installed, and a downloaded set 2.0.0 that vanishes before it is moved in;
    // the stop signal spares the retries' waits.
    void InstalledSetAndAVanishingNextOne(SharedHandle<ArtifactManifest>* next) {
        ServeGlobalSet("1.0.1");
        ASSERT_EQ(FetchAndInstall(), 0);
        ServeGlobalSet("2.0.0");
        Buffer json;
        Buffer signature;
        Buffer tag;
        ASSERT_EQ(Store().DownloadManifest(&json, &signature, &tag), 0);
        *next = MakeShared<ArtifactManifest>(ArtifactKind::Global, &Store());
        ASSERT_EQ((*next)->LoadDownloaded(json, signature, tag), 0);
        fs::remove_all(Dir((*next)->GetDirectory()));
        Policy::StopSignal().Set();
    }

    std::string InstalledVersion() {
        SharedHandle<ArtifactManifest> manifest;
        if (Store().GetManifest(ArtifactKind::Global, &manifest) != Status::Success) return "";
        return manifest->GetManifestVersion();
    }

    static fs::path Dir(Unicode directory) { return fs::path(directory.GetUtf8(true)); }

    static ArtifactServerPeer::Options PeerOptions() {
        ArtifactServerPeer::Options options;
        // The manifest and the global artifacts share one origin, as on the publisher's service.
        options.globalBase = "";
        return options;
    }

    PrivateRoot root_;
    ArtifactServerPeer peer_{PeerOptions()};
};

TEST(ArtifactEtagTest, ParseEtagTable) {
    const struct {
        const char* name;
        std::string headers;
        Status status;
        std::string tag;
    } cases[] = {
        {"crlf", "HTTP/1.1 200 OK\r\nETag: \"abc123\"\r\nContent-Length: 0\r\n\r\n", Status::Success, "abc123"},
        {"lf", "HTTP/1.1 200 OK\nEtag:\"abc123\"\n", Status::Success, "abc123"},
        {"weak", "HTTP/1.1 200 OK\r\netag: W/\"v-1.2\"\r\n", Status::Success, "v-1.2"},
        {"no newline", "ETag: \"only\"", Status::Success, "only"},
        {"first of two", "ETag: \"one\"\r\nETag: \"two\"\r\n", Status::Success, "one"},
        {"none", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Status::NotFound, ""},
        {"unquoted", "ETag: abc\r\n", Status::NotFound, ""},
        {"empty tag", "ETag: \"\"\r\n", Status::NotFound, ""},
        {"unterminated", "ETag: \"abc\r\n", Status::NotFound, ""},
        {"trailing text", "ETag: \"abc\" x\r\n", Status::NotFound, ""},
        {"control byte", std::string("ETag: \"a\x01") + "b\"\r\n", Status::NotFound, ""},
        {"too long", "ETag: \"" + std::string(Artifacts::kMaxEtagLength + 1, 'a') + "\"\r\n", Status::NotFound, ""},
        {"longest", "ETag: \"" + std::string(Artifacts::kMaxEtagLength, 'a') + "\"\r\n", Status::Success,
         std::string(Artifacts::kMaxEtagLength, 'a')},
    };
    for (const auto& c : cases) {
        Buffer tag;
        EXPECT_EQ(Artifacts::ParseEtag(c.headers.data(), c.headers.size(), &tag), c.status) << c.name;
        if (c.status == Status::Success) {
            EXPECT_EQ(tag.View(), c.tag) << c.name;
        }
    }
    Buffer tag;
    EXPECT_EQ(Artifacts::ParseEtag("", 0, &tag), Status::InvalidParameter);
    EXPECT_EQ(Artifacts::MaskNonAscii("ok\xC3\xA9\x01\r\n", 7), "ok???\r\n");
}

TEST(ArtifactRequestTest, SetupHttpRequestRules) {
    const struct {
        const char* name;
        std::string url;
        std::string apiKey;
        std::string pin;
        Status status;
        std::string sentPin;
    } cases[] = {
        {"api key over http", "http://console.example/a", "secret", "", Status::InvalidConfiguration, ""},
        {"api key over https", "https://console.example/a", "secret", "", Status::Success, ""},
        {"no key over http", "http://mirror.example/a", "", "", Status::Success, ""},
        {"pin gets prefix", "https://x.example/a", "", "AAAA", Status::Success, "sha256//AAAA"},
        {"pin keeps prefix", "https://x.example/a", "", "sha256//BBBB", Status::Success, "sha256//BBBB"},
    };
    for (const auto& c : cases) {
        ArtifactManifestConfig config(2);
        config.apiKey = Unicode(c.apiKey);
        config.tls.caSha256 = c.pin;
        config.tls.verifyHostname = false;
        HttpRequestOptions options;
        ASSERT_EQ(Artifacts::SetupHttpRequest(config, c.url, HttpMethod::Get, &options), c.status) << c.name;
        if (c.status != Status::Success) {
            EXPECT_FALSE(options.url.has_value()) << c.name;
            continue;
        }
        EXPECT_EQ(options.requireTls, c.url.rfind("https://", 0) == 0) << c.name;
        EXPECT_FALSE(options.verifyHost) << c.name;
        EXPECT_TRUE(options.verifyPeer) << c.name;
        EXPECT_EQ(options.timeoutMs, 300000u) << c.name;
        EXPECT_EQ(options.apiKey.has_value(), !c.apiKey.empty()) << c.name;
        EXPECT_EQ(options.pinnedPublicKey.value_or(""), c.sentPin) << c.name;
    }
}

TEST_F(ArtifactStoreTest, MonitorInstallsANewSetReappliesAndSkipsAnUnchangedTag) {
    ServeGlobalSet("1.0.1");
    LogCapture log;
    ASSERT_EQ(Store().StartMonitor(), 0);
    EXPECT_EQ(Store().StartMonitor(), Status::UnexpectedFailure);
    Store().Wake();
    ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() >= 1; }, kCycleLimit));
    EXPECT_EQ(InstalledVersion(), "1.0.1");
    EXPECT_TRUE(Artifacts::AreGlobalArtifactsUpToDate());
    EXPECT_EQ(log.Count("Reapplying current policy after global artifact update"), 1u);
    const fs::path installed = Dir(ArtifactManifest::InstallDirectoryOf(ArtifactKind::Global));
    EXPECT_EQ(ReadFile(installed / "manifest.etag"), peer_.Etag());
    EXPECT_EQ(ReadFile(installed / "global-trustlist-windows-v1"), kEmptyList);
    EXPECT_FALSE(fs::exists(Dir(ArtifactManifest::TmpDirectoryOf(ArtifactKind::Global))));
    Buffer content;
    ASSERT_EQ(Artifacts::GetArtifactContent(ArtifactKind::Global, Unicode("gardelinpe-v4-model"), &content), 0);
    EXPECT_EQ(content.View(), "gardelinpe-v4-model 1.0.1");

    // Same tag: a HEAD and nothing else; the flag stays, so no re-apply.
    peer_.Http().ClearRequests();
    Store().Wake();
    ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() >= 2; }, kCycleLimit));
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(log.Count("Reapplying current policy after global artifact update"), 1u);

    // The installed set damaged on disk: the flag drops, the set is fetched again and the
    // policy is re-applied.
    std::ofstream(installed / "gardelinpe-v4-model", std::ios::trunc) << "damaged";
    peer_.Http().ClearRequests();
    Store().Wake();
    ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() >= 3; }, kCycleLimit));
    EXPECT_TRUE(log.Contains("Current global artifacts have been corrupted, attempting artifact download"));
    EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
    EXPECT_EQ(log.Count("Reapplying current policy after global artifact update"), 2u);

    Store().StopMonitor();
    EXPECT_FALSE(Store().IsMonitorRunning());
}

// Fault: every start applied the policy again at the first check though nothing had
// changed, because the up-to-date flag, false at start, turned true. Only the diagnostic
// settings follow that flag: the policy is applied again only when its apply left them out
// for want of the check.
TEST_F(ArtifactStoreTest, AFirstCheckFindingTheSetUnchangedReappliesOnlyForDiagnosticsLeftOut) {
    ServeGlobalSet("1.0.1");
    ASSERT_EQ(FetchAndInstall(), 0);  // the set a start finds installed
    for (const bool diagnostics : {false, true}) {
        SCOPED_TRACE(diagnostics ? "diagnostics on" : "diagnostics off");
        Artifacts::SetGlobalUpToDateForTesting(false);
        Map document;
        ASSERT_NO_FATAL_FAILURE(testing::LoadPolicy(
            std::string("inputs:\n  - id: test\n    policy:\n      windows:\n        advanced:\n"
                        "          diagnostic:\n            enabled: ") +
                (diagnostics ? "true\n" : "false\n"),
            &document));
        SharedHandle<Configuration> inForce = PolicyManager::Instance().InForce();
        (void)inForce->Parse(document);  // strict mode finds keys missing: no matter here
        ASSERT_NO_FATAL_FAILURE(PointAtPeer(*inForce));
        ASSERT_EQ(inForce->DiagnosticsAwaitCheck(), diagnostics);

        LogCapture log;
        const uint64_t cycles = Store().CompletedCycles();
        ASSERT_EQ(Store().StartMonitor(), 0);
        Store().Wake();
        ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() > cycles; }, kCycleLimit));
        Store().StopMonitor();
        EXPECT_FALSE(log.Contains("Global artifacts updated successfully"));
        // The re-applied policy, read again from its document, no longer names the peer:
        // only the first cycle's lines count.
        std::string reapplied;
        for (const auto& line : log.Lines()) {
            if (line.text.find("Reapplying current policy") == std::string::npos) continue;
            reapplied = line.text;
            break;
        }
        if (diagnostics) {
            EXPECT_NE(reapplied.find("global artifacts found up to date, its diagnostic settings apply now"),
                      std::string::npos)
                << reapplied;
        } else {
            EXPECT_EQ(reapplied, "");
        }
    }
}

// One artifact of a new set failing once (HTTP 500) stored the new set's tag as the installed
// set's: every later check found nothing new, said the artifacts were up to date, and the old
// set stayed in use (and the policy response said "success") until the agent restarted.
TEST_F(ArtifactStoreTest, ASetThatFailedOnceIsTriedAgainAndNeverCountsAsUpToDate) {
    ServeGlobalSet("1.0.1");
    LogCapture log;
    ASSERT_EQ(Store().StartMonitor(), 0);
    Store().Wake();
    ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() >= 1; }, kCycleLimit));
    ASSERT_EQ(InstalledVersion(), "1.0.1");

    ServeGlobalSet("2.0.0");
    ArtifactServerPeer::Fault once;
    once.status = 500;
    once.times = 1;
    peer_.SetFault(peer_.GlobalArtifactPath("a/gardelinpe-v4-model-2.0.0"), once);
    Store().Wake();
    ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() >= 2; }, kCycleLimit));
    EXPECT_EQ(log.Count("Failed to process new manifest with etag: " + peer_.Etag()), 1u);
    EXPECT_EQ(InstalledVersion(), "1.0.1");
    EXPECT_FALSE(Artifacts::AreGlobalArtifactsUpToDate());
    EXPECT_TRUE(Artifacts::IsGlobalSetBehind());
    EXPECT_TRUE(log.Contains("Global artifacts are not up to date with the latest published artifacts"));
    // What an apply records meanwhile: the old set is in use, not the published one.
    Unicode version;
    ArtifactContents contents;
    ASSERT_EQ(Artifacts::GetArtifacts(ArtifactKind::Global, &version, &contents), 0);
    Map response;
    ASSERT_EQ(Config::ApplyListArtifacts(response, version, contents, Unicode(), {}), 0);
    EXPECT_EQ(testing::FindAction(response, PolicyAction::DownloadGlobalArtifacts).status, "warning");

    // The next check fetches the set again and installs it.
    Store().Wake();
    ASSERT_TRUE(Eventually([&] { return Store().CompletedCycles() >= 3; }, kCycleLimit));
    EXPECT_EQ(InstalledVersion(), "2.0.0");
    EXPECT_TRUE(Artifacts::AreGlobalArtifactsUpToDate());
    EXPECT_FALSE(Artifacts::IsGlobalSetBehind());
    Map later;
    ASSERT_EQ(Artifacts::GetArtifacts(ArtifactKind::Global, &version, &contents), 0);
    ASSERT_EQ(Config::ApplyListArtifacts(later, version, contents, Unicode(), {}), 0);
    EXPECT_EQ(testing::FindAction(later, PolicyAction::DownloadGlobalArtifacts).status, "success");
    Store().StopMonitor();
}

TEST_F(ArtifactStoreTest, RejectedManifestsLeaveTheInstalledSet) {
    ServeGlobalSet("1.0.1");
    ASSERT_EQ(FetchAndInstall(), 0);
    const std::string model = "a/gardelinpe-v4-model-2.0.0";

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"bad signature", [&] { ASSERT_TRUE(peer_.SetTamperSignature(true)); }},
        {"wrong digest", [&] { peer_.SetGlobalArtifactEncoded(model, "gardelinpe-v4-model 2.0.X"); }},
        {"body one byte too long",
         [&] {
             ArtifactServerPeer::Fault longer;
             longer.oneByteLonger = true;
             peer_.SetFault(peer_.GlobalArtifactPath(model), longer);
         }},
        {"artifact not found",
         [&] {
             ArtifactServerPeer::Fault missing;
             missing.status = 404;
             peer_.SetFault(peer_.GlobalArtifactPath(model), missing);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.ClearFaults();
        ServeGlobalSet("2.0.0");
        c.arrange();
        EXPECT_NE(FetchAndInstall(), 0);
        EXPECT_EQ(InstalledVersion(), "1.0.1");
        EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
        const fs::path installed = Dir(ArtifactManifest::InstallDirectoryOf(ArtifactKind::Global));
        EXPECT_NE(ReadFile(installed / "manifest.json").find("1.0.1"), std::string::npos);
        ASSERT_TRUE(peer_.SetTamperSignature(false));
    }
}

TEST_F(ArtifactStoreTest, EntityTagsOfTheCheck) {
    ServeGlobalSet("1.0.1");
    // Nothing installed: any tag is new.
    bool completed = false;
    Buffer tag;
    EXPECT_TRUE(Store().CheckForNewManifest(&completed, &tag));
    EXPECT_TRUE(completed);
    ASSERT_EQ(FetchAndInstall(), 0);

    const struct {
        const char* name;
        ArtifactServerPeer::EtagStyle style;
        std::string fixed;
        bool completed;
        bool changed;
    } cases[] = {
        {"unchanged", ArtifactServerPeer::EtagStyle::Strong, "", true, false},
        {"weak unchanged", ArtifactServerPeer::EtagStyle::Weak, "", true, false},
        {"weak changed", ArtifactServerPeer::EtagStyle::Weak, "other1", true, true},
        {"missing", ArtifactServerPeer::EtagStyle::None, "", false, false},
    };
    for (const auto& c : cases) {
        peer_.SetEtagStyle(c.style);
        peer_.SetEtag(c.fixed);
        EXPECT_EQ(Store().CheckForNewManifest(&completed, &tag), c.changed) << c.name;
        EXPECT_EQ(completed, c.completed) << c.name;
        if (c.completed) {
            EXPECT_EQ(tag.View(), peer_.Etag()) << c.name;
        }
    }
    // Without a tag the manifest is not taken either.
    Buffer json;
    Buffer signature;
    EXPECT_EQ(Store().DownloadManifest(&json, &signature, &tag), Status::NotFound);
}

TEST_F(ArtifactStoreTest, FailedInstallRestoresTheOldSet) {
    SharedHandle<ArtifactManifest> next;
    ASSERT_NO_FATAL_FAILURE(InstalledSetAndAVanishingNextOne(&next));
    LogCapture log;
    EXPECT_EQ(Store().InstallArtifacts(next), Status::CopyFileFailed);
    EXPECT_TRUE(log.Contains("Successfully restored old artifacts"));
    EXPECT_EQ(InstalledVersion(), "1.0.1");
    EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
    EXPECT_FALSE(fs::exists(Dir(ArtifactManifest::BackupDirectoryOf(ArtifactKind::Global))));
}

// An installed set whose files cannot be read just now (descriptors used up) is not taken
// for a corrupted one: the monitor would fetch a new set, and an install deleting the old one
// first would leave no set at all when it failed. Here the files cannot be opened by the
// test thread, which runs without its file-access capabilities.
TEST_F(ArtifactStoreTest, AnInstalledSetThatCannotBeReadNowIsKept) {
    SharedHandle<ArtifactManifest> next;
    ASSERT_NO_FATAL_FAILURE(InstalledSetAndAVanishingNextOne(&next));

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(Dir(ArtifactManifest::InstallDirectoryOf(ArtifactKind::Global)))) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) fs::permissions(file, fs::perms::none);
    {
        testing::FileAccessDropped dropped;
        if (!dropped.Dropped()) GTEST_SKIP() << "capabilities cannot be dropped here";
        LogCapture log;
        EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
        EXPECT_TRUE(log.Contains("Installed artifacts cannot be read now, checking them again later"));
        EXPECT_NE(Store().InstallArtifacts(next), Status::Success);
    }
    for (const fs::path& file : files) {
        std::error_code ignored;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ignored);
    }
    EXPECT_EQ(InstalledVersion(), "1.0.1");
    EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
}

TEST_F(ArtifactStoreTest, StartRestoresASetLeftInItsBackupDirectory) {
    ServeGlobalSet("1.0.1");
    ASSERT_EQ(FetchAndInstall(), 0);
    const fs::path installed = Dir(ArtifactManifest::InstallDirectoryOf(ArtifactKind::Global));
    const fs::path backup = Dir(ArtifactManifest::BackupDirectoryOf(ArtifactKind::Global));
    // As a crash between the backup and the install leaves it.
    fs::rename(installed, backup);
    peer_.Stop();  // nothing may be fetched: the set comes from the disk

    PolicyManager::Instance().ResetForTesting();
    ASSERT_TRUE(Store().CompletedCycles() == 0);
    ASSERT_EQ(PolicyManager::Instance().InForce()->SetArtifactManifestConfig(1, [&] {
        ArtifactManifestConfig global(1);
        global.publicKey = peer_.PublicKeyPem();
        return global;
    }()),
              0);
    EXPECT_EQ(Store().InitializeDefaultArtifacts(), 0);
    EXPECT_EQ(InstalledVersion(), "1.0.1");
    EXPECT_TRUE(fs::is_directory(installed));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(Store().IsManifestValid(ArtifactKind::Global));
}

// A configuration being applied whose policy names the two user lists (served by the peer).
SharedHandle<Configuration> WithUserManifest(ArtifactServerPeer& peer) {
    const std::vector<ArtifactServerPeer::ManifestArtifact> list = {
        {"gardelin-exceptionlist-windows-v1", "u/exceptions", kEmptyList, kEmptyList, "none", "none"},
        {"gardelin-trustlist-windows-v1", "u/trust", kEmptyList, kEmptyList, "none", "none"},
    };
    peer.SetUserArtifacts({{"u/exceptions", kEmptyList}, {"u/trust", kEmptyList}});
    SharedHandle<Configuration> applied = MakeShared<Configuration>();
    EXPECT_EQ(applied->GetUserArtifactManifest().Set(Bytes(ArtifactServerPeer::BuildManifestJson("u7", list))), 0);
    return applied;
}

TEST_F(ArtifactStoreTest, UserArtifactsInstalledWithTheApiKeyOrRemoved) {
    SharedHandle<Configuration> applied = WithUserManifest(peer_);
    ASSERT_EQ(Store().UpdateUserArtifacts(applied, nullptr), 0);
    Unicode version;
    ArtifactContents contents;
    ASSERT_EQ(Artifacts::GetArtifacts(ArtifactKind::User, &version, &contents), 0);
    EXPECT_EQ(version.GetUtf8(true), "u7");
    EXPECT_EQ(contents.size(), 2u);
    const auto requests = peer_.RequestsTo(peer_.UserArtifactPath("u/trust"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "ApiKey " + peer_.ApiKey());
    const fs::path installed = Dir(ArtifactManifest::InstallDirectoryOf(ArtifactKind::User));
    EXPECT_TRUE(fs::exists(installed / "gardelin-trustlist-windows-v1"));

    // A policy without a user manifest removes the set.
    SharedHandle<Configuration> without = MakeShared<Configuration>();
    ASSERT_EQ(Store().UpdateUserArtifacts(without, nullptr), 0);
    const testing::RecordedAction action =
        testing::FindAction(without->GetPolicyResponse(), PolicyAction::DownloadUserArtifacts);
    EXPECT_EQ(action.status, "success");
    EXPECT_EQ(action.message, "No user artifacts are required");
    EXPECT_FALSE(fs::exists(installed));
    ASSERT_EQ(Artifacts::GetArtifacts(ArtifactKind::User, &version, &contents), 0);
    EXPECT_TRUE(contents.empty());
}

// The update's own cancel signal ends a download in progress; nothing is installed.
TEST_F(ArtifactStoreTest, CancelSignalEndsAUserDownloadInProgress) {
    SharedHandle<Configuration> applied = WithUserManifest(peer_);
    ArtifactServerPeer::Fault slow;
    slow.delay = std::chrono::minutes(10);
    peer_.SetFault(peer_.UserArtifactPath("u/exceptions"), slow);
    peer_.Http().ClearRequests();
    Signal cancel;
    std::thread canceler([&] {
        EXPECT_TRUE(peer_.Http().WaitForRequests(1, std::chrono::seconds(30)));
        cancel.Set();
    });
    EXPECT_EQ(Store().UpdateUserArtifacts(applied, &cancel), Status::Canceled);
    canceler.join();
    SharedHandle<ArtifactManifest> manifest;
    EXPECT_EQ(Store().GetManifest(ArtifactKind::User, &manifest), Status::NotFound);
    EXPECT_FALSE(fs::exists(Dir(ArtifactManifest::InstallDirectoryOf(ArtifactKind::User))));
}

// The installation's origin setting replaces the built-in origin of the global artifacts;
// a refused setting leaves no origin at all rather than the built-in one.
TEST(ArtifactOriginTest, StateSettingReplacesTheBuiltInOrigin) {
    const struct {
        const char* name;
        const char* content;  // null: no file
        unsigned mode;
        std::string origin;  // empty: no base URL
    } cases[] = {
        {"no file", nullptr, 0600, Configuration::kDefaultGlobalArtifactOrigin},
        {"mirror", "https://mirror.example/artifacts/\n", 0600, "https://mirror.example/artifacts"},
        {"not a url", "ftp://mirror.example\n", 0600, ""},
        {"white space", "https://mirror.example/a b", 0600, ""},
        {"readable by others", "https://mirror.example", 0644, ""},
    };
    for (const auto& c : cases) {
        PrivateRoot root;
        if (c.content != nullptr) {
            ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
            ASSERT_EQ(::chmod(Platform::StateDir().c_str(), 0700), 0);
            const std::string path = Platform::StateDir() + "/" + ArtifactSettings::kOriginFileName;
            std::ofstream(path) << c.content;
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        ArtifactManifestConfig config(1);
        Map response;
        (void)Configuration::ReadArtifactManifestConfig(&config, Map(), response);
        if (c.origin.empty()) {
            EXPECT_TRUE(config.baseUrls.empty()) << c.name;
        } else {
            ASSERT_EQ(config.baseUrls.size(), 1u) << c.name;
            EXPECT_EQ(config.baseUrls[0].GetUtf8(true), c.origin) << c.name;
        }
    }
}

}  // namespace
}  // namespace gardelin
