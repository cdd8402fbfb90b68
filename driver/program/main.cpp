// The corvane-gardelin-driver program: the driver's logic on the kernel layer, run in the
// foreground as root until SIGTERM or SIGINT, then unloaded in its order.
//
// Everything the program says goes to standard error, one line each, prefixed with the
// program's name: its own messages, the driver's debugger lines (so the start and unload
// orders show) and the kernel journal's registrations and removals. The service manager
// hears READY and STOPPING when NOTIFY_SOCKET is set.
//
// Options:
//   --root <dir>              the root of every system location (default: CORVANE_ROOT or /)
//   --real-feed               the machine feeds the driver: execs (and, as the agent's switches
//                             say, file opens) on the marked filesystems wait for the driver's
//                             decision, file changes there are reported, exits
//                             and mounts and unmounts of block devices are reported, and the
//                             process list is read from /proc (in place of the simulation's)
//   --mark <path>             with --real-feed, repeatable: a mount path whose filesystem is
//                             watched for execs, opens and file changes; without any, every local,
//                             non-pseudo filesystem is (pseudo, network and FUSE filesystems and the
//                             one holding the driver's sockets never are)
//   --no-marks                with --real-feed: mark no filesystem (exits, mounts and the process
//                             list only)
//   --isolation-cgroup <dir>  with --real-feed: the cgroup v2 whose processes network isolation
//                             applies to (default the root of the machine's cgroup v2 mount, as
//                             /proc/self/mountinfo shows it: the whole machine)
//   --exec-cgroup <dir>|none  with --real-feed: the cgroup v2 whose processes' execs no mark held are
//                             followed (reported as starts, ended when refused, their filesystems
//                             marked when the marks are meant to cover them; default: every process
//                             of the machine); none follows none (tests whose judge refuses every
//                             start must never judge the machine's)
//   --outside-marks end|report  with --real-feed: what becomes of a start outside the marks the
//                             agent refuses: ended (the default), or only reported (the agent is
//                             told it runs all the same, alerts on it as a detection and moves
//                             nothing of it: a run with narrowed marks touches nothing beyond them)
//   --network-cgroup <dir>    with --real-feed: the cgroup v2 directory whose TCP segments are looked
//                             at for HTTP requests (default the same root, the whole machine);
//                             connections are followed machine-wide while the agent's network
//                             switches run filtering
//   --test-injection          tests only: the injection socket that drives the simulation
//                             (it keeps working beside the real feed)
//   --message-timeout-ms <n>  tests only (with --test-injection): the question time-out
//   --notify-queue-records <n>, --notify-queue-bytes <n>
//                             the bounds of the queue of notification records (exits, file
//                             changes, volumes) waiting for the agent (default 4096 records,
//                             33554432 bytes); past either a record is dropped, counted, and the
//                             count logged once a minute while dropping
//   --handshake-deadline-ms <n>  tests only (with --test-injection): how long an open of the
//                                control device may go unauthenticated
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/Driver.h"
#include "driver/LinuxFileChanges.h"
#include "driver/LinuxFileOpens.h"
#include "driver/LinuxVolumeFeed.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/LinuxIsolation.h"
#include "driver/kernel/LinuxNetworkFeed.h"
#include "driver/kernel/LinuxProcessFeed.h"
#include "driver/kernel/MountSelection.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/Simulation.h"
#include "driver/program/InjectionServer.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/NtStatus.h"
#include "foundation/Logging.h"
#include "foundation/Status.h"
#include "platform/Paths.h"
#include "platform/ServiceNotify.h"
#include "platform/SignalThread.h"

namespace gardelin::driver {
namespace {

constexpr char kProgramName[] = "corvane-gardelin-driver";
// The longest question time-out a test may ask for; the product's own is 10 s.
constexpr uint32_t kMaxMessageTimeoutMs = 600000;

// Exit codes follow the agent's rule: the negated status, never 0 for a failure.
int ExitCode(Status status) {
    const int64_t negated = -static_cast<int64_t>(static_cast<int32_t>(status));
    return negated < 1 ? 1 : negated > 255 ? 255 : static_cast<int>(negated);
}

// One write per line, so lines of different threads never interleave.
void Log(std::string_view text) {
    std::string line = std::string(kProgramName) + ": ";
    line.append(text);
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

// The driver's own log lines (connections, refusals, failures) go to the same output as its
// debugger lines, up to info level.
void LogSink(Logging::LogLevel, const char*, unsigned, const char* format, va_list args) {
    char text[2048];
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    if (length < 0) return;
    Log(std::string_view(text, std::min(static_cast<size_t>(length), sizeof(text) - 1)));
}

std::string StatusText(int32_t status) {
    char value[16];
    std::snprintf(value, sizeof(value), "0x%08X", static_cast<unsigned>(status));
    const std::string_view name = NtStatus::Name(status);
    return name.empty() ? std::string(value) : std::string(name) + " (" + value + ")";
}

void PrintUsage() {
    std::printf(
        "Usage: %s [--root <dir>] [--real-feed [--mark <path>]... | --no-marks] [--isolation-cgroup <dir>]\n"
        "          [--exec-cgroup <dir>|none] [--outside-marks end|report] [--network-cgroup <dir>]\n"
        "          [--test-injection [--message-timeout-ms <n>] [--handshake-deadline-ms <n>]]\n"
        "          [--notify-queue-records <n>] [--notify-queue-bytes <n>]\n"
        "\n"
        "Runs the Corvane Gardelin driver in the foreground until SIGTERM or SIGINT.\n"
        "Must be run as root.\n"
        "\n"
        "  --root <dir>              the root of every system location (default: CORVANE_ROOT or /)\n"
        "  --real-feed               feed the driver from this machine: execs on the marked filesystems\n"
        "                            wait for its decision, file changes there, exits and block-device\n"
        "                            mounts are reported, processes come from /proc\n"
        "  --mark <path>             with --real-feed, repeatable: watch execs, opens and file changes on the\n"
        "                            filesystem mounted at <path> (default: every local, non-pseudo filesystem;\n"
        "                            pseudo, network and FUSE filesystems never are)\n"
        "  --no-marks                with --real-feed: mark no filesystem\n"
        "  --isolation-cgroup <dir>  with --real-feed: the cgroup v2 whose processes network isolation\n"
        "                            applies to (default the root of the machine's cgroup v2 mount, such as\n"
        "                            /sys/fs/cgroup or /sys/fs/cgroup/unified: the whole machine)\n"
        "  --exec-cgroup <dir>|none  with --real-feed: the cgroup v2 whose starts outside the marks are\n"
        "                            followed (default: every process; none: no process)\n"
        "  --outside-marks end|report  with --real-feed: a refused start outside the marks is ended (the\n"
        "                            default) or only reported, as a detection that ends and moves nothing\n"
        "  --network-cgroup <dir>    with --real-feed: the cgroup v2 directory whose TCP segments are looked at\n"
        "                            for HTTP requests (default the same root)\n"
        "  --test-injection          for tests only: open the injection socket that drives the simulation\n"
        "  --message-timeout-ms <n>  for tests only (with --test-injection): how long a question to the\n"
        "                            agent waits, 1..%u (default 10000)\n"
        "  --notify-queue-records <n>  how many notification records may wait for the agent (default 4096)\n"
        "  --notify-queue-bytes <n>    how many bytes of them (default 33554432); past either bound a\n"
        "                            record is dropped and the count logged once a minute\n"
        "  --handshake-deadline-ms <n>  for tests only (with --test-injection): how long an open of the control\n"
        "                            device may go without completing the handshake, 1..%u (default 5000)\n"
        "  --help                    this text\n",
        kProgramName, kMaxMessageTimeoutMs, kMaxMessageTimeoutMs);
    std::fflush(stdout);
}

struct Options {
    bool help = false;
    std::string root;
    bool testInjection = false;
    bool realFeed = false;
    std::vector<std::string> marks;
    bool noMarks = false;
    std::string execCgroup;
    bool reportOutside = false;  // --outside-marks report
    std::string isolationCgroup;  // empty: the default
    std::string networkCgroup;    // empty: the default
    uint32_t messageTimeoutMs = 0;  // 0: the product's default
    size_t notifyQueueRecords = 0;  // 0: the product's default
    size_t notifyQueueBytes = 0;
    uint32_t handshakeDeadlineMs = 0;  // 0: the product's default
};

// False with the reason in `error`.
// A time option's value: 1..kMaxMessageTimeoutMs milliseconds.
bool Milliseconds(const char* option, std::string_view text, uint32_t* out, std::string* error) {
    uint32_t ms = 0;
    const auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), ms, 10);
    if (text.empty() || errc != std::errc() || end != text.data() + text.size() || ms == 0 ||
        ms > kMaxMessageTimeoutMs) {
        *error = std::string(option) + " needs a number of milliseconds from 1 to " +
                 std::to_string(kMaxMessageTimeoutMs);
        return false;
    }
    *out = ms;
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&](std::string_view name, std::string_view* out) {
            if (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
                argument[name.size()] == '=') {
                *out = argument.substr(name.size() + 1);
                return true;
            }
            if (argument != name) return false;
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                *out = {};
                return true;
            }
            *out = argv[++i];
            return true;
        };
        std::string_view text;
        if (argument == "--help" || argument == "-h") {
            options->help = true;
        } else if (argument == "--test-injection") {
            options->testInjection = true;
        } else if (argument == "--real-feed") {
            options->realFeed = true;
        } else if (argument == "--no-marks") {
            options->noMarks = true;
        } else if (value("--mark", &text)) {
            if (!error->empty()) return false;
            if (text.empty() || text.front() != '/') {
                *error = "--mark needs an absolute mount path";
                return false;
            }
            options->marks.emplace_back(text);
        } else if (value("--isolation-cgroup", &text)) {
            if (!error->empty()) return false;
            if (text.empty() || text.front() != '/') {
                *error = "--isolation-cgroup needs an absolute cgroup directory";
                return false;
            }
            options->isolationCgroup = text;
        } else if (value("--exec-cgroup", &text)) {
            if (!error->empty()) return false;
            if (text != "none" && (text.empty() || text.front() != '/')) {
                *error = "--exec-cgroup needs an absolute cgroup directory or none";
                return false;
            }
            options->execCgroup = text;
        } else if (value("--outside-marks", &text)) {
            if (!error->empty()) return false;
            if (text != "end" && text != "report") {
                *error = "--outside-marks needs end or report";
                return false;
            }
            options->reportOutside = text == "report";
        } else if (value("--network-cgroup", &text)) {
            if (!error->empty()) return false;
            if (text.empty() || text.front() != '/') {
                *error = "--network-cgroup needs an absolute directory";
                return false;
            }
            options->networkCgroup = text;
        } else if (value("--root", &text)) {
            if (!error->empty()) return false;
            if (text.empty() || text.front() != '/') {
                *error = "--root needs an absolute directory";
                return false;
            }
            options->root = text;
        } else if (value("--notify-queue-records", &text) || value("--notify-queue-bytes", &text)) {
            if (!error->empty()) return false;
            const bool records = argument.starts_with("--notify-queue-records");
            size_t bound = 0;
            const auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), bound, 10);
            // At least one record must fit, or nothing would ever reach the agent.
            const size_t least = records ? 1 : kKernelMessageSize;
            if (text.empty() || errc != std::errc() || end != text.data() + text.size() || bound < least) {
                *error = std::string(records ? "--notify-queue-records" : "--notify-queue-bytes") +
                         " needs a number of at least " + std::to_string(least);
                return false;
            }
            (records ? options->notifyQueueRecords : options->notifyQueueBytes) = bound;
        } else if (value("--message-timeout-ms", &text)) {
            if (!error->empty() || !Milliseconds("--message-timeout-ms", text, &options->messageTimeoutMs, error))
                return false;
        } else if (value("--handshake-deadline-ms", &text)) {
            if (!error->empty() ||
                !Milliseconds("--handshake-deadline-ms", text, &options->handshakeDeadlineMs, error))
                return false;
        } else {
            *error = "unknown option '" + std::string(argument) + "'";
            return false;
        }
    }
    // The product's time-out is part of its behaviour; only a test run may change it.
    if (options->messageTimeoutMs != 0 && !options->testInjection) {
        *error = "--message-timeout-ms is for tests only and needs --test-injection";
        return false;
    }
    if (options->handshakeDeadlineMs != 0 && !options->testInjection) {
        *error = "--handshake-deadline-ms is for tests only and needs --test-injection";
        return false;
    }
    if (!options->marks.empty() && !options->realFeed) {
        *error = "--mark needs --real-feed";
        return false;
    }
    if (!options->isolationCgroup.empty() && !options->realFeed) {
        *error = "--isolation-cgroup needs --real-feed";
        return false;
    }
    if (!options->execCgroup.empty() && !options->realFeed) {
        *error = "--exec-cgroup needs --real-feed";
        return false;
    }
    if (options->reportOutside && !options->realFeed) {
        *error = "--outside-marks needs --real-feed";
        return false;
    }
    if (!options->networkCgroup.empty() && !options->realFeed) {
        *error = "--network-cgroup needs --real-feed";
        return false;
    }
    if (options->noMarks && (!options->realFeed || !options->marks.empty())) {
        *error = "--no-marks needs --real-feed and no --mark";
        return false;
    }
    return true;
}

// The stop request the signal thread hands to the main thread.
class StopRequest {
public:
    void Set(int signal) {
        std::lock_guard lock(lock_);
        if (signal_ == 0) signal_ = signal;
        changed_.notify_all();
    }
    int Wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return signal_ != 0; });
        return signal_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int signal_ = 0;
};

int Run(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) {
        Log(error + " (try --help)");
        return ExitCode(Status::InvalidParameter);
    }
    if (options.help) {
        PrintUsage();
        return 0;
    }
    if (::geteuid() != 0) {
        Log("must be run as root");
        return ExitCode(Status::AdminRequired);
    }
    if (!options.root.empty()) Platform::SetRoot(options.root);
    // A mark covers a whole filesystem: a path that names less is refused rather than
    // widened behind the user's back.
    if (!options.marks.empty()) {
        std::ifstream table("/proc/self/mountinfo");
        const std::string mounts((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
        for (const std::string& path : options.marks) {
            if (const std::string refusal = kernel::MarkPathRefusal(path, mounts); !refusal.empty()) {
                Log("refusing --mark " + refusal);
                return ExitCode(Status::InvalidParameter);
            }
        }
    }

    HandshakeSecret secret{};
    std::string refusal;
    if (LoadHandshakeSecret(&secret, &refusal) != 0) {
        // The refusal names the file and the reason, never what it holds.
        Log("handshake secret refused: " + refusal);
        return ExitCode(Status::InvalidConfiguration);
    }

    for (Logging::LogLevel level = Logging::Emergency; level <= Logging::Info; ++level) {
        (void)Logging::AddSink(level, LogSink);  // fails only for a level out of range
    }
    kernel::KernelOptions kernelOptions;
    if (options.messageTimeoutMs != 0) kernelOptions.messageTimeoutMs = options.messageTimeoutMs;
    if (options.notifyQueueRecords != 0) kernelOptions.notifyQueueMaxRecords = options.notifyQueueRecords;
    if (options.notifyQueueBytes != 0) kernelOptions.notifyQueueMaxBytes = options.notifyQueueBytes;
    if (options.handshakeDeadlineMs != 0) kernelOptions.handshakeDeadlineMs = options.handshakeDeadlineMs;
    kernelOptions.debugOutput = [](std::string_view line) { Log(line); };
    kernelOptions.journalOutput = [](std::string_view entry) { Log("kernel: " + std::string(entry)); };
    kernel::Kernel kernel(std::move(kernelOptions));
    kernel::Simulation simulation(kernel);
    // Attached while network filtering runs; outlives the driver, which stops it.
    kernel::LinuxIsolation isolation(options.isolationCgroup);
    Driver driver(kernel, secret);
    // The driver keeps its own copy; this one is not needed again.
    OPENSSL_cleanse(secret.data(), secret.size());
    // Without --mark the feed watches every local filesystem that takes the marks it needs.
    std::vector<std::string> heldMarks = options.marks;
    std::vector<std::string> changeMarks = options.marks;
    if (options.realFeed && options.marks.empty() && !options.noMarks) {
        std::vector<std::string> skipped;
        heldMarks = kernel::DefaultMarkPaths(kernel::MarkUse::Permission, &skipped);
        for (const std::string& line : skipped) Log("not marking " + line);
        changeMarks = kernel::DefaultMarkPaths(kernel::MarkUse::Changes, nullptr);
    }
    kernel::LinuxProcessFeedOptions feedOptions;
    feedOptions.markPaths = heldMarks;
    feedOptions.agentProcessId = [&driver] { return driver.Settings().agentProcessId.load(); };
    feedOptions.verdictEpoch = [&driver] { return driver.Settings().VerdictEpoch(); };
    feedOptions.coverage = options.realFeed && options.execCgroup != "none";
    feedOptions.coverAll = options.realFeed && options.marks.empty() && !options.noMarks;
    feedOptions.coverageCgroup = options.execCgroup;
    feedOptions.reportOutside = options.reportOutside;
    kernel::LinuxProcessFeed feed(kernel, std::move(feedOptions));
    LinuxFileChanges fileChanges(kernel, driver.Settings(), driver.Processes(), driver.Messages(),
                                 LinuxFileChangesOptions{changeMarks});
    LinuxVolumeFeed volumes(kernel, driver.Settings(), driver.Messages());
    kernel::LinuxNetworkFeedOptions networkOptions;
    if (!options.networkCgroup.empty()) networkOptions.cgroupPath = options.networkCgroup;
    kernel::LinuxNetworkFeed networkFeed(driver.Network().Platform(), std::move(networkOptions));
    LinuxFileOpens fileOpens(kernel, driver.Settings(), driver.Processes(), driver.Messages(),
                             LinuxFileOpensOptions{heldMarks});
    if (options.realFeed) driver.Network().SetIsolation(&isolation);
    // The feeds that report through the driver's messaging start once it is loaded and stop
    // before it unloads.
    auto stopReportingFeeds = [&] {
        fileChanges.Stop();
        volumes.Stop();
    };

    StopRequest stop;
    Platform::SignalThread signals;
    if (const Platform::Errno started = signals.Start([&stop](int signal) { stop.Set(signal); }); started != 0) {
        // Without it a stop signal would stay blocked and the driver could never unload.
        Log(std::string("cannot take stop signals: ") + std::strerror(started.Value()));
        return ExitCode(Status::ExternalFailure);
    }

    // Before the driver starts, so its snapshot of the running processes is the machine's.
    if (options.realFeed) {
        std::string reason;
        if (const int started = feed.Start(&reason); started != 0) {
            Log("cannot start the process feed: " + reason);
            signals.Stop();
            return ExitCode(Status::ExternalFailure);
        }
        Log("process feed running on " + std::to_string(feed.Marked().size()) + " marked filesystem(s)");
    }

    const int32_t entry = driver.DriverEntry();
    if (!NtStatus::IsSuccess(entry)) {
        feed.Stop();
        Log("DriverEntry failed: " + StatusText(entry));
        (void)Platform::ServiceNotify::NotifyFinalStatus(entry, "DriverEntry failed: " + StatusText(entry));
        signals.Stop();
        return ExitCode(Status::LoadFailure);
    }

    if (options.realFeed) {
        // Connections are followed while the agent's network switches run filtering.
        driver.Network().AddFilteringSource({[&networkFeed] {
                                                 std::string reason;
                                                 if (!networkFeed.Start(&reason))
                                                     Log("network feed disabled: " + reason);
                                             },
                                             [&networkFeed] { networkFeed.Stop(); }});
        std::string reason;
        if (fileChanges.Start(&reason) != 0) Log("file changes not watched: " + reason);
        if (fileOpens.Start(&reason) != 0) Log("file opens not watched: " + reason);
        if (volumes.Start(&reason) != 0) Log("cannot watch the mount table: " + reason);
    }

    // Boot-sector writes exist only in the simulation: the injection socket drives them here.
    kernel::FileSystemSimulation files(kernel, driver.Filter().Manager());
    InjectionServer injection(simulation, [](std::string_view line) { Log(line); }, &driver.Settings());
    injection.SetFileSystem(&files);
    if (options.testInjection) {
        if (const int started = injection.Start(InjectionSocketPath()); started != 0) {
            Log("cannot open the injection socket " + InjectionSocketPath() + ": " + std::strerror(started));
            feed.BeginStop();
            fileOpens.BeginStop();
            stopReportingFeeds();
            driver.qvDriverUnload();
            fileOpens.Stop();
            feed.Stop();
            signals.Stop();
            return ExitCode(Status::ExternalFailure);
        }
        Log("test injection socket open at " + InjectionSocketPath());
    }

    (void)Platform::ServiceNotify::NotifyReady();
    Log("running; SIGTERM or SIGINT unloads");

    const int signal = stop.Wait();
    Log(std::string("stopping on ") + (signal == SIGINT    ? "SIGINT"
                                       : signal == SIGTERM ? "SIGTERM"
                                                           : strsignal(signal)));
    (void)Platform::ServiceNotify::NotifyStopping();
    // No new injections; one still running ends when unload closes the agent's port.
    injection.BeginStop();
    // Held execs are let go first: nothing on the machine waits on a driver that is leaving.
    feed.BeginStop();
    fileOpens.BeginStop();
    stopReportingFeeds();
    driver.qvDriverUnload();
    // After unload: a worker still waiting on a question ends when the agent's port closes.
    fileOpens.Stop();
    feed.Stop();
    injection.Stop();
    signals.Stop();
    if (driver.RegistryCallbackStuck()) Log("unloaded; the registry callback could not be removed");
    Log("unloaded");
    return 0;
}

}  // namespace
}  // namespace gardelin::driver

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the blocked stop signals.
    (void)gardelin::Platform::SignalThread::BlockSignals();
    return gardelin::driver::Run(argc, argv);
}
