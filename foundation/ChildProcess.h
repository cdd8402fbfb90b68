// Starting other programs (log source "Exec").
//
// ProcessLauncher starts one process from a Windows-form command line (the command, one
// blank and the arguments, exactly as given; split into an argument vector by the Windows
// C runtime's rules and run without a shell), optionally as another user, with its own
// environment, suspended at a start gate, and with standard output and error redirected
// into pipes that the caller reads without blocking. The child's standard input is a pipe
// whose writing end is closed at once, so a child that reads it sees end of file.
//
// ChildProcess runs a command with captured output under a time limit: the child starts
// suspended, a monitor thread ("MonitoredProcessThread") lets it go, collects its output
// once a second (ChildProcessOptions::pollIntervalMs) into captures capped at 52,428,800
// bytes each, and kills it at the first check at or after the limit. A child killed at its
// limit reports -17 "Timeout occurred" from GetExitCode (with kTimedOutExitCode), never a
// success.
//
// Threads: a launcher's queries, reads and termination may be called from several threads
// (its process state has its own lock). ChildProcess copies share one child; the monitor
// and the Take calls share the captures under the state's lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"
#include "platform/Descriptor.h"
#include "platform/Spawn.h"

namespace gardelin {

// One anonymous pipe, both ends close-on-exec; -1 for an end that could not be created.
class Pipe {
public:
    static constexpr size_t kBufferSize = 32768;

    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int ReadEnd() const { return read_.Get(); }
    int WriteEnd() const { return write_.Get(); }
    bool IsValid() const { return read_.Valid() && write_.Valid(); }
    void CloseRead();
    void CloseWrite();

private:
    Platform::Descriptor read_;
    Platform::Descriptor write_;
};

class ProcessLauncher {
public:
    // The code of a process that has not ended (STILL_ACTIVE).
    static constexpr uint32_t kStillActive = 259;

    ProcessLauncher();
    // Closes the pipes; a child still running is left running (as a closed handle would).
    ~ProcessLauncher();
    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;

    // -4 (InvalidState) when already started or (with redirection) a pipe is missing;
    // -2 (InvalidParameter) empty command; -15 (NotPermitted) redirection asked for by a
    // protected process; -5 (ExternalFailure, system status) when the program cannot be
    // started. User launches are never suspended. showWindow has no effect here (no desktop).
    Status Launch(const Unicode& command, const Unicode& arguments, bool redirect, bool showWindow,
                  bool startSuspended, const Platform::UserCredentials* user,
                  const std::vector<std::string>* environment);

    // Bytes waiting in the pipe, up to maximum; never blocks. 0 when nothing waits or on
    // failure (-2 (InvalidParameter) null buffer, -4 (InvalidState) not redirected,
    // -5 (ExternalFailure) read failure: logged).
    size_t ReadStdout(uint8_t* buffer, size_t maximum);
    size_t ReadStderr(uint8_t* buffer, size_t maximum);

    // 259 while running; the exit code once ended (128 + signal for a signal other than
    // our own termination, whose code is the one given to Terminate). -2 (InvalidParameter)
    // null out; -4 (InvalidState) not started; -5 (ExternalFailure, system status) with
    // 0xFFFFFFFF when the state cannot be read, as when the child was reaped by someone else
    // (its pid may name another process by then).
    Status GetExitCode(uint32_t* code);
    // Started, GetExitCode succeeds and the code is 259.
    bool IsRunning();
    Status GetProcessId(uint32_t* pid) const;
    // -4 (InvalidState) not started; 0 when already ended; else kills the process and
    // everything still in its process group, its exit code then the one given.
    // -5 (ExternalFailure, system status) when it cannot be killed, or when its state cannot
    // be read or its pid no longer names it (its start time differs): nothing is signalled
    // then.
    Status Terminate(uint32_t exitCode);
    // Lets a suspended child run (the start gate in place of resuming its thread):
    // -4 (InvalidState) not started or not suspended; -5 (ExternalFailure, system status) when
    // the program could not be run.
    Status Resume();

    const Unicode& GetCommand() const { return command_; }
    const Unicode& GetCommandLine() const { return commandLine_; }

private:
    size_t ReadPipe(Pipe& pipe, uint8_t* buffer, size_t maximum);
    // With processLock_ held: reaps the child when it has ended. 0, or the errno of a
    // failed wait (ECHILD when the child was reaped elsewhere).
    int PollLocked();
    // Stores the system status of a failed wait.
    static void StoreWaitError(int error);

    Unicode command_;
    Unicode commandLine_;
    Platform::SpawnedProcess process_;
    pid_t pid_ = 0;
    uint64_t startTicks_ = 0;
    Pipe stdoutPipe_;
    Pipe stderrPipe_;
    Pipe stdinPipe_;
    std::atomic<bool> started_{false};
    bool redirected_ = false;

    StandardMutex processLock_;
    bool ended_ = false;
    bool terminated_ = false;
    uint32_t exitCode_ = 0;
    uint32_t terminateCode_ = 0;
};

// How a ChildProcess's monitor runs; the defaults are what the agent uses.
struct ChildProcessOptions {
    // How often the monitor collects the output and checks the limit (0: the default).
    uint32_t pollIntervalMs = 1000;
    // Starts the monitor thread; empty: Thread::Start.
    std::function<Status(Thread* monitor, Thread::Routine routine, void* argument)> startMonitor;
};

struct ChildProcessState;

class ChildProcess {
public:
    // Each capture keeps at most this many bytes.
    static constexpr size_t kCaptureLimit = 0x3200000;
    // The exit code reported for a child killed at its time limit (ERROR_TIMEOUT).
    static constexpr uint32_t kTimedOutExitCode = 1460;

    enum class Stream { Stdout, Stderr };

    explicit ChildProcess(ChildProcessOptions options = {});
    ChildProcess(const ChildProcess& other) = default;
    ChildProcess& operator=(const ChildProcess& other) = default;
    // Stop(0) (every copy does this), then releases the shared child.
    ~ChildProcess();

    // -2 (InvalidParameter) empty command or a limit not above 0; -6 (OutOfMemory) no state;
    // the launcher's failure; the monitor thread's failure (logged, the suspended child then
    // killed). 0 once the monitor runs.
    Status Start(const Unicode& command, const Unicode& arguments, int64_t timeoutSeconds, bool showWindow);
    // True while the monitor runs: the child has not ended, or its final output is not yet
    // collected.
    bool IsRunning() const;
    // The capture so far (zero bytes follow it), which is then emptied; its length in
    // *length when asked for.
    Buffer TakeStdout(size_t* length = nullptr);
    Buffer TakeStderr(size_t* length = nullptr);
    // The launcher's answer; -17 (Timeout, with kTimedOutExitCode) for a child killed at its
    // limit.
    Status GetExitCode(uint32_t* code);
    // Kills a running child with the code, then waits for the monitor. 0 unless the kill
    // fails.
    Status Stop(uint32_t exitCode);
    // The child was killed (time limit or Stop); it was killed at its time limit.
    bool WasKilled() const;
    bool TimedOut() const;

    // Appends what waits in one of the launcher's pipes to the capture, within the cap.
    static Status DrainPipe(std::vector<uint8_t>* capture, ProcessLauncher* launcher, Stream which);
    // The monitor's routine; the argument is the ChildProcessState.
    static uint32_t MonitorThreadMain(void* state);

private:
    Buffer Take(Stream which, size_t* length);

    SharedHandle<ChildProcessState> state_;
};

}  // namespace gardelin
