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
//
// The replay's walk over a full log: 20 archived stores of a few MB each and a current one,
// with the replay's position near the end of the newest archived store. A walk that finds
// its place by reading every store from the oldest (as every walk once did) beside one that
// begins with the store of the position; both see the same records behind the position.
//
// The replay's walk of a growing current store: a store of 4,000 records that gets 50 more
// before every walk. A walk that reads the store from its first record to find its place
// again, beside one that goes on where the last walk stopped (the position kept).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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

void RemoveStoreFiles(const std::string& directory);
std::string gReplayDirectory;

void RemoveFiles() {
    // Each run removes its own files; only the replay's log and the directory are left.
    if (!gReplayDirectory.empty()) RemoveStoreFiles(gReplayDirectory);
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

constexpr int kReplayStores = 20;
constexpr size_t kRecordsPerStore = 4000;
constexpr size_t kCurrentRecords = 50;
// The position: this many records before the end of the newest archived store.
constexpr size_t kPositionFromEnd = 10;

std::unique_ptr<gardelin::LogStorage> gReplayStorage;
std::string gPositionId;
std::string gPositionStore;
size_t gBehindPosition = 0;
uint64_t gReplayBytes = 0;

std::string ReplayId(size_t n) {
    char id[32];
    std::snprintf(id, sizeof id, "replay-%017zu", n);
    return std::string(id, gardelin::LogStoreFormat::kIdLength);
}

// Every store is closed by its own run of the storage, as restarts leave them, and the last
// run stays open with a current store.
bool MakeReplayLog() {
    gReplayDirectory = std::string(gDirectory) + "/replay";
    if (::mkdir(gReplayDirectory.c_str(), 0700) != 0) return false;
    const gardelin::Unicode directory(gReplayDirectory);
    gardelin::LogKeys keys;
    keys.SetDirectory(directory);
    if (keys.Load() != gardelin::Status::Success) return false;
    size_t n = 0;
    for (int store = 0; store <= kReplayStores; ++store) {
        auto storage = std::make_unique<gardelin::LogStorage>();
        if (storage->Open(directory, keys, {}) != gardelin::Status::Success) return false;
        const size_t count = store < kReplayStores ? kRecordsPerStore : kCurrentRecords;
        for (size_t i = 0; i < count; ++i, ++n) {
            const Record& record = gRecords[n % gRecords.size()];
            if (storage->Append(record.body.data(), record.body.size(), 2, 0, ReplayId(n)) !=
                gardelin::Status::Success)
                return false;
        }
        if (store == kReplayStores - 1) {
            gPositionStore = storage->CurrentStorePath();
            gPositionId = ReplayId(n - kPositionFromEnd);
        }
        if (store < kReplayStores) {
            if (storage->Close() != gardelin::Status::Success) return false;
        } else {
            gReplayStorage = std::move(storage);
        }
    }
    gBehindPosition = kPositionFromEnd - 1 + kCurrentRecords;
    std::vector<gardelin::Unicode> files;
    if (gardelin::Dir::List(directory, &files, true) != gardelin::Status::Success) return false;
    for (const gardelin::Unicode& file : files) {
        struct stat details {};
        if (::stat(file.GetUtf8(true).c_str(), &details) == 0)
            gReplayBytes += static_cast<uint64_t>(details.st_size);
    }
    return gReplayStorage->ArchiveCount() == kReplayStores;
}

// What the replay's record callback does to find its place: records up to the position are
// passed over, those behind it counted.
struct ReplayWalk {
    gardelin::LogWalkPosition position;
    bool found = false;
    size_t behind = 0;
};

gardelin::Status ReplayRecord(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id,
                              int*, void* context) {
    auto* walk = static_cast<ReplayWalk*>(context);
    if (length == 0) return gardelin::Status::Success;
    if (walk->found) {
        ++walk->behind;
    } else if (std::memcmp(id, gPositionId.data(), gPositionId.size()) == 0) {
        walk->found = true;
    }
    return gardelin::Status::Success;
}

void ReplayWalkBench(benchmark::State& state, bool fromPosition) {
    for (auto _ : state) {
        ReplayWalk walk;
        if (fromPosition) walk.position.startPath = gPositionStore;
        if (gReplayStorage->ForEachRecord(ReplayRecord, &walk, &walk.position) != gardelin::Status::Success ||
            walk.behind != gBehindPosition) {
            state.SkipWithError("the walk did not see the records behind the position");
            break;
        }
    }
}

constexpr size_t kGrowingStart = 4000;
constexpr size_t kGrowingStep = 50;

// A walk of the growing store in the replay's manner: records up to the last one taken are
// passed over, those behind it taken.
struct GrowingWalk {
    gardelin::LogWalkPosition position;
    std::string last;
    bool found = false;
    size_t taken = 0;
};

gardelin::Status GrowingRecord(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id,
                               int*, void* context) {
    auto* walk = static_cast<GrowingWalk*>(context);
    if (length == 0) return gardelin::Status::Success;
    if (walk->position.continued) walk->found = true;
    if (!walk->found && !walk->last.empty()) {
        walk->found = walk->last.compare(0, std::string::npos, id, gardelin::LogStoreFormat::kIdLength) == 0;
        return gardelin::Status::Success;
    }
    walk->found = true;
    walk->last.assign(id, gardelin::LogStoreFormat::kIdLength);
    ++walk->taken;
    return gardelin::Status::Success;
}

void GrowingStoreWalkBench(benchmark::State& state, bool keepPosition) {
    const std::string directory = gReplayDirectory + (keepPosition ? "/kept" : "/afresh");
    if (::mkdir(directory.c_str(), 0700) != 0) {
        state.SkipWithError("cannot make the store's directory");
        return;
    }
    gardelin::LogKeys keys;
    keys.SetDirectory(gardelin::Unicode(directory));
    gardelin::LogStorage storage;
    if (keys.Load() != gardelin::Status::Success ||
        storage.Open(gardelin::Unicode(directory), keys, {}) != gardelin::Status::Success) {
        state.SkipWithError("cannot open the store");
        return;
    }
    size_t n = 0;
    auto append = [&](size_t count) {
        for (size_t i = 0; i < count; ++i, ++n) {
            const Record& record = gRecords[n % gRecords.size()];
            if (storage.Append(record.body.data(), record.body.size(), 2, 0, ReplayId(n)) !=
                gardelin::Status::Success)
                return false;
        }
        return true;
    };
    GrowingWalk walk;
    const bool filled = append(kGrowingStart);
    walk.position.startPath = storage.CurrentStorePath();
    if (!filled || storage.ForEachRecord(GrowingRecord, &walk, &walk.position) !=
                                      gardelin::Status::Success) {
        state.SkipWithError("cannot fill the store");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool appended = append(kGrowingStep);
        if (!keepPosition) walk.position.follower.reset();
        walk.found = false;
        walk.taken = 0;
        state.ResumeTiming();
        if (!appended || storage.ForEachRecord(GrowingRecord, &walk, &walk.position) != gardelin::Status::Success ||
            walk.taken != kGrowingStep) {
            state.SkipWithError("the walk did not take the records appended since the last");
            break;
        }
    }
    (void)storage.Close();
    RemoveStoreFiles(directory);
    ::rmdir(directory.c_str());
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

    if (!MakeReplayLog()) {
        std::fprintf(stderr, "cannot build the replay's log\n");
        return 1;
    }
    std::printf("replay's log: %d archived stores and a current one, %.1f MB on disk\n", kReplayStores,
                static_cast<double>(gReplayBytes) / 1e6);

    benchmark::RegisterBenchmark("LogStorageAppend", OursAppend)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("Lz4FrameAndEvpAes", RawPipeline)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("ReplayWalkFromOldest", ReplayWalkBench, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("ReplayWalkFromPosition", ReplayWalkBench, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("GrowingStoreWalkAfresh", GrowingStoreWalkBench, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(40);
    benchmark::RegisterBenchmark("GrowingStoreWalkGoingOn", GrowingStoreWalkBench, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(40);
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
    const double oldest = collector.seconds["ReplayWalkFromOldest"];
    const double positioned = collector.seconds["ReplayWalkFromPosition"];
    if (oldest > 0 && positioned > 0) {
        std::printf("Replay walk from the oldest store: %.1f ms; from the position's store: %.2f ms\n",
                    oldest * 1e3, positioned * 1e3);
    }
    const double afresh = collector.seconds["GrowingStoreWalkAfresh"];
    const double goingOn = collector.seconds["GrowingStoreWalkGoingOn"];
    if (afresh > 0 && goingOn > 0) {
        std::printf("Replay walk of a growing store (%zu records, %zu more each walk): afresh %.2f ms, "
                    "going on %.3f ms\n",
                    kGrowingStart, kGrowingStep, afresh * 1e3, goingOn * 1e3);
    }
    if (gReplayStorage) (void)gReplayStorage->Close();
    gReplayStorage.reset();
    RemoveFiles();
    gReplayDirectory.clear();
    gDirectory[0] = '\0';
    return 0;
}
