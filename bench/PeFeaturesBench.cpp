// PE feature vectors: PeInfo::GetFeaturesFromPath (the file read, its byte histogram, a
// Features parse with the model's YARA scan, the 3,433 members) over the real PE files
// installed on the machine, beside `yara -p 1` with the same rules over the same files in
// the same run.
//
// The rules are the model's, built by the rule builders from a test n-gram list (256
// pseudo-random three-byte strings) and the built-in suspicious strings. The files are the
// mingw-w64 runtime DLLs and mono's assemblies (scripts/install-deps.sh --bench installs
// both): every *.dll and *.exe under their directories that starts with "MZ". The command
// scans a temporary directory of symbolic links to them (one process per iteration, started
// with posix_spawn, its output sent to /dev/null). Our time is printed as a ratio of the
// command's: at most 1.3. Everything is removed at the end, also on Ctrl-C.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "fileanalysis/PeFeatures.h"
#include "fileanalysis/PeInfo.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/Encoding.h"
#include "foundation/Memory.h"

namespace {

constexpr int kNgrams = 256;

// Paths made before any signal can arrive, so that the clean-up only unlinks.
char gDirectory[256];
char gRules[320];
// Filled before the clean-up is registered and only read by it (constructed before it is
// registered, so destroyed after it has run at exit).
std::vector<std::string> gLinks;

void RemoveFiles() {
    for (const std::string& link : gLinks) ::unlink(link.c_str());
    if (gRules[0] != '\0') ::unlink(gRules);
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

// The test n-gram list: one base64 line of three pseudo-random bytes per rule.
std::string NgramList() {
    std::string list;
    uint32_t state = 2463534242u;
    for (int i = 0; i < kNgrams; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const uint8_t bytes[3] = {static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8),
                                  static_cast<uint8_t>(state >> 16)};
        char* text = nullptr;
        size_t length = 0;
        if (gardelin::Encoding::Base64Encode(bytes, sizeof bytes, &text, &length) != gardelin::Status::Success) return {};
        list.append(text, length);
        list.push_back('\n');
        gardelin::Memory::Free(text);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::vector<std::string> files = gardelin::bench::FindPeImages();
    if (files.empty()) {
        std::fprintf(stderr, "no PE files found (scripts/install-deps.sh --bench installs them)\n");
        return 1;
    }

    std::string ngramRules;
    std::string stringRules;
    if (gardelin::PeFeatures::BuildNgramRules(NgramList(), 0, &ngramRules) != gardelin::Status::Success ||
        gardelin::PeFeatures::BuildBadStringRules(256, &stringRules) != gardelin::Status::Success) {
        std::fprintf(stderr, "the model rules could not be built\n");
        return 1;
    }
    const std::string rules = ngramRules + stringRules;
    if (gardelin::YaraLib::Create() != gardelin::Status::Success ||
        gardelin::YaraLib::Get()->AddRules(rules.c_str(), gardelin::PeInfo::kModelRuleSet, "model") !=
            gardelin::Status::Success) {
        std::fprintf(stderr, "the model rules do not compile\n");
        return 1;
    }

    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "pe-features-bench")) return 1;
    std::snprintf(gRules, sizeof gRules, "%s.rules.yar", gDirectory);
    for (size_t i = 0; i < files.size(); ++i) gLinks.push_back(std::string(gDirectory) + "/" + std::to_string(i) + ".bin");
    gardelin::bench::RemoveAtExit(RemoveFiles);
    std::ofstream(gRules) << rules;
    for (size_t i = 0; i < files.size(); ++i) {
        if (::symlink(files[i].c_str(), gLinks[i].c_str()) != 0) return 1;
    }

    uint64_t bytes = 0;
    size_t computed = 0;
    for (const std::string& file : files) {
        bytes += std::filesystem::file_size(file);
        gardelin::PeInfo info;
        float* vector = nullptr;
        uint32_t count = 0;
        if (info.GetFeaturesFromPath(gardelin::Unicode(file), &vector, &count) == gardelin::Status::Success) ++computed;
        gardelin::Memory::Free(vector);
    }
    const std::vector<std::string> reference = {"yara", "-p", "1", "-r", gRules, gDirectory};
    const bool oracle = gardelin::bench::RunCommand(reference);
    std::printf("%zu PE files (%.1f MiB), %zu feature vectors; yara -p 1: %s\n", files.size(),
                static_cast<double>(bytes) / (1 << 20), computed, oracle ? "ok" : "failed");
    if (!oracle) return 1;

    benchmark::RegisterBenchmark("PeFeatureVectors", [&](benchmark::State& state) {
        for (auto _ : state) {
            for (const std::string& file : files) {
                gardelin::PeInfo info;
                float* vector = nullptr;
                uint32_t count = 0;
                info.GetFeaturesFromPath(gardelin::Unicode(file), &vector, &count);
                benchmark::DoNotOptimize(vector);
                gardelin::Memory::Free(vector);
            }
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("YaraCommand", [&](benchmark::State& state) {
        for (auto _ : state) {
            if (!gardelin::bench::RunCommand(reference)) {
                state.SkipWithError("yara failed");
                break;
            }
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime();

    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    gardelin::YaraLib::Delete();

    const double ours = collector.seconds["PeFeatureVectors"];
    const double theirs = collector.seconds["YaraCommand"];
    if (ours <= 0 || theirs <= 0) return 1;
    const double ratio = ours / theirs;
    std::printf("Feature vectors take %.2fx the time of yara -p 1 with the same rules (target: at most 1.3x): %s\n",
                ratio, ratio <= 1.3 ? "ok" : "SLOWER");
    return 0;
}
