#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "config/Response.h"
#include "datamodel/Map.h"
#include "datamodel/Vector.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// The action names as the document store and the dashboards know them, by code.
const std::array<const char*, 36> kNames = {
    "load_config",
    "workflow",
    "download_global_artifacts",
    "download_user_artifacts",
    "agent_connectivity",
    "read_brindlebase_config",
    "configure_brindlebase_connection",
    "configure_malware",
    "read_malware_config",
    "load_malware_model",
    "detect_process_events",
    "detect_network_events",
    "detect_file_write_events",
    "connect_kernel",
    "read_kernel_config",
    "configure_kernel",
    "detect_registry_events",
    "detect_file_open_events",
    "detect_sync_image_load_events",
    "detect_async_image_load_events",
    "read_events_config",
    "configure_file_events",
    "configure_network_events",
    "configure_process_events",
    "configure_imageload_events",
    "configure_dns_events",
    "configure_security_events",
    "configure_registry_events",
    "read_logging_config",
    "configure_logging",
    "read_user_notification_config",
    "configure_user_notification",
    "read_diagnostic_ransomware_config",
    "configure_diagnostic_ransomware",
    "configure_antivirus_registration",
    "read_antivirus_registration_config",
};

std::string Json(const Map& map) {
    std::string text;
    EXPECT_EQ(map.ToJson(&text), Status::Success);
    return text;
}

// The canonical JSON text of a literal (keys in the map's order).
std::string Canonical(const std::string& literal) {
    Map map;
    EXPECT_EQ(map.FromJson(literal), Status::Success) << literal;
    return Json(map);
}

std::string Entry(const std::string& message, const std::string& name, const std::string& status) {
    return R"({"message":")" + message + R"(","name":")" + name + R"(","status":")" + status + R"("})";
}

// A response in which every action but `skip` was recorded, in code order, with the message
// "ok <name>"; `exceptions` then overrides some of them.
Map ResponseWith(int32_t skip = -1) {
    Map response;
    for (int32_t code = 0; code < PolicyAction::Count; ++code) {
        if (code == skip) continue;
        EXPECT_EQ(Response::SetActionResult(response, code, std::string("ok ") + kNames[code],
                                            ActionStatus::Success),
                  Status::Success);
    }
    return response;
}

// The "actions" list of ResponseWith, with any extra entries at the end.
std::string ActionsJson(int32_t skip, const std::vector<std::string>& extra = {}) {
    std::string text = "[";
    for (int32_t code = 0; code < PolicyAction::Count; ++code) {
        if (code == skip) continue;
        if (text.size() > 1) text += ",";
        text += Entry(std::string("ok ") + kNames[code], kNames[code], "success");
    }
    for (const std::string& entry : extra) text += "," + entry;
    return text + "]";
}

// The "response" tree with the given statuses of the six configurations.
std::string ConfigurationsJson(const char* malware, const char* ransomware, const char* antivirus,
                               const char* events, const char* streaming, const char* logging) {
    auto configuration = [](const std::string& actions, const char* status) {
        return R"({"concerned_actions":[)" + actions + R"(],"status":")" + status + R"("})";
    };
    return R"({"configurations":{"malware":)" +
           configuration(
               R"("load_config","workflow","download_global_artifacts","download_user_artifacts",)"
               R"("agent_connectivity","configure_malware","read_malware_config","load_malware_model",)"
               R"("detect_process_events","detect_file_write_events","connect_kernel",)"
               R"("read_kernel_config","configure_kernel","detect_file_open_events",)"
               R"("detect_sync_image_load_events","read_user_notification_config",)"
               R"("configure_user_notification")",
               malware) +
           R"(,"antivirus_registration":)" +
           configuration(
               R"("load_config","workflow","agent_connectivity","configure_antivirus_registration",)"
               R"("read_antivirus_registration_config")",
               antivirus) +
           R"(,"events":)" +
           configuration(
               R"("load_config","workflow","download_global_artifacts","download_user_artifacts",)"
               R"("agent_connectivity","detect_process_events","detect_network_events",)"
               R"("detect_file_write_events","connect_kernel","read_kernel_config","configure_kernel",)"
               R"("detect_registry_events","detect_file_open_events","detect_async_image_load_events",)"
               R"("read_events_config","configure_file_events","configure_network_events",)"
               R"("configure_process_events","configure_imageload_events","configure_dns_events",)"
               R"("configure_security_events","configure_registry_events")",
               events) +
           R"(,"streaming":)" +
           configuration(R"("load_config","workflow","agent_connectivity","read_brindlebase_config",)"
                         R"("configure_brindlebase_connection")",
                         streaming) +
           R"(,"logging":)" +
           configuration(R"("load_config","workflow","agent_connectivity","read_logging_config",)"
                         R"("configure_logging")",
                         logging) +
           R"(},"diagnostic":{"ransomware":)" +
           configuration(R"("load_config","workflow","download_global_artifacts","download_user_artifacts",)"
                         R"("agent_connectivity","detect_process_events","detect_file_write_events",)"
                         R"("connect_kernel","configure_kernel","read_user_notification_config",)"
                         R"("configure_user_notification","read_diagnostic_ransomware_config",)"
                         R"("configure_diagnostic_ransomware")",
                         ransomware) +
           "}}";
}

std::string DocumentJson(const std::string& actions, const std::string& configurations, const char* status) {
    return R"({"actions":)" + actions + R"(,"response":)" + configurations +
           R"(,"name":"Default policy","id":"policy-7","version":"12","gardelin_policy_version":"3",)"
           R"("status":")" +
           status + R"("})";
}

Status CreateDocument(const Map& response, Map* document, ActionStatus* overall) {
    return Response::Create(document, overall, Unicode("Default policy"), Unicode("policy-7"), Unicode("3"),
                            Unicode("12"), response);
}

TEST(ResponseNamesTest, ActionAndStatusTexts) {
    for (int32_t code = 0; code < PolicyAction::Count; ++code) {
        EXPECT_EQ(Response::ActionName(code), kNames[code]) << code;
    }
    EXPECT_EQ(static_cast<int32_t>(PolicyAction::ConfigureDnsEvents), 25);
    EXPECT_EQ(static_cast<int32_t>(PolicyAction::ReadAntivirusRegistrationConfig), 35);

    LogCapture capture;
    EXPECT_EQ(Response::ActionName(36), "unknown_action");
    EXPECT_EQ(Response::ActionName(-1), "unknown_action");
    EXPECT_TRUE(capture.Contains("PolicyResponse:"));
    EXPECT_TRUE(capture.Contains("Unknown action 36"));
    EXPECT_TRUE(capture.Contains("Unknown action -1"));

    EXPECT_EQ(Response::StatusName(ActionStatus::Success), "success");
    EXPECT_EQ(Response::StatusName(ActionStatus::Warning), "warning");
    EXPECT_EQ(Response::StatusName(ActionStatus::Failure), "failure");
    EXPECT_EQ(Response::StatusName(ActionStatus::Unknown), "unknown");
    EXPECT_EQ(Response::StatusName(static_cast<ActionStatus>(4)), "unknown");

    EXPECT_EQ(Response::ParseStatus("success"), ActionStatus::Success);
    EXPECT_EQ(Response::ParseStatus("warning"), ActionStatus::Warning);
    EXPECT_EQ(Response::ParseStatus("failure"), ActionStatus::Failure);
    EXPECT_EQ(Response::ParseStatus("Success"), ActionStatus::Unknown);
    EXPECT_EQ(Response::ParseStatus(""), ActionStatus::Unknown);
    EXPECT_TRUE(capture.Contains("Invalid action status: Success"));
}

// One action recorded several times: the entry's final message and status.
TEST(ResponseSetActionResultTest, StatusIsNeverLowered) {
    struct Step {
        ActionStatus status;
        const char* message;
    };
    struct Case {
        std::vector<Step> steps;
        const char* message;
        const char* status;
        size_t refused;
    };
    const ActionStatus S = ActionStatus::Success, W = ActionStatus::Warning, F = ActionStatus::Failure;
    const Case cases[] = {
        {{{S, "a"}, {W, "b"}, {S, "c"}}, "b", "warning", 1},
        {{{F, "a"}, {S, "b"}}, "a", "failure", 1},
        {{{S, "a"}, {S, "b"}}, "b", "success", 0},
        {{{W, "a"}, {W, "b"}}, "b", "warning", 0},
        {{{W, "a"}, {F, "b"}}, "b", "failure", 0},
        {{{F, "a"}, {W, "b"}, {F, "c"}}, "a", "failure", 2},
        {{{S, "a"}, {F, "b"}, {S, "c"}}, "b", "failure", 1},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        Map response;
        for (const Step& step : c.steps) {
            EXPECT_EQ(Response::SetActionResult(response, PolicyAction::ConfigureLogging, step.message,
                                                step.status),
                      Status::Success);
            EXPECT_TRUE(capture.Contains(std::string("Policy action configure_logging: ") +
                                         Response::StatusName(step.status) + " - " + step.message));
        }
        EXPECT_EQ(Json(response),
                  Canonical(R"({"actions":[)" + Entry(c.message, "configure_logging", c.status) + "]}"))
            << c.message << " " << c.status;
        EXPECT_EQ(capture.Count("Logging but not setting action result, already set to higher status"),
                  c.refused);
    }
}

TEST(ResponseSetActionResultTest, EntriesKeepFirstRecordedOrder) {
    Map response;
    ASSERT_EQ(
        Response::SetActionResult(response, PolicyAction::ConnectKernel, "connecting", ActionStatus::Success),
        Status::Success);
    ASSERT_EQ(Response::SetActionResult(response, PolicyAction::LoadConfig, "Parsed", ActionStatus::Success),
              Status::Success);
    ASSERT_EQ(
        Response::SetActionResult(response, PolicyAction::ConnectKernel, "no driver", ActionStatus::Failure),
        Status::Success);
    EXPECT_EQ(Json(response), Canonical(R"({"actions":[)" + Entry("no driver", "connect_kernel", "failure") +
                                        "," + Entry("Parsed", "load_config", "success") + "]}"));
}

TEST(ResponseSetActionResultTest, RecordActionClassifiesStatuses) {
    struct Case {
        int32_t status;
        const char* expected;
    };
    const Case cases[] = {
        {Status::Success, "success"},
        {Status::ModelBlacklistNotFound, "warning"},
        {-10000, "warning"},
        {-9999, "failure"},
        {Status::ExternalFailure, "failure"},
        {Status::HigherVersionsTracked, "failure"},
    };
    for (const Case& c : cases) {
        Map response;
        Response::RecordAction(response, PolicyAction::LoadMalwareModel, "model", c.status);
        EXPECT_EQ(Json(response),
                  Canonical(R"({"actions":[)" + Entry("model", "load_malware_model", c.expected) + "]}"))
            << c.status;
    }
}

// A response that is not what this module writes is refused, never trusted or crashed on.
TEST(ResponseSetActionResultTest, MalformedResponse) {
    Map response;
    ASSERT_EQ(response.SetString("actions", "not a list"), Status::Success);
    EXPECT_EQ(Response::SetActionResult(response, PolicyAction::Workflow, "done", ActionStatus::Success),
              Status::InvalidType);

    Map document;
    ActionStatus overall = ActionStatus::Success;
    EXPECT_NE(CreateDocument(response, &document, &overall), Status::Success);
    EXPECT_EQ(overall, ActionStatus::Failure);

    // Entries that are not maps or carry no name are passed over.
    Map mixed;
    ASSERT_EQ(
        mixed.FromJson(R"({"actions":[7,{"status":"failure"},)" + Entry("old", "workflow", "success") + "]}"),
        Status::Success);
    EXPECT_EQ(Response::SetActionResult(mixed, PolicyAction::Workflow, "new", ActionStatus::Warning),
              Status::Success);
    EXPECT_EQ(Json(mixed), Canonical(R"({"actions":[7,{"status":"failure"},)" +
                                     Entry("new", "workflow", "warning") + "]}"));
}

TEST(ResponseCreateTest, AllActionsSucceeded) {
    const Map response = ResponseWith();
    const std::string before = Json(response);
    Map document;
    ActionStatus overall = ActionStatus::Failure;
    EXPECT_EQ(CreateDocument(response, &document, &overall), Status::Success);
    EXPECT_EQ(overall, ActionStatus::Success);
    EXPECT_EQ(Json(document), Canonical(DocumentJson(ActionsJson(-1),
                                                     ConfigurationsJson("success", "success", "success",
                                                                        "success", "success", "success"),
                                                     "success")));
    EXPECT_EQ(Json(response), before);

    // Building again from the finished document gives the same document, not doubled lists.
    Map again;
    EXPECT_EQ(CreateDocument(document, &again, &overall), Status::Success);
    EXPECT_EQ(Json(again), Json(document));
}

TEST(ResponseCreateTest, MissingActionIsNoActionTaken) {
    const Map response = ResponseWith(PolicyAction::ConfigureDnsEvents);
    const std::string before = Json(response);
    Map document;
    ActionStatus overall = ActionStatus::Success;
    LogCapture capture;
    EXPECT_EQ(CreateDocument(response, &document, &overall), Status::UnexpectedFailure);
    EXPECT_EQ(overall, ActionStatus::Failure);
    // The document's status says what the caller is told: the build failed.
    EXPECT_EQ(Json(document),
              Canonical(DocumentJson(
                  ActionsJson(PolicyAction::ConfigureDnsEvents,
                              {Entry("No action taken", "configure_dns_events", "warning")}),
                  ConfigurationsJson("success", "success", "success", "warning", "success", "success"),
                  "failure")));
    EXPECT_TRUE(capture.Contains("Setting events to warning because of configure_dns_events status"));
    EXPECT_TRUE(capture.Contains("MapActionsToConfiguration: events | 2 | configure_dns_events"));
    // The caller's response is left as it was.
    EXPECT_EQ(Json(response), before);
}

TEST(ResponseCreateTest, RecordedStatusesFoldIntoTheirConfigurations) {
    struct Case {
        int32_t action;
        ActionStatus status;
        const char* configurations[6];  // malware, ransomware, antivirus, events, streaming, logging
        ActionStatus overall;
    };
    const ActionStatus W = ActionStatus::Warning, F = ActionStatus::Failure;
    const Case cases[] = {
        {PolicyAction::ConnectKernel,
         F,
         {"failure", "failure", "success", "failure", "success", "success"},
         F},
        {PolicyAction::ConfigureBrindlebaseConnection,
         W,
         {"success", "success", "success", "success", "warning", "success"},
         W},
        {PolicyAction::AgentConnectivity,
         W,
         {"warning", "warning", "warning", "warning", "warning", "warning"},
         W},
        {PolicyAction::ConfigureAntivirusRegistration,
         F,
         {"success", "success", "failure", "success", "success", "success"},
         F},
    };
    for (const Case& c : cases) {
        Map response = ResponseWith();
        ASSERT_EQ(Response::SetActionResult(response, c.action, "changed", c.status), Status::Success);
        Map document;
        ActionStatus overall = ActionStatus::Unknown;
        LogCapture capture;
        EXPECT_EQ(CreateDocument(response, &document, &overall), Status::Success) << c.action;
        EXPECT_EQ(overall, c.overall) << c.action;
        Map expected;
        ASSERT_EQ(expected.FromJson(ConfigurationsJson(c.configurations[0], c.configurations[1],
                                                       c.configurations[2], c.configurations[3],
                                                       c.configurations[4], c.configurations[5])),
                  Status::Success);
        Map tree;
        ASSERT_EQ(document.GetMap("response", &tree), Status::Success);
        EXPECT_EQ(Json(tree), Json(expected)) << c.action;
        std::string status;
        ASSERT_EQ(document.GetString("status", &status), Status::Success);
        EXPECT_EQ(status, Response::StatusName(c.overall));
        if (c.action == PolicyAction::ConnectKernel) {
            EXPECT_TRUE(capture.Contains("Setting malware to failure because of connect_kernel status"));
        }
    }
}

// A status text this module did not write turns its configurations to failure.
TEST(ResponseCreateTest, UnreadableStatusFailsItsConfigurations) {
    Map response = ResponseWith();
    ASSERT_EQ(Response::SetActionResult(response, PolicyAction::ConfigureLogging, "odd",
                                        static_cast<ActionStatus>(7)),
              Status::Success);
    Map document;
    ActionStatus overall = ActionStatus::Success;
    LogCapture capture;
    EXPECT_EQ(CreateDocument(response, &document, &overall), Status::UnexpectedFailure);
    EXPECT_EQ(overall, ActionStatus::Failure);
    EXPECT_TRUE(capture.Contains("Invalid action status: unknown"));
    EXPECT_TRUE(capture.Contains("Setting logging to failure because of missing configure_logging status"));
    std::string logging;
    std::string malware;
    std::string status;
    EXPECT_EQ(Map::GetStringByPath(document, "response.configurations.logging.status", &logging),
              Status::Success);
    EXPECT_EQ(Map::GetStringByPath(document, "response.configurations.malware.status", &malware),
              Status::Success);
    EXPECT_EQ(document.GetString("status", &status), Status::Success);
    EXPECT_EQ(logging, "failure");
    EXPECT_EQ(malware, "success");
    EXPECT_EQ(status, "failure");
}

TEST(ResponseCreateTest, EmptyResponseRecordsEveryActionAsNotTaken) {
    Map document;
    ActionStatus overall = ActionStatus::Success;
    EXPECT_EQ(CreateDocument(Map(), &document, &overall), Status::UnexpectedFailure);
    EXPECT_EQ(overall, ActionStatus::Failure);
    size_t count = 0;
    ASSERT_EQ(document.GetVectorSize("actions", &count), Status::Success);
    EXPECT_EQ(count, 36u);
    std::string message;
    ASSERT_EQ(Map::GetStringByPath(document, "actions[35].message", &message), Status::Success);
    EXPECT_EQ(message, "No action taken");
    EXPECT_EQ(Response::Create(nullptr, &overall, Unicode(), Unicode(), Unicode(), Unicode(), Map()),
              Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
