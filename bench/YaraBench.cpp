// YARA scanning: YaraLib::ScanBuffer over a set of files held in memory, beside the `yara`
// command (`yara -p 1`, one scanning thread) over the same files with the same rules
// precompiled by `yarac`.
//
// The program writes 64 files of 1 MiB (pseudo-random bytes with the rules' text strings
// sown through them) and a rule set shaped like the malware model's: 256 rules of one
// three-byte hex string each and 30 rules of one text string each. It compiles the rules
// with `yarac`, reads the files into memory once, checks that our hits name the same
// (rule, file) pairs as the command's output, then times one pass of ScanBuffer over every
// buffer and one run of the command over the directory (started with posix_spawn, never
// through a shell, its output sent to /dev/null). It prints our time as a ratio of the
// command's: at most 1.1. Everything is removed at the end, also on Ctrl-C.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchSupport.h"
#include "fileanalysis/YaraLib.h"

namespace {

constexpr int kFileCount = 64;
constexpr size_t kFileSize = size_t{1} << 20;
constexpr int kNgramRules = 256;
constexpr int kStringRules = 30;

// Paths made before any signal can arrive, so that the clean-up only unlinks.
char gDirectory[256];
char gFiles[kFileCount][320];
char gRules[320];
char gCompiled[320];
char gOutput[320];

void RemoveFiles() {
    for (auto& file : gFiles) {
        if (file[0] != '\0') ::unlink(file);
    }
    for (const char* path : {gRules, gCompiled, gOutput}) {
        if (path[0] != '\0') ::unlink(path);
    }
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

std::string TextString(int index) {
    return "suspicious_api_name_" + std::to_string(index);
}

std::string RuleSource() {
    std::ostringstream rules;
    uint32_t state = 2463534242u;
    for (int i = 0; i < kNgramRules; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02X %02X %02X", state & 0xFF, (state >> 8) & 0xFF, (state >> 16) & 0xFF);
        rules << "rule ngram_" << i << " { strings: $a = { " << hex << " } condition: $a }\n";
    }
    for (int i = 0; i < kStringRules; ++i) {
        rules << "rule string_" << 256 + i << " { strings: $a = \"" << TextString(i)
              << "\" ascii wide nocase condition: $a }\n";
    }
    return rules.str();
}

bool WriteFiles(std::vector<std::string>* contents) {
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "yara-bench")) return false;
    std::snprintf(gRules, sizeof gRules, "%s.rules.yar", gDirectory);
    std::snprintf(gCompiled, sizeof gCompiled, "%s.rules.yarc", gDirectory);
    std::snprintf(gOutput, sizeof gOutput, "%s.yara-output.txt", gDirectory);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int f = 0; f < kFileCount; ++f) {
        std::snprintf(gFiles[f], sizeof gFiles[f], "%s/file%02d.bin", gDirectory, f);
        std::string bytes(kFileSize, '\0');
        for (size_t i = 0; i < bytes.size(); i += sizeof(uint64_t)) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const uint64_t word = state * 0x2545F4914F6CDD1Dull;
            std::memcpy(&bytes[i], &word, sizeof word);
        }
        // A few of the text strings in every file, at places that differ from file to file.
        for (int s = 0; s < 4; ++s) {
            const std::string text = TextString((f * 7 + s * 11) % kStringRules);
            const size_t at = (static_cast<size_t>(f) * 131071 + static_cast<size_t>(s) * 262139) % (kFileSize - 64);
            bytes.replace(at, text.size(), text);
        }
        std::ofstream(gFiles[f], std::ios::binary) << bytes;
        contents->push_back(std::move(bytes));
    }
    std::ofstream(gRules) << RuleSource();
    return gardelin::bench::RunCommand({"yarac", gRules, gCompiled});
}

std::vector<std::string>* gContents = nullptr;

bool ScanAll(std::set<std::pair<std::string, int>>* pairs) {
    gardelin::YaraLib* yara = gardelin::YaraLib::Get();
    for (int f = 0; f < kFileCount; ++f) {
        const std::string& bytes = (*gContents)[f];
        std::vector<gardelin::SharedHandle<gardelin::YaraHit>> hits;
        if (yara->ScanBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "bench", 0, false, &hits) !=
            gardelin::Status::Success) {
            return false;
        }
        if (pairs != nullptr) {
            for (const auto& hit : hits) pairs->emplace(hit->ruleIdentifier, f);
        }
    }
    return true;
}

// The (rule, file) pairs of the command's output lines "rule path".
std::set<std::pair<std::string, int>> CommandPairs() {
    std::set<std::pair<std::string, int>> pairs;
    if (!gardelin::bench::RunCommandToFile({"yara", "-p", "1", "-C", gCompiled, gDirectory}, gOutput)) return pairs;
    std::ifstream output(gOutput);
    std::string rule;
    std::string path;
    while (output >> rule >> path) {
        for (int f = 0; f < kFileCount; ++f) {
            if (path == gFiles[f]) pairs.emplace(rule, f);
        }
    }
    return pairs;
}

void ScanBuffers(benchmark::State& state) {
    for (auto _ : state) {
        if (!ScanAll(nullptr)) {
            state.SkipWithError("ScanBuffer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileCount * static_cast<int64_t>(kFileSize));
}

void YaraCommand(benchmark::State& state) {
    for (auto _ : state) {
        if (!gardelin::bench::RunCommand({"yara", "-p", "1", "-C", gCompiled, gDirectory})) {
            state.SkipWithError("yara failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileCount * static_cast<int64_t>(kFileSize));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);

    std::printf("Writing %d files of 1 MiB and compiling the rules...\n", kFileCount);
    std::vector<std::string> contents;
    if (!WriteFiles(&contents)) {
        std::fprintf(stderr, "cannot write the files or compile the rules with yarac in %s\n", gDirectory);
        return 1;
    }
    gContents = &contents;
    if (gardelin::YaraLib::Create() != gardelin::Status::Success ||
        gardelin::YaraLib::Get()->AddRules(RuleSource().c_str(), "bench", "bench") != gardelin::Status::Success) {
        std::fprintf(stderr, "cannot set up the YARA engine\n");
        return 1;
    }

    // Warm the page cache and check that both find the same (rule, file) pairs.
    std::set<std::pair<std::string, int>> ours;
    if (!ScanAll(&ours)) {
        std::fprintf(stderr, "YaraLib::ScanBuffer failed\n");
        return 1;
    }
    const std::set<std::pair<std::string, int>> theirs = CommandPairs();
    std::printf("Hits: %zu (rule, file) pairs, %s the yara command's %zu\n", ours.size(),
                ours == theirs ? "equal to" : "DIFFERENT FROM", theirs.size());
    if (ours != theirs || ours.empty()) return 1;

    benchmark::RegisterBenchmark("YaraLib::ScanBuffer", ScanBuffers)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
    benchmark::RegisterBenchmark("yara -p 1", YaraCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto& seconds = collector.seconds;
    if (seconds.count("YaraLib::ScanBuffer") && seconds.count("yara -p 1")) {
        const double ours_ = seconds.at("YaraLib::ScanBuffer");
        const double reference = seconds.at("yara -p 1");
        std::printf("\nScanBuffer over %d MiB in memory: %.1f ms; yara -p 1 over the files: %.1f ms; ratio %.3f "
                    "(target <= 1.10): %s\n",
                    kFileCount, ours_ * 1e3, reference * 1e3, ours_ / reference,
                    ours_ / reference <= 1.10 ? "met" : "NOT MET");
    }
    gardelin::YaraLib::Delete();
    RemoveFiles();
    std::memset(gFiles, 0, sizeof gFiles);
    gDirectory[0] = gRules[0] = gCompiled[0] = gOutput[0] = '\0';
    return 0;
}
