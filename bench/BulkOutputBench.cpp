// Bulk output speed: documents per second from the bulk queue into the loopback
// document-store peer through "BulkConsumerThread" and the document-store client, beside raw
// libcurl POSTs of the same NDJSON bodies to the same peer.
//
// Each run sends 20,000 process-event documents of about 1 KB. Ours: every document is
// pushed onto the bulk queue as its producers do, and the consumer thread batches (500 per
// request), sends and accounts for them; the run ends when the peer has stored them all.
// The reference: the bodies the client would build (the same action and document lines,
// 500 documents each) made in advance, then POSTed one after another on one libcurl easy
// handle that keeps its connection, checking each answer's code. Plain HTTP on 127.0.0.1,
// so the comparison is not lost in TLS. The peer does the same work for both (it parses
// and stores every document). The program prints ours as a ratio of the reference.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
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

constexpr size_t kDocuments = 20000;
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

void BulkConsumer(benchmark::State& state) {
    gardelin::BulkQueue queue(gardelin::kBulkQueueCapacity);
    gardelin::Signal stop;
    gardelin::ConditionVariable condition;
    const std::map<DataStreamIndex, std::string> names = {{DataStreamIndex::ProcessEvents, kIndex}};
    gardelin::SharedHandle<gardelin::DocumentStoreClient> client =
        gardelin::DocumentStoreClient::Create({gPeer->Url()}, {}, names, {});
    gardelin::BulkQueueConsumer::Context context;
    context.queue = &queue;
    context.stop = &stop;
    context.outputCondition = &condition;
    context.client = &client;
    gardelin::Thread thread("BulkConsumerThread");
    if (!client || thread.Start(gardelin::BulkQueueConsumer::ThreadMain, &context) != gardelin::Status::Success) {
        state.SkipWithError("no consumer");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        gPeer->ClearDocuments();
        gPeer->ClearExchanges();
        std::vector<gardelin::SharedHandle<BulkDocument>> documents;
        documents.reserve(kDocuments);
        for (size_t i = 0; i < kDocuments; ++i) {
            auto document = gardelin::MakeShared<BulkDocument>();
            document->index = DataStreamIndex::ProcessEvents;
            document->json = gJson[i];
            document->id = std::to_string(i);
            documents.push_back(std::move(document));
        }
        state.ResumeTiming();
        for (auto& document : documents) {
            if (!queue.TryPush(std::move(document))) {
                state.SkipWithError("queue refused a document");
                break;
            }
        }
        if (!gPeer->WaitForDocuments(kDocuments, std::chrono::seconds(60))) {
            state.SkipWithError("documents did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocuments));
    stop.Set();
    queue.Stop(true);
    thread.Join();
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

void RawLibcurl(benchmark::State& state) {
    std::vector<std::string> bodies;
    std::string body;
    for (size_t i = 0; i < kDocuments; ++i) {
        body += "{\"create\":{\"_index\":\"" + std::string(kIndex) + "\"}}\n" + gJson[i] + "\n";
        if ((i + 1) % gardelin::kBulkBatchMax == 0 || i + 1 == kDocuments) {
            bodies.push_back(std::move(body));
            body.clear();
        }
    }
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    const std::string url = gPeer->Url() + "/_bulk";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    for (auto _ : state) {
        state.PauseTiming();
        gPeer->ClearDocuments();
        gPeer->ClearExchanges();
        state.ResumeTiming();
        for (const std::string& text : bodies) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
            long code = 0;
            if (curl_easy_perform(curl) != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
                code != 200) {
                state.SkipWithError("POST failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocuments));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gardelin::testing::DocumentStorePeer peer;
    if (!peer.Start()) {
        std::fprintf(stderr, "cannot start the document-store peer\n");
        return 1;
    }
    gPeer = &peer;
    for (size_t i = 0; i < kDocuments; ++i) gJson.push_back(DocumentJson(i));

    benchmark::RegisterBenchmark("BulkConsumer", BulkConsumer)->UseRealTime()->MinTime(2.0);
    benchmark::RegisterBenchmark("RawLibcurl", RawLibcurl)->UseRealTime()->MinTime(2.0);
    gardelin::bench::RateCollector collector([](const std::string&) { return static_cast<double>(kDocuments); });
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    peer.Stop();
    curl_global_cleanup();

    const double ours = collector.rates["BulkConsumer"];
    const double theirs = collector.rates["RawLibcurl"];
    std::printf("\nBulk documents into the loopback document-store peer (documents per second):\n");
    std::printf("bulk queue and consumer %.0f, raw libcurl POSTs %.0f, ratio %.2f\n", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
