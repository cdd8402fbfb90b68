// Ransomware script call path: file events per second through MonitorFunctions::CallMain
// (a prepared call of the script's `main` with a full collection first, the event table
// pushed in a protected call, the protected call itself and the memory rule) in the
// sandboxed, capped interpreter, beside the plain `lua5.3` interpreter running the same
// detection script over the same event tables with a full collectgarbage() before each
// call.
//
// The script keeps per-process counters (writes, high-entropy writes, renames to suspicious
// extensions, archive headers) and emits one verdict per process once its counters pass a
// limit, as a real detection script does. The events are 64 fixed file events of 16
// processes (writes, renames, deletions; paths, extensions, entropy and 16-byte headers),
// cycled. The reference is `lua5.3 <driver> <count>` run with posix_spawn (never a shell),
// its standard output thrown away; the driver is the same script followed by a loop that
// builds the event table afresh for each call, as the host does. Both sides handle the same
// number of events per run. The program prints our rate as a ratio of the reference's
// time (target: ours at most 1.5 times slower).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "protection/RansomwareScript.h"

namespace {

constexpr int kEventsPerRun = 200000;

const char kDetectionScript[] = R"LUA(
local procs = {}
local highEntropy = 7.2
local suspicious = { locked = true, crypt = true, enc = true, encrypted = true }
local emitted = 0

function main(e)
  if type(e) ~= 'table' then return false end
  local p = procs[e.processId]
  if p == nil then
    p = { writes = 0, high = 0, renames = 0, deletes = 0, archives = 0, exts = {} }
    procs[e.processId] = p
  end
  p.writes = p.writes + 1
  if e.entropy > highEntropy then p.high = p.high + 1 end
  local op = e.fileOperation
  if op == 3 then
    p.renames = p.renames + 1
    local ext = e.fileExtension
    if suspicious[ext] and e.filePreviousExtension ~= ext then
      p.exts[ext] = (p.exts[ext] or 0) + 1
    end
  elseif op == 2 then
    p.deletes = p.deletes + 1
  end
  local header = e.headerString
  if #header >= 4 and header:sub(1, 2) == 'PK' then p.archives = p.archives + 1 end
  if not p.alerted and p.high > 500 and p.renames > 200 then
    p.alerted = true
    emitted = lemit({ is_alert = true, pid = e.processId, score = p.high / p.writes,
                      alert_files = { { path = e.filePath, previous = e.filePreviousPath } } })
  end
  return true
end

function RemoveProcessData(pid) procs[pid] = nil return true end
function GarbageCollect() collectgarbage() return true end
function GetGlobals() return true end
)LUA";

// The reference interpreter has no host functions: the same names, doing nothing.
const char kReferencePrelude[] = R"LUA(
function lemit(value) return 0 end
function llog(text) return text end
)LUA";

uint64_t gSeed = 0x9E3779B97F4A7C15ull;
uint32_t Next() {
    gSeed ^= gSeed >> 12;
    gSeed ^= gSeed << 25;
    gSeed ^= gSeed >> 27;
    return static_cast<uint32_t>((gSeed * 0x2545F4914F6CDD1Dull) >> 32);
}

std::vector<gardelin::RansomwareScriptEvent> MakeEvents() {
    static const char* const kExtensions[] = {"docx", "xlsx", "pdf", "jpg", "txt", "zip"};
    static const char* const kSuspicious[] = {"locked", "crypt", "enc", "encrypted"};
    std::vector<gardelin::RansomwareScriptEvent> events;
    for (int i = 0; i < 64; ++i) {
        gardelin::RansomwareScriptEvent event;
        event.processId = 1000 + static_cast<uint32_t>(i % 16) * 7;
        event.parentProcessId = 1;
        const uint32_t pick = Next();
        event.fileOperation = pick % 5 == 0 ? 3 : (pick % 7 == 0 ? 2 : 1);
        event.entropy = static_cast<double>(Next() % 8000) / 1000.0;
        const char* extension = kExtensions[Next() % 6];
        event.filePath = "/home/user" + std::to_string(i % 4) + "/documents/project-" + std::to_string(i) +
                         "/report-" + std::to_string(Next() % 1000) + "." + extension;
        event.fileExtension = extension;
        if (event.fileOperation == 3) {
            event.filePreviousPath = event.filePath;
            event.filePreviousExtension = event.fileExtension;
            event.fileExtension = kSuspicious[Next() % 4];
            event.filePath += "." + event.fileExtension;
        }
        event.headerString.resize(16);
        for (char& c : event.headerString) c = static_cast<char>(Next() & 0xff);
        if (Next() % 3 == 0) event.headerString.replace(0, 2, "PK");
        events.push_back(std::move(event));
    }
    return events;
}

std::string LuaString(const std::string& bytes) {
    std::string literal = "\"";
    for (unsigned char c : bytes) literal += "\\" + std::to_string(c);
    return literal + "\"";
}

std::string MakeDriver(const std::vector<gardelin::RansomwareScriptEvent>& events) {
    std::string driver = std::string(kReferencePrelude) + kDetectionScript + "\nlocal events = {\n";
    char number[64];
    for (const auto& event : events) {
        std::snprintf(number, sizeof number, "%.17g", event.entropy);
        driver += "  {" + std::to_string(event.processId) + ", " + std::to_string(event.parentProcessId) + ", " +
                  std::to_string(event.fileOperation) + ", " + number + ", " + LuaString(event.filePath) + ", " +
                  LuaString(event.fileExtension) + ", " + LuaString(event.filePreviousPath) + ", " +
                  LuaString(event.filePreviousExtension) + ", " + LuaString(event.headerString) + "},\n";
    }
    driver += R"LUA(}
-- entropy must stay a float, as the host pushes it
for _, ev in ipairs(events) do ev[4] = ev[4] + 0.0 end
local count = tonumber(arg[1])
local n = #events
for i = 1, count do
  local ev = events[(i - 1) % n + 1]
  collectgarbage()
  local e = { processId = ev[1], parentProcessId = ev[2], fileOperation = ev[3], entropy = ev[4],
              filePath = ev[5], fileExtension = ev[6], filePreviousPath = ev[7],
              filePreviousExtension = ev[8], headerString = ev[9] }
  if type(main(e)) ~= 'boolean' then error('main must return a boolean') end
end
)LUA";
    return driver;
}

char gDirectory[256];
char gDriver[300];
std::vector<gardelin::RansomwareScriptEvent> gEvents;
size_t gEmitted = 0;

void RemoveFiles() {
    if (gDriver[0] != '\0') ::unlink(gDriver);
    if (gDirectory[0] != '\0') ::rmdir(gDirectory);
}

gardelin::Status CountEmit(const uint8_t*, size_t, uintptr_t) {
    ++gEmitted;
    return gardelin::Status::Success;
}

void HostCallPath(benchmark::State& state) {
    gardelin::RansomwareScriptSlot slot;
    slot.onEmit = &CountEmit;
    if (gardelin::RansomwareMain::LoadScript(&slot, kDetectionScript, "bench") != gardelin::Status::Success) {
        state.SkipWithError("the detection script does not load");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kEventsPerRun; ++i) {
            if (gardelin::MonitorFunctions::CallMain(&slot, gEvents[static_cast<size_t>(i) % gEvents.size()]) !=
                gardelin::Status::Success) {
                state.SkipWithError("main failed");
                return;
            }
        }
    }
}

void ReferenceInterpreter(benchmark::State& state) {
    const std::string count = std::to_string(kEventsPerRun);
    for (auto _ : state) {
        if (!gardelin::bench::RunCommand({"lua5.3", gDriver, count})) {
            state.SkipWithError("lua5.3 failed (install it: scripts/install-deps.sh --bench)");
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);
    gEvents = MakeEvents();
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "ransomware-lua-bench")) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::snprintf(gDriver, sizeof gDriver, "%s/driver.lua", gDirectory);
    if (!gardelin::bench::WriteNewFile(gDriver, MakeDriver(gEvents))) {
        std::fprintf(stderr, "cannot write %s\n", gDriver);
        return 1;
    }
    if (!gardelin::bench::RunCommand({"lua5.3", gDriver, "64"})) {
        std::fprintf(stderr, "lua5.3 cannot run the driver (install it: scripts/install-deps.sh --bench)\n");
        return 1;
    }

    benchmark::RegisterBenchmark("RansomwareCallMain", HostCallPath)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("Lua53Interpreter", ReferenceInterpreter)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    gardelin::bench::RateCollector collector([](const std::string&) { return double{kEventsPerRun}; });
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto& rates = collector.rates;
    if (rates.count("RansomwareCallMain") != 0 && rates.count("Lua53Interpreter") != 0) {
        const double ours = rates.at("RansomwareCallMain");
        const double reference = rates.at("Lua53Interpreter");
        const double ratio = reference / ours;
        std::printf("\nCallMain: %.0f events/s; lua5.3: %.0f events/s; time ratio %.3f (target <= 1.50): %s\n", ours,
                    reference, ratio, ratio <= 1.5 ? "met" : "NOT MET");
    }
    RemoveFiles();
    gDriver[0] = gDirectory[0] = '\0';
    return 0;
}
