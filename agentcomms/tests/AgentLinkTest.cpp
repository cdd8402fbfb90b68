// The `agentComms` plugin end to end against the management-agent peer: the connection
// information on a plain TCP port, the TLS channel with client certificates, both streams,
// policies received, written and applied with the real policy apply, and the reports the peer
// records. The waits of the link are shortened; nothing sleeps a fixed time.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agentcomms/AgentComms.h"
#include "agentcomms/AgentPolicyFile.h"
#include "agentcomms/CheckinStateReport.h"
#include "agentcomms/ConfigHooks.h"
#include "config/Artifacts.h"
#include "config/ExceptionLists.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "datamodel/DocumentContext.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/ConfigHooks.h"
#include "platform/Paths.h"
#include "tests/peers/ManagementAgentPeer.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::ReadFile;
using gardelin::testing::WriteFile;
using testing::LogCapture;

std::string Policy(const std::string& id) {
    return "revision: 7\n"
           "pellory:\n"
           "  agent:\n"
           "    id: 0b6f2a54-1c3d-4e5f-8a9b-0c1d2e3f4a5b\n"
           "  host:\n"
           "    id: 5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c\n"
           "inputs:\n"
           "  - id: " +
           id +
           "\n"
           "    name: Policy " +
           id +
           "\n"
           "    revision: 3\n"
           "    policy:\n"
           "      windows:\n"
           "        malware:\n"
           "          mode: prevent\n"
           "        advanced:\n"
           "          agent:\n"
           "            connection_delay: 1\n"
           "output:\n"
           "  brindlebase:\n"
           "    password: s3cret-marker-value\n";
}

// What every component's configuration callback records in a healthy agent.
const std::vector<std::pair<std::string, std::vector<int32_t>>>& SectionActions() {
    static const std::vector<std::pair<std::string, std::vector<int32_t>>> kActions = {
        {"logging", {PolicyAction::ConfigureLogging}},
        {"brindlebaseComms", {PolicyAction::ConfigureBrindlebaseConnection}},
        {"kernel",
         {PolicyAction::DetectProcessEvents, PolicyAction::DetectNetworkEvents,
          PolicyAction::DetectFileWriteEvents, PolicyAction::ConnectKernel, PolicyAction::ConfigureKernel,
          PolicyAction::DetectRegistryEvents, PolicyAction::DetectFileOpenEvents,
          PolicyAction::DetectSyncImageLoadEvents, PolicyAction::DetectAsyncImageLoadEvents}},
        {"fileScore", {PolicyAction::ConfigureMalware, PolicyAction::LoadMalwareModel}},
        {"endUserNotification", {PolicyAction::ConfigureUserNotification}},
        {"ransomware", {PolicyAction::ConfigureDiagnosticRansomware}},
        {"osintegration", {PolicyAction::ConfigureAntivirusRegistration}},
        {"events",
         {PolicyAction::ConfigureFileEvents, PolicyAction::ConfigureNetworkEvents,
          PolicyAction::ConfigureProcessEvents, PolicyAction::ConfigureImageloadEvents,
          PolicyAction::ConfigureDnsEvents, PolicyAction::ConfigureSecurityEvents,
          PolicyAction::ConfigureRegistryEvents}},
        {"qa", {}},
    };
    return kActions;
}

ArtifactContents GlobalArtifacts() {
    constexpr char kEmptyList[] = R"({"entries": []})";
    ArtifactContents contents;
    contents[Unicode("gardelinpe-v4-model")] = Buffer(std::string_view("model"));
    contents[Unicode("gardelinpe-v4-exceptionlist")] = Buffer(std::string_view("exceptions"));
    contents[Unicode("gardelinpe-v4-blocklist")] = Buffer(std::string_view("blocklist"));
    contents[Unicode(ListArtifact::kGlobalExceptionList)] = Buffer(std::string_view(kEmptyList));
    contents[Unicode(ListArtifact::kGlobalTrustList)] = Buffer(std::string_view(kEmptyList));
    contents[Unicode(ListArtifact::kDiagnosticConfiguration)] = Buffer(std::string_view("windows: {}"));
    return contents;
}

// The agent-process ids the callbacks were told.
std::mutex g_pidsLock;
std::vector<uint32_t> g_pids;
void RecordPid(uint32_t pid) {
    std::lock_guard<std::mutex> guard(g_pidsLock);
    g_pids.push_back(pid);
}
std::vector<uint32_t> Pids() {
    std::lock_guard<std::mutex> guard(g_pidsLock);
    return g_pids;
}

class AgentLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the management agent must be a privileged process";
        Platform::SetRoot(root_.Path());
        // The process-wide layout keeps the root it was built with: rebuild it, or the policy
        // apply makes its directories in an earlier test's removed root.
        InstallConfig::Initialize();
        ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));

        Outputs::InstallConfigHooks();
        AgentComms::InstallConfigHooks();
        PolicyManager::Instance().ResetForTesting();
        Policy::StopSignal().Reset();
        DocumentContext::ResetForTesting();
        Artifacts::SetForTesting(ArtifactKind::Global, Unicode("1.0.0"), GlobalArtifacts());
        Artifacts::SetForTesting(ArtifactKind::User, Unicode(), {});
        Artifacts::SetGlobalUpToDateForTesting(false);
        Allowlist::ClearExceptionLists(true, true);
        Trust::ClearTrustLists(true, true);
        CorvaneTelemetry::ResetLastPayloadForTesting();
        for (const auto& [section, actions] : SectionActions()) {
            ASSERT_EQ(Config::RegisterCallback(section, Recorder(actions), false), 0) << section;
        }
        // The policy on disk, applied as at start (the first apply finds the agent reachable).
        configPath_ = root_ / "corvane-gardelin.yaml";
        WriteFile(configPath_, Policy("policy-a"), {.mode = 0600});
        AgentComms::SetConnectedForTesting(true);
        ASSERT_EQ(Config::ApplyConfigurationFile(Unicode(configPath_), false, nullptr), 0);
        AgentComms::SetConnectedForTesting(false);

        AgentComms::Timing timing;
        timing.stepMs = 20;
        timing.retryMs = 50;
        timing.reportIntervalMs = 60000;  // only the first report of each stream is periodic
        timing.readyPasses = 250;
        AgentComms::SetTimingForTesting(&timing);

        ASSERT_TRUE(peer_.Start());
        ASSERT_TRUE(writer_.Start());
        writer_.ScriptWhole(peer_.ConnInfo().SerializeAsString());
        WriteFile(Platform::StateDir() + "/" + AgentComms::kPortFileName,
                  std::to_string(writer_.Port()) + "\n", {.mode = 0600});
        {
            std::lock_guard<std::mutex> guard(g_pidsLock);
            g_pids.clear();
        }
    }

    void TearDown() override {
        AgentComms::PluginShutdown();
        peer_.Stop();
        writer_.Stop();
        AgentComms::SetTimingForTesting(nullptr);
        PolicyManager::Instance().ResetForTesting();
        DocumentContext::ResetForTesting();
        Platform::SetRoot("");
        InstallConfig::Initialize();
    }

    static ConfigCallback Recorder(std::vector<int32_t> actions) {
        return [actions](SharedHandle<ConfigSection>, ArtifactContents*, Map* response) -> Status {
            for (int32_t action : actions)
                (void)Response::SetActionResult(*response, action, "Configured", ActionStatus::Success);
            return Status::Success;
        };
    }

    // Starts the link and waits for the first report.
    void StartLink() {
        ASSERT_EQ(AgentComms::PluginInit(nullptr, ""), 0);
        EXPECT_EQ(AgentComms::Port(), writer_.Port()) << "the port comes from the state setting";
        ASSERT_EQ(AgentComms::RegisterAgentProcessCallback("test", RecordPid), 0);
        ASSERT_EQ(AgentComms::Start(Unicode(configPath_)), 0);
        ASSERT_TRUE(peer_.WaitFor([this] { return !peer_.Observed().empty(); }));
        ASSERT_TRUE(AgentComms::IsConnected());
    }

    // Waits for a report whose message is `message`, after the `after` first ones.
    bool WaitForReport(const std::string& message, size_t after, proto::StateObserved* found) {
        return peer_.WaitFor([&] {
            const auto observed = peer_.Observed();
            for (size_t i = after; i < observed.size(); ++i) {
                if (observed[i].message() == message) {
                    *found = observed[i];
                    return true;
                }
            }
            return false;
        });
    }

    static proto::StateExpected Running(uint64_t index, const std::string& config) {
        proto::StateExpected expected;
        expected.set_state(proto::StateExpected::RUNNING);
        expected.set_config_state_idx(index);
        expected.set_config(config);
        return expected;
    }

    testing::TempDir root_{"agentlink"};
    std::string configPath_;
    testing::ManagementAgentPeer peer_;
    testing::ConnInfoWriter writer_;
};

TEST_F(AgentLinkTest, PoliciesFromTheManagementAgent) {
    StartLink();
    const proto::StateObserved first = peer_.Observed().front();
    EXPECT_EQ(first.token(), peer_.Token());
    EXPECT_EQ(first.message(), "");
    EXPECT_EQ(first.status(), proto::StateObserved::HEALTHY);
    EXPECT_NE(first.payload().find("\"policy-a\""), std::string::npos);
    EXPECT_EQ(Pids(), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});

    // A new policy: written over the configuration file (the old one kept beside it), applied
    // with its index, reported healthy.
    LogCapture log;
    size_t seen = peer_.Observed().size();
    peer_.ScriptStateExpected(Running(7, Policy("policy-b")));
    proto::StateObserved report;
    ASSERT_TRUE(WaitForReport("Protecting with policy {policy-b}", seen, &report));
    EXPECT_EQ(report.config_state_idx(), 7u);
    EXPECT_EQ(report.status(), proto::StateObserved::HEALTHY);
    EXPECT_EQ(report.token(), peer_.Token());
    EXPECT_EQ(ReadFile(configPath_), Policy("policy-b"));
    EXPECT_EQ(ReadFile(configPath_ + AgentPolicyFile::kPreviousSuffix), Policy("policy-a"));
    EXPECT_EQ(fs::status(configPath_).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    // The configuration holds credentials: its text never reaches the log.
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.text.find("s3cret-marker-value"), std::string::npos) << line.text;
    EXPECT_TRUE(log.Contains("Expected state: index: 7, config: "));

    // The same index changes nothing and sends nothing; a policy that does not parse is
    // neither written nor applied. Messages are handled in order, so when the second one's
    // report arrives the first has been handled.
    seen = peer_.Observed().size();
    peer_.ScriptStateExpected(Running(7, Policy("policy-same-index")));
    peer_.ScriptStateExpected(Running(8, "inputs: [unclosed"));
    ASSERT_TRUE(WaitForReport("Protecting with policy {policy-b}", seen, &report));
    EXPECT_EQ(report.config_state_idx(), 7u);
    EXPECT_EQ(peer_.Observed().size(), seen + 1);
    EXPECT_EQ(ReadFile(configPath_), Policy("policy-b"));
    EXPECT_TRUE(log.Contains("is not a valid policy, not saving or applying it"));

    // A configuration file that was deleted: the save fails, nothing is applied, and the
    // report names the policy still in force.
    fs::remove(configPath_);
    seen = peer_.Observed().size();
    peer_.ScriptStateExpected(Running(9, Policy("policy-c")));
    ASSERT_TRUE(WaitForReport("Protecting with policy {policy-b}", seen, &report));
    EXPECT_EQ(report.config_state_idx(), 7u);
    EXPECT_EQ(log.Count("for write only access"), 10u);
    EXPECT_TRUE(log.Contains("Failed to save new policy from Agent, not attempting to apply it"));
    EXPECT_FALSE(fs::exists(configPath_));
}

TEST_F(AgentLinkTest, ShutdownRequestAndActions) {
    StartLink();
    // A shutdown request: reported, the stream re-opened, the agent still running.
    const size_t streams = peer_.CheckinStreams();
    const size_t seen = peer_.Observed().size();
    proto::StateExpected stopping;
    stopping.set_state(proto::StateExpected::STOPPING);
    peer_.ScriptStateExpected(stopping);
    proto::StateObserved report;
    ASSERT_TRUE(WaitForReport("Received shutdown", seen, &report));
    EXPECT_EQ(report.status(), proto::StateObserved::STOPPING);
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.CheckinStreams() > streams; }));
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Observed().size() > seen + 1; }));
    EXPECT_EQ(peer_.Observed().back().status(), proto::StateObserved::STOPPING);
    EXPECT_TRUE(AgentComms::IsConnected());

    // Actions: the stream opens with "init"; the agent carries out none, so each is FAILED.
    proto::ActionRequest action;
    action.set_id("action-1");
    action.set_name("isolate");
    action.set_params("{}");
    peer_.ScriptAction(action);
    ASSERT_TRUE(peer_.WaitFor([this] { return peer_.ActionResponses().size() >= 2; }));
    const auto responses = peer_.ActionResponses();
    EXPECT_EQ(responses[0].id(), "init");
    EXPECT_EQ(responses[0].status(), proto::ActionResponse::SUCCESS);
    EXPECT_EQ(responses[1].id(), "action-1");
    EXPECT_EQ(responses[1].status(), proto::ActionResponse::FAILED);
    EXPECT_EQ(responses[1].token(), peer_.Token());
    EXPECT_TRUE(responses[1].result().empty());
}

TEST_F(AgentLinkTest, PeerRestartReconnects) {
    StartLink();
    peer_.Stop();
    ASSERT_TRUE(testing::Eventually([] { return !AgentComms::IsConnected(); }));
    ASSERT_TRUE(testing::Eventually([] { return Pids().size() >= 2; }));
    EXPECT_EQ(Pids()[1], 0xFFFFFFFFu) << "the callbacks learn that the connection ended";
    EXPECT_EQ(AgentComms::AgentProcessId(), -1);

    // The management agent comes back elsewhere; its connection information says where.
    ASSERT_TRUE(peer_.Start());
    EXPECT_NE(peer_.Port(), 0);
    writer_.ScriptWhole(peer_.ConnInfo().SerializeAsString());
    const size_t seen = peer_.Observed().size();
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Observed().size() > seen; }));
    EXPECT_TRUE(AgentComms::IsConnected());
    const auto pids = Pids();
    EXPECT_EQ(pids.back(), static_cast<uint32_t>(::getpid()));
}

// A port setting that fails to be read must not send every connection attempt to the default
// port until the agent restarts: it is read again before each attempt, and no attempt goes
// to a port the setting may not name. The read failure: the setting's name bound over this
// process's memory file, which reads fail with EIO at offset 0.
TEST_F(AgentLinkTest, PortSettingThatCannotBeReadIsReadAgainBeforeTheNextAttempt) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace";
    }
    const std::string setting = Platform::StateDir() + "/" + AgentComms::kPortFileName;
    const std::string memory = "/proc/" + std::to_string(::getpid()) + "/mem";
    if (::mount(memory.c_str(), setting.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount";
    LogCapture capture;
    ASSERT_EQ(AgentComms::PluginInit(nullptr, ""), 0);
    ASSERT_EQ(AgentComms::Start(Unicode(configPath_)), 0);
    const std::string refusal = "Refusing management-agent port " + setting + ": it cannot be read";
    ASSERT_TRUE(testing::Eventually([&] { return capture.Count(refusal) >= 3; })) << "read again at each attempt";
    EXPECT_FALSE(capture.Contains("Established stage 1 connection to agent")) << "no attempt while it is unread";

    ASSERT_EQ(::umount2(setting.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(peer_.WaitFor([this] { return !peer_.Observed().empty(); }));
    EXPECT_EQ(AgentComms::Port(), writer_.Port());
    EXPECT_TRUE(AgentComms::IsConnected());
}

TEST_F(AgentLinkTest, ShutdownDuringASaveAppliesNothing) {
    StartLink();
    // Slow retries, so the shutdown lands while the save is retrying.
    AgentComms::Timing slow = AgentComms::CurrentTiming();
    slow.stepMs = 2000;
    AgentComms::SetTimingForTesting(&slow);
    fs::remove(configPath_);
    LogCapture log;
    peer_.ScriptStateExpected(Running(11, Policy("policy-d")));
    ASSERT_TRUE(testing::Eventually([&] { return log.Contains("for write only access"); }));
    const auto started = std::chrono::steady_clock::now();
    AgentComms::PluginShutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(log.Contains("Function returned error status (Canceled)"));
    EXPECT_TRUE(log.Contains("Failed to save new policy from Agent, not attempting to apply it"));
    uint64_t index = 0;
    Policy::GetPolicyState(nullptr, nullptr, nullptr, &index);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(DocumentContext::GetAppliedPolicy().id, "policy-a");
    EXPECT_FALSE(AgentComms::IsConnected());
    EXPECT_FALSE(AgentComms::HasAgentProcessCallback("test")) << "shutdown empties the registry";
}

TEST(AgentCommsPluginTest, InitWithoutArgumentsAndCallbackRegistry) {
    EXPECT_EQ(AgentComms::PluginInit(nullptr, nullptr), Status::InvalidParameter);
    EXPECT_STREQ(AgentComms::PluginName(), "agentComms");

    static std::vector<std::string> calls;
    calls.clear();
    ASSERT_EQ(AgentComms::RegisterAgentProcessCallback("b", [](uint32_t) { calls.push_back("b-first"); }), 0);
    ASSERT_EQ(AgentComms::RegisterAgentProcessCallback("b", [](uint32_t) { calls.push_back("b"); }), 0);
    ASSERT_EQ(AgentComms::RegisterAgentProcessCallback("a", [](uint32_t) { calls.push_back("a"); }), 0);
    EXPECT_EQ(AgentComms::RegisterAgentProcessCallback("c", nullptr), 0);
    EXPECT_FALSE(AgentComms::HasAgentProcessCallback("c"));
    AgentComms::NotifyAgentProcessCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"})) << "name order; a second registration replaces";
    AgentComms::UnregisterAgentProcessCallback("a");
    AgentComms::UnregisterAgentProcessCallback("b");
    EXPECT_FALSE(AgentComms::HasAgentProcessCallback("a"));
}

TEST(AgentCommsPluginTest, PortSettingThatIsNotAPortKeepsTheDefault) {
    testing::TempDir root("agentport");
    Platform::SetRoot(root.Path());
    ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
    const std::string setting = Platform::StateDir() + "/" + AgentComms::kPortFileName;
    struct Case {
        const char* content;
        uint16_t port;
    };
    const Case cases[] = {{"6790\n", 6790}, {"70000\n", 6788}, {"0", 6788}, {"12ab", 6788}, {"", 6788}};
    for (const Case& c : cases) {
        WriteFile(setting, c.content, {.mode = 0600});
        ASSERT_EQ(AgentComms::PluginInit(nullptr, ""), 0);
        EXPECT_EQ(AgentComms::Port(), c.port) << c.content;
    }
    // A setting others may write is refused.
    WriteFile(setting, "6790", {.mode = 0600});
    fs::permissions(setting, fs::perms::others_write, fs::perm_options::add);
    ASSERT_EQ(AgentComms::PluginInit(nullptr, ""), 0);
    EXPECT_EQ(AgentComms::Port(), AgentComms::kDefaultPort);
    fs::remove(setting);
    ASSERT_EQ(AgentComms::PluginInit(nullptr, ""), 0);
    EXPECT_EQ(AgentComms::Port(), AgentComms::kDefaultPort);
    AgentComms::PluginShutdown();
    Platform::SetRoot("");
}

}  // namespace
}  // namespace gardelin
