// The JSON writer against RapidJSON's Writer on the same documents: a realistic event
// document of about 2 KB (nested objects, arrays, Windows paths and command lines full of
// escapes, integers and doubles) and an artifact manifest of about 1 MB.
//
// Both writers walk an in-memory tree of the same document into a reused output (our Map into
// a std::string, a rapidjson::Document into a StringBuffer): WriteJson against Writer is the
// like-for-like pair. ToJson is the document call most code makes; the FreshString and
// FreshBuffer variants allocate a new output per document. Throughput is in bytes of JSON
// written.
//
// The program tunes the C library allocator first, as the agent does at start
// (Memory::TuneAllocator): writing a large document into a fresh string then costs what
// writing it into a reused one does, where the defaults unmap the freed blocks and fault
// every page of the next one in again. With GARDELIN_BENCH_UNTUNED=1 in the
// environment it keeps the defaults, for comparison. After the runs it prints the fresh
// string's speed beside the reused one's for both documents.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "datamodel/JsonWriter.h"
#include "datamodel/Map.h"
#include "foundation/Memory.h"

namespace gardelin {
namespace {

std::string Hex(uint64_t seed, size_t digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(digits, '0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = kDigits[state & 0xF];
    }
    return text;
}

void AddProcess(Map* process, uint64_t seed, bool withParent) {
    process->SetString("entity_id", Hex(seed, 40));
    process->SetString("executable", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    process->SetString("name", "powershell.exe");
    process->SetU64("pid", 4242 + seed);
    process->SetString("command_line",
                       "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile "
                       "-ExecutionPolicy Bypass -Command \"Get-ChildItem 'C:\\Users\\alice\\Documents' | "
                       "Where-Object { $_.Length -gt 1024 }\"\t\r\n");
    process->AppendString("args", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    process->AppendString("args", "-NoProfile");
    process->AppendString("args", "-Command");
    process->AppendString("args", "Get-ChildItem \"C:\\Users\\alice\\Documents\"");
    process->SetU64("args_count", 4);
    process->SetDouble("uptime", 12.5 + static_cast<double>(seed));
    Map hash;
    hash.SetString("md5", Hex(seed + 1, 32));
    hash.SetString("sha1", Hex(seed + 2, 40));
    hash.SetString("sha256", Hex(seed + 3, 64));
    process->SetMap("hash", hash);
    Map thread;
    thread.SetU64("id", 9876);
    process->SetMap("thread", thread);
    Map ext;
    Map signature;
    signature.SetBool("exists", true);
    signature.SetString("status", "trusted");
    signature.SetString("subject_name", "Microsoft Windows");
    signature.SetBool("trusted", true);
    ext.AppendMap("code_signature", signature);
    ext.AppendString("ancestry", Hex(seed + 4, 40));
    ext.AppendString("ancestry", Hex(seed + 5, 40));
    Map token;
    token.SetString("integrity_level_name", "high");
    token.SetS64("elevation_type", -1);
    token.SetBool("elevation", true);
    ext.SetMap("token", token);
    process->SetMap("Ext", ext);
    if (withParent) {
        Map parent;
        parent.SetString("entity_id", Hex(seed + 6, 40));
        parent.SetString("executable", "C:\\Windows\\explorer.exe");
        parent.SetString("name", "explorer.exe");
        parent.SetU64("pid", 1234);
        parent.SetString("command_line", "C:\\Windows\\Explorer.EXE");
        process->SetMap("parent", parent);
    }
}

// A process start event as the agent sends it.
void BuildEvent(Map* event) {
    event->SetString("@timestamp", "2024-03-01T12:34:56.789012Z");
    Map agent;
    agent.SetString("id", "8f2c0e4e-1a2b-4c3d-9e8f-0a1b2c3d4e5f");
    agent.SetString("type", "gardelin");
    agent.SetString("version", "8.12.0");
    event->SetMap("agent", agent);
    Map stream;
    stream.SetString("dataset", "gardelin.events.process");
    stream.SetString("namespace", "default");
    stream.SetString("type", "logs");
    event->SetMap("data_stream", stream);
    Map ecs;
    ecs.SetString("version", "1.5.0");
    event->SetMap("ecs", ecs);
    Map ev;
    ev.SetString("action", "start");
    ev.AppendString("category", "process");
    ev.AppendString("type", "start");
    ev.SetString("created", "2024-03-01T12:34:56.789012Z");
    ev.SetString("id", "MkX2b3Jk+0000000000abc");
    ev.SetString("kind", "event");
    ev.SetString("module", "gardelin");
    ev.SetU64("sequence", 1234567);
    ev.SetDouble("risk_score", 0.8765);
    event->SetMap("event", ev);
    Map host;
    host.SetString("architecture", "x86_64");
    host.SetString("hostname", "WIN-DESKTOP-01");
    host.SetString("id", "3b9f1e7c-5d2a-4f6b-8c0d-1e2f3a4b5c6d");
    host.AppendString("ip", "10.0.0.5");
    host.AppendString("ip", "fe80::a00:27ff:fe4e:66a1");
    host.AppendString("mac", "08:00:27:4e:66:a1");
    Map os;
    os.SetString("Ext", "Windows 10 Enterprise");
    os.SetString("family", "windows");
    os.SetString("full", "Windows 10 Enterprise 22H2 (10.0.19045.3930)");
    os.SetString("kernel", "22H2 (10.0.19045.3930)");
    os.SetString("name", "Windows");
    os.SetString("platform", "windows");
    os.SetString("version", "22H2");
    host.SetMap("os", os);
    event->SetMap("host", host);
    Map process;
    AddProcess(&process, 17, true);
    event->SetMap("process", process);
    Map user;
    user.SetString("domain", "NT AUTHORITY");
    user.SetString("id", "S-1-5-18");
    user.SetString("name", "SYSTEM");
    event->SetMap("user", user);
    Map gardelin;
    Map policy;
    policy.SetString("id", "c0ffee00-1234-5678-9abc-def012345678");
    policy.SetString("status", "success");
    policy.SetU64("version", 42);
    gardelin.SetMap("policy", policy);
    event->SetMap("Gardelin", gardelin);
}

// An artifact manifest of about 1 MB.
void BuildManifest(Map* manifest) {
    Map artifacts;
    for (int i = 0; i < 2300; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "gardelin-exceptionlist-windows-v1-%05d", i);
        Map artifact;
        artifact.SetString("compression_algorithm", "zlib");
        artifact.SetString("decoded_sha256", Hex(i * 3 + 1, 64));
        artifact.SetU64("decoded_size", 100000 + i * 37);
        artifact.SetString("encoded_sha256", Hex(i * 3 + 2, 64));
        artifact.SetU64("encoded_size", 20000 + i * 11);
        artifact.SetString("encryption_algorithm", "none");
        artifact.SetString("relative_url",
                           std::string("/api/gardelin/artifacts/download/") + name + "/" + Hex(i, 16));
        artifact.SetDouble("weight", 0.001 * i + 0.5);
        artifacts.SetMap(name, artifact);
    }
    manifest->SetMap("artifacts", artifacts);
    manifest->SetString("manifest_version", "1.0.2024030112");
    manifest->SetString("schema_version", "v1");
}

struct Documents {
    Map event;
    Map manifest;
    rapidjson::Document eventDom;
    rapidjson::Document manifestDom;
    std::string eventText;
    std::string manifestText;

    Documents() {
        BuildEvent(&event);
        BuildManifest(&manifest);
        eventText = event.ToJsonString();
        manifestText = manifest.ToJsonString();
        eventDom.Parse(eventText.c_str());
        manifestDom.Parse(manifestText.c_str());
        if (eventDom.HasParseError() || manifestDom.HasParseError()) {
            std::fprintf(stderr, "RapidJSON refused a document\n");
            std::abort();
        }
    }
};

const Documents& Docs() {
    static const Documents documents;
    return documents;
}

void WriteOurs(benchmark::State& state, const Map& map) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        map.WriteJson(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    state.counters["document_bytes"] = static_cast<double>(out.size());
}

// Map::ToJson into a cleared string (in place, no allocation once the string has grown).
void ToJsonOurs(benchmark::State& state, const Map& map) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        map.ToJson(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Map::ToJson into a fresh string per document.
void ToJsonOursFresh(benchmark::State& state, const Map& map) {
    size_t size = 0;
    for (auto _ : state) {
        std::string out;
        map.ToJson(&out);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void WriteRapidJson(benchmark::State& state, const rapidjson::Document& document) {
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.GetSize()));
}

// RapidJSON with a fresh buffer per document, the counterpart of ToJsonFreshString. Without the
// allocator tuning (GARDELIN_BENCH_UNTUNED=1), for the large document both mostly measure the
// C library: a freed block near its mmap threshold goes back to the kernel and every page of
// the next one faults in again. RapidJSON grows with realloc (mremap for large blocks),
// std::string by allocating twice the size and copying, so which of the two hits that case
// depends on where their sizes fall.
void WriteRapidJsonFresh(benchmark::State& state, const rapidjson::Document& document) {
    size_t size = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        size = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Event_Gardelin_WriteJson(benchmark::State& state) {
    WriteOurs(state, Docs().event);
}
void BM_Event_Gardelin_ToJson(benchmark::State& state) {
    ToJsonOurs(state, Docs().event);
}
void BM_Event_Gardelin_ToJsonFreshString(benchmark::State& state) {
    ToJsonOursFresh(state, Docs().event);
}
void BM_Event_RapidJson_Writer(benchmark::State& state) {
    WriteRapidJson(state, Docs().eventDom);
}
void BM_Event_RapidJson_WriterFreshBuffer(benchmark::State& state) {
    WriteRapidJsonFresh(state, Docs().eventDom);
}
void BM_Manifest_Gardelin_WriteJson(benchmark::State& state) {
    WriteOurs(state, Docs().manifest);
}
void BM_Manifest_Gardelin_ToJson(benchmark::State& state) {
    ToJsonOurs(state, Docs().manifest);
}
void BM_Manifest_Gardelin_ToJsonFreshString(benchmark::State& state) {
    ToJsonOursFresh(state, Docs().manifest);
}
void BM_Manifest_RapidJson_Writer(benchmark::State& state) {
    WriteRapidJson(state, Docs().manifestDom);
}
void BM_Manifest_RapidJson_WriterFreshBuffer(benchmark::State& state) {
    WriteRapidJsonFresh(state, Docs().manifestDom);
}

BENCHMARK(BM_Event_Gardelin_WriteJson);
BENCHMARK(BM_Event_Gardelin_ToJson);
BENCHMARK(BM_Event_Gardelin_ToJsonFreshString);
BENCHMARK(BM_Event_RapidJson_Writer);
BENCHMARK(BM_Event_RapidJson_WriterFreshBuffer);
BENCHMARK(BM_Manifest_Gardelin_WriteJson);
BENCHMARK(BM_Manifest_Gardelin_ToJson);
BENCHMARK(BM_Manifest_Gardelin_ToJsonFreshString);
BENCHMARK(BM_Manifest_RapidJson_Writer);
BENCHMARK(BM_Manifest_RapidJson_WriterFreshBuffer);

}  // namespace
}  // namespace gardelin

int main(int argc, char** argv) {
    // As the agent does at start (GARDELIN_BENCH_UNTUNED=1 keeps the C library's defaults).
    bool tune = false;
    if (!gardelin::bench::TuneAllocatorAsTheAgent(&tune)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    gardelin::bench::SpeedCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nallocator %s\n", tune ? "tuned (Memory::TuneAllocator)" : "with the C library's defaults");
    for (const char* document : {"Event", "Manifest"}) {
        const std::string reused = std::string("BM_") + document + "_Gardelin_ToJson";
        const std::string fresh = std::string("BM_") + document + "_Gardelin_ToJsonFreshString";
        if (!reporter.speeds.count(reused) || !reporter.speeds.count(fresh)) continue;
        std::printf("%-8s ToJson: reused string %8.1f MB/s, fresh string %8.1f MB/s, fresh/reused %.2f\n",
                    document, reporter.speeds[reused] / 1e6, reporter.speeds[fresh] / 1e6,
                    reporter.speeds[fresh] / reporter.speeds[reused]);
    }
    return 0;
}
