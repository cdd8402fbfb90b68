// Document log on a full state filesystem: what the writer thread spends on each record it
// must hold in memory because the store refuses it.
//
// The state directory is a 1 MiB tmpfs of the bench's own, filled before the plugin starts,
// so every record the thread takes is held. A run enqueues N records (300-byte bodies of the
// events stream, N up to the queue's 100,000) behind one record that took the store's first
// refusal, and times from the first enqueue until the thread has dealt with the last one; the
// tries of the store are paced far beyond a run, so only holding is measured. The figure is microseconds per record: flat in N when holding
// costs the same whatever is held already.
//
// Needs root (the tmpfs is mounted); elsewhere the program says so and exits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/SmallTmpfs.h"
#include "outputs/DataStreamIndex.h"
#include "outputs/DocumentLogging.h"

namespace {

using gardelin::DocumentLogging::Options;
namespace DocumentLogging = gardelin::DocumentLogging;

std::vector<gardelin::SharedHandle<gardelin::DocumentRecord>> gRecords;

std::string Id(size_t n) {
    char text[25];
    std::snprintf(text, sizeof text, "%024zu", n);
    return text;
}

void MakeRecords(size_t count) {
    std::mt19937 random(11);
    for (size_t n = 0; n < count; ++n) {
        auto record = gardelin::MakeShared<gardelin::DocumentRecord>();
        record->index = static_cast<int32_t>(gardelin::DataStreamIndex::ProcessEvents);
        record->id = Id(n);
        record->body.resize(300);
        for (char& c : record->body) c = static_cast<char>(random());
        gRecords.push_back(std::move(record));
    }
}

// A record the thread takes before a run: the store's first refusal (the try to make a
// store on the full disk) is behind it, and everything the run enqueues is held. It is of a
// stream sent outside the log, so it is not held itself.
bool RefuseFirst(uint64_t base) {
    auto record = gardelin::MakeShared<gardelin::DocumentRecord>(*gRecords.front());
    record->index = static_cast<int32_t>(gardelin::DataStreamIndex::Metrics);
    record->id = Id(gRecords.size());
    if (DocumentLogging::Enqueue(record) != gardelin::Status::Success) return false;
    while (DocumentLogging::ProcessedCount() < base + 1) std::this_thread::yield();
    return true;
}

void HoldRecords(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        if (DocumentLogging::Init() != gardelin::Status::Success) {
            state.SkipWithError("cannot start the document log");
            break;
        }
        const uint64_t base = DocumentLogging::ProcessedCount();
        if (!RefuseFirst(base)) {
            state.SkipWithError("the queue refused a record");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        for (size_t n = 0; n < count; ++n) {
            if (DocumentLogging::Enqueue(gRecords[n]) != gardelin::Status::Success) {
                state.SkipWithError("the queue refused a record");
                break;
            }
        }
        while (DocumentLogging::ProcessedCount() < base + 1 + count) std::this_thread::yield();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        const bool allHeld = DocumentLogging::HeldCount() == count && DocumentLogging::LostCount() == 0;
        DocumentLogging::Shutdown();
        if (!allHeld) {
            state.SkipWithError("not every record was held");
            break;
        }
    }
    const double records = static_cast<double>(state.iterations() * count);
    if (records > 0) state.counters["us_per_record"] = seconds * 1e6 / records;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::testing::SmallTmpfs disk("1m", "doclog-held-bench");
    if (!disk.Mounted()) {
        std::fprintf(stderr, "cannot mount a tmpfs here (needs root)\n");
        return 1;
    }
    // Key records first, then no room for a store.
    Options options;
    options.directory = disk.Path();
    options.retryMinMs = 600000;
    options.retryMaxMs = 600000;
    DocumentLogging::SetOptions(options);
    if (DocumentLogging::Init() != gardelin::Status::Success) {
        std::fprintf(stderr, "cannot start the document log\n");
        return 1;
    }
    DocumentLogging::Shutdown();
    disk.Fill();
    MakeRecords(DocumentLogging::kQueueCapacity);

    for (const int64_t count : {100, 5000, 20000, 60000, 100000}) {
        benchmark::RegisterBenchmark("HoldRecords", HoldRecords)
            ->Arg(count)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->Iterations(count >= 20000 ? 3 : 20);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
