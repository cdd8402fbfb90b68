// The agent's and the driver's processor time per judged exec, end to end: both real
// programs, their real sockets, the example policy (process and file events on, the store
// the loopback document-store peer in this program), the driver's real feed marking only a
// tmpfs this program mounts, and an exec storm there: one exec after another of a copy of
// /bin/true on the tmpfs, each waiting for the agent's verdict.
//
// Printed beside it: the wall time per exec of the same storm before the driver starts, and
// the wall time per exec with it. Each figure is the median of several rounds, with the
// lowest and highest round, so that a run shows how much the figure varied. The processor
// time of each program is read from /proc/<pid>/stat before and after a round, with the
// context switches of its threads (wake-ups and preemptions: a count that moves far less with
// the machine's load than processor time); the idle rate of both (measured over a quiet
// second before the storm) is printed too, since whatever the agent does on its own in a
// round counts in that round.
//
// Printed after it: the floor of that figure on this machine. Two threads hand a token back
// and forth through the agent's own queue (a blocking queue each way: the wait every
// consumer thread of the agent's event road sleeps in); their processor time per context
// switch is what one hand-off costs here. Measured twice: each thread on whatever processor
// the scheduler picks (it often puts both on one, the cheap case), and each kept on a
// processor of its own (every wake-up reaches another processor, as on the agent's road,
// whose threads are spread over the processors). Times the context switches per exec of
// both programs it is the part of the per-exec figure that the hand-offs between threads
// cost, whatever work they carry.
//
// Printed last: the same figures for a storm of several exec loops at once, fast enough that
// more execs are under way within a few seconds than one loop ever has (the driver keeps, for
// a few seconds, the loader each allowed exec will open next), with the rate it reached; the
// first round of it only fills that state and is not counted.
//
// Printed then: the storm of one loop again with a copy of /bin/true outside the marks: each
// start is one the driver's exec coverage holds (stopped before its first instruction) until
// the agent's verdict, then continues.
//
// The driver's exec coverage looks at this program's own cgroup only (--exec-cgroup): the
// bench joins it once both programs run, so its storms are the only starts looked at.
//
// Aim: at most 150 us of agent plus driver processor time per exec. Needs root (mount,
// fanotify, the driver runs as root only); where something is refused it says why and
// prints no figure.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/BlockingQueue.h"
#include "driver/testing/TmpfsMount.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/TestCgroup.h"
#include "platform/Descriptor.h"
#include "platform/PerformanceCounters.h"
#include "tests/peers/DocumentStorePeer.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the agent program"
#endif
#ifndef GARDELIN_DRIVER_PROGRAM
#error "GARDELIN_DRIVER_PROGRAM names the driver program"
#endif
#ifndef GARDELIN_EXAMPLE_POLICY
#error "GARDELIN_EXAMPLE_POLICY names the example policy"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gardelin::testing::ProgramRun;

const int kRounds = gardelin::bench::FullOrShort(5, 2);
const int kExecsPerRound = gardelin::bench::FullOrShort(1000, 50);
const int kOutsideExecsPerRound = gardelin::bench::FullOrShort(200, 20);
const int kParallelLoops = 6;
const int kParallelRounds = gardelin::bench::FullOrShort(4, 2);
const auto kParallelRoundTime = gardelin::bench::FullOrShort<Clock::duration>(6s, 200ms);
constexpr auto kStartLimit = 120s;

constexpr char kDriverRunning[] = "corvane-gardelin-driver: running; SIGTERM or SIGINT unloads";
constexpr char kKernelConnected[] = "Successfully connected to driver minifilter component";
constexpr char kMainExecution[] = "Starting Gardelin main execution";

// Seconds of processor time (user and system) the process has used; negative when unknown.
double CpuSeconds(pid_t pid) {
    gardelin::Platform::PerformanceCounters::ProcessSample sample;
    if (!gardelin::Platform::PerformanceCounters::ReadProcessSample(static_cast<uint32_t>(pid), &sample) || !sample.cpuValid) {
        return -1;
    }
    return static_cast<double>(sample.userTicks + sample.kernelTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary or not) of all the process's threads so far, from
// /proc/<pid>/task/*/status: each one is a wake-up or a preemption, and their count does not
// move with the machine's load as processor time does.
double ContextSwitches(pid_t pid) {
    double total = 0;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
    }
    return total;
}

// One thread of a program at one reading: its name, processor seconds and context switches.
struct ThreadReading {
    std::string name;
    double seconds = 0;
    double switches = 0;
};

// Every thread of the process now, by thread id, from /proc/<pid>/task/*/{comm,stat,status}.
std::map<std::string, ThreadReading> ReadThreads(pid_t pid) {
    std::map<std::string, ThreadReading> threads;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        ThreadReading reading;
        std::getline(std::ifstream(task.path() / "comm"), reading.name);
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // After the name's closing parenthesis: state (field 3) ... utime (14), stime (15).
        const size_t close = stat.rfind(')');
        if (reading.name.empty() || close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double user = 0, system = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number == 14) user = std::strtod(field.c_str(), nullptr);
            if (number == 15) system = std::strtod(field.c_str(), nullptr);
        }
        reading.seconds = (user + system) / ticks;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                reading.switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
        threads[task.path().filename().string()] = reading;
    }
    return threads;
}

// Processor seconds and context switches per thread name (threads of one name summed), and
// how many threads bear it, added up over the storm's rounds.
struct NamedUse {
    double seconds = 0;
    double switches = 0;
    size_t threads = 0;
};
using ThreadsUse = std::map<std::string, NamedUse>;

// Adds what each thread spent between two readings to `use`; a thread that began between
// them counts from nothing, one that ended is lost.
void AddThreadsUse(const std::map<std::string, ThreadReading>& before, const std::map<std::string, ThreadReading>& after,
                   ThreadsUse& use) {
    std::map<std::string, size_t> counts;
    for (const auto& [tid, reading] : after) {
        const auto earlier = before.find(tid);
        NamedUse& named = use[reading.name];
        named.seconds += reading.seconds - (earlier != before.end() ? earlier->second.seconds : 0);
        named.switches += reading.switches - (earlier != before.end() ? earlier->second.switches : 0);
        ++counts[reading.name];
    }
    for (const auto& [name, count] : counts) use[name].threads = std::max(use[name].threads, count);
}

// The threads of one program that spent anything, the costliest first: processor time and
// context switches per exec.
void PrintThreads(const char* program, const ThreadsUse& use, double execs) {
    std::vector<std::pair<std::string, NamedUse>> spent;
    for (const auto& [name, named] : use) {
        if (named.seconds > 0 || named.switches > 0) spent.emplace_back(name, named);
    }
    std::sort(spent.begin(), spent.end(),
              [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
    std::printf("    %s threads (us, context switches per exec):\n", program);
    for (const auto& [name, named] : spent) {
        std::printf("      %-16s x%-2zu %7.1f us %6.2f\n", name.c_str(), named.threads, named.seconds / execs * 1e6,
                    named.switches / execs);
    }
}

// Processor seconds and context switches of both programs so far, or between two readings.
struct ProgramsUse {
    double agentSeconds = 0, driverSeconds = 0, agentSwitches = 0, driverSwitches = 0;

    ProgramsUse operator-(const ProgramsUse& earlier) const {
        return {agentSeconds - earlier.agentSeconds, driverSeconds - earlier.driverSeconds,
                agentSwitches - earlier.agentSwitches, driverSwitches - earlier.driverSwitches};
    }
};

ProgramsUse UseOf(pid_t agent, pid_t driver) {
    return {CpuSeconds(agent), CpuSeconds(driver), ContextSwitches(agent), ContextSwitches(driver)};
}

struct Spread {
    double median = 0, lowest = 0, highest = 0;
};

Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.median = values[values.size() / 2];
    spread.lowest = values.front();
    spread.highest = values.back();
    return spread;
}

// What one thread has spent so far: processor seconds and context switches.
struct ThreadUse {
    double seconds = 0;
    double switches = 0;
};

ThreadUse CurrentThreadUse() {
    ThreadUse use;
    timespec cpu{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
        use.seconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) == 0)
        use.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    return use;
}

// Keeps the calling thread on one processor; false when it cannot be.
bool StayOn(int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
}

// Two processors this program may run on, or none.
std::vector<int> TwoProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> found;
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return found;
    for (int processor = 0; processor < CPU_SETSIZE && found.size() < 2; ++processor) {
        if (CPU_ISSET(processor, &set)) found.push_back(processor);
    }
    if (found.size() < 2) found.clear();
    return found;
}

// Processor seconds per context switch of two threads that hand a token back and forth
// `trips` times through a pair of the agent's blocking queues: each push wakes the other
// thread, each pop finds its queue empty and sleeps. The threads run where the scheduler puts
// them (often both on one processor, the cheap case), or each on one of two given processors
// (every wake-up then reaches another processor, as the agent's consumers mostly are).
// Negative when the queues refused or a thread could not be kept on its processor.
double HandOffSeconds(int trips, const std::vector<int>& processors) {
    struct Token {};
    gardelin::FifoBlockingQueue<Token> there(1);
    gardelin::FifoBlockingQueue<Token> back(1);
    const bool pinned = !processors.empty();
    // Both sides run on threads of their own, so that no keeping to a processor outlasts the
    // measurement (the programs this one starts later inherit its threads' processors).
    ThreadUse senderUse;
    ThreadUse echoUse;
    bool sent = true;
    bool echoed = true;
    std::thread echo([&] {
        if (pinned && !StayOn(processors[1])) {
            echoed = false;
            there.Stop(true);
            back.Stop(true);
            return;
        }
        const ThreadUse began = CurrentThreadUse();
        gardelin::SharedHandle<Token> token;
        for (int i = 0; echoed && i < trips; ++i) echoed = there.Pop(token) && back.TryPush(std::move(token));
        const ThreadUse ended = CurrentThreadUse();
        echoUse = {ended.seconds - began.seconds, ended.switches - began.switches};
        // A sender still waiting (a failed push) is let go.
        if (!echoed) back.Stop(true);
    });
    std::thread sender([&] {
        if (pinned && !StayOn(processors[0])) {
            sent = false;
            there.Stop(true);
            back.Stop(true);
            return;
        }
        const ThreadUse began = CurrentThreadUse();
        gardelin::SharedHandle<Token> token = gardelin::MakeShared<Token>();
        sent = !token.IsEmpty();
        for (int i = 0; sent && i < trips; ++i) sent = there.TryPush(std::move(token)) && back.Pop(token);
        const ThreadUse ended = CurrentThreadUse();
        senderUse = {ended.seconds - began.seconds, ended.switches - began.switches};
        if (!sent) there.Stop(true);
    });
    sender.join();
    echo.join();
    const double seconds = senderUse.seconds + echoUse.seconds;
    const double switches = senderUse.switches + echoUse.switches;
    if (!sent || !echoed || switches <= 0) return -1;
    return seconds / switches;
}

// Seconds per exec of one round; negative when an exec failed.
double StormRound(const std::string& program, int execs) {
    const auto began = Clock::now();
    for (int i = 0; i < execs; ++i) {
        if (!gardelin::bench::RunCommand({program})) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - began).count() / execs;
}

// Execs done by `loops` threads each running the program over and over for `length`;
// negative when an exec failed.
double ParallelStorm(const std::string& program, int loops, Clock::duration length) {
    std::vector<std::thread> threads;
    std::vector<long> counts(static_cast<size_t>(loops), 0);
    std::vector<char> failed(static_cast<size_t>(loops), 0);
    const auto until = Clock::now() + length;
    for (int loop = 0; loop < loops; ++loop) {
        threads.emplace_back([&, loop] {
            while (Clock::now() < until) {
                if (!gardelin::bench::RunCommand({program})) {
                    failed[static_cast<size_t>(loop)] = 1;
                    return;
                }
                ++counts[static_cast<size_t>(loop)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    double total = 0;
    for (int loop = 0; loop < loops; ++loop) {
        if (failed[static_cast<size_t>(loop)] != 0) return -1;
        total += static_cast<double>(counts[static_cast<size_t>(loop)]);
    }
    return total;
}

std::string ExamplePolicy(int port) {
    std::ifstream in(GARDELIN_EXAMPLE_POLICY);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every mention: the policy's comment names the address before its host list does, and
    // a store left on the example's port takes no document, so the documents the storm makes
    // would pile up in the bulk queue instead of being delivered.
    const std::string host = "127.0.0.1:9200";
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    size_t at = text.find(host);
    if (at == std::string::npos) return {};
    for (; at != std::string::npos; at = text.find(host, at + peer.size())) text.replace(at, host.size(), peer);
    return text;
}

// The program of this build, or the one the environment variable names (another build's, to
// read its threads' figures with this program).
std::string ProgramOf(const char* variable, const char* built) {
    const char* named = std::getenv(variable);
    return named != nullptr && named[0] != '\0' ? named : built;
}

int Skip(const std::string& why) {
    std::printf("ExecStormBench: %s; no figure\n", why.c_str());
    return 0;
}

}  // namespace

int main() {
    if (::geteuid() != 0) return Skip("needs root (mount, fanotify, the driver)");
    gardelin::Platform::Descriptor probe(::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
    if (probe.Get() < 0)
        return Skip(std::string("fanotify permission groups are refused: ") + std::strerror(errno));
    probe.Reset();
    gardelin::driver::testing::TmpfsMount mount("execstorm");
    if (!mount.Mounted()) return Skip(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    // A copy, not a link: the exec must open a file on the marked filesystem.
    const std::string program = mount.Path() + "/true";
    std::error_code error;
    std::filesystem::copy_file("/bin/true", program, error);
    if (!error) std::filesystem::permissions(program, std::filesystem::perms(0755), error);
    if (error) return Skip("cannot copy /bin/true onto the tmpfs: " + error.message());

    // The floor: what one hand-off between two threads costs here, before anything else runs.
    const int kHandOffTrips = gardelin::bench::FullOrShort(20000, 1000);
    const std::vector<int> twoProcessors = TwoProcessors();
    std::vector<double> handOffs;
    std::vector<double> crossHandOffs;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = HandOffSeconds(kHandOffTrips, {});
        if (seconds < 0) return Skip("the hand-off measurement's queues refused a token");
        handOffs.push_back(seconds);
        if (twoProcessors.empty()) continue;
        const double crossSeconds = HandOffSeconds(kHandOffTrips, twoProcessors);
        if (crossSeconds >= 0) crossHandOffs.push_back(crossSeconds);
    }

    // The storm with nothing watching.
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = StormRound(program, kExecsPerRound);
        if (seconds < 0) return Skip("an exec failed without the driver");
        bare.push_back(seconds);
    }

    gardelin::testing::DocumentStorePeer store;
    if (!store.Start()) return Skip("cannot start the document-store peer");
    const std::string policy = ExamplePolicy(store.Port(0));
    if (policy.empty()) return Skip("the example policy names no store on 127.0.0.1:9200");

    // The private root: root's, not writable by others, the policy 0600 in the installation tree.
    gardelin::testing::TempDir rootDir("execstorm-root");
    const std::string root = rootDir.Path();
    ::chmod(root.c_str(), 0755);
    const std::string installation = root + "/opt/Corvane/Gardelin";
    std::filesystem::create_directories(installation, error);
    const std::string policyPath = installation + "/corvane-gardelin.yaml";
    std::ofstream(policyPath) << policy;
    ::chmod(policyPath.c_str(), 0600);

    // The driver follows the execs no mark holds only in a cgroup of the bench's own, which
    // the bench joins once the driver and the agent run (the driver leaves the agent alone all
    // the same), so that its storms are the only starts looked at; it leaves it again at the end.
    gardelin::testing::TestCgroup cgroup("execstorm");
    if (!cgroup.Ok()) return Skip("no cgroup of its own: " + cgroup.Error());
    struct LeaveCgroup {
        std::string parent;
        ~LeaveCgroup() { (void)gardelin::testing::JoinCgroup((parent + "/cgroup.procs").c_str()); }
    } leave{std::filesystem::path(cgroup.Path()).parent_path().string()};
    const std::string outsideProgram = rootDir.Path() + "/outside-true";
    std::filesystem::copy_file("/bin/true", outsideProgram, error);
    if (!error) std::filesystem::permissions(outsideProgram, std::filesystem::perms(0755), error);
    if (error) return Skip("cannot copy /bin/true outside the marks: " + error.message());
    ProgramRun driver(ProgramOf("GARDELIN_BENCH_DRIVER", GARDELIN_DRIVER_PROGRAM), root,
                      {"--root", root, "--real-feed", "--mark", mount.Path(), "--exec-cgroup", cgroup.Path()},
                      root + "/driver.txt");
    if (!driver.WaitForOutput(kDriverRunning, kStartLimit)) return Skip("the driver did not start:\n" + driver.Output());
    ProgramRun agent(ProgramOf("GARDELIN_BENCH_AGENT", GARDELIN_AGENT_PROGRAM), root, {"run", "--log", "stderr", "--log-level", "info"},
                     root + "/agent.txt");
    if (!agent.WaitForOutput(kKernelConnected, kStartLimit) || !agent.WaitForOutput(kMainExecution, kStartLimit)) {
        return Skip("the agent did not connect to the driver and start");
    }
    const pid_t agentPid = agent.Pid();
    const pid_t driverPid = driver.Pid();
    if (!gardelin::testing::JoinCgroup(cgroup.Procs())) return Skip("cannot join the bench's cgroup");

    // What both do on their own, over a quiet second once the start has settled.
    std::this_thread::sleep_for(2s);
    const double idleBefore = CpuSeconds(agentPid) + CpuSeconds(driverPid);
    const auto idleBegan = Clock::now();
    std::this_thread::sleep_for(1s);
    const double idleRate = (CpuSeconds(agentPid) + CpuSeconds(driverPid) - idleBefore) /
                            std::chrono::duration<double>(Clock::now() - idleBegan).count();

    std::vector<double> cpu;
    std::vector<double> agentCpu;
    std::vector<double> driverCpu;
    std::vector<double> watched;
    std::vector<double> agentSwitches;
    std::vector<double> driverSwitches;
    ThreadsUse agentThreads, driverThreads;
    for (int round = 0; round < kRounds; ++round) {
        const auto agentBefore = ReadThreads(agentPid);
        const auto driverBefore = ReadThreads(driverPid);
        const ProgramsUse before = UseOf(agentPid, driverPid);
        const double seconds = StormRound(program, kExecsPerRound);
        const ProgramsUse spent = UseOf(agentPid, driverPid) - before;
        AddThreadsUse(agentBefore, ReadThreads(agentPid), agentThreads);
        AddThreadsUse(driverBefore, ReadThreads(driverPid), driverThreads);
        agentSwitches.push_back(spent.agentSwitches / kExecsPerRound);
        driverSwitches.push_back(spent.driverSwitches / kExecsPerRound);
        if (seconds < 0) return Skip("an exec was refused or failed with the agent judging it");
        watched.push_back(seconds);
        agentCpu.push_back(spent.agentSeconds / kExecsPerRound);
        driverCpu.push_back(spent.driverSeconds / kExecsPerRound);
        cpu.push_back((spent.agentSeconds + spent.driverSeconds) / kExecsPerRound);
    }

    // Rate, then per exec: both programs' processor seconds, the agent's, the driver's, and the
    // driver's context switches.
    std::vector<double> parallelRate, parallelCpu, parallelAgentCpu, parallelDriverCpu, parallelDriverSwitches;
    ThreadsUse parallelAgentThreads, parallelDriverThreads;
    double parallelExecs = 0;
    for (int round = 0; round < kParallelRounds; ++round) {
        const auto agentBefore = ReadThreads(agentPid);
        const auto driverBefore = ReadThreads(driverPid);
        const ProgramsUse before = UseOf(agentPid, driverPid);
        const auto began = Clock::now();
        const double execs = ParallelStorm(program, kParallelLoops, kParallelRoundTime);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const ProgramsUse spent = UseOf(agentPid, driverPid) - before;
        if (execs <= 0) return Skip("an exec of the parallel storm was refused or failed");
        if (round == 0) continue;  // fills what the driver keeps of recent execs
        AddThreadsUse(agentBefore, ReadThreads(agentPid), parallelAgentThreads);
        AddThreadsUse(driverBefore, ReadThreads(driverPid), parallelDriverThreads);
        parallelExecs += execs;
        parallelRate.push_back(execs / seconds);
        parallelAgentCpu.push_back(spent.agentSeconds / execs);
        parallelDriverCpu.push_back(spent.driverSeconds / execs);
        parallelCpu.push_back((spent.agentSeconds + spent.driverSeconds) / execs);
        parallelDriverSwitches.push_back(spent.driverSwitches / execs);
    }

    // Starts outside the marks, each held until judged.
    std::vector<double> outsideCpu, outsideWall;
    for (int round = 0; round < kRounds; ++round) {
        const ProgramsUse before = UseOf(agentPid, driverPid);
        const double seconds = StormRound(outsideProgram, kOutsideExecsPerRound);
        const ProgramsUse spent = UseOf(agentPid, driverPid) - before;
        if (seconds < 0) return Skip("an exec outside the marks failed");
        outsideWall.push_back(seconds);
        outsideCpu.push_back((spent.agentSeconds + spent.driverSeconds) / kOutsideExecsPerRound);
    }

    agent.Signal(SIGTERM);
    const int agentExit = agent.Wait(60s);
    driver.Signal(SIGTERM);
    const int driverExit = driver.Wait(60s);

    const Spread perExec = SpreadOf(cpu);
    const Spread agentSpread = SpreadOf(agentCpu);
    const Spread driverSpread = SpreadOf(driverCpu);
    const Spread bareWall = SpreadOf(bare);
    const Spread watchedWall = SpreadOf(watched);
    std::printf("Exec storm on a marked tmpfs, %d rounds of %d execs (us per exec: median [lowest, highest]):\n",
                kRounds, kExecsPerRound);
    std::printf("  agent + driver processor time   %7.1f [%.1f, %.1f]  (agent %.1f, driver %.1f)\n",
                perExec.median * 1e6, perExec.lowest * 1e6, perExec.highest * 1e6, agentSpread.median * 1e6,
                driverSpread.median * 1e6);
    const Spread agentSwitchSpread = SpreadOf(agentSwitches);
    const Spread driverSwitchSpread = SpreadOf(driverSwitches);
    std::printf("  context switches per exec       agent %.1f [%.1f, %.1f], driver %.1f [%.1f, %.1f]\n",
                agentSwitchSpread.median, agentSwitchSpread.lowest, agentSwitchSpread.highest,
                driverSwitchSpread.median, driverSwitchSpread.lowest, driverSwitchSpread.highest);
    std::printf("  wall time, without the driver   %7.1f [%.1f, %.1f]\n", bareWall.median * 1e6,
                bareWall.lowest * 1e6, bareWall.highest * 1e6);
    std::printf("  wall time, agent judging        %7.1f [%.1f, %.1f]\n", watchedWall.median * 1e6,
                watchedWall.lowest * 1e6, watchedWall.highest * 1e6);
    std::printf("  idle processor use of both: %.1f ms per second\n", idleRate * 1e3);
    // Every context switch of either program is one thread handing work to another and
    // going to sleep (or one preempted): the floor that the road's hand-offs put under the
    // figure, whatever the threads do between them.
    const double handOffsPerExec = agentSwitchSpread.median + driverSwitchSpread.median;
    std::printf("  one hand-off between two threads through the agent's blocking queue (%d round trips; processor\n"
                "  time of both per context switch), and hand-offs per exec (context switches of both) %.1f:\n",
                kHandOffTrips, handOffsPerExec);
    auto printFloor = [&](const char* where, const std::vector<double>& rounds) {
        const Spread handOff = SpreadOf(rounds);
        const double floor = handOff.median * handOffsPerExec;
        std::printf("    %-32s %5.1f [%.1f, %.1f] us; times hand-offs per exec %.1f us of the %.1f (%.0f%%), "
                    "the rest %.1f\n",
                    where, handOff.median * 1e6, handOff.lowest * 1e6, handOff.highest * 1e6, floor * 1e6,
                    perExec.median * 1e6, perExec.median > 0 ? floor / perExec.median * 100 : 0.0,
                    (perExec.median - floor) * 1e6);
    };
    PrintThreads("agent", agentThreads, static_cast<double>(kRounds) * kExecsPerRound);
    PrintThreads("driver", driverThreads, static_cast<double>(kRounds) * kExecsPerRound);
    printFloor("where the scheduler puts them", handOffs);
    if (!crossHandOffs.empty()) printFloor("each on a processor of its own", crossHandOffs);
    std::printf("  aim: at most 150 us of agent + driver processor time per exec: %s; spread of the rounds %.0f%%\n",
                perExec.median <= 150e-6 ? "met" : "MISSED",
                perExec.median > 0 ? (perExec.highest - perExec.lowest) / perExec.median * 100 : 0.0);
    std::printf("Exec storm of %d loops at once, %zu rounds of %.1f s after one that fills the driver's state:\n",
                kParallelLoops, parallelRate.size(), std::chrono::duration<double>(kParallelRoundTime).count());
    const Spread rate = SpreadOf(parallelRate);
    std::printf("  execs per second                %7.0f [%.0f, %.0f]\n", rate.median, rate.lowest, rate.highest);
    const Spread parallelPerExec = SpreadOf(parallelCpu);
    const Spread parallelDriver = SpreadOf(parallelDriverCpu);
    std::printf("  agent + driver processor time   %7.1f [%.1f, %.1f] us per exec (agent %.1f, driver %.1f [%.1f, %.1f])\n",
                parallelPerExec.median * 1e6, parallelPerExec.lowest * 1e6, parallelPerExec.highest * 1e6,
                SpreadOf(parallelAgentCpu).median * 1e6, parallelDriver.median * 1e6, parallelDriver.lowest * 1e6,
                parallelDriver.highest * 1e6);
    const Spread parallelSwitches = SpreadOf(parallelDriverSwitches);
    std::printf("  driver context switches per exec %.1f [%.1f, %.1f]\n", parallelSwitches.median,
                parallelSwitches.lowest, parallelSwitches.highest);
    if (parallelExecs > 0) {
        PrintThreads("agent", parallelAgentThreads, parallelExecs);
        PrintThreads("driver", parallelDriverThreads, parallelExecs);
    }
    const Spread outside = SpreadOf(outsideCpu);
    const Spread outsideWalls = SpreadOf(outsideWall);
    std::printf("Exec storm outside the marks (each start held until judged), %d rounds of %d execs:\n", kRounds,
                kOutsideExecsPerRound);
    std::printf("  agent + driver processor time   %7.1f [%.1f, %.1f] us per exec; wall time %.1f [%.1f, %.1f]\n",
                outside.median * 1e6, outside.lowest * 1e6, outside.highest * 1e6, outsideWalls.median * 1e6,
                outsideWalls.lowest * 1e6, outsideWalls.highest * 1e6);
    if (agentExit != 0 || driverExit != 0)
        std::printf("  (the agent ended with %d, the driver with %d)\n", agentExit, driverExit);
    return 0;
}
