// Helpers of the benchmark programs: a temporary directory removed at the end (also on
// Ctrl-C), reference commands run directly (posix_spawn, never a shell), and a reporter
// that keeps each run's mean time.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace gardelin::bench {

namespace detail {

inline void (*gCleanup)() = nullptr;

inline void OnSignal(int signal) {
    if (gCleanup != nullptr) gCleanup();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Starts the program with `actions` applied, waits for it; true when it exits with 0.
inline bool SpawnAndWait(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace detail

// Calls `cleanup` at exit and on SIGINT or SIGTERM (the program then dies of the signal as
// it would have). `cleanup` must be safe in a signal handler (unlink, rmdir).
inline void RemoveAtExit(void (*cleanup)()) {
    detail::gCleanup = cleanup;
    ::signal(SIGINT, detail::OnSignal);
    ::signal(SIGTERM, detail::OnSignal);
    std::atexit(cleanup);
}

// Makes a fresh directory "<$TMPDIR or /tmp>/<name>-XXXXXX" into `path`; on failure `path`
// is left empty.
inline bool MakeTempDirectory(char* path, size_t size, const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::snprintf(path, size, "%s/%s-XXXXXX", base != nullptr ? base : "/tmp", name);
    if (::mkdtemp(path) == nullptr) {
        path[0] = '\0';
        return false;
    }
    return true;
}

// Runs a program (no shell) with its standard output thrown away; true when it exits with 0.
inline bool RunCommand(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    return detail::SpawnAndWait(arguments, &actions);
}

// As RunCommand, with the standard output going to the open descriptor `outFd`.
inline bool RunCommandToFd(const std::vector<std::string>& arguments, int outFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    return detail::SpawnAndWait(arguments, &actions);
}

// As RunCommand, with the standard output written to the file `outPath` (made or emptied).
inline bool RunCommandToFile(const std::vector<std::string>& arguments, const char* outPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return detail::SpawnAndWait(arguments, &actions);
}

// Keeps the mean real time (seconds) of every run, besides printing as usual. The key is the
// benchmark's name, followed by "/" and its arguments when it has any ("Lz4Compressor/3").
class MeanTimeCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                std::string key = run.run_name.function_name;
                if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
                seconds[key] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace gardelin::bench
