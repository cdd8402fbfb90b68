#include "platform/ServiceSupervisorProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/Descriptor.h"
#include "platform/PollWait.h"
#include "platform/Spawn.h"

namespace gardelin::Platform::Supervisor {

namespace {

// What the record says of the service.
struct View {
    uint32_t state = kServiceStopped;
    pid_t pid = 0;
    uint32_t exitCode = 0;
    uint32_t waitHint = 0;
    uint32_t specific = 0;  // the EXIT_STATUS the service reported, as the service-specific code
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

void WriteRecord(const char* temporary, const char* path, const char* text, size_t length) {
    Descriptor fd(::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) return;
    ssize_t ignored = ::write(fd.Get(), text, length);
    (void)ignored;
    fd.Reset();
    ::rename(temporary, path);
}

// "state pid exitcode supervisorpid waithint specific"
void WriteStatus(const Plan& plan, const View& view) {
    char text[160];
    char* p = text;
    const int64_t fields[] = {view.state, view.pid, view.exitCode, ::getpid(), view.waitHint, view.specific};
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
        if (i > 0) *p++ = ' ';
        p = AppendNumber(p, fields[i]);
    }
    *p++ = '\n';
    WriteRecord(plan.statusTemporary, plan.statusPath, text, static_cast<size_t>(p - text));
}

// "pid starttime" of this process, the proof the manager checks before it signals us.
bool WriteIdentity(const Plan& plan) {
    char stat[1024];
    Descriptor fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd.Get(), stat + have, sizeof(stat) - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
        if (have == sizeof(stat)) break;
    }
    fd.Reset();
    const uint64_t start = ParseStatStartTime(stat, have, nullptr);
    if (start == 0) return false;
    char text[64];
    char* p = AppendNumber(text, ::getpid());
    *p++ = ' ';
    p = AppendNumber(p, static_cast<int64_t>(start));
    *p++ = '\n';
    WriteRecord(plan.identityTemporary, plan.identityPath, text, static_cast<size_t>(p - text));
    return true;
}

void CloseRange(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(INT_MAX); ++fd)
        Descriptor(static_cast<int>(fd)).Reset();
}

// Starts the service in its own process group with default signal handling; its pid, or
// -errno.
pid_t StartService(const Plan& plan) {
    Descriptor execRead;
    Descriptor execWrite;
    if (!OpenPipe(&execRead, &execWrite, O_CLOEXEC)) return -errno;
    const pid_t pid = ::fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        // What the supervisor ignores (SIGHUP, SIGINT, SIGPIPE) would survive the exec:
        // the service starts with every signal at its default.
        ResetSignalsForExec();
        // Its own group, so that what it leaves behind can be ended with it.
        ::setpgid(0, 0);
        ::dup2(plan.devNull, 0);
        ::dup2(plan.devNull, 1);
        ::dup2(plan.devNull, 2);
        // Keep only the exec-status pipe (close-on-exec) beside 0-2.
        const int keep = execWrite.Get();
        CloseAllExcept(&keep, 1, plan.maxFd);
        ::execve(plan.program, plan.argv, plan.envp);
        const int error = errno;
        ssize_t ignored = ::write(keep, &error, sizeof(error));
        (void)ignored;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may come first
    execWrite.Reset();
    int error = 0;
    ssize_t got;
    do {
        got = ::read(execRead.Get(), &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    execRead.Reset();
    if (got == static_cast<ssize_t>(sizeof(error))) {
        int status;
        ::waitpid(pid, &status, 0);
        return -(error != 0 ? error : EIO);
    }
    return pid;
}

// A signed decimal that fits in 32 bits.
bool ParseInt32(const char* text, size_t length, int32_t* out) {
    size_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (negative) ++i;
    if (i == length) return false;
    int64_t value = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

bool StartsWith(const char* line, size_t length, const char* prefix) {
    const size_t prefixLength = ::strlen(prefix);
    return length >= prefixLength && ::memcmp(line, prefix, prefixLength) == 0;
}

// Applies one datagram of "KEY=VALUE" lines; true when the record changed. STATUS texts
// have no place in the service manager's record and are read over.
bool Apply(const char* data, size_t length, View* view) {
    bool changed = false;
    size_t start = 0;
    while (start < length) {
        const char* end = static_cast<const char*>(::memchr(data + start, '\n', length - start));
        const size_t lineLength = end != nullptr ? static_cast<size_t>(end - (data + start)) : length - start;
        const char* line = data + start;
        start += lineLength + 1;
        if (lineLength == 7 && ::memcmp(line, "READY=1", 7) == 0) {
            if (view->state == kServiceStartPending) {
                view->state = kServiceRunning;
                view->waitHint = 0;
                changed = true;
            }
        } else if (lineLength == 10 && ::memcmp(line, "STOPPING=1", 10) == 0) {
            if (view->state != kServiceStopPending) {
                view->state = kServiceStopPending;
                view->waitHint = 0;
                changed = true;
            }
        } else if (StartsWith(line, lineLength, "EXIT_STATUS=")) {
            int32_t code = 0;
            if (ParseInt32(line + 12, lineLength - 12, &code)) {
                view->specific = static_cast<uint32_t>(code);
                changed = true;
            }
        }
    }
    return changed;
}

// Reads every datagram waiting on the notify socket. Only the service's main process is
// heard (a notify-type unit's NotifyAccess=main): anyone on the machine can reach an
// abstract socket, so the kernel's word on the sender decides.
void ReadNotifications(const Plan& plan, View* view) {
    if (plan.notifyFd < 0) return;
    bool changed = false;
    for (;;) {
        char data[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
        iovec vector{data, sizeof(data)};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(plan.notifyFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ucred* sender = nullptr;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) continue;
            if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
            } else if (header->cmsg_type == SCM_RIGHTS) {
                // Descriptors are never wanted here.
                const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    ::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(fd));
                    const Descriptor unwanted(fd);
                }
            }
        }
        if (sender == nullptr || sender->pid != view->pid || (message.msg_flags & MSG_TRUNC) != 0) continue;
        if (Apply(data, static_cast<size_t>(got), view)) changed = true;
    }
    if (changed) WriteStatus(plan, *view);
}

// Waits for the service to end, stopping it on SIGTERM; its exit code (128 + signal for a
// signal), with *stopped set when the end was asked for. Whatever the service left in its
// process group is ended with it.
uint32_t WaitService(const Plan& plan, int signalFd, View* view, bool* stopped) {
    const pid_t pid = view->pid;
    int64_t killAt = -1;
    for (;;) {
        siginfo_t info;
        ::memset(&info, 0, sizeof(info));
        // Seen without reaping, so that the group is ended while the pid still stands for it.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            ReadNotifications(plan, view);  // what it said before it went
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
            return 128u + static_cast<uint32_t>(WTERMSIG(status));
        }
        // A service without a notify socket has -1 there, which the wait skips.
        pollfd watched[2] = {{signalFd, POLLIN, 0}, {plan.notifyFd, POLLIN, 0}};
        int timeout = kWaitForever;
        if (killAt >= 0)
            timeout = static_cast<int>(std::min<int64_t>(std::max<int64_t>(killAt - NowMs(), 0), INT_MAX));
        const WaitResult ready = WaitAny(watched, -1, timeout);
        if (ready == WaitResult::Error) continue;
        if (ready == WaitResult::TimedOut) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killAt = -1;
            continue;
        }
        if ((watched[1].revents & POLLIN) != 0) ReadNotifications(plan, view);
        signalfd_siginfo signal;
        while (::read(signalFd, &signal, sizeof(signal)) == static_cast<ssize_t>(sizeof(signal))) {
            if (signal.ssi_signo == SIGTERM && !*stopped) {
                *stopped = true;
                view->state = kServiceStopPending;
                view->waitHint = plan.graceMs;
                WriteStatus(plan, *view);
                ::kill(pid, SIGTERM);
                killAt = NowMs() + plan.graceMs;
            }
        }
    }
}

// Waits out a restart delay; true when a stop was asked for meanwhile.
bool StopAskedWithin(int signalFd, uint32_t delayMs) {
    const int64_t until = NowMs() + delayMs;
    for (;;) {
        const int64_t left = until - NowMs();
        if (left <= 0) return false;
        pollfd watched[1] = {{signalFd, POLLIN, 0}};
        if (WaitAny(watched, -1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) != WaitResult::Ready) continue;
        signalfd_siginfo signal;
        while (::read(signalFd, &signal, sizeof(signal)) == static_cast<ssize_t>(sizeof(signal))) {
            if (signal.ssi_signo == SIGTERM) return true;
        }
    }
}

}  // namespace

uint64_t ParseStatStartTime(const char* text, size_t length, bool* zombie) {
    // The command name may hold anything, ")" included: the fields start after the last one.
    size_t close = length;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == ')') close = i;
    }
    if (close == length || close + 2 >= length || text[close + 1] != ' ') return 0;
    if (zombie != nullptr) *zombie = text[close + 2] == 'Z';
    size_t i = close + 2;
    for (int field = 3; field < 22; ++i) {
        if (i >= length) return 0;
        if (text[i] == ' ') ++field;
    }
    uint64_t value = 0;
    bool any = false;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        any = true;
    }
    return any ? value : 0;
}

void CloseAllExcept(const int* keep, size_t count, unsigned maxFd) {
    int sorted[8];
    size_t kept = 0;
    for (size_t i = 0; i < count && kept < 8; ++i) {
        if (keep[i] < 3) continue;
        size_t at = kept++;
        while (at > 0 && sorted[at - 1] > keep[i]) {
            sorted[at] = sorted[at - 1];
            --at;
        }
        sorted[at] = keep[i];
    }
    unsigned next = 3;
    for (size_t i = 0; i < kept; ++i) {
        const unsigned fd = static_cast<unsigned>(sorted[i]);
        if (fd > next) CloseRange(next, fd - 1);
        next = std::max(next, fd + 1);
    }
    if (::syscall(SYS_close_range, next, UINT_MAX, 0) != 0) CloseRange(next, maxFd);
}

[[noreturn]] void Run(const Plan& plan) {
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
    const int signalFd = ::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0 || !WriteIdentity(plan)) {
        const int32_t report[2] = {static_cast<int32_t>(::getpid()), signalFd < 0 ? errno : EIO};
        ssize_t ignored = ::write(reportFd, report, sizeof(report));
        (void)ignored;
        ::_exit(1);
    }

    View view;
    uint32_t failures = 0;
    int64_t lastFailure = 0;
    for (;;) {
        const pid_t pid = StartService(plan);
        // The record first, so that the starter's first query sees this start. The service
        // is start-pending until it says READY=1.
        if (pid < 0) {
            view = View{kServiceStopped, 0, kErrorProcessAborted, 0, 0};
        } else {
            view = View{kServiceStartPending, pid, 0, 0, 0};
        }
        WriteStatus(plan, view);
        if (reportFd >= 0) {
            const int32_t report[2] = {static_cast<int32_t>(::getpid()), pid < 0 ? -pid : 0};
            ssize_t ignored = ::write(reportFd, report, sizeof(report));
            (void)ignored;
            Descriptor(reportFd).Reset();
            reportFd = -1;
        }
        if (pid < 0) ::_exit(1);
        bool stopped = false;
        const uint32_t code = WaitService(plan, signalFd, &view, &stopped);
        // A service that exits 0 has stopped cleanly, whether it said so or was asked to
        // (a notify-type service reports a failed start in EXIT_STATUS and exits 0).
        view.pid = 0;
        view.waitHint = 0;
        if (stopped || code == 0 || plan.actionCount == 0) {
            view.state = kServiceStopped;
            view.exitCode = stopped || code == 0 ? 0 : kErrorProcessAborted;
            WriteStatus(plan, view);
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
        view.exitCode = kErrorProcessAborted;
        if (action.type != kScActionRestart) {
            view.state = kServiceStopped;
            WriteStatus(plan, view);
            ::_exit(0);
        }
        view.state = kServiceStartPending;
        view.waitHint = action.delayMs;
        WriteStatus(plan, view);
        if (StopAskedWithin(signalFd, action.delayMs)) {
            view = View{kServiceStopped, 0, 0, 0, view.specific};
            WriteStatus(plan, view);
            ::_exit(0);
        }
    }
}

}  // namespace gardelin::Platform::Supervisor
