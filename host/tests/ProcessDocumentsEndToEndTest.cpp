// What the documents say of processes, and what an orderly stop keeps of them, end to end on
// the real machine: the driver program on its real feed marking only a tmpfs the test mounts,
// the agent connected to it, and the loopback document store in this process (EndToEnd.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/Map.h"
#include "driver/testing/TmpfsMount.h"
#include "foundation/Status.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "host/tests/AgentProgram.h"
#include "host/tests/EndToEnd.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {
namespace {

using namespace e2e;

// The sum of the numbers the agent's lines put right before `text` ("12 ended processes ...").
uint64_t CountedIn(const std::string& output, const std::string& text) {
    uint64_t sum = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        size_t begin = at;
        while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') --begin;
        if (begin < at) sum += std::strtoull(output.substr(begin, at - begin).c_str(), nullptr, 10);
    }
    return sum;
}

// Starts `path` with `arguments` in a child of this process and leaves it running: its pid,
// or -1. Spawned without copying this (large, sanitized) process, so that starts come as fast
// as the agent answers them.
pid_t StartChild(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{path};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Starts `argv` (the program's path first) in a child that joins the cgroup first and leaves
// it running: its pid, or -1.
pid_t StartInCgroup(const gardelin::testing::TestCgroup& cgroup, std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!gardelin::testing::JoinCgroup(cgroup.Procs())) ::_exit(79);
        ::execv(pointers[0], pointers.data());
        ::_exit(78);
    }
    return pid;
}

// Runs `path` with `arguments` and waits for it: true when it ran and exited with 0.
bool SpawnAndWait(const std::string& path, const std::vector<std::string>& arguments) {
    const pid_t pid = StartChild(path, arguments);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process cache entry comes from a pool, and a pooled entry kept the mark that its former
// process had ended: once the pool was warm, nearly every start was taken for a process that
// had ended, its real arguments were never read, and its start document carried the image
// path alone (240 of 266 starts in a make run). After hundreds of short starts whose entries
// have gone back to the pool, every start's document holds the program's own arguments.
TEST(EventsEndToEndTest, StartsCarryTheirOwnArgumentsOnceTheCachePoolIsWarm) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("args-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string shortLived = PlaceProgram(mount, "/usr/bin/true", "args-true");
    const std::string sleeper = PlaceProgram(mount, "/usr/bin/sleep", "args-sleep");

    ProcessEventsRun run(mount.Path(), "args", "debug");
    ASSERT_TRUE(run.Ready()) << run.Evidence();
    AgentProgram& agent = run.Agent();

    // The warm-up: short starts whose entries end, retire and, once their retention is over,
    // leave the cache for the pool.
    constexpr int kWarmUp = 300;
    for (int n = 0; n < kWarmUp; ++n) {
        const ChildRun warm = RunChild(shortLived, {"--warm-up-" + std::to_string(n)});
        ASSERT_EQ(warm.exitCode, 0) << run.Evidence();
    }
    constexpr char kLeft[] = " ended processes left the process cache";
    ASSERT_TRUE(Eventually([&] { return CountedIn(agent.Output(), kLeft) >= kWarmUp; }, std::chrono::seconds(120)))
        << CountedIn(agent.Output(), kLeft) << " entries left the cache\n"
        << run.Evidence();

    // Programs that run until the test has read their starts, each with a marker argument
    // (sleep adds its arguments up).
    constexpr int kMarked = 100;
    std::map<pid_t, std::string> markers;
    for (int n = 0; n < kMarked; ++n) {
        char marker[32];
        std::snprintf(marker, sizeof marker, "0.%09d", n + 1);
        const pid_t pid = StartChild(sleeper, {"600", marker});
        ASSERT_GT(pid, 0) << std::strerror(errno);
        markers[pid] = marker;
    }
    std::map<pid_t, Map> starts;
    NewDocuments documents(run.Store());
    Eventually(
        [&] {
            documents.Read([&](Document& document) {
                const auto pid = Number(document.map, "process.pid");
                if (!pid || markers.count(static_cast<pid_t>(*pid)) == 0) return;
                if (IsProcessEvent(document, static_cast<pid_t>(*pid), "start")) {
                    starts[static_cast<pid_t>(*pid)] = std::move(document.map);
                }
            });
            return starts.size() == markers.size();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    for (const auto& [pid, marker] : markers) {
        SCOPED_TRACE(pid);
        const auto start = starts.find(pid);
        if (start == starts.end()) {
            ADD_FAILURE() << "no start document";
            continue;
        }
        EXPECT_EQ(List(start->second, "process", "args"), (std::vector<std::string>{sleeper, "600", marker}));
        EXPECT_EQ(Text(start->second, "process.command_line"), sleeper + " 600 " + marker);
    }
    for (const auto& [pid, marker] : markers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (starts.size() != markers.size()) ADD_FAILURE() << run.Evidence();
    StopInOrder(run.Store(), agent, run.Driver(), mount.Path());
}

// A short program's start document gave its image path as its whole command line: the driver
// asks about an exec before it happens, tells a start outside its marks once it has run, and by
// the time the agent read /proc the program had ended (77 of 10,000 starts kept their own
// arguments). Now the exec program reads each exec's arguments as it completes and the agent
// joins them to the start. Programs that end at once, half from the marked tmpfs and half from
// the root filesystem (outside the marks, followed in the test's own cgroup), each with marker
// arguments: every start document carries its own, and none another's.
TEST(EventsEndToEndTest, ShortProgramsOnAndOffTheMarksCarryTheirOwnArguments) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("own-args-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    gardelin::testing::TestCgroup cgroup("own-args");
    if (!cgroup.Ok()) GTEST_SKIP() << cgroup.Error();
    const std::string marked = PlaceProgram(mount, "/usr/bin/true", "own-args-true");
    const std::string unmarked = "/usr/bin/true";

    ProcessEventsRun run(mount.Path(), "own-args", "info", cgroup.Path());
    ASSERT_TRUE(run.Ready()) << run.Evidence();

    constexpr int kStarts = 200;
    std::map<pid_t, std::vector<std::string>> expected;
    for (int n = 0; n < kStarts; ++n) {
        const std::string& path = n % 2 == 0 ? marked : unmarked;
        std::vector<std::string> arguments{path, "argmark-" + std::to_string(n), "x " + std::to_string(n)};
        const pid_t pid = StartInCgroup(cgroup, arguments);
        ASSERT_GT(pid, 0) << std::strerror(errno);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        expected[pid] = std::move(arguments);
    }
    std::map<pid_t, Map> starts;
    NewDocuments documents(run.Store());
    Eventually(
        [&] {
            documents.Read([&](Document& document) {
                const auto pid = Number(document.map, "process.pid");
                if (!pid || expected.count(static_cast<pid_t>(*pid)) == 0) return;
                if (IsProcessEvent(document, static_cast<pid_t>(*pid), "start"))
                    starts[static_cast<pid_t>(*pid)] = std::move(document.map);
            });
            return starts.size() == expected.size();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    size_t own = 0;
    for (const auto& [pid, arguments] : expected) {
        SCOPED_TRACE(pid);
        const auto start = starts.find(pid);
        if (start == starts.end()) {
            ADD_FAILURE() << "no start document";
            continue;
        }
        const std::vector<std::string> documented = List(start->second, "process", "args");
        if (documented == arguments) ++own;
        // Never another start's marker, whatever else.
        for (const std::string& argument : documented) {
            if (argument.rfind("argmark-", 0) == 0) {
                EXPECT_EQ(argument, arguments[1]);
            }
        }
    }
    EXPECT_EQ(own, expected.size()) << run.Evidence();
    StopInOrder(run.Store(), run.Agent(), run.Driver(), mount.Path());
}

// A parent that runs another program in place keeps its pid and start time: a start's
// documents named the parent by whatever its pid ran when the agent got to them. Of 20
// subshells that ran a program and then exec'd sleep, 6 start documents and all 20 end
// documents named `sleep` as the parent, which the subshell ran only after the child had
// ended; the others named the parent by its pid alone, though the subshell, forked without an
// exec, ran bash all along. Now both documents of each child name the parent as it was when
// the child started: bash.
TEST(EventsEndToEndTest, AChildsDocumentsNameItsParentAsItWasWhenTheChildStarted) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("parent-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    gardelin::testing::TestCgroup cgroup("parent");
    if (!cgroup.Ok()) GTEST_SKIP() << cgroup.Error();
    const std::string marker = PlaceProgram(mount, "/usr/bin/true", "plm-marker");

    // The exec coverage of the test's cgroup: the marker's own arguments, which name each run.
    ProcessEventsRun run(mount.Path(), "parent", "info", cgroup.Path());
    ASSERT_TRUE(run.Ready()) << run.Evidence();

    constexpr int kRuns = 20;
    std::vector<pid_t> shells;
    for (int n = 0; n < kRuns; ++n) {
        const std::string script = "( " + marker + " plm-" + std::to_string(n) + "; exec /usr/bin/sleep 0.5 )";
        const pid_t pid = StartInCgroup(cgroup, {"/usr/bin/bash", "-c", script});
        ASSERT_GT(pid, 0) << std::strerror(errno);
        shells.push_back(pid);
    }
    for (const pid_t pid : shells) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Each child's start and end, by its marker argument.
    std::map<std::string, std::string> startParent, endParent;
    NewDocuments documents(run.Store());
    Eventually(
        [&] {
            documents.Read(
                [&](Document& document) {
                    const std::vector<std::string> args = List(document.map, "process", "args");
                    if (args.size() != 2 || args[0] != marker) return;
                    const auto pid = Number(document.map, "process.pid");
                    if (!pid) return;
                    const std::string parent = Text(document.map, "process.parent.executable");
                    if (IsProcessEvent(document, static_cast<pid_t>(*pid), "start")) startParent[args[1]] = parent;
                    if (IsProcessEvent(document, static_cast<pid_t>(*pid), "end")) endParent[args[1]] = parent;
                },
                "plm-");
            return startParent.size() == kRuns && endParent.size() == kRuns;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    for (int n = 0; n < kRuns; ++n) {
        const std::string key = "plm-" + std::to_string(n);
        SCOPED_TRACE(key);
        ASSERT_EQ(startParent.count(key), 1u) << run.Evidence();
        ASSERT_EQ(endParent.count(key), 1u) << run.Evidence();
        EXPECT_EQ(startParent[key], "/usr/bin/bash");
        EXPECT_EQ(endParent[key], "/usr/bin/bash");
    }
    StopInOrder(run.Store(), run.Agent(), run.Driver(), mount.Path());
}

// A start outside the marks is told once the driver has looked at it, and a short program has
// often ended by then: its end reached the agent first, found no process it knew, and went
// without a document or a word, while the start came after and was documented (4 of 5,000
// starts in a storm had no end). Now the driver tells an end only once the start it is still
// looking at has been told. Programs outside the marks that end at once, in a driver that only
// reports such starts (so nothing holds them): every one has its start and its end document.
// GARDELIN_END_STORM=<n> runs n of them (10,000 for the storm's figure) and prints the count;
// GARDELIN_END_STORM_HELD=1 lets the driver hold them, as it does by default.
TEST(EventsEndToEndTest, EveryShortProgramOutsideTheMarksHasItsEndDocument) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("ends-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    gardelin::testing::TestCgroup cgroup("ends");
    if (!cgroup.Ok()) GTEST_SKIP() << cgroup.Error();
    int starts = 200;
    if (const char* wanted = std::getenv("GARDELIN_END_STORM"); wanted != nullptr && std::atoi(wanted) > 0)
        starts = std::atoi(wanted);

    const bool held = std::getenv("GARDELIN_END_STORM_HELD") != nullptr;
    ProcessEventsRun run(mount.Path(), "ends", "info", cgroup.Path(),
                         held ? std::vector<std::string>{} : std::vector<std::string>{"--outside-marks", "report"});
    ASSERT_TRUE(run.Ready()) << run.Evidence();

    // One shell in the cgroup starts them one after the other, as fast as they end.
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(starts) +
                             " ]; do /usr/bin/true endmark-$i; i=$((i+1)); done";
    const pid_t shell = StartInCgroup(cgroup, {"/usr/bin/bash", "-c", loop});
    ASSERT_GT(shell, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Each program's start and end, by its marker argument.
    std::set<std::string> started, ended;
    NewDocuments documents(run.Store());
    const auto collect = [&] {
        documents.Read(
            [&](Document& document) {
                const std::vector<std::string> args = List(document.map, "process", "args");
                const auto pid = Number(document.map, "process.pid");
                if (args.size() != 2 || args[1].rfind("endmark-", 0) != 0 || !pid) return;
                if (IsProcessEvent(document, static_cast<pid_t>(*pid), "start")) started.insert(args[1]);
                if (IsProcessEvent(document, static_cast<pid_t>(*pid), "end")) ended.insert(args[1]);
            },
            "endmark-");
        return started.size() >= static_cast<size_t>(starts) && ended.size() >= started.size();
    };
    Eventually(collect, std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    size_t withoutEnd = 0;
    for (const std::string& marker : started) {
        if (ended.count(marker) == 0) ++withoutEnd;
    }
    const uint64_t counted = CountedIn(run.Agent().Output(), " process ends since the last report waited in vain");
    std::printf("%d short programs outside the marks: %zu start documents, %zu end documents, %zu starts "
                "without an end, %llu ends counted as lost\n",
                starts, started.size(), ended.size(), withoutEnd, static_cast<unsigned long long>(counted));
    EXPECT_EQ(started.size(), static_cast<size_t>(starts)) << run.Evidence();
    EXPECT_EQ(withoutEnd, 0u) << run.Evidence();
    StopInOrder(run.Store(), run.Agent(), run.Driver(), mount.Path());
}

// Every orderly stop warned that a few events taken in had not reached the document log: the
// log made its last flush while the link to the driver, unloaded after it, still fed events.
// The agent now stops taking events in first. Stopped while eight loops start a program from
// the tmpfs as fast as it answers (60 to 80 a second under the sanitizers, which lost up to 67
// events before; a release build takes hundreds), it loses none and has nothing to warn about.
TEST(EventsEndToEndTest, AnOrderlyStopInAStormOfStartsLosesNoEvent) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("stop-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string marked = PlaceProgram(mount, "/usr/bin/true", "stop-true");

    ProcessEventsRun run(mount.Path(), "stop", "info");
    ASSERT_TRUE(run.Ready()) << run.Evidence();
    AgentProgram& agent = run.Agent();

    constexpr int kLoops = 8;
    std::atomic<bool> storming{true};
    std::atomic<uint64_t> started{0};
    std::vector<std::thread> loops;
    const auto stormStart = std::chrono::steady_clock::now();
    for (int loop = 0; loop < kLoops; ++loop) {
        loops.emplace_back([&, loop] {
            for (int n = 0; storming.load(); ++n) {
                if (SpawnAndWait(marked, {"--storm-" + std::to_string(loop) + "-" + std::to_string(n)})) {
                    started.fetch_add(1);
                }
            }
        });
    }
    // Well into the storm: a few hundred starts taken in, more coming while the agent stops.
    const bool stormed = Eventually([&] { return started.load() >= 400; }, std::chrono::seconds(120));
    const uint64_t startedAtStop = started.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stormStart).count();
    agent.Signal(SIGTERM);
    const int exitCode = agent.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
    storming.store(false);
    for (std::thread& thread : loops) thread.join();
    EXPECT_TRUE(stormed) << started.load() << " starts";
    EXPECT_EQ(exitCode, 0) << run.Evidence();
    std::printf("orderly stop after %llu starts, %.0f a second\n", static_cast<unsigned long long>(startedAtStop),
                startedAtStop / seconds);
    EXPECT_FALSE(agent.Contains("did not reach the document log at shutdown")) << agent.Output();
    EXPECT_FALSE(agent.Contains("Events still queued after")) << agent.Output();
    run.Driver().Signal(SIGTERM);
    EXPECT_EQ(run.Driver().Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)), 0)
        << run.Driver().Output();
}

// On a machine without /etc/machine-id, the agent seals its document log's key with an
// identifier of its own. With that identifier lost or replaced and no record of the key by
// the host id, the agent took the key record for one it could read later (the machine's
// identity cannot be read there, ever): it said "cannot be read now, keeping them to try
// again" over and over for as long as it ran, and its log stayed shut, its old stores neither
// set aside nor delivered. Now what no identifier can open is set aside, a new key is made,
// and a start after that is delivered.
TEST(EventsEndToEndTest, AfterTheAgentsOwnIdentifierIsLostItsLogIsSetAsideAndNewStartsDelivered) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("lost-id-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string marked = PlaceProgram(mount, "/usr/bin/true", "lost-id-true");

    ProcessEventsRun run(mount.Path(), "lost-id", "info");
    ASSERT_TRUE(run.Ready()) << run.Evidence();
    const std::string root = run.Root();
    ASSERT_FALSE(std::filesystem::exists(root + "/etc/machine-id"));
    const ChildRun first = RunChild(marked, {"--before-the-loss"});
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_TRUE(StartDocumented(run.Store(), first.pid)) << run.Evidence();
    run.Agent().Signal(SIGTERM);
    ASSERT_EQ(run.Agent().Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)), 0)
        << run.Evidence();

    // The identifier replaced by another, and no record by the host id.
    const std::string state = root + "/opt/Corvane/Gardelin/state";
    ASSERT_TRUE(std::filesystem::exists(state + "/documents-1.cfg"));
    std::filesystem::remove(state + "/documents-0.cfg");
    std::ofstream(root + "/var/lib/corvane-gardelin/agent-machine-id", std::ios::trunc)
        << "0123456789abcdef0123456789abcdef\n";

    ASSERT_TRUE(run.StartAgentAgain("info", "agent-again.txt")) << run.Evidence();
    const ChildRun after = RunChild(marked, {"--after-the-loss"});
    ASSERT_EQ(after.exitCode, 0);
    EXPECT_TRUE(StartDocumented(run.Store(), after.pid)) << run.Evidence();
    EXPECT_TRUE(std::filesystem::exists(state + "/documents-aside/documents-1.cfg")) << run.Evidence();
    EXPECT_FALSE(run.Agent().Contains("keeping them to try again")) << run.Evidence();
    StopInOrder(run.Store(), run.Agent(), run.Driver(), mount.Path());
}

}  // namespace
}  // namespace gardelin
