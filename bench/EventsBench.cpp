// Event pipeline speed: events per second through the events queue and "EventsQueueThread"
// on two threads, a producer and the queue thread.
//
// The process cache is warm (256 processes with user, path, name, entity id and ancestry).
// The producer makes network and file events of those processes, as the sources make them
// (records from the pools of their classes, which the queue thread returns them to), and
// pushes them for as long as the runs last; the queue thread enriches each from
// the cache (acting process, ancestry, creation time), categorises it, renders its document
// and hands it to a sink that writes the document's JSON text, as the document output does
// before it logs the document. A run lasts until the sink has seen 100,000 more events.
// The producer is faster than the queue thread, so the queue stays full and the figure is
// the queue thread's: a push into the full queue is refused and tried again after 200 us,
// and every refusal is counted and printed (none is silent). There is no reference tool:
// the aim is at least 200,000 events per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "collection/Events.h"
#include "collection/EventsState.h"
#include "collection/ProcessCache.h"
#include "datamodel/EventPool.h"
#include "datamodel/FileEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessCacheEntry.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace {

using gardelin::Event;
using gardelin::SharedHandle;
using gardelin::Status;

const size_t kEvents = gardelin::bench::FullOrShort<size_t>(100000, 2000);
constexpr uint32_t kProcesses = 256;
// Above the kernel's pid limit (4,194,304): the cache entries are the bench's own.
constexpr uint32_t kFirstPid = 5000000;
constexpr uint64_t kTimestamp = 134100000000000000ull;  // 100 ns units since 1601, in 2025

struct Sink {
    std::atomic<uint64_t> documents{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> target{0};
    gardelin::Signal done;
};

Sink gSink;

Status WriteJson(const gardelin::Map& document, void*) {
    std::string json;
    const Status status = document.ToJson(&json);
    if (status != Status::Success) gSink.failures.fetch_add(1);
    gSink.bytes.fetch_add(json.size(), std::memory_order_relaxed);
    if (gSink.documents.fetch_add(1, std::memory_order_acq_rel) + 1 == gSink.target.load()) gSink.done.Set();
    return status;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

bool WarmCache() {
    for (uint32_t i = 0; i < kProcesses; ++i) {
        SharedHandle<gardelin::ProcessCacheEntry> entry(new gardelin::ProcessCacheEntry());
        if (!entry) return false;
        const std::string name = "worker-" + std::to_string(i);
        entry->SetPid(kFirstPid + i);
        entry->SetProcessEntityId("ZW50aXR5LWlkLW9mLXByb2Nlc3M" + std::to_string(i));
        entry->SetProcessName(Wide(name));
        entry->SetProcessPath(Wide("/opt/bench/bin/" + name));
        entry->SetUserSid(u"1000");
        entry->SetUserName(u"bench");
        entry->SetUserDomain(u"bench-host");
        entry->SetCommandLine(Wide("/opt/bench/bin/" + name + " --serve"));
        entry->SetProcessAncestry({"cGFyZW50LWVudGl0eS1pZA==", "c3lzdGVtZC1lbnRpdHktaWQ="});
        entry->SetTimestamp(kTimestamp);
        if (gardelin::Cache::AddProcess(kFirstPid + i, entry) != Status::Success) return false;
    }
    return true;
}

// One event as a source makes it: a network connection or a file creation of one of the
// cached processes.
SharedHandle<Event> MakeEvent(uint64_t n) {
    const uint32_t pid = kFirstPid + static_cast<uint32_t>(n % kProcesses);
    if (n % 2 == 0) {
        SharedHandle<gardelin::NetworkEvent> network = gardelin::EventPool<gardelin::NetworkEvent>::Make();
        network->SetPid(pid);
        network->SetTimestamp(kTimestamp + n);
        network->SetOpcode(12);  // an outgoing IPv4 connection attempt
        network->SetSourceIpAddress(u"10.0.0.5");
        network->SetSourcePort32(40000 + static_cast<uint32_t>(n % 20000));
        network->SetDestinationIpAddress(u"192.0.2.17");
        network->SetDestinationPort32(443);
        network->SetNetworkTransport("tcp");
        return network;
    }
    SharedHandle<gardelin::FileEvent> file = gardelin::EventPool<gardelin::FileEvent>::Make();
    file->SetPid(pid);
    file->SetTimestamp(kTimestamp + n);
    file->SetOpcode(0);  // a creation
    file->SetFilePath(Wide("/srv/bench/out/report-" + std::to_string(n) + ".pdf"));
    file->SetFileName(Wide("report-" + std::to_string(n) + ".pdf"));
    return file;
}

// The producer: makes events and pushes them for as long as the runs last. The queue takes
// the producer's reference, as from a source, so the queue thread releases each event when
// it is done with it. A push into the full queue is refused (the queue counts it); the
// producer then lets the queue thread catch up and tries again.
std::atomic<bool> gProducing{true};

void Produce() {
    gardelin::EventsState& events = gardelin::Events::State();
    for (uint64_t n = 0; gProducing.load(std::memory_order_relaxed); ++n) {
        SharedHandle<Event> event = MakeEvent(n);
        while (!events.queue.TryPush(std::move(event))) {
            if (!gProducing.load(std::memory_order_relaxed)) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// Each iteration lasts until the sink has seen kEvents more documents.
void EventsPipeline(benchmark::State& state) {
    for (auto _ : state) {
        gSink.done.Reset();
        gSink.target.store(gSink.documents.load() + kEvents);
        if (gSink.done.Wait(60000) != gardelin::Signal::kSet) {
            state.SkipWithError("the queue thread did not hand on the events");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // As the agent's program does at start.
    (void)gardelin::Memory::TuneAllocator();
    gardelin::EventsState& events = gardelin::Events::State();
    // Collection on for every class the events carry, every document sent (to the sink).
    {
        gardelin::MutexGuard guard(events.lock);
        events.collectMask = 0x2 | 0x4 | 0x8;
    }
    events.sendMask.store(0x2 | 0x4 | 0x8);
    events.running.store(true);
    gardelin::QueueThread::SetDocumentSink(WriteJson, nullptr);
    if (!WarmCache() || gardelin::Events::Init("") != Status::Success) {
        std::fprintf(stderr, "cannot start the events pipeline\n");
        return 1;
    }
    const uint64_t refusedAtStart = events.queue.RefusedCount();
    std::thread producer(Produce);

    benchmark::RegisterBenchmark("EventsPipeline", EventsPipeline)
        ->UseRealTime()
        ->MinTime(gardelin::bench::FullOrShort(2.0, 0.01));
    gardelin::bench::RateCollector collector([](const std::string&) { return static_cast<double>(kEvents); });
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    gProducing.store(false);
    producer.join();
    const uint64_t refused = events.queue.RefusedCount() - refusedAtStart;
    gardelin::Events::Shutdown();
    // Counted after the shutdown, which hands on what the queue still held: the bytes and the
    // queue thread's processor time below include those documents too.
    const uint64_t documents = gSink.documents.load();
    // The queue thread's processor time (recorded when it was joined) per event: what the
    // rate would be on an idle core.
    const gardelin::ThreadTimes times = events.queueThread.GetTimes();
    const double cpuSeconds = static_cast<double>(times.user.seconds + times.kernel.seconds) +
                              static_cast<double>(times.user.nanoseconds + times.kernel.nanoseconds) / 1e9;
    gardelin::QueueThread::SetDocumentSink(nullptr, nullptr);

    const double rate = collector.rates["EventsPipeline"];
    std::printf("\nEvents through the queue thread, enriched, categorised and written as JSON:\n");
    std::printf("%.0f events per second (aim: at least 200,000), %llu documents, %.0f bytes of JSON each on "
                "average, %llu render failures, %llu pushes refused by the full queue (each tried again)\n",
                rate, static_cast<unsigned long long>(documents),
                documents > 0 ? static_cast<double>(gSink.bytes.load()) / static_cast<double>(documents) : 0.0,
                static_cast<unsigned long long>(gSink.failures.load()), static_cast<unsigned long long>(refused));
    std::printf("queue thread processor time %.2f us per event (%.0f events per processor second)\n",
                documents > 0 ? cpuSeconds * 1e6 / static_cast<double>(documents) : 0.0,
                cpuSeconds > 0 ? static_cast<double>(documents) / cpuSeconds : 0.0);
    return 0;
}
