#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/tests/ProcessTestSupport.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

namespace gardelin::Platform {
namespace {

TEST(ProcFsTest, ReadsItsOwnStatStatusAndThreads) {
    ProcStat stat;
    ASSERT_TRUE(ReadStat(static_cast<uint32_t>(getpid()), &stat));
    EXPECT_EQ(stat.parentPid, static_cast<uint32_t>(getppid()));
    EXPECT_FALSE(stat.comm.empty());
    EXPECT_GT(stat.startTicks, 0u);
    EXPECT_GE(stat.threadCount, 1u);

    ProcStatus status;
    ASSERT_TRUE(ReadStatus(static_cast<uint32_t>(getpid()), &status));
    EXPECT_EQ(status.realUid, getuid());
    EXPECT_EQ(status.effectiveUid, geteuid());
    ProcStatus thread;
    ASSERT_TRUE(ReadTaskStatus(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(gettid()), &thread));
    EXPECT_EQ(thread.effectiveUid, geteuid());

    std::vector<uint32_t> threads;
    ASSERT_TRUE(ListThreadIds(static_cast<uint32_t>(getpid()), &threads));
    EXPECT_NE(std::find(threads.begin(), threads.end(), static_cast<uint32_t>(gettid())), threads.end());
}

TEST(ProcFsTest, StatNameMayHoldParenthesesAndBlanks) {
    const auto root = std::filesystem::temp_directory_path() / ("procfs-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "42");
    std::ofstream(root / "42" / "stat")
        << "42 (a) b (c) S 7 42 42 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 3 0 12345 0 0\n";
    SetProcRootForTesting(root.string());
    ProcStat stat;
    const bool read = ReadStat(42, &stat);
    std::vector<uint32_t> pids;
    const bool listed = ListProcessIds(&pids);
    SetProcRootForTesting("");
    std::filesystem::remove_all(root);
    ASSERT_TRUE(read);
    EXPECT_EQ(stat.comm, "a) b (c");
    EXPECT_EQ(stat.parentPid, 7u);
    EXPECT_EQ(stat.threadCount, 3u);
    EXPECT_EQ(stat.startTicks, 12345u);
    ASSERT_TRUE(listed);
    EXPECT_EQ(pids, std::vector<uint32_t>{42});
}

TEST(ProcFsTest, StatusGivesTheUidsCapabilitiesAndGroupsAndRefusesAShortUidLine) {
    const auto root = std::filesystem::temp_directory_path() / ("procfs-status-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "42");
    std::filesystem::create_directories(root / "43");
    std::ofstream(root / "42" / "status") << "Name:\ta b\nUid:\t1000\t0\t2\t3\nGid:\t5\t5\t5\t5\n"
                                             "Groups:\t4 24 27 \nCapPrm:\t000001ffffffffff\nCapEff:\t0000000000000400";
    std::ofstream(root / "43" / "status") << "Uid:\t1000\t0\t2\nCapEff:\t0\n";
    SetProcRootForTesting(root.string());
    ProcStatus status;
    const bool read = ReadStatus(42, &status);
    ProcStatus shortLine;
    const bool readShort = ReadStatus(43, &shortLine);
    SetProcRootForTesting("");
    std::filesystem::remove_all(root);
    ASSERT_TRUE(read);
    EXPECT_EQ(status.realUid, 1000u);
    EXPECT_EQ(status.effectiveUid, 0u);
    EXPECT_EQ(status.savedUid, 2u);
    EXPECT_EQ(status.filesystemUid, 3u);
    EXPECT_EQ(status.groupCount, 3u);
    EXPECT_EQ(status.capPermitted, 0x1ffffffffffu);
    EXPECT_EQ(status.capEffective, 0x400u);
    EXPECT_FALSE(readShort);
}

// Status files as a parser meets them: blanks of every kind around the words, lines it does
// not know or that are missing, and a file longer than one read of it (thousands of groups),
// whose later lines still count.
TEST(ProcFsTest, StatusLinesParseWhateverTheirSpacingAndLength) {
    std::string manyGroups = "Groups:";
    for (int group = 0; group < 1200; ++group) manyGroups += "\t" + std::to_string(100000 + group);
    // A file of exactly 4,096 bytes: the first read fills the buffer, the second finds the end.
    std::string exact = "Uid:\t1\t2\t3\t4\nCapEff:\t00000000000000ff\nName:\t";
    exact += std::string(4096 - exact.size() - 1, 'x') + "\n";
    struct Case {
        const char* what;
        std::string text;
        bool read;
        ProcStatus want;
    };
    const Case cases[] = {
        {"blanks of every kind", "  Uid: 1000 \t0\v 2\f3\r\n\tCapPrm:\t  1f \r\nGroups:    4\t\t24 \n", true,
         {1000, 0, 2, 3, 0x1f, 0, 2}},
        {"no capabilities or groups, last line unterminated", "Name:\tx\nUid:\t5\t6\t7\t8", true,
         {5, 6, 7, 8, 0, 0, 0}},
        {"a key glued to its value is another key", "Uid:1\t2\t3\t4\nUid:\t9\t9\t9\t9\nCapEff:ff\n", true,
         {9, 9, 9, 9, 0, 0, 0}},
        {"no uid line", "Name:\tx\nGid:\t1\t1\t1\t1\nCapEff:\t1\n", false, {}},
        {"uid line with a word that is no number", "Uid:\t1\t2\tthree\t4\n", false, {}},
        {"uid past 32 bits", "Uid:\t4294967296\t0\t0\t0\n", false, {}},
        {"empty file", "", false, {}},
        {"long groups line before the capabilities",
         "Uid:\t0\t0\t0\t0\n" + manyGroups + "\nCapPrm:\t000001ffffffffff\nCapEff:\t0000000000000400\n", true,
         {0, 0, 0, 0, 0x1ffffffffffu, 0x400u, 1200}},
        {"exactly one buffer", exact, true, {1, 2, 3, 4, 0, 0xff, 0}},
    };
    const auto root = std::filesystem::temp_directory_path() / ("procfs-lines-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "42" / "task" / "43");
    SetProcRootForTesting(root.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(root / "42" / "status", std::ios::trunc) << c.text;
        std::ofstream(root / "42" / "task" / "43" / "status", std::ios::trunc) << c.text;
        for (const bool task : {false, true}) {
            ProcStatus status;
            SetLastError(0u);
            const bool read = task ? ReadTaskStatus(42, 43, &status) : ReadStatus(42, &status);
            ASSERT_EQ(read, c.read) << (task ? "task" : "process");
            if (!read) {
                EXPECT_NE(GetLastError(), 0u);
                continue;
            }
            EXPECT_EQ(status.realUid, c.want.realUid);
            EXPECT_EQ(status.effectiveUid, c.want.effectiveUid);
            EXPECT_EQ(status.savedUid, c.want.savedUid);
            EXPECT_EQ(status.filesystemUid, c.want.filesystemUid);
            EXPECT_EQ(status.capPermitted, c.want.capPermitted);
            EXPECT_EQ(status.capEffective, c.want.capEffective);
            EXPECT_EQ(status.groupCount, c.want.groupCount);
        }
    }
    SetProcRootForTesting("");
    std::filesystem::remove_all(root);
}

TEST(ProcFsTest, OpenedProcessIsNotConfusedWithALaterOneOfTheSamePid) {
    gardelin::testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    ProcessRef ref;
    ASSERT_TRUE(OpenProcess(static_cast<uint32_t>(child.Pid()), &ref));
    EXPECT_TRUE(StillSame(ref));

    // A pid now held by a process started at another time: the guard refuses it.
    ProcessRef reused = ref;
    reused.startTicks += 1;
    EXPECT_FALSE(StillSame(reused));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

    child.End();
    EXPECT_FALSE(StillSame(ref));
    ProcessRef again;
    EXPECT_FALSE(OpenProcess(static_cast<uint32_t>(child.Pid()), &again));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

// An open process directory reads the process it was opened for: the directory itself, not
// whatever the pid's path names later; once that process is reaped every read fails.
TEST(ProcFsTest, AProcessDirectoryReadsOnlyTheProcessItWasOpenedFor) {
    gardelin::testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    const auto pid = static_cast<uint32_t>(child.Pid());
    ProcessDirectory process;
    ASSERT_TRUE(process.Open(pid));
    EXPECT_EQ(process.Pid(), pid);
    ProcStat stat, byPath;
    ASSERT_TRUE(process.ReadStat(&stat));
    ASSERT_TRUE(ReadStat(pid, &byPath));
    EXPECT_EQ(stat.comm, "sleep");
    EXPECT_EQ(stat.startTicks, byPath.startTicks);
    ProcStatus status;
    ASSERT_TRUE(process.ReadStatus(&status));
    EXPECT_EQ(status.effectiveUid, geteuid());
    std::string exe;
    ASSERT_TRUE(process.ReadExePath(&exe));
    EXPECT_EQ(std::filesystem::path(exe).filename(), "sleep");

    child.End();
    SetLastError(0u);
    EXPECT_FALSE(process.ReadStat(&stat));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    SetLastError(0u);
    EXPECT_FALSE(process.ReadStatus(&status));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    SetLastError(0u);
    EXPECT_FALSE(process.ReadExePath(&exe));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    ProcessDirectory gone;
    EXPECT_FALSE(gone.Open(pid));
    EXPECT_FALSE(gone.ReadStat(&stat));
    EXPECT_FALSE(gone.Open(0));

    // A tree where the pid's entry is replaced after the open: the reads stay with the entry
    // that was opened.
    const auto root = std::filesystem::temp_directory_path() / ("procfs-dir-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "42");
    std::ofstream(root / "42" / "stat") << "42 (first) S 7 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 111 0 0\n";
    SetProcRootForTesting(root.string());
    ProcessDirectory held;
    const bool opened = held.Open(42);
    SetProcRootForTesting("");
    std::filesystem::rename(root / "42", root / "old");
    std::filesystem::create_directories(root / "42");
    std::ofstream(root / "42" / "stat") << "42 (second) S 7 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 222 0 0\n";
    ProcStat first;
    const bool read = held.ReadStat(&first);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(read);
    EXPECT_EQ(first.pid, 42u);
    EXPECT_EQ(first.comm, "first");
    EXPECT_EQ(first.startTicks, 111u);
}

// Start times were up to a second early: the boot time came from /proc/stat's whole
// seconds. A child's start time now falls within a clock tick of the moment it was forked.
TEST(ProcFsTest, AStartTimeIsExactToTheClockTick) {
    const auto fileTimeNow = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return 116444736000000000ull + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
               static_cast<uint64_t>(now.tv_nsec) / 100;
    };
    const uint64_t tick = 10000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    const uint64_t before = fileTimeNow();
    gardelin::testing::SleepingChild child;
    const uint64_t after = fileTimeNow();
    ASSERT_TRUE(child.Started());
    ProcStat stat;
    ASSERT_TRUE(ReadStat(static_cast<uint32_t>(child.Pid()), &stat));
    const uint64_t start = StartTicksToFileTime(stat.startTicks);
    // The start ticks are whole ticks and the boot is rounded to one: at most a tick and a
    // half early (and a little for the reads), never late.
    EXPECT_GE(start + tick + tick / 2 + tick / 10, before);
    EXPECT_LE(start, after + tick);
    // Tick 0 is the boot itself: the wall clock less the time since boot, to half a tick. The
    // boot clock is read between two wall-clock reads, and the tightest pair of a few is
    // taken, so that a preemption between the reads on a busy machine cannot skew the figure.
    const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    int64_t bootNs = 0;
    int64_t spread = INT64_MAX;
    for (int attempt = 0; attempt < 5; ++attempt) {
        timespec before{}, boot{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        clock_gettime(CLOCK_BOOTTIME, &boot);
        clock_gettime(CLOCK_REALTIME, &after);
        if (ns(after) - ns(before) >= spread) continue;
        spread = ns(after) - ns(before);
        bootNs = ns(before) + spread / 2 - ns(boot);
    }
    const int64_t expected = 116444736000000000ll + bootNs / 100;
    EXPECT_LE(std::llabs(static_cast<int64_t>(StartTicksToFileTime(0)) - expected),
              static_cast<int64_t>(tick / 2 + tick / 10) + spread / 200);
    // Read once: every later call gives the same boot, so two readers agree.
    EXPECT_EQ(BootTimeAsFileTime(), BootTimeAsFileTime());
    EXPECT_EQ(BootTimeAsFileTime() % tick, 116444736000000000ull % tick);
}

// The boot is worked out from a bracket of wall-clock reads around a boot-clock read. On a busy
// virtual machine each of the few brackets once taken could be preempted: a bracket hundreds of
// milliseconds wide put a test's boot 310 ms apart from the driver's, and every start time the
// two compared differed by it. Readings go on until one is tight, and the tightest is taken.
TEST(ProcFsTest, TheBootIsTakenFromATightBracketWhateverPreemptedTheFirstReads) {
    constexpr int64_t kTick = 10000000;  // 10 ms
    // Three ticks and a millisecond past a whole second: its tick is plain.
    constexpr int64_t kBoot = 1797540844000000000 + 3 * kTick + 1000000;
    const auto at = [](int64_t ns) {
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    };
    // A reading at boot-clock time `since`, the boot clock read `late` ns after the first wall
    // read and the second wall read `later` ns after that.
    const auto reading = [&](int64_t since, int64_t late, int64_t later) {
        return BootClockReading{at(kBoot + since), at(since + late), at(kBoot + since + late + later)};
    };
    struct Script {
        std::vector<BootClockReading> readings;
        size_t taken = 0;
    };
    const auto read = [](BootClockReading* out, void* context) {
        auto* script = static_cast<Script*>(context);
        if (script->taken == script->readings.size()) return false;
        *out = script->readings[script->taken++];
        return true;
    };
    const int64_t rounded = kBoot - 1000000;
    const BootClockReading wide = reading(5000000000, 600000000, 0);  // 300 ms early if taken
    struct Case {
        const char* name;
        std::vector<BootClockReading> readings;
        int64_t boot;
        size_t taken;
    } cases[] = {
        {"three preempted reads, then a tight one", {wide, wide, wide, reading(7000000000, 40, 40)}, rounded, 4},
        {"a tight first read ends the readings", {reading(1000, 20, 30), wide, wide}, rounded, 1},
        {"only wide reads: the tightest", {wide, reading(9000000000, 0, 2 * kTick), wide}, kBoot + kTick - 1000000, 3},
        {"no clock", {}, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{c.readings};
        EXPECT_EQ(BootWallNs(read, &script, kTick), c.boot);
        EXPECT_EQ(script.taken, c.taken);
    }
    // Past kBootReadings wide ones the tightest is kept all the same.
    Script many{std::vector<BootClockReading>(kBootReadings + 5, wide)};
    EXPECT_EQ(BootWallNs(read, &many, kTick), kBoot - 300000000 - 1000000);
    EXPECT_EQ(many.taken, static_cast<size_t>(kBootReadings));
}

// A creation time made from start ticks gives those ticks back; any other time none.
TEST(ProcFsTest, CreationTimesGiveTheirStartTicksBack) {
    for (const uint64_t ticks : {uint64_t{0}, uint64_t{1}, uint64_t{99}, uint64_t{100}, uint64_t{123456789}}) {
        uint64_t back = 7;
        ASSERT_TRUE(FileTimeToStartTicks(StartTicksToFileTime(ticks), &back)) << ticks;
        EXPECT_EQ(back, ticks);
    }
    uint64_t back = 0;
    EXPECT_FALSE(FileTimeToStartTicks(StartTicksToFileTime(100) + 1, &back));
    EXPECT_FALSE(FileTimeToStartTicks(BootTimeAsFileTime() - 1, &back));
    // A running process's stat line and its creation time agree both ways.
    gardelin::testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    ProcStat stat;
    ASSERT_TRUE(ReadStat(static_cast<uint32_t>(child.Pid()), &stat));
    ASSERT_TRUE(FileTimeToStartTicks(StartTicksToFileTime(stat.startTicks), &back));
    EXPECT_EQ(back, stat.startTicks);
}

TEST(ProcFsTest, ReadsMemoryMapsAndDescriptorsOfAChild) {
    gardelin::testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    std::vector<MapRegion> regions;
    ASSERT_TRUE(ReadMaps(static_cast<uint32_t>(child.Pid()), &regions));
    bool image = false;
    for (const auto& region : regions)
        image |= region.execute && region.path.find("sleep") != std::string::npos;
    EXPECT_TRUE(image);

    std::vector<std::string> arguments;
    ASSERT_TRUE(ReadCommandLine(static_cast<uint32_t>(child.Pid()), &arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"/bin/sleep", "30"}));

    std::vector<FdEntry> fds;
    EXPECT_TRUE(ListDescriptors(static_cast<uint32_t>(getpid()), &fds));
    EXPECT_FALSE(fds.empty());

    uint64_t value = 0x1122334455667788ull;
    uint64_t copy = 0;
    EXPECT_EQ(ReadProcessMemory(static_cast<uint32_t>(getpid()), reinterpret_cast<uintptr_t>(&value), &copy,
                                sizeof(copy)),
              static_cast<int64_t>(sizeof(copy)));
    EXPECT_EQ(copy, value);
}

TEST(ProcFsTest, AccountNamesAndUnknownUids) {
    std::string name;
    ASSERT_TRUE(LookupUserName(0, &name));
    EXPECT_EQ(name, "root");
    EXPECT_FALSE(LookupUserName(0xFFFFFFF0u, &name));
    EXPECT_EQ(GetLastError(), 1332u);
}

}  // namespace
}  // namespace gardelin::Platform
