// Bulk output speed: documents per second from the bulk queue into the loopback
// document-store peer through "BulkConsumerThread" and the document-store client, beside raw
// libcurl POSTs of the same NDJSON bodies to the same peer.
//
// Each round sends 20,000 process-event documents of about 1 KB. Ours: every document is
// pushed onto the bulk queue as its producers do, and the consumer thread batches (500 per
// request), sends and accounts for them; the round ends when the peer has stored them all.
// The reference: the bodies the client would build (the same action and document lines,
// 500 documents each) made in advance, then POSTed one after another on one libcurl easy
// handle that keeps its connection, checking each answer's code. Ours are made before the
// round too (as documents are, before they reach the queue), so neither side's time nor
// processor time holds the making of its input. Plain HTTP on 127.0.0.1,
// so the comparison is not lost in TLS. The peer does the same work for both (it parses
// and stores every document). The allocator is tuned as the agent tunes it.
//
// The program prints ours as a ratio of the reference twice: from the two benchmark rows,
// which run one after the other, and from rounds run in pairs back to back (the order
// alternating), the median of the pairs' ratios with their spread. On a shared machine the
// second is the figure to go by: the rows' ratio moves with whatever load changes between
// them. The processor time of the paired rounds is printed beside their wall time.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Thread.h"
#include "outputs/BulkQueueConsumer.h"
#include "outputs/DocumentStoreClient.h"
#include "tests/peers/DocumentStorePeer.h"

namespace {

using gardelin::BulkDocument;
using gardelin::DataStreamIndex;

const size_t kDocuments = gardelin::bench::FullOrShort<size_t>(20000, 1000);
const int kPairs = gardelin::bench::FullOrShort(21, 3);
const char kIndex[] = "logs-gardelin.events.process-default";

gardelin::testing::DocumentStorePeer* gPeer = nullptr;

std::string DocumentJson(size_t n) {
    std::string json = "{\"@timestamp\":\"2024-05-01T12:00:00.123456Z\",\"agent\":{\"id\":\"5f1c7e0a-8d2e-4b1e-9a57-"
                       "3c2f3f8b9e10\",\"type\":\"gardelin\",\"version\":\"7.11.1\"},\"data_stream\":{\"dataset\":"
                       "\"gardelin.events.process\",\"namespace\":\"default\",\"type\":\"logs\"},\"event\":{\"action\":"
                       "\"start\",\"category\":[\"process\"],\"id\":\"";
    json += "MmE0YjNjNWQ2ZTdm" + std::to_string(n);
    json += "\",\"kind\":\"event\",\"type\":[\"start\"]},\"host\":{\"hostname\":\"bench-host\",\"os\":{\"family\":"
            "\"debian\",\"name\":\"Linux\"}},\"process\":{\"args\":[\"/usr/bin/bench\",\"--flag\",\"value\"],"
            "\"command_line\":\"/usr/bin/bench --flag value\",\"entity_id\":\"ZmFrZS1lbnRpdHktaWQ=\",\"executable\":"
            "\"/usr/bin/bench\",\"hash\":{\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\",\"sha1\":"
            "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"sha256\":"
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"},\"name\":\"bench\",\"parent\":{"
            "\"entity_id\":\"cGFyZW50LWVudGl0eQ==\",\"executable\":\"/usr/bin/bash\",\"name\":\"bash\",\"pid\":4241},"
            "\"pid\":4242,\"working_directory\":\"/home/bench\"},\"user\":{\"id\":\"0\",\"name\":\"root\"}}";
    return json;
}

std::vector<std::string> gJson;

// Ours: the bulk queue and "BulkConsumerThread" with its document-store client, kept running
// across rounds as in the agent.
class Consumer {
public:
    bool Start() {
        const std::map<DataStreamIndex, std::string> names = {{DataStreamIndex::ProcessEvents, kIndex}};
        client_ = gardelin::DocumentStoreClient::Create({gPeer->Url()}, {}, names, {});
        context_.queue = &queue_;
        context_.stop = &stop_;
        context_.outputCondition = &condition_;
        context_.client = &client_;
        running_ = client_ && thread_.Start(gardelin::BulkQueueConsumer::ThreadMain, &context_) ==
                                  gardelin::Status::Success;
        return running_;
    }

    ~Consumer() {
        if (!running_) return;
        stop_.Set();
        queue_.Stop(true);
        (void)thread_.Join();  // the consumer ends once its queue stops
    }

    // The documents of the next round, made as their producers make them. Outside the
    // round's time and processor time: the reference's bodies are made in advance too.
    void Prepare() {
        documents_.clear();
        documents_.reserve(kDocuments);
        for (size_t i = 0; i < kDocuments; ++i) {
            auto document = gardelin::MakeShared<BulkDocument>();
            document->index = DataStreamIndex::ProcessEvents;
            document->json = gJson[i];
            document->id = std::to_string(i);
            documents_.push_back(std::move(document));
        }
    }

    // One round: every prepared document pushed, then waited for at the peer. The seconds it
    // took; a negative figure when a document was refused or did not arrive.
    double Round() {
        gPeer->ClearDocuments();
        gPeer->ClearExchanges();
        const auto began = std::chrono::steady_clock::now();
        for (auto& document : documents_) {
            if (!queue_.TryPush(std::move(document))) return -1;
        }
        if (!gPeer->WaitForDocuments(kDocuments, std::chrono::seconds(60))) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }

private:
    gardelin::BulkQueue queue_{gardelin::kBulkQueueCapacity};
    gardelin::Signal stop_;
    gardelin::ConditionVariable condition_;
    gardelin::SharedHandle<gardelin::DocumentStoreClient> client_;
    gardelin::BulkQueueConsumer::Context context_;
    gardelin::Thread thread_{"BulkConsumerThread"};
    bool running_ = false;
    std::vector<gardelin::SharedHandle<BulkDocument>> documents_;
};

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The reference: the same bodies made in advance, POSTed one after another on one handle.
class RawPoster {
public:
    RawPoster() {
        std::string body;
        for (size_t i = 0; i < kDocuments; ++i) {
            body += "{\"create\":{\"_index\":\"" + std::string(kIndex) + "\"}}\n" + gJson[i] + "\n";
            if ((i + 1) % gardelin::kBulkBatchMax == 0 || i + 1 == kDocuments) {
                bodies_.push_back(std::move(body));
                body.clear();
            }
        }
        curl_ = curl_easy_init();
        headers_ = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
        url_ = gPeer->Url() + "/_bulk";
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    }

    ~RawPoster() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }

    void Prepare() {}

    // As Consumer::Round.
    double Round() {
        gPeer->ClearDocuments();
        gPeer->ClearExchanges();
        const auto began = std::chrono::steady_clock::now();
        for (const std::string& text : bodies_) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, text.data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
            long code = 0;
            if (curl_easy_perform(curl_) != CURLE_OK ||
                curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
                return -1;
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }

private:
    std::vector<std::string> bodies_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string url_;
};

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Consumer* gConsumer = nullptr;
RawPoster* gRaw = nullptr;

template <typename Sender>
void Rounds(benchmark::State& state, Sender* sender) {
    for (auto _ : state) {
        state.PauseTiming();
        sender->Prepare();
        state.ResumeTiming();
        const double seconds = sender->Round();
        if (seconds < 0) {
            state.SkipWithError("documents were refused or did not arrive");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocuments));
}

void BulkConsumer(benchmark::State& state) {
    Rounds(state, gConsumer);
}

void RawLibcurl(benchmark::State& state) {
    Rounds(state, gRaw);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool tuned = false;
    if (!gardelin::bench::TuneAllocatorAsTheAgent(&tuned)) return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gardelin::testing::DocumentStorePeer peer;
    if (!peer.Start()) {
        std::fprintf(stderr, "cannot start the document-store peer\n");
        return 1;
    }
    gPeer = &peer;
    for (size_t i = 0; i < kDocuments; ++i) gJson.push_back(DocumentJson(i));
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    std::vector<double> oursCpuPerDocument;
    std::vector<double> rawCpuPerDocument;
    {
        Consumer consumer;
        RawPoster raw;
        if (!consumer.Start()) {
            std::fprintf(stderr, "cannot start the bulk consumer\n");
            return 1;
        }
        gConsumer = &consumer;
        gRaw = &raw;
        const double minTime = gardelin::bench::FullOrShort(1.0, 0.01);
        benchmark::RegisterBenchmark("BulkConsumer", BulkConsumer)->UseManualTime()->MinTime(minTime);
        benchmark::RegisterBenchmark("RawLibcurl", RawLibcurl)->UseManualTime()->MinTime(minTime);
        gardelin::bench::RateCollector collector(
            [](const std::string&) { return static_cast<double>(kDocuments); });
        benchmark::RunSpecifiedBenchmarks(&collector);
        benchmark::Shutdown();
        const double ours = collector.rates["BulkConsumer"];
        const double theirs = collector.rates["RawLibcurl"];
        std::printf("\nBulk documents into the loopback document-store peer (documents per second):\n");
        std::printf("bulk queue and consumer %.0f, raw libcurl POSTs %.0f, ratio %.2f\n", ours, theirs,
                    theirs > 0 ? ours / theirs : 0.0);

        // The rows above run one after the other, seconds apart: on a shared machine the load
        // that changes in between moves their ratio more than anything either side does. So
        // the ratio that counts comes from rounds run in pairs, back to back, the order
        // alternating, each pair giving one ratio.
        // Beside the wall time, the processor time of the whole program (peer included, the
        // same work for both): less moved by the load of others.
        for (int pair = 0; pair < kPairs; ++pair) {
            double oursSeconds = 0;
            double rawSeconds = 0;
            double oursCpu = 0;
            double rawCpu = 0;
            const auto timed = [](auto* sender, double* cpu) {
                sender->Prepare();
                const double before = ProcessCpuSeconds();
                const double seconds = sender->Round();
                *cpu = ProcessCpuSeconds() - before;
                return seconds;
            };
            if (pair % 2 == 0) {
                oursSeconds = timed(&consumer, &oursCpu);
                rawSeconds = timed(&raw, &rawCpu);
            } else {
                rawSeconds = timed(&raw, &rawCpu);
                oursSeconds = timed(&consumer, &oursCpu);
            }
            if (oursSeconds <= 0 || rawSeconds <= 0 || oursCpu <= 0) {
                std::fprintf(stderr, "a paired round failed\n");
                break;
            }
            ratios.push_back(rawSeconds / oursSeconds);
            cpuRatios.push_back(rawCpu / oursCpu);
            oursCpuPerDocument.push_back(oursCpu / kDocuments);
            rawCpuPerDocument.push_back(rawCpu / kDocuments);
        }
    }
    peer.Stop();
    curl_global_cleanup();
    if (ratios.empty()) return 1;
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    const auto reached = std::count_if(sorted.begin(), sorted.end(), [](double ratio) { return ratio >= 0.8; });
    std::printf("paired rounds (ours beside raw, back to back, %zu pairs): ratio median %.2f, lowest %.2f, "
                "highest %.2f; %zu of %zu at least 0.8 (allocator %s)\n",
                sorted.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back(),
                static_cast<size_t>(reached), sorted.size(), tuned ? "tuned as the agent" : "untuned");
    std::printf("processor time per document (program and peer), median: ours %.2f us, raw %.2f us, ratio %.2f\n",
                Median(oursCpuPerDocument) * 1e6, Median(rawCpuPerDocument) * 1e6, Median(cpuRatios));
    return 0;
}
