// Alert process details: what the cache, the live process and the executable's file object
// contribute (and which wins), the bounded wait for a cache entry, and the process and
// parent maps written into an alert, services and version strings included.
#include "protection/AlertDetails.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection/ProcessCache.h"
#include "fileanalysis/FileObject.h"
#include "foundation/ProcessInfo.h"
#include "foundation/Service.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "foundation/testing/WallClockAhead.h"
#include "platform/ProcFs.h"
#include "platform/ServiceManager.h"

namespace gardelin {
namespace {

using AlertDetails::ProcessDetails;

// A pid no process can hold: the live query fails for it.
constexpr uint32_t kNoSuchPid = 0x40000010;
constexpr uint32_t kOtherPid = 0x40000011;

// FILETIME of 2020-01-01T00:00:00Z.
constexpr uint64_t kCreation2020 = 132223104000000000ULL;
constexpr int64_t kSeconds2020 = 1577836800;

// A child that lives until the test ends it.
class Child {
public:
    // Returns once the exec has run: before it, the child is a copy of this test program.
    Child() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_TRUE(testing::Eventually([&] {
            std::vector<std::string> arguments;
            return Platform::ReadCommandLine(Pid(), &arguments) && arguments.size() == 2 && arguments[1] == "30";
        }));
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    uint32_t Pid() const { return static_cast<uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

// A service manager whose active services are hosted by the given processes.
class ListedServices final : public Platform::ServiceManager {
public:
    explicit ListedServices(std::vector<std::pair<std::string, uint32_t>> services) : services_(std::move(services)) {}
    Platform::ErrorCode Create(const Platform::ServiceDefinition&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Check(const std::string&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Delete(const std::string&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Start(const std::string&, const std::vector<std::string>&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Stop(const std::string&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode QueryStatus(const std::string&, Platform::ServiceStatusProcess*) override { return Platform::kErrorServiceDoesNotExist; }
    Platform::ErrorCode SetFailureActions(const std::string&, const Platform::ServiceFailureActions&) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode QueryFailureActions(const std::string&, Platform::ServiceFailureActions*) override { return Platform::kErrorSuccess; }
    Platform::ErrorCode Enumerate(uint32_t, uint32_t, std::vector<Platform::ServiceEntry>* entries) override {
        entries->clear();
        for (const auto& [name, pid] : services_) {
            Platform::ServiceEntry entry;
            entry.name = name;
            entry.status.currentState = Platform::kServiceRunning;
            entry.status.processId = pid;
            entries->push_back(entry);
        }
        return Platform::kErrorSuccess;
    }
    Platform::ErrorCode QueryLaunchProtected(const std::string&, uint32_t*) override { return Platform::kErrorInvalidLevel; }

private:
    std::vector<std::pair<std::string, uint32_t>> services_;
};

std::string Text(const Map& map, const std::string& path) {
    std::string text;
    return Map::GetStringByPath(map, path, &text) == Status::Success ? text : "<none>";
}

bool HasPath(const Map& map, const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return map.HasKey(path);
    Map inner;
    return Map::GetMapByPath(map, path.substr(0, dot), &inner) == Status::Success && inner.HasKey(path.substr(dot + 1));
}

std::vector<std::string> List(const Map& map, const std::string& key) {
    std::vector<std::string> list;
    (void)map.GetStringList(key, &list);
    return list;
}

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The image a process runs and its start, as the driver's record of its start gives them.
std::pair<std::u16string, uint64_t> StartOf(uint32_t pid) {
    Platform::ProcStat stat;
    std::string image;
    EXPECT_TRUE(Platform::ReadStat(pid, &stat) && Platform::ReadExePath(pid, &image));
    return {Widen(image), Platform::StartTicksToFileTime(stat.startTicks)};
}

// Every property the gathering reads, with the given executable.
SharedHandle<ProcessCacheEntry> FullEntry(uint32_t pid, const std::u16string& executable) {
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(pid);
    entry->SetProcessEntityId("e-full");
    entry->SetPpid(4242);
    entry->SetCreationTime(kCreation2020);
    entry->SetProcessPath(executable);
    entry->SetProcessName(u"tool");
    entry->SetCommandLine(u"tool --flag \"two words\"");
    entry->SetMd5("cached-md5");
    entry->SetUserName(u"alice");
    entry->SetUserDomain(u"CORP");
    entry->SetUserSid(u"S-1-5-21-1");
    entry->SetProcessIntegrityLevel(Unicode("high"));
    entry->SetElevationType(Unicode("full"));
    entry->SetProcessIsElevated(true);
    return entry;
}

class AlertDetailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Cache::Clear();
        FileObject::ClearCache();
        AlertDetails::SetWaitForTesting(5, 1);
        // No service manager records, no service host: nothing counts as a service.
        Service::SetManagerFactoryForTesting([] { return std::make_unique<ListedServices>(ServicesList()); });
        Service::ResetManagerPidForTesting();
    }
    void TearDown() override {
        Cache::Clear();
        FileObject::ClearCache();
        AlertDetails::SetWaitForTesting(0, 0);
        Service::SetManagerFactoryForTesting(nullptr);
        Service::ResetManagerPidForTesting();
        services_.clear();
    }

    static std::vector<std::pair<std::string, uint32_t>> ServicesList() { return services_; }

    // An unrelated entry, so that the cache is not empty and the wait runs.
    void CacheSomethingElse() {
        auto other = MakeShared<ProcessCacheEntry>();
        other->SetPid(kOtherPid);
        other->SetProcessEntityId("e-other");
        ASSERT_EQ(Cache::AddProcess(kOtherPid, other), Status::Success);
    }

    static inline std::vector<std::pair<std::string, uint32_t>> services_;
    testing::TempDir dir_{"alertdetails"};
};

TEST_F(AlertDetailsTest, ACompleteCacheEntryNeedsNoLiveQueryAndTheFileFillsOnlyTheMissingHashes) {
    const std::string executable = dir_.Path() + "/tool";
    std::ofstream(executable) << "hello";
    ASSERT_EQ(Cache::AddProcess(kNoSuchPid, FullEntry(kNoSuchPid, std::u16string(executable.begin(), executable.end()))), Status::Success);

    ProcessDetails details;
    AlertDetails::GatherProcessDetails(kNoSuchPid, &details, AlertDetails::kGatherDefault);
    ASSERT_TRUE(details.cacheEntry.Has());
    // The pid has no live process: args split from the cached command line prove that no
    // live query was needed.
    ASSERT_TRUE(details.args.Has());
    EXPECT_EQ(details.args.Get(), (std::vector<std::u16string>{u"tool", u"--flag", u"two words"}));

    Map process;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    EXPECT_EQ(Text(process, "executable"), executable);
    EXPECT_EQ(Text(process, "name"), "tool");
    EXPECT_EQ(Text(process, "pid"), std::to_string(kNoSuchPid));
    EXPECT_EQ(Text(process, "hash.md5"), "cached-md5");
    EXPECT_EQ(Text(process, "hash.sha1"), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    EXPECT_EQ(Text(process, "hash.sha256"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(Text(process, "command_line"), "tool --flag \"two words\"");
    EXPECT_EQ(List(process, "args"), (std::vector<std::string>{"tool", "--flag", "two words"}));
    EXPECT_EQ(Text(process, "args_count"), "3");
    EXPECT_EQ(Text(process, "start"), std::to_string(kSeconds2020));
    int64_t uptime = 0;
    ASSERT_EQ(process.GetS64("uptime", &uptime), Status::Success);
    EXPECT_GT(uptime, 0);
    EXPECT_EQ(Text(process, "parent.pid"), "4242");
    EXPECT_EQ(Text(process, "Ext.user"), "alice");
    EXPECT_EQ(Text(process, "Ext.token.domain"), "CORP");
    EXPECT_EQ(Text(process, "Ext.token.user"), "alice");
    EXPECT_EQ(Text(process, "Ext.token.sid"), "S-1-5-21-1");
    EXPECT_EQ(Text(process, "Ext.token.integrity_level_name"), "high");
    EXPECT_EQ(Text(process, "Ext.token.elevation_type"), "full");
    EXPECT_EQ(Text(process, "Ext.token.elevation"), "true");
    Map ext, signature;
    ASSERT_EQ(process.GetMap("Ext", &ext), Status::Success);
    ASSERT_EQ(ext.GetMapAt("code_signature", 0, &signature), Status::Success);
    EXPECT_EQ(Text(signature, "exists"), "false");
    EXPECT_FALSE(ext.HasKey("services"));
    // The image was never parsed before: the pe map stays empty.
    Map pe;
    ASSERT_EQ(process.GetMap("pe", &pe), Status::Success);
    EXPECT_TRUE(pe.IsEmpty());
}

TEST_F(AlertDetailsTest, AProcessUnknownToTheCacheIsAskedItselfAfterABoundedWait) {
    Child child;
    CacheSomethingElse();
    testing::LogCapture capture(Logging::Debug);
    ProcessDetails details;
    AlertDetails::GatherProcessDetails(child.Pid(), &details, AlertDetails::kGatherAndWait);
    // Every wait is logged, but only the first at notice: the info log carries no line per
    // lookup (300 an alert with the default limit).
    const std::string delaying = "Delaying to wait for corresponding process object for " + std::to_string(child.Pid());
    size_t notices = 0, debugs = 0;
    for (const auto& line : capture.Lines()) {
        if (line.text.find(delaying) == std::string::npos) continue;
        ++(line.level == Logging::Notice ? notices : debugs);
    }
    EXPECT_EQ(notices, 1u);
    EXPECT_EQ(debugs, 3u);
    EXPECT_TRUE(capture.Contains("Failed to find process object for " + std::to_string(child.Pid())));
    EXPECT_FALSE(details.cacheEntry.Has());

    Map process;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    EXPECT_EQ(Text(process, "name"), "sleep");
    EXPECT_NE(Text(process, "executable").find("sleep"), std::string::npos);
    EXPECT_EQ(List(process, "args"), (std::vector<std::string>{"sleep", "30"}));
    EXPECT_EQ(Text(process, "parent.pid"), std::to_string(::getpid()));
    EXPECT_TRUE(process.HasKey("start"));
    EXPECT_EQ(Text(process, "hash.sha256").size(), 64u);
    for (const char* key : {"Ext.user", "Ext.token.sid", "Ext.token.integrity_level_name", "Ext.token.elevation"})
        EXPECT_TRUE(HasPath(process, key)) << key;
}

// A start's answer waited while the alert's process details read and hashed the parent's
// whole image (hundreds of megabytes for a large program), so a blocked program was let
// through by the driver's time-out. While an answer waits, a large image is not read: what
// its file object already holds is taken; digests the cache entry holds are never computed
// again, and a small image is read as before.
TEST_F(AlertDetailsTest, WhileAnAnswerWaitsALargeImageIsNotReadAndKnownDigestsAreNotComputedAgain) {
    testing::WallClockAhead clock;  // the images count as settled: what is learnt of them is kept
    const std::string large = dir_.Path() + "/large";
    const std::string small = dir_.Path() + "/small";
    std::ofstream(large).close();
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(AlertDetails::kAnswerReadLimit + 1)), 0);
    std::ofstream(small) << "hello";
    const std::string helloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    struct Case {
        const char* name;
        const std::string& image;
        uint32_t flags;
        bool entryHasDigests;
        bool digestsRead;  // the file object computed digests
        bool signature;    // the signature was checked and shown
    };
    const Case cases[] = {
        {"large, answer waits", large, AlertDetails::kGatherDefault | AlertDetails::kGatherBounded, false, false, false},
        {"large, no answer waits", large, AlertDetails::kGatherDefault, false, true, true},
        {"small, answer waits", small, AlertDetails::kGatherDefault | AlertDetails::kGatherBounded, false, true, true},
        {"digests in the entry", small, AlertDetails::kGatherDefault, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache::Clear();
        FileObject::ClearCache();
        auto entry = FullEntry(kNoSuchPid, Widen(c.image));
        if (c.entryHasDigests) {
            entry->SetSha1("cached-sha1");
            entry->SetSha256("cached-sha256");
        }
        ASSERT_EQ(Cache::AddProcess(kNoSuchPid, entry), Status::Success);
        ProcessDetails details;
        AlertDetails::GatherProcessDetails(kNoSuchPid, &details, c.flags);
        Map process;
        ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
        EXPECT_EQ(Text(process, "executable"), c.image);
        EXPECT_EQ(Text(process, "hash.md5"), "cached-md5");
        EXPECT_EQ(Text(process, "hash.sha256") != "", c.entryHasDigests || c.digestsRead);
        if (c.entryHasDigests) {
            EXPECT_EQ(Text(process, "hash.sha256"), "cached-sha256");
        } else if (c.digestsRead && &c.image == &small) {
            EXPECT_EQ(Text(process, "hash.sha256"), helloSha256);
        }
        EXPECT_EQ(HasPath(process, "Ext.code_signature"), c.signature);

        SharedHandle<FileObject> file;
        ASSERT_EQ(FileObject::GetOrCreateNarrow(c.image, &file), Status::Success);
        FileDetails held;
        ASSERT_EQ(file->GetCurrentInfo(&held), Status::Success);
        EXPECT_EQ(!held.hashes.sha256.empty(), c.digestsRead);
        EXPECT_EQ(held.peInfo.signer.checked, c.signature);
    }
}

// An alert raised before the process's start was enriched took the command line the driver
// sees before an exec, the image path alone, and showed it as the process's command line.
TEST_F(AlertDetailsTest, AnEntryHoldingOnlyTheImagePathAsCommandLineLeavesItToTheRunningProcess) {
    Child child;
    const auto [image, start] = StartOf(child.Pid());
    auto entry = FullEntry(child.Pid(), image);
    entry->SetCreationTime(start);
    entry->SetProcessName(u"sleep");
    entry->SetCommandLine(image);
    entry->SetArgs({image});
    ASSERT_EQ(Cache::AddProcess(child.Pid(), entry), Status::Success);
    ProcessDetails details;
    AlertDetails::GatherProcessDetails(child.Pid(), &details, AlertDetails::kGatherDefault);
    Map process;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    EXPECT_EQ(Text(process, "command_line"), "sleep 30");
    EXPECT_EQ(List(process, "args"), (std::vector<std::string>{"sleep", "30"}));
    EXPECT_EQ(Text(process, "executable"), Narrow(image));  // the rest still from the entry
    EXPECT_EQ(Text(process, "Ext.user"), "alice");
}

// The driver asks about an exec before it runs. The alert of a start refused (or still held)
// then was given what /proc showed of its pid: the command line and arguments of the program
// that asked for the start, beside the image that was refused. The asking program's user is
// the start's only when the image is not set-user-ID.
TEST_F(AlertDetailsTest, AStartThatHasNotRunTakesNoCommandLineFromTheProgramThatAskedForIt) {
    Child caller;  // runs sleep: a start of another image was asked for in its pid
    const uint64_t start = StartOf(caller.Pid()).second;
    struct Case {
        const char* name;
        mode_t mode;
        bool userIsStarts;
    };
    for (const Case& row : {Case{"held-plain", 0755, true}, Case{"held-setuid", 04755, false}}) {
        SCOPED_TRACE(row.name);
        const std::string image = dir_ / row.name;
        std::ofstream(image) << "#!/bin/true\n";
        ASSERT_EQ(::chmod(image.c_str(), row.mode), 0);
        Cache::Clear();
        auto entry = MakeShared<ProcessCacheEntry>();
        entry->SetPid(caller.Pid());
        entry->SetProcessEntityId("e-held");
        entry->SetCreationTime(start);
        entry->SetProcessPath(Widen(image));
        entry->SetProcessName(Widen(row.name));
        entry->SetCommandLine(Widen(image));  // what the driver knows before the exec
        ASSERT_EQ(Cache::AddProcess(caller.Pid(), entry), Status::Success);

        ProcessDetails details;
        AlertDetails::GatherProcessDetails(caller.Pid(), &details, AlertDetails::kGatherDefault);
        Map process;
        ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
        EXPECT_EQ(Text(process, "executable"), image);
        EXPECT_FALSE(process.HasKey("command_line")) << Text(process, "command_line");
        EXPECT_FALSE(process.HasKey("args"));
        EXPECT_EQ(HasPath(process, "Ext.user"), row.userIsStarts);
        EXPECT_EQ(HasPath(process, "Ext.token.sid"), row.userIsStarts);
    }
}

// A refused start's alert is built once the answer has gone: by then its process has often
// ended (its exec failed), and an ended process was taken as one that ran its start, so the
// image path its entry holds in place of a command line became the alert's command line.
TEST_F(AlertDetailsTest, ARefusedStartWhoseProcessHasEndedTakesNoCommandLine) {
    const uint32_t ended = 0x40000021;  // no process can have it
    const std::string image = dir_ / "refused";
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(ended);
    entry->SetProcessEntityId("e-refused");
    entry->SetCreationTime(1);
    entry->SetProcessPath(Widen(image));
    entry->SetProcessName(u"refused");
    entry->SetCommandLine(Widen(image));  // what the driver knows before the exec
    ASSERT_EQ(Cache::AddProcess(ended, entry), Status::Success);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "allowed");
        ProcessDetails details;
        AlertDetails::GatherProcessDetails(
            ended, &details, AlertDetails::kGatherDefault | (refused ? AlertDetails::kGatherStartRefused : 0u));
        Map process;
        ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
        EXPECT_EQ(Text(process, "executable"), image);
        // An allowed start that has ended keeps what its entry knew.
        EXPECT_EQ(process.HasKey("command_line"), !refused) << Text(process, "command_line");
    }
}

TEST_F(AlertDetailsTest, AnEmptyCacheIsNotWaitedForAndAnEarlierEntryIsReused) {
    Child child;
    testing::LogCapture capture(Logging::Info);
    ProcessDetails details;
    AlertDetails::GatherProcessDetails(child.Pid(), &details, AlertDetails::kGatherAndWait);
    EXPECT_FALSE(capture.Contains("Delaying to wait"));
    EXPECT_TRUE(capture.Contains("Failed to find process object"));
    EXPECT_TRUE(details.executable.Has());

    // A record gathered once with an entry keeps it for the next gathering.
    ASSERT_EQ(Cache::AddProcess(kNoSuchPid, FullEntry(kNoSuchPid, u"/nonexistent/tool")), Status::Success);
    ProcessDetails reused;
    AlertDetails::GatherProcessDetails(kNoSuchPid, &reused, AlertDetails::kGatherDefault);
    ASSERT_TRUE(reused.cacheEntry.Has());
    Cache::Clear();
    CacheSomethingElse();
    capture.Clear();
    AlertDetails::GatherProcessDetails(kNoSuchPid, &reused, AlertDetails::kGatherAndWait);
    EXPECT_TRUE(capture.Contains("Using previously cached process object for " + std::to_string(kNoSuchPid)));
    EXPECT_FALSE(capture.Contains("Delaying to wait"));
    EXPECT_EQ(reused.name.Get(), u"tool");
}

TEST_F(AlertDetailsTest, NothingKnownLeavesOnlyThePidAndTheEmptyGroups) {
    ProcessDetails details;
    AlertDetails::GatherProcessDetails(kNoSuchPid, &details, AlertDetails::kGatherDefault);
    Map process;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    EXPECT_EQ(process.ToJsonString(),
              "{\"Ext\":{\"token\":{}},\"parent\":{},\"pe\":{},\"pid\":" + std::to_string(kNoSuchPid) + "}");
}

// A file written by a process that ended before its alert was made, and that the cache never
// knew, gave an alert whose process was a pid alone with `parent {}` and `token {}`: a pid by
// itself may name another process by then. An alert names its process, and its parent, in
// full (from the cache, or from the running process) or leaves them out.
TEST_F(AlertDetailsTest, AnAlertNamesItsProcessAndItsParentInFullOrNotAtAll) {
    constexpr uint32_t kParentPid = 4242;  // FullEntry's parent
    struct Case {
        const char* name;
        bool processKnown;
        bool parentKnown;
    };
    for (const Case& c : {Case{"nothing known", false, false}, Case{"the process alone", true, false},
                          Case{"the process and its parent", true, true}}) {
        SCOPED_TRACE(c.name);
        Cache::Clear();
        if (c.processKnown) {
            ASSERT_EQ(Cache::AddProcess(kNoSuchPid, FullEntry(kNoSuchPid, u"/nonexistent/tool")), Status::Success);
        }
        if (c.parentKnown) {
            auto parent = FullEntry(kParentPid, u"/nonexistent/shell");
            parent->SetProcessEntityId("e-parent");
            parent->SetCreationTime(kCreation2020 - 1);
            ASSERT_EQ(Cache::AddProcess(kParentPid, parent), Status::Success);
        }
        Map alert;
        const AlertDetails::AlertProcess written =
            AlertDetails::WriteAlertProcess(alert, kNoSuchPid, AlertDetails::kGatherDefault);
        EXPECT_EQ(written.named, c.processKnown);
        EXPECT_EQ(alert.HasKey("process"), c.processKnown) << alert.ToJsonString();
        if (!c.processKnown) continue;
        EXPECT_EQ(Text(alert, "process.executable"), "/nonexistent/tool");
        EXPECT_EQ(HasPath(alert, "process.parent"), c.parentKnown) << alert.ToJsonString();
        if (c.parentKnown) {
            EXPECT_EQ(Text(alert, "process.parent.executable"), "/nonexistent/shell");
        }
    }
}

// One alert is rendered several times (the trust test, the lists, the alert, the quarantine's
// copy): each rendering looked for a process the cache did not know again, waited again and
// warned again, so one block logged "Failed to find process object" seven times and its alert
// came seconds late. Within one alert a pid is waited for and told once; a later rendering
// still takes an entry that arrived meanwhile.
TEST_F(AlertDetailsTest, OneAlertLooksForAnUnknownProcessOnceAcrossItsRenderings) {
    Child child;
    CacheSomethingElse();
    testing::LogCapture capture(Logging::Debug);
    const std::string pid = std::to_string(child.Pid());
    SharedHandle<ProcessCacheEntry> entry, parentEntry;
    AlertDetails::AlertSought sought;
    // As the producers render it: first without the wait (the trust test), then with it.
    for (const uint32_t flags : {AlertDetails::kGatherDefault, AlertDetails::kGatherAndWait,
                                 AlertDetails::kGatherAndWait, AlertDetails::kGatherAndWait}) {
        Map alert;
        const AlertDetails::AlertProcess written =
            AlertDetails::WriteAlertProcess(alert, child.Pid(), flags, &entry, &parentEntry, &sought);
        // The running process names itself, and its parent (this test) by /proc.
        EXPECT_TRUE(written.named);
        EXPECT_EQ(Text(alert, "process.parent.pid"), std::to_string(::getpid())) << alert.ToJsonString();
    }
    EXPECT_EQ(capture.Count("Failed to find process object for " + pid), 1u);
    EXPECT_EQ(capture.Count("Failed to find process object for " + std::to_string(::getpid())), 1u);
    // One wait each (5 lookups in this fixture, so 4 delays), not one per rendering.
    EXPECT_EQ(capture.Count("Delaying to wait for corresponding process object for " + pid), 4u);
    EXPECT_EQ(capture.Count("Delaying to wait for corresponding process object for " + std::to_string(::getpid())), 4u);

    // The entry arrives: the next rendering takes it, without waiting.
    ASSERT_EQ(Cache::AddProcess(child.Pid(), FullEntry(child.Pid(), u"/nonexistent/arrived")), Status::Success);
    capture.Clear();
    Map alert;
    (void)AlertDetails::WriteAlertProcess(alert, child.Pid(), AlertDetails::kGatherAndWait, &entry, &parentEntry, &sought);
    EXPECT_TRUE(entry);
    EXPECT_FALSE(capture.Contains("Delaying to wait"));
    EXPECT_FALSE(capture.Contains("Failed to find"));
}

TEST_F(AlertDetailsTest, ALiveTokenSaysElevatedWhenTheCacheSaysNotAndLacksUserFacts) {
    Child child;
    const uint32_t self = child.Pid();
    ProcessInfo live;
    live.pid = self;
    ASSERT_EQ(live.Collect(ProcessInfoFlags::User | ProcessInfoFlags::Integrity, SharedHandle<ProcessSnapshot>()),
              Status::Success);

    auto incomplete = MakeShared<ProcessCacheEntry>();
    incomplete->SetPid(self);
    incomplete->SetProcessEntityId("e-child");
    incomplete->SetProcessIsElevated(false);
    incomplete->SetUserName(u"cached-user");
    ASSERT_EQ(Cache::AddProcess(self, incomplete), Status::Success);

    ProcessDetails details;
    AlertDetails::GatherProcessDetails(self, &details, AlertDetails::kGatherDefault);
    ASSERT_TRUE(details.elevated.Has());
    EXPECT_EQ(details.elevated.Get(), live.token.elevated);
    // What the cache has wins over the live answer.
    EXPECT_EQ(details.userName.Get(), u"cached-user");
    EXPECT_EQ(details.userSid.Get(), live.user.id);
}

TEST_F(AlertDetailsTest, ArgumentsAlreadyInTheMapStayAndTheParentMapGetsNoProcessOnlyGroups) {
    ASSERT_EQ(Cache::AddProcess(kNoSuchPid, FullEntry(kNoSuchPid, u"/nonexistent/tool")), Status::Success);
    ProcessDetails details;
    AlertDetails::GatherProcessDetails(kNoSuchPid, &details, AlertDetails::kGatherDefault);

    Map process;
    ASSERT_EQ(process.FromJson("{\"args\":[\"producer\"]}"), Status::Success);
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    EXPECT_EQ(List(process, "args"), std::vector<std::string>{"producer"});
    EXPECT_FALSE(process.HasKey("args_count"));

    Map parent;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(parent, details, true), Status::Success);
    EXPECT_EQ(Text(parent, "ppid"), "4242");
    EXPECT_EQ(Text(parent, "args_count"), "3");
    EXPECT_EQ(Text(parent, "Ext.user"), "alice");
    for (const char* absent : {"parent", "pe", "Ext.token", "Ext.services"}) EXPECT_FALSE(HasPath(parent, absent)) << absent;

    // `Ext` holding another class ends the write with the failure.
    Map broken;
    ASSERT_EQ(broken.FromJson("{\"Ext\":\"text\"}"), Status::Success);
    EXPECT_EQ(AlertDetails::WriteProcessDetails(broken, details, false), Status::InvalidType);
}

TEST_F(AlertDetailsTest, AServiceProcessListsItsServicesAndOthersListNone) {
    Child service;
    services_ = {{"svc-a", service.Pid()}, {"other", kOtherPid}, {"svc-b", service.Pid()}};
    ProcessDetails details;
    AlertDetails::GatherProcessDetails(service.Pid(), &details, AlertDetails::kGatherDefault);
    Map process;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    Map ext;
    ASSERT_EQ(process.GetMap("Ext", &ext), Status::Success);
    EXPECT_EQ(List(ext, "services"), (std::vector<std::string>{"svc-a", "svc-b"}));

    Child plain;
    ProcessDetails other;
    AlertDetails::GatherProcessDetails(plain.Pid(), &other, AlertDetails::kGatherDefault);
    Map otherMap;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(otherMap, other, false), Status::Success);
    EXPECT_FALSE(HasPath(otherMap, "Ext.services"));

    // Without the cache and live bits the service manager is not asked.
    ProcessDetails cacheOnly = details;
    cacheOnly.flags.Set(AlertDetails::kGatherCache);
    Map cacheOnlyMap;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(cacheOnlyMap, cacheOnly, false), Status::Success);
    EXPECT_FALSE(HasPath(cacheOnlyMap, "Ext.services"));
}

TEST_F(AlertDetailsTest, VersionStringsOfAParsedImageFillThePeGroup) {
    const std::vector<PeVersionString> strings = {
        {0x409, 1200, u"CompanyName", u"Corvane"},
        {0x409, 1200, u"FileVersion", u"1.2.3"},
        {0x409, 1200, u"OriginalFilename", u"tool.exe"},
    };
    Map direct;
    EXPECT_EQ(AlertDetails::WriteVersionString(direct, "company", u"CompanyName", strings), Status::Success);
    EXPECT_EQ(AlertDetails::WriteVersionString(direct, "product", u"ProductName", strings), Status::NotFound);
    EXPECT_EQ(direct.ToJsonString(), "{\"company\":\"Corvane\"}");

    ProcessDetails details;
    details.pid.Set(kNoSuchPid);
    FileDetails file;
    file.peInfoPresent = true;
    file.peInfo.versionStrings = strings;
    details.executableDetails.Set(file);
    Map process;
    ASSERT_EQ(AlertDetails::WriteProcessDetails(process, details, false), Status::Success);
    Map pe;
    ASSERT_EQ(process.GetMap("pe", &pe), Status::Success);
    EXPECT_EQ(pe.ToJsonString(), "{\"company\":\"Corvane\",\"file_version\":\"1.2.3\",\"original_file_name\":\"tool.exe\"}");
}

}  // namespace
}  // namespace gardelin
