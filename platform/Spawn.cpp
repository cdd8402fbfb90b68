#include "platform/Spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/ProcFs.h"

extern char** environ;

namespace gardelin::Platform {
namespace {

// Records the child sends back over the exec-status pipe.
constexpr int32_t kStageGate = 1;    // set up and waiting at the gate
constexpr int32_t kStageFailed = 2;  // a set-up step or the exec failed; errno follows

struct StatusRecord {
    int32_t stage;
    int32_t error;
};

void CloseQuietly(int* fd) {
    Descriptor(*fd).Reset();
    *fd = -1;
}

// Everything the child uses, built before the fork.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};
    bool suspended = false;
    bool newSession = false;
    bool newProcessGroup = false;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    int statusWrite = -1;
    int gateRead = -1;
    unsigned maxFd = 0;
};

// Async-signal-safe from here to the exec: system calls only.
[[noreturn]] void ChildFail(int statusFd, int error) {
    const StatusRecord record{kStageFailed, error};
    ssize_t ignored = ::write(statusFd, &record, sizeof(record));
    (void)ignored;
    ::_exit(127);
}

void CloseRange(unsigned first, unsigned last, unsigned maxFd) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: close them one by one.
    for (unsigned fd = first; fd <= last && fd <= maxFd; ++fd) Descriptor(static_cast<int>(fd)).Reset();
}

[[noreturn]] void ChildMain(const ChildPlan& plan) {
    const int statusFd = plan.statusWrite;

    // Signals stay blocked (as the parent blocked them for the fork) until every
    // disposition is back to the default.
    ResetSignalsForExec();

    if (plan.newSession) {
        if (::setsid() < 0) ChildFail(statusFd, errno);
    } else if (plan.newProcessGroup && ::setpgid(0, 0) < 0) {
        ChildFail(statusFd, errno);
    }

    // Fresh copies above 2 first, so that no source is overwritten by another's dup2.
    int copies[3];
    for (int i = 0; i < 3; ++i) {
        copies[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
        if (copies[i] < 0) ChildFail(statusFd, errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (::dup2(copies[i], i) < 0) ChildFail(statusFd, errno);
    }

    if (plan.switchUser) {
        if (::setgroups(plan.groupCount, plan.groups) < 0) ChildFail(statusFd, errno);
        if (::setgid(plan.gid) < 0) ChildFail(statusFd, errno);
        if (::setuid(plan.uid) < 0) ChildFail(statusFd, errno);
    }

    // Every descriptor but 0-2, the status pipe and the gate.
    unsigned keep[2] = {static_cast<unsigned>(statusFd),
                        plan.gateRead >= 0 ? static_cast<unsigned>(plan.gateRead) : UINT_MAX};
    if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
    unsigned next = 3;
    for (const unsigned fd : keep) {
        if (fd == UINT_MAX) break;
        if (fd > next) CloseRange(next, fd - 1, plan.maxFd);
        next = fd + 1;
    }
    CloseRange(next, UINT_MAX, plan.maxFd);

    if (plan.suspended) {
        const StatusRecord record{kStageGate, 0};
        if (::write(statusFd, &record, sizeof(record)) != sizeof(record)) ::_exit(127);
        char go = 0;
        ssize_t got;
        do {
            got = ::read(plan.gateRead, &go, 1);
        } while (got < 0 && errno == EINTR);
        // The gate closed without a go: the starter gave up on this child.
        if (got != 1) ::_exit(127);
        Descriptor(plan.gateRead).Reset();
    }

    ::execve(plan.path, plan.argv, plan.envp);
    ChildFail(statusFd, errno);
}

// Reads one record; false at end of file (the exec succeeded and closed the pipe).
bool ReadRecord(int fd, StatusRecord* record) {
    size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(record);
    while (have < sizeof(*record)) {
        const ssize_t got = ::read(fd, bytes + have, sizeof(*record) - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

void ReapFailedChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool IsLoaderVariable(const std::string& entry) {
    return entry.compare(0, 3, "LD_") == 0;
}

// Blocks every signal of the calling thread for its lifetime, so that a forked child
// cannot run one of the parent's handlers before it has reset them.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t all;
        ::sigfillset(&all);
        blocked_ = ::pthread_sigmask(SIG_SETMASK, &all, &saved_) == 0;
    }
    ~SignalBlock() {
        if (blocked_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved_;
    bool blocked_ = false;
};

bool IsExecutableFile(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>* given) {
    std::vector<std::string> out;
    const auto keep = [&out](const std::string& entry) {
        if (entry.find('=') != std::string::npos && !IsLoaderVariable(entry)) out.push_back(entry);
    };
    if (given != nullptr) {
        for (const std::string& entry : *given) keep(entry);
    } else if (environ != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) keep(*entry);
    }
    return out;
}

namespace {

// The kernel's own form of the action (x86-64 and arm64 share it): handler, flags,
// restorer, mask. Only ever used to set the default action, which needs no restorer.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

void ResetWithSystemCall(int sig) noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    KernelSignalAction action{SIG_DFL, 0, nullptr, 0};
    (void)::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(action.mask));
#else
    (void)sig;
#endif
}

}  // namespace

void ResetSignalsForExec() noexcept {
    struct sigaction defaultAction;
    ::memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        // SIGKILL and SIGSTOP cannot be changed. The C library refuses its own two real-time
        // signals, yet a parent may have left them ignored (ignored signals survive exec):
        // those are reset with the system call itself.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (::sigaction(sig, &defaultAction, nullptr) != 0) ResetWithSystemCall(sig);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool EndProcessGroup(pid_t pid, uint64_t startTicks) {
    if (pid <= 0 || startTicks == 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // A zombie still shows its start time, so a child that has ended but is not yet reaped
    // passes; a pid reaped elsewhere and given to another process does not.
    ProcStat stat;
    if (!ReadStat(static_cast<uint32_t>(pid), &stat) || stat.startTicks != startTicks) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // The group first, then the leader itself in case it moved to another group.
    const bool group = ::kill(-pid, SIGKILL) == 0;
    const int groupError = errno;
    const bool leader = ::kill(pid, SIGKILL) == 0;
    if (!group && !leader) {
        SetLastError(Win32FromErrno(groupError));
        return false;
    }
    return true;
}

bool ResolveProgram(const std::string& name, std::string* path) {
    if (name.empty()) {
        SetLastError(kErrorFileNotFound);
        return false;
    }
    if (name.find('/') != std::string::npos) {
        if (!IsExecutableFile(name)) {
            SetLastError(Win32FromErrno(errno));
            return false;
        }
        *path = name;
        return true;
    }
    const char* searchPath = ::getenv("PATH");
    std::string dirs =
        searchPath != nullptr && *searchPath != 0 ? searchPath : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        // An empty entry would mean the working directory: never search it.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (IsExecutableFile(candidate)) {
                *path = candidate;
                return true;
            }
        }
        start = end + 1;
    }
    SetLastError(kErrorFileNotFound);
    return false;
}

SpawnedProcess::~SpawnedProcess() {
    CloseFds();
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(other.pid_), startTicks_(other.startTicks_), gateFd_(other.gateFd_), statusFd_(other.statusFd_) {
    other.pid_ = -1;
    other.startTicks_ = 0;
    other.gateFd_ = -1;
    other.statusFd_ = -1;
}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
    if (this != &other) {
        CloseFds();
        pid_ = other.pid_;
        startTicks_ = other.startTicks_;
        gateFd_ = other.gateFd_;
        statusFd_ = other.statusFd_;
        other.pid_ = -1;
        other.startTicks_ = 0;
        other.gateFd_ = -1;
        other.statusFd_ = -1;
    }
    return *this;
}

void SpawnedProcess::CloseFds() {
    CloseQuietly(&gateFd_);
    CloseQuietly(&statusFd_);
}

bool SpawnedProcess::Resume() {
    if (gateFd_ < 0 || statusFd_ < 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    const char go = 'g';
    ssize_t wrote;
    do {
        // A socket, so that a child that died at the gate gives EPIPE, not SIGPIPE.
        wrote = ::send(gateFd_, &go, 1, MSG_NOSIGNAL);
    } while (wrote < 0 && errno == EINTR);
    const int writeError = errno;
    CloseQuietly(&gateFd_);
    if (wrote != 1) {
        CloseQuietly(&statusFd_);
        SetLastError(Win32FromErrno(writeError));
        return false;
    }
    StatusRecord record{};
    const bool failed = ReadRecord(statusFd_, &record);
    CloseQuietly(&statusFd_);
    if (failed) {
        SetLastError(Win32FromErrno(record.error));
        return false;
    }
    return true;
}

bool Spawn(const SpawnOptions& options, SpawnedProcess* out) {
    if (out == nullptr || options.argv.empty()) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::string path;
    if (!ResolveProgram(options.argv[0], &path)) return false;

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const std::vector<std::string> environment = ChildEnvironment(options.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.suspended = options.suspended;
    plan.newSession = options.newSession;
    plan.newProcessGroup = options.newProcessGroup;

    std::vector<gid_t> groups;
    if (options.user != nullptr) {
        plan.switchUser = true;
        plan.uid = options.user->uid;
        plan.gid = options.user->gid;
        // The user's own groups when the user database knows the user, else none.
        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> scratch(16384);
        if (::getpwuid_r(plan.uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
            int count = 64;
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(found->pw_name, plan.gid, groups.data(), &count) < 0) {
                groups.resize(static_cast<size_t>(count));
                if (::getgrouplist(found->pw_name, plan.gid, groups.data(), &count) < 0) count = 0;
            }
            groups.resize(static_cast<size_t>(count));
        }
        if (groups.empty()) groups.push_back(plan.gid);
        plan.groups = groups.data();
        plan.groupCount = groups.size();
    }

    int devNull = -1;
    const int given[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int i = 0; i < 3; ++i) {
        if (given[i] >= 0) {
            plan.stdio[i] = given[i];
            continue;
        }
        if (devNull < 0) {
            devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (devNull < 0) {
                SetLastError(Win32FromErrno(errno));
                return false;
            }
        }
        plan.stdio[i] = devNull;
    }

    int statusPipe[2] = {-1, -1};
    int gatePipe[2] = {-1, -1};
    if (::pipe2(statusPipe, O_CLOEXEC) != 0 ||
        (options.suspended && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gatePipe) != 0)) {
        const int error = errno;
        CloseQuietly(&statusPipe[0]);
        CloseQuietly(&statusPipe[1]);
        CloseQuietly(&devNull);
        SetLastError(Win32FromErrno(error));
        return false;
    }
    plan.statusWrite = statusPipe[1];
    plan.gateRead = gatePipe[0];
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    plan.maxFd = openMax > 0 && openMax < INT_MAX ? static_cast<unsigned>(openMax) : 65536u;

    pid_t pid;
    int forkError;
    {
        SignalBlock block;
        pid = ::fork();
        if (pid == 0) ChildMain(plan);
        forkError = errno;
    }
    CloseQuietly(&statusPipe[1]);
    CloseQuietly(&gatePipe[0]);
    CloseQuietly(&devNull);
    if (pid < 0) {
        CloseQuietly(&statusPipe[0]);
        CloseQuietly(&gatePipe[1]);
        SetLastError(Win32FromErrno(forkError));
        return false;
    }

    StatusRecord record{};
    const bool gotRecord = ReadRecord(statusPipe[0], &record);
    // Read before anyone may reap the child: its start time tells it from a later process
    // given the same pid.
    ProcStat stat;
    const uint64_t startTicks = ReadStat(static_cast<uint32_t>(pid), &stat) ? stat.startTicks : 0;
    if (gotRecord && record.stage == kStageGate && options.suspended) {
        *out = SpawnedProcess();
        out->pid_ = pid;
        out->startTicks_ = startTicks;
        out->gateFd_ = gatePipe[1];
        out->statusFd_ = statusPipe[0];
        return true;
    }
    CloseQuietly(&statusPipe[0]);
    CloseQuietly(&gatePipe[1]);
    if (gotRecord) {
        ReapFailedChild(pid);
        SetLastError(Win32FromErrno(record.stage == kStageFailed ? record.error : EPROTO));
        return false;
    }
    if (options.suspended) {
        // The child ended before reaching the gate.
        ReapFailedChild(pid);
        SetLastError(kErrorGenFailure);
        return false;
    }
    *out = SpawnedProcess();
    out->pid_ = pid;
    out->startTicks_ = startTicks;
    return true;
}

std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) return args;

    // The program name: quotes group, backslashes are path separators, not escapes.
    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && isBlank(c)) break;
        program.push_back(c);
    }
    args.push_back(program);

    for (;;) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        quoted = false;
        while (i < n) {
            const char c = line[i];
            if (c == '\\') {
                size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even run leaves the quote to toggle quoting below.
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && isBlank(c)) break;
            arg.push_back(c);
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace gardelin::Platform
