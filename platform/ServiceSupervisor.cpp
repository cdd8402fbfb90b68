// The emulated service manager: records under StateDir()/services and one supervisor
// process per started service.
//
// Record of a service: StateDir()/services/<folded name>/ (0700) holding
//   definition  key=value lines written by Create (values may not hold control bytes)
//   failure     the failure actions ("reset=N" and "action=type,delay" lines)
//   status      "state pid exitcode supervisorpid" written atomically by the supervisor
//   supervisor  "pid starttime" of the supervisor, written by the starter
//   deleted     present once a running service was deleted; the record goes when it stops
// Changes take an flock on the services directory.
//
// The supervisor is forked twice (so it is nobody's zombie) into its own session; after
// the fork it makes system calls only, on data prepared before the fork, because the
// forking process may be multithreaded.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"

extern char** environ;

namespace gardelin::Platform {

extern std::atomic<uint32_t> g_stopGraceMs;

namespace {

constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxActions = 16;

uint32_t Fail(uint32_t code) {
    SetLastError(code);
    return code;
}

std::string Fold(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

uint32_t CheckName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return kErrorInvalidName;
    for (const char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return kErrorInvalidName;
    }
    return 0;
}

bool HasControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool ReadFile(const std::string& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) out->append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return got == 0;
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!wrote || !synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// ---- The supervisor process: system calls only ------------------------------------------------

struct SupervisorPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* statusPath = nullptr;
    const char* statusTemporary = nullptr;
    int devNull = -1;
    int reportFd = -1;
    uint32_t graceMs = 0;
    uint32_t resetSeconds = 0;
    size_t actionCount = 0;
    ServiceFailureAction actions[kMaxActions];
    unsigned maxFd = 0;
};

int64_t NowMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char* AppendNumber(char* out, int64_t value) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *out++ = '-';
    while (count > 0) *out++ = digits[--count];
    return out;
}

void WriteStatus(const SupervisorPlan& plan, uint32_t state, pid_t pid, uint32_t exitCode,
                 uint32_t waitHint) {
    char text[128];
    char* p = text;
    p = AppendNumber(p, state);
    *p++ = ' ';
    p = AppendNumber(p, pid);
    *p++ = ' ';
    p = AppendNumber(p, exitCode);
    *p++ = ' ';
    p = AppendNumber(p, ::getpid());
    *p++ = ' ';
    p = AppendNumber(p, waitHint);
    *p++ = '\n';
    const int fd = ::open(plan.statusTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text, static_cast<size_t>(p - text));
    (void)ignored;
    ::close(fd);
    ::rename(plan.statusTemporary, plan.statusPath);
}

void CloseFrom(unsigned first, unsigned maxFd) {
    if (::syscall(SYS_close_range, first, UINT_MAX, 0) == 0) return;
    for (unsigned fd = first; fd <= maxFd; ++fd) ::close(static_cast<int>(fd));
}

// Starts the service; its pid, or -errno.
pid_t StartService(const SupervisorPlan& plan) {
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) return -errno;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(execPipe[0]);
        ::close(execPipe[1]);
        return -error;
    }
    if (pid == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(plan.devNull, 0);
        ::dup2(plan.devNull, 1);
        ::dup2(plan.devNull, 2);
        // Keep only the exec-status pipe (close-on-exec) beside 0-2.
        const int keep = execPipe[1];
        if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0);
        CloseFrom(static_cast<unsigned>(keep + 1), plan.maxFd);
        ::execve(plan.program, plan.argv, plan.envp);
        const int error = errno;
        ssize_t ignored = ::write(keep, &error, sizeof(error));
        (void)ignored;
        ::_exit(127);
    }
    ::close(execPipe[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(execPipe[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof(error))) {
        int status;
        ::waitpid(pid, &status, 0);
        return -(error != 0 ? error : EIO);
    }
    return pid;
}

// Waits for the service to end, stopping it on SIGTERM; its exit code (128 + signal for a
// signal), with *stopped set when the end was asked for.
uint32_t WaitService(const SupervisorPlan& plan, pid_t pid, bool* stopped) {
    sigset_t waitSet;
    ::sigemptyset(&waitSet);
    ::sigaddset(&waitSet, SIGCHLD);
    ::sigaddset(&waitSet, SIGTERM);
    int64_t killAt = -1;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
            return 128u + static_cast<uint32_t>(WTERMSIG(status));
        }
        int sig;
        if (killAt < 0) {
            sig = ::sigwaitinfo(&waitSet, nullptr);
        } else {
            const int64_t left = std::max<int64_t>(killAt - NowMs(), 0);
            struct timespec timeout {
                static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L
            };
            sig = ::sigtimedwait(&waitSet, nullptr, &timeout);
            if (sig < 0 && errno == EAGAIN) {
                ::kill(pid, SIGKILL);
                killAt = INT64_MAX / 2;
                continue;
            }
        }
        if (sig == SIGTERM && !*stopped) {
            *stopped = true;
            WriteStatus(plan, kServiceStopPending, pid, 0, plan.graceMs);
            ::kill(pid, SIGTERM);
            killAt = NowMs() + plan.graceMs;
        }
    }
}

[[noreturn]] void SupervisorMain(const SupervisorPlan& plan) {
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGCHLD);
    ::sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    struct sigaction ignore;
    ::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction defaults;
    ::memset(&defaults, 0, sizeof(defaults));
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &defaults, nullptr);
    ::sigaction(SIGTERM, &defaults, nullptr);

    int reportFd = plan.reportFd;
    uint32_t failures = 0;
    int64_t lastFailure = 0;
    for (;;) {
        const pid_t pid = StartService(plan);
        // The record first, so that the starter's first query sees this start.
        if (pid < 0) {
            WriteStatus(plan, kServiceStopped, 0, kErrorProcessAborted, 0);
        } else {
            WriteStatus(plan, kServiceRunning, pid, 0, 0);
        }
        if (reportFd >= 0) {
            const int32_t report[2] = {static_cast<int32_t>(::getpid()), pid < 0 ? -pid : 0};
            ssize_t ignored = ::write(reportFd, report, sizeof(report));
            (void)ignored;
            ::close(reportFd);
            reportFd = -1;
        }
        if (pid < 0) ::_exit(1);
        bool stopped = false;
        const uint32_t code = WaitService(plan, pid, &stopped);
        if (stopped || code == 0 || plan.actionCount == 0) {
            WriteStatus(plan, kServiceStopped, 0, stopped || code == 0 ? 0 : kErrorProcessAborted, 0);
            ::_exit(0);
        }
        const int64_t now = NowMs();
        if (failures > 0 && plan.resetSeconds != 0xFFFFFFFFu &&
            now - lastFailure > static_cast<int64_t>(plan.resetSeconds) * 1000) {
            failures = 0;
        }
        lastFailure = now;
        ++failures;
        const ServiceFailureAction& action = plan.actions[std::min<size_t>(failures, plan.actionCount) - 1];
        if (action.type != kScActionRestart) {
            WriteStatus(plan, kServiceStopped, 0, kErrorProcessAborted, 0);
            ::_exit(0);
        }
        WriteStatus(plan, kServiceStartPending, 0, kErrorProcessAborted, action.delayMs);
        sigset_t termOnly;
        ::sigemptyset(&termOnly);
        ::sigaddset(&termOnly, SIGTERM);
        struct timespec delay {
            static_cast<time_t>(action.delayMs / 1000), static_cast<long>(action.delayMs % 1000) * 1000000L
        };
        int sig;
        do {
            sig = ::sigtimedwait(&termOnly, nullptr, &delay);
        } while (sig < 0 && errno == EINTR);
        if (sig == SIGTERM) {
            WriteStatus(plan, kServiceStopped, 0, 0, 0);
            ::_exit(0);
        }
    }
}

// ---- The manager -----------------------------------------------------------------------------

struct RecordStatus {
    uint32_t state = kServiceStopped;
    uint32_t pid = 0;
    uint32_t exitCode = 0;
    uint32_t supervisor = 0;
    uint32_t waitHint = 0;
    uint64_t supervisorStart = 0;  // 0 while unknown
};

// The start time (clock ticks since boot) of a live process that is not a zombie; 0 when
// there is none.
uint64_t StartTimeOf(uint32_t pid) {
    if (pid == 0) return 0;
    std::string stat;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3 (state) to 22 (start time).
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// The supervisor is alive, and is still the process that was started (a reused pid is not).
bool IsAlive(uint32_t pid, uint64_t expectedStart) {
    const uint64_t start = StartTimeOf(pid);
    return start != 0 && (expectedStart == 0 || start == expectedStart);
}

class EmulatedServiceManager final : public ServiceManager {
public:
    explicit EmulatedServiceManager(std::string directory) : directory_(std::move(directory)) {}

    uint32_t Create(const ServiceDefinition& d) override {
        if (uint32_t error = CheckName(d.name)) return Fail(error);
        if (HasControlBytes(d.displayName) || HasControlBytes(d.binaryPath) ||
            HasControlBytes(d.loadOrderGroup) || HasControlBytes(d.startName) ||
            std::any_of(d.dependencies.begin(), d.dependencies.end(), HasControlBytes)) {
            return Fail(kErrorInvalidParameter);
        }
        Lock lock(directory_);
        if (uint32_t error = CollectDeleted(d.name)) return Fail(error);
        const std::string dir = Dir(d.name);
        if (::mkdir(dir.c_str(), 0700) != 0) {
            return Fail(errno == EEXIST ? kErrorServiceExists : SetLastErrorFromErrno(errno));
        }
        std::ostringstream text;
        text << "name=" << d.name << "\ndisplay=" << d.displayName << "\ntype=" << d.serviceType
             << "\nstart=" << d.startType << "\nerror=" << d.errorControl << "\nbinary=" << d.binaryPath
             << "\ngroup=" << d.loadOrderGroup << "\naccount=" << d.startName << "\n";
        for (const std::string& dependency : d.dependencies) text << "dependency=" << dependency << "\n";
        if (!WriteFileAtomic(dir + "/definition", text.str())) {
            const uint32_t error = SetLastErrorFromErrno(errno);
            ::rmdir(dir.c_str());
            return error;
        }
        return 0;
    }

    uint32_t Check(const std::string& name) override {
        std::map<std::string, std::string> definition;
        return Load(name, &definition);
    }

    uint32_t Delete(const std::string& name) override {
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (uint32_t error = Load(name, &definition)) return error;
        if (IsMarkedDeleted(name)) return Fail(kErrorServiceMarkedForDelete);
        if (IsActive(ReadStatus(name))) {
            if (!WriteFileAtomic(Dir(name) + "/deleted", "")) return SetLastErrorFromErrno(errno);
            return 0;
        }
        Remove(name);
        return 0;
    }

    uint32_t Start(const std::string& name, const std::vector<std::string>& arguments) override {
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (uint32_t error = Load(name, &definition)) return error;
        if (IsMarkedDeleted(name)) return Fail(kErrorServiceMarkedForDelete);
        if (IsActive(ReadStatus(name))) return Fail(kErrorServiceAlreadyRunning);
        const std::string& account = definition["account"];
        if (!account.empty() && account != "LocalSystem") return Fail(kErrorNotSupported);

        std::vector<std::string> argv = SplitWindowsCommandLine(definition["binary"]);
        if (argv.empty()) return Fail(kErrorFileNotFound);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string program;
        if (!ResolveProgram(argv[0], &program)) return GetLastError();
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const std::string statusPath = Dir(name) + "/status";
        const std::string statusTemporary = statusPath + ".tmp";
        ServiceFailureActions actions;
        ReadActions(name, &actions);

        SupervisorPlan plan;
        plan.program = program.c_str();
        plan.argv = args.data();
        plan.envp = environ;
        plan.statusPath = statusPath.c_str();
        plan.statusTemporary = statusTemporary.c_str();
        plan.graceMs = g_stopGraceMs.load();
        plan.resetSeconds = actions.resetPeriodSeconds;
        plan.actionCount = std::min(actions.actions.size(), kMaxActions);
        for (size_t i = 0; i < plan.actionCount; ++i) plan.actions[i] = actions.actions[i];
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        plan.maxFd = openMax > 0 && openMax < INT_MAX ? static_cast<unsigned>(openMax) : 65536u;

        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return SetLastErrorFromErrno(errno);
        plan.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (plan.devNull < 0) {
            const uint32_t error = SetLastErrorFromErrno(errno);
            ::close(report[0]);
            ::close(report[1]);
            return error;
        }
        plan.reportFd = report[1];
        const pid_t middle = ::fork();
        if (middle == 0) {
            ::setsid();
            // Keep the report pipe and /dev/null only.
            const int keepA = std::min(report[1], plan.devNull);
            const int keepB = std::max(report[1], plan.devNull);
            if (keepA > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keepA - 1), 0);
            if (keepB > keepA + 1) {
                ::syscall(SYS_close_range, static_cast<unsigned>(keepA + 1), static_cast<unsigned>(keepB - 1),
                          0);
            }
            CloseFrom(static_cast<unsigned>(keepB + 1), plan.maxFd);
            const pid_t supervisor = ::fork();
            if (supervisor == 0) SupervisorMain(plan);
            ::_exit(supervisor < 0 ? 1 : 0);
        }
        const int forkError = errno;
        ::close(report[1]);
        ::close(plan.devNull);
        if (middle < 0) {
            ::close(report[0]);
            return SetLastErrorFromErrno(forkError);
        }
        int middleStatus = 0;
        while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
        }
        int32_t result[2] = {0, 0};
        size_t have = 0;
        while (have < sizeof(result)) {
            const ssize_t got =
                ::read(report[0], reinterpret_cast<char*>(result) + have, sizeof(result) - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<size_t>(got);
        }
        ::close(report[0]);
        if (have != sizeof(result)) return Fail(kErrorServiceNotActive);
        if (result[1] != 0) return SetLastErrorFromErrno(result[1]);
        // Who the supervisor is, so that a later stop never signals a process that merely
        // reuses its pid.
        const uint64_t start = StartTimeOf(static_cast<uint32_t>(result[0]));
        if (start != 0) {
            WriteFileAtomic(Dir(name) + "/supervisor",
                            std::to_string(result[0]) + " " + std::to_string(start) + "\n");
        }
        return 0;
    }

    uint32_t Stop(const std::string& name) override {
        std::map<std::string, std::string> definition;
        if (uint32_t error = Load(name, &definition)) return error;
        const RecordStatus status = ReadStatus(name);
        if (!IsActive(status)) return Fail(kErrorServiceNotActive);
        if (::kill(static_cast<pid_t>(status.supervisor), SIGTERM) != 0) return SetLastErrorFromErrno(errno);
        return 0;
    }

    uint32_t QueryStatus(const std::string& name, ServiceStatusProcess* out) override {
        if (out == nullptr) return Fail(kErrorInvalidParameter);
        std::map<std::string, std::string> definition;
        if (uint32_t error = Load(name, &definition)) return error;
        Fill(definition, ReadStatus(name), out);
        return 0;
    }

    uint32_t SetFailureActions(const std::string& name, const ServiceFailureActions& actions) override {
        Lock lock(directory_);
        std::map<std::string, std::string> definition;
        if (uint32_t error = Load(name, &definition)) return error;
        if (actions.actions.size() > kMaxActions) return Fail(kErrorInvalidParameter);
        std::ostringstream text;
        text << "reset=" << actions.resetPeriodSeconds << "\n";
        for (const ServiceFailureAction& action : actions.actions) {
            text << "action=" << action.type << "," << action.delayMs << "\n";
        }
        if (!WriteFileAtomic(Dir(name) + "/failure", text.str())) return SetLastErrorFromErrno(errno);
        return 0;
    }

    uint32_t QueryFailureActions(const std::string& name, ServiceFailureActions* actions) override {
        if (actions == nullptr) return Fail(kErrorInvalidParameter);
        std::map<std::string, std::string> definition;
        if (uint32_t error = Load(name, &definition)) return error;
        ReadActions(name, actions);
        return 0;
    }

    uint32_t Enumerate(uint32_t type, uint32_t state, std::vector<ServiceEntry>* entries) override {
        if (entries == nullptr) return Fail(kErrorInvalidParameter);
        entries->clear();
        DIR* dir = ::opendir(directory_.c_str());
        if (dir == nullptr) return SetLastErrorFromErrno(errno);
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& folded : names) {
            std::map<std::string, std::string> definition;
            if (Load(folded, &definition) != 0) continue;
            ServiceEntry entry;
            entry.name = definition["name"];
            entry.displayName = definition["display"];
            Fill(definition, ReadStatus(folded), &entry.status);
            if ((entry.status.serviceType & type) == 0) continue;
            const bool active = entry.status.currentState != kServiceStopped;
            if ((active && (state & kServiceActive) == 0) || (!active && (state & kServiceInactive) == 0))
                continue;
            entries->push_back(std::move(entry));
        }
        return 0;
    }

    uint32_t QueryLaunchProtected(const std::string& name, uint32_t* protection) override {
        if (protection != nullptr) *protection = 0;
        if (uint32_t error = Check(name)) return error;
        return Fail(kErrorInvalidLevel);
    }

private:
    // Serialises the changes of all processes.
    class Lock {
    public:
        explicit Lock(const std::string& directory) {
            fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        }
        ~Lock() {
            if (fd_ >= 0) ::close(fd_);
        }

    private:
        int fd_ = -1;
    };

    std::string Dir(const std::string& name) const { return directory_ + "/" + Fold(name); }

    static bool IsActive(const RecordStatus& status) {
        return status.state != kServiceStopped && IsAlive(status.supervisor, status.supervisorStart);
    }

    RecordStatus ReadStatus(const std::string& name) const {
        RecordStatus status;
        std::string text;
        if (!ReadFile(Dir(name) + "/status", &text)) return status;
        std::istringstream in(text);
        in >> status.state >> status.pid >> status.exitCode >> status.supervisor >> status.waitHint;
        std::string identity;
        if (ReadFile(Dir(name) + "/supervisor", &identity)) {
            uint32_t pid = 0;
            uint64_t start = 0;
            std::istringstream fields(identity);
            if (fields >> pid >> start && pid == status.supervisor) status.supervisorStart = start;
        }
        if (status.state != kServiceStopped && !IsAlive(status.supervisor, status.supervisorStart)) {
            // The supervisor died without recording the end.
            status = RecordStatus();
            status.exitCode = kErrorProcessAborted;
        }
        return status;
    }

    void ReadActions(const std::string& name, ServiceFailureActions* actions) const {
        *actions = ServiceFailureActions();
        std::string text;
        if (!ReadFile(Dir(name) + "/failure", &text)) return;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("reset=", 0) == 0) {
                actions->resetPeriodSeconds = static_cast<uint32_t>(std::stoul(line.substr(6)));
            } else if (line.rfind("action=", 0) == 0) {
                ServiceFailureAction action;
                if (std::sscanf(line.c_str() + 7, "%u,%u", &action.type, &action.delayMs) == 2) {
                    actions->actions.push_back(action);
                }
            }
        }
    }

    // 0 with the definition, 1060 absent, 1072 deleted while running.
    uint32_t Load(const std::string& name, std::map<std::string, std::string>* definition) {
        if (uint32_t error = CheckName(name))
            return Fail(error == kErrorInvalidName ? kErrorServiceDoesNotExist : error);
        std::string text;
        if (!ReadFile(Dir(name) + "/definition", &text)) return Fail(kErrorServiceDoesNotExist);
        // A deleted service stays reachable (to be stopped) until it has stopped.
        if (IsMarkedDeleted(name) && !IsActive(ReadStatus(name))) {
            Remove(name);
            return Fail(kErrorServiceDoesNotExist);
        }
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            if (key == "dependency") continue;
            (*definition)[key] = line.substr(equals + 1);
        }
        return 0;
    }

    bool IsMarkedDeleted(const std::string& name) const {
        struct stat info;
        return ::lstat((Dir(name) + "/deleted").c_str(), &info) == 0;
    }

    // 0, or 1072 while a deleted service still runs.
    uint32_t CollectDeleted(const std::string& name) {
        if (!IsMarkedDeleted(name)) return 0;
        if (IsActive(ReadStatus(name))) return kErrorServiceMarkedForDelete;
        Remove(name);
        return 0;
    }

    void Remove(const std::string& name) {
        const std::string dir = Dir(name);
        for (const char* file : {"definition", "failure", "status", "status.tmp", "deleted", "definition.tmp",
                                 "failure.tmp", "deleted.tmp", "supervisor", "supervisor.tmp"}) {
            ::unlink((dir + "/" + file).c_str());
        }
        ::rmdir(dir.c_str());
    }

    static void Fill(std::map<std::string, std::string>& definition, const RecordStatus& status,
                     ServiceStatusProcess* out) {
        *out = ServiceStatusProcess();
        out->serviceType = static_cast<uint32_t>(std::strtoul(definition["type"].c_str(), nullptr, 10));
        out->currentState = status.state >= kServiceStopped && status.state <= kServiceRunning
                                ? status.state
                                : kServiceStopped;
        out->controlsAccepted = out->currentState == kServiceRunning ? 1u : 0u;  // SERVICE_ACCEPT_STOP
        out->win32ExitCode = status.exitCode;
        out->waitHint = status.waitHint;
        out->processId = out->currentState == kServiceStopped ? 0 : status.pid;
    }

    std::string directory_;
};

}  // namespace

std::unique_ptr<ServiceManager> OpenEmulatedServiceManager() {
    if (::geteuid() != 0) {
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    const std::string directory = StateDir() + "/services";
    if (!MakeDirectories(directory, 0700)) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    struct stat info;
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 0077) != 0) {
        // Records others could change would let them choose what runs as root.
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    return std::make_unique<EmulatedServiceManager>(directory);
}

}  // namespace gardelin::Platform
