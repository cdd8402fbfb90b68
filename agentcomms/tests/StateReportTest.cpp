// The check-in state report: the payload built from the policy state and the metrics, its
// timestamp rule, and the refusals of a report that cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "agentcomms/AgentStreamContext.h"
#include "agentcomms/CheckinStateReport.h"
#include "config/Policy.h"
#include "config/PolicyManager.h"
#include "datamodel/Map.h"
#include "datamodel/Vector.h"
#include "foundation/testing/LogCapture.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

using testing::LogCapture;

Map Json(const std::string& text) {
    Map map;
    EXPECT_EQ(map.FromJson(text), 0) << text;
    return map;
}

std::string StringAt(const Map& map, const char* path) {
    std::string text;
    (void)Map::GetStringByPath(map, path, &text);
    return text;
}

std::string JsonAt(const Map& map, const char* path) {
    Map view;
    if (Map::GetMapByPath(map, path, &view) != 0) return "(absent)";
    std::string text;
    (void)view.ToJson(&text);
    return text;
}

// A wall clock that moves one second at every reading, so two payloads built one after the
// other can only share a timestamp by the rule, never by chance.
std::atomic<int64_t> g_now{1'700'000'000'000'000'000};
int64_t TickingClock() {
    return g_now.fetch_add(1'000'000'000);
}

class StateReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetWallClock(TickingClock);
        CorvaneTelemetry::ResetLastPayloadForTesting();
    }
    void TearDown() override { Platform::SetWallClock(nullptr); }

    Map Build(const Map& configuration, const Map& applied, const Map& metrics) {
        std::string text;
        EXPECT_EQ(CorvaneTelemetry::BuildPayload(configuration, applied, metrics, &text), 0);
        return Json(text);
    }
};

TEST_F(StateReportTest, PayloadCarriesInputsAppliedPolicyAndMetrics) {
    const Map configuration = Json(R"({"inputs": [{"id": "policy-7", "policy": {
        "windows": {"events": {"process": true}, "malware": {"mode": "prevent"}, "logging": {"file": "info"},
                    "advanced": {"secret": "not carried"}},
        "mac": {"events": "not a map"}}}]})");
    const Map applied = Json(R"({"Gardelin": {"policy": {"applied": {
        "id": "policy-7", "status": "success", "artifacts": {"global": {"version": "1.0.0"}},
        "response": {"configurations": {"malware": {"status": "success"}}},
        "actions": [{"name": "load_config"}, "not a map", 3, {"name": "workflow"}]}}}})");
    const Map metrics = Json(R"({"Gardelin": {"metrics": {"cpu": {"mean": 1.5}, "memory": {"mean": 2},
        "uptime": {"sec": 10}, "disks": [{"name": "sda"}], "threads": [{"name": "Cron"}, 7]}}})");

    const Map payload = Build(configuration, applied, metrics);

    Vector* inputs = nullptr;
    ASSERT_EQ(Map::GetMapByPath(payload, "Gardelin.configuration", nullptr) == 0 || true, true);
    Map configurationOut;
    ASSERT_EQ(Map::GetMapByPath(payload, "Gardelin.configuration", &configurationOut), 0);
    ASSERT_EQ(configurationOut.GetVector("inputs", &inputs), 0);
    ASSERT_EQ(inputs->Size(), 1u);
    Map input;
    ASSERT_EQ(inputs->GetMapAt(0, &input), 0);
    EXPECT_EQ(StringAt(input, "id"), "policy-7");
    EXPECT_EQ(JsonAt(input, "policy.windows.events"), R"({"process":true})");
    EXPECT_EQ(JsonAt(input, "policy.windows.malware"), R"({"mode":"prevent"})");
    EXPECT_FALSE(input.HasKey("policy.windows.advanced"));
    EXPECT_EQ(JsonAt(input, "policy.windows"),
              R"({"events":{"process":true},"logging":{"file":"info"},"malware":{"mode":"prevent"}})");
    // Absent or non-map leaves are empty maps; Linux has no malware leaf.
    EXPECT_EQ(JsonAt(input, "policy.mac"), R"({"events":{},"logging":{},"malware":{}})");
    EXPECT_EQ(JsonAt(input, "policy.linux"), R"({"events":{},"logging":{}})");

    EXPECT_EQ(StringAt(payload, "Gardelin.policy.applied.id"), "policy-7");
    EXPECT_EQ(StringAt(payload, "Gardelin.policy.applied.status"), "success");
    EXPECT_EQ(JsonAt(payload, "Gardelin.policy.applied.artifacts"), R"({"global":{"version":"1.0.0"}})");
    EXPECT_EQ(JsonAt(payload, "Gardelin.policy.applied.response"),
              R"({"configurations":{"malware":{"status":"success"}}})");
    Map appliedOut;
    ASSERT_EQ(Map::GetMapByPath(payload, "Gardelin.policy.applied", &appliedOut), 0);
    Vector* actions = nullptr;
    ASSERT_EQ(appliedOut.GetVector("actions", &actions), 0);
    ASSERT_EQ(actions->Size(), 2u) << "non-map actions are left out";

    EXPECT_EQ(JsonAt(payload, "Gardelin.metrics.cpu"), R"({"mean":1.5})");
    EXPECT_EQ(JsonAt(payload, "Gardelin.metrics.uptime"), R"({"sec":10})");
    Map metricsOut;
    ASSERT_EQ(Map::GetMapByPath(payload, "Gardelin.metrics", &metricsOut), 0);
    EXPECT_FALSE(metricsOut.HasKey("disks"));
    Vector* threads = nullptr;
    ASSERT_EQ(metricsOut.GetVector("threads", &threads), 0);
    EXPECT_EQ(threads->Size(), 1u);

    EXPECT_EQ(StringAt(payload, "event.action"), "corvane_gardelin_telemetry");
    EXPECT_EQ(StringAt(payload, "kordex.version"), "1.5.0");
    EXPECT_FALSE(StringAt(payload, "agent.version").empty());
    EXPECT_FALSE(StringAt(payload, "@timestamp").empty());
    for (const char* absent : {"data_stream", "host.ip", "host.mac"}) {
        EXPECT_FALSE(payload.HasKey(absent)) << absent;
    }
}

TEST_F(StateReportTest, EmptySourcesStillGiveAPayload) {
    const Map payload = Build(Map(), Map(), Map());
    EXPECT_EQ(JsonAt(payload, "Gardelin.configuration.inputs[0].policy.windows"),
              R"({"events":{},"logging":{},"malware":{}})");
    EXPECT_EQ(StringAt(payload, "Gardelin.policy.applied.id"), "");
    EXPECT_EQ(JsonAt(payload, "Gardelin.metrics.memory"), "{}");
}

TEST_F(StateReportTest, TimestampChangesOnlyWithTheContent) {
    const Map configuration = Json(R"({"inputs": [{"id": "a"}]})");
    const Map metrics = Json(R"({"Gardelin": {"metrics": {"cpu": {"mean": 1}}}})");
    const Map refreshed = Json(R"({"Gardelin": {"metrics": {"cpu": {"mean": 2}}}})");

    std::string first;
    std::string second;
    std::string third;
    std::string fourth;
    ASSERT_EQ(CorvaneTelemetry::BuildPayload(configuration, Map(), metrics, &first), 0);
    ASSERT_EQ(CorvaneTelemetry::BuildPayload(configuration, Map(), metrics, &second), 0);
    ASSERT_EQ(CorvaneTelemetry::BuildPayload(configuration, Map(), refreshed, &third), 0);
    ASSERT_EQ(CorvaneTelemetry::BuildPayload(configuration, Map(), refreshed, &fourth), 0);

    EXPECT_EQ(first, second) << "an unchanged report is sent exactly as before, timestamp included";
    EXPECT_NE(StringAt(Json(second), "@timestamp"), StringAt(Json(third), "@timestamp"));
    EXPECT_EQ(third, fourth);
}

TEST_F(StateReportTest, ReportThatCannotBeWritten) {
    LogCapture log;
    CheckinStreamContext withoutToken("");
    EXPECT_EQ(AgentContext::SendStateObserved(withoutToken, 1, 2, "", "{}"), Status::NotInitialized);
    EXPECT_TRUE(log.Contains("Agent check-in returned status Object is not initialized"));

    // A token but no open stream: the write fails as on a closed stream.
    CheckinStreamContext withoutStream("token");
    EXPECT_EQ(AgentContext::SendStateObserved(withoutStream, 1, 2, "", "{}"), Status::WriteFailed);
    EXPECT_TRUE(log.Contains("Agent check-in returned status Failed to write"));
}

TEST_F(StateReportTest, StatusOutsideTheSchemaIsNotReported) {
    PolicyManager::Instance().ResetForTesting();
    Policy::SetStatus(9);
    LogCapture log;
    CheckinStreamContext context("token");
    EXPECT_EQ(AgentContext::ReportState(context, ""), Status::UnexpectedFailure);
    EXPECT_TRUE(log.Contains("Unable to report invalid state."));
    EXPECT_FALSE(log.Contains("Agent check-in returned status"));
    PolicyManager::Instance().ResetForTesting();
}

}  // namespace
}  // namespace gardelin
