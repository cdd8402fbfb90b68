// The quarantine manager end to end: files on a tmpfs volume in a private mount namespace,
// the real worker thread, alerts and restore events through the real document output to
// the loopback document-store peer.
#include "protection/QuarantineManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ExceptionLists.h"
#include "datamodel/Map.h"
#include "driver/testing/TmpfsMount.h"
#include "foundation/File.h"
#include "foundation/Strings.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"
#include "protection/QuarantineMetadata.h"
#include "protection/tests/QuarantineTestSupport.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {

struct QuarantineTestAccess {
    static Status Quarantine(QuarantineManager* manager, const Map& alert) {
        QuarantineMetadata entry;
        const Status status = entry.SetOriginalAlert(alert);
        if (status != Status::Success) return status;
        return manager->QuarantineFile(&entry);
    }
};

namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Exists;
using testing::HashesOf;
using testing::LogCapture;
using testing::MalwareAlert;
using testing::ReadFile;
using testing::WriteFile;

constexpr auto kDeliveryLimit = 20000ms;
constexpr char kKey[] = "gqK7vz2";

std::string Scrambled(std::string content) {
    QuarantineStorage::Scramble(kKey, 0, reinterpret_cast<uint8_t*>(content.data()), content.size());
    return content;
}

std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return names;
    while (const dirent* item = ::readdir(listing)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.push_back(item->d_name);
    }
    ::closedir(listing);
    return names;
}

SharedHandle<Map> AllowList(const std::string& field, const std::string& value) {
    SharedHandle<Map> list = Map::Create().Cast<Map>();
    (void)list->FromJson(R"({"entries":[{"type":"simple","entries":[{"field":")" + field +
                         R"(","type":"exact","operator":"included","value":")" + value + R"("}]}]})");
    return list;
}

// The monotonic clock runs on, shifted by an offset the test moves forward.
std::atomic<int64_t> g_clockOffset{0};
int64_t ShiftedClock() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + g_clockOffset.load();
}

// A tmpfs volume of the test's own, seen through the volume locator, and the agent's root
// (where the machine key that seals the records lives) in a private directory.
class QuarantineVolumeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { privateNamespace_ = testing::EnterPrivateMountNamespace(); }

    void SetUp() override {
        if (!privateNamespace_) GTEST_SKIP() << "no private mount namespace";
        mount_ = std::make_unique<driver::testing::TmpfsMount>("qvolume");
        if (!mount_->Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted";
        volume_ = mount_->Path();
        if (PrivateRoot()) Platform::SetRoot(root_.Path());
        QuarantineManager::SetVolumesForTesting(MakeShared<testing::TestVolumes>(std::vector<std::string>{volume_}));
        ASSERT_EQ(::mkdir(Data().c_str(), 0755), 0);
    }

    void TearDown() override {
        QuarantineManager::Destroy();
        QuarantineManager::SetStepHookForTesting(nullptr);
        QuarantineManager::SetVolumesForTesting({});
        Platform::SetMonotonicClock(nullptr);
        Allowlist::ClearExceptionLists(true, true);
        Platform::SetRoot("");
    }

    // The document output needs a host id, so its tests keep the binary's private root, which
    // has an etc/machine-id (PrivateRootEnvironment.cpp).
    virtual bool PrivateRoot() const { return true; }

    Status StartManager(uint32_t retrySeconds = 20) {
        QuarantineSettings settings;
        settings.directoryName = Unicode(".oquarantine");
        settings.retrySeconds = retrySeconds;
        settings.owner = &owner_;
        manager_ = nullptr;
        return QuarantineManager::Create(settings, &manager_);
    }

    std::string Data() const { return volume_ + "/data"; }
    std::string QuarantineDir() const { return volume_ + "/.oquarantine"; }
    std::string EntryPath(const std::string& path, const std::string& content) const {
        return QuarantineDir() + "/" + QuarantineManager::MakeQuarantineName(HashesOf(content).sha1, path);
    }

    static inline bool privateNamespace_ = false;
    std::unique_ptr<driver::testing::TmpfsMount> mount_;
    std::string volume_;
    testing::TempDir root_{"qroot"};
    int owner_ = 0;
    QuarantineManager* manager_ = nullptr;
};

// The same with the document output delivering to the peer.
class QuarantineManagerTest : public QuarantineVolumeTest {
protected:
    bool PrivateRoot() const override { return false; }

    void SetUp() override {
        QuarantineVolumeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(peer_.Start());
        testing::StartOutputPlugins(outputs_.Path());
        outputsStarted_ = true;
        Map response;
        ASSERT_EQ(BrindlebaseComms::OnConfig(testing::OutputSettings({peer_.Url(0)}), nullptr, &response), Status::Success);
    }

    void TearDown() override {
        QuarantineManager::Destroy();
        if (outputsStarted_) testing::StopOutputPlugins();
        QuarantineVolumeTest::TearDown();
    }

    // The documents the store received that satisfy the test.
    template <typename Test>
    size_t CountDocuments(Test&& test) {
        size_t count = 0;
        for (const auto& stored : peer_.Documents()) {
            Map document;
            if (document.FromJson(stored.source) == Status::Success && test(document)) ++count;
        }
        return count;
    }

    // Waits for the first document that satisfies the test and copies it into *out.
    template <typename Test>
    bool WaitForDocument(Test&& test, Map* out, std::chrono::milliseconds limit = kDeliveryLimit) {
        return Eventually(
            [&] {
                for (const auto& stored : peer_.Documents()) {
                    Map document;
                    if (document.FromJson(stored.source) == Status::Success && test(document)) {
                        return out->FromJson(stored.source) == Status::Success;
                    }
                }
                return false;
            },
            limit);
    }

    static std::string Text(const Map& document, const char* path) {
        std::string text;
        (void)Map::GetStringByPath(document, path, &text);
        return text;
    }
    static bool IsQuarantineAlert(const Map& document, const std::string& id) {
        bool result = false;
        return Text(document, "event.id") == testing::AlertId(id) && Map::GetBoolByPath(document, "file.Ext.quarantine_result", &result) == Status::Success;
    }
    static bool IsRestoreEvent(const Map& document, const std::string& alertId) {
        return Text(document, "event.action") == "gardelin_unquarantine" && Text(document, "event.Ext.correlation.id") == testing::AlertId(alertId);
    }

    // Waits for the quarantine alert of the id: its result and quarantine path.
    bool WaitForAlert(const std::string& id, bool* result, std::string* quarantinePath) {
        Map alert;
        if (!WaitForDocument([&](const Map& d) { return IsQuarantineAlert(d, id); }, &alert)) return false;
        (void)Map::GetBoolByPath(alert, "file.Ext.quarantine_result", result);
        *quarantinePath = Text(alert, "file.Ext.quarantine_path");
        return true;
    }

    // Quarantines one file and waits for its successful alert.
    void QuarantineOne(const std::string& id, const std::string& path, const std::string& content) {
        WriteFile(path, content);
        ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert(id, path, HashesOf(content))), Status::Success);
        bool result = false;
        std::string quarantinePath;
        ASSERT_TRUE(WaitForAlert(id, &result, &quarantinePath)) << id;
        ASSERT_TRUE(result) << id;
        ASSERT_EQ(quarantinePath, EntryPath(path, content));
    }

    testing::DocumentStorePeer peer_{testing::PeerOptions(1)};
    testing::TempDir outputs_{"qoutputs"};
    bool outputsStarted_ = false;
};

TEST_F(QuarantineManagerTest, QuarantinesAndRestoresWhatTheUserAllows) {
    ASSERT_EQ(StartManager(), Status::Success);
    std::string big(3 * (1u << 20) + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    struct Case {
        std::string name;
        std::string content;
        mode_t mode;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"empty.bin", "", 0600, true},
        {"eight.bin", "ABCDEFGH", 04751, true},
        {"big.bin", big, 0644, false},
    };
    // A second name of the eight-byte file: only the alerted name goes.
    for (const Case& test : cases) {
        const std::string path = Data() + "/" + test.name;
        WriteFile(path, test.content);
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(path.c_str(), test.mode), 0);
    }
    ASSERT_EQ(::link((Data() + "/eight.bin").c_str(), (Data() + "/eight.link").c_str()), 0);
    for (const Case& test : cases) {
        const std::string path = Data() + "/" + test.name;
        ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert("id-" + test.name, path, HashesOf(test.content))), Status::Success);
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = Data() + "/" + test.name;
        bool result = false;
        std::string quarantinePath;
        ASSERT_TRUE(WaitForAlert("id-" + test.name, &result, &quarantinePath));
        EXPECT_TRUE(result);
        EXPECT_EQ(quarantinePath, EntryPath(path, test.content));
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(ReadFile(quarantinePath), Scrambled(test.content));
        EXPECT_TRUE(Exists(quarantinePath + ".mdata"));
    }
    EXPECT_EQ(ReadFile(Data() + "/eight.link"), "ABCDEFGH");
    struct stat directory {};
    ASSERT_EQ(::lstat(QuarantineDir().c_str(), &directory), 0);
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    EXPECT_EQ(directory.st_uid, 0u);
    EXPECT_EQ(Names(QuarantineDir()).size(), 2 * cases.size()) << "no temporary file is left";

    // Only the user's list restores: the global list's match leaves the file where it is.
    SharedHandle<Map> user = Map::Create().Cast<Map>();
    ASSERT_EQ(user->FromJson(R"({"entries":[{"type":"simple","entries":[{"field":"event.id","type":"exact",)"
                             R"("operator":"included","value":[")" + testing::AlertId("id-empty.bin") + R"(",")" +
                             testing::AlertId("id-eight.bin") + R"("]}]}]})"),
              Status::Success);
    ASSERT_EQ(Allowlist::SetExceptionLists(user, AllowList("event.id", testing::AlertId("id-big.bin"))), Status::Success);
    ASSERT_EQ(QuarantineManager::RestoreAll(), Status::Success);

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = Data() + "/" + test.name;
        const std::string entry = EntryPath(path, test.content);
        if (!test.allowed) {
            EXPECT_FALSE(Exists(path));
            EXPECT_TRUE(Exists(entry));
            continue;
        }
        EXPECT_EQ(ReadFile(path), test.content);
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
        EXPECT_EQ(info.st_mode & 07777, test.mode);
        EXPECT_FALSE(Exists(entry));
        EXPECT_FALSE(Exists(entry + ".mdata"));
        Map event;
        ASSERT_TRUE(WaitForDocument([&](const Map& d) { return IsRestoreEvent(d, "id-" + test.name); }, &event));
        EXPECT_EQ(Text(event, "event.outcome"), "success");
        EXPECT_EQ(Text(event, "file.path"), path);
        EXPECT_EQ(Text(event, "file.name"), test.name);
        EXPECT_EQ(Text(event, "file.Ext.original.path"), path);
        EXPECT_EQ(Text(event, "file.hash.sha256"), HashesOf(test.content).sha256);
        EXPECT_EQ(Text(event, "data_stream.dataset"), "gardelin.events.file");
        EXPECT_EQ(Text(event, "event.id").size(), 24u);
        EXPECT_NE(Text(event, "event.id"), testing::AlertId("id-" + test.name));
    }
    EXPECT_EQ(Names(Data()).size(), 3u) << "no temporary file beside the restored ones";
}

TEST_F(QuarantineManagerTest, FileChangedSinceItWasJudgedStaysUntouched) {
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string path = Data() + "/changed.exe";
    WriteFile(path, "new content", {.mode = 0755});
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    LogCapture capture;
    ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert("changed", path, HashesOf("judged content"))), Status::Success);
    bool result = true;
    std::string quarantinePath = "unset";
    ASSERT_TRUE(WaitForAlert("changed", &result, &quarantinePath));
    EXPECT_FALSE(result);
    EXPECT_EQ(quarantinePath, "");
    EXPECT_TRUE(capture.Contains("result code = Hash mismatch"));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(path), "new content");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(Names(QuarantineDir()).empty());
}

TEST_F(QuarantineManagerTest, SameFileAtTheSamePathTwiceKeepsOneEntry) {
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string path = Data() + "/again.exe";
    LogCapture capture(Logging::Warning);
    QuarantineOne("first", path, "payload");
    QuarantineOne("second", path, "payload");
    EXPECT_TRUE(capture.Contains("File already quarantined, removing/overwriting quarantined file: " + EntryPath(path, "payload")));
    EXPECT_EQ(Names(QuarantineDir()).size(), 2u);
    QuarantineMetadata entry;
    ASSERT_EQ(entry.Load(EntryPath(path, "payload") + ".mdata"), Status::Success);
    std::string id;
    ASSERT_EQ(entry.GetOriginalEventId(&id), Status::Success);
    EXPECT_EQ(id, testing::AlertId("second"));
}

TEST_F(QuarantineManagerTest, FileHeldOpenIsRetriedUntilReleased) {
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string path = Data() + "/held.exe";
    WriteFile(path, "held");
    Platform::Descriptor holder(::open(path.c_str(), O_RDONLY));
    ASSERT_GE(holder.Get(), 0);
    LogCapture capture(Logging::Debug);
    ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert("held", path, HashesOf("held"))), Status::Success);
    ASSERT_TRUE(Eventually([&] { return capture.Count("Item could not be quarantined, but is still valid, adding back to queue") >= 2; }));
    EXPECT_TRUE(Exists(path));
    holder.Reset();
    bool result = false;
    std::string quarantinePath;
    ASSERT_TRUE(WaitForAlert("held", &result, &quarantinePath));
    EXPECT_TRUE(result);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(CountDocuments([](const Map& d) { return IsQuarantineAlert(d, "held"); }), 1u);
}

TEST_F(QuarantineManagerTest, FileHeldPastTheWindowGivesOneFailedAlert) {
    Platform::SetMonotonicClock(&ShiftedClock);
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string path = Data() + "/stuck.exe";
    WriteFile(path, "stuck");
    Platform::Descriptor holder(::open(path.c_str(), O_RDONLY));
    ASSERT_GE(holder.Get(), 0);
    LogCapture capture(Logging::Debug);
    ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert("stuck", path, HashesOf("stuck"))), Status::Success);
    ASSERT_TRUE(Eventually([&] { return capture.Contains("Sharing violation occurred for [" + path + "]"); }));
    g_clockOffset += 21LL * 1000000000;
    bool result = true;
    std::string quarantinePath;
    ASSERT_TRUE(WaitForAlert("stuck", &result, &quarantinePath));
    holder.Reset();
    EXPECT_FALSE(result);
    EXPECT_TRUE(capture.Contains("Quarantined failed for [" + path + "], removing event from queue. Timed out."));
    EXPECT_EQ(ReadFile(path), "stuck");
    EXPECT_EQ(CountDocuments([](const Map& d) { return IsQuarantineAlert(d, "stuck"); }), 1u);
}

TEST_F(QuarantineManagerTest, RequestsLeftAtShutdownAreReportedNotQuarantined) {
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string path = Data() + "/late.exe";
    WriteFile(path, "late");
    Platform::Descriptor holder(::open(path.c_str(), O_RDONLY));
    LogCapture capture(Logging::Debug);
    ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert("late", path, HashesOf("late"))), Status::Success);
    ASSERT_TRUE(Eventually([&] { return capture.Contains("Sharing violation occurred for [" + path + "]"); }));
    QuarantineManager::Destroy();
    holder.Reset();
    EXPECT_FALSE(QuarantineManager::IsRunning());
    EXPECT_EQ(QuarantineManager::Enqueue(MalwareAlert("after", path, HashesOf("late"))), Status::InvalidState);
    bool result = true;
    std::string quarantinePath;
    ASSERT_TRUE(WaitForAlert("late", &result, &quarantinePath));
    EXPECT_FALSE(result);
    EXPECT_EQ(ReadFile(path), "late");
}

// Each case quarantines a file, spoils one thing, and restores.
TEST_F(QuarantineManagerTest, RestoreRefusalsLeaveTheEntryOrSetItAside) {
    ASSERT_EQ(StartManager(), Status::Success);
    ASSERT_EQ(Allowlist::SetExceptionLists(AllowList("event.kind", "alert"), nullptr), Status::Success);
    struct Case {
        std::string name;
        std::function<void(const std::string& path, const std::string& entry)> spoil;
        bool entryStays;    // content and record still in place afterwards
        bool setAside;      // moved to the ".corrupt" names
        bool event;         // a failure event is sent
    };
    const std::vector<Case> cases = {
        {"exists", [](const std::string& path, const std::string&) { WriteFile(path, "someone else's"); }, true, false, true},
        {"corrupt",
         [](const std::string&, const std::string& entry) {
             std::string content = ReadFile(entry);
             content[3] ^= 0x20;
             WriteFile(entry, content, {.mode = 0600});
         },
         false, true, true},
        {"version3",
         [](const std::string&, const std::string& entry) {
             QuarantineMetadata record;
             ASSERT_EQ(record.Load(entry + ".mdata"), Status::Success);
             record.obfuscationVersion = 3;
             ASSERT_EQ(record.Save(), Status::Success);
         },
         true, false, true},
        {"capitals",
         [](const std::string&, const std::string& entry) {
             ASSERT_EQ(::rename((entry + ".mdata").c_str(), (entry + ".MDATA").c_str()), 0);
         },
         false, false, false},
        {"foldergone",
         [this](const std::string&, const std::string&) { ASSERT_EQ(::rmdir((Data() + "/foldergone").c_str()), 0); },
         true, false, true},
        {"folderlink",
         [this](const std::string&, const std::string&) {
             ASSERT_EQ(::rename((Data() + "/folderlink").c_str(), (Data() + "/elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink((Data() + "/elsewhere").c_str(), (Data() + "/folderlink").c_str()), 0);
         },
         true, false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_EQ(::mkdir((Data() + "/" + test.name).c_str(), 0755), 0);
        const std::string path = Data() + "/" + test.name + "/" + (test.name == "foldergone" ? "gone.exe" : "f.exe");
        const std::string content = "malware of " + test.name;
        QuarantineOne(test.name, path, content);
        const std::string entry = EntryPath(path, content);
        test.spoil(path, entry);

        LogCapture capture;
        ASSERT_EQ(QuarantineManager::RestoreAll(), Status::Success);
        if (test.event) {
            Map event;
            ASSERT_TRUE(WaitForDocument([&](const Map& d) { return IsRestoreEvent(d, test.name); }, &event));
            EXPECT_EQ(Text(event, "event.outcome"), "failure");
        } else {
            EXPECT_FALSE(capture.Contains("Attempting to restore quarantined file: " + path));
        }
        EXPECT_EQ(Exists(entry) && Exists(entry + ".mdata"), test.entryStays);
        EXPECT_EQ(Exists(entry + ".corrupt") && Exists(entry + ".mdata.corrupt"), test.setAside);
        if (test.name != "exists") {
            EXPECT_FALSE(Exists(path));
        }
        EXPECT_EQ(Names(Data() + "/elsewhere").size(), 0u) << "nothing is written through a link";
        // Clear the entry so the next case's restore pass does not see it again.
        for (const auto& name : Names(QuarantineDir())) (void)::unlink((QuarantineDir() + "/" + name).c_str());
    }
    EXPECT_EQ(ReadFile(Data() + "/exists/f.exe"), "someone else's");
}

// Quarantine was impossible for files on a memory file system (the volume list leaves them
// out: "Not found"), and on a volume whose top directory anyone may write, the user who made
// ".oquarantine" first switched it off ("Not permitted"). The content is copied anyway, so
// such files go to the agent's own store; a foreign directory is left as it is and logged
// once; restore finds the files there.
TEST_F(QuarantineManagerTest, FilesOfVolumesWithoutAStoreOfTheirOwnUseTheAgentsStore) {
    struct Case {
        std::string name;
        bool listed;   // the volume list holds the mount (memory file systems are left out)
        mode_t top;    // the mode of the volume's top directory
        bool planted;  // another user made ".oquarantine" there
    };
    const std::vector<Case> cases = {
        {"memory", false, 0755, false},
        {"worldwritable", true, 01777, false},
        {"planted", true, 01777, true},
        {"foreignstore", true, 0755, true},
    };
    std::vector<std::unique_ptr<driver::testing::TmpfsMount>> mounts;
    std::vector<std::string> listed{volume_};
    for (const Case& test : cases) {
        mounts.push_back(std::make_unique<driver::testing::TmpfsMount>(test.name.c_str()));
        ASSERT_TRUE(mounts.back()->Mounted());
        const std::string top = mounts.back()->Path();
        ASSERT_EQ(::chmod(top.c_str(), test.top), 0);
        if (test.listed) listed.push_back(top);
        if (test.planted) {
            ASSERT_EQ(::mkdir((top + "/.oquarantine").c_str(), 0777), 0);
            ASSERT_EQ(::chmod((top + "/.oquarantine").c_str(), 0777), 0);
            WriteFile(top + "/.oquarantine/mine", "the user's own", {.mode = 0644});
            ASSERT_EQ(::chown((top + "/.oquarantine").c_str(), 1234, 1234), 0);
        }
    }
    QuarantineManager::SetVolumesForTesting(MakeShared<testing::TestVolumes>(listed));
    LogCapture capture(Logging::Warning);
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string store = QuarantineManager::StateStoreDirectory();

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = mounts[i]->Path() + "/" + cases[i].name + ".exe";
        const std::string content = "malware on " + cases[i].name;
        WriteFile(path, content);
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
        ASSERT_EQ(QuarantineManager::Enqueue(MalwareAlert(cases[i].name, path, HashesOf(content))), Status::Success);
        bool result = false;
        std::string quarantinePath;
        ASSERT_TRUE(WaitForAlert(cases[i].name, &result, &quarantinePath));
        EXPECT_TRUE(result);
        EXPECT_EQ(quarantinePath, store + "/" + QuarantineManager::MakeQuarantineName(HashesOf(content).sha1, path));
        EXPECT_EQ(ReadFile(quarantinePath), Scrambled(content));
        EXPECT_FALSE(Exists(path));
    }
    struct stat info {};
    ASSERT_EQ(::lstat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);

    ASSERT_EQ(Allowlist::SetExceptionLists(AllowList("event.kind", "alert"), nullptr), Status::Success);
    ASSERT_EQ(QuarantineManager::RestoreAll(), Status::Success);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string top = mounts[i]->Path();
        const std::string path = top + "/" + cases[i].name + ".exe";
        EXPECT_EQ(ReadFile(path), "malware on " + cases[i].name);
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1234u);
        Map event;
        ASSERT_TRUE(WaitForDocument([&](const Map& d) { return IsRestoreEvent(d, cases[i].name); }, &event));
        EXPECT_EQ(Text(event, "event.outcome"), "success");
        const std::string foreign = top + "/.oquarantine";
        if (!cases[i].planted) {
            EXPECT_FALSE(Exists(foreign)) << "no store is made on the volume";
            continue;
        }
        ASSERT_EQ(::lstat(foreign.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_mode & 07777, 0777u);
        EXPECT_EQ(Names(foreign), std::vector<std::string>{"mine"});
        EXPECT_EQ(capture.Count("Quarantine directory " + foreign + " is not the agent's"), 1u);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = mounts[i]->Path() + "/" + cases[i].name + ".exe";
        const std::string entry = store + "/" + QuarantineManager::MakeQuarantineName(HashesOf("malware on " + cases[i].name).sha1, path);
        EXPECT_FALSE(Exists(entry) || Exists(entry + ".mdata")) << cases[i].name;
    }
}

// Quarantine opened the alerted file's parent directory by a plain open: a user who swapped
// a directory of the path for a link had the agent, as root, open, lease and copy a root-only
// file of the same name (only the hash check kept it in place). A link anywhere on the path
// is refused, and the file behind it is left untouched.
TEST_F(QuarantineVolumeTest, PathThroughALinkIsRefusedAndTheTargetUntouched) {
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string secret = Data() + "/secret";
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((secret + "/sub").c_str(), 0700), 0);
    const std::string content = "root's own";
    WriteFile(secret + "/payload.exe", content, {.mode = 0600});
    WriteFile(secret + "/sub/payload.exe", content, {.mode = 0600});
    struct Case {
        const char* name;
        std::string link;    // made a link to the secret directory
        std::string path;    // the alerted path
        std::string target;  // the file the link leads to
    };
    const std::vector<Case> cases = {
        {"parent", Data() + "/user", Data() + "/user/payload.exe", secret + "/payload.exe"},
        {"ancestor", Data() + "/home", Data() + "/home/sub/payload.exe", secret + "/sub/payload.exe"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_EQ(::symlink(secret.c_str(), test.link.c_str()), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(test.target.c_str(), &before), 0);
        LogCapture capture(Logging::Warning);
        EXPECT_EQ(QuarantineTestAccess::Quarantine(manager_, *MalwareAlert(test.name, test.path, HashesOf(content))),
                  Status::ResolvePathFailed);
        EXPECT_TRUE(capture.Contains("Not quarantining [" + test.path + "]: a link lies on its path"));
        struct stat after {};
        ASSERT_EQ(::lstat(test.target.c_str(), &after), 0);
        EXPECT_EQ(ReadFile(test.target), content);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        const std::string name = QuarantineManager::MakeQuarantineName(HashesOf(content).sha1, test.target);
        for (const std::string& store : {QuarantineDir(), QuarantineManager::StateStoreDirectory()}) {
            EXPECT_FALSE(Exists(store + "/" + name)) << store;
        }
    }
}

// A process stopped between any two steps of a quarantine leaves the original file or a
// whole entry (possibly both), never neither, and the next start clears what it left.
TEST_F(QuarantineVolumeTest, StoppedAtAnyStepLeavesTheFileOrAWholeEntry) {
    ASSERT_EQ(StartManager(), Status::Success);
    static const char* target = nullptr;
    const std::vector<const char*> steps = {"opened", "copied", "sealed", "content-renamed", "stored", "unlinked"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        const std::string path = Data() + "/" + step + ".exe";
        const std::string content = std::string("malware stopped after ") + step;
        WriteFile(path, content);
        SharedHandle<Map> alert = MalwareAlert(step, path, HashesOf(content));
        target = step;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QuarantineManager::SetStepHookForTesting([](const char* name) {
                if (std::strcmp(name, target) == 0) ::_exit(42);
            });
            (void)QuarantineTestAccess::Quarantine(manager_, *alert);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_TRUE(Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);

        const std::string entry = EntryPath(path, content);
        const bool original = Exists(path) && ReadFile(path) == content;
        bool whole = false;
        QuarantineMetadata record;
        if (Exists(entry) && record.Load(entry + ".mdata") == Status::Success) {
            whole = ReadFile(entry) == Scrambled(content) && record.quarantinePath == entry;
        }
        EXPECT_TRUE(original || whole);
        const bool stored = std::string(step) == "stored" || std::string(step) == "unlinked";
        EXPECT_EQ(whole, stored);
        EXPECT_EQ(original, std::string(step) != "unlinked");
    }
    // Temporary files of the stopped runs are gone after a restart; a file whose run was
    // stopped is quarantined normally afterwards (the lease went with the process).
    QuarantineManager::Destroy();
    ASSERT_EQ(StartManager(), Status::Success);
    for (const auto& name : Names(QuarantineDir())) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    const std::string path = Data() + "/opened.exe";
    const std::string content = "malware stopped after opened";
    EXPECT_EQ(QuarantineTestAccess::Quarantine(manager_, *MalwareAlert("again", path, HashesOf(content))), Status::Success);
    EXPECT_FALSE(Exists(path));
}

// The volume of a path was found on its UTF-8 form with replacement characters: a name that
// is not UTF-8 (in the path or in the mount point) matched no volume, and its files went to
// the agent's store instead of their volume's.
TEST_F(QuarantineVolumeTest, VolumeIsTheLongestMountPointOnTheFilesDevice) {
    const std::string inner = volume_ + "/inner";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(::mount("none", inner.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    const std::string odd = volume_ + "/m\xff\xfe";
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(::mount("none", odd.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    ASSERT_EQ(::mkdir((Data() + "/d\xe9").c_str(), 0755), 0);
    WriteFile(inner + "/f", "x");
    WriteFile(Data() + "/f", "x");
    WriteFile(Data() + "/d\xe9/f", "x");
    WriteFile(odd + "/f", "x");
    struct Case {
        std::vector<std::string> roots;
        std::string path;
        Status status;
        std::string root;
    };
    const std::vector<Case> cases = {
        {{volume_, inner}, inner + "/f", Status::Success, inner},
        {{inner, volume_}, Data() + "/f", Status::Success, volume_},
        // A listed prefix on another device is not the file's volume.
        {{volume_}, inner + "/f", Status::NotFound, ""},
        {{volume_}, "relative/f", Status::NotFound, ""},
        {{volume_, inner}, Data() + "/d\xe9/f", Status::Success, volume_},
        {{volume_, odd}, odd + "/f", Status::Success, odd},
    };
    for (const Case& test : cases) {
        testing::TestVolumes volumes(test.roots);
        Unicode root;
        EXPECT_EQ(volumes.GetVolumeRoot(Unicode(test.path), &root), test.status) << test.path;
        if (test.status == Status::Success) {
            std::string native;
            ASSERT_EQ(File::ToNativePath(root, &native), Status::Success);
            EXPECT_EQ(native, test.root) << test.path;
        }
    }
    // The same path as the driver's UTF-16 names it, with the mapping's escapes.
    testing::TestVolumes volumes({volume_, odd});
    Unicode root;
    ASSERT_EQ(volumes.GetVolumeRoot(Unicode(Strings::FileNameToWide(odd + "/f")), &root), Status::Success);
    std::string native;
    ASSERT_EQ(File::ToNativePath(root, &native), Status::Success);
    EXPECT_EQ(native, odd);
    ::umount2(odd.c_str(), MNT_DETACH);
    ::umount2(inner.c_str(), MNT_DETACH);
}

// A file in a directory whose name is not UTF-8 goes to its own volume's store and comes back
// to the very name it had.
TEST_F(QuarantineVolumeTest, FileUnderANameThatIsNotUtf8IsQuarantinedOnItsVolumeAndRestored) {
    ASSERT_EQ(StartManager(), Status::Success);
    const std::string folder = Data() + "/caf\xe9\xff";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/m\xfe.exe";
    const std::string content = "malware under an odd name";
    WriteFile(path, content);
    ASSERT_EQ(QuarantineTestAccess::Quarantine(manager_, *MalwareAlert("odd", path, HashesOf(content))), Status::Success);
    EXPECT_FALSE(Exists(path));
    const std::string entry = EntryPath(path, content);
    EXPECT_EQ(ReadFile(entry), Scrambled(content));
    EXPECT_TRUE(Exists(entry + ".mdata"));

    ASSERT_EQ(Allowlist::SetExceptionLists(AllowList("event.kind", "alert"), nullptr), Status::Success);
    ASSERT_EQ(QuarantineManager::RestoreAll(), Status::Success);
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_FALSE(Exists(entry));
}

// A record that could not be read was skipped and the restore pass still answered success,
// so a file the user allowed again stayed in quarantine while the pass looked complete; then
// such a record (one sealed under another installation's key, say) gave an error line and a
// failed pass at every start and every policy apply, for ever. The readable entries are
// restored, and an unreadable one is set aside once, under names never loaded again, with one
// warning naming it; later passes say nothing of it. A record that is simply gone is no failure.
TEST_F(QuarantineVolumeTest, ARecordThatCannotBeReadIsSetAsideOnceWithOneWarning) {
    ASSERT_EQ(StartManager(), Status::Success);
    ASSERT_EQ(Allowlist::SetExceptionLists(AllowList("event.kind", "alert"), nullptr), Status::Success);
    struct Case {
        const char* name;
        std::function<void(const std::string& record)> spoil;
        bool setAside;
    };
    const std::vector<Case> cases = {
        {"garbage",
         [](const std::string& record) { WriteFile(record, "not a sealed record", {.mode = 0600}); }, true},
        {"directory",
         [](const std::string& record) {
             ASSERT_EQ(::unlink(record.c_str()), 0);
             ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
         },
         true},
        // A name taken already: the next free one is used.
        {"taken",
         [](const std::string& record) {
             WriteFile(record, "not a sealed record", {.mode = 0600});
             WriteFile(record + ".unreadable", "set aside before", {.mode = 0600});
         },
         true},
        {"gone", [](const std::string& record) { ASSERT_EQ(::unlink(record.c_str()), 0); }, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string good = Data() + "/good.exe";
        const std::string bad = Data() + "/" + test.name + ".exe";
        for (const std::string& path : {good, bad}) {
            WriteFile(path, "malware at " + path);
            ASSERT_EQ(QuarantineTestAccess::Quarantine(manager_, *MalwareAlert(test.name, path, HashesOf("malware at " + path))),
                      Status::Success);
        }
        const std::string badEntry = EntryPath(bad, "malware at " + bad);
        test.spoil(badEntry + ".mdata");
        const std::string suffix = std::string(test.name) == "taken" ? ".unreadable-1" : ".unreadable";

        {
            LogCapture capture(Logging::Debug);
            EXPECT_EQ(QuarantineManager::RestoreAll(), Status::Success);
            EXPECT_EQ(ReadFile(good), "malware at " + good) << "the readable entry is restored";
            EXPECT_FALSE(Exists(bad));
            EXPECT_FALSE(capture.Contains("Could not load metadata"));
            if (test.setAside) {
                EXPECT_EQ(capture.Count("Quarantine entry " + badEntry + ".mdata cannot be read"), 1u);
                EXPECT_TRUE(capture.Contains("set aside as " + badEntry + ".mdata" + suffix));
                EXPECT_TRUE(Exists(badEntry + ".mdata" + suffix));
                EXPECT_EQ(ReadFile(badEntry + suffix), Scrambled("malware at " + bad)) << "its content goes with it";
                EXPECT_FALSE(Exists(badEntry) || Exists(badEntry + ".mdata"));
            } else {
                EXPECT_TRUE(Exists(badEntry));
            }
        }
        // Once: the next pass neither reads nor tells of it.
        LogCapture again(Logging::Debug);
        EXPECT_EQ(QuarantineManager::RestoreAll(), Status::Success);
        EXPECT_FALSE(again.Contains(badEntry)) << "told of again";
        for (const auto& name : Names(QuarantineDir())) {
            const std::string item = QuarantineDir() + "/" + name;
            if (::unlink(item.c_str()) != 0) (void)::rmdir(item.c_str());
        }
        (void)::unlink(good.c_str());
    }
}

// An agent under a private root (make run, the end-to-end tests' agents) listed the machine's
// own volumes: a trial run stored its blocked files in the machine's /.oquarantine under its
// own key, and every pass read the entries other installations left there (sealed under their
// keys: an error at every start). Under a private root only the volumes within it are listed.
TEST_F(QuarantineVolumeTest, UnderAPrivateRootOnlyTheVolumesWithinItAreListed) {
    const std::string root = root_.Path();
    struct Case {
        std::string mount;
        bool listed;
    } cases[] = {
        {"/", false}, {root, true}, {root + "/mnt/data", true}, {root + "x", false}, {"/var", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QuarantineVolumes::KeptUnderRoot(c.mount), c.listed) << c.mount;
    Platform::SetRoot("/");
    for (const Case& c : cases) EXPECT_TRUE(QuarantineVolumes::KeptUnderRoot(c.mount)) << c.mount << " (no private root)";
}

TEST_F(QuarantineVolumeTest, CreateAndEnqueueRefuseWhatTheyCannotServe) {
    EXPECT_FALSE(QuarantineManager::IsRunning());
    EXPECT_EQ(QuarantineManager::Enqueue(MalwareAlert("a", "/x", HashesOf("x"))), Status::InvalidState);
    QuarantineSettings good;
    good.directoryName = Unicode(".oquarantine");
    good.owner = &owner_;
    struct Case {
        const char* what;
        QuarantineSettings settings;
    };
    std::vector<Case> cases(5, Case{"", good});
    cases[0].what = "no directory name";
    cases[0].settings.directoryName = Unicode("");
    cases[1].what = "no retry window";
    cases[1].settings.retrySeconds = 0;
    cases[2].what = "no owner";
    cases[2].settings.owner = nullptr;
    cases[3].what = "short key word";
    cases[3].settings.keyWord = "abc";
    cases[4].what = "key word not ASCII";
    cases[4].settings.keyWord = "abc\xc3\xa9" "de";
    for (const Case& test : cases) {
        QuarantineManager* out = nullptr;
        EXPECT_EQ(QuarantineManager::Create(test.settings, &out), Status::InvalidConfiguration) << test.what;
    }
    EXPECT_EQ(QuarantineManager::Create(good, nullptr), Status::InvalidInput);
    QuarantineManager* set = reinterpret_cast<QuarantineManager*>(&owner_);
    EXPECT_EQ(QuarantineManager::Create(good, &set), Status::InvalidInput);

    ASSERT_EQ(StartManager(), Status::Success);
    EXPECT_TRUE(QuarantineManager::IsRunning());
    EXPECT_EQ(QuarantineManager::Enqueue({}), Status::InvalidParameter);
    EXPECT_EQ(QuarantineManager::Enqueue(Map::Create().Cast<Map>()), Status::InvalidParameter);
    // The same file every time gets the same name: SHA-1 over the hash text and the path.
    const std::string name = QuarantineManager::MakeQuarantineName("ab", "/p");
    EXPECT_EQ(name, HashesOf("ab/p").sha1);
    EXPECT_EQ(name.size(), 40u);
}

}  // namespace
}  // namespace gardelin
