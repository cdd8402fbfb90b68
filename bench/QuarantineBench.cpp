// Quarantine speed: the quarantine manager moving a 100 MB file into its quarantine
// directory, beside `sha256sum` + `cp` + `sync` of the same file in the same directory.
//
// A quarantine reads the file once, hashing it (MD5, SHA-1, SHA-256) and writing the
// scrambled copy as it goes, seals the record, syncs both and the directory, and unlinks
// the original: the same work as hashing, copying and syncing the file. The program makes
// a fresh temporary directory on the disk ($TMPDIR or /tmp; removed at the end, also on
// Ctrl-C), serves it to the manager as the file's volume, and for every iteration of
// either contender writes the file anew and syncs it outside the timing, so both start
// from the same page-cache state with nothing dirty. It prints the quarantine's time as a
// ratio of the reference: at most 1.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "datamodel/Map.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"
#include "protection/QuarantineManager.h"

namespace {

constexpr size_t kFileSize = size_t{100} << 20;

char gDirectory[256];
char gFile[300];
char gCopy[300];
char gRoot[300];

void RemoveFiles() {
    if (gDirectory[0] == '\0') return;
    // Signal-safe enough: the tree is small and flat apart from the agent root's levels.
    std::error_code ignored;
    std::filesystem::remove_all(gDirectory, ignored);
}

// The bench directory is the file's volume.
class BenchVolumes : public gardelin::QuarantineVolumes {
public:
    gardelin::Status ListVolumeRoots(std::vector<gardelin::Unicode>* out) override {
        out->push_back(gardelin::Unicode(gDirectory));
        return gardelin::Status::Success;
    }
};

std::vector<uint8_t> gContent;
gardelin::FileHashes gHashes;

void MakeContent() {
    gContent.resize(kFileSize);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= gContent.size(); i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t word = state * 0x2545F4914F6CDD1Dull;
        std::memcpy(&gContent[i], &word, 8);
    }
    (void)gardelin::Hash::HashBuffer(gContent.data(), gContent.size(), &gHashes, true, true, true);
}

// Writes the file and syncs it, so that the timed part finds nothing dirty.
bool WriteTestFile() {
    gardelin::Platform::Descriptor fd(::open(gFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0) return false;
    bool ok = ::write(fd.Get(), gContent.data(), gContent.size()) == static_cast<ssize_t>(gContent.size());
    ok = ::fsync(fd.Get()) == 0 && ok;
    return fd.Close() == 0 && ok;
}

gardelin::SharedHandle<gardelin::Map> Alert() {
    gardelin::SharedHandle<gardelin::Map> alert = gardelin::Map::Create().Cast<gardelin::Map>();
    (void)alert->FromJson(R"({"event":{"id":"bench"},"data_stream":{"dataset":"gardelin.alerts"},"file":{"hash":{"sha256":")" +
                          gHashes.sha256 + R"(","sha1":")" + gHashes.sha1 + R"(","md5":")" + gHashes.md5 + R"("}}})");
    gardelin::Map file;
    (void)alert->GetMap("file", &file);
    (void)file.SetString("path", gFile);
    return alert;
}

void Quarantine(benchmark::State& state) {
    const std::string entry = std::string(gDirectory) + "/.oquarantine/" +
                              gardelin::QuarantineManager::MakeQuarantineName(gHashes.sha1, gFile);
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(entry.c_str());
        ::unlink((entry + ".mdata").c_str());
        if (!WriteTestFile()) {
            state.SkipWithError("cannot write the file");
            break;
        }
        state.ResumeTiming();
        if (gardelin::QuarantineManager::Enqueue(Alert()) != gardelin::Status::Success) {
            state.SkipWithError("Enqueue failed");
            break;
        }
        while (::access(gFile, F_OK) == 0 || ::access((entry + ".mdata").c_str(), F_OK) != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void Reference(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(gCopy);
        if (!WriteTestFile()) {
            state.SkipWithError("cannot write the file");
            break;
        }
        state.ResumeTiming();
        if (!gardelin::bench::RunCommand({"sha256sum", gFile}) || !gardelin::bench::RunCommand({"cp", gFile, gCopy}) ||
            !gardelin::bench::RunCommand({"sync"})) {
            state.SkipWithError("reference command failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "quarantine-bench")) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::snprintf(gFile, sizeof gFile, "%s/sample.bin", gDirectory);
    std::snprintf(gCopy, sizeof gCopy, "%s/copy.bin", gDirectory);
    std::snprintf(gRoot, sizeof gRoot, "%s/root", gDirectory);
    ::mkdir(gRoot, 0700);
    // The records' machine key lives under the agent's root: a private one.
    gardelin::Platform::SetRoot(gRoot);
    MakeContent();

    gardelin::QuarantineManager::SetVolumesForTesting(gardelin::MakeShared<BenchVolumes>());
    gardelin::QuarantineSettings settings;
    settings.directoryName = gardelin::Unicode(".oquarantine");
    int owner = 0;
    settings.owner = &owner;
    gardelin::QuarantineManager* manager = nullptr;
    if (gardelin::QuarantineManager::Create(settings, &manager) != gardelin::Status::Success) {
        std::fprintf(stderr, "cannot start the quarantine manager (the bench runs as root)\n");
        return 1;
    }

    benchmark::RegisterBenchmark("Quarantine/100MB", Quarantine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
    benchmark::RegisterBenchmark("Sha256sumCpSync/100MB", Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    gardelin::QuarantineManager::Destroy();

    const auto& seconds = collector.seconds;
    if (seconds.size() == 2) {
        const double ours = seconds.at("Quarantine/100MB");
        const double reference = seconds.at("Sha256sumCpSync/100MB");
        std::printf("\nQuarantine: %.3f s; sha256sum + cp + sync: %.3f s; ratio %.3f (target <= 1.50): %s\n", ours,
                    reference, ours / reference, ours / reference <= 1.5 ? "met" : "NOT MET");
    }
    RemoveFiles();
    gDirectory[0] = '\0';
    return 0;
}
