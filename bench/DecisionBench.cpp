// Decision cost: how much a held exec and a held open cost when the driver decides them,
// beside the same operations with nothing watching and with the cheapest possible fanotify
// permission listener.
//
// Everything happens on a tmpfs the bench mounts on a temporary directory (unmounted at the
// end, also on Ctrl-C), so nothing else on the machine is ever held. One run measures, side
// by side:
//   (a) no listener;
//   (b) a bare allow-all permission listener: a content-class fanotify group marking the
//       tmpfs (FAN_MARK_FILESYSTEM) for FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM, one thread
//       answering FAN_ALLOW;
//   (c) the driver on a temporary root, its exec feed and file-open feed marking the tmpfs,
//       no agent connected: it answers at once;
//   (d) the same with a connected test agent that takes process events and file-open
//       questions (mode 2; the small file is a PDF, a watched type) and allows everything.
// An exec is fork + exec of a copy of /bin/true on the tmpfs + wait; an exec in place is fork
// + exec of /usr/bin/env (unmarked) which then execs that copy in place, keeping the pid it
// was forked with (as a shell's `exec` or a service's re-exec does) + wait; an open is open +
// close of a small file there. Both are timed in a child of this process (see TimeInChild).
// Operations run one at a time, so operations per second are the inverse of the mean latency. The socket round trip of (d)'s bound is one agent command
// and its answer.
//
// The rows above run one setup after another, seconds apart. On a shared machine (and in a
// virtual machine most of all) what an operation that wakes other threads costs drifts on
// that scale: whether the threads land on a processor that is running or on one that sleeps
// and must be woken, which other work keeps processors awake. Compared across that drift,
// (d)/(b) would measure the machine's state as much as the driver. So the open ratios are
// taken side by side: with (c), and again with (d), up, a second bare listener marks a
// second tmpfs of its own, and one child alternates blocks of opens between the two (and,
// with (d), blocks of the round trip, timed by the same child on the agent's command socket),
// so that (b), ours and the round trip share whatever state the machine is in. Blocks rather
// than single operations: each setup keeps the back-to-back rhythm it has in its own row.
//
// Side by side is not yet like with like where processors sleep between operations (in a
// virtual machine without halt polling, waking a sleeping virtual processor costs 20-40 us):
// which processor each thread runs on is the scheduler's choice, made when the row starts and
// kept for the whole row, and a chain of wake-ups across sleeping processors costs (b) or
// (d) several times what the same chain costs on one running processor. So the side-by-side
// rows run twice: once where the scheduler places the threads, and once with every thread of
// this process (the bench, the driver, the agent, the listener and the measuring child) on
// one processor, where a wake-up is a context switch and the figures are the work itself.
// The aims are judged on the latter; the former and the rows measured apart are printed,
// with their ratios, for comparison. Execs are still judged on their rows apart: the
// driver's exec feed hears of every process start on the machine, so a listener's execs
// beside the driver would not be bare.
//
// Aims, on the mean, p50 and p99 time per operation each, for execs, execs in place and opens
// alike: (c) at most 1.5x (b); (d) at most
// 3x (b) plus one socket round trip (its mean, p50 and p99 respectively). Needs root (mount,
// fanotify); a refused step prints why and its rows are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchSupport.h"
#include "driver/LinuxFileOpens.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/testing/RunningDriver.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "platform/Descriptor.h"

namespace {

using namespace gardelin::driver;
using Clock = std::chrono::steady_clock;

const int64_t kExecs = gardelin::bench::FullOrShort<int64_t>(1000, 20);
constexpr char kEnv[] = "/usr/bin/env";
const int64_t kOpens = gardelin::bench::FullOrShort<int64_t>(5000, 400);
const int64_t kRoundTrips = gardelin::bench::FullOrShort<int64_t>(5000, 400);
// Operations of one kind in a row before the side-by-side child turns to the next kind.
constexpr size_t kSideBySideBlock = 100;
// The product's question time-out: no question here should come near it.
constexpr uint32_t kQuestionTimeoutMs = 10000;


char gMount[PATH_MAX] = "";
bool gMounted = false;
std::string gProgram;
std::string gSmallFile;
// The side-by-side bare listener's own tmpfs and its small file.
char gBareMount[PATH_MAX] = "";
bool gBareMounted = false;
std::string gBareSmallFile;
// The side-by-side child's round trip: the agent's command socket and the command it sends,
// both set up before the fork.
int gTripFd = -1;
std::vector<uint8_t> gTripCommand;

void RemoveBareMount() {
    if (gBareMounted) ::umount2(gBareMount, MNT_DETACH);
    gBareMounted = false;
    if (gBareMount[0] != '\0') ::rmdir(gBareMount);
    gBareMount[0] = '\0';
}

// Signal-safe: a Ctrl-C in the middle leaves no mount behind.
void RemoveMount() {
    if (gMounted) ::umount2(gMount, MNT_DETACH);
    gMounted = false;
    if (gMount[0] != '\0') ::rmdir(gMount);
    RemoveBareMount();
}

enum class Setup { None, BareListener, Driver, DriverWithAgent };

const char* SetupName(Setup setup) {
    switch (setup) {
        case Setup::None: return "none";
        case Setup::BareListener: return "bare-listener";
        case Setup::Driver: return "driver";
        case Setup::DriverWithAgent: return "driver+agent";
    }
    return "?";
}

// The least a permission listener can do: answer every event FAN_ALLOW and close its
// descriptor.
class BareListener {
public:
    ~BareListener() { Stop(); }

    bool Start(const char* mount, std::string* why) {
        group_.Reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
        if (group_.Get() < 0) {
            *why = std::string("fanotify_init: ") + std::strerror(errno);
            return false;
        }
        if (::fanotify_mark(group_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                            FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM, AT_FDCWD, mount) != 0) {
            *why = std::string("fanotify_mark: ") + std::strerror(errno);
            Stop();
            return false;
        }
        stop_.Reset(::eventfd(0, EFD_CLOEXEC));
        if (stop_.Get() < 0) {
            *why = std::string("eventfd: ") + std::strerror(errno);
            Stop();
            return false;
        }
        thread_ = std::thread([this] { Loop(); });
        return true;
    }

    void Stop() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!::write(stop_.Get(), &one, sizeof one);
            thread_.join();
        }
        // Closing the group lets any event still held go.
        group_.Reset();
        stop_.Reset();
    }

private:
    void Loop() {
        alignas(fanotify_event_metadata) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{group_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t length = ::read(group_.Get(), buffer, sizeof buffer);
            if (length <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            ssize_t left = length;
            for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                const gardelin::Platform::Descriptor opened(event->fd);
                if ((event->mask & (FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM)) != 0) {
                    const fanotify_response response{event->fd, FAN_ALLOW};
                    (void)!::write(group_.Get(), &response, sizeof response);
                }
            }
        }
    }

    gardelin::Platform::Descriptor group_;
    gardelin::Platform::Descriptor stop_;
    std::thread thread_;
};

// The watcher of the current rows: brought up when the first row of a setup runs, taken
// down when the next setup's first row does (rows run in registration order).
class Rig {
public:
    ~Rig() { Leave(); }

    // True when `setup` runs; else why not in `why` (and again for its later rows).
    bool Enter(Setup setup, std::string* why) {
        if (entered_ && setup == current_) {
            *why = failure_;
            return failure_.empty();
        }
        Leave();
        entered_ = true;
        current_ = setup;
        failure_.clear();
        if (!gMounted) {
            failure_ = "no tmpfs mounted";
        } else if (setup == Setup::BareListener) {
            listener_ = std::make_unique<BareListener>();
            if (!listener_->Start(gMount, &failure_)) listener_.reset();
        } else if (setup == Setup::Driver || setup == Setup::DriverWithAgent) {
            StartDriver(setup == Setup::DriverWithAgent);
        }
        if (!failure_.empty()) {
            std::fprintf(stderr, "%s: skipped: %s\n", SetupName(setup), failure_.c_str());
            Leave();
            entered_ = true;
            current_ = setup;
        }
        *why = failure_;
        return failure_.empty();
    }

    void Leave() {
        listener_.reset();
        opens_.reset();
        // The feeds first (it lets what waits go), then the driver and its agent, then the root.
        feed_.reset();
        driver_.reset();
        root_.reset();
        entered_ = false;
    }

    testing::TestAgent* Agent() { return driver_ ? &driver_->Agent() : nullptr; }

private:
    void StartDriver(bool withAgent) {
        root_ = std::make_unique<testing::TestRoot>("decisionbench");
        driver_ = std::make_unique<testing::RunningDriver>(kQuestionTimeoutMs);
        kernel::LinuxProcessFeedOptions options;
        options.markPaths = {gMount};
        options.agentProcessId = [driver = driver_.get()] { return driver->D().Settings().agentProcessId.load(); };
        options.processConnector = true;
        feed_ = std::make_unique<kernel::LinuxProcessFeed>(driver_->Kernel(), options);
        if (const int started = feed_->Start(&failure_); started != 0) {
            failure_ = "exec feed: " + failure_;
            return;
        }
        if (feed_->Marked().empty()) {
            failure_ = "the exec feed refused to mark the tmpfs";
            return;
        }
        if (const int32_t entry = driver_->D().DriverEntry(); entry != NtStatus::STATUS_SUCCESS) {
            failure_ = "DriverEntry failed: " + std::to_string(entry);
            return;
        }
        opens_ = std::make_unique<LinuxFileOpens>(driver_->Kernel(), driver_->D().Settings(), driver_->D().Processes(),
                                                  driver_->D().Messages(), LinuxFileOpensOptions{{gMount}});
        if (const int started = opens_->Start(&failure_); started != 0) {
            failure_ = "file-open feed: " + failure_;
            return;
        }
        if (!withAgent) return;
        // The agent answers and counts; keeping 6 KB of every record would measure the test
        // agent's memory, not the driver.
        driver_->Agent().KeepRecords(false);
        driver_->Agent().SetAnswerHandler(
            [](const testing::ReceivedMessage& message) -> std::optional<std::vector<uint8_t>> {
                if (message.Type() == KernelMessageType::SyncMsgProcessCreation)
                    return testing::ProcessCreationAnswer({0, kVerdictAllow});
                return testing::VerdictAnswer(kVerdictAllow);
            });
        PortConnectionContext context;
        context.processEvents = 1;
        // Every open of a watched type is a question (the small file is a PDF).
        context.fileOpenMode = 2;
        if (const int32_t connected = driver_->ConnectAgent(context); connected != NtStatus::STATUS_SUCCESS)
            failure_ = "the test agent could not connect: " + std::to_string(connected);
    }

    bool entered_ = false;
    Setup current_ = Setup::None;
    std::string failure_;
    std::unique_ptr<BareListener> listener_;
    std::unique_ptr<testing::TestRoot> root_;
    std::unique_ptr<testing::RunningDriver> driver_;
    std::unique_ptr<kernel::LinuxProcessFeed> feed_;
    std::unique_ptr<LinuxFileOpens> opens_;
};

Rig gRig;
// Seconds of every operation of a row, by row name ("Exec/driver").
std::map<std::string, std::vector<double>> gLatencies;
std::map<std::string, std::string> gSkipped;

std::string RowName(const char* operation, Setup setup) {
    return std::string(operation) + "/" + SetupName(setup);
}

bool EnterOrSkip(benchmark::State& state, Setup setup, const std::string& row) {
    std::string why;
    if (gRig.Enter(setup, &why)) return true;
    gSkipped[row] = why;
    state.SkipWithError(why.c_str());
    return false;
}

// fork + exec of argv[0] + wait; false when it did not run cleanly.
bool RunOnce(char* const argv[]) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One exec of the copied program.
bool ExecOnce() {
    char* const argv[] = {gProgram.data(), nullptr};
    return RunOnce(argv);
}

// One exec in place: the child execs env, which execs the copied program under the same pid.
bool ExecInPlaceOnce() {
    char* const argv[] = {const_cast<char*>(kEnv), gProgram.data(), nullptr};
    return RunOnce(argv);
}

bool OpenAndClose(const char* path) {
    gardelin::Platform::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    fd.Reset();
    return true;
}

// One open + close of the small file.
bool OpenOnce() {
    return OpenAndClose(gSmallFile.c_str());
}

// The same on the side-by-side bare listener's tmpfs.
bool OpenBareOnce() {
    return OpenAndClose(gBareSmallFile.c_str());
}

// One agent command and its answer, raw on the command socket (async-signal-safe: it runs
// in the measuring child).
bool TripOnce() {
    if (::send(gTripFd, gTripCommand.data(), gTripCommand.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(gTripCommand.size()))
        return false;
    // The socket does not block: the answer is waited for.
    pollfd readable{gTripFd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(testing::TestAgent::kAnswerTimeoutMs)) != 1) return false;
    uint8_t answer[256];
    return ::recv(gTripFd, answer, sizeof answer, 0) > 0;
}

// Runs `operation` `count` times in a child and returns each one's seconds (empty when one
// failed). A child, because this process is the driver's and the agent's: the driver answers
// its own process without asking, and a fork from a process with the driver's threads running
// makes every page those threads touch afterwards a copy-on-write fault with a TLB flush on
// every processor, which no real exec pays. The child keeps its timings in shared memory and
// calls only async-signal-safe functions (fork, exec, open, close, wait, clock_gettime): the
// parent has threads, so after the fork nothing that may take a lock is safe.
//
// With several operations, the child runs `block` of the first, then `block` of the second
// and so on, round after round, until each ran `count` times: the samples of each, in order
// (all empty when one failed).
std::vector<std::vector<double>> TimeInChild(std::span<bool (*const)()> operations, size_t count, size_t block) {
    std::vector<std::vector<double>> samples(operations.size());
    const size_t kinds = operations.size();
    const size_t bytes = count * kinds * sizeof(int64_t);
    if (bytes == 0 || block == 0) return samples;
    void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return samples;
    auto* nanoseconds = static_cast<int64_t*>(shared);
    const pid_t child = ::fork();
    if (child == 0) {
        for (size_t first = 0; first < count; first += block) {
            const size_t end = std::min(count, first + block);
            for (size_t kind = 0; kind < kinds; ++kind) {
                // Untimed: the first operation after another kind's block finds its threads
                // asleep and cold; with 50 blocks that alone would be 1% of the samples, the
                // p99 itself. One run of its own row pays it once.
                if (kinds > 1 && !operations[kind]()) ::_exit(1);
                for (size_t i = first; i < end; ++i) {
                    timespec before{}, after{};
                    ::clock_gettime(CLOCK_MONOTONIC, &before);
                    if (!operations[kind]()) ::_exit(1);
                    ::clock_gettime(CLOCK_MONOTONIC, &after);
                    nanoseconds[kind * count + i] =
                        (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
                }
            }
        }
        ::_exit(0);
    }
    int status = 0;
    const bool ran =
        child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ran) {
        for (size_t kind = 0; kind < kinds; ++kind) {
            samples[kind].reserve(count);
            for (size_t i = 0; i < count; ++i)
                samples[kind].push_back(static_cast<double>(nanoseconds[kind * count + i]) / 1e9);
        }
    }
    ::munmap(shared, bytes);
    return samples;
}

std::vector<double> TimeInChild(bool (*operation)(), size_t count) {
    bool (*const operations[])() = {operation};
    return std::move(TimeInChild(operations, count, count).front());
}

void Measure(benchmark::State& state, const char* operationName, bool (*operation)(), Setup setup) {
    const std::string row = RowName(operationName, setup);
    if (!EnterOrSkip(state, setup, row)) return;
    std::vector<double>& samples = gLatencies[row];
    samples = TimeInChild(operation, static_cast<size_t>(state.max_iterations));
    if (samples.empty()) {
        state.SkipWithError("the measuring child failed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) state.SetIterationTime(samples[i++]);
    state.SetItemsProcessed(state.iterations());
}

void Exec(benchmark::State& state, Setup setup) {
    Measure(state, "Exec", ExecOnce, setup);
}

void ExecInPlace(benchmark::State& state, Setup setup) {
    Measure(state, "ExecInPlace", ExecInPlaceOnce, setup);
}

void Open(benchmark::State& state, Setup setup) {
    Measure(state, "Open", OpenOnce, setup);
}

// Sets the processors of every thread of this process; false when one refused.
bool SetProcessAffinity(const cpu_set_t& processors) {
    bool all = true;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t thread = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (thread > 0 && ::sched_setaffinity(thread, sizeof processors, &processors) != 0) all = false;
    }
    return all && !error;
}

// Every thread of this process on the processor the caller runs on, until destroyed; threads
// started meanwhile inherit it from the thread that starts them.
class OneProcessor {
public:
    OneProcessor() {
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        const int processor = ::sched_getcpu();
        if (processor < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        pinned_ = SetProcessAffinity(one);
    }
    ~OneProcessor() { (void)SetProcessAffinity(saved_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

    bool Pinned() const { return pinned_; }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

constexpr char kBeside[] = "OpenSideBySide";
constexpr char kBesideOneProcessor[] = "OpenSideBySideOneProcessor";

// Opens alternating in blocks between a bare listener on its own tmpfs and the driver's
// tmpfs, with (d) the round trip too (see the top of the file), on one processor or where
// the scheduler places the threads. Row "<kind>/<setup>" holds ours, "/bare" and "/trip" the
// others.
void OpenSideBySide(benchmark::State& state, Setup setup, bool oneProcessor) {
    const std::string row = RowName(oneProcessor ? kBesideOneProcessor : kBeside, setup);
    if (!EnterOrSkip(state, setup, row)) return;
    std::optional<OneProcessor> pinned;
    if (oneProcessor && !pinned.emplace().Pinned()) {
        gSkipped[row] = "cannot keep the threads on one processor";
        state.SkipWithError("cannot keep the threads on one processor");
        return;
    }
    std::string why;
    BareListener beside;
    if (!gBareMounted) why = "no second tmpfs mounted";
    else (void)beside.Start(gBareMount, &why);
    std::vector<bool (*)()> operations = {OpenBareOnce, OpenOnce};
    if (why.empty() && setup == Setup::DriverWithAgent) {
        gTripFd = gRig.Agent() != nullptr ? gRig.Agent()->CommandFd() : -1;
        gTripCommand = EncodeKernelCommand(KernelCommandCode::ProcessEventsOn);
        if (gTripFd < 0 || gTripCommand.empty()) why = "no command socket for the round trip";
        operations.push_back(TripOnce);
    }
    if (!why.empty()) {
        gSkipped[row] = why;
        std::fprintf(stderr, "%s: skipped: %s\n", row.c_str(), why.c_str());
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<std::vector<double>> samples =
        TimeInChild(operations, static_cast<size_t>(state.max_iterations), kSideBySideBlock);
    beside.Stop();
    if (samples[0].empty()) {
        gSkipped[row] = "the measuring child failed";
        state.SkipWithError("the measuring child failed");
        return;
    }
    gLatencies[row + "/bare"] = std::move(samples[0]);
    std::vector<double>& ours = gLatencies[row] = std::move(samples[1]);
    if (samples.size() > 2) gLatencies[row + "/trip"] = std::move(samples[2]);
    size_t i = 0;
    for (auto _ : state) state.SetIterationTime(ours[i++]);
    state.SetItemsProcessed(state.iterations());
}

// One agent command and the driver's answer over the command socket.
void RoundTrip(benchmark::State& state) {
    const std::string row = "SocketRoundTrip";
    if (!EnterOrSkip(state, Setup::DriverWithAgent, row)) return;
    testing::TestAgent* agent = gRig.Agent();
    std::vector<double>& samples = gLatencies[row];
    samples.clear();
    for (auto _ : state) {
        const auto began = Clock::now();
        const int32_t status = agent->Command(KernelCommandCode::ProcessEventsOn);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (status != NtStatus::STATUS_SUCCESS) {
            state.SkipWithError("the command failed");
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
}

struct Figures {
    bool present = false;
    double mean = 0, p50 = 0, p99 = 0;  // seconds
};

Figures FiguresOf(const std::string& row) {
    Figures figures;
    auto found = gLatencies.find(row);
    // A side-by-side row's other series ("/bare", "/trip") go with the row's own skip.
    const std::string owner = row.substr(0, row.find('/', row.find('/') + 1));
    if (found == gLatencies.end() || found->second.empty() || gSkipped.count(row) != 0 ||
        gSkipped.count(owner) != 0)
        return figures;
    std::vector<double> sorted = found->second;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (const double value : sorted) sum += value;
    figures.present = true;
    figures.mean = sum / static_cast<double>(sorted.size());
    figures.p50 = sorted[sorted.size() / 2];
    figures.p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    return figures;
}

void PrintCell(const Figures& figures) {
    if (!figures.present) {
        std::printf(" | %10s %9s %9s", "skipped", "", "");
        return;
    }
    std::printf(" | %10.0f %9.1f %9.1f", 1.0 / figures.mean, figures.p50 * 1e6, figures.p99 * 1e6);
}

// One ratio line against (b): `bound` is the aim as a multiple of (b)'s mean.
// Ours against (b) on the mean, p50 and p99 each, every one judged against its own bound:
// `factor` times (b) plus, when `trip` is given, the round trip's figure of the same kind.
void PrintRatio(const char* what, const Figures& ours, const Figures& bare, double factor, const Figures* trip,
                const char* aim) {
    if (!ours.present || !bare.present || (trip != nullptr && !trip->present)) {
        std::printf("  %-22s n/a (a row was skipped)\n", what);
        return;
    }
    struct Kind {
        const char* name;
        double Figures::*field;
    };
    const Kind kinds[] = {{"mean", &Figures::mean}, {"p50", &Figures::p50}, {"p99", &Figures::p99}};
    std::printf("  %-22s", what);
    for (const Kind& kind : kinds) {
        const double ratio = ours.*kind.field / bare.*kind.field;
        const double bound = factor + (trip != nullptr ? trip->*kind.field / bare.*kind.field : 0.0);
        std::printf(" %s %5.2fx (aim %.2fx %s)", kind.name, ratio, bound, ratio <= bound ? "met" : "MISSED");
        if (&kind != &kinds[2]) std::printf(",");
    }
    std::printf("; aim %s\n", aim);
}

bool PrepareMount() {
    if (::geteuid() != 0) {
        std::printf("DecisionBench needs root (mount, fanotify): every row skipped\n");
        return false;
    }
    if (!gardelin::bench::MakeTempDirectory(gMount, sizeof gMount, "decisionbench")) {
        std::printf("cannot make a temporary directory: %s; every row skipped\n", std::strerror(errno));
        return false;
    }
    gardelin::bench::RemoveAtExit(RemoveMount);
    if (::mount("none", gMount, "tmpfs", 0, "size=32m,mode=0755") != 0) {
        std::printf("cannot mount a tmpfs on %s: %s; every row skipped\n", gMount, std::strerror(errno));
        return false;
    }
    gMounted = true;
    // A copy, not a link: the exec must open a file on the marked filesystem.
    gProgram = std::string(gMount) + "/true";
    gSmallFile = std::string(gMount) + "/paper.pdf";
    std::error_code error;
    std::filesystem::copy_file("/bin/true", gProgram, error);
    if (!error) std::filesystem::permissions(gProgram, std::filesystem::perms(0755), error);
    if (error) {
        std::printf("cannot copy /bin/true onto the tmpfs: %s; every row skipped\n", error.message().c_str());
        return false;
    }
    std::FILE* file = std::fopen(gSmallFile.c_str(), "w");
    if (file == nullptr || std::fputs("a small file that is opened and closed\n", file) < 0) {
        if (file != nullptr) std::fclose(file);
        std::printf("cannot write the small file on the tmpfs; every row skipped\n");
        return false;
    }
    std::fclose(file);
    // The side-by-side bare listener's tmpfs; without it only those rows are skipped.
    if (!gardelin::bench::MakeTempDirectory(gBareMount, sizeof gBareMount, "decisionbench-bare")) {
        std::printf("cannot make a second temporary directory: %s; side-by-side rows skipped\n", std::strerror(errno));
        return true;
    }
    if (::mount("none", gBareMount, "tmpfs", 0, "size=1m,mode=0755") != 0) {
        RemoveBareMount();
        std::printf("cannot mount a tmpfs on %s: %s; side-by-side rows skipped\n", gBareMount, std::strerror(errno));
        return true;
    }
    gBareMounted = true;
    gBareSmallFile = std::string(gBareMount) + "/paper.pdf";
    std::error_code copied;
    std::filesystem::copy_file(gSmallFile, gBareSmallFile, copied);
    if (copied) {
        std::printf("cannot write the second small file: %s; side-by-side rows skipped\n", copied.message().c_str());
        RemoveBareMount();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!PrepareMount()) return 0;

    constexpr Setup kSetups[] = {Setup::None, Setup::BareListener, Setup::Driver, Setup::DriverWithAgent};
    for (const Setup setup : kSetups) {
        benchmark::RegisterBenchmark(RowName("Exec", setup).c_str(), Exec, setup)
            ->Iterations(kExecs)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(RowName("ExecInPlace", setup).c_str(), ExecInPlace, setup)
            ->Iterations(kExecs)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(RowName("Open", setup).c_str(), Open, setup)
            ->Iterations(kOpens)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        if (setup == Setup::Driver || setup == Setup::DriverWithAgent) {
            for (const bool oneProcessor : {false, true}) {
                benchmark::RegisterBenchmark(RowName(oneProcessor ? kBesideOneProcessor : kBeside, setup).c_str(),
                                             OpenSideBySide, setup, oneProcessor)
                    ->Iterations(kOpens)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    // Last, while (d)'s driver and agent are still up.
    benchmark::RegisterBenchmark("SocketRoundTrip", RoundTrip)
        ->Iterations(kRoundTrips)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gRig.Leave();
    RemoveMount();

    std::printf("\nExecs, execs in place and opens on a marked tmpfs, one at a time (per second; p50 and p99 in us):\n");
    std::printf("%-28s | %10s %9s %9s | %10s %9s %9s | %10s %9s %9s\n", "setup", "execs/s", "p50", "p99",
                "in-place/s", "p50", "p99", "opens/s", "p50", "p99");
    const char* labels[] = {"(a) no listener", "(b) bare allow-all listener", "(c) driver, no agent",
                            "(d) driver + allowing agent"};
    for (size_t i = 0; i < std::size(kSetups); ++i) {
        std::printf("%-28s", labels[i]);
        PrintCell(FiguresOf(RowName("Exec", kSetups[i])));
        PrintCell(FiguresOf(RowName("ExecInPlace", kSetups[i])));
        PrintCell(FiguresOf(RowName("Open", kSetups[i])));
        std::printf("\n");
    }
    const Figures trip = FiguresOf("SocketRoundTrip");
    if (trip.present)
        std::printf("socket round trip (agent command and answer): mean %.1f us, p50 %.1f us, p99 %.1f us\n",
                    trip.mean * 1e6, trip.p50 * 1e6, trip.p99 * 1e6);
    else
        std::printf("socket round trip: skipped\n");

    for (const bool oneProcessor : {false, true}) {
        std::printf("\nOpens side by side, in blocks of %zu alternating with a bare listener on a tmpfs of its own"
                    " (and, with the agent, with the round trip), %s:\n",
                    kSideBySideBlock,
                    oneProcessor ? "every thread on one processor" : "threads where the scheduler puts them");
        std::printf("%-28s | %10s %9s %9s\n", "setup", "opens/s", "p50", "p99");
        const char* kind = oneProcessor ? kBesideOneProcessor : kBeside;
        const std::string besideDriver = RowName(kind, Setup::Driver);
        const std::string besideAgent = RowName(kind, Setup::DriverWithAgent);
        const std::pair<const char*, std::string> besideRows[] = {
            {"(b) beside (c)", besideDriver + "/bare"},
            {"(c) driver, no agent", besideDriver},
            {"(b) beside (d)", besideAgent + "/bare"},
            {"(d) driver + allowing agent", besideAgent},
            {"round trip beside (d)", besideAgent + "/trip"},
        };
        for (const auto& [label, row] : besideRows) {
            std::printf("%-28s", label);
            PrintCell(FiguresOf(row));
            std::printf("\n");
        }
    }

    std::printf("\nAgainst (b), on the mean, p50 and p99 time per operation:\n");
    const Figures execBare = FiguresOf(RowName("Exec", Setup::BareListener));
    const Figures openBare = FiguresOf(RowName("Open", Setup::BareListener));
    PrintRatio("exec (c)/(b)", FiguresOf(RowName("Exec", Setup::Driver)), execBare, 1.5, nullptr, "1.5x");
    PrintRatio("exec (d)/(b)", FiguresOf(RowName("Exec", Setup::DriverWithAgent)), execBare, 3.0, &trip,
               "3x + round trip");
    const Figures inPlaceBare = FiguresOf(RowName("ExecInPlace", Setup::BareListener));
    PrintRatio("exec in place (c)/(b)", FiguresOf(RowName("ExecInPlace", Setup::Driver)), inPlaceBare, 1.5, nullptr,
               "1.5x");
    PrintRatio("exec in place (d)/(b)", FiguresOf(RowName("ExecInPlace", Setup::DriverWithAgent)), inPlaceBare, 3.0,
               &trip, "3x + round trip");
    // Opens are judged side by side (see the top of the file); the rows measured apart follow
    // for comparison.
    for (const char* kind : {kBesideOneProcessor, kBeside}) {
        const bool judged = kind == kBesideOneProcessor;
        const std::string besideDriver = RowName(kind, Setup::Driver);
        const std::string besideAgent = RowName(kind, Setup::DriverWithAgent);
        const Figures besideTrip = FiguresOf(besideAgent + "/trip");
        PrintRatio(judged ? "open (c)/(b)" : "open (c)/(b) placed", FiguresOf(besideDriver),
                   FiguresOf(besideDriver + "/bare"), 1.5, nullptr, "1.5x");
        PrintRatio(judged ? "open (d)/(b)" : "open (d)/(b) placed", FiguresOf(besideAgent),
                   FiguresOf(besideAgent + "/bare"), 3.0, &besideTrip, "3x + round trip");
    }
    PrintRatio("open (c)/(b) apart", FiguresOf(RowName("Open", Setup::Driver)), openBare, 1.5, nullptr, "1.5x");
    PrintRatio("open (d)/(b) apart", FiguresOf(RowName("Open", Setup::DriverWithAgent)), openBare, 3.0, &trip,
               "3x + round trip");
    return 0;
}
