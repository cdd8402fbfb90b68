#include "host/CrashHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "collection/Vellick.h"
#include "datamodel/KordexFields.h"
#include "foundation/AgentVersion.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Minidump.h"
#include "foundation/Thread.h"
#include "host/Registration.h"
#include "host/ServiceMain.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/DirectoryCheck.h"

namespace gardelin::Exception {
namespace {

constexpr char kLogSource[] = "Exception";

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
constexpr size_t kAlternateStackSize = 256 * 1024;
// The dump's child runs on a stack of its own: the signal stack it inherits may be a small
// one (a sanitizer's) and the minidump writer is ordinary code.
constexpr size_t kChildStackSize = 1024 * 1024;
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
constexpr size_t kBootIdLength = 36;

// Everything the crash path reads is made ready by InstallFilter: fixed buffers and atomics,
// so that the handler neither allocates nor locks.
std::atomic<bool> g_installed{false};
struct sigaction g_previous[kCrashSignalCount];
struct sigaction g_previousStop;
int g_stopSignal = 0;
void* g_alternateStack = nullptr;
void* g_childStack = nullptr;
pid_t g_childCrashingThread = 0;
const siginfo_t* g_childInfo = nullptr;

bool g_dumpEnabled = false;
char g_dumpPath[PATH_MAX];
char g_temporaryPath[PATH_MAX];
char g_markerPath[PATH_MAX];

std::atomic<bool> g_restarted{false};
std::atomic<int64_t> g_initializedSeconds{0};
std::atomic<int32_t> g_initializedNanoseconds{0};
std::atomic<pid_t> g_crashingThread{0};

// The watchdog: parked on the wake pipe; it answers on the ready pipe when woken.
int g_wakePipe[2] = {-1, -1};
int g_readyPipe[2] = {-1, -1};
std::atomic<pid_t> g_watchdogThread{0};
std::unique_ptr<Thread> g_watchdog;
constexpr char kWakeByte = 'w';
constexpr char kQuitByte = 'q';

pid_t CurrentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void ClosePipe(int (&pipe)[2]) {
    for (int& fd : pipe) {
        Platform::Descriptor(fd).Reset();
        fd = -1;
    }
}

bool CopyPath(char (&out)[PATH_MAX], const std::string& text) {
    if (text.size() >= PATH_MAX) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Reads up to size - 1 bytes of a small file, NUL-terminated; async-signal-safe.
ssize_t ReadSmallFile(const char* path, char* buffer, size_t size) {
    Platform::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return -1;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t n = ::read(fd.Get(), buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    fd.Reset();
    buffer[used] = '\0';
    return static_cast<ssize_t>(used);
}

bool WriteWhole(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A tracer (a debugger) is attached when /proc/self/status names one; async-signal-safe.
bool IsDebuggerAttached() {
    char status[4096];
    if (ReadSmallFile("/proc/self/status", status, sizeof(status)) <= 0) return false;
    const char* field = std::strstr(status, "TracerPid:");
    if (field == nullptr) return false;
    field += sizeof("TracerPid:") - 1;
    while (*field == ' ' || *field == '\t') ++field;
    return *field >= '1' && *field <= '9';
}

// Parks the thread until the process ends (the thread-stop signal's handler).
void ParkThread(int /*signal*/) {
    for (;;) ::pause();
}

uint32_t WatchdogThread(void* /*argument*/) {
    g_watchdogThread.store(CurrentThread());
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(g_wakePipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte != kWakeByte) return 0;  // the filter is being restored
        break;
    }
    // Tells the crashing thread it runs, then waits on an event that nothing sets.
    (void)WriteWhole(g_readyPipe[1], &kWakeByte, 1);
    timespec remaining{kWatchdogMilliseconds / 1000, (kWatchdogMilliseconds % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    ::_exit(1);
}

// Wakes the watchdog and waits up to kWatchdogStartMilliseconds for it to answer.
void WakeWatchdog() {
    if (g_wakePipe[1] < 0 || !WriteWhole(g_wakePipe[1], &kWakeByte, 1)) return;
    pollfd ready{g_readyPipe[0], POLLIN, 0};
    while (::poll(&ready, 1, kWatchdogStartMilliseconds) < 0 && errno == EINTR) {
    }
}

Status StartWatchdog() {
    if (::pipe2(g_wakePipe, O_CLOEXEC) != 0 || ::pipe2(g_readyPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ClosePipe(g_wakePipe);
        ClosePipe(g_readyPipe);
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    g_watchdog = std::make_unique<Thread>("CrashWatchdog");
    const Status status = g_watchdog->Start(WatchdogThread, nullptr);
    if (status != Status::Success) {
        g_watchdog.reset();
        ClosePipe(g_wakePipe);
        ClosePipe(g_readyPipe);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

void StopWatchdog() {
    if (g_watchdog) {
        (void)WriteWhole(g_wakePipe[1], &kQuitByte, 1);
        (void)g_watchdog->Join();
        g_watchdog.reset();
    }
    ClosePipe(g_wakePipe);
    ClosePipe(g_readyPipe);
    g_watchdogThread.store(0);
}

// Stops every thread of the process but the caller and the spared one with the thread-stop
// signal; async-signal-safe (the task directory is read with getdents64).
void SuspendOtherThreads(pid_t self, pid_t spared) {
    if (g_stopSignal == 0) return;
    Platform::Descriptor directory(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid()) return;
    const pid_t process = ::getpid();
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, directory.Get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t thread = 0;
            const char* digit = entry->d_name;
            if (*digit < '0' || *digit > '9') continue;
            for (; *digit >= '0' && *digit <= '9'; ++digit) thread = thread * 10 + (*digit - '0');
            if (thread == self || thread == spared) continue;
            (void)::syscall(SYS_tgkill, process, thread, g_stopSignal);
        }
    }
}

// The signal's default action, once the handler returns: the action is reset and the signal
// sent again to this thread, where it stays pending (a handler blocks its own signal) and
// ends the process on return. A fault would end it anyway by faulting again.
void EndWithDefaultAction(int signal) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), CurrentThread(), signal);
}

size_t IndexOf(int signal) {
    for (size_t i = 0; i < kCrashSignalCount; ++i) {
        if (kCrashSignals[i] == signal) return i;
    }
    return kCrashSignalCount;
}

// The child forked for the crash dump: writes it and ends; never returns.
[[noreturn]] void WriteCrashDumpInChild(pid_t crashingThread, const siginfo_t* info) {
    // A crash here ends the child, not a second round of the filter; the alarm ends a child
    // that hangs on a lock some other thread of the parent held at the fork.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigemptyset(&defaults.sa_mask);
    for (int signal : kCrashSignals) ::sigaction(signal, &defaults, nullptr);
    ::sigaction(SIGALRM, &defaults, nullptr);
    sigset_t alarm;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    ::alarm(kDumpChildSeconds);

    MinidumpExceptionInformation exception;
    exception.threadId = static_cast<uint32_t>(crashingThread);
    exception.exceptionPointers = info;
    const Status status = Internal::WriteDumpFile(g_dumpPath, g_temporaryPath, Processes::kDumpNormal, &exception);
    if (status != Status::Success) ::_exit(1);

    // The dump is deleted at the machine's next restart: the marker names this boot.
    char bootId[64];
    if (ReadSmallFile(kBootIdPath, bootId, sizeof(bootId)) >= static_cast<ssize_t>(kBootIdLength)) {
        Platform::Descriptor marker(
            ::open(g_markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (marker.Valid()) {
            (void)WriteWhole(marker.Get(), bootId, kBootIdLength);
            marker.Reset();
        }
    }
    ::_exit(0);
}

void ChildEntry() {
    WriteCrashDumpInChild(g_childCrashingThread, g_childInfo);
}

// Forks the dump's writer and waits for it. True when the dump is in place.
bool WriteCrashDump(pid_t crashingThread, const siginfo_t* info) {
    if (!g_dumpEnabled) return false;
    g_childCrashingThread = crashingThread;
    g_childInfo = info;
    const pid_t child = ::_Fork();
    if (child < 0) return false;
    if (child == 0) {
        if (g_childStack != nullptr) {
            ucontext_t context;
            if (::getcontext(&context) == 0) {
                context.uc_stack.ss_sp = g_childStack;
                context.uc_stack.ss_size = kChildStackSize;
                context.uc_stack.ss_flags = 0;
                context.uc_link = nullptr;
                ::makecontext(&context, ChildEntry, 0);
                ::setcontext(&context);
            }
        }
        WriteCrashDumpInChild(crashingThread, info);
    }
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the action that was installed before the filter; when it returns (or there was none)
// the default action ends the process.
void CallPreviousFilter(int signal, siginfo_t* info, void* context) {
    const size_t index = IndexOf(signal);
    if (index < kCrashSignalCount) {
        const struct sigaction& previous = g_previous[index];
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        }
    }
    EndWithDefaultAction(signal);
}

// A crash dump of an earlier boot has had its restart: it goes now, with its marker.
void DeleteDumpOfEarlierBoot(const std::string& dumpPath) {
    const std::string marker = BootMarkerPath(dumpPath);
    char recorded[64];
    if (ReadSmallFile(marker.c_str(), recorded, sizeof(recorded)) < 0) return;
    char current[64];
    if (ReadSmallFile(kBootIdPath, current, sizeof(current)) < static_cast<ssize_t>(kBootIdLength)) return;
    if (std::strncmp(recorded, current, kBootIdLength) == 0) return;
    GLOG(Logging::Info, "Removing crash dump of an earlier boot: %s", dumpPath.c_str());
    if (::unlink(dumpPath.c_str()) != 0 && errno != ENOENT) GLOG_ERRNO_STATUS(Status::IoError, errno);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) GLOG_ERRNO_STATUS(Status::IoError, errno);
}

// Fills the dump paths and checks the dump directory; false (logged) when crash dumps
// cannot be written safely.
bool PrepareDumpPaths() {
    Unicode path;
    (void)GetDumpPath(&path);
    const std::string dump = path.GetUtf8(true);
    const std::string directory = InstallLib::GetCacheDirectory().GetUtf8(true);
    std::string refusal;
    const Platform::Errno refused = Platform::CheckSecureDirectory(directory, true, &refusal);
    if (refused != 0) {
        GLOG(Logging::Error, "Crash dumps are off: %s",
             refusal.empty() ? std::strerror(refused.Value()) : refusal.c_str());
        return false;
    }
    if (!CopyPath(g_dumpPath, dump) || !CopyPath(g_temporaryPath, Internal::TemporaryDumpPath(dump, true)) ||
        !CopyPath(g_markerPath, BootMarkerPath(dump))) {
        GLOG_STATUS(Status::TooBig);
        return false;
    }
    DeleteDumpOfEarlierBoot(dump);
    return true;
}

// The alternate stack for the calling thread when it has none.
void EnsureAlternateStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    void* memory = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        GLOG_ERRNO_STATUS(Status::OutOfMemory, errno);
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        ::munmap(memory, kAlternateStackSize);
        return;
    }
    g_alternateStack = memory;
}

void EnsureChildStack() {
    if (g_childStack != nullptr) return;
    void* memory = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        GLOG_ERRNO_STATUS(Status::OutOfMemory, errno);
        return;
    }
    g_childStack = memory;
}

void ReleaseAlternateStack() {
    if (g_alternateStack == nullptr) return;
    stack_t current{};
    // Only the stack this thread still runs with is ours to take away.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_alternateStack &&
        (current.ss_flags & SS_ONSTACK) == 0) {
        stack_t disabled{};
        disabled.ss_flags = SS_DISABLE;
        if (::sigaltstack(&disabled, nullptr) == 0) {
            ::munmap(g_alternateStack, kAlternateStackSize);
            g_alternateStack = nullptr;
        }
    }
}

}  // namespace

namespace Internal {

std::string TemporaryDumpPath(const std::string& dumpPath, bool crash) {
    return dumpPath + (crash ? ".crash.tmp" : ".tmp");
}

Status WriteDumpFile(const std::string& dumpPath, const std::string& temporaryPath, uint32_t kind,
                     const MinidumpExceptionInformation* exception) {
    // A leftover temporary file (a crash while writing) goes; the new one is created
    // exclusively, so nothing planted at its name is ever written through.
    if (::unlink(temporaryPath.c_str()) != 0 && errno != ENOENT)
        return GLOG_FAIL_ERRNO(Status::FileWriteFailed, errno);
    Platform::Descriptor fd(
        ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        const int err = errno;
        GLOG(Logging::Error, "Failed to open dump file: %s (%s)", temporaryPath.c_str(), std::strerror(err));
        return GLOG_FAIL_ERRNO(Status::FileWriteFailed, err);
    }
    fd.Reset();
    const Status status =
        Processes::WriteSelfMinidump(Unicode(temporaryPath).GetUtf16LE(true), kind, exception);
    if (status != Status::Success) {
        (void)::unlink(temporaryPath.c_str());
        return GLOG_FAIL(status);
    }
    // rename replaces whatever is at the dump's name (a link included) without following it.
    if (::rename(temporaryPath.c_str(), dumpPath.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(temporaryPath.c_str());
        return GLOG_FAIL_ERRNO(Status::FileWriteFailed, err);
    }
    return Status::Success;
}

}  // namespace Internal

Status InstallFilter() {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return GLOG_FAIL(Status::InvalidState);

    RecordBuildIdentity();
    g_restarted.store(ServiceFunctions::Restarted());
    g_crashingThread.store(0);
    g_dumpEnabled = PrepareDumpPaths();

    // The thread-stop signal first: the filter may send it as soon as it is installed.
    g_stopSignal = SIGRTMIN + 4;
    struct sigaction park {};
    park.sa_handler = ParkThread;
    ::sigfillset(&park.sa_mask);
    park.sa_flags = SA_ONSTACK;
    if (::sigaction(g_stopSignal, &park, &g_previousStop) != 0) {
        const int err = errno;
        g_stopSignal = 0;
        g_installed.store(false);
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }

    struct sigaction filter {};
    filter.sa_sigaction = UnhandledExceptionFilter;
    ::sigemptyset(&filter.sa_mask);
    // Another crash signal on the crashing thread waits until the crash path is done.
    for (int signal : kCrashSignals) ::sigaddset(&filter.sa_mask, signal);
    filter.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (size_t i = 0; i < kCrashSignalCount; ++i) {
        if (::sigaction(kCrashSignals[i], &filter, &g_previous[i]) != 0) {
            const int err = errno;
            for (size_t j = 0; j < i; ++j) ::sigaction(kCrashSignals[j], &g_previous[j], nullptr);
            ::sigaction(g_stopSignal, &g_previousStop, nullptr);
            g_stopSignal = 0;
            g_installed.store(false);
            return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
        }
    }
    EnsureAlternateStack();
    EnsureChildStack();
    // Without its watchdog the filter still dumps; the process then ends by the default
    // action alone.
    if (StartWatchdog() != Status::Success) GLOG(Logging::Warning, "The crash watchdog did not start");
    return Status::Success;
}

Status RestoreFilter() {
    if (!g_installed.load()) return GLOG_FAIL(Status::InvalidState);
    for (size_t i = 0; i < kCrashSignalCount; ++i) ::sigaction(kCrashSignals[i], &g_previous[i], nullptr);
    if (g_stopSignal != 0) ::sigaction(g_stopSignal, &g_previousStop, nullptr);
    g_stopSignal = 0;
    StopWatchdog();
    ReleaseAlternateStack();
    g_dumpEnabled = false;
    g_installed.store(false);
    return Status::Success;
}

void UnhandledExceptionFilter(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = CurrentThread();
    pid_t first = 0;
    if (!g_crashingThread.compare_exchange_strong(first, self)) {
        // A crash inside the crash path ends the process now; another thread crashing
        // meanwhile waits for the first one to end it.
        if (first == self) {
            EndWithDefaultAction(signal);
            errno = savedErrno;
            return;
        }
        ParkThread(signal);
    }

    const bool debugger = IsDebuggerAttached();
    if (!debugger) WakeWatchdog();
    (void)API::ClearProcessProtection();
    // A service that keeps crashing right after its restart must stay repairable.
    if (IsCrashLoop()) (void)Util::DisablePplAndUnprotect();
    if (!debugger && WriteCrashDump(self, info)) {
        SuspendOtherThreads(self, g_watchdogThread.load());
        API::CloseDriverHandles();
    }
    CallPreviousFilter(signal, info, context);
    errno = savedErrno;
}

bool IsCrashLoop(bool restarted, const TimeSpec& pluginInitialization, const TimeSpec* now) {
    if (!restarted) return false;
    if (pluginInitialization.seconds == 0 && pluginInitialization.nanoseconds == 0) return true;
    if (now == nullptr) return false;
    // now - initialisation < 30 s, in nanoseconds (an earlier now is negative).
    const __int128 elapsed =
        (static_cast<__int128>(now->seconds) - pluginInitialization.seconds) * 1000000000 +
        (static_cast<__int128>(now->nanoseconds) - pluginInitialization.nanoseconds);
    return elapsed < static_cast<__int128>(kCrashLoopSeconds) * 1000000000;
}

bool IsCrashLoop() {
    const TimeSpec initialized{g_initializedSeconds.load(), g_initializedNanoseconds.load()};
    const int64_t nowNs = Platform::WallNowNs();
    const TimeSpec now{nowNs / 1000000000, static_cast<int32_t>(nowNs % 1000000000)};
    return IsCrashLoop(g_restarted.load(), initialized, &now);
}

void NotePluginInitializationTime(const TimeSpec& time) {
    g_initializedNanoseconds.store(time.nanoseconds);
    g_initializedSeconds.store(time.seconds);
}

Status GetDumpPath(Unicode* out) {
    std::string directory = InstallLib::GetCacheDirectory().GetUtf8(true);
    if (!directory.empty() && directory.back() != '/') directory += '/';
    *out = Unicode(directory + kDumpFileName);
    return Status::Success;
}

void RecordBuildIdentity() {
    BuildIdentity identity;
    identity.version = Kordex::kAgentVersion;
    identity.manifestVersion = Kordex::kAgentVersion;
    // The build description ends with ", commit: " and the 40 hexadecimal digits, after
    // ", compiled: " and the build time.
    const std::string& description = Kordex::BuildDescription();
    const size_t commit = description.rfind(", commit: ");
    if (commit != std::string::npos) identity.commitId = description.substr(commit + 10, 40);
    const size_t compiled = description.find(", compiled: ");
    const size_t branch = description.find(", branch: ");
    if (compiled != std::string::npos && branch != std::string::npos && branch > compiled) {
        const std::string when = description.substr(compiled + 12, branch - compiled - 12);
        tm parts{};
        const char* end = ::strptime(when.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
        if (end != nullptr && *end == '\0') identity.buildTime = static_cast<uint64_t>(::timegm(&parts));
    }
    Processes::SetBuildIdentity(identity);
}

std::string BootMarkerPath(const std::string& dumpPath) {
    return dumpPath + ".boot";
}

}  // namespace gardelin::Exception
