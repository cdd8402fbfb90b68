// PE parsing speed: a Full parse (PeInfo::ParseFile: the whole file read, headers, sections,
// imports, exports, resources, debug paths, overlay, signer and version strings) of the real
// PE files installed on the machine, beside `x86_64-w64-mingw32-objdump -p` over the same
// files in the same run.
//
// The files are the mingw-w64 runtime DLLs and mono's assemblies (scripts/install-deps.sh
// --bench installs both), every *.dll and *.exe under their directories that starts with
// "MZ". Each iteration parses every file once; the reference runs once per iteration over
// all files (one process, started with posix_spawn, its output sent to /dev/null). Our time
// is printed as a ratio of the reference's: at most 0.5. The allocator is tuned as the agent
// tunes it (GARDELIN_BENCH_UNTUNED=1 keeps the C library's defaults). Reading each file
// whole into a zeroed block (File::ReadAllRaw) is most of the parse's time, and that read
// costs several times more under the tuned allocator than under the defaults.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Strings.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool tuned = false;
    if (!gardelin::bench::TuneAllocatorAsTheAgent(&tuned)) return 1;
    const std::vector<std::string> files = gardelin::bench::FindPeImages();
    if (files.empty()) {
        std::fprintf(stderr, "no PE files found (scripts/install-deps.sh --bench installs them)\n");
        return 1;
    }
    std::vector<std::u16string> paths;
    uint64_t bytes = 0;
    size_t parsed = 0;
    for (const std::string& file : files) {
        std::u16string wide;
        gardelin::Strings::Utf8ToWide(file, &wide);
        paths.push_back(wide);
        bytes += std::filesystem::file_size(file);
        gardelin::PeInfo info;
        if (gardelin::PeInfo::ParseFile(wide, &info, gardelin::PeParseOptions::Full) ==
            gardelin::Status::Success)
            ++parsed;
    }
    std::vector<std::string> reference = {"x86_64-w64-mingw32-objdump", "-p"};
    reference.insert(reference.end(), files.begin(), files.end());
    const bool oracle = gardelin::bench::RunCommand(reference);
    std::printf("%zu PE files (%.1f MiB), %zu parsed fully; objdump -p: %s; allocator %s\n", files.size(),
                static_cast<double>(bytes) / (1 << 20), parsed, oracle ? "ok" : "failed",
                tuned ? "tuned as the agent's" : "untuned");
    if (!oracle) return 1;

    benchmark::RegisterBenchmark("PeInfoFullParse",
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) {
                                         for (const std::u16string& path : paths) {
                                             gardelin::PeInfo info;
                                             gardelin::PeInfo::ParseFile(path, &info,
                                                                         gardelin::PeParseOptions::Full);
                                             benchmark::DoNotOptimize(info.sections.data());
                                         }
                                     }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ObjdumpPrivateHeaders",
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) {
                                         if (!gardelin::bench::RunCommand(reference)) {
                                             state.SkipWithError("objdump -p failed");
                                             break;
                                         }
                                     }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double ours = collector.seconds["PeInfoFullParse"];
    const double theirs = collector.seconds["ObjdumpPrivateHeaders"];
    if (ours <= 0 || theirs <= 0) return 1;
    const double ratio = ours / theirs;
    std::printf("A Full parse takes %.2fx the time of objdump -p (target: at most 0.5x): %s\n", ratio,
                ratio <= 0.5 ? "ok" : "SLOWER");
    return 0;
}
