// Event collection and protection end to end on the real machine: the driver program on its
// real feed, marking only a tmpfs this test mounts, the agent connected to it, and the
// loopback document store in this process. A program the test runs from the tmpfs and a
// document it writes there must arrive in the store as a process start, its end, and a file
// event; with make run's artifact server beside them, a program on its block list is refused.
//
// Needs root (the driver refuses to run otherwise, and mounting needs it), fanotify
// permission groups and a tmpfs mount; it skips where any of them is refused. Only the
// tmpfs is marked, so no other exec on the machine ever waits for the agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/Map.h"
#include "driver/testing/TmpfsMount.h"
#include "foundation/AgentVersion.h"
#include "foundation/Status.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/TestCgroup.h"
#include "foundation/testing/Wait.h"
#include "host/tests/AgentProgram.h"
#include "host/tests/EndToEnd.h"
#include "platform/Descriptor.h"
#include "platform/LoginRecords.h"
#include "tests/peers/ArtifactServerPeer.h"
#include "tests/peers/DnsPeer.h"
#include "tests/peers/DocumentStorePeer.h"

#ifndef GARDELIN_ARTIFACT_PEER_PROGRAM
#error "GARDELIN_ARTIFACT_PEER_PROGRAM names the artifact server program of make run"
#endif
#ifndef GARDELIN_SWAP_RACE_PROGRAM
#error "GARDELIN_SWAP_RACE_PROGRAM names the tool that races a start against an overwrite"
#endif

namespace gardelin {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using testing::AgentProgram;
using testing::DocumentStorePeer;
using testing::Eventually;
using testing::ProgramRun;

TEST(EventsEndToEndTest, AProcessAndAFileOnTheMachineBecomeDocumentsInTheStore) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);

    const std::string program = PlaceProgram(mount, "/usr/bin/true", "e2e-true");
    const std::string written = mount.Path() + "/e2e-report.docx";

    DocumentStorePeer store;
    ASSERT_TRUE(store.Start());
    testing::TempDir rootDir("e2e-root", testing::TempDir::ShortPath{});
    testing::TempDir logs("e2e-logs");
    const std::string root = rootDir.Path();
    PreparePrivateRoot(root, Policy(store.Port(0)));

    // Phase 1: the driver on the real feed, marking the tmpfs alone.
    ProgramRun driver(GARDELIN_DRIVER_PROGRAM, root,
                      {"--root", root, "--real-feed", "--mark", mount.Path(), "--exec-cgroup", "none"},
                      logs / "driver.txt");
    ASSERT_TRUE(DriverListening(driver, root)) << driver.Output();
    // Nothing else of the machine waits for the agent.
    ASSERT_TRUE(driver.Contains("process feed running on 1 marked filesystem(s)")) << driver.Output();
    ASSERT_TRUE(driver.Contains("execs on " + mount.Path() + " (tmpfs) wait for the driver"))
        << driver.Output();

    // Phase 2: the agent connects at its first apply and registers the running processes.
    AgentProgram agent(root, {"run", "--log", "stderr", "--log-level", "debug"}, logs / "agent.txt");
    ASSERT_TRUE(agent.WaitForOutput(kKernelConnected, kStartLimit))
        << Evidence(store, agent, driver, mount.Path());
    ASSERT_TRUE(agent.WaitForOutput(kProcessesRegistered, kStartLimit))
        << Evidence(store, agent, driver, mount.Path());
    ASSERT_TRUE(agent.WaitForOutput(kMainExecution, kStartLimit))
        << Evidence(store, agent, driver, mount.Path());

    // Phase 3: children forked without an exec, then a process from the tmpfs (its exec waits
    // for the agent's verdict) and a new document there. Every process end became a document:
    // the forked children's ends arrived with no executable, arguments or user and parent
    // pid 0 (on a busy machine most of the store). Their exits come before the process's end.
    constexpr int kForks = 100;
    std::set<uint32_t> forked;
    for (int n = 0; n < kForks; ++n) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ASSERT_GT(pid, 0) << std::strerror(errno);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        forked.insert(static_cast<uint32_t>(pid));
    }
    const ChildRun child = RunChild(program, {"--e2e-marker"});
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.exitCode, 0) << "the exec was refused, failed or hung\n"
                                 << Evidence(store, agent, driver, mount.Path());
    // The agent was asked and answered (and did not leave the exec to the driver's time-out).
    EXPECT_TRUE(agent.WaitForOutput("Process ID [" + std::to_string(child.pid) + "] [" + program +
                                    "] is allowed due to processing result"))
        << Evidence(store, agent, driver, mount.Path());
    {
        std::ofstream out(written);
        out << "a quarterly report\n";
    }

    // Phase 4: the store receives the process's start and end and the file's document.
    std::optional<Document> start;
    std::optional<Document> end;
    std::optional<Document> file;
    std::optional<Document> self;  // this process, found running when the agent started
    size_t examined = 0;  // documents looked at so far (the machine's other exits arrive too)
    Eventually(
        [&] {
            if (store.DocumentCount() == examined) return false;
            const auto stored = store.Documents();
            for (; examined < stored.size(); ++examined) {
                Document document{stored[examined].index, stored[examined].source, Map()};
                if (document.map.FromJson(document.source) != Status::Success) continue;
                const auto pid = Number(document.map, "process.pid");
                if (document.index.find("events.process") != std::string::npos && pid && forked.count(*pid) != 0) {
                    ADD_FAILURE() << "a document for a forked child: " << document.source;
                }
                if (!start && IsProcessEvent(document, child.pid, "start")) {
                    start = std::move(document);
                } else if (!end && IsProcessEvent(document, child.pid, "end")) {
                    end = std::move(document);
                } else if (!file && IsFileEvent(document, written)) {
                    file = std::move(document);
                } else if (!self && document.index.find("events.process") != std::string::npos &&
                           Number(document.map, "process.pid") == static_cast<uint32_t>(::getpid())) {
                    self = std::move(document);
                }
            }
            return start && end && file && self;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    EXPECT_TRUE(start.has_value()) << "no process start document for pid " << child.pid;
    EXPECT_TRUE(end.has_value()) << "no process end document for pid " << child.pid;
    EXPECT_TRUE(file.has_value()) << "no file document for " << written;
    if (start) {
        SCOPED_TRACE(start->source);
        EXPECT_EQ(start->index, "logs-gardelin.events.process-default");
        EXPECT_EQ(List(start->map, "event", "category"), std::vector<std::string>{"process"});
        EXPECT_EQ(List(start->map, "event", "type"), std::vector<std::string>{"start"});
        EXPECT_EQ(Number(start->map, "process.parent.pid"), static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(Text(start->map, "process.executable"), program);
        // The exec is asked about before it happens, when its new arguments cannot be read
        // yet: the command line starts with the image path (and is only that today).
        EXPECT_EQ(Text(start->map, "process.command_line").rfind(program, 0), 0u);
        EXPECT_NE(Text(start->map, "process.entity_id"), "<missing>");
        EXPECT_FALSE(Text(start->map, "process.entity_id").empty());
        if (end) {
            EXPECT_EQ(Text(end->map, "process.entity_id"), Text(start->map, "process.entity_id"));
        }
    }
    if (end) {
        SCOPED_TRACE(end->source);
        EXPECT_EQ(List(end->map, "event", "category"), std::vector<std::string>{"process"});
        EXPECT_EQ(List(end->map, "event", "type"), std::vector<std::string>{"end"});
        EXPECT_EQ(Text(end->map, "process.executable"), program);
        EXPECT_EQ(Number(end->map, "process.parent.pid"), static_cast<uint32_t>(::getpid()));
    }
    if (file) {
        SCOPED_TRACE(file->source);
        EXPECT_EQ(file->index, "logs-gardelin.events.file-default");
        EXPECT_EQ(List(file->map, "event", "category"), std::vector<std::string>{"file"});
        EXPECT_EQ(Text(file->map, "event.action"), "creation");
        EXPECT_EQ(Text(file->map, "file.name"), "e2e-report.docx");
        EXPECT_EQ(Text(file->map, "file.extension"), "docx");
        // This process created it.
        EXPECT_EQ(Number(file->map, "process.pid"), static_cast<uint32_t>(::getpid()));
    }
    if (self) {
        // A process's user is this machine's account: the uid as text and the account's name.
        SCOPED_TRACE(self->source);
        EXPECT_EQ(Text(self->map, "user.id"), std::to_string(::geteuid()));
        EXPECT_EQ(Text(self->map, "user.name"), AccountName(::geteuid()));
    } else {
        ADD_FAILURE() << "no process document for this process " << ::getpid();
    }
    if (!start || !end || !file) ADD_FAILURE() << Evidence(store, agent, driver, mount.Path());

    // Phase 5: the agent stops in order, then the driver unloads; the mount goes with the test.
    StopInOrder(store, agent, driver, mount.Path());
}

// A lookup a process of the machine makes becomes a DNS document naming that process: the
// agent captures the machine's own DNS traffic (here scoped to a cgroup of the test's own),
// and the asker, run from the marked tmpfs, is known from its exec.
TEST(EventsEndToEndTest, ALookupOnTheMachineBecomesADnsDocumentNamingTheProcess) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-dns");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string asker = PlaceProgram(mount, GARDELIN_DNS_ASK_PROGRAM, "e2e-dns-ask");
    const testing::TestCgroup testCgroup("gardelin-e2e-dns");
    ASSERT_TRUE(testCgroup.Ok()) << testCgroup.Error();
    const std::string& cgroup = testCgroup.Path();

    constexpr char kServer[] = "127.0.0.57";
    testing::DnsPeer peer;
    peer.Add("e2e.dnsfeed.test", {{"192.0.2.7"}, {}, ""});
    std::string error;
    ASSERT_TRUE(peer.Start(kServer, 53, &error)) << error;

    DocumentStorePeer store;
    ASSERT_TRUE(store.Start());
    testing::TempDir rootDir("e2e-root", testing::TempDir::ShortPath{});
    testing::TempDir logs("e2e-logs");
    const std::string root = rootDir.Path();
    PreparePrivateRoot(root, Policy(store.Port(0), /*file=*/false, /*security=*/false, /*network=*/false, /*dns=*/true));
    ProgramRun driver(GARDELIN_DRIVER_PROGRAM, root,
                      {"--root", root, "--real-feed", "--mark", mount.Path(), "--exec-cgroup", "none"},
                      logs / "driver.txt");
    ASSERT_TRUE(DriverListening(driver, root)) << driver.Output();
    AgentProgram agent(root, {"run", "--log", "stderr", "--log-level", "debug"}, logs / "agent.txt",
                       {.environment = {"CORVANE_DNS_CGROUP=" + cgroup}});
    ASSERT_TRUE(agent.WaitForOutput("Capturing the DNS lookups of the processes of cgroup " + cgroup, kStartLimit))
        << Evidence(store, agent, driver, mount.Path());
    ASSERT_TRUE(agent.WaitForOutput(kMainExecution, kStartLimit)) << Evidence(store, agent, driver, mount.Path());

    // The asker joins the cgroup, then asks; its input is empty, so it ends once answered.
    // Its exit status tells whether the peer answered.
    const std::string procs = cgroup + "/cgroup.procs";
    std::vector<std::string> arguments = {asker, kServer, "53", "e2e.dnsfeed.test", "1", "udp"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int procsFd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        const int empty = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (procsFd < 0 || ::write(procsFd, "0", 1) != 1 || empty < 0 || ::dup2(empty, STDIN_FILENO) < 0 ||
            ::dup2(empty, STDOUT_FILENO) < 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no answer from the DNS peer: " << status;

    std::optional<Document> lookup;
    size_t examined = 0;
    Eventually(
        [&] {
            const auto stored = store.Documents();
            for (; examined < stored.size() && !lookup; ++examined) {
                Document document{stored[examined].index, stored[examined].source, Map()};
                if (document.map.FromJson(document.source) != Status::Success) continue;
                if (Text(document.map, "dns.question.name") == "e2e.dnsfeed.test") lookup = std::move(document);
            }
            return lookup.has_value();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    ASSERT_TRUE(lookup.has_value()) << Evidence(store, agent, driver, mount.Path());
    SCOPED_TRACE(lookup->source);
    EXPECT_EQ(lookup->index, "logs-gardelin.events.network-default");
    EXPECT_EQ(Text(lookup->map, "network.protocol"), "dns");
    EXPECT_EQ(Text(lookup->map, "event.action"), "lookup_result");
    EXPECT_EQ(Number(lookup->map, "dns.Ext.status"), 0u);
    EXPECT_EQ(Number(lookup->map, "process.pid"), static_cast<uint32_t>(pid));
    EXPECT_EQ(Text(lookup->map, "process.executable"), asker);

    StopInOrder(store, agent, driver, mount.Path());
}

// The agent on a busy machine, under a descriptor limit far below the usual 1024: its
// process cache held a descriptor for every process it had seen (and for 30 s after each
// ended), so an exec storm ran it out of descriptors; what then failed to open (login
// records, stores, certificates) was taken for absent, and documents were lost or repeated.
// Here eight loops exec uniquely marked programs from the test's own tmpfs while login
// records are written: every start arrives, each login arrives once with its account and
// source, the agent's descriptors stay few, and no store is pruned. Two single processes
// check what the cache entries carry: an exec in place ends with the facts of the program
// it became, and a process that lives long enough ends with the command line its start read.
TEST(EventsEndToEndTest, AnExecStormUnderALowDescriptorLimitLosesNothing) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("storm-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);

    constexpr rlim_t kDescriptorLimit = 256;
    constexpr int kLoops = 8;
    constexpr int kExecsPerLoop = 25;
    constexpr int kLogins = 3;

    const std::string marked = PlaceProgram(mount, "/usr/bin/true", "storm-true");
    // env runs its command in its own process, as a shell's exec does: no shell needed.
    const std::string execer = PlaceProgram(mount, "/usr/bin/env", "storm-env");
    const std::string sleeper = PlaceProgram(mount, "/usr/bin/sleep", "storm-sleep");

    DocumentStorePeer store;
    ASSERT_TRUE(store.Start());
    testing::TempDir rootDir("storm-root", testing::TempDir::ShortPath{});
    testing::TempDir logs("storm-logs");
    const std::string root = rootDir.Path();
    PreparePrivateRoot(root, Policy(store.Port(0), false, true));
    // The login file the agent follows, there before it starts.
    std::filesystem::create_directories(root + "/var/log");
    const std::string wtmp = root + "/var/log/wtmp";
    std::ofstream(wtmp).close();

    ProgramRun driver(GARDELIN_DRIVER_PROGRAM, root,
                      {"--root", root, "--real-feed", "--mark", mount.Path(), "--exec-cgroup", "none"},
                      logs / "driver.txt");
    ASSERT_TRUE(DriverListening(driver, root)) << driver.Output();

    AgentProgram agent(root, {"run", "--log", "stderr", "--log-level", "info"}, logs / "agent.txt",
                       {.openFileLimit = kDescriptorLimit});
    ASSERT_TRUE(agent.WaitForOutput(kKernelConnected, kStartLimit)) << Evidence(store, agent, driver, mount.Path());
    ASSERT_TRUE(agent.WaitForOutput(kMainExecution, kStartLimit)) << Evidence(store, agent, driver, mount.Path());
    EXPECT_TRUE(agent.Contains("The open file limit is its hard limit already: 256")) << agent.Output();

    const std::string descriptors = "/proc/" + std::to_string(agent.Pid()) + "/fd";
    const auto countDescriptors = [&] {
        size_t count = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(descriptors, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    };
    const size_t atRest = countDescriptors();
    std::atomic<size_t> most{atRest};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const size_t now = countDescriptors();
            if (now > most.load()) most.store(now);
            std::this_thread::sleep_for(10ms);
        }
    });

    // The storm, with the logins written in its midst.
    std::mutex lock;
    std::vector<pid_t> stormed;
    std::vector<std::string> failures;
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kLoops; ++loop) {
        loops.emplace_back([&, loop] {
            for (int n = 0; n < kExecsPerLoop; ++n) {
                const ChildRun run = RunChild(marked, {"--storm-" + std::to_string(loop) + "-" + std::to_string(n)});
                std::lock_guard<std::mutex> guard(lock);
                if (run.pid > 0) stormed.push_back(run.pid);
                if (run.exitCode != 0) failures.push_back("exec " + std::to_string(run.pid) + " failed or hung");
            }
        });
    }
    const auto login = [&](const std::string& user, int32_t pid) {
        Platform::LoginRecords::Record record;
        record.type = Platform::LoginRecords::kUserProcess;
        record.pid = pid;
        record.line = "pts/" + std::to_string(pid % 100);
        record.user = user;
        record.host = "198.51.100.20";
        record.seconds = static_cast<int64_t>(std::time(nullptr));
        std::ofstream out(wtmp, std::ios::binary | std::ios::app);
        out << Platform::LoginRecords::Serialize(record);
    };
    // Nothing may end the test while its threads run: a stalled storm shows as missing
    // documents below.
    for (int n = 0; n < kLogins; ++n) {
        (void)Eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return stormed.size() >= static_cast<size_t>((n + 1) * kLoops * kExecsPerLoop / (kLogins + 1));
        }, std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
        login("storm-user-" + std::to_string(n), 4190000 + n);
    }
    for (std::thread& thread : loops) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front() << "\n" << Evidence(store, agent, driver, mount.Path());

    // An exec in place: env's pid runs the marked program.
    const ChildRun inPlace = RunChild(execer, {marked, "--exec-in-place"});
    EXPECT_EQ(inPlace.exitCode, 0);
    // A process that lives until its start is enriched, so that its command line is read.
    const pid_t lasting = ::fork();
    EXPECT_GE(lasting, 0) << std::strerror(errno);
    if (lasting == 0) {
        ::execl(sleeper.c_str(), sleeper.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Written last: once it is in, every login before it has been read.
    login("storm-user-last", 4190099);

    // The documents: every start, the logins, the single processes' ends.
    std::set<pid_t> started;
    std::map<std::string, int> logins;
    std::optional<Document> inPlaceEnd, lastingStart, lastingEnd;
    size_t examined = 0;
    bool lastingKilled = false;
    const auto complete = [&] {
        return started.size() == stormed.size() + 1 && logins.count("storm-user-last") != 0 && inPlaceEnd &&
               lastingEnd;
    };
    Eventually(
        [&] {
            const auto stored = store.Documents();
            for (; examined < stored.size(); ++examined) {
                Document document{stored[examined].index, stored[examined].source, Map()};
                if (document.map.FromJson(document.source) != Status::Success) continue;
                const auto pid = Number(document.map, "process.pid");
                if (document.index.find("events.security") != std::string::npos) {
                    ++logins[Text(document.map, "user.name")];
                    if (Text(document.map, "user.name").rfind("storm-user-", 0) == 0) {
                        EXPECT_EQ(Text(document.map, "source.ip"), "198.51.100.20") << document.source;
                        EXPECT_NE(Text(document.map, "user.terminal"), "<missing>") << document.source;
                        EXPECT_NE(Text(document.map, "process.name"), "-") << document.source;
                    }
                } else if (pid && IsProcessEvent(document, static_cast<pid_t>(*pid), "start") &&
                           Text(document.map, "process.executable") == marked) {
                    started.insert(static_cast<pid_t>(*pid));
                    EXPECT_NE(Text(document.map, "host.os.name"), "Windows") << document.source;
                } else if (pid && IsProcessEvent(document, lasting, "start")) {
                    lastingStart = std::move(document);
                } else if (pid && IsProcessEvent(document, inPlace.pid, "end")) {
                    inPlaceEnd = std::move(document);
                } else if (pid && IsProcessEvent(document, lasting, "end")) {
                    lastingEnd = std::move(document);
                }
            }
            if (lastingStart && !lastingKilled && lasting > 0) {
                ::kill(lasting, SIGKILL);
                ::waitpid(lasting, nullptr, 0);
                lastingKilled = true;
            }
            return complete();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    if (!lastingKilled && lasting > 0) {
        ::kill(lasting, SIGKILL);
        ::waitpid(lasting, nullptr, 0);
    }
    sampling.store(false);
    sampler.join();

    std::vector<pid_t> missing;
    for (const pid_t pid : stormed) {
        if (started.count(pid) == 0) missing.push_back(pid);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << stormed.size() << " starts never arrived\n"
                                 << Evidence(store, agent, driver, mount.Path());
    for (int n = 0; n < kLogins; ++n) EXPECT_EQ(logins["storm-user-" + std::to_string(n)], 1) << n;
    EXPECT_EQ(logins["storm-user-last"], 1);
    // Bounded: not one descriptor per process seen (a few hundred here).
    EXPECT_LT(most.load(), atRest + 64) << "at rest " << atRest;
    EXPECT_FALSE(agent.Contains("Too many open files"));
    EXPECT_FALSE(agent.Contains("Pruned invalid document log store"));
    EXPECT_FALSE(agent.Contains("Pruned oldest document log store"));

    ASSERT_TRUE(inPlaceEnd.has_value()) << Evidence(store, agent, driver, mount.Path());
    EXPECT_EQ(Text(inPlaceEnd->map, "process.executable"), marked) << inPlaceEnd->source;
    EXPECT_EQ(Text(inPlaceEnd->map, "process.command_line").rfind(marked, 0), 0u) << inPlaceEnd->source;
    ASSERT_TRUE(lastingStart.has_value() && lastingEnd.has_value()) << Evidence(store, agent, driver, mount.Path());
    // The start reads the real command line when the exec has run by then (on a loaded
    // machine it may not have: the image path stays); the end says what the start learnt.
    const std::string startLine = Text(lastingStart->map, "process.command_line");
    EXPECT_TRUE(startLine == sleeper + " 30" || startLine == sleeper) << lastingStart->source;
    EXPECT_EQ(Text(lastingEnd->map, "process.command_line"), startLine) << lastingEnd->source;

    StopInOrder(store, agent, driver, mount.Path());
}

// The processor time a process has used (user and system, in clock ticks).
uint64_t ProcessorTicks(pid_t pid) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    uint64_t user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return user + system;
}

// The agent killed outright (kill -9) after an exec storm, once it has caught up (its
// processor time stands still), on a machine without /etc/machine-id and with the store down:
// after a restart with the store up, every start is delivered from its document log. Before
// the log's key could be opened at a restart on such a machine, the killed run's stores were
// set aside and 889 of 2,000 starts were never delivered.
TEST(EventsEndToEndTest, AKilledAgentDeliversItsLoggedStartsAfterARestart) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("killed-mount");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // GARDELIN_KILLED_STARTS sets a larger storm by hand (2,000 for the figure in the note).
    constexpr int kLoops = 8;
    const char* wanted = std::getenv("GARDELIN_KILLED_STARTS");
    const int total = wanted != nullptr ? std::atoi(wanted) : 200;
    const int perLoop = total / kLoops;
    const std::string marked = PlaceProgram(mount, "/usr/bin/true", "killed-true");

    DocumentStorePeer store;
    ASSERT_TRUE(store.Start());
    ASSERT_TRUE(store.StopNode(0));
    testing::TempDir rootDir("killed-root", testing::TempDir::ShortPath{});
    testing::TempDir logs("killed-logs");
    const std::string root = rootDir.Path();
    PreparePrivateRoot(root, Policy(store.Port(0), false));
    ASSERT_FALSE(std::filesystem::exists(root + "/etc/machine-id"));

    ProgramRun driver(GARDELIN_DRIVER_PROGRAM, root,
                      {"--root", root, "--real-feed", "--mark", mount.Path(), "--exec-cgroup", "none"},
                      logs / "driver.txt");
    ASSERT_TRUE(DriverListening(driver, root)) << driver.Output();
    auto agent = std::make_unique<AgentProgram>(root, std::vector<std::string>{"run", "--log", "stderr", "--log-level", "info"},
                                                logs / "agent.txt");
    ASSERT_TRUE(agent->WaitForOutput(kMainExecution, kStartLimit)) << Evidence(store, *agent, driver, mount.Path());

    std::mutex lock;
    std::vector<pid_t> runs;
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kLoops; ++loop) {
        loops.emplace_back([&, loop] {
            for (int n = 0; n < perLoop; ++n) {
                const ChildRun run = RunChild(marked, {"--killed-" + std::to_string(loop) + "-" + std::to_string(n)});
                std::lock_guard<std::mutex> guard(lock);
                if (run.pid > 0) runs.push_back(run.pid);
            }
        });
    }
    for (std::thread& thread : loops) thread.join();
    // Caught up: no processor time used over a second.
    uint64_t ticks = ProcessorTicks(agent->Pid());
    Eventually([&] {
        std::this_thread::sleep_for(1s);
        const uint64_t now = ProcessorTicks(agent->Pid());
        return std::exchange(ticks, now) == now;
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    agent->Signal(SIGKILL);
    agent->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
    const std::string firstRun = agent->Output();
    const std::set<pid_t> expected(runs.begin(), runs.end());
    ASSERT_TRUE(store.StartNode(0));
    agent = std::make_unique<AgentProgram>(root, std::vector<std::string>{"run", "--log", "stderr", "--log-level", "info"},
                                           logs / "agent-restarted.txt");
    ASSERT_TRUE(agent->WaitForOutput(kMainExecution, kStartLimit)) << Evidence(store, *agent, driver, mount.Path());
    std::set<pid_t> delivered;
    size_t examined = 0;
    const auto collect = [&] {
        const auto stored = store.Documents();
        for (; examined < stored.size(); ++examined) {
            Document document{stored[examined].index, stored[examined].source, Map()};
            if (document.map.FromJson(document.source) != Status::Success) continue;
            const auto pid = Number(document.map, "process.pid");
            if (pid && IsProcessEvent(document, static_cast<pid_t>(*pid), "start") &&
                Text(document.map, "process.executable") == marked) {
                delivered.insert(static_cast<pid_t>(*pid));
            }
        }
        return std::includes(delivered.begin(), delivered.end(), expected.begin(), expected.end());
    };
    Eventually(collect, std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    std::vector<pid_t> missing;
    std::set_difference(expected.begin(), expected.end(), delivered.begin(), delivered.end(),
                        std::back_inserter(missing));
    std::printf("killed agent: %zu of %zu starts delivered after the restart\n", expected.size() - missing.size(),
                expected.size());
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size() << " logged starts never arrived\n"
                                 << "first run:\n" << firstRun.substr(firstRun.size() > 20000 ? firstRun.size() - 20000 : 0)
                                 << Evidence(store, *agent, driver, mount.Path());
    EXPECT_FALSE(agent->Contains("moving it aside")) << agent->Output();
    StopInOrder(store, *agent, driver, mount.Path());
}

// The policy of the block road: malware prevention with quarantine, process events for the
// driver's questions, the global manifest checked every second.
// clang-format off
std::string BlockPolicy(int port, bool quarantine = true) {
    return PolicyHead(port, "block-end-to-end", "Block end to end") +
           "    policy:\n"
           "      strict: \"off\"\n"
           "      windows:\n"
           "        malware:\n"
           "          mode: prevent\n"
           "        advanced:\n"
           "          agent:\n"
           "            connection_delay: 0\n"
           "          brindlebase:\n"
           "            delay: 1\n"
           "          malware:\n"
           "            quarantine: " + std::string(quarantine ? "true" : "false") + "\n"
           "          artifacts:\n"
           "            global:\n"
           "              interval: 1\n"
           "        events:\n"
           "          process: true\n"
           "          file: false\n"
           "          network: false\n"
           "          dns: false\n"
           "          dll_and_driver_load: false\n"
           "          registry: false\n"
           "          security: false\n";
}
// clang-format on

// The number of times `what` appears in `text`.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

// The demo copied onto the watched filesystem by a process the agent does not know (a child
// forked without an exec) and run at once: the exec is refused and the file quarantined;
// the copy's own scoring, slowed by its wait for the writer's record, alerts later. That
// later alert said the file was not quarantined, with no quarantine path and the path of a
// scoring copy already removed. Every alert about the file must say where it is.
void ExpectOneTruthfulQuarantine(const DocumentStorePeer& store, ProgramRun& agent, ProgramRun& driver,
                                 const std::string& mountPath, const std::string& content) {
    const std::string copied = mountPath + "/gardelin-demo-copied.exe";
    const pid_t writer = ::fork();
    if (writer == 0) {
        // Only system calls between fork and exit: the test has other threads.
        const int fd = ::open(copied.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) ::_exit(1);
        const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::_exit(::close(fd) == 0 && written ? 0 : 1);
    }
    ASSERT_GT(writer, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const ChildRun run = RunChild(copied, {});
    EXPECT_EQ(run.exitCode, 77) << "the exec was not refused with EPERM\n" << Evidence(store, agent, driver, mountPath);

    // Both scorings (the start's and the copy's) end in an alert that reaches the store.
    const std::string scored = "Sending alert for [" + copied + "]";
    std::vector<Map> alerts;
    Eventually(
        [&] {
            alerts.clear();
            for (const auto& stored : store.Documents()) {
                Map document;
                if (stored.index.find("alerts") == std::string::npos || document.FromJson(stored.source) != Status::Success ||
                    Text(document, "file.path") != copied) {
                    continue;
                }
                alerts.push_back(std::move(document));
            }
            return Occurrences(agent.Output(), scored) >= 2 && alerts.size() >= Occurrences(agent.Output(), scored);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    ASSERT_EQ(alerts.size(), 2u) << Evidence(store, agent, driver, mountPath);
    EXPECT_FALSE(std::filesystem::exists(copied));
    const std::string where = Text(alerts[0], "file.Ext.quarantine_path");
    EXPECT_TRUE(std::filesystem::is_regular_file(where)) << where;
    for (const Map& one : alerts) {
        bool quarantined = false;
        (void)Map::GetBoolByPath(one, "file.Ext.quarantine_result", &quarantined);
        EXPECT_TRUE(quarantined) << Text(one, "event.action");
        EXPECT_EQ(Text(one, "file.Ext.quarantine_path"), where) << Text(one, "event.action");
        // The scoring copies are gone by the time the quarantine's alerts leave.
        EXPECT_EQ(Text(one, "file.Ext.temp_file_path"), "");
    }
}

// make run's block road with the real programs: the artifact server serving a block list
// that names `digest`, the driver on its real feed marking `mount` alone, and the agent under
// prevention with quarantine, its set installed. The tmpfs has no store of its own: a file
// quarantined from it goes to the agent's store under its state.
class BlockListRun {
public:
    // `execCgroup`: the cgroup the driver's exec coverage covers ("none": no coverage);
    // `quarantine` off leaves a refused program where it is.
    BlockListRun(const std::string& mount, const std::string& digest, const std::string& execCgroup = "none",
                 bool quarantine = true)
        : mount_(mount), execCgroup_(execCgroup) {
        if (!store_.Start()) return;
        failure_.clear();
        const std::string root = rootDir_.Path();
        PreparePrivateRoot(root, BlockPolicy(store_.Port(0), quarantine));
        const std::string state = root + "/var/lib/corvane-gardelin";
        std::filesystem::create_directories(state);
        ::chmod((root + "/var").c_str(), 0755);
        ::chmod((root + "/var/lib").c_str(), 0755);
        ::chmod(state.c_str(), 0700);
        // The artifact server as make run starts it, its settings (with the port the system
        // gave it) in the agent's state directory.
        artifacts_ = std::make_unique<ProgramRun>(
            GARDELIN_ARTIFACT_PEER_PROGRAM, root,
            std::vector<std::string>{"--port", "0", "--state", state, "--manifest-path",
                                     std::string("/downloads/gardelin/manifest/artifacts-") + Kordex::kAgentVersion +
                                         ".zip",
                                     "--block-sha256", digest},
            logs_ / "artifacts.txt");
        if (!Eventually([&] { return std::filesystem::exists(state + "/artifact-origin.url") || artifacts_->Exited(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit)) ||
            artifacts_->Exited()) {
            failure_ = "artifact server:\n" + artifacts_->Output();
            return;
        }
        if (!StartDriver("driver.txt")) {
            failure_ = driver_->Output();
            return;
        }
        agent_ = std::make_unique<AgentProgram>(root, std::vector<std::string>{"run", "--log", "stderr", "--log-level", "debug"},
                                                logs_ / "agent.txt");
        // The served set arrives at the first check and the policy is applied again with it.
        // Starts are asked about once that apply is over (its workflow line is its last step):
        // a start asked during an apply waits for it, which under the sanitizers on a loaded
        // machine can outlast the agent's answer time.
        const auto applies = [this] {
            const std::string output = agent_->Output();
            const std::string line = "Policy action workflow: ";
            size_t found = 0;
            for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++found;
            return found;
        };
        if (!agent_->WaitForOutput(kKernelConnected, kStartLimit) ||
            !agent_->WaitForOutput("Policy action load_malware_model: success", 2 * kStartLimit) ||
            !Eventually([&] { return applies() >= 2; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit))) {
            failure_ = Evidence() + "\nartifact server:\n" + artifacts_->Output();
        }
    }
    ~BlockListRun() {
        if (agent_ && driver_) StopInOrder(store_, *agent_, *driver_, mount_);
        if (artifacts_) {
            artifacts_->Signal(SIGTERM);
            (void)artifacts_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
        }
    }

    // The driver killed outright (kill -9) and started again on the same mount; true once
    // the new one runs.
    bool RestartDriver() {
        driver_->Signal(SIGKILL);
        (void)driver_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
        return StartDriver("driver-restarted.txt");
    }

    // The agent stopped by `signal` (SIGKILL or SIGTERM) and started again on the same root,
    // logging to `log`; the new one's pid (it has only been started).
    pid_t RestartAgent(int signal, const std::string& log) {
        agent_->Signal(signal);
        (void)agent_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
        agent_ = std::make_unique<AgentProgram>(
            rootDir_.Path(), std::vector<std::string>{"run", "--log", "stderr", "--log-level", "debug"}, logs_ / log);
        return agent_->Pid();
    }

    // Empty once everything runs; else what went wrong.
    const std::string& Failure() const { return failure_; }
    std::string Evidence() { return gardelin::Evidence(store_, *agent_, *driver_, mount_); }
    AgentProgram& Agent() { return *agent_; }
    ProgramRun& Driver() { return *driver_; }
    const DocumentStorePeer& Store() const { return store_; }

    // The first stored process document of the pid with event.action `action`, once it arrives.
    std::optional<Map> ProcessDocument(pid_t pid, const char* action) {
        std::optional<Map> found;
        Eventually(
            [&] {
                for (const auto& stored : store_.Documents()) {
                    Document document{stored.index, stored.source, Map()};
                    if (document.map.FromJson(document.source) != Status::Success) continue;
                    if (!IsProcessEvent(document, pid, action)) continue;
                    found = std::move(document.map);
                    return true;
                }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
        return found;
    }

    // The first stored alert about the path, once it arrives.
    std::optional<Map> AlertFor(const std::string& path) {
        std::optional<Map> alert;
        Eventually(
            [&] {
                for (const auto& stored : store_.Documents()) {
                    if (stored.index.find("alerts") == std::string::npos) continue;
                    Map document;
                    if (document.FromJson(stored.source) != Status::Success) continue;
                    if (Text(document, "file.path") != path) continue;
                    alert = std::move(document);
                    return true;
                }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
        return alert;
    }

private:
    bool StartDriver(const char* log) {
        const std::string root = rootDir_.Path();
        driver_ = std::make_unique<ProgramRun>(
            GARDELIN_DRIVER_PROGRAM, root,
            std::vector<std::string>{"--root", root, "--real-feed", "--mark", mount_, "--exec-cgroup", execCgroup_},
            logs_ / log);
        return driver_->WaitForOutput(kDriverRunning, kStartLimit);
    }

    std::string mount_;
    std::string execCgroup_;
    std::string failure_ = "the document store did not start";
    DocumentStorePeer store_;
    testing::TempDir rootDir_{"e2e-block-root", testing::TempDir::ShortPath{}};
    testing::TempDir logs_{"e2e-block-logs"};
    std::unique_ptr<ProgramRun> artifacts_;
    std::unique_ptr<ProgramRun> driver_;
    std::unique_ptr<AgentProgram> agent_;

};

// Whether an alert says that the start was refused.
bool Denied(const Map& alert) {
    const std::vector<std::string> types = List(alert, "event", "type");
    return std::find(types.begin(), types.end(), "denied") != types.end();
}

// The alert of a refused program on the block list: a prevention alert of the file's
// digest, sent by the quarantine manager once the file was taken away.
void ExpectPreventedAndQuarantined(const Map& alert, const std::string& path, const std::string& digest) {
    EXPECT_EQ(Text(alert, "message"), "Malware Prevention Alert");
    EXPECT_EQ(Text(alert, "file.hash.sha256"), digest);
    EXPECT_TRUE(Denied(alert)) << Text(alert, "event.type");
    bool quarantined = false;
    (void)Map::GetBoolByPath(alert, "file.Ext.quarantine_result", &quarantined);
    EXPECT_TRUE(quarantined) << Text(alert, "file.Ext");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A blocked program written onto the marks by a process the agent never saw start (a fork
// that ran no program: the agent learns processes by their starts). Every rendering of the
// alert (the trust test, the lists, the alert, the quarantine's) looked for the writer again,
// each with its own "Failed to find process object" warning and a wait of up to 300 lookups
// 10 ms apart: one block logged the warning over and over and its alert came seconds late.
// The writer is looked for, and waited for within the bound, once per alert.
void ExpectAnUnknownWriterLookedForOncePerAlert(BlockListRun& run, const std::string& mountPath,
                                                const std::string& content) {
    // The writer stays until the test lets it go, so that its alert finds it running.
    const std::string written = mountPath + "/written.exe";
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const auto started = std::chrono::steady_clock::now();
    const pid_t writer = ::fork();
    if (writer == 0) {
        // Only system calls between fork and exit: the test has other threads. Its copy of
        // the write end would keep its own read from ever ending.
        ::close(release[1]);
        const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) ::_exit(1);
        const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        if (::close(fd) != 0 || !whole) ::_exit(1);
        char byte = 0;
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    ASSERT_GT(writer, 0) << std::strerror(errno);
    const std::optional<Map> alert = run.AlertFor(written);
    const auto alerted = std::chrono::steady_clock::now();
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(alert.has_value()) << run.Evidence();

    const std::string output = run.Agent().Output();
    const std::string pid = std::to_string(writer);
    EXPECT_EQ(Occurrences(output, "Failed to find process object for " + pid + "\n"), 1u) << run.Evidence();
    // One bounded wait (a notice at its first lookup), not one per rendering.
    size_t waits = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("notice: ") != std::string::npos &&
            line.ends_with("Delaying to wait for corresponding process object for " + pid)) {
            ++waits;
        }
    }
    EXPECT_LE(waits, 1u) << run.Evidence();
    ::testing::Test::RecordProperty(
        "writer_alert_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(alerted - started).count()));
    // The writer was running: its alert names it (the test's program, as /proc shows it) and
    // its parent, this test.
    EXPECT_EQ(Text(*alert, "process.pid"), pid);
    EXPECT_FALSE(Text(*alert, "process.executable").empty());
    EXPECT_EQ(Text(*alert, "process.parent.pid"), std::to_string(::getpid()));
}

// What make run shows a newcomer, with the real programs: the artifact server serves a block
// list naming a harmless PE program, the agent installs it under prevention, and the exec of
// that program on a watched filesystem is refused ("Operation not permitted"), a malware
// prevention alert reaches the store and the file is quarantined.
TEST(EventsEndToEndTest, AProgramOnTheServedBlockListIsRefusedAndAlerted) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-block");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The harmless program, on the watched filesystem before the agent watches file writes.
    const std::string program = PlaceUniqueProgram(mount, GARDELIN_DEMO_PROGRAM, "gardelin-demo.exe");
    const std::string content = testing::ReadFile(program);
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(content);
    BlockListRun run(mount.Path(), digest);
    ASSERT_EQ(run.Failure(), "");

    const ChildRun child = RunChild(program, {});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.exitCode, 77) << "the exec was not refused with EPERM\n" << run.Evidence();
    const std::optional<Map> alert = run.AlertFor(program);
    ASSERT_TRUE(alert.has_value()) << run.Evidence();
    ExpectPreventedAndQuarantined(*alert, program, digest);
    // The start was refused, so its program never ran: while the exec was held /proc showed
    // the process that asked for it (this test's child), and the alert carried that
    // process's command line beside the blocked program.
    EXPECT_EQ(Text(*alert, "process.executable"), program);
    EXPECT_EQ(Text(*alert, "process.command_line"), "<missing>");
    EXPECT_EQ(List(*alert, "process", "args"), std::vector<std::string>{"<missing>"});
    // The refused start is a start document all the same, and it said nothing of the refusal.
    const std::optional<Map> start = run.ProcessDocument(child.pid, "start");
    ASSERT_TRUE(start.has_value()) << run.Evidence();
    EXPECT_EQ(List(*start, "event", "type"), (std::vector<std::string>{"start", "denied"}));
    EXPECT_EQ(Text(*start, "event.outcome"), "failure");

    ExpectOneTruthfulQuarantine(run.Store(), run.Agent(), run.Driver(), mount.Path(), content);
    ExpectAnUnknownWriterLookedForOncePerAlert(run, mount.Path(), content);
    // A later alert about the copy named its writer by a pid alone, with an empty parent and
    // token: a process the agent cannot name is left out of an alert.
    for (const auto& stored : run.Store().Documents()) {
        Map document;
        if (stored.index.find("alerts") == std::string::npos || document.FromJson(stored.source) != Status::Success)
            continue;
        Map process;
        if (Map::GetMapByPath(document, "process", &process) == Status::Success) {
            EXPECT_NE(Text(process, "executable"), "<missing>") << stored.source;
            Map parent;
            if (process.GetMap("parent", &parent) == Status::Success) {
                EXPECT_NE(Text(parent, "executable"), "<missing>") << stored.source;
            }
        }
    }
}

// A path of exactly `length` bytes on the mount for program `n`: directories of at most 200
// bytes each, then the file's name.
std::string LongProgramPath(const std::string& mount, size_t length, int n) {
    std::string directory = mount + "/" + std::to_string(n);
    const std::string name = "/blocked.exe";
    while (directory.size() + 1 + 200 + name.size() <= length) directory += "/" + std::string(200, 'd');
    const size_t rest = length - directory.size() - name.size();
    if (rest > 1) directory += "/" + std::string(rest - 1, 'e');
    std::filesystem::create_directories(directory);
    return directory + name;
}

// A program on the block list ran when the path that started it was 1,024 bytes or longer:
// a record holds 1,023 characters of path, the agent could not open the cut path and judged
// the caller's image in its place (/proc/<pid>/exe before the exec), so the start was
// allowed unjudged, never alerted nor quarantined, and documents showed the cut path as if it
// were whole. The driver now hands the agent the very file the exec opens: the program is
// refused and alerted with its full path whatever the length or form of the path that named
// it (absolute, through a short link, relative to the working directory).
TEST(EventsEndToEndTest, ABlockedProgramIsRefusedWhateverThePathThatStartsIt) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-long");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Case {
        const char* name;
        size_t length;
        enum { Absolute, Link, Relative } form;
    } cases[] = {
        {"500 bytes", 500, Case::Absolute},      {"1,100 bytes", 1100, Case::Absolute},
        {"2,000 bytes", 2000, Case::Absolute},   {"4,000 bytes", 4000, Case::Absolute},
        {"a short link to 2,000 bytes", 2000, Case::Link}, {"relative, inside 3,000 bytes", 3000, Case::Relative},
    };
    std::vector<std::string> programs;
    const std::string blocked = testing::UniqueBytes(GARDELIN_DEMO_PROGRAM);
    for (size_t i = 0; i < std::size(cases); ++i) {
        programs.push_back(LongProgramPath(mount.Path(), cases[i].length, static_cast<int>(i)));
        testing::WriteFile(programs.back(), blocked, {.mode = 0755});
    }
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(testing::ReadFile(programs[0]));
    BlockListRun run(mount.Path(), digest);
    ASSERT_EQ(run.Failure(), "");

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string& program = programs[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(program.size(), c.length);
        ChildRun child;
        if (c.form == Case::Link) {
            const std::string link = mount.Path() + "/link" + std::to_string(i) + ".exe";
            std::filesystem::create_symlink(program, link);
            child = RunChild(link, {});
        } else if (c.form == Case::Relative) {
            const std::string directory = program.substr(0, program.rfind('/'));
            child = RunChild("./blocked.exe", {}, directory);
        } else {
            child = RunChild(program, {});
        }
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(child.exitCode, 77) << "the exec was not refused with EPERM\n" << run.Evidence();
        const std::optional<Map> alert = run.AlertFor(program);
        ASSERT_TRUE(alert.has_value()) << "no alert with the full path\n" << run.Evidence();
        ExpectPreventedAndQuarantined(*alert, program, digest);
    }
    EXPECT_FALSE(run.Agent().Contains("the start is not judged")) << run.Evidence();
}


// A connection of this machine, made by this process between two loopback addresses of the
// test's own (a client bound to 127.0.0.47, a server on 127.0.0.46) with a plain HTTP
// request on it, becomes the agent's network documents: the connection attempted and the
// one accepted, the request seen, and both ends' disconnects with their byte counts, each
// naming this process and its executable.
TEST(EventsEndToEndTest, AConnectionOfTheMachineBecomesNetworkDocuments) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    constexpr uint16_t kServerPort = 47402;
    const std::string request = "GET /e2e-netconn HTTP/1.1\r\nHost: 127.0.0.46\r\n\r\n";
    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";

    DocumentStorePeer store;
    ASSERT_TRUE(store.Start());
    testing::TempDir rootDir("e2e-net-root", testing::TempDir::ShortPath{});
    testing::TempDir logs("e2e-net-logs");
    const std::string root = rootDir.Path();
    PreparePrivateRoot(root, Policy(store.Port(0), false, false, true));
    ProgramRun driver(GARDELIN_DRIVER_PROGRAM, root,
                      {"--root", root, "--real-feed", "--no-marks", "--exec-cgroup", "none"},
                      logs / "driver.txt");
    ASSERT_TRUE(DriverListening(driver, root)) << driver.Output();
    AgentProgram agent(root, {"run", "--log", "stderr", "--log-level", "debug"}, logs / "agent.txt");
    ASSERT_TRUE(agent.WaitForOutput(kMainExecution, kStartLimit)) << agent.Output() << driver.Output();
    ASSERT_TRUE(driver.WaitForOutput("Network feed running", kStartLimit)) << driver.Output();

    // The server accepts on a thread of this process; the client is this thread.
    const auto address = [](const char* text, uint16_t port) {
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &out.sin_addr);
        return out;
    };
    Platform::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in server = address("127.0.0.46", kServerPort);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.Get(), 1), 0);
    std::thread serving([&] {
        Platform::Descriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buffer[512];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(connection.Get(), buffer, sizeof(buffer));
            if (n <= 0) return;
            got.append(buffer, static_cast<size_t>(n));
        }
        [[maybe_unused]] const ssize_t wrote = ::write(connection.Get(), answer.data(), answer.size());
        while (::read(connection.Get(), buffer, sizeof(buffer)) > 0) {
        }
    });
    uint16_t clientPort = 0;
    {
        Platform::Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in local = address("127.0.0.47", 0);
        ASSERT_EQ(::bind(client.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
        ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0)
            << std::strerror(errno);
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
        clientPort = ntohs(bound.sin_port);
        ASSERT_EQ(::write(client.Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[512];
        std::string got;
        while (got.size() < answer.size()) {
            const ssize_t n = ::read(client.Get(), buffer, sizeof(buffer));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        ASSERT_EQ(got, answer);
    }
    serving.join();

    // By action and side: the client's (source port = clientPort) and the server's
    // (outbound documents name the client as source, inbound ones too: source is the remote).
    std::map<std::string, Document> found;
    size_t examined = 0;
    Eventually(
        [&] {
            const auto stored = store.Documents();
            for (; examined < stored.size(); ++examined) {
                Document document{stored[examined].index, stored[examined].source, Map()};
                if (document.index != "logs-gardelin.events.network-default") continue;
                if (document.map.FromJson(document.source) != Status::Success) continue;
                if (Number(document.map, "source.port") != clientPort ||
                    Number(document.map, "destination.port") != kServerPort) {
                    continue;
                }
                const std::string key = Text(document.map, "event.action") + "/" + Text(document.map, "network.direction");
                found.emplace(key, std::move(document));
            }
            return found.size() >= 6;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
    std::string keys;
    for (const auto& [key, document] : found) keys += key + " ";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* key : {"connection_attempted/outgoing", "connection_accepted/incoming", "http_request/outgoing",
                            "http_request/incoming", "disconnect_received/outgoing", "disconnect_received/incoming"}) {
        SCOPED_TRACE(key);
        auto it = found.find(key);
        if (it == found.end()) {
            ADD_FAILURE() << "no document; found: " << keys << "\n" << driver.Output();
            continue;
        }
        const Map& map = it->second.map;
        EXPECT_EQ(Number(map, "process.pid"), static_cast<uint32_t>(::getpid())) << it->second.source;
        EXPECT_EQ(Text(map, "process.executable"), self) << it->second.source;
        EXPECT_EQ(Text(map, "source.ip"), "127.0.0.47");
        EXPECT_EQ(Text(map, "destination.ip"), "127.0.0.46");
    }
    if (auto it = found.find("disconnect_received/outgoing"); it != found.end()) {
        EXPECT_EQ(Number(it->second.map, "source.bytes"), request.size()) << it->second.source;
        EXPECT_EQ(Number(it->second.map, "destination.bytes"), answer.size()) << it->second.source;
    }
    if (auto it = found.find("http_request/outgoing"); it != found.end()) {
        EXPECT_EQ(Text(it->second.map, "http.request.body.content"), request) << it->second.source;
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)), 0);
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)), 0) << driver.Output();
}

// The driver killed outright (kill -9) and started again: the agent saw its link go, connected
// again within its reconnect interval and logged the kernel section's actions as successful,
// yet from then on judged and documented no start until it was itself restarted. The lost
// link's synchronous-message manager had held every pre-callback (the events source's and
// malware scoring's); the new manager had none, and their owners, still holding the old
// handles, never registered again, so every start got the default answer: the blocked
// program ran. Registrations now belong to their owners and outlive the link.
TEST(EventsEndToEndTest, AfterTheDriverRestartsABlockedProgramIsRefusedAndStartsAreDocumented) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-restart");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string program = PlaceUniqueProgram(mount, GARDELIN_DEMO_PROGRAM, "gardelin-demo.exe");
    const std::string harmless = PlaceProgram(mount, "/usr/bin/true", "restart-true");
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(testing::ReadFile(program));
    BlockListRun run(mount.Path(), digest);
    ASSERT_EQ(run.Failure(), "");

    ASSERT_TRUE(run.RestartDriver()) << run.Evidence();
    const auto connections = [&run] {
        const std::string output = run.Agent().Output();
        size_t found = 0;
        for (size_t at = output.find(kKernelConnected); at != std::string::npos; at = output.find(kKernelConnected, at + 1))
            ++found;
        return found;
    };
    ASSERT_TRUE(Eventually([&] { return connections() >= 2; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit)))
        << "the agent did not connect to the restarted driver\n" << run.Evidence();

    const ChildRun child = RunChild(program, {});
    EXPECT_EQ(child.exitCode, 77) << "the exec was not refused with EPERM\n" << run.Evidence();
    const std::optional<Map> alert = run.AlertFor(program);
    ASSERT_TRUE(alert.has_value()) << run.Evidence();
    ExpectPreventedAndQuarantined(*alert, program, digest);

    const ChildRun started = RunChild(harmless, {"--after-the-restart"});
    EXPECT_EQ(started.exitCode, 0);
    EXPECT_TRUE(StartDocumented(run.Store(), started.pid)) << run.Evidence();
}

// An agent restarted (killed outright, or stopped in order) linked to the driver, which then
// asked about every start, before anything in the agent could judge or record one: the
// kernel section links and turns process questions on first, and the malware scoring and
// the events source put their hooks in place only in their own sections after it. Every
// question of that span (seconds on a loaded machine) got the default answer and no event:
// the blocked program ran 5 to 24 times after each restart and none of those starts had a
// start document. The connection itself now asks for the process questions, and the agent
// holds them from the moment it links until the judges and the event intake are in place,
// and judges them then.
TEST(EventsEndToEndTest, ARestartedAgentLetsNoBlockedStartThroughBeforeItsJudgesAreReady) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-agent-restart");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    testing::TestCgroup cgroup("e2e-agent-restart");
    if (!cgroup.Ok()) GTEST_SKIP() << cgroup.Error();
    // A program no other run blocks or lets through: the demo with bytes of this run after it.
    std::string bytes = testing::ReadFile(GARDELIN_DEMO_PROGRAM);
    std::random_device random;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(random()));
    const std::string blocked = mount.Path() + "/restart-blocked.exe";
    std::ofstream(blocked, std::ios::binary) << bytes;
    std::filesystem::permissions(blocked, std::filesystem::perms(0755));
    // Not quarantined, so that every try finds it.
    BlockListRun run(mount.Path(), testing::ArtifactServerPeer::Sha256Hex(bytes), cgroup.Path(), false);
    ASSERT_EQ(run.Failure(), "");
    ASSERT_EQ(RunChild(blocked, {}).exitCode, 77) << "the program is not refused to begin with\n" << run.Evidence();

    // GARDELIN_AGENT_RESTARTS sets more restarts by hand (10 for the figure in the note).
    const char* wanted = std::getenv("GARDELIN_AGENT_RESTARTS");
    const int restarts = wanted != nullptr ? std::max(1, std::atoi(wanted)) : 4;

    // Tries of the blocked program, one every 50 ms, each in a child of the test's cgroup that
    // exits 77 when its exec is refused and 78 when the exec went through (the kernel then
    // finds no handler for a PE); 80 for any other failure of the exec.
    using Clock = std::chrono::steady_clock;
    struct Try {
        pid_t pid;
        Clock::time_point started;
        std::optional<int> exitCode;
    };
    std::mutex lock;
    std::vector<Try> tries;
    size_t outstanding = 0;
    std::atomic<bool> paused{false};
    std::atomic<bool> ending{false};
    std::string path = blocked;
    std::vector<char*> argv{path.data(), nullptr};
    const char* procs = cgroup.Procs();
    std::thread trier([&] {
        std::vector<size_t> waiting;
        while (!ending.load() || !waiting.empty()) {
            if (!ending.load() && !paused.load()) {
                const Clock::time_point started = Clock::now();
                const pid_t pid = ::fork();
                if (pid == 0) {
                    if (!testing::JoinCgroup(procs)) ::_exit(79);
                    ::execv(argv[0], argv.data());
                    ::_exit(errno == EPERM ? 77 : errno == ENOEXEC ? 78 : 80);
                }
                if (pid > 0) {
                    std::lock_guard<std::mutex> guard(lock);
                    waiting.push_back(tries.size());
                    tries.push_back({pid, started, std::nullopt});
                    ++outstanding;
                }
            }
            for (auto it = waiting.begin(); it != waiting.end();) {
                int status = 0;
                std::lock_guard<std::mutex> guard(lock);
                if (::waitpid(tries[*it].pid, &status, WNOHANG) != tries[*it].pid) {
                    ++it;
                    continue;
                }
                tries[*it].exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                --outstanding;
                it = waiting.erase(it);
            }
            std::this_thread::sleep_for(50ms);  // the pace of the tries, not a wait for anything
        }
    });
    struct Join {
        std::atomic<bool>& ending;
        std::thread& thread;
        ~Join() {
            ending.store(true);
            thread.join();
        }
    } join{ending, trier};
    const auto endedTries = [&](Clock::time_point after) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count_if(tries.begin(), tries.end(),
                             [&](const Try& one) { return one.started >= after && one.exitCode.has_value(); });
    };

    // The pids with a start document in the store, the refused starts' included.
    std::set<pid_t> documented;
    NewDocuments documents(run.Store());
    const auto documentedAll = [&](const std::vector<Try>& wanted) {
        documents.Read([&](Document& document) {
            const auto pid = Number(document.map, "process.pid");
            if (pid && IsProcessEvent(document, static_cast<pid_t>(*pid), "start")) {
                documented.insert(static_cast<pid_t>(*pid));
            }
        });
        return std::all_of(wanted.begin(), wanted.end(), [&](const Try& one) { return documented.count(one.pid) != 0; });
    };

    // Each window: from the moment the driver logs the new agent's connection until three tries
    // begun after the agent's first apply have ended. The tries are paused and done with, and
    // the window's start documents have reached the store, before the next stop: a start the
    // agent judged but had not yet written when killed outright is no start of the window.
    size_t total = 0;
    std::string ran;
    std::string undocumented;
    for (int i = 0; i < restarts; ++i) {
        const int signal = i % 2 == 0 ? SIGKILL : SIGTERM;
        const std::string log = "agent-restart-" + std::to_string(i) + ".txt";
        const std::string connected = "Agent process " + std::to_string(run.RestartAgent(signal, log)) + " connected";
        paused.store(false);
        ASSERT_TRUE(Eventually([&] { return run.Driver().Contains(connected); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit)))
            << run.Evidence();
        const Clock::time_point seen = Clock::now();
        ASSERT_TRUE(run.Agent().WaitForOutput(kMainExecution, kStartLimit)) << run.Evidence();
        const Clock::time_point ready = Clock::now();
        ASSERT_TRUE(Eventually([&] { return endedTries(ready) >= 3; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit)))
            << run.Evidence();
        const Clock::time_point end = Clock::now();
        paused.store(true);
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return outstanding == 0;
        }, std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit))) << run.Evidence();

        std::vector<Try> window;
        {
            std::lock_guard<std::mutex> guard(lock);
            std::copy_if(tries.begin(), tries.end(), std::back_inserter(window),
                         [&](const Try& one) { return one.started >= seen && one.started < end; });
        }
        total += window.size();
        (void)Eventually([&] { return documentedAll(window); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(kDocumentLimit));
        for (const Try& one : window) {
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(one.started - seen);
            const std::string line = "  restart " + std::to_string(i) + ": pid " + std::to_string(one.pid) + " exit " +
                                     (one.exitCode ? std::to_string(*one.exitCode) : std::string("?")) + ", " +
                                     std::to_string(after.count()) + " ms after the connection\n";
            if (one.exitCode != 77) ran += line;
            if (documented.count(one.pid) == 0) undocumented += line;
        }
    }
    const auto lines = [](const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); };
    std::printf("agent restarts: %d; tries from the driver's sight of the agent: %zu; ran: %zu; undocumented: %zu\n",
                restarts, total, lines(ran), lines(undocumented));
    EXPECT_EQ(lines(ran), 0u) << "the blocked program ran:\n" << ran << run.Evidence();
    // The starts held at the link, and those asked while the first apply's process listings
    // ran, were judged and alerted but had no start document: the listings saw each of
    // those processes before its exec (running the program that asked) and took its start
    // for one they had reported already. So were those asked while a later apply that
    // changed the collected classes restarted the event sources, and a start being judged
    // as that restart began (the event intake's hook went between its judgement and its
    // record). So, last, were refused starts judged as the second apply restarted the event
    // sources (about 2 in ten loaded restarts, 5 to 23 s after the connection): the sources
    // disable their judge before they unregister it, and a disabled judge's post-callback,
    // which queues the start's record, was skipped.
    EXPECT_EQ(lines(undocumented), 0u) << "starts without a start document:\n" << undocumented << run.Evidence();
}

// The two contents gardelin-swap-race tells apart: `bytes` as the blocked program, and the
// same with one word of its DOS stub changed (within the bytes the tool's handlers read) as
// the harmless one. False when the bytes have no such stub.
bool WriteRacePair(std::string bytes, const std::string& blocked, const std::string& harmless) {
    std::ofstream(blocked, std::ios::binary) << bytes;
    const size_t stub = bytes.find("DOS mode");
    if (stub == std::string::npos) return false;
    bytes.replace(stub, 3, "dos");
    std::ofstream(harmless, std::ios::binary) << bytes;
    return true;
}

// A harmless PE started on the watched filesystem and, a few milliseconds later, overwritten in
// place with the blocked program's bytes: the agent judged the bytes it had read, answered
// "allowed", and the kernel, which denies writes to a file being started only once the start
// has been let through, ran what the file held by then (the blocked content ran in one round
// in ten of a release build, in one in three here). Writers now wait while the image is judged
// and a while after the answer. The tool tells by the handler the kernel chose from the bytes
// it ran (see tests/peers/program/SwapRaceMain.cpp); its overwrites fall within the time a
// start takes here. GARDELIN_SWAP_ROUNDS sets the rounds.
TEST(EventsEndToEndTest, AProgramOverwrittenWhileItsStartWaitsNeverRunsTheBlockedBytes) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-swap");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The blocked program: the demo with 1 MiB of data after its image, so that judging it
    // takes long enough for most overwrites to fall between the agent's read and its answer.
    // The harmless one: the same with one word of its DOS stub changed, within the bytes the
    // tool's handlers tell apart.
    testing::TempDir files("e2e-swap-files");
    std::string bytes = testing::UniqueBytes(GARDELIN_DEMO_PROGRAM);
    for (size_t i = 0; i < (size_t{1} << 20); ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
    const std::string blocked = files / "blocked.exe";
    const std::string harmless = files / "harmless.exe";
    ASSERT_TRUE(WriteRacePair(bytes, blocked, harmless));
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(testing::ReadFile(blocked));
    BlockListRun run(mount.Path(), digest);
    ASSERT_EQ(run.Failure(), "");

    const char* wanted = std::getenv("GARDELIN_SWAP_ROUNDS");
    const std::string rounds = wanted != nullptr ? wanted : "20";
    ProgramRun race(GARDELIN_SWAP_RACE_PROGRAM, mount.Path(), {mount.Path(), harmless, blocked, rounds, "auto"},
                    files / "race.txt");
    ASSERT_EQ(race.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(10 * kStartLimit)), 0) << race.Output();
    std::printf("%s", race.Output().c_str());
    EXPECT_NE(race.Output().find("blocked ran 0,"), std::string::npos) << race.Output() << run.Evidence();
}

// A start on the marks whose thread ran late after the answer (SCHED_IDLE on a processor
// where a process of the user's own spins, which any user may arrange) went on more than the
// agent's 100 ms hold after the answer: a writer polling the image wrote the blocked bytes
// in between and the kernel ran them. The driver now keeps its descriptor of an allowed image
// (and so the agent's lease on it) until the exec program sees the exec complete. Quick by
// default (each round waits for an idle start); GARDELIN_LATE_ROUNDS sets the rounds.
TEST(EventsEndToEndTest, AStartThatRunsLateAfterItsAnswerNeverRunsBytesWrittenMeanwhile) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-late");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    testing::TestCgroup cgroup("gardelin-e2e-late");
    ASSERT_TRUE(cgroup.Ok()) << std::strerror(errno);
    testing::TempDir files("e2e-late-files");
    const std::string blocked = files / "blocked.exe";
    const std::string harmless = files / "harmless.exe";
    ASSERT_TRUE(WriteRacePair(testing::UniqueBytes(GARDELIN_DEMO_PROGRAM), blocked, harmless));
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(testing::ReadFile(blocked));
    BlockListRun run(mount.Path(), digest, cgroup.Path());
    ASSERT_EQ(run.Failure(), "");

    const char* wanted = std::getenv("GARDELIN_LATE_ROUNDS");
    const std::string rounds = wanted != nullptr ? wanted : "5";
    // Run again (three times at most) until some writer wrote once its open was let through:
    // the race was run.
    std::string output;
    for (int attempt = 0; attempt < 3 && (output.empty() || output.find("written late 0,") != std::string::npos);
         ++attempt) {
        ProgramRun race(GARDELIN_SWAP_RACE_PROGRAM, mount.Path(), {mount.Path(), harmless, blocked, rounds, "late"},
                        files / ("race-" + std::to_string(attempt) + ".txt"), {.cgroupProcs = cgroup.Procs()});
        ASSERT_EQ(race.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(10 * kStartLimit)), 0)
            << race.Output();
        output = race.Output();
        std::printf("%s", output.c_str());
        // No writer got in between the answer and the exec taking its image (one that got in
        // before the answer had the start refused). A start whose image was written after may
        // be ended by the hold of starts outside the marks, its handler lying there, which
        // judges the image as it is by then: counted as "other".
        EXPECT_NE(output.find("blocked ran 0,"), std::string::npos) << output << run.Evidence();
        EXPECT_NE(output.find("before an allowed exec completed 0\n"), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("written late 0,"), std::string::npos) << output;
}

// A known process (one whose start the driver asked about, so that its writes are scored)
// writes the blocked program under a new name and starts it at once. The write's scoring and
// the start's judgement shared the file object of the path; a file written moments ago is
// still fresh, and each refresh by one dropped the digests the other had just computed: the
// start was matched against the block list without its SHA-256, scored by the model alone and
// allowed (12 of 786 such starts ran in a release build). Each judgement now uses the digests
// of the bytes it read itself. GARDELIN_WRITE_ROUNDS sets the rounds.
TEST(EventsEndToEndTest, AProgramWrittenAndStartedAtOnceByAKnownWriterNeverRuns) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-write");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The blocked program: the demo with bytes of this run after its image, so that no other
    // run's block list names it. The harmless one only gives the tool its second handler.
    testing::TempDir files("e2e-write-files");
    const std::string blocked = files / "blocked.exe";
    const std::string harmless = files / "harmless.exe";
    ASSERT_TRUE(WriteRacePair(testing::UniqueBytes(GARDELIN_DEMO_PROGRAM), blocked, harmless));
    // The writer starts from the marked filesystem: the agent knows it.
    const std::string tool = PlaceProgram(mount, GARDELIN_SWAP_RACE_PROGRAM, "gardelin-swap-race");
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(testing::ReadFile(blocked));
    BlockListRun run(mount.Path(), digest);
    ASSERT_EQ(run.Failure(), "");

    const char* wanted = std::getenv("GARDELIN_WRITE_ROUNDS");
    const std::string rounds = wanted != nullptr ? wanted : "20";
    ProgramRun race(tool, mount.Path(), {mount.Path(), harmless, blocked, rounds, "write"}, files / "race.txt");
    ASSERT_EQ(race.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(10 * kStartLimit)), 0) << race.Output();
    std::printf("%s", race.Output().c_str());
    EXPECT_NE(race.Output().find("blocked ran 0, harmless ran 0,"), std::string::npos) << race.Output() << run.Evidence();
}

// A filesystem served by a program of the test's own (FUSE, as any user may mount one),
// ended and unmounted when it goes, which fails whatever it left waiting.
class ServedFiles {
public:
    ServedFiles(const char* name, std::vector<std::string> options, const std::vector<std::string>& files)
        : directory_(name) {
        std::filesystem::permissions(directory_.Path(), std::filesystem::perms(0755));
        options.push_back(directory_.Path());
        options.insert(options.end(), files.begin(), files.end());
        run_ = std::make_unique<ProgramRun>(GARDELIN_FUSE_SERVER_PROGRAM, "/", options, logs_ / "server.txt");
    }
    ~ServedFiles() {
        run_->Signal(SIGTERM);
        (void)run_->Wait();
        ::umount2(directory_.Path().c_str(), MNT_DETACH);
    }
    bool Ready() { return run_->WaitForOutput("ready"); }
    std::string Output() { return run_->Output(); }
    std::string Path() const { return directory_.Path(); }

private:
    testing::TempDir directory_;
    testing::TempDir logs_{"e2e-served-logs"};
    std::unique_ptr<ProgramRun> run_;
};

// With the real programs, files a user's own server answers for held every judging thread:
// the agent's process-start workers stat'ed and read the handed image and the driver's two
// workers for starts outside the marks opened it. While ten such starts hung on a server that
// never answered the agent, a blocked program on the marks, refused before in a tenth of a
// second, waited for the time-out and ran; with a server that never answered the driver
// either, a blocked memfd program outside the marks ran to its end. No judging thread waits on
// such a server now: the blocked program is refused every time in its usual time, the memfd
// one is ended, and the starts whose image could not be read are refused under prevention
// (not let go by the time-out) and ended.
TEST(EventsEndToEndTest, ServersThatNeverAnswerHoldNoJudgeAndWhatTheyServeIsRefusedUnread) {
    if (const std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    driver::testing::TmpfsMount mount("e2e-served");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    testing::TestCgroup cgroup("gardelin-e2e-served");
    ASSERT_TRUE(cgroup.Ok()) << std::strerror(errno);
    // A blocked program of this run's own: no other run's block list names it.
    std::string bytes = testing::ReadFile(GARDELIN_DEMO_PROGRAM);
    bytes += "gardelin-e2e-served " + std::to_string(::getpid()) + " " + std::to_string(::time(nullptr));
    testing::TempDir files("e2e-served-files");
    const std::string blocked = files / "blocked.exe";
    std::ofstream(blocked, std::ios::binary) << bytes;
    // Read by the memfd road as nobody.
    std::filesystem::permissions(files.Path(), std::filesystem::perms(0755));
    std::filesystem::permissions(blocked, std::filesystem::perms(0644));
    std::vector<std::string> marked;
    for (int n = 0; n < 10; ++n) {
        marked.push_back(mount.Path() + "/blocked-" + std::to_string(n) + ".exe");
        std::filesystem::copy_file(blocked, marked.back());
        std::filesystem::permissions(marked.back(), std::filesystem::perms(0755));
    }
    const std::string digest = testing::ArtifactServerPeer::Sha256Hex(bytes);
    BlockListRun run(mount.Path(), digest, cgroup.Path());
    ASSERT_EQ(run.Failure(), "");

    // One server never answers the agent, the other never answers anyone outside the cgroup.
    ServedFiles notTheAgent("e2e-served-a", {"--ignore", std::to_string(run.Agent().Pid())},
                            {"sleeper=/bin/sleep"});
    ServedFiles noOne("e2e-served-b", {"--answer-only", cgroup.Path()}, {"sleeper=/bin/sleep"});
    ASSERT_TRUE(notTheAgent.Ready()) << notTheAgent.Output();
    ASSERT_TRUE(noOne.Ready()) << noOne.Output();
    std::vector<std::unique_ptr<ProgramRun>> hanging;
    for (int n = 0; n < 10; ++n) {
        const std::string sleeper = (n < 8 ? notTheAgent.Path() : noOne.Path()) + "/sleeper";
        hanging.push_back(std::make_unique<ProgramRun>(
            "/bin/sh", "/", std::vector<std::string>{"-c", sleeper + " 60; echo ended $?"},
            files / ("hanging-" + std::to_string(n) + ".txt"), testing::ProgramRunOptions{.cgroupProcs = cgroup.Procs()}));
    }

    // Each is judged (and, its image unread, refused and ended) in a few seconds; a judge held
    // by them holds it longer, and the blocked starts below then come while it is.
    const bool judged = Eventually(
        [&] {
            for (auto& start : hanging)
                if (!start->Exited()) return false;
            return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit));
    EXPECT_TRUE(judged) << run.Evidence();

    for (const std::string& program : marked) {
        SCOPED_TRACE(program);
        const auto started = std::chrono::steady_clock::now();
        const ChildRun child = RunChild(program, {});
        EXPECT_EQ(child.exitCode, 77) << "the exec was not refused with EPERM\n" << run.Evidence();
        // Within the agent's own time (5 s), whose lapse lets a start go.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }

    testing::TempDir outside("e2e-served-outside");
    std::filesystem::permissions(outside.Path(), std::filesystem::perms(0755));
    const std::string handler = outside / "gardelin-handler";
    std::filesystem::copy_file(GARDELIN_EXEC_ROAD_PROGRAM, handler);
    std::filesystem::permissions(handler, std::filesystem::perms(0755));
    ProgramRun memfd(GARDELIN_EXEC_ROAD_PROGRAM, "/", {"memfd", blocked, handler}, files / "memfd.txt",
                     {.cgroupProcs = cgroup.Procs()});
    EXPECT_EQ(memfd.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit)), 128 + SIGKILL)
        << memfd.Output() << run.Evidence();

    // The starts whose image the agent could not read were refused, not let go by a time-out,
    // and ended (the driver's 137).
    for (auto& start : hanging) EXPECT_NE(start->Output().find("ended 137"), std::string::npos) << start->Output();
    EXPECT_TRUE(run.Agent().Contains("could not be read (no answer in time); the start is refused")) << run.Evidence();
    // Each refusal was a warning line alone: no alert document said that a start had been
    // refused. Now each is alerted with what is known of it, gathered without a look at its
    // path: the path, the process, and why it was refused unread.
    for (const ServedFiles* server : {&notTheAgent, &noOne}) {
        const std::string sleeper = server->Path() + "/sleeper";
        const std::optional<Map> alert = run.AlertFor(sleeper);
        ASSERT_TRUE(alert.has_value()) << sleeper << "\n" << run.Evidence();
        EXPECT_EQ(Text(*alert, "message"), "Malware Prevention Alert");
        EXPECT_TRUE(Denied(*alert)) << Text(*alert, "event.type");
        EXPECT_NE(Text(*alert, "event.reason").find("could not be read (no answer in time)"), std::string::npos)
            << Text(*alert, "event.reason");
        EXPECT_EQ(Text(*alert, "file.hash.sha256"), "<missing>");
        EXPECT_EQ(Text(*alert, "file.Ext.malware_classification.identifier"), "<missing>");
        EXPECT_NE(Text(*alert, "process.executable"), "<missing>");
    }

    // The blocked program itself on a filesystem a user serves, started through the handler
    // (which runs in its place and is named its path). Two faults let it run. A server that
    // answers the agent's reads but never its look-ups of a name: the agent copied the image
    // within its bound, but the judgement's file object then looked the path up, and the worker
    // waited on the server until the driver's time-out let the start go, with no alert. A
    // server that answers no one but the starting process: the driver's walk to the named image
    // gave up after half a second and only the handler was judged. Both are now refused and
    // ended, each with its alert (the first with the copy's digests and the served path, the
    // second saying its image was not reached in time), and the agent still judges a blocked
    // start on the marks in its usual time.
    ServedFiles noLookups("e2e-served-c", {"--no-lookups", std::to_string(run.Agent().Pid())},
                          {"blocked.exe=" + blocked});
    ServedFiles unreached("e2e-served-d", {"--answer-only", cgroup.Path()}, {"blocked.exe=" + blocked});
    ASSERT_TRUE(noLookups.Ready()) << noLookups.Output();
    ASSERT_TRUE(unreached.Ready()) << unreached.Output();
    const auto startHandled = [&](const ServedFiles& server, const char* log) {
        const std::string program = server.Path() + "/blocked.exe";
        ProgramRun road(GARDELIN_EXEC_ROAD_PROGRAM, "/", {"handled", program, handler}, files / log,
                        {.cgroupProcs = cgroup.Procs()});
        // Ended by the driver (137); a handler let run exits 55.
        EXPECT_EQ(road.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit)), 128 + SIGKILL)
            << road.Output() << run.Evidence();
        std::optional<Map> alert = run.AlertFor(program);
        EXPECT_TRUE(alert.has_value()) << program << "\n" << run.Evidence();
        if (alert) {
            EXPECT_EQ(Text(*alert, "message"), "Malware Prevention Alert");
            EXPECT_TRUE(Denied(*alert)) << Text(*alert, "event.type");
            // Never moved: the quarantine would wait on the server too.
            bool quarantined = false;
            EXPECT_NE(Map::GetBoolByPath(*alert, "file.Ext.quarantine_result", &quarantined), Status::Success);
        }
        return alert ? std::move(*alert) : Map();
    };
    const Map copied = startHandled(noLookups, "road-c.txt");
    EXPECT_EQ(Text(copied, "file.hash.sha256"), digest);
    EXPECT_EQ(Text(copied, "event.reason"), "<missing>");
    const Map notReached = startHandled(unreached, "road-d.txt");
    EXPECT_NE(Text(notReached, "event.reason").find("not reached in time"), std::string::npos)
        << Text(notReached, "event.reason");
    const std::string after = mount.Path() + "/blocked-after.exe";
    std::filesystem::copy_file(blocked, after);
    std::filesystem::permissions(after, std::filesystem::perms(0755));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunChild(after, {}).exitCode, 77) << "the exec was not refused with EPERM\n" << run.Evidence();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    // The start documents of everything after the served starts were never stored: their
    // enrichment (the image's facts, its mode, the user) looked the served images up by path
    // on the one events builder, which then waited on the server. A harmless start on the
    // marks gets its document, with its image's digest as before.
    const std::string harmless = PlaceProgram(mount, "/usr/bin/true", "e2e-served-true");
    const ChildRun ordinary = RunChild(harmless, {});
    EXPECT_EQ(ordinary.exitCode, 0);
    EXPECT_TRUE(StartDocumented(run.Store(), ordinary.pid)) << run.Evidence();
    const std::string trueDigest = testing::ArtifactServerPeer::Sha256Hex(testing::ReadFile(harmless));
    bool hashed = false;
    for (const auto& stored : run.Store().Documents()) {
        Document document{stored.index, stored.source, Map()};
        if (document.map.FromJson(document.source) == Status::Success &&
            IsProcessEvent(document, ordinary.pid, "start"))
            hashed = hashed || Text(document.map, "process.hash.sha256") == trueDigest;
    }
    EXPECT_TRUE(hashed) << run.Evidence();
}

}  // namespace
}  // namespace gardelin
