// End-to-end tests of the policy apply: sample policies (config/tests/policies) applied through
// Config::ApplyConfigurationFile with every section callback registered by the test, and the
// resulting policy-response documents, policy state and configuration in force checked; plus
// the callback registry, the list artifacts, the rollback, the plugin's init and shutdown, and
// concurrent applies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentcomms/AgentComms.h"
#include "agentcomms/ConfigHooks.h"
#include "config/ArtifactManager.h"
#include "config/Artifacts.h"
#include "config/Configuration.h"
#include "config/ExceptionLists.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "config/Response.h"
#include "config/tests/ConfigTestSupport.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/Map.h"
#include "foundation/Buffer.h"
#include "foundation/Hash.h"
#include "foundation/InstallLayout.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "host/Plugin.h"
#include "outputs/ConfigHooks.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::string PolicyPath(const char* name) {
    return (std::filesystem::path(GARDELIN_SOURCE_DIR) / "config" / "tests" / "policies" / name).string();
}

Buffer ContentOf(const char* text) {
    return Buffer(std::string_view(text));
}

constexpr char kEmptyFilterList[] = R"({"entries": []})";
constexpr char kProcessFilterList[] =
    R"({"entries": [{"type": "simple", "entries": [)"
    R"({"field": "process.name", "type": "exact", "operator": "included", "value": "trusted.exe"}]}]})";

// The global artifacts of a healthy agent: the model, both global lists and the diagnostic
// settings (which the callbacks must only ever see wiped).
ArtifactContents GlobalArtifacts() {
    ArtifactContents contents;
    contents[Unicode("gardelinpe-v4-model")] = ContentOf("model");
    contents[Unicode("gardelinpe-v4-exceptionlist")] = ContentOf("model exceptions");
    contents[Unicode("gardelinpe-v4-blocklist")] = ContentOf("model blocklist");
    contents[Unicode(ListArtifact::kGlobalExceptionList)] = ContentOf(kEmptyFilterList);
    contents[Unicode(ListArtifact::kGlobalTrustList)] = ContentOf(kEmptyFilterList);
    contents[Unicode(ListArtifact::kDiagnosticConfiguration)] = ContentOf("windows: {}");
    return contents;
}

// The actions each component's callback records (the "qa" section records none).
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

using Action = testing::RecordedAction;
using testing::FindAction;

std::string StringAt(const Map& map, const char* path) {
    std::string value;
    (void)Map::GetStringByPath(map, path, &value);
    return value;
}

struct PolicyStateCopy {
    Map document;
    Map applied;
    int32_t status = -1;
    uint64_t index = 0;

    // The policy response of the last apply, inside the applied-policy document.
    Map Response() const {
        Map response;
        (void)Map::GetMapByPath(applied, "Gardelin.policy.applied", &response);
        return response;
    }
};

PolicyStateCopy State() {
    PolicyStateCopy state;
    Policy::GetPolicyState(&state.document, &state.applied, &state.status, &state.index);
    return state;
}

class PolicyApplyTest : public ::testing::Test {
protected:
    void SetUp() override { ResetProcessState(); }
    void TearDown() override {
        ResetProcessState();
        AgentComms::SetConnectedForTesting(false);
    }

    static void ResetProcessState() {
        // The apply reaches the document output, the metadata thread and the management
        // agent through the hooks the program installs at start.
        Outputs::InstallConfigHooks();
        AgentComms::InstallConfigHooks();
        PolicyManager::Instance().ResetForTesting();
        Policy::StopSignal().Reset();
        DocumentContext::ResetForTesting();
        AgentComms::SetConnectedForTesting(true);
        Artifacts::SetForTesting(ArtifactKind::Global, Unicode("1.0.0"), GlobalArtifacts());
        Artifacts::SetForTesting(ArtifactKind::User, Unicode(), {});
        Artifacts::SetGlobalUpToDateForTesting(false);
        Allowlist::ClearExceptionLists(true, true);
        Trust::ClearTrustLists(true, true);
    }

    // A callback that records the section's actions with the given outcome and remembers what
    // it was handed.
    ConfigCallback Recorder(const std::string& section, std::vector<int32_t> actions, Status result = 0) {
        return [this, section, actions, result](SharedHandle<ConfigSection> settings,
                                                ArtifactContents* global, Map* response) -> Status {
            {
                std::lock_guard<std::mutex> held(lock_);
                calls_.push_back(section);
                if (!settings || settings->Name() != section) badSettings_ = true;
                if (global == nullptr) {
                    badSettings_ = true;
                } else {
                    auto diagnostic = global->find(Unicode(ListArtifact::kDiagnosticConfiguration));
                    if (diagnostic != global->end() && !diagnostic->second.IsEmpty()) diagnosticSeen_ = true;
                }
            }
            for (int32_t action : actions) {
                (void)Response::SetActionResult(*response, action, "Configured " + section,
                                          result == 0 ? ActionStatus::Success : ActionStatus::Failure);
            }
            return result;
        };
    }

    // Registers a recording callback for every section but `skip`.
    void RegisterAll(const std::string& skip = "") {
        for (const auto& [section, actions] : SectionActions()) {
            if (section == skip) continue;
            ASSERT_EQ(Config::RegisterCallback(section, Recorder(section, actions), false), 0) << section;
        }
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> held(lock_);
        return calls_;
    }

    static Status ApplyFile(const char* name, const uint64_t* index = nullptr, bool rollback = false) {
        return Config::ApplyConfigurationFile(Unicode(PolicyPath(name)), rollback, index);
    }

    std::mutex lock_;
    std::vector<std::string> calls_;
    bool badSettings_ = false;
    bool diagnosticSeen_ = false;
};

TEST_F(PolicyApplyTest, ValidPolicyAppliesEveryActionAndPublishesItsDocument) {
    RegisterAll();
    LogCapture log;
    const uint64_t index = 42;
    ASSERT_EQ(ApplyFile("valid.yaml", &index), 0);

    EXPECT_TRUE(log.Contains("Successsfully applied policy"));
    EXPECT_TRUE(log.Contains("Sending off-schedule metadata message"));
    EXPECT_EQ(log.Count("Checking for agent connectivity"), 2u);  // one wait step, one final check

    std::vector<std::string> order;
    for (const auto& entry : SectionActions()) order.push_back(entry.first);
    EXPECT_EQ(Calls(), order);
    EXPECT_FALSE(badSettings_);
    EXPECT_FALSE(diagnosticSeen_) << "the diagnostic artifact must reach callbacks wiped";

    const PolicyStateCopy state = State();
    EXPECT_EQ(state.status, PolicyStatus::Healthy);
    EXPECT_EQ(state.index, 42u);
    EXPECT_EQ(StringAt(state.document, "inputs[0].id"), "policy-valid");
    // The published applied-policy document is this apply's, not the previous one.
    const Map response = state.Response();
    for (int32_t code = 0; code < PolicyAction::Count; ++code) {
        EXPECT_EQ(FindAction(response, code).status, "success") << Response::ActionName(code);
    }
    EXPECT_EQ(FindAction(response, PolicyAction::Workflow).message, "Successfully executed all workflows");
    EXPECT_EQ(FindAction(response, PolicyAction::AgentConnectivity).message,
              "Successfully connected to Agent");
    EXPECT_EQ(FindAction(response, PolicyAction::DownloadUserArtifacts).message,
              "Successfully downloaded user artifacts");
    EXPECT_EQ(FindAction(response, PolicyAction::DownloadGlobalArtifacts).message,
              "Global artifacts are available for use");
    EXPECT_EQ(StringAt(response, "status"), "success");
    EXPECT_EQ(StringAt(response, "name"), "Valid policy");
    EXPECT_EQ(StringAt(response, "id"), "policy-valid");
    EXPECT_EQ(StringAt(response, "version"), "7");
    EXPECT_EQ(StringAt(response, "gardelin_policy_version"), "3");
    EXPECT_EQ(StringAt(response, "response.configurations.malware.status"), "success");
    EXPECT_FALSE(state.applied.HasKey("failed"));
    Map policy;
    ASSERT_EQ(Map::GetMapByPath(state.applied, "Gardelin.policy", &policy), 0);
    EXPECT_FALSE(policy.HasKey("failed"));
    EXPECT_FALSE(StringAt(state.applied, "event.id").empty());
    EXPECT_FALSE(StringAt(state.applied, "@timestamp").empty());
    EXPECT_FALSE(StringAt(state.applied, "event.created").empty());

    // The document context carries the applied policy and the global artifacts' digests.
    const AppliedPolicy applied = DocumentContext::GetAppliedPolicy();
    EXPECT_EQ(applied.id, "policy-valid");
    EXPECT_EQ(applied.status, "success");
    std::string version;
    std::map<std::string, std::string> identifiers;
    DocumentContext::GetGlobalArtifacts(&version, &identifiers);
    EXPECT_EQ(version, "1.0.0");
    FileHashes model;
    ASSERT_EQ(Hash::HashBuffer("model", 5, &model, false, false, true), 0);
    EXPECT_EQ(identifiers["gardelinpe-v4-model"], model.sha256);
    EXPECT_EQ(DocumentContext::GetCorvaneAgentId(), "0b6f2a54-1c3d-4e5f-8a9b-0c1d2e3f4a5b");
}

struct SamplePolicyCase {
    const char* file;
    int32_t action;
    const char* actionStatus;
    const char* messagePrefix;
    const char* overall;
};

TEST_F(PolicyApplyTest, SamplePoliciesThatFailAsFirstPolicy) {
    const SamplePolicyCase cases[] = {
        {"no-agent-id.yaml", PolicyAction::LoadConfig, "failure", "No agent id found", "failure"},
        // The message is that of the last missing key.
        {"strict-advanced.yaml", PolicyAction::LoadConfig, "warning", "Strict mode failure, missing ",
         "warning"},
        {"strict-normal.yaml", PolicyAction::LoadConfig, "warning",
         "Strict mode failure, missing inputs[0].policy.windows.", "warning"},
    };
    for (const SamplePolicyCase& sample : cases) {
        SCOPED_TRACE(sample.file);
        ResetProcessState();
        RegisterAll();
        LogCapture log;
        EXPECT_EQ(ApplyFile(sample.file), Status::InitialPolicyFailed);
        EXPECT_TRUE(log.Contains("Failed to apply or enrich policy result"));
        EXPECT_TRUE(log.Contains("Initial configuration application failed"));
        const PolicyStateCopy state = State();
        EXPECT_EQ(state.status, PolicyStatus::Degraded);
        const Map response = state.Response();
        const Action action = FindAction(response, sample.action);
        EXPECT_EQ(action.status, sample.actionStatus);
        EXPECT_EQ(action.message.rfind(sample.messagePrefix, 0), 0u) << action.message;
        EXPECT_EQ(StringAt(response, "status"), sample.overall);
        // These policies parsed, so the failed first policy is the one in force.
        EXPECT_FALSE(StringAt(state.document, "inputs[0].id").empty());
        EXPECT_EQ(DocumentContext::GetAppliedPolicy().status, sample.overall);
    }
}

// A machine's first start applies its policy before the first global artifact set has
// arrived: an apply that fails only in the actions that need the set is told at notice. Any
// other failure, or the same failure once a set is installed, stays an error.
TEST_F(PolicyApplyTest, AFailureForWantOfTheFirstArtifactsIsNoError) {
    struct Case {
        const char* what;
        const char* failingSection;
        bool setInstalled;
        Logging::LogLevel level;
    };
    const Case cases[] = {
        {"the model's actions fail, no set installed", "fileScore", false, Logging::Notice},
        {"the model's actions fail, a set installed", "fileScore", true, Logging::Error},
        {"logging fails, no set installed", "logging", false, Logging::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetProcessState();
        RegisterAll(c.failingSection);
        // The section's callback runs and records its actions as failed, as the malware
        // section does without a model.
        for (const auto& [section, actions] : SectionActions()) {
            if (section != c.failingSection) continue;
            const ConfigCallback failing = [actions](SharedHandle<ConfigSection>, ArtifactContents*,
                                                     Map* response) -> Status {
                for (int32_t action : actions)
                    (void)Response::SetActionResult(*response, action, "Not configured",
                                                    ActionStatus::Failure);
                return Status::Success;
            };
            ASSERT_EQ(Config::RegisterCallback(section, failing, false), 0);
        }
        // Without a set the download action fails too, as at a first start.
        if (!c.setInstalled) Artifacts::SetForTesting(ArtifactKind::Global, Unicode(), {});
        LogCapture log;
        EXPECT_EQ(ApplyFile("valid.yaml"), Status::InitialPolicyFailed);
        EXPECT_EQ(Config::LastApplyAwaitedArtifacts(), c.level == Logging::Notice);
        bool told = false;
        for (const auto& line : log.Lines()) {
            if (line.text.find("Initial configuration application failed") == std::string::npos) continue;
            told = true;
            EXPECT_EQ(line.level, c.level);
        }
        EXPECT_TRUE(told);
        // The fold of an action's status into its configuration is bookkeeping, never an error.
        for (const auto& line : log.Lines()) {
            if (line.text.find("to failure because of") != std::string::npos &&
                line.text.find("because of missing") == std::string::npos) {
                EXPECT_EQ(line.level, Logging::Info) << line.text;
            }
        }
    }
}

TEST_F(PolicyApplyTest, NotYamlFailsEveryActionAndNeverReplacesThePolicyInForce) {
    RegisterAll();
    {
        // First policy: -217 (InitialPolicyFailed), and nothing goes into force.
        EXPECT_EQ(ApplyFile("not-yaml.yaml"), Status::InitialPolicyFailed);
        const PolicyStateCopy state = State();
        EXPECT_EQ(state.status, PolicyStatus::Degraded);
        EXPECT_EQ(state.document.Size(), 0u);
        const Map response = state.Response();
        for (int32_t code = 0; code < PolicyAction::Count; ++code) {
            const Action action = FindAction(response, code);
            EXPECT_EQ(action.status, "failure") << Response::ActionName(code);
            if (code == PolicyAction::LoadConfig) {
                EXPECT_EQ(action.message, "Configuration is not valid YAML");
            } else {
                EXPECT_EQ(action.message, "Invalid configuration format") << Response::ActionName(code);
            }
        }
        EXPECT_EQ(StringAt(response, "status"), "failure");
        EXPECT_TRUE(Calls().empty());
        EXPECT_EQ(Config::ReapplyCurrentPolicy(), Status::InvalidState);
    }
    // A valid policy then counts as the first one in force.
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    // A later broken policy: -146 (PolicyAppliedWithErrors), state 3, the valid policy stays
    // in force.
    EXPECT_EQ(ApplyFile("not-yaml.yaml"), Status::PolicyAppliedWithErrors);
    PolicyStateCopy state = State();
    EXPECT_EQ(state.status, PolicyStatus::Degraded);
    EXPECT_EQ(StringAt(state.document, "inputs[0].id"), "policy-valid");
    EXPECT_EQ(FindAction(state.Response(), PolicyAction::Workflow).status, "failure");
    // Document headers keep naming the policy in force, with the failed apply's status.
    EXPECT_EQ(DocumentContext::GetAppliedPolicy().id, "policy-valid");
    EXPECT_EQ(DocumentContext::GetAppliedPolicy().status, "failure");
    EXPECT_EQ(DocumentContext::GetCorvaneAgentId(), "0b6f2a54-1c3d-4e5f-8a9b-0c1d2e3f4a5b");
    // ... and re-applying it restores a healthy state.
    EXPECT_EQ(Config::ReapplyCurrentPolicy(), 0);
    state = State();
    EXPECT_EQ(state.status, PolicyStatus::Healthy);
    EXPECT_EQ(StringAt(state.Response(), "id"), "policy-valid");
}

TEST_F(PolicyApplyTest, FailingOrMissingCallbackIsRecordedAndTheOtherSectionsStillRun) {
    struct Case {
        const char* section;
        bool registered;
        const char* message;
    };
    const Case cases[] = {
        {"kernel", true, "Failed to apply a portion of configuration (kernel)"},
        {"ransomware", false, "Failed to apply a portion of configuration (ransomware)"},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.section);
        ResetProcessState();
        calls_.clear();
        RegisterAll(sample.section);
        if (sample.registered) {
            for (const auto& [section, actions] : SectionActions()) {
                if (section == sample.section) {
                    ASSERT_EQ(Config::RegisterCallback(section, Recorder(section, actions, -5), false), 0);
                }
            }
        }
        EXPECT_EQ(ApplyFile("valid.yaml"), Status::InitialPolicyFailed);
        const std::vector<std::string> calls = Calls();
        EXPECT_EQ(calls.size(), sample.registered ? 9u : 8u);
        EXPECT_EQ(calls.back(), "qa");
        const Map response = State().Response();
        const Action workflow = FindAction(response, PolicyAction::Workflow);
        EXPECT_EQ(workflow.status, "failure");
        EXPECT_EQ(workflow.message, sample.message);
        // The connectivity check still ran after the loop.
        EXPECT_EQ(FindAction(response, PolicyAction::AgentConnectivity).status, "success");
        EXPECT_EQ(State().status, PolicyStatus::Degraded);
    }
}

TEST_F(PolicyApplyTest, MissingFileChangesNothing) {
    RegisterAll();
    LogCapture log;
    EXPECT_EQ(Config::ApplyConfigurationFile(Unicode(PolicyPath("absent.yaml")), false, nullptr),
              Status::InvalidFile);
    EXPECT_EQ(Config::ApplyConfigurationFile(Unicode(PolicyPath("")), false, nullptr), Status::InvalidFile);
    EXPECT_FALSE(log.Contains("Applying policy"));
    const PolicyStateCopy state = State();
    EXPECT_EQ(state.status, PolicyStatus::Starting);
    EXPECT_EQ(state.applied.Size(), 0u);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(PolicyApplyTest, OnlyTheApplyingThreadEndsOrRunsAnApply) {
    PolicyManager& manager = PolicyManager::Instance();
    SharedHandle<Configuration> configuration = MakeShared<Configuration>();
    std::atomic<bool> begun{false};
    std::atomic<bool> release{false};
    std::thread owner([&] {
        manager.BeginApply();
        begun = true;
        release.wait(false);
        manager.EndApply();
    });
    EXPECT_TRUE(testing::Eventually([&] { return begun.load(); }));
    // Another thread's EndApply must not release the running apply's lock, nor may it apply.
    manager.EndApply();
    EXPECT_EQ(manager.ApplyLock().Mode(), ReadWriteMutex::kModeExclusive);
    EXPECT_EQ(manager.Apply(configuration, false, nullptr), Status::UnexpectedFailure);
    release = true;
    release.notify_all();
    owner.join();
    { SharedLockGuard released(manager.ApplyLock()); }
    EXPECT_EQ(manager.Apply(configuration, false, nullptr), Status::UnexpectedFailure);
}

TEST_F(PolicyApplyTest, RegisterCallbackRules) {
    int first = 0;
    int second = 0;
    auto counting = [](int* counter) {
        return [counter](SharedHandle<ConfigSection>, ArtifactContents*, Map* response) -> Status {
            ++*counter;
            (void)Response::SetActionResult(*response, PolicyAction::ConfigureLogging, "ok",
                                            ActionStatus::Success);
            return 0;
        };
    };
    EXPECT_EQ(Config::RegisterCallback("logging", counting(&first), false), 0);
    EXPECT_EQ(Config::RegisterCallback("logging", counting(&second), false), Status::AlreadyExists);
    EXPECT_EQ(Config::RegisterCallback("logging", counting(&second), true), 0);
    EXPECT_EQ(Config::RegisterCallback("policy", counting(&second), false), Status::NotFound);
    EXPECT_EQ(Config::RegisterCallback("", counting(&second), false), Status::InvalidParameter);
    EXPECT_EQ(Config::RegisterCallback("qa", ConfigCallback(), false), Status::InvalidParameter);

    (void)ApplyFile("valid.yaml");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(PolicyApplyTest, ApplyAfterShutdownIsRefusedAndCallbacksAreRemoved) {
    RegisterAll();
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    Policy::PluginShutdown();
    EXPECT_FALSE(PolicyManager::Instance().GetArtifactManager().IsMonitorRunning());

    calls_.clear();
    LogCapture log;
    // Shutdown put an empty configuration in force, so this counts as a first policy again.
    EXPECT_EQ(ApplyFile("valid.yaml"), Status::InitialPolicyFailed);
    EXPECT_TRUE(log.Contains("Shutting down, refusing to apply new policy"));
    EXPECT_TRUE(Calls().empty());
    const PolicyStateCopy state = State();
    EXPECT_EQ(state.status, PolicyStatus::Degraded);
    const Map response = state.Response();
    for (int32_t code = 1; code < PolicyAction::Count; ++code) {
        EXPECT_EQ(FindAction(response, code).message, "Invalid configuration format") << code;
    }
    // The callbacks are gone: registering again is no duplicate.
    EXPECT_EQ(Config::RegisterCallback("logging", Recorder("logging", {}), false), 0);
}

TEST_F(PolicyApplyTest, IntervalChangeWakesTheArtifactMonitor) {
    RegisterAll();
    constexpr char kWake[] = "Manifest check interval changed from 3600s to 600s signalling download thread";
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    LogCapture log;
    ASSERT_EQ(ApplyFile("global-interval.yaml"), 0);
    EXPECT_EQ(log.Count(kWake), 1u);
    ASSERT_EQ(ApplyFile("global-interval.yaml"), 0);
    EXPECT_EQ(log.Count(kWake), 1u);
}

TEST_F(PolicyApplyTest, StatePairsEachStatusWithItsOwnAppliedDocument) {
    RegisterAll();
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    EXPECT_EQ(StringAt(State().Response(), "id"), "policy-valid");

    // While the next policy applies, the state says "configuring" with the document and the
    // applied-policy document of the policy still in force.
    PolicyStateCopy during;
    ASSERT_EQ(Config::RegisterCallback(
                  "qa",
                  [&during](SharedHandle<ConfigSection>, ArtifactContents*, Map*) -> Status {
                      Policy::GetPolicyState(&during.document, &during.applied, &during.status,
                                             &during.index);
                      return 0;
                  },
                  true),
              0);
    const uint64_t index = 7;
    ASSERT_EQ(ApplyFile("valid-second.yaml", &index), 0);
    EXPECT_EQ(during.status, PolicyStatus::Configuring);
    EXPECT_EQ(during.index, 7u);
    EXPECT_EQ(StringAt(during.document, "inputs[0].id"), "policy-valid");
    EXPECT_EQ(StringAt(during.Response(), "id"), "policy-valid");

    const PolicyStateCopy after = State();
    EXPECT_EQ(after.status, PolicyStatus::Healthy);
    EXPECT_EQ(StringAt(after.document, "inputs[0].id"), "policy-second");
    EXPECT_EQ(StringAt(after.Response(), "id"), "policy-second");

    Policy::SetStatus(PolicyStatus::Stopping);
    const PolicyStateCopy stopping = State();
    EXPECT_EQ(stopping.status, PolicyStatus::Stopping);
    EXPECT_EQ(stopping.index, 7u);
    EXPECT_EQ(StringAt(stopping.Response(), "id"), "policy-second");
}

TEST_F(PolicyApplyTest, LaterPolicyWithoutAgentFailsAfterOneCheck) {
    RegisterAll();
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    AgentComms::SetConnectedForTesting(false);
    LogCapture log;
    EXPECT_EQ(ApplyFile("valid-second.yaml"), Status::PolicyAppliedWithErrors);
    // No wait for the agent: the one check is the final one, straight before the failure.
    std::vector<std::string> steps;
    for (const testing::CapturedLine& line : log.Lines()) {
        if (line.text.find("Checking for agent connectivity") != std::string::npos) steps.push_back("check");
        if (line.text.find("Policy failed to apply and rollback is disabled") != std::string::npos) steps.push_back("failed");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"check", "failed"}));
    const PolicyStateCopy state = State();
    EXPECT_EQ(state.status, PolicyStatus::Degraded);
    // Without rollback the failed (but parsed) policy is the one in force.
    EXPECT_EQ(StringAt(state.document, "inputs[0].id"), "policy-second");
    const Action agent = FindAction(state.Response(), PolicyAction::AgentConnectivity);
    EXPECT_EQ(agent.status, "failure");
    EXPECT_EQ(agent.message, "Failed to connect to Agent");
}

// An interrupt while a policy was applied again (after a new artifact set) failed the
// agent-connectivity action as the plugins went, and the failed apply was logged as an
// error, or rolled back. An apply the stop cuts short is no failed policy: the same line at
// notice level, and no rollback.
TEST_F(PolicyApplyTest, AnApplyCutShortByTheStopIsNoErrorAndIsNotRolledBack) {
    RegisterAll();
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    AgentComms::SetConnectedForTesting(false);
    Policy::StopSignal().Set();
    for (const bool rollback : {false, true}) {
        SCOPED_TRACE(rollback ? "rollback allowed" : "no rollback");
        LogCapture log;
        EXPECT_EQ(ApplyFile("valid-second.yaml", nullptr, rollback), Status::PolicyAppliedWithErrors);
        EXPECT_EQ(log.Count("attempting to roll back"), 0u);
        bool noticed = false;
        for (const testing::CapturedLine& line : log.Lines()) {
            EXPECT_GT(line.level, Logging::Error) << line.text;
            noticed |= line.text.find("Policy failed to apply and rollback is disabled") != std::string::npos &&
                       line.level == Logging::Notice;
        }
        EXPECT_TRUE(noticed);
    }
}

TEST_F(PolicyApplyTest, FirstPolicyWaitForAgentEndsAtOnceWhenStopping) {
    RegisterAll();
    AgentComms::SetConnectedForTesting(false);
    {
        // The stop signal already set: one check in the wait, then the final one.
        Policy::StopSignal().Set();
        LogCapture log;
        EXPECT_EQ(ApplyFile("valid.yaml"), Status::InitialPolicyFailed);
        EXPECT_EQ(log.Count("Checking for agent connectivity"), 2u);
    }
    // Plugin shutdown while the first policy waits for a minute: the wait ends at once.
    ResetProcessState();
    AgentComms::SetConnectedForTesting(false);
    RegisterAll();
    LogCapture log;
    Status result = 0;
    std::atomic<bool> done{false};
    std::thread apply([&] {
        result = Config::ApplyConfigurationFile(Unicode(PolicyPath("long-agent-wait.yaml")), false, nullptr);
        done = true;
    });
    EXPECT_TRUE(testing::Eventually([&] { return log.Count("Checking for agent connectivity") != 0 || done; }));
    const auto shutdown = std::chrono::steady_clock::now();
    Policy::PluginShutdown();
    apply.join();
    EXPECT_EQ(result, Status::InitialPolicyFailed);
    // Far below the policy's 60 seconds, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - shutdown, std::chrono::seconds(15));
    EXPECT_EQ(FindAction(State().Response(), PolicyAction::AgentConnectivity).status, "failure");
}

TEST_F(PolicyApplyTest, RollbackReappliesThePolicyInForce) {
    RegisterAll();
    ASSERT_EQ(ApplyFile("valid.yaml"), 0);
    // The kernel component refuses the next policy once, then takes the rollback.
    std::atomic<int> kernelCalls{0};
    const std::vector<int32_t> kernelActions = SectionActions()[2].second;
    ASSERT_EQ(Config::RegisterCallback(
                  "kernel",
                  [&kernelCalls, kernelActions](SharedHandle<ConfigSection>, ArtifactContents*,
                                                Map* response) -> Status {
                      const bool refuse = kernelCalls++ == 0;
                      for (int32_t action : kernelActions) {
                          (void)Response::SetActionResult(*response, action, "kernel",
                                                    refuse ? ActionStatus::Failure : ActionStatus::Success);
                      }
                      return refuse ? Status::ExternalFailure : Status::Success;
                  },
                  true),
              0);
    LogCapture log;
    EXPECT_EQ(ApplyFile("valid-second.yaml", nullptr, true), Status::PolicyRolledBack);
    EXPECT_TRUE(log.Contains("Application of new configuration failed, attempting to roll back"));
    EXPECT_EQ(kernelCalls.load(), 2);
    const PolicyStateCopy state = State();
    EXPECT_EQ(state.status, PolicyStatus::Degraded);
    EXPECT_EQ(StringAt(state.document, "inputs[0].id"), "policy-valid");
    EXPECT_EQ(StringAt(state.applied, "Gardelin.policy.applied.id"), "policy-valid");
    EXPECT_EQ(StringAt(state.applied, "Gardelin.policy.applied.status"), "success");
    EXPECT_EQ(StringAt(state.applied, "Gardelin.policy.failed.id"), "policy-second");
    EXPECT_EQ(StringAt(state.applied, "Gardelin.policy.failed.status"), "failure");
    // The rollback's parse put the identity of the policy in force back.
    EXPECT_EQ(DocumentContext::GetCorvaneAgentId(), "0b6f2a54-1c3d-4e5f-8a9b-0c1d2e3f4a5b");
}

TEST_F(PolicyApplyTest, ResponseStatusIsWrittenAfterTheOverallStatusIsFinal) {
    // The events component records nothing: its actions become "No action taken" warnings and
    // Response::Create fails, which makes the overall status a failure.
    for (const auto& [section, actions] : SectionActions()) {
        ASSERT_EQ(
            Config::RegisterCallback(
                section, Recorder(section, section == "events" ? std::vector<int32_t>{} : actions), false),
            0);
    }
    EXPECT_EQ(ApplyFile("valid.yaml"), Status::InitialPolicyFailed);
    const Map response = State().Response();
    EXPECT_EQ(FindAction(response, PolicyAction::ConfigureDnsEvents).message, "No action taken");
    EXPECT_EQ(StringAt(response, "status"), "failure");
    EXPECT_EQ(DocumentContext::GetAppliedPolicy().status, "failure");
}

TEST_F(PolicyApplyTest, UserArtifactFailureIsRecordedAfterTenAttempts) {
    RegisterAll();
    struct Layout {
        testing::PrivateRoot root;
        Layout() { InstallConfig::Initialize(); }
        ~Layout() {
            Platform::SetRoot("");
            InstallConfig::Initialize();
        }
    } layout;
    const testing::PrivateRoot& root = layout.root;
    // valid.yaml with a user manifest that lacks its trust list: every attempt fails.
    std::string yaml = testing::ReadFile(PolicyPath("valid.yaml"));
    const std::string entry =
        R"({"relative_url": "x", "decoded_sha256": "ab", "decoded_size": 1, "encoded_sha256": "cd",)"
        R"( "encoded_size": 1, "compression_algorithm": "none", "encryption_algorithm": "none"})";
    yaml.replace(yaml.find("    policy:\n"), 0,
                 "    artifact_manifest: {\"manifest_version\": \"1\", \"schema_version\": \"1\", "
                 "\"artifacts\": {\"gardelin-exceptionlist-windows-v1\": " + entry + "}}\n");
    const std::string path = root.Path() + "/user-manifest.yaml";
    std::ofstream(path) << yaml;
    PolicyManager::Instance().SetUserArtifactRetryWaitForTesting(1);

    LogCapture log;
    EXPECT_EQ(Config::ApplyConfigurationFile(Unicode(path), false, nullptr), Status::InitialPolicyFailed);
    EXPECT_EQ(log.Count("Required identifier gardelin-trustlist-windows-v1 not found"), 10u);
    const Map response = State().Response();
    const Action user = FindAction(response, PolicyAction::DownloadUserArtifacts);
    EXPECT_EQ(user.status, "failure");
    EXPECT_EQ(user.message, "Failed to download or validate user artifacts");
}

TEST_F(PolicyApplyTest, ListArtifactsReachTheirOwners) {
    Map alert;
    ASSERT_EQ(alert.FromJson(R"({"process": {"name": "trusted.exe"}})"), 0);
    ArtifactContents user;
    user[Unicode(ListArtifact::kUserExceptionList)] = ContentOf(kProcessFilterList);
    user[Unicode(ListArtifact::kUserTrustList)] = ContentOf(kProcessFilterList);
    ArtifactContents global;
    global[Unicode(ListArtifact::kGlobalExceptionList)] = ContentOf("not json");
    {
        Map response;
        ASSERT_EQ(Config::ApplyListArtifacts(response, Unicode("g1"), global, Unicode("u1"), user), 0);
        int which = 0;
        EXPECT_TRUE(Allowlist::MatchesException(alert, &which));
        EXPECT_EQ(which, 1);
        EXPECT_TRUE(Trust::MatchesTrustList(alert));
        EXPECT_EQ(FindAction(response, PolicyAction::DownloadUserArtifacts).found, false);
        const Action globalAction = FindAction(response, PolicyAction::DownloadGlobalArtifacts);
        EXPECT_EQ(globalAction.status, "failure");
        EXPECT_EQ(globalAction.message, "Failed to deserialize artifact global-exceptionlist-windows");
        std::string version;
        std::map<std::string, std::string> identifiers;
        DocumentContext::GetUserArtifacts(&version, &identifiers);
        EXPECT_EQ(version, "u1");
        EXPECT_EQ(identifiers.size(), 2u);
        EXPECT_EQ(identifiers[ListArtifact::kUserTrustList].size(), 64u);
    }
    {
        // A user set without its lists: the trust list is emptied, the exception list kept.
        ArtifactContents other;
        other[Unicode("some-other-artifact")] = ContentOf("x");
        Map response;
        ASSERT_EQ(Config::ApplyListArtifacts(response, Unicode(), {}, Unicode("u2"), other), 0);
        EXPECT_FALSE(Trust::MatchesTrustList(alert));
        EXPECT_TRUE(Allowlist::MatchesException(alert));
        const Action userAction = FindAction(response, PolicyAction::DownloadUserArtifacts);
        EXPECT_EQ(userAction.status, "failure");
        EXPECT_EQ(userAction.message, "Artifact gardelin-exceptionlist-windows-v1 is unavailable");
        const Action globalAction = FindAction(response, PolicyAction::DownloadGlobalArtifacts);
        EXPECT_EQ(globalAction.message, "Artifact global-exceptionlist-windows is unavailable");
    }
    {
        // No user artifacts at all is no failure.
        Map response;
        ASSERT_EQ(Config::ApplyListArtifacts(response, Unicode("g"), GlobalArtifacts(), Unicode(), {}), 0);
        EXPECT_FALSE(FindAction(response, PolicyAction::DownloadUserArtifacts).found);
        EXPECT_EQ(FindAction(response, PolicyAction::DownloadGlobalArtifacts).status, "success");
    }
}

TEST_F(PolicyApplyTest, PluginInitPutsTheGlobalKeyInForceAndStartsTheMonitor) {
    EXPECT_EQ(Policy::PluginInit(nullptr, nullptr), Status::InvalidParameter);

    testing::TempDir temp("policy-plugin");
    const std::string root = temp.Path();
    Platform::SetRoot(root);
    InstallConfig::Initialize();
    Unicode configPath;
    Internal::FindConfigPath(&configPath);
    const std::filesystem::path path(configPath.GetUtf8(true));
    ASSERT_FALSE(path.empty());
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "inputs:\n  - policy:\n      windows:\n        advanced:\n          artifacts:\n"
                           "            global:\n              public_key: KEY-TEXT\n";

    PluginContext context;
    EXPECT_EQ(Policy::PluginInit(&context, ""), 0);
    PolicyManager& manager = PolicyManager::Instance();
    EXPECT_TRUE(manager.GetArtifactManager().IsMonitorRunning());
    {
        SharedLockGuard guard(manager.ApplyLock());
        ArtifactManifestConfig global;
        ASSERT_EQ(manager.CurrentLocked()->GetArtifactManifestConfig(1, &global), 0);
        EXPECT_EQ(global.publicKey, "KEY-TEXT");
    }
    Policy::PluginShutdown();
    EXPECT_FALSE(manager.GetArtifactManager().IsMonitorRunning());

    Platform::SetRoot("");
    InstallConfig::Initialize();
}

TEST_F(PolicyApplyTest, ConcurrentAppliesNeverMixPoliciesInStateOrDocumentContext) {
    RegisterAll();
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    // A reader as the management-agent link: a published status always comes with the
    // document and the applied-policy document of one policy.
    std::thread reader([&] {
        while (!stop) {
            const PolicyStateCopy state = State();
            if (state.status != PolicyStatus::Healthy) continue;
            if (StringAt(state.document, "inputs[0].id") != StringAt(state.Response(), "id")) ++mismatches;
        }
    });
    for (int round = 0; round < 5; ++round) {
        std::thread first([] { (void)ApplyFile("valid.yaml"); });
        std::thread second([] { (void)ApplyFile("valid-second.yaml"); });
        first.join();
        second.join();
        const PolicyStateCopy state = State();
        // The document context holds the identity of the policy in force.
        EXPECT_EQ(DocumentContext::GetCorvaneAgentId(), StringAt(state.document, "pellory.agent.id"));
        EXPECT_EQ(DocumentContext::GetHostId(), StringAt(state.document, "pellory.host.id"));
        EXPECT_EQ(DocumentContext::GetAppliedPolicy().id, StringAt(state.document, "inputs[0].id"));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace gardelin
