// Ransomware protection running for real: the configuration callback with its policy action,
// the main thread and its four workers, a test script loaded from an artifact, events handed
// over as the events queue hands them (the registered post-enrichment callbacks), alerts on
// the alert road to the loopback document store, and the boot-sector pre-callback.
//
// The writers are real processes (children running sleep), because admission reads the
// writer's image from the system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/Events.h"
#include "collection/ProcessCache.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/tests/ProcessCron.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "datamodel/DataStreamDefaults.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/Vector.h"
#include "driver/testing/DriverProgram.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/Encoding.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "protection/Ransomware.h"
#include "protection/RansomwareIntake.h"
#include "protection/RansomwareState.h"
#include "protection/RansomwareThreads.h"
#include "tests/peers/DocumentStorePeer.h"
#include "tests/peers/RunArtifacts.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

// The detection script of these tests: it logs every path it sees and reacts to words in the
// path, so each test picks the script's answer by naming its file.
constexpr char kScript[] = R"lua(
generation = (generation or 0) + 1
keep = {}
function main(e)
  llog("seen " .. e.filePath .. " entropy " .. tostring(e.entropy) .. " header " .. e.headerString)
  local p = e.filePath
  if string.find(p, "alert", 1, true) then
    lemit({is_alert = true, pid = e.processId, score = 87.5,
           alert_files = {{path = p, kind = "first"}, {path = "second", kind = "second"}}})
  elseif string.find(p, "plain", 1, true) then
    lemit({is_alert = true, pid = e.processId})
  elseif string.find(p, "benign", 1, true) then
    lemit({is_alert = false, pid = e.processId})
  elseif string.find(p, "configure", 1, true) then
    lemit({clear_config = true, threshold = 1, regexes = {"/skipdir/"}, strings = {"skipext"}})
  elseif string.find(p, "malformed", 1, true) then
    local total = lemit({pid = e.processId})
    llog("emitted " .. tostring(total))
  elseif string.find(p, "failremove", 1, true) then
    failRemove = true
  elseif string.find(p, "spin", 1, true) then
    llog("spinning on " .. p)
    while true do pcall(function() while true do end end) end
  elseif string.find(p, "grow", 1, true) then
    for i = 1, 196 do keep[i] = string.rep(string.char(65 + i % 26), 262144) end
  end
  return true
end
function RemoveProcessData(pid)
  if failRemove then error("cannot forget " .. tostring(pid)) end
  llog("forgot " .. tostring(pid))
  return true
end
function GarbageCollect()
  llog("collecting")
  return true
end
function GetGlobals()
  llog("globals of load " .. tostring(generation))
  return true
end
)lua";

std::string Base64(const std::string& text) {
    char* encoded = nullptr;
    size_t length = 0;
    if (Encoding::Base64Encode(text.data(), text.size(), &encoded, &length) != Status::Success) return {};
    std::string out(encoded, length);
    Memory::Free(encoded);
    return out;
}

ArtifactContents Artifact(const std::string& script, const std::string& version) {
    ArtifactContents artifacts;
    const std::string json = R"({"base64_data":")" + Base64(script) + R"(","version":")" + version + R"("})";
    artifacts[Unicode(Ransomware::kArtifactId)] = Buffer(json);
    return artifacts;
}

SharedHandle<ConfigSection> Section(const char* mode, bool mbr) {
    auto config = MakeShared<RansomwareConfig>();
    config->mode = mode;
    config->mbrProtection = mbr;
    return config;
}

struct Action {
    std::string status;
    std::string message;
};
Action Action33(const Map& response) {
    Action action;
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return action;
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        std::string name;
        if (actions->GetMapAt(i, &entry) != Status::Success) continue;
        if (entry.GetString("name", &name) != Status::Success || name != "configure_diagnostic_ransomware") continue;
        (void)entry.GetString("status", &action.status);
        (void)entry.GetString("message", &action.message);
    }
    return action;
}

Action Configure(const char* mode, bool mbr, ArtifactContents artifacts) {
    Map response;
    EXPECT_EQ(Ransomware::OnConfiguration(Section(mode, mbr), &artifacts, &response), Status::Success);
    return Action33(response);
}

bool Running() {
    RansomwareState& state = RansomwareState::Instance();
    SharedLockGuard guard(state.stateLock);
    return static_cast<bool>(state.mainThread);
}

uint64_t MainThreadStarts() {
    RansomwareState& state = RansomwareState::Instance();
    SharedLockGuard guard(state.stateLock);
    return state.mainThreadStarts;
}

std::string InstalledVersion() {
    RansomwareState& state = RansomwareState::Instance();
    std::lock_guard guard(state.slot.installedLock);
    return state.slot.version;
}

// Leaves the process-wide state as a fresh agent has it.
void ResetProtection() {
    (void)RansomwareTask::Stop();
    RansomwareState& state = RansomwareState::Instance();
    {
        ExclusiveLockGuard guard(state.stateLock);
        state.mbrProtection = false;
    }
    {
        ExclusiveLockGuard guard(state.luaLock);
        std::lock_guard installed(state.slot.installedLock);
        state.slot.version = RansomwareState::kInitialScriptVersion;
        state.slot.text = RansomwareState::BuiltInTestScript();
    }
    state.liveProcesses.Clear();
    state.exitedProcesses.Clear();
    state.whitelistedPids.Clear();
    Map none;
    (void)none.SetBool("clear_config", true);
    (void)none.SetDouble("threshold", 1.0);
    (void)MonitorFunctions::ApplyScriptConfig(none);
}

TEST(RansomwareConfigurationTest, Action33AcrossConfigurationChanges) {
    ResetProtection();
    const std::string broken = "function main(e) return true end";  // no GetGlobals
    struct Step {
        const char* what;
        const char* mode;
        bool mbr;
        ArtifactContents artifacts;
        const char* status;
        std::string message;
        bool running;
        enum { Any, Same, New } thread;
        const char* version;
    };
    const Step steps[] = {
        {"detect without the artifact", "detect", false, {}, "failure", "Ransomware artifact not found", false,
         Step::Any, "1.0.0"},
        {"off without the artifact", "off", false, {}, "success", "Successfully configured ransomware", false,
         Step::Any, "1.0.0"},
        {"detect with a script", "detect", false, Artifact(kScript, "2.0.1"), "success",
         "Successfully configured ransomware", true, Step::New, "2.0.1"},
        {"the same policy and artifact again", "detect", false, Artifact(kScript, "2.0.1"), "success",
         "Successfully configured ransomware", true, Step::Same, "2.0.1"},
        {"a new version of the script", "detect", false, Artifact(kScript, "2.0.2"), "success",
         "Successfully configured ransomware", true, Step::New, "2.0.2"},
        {"only the boot-sector switch changes", "detect", true, Artifact(kScript, "2.0.2"), "success",
         "Successfully configured ransomware", true, Step::New, "2.0.2"},
        {"a script that fails its load still starts protection", "detect", true, Artifact(broken, "3.0.0"),
         "failure",
         "Ransomware script version 3.0.0 could not be loaded (Error calling function: runtime error: attempt to "
         "call a nil value); protection runs with the previously installed script",
         true, Step::New, "2.0.2"},
        {"an artifact that is not JSON", "detect", true,
         ArtifactContents{{Unicode(Ransomware::kArtifactId), Buffer(std::string("not json"))}}, "failure",
         "Ransomware artifact could not be deserialized", false, Step::Any, "2.0.2"},
        {"an artifact without a script", "detect", true,
         ArtifactContents{{Unicode(Ransomware::kArtifactId), Buffer(std::string(R"({"version":"4"})"))}},
         "failure", "Invalid ransomware artifact", false, Step::Any, "2.0.2"},
        {"off with the artifact", "off", false, Artifact(kScript, "2.0.2"), "success",
         "Successfully configured ransomware", false, Step::Any, "2.0.2"},
    };
    // Restarts are told by the count of main threads started: the address of the Thread
    // object said nothing, as the allocator may hand a new one the old one's place.
    uint64_t previous = MainThreadStarts();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const Action action = Configure(step.mode, step.mbr, step.artifacts);
        EXPECT_EQ(action.status, step.status);
        EXPECT_EQ(action.message, step.message);
        EXPECT_EQ(Running(), step.running);
        if (step.running) {
            EXPECT_EQ(RansomwareState::Instance().Mode(), "detect");
        }
        const uint64_t current = MainThreadStarts();
        if (step.thread == Step::Same) {
            EXPECT_EQ(current, previous);
        }
        if (step.thread == Step::New) {
            EXPECT_EQ(current, previous + 1);
        }
        EXPECT_EQ(InstalledVersion(), step.version);
        previous = current;
    }
    ResetProtection();
}

// Every reading of this clock is 100 ms after the previous one: a script's 30 s run out
// within a few hundred hook checks.
std::atomic<int64_t> gFastClockNs{1000000000000};
int64_t FastClock() { return gFastClockNs.fetch_add(100000000) + 100000000; }

// A script that overruns its load is not reported like any failed load, without a word of
// why: the action carries the script's error with the deadline's text.
TEST(RansomwareConfigurationTest, ScriptThatOverrunsItsLoadIsReported) {
    ResetProtection();
    ASSERT_EQ(Configure("detect", false, Artifact(kScript, "7.0.0")).status, "success");
    Platform::SetMonotonicClock(&FastClock);
    const Action action = Configure("detect", false, Artifact("while true do pcall(string.rep, 'x', 9) end", "7.0.1"));
    Platform::SetMonotonicClock(nullptr);
    EXPECT_EQ(action.status, "failure");
    EXPECT_EQ(action.message,
              "Ransomware script version 7.0.1 could not be loaded (Error running script: runtime error:  max time was "
              "30 secondsTime Exceeded); protection runs with the previously installed script");
    // Protection goes on with the script installed before.
    EXPECT_TRUE(Running());
    EXPECT_EQ(InstalledVersion(), "7.0.0");
    ResetProtection();
}

// A process of its own for each writer: admission reads its image from the system.
class Child {
public:
    Child() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
    void End() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class RansomwareProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProtection();
        ASSERT_TRUE(peer_.Start());
        testing::StartOutputPlugins(outputs_.Path());
        Map response;
        ASSERT_EQ(BrindlebaseComms::OnConfig(testing::OutputSettings({peer_.Url(0)}), nullptr, &response),
                  Status::Success);
        // The data streams the policy's output section would publish: diagnostic alerts have
        // their own.
        std::map<int32_t, std::string> types, datasets, namespaces;
        for (int32_t kind : {1, 11}) {
            types[kind] = Kordex::DefaultDataStreamType(kind);
            datasets[kind] = Kordex::DefaultDataStreamDataset(kind);
            namespaces[kind] = "default";
        }
        DocumentContext::SetDataStreams(types, datasets, namespaces);
        ASSERT_TRUE(cron_.Started());
        BeforeProtection();
        if (HasFatalFailure()) return;
        ownsManager_ = !SyncKernelMessageManager::Exists();
        ASSERT_EQ(SyncKernelMessageManager::Create(), Status::Success);
        ASSERT_EQ(Configure("detect", true, Artifact(kScript, "5.1.0")).status, "success");
        ASSERT_TRUE(IntakeRunning());
    }
    // The main thread registers the event callback once its workers run: a start event
    // handed over reaches the live-process set from then on.
    bool IntakeRunning() {
        const uint32_t probe = 999999 - probes_++;
        return Eventually([probe] {
            Start(probe);
            return RansomwareState::Instance().liveProcesses.Contains(probe);
        });
    }
    void TearDown() override {
        ResetProtection();
        if (ownsManager_) SyncKernelMessageManager::Destroy();
        testing::StopOutputPlugins();
        DocumentContext::SetDataStreams({}, {}, {});
    }

    // Runs once the outputs are up, before protection is configured.
    virtual void BeforeProtection() {}

    // What the events queue thread does with an enriched event.
    static void Hand(Event* event) {
        SharedHandle<Event> handle(event);
        Callback::RunAll(&handle);
    }
    static void Start(uint32_t pid) {
        auto* process = new ProcessEvent();
        process->SetPid(pid);
        process->SetOpcode(1);
        Hand(process);
    }
    static void Exit(uint32_t pid) {
        auto* process = new ProcessEvent();
        process->SetPid(pid);
        process->SetOpcode(2);
        Hand(process);
    }
    void Write(uint32_t pid, const std::u16string& path, std::vector<uint8_t> bytes = {'M', 'Z', 'x'}) {
        auto* file = new FileEvent();
        file->SetPid(pid);
        file->SetOpcode(RansomwareOperation::kModification);
        file->SetFilePath(path);
        file->SetMonotonicId(++sequence_);
        file->SetFileSize(bytes.size());
        file->SetFileData(std::move(bytes));
        Hand(file);
    }
    static std::string Utf8(const std::u16string& text) {
        std::string out;
        for (char16_t c : text) out.push_back(static_cast<char>(c));
        return out;
    }
    bool Seen(const std::u16string& path) const { return log_.Contains("LUA: seen " + Utf8(path)); }
    // Writes a marker file and waits until the script has seen it: every event written before
    // it by the same process has been judged by then.
    bool Drain(uint32_t pid) {
        const std::string name = "/tmp/drain-" + std::to_string(++drains_) + ".txt";
        const std::u16string marker(name.begin(), name.end());
        Write(pid, marker);
        return Eventually([&] { return Seen(marker); });
    }

    std::vector<Map> Alerts() const {
        std::vector<Map> alerts;
        for (const auto& stored : peer_.Documents()) {
            Map document;
            std::string code;
            if (document.FromJson(stored.source) == Status::Success &&
                Map::GetStringByPath(document, "event.code", &code) == Status::Success && code == "ransomware")
                alerts.push_back(std::move(document));
        }
        return alerts;
    }
    static std::string Text(const Map& document, const char* path) {
        std::string text;
        (void)Map::GetStringByPath(document, path, &text);
        return text;
    }
    // The header adds its own classification first; ours follows in this order.
    static bool EndsWith(const std::vector<std::string>& list, const std::vector<std::string>& tail) {
        return list.size() >= tail.size() && std::equal(tail.begin(), tail.end(), list.end() - tail.size());
    }
    static std::vector<std::string> Strings(const Map& document, const char* group, const char* key) {
        Map map;
        std::vector<std::string> out;
        if (Map::GetMapByPath(document, group, &map) == Status::Success) (void)map.GetStringList(key, &out);
        return out;
    }

    // The ransomware lines captured so far, for failure messages.
    std::string Dump() const {
        std::string out;
        for (const auto& line : log_.Lines()) {
            if (line.level <= Logging::Debug) out += line.text + "\n";
        }
        return out;
    }

    LogCapture log_{Logging::Trace};
    bool ownsManager_ = false;
    uint32_t probes_ = 0;
    uint64_t sequence_ = 1000;
    unsigned drains_ = 0;
    driver::testing::ScopedProcessCron cron_;
    testing::DocumentStorePeer peer_{testing::PeerOptions(1)};
    testing::TempDir outputs_{"ransomware-outputs"};
};

// A script call that overran kept the Lua lock for as long as it ran, and the policy callback
// (which read the installed version under that lock) and Stop (which joined the thread running
// it) waited with it. Neither may wait on a running script now: the script's limit is 30 s,
// and both must come back well before that.
TEST_F(RansomwareProtectionTest, ApplyAndStopDoNotWaitOnAnOverrunningScript) {
    Child writer;
    Start(writer.Pid());
    const auto spinning = [&](size_t times) {
        return Eventually([&] { return log_.Count("LUA: spinning on") >= times; }, 30s);
    };
    Write(writer.Pid(), u"/home/user/spin-1.txt");
    ASSERT_TRUE(spinning(1)) << Dump();

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Configure("detect", true, Artifact(kScript, "5.1.0")).message, "Successfully configured ransomware");
    const Action changed = Configure("detect", true, Artifact(kScript, "5.1.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(changed.status, "success") << changed.message;
    EXPECT_EQ(InstalledVersion(), "5.1.1");
    EXPECT_TRUE(log_.Contains("runtime error: Canceled")) << Dump();

    ASSERT_TRUE(IntakeRunning());
    Start(writer.Pid());
    Write(writer.Pid(), u"/home/user/spin-2.txt");
    ASSERT_TRUE(spinning(2)) << Dump();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(RansomwareTask::Stop(), Status::Success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(Running());
}

TEST_F(RansomwareProtectionTest, ScriptVerdictBecomesADiagnosticAlert) {
    Child writer;
    Start(writer.Pid());
    Write(writer.Pid(), u"/home/user/Alert.DOCX", std::vector<uint8_t>(1024, 0));
    ASSERT_TRUE(Eventually([&] { return !Alerts().empty(); }, 30s)) << Dump();
    std::vector<Map> alerts = Alerts();
    ASSERT_FALSE(alerts.empty());
    const Map& alert = alerts.front();
    EXPECT_EQ(Text(alert, "event.action"), "files-encrypted");
    EXPECT_EQ(Text(alert, "message"), "Ransomware Detection Alert");
    EXPECT_EQ(Text(alert, "rule.ruleset"), "diagnostic");
    EXPECT_EQ(Text(alert, "event.risk_score"), "99");
    EXPECT_EQ(Text(alert, "Ransomware.version"), "5.1.0");
    EXPECT_EQ(Text(alert, "Ransomware.feature"), "behavior");
    EXPECT_EQ(std::stod(Text(alert, "Ransomware.score")), 87.5);
    EXPECT_EQ(Text(alert, "process.pid"), std::to_string(writer.Pid()));
    EXPECT_TRUE(EndsWith(Strings(alert, "event", "type"), {"start", "change", "allowed"}));
    EXPECT_TRUE(EndsWith(Strings(alert, "event", "category"), {"process", "file"}));
    EXPECT_EQ(Text(alert, "Ransomware.files[0].path"), "/home/user/alert.docx");
    EXPECT_EQ(Text(alert, "Ransomware.files[1].kind"), "second");
    // The script saw the lower-cased path, the entropy of the bytes and the first 16 of them.
    EXPECT_TRUE(log_.Contains("seen /home/user/alert.docx entropy 0.0 header "));

    // A verdict without score and files: only version and feature.
    Write(writer.Pid(), u"/home/user/plain.txt");
    ASSERT_TRUE(Eventually([&] { return Alerts().size() == 2; }, 30s));
    for (const Map& document : Alerts()) {
        if (Text(document, "Ransomware.files[0].path") == "") {
            Map ransomware;
            ASSERT_EQ(Map::GetMapByPath(document, "Ransomware", &ransomware), Status::Success);
            EXPECT_EQ(ransomware.Size(), 2u);
        }
    }
}

TEST_F(RansomwareProtectionTest, BenignVerdictWhitelistsUntilTheProcessExits) {
    Child writer;
    Start(writer.Pid());
    Write(writer.Pid(), u"/home/user/benign.txt");
    ASSERT_TRUE(Eventually([&] { return FileFunctions::IsWhitelistedPid(writer.Pid()); }));
    log_.Clear();
    Write(writer.Pid(), u"/home/user/alert-after-benign.txt");
    Child other;
    Start(other.Pid());
    ASSERT_TRUE(Drain(other.Pid())) << Dump();
    EXPECT_FALSE(Seen(u"/home/user/alert-after-benign.txt"));
    EXPECT_TRUE(Alerts().empty());

    // The exit ends the whitelisting once the monitor has told the script.
    Exit(writer.Pid());
    ASSERT_TRUE(Eventually([&] { return log_.Contains("LUA: forgot " + std::to_string(writer.Pid())); }, 30s));
    // The monitor drops the pid just after the script's call returns.
    EXPECT_TRUE(Eventually([&] {
        return !FileFunctions::IsWhitelistedPid(writer.Pid()) &&
               !RansomwareState::Instance().exitedProcesses.Contains(writer.Pid());
    }));
}

// A writer that exits within a second of its last write is still judged: were its exit to
// erase it from the live set before the parse thread reached its queued writes, they would be
// dropped, and a process gone from /proc could not be admitted. Whatever the writer's
// lifetime, every write it made is judged before its state is dropped.
TEST_F(RansomwareProtectionTest, AWriterIsJudgedOnEveryWriteWhateverItsLifetime) {
    ASSERT_EQ(Configure("detect", false, Artifact(testing::RansomwareScript(), "6.0.0")).status, "success");
    // A new script restarts the main thread, whose callback is registered only once its
    // workers run: a start and writes handed before that reach nobody, and the writer that
    // exits at once would never be judged.
    ASSERT_TRUE(IntakeRunning());
    struct Row {
        const char* what;
        bool exitsAtOnce;
    };
    for (const Row& row : {Row{"exit at once", true}, Row{"exit after 2 s", false}}) {
        SCOPED_TRACE(row.what);
        const size_t alertsBefore = Alerts().size();
        Child writer;
        const uint32_t pid = writer.Pid();
        // What the events plugin knows of the process from its start.
        auto entry = MakeShared<ProcessCacheEntry>();
        entry->SetPid(pid);
        entry->SetProcessEntityId("ransomware-writer-" + std::to_string(pid));
        entry->SetProcessPath(u"/usr/bin/sleep");
        entry->SetProcessName(u"sleep");
        ASSERT_EQ(Cache::AddProcess(pid, entry), Status::Success);
        Start(pid);
        // The fastest writer has already ended when its writes reach the agent.
        if (row.exitsAtOnce) writer.End();
        std::vector<uint8_t> encrypted(1024);
        for (size_t i = 0; i < encrypted.size(); ++i) encrypted[i] = static_cast<uint8_t>(i * 37 + 11);
        for (int file = 0; file < testing::kRansomwareFiles + 5; ++file) {
            const std::string name = "/home/user/doc-" + std::to_string(pid) + "-" + std::to_string(file) + ".docx";
            Write(pid, std::u16string(name.begin(), name.end()), encrypted);
        }
        if (!row.exitsAtOnce) {
            std::this_thread::sleep_for(2s);
            writer.End();
        }
        Exit(pid);
        ASSERT_TRUE(Eventually([&] { return Alerts().size() > alertsBefore; }, 30s)) << Dump();
        EXPECT_EQ(Text(Alerts().back(), "process.pid"), std::to_string(pid));
        // Once judged, the process is forgotten.
        ASSERT_TRUE(Eventually([&] { return !RansomwareState::Instance().exitedProcesses.Contains(pid); }, 30s));
        (void)Cache::RetireProcess(pid);
    }
}

TEST_F(RansomwareProtectionTest, ScriptConfigurationAndMalformedMessages) {
    Child writer;
    Start(writer.Pid());
    Write(writer.Pid(), u"/home/user/configure.txt");
    ASSERT_TRUE(Drain(writer.Pid())) << Dump();
    log_.Clear();
    Write(writer.Pid(), u"/home/user/SkipDir/alert.txt");
    Write(writer.Pid(), u"/home/user/alert.skipext");
    Write(writer.Pid(), u"/home/user/malformed.txt");
    ASSERT_TRUE(Drain(writer.Pid())) << Dump();
    EXPECT_FALSE(Seen(u"/home/user/skipdir/alert.txt"));
    EXPECT_FALSE(Seen(u"/home/user/alert.skipext"));
    // A message without `is_alert` is logged and ignored; "lemit" still answers its total.
    EXPECT_TRUE(Seen(u"/home/user/malformed.txt"));
    EXPECT_TRUE(log_.Contains("LUA: emitted "));
    EXPECT_TRUE(log_.Contains("(Not found)"));
    EXPECT_TRUE(Alerts().empty());
}

TEST_F(RansomwareProtectionTest, FailingRemoveProcessDataReloadsTheScript) {
    Child writer;
    Start(writer.Pid());
    Write(writer.Pid(), u"/home/user/failremove.txt");
    ASSERT_TRUE(Drain(writer.Pid())) << Dump();
    const size_t loadsBefore = log_.Count("LUA: globals of load");
    Exit(writer.Pid());
    // The failed call reloads the script, whose fresh globals no longer fail; the next pass
    // offers the pid again.
    ASSERT_TRUE(Eventually([&] { return log_.Contains("LUA: forgot " + std::to_string(writer.Pid())); }, 30s));
    EXPECT_GT(log_.Count("LUA: globals of load"), loadsBefore);
    EXPECT_TRUE(log_.Contains("cannot forget " + std::to_string(writer.Pid())));
}

TEST_F(RansomwareProtectionTest, MemoryRuleCollectsThenReloads) {
    Child writer;
    Start(writer.Pid());
    Write(writer.Pid(), u"/home/user/grow.bin");
    ASSERT_TRUE(Eventually([&] { return log_.Contains("Ransomware reinitialization invoked due to memory usage"); },
                           30s));
    EXPECT_TRUE(log_.Contains("LUA: collecting"));
    // The reloaded script judges the next event.
    ASSERT_TRUE(Drain(writer.Pid())) << Dump();
}

TEST_F(RansomwareProtectionTest, BootSectorWriteIsAllowedAndAlerted) {
    Child writer;
    driver::BootSectorRecord record;
    record.processId = writer.Pid();
    record.writeLength = 512;
    for (size_t i = 0; i < record.data.size(); ++i) record.data[i] = static_cast<uint8_t>(i * 3);
    const std::vector<uint8_t> message = driver::EncodeKernelMessage(record);
    ASSERT_EQ(message.size(), driver::kKernelMessageSize);

    SyncCallbackArgs args{message, 0};
    uint32_t result = 0;
    log_.Clear();
    EXPECT_EQ(RansomwareMain::OnMbrChange(nullptr, &args, &result), Status::Success);
    EXPECT_EQ(args.allow, 1u);
    ASSERT_NE(result, 0u);
    EXPECT_TRUE(Alerts().empty());  // sent only once the driver has its answer
    // The writer was looked at (its process details gathered, its image and its parent's
    // hashed) while the driver waited for the answer, which is "allow" whatever is found:
    // that is done once the answer has gone.
    EXPECT_EQ(log_.Count("process object for " + std::to_string(writer.Pid())), 0u);
    RansomwareMain::OnMbrChangeDone(nullptr, &args, result);
    ASSERT_TRUE(Eventually([&] { return !Alerts().empty(); }, 30s)) << Dump();
    std::vector<Map> alerts = Alerts();
    ASSERT_FALSE(alerts.empty());
    const Map& alert = alerts.front();
    EXPECT_EQ(Text(alert, "event.action"), "mbr-overwrite");
    EXPECT_EQ(Text(alert, "Ransomware.feature"), "mbr");
    EXPECT_EQ(Text(alert, "Ransomware.version"), "");
    EXPECT_EQ(Text(alert, "Ransomware.files[0].path"), "\\Device\\Harddisk0\\DR0");
    EXPECT_EQ(std::stod(Text(alert, "Ransomware.files[0].score")), 32.0);
    EXPECT_EQ(std::stod(Text(alert, "Ransomware.score")), 32.0);
    Map file;
    ASSERT_EQ(Map::GetMapByPath(alert, "Ransomware.files[0]", &file), Status::Success);
    std::string data;
    ASSERT_EQ(file.GetBinaryString("data", &data), Status::Success);
    EXPECT_EQ(data, std::string(record.data.begin(), record.data.end()));
    EXPECT_TRUE(EndsWith(Strings(alert, "event", "type"), {"start", "change", "allowed"}));

    // A whitelisted writer is allowed and raises nothing; a message of another type is refused.
    RansomwareState::Instance().whitelistedPids.Insert(writer.Pid());
    SyncCallbackArgs again{message, 0};
    result = 0;
    EXPECT_EQ(RansomwareMain::OnMbrChange(nullptr, &again, &result), Status::Success);
    EXPECT_EQ(again.allow, 1u);
    EXPECT_EQ(result, 0u);
    std::vector<uint8_t> other(message);
    other[0] = 0x01;
    SyncCallbackArgs wrong{other, 0};
    EXPECT_EQ(RansomwareMain::OnMbrChange(nullptr, &wrong, &result), Status::InvalidParameter);
    EXPECT_EQ(wrong.allow, 1u);
}

// The same with the real driver program: its simulation writes the boot sector, the driver
// asks the agent over its port, and the question reaches the pre-callback through the
// synchronous-message manager.
class RansomwareDriverTest : public RansomwareProtectionTest {
protected:
    // The driver program runs under a root of its own, made only now: the outputs keep the
    // system root they started with.
    void BeforeProtection() override {
        driver_ = std::make_unique<driver::testing::RunningDriverProgram>(8000);
        ASSERT_TRUE(driver_->Running()) << driver_->Log();
        device_ = std::make_unique<driver::testing::Authenticated>();
        ASSERT_TRUE(device_->Ok()) << device_->Failure();
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        // The link is up; the outputs' keys live under the system root they started with, so
        // the root goes back, and injections use the socket path found under the driver's.
        injectionPath_ = driver::InjectionSocketPath();
        Platform::SetRoot("");
    }
    // One request line to the driver's injection socket, and its answer.
    std::string Inject(const std::string& line) const {
        return driver::testing::InjectOnce(line, 20000, injectionPath_);
    }
    void TearDown() override {
        (void)RansomwareTask::Stop();
        CompletionPort::Shutdown();
        device_.reset();
        driver_.reset();
        RansomwareProtectionTest::TearDown();
    }

    std::unique_ptr<driver::testing::RunningDriverProgram> driver_;
    std::unique_ptr<driver::testing::Authenticated> device_;
    std::string injectionPath_;
};

TEST_F(RansomwareDriverTest, BootSectorWriteIsAllowedAndAlerted) {
    // Protection switched the driver's boot-sector questions on.
    ASSERT_TRUE(Eventually([&] { return Inject("settings").find("mbrWriteCheck=1") != std::string::npos; }))
        << Inject("settings");
    Child writer;
    EXPECT_EQ(Inject("bootwrite pid=" + std::to_string(writer.Pid()) + " seed=3"), "status=0x00000000");
    ASSERT_TRUE(Eventually([&] { return !Alerts().empty(); }, 30s)) << Dump();
    std::vector<Map> alerts = Alerts();
    const Map& alert = alerts.front();
    EXPECT_EQ(Text(alert, "event.action"), "mbr-overwrite");
    EXPECT_EQ(Text(alert, "process.pid"), std::to_string(writer.Pid()));
    Map file;
    ASSERT_EQ(Map::GetMapByPath(alert, "Ransomware.files[0]", &file), Status::Success);
    std::string data;
    ASSERT_EQ(file.GetBinaryString("data", &data), Status::Success);
    ASSERT_EQ(data.size(), 512u);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(i * 3 + 1)) << i;
}

}  // namespace
}  // namespace gardelin
