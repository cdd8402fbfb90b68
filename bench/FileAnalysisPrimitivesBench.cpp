// The malware model's byte statistics: ByteHistogram::Compute and SlidingEntropy::Compute
// over a 64 MiB buffer, beside a plain pass that sums the same bytes (the memory-bound
// floor of anything that reads every byte once).
//
// The buffer holds pseudo-random bytes, made once before timing. The program prints each
// statistic's time as a ratio of the plain pass: the histogram should take at most 3 times
// and the entropy at most 3.5 times as long.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/BenchSupport.h"
#include "fileanalysis/ByteHistogram.h"
#include "foundation/Memory.h"

namespace {

constexpr size_t kBufferSize = size_t{64} << 20;

std::vector<uint8_t>& Buffer() {
    static std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> bytes(kBufferSize);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < bytes.size(); i += sizeof(uint64_t)) {
            state ^= state >> 12;  // xorshift64*
            state ^= state << 25;
            state ^= state >> 27;
            const uint64_t word = state * 0x2545F4914F6CDD1Dull;
            for (size_t b = 0; b < sizeof word; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
        }
        return bytes;
    }();
    return buffer;
}

void PlainByteSum(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Buffer();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < bytes.size(); ++i) sum += bytes[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
}

void Histogram(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Buffer();
    for (auto _ : state) {
        uint64_t* histogram = nullptr;
        uint32_t bins = 0;
        if (gardelin::ByteHistogram::Compute(bytes.data(), static_cast<uint32_t>(bytes.size()), &histogram, &bins) !=
            gardelin::Status::Success) {
            state.SkipWithError("ByteHistogram::Compute failed");
            break;
        }
        benchmark::DoNotOptimize(histogram[0]);
        gardelin::Memory::Free(histogram);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
}

void Entropy(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Buffer();
    for (auto _ : state) {
        double entropy = 0.0;
        if (gardelin::SlidingEntropy::Compute(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &entropy) !=
            gardelin::Status::Success) {
            state.SkipWithError("SlidingEntropy::Compute failed");
            break;
        }
        benchmark::DoNotOptimize(entropy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)Buffer();
    benchmark::RegisterBenchmark("PlainByteSum", PlainByteSum)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("ByteHistogram", Histogram)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("SlidingEntropy", Entropy)->Unit(benchmark::kMillisecond)->UseRealTime();
    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto& seconds = collector.seconds;
    if (seconds.count("PlainByteSum") && seconds.count("ByteHistogram") && seconds.count("SlidingEntropy")) {
        const double plain = seconds.at("PlainByteSum");
        const double histogram = seconds.at("ByteHistogram") / plain;
        const double entropy = seconds.at("SlidingEntropy") / plain;
        std::printf("\nPlain pass over 64 MiB: %.2f ms\n", plain * 1e3);
        std::printf("Histogram: ratio %.2f (target <= 3.0): %s\n", histogram, histogram <= 3.0 ? "met" : "NOT MET");
        std::printf("Entropy:   ratio %.2f (target <= 3.5): %s\n", entropy, entropy <= 3.5 ? "met" : "NOT MET");
    }
    return 0;
}
