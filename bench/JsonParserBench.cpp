// JSON parsing speed: Map::FromJson beside RapidJSON's in-situ DOM parse of the same text.
//
// Two documents: a process event as the agent sends it (2.7 KB: nested objects, arrays,
// escaped Windows paths and command lines, non-ASCII names, integers and doubles) and an
// artifact manifest of about 1 MB (pretty-printed, thousands of entries with hex digests and
// sizes). Every iteration parses the text into a fresh tree and destroys it again; RapidJSON's
// in-situ parse gets a fresh copy of the text each time (the parse overwrites it), as our
// parser takes its own copy. RapidJSON runs with its default flags: it neither checks UTF-8
// nor converts doubles exactly, both of which ours does. After the runs the program prints our
// speed as a ratio of RapidJSON's for each document (above 1.0: faster).
#include <benchmark/benchmark.h>

#define RAPIDJSON_SSE2
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "datamodel/JsonParser.h"
#include "datamodel/Map.h"
#include "foundation/Memory.h"

namespace {

const std::string& EventDocument() {
    static const std::string text =
        R"json({"@timestamp":"2024-03-18T09:41:27.532Z","agent":{"id":"5b1e7c9a-3f02-4d8e-9c61-0a7d2e4b8f13","type":"gardelin","version":"8.14.2"},"data_stream":{"dataset":"gardelin.events.process","namespace":"default","type":"logs"},"ecs":{"version":"8.11.0"},"event":{"action":"start","category":["process"],"created":"2024-03-18T09:41:27.532Z","dataset":"gardelin.events.process","id":"NyQm3Rk0pD8wL2xA++5a1n1n","kind":"event","module":"gardelin","outcome":"unknown","sequence":148217,"type":["start"]},"host":{"architecture":"x86_64","hostname":"WS-FIN-0231","id":"8a0f4c2e-1d3b-4e5f-9a7c-6b2d0e1f3a4c","ip":["10.12.4.31","fe80::4d2:1ab:fe3c:9a01"],"name":"ws-fin-0231","os":{"family":"windows","full":"Windows 10 Enterprise 22H2 (10.0.19045.4170)","version":"22H2"}},"message":"Endpoint process event","process":{"Ext":{"ancestry":["NyQm3Rk0pD8wL2xA++5a1n1m","NyQm3Rk0pD8wL2xA++5a1mzz"],"authentication_id":"0x3e7","code_signature":[{"exists":true,"status":"trusted","subject_name":"Microsoft Windows","trusted":true}],"token":{"elevation":true,"elevation_type":"full","integrity_level_name":"high"},"relative_file_creation_time":48612537.51},"args":["C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe","-NoProfile","-ExecutionPolicy","Bypass","-Command","Get-ChildItem -Path \"C:\\Users\\José Müller\\Documents\\Отчёты\" -Recurse | Where-Object { $_.Length -gt 1MB }"],"args_count":6,"command_line":"\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -ExecutionPolicy Bypass -Command \"Get-ChildItem -Path \\\"C:\\Users\\José Müller\\Documents\\Отчёты\\\" -Recurse | Where-Object { $_.Length -gt 1MB }\"","entity_id":"NyQm3Rk0pD8wL2xA++5a1n1n","pe":{"original_file_name":"PowerShell.EXE.MUI","product":"Microsoft\u00ae Windows\u00ae Operating System"},"executable":"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe","hash":{"md5":"7353f60b1739074eb17c5f4dddefe239","sha1":"6cbce4a295c163791b60fc23d285e6d84f28ee4c","sha256":"de96a6e69944335375dc1ac238336066889d9ffc7d73628ef4fe1b1b160ab32c"},"name":"powershell.exe","parent":{"args":["C:\\Windows\\explorer.exe"],"args_count":1,"command_line":"C:\\Windows\\Explorer.EXE","entity_id":"NyQm3Rk0pD8wL2xA++5a1mzz","executable":"C:\\Windows\\explorer.exe","name":"explorer.exe","pid":6324},"pid":11872,"thread":{"id":9120},"uptime":0,"working_directory":"C:\\Users\\José Müller\\"},"user":{"domain":"CORP","id":"S-1-5-21-3623811015-3361044348-30300820-1013","name":"jose.muller"},"gardelin":{"policy":{"applied":{"id":"c0ffee00-1234-4bcd-8ef0-1a2b3c4d5e6f","status":"success","version":17}},"metrics":{"cpu":{"mean":0.0731,"histogram":[4302,2,0,0,0,0,0,0,0,0]}}}})json";
    return text;
}

// A manifest of at least `minimumSize` bytes, pretty-printed with two-space indentation; the
// artifacts come in no particular key order.
std::string ManifestDocument(size_t minimumSize) {
    static const char* const kKinds[] = {"model", "exceptionlist", "blocklist", "trustlist", "diagnostic"};
    std::string text =
        "{\n  \"manifest_version\": \"1.0.3412\",\n  \"schema_version\": \"v1\",\n  \"artifacts\": {";
    char entry[1024];
    unsigned seed = 0x2545F491u;
    auto hex = [&seed](char* out, size_t digits) {
        for (size_t i = 0; i < digits; ++i) {
            seed = seed * 1103515245u + 12345u;
            out[i] = "0123456789abcdef"[(seed >> 16) & 15];
        }
        out[digits] = '\0';
    };
    for (unsigned i = 0; text.size() < minimumSize; ++i) {
        char decoded[65];
        char encoded[65];
        hex(decoded, 64);
        hex(encoded, 64);
        const char* kind = kKinds[i % 5];
        const unsigned long long decodedSize = 1000ull + (seed % 90000000u);
        const unsigned long long encodedSize = decodedSize / 3 + 17;
        const int length = std::snprintf(
            entry, sizeof(entry),
            "%s\n    \"gardelin-%s-v%u-windows-%06u\": {\n"
            "      \"relative_url\": \"/downloads/gardelin/%s/gardelin-%s-v%u-windows-%06u-%s.zip\",\n"
            "      \"decoded_sha256\": \"%s\",\n"
            "      \"decoded_size\": %llu,\n"
            "      \"encoded_sha256\": \"%s\",\n"
            "      \"encoded_size\": %llu,\n"
            "      \"compression_algorithm\": \"zlib\",\n"
            "      \"encryption_algorithm\": \"none\"\n"
            "    }",
            i == 0 ? "" : ",", kind, i % 4 + 1, i, kind, kind, i % 4 + 1, i, encoded, decoded, decodedSize,
            encoded, encodedSize);
        text.append(entry, static_cast<size_t>(length));
    }
    text += "\n  }\n}\n";
    return text;
}

const std::string& Manifest() {
    static const std::string text = ManifestDocument(1 << 20);
    return text;
}

void ParseGardelin(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        gardelin::Map map;
        if (map.FromJson(text) != gardelin::Status::Success) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(map.Size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The tokenizer alone (copy, UTF-8 check and a validating walk, no tree): how much of the time
// above goes to reading the text and how much to building the tree.
void ValidateGardelin(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        gardelin::JsonDeserializer tokenizer;
        if (tokenizer.Init(text, true) != gardelin::Status::Success) {
            state.SkipWithError("validation failed");
            break;
        }
        benchmark::DoNotOptimize(tokenizer.Length());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ParseRapidJsonInsitu(benchmark::State& state, const std::string& text) {
    std::vector<char> buffer(text.size() + 1);
    for (auto _ : state) {
        std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
        rapidjson::Document document;
        document.ParseInsitu(buffer.data());
        if (document.HasParseError()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(document.MemberCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EventGardelin(benchmark::State& state) {
    ParseGardelin(state, EventDocument());
}
void BM_EventRapidJsonInsitu(benchmark::State& state) {
    ParseRapidJsonInsitu(state, EventDocument());
}
void BM_EventTokensOnly(benchmark::State& state) {
    ValidateGardelin(state, EventDocument());
}
void BM_ManifestTokensOnly(benchmark::State& state) {
    ValidateGardelin(state, Manifest());
}
void BM_ManifestGardelin(benchmark::State& state) {
    ParseGardelin(state, Manifest());
}
void BM_ManifestRapidJsonInsitu(benchmark::State& state) {
    ParseRapidJsonInsitu(state, Manifest());
}

BENCHMARK(BM_EventGardelin);
BENCHMARK(BM_EventRapidJsonInsitu);
BENCHMARK(BM_EventTokensOnly);
BENCHMARK(BM_ManifestGardelin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManifestRapidJsonInsitu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManifestTokensOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // As the agent does at start (GARDELIN_BENCH_UNTUNED=1 keeps the C library's defaults).
    bool tune = false;
    if (!gardelin::bench::TuneAllocatorAsTheAgent(&tune)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    gardelin::bench::SpeedCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\ndocument sizes: event %zu bytes, manifest %zu bytes\n", EventDocument().size(),
                Manifest().size());
    for (const char* document : {"Event", "Manifest"}) {
        const std::string ours = std::string("BM_") + document + "Gardelin";
        const std::string theirs = std::string("BM_") + document + "RapidJsonInsitu";
        if (!reporter.speeds.count(ours) || !reporter.speeds.count(theirs)) continue;
        std::printf("%-8s parse: %8.1f MB/s, RapidJSON in situ %8.1f MB/s, ratio %.2f", document,
                    reporter.speeds[ours] / 1e6, reporter.speeds[theirs] / 1e6,
                    reporter.speeds[ours] / reporter.speeds[theirs]);
        const std::string tokens = std::string("BM_") + document + "TokensOnly";
        if (reporter.speeds.count(tokens)) {
            std::printf(" (tokenizer alone %8.1f MB/s)", reporter.speeds[tokens] / 1e6);
        }
        std::printf("\n");
    }
    return 0;
}
