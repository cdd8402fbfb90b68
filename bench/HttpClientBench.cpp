// HTTP client speed: sequential small POSTs over one kept-alive HTTPS connection to the
// loopback test peer, by HttpClient::Send and by the `curl` command on the same requests.
//
// The peer is the tests' HTTPS peer on 127.0.0.1 with a certificate of a CA made at start.
// Every request is the document store's bulk call in miniature: POST /_bulk with
// "Content-Type: application/x-ndjson", a 210-byte NDJSON body, and a short JSON answer.
// Our client sends it as its users do: one HttpRequestOptions (URL, method, content type,
// TLS required, the CA bundle in PEM) per request and one client for all of them, so each
// Send resets the handle and sets every option again while libcurl keeps the connection.
//
// The reference is one `curl` process (posix_spawn, never a shell) given the same CA file,
// header and body and 2,000 copies of the URL in a config file; curl reuses its connection
// between the URLs of one run. Its speed includes starting the process once per 2,000
// requests. Both speeds are requests per second of wall time; the program prints ours as a
// ratio of curl's, and the number of connections the peer saw for each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/HttpClient.h"
#include "tests/peers/HttpsPeer.h"
#include "tests/peers/TestCertificates.h"

namespace {

constexpr int kCurlBatch = 2000;
const std::string kBody =
    "{\"create\":{\"_index\":\"logs-gardelin.events.process-default\"}}\n"
    "{\"@timestamp\":\"2024-05-01T12:00:00.123456Z\",\"event\":{\"action\":\"start\",\"kind\":\"event\"},"
    "\"process\":{\"pid\":4242,\"name\":\"bench.exe\"}}\n";

char gDirectory[256];
std::string gCaFile;
std::string gBodyFile;
std::string gConfigFile;
std::unique_ptr<gardelin::testing::HttpsPeer> gPeer;
std::map<std::string, size_t> gConnections;

void RemoveFiles() {
    for (const std::string* file : {&gCaFile, &gBodyFile, &gConfigFile}) {
        if (!file->empty()) ::unlink(file->c_str());
    }
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

void HttpClientPost(benchmark::State& state) {
    auto client = gardelin::HttpLib::CreateClient();
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    const std::string url = gPeer->Url("/_bulk");
    const std::string& ca = gardelin::testing::TestCertificates::Shared().ca.certificatePem;
    gPeer->ClearRequests();
    gardelin::Buffer response;
    for (auto _ : state) {
        gardelin::HttpRequestOptions options;
        options.SetUrl(url.c_str());
        options.SetContentType("application/x-ndjson");
        options.SetCaCertificates(ca.c_str());
        options.method = gardelin::HttpMethod::Post;
        options.requireTls = true;
        int32_t code = 0;
        if (client->Send(&options, kBody.data(), kBody.size(), &response, nullptr, &code) !=
                gardelin::Status::Success ||
            code != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    gConnections["HttpClientPost"] = gPeer->ConnectionCount();
}

void CurlPost(benchmark::State& state) {
    gPeer->ClearRequests();
    const std::vector<std::string> arguments = {"curl",
                                                "-s",
                                                "-S",
                                                "--cacert",
                                                gCaFile,
                                                "-H",
                                                "Content-Type: application/x-ndjson",
                                                "--data-binary",
                                                "@" + gBodyFile,
                                                "-K",
                                                gConfigFile};
    for (auto _ : state) {
        if (!gardelin::bench::RunCommand(arguments)) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCurlBatch);
    gConnections["CurlPost"] = gPeer->ConnectionCount();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);

    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "http-bench")) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    const auto& certificates = gardelin::testing::TestCertificates::Shared();
    gardelin::testing::HttpsPeer::Options options;
    gPeer = std::make_unique<gardelin::testing::HttpsPeer>(options);
    if (!gPeer->Start()) {
        std::fprintf(stderr, "cannot start the HTTPS peer\n");
        return 1;
    }
    gPeer->SetDefaultReply({200, "{\"took\":1,\"errors\":false,\"items\":[]}", "application/json", {}, {}});

    gCaFile = std::string(gDirectory) + "/ca.pem";
    gBodyFile = std::string(gDirectory) + "/body.ndjson";
    gConfigFile = std::string(gDirectory) + "/urls.conf";
    std::string config;
    for (int i = 0; i < kCurlBatch; ++i) config += "url = \"" + gPeer->Url("/_bulk") + "\"\n";
    if (!gardelin::testing::WriteTextFile(gCaFile, certificates.ca.certificatePem) ||
        !gardelin::testing::WriteTextFile(gBodyFile, kBody) ||
        !gardelin::testing::WriteTextFile(gConfigFile, config)) {
        std::fprintf(stderr, "cannot write the curl files\n");
        return 1;
    }
    // Both must work before they are measured.
    if (!gardelin::bench::RunCommand({"curl", "-s", "-S", "-f", "--cacert", gCaFile, "--data-binary",
                                      "@" + gBodyFile, gPeer->Url("/_bulk")})) {
        std::fprintf(stderr, "curl cannot reach the peer (is curl installed?)\n");
        return 1;
    }

    benchmark::RegisterBenchmark("HttpClientPost", HttpClientPost)->UseRealTime()->MinTime(2.0);
    benchmark::RegisterBenchmark("CurlPost", CurlPost)->UseRealTime()->MinTime(2.0);
    gardelin::bench::RateCollector collector(
        [](const std::string& name) { return name == "CurlPost" ? static_cast<double>(kCurlBatch) : 1.0; });
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    gPeer->Stop();

    const double ours = collector.rates["HttpClientPost"];
    const double theirs = collector.rates["CurlPost"];
    std::printf("\nSequential HTTPS POSTs on one kept-alive connection (requests per second):\n");
    std::printf("HttpClient %.0f (%zu connections), curl %.0f (%zu connections), ratio %.2f\n", ours,
                gConnections["HttpClientPost"], theirs, gConnections["CurlPost"],
                theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
