// Starting programs: fork and exec of an argument vector, never through a shell.
//
// Everything the child needs (argument and environment arrays, the resolved program path,
// the supplementary groups of a user) is prepared in the parent before the fork; the child
// then makes system calls only (a forked copy of a multithreaded process may not allocate
// or take locks). Descriptors given for standard input, output and error become 0, 1 and
// 2 in the child; every other descriptor is closed there (close_range), so nothing of the
// agent leaks into a child whatever flags its descriptors carry.
//
// A suspended start stops the child at a start gate, after its descriptors and user are
// set up and before the exec; Resume opens the gate. Exec failures travel back over a
// close-on-exec pipe, so Spawn (or Resume for a gated child) reports them as errors
// instead of a child that dies at once.
//
// Every call sets the calling thread's last error (platform/LastError.h) when it fails.
// Thread-safe: nothing here keeps shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gardelin::Platform {

// The user a child runs as (the Linux form of a primary token).
struct UserCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct SpawnOptions {
    // argv[0] names the program: a path when it contains '/', else it is looked up in PATH.
    std::vector<std::string> argv;
    // Descriptors for the child's 0, 1 and 2; -1 gives /dev/null (input reads end of file).
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Stop the child at the start gate until Resume.
    bool suspended = false;
    // Switch to this user (groups from the user database) before the exec.
    const UserCredentials* user = nullptr;
    // "NAME=value" entries replacing the environment; null inherits the parent's. Either
    // way without the loader's variables (ChildEnvironment).
    const std::vector<std::string>* environment = nullptr;
    // Start a new session (the child leaves the caller's terminal and process group).
    bool newSession = false;
    // Make the child the leader of a new process group (its pgid is its pid), which its own
    // children join unless they leave it, so that EndProcessGroup ends them with it.
    bool newProcessGroup = false;
};

// One started child. The caller reaps it (waitpid) or hands the pid on; the gate, when
// the start was suspended, is closed by Resume or when the object goes (the child then
// ends at the gate without running the program).
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(SpawnedProcess&& other) noexcept;
    SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // The child's start time (clock ticks after boot, as /proc shows it), read while the
    // child could not yet have been reaped; 0 when it could not be read.
    uint64_t StartTicks() const { return startTicks_; }
    bool IsSuspended() const { return gateFd_ >= 0; }

    // Opens the start gate and waits for the exec's outcome. False (last error set) when
    // there is no gate or the program could not be executed (the child then exits 127).
    [[nodiscard]] bool Resume();

private:
    friend bool Spawn(const SpawnOptions& options, SpawnedProcess* out);
    void CloseFds();

    pid_t pid_ = -1;
    uint64_t startTicks_ = 0;
    int gateFd_ = -1;    // write end of the start gate
    int statusFd_ = -1;  // read end of the exec-status pipe while gated
};

// Starts a child. False with the last error set when the program cannot be found or run,
// or the child cannot be created; no child is left behind then.
[[nodiscard]] bool Spawn(const SpawnOptions& options, SpawnedProcess* out);

// The environment a child is given: the entries of `given`, or of this process's own
// environment when null, without the dynamic loader's variables (every name starting with
// "LD_") and without entries that have no '='.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>* given);

// For a forked child about to exec: every signal disposition back to the default and an
// empty signal mask, so nothing the parent ignores or blocks stays so in the program.
// Async-signal-safe (system calls only); Spawn's child does this itself.
void ResetSignalsForExec() noexcept;

// Ends a child started with newProcessGroup and every process still in its group with
// SIGKILL. The caller must not have reaped the child (a pid, and with it the group id, is
// not given to a new process before the old one is reaped); as a second guard nothing is
// signalled unless the pid still names the process with the recorded start time. False
// with the last error set when nothing was signalled: ERROR_INVALID_PARAMETER (87) when
// the pid no longer names that process (ended or reused), else the kill's error.
[[nodiscard]] bool EndProcessGroup(pid_t pid, uint64_t startTicks);

// Splits a Windows command line into arguments as the C runtime of a Windows program does:
// the program name ends at the first blank or tab unless quoted (no escapes in it); in
// the arguments 2n backslashes before a quote give n backslashes and toggle quoting,
// 2n+1 give n backslashes and a literal quote, other backslashes are literal, and "" inside
// quotes gives a literal quote.
std::vector<std::string> SplitWindowsCommandLine(const std::string& commandLine);

// The full path of a program name as exec would find it (PATH search for a bare name).
// False (last error 2) when there is none that may be executed.
[[nodiscard]] bool ResolveProgram(const std::string& name, std::string* path);

}  // namespace gardelin::Platform
