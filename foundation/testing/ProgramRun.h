// One run of one of the system's real programs under a test's temporary root, for the
// end-to-end tests: standard output and error go to one file, the exit code is waited for
// without fixed sleeps, and a run still alive when its object goes is killed.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/Files.h"
#include "foundation/testing/Wait.h"
#include "platform/Descriptor.h"

namespace gardelin::testing {

// How long a real program may take to start, write what is waited for, or end (scaled,
// Wait.h): a sanitizer build of the agent takes seconds of processor time to start, and far
// longer on a loaded machine, where two of them started at once were still silent after 10 s.
inline constexpr std::chrono::milliseconds kProgramWaitLimit{60000};

// What a run may change from the plain console run. Every field has its own initializer so
// that a designated initializer may name only the fields it changes.
struct ProgramRunOptions {
    // NOTIFY_SOCKET of a service run; none when empty.
    std::string notifySocket{};
    // The user (and group) the program runs as; 0 keeps the test's own.
    uid_t uid = 0;
    // A file of its own for standard error; empty: it joins standard output.
    std::string errorPath{};
    // A descriptor standard output goes to in place of the output file (a pipe the test
    // reads, say); the caller keeps and closes it.
    int outputFd = -1;
    // More "NAME=value" variables for the program's environment.
    std::vector<std::string> environment{};
    // The program's limit of open descriptors, soft and hard alike; 0 keeps the test's own.
    rlim_t openFileLimit = 0;
    // A descriptor standard input comes from (a pipe the test writes, say); -1 keeps the
    // test's own. The caller keeps and closes it.
    int inputFd = -1;
    // The cgroup.procs file of a cgroup v2 the program runs in; empty keeps the test's own.
    std::string cgroupProcs{};
    // A cgroup v2 directory: the program runs in it, in a cgroup and a mount namespace of its
    // own where the cgroup v2 hierarchy is mounted at /sys/fs/cgroup with that directory as
    // its root, as a stock Debian 12 mounts it (root only); empty: the machine's own.
    std::string cgroupNamespace{};
};

class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::string& root, std::vector<std::string> arguments,
               const std::string& outputPath, const ProgramRunOptions& options = {})
        : outputPath_(outputPath), errorPath_(options.errorPath) {
        std::vector<std::string> environment = {"CORVANE_ROOT=" + root, "PATH=/usr/bin:/bin"};
        if (!options.notifySocket.empty()) environment.push_back("NOTIFY_SOCKET=" + options.notifySocket);
        environment.insert(environment.end(), options.environment.begin(), options.environment.end());
        arguments.insert(arguments.begin(), program);
        // Everything the child touches is made before the fork: a fork of a threaded process
        // may only make system calls.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        // The descriptors this run opened itself; a descriptor of the caller's stays open.
        Platform::Descriptor ownOutput(options.outputFd >= 0 ? -1 : OpenForWriting(outputPath));
        Platform::Descriptor ownError(errorPath_.empty() ? -1 : OpenForWriting(errorPath_));
        const int output = options.outputFd >= 0 ? options.outputFd : ownOutput.Get();
        const int error = errorPath_.empty() ? output : ownError.Get();
        const uid_t uid = options.uid;
        const struct rlimit openFiles {options.openFileLimit, options.openFileLimit};
        const int input = options.inputFd;
        const std::string procs =
            options.cgroupNamespace.empty() ? options.cgroupProcs : options.cgroupNamespace + "/cgroup.procs";
        Platform::Descriptor cgroup(procs.empty() ? -1 : ::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
        const bool joinCgroup = !procs.empty();
        const bool ownNamespaces = !options.cgroupNamespace.empty();
        pid_ = ::fork();
        if (pid_ == 0) {
            // "0" moves the writer itself.
            if (joinCgroup && (cgroup.Get() < 0 || ::write(cgroup.Get(), "0", 1) != 1)) ::_exit(127);
            if (input >= 0) ::dup2(input, STDIN_FILENO);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(error, STDERR_FILENO);
            if (openFiles.rlim_cur != 0 && ::setrlimit(RLIMIT_NOFILE, &openFiles) != 0) ::_exit(127);
            // Joined first: the new cgroup namespace's root is the cgroup the process is in.
            if (ownNamespaces &&
                (::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0)) {
                ::_exit(127);
            }
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ownOutput.Reset();
        ownError.Reset();
        cgroup.Reset();
    }
    ~ProgramRun() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Output() const { return ReadFile(outputPath_); }
    // Standard error when it has a file of its own; otherwise it is part of Output().
    std::string ErrorOutput() const { return ReadFile(errorPath_); }
    bool Contains(const std::string& text) const { return Output().find(text) != std::string::npos; }
    // Gives up early when the program has ended without writing it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = kProgramWaitLimit) {
        return Eventually([&] { return Contains(text) || Exited(); }, limit) && Contains(text);
    }

    // True once the program has ended (its exit code is then kept); never waits.
    bool Exited() {
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    bool Running() { return !Exited(); }
    // The exit code, or -1 when the program did not end in time (it is killed later).
    int Wait(std::chrono::milliseconds limit = kProgramWaitLimit) {
        return Eventually([&] { return Exited(); }, limit) ? exitCode_ : -1;
    }
    void Signal(int number) {
        if (!exited_) ::kill(pid_, number);
    }

private:
    static int OpenForWriting(const std::string& path) {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    std::string outputPath_;
    std::string errorPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

}  // namespace gardelin::testing
