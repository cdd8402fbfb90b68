// The process cache: lookups and retirement, a lost termination found by maintenance on a
// real process, retired entries that expire or are evicted (and leave the tree), a second
// start of a pid; parent linking under pid reuse and ancestry; the facts of a process image;
// the delayed-event queue; the seed from the running processes.
#include "collection/ProcessCache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "collection/EventsState.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/FileFactsProvider.h"
#include "foundation/Time.h"
#include "foundation/Users.h"
#include "foundation/tests/ProcessTestSupport.h"
#include "foundation/testing/DescriptorsExhausted.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "platform/Clock.h"
#include "platform/ProcFs.h"

namespace gardelin {
namespace {

using gardelin::testing::OpenDescriptors;

// Pids no process can hold (above every pid_max): the cache cannot open them, so their
// entries have no process handle.
constexpr uint32_t kNoSuchPid = 0x40000000;

// The monotonic clock the retire deadlines are measured on, moved by the tests.
std::atomic<int64_t> g_monotonicNs{1'000'000'000'000};
int64_t FakeMonotonic() {
    return g_monotonicNs.load();
}
void AdvanceSeconds(int64_t seconds) {
    g_monotonicNs.fetch_add(seconds * 1'000'000'000);
}

SharedHandle<ProcessCacheEntry> Entry(uint32_t pid, const std::string& id, const std::u16string& path = u"") {
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(pid);
    entry->SetProcessEntityId(id);
    if (!path.empty()) entry->SetProcessPath(path);
    return entry;
}

std::set<std::string> TreeIds(ProcessCache& cache, uint32_t pid) {
    std::set<std::string> ids;
    if (cache.FindTreeNode(pid, &ids) != Status::Success) ids.clear();
    return ids;
}

bool Active(ProcessCache& cache, uint32_t pid) {
    SharedHandle<ProcessCacheEntry> entry;
    return cache.Lookup(pid, &entry, false) == Status::Success;
}

bool Known(ProcessCache& cache, uint32_t pid) {
    SharedHandle<ProcessCacheEntry> entry;
    return cache.Lookup(pid, &entry, true) == Status::Success;
}

class ProcessCacheTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetMonotonicClock(FakeMonotonic); }
    void TearDown() override { Platform::SetMonotonicClock(nullptr); }
};

TEST_F(ProcessCacheTest, RetiringAnUnknownPidChangesNothing) {
    ProcessCache cache;
    ASSERT_EQ(cache.Add(kNoSuchPid, Entry(kNoSuchPid, "one")), Status::Success);
    testing::LogCapture log;
    EXPECT_EQ(cache.Retire(kNoSuchPid + 1), Status::ProcessNotFound);
    EXPECT_TRUE(log.Contains("Requested process was not found"));
    EXPECT_EQ(cache.TotalCount(), 1u);
    EXPECT_TRUE(Active(cache, kNoSuchPid));
    EXPECT_EQ(TreeIds(cache, kNoSuchPid), std::set<std::string>{"one"});

    // An entry without an entity id could never leave the tree: refused.
    auto anonymous = MakeShared<ProcessCacheEntry>();
    anonymous->SetPid(kNoSuchPid + 2);
    EXPECT_EQ(cache.Add(kNoSuchPid + 2, anonymous), Status::InvalidState);
    EXPECT_EQ(cache.TotalCount(), 1u);
}

TEST_F(ProcessCacheTest, RetiredEntriesExpireAndAFullRetiredCacheEvictsWithTheirNodes) {
    ProcessCache cache(30);
    const uint32_t capacity = static_cast<uint32_t>(ProcessCache::kCapacity);
    for (uint32_t i = 0; i <= capacity; ++i) {
        ASSERT_EQ(cache.Add(kNoSuchPid + i, Entry(kNoSuchPid + i, "p" + std::to_string(i))), Status::Success);
        ASSERT_EQ(cache.Retire(kNoSuchPid + i), Status::Success);
    }
    // The first retirement was the least recently used: evicted, and its node with it.
    EXPECT_EQ(cache.TotalCount(), capacity);
    EXPECT_FALSE(Known(cache, kNoSuchPid));
    EXPECT_TRUE(TreeIds(cache, kNoSuchPid).empty());
    EXPECT_EQ(TreeIds(cache, kNoSuchPid + 1), std::set<std::string>{"p1"});
    EXPECT_EQ(cache.Tree().NodeCount(), capacity);

    // A maintenance pass that drops nothing leaves the order alone: the next retirement
    // still evicts the oldest one.
    ASSERT_EQ(cache.Maintain(), Status::Success);
    ASSERT_EQ(cache.Add(kNoSuchPid + capacity + 1, Entry(kNoSuchPid + capacity + 1, "last")), Status::Success);
    ASSERT_EQ(cache.Retire(kNoSuchPid + capacity + 1), Status::Success);
    EXPECT_TRUE(TreeIds(cache, kNoSuchPid + 1).empty());
    EXPECT_EQ(TreeIds(cache, kNoSuchPid + capacity), std::set<std::string>{"p" + std::to_string(capacity)});

    // Retired entries stay for the retention period, then leave the cache and the tree.
    AdvanceSeconds(29);
    ASSERT_EQ(cache.Maintain(), Status::Success);
    EXPECT_EQ(cache.TotalCount(), capacity);
    AdvanceSeconds(1);
    ASSERT_EQ(cache.Maintain(), Status::Success);
    EXPECT_EQ(cache.TotalCount(), 0u);
    EXPECT_EQ(cache.Tree().NodeCount(), 0u);
}

TEST_F(ProcessCacheTest, ALostTerminationIsRetiredOnTheSecondPassAfterTheProcessEnds) {
    testing::PipeEnds gate;
    ASSERT_TRUE(gate.Open());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        gate.Reset(1);
        (void)!::read(gate[0], &byte, 1);  // returns when the test closes its end
        ::_exit(0);
    }
    gate.Reset(0);
    const uint32_t pid = static_cast<uint32_t>(child);

    ProcessCache cache(5);
    ASSERT_EQ(cache.Add(pid, Entry(pid, "child")), Status::Success);
    ASSERT_EQ(cache.Add(kNoSuchPid, Entry(kNoSuchPid, "unopened")), Status::Success);
    SharedHandle<ProcessCacheEntry> entry;
    ASSERT_EQ(cache.Lookup(pid, &entry, false), Status::Success);
    EXPECT_NE(entry->ProcessHandle(), ProcessCacheEntry::kInvalidProcessHandle);

    ASSERT_EQ(cache.Maintain(), Status::Success);
    EXPECT_TRUE(Active(cache, pid));  // still running

    gate.Reset(1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // ended and reaped: the pid is free

    ASSERT_EQ(cache.Maintain(), Status::Success);
    EXPECT_TRUE(Active(cache, pid));  // seen ended once
    ASSERT_EQ(cache.Maintain(), Status::Success);
    EXPECT_FALSE(Active(cache, pid));  // seen again: retired
    EXPECT_TRUE(Known(cache, pid));
    EXPECT_EQ(TreeIds(cache, pid), std::set<std::string>{"child"});

    AdvanceSeconds(5);
    ASSERT_EQ(cache.Maintain(), Status::Success);
    EXPECT_FALSE(Known(cache, pid));
    EXPECT_TRUE(TreeIds(cache, pid).empty());
    // A process that could not be opened is left to its termination event.
    EXPECT_TRUE(Active(cache, kNoSuchPid));
}

// The cache held a descriptor (a pidfd) for every process it knew, so that a busy machine
// ran the agent out of descriptors. A process is known by its pid and start time alone; and
// a probe that fails for want of a descriptor is no sign that the process ended.
TEST_F(ProcessCacheTest, CachedProcessesHoldNoDescriptorAndAFullTableRetiresNothing) {
    testing::PipeEnds gate;
    ASSERT_TRUE(gate.Open());
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte;
            gate.Reset(1);
            (void)!::read(gate[0], &byte, 1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    gate.Reset(0);

    ProcessCache cache(5);
    const size_t before = OpenDescriptors();
    for (const pid_t child : children) {
        const auto pid = static_cast<uint32_t>(child);
        ASSERT_EQ(cache.Add(pid, Entry(pid, "child" + std::to_string(pid))), Status::Success);
        SharedHandle<ProcessCacheEntry> entry;
        ASSERT_EQ(cache.Lookup(pid, &entry, false), Status::Success);
        EXPECT_NE(entry->ProcessHandle(), ProcessCacheEntry::kInvalidProcessHandle);  // opened
    }
    EXPECT_EQ(OpenDescriptors(), before);

    {
        testing::DescriptorsExhausted full;
        ASSERT_TRUE(full.Exhausted());
        ASSERT_EQ(cache.Maintain(), Status::Success);
        ASSERT_EQ(cache.Maintain(), Status::Success);
    }
    for (const pid_t child : children) EXPECT_TRUE(Active(cache, static_cast<uint32_t>(child))) << child;

    gate.Reset(1);
    for (const pid_t child : children) ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ASSERT_EQ(cache.Maintain(), Status::Success);
    ASSERT_EQ(cache.Maintain(), Status::Success);
    for (const pid_t child : children) EXPECT_FALSE(Active(cache, static_cast<uint32_t>(child))) << child;
}

// The warning showed a name that is not UTF-8 as "path/not/set" (or with replacement
// characters): the log shows its bytes escaped, so it still names the one file.
TEST_F(ProcessCacheTest, AMissedProcessIsNamedByItsBytesInTheWarning) {
    struct Case {
        std::u16string path;
        std::string shown;
    };
    const Case cases[] = {
        {u"/usr/bin/old", "/usr/bin/old"},
        {u"/opt/caf\xDCE9/t\xDCFF", "/opt/caf\\xe9/t\\xff"},
        {u"", "path/not/set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ProcessCache cache;
        ASSERT_EQ(cache.Add(kNoSuchPid, Entry(kNoSuchPid, "old", c.path)), Status::Success);
        testing::LogCapture log;
        ASSERT_EQ(cache.Add(kNoSuchPid, Entry(kNoSuchPid, "new", u"/usr/bin/new")), Status::Success);
        EXPECT_TRUE(log.Contains("Missed a termination event for [1073741824::" + c.shown + "]"));
    }
}

TEST_F(ProcessCacheTest, ASecondStartRetiresTheMissedProcessAndNoNodeOutlivesItsEntry) {
    ProcessCache cache;
    const uint32_t pid = kNoSuchPid;
    ASSERT_EQ(cache.Add(pid, Entry(pid, "old", u"/usr/bin/old")), Status::Success);
    {
        testing::LogCapture log;
        ASSERT_EQ(cache.Add(pid, Entry(pid, "new", u"/usr/bin/new")), Status::Success);
        EXPECT_TRUE(log.Contains("Missed a termination event for [1073741824::/usr/bin/old]"));
    }
    SharedHandle<ProcessCacheEntry> entry;
    ASSERT_EQ(cache.Lookup(pid, &entry, false), Status::Success);
    EXPECT_EQ(entry->ProcessEntityIdValue(), "new");
    EXPECT_EQ(cache.TotalCount(), 2u);  // the missed one is retired, not dropped
    EXPECT_EQ(TreeIds(cache, pid), (std::set<std::string>{"new", "old"}));

    {
        // The same process registered again (its queued start after its creation): one
        // record, no warning.
        testing::LogCapture log;
        ASSERT_EQ(cache.Add(pid, Entry(pid, "new", u"/usr/bin/new")), Status::Success);
        EXPECT_FALSE(log.Contains("Missed a termination event"));
        EXPECT_EQ(cache.TotalCount(), 2u);
    }

    // The new one ends: it replaces the old one in the retired cache, whose node goes.
    ASSERT_EQ(cache.Retire(pid), Status::Success);
    EXPECT_EQ(cache.TotalCount(), 1u);
    EXPECT_EQ(TreeIds(cache, pid), std::set<std::string>{"new"});
    EXPECT_EQ(cache.Tree().NodeCount(), 1u);
}

TEST_F(ProcessCacheTest, TheMaintenanceJobRunsAPassOnEveryFifthTick) {
    ProcessCache cache(1);
    auto retireExpired = [&](uint32_t pid) {
        ASSERT_EQ(cache.Add(pid, Entry(pid, std::to_string(pid))), Status::Success);
        ASSERT_EQ(cache.Retire(pid), Status::Success);
        AdvanceSeconds(1);
    };
    // The job's count is process-wide: run it until a pass happens, then count afresh.
    retireExpired(kNoSuchPid);
    for (int tick = 0; tick < 5 && Known(cache, kNoSuchPid); ++tick) Cache::MaintenanceTick(&cache);
    ASSERT_FALSE(Known(cache, kNoSuchPid));

    retireExpired(kNoSuchPid + 1);
    for (int tick = 0; tick < 4; ++tick) {
        Cache::MaintenanceTick(&cache);
        EXPECT_TRUE(Known(cache, kNoSuchPid + 1));
    }
    Cache::MaintenanceTick(&cache);
    EXPECT_FALSE(Known(cache, kNoSuchPid + 1));
}

// ---- Parent linking, process start and ancestry, over the process-wide cache -----------------

class ProcessStartTest : public ::testing::Test {
protected:
    void SetUp() override { Cache::Clear(); }
    void TearDown() override { Cache::Clear(); }

    static constexpr uint64_t kT0 = 133'000'000'000'000'000ULL;  // a FILETIME in 2022

    static SharedHandle<ProcessCacheEntry> Started(uint32_t pid, uint64_t start, const std::string& id) {
        auto entry = Entry(pid, id, u"/usr/bin/p" + std::u16string(id.begin(), id.end()));
        entry->SetCreationTime(start);
        return entry;
    }
    static SharedHandle<ProcessEvent> Child(uint32_t pid, uint32_t ppid, uint64_t start) {
        auto event = MakeShared<ProcessEvent>();
        event->SetPid(pid);
        event->SetPpid(ppid);
        event->SetOpcode(1);
        event->SetTimestamp(start);
        return event;
    }
};

TEST_F(ProcessStartTest, AParentIsAcceptedOnlyWhenItStartedNoLaterThanTheChild) {
    const uint32_t ppid = kNoSuchPid, pid = kNoSuchPid + 1;
    struct Case {
        const char* name;
        uint64_t parentStart;
        uint64_t childStart;
        bool childHasTime;
        Status expected;
    };
    const Case cases[] = {
        {"earlier", kT0, kT0 + 10, true, Status::Success},
        {"same tick", kT0, kT0, true, Status::Success},
        {"later holder of the pid", kT0 + 20, kT0 + 10, true, Status::InvalidInput},
        {"child without start time", kT0, kT0 + 10, false, Status::InvalidInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache::Clear();
        ASSERT_EQ(Cache::AddProcess(ppid, Started(ppid, c.parentStart, "parent")), Status::Success);
        auto child = Child(pid, ppid, c.childStart);
        if (!c.childHasTime) child->SetOpcode(2);  // an end record: its time is not a start
        SharedHandle<ProcessCacheEntry> parent;
        EXPECT_EQ(Utils::FindParentEntry(child.Get(), &parent), c.expected);
        EXPECT_EQ(parent.IsEmpty(), c.expected != Status::Success);
    }
    Cache::Clear();
    auto orphan = Child(pid, ppid, kT0);
    SharedHandle<ProcessCacheEntry> parent;
    EXPECT_EQ(Utils::FindParentEntry(orphan.Get(), &parent), Status::ProcessNotFound);
}

TEST_F(ProcessStartTest, PidReuseNeverMakesTheNewHolderTheParentOrMergesTheOldRecord) {
    const uint32_t ppid = kNoSuchPid, pid = kNoSuchPid + 1;
    // The real parent started, started the child, and ended; its pid was then reused.
    ASSERT_EQ(Cache::AddProcess(ppid, Started(ppid, kT0, "real")), Status::Success);
    ASSERT_EQ(Cache::RetireProcess(ppid), Status::Success);
    ASSERT_EQ(Cache::AddProcess(ppid, Started(ppid, kT0 + 50, "reuser")), Status::Success);

    auto child = Child(pid, ppid, kT0 + 10);
    SharedHandle<ProcessCacheEntry> entry;
    ASSERT_EQ(Utils::PrepareProcessStart(child.Get(), &entry), Status::Success);
    EXPECT_EQ(entry->UniqueParentPid(), "real");

    // Without the retired record the child gets no parent at all.
    Cache::Clear();
    ASSERT_EQ(Cache::AddProcess(ppid, Started(ppid, kT0 + 50, "reuser")), Status::Success);
    auto orphan = Child(pid, ppid, kT0 + 10);
    SharedHandle<ProcessCacheEntry> orphanEntry;
    ASSERT_EQ(Utils::PrepareProcessStart(orphan.Get(), &orphanEntry), Status::Success);
    EXPECT_FALSE(orphanEntry->HasUniqueParentPid());
    EXPECT_FALSE(orphanEntry->HasProcessAncestry());

    // A new process under a pid whose ended holder is still retired gets a record of its
    // own: none of the old process's facts.
    ASSERT_EQ(Cache::AddProcess(pid, orphanEntry), Status::Success);
    ASSERT_EQ(Cache::RetireProcess(pid), Status::Success);
    auto next = Child(pid, ppid, kT0 + 100);
    SharedHandle<ProcessCacheEntry> nextEntry;
    ASSERT_EQ(Utils::PrepareProcessStart(next.Get(), &nextEntry), Status::Success);
    EXPECT_NE(nextEntry, orphanEntry);
    EXPECT_NE(nextEntry->ProcessEntityIdValue(), orphanEntry->ProcessEntityIdValue());
    EXPECT_EQ(nextEntry->UniqueParentPid(), "reuser");
    EXPECT_FALSE(nextEntry->HasUniqueTruePpid());  // no true parent named

    // The same start seen again (the queued record after the one registered at creation)
    // completes the same entry.
    auto again = Child(pid, ppid, kT0 + 100);
    again->SetCommandLine(u"p --flag \"two words\"");
    // A true parent other than Ppid (a broker that asked for the start): its entity id too.
    ASSERT_EQ(Cache::AddProcess(pid + 1, Started(pid + 1, kT0, "broker")), Status::Success);
    again->SetTruePpid(pid + 1);
    SharedHandle<ProcessCacheEntry> againEntry;
    ASSERT_EQ(Cache::AddProcess(pid, nextEntry), Status::Success);
    ASSERT_EQ(Utils::PrepareProcessStart(again.Get(), &againEntry), Status::Success);
    EXPECT_EQ(againEntry, nextEntry);
    EXPECT_EQ(againEntry->ArgsCount(), 3u);
    EXPECT_EQ(againEntry->Args()[2], u"two words");
    EXPECT_EQ(againEntry->UniqueTruePpid(), "broker");
}

// The cache entry of a process kept the facts it was first registered with: the command
// line the driver sees before an exec (the image path) stayed after the enrichment had read
// the real one, and an exec in place (same pid and start, so the same entity id) left the
// shell's path, command line and hashes on the entry of the program it became.
TEST_F(ProcessStartTest, AnExecInPlaceOrACompletedCommandLineReplacesTheEntrysImageFacts) {
    const uint32_t ppid = kNoSuchPid, pid = kNoSuchPid + 1;
    struct Case {
        const char* name;
        std::u16string path;
        std::u16string commandLine;
        bool replaced;
        bool keepsHash;  // the old image's hash, which only the same image may keep
    };
    const Case cases[] = {
        {"the same record again", u"/bin/dash", u"/bin/dash", false, true},
        {"command line completed", u"/bin/dash", u"sh -c 'exec ls'", true, true},
        {"exec in place", u"/usr/bin/ls", u"/usr/bin/ls", true, false},
    };
    // The record comes as a plain event (copied into the entry) or made as an entry by the
    // start's registration (taken: it becomes the entry itself, or moves into the cached one).
    for (const bool taken : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (taken ? ", taken" : ", prepared"));
        Cache::Clear();
        ASSERT_EQ(Cache::AddProcess(ppid, Started(ppid, kT0, "parent")), Status::Success);
        auto shell = Child(pid, ppid, kT0 + 10);
        shell->SetProcessPath(u"/bin/dash");
        shell->SetProcessName(u"dash");
        shell->SetCommandLine(u"/bin/dash");
        shell->SetMd5("dash-md5");
        shell->SetProcessAncestry({"parent"});
        SharedHandle<ProcessCacheEntry> registered;
        ASSERT_EQ(Utils::PrepareProcessStart(shell.Get(), &registered), Status::Success);
        ASSERT_EQ(Cache::AddProcess(pid, registered), Status::Success);
        registered->WithFileTable([](ProcessCacheEntry::PathCountTable& table) { table[u"/tmp/written"] = 1; });

        SharedHandle<ProcessEvent> record = Child(pid, ppid, kT0 + 10);
        SharedHandle<ProcessCacheEntry> taking;
        if (taken) {
            taking = ProcessCacheEntry::Make();
            ASSERT_EQ(ProcessEvent::FillUnassignedFrom(taking.Get(), record.Get()), Status::Success);
            record = taking;
        }
        record->SetProcessPath(c.path);
        record->SetProcessName(c.path.substr(c.path.rfind(u'/') + 1));
        record->SetCommandLine(c.commandLine);
        SharedHandle<ProcessCacheEntry> prepared;
        if (taken) {
            SharedHandle<ProcessCacheEntry> parent;
            ASSERT_EQ(Utils::FindParentEntry(taking.Get(), &parent), Status::Success);
            ASSERT_EQ(Utils::TakeProcessStart(taking, parent, &prepared), Status::Success);
        } else {
            ASSERT_EQ(Utils::PrepareProcessStart(record.Get(), &prepared), Status::Success);
        }
        ASSERT_EQ(Cache::AddProcess(pid, prepared), Status::Success);

        SharedHandle<ProcessCacheEntry> cached;
        ASSERT_EQ(Cache::Lookup(pid, &cached, false), Status::Success);
        EXPECT_EQ(cached, prepared);
        EXPECT_EQ(cached != registered, c.replaced);
        // A taken record that replaces the entry is the replacement itself.
        if (taken && c.replaced) {
            EXPECT_EQ(cached.Get(), taking.Get());
        }
        EXPECT_EQ(cached->ProcessPath(), c.path);
        EXPECT_EQ(cached->ProcessName(), c.path.substr(c.path.rfind(u'/') + 1));
        EXPECT_EQ(cached->CommandLine(), c.commandLine);
        EXPECT_EQ(cached->HasMd5(), c.keepsHash);
        // What belongs to the process survives: its identity, parent and ancestry.
        EXPECT_EQ(cached->ProcessEntityIdValue(), registered->ProcessEntityIdValue());
        EXPECT_EQ(cached->UniqueParentPid(), "parent");
        ASSERT_TRUE(cached->HasProcessAncestry());
        EXPECT_EQ(cached->ProcessAncestry()[0], "parent");
        const size_t written = cached->WithFileTableShared(
            [](const ProcessCacheEntry::PathCountTable& table) { return table.size(); });
        EXPECT_EQ(written, c.keepsHash ? 1u : 0u);
        EXPECT_EQ(Cache::Instance().TotalCount(), 2u);  // replaced, not retired beside it
    }
}

// The start's registration makes its record as an entry: a process the cache does not know
// yet is cached as that very record, completed in place, with nothing copied.
TEST_F(ProcessStartTest, ARecordMadeAsAnEntryBecomesTheEntryOfANewProcess) {
    const uint32_t ppid = kNoSuchPid, pid = kNoSuchPid + 1;
    ASSERT_EQ(Cache::AddProcess(ppid, Started(ppid, kT0, "parent")), Status::Success);
    SharedHandle<ProcessCacheEntry> record = ProcessCacheEntry::Make();
    ASSERT_EQ(ProcessEvent::FillUnassignedFrom(record.Get(), Child(pid, ppid, kT0 + 10).Get()), Status::Success);
    record->SetProcessPath(u"/usr/bin/env");
    record->SetCommandLine(u"env \"A B\" c");
    SharedHandle<ProcessCacheEntry> parent;
    ASSERT_EQ(Utils::FindParentEntry(record.Get(), &parent), Status::Success);
    ASSERT_EQ(EventsInternal::FillAncestry(record.Get(), parent.Get()), Status::Success);

    SharedHandle<ProcessCacheEntry> entry;
    ASSERT_EQ(Utils::TakeProcessStart(record, parent, &entry), Status::Success);
    EXPECT_EQ(entry.Get(), record.Get());
    EXPECT_FALSE(entry->ProcessEntityIdValue().empty());
    EXPECT_EQ(entry->UniqueParentPid(), "parent");
    EXPECT_EQ(entry->ProcessAncestry(), EventStringList{"parent"});
    EXPECT_EQ(entry->CommandLine(), u"env \"A B\" c");
    EXPECT_EQ(entry->Args(), (std::vector<std::u16string>{u"env", u"A B", u"c"}));
    ASSERT_EQ(Cache::AddProcess(pid, entry), Status::Success);
    std::set<std::string> ids;
    ASSERT_EQ(Cache::Instance().FindTreeNode(pid, &ids), Status::Success);
    EXPECT_EQ(ids, std::set<std::string>{entry->ProcessEntityIdValue()});
}

TEST_F(ProcessStartTest, AncestryIsTheParentThenItsFirstNineteen) {
    auto parent = Entry(kNoSuchPid, "parent");
    EventStringList ancestors;
    for (int i = 0; i < 25; ++i) ancestors.push_back("a" + std::to_string(i));
    parent->SetProcessAncestry(ancestors);

    ProcessEvent child;
    ASSERT_EQ(EventsInternal::FillAncestry(&child, parent.Get()), Status::Success);
    const EventStringList& ancestry = child.ProcessAncestry();
    ASSERT_EQ(ancestry.size(), 20u);
    EXPECT_EQ(ancestry[0], "parent");
    EXPECT_EQ(ancestry[1], "a0");
    EXPECT_EQ(ancestry[19], "a18");

    ProcessEvent other;
    auto unnamed = MakeShared<ProcessCacheEntry>();
    EXPECT_EQ(EventsInternal::FillAncestry(&other, unnamed.Get()), Status::Success);
    EXPECT_FALSE(other.HasProcessAncestry());
    EXPECT_EQ(EventsInternal::FillAncestry(nullptr, parent.Get()), Status::UnexpectedFailure);
}

TEST_F(ProcessStartTest, TheSeedRegistersThisProcessLinkedToItsParent) {
    uint32_t count = 0;
    ASSERT_EQ(Cache::SeedFromSnapshot(&count), Status::Success);
    EXPECT_GE(count, 2u);

    SharedHandle<ProcessCacheEntry> self, parent;
    ASSERT_EQ(Cache::Lookup(static_cast<uint32_t>(::getpid()), &self, false), Status::Success);
    ASSERT_EQ(Cache::Lookup(static_cast<uint32_t>(::getppid()), &parent, false), Status::Success);
    EXPECT_EQ(self->Opcode(), 3u);
    EXPECT_EQ(self->Ppid(), static_cast<uint32_t>(::getppid()));
    EXPECT_TRUE(self->HasCreationTime());
    EXPECT_EQ(self->TimestampValue(), self->CreationTime());
    EXPECT_FALSE(self->ProcessPath().empty());
    EXPECT_FALSE(self->ProcessName().empty());
    EXPECT_FALSE(self->CommandLine().empty());
    EXPECT_FALSE(self->ProcessEntityIdValue().empty());
    EXPECT_EQ(self->UniqueParentPid(), parent->ProcessEntityIdValue());
    ASSERT_TRUE(self->HasProcessAncestry());
    EXPECT_EQ(self->ProcessAncestry()[0], parent->ProcessEntityIdValue());

    std::shared_ptr<const ProcessTreeNode> node;
    ASSERT_EQ(Cache::Instance().Tree().FindNode(self->ProcessEntityIdValue(), &node), Status::Success);
    EXPECT_EQ(node->parent.lock()->uniqueId, parent->ProcessEntityIdValue());
    std::set<std::string> ids;
    ASSERT_EQ(Cache::Instance().FindTreeNode(static_cast<uint32_t>(::getpid()), &ids), Status::Success);
    EXPECT_EQ(ids.count(self->ProcessEntityIdValue()), 1u);

    // The wrappers the enrichment reads the cache with.
    std::u16string name, path;
    std::string entityId;
    ASSERT_EQ(Cache::GetProcessName(static_cast<uint32_t>(::getpid()), &name), Status::Success);
    ASSERT_EQ(Cache::GetProcessPath(static_cast<uint32_t>(::getpid()), &path), Status::Success);
    ASSERT_EQ(Cache::GetEntityId(static_cast<uint32_t>(::getpid()), &entityId), Status::Success);
    EXPECT_EQ(name, self->ProcessName());
    EXPECT_EQ(path, self->ProcessPath());
    EXPECT_EQ(entityId, self->ProcessEntityIdValue());
    EXPECT_EQ(Cache::GetProcessName(kNoSuchPid, &name), Status::ProcessNotFound);
    EXPECT_EQ(Cache::GetEntityId(kNoSuchPid, &entityId), Status::ProcessNotFound);
}

// The facts of an analysed image as the analysis reports them, counting its calls.
std::atomic<int> g_analyses{0};
Status TrustedAnalyser(ModuleFile* file) {
    g_analyses.fetch_add(1);
    file->importHash = "f34d5f2d4577ed6d9ceec516c1f5a744";
    file->signatureResult = "trusted";
    return Status::Success;
}

TEST(EnrichFromImageTest, HashesUserAndSignatureResultWithoutASignerNeverTrusted) {
    testing::TempDir dir("image");
    const std::string path = dir / "tool";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("abc", file);
        std::fclose(file);
    }
    const std::u16string widePath(path.begin(), path.end());
    const uint32_t self = static_cast<uint32_t>(::getpid());

    // Before file analysis is installed: hashes and user only.
    ProcessEvent plain;
    ASSERT_EQ(Cache::EnrichFromImage(&plain, widePath, self, nullptr), Status::Success);
    EXPECT_EQ(plain.Md5(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(plain.Sha1(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(plain.Sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(plain.HasUserName());
    EXPECT_FALSE(plain.HasAuthenticodeStatus());
    EXPECT_FALSE(plain.HasImpHash());

    // A "trusted" result without a signer name is neither present nor trusted; a snapshot
    // analyses each image once.
    SetFileAnalyser(TrustedAnalyser);
    g_analyses.store(0);
    auto snapshot = MakeShared<ProcessSnapshot>();
    for (int i = 0; i < 2; ++i) {
        ProcessEvent event;
        ASSERT_EQ(Cache::EnrichFromImage(&event, widePath, self, &snapshot), Status::Success);
        EXPECT_EQ(event.ImpHash(), "f34d5f2d4577ed6d9ceec516c1f5a744");
        EXPECT_EQ(event.AuthenticodeStatus(), u"trusted");
        EXPECT_FALSE(event.AuthenticodeExists());
        EXPECT_FALSE(event.AuthenticodeTrusted());
        EXPECT_EQ(event.Sha256(), plain.Sha256());
    }
    SetFileAnalyser(nullptr);
    EXPECT_EQ(g_analyses.load(), 1);
    EXPECT_EQ(Cache::EnrichFromImage(nullptr, widePath, self, nullptr), Status::UnexpectedFailure);
}

// A start's user comes from /proc only when what /proc shows is the start or its caller
// before an exec that cannot change the user; the image's facts come either way.
TEST(EnrichFromImageTest, AStartTakesItsUserOnlyFromItsOwnProcess) {
    testing::TempDir dir("start-image");
    const std::string plain = dir / "plain";
    const std::string setUid = dir / "set-uid";
    const std::string link = dir / "link";
    for (const std::string& path : {plain, setUid}) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("abc", file);
        std::fclose(file);
    }
    ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(setUid.c_str(), 04755), 0);
    ASSERT_EQ(::symlink(setUid.c_str(), link.c_str()), 0);

    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    const auto pid = static_cast<uint32_t>(child.Pid());
    Platform::ProcStat shown;
    ASSERT_TRUE(Platform::ReadStat(pid, &shown));
    const uint64_t started = Platform::StartTicksToFileTime(shown.startTicks);
    std::string exe;
    ASSERT_TRUE(Platform::ReadExePath(pid, &exe));

    struct Case {
        const char* what;
        std::string image;
        uint64_t creationTime;
        bool user;
    };
    const Case cases[] = {
        {"the start itself", exe, started, true},
        {"its caller, before an exec of a plain image", plain, started, true},
        {"its caller, before an exec of a set-user-ID image", setUid, started, false},
        {"its caller, before an exec through a link to a set-user-ID image", link, started, false},
        {"another process under the pid", exe, started + 10'000'000, false},
    };
    auto startEvent = [](ProcessEvent* event, uint64_t creationTime) {
        event->SetOpcode(1);
        event->SetCreationTime(creationTime);
    };
    for (const Case& c : cases) {
        ProcessEvent event;
        startEvent(&event, c.creationTime);
        ASSERT_EQ(Cache::EnrichFromImage(&event, testing::Wide(c.image), pid, nullptr), Status::Success) << c.what;
        EXPECT_EQ(event.HasUserSid(), c.user) << c.what;
        EXPECT_EQ(event.HasUserName(), c.user) << c.what;
    }

    // Ended: no user, still the image's facts; the cached entry of the start learns the end.
    ProcessEvent registered;
    registered.SetPid(pid);
    startEvent(&registered, started);
    registered.SetTimestamp(started);
    SharedHandle<ProcessCacheEntry> entry;
    ASSERT_EQ(Utils::PrepareProcessStart(&registered, &entry), Status::Success);
    ASSERT_EQ(Cache::AddProcess(pid, entry), Status::Success);
    child.End();
    ProcessEvent ended;
    startEvent(&ended, started);
    ASSERT_EQ(Cache::EnrichFromImage(&ended, testing::Wide(plain), pid, nullptr), Status::Success);
    EXPECT_FALSE(ended.HasUserSid());
    EXPECT_EQ(ended.Sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(entry->HasEnded());

    // A caller whose user the driver's record tells: that user, even once the process ended,
    // unless the image could change it.
    for (const std::string& image : {plain, setUid}) {
        ProcessEvent told;
        startEvent(&told, started);
        ASSERT_EQ(Cache::EnrichFromImage(&told, testing::Wide(image), pid, nullptr, 0u), Status::Success) << image;
        EXPECT_EQ(told.UserSid(), image == plain ? Users::IdForUid(0) : std::u16string()) << image;
    }
    Cache::Clear();
}

// The user of a start is the process's effective user, also once a change of credentials has
// made the process undumpable (its /proc files then belong to root).
TEST(EnrichFromImageTest, AStartsUserIsItsEffectiveUserAfterACredentialChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the effective user";
    constexpr uint32_t kNobody = 65534;
    testing::PipeEnds ready;
    ASSERT_TRUE(ready.Open(O_CLOEXEC));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char done = ::seteuid(kNobody) == 0 ? 1 : 0;
        (void)::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ready.Reset(1);
    char done = 0;
    const bool changed = ::read(ready[0], &done, 1) == 1 && done == 1;
    const auto pid = static_cast<uint32_t>(child);
    struct stat status {};
    const bool statusOwned = ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status) == 0;
    Platform::ProcStat shown;
    std::string exe;
    const bool read = Platform::ReadStat(pid, &shown) && Platform::ReadExePath(pid, &exe);
    ProcessEvent event;
    event.SetOpcode(1);
    event.SetCreationTime(Platform::StartTicksToFileTime(shown.startTicks));
    const Status enriched =
        read ? Cache::EnrichFromImage(&event, testing::Wide(exe), pid, nullptr) : Status(Status::Success);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(read);
    // The shape that misleads a reader of the files' owner.
    ASSERT_TRUE(statusOwned);
    EXPECT_EQ(status.st_uid, 0u);
    ASSERT_EQ(enriched, Status::Success);
    EXPECT_EQ(event.UserSid(), Users::IdForUid(kNobody));
}

// ---- The delayed-event queue -----------------------------------------------------------------

class DelayedQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset() {
        EventsState& state = Events::State();
        {
            MutexGuard guard(state.delayedLock);
            state.delayed.clear();
        }
        state.queue.Reset();
    }

    static uint64_t SecondsAgo(uint64_t seconds) {
        return WinTime::GetSystemTimeAsFileTime() - seconds * WinTime::kFileTimeUnitsPerSecond;
    }

    template <typename T>
    static SharedHandle<Event> Make(uint32_t pid, bool timed, uint64_t age) {
        auto event = MakeShared<T>();
        if (pid != 0) event->SetPid(pid);
        if (timed) event->SetTimestamp(SecondsAgo(age));
        return event;
    }

    static std::vector<SharedHandle<Event>> Released() {
        std::vector<SharedHandle<Event>> out;
        Events::State().queue.TryPopMany(out, 100);
        return out;
    }
};

TEST_F(DelayedQueueTest, ReleasesByPidAndByAgeAndSkipsTypesWithoutAPid) {
    const uint32_t pid = kNoSuchPid;
    // Front first: a type that names no acting process must not hold up the rest.
    SharedHandle<Event> etwFresh = Make<EtwEvent>(pid, true, 0);
    SharedHandle<Event> etwOld = Make<EtwEvent>(pid, true, 30);
    SharedHandle<Event> imageOfPid = Make<ImageLoadEvent>(pid, true, 0);
    SharedHandle<Event> fileOfPid = Make<FileEvent>(pid, true, 5);
    SharedHandle<Event> imageOther = Make<ImageLoadEvent>(pid + 1, true, 0);
    SharedHandle<Event> imageOld = Make<ImageLoadEvent>(pid + 1, true, 21);
    SharedHandle<Event> untimed = Make<ImageLoadEvent>(pid + 1, false, 0);
    for (const auto& event : {etwFresh, etwOld, imageOfPid, fileOfPid, imageOther, imageOld, untimed})
        ASSERT_TRUE(Cache::Delay(event));

    // The periodic pass: only what is older than 20 s (and what has no time to age by).
    {
        testing::LogCapture log;
        ASSERT_EQ(Cache::FlushDelayed(0), Status::Success);
        EXPECT_TRUE(log.Contains("Flushing event from delayed queue, because the timeout expired."));
    }
    EXPECT_EQ(Released(), (std::vector<SharedHandle<Event>>{etwOld, imageOld, untimed}));

    // The pass for a registered process: its own events, in their order.
    {
        testing::LogCapture log;
        ASSERT_EQ(Cache::FlushDelayed(pid), Status::Success);
        EXPECT_TRUE(log.Contains("Removing event from delayed queue and adding it to the events queue."));
    }
    EXPECT_EQ(Released(), (std::vector<SharedHandle<Event>>{imageOfPid, fileOfPid}));
    EXPECT_EQ(Cache::DelayedCount(), 2u);  // the fresh ETW event and the other pid's image
}

TEST_F(DelayedQueueTest, RefusesAndCountsBeyondItsCapacity) {
    SharedHandle<Event> event = Make<ImageLoadEvent>(kNoSuchPid, true, 0);
    for (size_t i = 0; i < Cache::kDelayedCapacity; ++i) ASSERT_TRUE(Cache::Delay(event));
    const uint64_t refused = Cache::DelayedRefused();
    EXPECT_FALSE(Cache::Delay(event));
    EXPECT_EQ(Cache::DelayedRefused(), refused + 1);
    EXPECT_EQ(Cache::DelayedCount(), Cache::kDelayedCapacity);
    // A release makes room again.
    ASSERT_EQ(Cache::FlushDelayed(kNoSuchPid), Status::Success);
    EXPECT_EQ(Cache::DelayedCount(), 0u);
    EXPECT_TRUE(Cache::Delay(event));
}

}  // namespace
}  // namespace gardelin
