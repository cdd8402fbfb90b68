// File hashing speed: Hash::HashFile computing MD5, SHA-1 and SHA-256 of a 1 GiB file in
// one pass, beside `openssl dgst` run once per digest on the same file.
//
// The program writes a 1 GiB file of pseudo-random bytes into a fresh temporary directory
// (removed at the end, also on Ctrl-C), reads it once so that every contender finds it in
// the page cache, checks that our three digests equal openssl's, then times the one pass
// and each `openssl dgst` run (started with posix_spawn, never through a shell, its output
// sent to /dev/null). It prints the one pass's time as a ratio of the three openssl runs
// together: reading the file once for three digests should cost no more than 1.1 times
// three separate passes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/Hash.h"

extern char** environ;

namespace {

constexpr size_t kFileSize = size_t{1} << 30;

// The temporary directory and file; global so that a signal can remove them.
char gDirectory[256];
char gFile[300];

void RemoveFiles() {
    if (gFile[0] != '\0') ::unlink(gFile);
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

void OnSignal(int signal) {
    RemoveFiles();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

bool MakeFile() {
    const char* base = std::getenv("TMPDIR");
    std::snprintf(gDirectory, sizeof gDirectory, "%s/hash-bench-XXXXXX", base != nullptr ? base : "/tmp");
    if (::mkdtemp(gDirectory) == nullptr) {
        gDirectory[0] = '\0';
        return false;
    }
    std::snprintf(gFile, sizeof gFile, "%s/data.bin", gDirectory);
    const int fd = ::open(gFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (size_t written = 0; ok && written < kFileSize; written += chunk.size() * sizeof(uint64_t)) {
        for (uint64_t& word : chunk) {  // xorshift64*: fast and incompressible enough
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
        }
        const size_t bytes = chunk.size() * sizeof(uint64_t);
        ok = ::write(fd, chunk.data(), bytes) == static_cast<ssize_t>(bytes);
    }
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// Runs a program (no shell) with its standard output going to `outFd` (or /dev/null when
// -1); true when it exits with 0.
bool Run(const std::vector<std::string>& arguments, int outFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// openssl's hex digest of the file ("MD5(path)= hex").
std::string OpensslDigest(const char* option) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    const bool ok = Run({"openssl", "dgst", option, gFile}, fds[1]);
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    const size_t equals = text.rfind("= ");
    if (!ok || equals == std::string::npos) return "";
    std::string hex = text.substr(equals + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return hex;
}

void OnePass(benchmark::State& state) {
    for (auto _ : state) {
        gardelin::FileHashes hashes;
        if (gardelin::Hash::HashFile(gardelin::Unicode(gFile), &hashes, true, true, true, 0, false) !=
            gardelin::Status::Success) {
            state.SkipWithError("HashFile failed");
            break;
        }
        benchmark::DoNotOptimize(hashes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void OpensslDgst(benchmark::State& state, const char* option) {
    for (auto _ : state) {
        if (!Run({"openssl", "dgst", option, gFile})) {
            state.SkipWithError("openssl dgst failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

// Keeps the mean real time (seconds) of every run by name, besides printing as usual.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ::signal(SIGINT, OnSignal);
    ::signal(SIGTERM, OnSignal);
    std::atexit(RemoveFiles);

    std::printf("Writing a 1 GiB file...\n");
    if (!MakeFile()) {
        std::fprintf(stderr, "cannot write the test file in %s\n", gDirectory);
        return 1;
    }

    // Warm the page cache and check the digests against openssl's.
    gardelin::FileHashes hashes;
    if (gardelin::Hash::HashFile(gardelin::Unicode(gFile), &hashes, true, true, true, 0, false) !=
        gardelin::Status::Success) {
        std::fprintf(stderr, "Hash::HashFile failed\n");
        return 1;
    }
    const bool agree = hashes.md5 == OpensslDigest("-md5") && hashes.sha1 == OpensslDigest("-sha1") &&
                       hashes.sha256 == OpensslDigest("-sha256");
    std::printf("Digests %s openssl's\n", agree ? "equal" : "DIFFER FROM");
    if (!agree) return 1;

    benchmark::RegisterBenchmark("HashFile/md5+sha1+sha256", OnePass)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    for (const char* option : {"-md5", "-sha1", "-sha256"}) {
        benchmark::RegisterBenchmark((std::string("OpensslDgst/") + (option + 1)).c_str(), OpensslDgst,
                                     option)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto& seconds = collector.seconds;
    if (seconds.size() == 4) {
        const double ours = seconds.at("HashFile/md5+sha1+sha256");
        const double reference =
            seconds.at("OpensslDgst/md5") + seconds.at("OpensslDgst/sha1") + seconds.at("OpensslDgst/sha256");
        std::printf(
            "\nOne pass: %.3f s; openssl dgst md5 + sha1 + sha256: %.3f s; ratio %.3f (target <= 1.10): %s\n",
            ours, reference, ours / reference, ours / reference <= 1.10 ? "met" : "NOT MET");
    }
    RemoveFiles();
    gFile[0] = gDirectory[0] = '\0';
    return 0;
}
