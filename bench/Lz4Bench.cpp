// LZ4 frame speed: Lz4Compressor and Lz4Decompressor on a document-log-like stream, beside
// the `lz4` command at the same level and frame settings.
//
// The stream is 256 MiB of store records as the document log writes them: a 40-byte header
// and the body of an event document (JSON with timestamps, process facts, paths, command
// lines, hex digests and ids). Our compressor is fed as the store feeds it (header and body
// as two updates per record, the staging buffer emptied after every record) with the
// store's settings: 64 KiB linked blocks, content checksum, no auto-flush. Our decompressor
// reads as the store reader does (64 KiB of input at a time into a 16 MiB output).
//
// The reference is `lz4 -<level> -B4 -BD` (64 KiB linked blocks; content checksum is its
// default) compressing the same stream from a file in a fresh temporary directory, and
// `lz4 -d` decompressing its own output, each run with posix_spawn (never a shell) and
// writing to /dev/null. Speeds are MB/s of uncompressed bytes. Levels: 1 (fast) and 3 (the
// document log's level). The program prints our speed as a ratio of the command's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/Lz4.h"
#include "foundation/TLogBuffer.h"

namespace {

constexpr size_t kStreamSize = size_t{256} << 20;

char gDirectory[256];
char gPlain[300];
char gPacked[300];

void RemoveFiles() {
    if (gPlain[0] != '\0') ::unlink(gPlain);
    if (gPacked[0] != '\0') ::unlink(gPacked);
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

struct Record {
    size_t offset;
    size_t bodyLength;
};

// The stream and where each record's body starts.
std::string gStream;
std::vector<Record> gRecords;

uint64_t gSeed = 0x853C49E6748FEA9Bull;
uint32_t Next() {
    gSeed ^= gSeed >> 12;
    gSeed ^= gSeed << 25;
    gSeed ^= gSeed >> 27;
    return static_cast<uint32_t>((gSeed * 0x2545F4914F6CDD1Dull) >> 32);
}

std::string Hex(size_t digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(digits, '0');
    for (char& c : text) c = kDigits[Next() & 15];
    return text;
}

void MakeStream() {
    static const char* const kExecutables[] = {"/usr/bin/bash",
                                               "/usr/lib/systemd/systemd-journald",
                                               "/usr/bin/python3.11",
                                               "/opt/app/bin/worker",
                                               "/usr/sbin/sshd",
                                               "/usr/bin/git",
                                               "/usr/lib/firefox/firefox",
                                               "/usr/bin/curl"};
    static const char* const kActions[] = {"start", "end", "exec", "fork"};
    static const char* const kUsers[] = {"root", "alice", "bob", "www-data", "postgres"};
    gStream.reserve(kStreamSize + 4096);
    uint64_t sequence = 1000000;
    uint32_t second = 0;
    char body[4096];
    while (gStream.size() < kStreamSize) {
        const uint32_t pick = Next();
        const char* executable = kExecutables[pick % 8];
        second += Next() % 3;
        const int length = std::snprintf(
            body, sizeof body,
            "{\"@timestamp\":\"2024-05-01T%02u:%02u:%02u.%09uZ\",\"agent\":{\"id\":\"5b1e7c9a-3f02-4d8e-9c61-"
            "0a7d2e4b8f13\",\"type\":\"gardelin\",\"version\":\"8.14.2\"},\"data_stream\":{\"dataset\":"
            "\"gardelin."
            "events.process\",\"namespace\":\"default\",\"type\":\"logs\"},\"event\":{\"action\":\"%s\","
            "\"category\":["
            "\"process\"],\"id\":\"%s\",\"kind\":\"event\",\"module\":\"gardelin\",\"sequence\":%llu,"
            "\"type\":[\"start\"]"
            "},\"host\":{\"hostname\":\"build-07\",\"id\":\"8a0f4c2e-1d3b-4e5f-9a7c-6b2d0e1f3a4c\",\"os\":{"
            "\"family\":"
            "\"linux\",\"kernel\":\"6.1.0-18-amd64\"}},\"process\":{\"args\":[\"%s\",\"--job\",\"%u\",\"--"
            "output\","
            "\"/var/tmp/out-%s.log\"],\"command_line\":\"%s --job %u --output "
            "/var/tmp/out-%s.log\",\"entity_id\":\"%s"
            "\",\"executable\":\"%s\",\"hash\":{\"md5\":\"%s\",\"sha1\":\"%s\",\"sha256\":\"%s\"},\"parent\":"
            "{\"entity_"
            "id\":\"%s\",\"executable\":\"/usr/bin/bash\",\"pid\":%u},\"pid\":%u,\"working_directory\":\"/"
            "home/%s\"},"
            "\"user\":{\"id\":\"%u\",\"name\":\"%s\"}}",
            (second / 3600) % 24, (second / 60) % 60, second % 60, Next() % 1000000000u, kActions[pick % 4],
            Hex(24).c_str(), static_cast<unsigned long long>(sequence++), executable, Next() % 5000,
            Hex(8).c_str(), executable, Next() % 5000, Hex(8).c_str(), Hex(24).c_str(), executable,
            Hex(32).c_str(), Hex(40).c_str(), Hex(64).c_str(), Hex(24).c_str(), Next() % 65536,
            Next() % 65536, kUsers[pick % 5], Next() % 2000, kUsers[pick % 5]);
        const size_t bodyLength = static_cast<size_t>(length);
        // The store's 40-byte record header: big-endian length and index, reserved, id.
        char header[40] = {};
        header[0] = static_cast<char>(bodyLength >> 24);
        header[1] = static_cast<char>(bodyLength >> 16);
        header[2] = static_cast<char>(bodyLength >> 8);
        header[3] = static_cast<char>(bodyLength);
        header[7] = static_cast<char>(pick % 11);
        std::memcpy(header + 16, Hex(24).data(), 24);
        gRecords.push_back({gStream.size(), bodyLength});
        gStream.append(header, 40);
        gStream.append(body, bodyLength);
    }
}

// The whole stream through our compressor as the store feeds it; the compressed bytes go
// to `out` when given.
bool Compress(uint32_t level, std::string* out) {
    gardelin::Lz4Compressor compressor;
    gardelin::TLogBuffer staging;
    if (compressor.SetPreferences(level, true) != gardelin::Status::Success) return false;
    for (const Record& record : gRecords) {
        const char* header = gStream.data() + record.offset;
        if (compressor.Update(header, 40, &staging) != gardelin::Status::Success ||
            compressor.Update(header + 40, record.bodyLength, &staging) != gardelin::Status::Success) {
            return false;
        }
        if (out != nullptr) out->append(reinterpret_cast<const char*>(staging.Data()), staging.Used());
        staging.Clear();
    }
    if (compressor.End(&staging) != gardelin::Status::Success) return false;
    if (out != nullptr) out->append(reinterpret_cast<const char*>(staging.Data()), staging.Used());
    return true;
}

// Decompresses as the store reader does; the output goes to `out` when given.
bool Decompress(const std::string& packed, std::string* out) {
    gardelin::Lz4Decompressor decompressor;
    gardelin::TLogBuffer output;
    if (decompressor.Begin() != gardelin::Status::Success ||
        output.Reserve(16 << 20) != gardelin::Status::Success) {
        return false;
    }
    for (size_t offset = 0; offset < packed.size();) {
        const size_t piece = std::min<size_t>(64 * 1024, packed.size() - offset);
        size_t used = 0;
        while (used < piece) {
            size_t length = piece - used;
            if (decompressor.Update(packed.data() + offset + used, &length, &output) !=
                gardelin::Status::Success) {
                return false;
            }
            if (out != nullptr) out->append(reinterpret_cast<const char*>(output.Data()), output.Used());
            output.Clear();
            used += length;
        }
        offset += piece;
    }
    return true;
}

std::map<uint32_t, std::string> gPackedByLevel;

void OursCompress(benchmark::State& state) {
    const auto level = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        if (!Compress(level, nullptr)) {
            state.SkipWithError("compression failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gStream.size()));
    state.counters["compression_ratio"] =
        static_cast<double>(gStream.size()) / static_cast<double>(gPackedByLevel[level].size());
}

void OursDecompress(benchmark::State& state) {
    const std::string& packed = gPackedByLevel[static_cast<uint32_t>(state.range(0))];
    for (auto _ : state) {
        if (!Decompress(packed, nullptr)) {
            state.SkipWithError("decompression failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gStream.size()));
}

void CommandCompress(benchmark::State& state) {
    const std::string level = "-" + std::to_string(state.range(0));
    for (auto _ : state) {
        if (!gardelin::bench::RunCommand({"lz4", level, "-q", "-B4", "-BD", "-c", gPlain})) {
            state.SkipWithError("lz4 failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gStream.size()));
}

void CommandDecompress(benchmark::State& state) {
    const std::string level = "-" + std::to_string(state.range(0));
    // The command's own output at this level is what it decompresses.
    if (!gardelin::bench::RunCommandToFile({"lz4", level, "-q", "-B4", "-BD", "-c", gPlain}, gPacked)) {
        state.SkipWithError("lz4 failed");
        return;
    }
    for (auto _ : state) {
        if (!gardelin::bench::RunCommand({"lz4", "-q", "-d", "-c", gPacked})) {
            state.SkipWithError("lz4 -d failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gStream.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);

    MakeStream();
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "lz4-bench")) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::snprintf(gPlain, sizeof gPlain, "%s/stream.bin", gDirectory);
    std::snprintf(gPacked, sizeof gPacked, "%s/stream.bin.lz4", gDirectory);
    if (!gardelin::bench::WriteNewFile(gPlain, gStream)) {
        std::fprintf(stderr, "cannot write %s\n", gPlain);
        return 1;
    }

    // Round trip check, and the compressed streams the decompression runs read.
    for (uint32_t level : {1u, 3u}) {
        std::string packed;
        std::string plain;
        if (!Compress(level, &packed) || !Decompress(packed, &plain) || plain != gStream) {
            std::fprintf(stderr, "round trip failed at level %u\n", level);
            return 1;
        }
        std::printf("Level %u: %zu bytes -> %zu bytes (ratio %.2f)\n", level, gStream.size(), packed.size(),
                    static_cast<double>(gStream.size()) / static_cast<double>(packed.size()));
        gPackedByLevel[level] = std::move(packed);
    }

    for (int level : {1, 3}) {
        benchmark::RegisterBenchmark("Lz4Compressor", OursCompress)
            ->Arg(level)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
        benchmark::RegisterBenchmark("Lz4Command", CommandCompress)
            ->Arg(level)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
        benchmark::RegisterBenchmark("Lz4Decompressor", OursDecompress)
            ->Arg(level)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
        benchmark::RegisterBenchmark("Lz4CommandDecompress", CommandDecompress)
            ->Arg(level)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
    }
    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto& seconds = collector.seconds;
    const double megabytes = static_cast<double>(gStream.size()) / 1e6;
    std::printf("\nSpeed ratios are ours over the command's (above 1: ours is faster).\n");
    for (int level : {1, 3}) {
        const std::string arg = std::to_string(level);
        const auto find = [&](const std::string& name) {
            const auto it = seconds.find(name + "/" + arg);
            return it == seconds.end() ? 0.0 : it->second;
        };
        const double ours = find("Lz4Compressor");
        const double command = find("Lz4Command");
        const double oursBack = find("Lz4Decompressor");
        const double commandBack = find("Lz4CommandDecompress");
        if (ours > 0 && command > 0) {
            std::printf("Level %d compression: ours %.0f MB/s, lz4 %.0f MB/s, ratio %.2f\n", level,
                        megabytes / ours, megabytes / command, command / ours);
        }
        if (oursBack > 0 && commandBack > 0) {
            std::printf("Level %d decompression: ours %.0f MB/s, lz4 -d %.0f MB/s, ratio %.2f\n", level,
                        megabytes / oursBack, megabytes / commandBack, commandBack / oursBack);
        }
    }
    RemoveFiles();
    gPlain[0] = gPacked[0] = gDirectory[0] = '\0';
    return 0;
}
