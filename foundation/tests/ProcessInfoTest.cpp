#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "foundation/ProcessInfo.h"
#include "foundation/Strings.h"
#include "foundation/Users.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/ProcessTestSupport.h"

namespace gardelin {
namespace {

using namespace ProcessInfoFlags;

using testing::RealPath;
using testing::Wide;

uint64_t NowAsFileTime() {
    return 116444736000000000ull + static_cast<uint64_t>(time(nullptr)) * 10000000ull;
}

const ProcessInfo* FindPid(const std::vector<ProcessInfo>& processes, uint64_t pid) {
    for (const auto& process : processes) {
        if (process.pid == pid) return &process;
    }
    return nullptr;
}

TEST(ProcessInfoTest, OneProcessWithoutSnapshotHasItsFullPathAsImageName) {
    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    ProcessInfo info;
    info.pid = static_cast<uint64_t>(child.Pid());
    ASSERT_EQ(info.Collect(ParentAndStart | ImageAndCommandLine, nullptr), Status::Success);
    const std::u16string image = Wide(RealPath("/bin/sleep"));
    EXPECT_EQ(info.imageName, image);
    EXPECT_EQ(info.imagePath, image);
    EXPECT_EQ(info.commandLine, u"/bin/sleep 30");
    EXPECT_EQ(info.parentPid, static_cast<uint64_t>(getpid()));
    EXPECT_NEAR(static_cast<double>(info.creationTime), static_cast<double>(NowAsFileTime()), 600e7);
    EXPECT_EQ(info.collected, ParentAndStart | ImageAndCommandLine);
}

TEST(ProcessInfoTest, EnumerationGivesBareNamesTheIdleProcessAndFindsByName) {
    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    std::vector<ProcessInfo> processes;
    ASSERT_EQ(Processes::EnumerateProcesses(&processes, ImageAndCommandLine | ParentAndStart, nullptr),
              Status::Success);
    ASSERT_FALSE(processes.empty());
    EXPECT_EQ(processes.front().pid, 0u);
    EXPECT_EQ(processes.front().imageName, u"System Idle Process");
    const ProcessInfo* found = FindPid(processes, static_cast<uint64_t>(child.Pid()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->imageName, u"sleep");
    EXPECT_EQ(found->imagePath, Wide(RealPath("/bin/sleep")));
    EXPECT_NE(FindPid(processes, static_cast<uint64_t>(getpid())), nullptr);

    std::vector<uint32_t> ids;
    ASSERT_EQ(Processes::FindProcessIdsByName(&ids, u"SLEEP"), Status::Success);
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(child.Pid())), ids.end());
    EXPECT_EQ(Processes::EnumerateProcesses(nullptr, 0, nullptr), Status::InvalidParameter);
}

TEST(ProcessInfoTest, AProcessThatEndsMidQueryKeepsItsTableFacts) {
    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    auto snapshot = MakeShared<ProcessSnapshot>();
    ASSERT_EQ(snapshot->Load(ParentAndStart | ImageAndCommandLine, 0), Status::Success);
    child.End();

    ProcessInfo info;
    info.pid = static_cast<uint64_t>(child.Pid());
    ASSERT_EQ(info.Collect(ParentAndStart | ImageAndCommandLine | User | Integrity | Modules, snapshot),
              Status::Success);
    EXPECT_EQ(info.parentPid, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(info.imageName, u"sleep");
    EXPECT_TRUE(info.imagePath.empty());
    EXPECT_TRUE(info.commandLine.empty());
    EXPECT_TRUE(info.user.id.empty());
    EXPECT_TRUE(info.modules.empty());

    // Gone before any table was read: not in the table at all.
    ProcessInfo gone;
    gone.pid = static_cast<uint64_t>(child.Pid());
    EXPECT_EQ(gone.Collect(ParentAndStart, nullptr), Status::NotFound);
}

TEST(ProcessInfoTest, UserStatisticsImpliesUserAndIntegrityNamesTheAccount) {
    ProcessInfo info;
    info.pid = static_cast<uint64_t>(getpid());
    ASSERT_EQ(info.Collect(UserStatistics | Integrity, nullptr), Status::Success);
    EXPECT_EQ(info.collected, UserStatistics | User | Integrity);
    EXPECT_EQ(info.user.id, Users::IdForUid(geteuid()));
    EXPECT_FALSE(info.user.userName.empty());
    EXPECT_TRUE(info.user.haveStatistics);
    uint32_t tokenType = 0;
    std::memcpy(&tokenType, info.user.statistics.data() + 24, sizeof(tokenType));
    EXPECT_EQ(tokenType, 1u);
    EXPECT_EQ(info.token.elevated, geteuid() == 0);
    EXPECT_EQ(info.token.integrityLevel.GetUtf8(false), geteuid() == 0 ? "system" : "medium");
    EXPECT_EQ(Processes::IsPrivilegedProcess(static_cast<uint32_t>(getpid())), geteuid() == 0);
}

TEST(ProcessInfoTest, NamesOfIntegrityLevelsAndElevationTypes) {
    const std::pair<uint32_t, const char*> levels[] = {
        {0x0, "untrusted"}, {0x1000, "low"},       {0x2000, "medium"}, {0x3000, "high"},
        {0x4000, "system"}, {0x5000, "protected"}, {0x2fff, "medium"}};
    for (const auto& [rid, name] : levels) EXPECT_EQ(Processes::IntegrityLevelName(rid).GetUtf8(false), name);
    Unicode type("unchanged");
    EXPECT_EQ(Processes::ElevationTypeName(4, &type), Status::ExternalFailure);
    EXPECT_EQ(type.GetUtf8(false), "unchanged");
    EXPECT_EQ(Processes::ElevationTypeName(3, &type), Status::Success);
    EXPECT_EQ(type.GetUtf8(false), "limited");
}

TEST(ProcessInfoTest, ThreadsOfAProcessAndOfTheIdleProcess) {
    auto snapshot = MakeShared<ProcessSnapshot>();
    ProcessInfo self;
    self.pid = static_cast<uint64_t>(getpid());
    ASSERT_EQ(self.Collect(Threads, snapshot), Status::Success);
    bool mine = false;
    for (const auto& thread : self.threads) mine |= thread.threadId == static_cast<uint32_t>(gettid());
    EXPECT_TRUE(mine);

    ProcessInfo idle;
    ASSERT_EQ(idle.Collect(ImageAndCommandLine | Threads, snapshot), Status::Success);
    EXPECT_EQ(idle.imageName, u"System Idle Process");
    ASSERT_FALSE(idle.threads.empty());
    for (size_t index = 0; index < idle.threads.size(); ++index)
        EXPECT_EQ(idle.threads[index].threadId, index);
}

TEST(ProcessInfoTest, SingleProcessTableAndItsFallbacks) {
    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());
    auto snapshot = MakeShared<ProcessSnapshot>();
    ASSERT_EQ(snapshot->Load(ParentAndStart, pid), Status::Success);
    const ProcessTableEntry* entry = snapshot->CurrentEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pid, pid);
    EXPECT_EQ(entry->imageName, Wide(RealPath("/bin/sleep")));
    // Threads asked later through the same snapshot still come from the process itself.
    ProcessInfo info;
    info.pid = pid;
    ASSERT_EQ(info.Collect(Threads, snapshot), Status::Success);
    ASSERT_EQ(info.threads.size(), 1u);
    EXPECT_EQ(info.threads[0].threadId, pid);

    // A process that cannot be opened leaves no table: the first access reads the full one.
    child.End();
    auto other = MakeShared<ProcessSnapshot>();
    ASSERT_EQ(other->Load(ParentAndStart, pid), Status::Success);
    entry = other->CurrentEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pid, 0u);
}

std::atomic<int> g_analysed{0};
Status CountingAnalyser(ModuleFile* file) {
    ++g_analysed;
    file->signatureResult = "counted";
    return Status::InvalidFile;  // every ELF module fails the PE check
}

TEST(ProcessInfoTest, ModuleFilesAreAnalysedOncePerSnapshotAndShared) {
    testing::SleepingChild first;
    testing::SleepingChild second;
    ASSERT_TRUE(first.Started() && second.Started());
    auto snapshot = MakeShared<ProcessSnapshot>();
    ProcessInfo a, b;
    a.pid = static_cast<uint64_t>(first.Pid());
    b.pid = static_cast<uint64_t>(second.Pid());

    ASSERT_EQ(a.Collect(ModuleFiles, snapshot), Status::Success);
    ASSERT_FALSE(a.modules.empty());
    EXPECT_EQ(a.modules[0]->path, Wide(RealPath("/bin/sleep")));
    EXPECT_EQ(a.modules[0]->file->loadStatus, Status::NotSupported);
    EXPECT_EQ(a.modules[0]->file->signatureResult, "not analysed");

    SetFileAnalyser(CountingAnalyser);
    auto fresh = MakeShared<ProcessSnapshot>();
    g_analysed = 0;
    ASSERT_EQ(a.Collect(ModuleFiles, fresh), Status::Success);
    const int once = g_analysed.load();
    ASSERT_EQ(b.Collect(ModuleFiles | ModuleHashes, fresh), Status::Success);
    SetFileAnalyser(nullptr);
    EXPECT_EQ(g_analysed.load(), once);  // nothing read again for the second process
    ASSERT_EQ(a.modules.size(), b.modules.size());
    EXPECT_EQ(a.modules[0]->file.Get(), b.modules[0]->file.Get());
    EXPECT_EQ(b.modules[0]->file->signatureResult, "counted");
    EXPECT_EQ(b.modules[0]->sha256.size(), 64u);
}

TEST(ProcessInfoTest, HandlesAndMemoryRegionsCollectNothingOnThisSystemWidth) {
    testing::LogCapture log;
    auto snapshot = MakeShared<ProcessSnapshot>();
    ProcessInfo info;
    info.pid = static_cast<uint64_t>(getpid());
    ASSERT_EQ(info.Collect(Handles | MemoryRegions | ParentAndStart, snapshot), Status::Success);
    ASSERT_EQ(info.Collect(Handles, snapshot), Status::Success);
    EXPECT_TRUE(info.handles.empty());
    EXPECT_TRUE(info.memory.regions.empty());
    EXPECT_EQ(info.parentPid, static_cast<uint64_t>(getppid()));
    EXPECT_EQ(log.Count("Found [0] handles"), 1u);
    EXPECT_TRUE(log.Contains("Failed to attach handle info for"));
    EXPECT_EQ(info.CollectHandles(snapshot), Status::InvalidOperation);
}

TEST(ProcessInfoTest, HandleTableGroupsEntriesAndKeepsOneRecordPerValue) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    ProcessSnapshotOptions options;
    options.handleQuery = [self](uint8_t* buffer, size_t size) -> int32_t {
        const SystemHandleEntry entries[] = {
            {self, 0, 0, 0, 0, 0}, {self, 0, 0, 0, 0, 0}, {1, 0, 0, 5, 0, 0}, {self, 0, 0, 60000, 0, 0}};
        const uint32_t count = 4;
        if (size < sizeof(count) + sizeof(entries)) return SystemHandles::kLengthMismatch;
        std::memcpy(buffer, &count, sizeof(count));
        std::memcpy(buffer + sizeof(count), entries, sizeof(entries));
        return 0;
    };
    options.treatAs32Bit = true;
    auto snapshot = MakeShared<ProcessSnapshot>(std::move(options));
    ProcessInfo info;
    info.pid = self;
    ASSERT_EQ(info.Collect(Handles, snapshot), Status::Success);
    ASSERT_EQ(info.handles.size(), 2u);
    EXPECT_EQ(info.handles.begin()->handle, 0u);
    // Descriptor 0 of the test is typed by what it is (a file, a pipe, ...).
    char target[4096] = {};
    const ssize_t length = readlink("/proc/self/fd/0", target, sizeof(target) - 1);
    const std::string expected =
        length > 0 ? SystemHandles::TypeNameOfTarget(std::string(target, static_cast<size_t>(length))) : "";
    EXPECT_EQ(info.handles.begin()->typeName, expected);
    EXPECT_EQ(info.handles.rbegin()->typeName, "");  // no such descriptor: no type
    ProcessInfo absent;
    absent.pid = 2;
    EXPECT_EQ(absent.CollectHandles(snapshot), Status::NotFound);
}

TEST(ProcessInfoTest, HandleTableGrowthIsCapped) {
    size_t largest = 0;
    std::vector<uint8_t> buffer;
    const Status status = SystemHandles::ReadSystemTable(
        [&largest](uint8_t*, size_t size) {
            largest = std::max(largest, size);
            return SystemHandles::kLengthMismatch;
        },
        &buffer);
    EXPECT_EQ(status, Status::OutOfMemory);
    EXPECT_EQ(largest, SystemHandles::kMaxTableBufferSize);
    EXPECT_TRUE(buffer.empty());

    // Another failure is an empty table.
    ASSERT_EQ(SystemHandles::ReadSystemTable([](uint8_t*, size_t) { return int32_t{-1}; }, &buffer),
              Status::Success);
    EXPECT_EQ(SystemHandles::ForEachSystemEntry(buffer, [](const SystemHandleEntry&) {}), 0u);
}

TEST(ProcessInfoTest, AnEmptyProcessTableIsImpossiblySmall) {
    const auto root = std::filesystem::temp_directory_path() / ("emptyproc-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    testing::LogCapture log;
    Platform::SetProcRootForTesting(root.string());
    std::vector<ProcessInfo> processes;
    const Status status = Processes::EnumerateProcesses(&processes, ParentAndStart, nullptr);
    Platform::SetProcRootForTesting("");
    std::filesystem::remove_all(root);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(processes.empty());
    EXPECT_TRUE(log.Contains("Impossibly small system process info (0 < 248)"));
}

TEST(ProcessInfoTest, OrderIsCreationTimeThenPid) {
    ProcessInfo a, b, c;
    a.creationTime = 5;
    a.pid = 9;
    b.creationTime = 6;
    b.pid = 1;
    c.creationTime = 5;
    c.pid = 10;
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(b < c);
}

}  // namespace
}  // namespace gardelin
