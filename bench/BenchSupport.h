// Helpers of the benchmark programs: a temporary directory removed at the end (also on
// Ctrl-C), reference commands run directly (posix_spawn, never a shell), and reporters that
// keep each run's mean time, rate or speed for the comparison a program prints at the end.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/Memory.h"
#include "platform/Descriptor.h"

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

// Writes `content` into a new file at `path` (mode 0600; an existing file is not replaced).
inline bool WriteNewFile(const char* path, const std::string& content) {
    Platform::Descriptor fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd.Get(), content.data() + done, content.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    return fd.Close() == 0 && done == content.size();
}

// The short form (GARDELIN_BENCH_SHORT=1, as the test build's CTest entries run it): few
// rounds and items, for a run that only shows the program still works end to end.
inline bool ShortForm() {
    const char* value = std::getenv("GARDELIN_BENCH_SHORT");
    return value != nullptr && std::string(value) == "1";
}

// `full`, or `shortForm` in the short form.
template <typename T>
inline T FullOrShort(T full, T shortForm) {
    return ShortForm() ? shortForm : full;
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

// Tunes the allocator as the agent does at start, unless GARDELIN_BENCH_UNTUNED=1 keeps the
// C library's defaults; *tuned says which. False, with a message, when tuning fails.
inline bool TuneAllocatorAsTheAgent(bool* tuned) {
    const char* untuned = std::getenv("GARDELIN_BENCH_UNTUNED");
    *tuned = untuned == nullptr || std::string(untuned) != "1";
    if (*tuned && gardelin::Memory::TuneAllocator() != gardelin::Status::Success) {
        std::fprintf(stderr, "could not tune the allocator\n");
        return false;
    }
    return true;
}

// Keeps items per second of wall time of every run by function name, besides printing as
// usual; one iteration of a run handles itemsPerIteration(function name) items.
class RateCollector : public benchmark::ConsoleReporter {
public:
    explicit RateCollector(std::function<double(const std::string&)> itemsPerIteration)
        : itemsPerIteration_(std::move(itemsPerIteration)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && run.real_accumulated_time > 0) {
                const std::string& name = run.run_name.function_name;
                rates[name] = static_cast<double>(run.iterations) * itemsPerIteration_(name) /
                              run.real_accumulated_time;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;

private:
    std::function<double(const std::string&)> itemsPerIteration_;
};

// Keeps each run's bytes per second by benchmark name, besides printing as usual.
class SpeedCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) speeds[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> speeds;
};

// The real PE images on this machine: the mingw-w64 runtime DLLs and mono's assemblies
// (`make bench` installs both), every regular .dll or .exe file that starts with "MZ".
inline std::vector<std::string> FindPeImages() {
    static constexpr const char* kRoots[] = {"/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32",
                                             "/usr/x86_64-w64-mingw32/lib", "/usr/i686-w64-mingw32/lib",
                                             "/usr/lib/mono"};
    std::vector<std::string> files;
    for (const char* root : kRoots) {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            const std::string extension = it->path().extension().string();
            if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
            if (extension != ".dll" && extension != ".exe") continue;
            std::ifstream in(it->path(), std::ios::binary);
            char mz[2] = {};
            if (in.read(mz, 2) && mz[0] == 'M' && mz[1] == 'Z') files.push_back(it->path().string());
        }
    }
    return files;
}

}  // namespace gardelin::bench
