// Document log append speed: LogStorage::Append beside the bare pipeline it wraps.
//
// The records are 20,000 event documents in their MessagePack form, 0.5 to 4 KB each
// (ids, timestamps, process facts, paths, command lines, hex digests), appended with
// 24-character ids as the document logging thread appends them. Ours is the whole store
// path: the record header, the staging buffers, the LZ4 frame compressor at level 3 with
// the store's settings, the streaming AES-256-CBC cipher and the writes to the store file
// in a fresh temporary directory.
//
// The reference is the same bytes (the 40-byte headers and the bodies) through liblz4's
// frame API directly (LZ4F_compressUpdate, same preferences) and OpenSSL's EVP AES-256-CBC
// directly, the cipher text written to a file the same way (whenever the compressor emits
// a block). The program prints records/s and MB/s of body bytes for both, and the ratio of
// our time over the reference's (the aim is at most 1.3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "datamodel/Map.h"
#include "foundation/Directory.h"
#include "foundation/Unicode.h"
#include "outputs/LogKeys.h"
#include "outputs/LogStorage.h"
#include "outputs/LogStoreFormat.h"
#include "platform/Descriptor.h"

namespace {

constexpr size_t kRecords = 20000;

char gDirectory[256];

void RemoveFiles() {
    // Each run removes its own files; only the directory is left.
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

struct Record {
    std::string id;
    std::string body;
};
std::vector<Record> gRecords;
size_t gBodyBytes = 0;

std::string Hex(std::mt19937& random, size_t digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(digits, '0');
    for (char& c : text) c = kDigits[random() & 15];
    return text;
}

bool MakeRecords() {
    std::mt19937 random(7);
    static const char* const kExecutables[] = {"/usr/bin/bash", "/usr/lib/systemd/systemd-journald",
                                               "/usr/bin/python3.11", "/opt/app/bin/worker",
                                               "/usr/sbin/sshd"};
    for (size_t n = 0; n < kRecords; ++n) {
        const size_t target = 500 + random() % 3500;
        gardelin::Map document;
        gardelin::Map event;
        gardelin::Map process;
        document.SetString("@timestamp", "2024-05-01T10:12:" + std::to_string(10 + n % 50) + ".123456789Z");
        event.SetString("id", Hex(random, 24));
        event.SetString("kind", "event");
        event.SetString("action", "start");
        event.SetU64("sequence", 1000000 + n);
        process.SetString("executable", kExecutables[n % 5]);
        process.SetU32("pid", random() % 65536);
        process.SetString("entity_id", Hex(random, 24));
        process.SetString("hash_sha256", Hex(random, 64));
        process.SetString("hash_md5", Hex(random, 32));
        document.SetMap("event", event);
        document.SetMap("process", process);
        // Arguments until the document reaches its size.
        std::string command = kExecutables[n % 5];
        std::string body;
        while (true) {
            process.SetString("command_line", command);
            document.SetMap("process", process);
            if (document.ToMsgpack(&body) != gardelin::Status::Success) return false;
            if (body.size() >= target) break;
            command += " --job " + std::to_string(random() % 5000) + " --output /var/tmp/out-" +
                       Hex(random, 8) + ".log";
        }
        gBodyBytes += body.size();
        gRecords.push_back({Hex(random, 24), std::move(body)});
    }
    return true;
}

void RemoveStoreFiles(const std::string& directory) {
    std::vector<gardelin::Unicode> files;
    if (gardelin::Dir::List(gardelin::Unicode(directory), &files, true) == gardelin::Status::Success) {
        for (const gardelin::Unicode& file : files) ::unlink(file.GetUtf8(true).c_str());
    }
    ::rmdir(directory.c_str());
}

void OursAppend(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string directory = std::string(gDirectory) + "/ours-" + std::to_string(run++);
        ::mkdir(directory.c_str(), 0700);
        gardelin::LogKeys keys;
        keys.SetDirectory(gardelin::Unicode(directory));
        gardelin::LogStorage storage;
        if (keys.Load() != gardelin::Status::Success ||
            storage.Open(gardelin::Unicode(directory), keys, {}) != gardelin::Status::Success) {
            state.SkipWithError("cannot open the storage");
            break;
        }
        state.ResumeTiming();
        for (const Record& record : gRecords) {
            if (storage.Append(record.body.data(), record.body.size(), 2, 0, record.id) !=
                gardelin::Status::Success) {
                state.SkipWithError("append failed");
                break;
            }
        }
        storage.Close();
        state.PauseTiming();
        RemoveStoreFiles(directory);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gBodyBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gRecords.size()));
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, data, length);
        if (wrote <= 0) return false;
        data += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

void RawPipeline(benchmark::State& state) {
    uint8_t key[32];
    uint8_t iv[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i + 101);
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max64KB;
    preferences.frameInfo.blockMode = LZ4F_blockLinked;
    preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    preferences.compressionLevel = 3;
    std::vector<uint8_t> compressed(LZ4F_compressBound(64 * 1024, &preferences) + 64 * 1024);
    std::vector<uint8_t> cipher(compressed.size() + 32);
    const std::string path = std::string(gDirectory) + "/raw.bin";
    for (auto _ : state) {
        LZ4F_cctx* lz4 = nullptr;
        LZ4F_createCompressionContext(&lz4, LZ4F_VERSION);
        EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(aes, 0);
        gardelin::Platform::Descriptor fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const auto emit = [&](size_t produced) {
            if (produced == 0) return;
            int length = 0;
            EVP_EncryptUpdate(aes, cipher.data(), &length, compressed.data(), static_cast<int>(produced));
            WriteAll(fd.Get(), cipher.data(), static_cast<size_t>(length));
        };
        size_t produced = LZ4F_compressBegin(lz4, compressed.data(), compressed.size(), &preferences);
        // EVP with padding off keeps partial blocks itself, as our cipher does.
        emit(produced);
        for (const Record& record : gRecords) {
            uint8_t header[40];
            gardelin::LogStoreFormat::WriteRecordHeader(header, static_cast<uint32_t>(record.body.size()), 2,
                                                        0, record.id.data());
            produced = LZ4F_compressUpdate(lz4, compressed.data(), compressed.size(), header, sizeof header,
                                           nullptr);
            emit(produced);
            produced = LZ4F_compressUpdate(lz4, compressed.data(), compressed.size(), record.body.data(),
                                           record.body.size(), nullptr);
            emit(produced);
        }
        produced = LZ4F_compressEnd(lz4, compressed.data(), compressed.size(), nullptr);
        emit(produced);
        fd.Reset();
        EVP_CIPHER_CTX_free(aes);
        LZ4F_freeCompressionContext(lz4);
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gBodyBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gRecords.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);
    if (!MakeRecords()) {
        std::fprintf(stderr, "cannot build the documents\n");
        return 1;
    }
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "doclog-bench")) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::printf("%zu records, %.1f MB of MessagePack bodies (mean %zu bytes)\n", gRecords.size(),
                static_cast<double>(gBodyBytes) / 1e6, gBodyBytes / gRecords.size());

    benchmark::RegisterBenchmark("LogStorageAppend", OursAppend)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("Lz4FrameAndEvpAes", RawPipeline)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double ours = collector.seconds["LogStorageAppend"];
    const double raw = collector.seconds["Lz4FrameAndEvpAes"];
    if (ours > 0 && raw > 0) {
        const double megabytes = static_cast<double>(gBodyBytes) / 1e6;
        const double records = static_cast<double>(gRecords.size());
        std::printf("\nLogStorage::Append: %.0f records/s, %.0f MB/s\n", records / ours, megabytes / ours);
        std::printf("lz4frame + EVP AES-256-CBC: %.0f records/s, %.0f MB/s\n", records / raw,
                    megabytes / raw);
        std::printf("Cost ratio (ours over raw, aim at most 1.3): %.2f\n", ours / raw);
    }
    RemoveFiles();
    gDirectory[0] = '\0';
    return 0;
}
