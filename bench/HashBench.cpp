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
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/Hash.h"
#include "foundation/testing/PipeEnds.h"
#include "platform/Descriptor.h"

namespace {

constexpr size_t kFileSize = size_t{1} << 30;

// The temporary directory and file; global so that a signal can remove them.
char gDirectory[256];
char gFile[300];

void RemoveFiles() {
    if (gFile[0] != '\0') ::unlink(gFile);
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

bool MakeFile() {
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "hash-bench")) return false;
    std::snprintf(gFile, sizeof gFile, "%s/data.bin", gDirectory);
    gardelin::Platform::Descriptor fd(::open(gFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return false;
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
        ok = ::write(fd.Get(), chunk.data(), bytes) == static_cast<ssize_t>(bytes);
    }
    ok = fd.Close() == 0 && ok;
    return ok;
}

// openssl's hex digest of the file ("MD5(path)= hex").
std::string OpensslDigest(const char* option) {
    gardelin::testing::PipeEnds fds;
    if (!fds.Open(O_CLOEXEC)) return "";
    const bool ok = gardelin::bench::RunCommandToFd({"openssl", "dgst", option, gFile}, fds[1]);
    fds.Reset(1);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    fds.Reset(0);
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
        if (!gardelin::bench::RunCommand({"openssl", "dgst", option, gFile})) {
            state.SkipWithError("openssl dgst failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);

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
    gardelin::bench::MeanTimeCollector collector;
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
