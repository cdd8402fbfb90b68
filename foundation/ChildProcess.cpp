#include "foundation/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "foundation/Logging.h"
#include "foundation/Processes.h"
#include "foundation/SystemStatus.h"
#include "platform/Clock.h"
#include "platform/LastError.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Exec";

// The signer of an antimalware-protected process.
constexpr uint32_t kAntimalwareSigner = 3;

void StoreLastErrorAsSystemStatus() {
    SystemStatus::Set(Platform::GetLastError());
}

}  // namespace

// ---- Pipe ------------------------------------------------------------------------------------

Pipe::Pipe() {
    if (!Platform::OpenPipe(&read_, &write_, O_CLOEXEC)) {
        const int error = errno;
        GLOG(Logging::Error, "CreatePipe failed with error %d",
             static_cast<int>(Platform::Win32FromErrno(error).Value()));
    }
}

Pipe::~Pipe() = default;

void Pipe::CloseRead() {
    read_.Reset();
}

void Pipe::CloseWrite() {
    write_.Reset();
}

// ---- ProcessLauncher -------------------------------------------------------------------------

ProcessLauncher::ProcessLauncher() = default;

ProcessLauncher::~ProcessLauncher() {
    // Reap a child that has already ended so it does not linger as a zombie; one still
    // running is left alone, as closing its handle would.
    MutexGuard guard(processLock_);
    if (started_.load() && !ended_ && pid_ > 0) PollLocked();
}

Status ProcessLauncher::Launch(const Unicode& command, const Unicode& arguments, bool redirect,
                               bool showWindow, bool startSuspended, const Platform::UserCredentials* user,
                               const std::vector<std::string>* environment) {
    (void)showWindow;
    if (started_.load()) return GLOG_FAIL(Status::InvalidState);
    if (command.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);

    uint32_t signer = 0;
    Status status = Processes::GetProtectionSigner(static_cast<uint32_t>(::getpid()), &signer);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (signer == kAntimalwareSigner && redirect) {
        GLOG(Logging::Error,
             "Failing attempt to start child process using redirection from protected parent process");
        return Status::NotPermitted;
    }

    redirected_ = redirect;
    command_ = command;
    commandLine_ = command;
    if (!arguments.IsEmpty()) {
        const Status appended = commandLine_.Append(Unicode(" "));
        if (appended != Status::Success || commandLine_.Append(arguments) != Status::Success)
            return GLOG_FAIL(Status::OutOfMemory);
    }

    if (redirect && (!stdoutPipe_.IsValid() || !stderrPipe_.IsValid() || !stdinPipe_.IsValid())) {
        return GLOG_FAIL(Status::InvalidState);
    }

    Platform::SpawnOptions options;
    options.argv = Platform::SplitWindowsCommandLine(commandLine_.GetUtf8(true));
    if (options.argv.empty() || options.argv[0].empty()) return GLOG_FAIL(Status::InvalidParameter);
    if (redirect) {
        options.stdinFd = stdinPipe_.ReadEnd();
        options.stdoutFd = stdoutPipe_.WriteEnd();
        options.stderrFd = stderrPipe_.WriteEnd();
    }
    options.user = user;
    options.environment = environment;
    // Its own process group, so that ending it at its limit ends what it started too: a
    // descendant left running would keep running as root with nobody watching it.
    options.newProcessGroup = true;
    // A launch as another user is never suspended.
    options.suspended = startSuspended && user == nullptr;

    Platform::SpawnedProcess process;
    if (!Platform::Spawn(options, &process)) {
        StoreLastErrorAsSystemStatus();
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    if (redirect) {
        // The child holds its own ends now. Nothing is ever written to its input: closing
        // our end gives it end of file instead of a read that never returns.
        stdinPipe_.CloseWrite();
        stdinPipe_.CloseRead();
        stdoutPipe_.CloseWrite();
        stderrPipe_.CloseWrite();
    }
    {
        MutexGuard guard(processLock_);
        pid_ = process.Pid();
        startTicks_ = process.StartTicks();
        process_ = std::move(process);
    }
    started_.store(true);
    return Status::Success;
}

size_t ProcessLauncher::ReadPipe(Pipe& pipe, uint8_t* buffer, size_t maximum) {
    if (buffer == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return 0;
    }
    if (!redirected_ || pipe.ReadEnd() < 0) {
        GLOG_STATUS(Status::InvalidState);
        return 0;
    }
    int waiting = 0;
    if (::ioctl(pipe.ReadEnd(), FIONREAD, &waiting) != 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return 0;
    }
    if (waiting <= 0 || maximum == 0) return 0;
    const size_t want = std::min(static_cast<size_t>(waiting), maximum);
    ssize_t got;
    do {
        got = ::read(pipe.ReadEnd(), buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        GLOG_ERRNO_STATUS(Status::ExternalFailure, errno);
        return 0;
    }
    return static_cast<size_t>(got);
}

size_t ProcessLauncher::ReadStdout(uint8_t* buffer, size_t maximum) {
    return ReadPipe(stdoutPipe_, buffer, maximum);
}

size_t ProcessLauncher::ReadStderr(uint8_t* buffer, size_t maximum) {
    return ReadPipe(stderrPipe_, buffer, maximum);
}

int ProcessLauncher::PollLocked() {
    if (ended_ || pid_ <= 0) return 0;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    // ECHILD: someone else reaped it. Its state is unknown from now on and its pid may
    // already name another process, so this is a failure, never "still running".
    if (reaped < 0) return errno;
    if (reaped != pid_) return 0;
    ended_ = true;
    if (WIFEXITED(status)) {
        exitCode_ = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        exitCode_ = terminated_ && sig == SIGKILL ? terminateCode_ : 128u + static_cast<uint32_t>(sig);
    } else {
        exitCode_ = 0xFFFFFFFFu;
    }
    return 0;
}

void ProcessLauncher::StoreWaitError(int error) {
    // A child that is no longer ours to wait for is what an invalid process handle is.
    if (error == ECHILD) {
        SystemStatus::Set(static_cast<int32_t>(Platform::kErrorInvalidHandle));
    } else {
        SystemStatus::Set(Platform::Win32FromErrno(error));
    }
}

Status ProcessLauncher::GetExitCode(uint32_t* code) {
    if (code == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!started_.load()) return GLOG_FAIL(Status::InvalidState);
    MutexGuard guard(processLock_);
    if (pid_ <= 0) return GLOG_FAIL(Status::InvalidState);
    const int error = PollLocked();
    if (error != 0) {
        *code = 0xFFFFFFFFu;
        StoreWaitError(error);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    *code = ended_ ? exitCode_ : kStillActive;
    return Status::Success;
}

bool ProcessLauncher::IsRunning() {
    if (!started_.load()) return false;
    uint32_t code = 0;
    return GetExitCode(&code) == Status::Success && code == kStillActive;
}

Status ProcessLauncher::GetProcessId(uint32_t* pid) const {
    if (pid == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *pid = pid_ > 0 ? static_cast<uint32_t>(pid_) : 0;
    return Status::Success;
}

Status ProcessLauncher::Terminate(uint32_t exitCode) {
    if (!started_.load()) return GLOG_FAIL(Status::InvalidState);
    MutexGuard guard(processLock_);
    if (pid_ <= 0) return GLOG_FAIL(Status::InvalidState);
    const int error = PollLocked();
    if (error != 0) {
        // Reaped elsewhere: the pid may name a stranger by now. Nothing is signalled.
        StoreWaitError(error);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    if (ended_) return Status::Success;
    // The child is not yet reaped, so neither its pid nor its group id can have been given
    // to anyone else; the start time check guards against a reaper elsewhere in this
    // process. The whole group goes, so nothing the child started outlives it.
    if (!Platform::EndProcessGroup(pid_, startTicks_)) {
        SystemStatus::Set(Platform::GetLastError());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    terminated_ = true;
    terminateCode_ = exitCode;
    // A killed process ends at once unless the kernel holds it in an uninterruptible wait;
    // give it a few seconds, then let later queries find it ended.
    for (int attempt = 0; attempt < 5000 && !ended_; ++attempt) {
        if (PollLocked() != 0) break;
        if (!ended_) {
            struct timespec delay {
                0, 1000000
            };
            ::nanosleep(&delay, nullptr);
        }
    }
    return Status::Success;
}

Status ProcessLauncher::Resume() {
    if (!started_.load()) return GLOG_FAIL(Status::InvalidState);
    MutexGuard guard(processLock_);
    if (!process_.IsSuspended()) return GLOG_FAIL(Status::InvalidState);
    if (!process_.Resume()) {
        StoreLastErrorAsSystemStatus();
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    return Status::Success;
}

// ---- ChildProcess ----------------------------------------------------------------------------

struct ChildProcessState {
    explicit ChildProcessState(ChildProcessOptions settings) : options(std::move(settings)) {
        // A zero period would make the monitor spin.
        if (options.pollIntervalMs == 0) options.pollIntervalMs = ChildProcessOptions{}.pollIntervalMs;
    }

    ChildProcessOptions options;
    int64_t timeoutSeconds = 0;
    ProcessLauncher launcher;
    Thread monitor{"MonitoredProcessThread"};
    RecursiveMutex lock;
    std::vector<uint8_t> stdoutCapture;
    std::vector<uint8_t> stderrCapture;
    std::atomic<bool> killed{false};
    std::atomic<bool> timedOut{false};
    // Cuts the monitor's wait short once the child has been stopped.
    Signal wake;
};

ChildProcess::ChildProcess(ChildProcessOptions options)
    : state_(MakeShared<ChildProcessState>(std::move(options))) {}

ChildProcess::~ChildProcess() {
    if (state_) (void)Stop(0);  // a destructor has no one to tell
}

Status ChildProcess::Start(const Unicode& command, const Unicode& arguments, int64_t timeoutSeconds,
                           bool showWindow) {
    if (command.IsEmpty() || timeoutSeconds <= 0) return GLOG_FAIL(Status::InvalidParameter);
    if (!state_) return GLOG_FAIL(Status::OutOfMemory);
    state_->timeoutSeconds = timeoutSeconds;
    Status status = state_->launcher.Launch(command, arguments, true, showWindow, true, nullptr, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    const auto& startMonitor = state_->options.startMonitor;
    status = startMonitor ? startMonitor(&state_->monitor, &ChildProcess::MonitorThreadMain, state_.Get())
                          : state_->monitor.Start(&ChildProcess::MonitorThreadMain, state_.Get());
    if (status != Status::Success) {
        GLOG(Logging::Error, "Failed to start a thread to monitor an executed process (%s)",
             Status::ToString(status));
        // Nobody would ever let the child go or collect its output: end it now.
        (void)state_->launcher.Terminate(0);  // the start failure is the status
        state_->killed.store(true);
        return status;
    }
    return Status::Success;
}

bool ChildProcess::IsRunning() const {
    return state_ && state_->monitor.GetState() == Thread::kStateRunning;
}

Buffer ChildProcess::Take(Stream which, size_t* length) {
    if (!state_) {
        if (length != nullptr) *length = 0;
        return Buffer();
    }
    MutexGuard guard(state_->lock);
    std::vector<uint8_t>& capture = which == Stream::Stdout ? state_->stdoutCapture : state_->stderrCapture;
    Buffer out(capture.data(), capture.size());
    if (length != nullptr) *length = out.Size();
    std::vector<uint8_t>().swap(capture);
    return out;
}

Buffer ChildProcess::TakeStdout(size_t* length) {
    return Take(Stream::Stdout, length);
}

Buffer ChildProcess::TakeStderr(size_t* length) {
    return Take(Stream::Stderr, length);
}

Status ChildProcess::GetExitCode(uint32_t* code) {
    if (!state_) return GLOG_FAIL(Status::InvalidState);
    Status status = state_->launcher.GetExitCode(code);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (state_->timedOut.load() && *code != ProcessLauncher::kStillActive) return GLOG_FAIL(Status::Timeout);
    return Status::Success;
}

Status ChildProcess::Stop(uint32_t exitCode) {
    if (!state_) return Status::Success;
    if (state_->launcher.IsRunning()) {
        Status status = state_->launcher.Terminate(exitCode);
        if (status != Status::Success) return GLOG_FAIL(status);
        state_->killed.store(true);
    }
    state_->wake.Set();
    const int32_t monitorState = state_->monitor.GetState();
    if (monitorState == Thread::kStateRunning || monitorState == Thread::kStateFinished) {
        (void)state_->monitor.Join();  // Join logs its own failure
    }
    return Status::Success;
}

bool ChildProcess::WasKilled() const {
    return state_ && state_->killed.load();
}

bool ChildProcess::TimedOut() const {
    return state_ && state_->timedOut.load();
}

Status ChildProcess::DrainPipe(std::vector<uint8_t>* capture, ProcessLauncher* launcher, Stream which) {
    if (capture == nullptr || launcher == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (capture->size() >= kCaptureLimit) return Status::Success;
    const size_t room = kCaptureLimit - capture->size();
    size_t ask = 1024;
    if (room < ask) {
        ask = 1;
        while (ask * 2 <= room) ask *= 2;
    }
    std::vector<uint8_t> scratch;
    try {
        for (;;) {
            const size_t before = scratch.size();
            scratch.resize(before + ask);
            const size_t got = which == Stream::Stdout ? launcher->ReadStdout(scratch.data() + before, ask)
                                                       : launcher->ReadStderr(scratch.data() + before, ask);
            scratch.resize(before + got);
            if (got < ask) break;
            if (scratch.size() + 1024 > room) break;
            ask = 1024;
        }
        capture->insert(capture->end(), scratch.begin(), scratch.end());
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

uint32_t ChildProcess::MonitorThreadMain(void* argument) {
    auto* state = static_cast<ChildProcessState*>(argument);
    if (state == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return static_cast<uint32_t>(Status::InvalidInput);
    }
    Status status = state->launcher.Resume();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return static_cast<uint32_t>(int32_t{status});
    }

    const int64_t start = Platform::MonotonicNowNs();
    const int64_t limitNs =
        state->timeoutSeconds > INT64_MAX / 1000000000 ? INT64_MAX : state->timeoutSeconds * 1000000000;
    while (Platform::MonotonicNowNs() - start < limitNs && state->launcher.IsRunning()) {
        state->wake.Wait(state->options.pollIntervalMs);
        MutexGuard guard(state->lock);
        status = DrainPipe(&state->stdoutCapture, &state->launcher, Stream::Stdout);
        if (status == Status::Success)
            status = DrainPipe(&state->stderrCapture, &state->launcher, Stream::Stderr);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return static_cast<uint32_t>(int32_t{status});
        }
    }

    if (state->launcher.IsRunning()) {
        // Killed at its limit: reported as timed out, never as a clean exit.
        state->timedOut.store(true);
        status = state->launcher.Terminate(kTimedOutExitCode);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return static_cast<uint32_t>(int32_t{status});
        }
        state->killed.store(true);
    }

    MutexGuard guard(state->lock);
    (void)DrainPipe(&state->stdoutCapture, &state->launcher, Stream::Stdout);
    (void)DrainPipe(&state->stderrCapture, &state->launcher, Stream::Stderr);  // ended: keep output
    return 0;
}

}  // namespace gardelin
