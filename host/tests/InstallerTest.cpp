// Installing, verifying, upgrading, rolling back and uninstalling as a person would: the
// real programs run the commands on a temporary root with the emulated service manager,
// from installation zips built from the build's own programs. The "newer build" is the agent
// program built as the next patch version (host/CMakeLists.txt), so it reports another
// version text and names its rollback package after that version.
//
// Failures are injected with GARDELIN_TEST_INSTALL_FAILURE ("<step>@<version>": only the
// program of that version fails), which the programs hear under a private root only.
#include "host/Installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/AgentVersion.h"
#include "foundation/Compression.h"
#include "foundation/InstallLayout.h"
#include "foundation/Service.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/Registration.h"
#include "platform/Paths.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the program under test"
#endif
#ifndef GARDELIN_DRIVER_PROGRAM
#error "GARDELIN_DRIVER_PROGRAM names the driver program"
#endif
#if !defined(GARDELIN_NEWER_AGENT_PROGRAM) || !defined(GARDELIN_NEWER_VERSION)
#error "GARDELIN_NEWER_AGENT_PROGRAM names the agent built as GARDELIN_NEWER_VERSION"
#endif

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::ReadFile;
using gardelin::testing::WriteFile;

// The first apply does not wait for a management agent that tests never start.
constexpr char kPolicy[] =
    "inputs:\n  - id: test\n    policy:\n      strict: normal\n      windows:\n        advanced:\n"
    "          agent:\n            connection_delay: 0\n";

// The version the newer build reports.
std::string NewerVersion() { return GARDELIN_NEWER_VERSION; }

// A copy of a program without its symbols and debug information, as a package carries it
// (with its symbols the sanitizer build's agent would not fit the 100 MiB a member may have).
void MakeStrippedCopy(const std::string& program, const std::string& path) {
    WriteFile(path, ReadFile(program));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char* const argv[] = {"strip", "--strip-all", path.c_str(), nullptr};
        ::execv("/usr/bin/strip", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "strip " << program;
    ::chmod(path.c_str(), 0755);
    ASSERT_LE(fs::file_size(path), InstallLib::kMaxMemberSize) << path << " is too large for an installation zip";
}

// An installation zip: every member of the 64-bit table, the programs from the build (or the
// newer copy), the policy, and small stand-ins for the rest.
void MakeInstallZip(const std::string& zip, const std::string& agentProgram, const std::string& driverProgram,
                    const std::string& scratch) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"corvane-gardelin.yaml", ""},
        {"64_Bit_CorvaneElam.sys", ""},
        {"SecurityProductInformation.ini", ""},
        {"gardelinpe-v4-model", ""},
        {"gardelinpe-v4-exceptionlist", ""},
        {"gardelinpe-v4-blocklist", ""},
        {"diagnostic-ransomware-v1-windows", ""},
        {"global-exceptionlist-windows", ""},
        {"global-trustlist-windows-v1", ""},
        {"diagnostic-configuration-v1", ""},
        {"manifest-windows.json", ""},
        {"manifest-windows.sig", ""},
        {"corvane-gardelin-security.png", ""},
        // The programs last: every addition rewrites the archive.
        {"64_Bit_Gardelin_Driver_Windows.sys", driverProgram},
        {"64_Bit_Gardelin_Windows.exe", agentProgram},
    };
    for (const auto& [member, source] : members) {
        std::string path = source;
        if (path.empty()) {
            path = scratch + "/" + member;
            WriteFile(path,
                      member == "corvane-gardelin.yaml" ? std::string(kPolicy) : "stand-in for " + member);
        }
        // Stored: the test's zips are made fast; the rollback package is deflated.
        ASSERT_EQ(Compression::AddFileToZip(Unicode(path), Unicode(zip), Unicode(member), 0, true), Status::Success)
            << member;
    }
}

struct CommandRun {
    int exitCode = -1;
    std::string output;
};

class InstallerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        packages_ = new testing::TempDir("installer-packages");
        ::chmod(packages_->Path().c_str(), 0755);
        const std::string scratch = (*packages_) / "scratch";
        fs::create_directories(scratch);
        MakeStrippedCopy(GARDELIN_AGENT_PROGRAM, OldProgram());
        MakeStrippedCopy(GARDELIN_DRIVER_PROGRAM, DriverProgram());
        MakeStrippedCopy(GARDELIN_NEWER_AGENT_PROGRAM, NewerProgram());
        MakeInstallZip(OldZip(), OldProgram(), DriverProgram(), scratch);
        MakeInstallZip(NewZip(), NewerProgram(), DriverProgram(), scratch);
    }
    static void TearDownTestSuite() {
        delete packages_;
        packages_ = nullptr;
    }
    static std::string OldZip() { return (*packages_) / "old.zip"; }
    static std::string NewZip() { return (*packages_) / "new.zip"; }
    static std::string NewerProgram() { return (*packages_) / "corvane-gardelin-newer"; }
    static std::string OldProgram() { return (*packages_) / "corvane-gardelin"; }
    static std::string DriverProgram() { return (*packages_) / "corvane-gardelin-driver"; }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        install_ = root_ + "/opt/Corvane/Gardelin";
    }
    void TearDown() override {
        if (root_.empty()) return;
        // Whatever a test left running goes with its root.
        bool reboot = false;
        (void)Util::UninstallServices(&reboot);
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    // Runs a program with the command's arguments under the test's root; its standard
    // output and error together.
    CommandRun Command(const std::string& programPath, std::vector<std::string> arguments, const std::string& failure = "") {
        const std::string outputPath = temp_ / ("run-" + std::to_string(runs_++) + ".out");
        testing::ProgramRunOptions options;
        if (const char* asan = std::getenv("ASAN_OPTIONS")) options.environment.push_back(std::string("ASAN_OPTIONS=") + asan);
        if (!failure.empty()) options.environment.push_back("GARDELIN_TEST_INSTALL_FAILURE=" + failure);
        testing::ProgramRun program(programPath, root_, std::move(arguments), outputPath, options);
        const int exitCode = program.Wait(std::chrono::minutes(3));
        CommandRun run;
        run.exitCode = exitCode;
        run.output = ReadFile(outputPath);
        return run;
    }
    CommandRun Old(std::vector<std::string> arguments, const std::string& failure = "") {
        arguments.push_back("--log");
        arguments.push_back("stdout");
        return Command(OldProgram(), std::move(arguments), failure);
    }
    CommandRun New(std::vector<std::string> arguments, const std::string& failure = "") {
        arguments.push_back("--log");
        arguments.push_back("stdout");
        return Command(NewerProgram(), std::move(arguments), failure);
    }

    bool Running(const char* service) { return Service::IsRunning(Unicode(service)); }
    bool BothRunning() { return Running("CorvaneGardelinDriver") && Running("CorvaneGardelin"); }
    std::string PackagePath(const std::string& version) const {
        return install_ + "/state/CorvaneGardelin-" + version + ".zip";
    }
    // The installation of this build works: both services run and verify finds this version.
    void ExpectOldInstallationWorks() {
        EXPECT_TRUE(BothRunning());
        const CommandRun verify = Old({"verify"});
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
    }
    // No package, rollback cache or helper directory is left in the state directory.
    void ExpectNoUpgradeLeftovers() {
        for (const auto& entry : fs::directory_iterator(install_ + "/state")) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name.rfind("CorvaneGardelin-", 0) != 0 && name != "rollback.bak" &&
                        name.rfind("upgrade-", 0) != 0)
                << name;
        }
    }

    static testing::TempDir* packages_;
    testing::TempDir temp_{"installer"};
    std::string root_;
    std::string install_;
    int runs_ = 0;
};

testing::TempDir* InstallerTest::packages_ = nullptr;

TEST_F(InstallerTest, InstallVerifyAndUninstallLeaveNothingBehind) {
    const CommandRun verifyBefore = Old({"verify"});
    EXPECT_EQ(verifyBefore.exitCode, 1) << verifyBefore.output;

    const CommandRun install = Old({"install", "--resources", OldZip()});
    ASSERT_EQ(install.exitCode, 0) << install.output;
    EXPECT_TRUE(BothRunning());
    struct stat info;
    ASSERT_EQ(::stat((install_ + "/corvane-gardelin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((install_ + "/corvane-gardelin.yaml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(install_ + "/drivers/corvane-gardelin-driver"), ReadFile(DriverProgram()));
    EXPECT_EQ(ReadFile(install_ + "/cache/artifacts/global-artifacts/manifest.json"),
              "stand-in for manifest-windows.json");
    EXPECT_TRUE(fs::exists(install_ + "/cache/resources/corvane-gardelin-security.png"));

    const CommandRun verify = Old({"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_NE(verify.output.find("Installed gardelin is expected version"), std::string::npos) << verify.output;
    // Another build finds a different version.
    const CommandRun other = New({"verify"});
    EXPECT_EQ(other.exitCode, 2) << other.output;
    EXPECT_NE(other.output.find("Installed gardelin is a different version"), std::string::npos) << other.output;

    // A second install over a working one refuses to touch it.
    const CommandRun again = Old({"install", "--resources", OldZip()});
    EXPECT_EQ(again.exitCode, 21) << again.output;
    EXPECT_TRUE(BothRunning());

    // A quarantine below the root goes with a full uninstall.
    fs::create_directories(root_ + "/.oquarantine/item");
    const CommandRun uninstall = Old({"uninstall"});
    ASSERT_EQ(uninstall.exitCode, 0) << uninstall.output;
    EXPECT_NE(uninstall.output.find("Uninstall completed"), std::string::npos) << uninstall.output;
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelin")));
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelinDriver")));
    EXPECT_FALSE(fs::exists(root_ + "/opt/Corvane")) << "the publisher directory is left";
    EXPECT_FALSE(fs::exists(root_ + "/.oquarantine"));
    EXPECT_EQ(Old({"verify"}).exitCode, 1);
}

TEST_F(InstallerTest, UpgradeInstallsTheNewerBuildAndCleansUpAfterItself) {
    ASSERT_EQ(Old({"install", "--resources", OldZip()}).exitCode, 0);
    const CommandRun upgrade = New({"install", "--upgrade", "--resources", NewZip()});
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.output;
    EXPECT_TRUE(BothRunning());
    EXPECT_EQ(New({"verify"}).exitCode, 0);
    EXPECT_EQ(Old({"verify"}).exitCode, 2);
    ExpectNoUpgradeLeftovers();
}

// The newer build's install fails at each of its steps: the previous version reinstalls
// itself from its package with its cache, and the upgrade reports success.
class InstallerFailedUpgradeTest : public InstallerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InstallerFailedUpgradeTest, RollsBackToAWorkingPreviousInstallation) {
    ASSERT_EQ(Old({"install", "--resources", OldZip()}).exitCode, 0);
    WriteFile(install_ + "/cache/kept-by-rollback", "cache content");

    const CommandRun upgrade = New({"install", "--upgrade", "--resources", NewZip()}, std::string(GetParam()) + "@" + NewerVersion());
    EXPECT_EQ(upgrade.exitCode, 0) << upgrade.output;
    EXPECT_NE(upgrade.output.find("Install failed, rolling back"), std::string::npos) << upgrade.output;
    ExpectOldInstallationWorks();
    EXPECT_EQ(ReadFile(install_ + "/cache/kept-by-rollback"), "cache content");
    ExpectNoUpgradeLeftovers();
}

INSTANTIATE_TEST_SUITE_P(EachStep, InstallerFailedUpgradeTest, ::testing::Values("write", "services", "start"));

// The installed program cannot save itself: nothing is removed, it runs again, and the
// newer build is not installed.
TEST_F(InstallerTest, AnUpgradeWhoseRollbackPackageFailsLeavesThePreviousInstallationRunning) {
    ASSERT_EQ(Old({"install", "--resources", OldZip()}).exitCode, 0);
    const CommandRun upgrade =
        New({"install", "--upgrade", "--resources", NewZip()}, std::string("package@") + Kordex::kAgentVersion);
    EXPECT_NE(upgrade.exitCode, 0) << upgrade.output;
    ExpectOldInstallationWorks();
    ExpectNoUpgradeLeftovers();
}

// The rollback commands by hand: the package and cache are kept by `uninstall --rollback`,
// a rollback install whose cache cannot be restored keeps the rollback cache, and cleanup
// removes both and succeeds when there is nothing to remove.
TEST_F(InstallerTest, RollbackUninstallKeepsPackageAndCacheAndCleanupRemovesThem) {
    ASSERT_EQ(Old({"install", "--resources", OldZip()}).exitCode, 0);
    WriteFile(install_ + "/cache/kept-by-rollback", "cache content");

    const CommandRun uninstall = Old({"uninstall", "--rollback"});
    ASSERT_EQ(uninstall.exitCode, 0) << uninstall.output;
    EXPECT_FALSE(Service::Exists(Unicode("CorvaneGardelin")));
    EXPECT_FALSE(fs::exists(install_ + "/corvane-gardelin"));
    EXPECT_FALSE(fs::exists(install_ + "/cache"));
    ASSERT_TRUE(fs::is_regular_file(PackagePath(Kordex::kAgentVersion)));
    EXPECT_EQ(ReadFile(install_ + "/state/rollback.bak/kept-by-rollback"), "cache content");
    // The package is itself an installation zip of what was installed.
    std::vector<SharedHandle<Buffer>> members;
    ASSERT_EQ(Compression::ExtractFromZipFile(Unicode(PackagePath(Kordex::kAgentVersion)),
                                              Unicode("64_Bit_Gardelin_Windows.exe"), &members,
                                              InstallLib::kMaxMemberSize, Unicode::CaseMode::Exact),
              Status::Success);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(members[0]->Data()), members[0]->Size()),
              ReadFile(OldProgram()));

    const CommandRun reinstall = Old({"install", "--rollback"}, "restore-cache");
    ASSERT_EQ(reinstall.exitCode, 0) << reinstall.output;
    ExpectOldInstallationWorks();
    EXPECT_EQ(ReadFile(install_ + "/state/rollback.bak/kept-by-rollback"), "cache content");

    EXPECT_EQ(Old({"uninstall", "--cleanup"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(PackagePath(Kordex::kAgentVersion)));
    EXPECT_FALSE(fs::exists(install_ + "/state/rollback.bak"));
    const CommandRun nothing = Old({"uninstall", "--cleanup"});
    EXPECT_EQ(nothing.exitCode, 0) << nothing.output;
    EXPECT_NE(nothing.output.find("Removal of Rollback zip"), std::string::npos) << nothing.output;
    EXPECT_TRUE(BothRunning());
}

// ---- In process: the zip, the collisions and the quarantine trees ---------------------------

class InstallerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        ::chmod(root_.c_str(), 0755);
        Platform::SetRoot(root_);
        InstallConfig::Initialize();
        if (InstallConfig::Instance().architecture != kArchitectureX64) GTEST_SKIP() << "the zips are 64-bit ones";
        scratch_ = temp_ / "scratch";
        fs::create_directories(scratch_);
    }
    void TearDown() override {
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }
    // A zip with every applicable member as "<member>" text, under the names given.
    std::string Zip(const std::string& name, const std::vector<std::string>& extraNames, bool upperCase = false,
                    const std::string& skip = "") {
        const std::string zip = scratch_ + "/" + name;
        for (const InstallFile& file : InstallConfig::Instance().files) {
            if (!InstallConfig::Instance().Applies(file)) continue;
            std::string member = file.memberName.GetUtf8(true);
            if (member == skip) continue;
            const std::string source = scratch_ + "/content";
            WriteFile(source, member);
            if (upperCase) {
                for (char& c : member) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            EXPECT_EQ(Compression::AddFileToZip(Unicode(source), Unicode(zip), Unicode(member), 0, true),
                      Status::Success);
        }
        for (const std::string& extra : extraNames) {
            WriteFile(scratch_ + "/content", "extra");
            EXPECT_EQ(Compression::AddFileToZip(Unicode(scratch_ + "/content"), Unicode(zip), Unicode(extra), 0, true),
                      Status::Success);
        }
        return zip;
    }

    testing::TempDir temp_{"installer-files"};
    std::string root_;
    std::string scratch_;
};

TEST_F(InstallerFilesTest, ExtractionFindsEachMemberOnceOrFailsBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::string zip;
        Status expected;
    };
    const Case cases[] = {
        {"every member", Zip("good.zip", {}), Status::Success},
        {"names in capitals", Zip("upper.zip", {}, true), Status::Success},
        {"program in two folders", Zip("twice.zip", {"other/64_Bit_Gardelin_Windows.exe"}), Status::InstallArchiveInvalid},
        {"policy missing", Zip("missing.zip", {}, false, "corvane-gardelin.yaml"), Status::DecompressFailed},
        {"no zip", scratch_ + "/absent.zip", Status::InstallArchiveNotFound},
        {"not a zip", scratch_ + "/content", Status::DecompressFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Internal::ExtractInstallFiles(Unicode(c.zip)), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(root_ + "/opt")) << c.name;
    }
    ASSERT_EQ(Internal::ExtractInstallFiles(Unicode(Zip("again.zip", {}, true))), Status::Success);
    for (const InstallFile& file : InstallConfig::Instance().files) {
        if (!InstallConfig::Instance().Applies(file)) continue;
        ASSERT_TRUE(file.content) << file.memberName.GetUtf8(true);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.content->Data()), file.content->Size()),
                  file.memberName.GetUtf8(true));
    }
    ASSERT_EQ(Internal::WriteInstallFiles(), Status::Success);
    EXPECT_EQ(ReadFile(root_ + "/opt/Corvane/Gardelin/SecurityProductInformation.ini"),
              "SecurityProductInformation.ini");
    // Nothing temporary is left beside the written files.
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/opt")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    Internal::RemoveInstalledFiles(false);
    EXPECT_FALSE(fs::exists(root_ + "/opt/Corvane"));
}

// A file that cannot be deleted (here: a directory with content in its place) is moved to
// the first free numbered name.
TEST_F(InstallerFilesTest, AnUndeletableFileIsRenamedToTheNextFreeNumber) {
    const std::string path = scratch_ + "/busy";
    fs::create_directories(path + "/inside");
    EXPECT_EQ(Internal::ResolveFileCollision(Unicode(path)), Status::Success);
    EXPECT_TRUE(fs::is_directory(path + ".0/inside"));
    fs::create_directories(path + "/inside");
    EXPECT_EQ(Internal::ResolveFileCollision(Unicode(path)), Status::Success);
    EXPECT_TRUE(fs::is_directory(path + ".1/inside"));
    EXPECT_FALSE(fs::exists(path));
    // A plain file is deleted.
    WriteFile(path, "old");
    EXPECT_EQ(Internal::ResolveFileCollision(Unicode(path)), Status::Success);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".2"));
}

TEST_F(InstallerFilesTest, QuarantineTreesAreRemovedWithoutFollowingLinks) {
    const std::string volume = scratch_ + "/volume";
    const std::string outside = scratch_ + "/outside";
    fs::create_directories(volume + "/.oquarantine/a/b");
    fs::create_directories(outside + "/precious");
    fs::create_directory_symlink(outside, volume + "/.oquarantine/a/link");
    EXPECT_EQ(Internal::DeleteQuarantineTree(volume, volume + "/.oquarantine"), Status::Success);
    EXPECT_FALSE(fs::exists(volume + "/.oquarantine"));
    EXPECT_TRUE(fs::exists(outside + "/precious"));

    // A quarantine that is itself a link is not ours to remove.
    fs::create_directory_symlink(outside, volume + "/.oquarantine");
    EXPECT_EQ(Internal::DeleteQuarantineTree(volume, volume + "/.oquarantine"), Status::InvalidFile);
    EXPECT_TRUE(fs::is_symlink(volume + "/.oquarantine"));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_EQ(Internal::DeleteQuarantineTree(volume, scratch_ + "/none"), Status::NotFound);

    // Another user's directory of that name was never the agent's store: it stays.
    if (::geteuid() != 0) return;
    fs::remove(volume + "/.oquarantine");
    fs::create_directories(volume + "/.oquarantine/theirs");
    ASSERT_EQ(::chown((volume + "/.oquarantine").c_str(), 1234, 1234), 0);
    EXPECT_EQ(Internal::DeleteQuarantineTree(volume, volume + "/.oquarantine"), Status::InvalidFile);
    EXPECT_TRUE(fs::exists(volume + "/.oquarantine/theirs"));
}

}  // namespace
}  // namespace gardelin
