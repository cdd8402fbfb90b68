#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "datamodel/MessageMetadata.h"

namespace gardelin {
namespace {

std::string Text(const Map& document, const char* path) {
    std::string out;
    EXPECT_EQ(Map::GetStringByPath(document, path, &out), Status::Success) << path;
    return out;
}

TEST(MessageMetadataTest, RequestWithoutMetadataGetsDefaults) {
    Map document, request;
    ASSERT_EQ(document.FromJson(R"({"data":{"old":1},"body":{"x":1}})"), Status::Success);
    ASSERT_EQ(KordexUtilities::WriteResponseMetadata(document, request, "scanResult", "response", true, false,
                                                     false, "core"),
              Status::Success);

    const std::string taskId = Text(document, "metadata.task_id");
    EXPECT_EQ(taskId.size(), 36u);
    EXPECT_EQ(Text(document, "metadata.origination_task_id"), taskId);
    EXPECT_EQ(Text(document, "metadata.correlation_id").size(), 36u);
    EXPECT_NE(Text(document, "metadata.correlation_id"), taskId);
    EXPECT_NE(Text(document, "metadata.message_id"), taskId);
    EXPECT_EQ(Text(document, "metadata.priority"), "50");
    EXPECT_EQ(Text(document, "metadata.destination_plugin"), "core");
    EXPECT_EQ(Text(document, "metadata.type"), "response");
    EXPECT_EQ(Text(document, "metadata.key"), "scanResult");
    EXPECT_EQ(Text(document, "metadata.semantic_version"), "1.5.0");
    EXPECT_EQ(Text(document, "metadata.os_type"), "windows");

    Map metadata;
    ASSERT_EQ(document.GetMap("metadata", &metadata), Status::Success);
    bool final = false;
    ASSERT_EQ(metadata.GetBool("final", &final), Status::Success);
    EXPECT_TRUE(final);
    EXPECT_FALSE(metadata.HasKey("echo"));
    EXPECT_FALSE(metadata.HasKey("bulk_task_id"));
    EXPECT_FALSE(metadata.HasKey("investigation_id"));
    double collected = 0;
    ASSERT_EQ(metadata.GetDouble("collection_time", &collected), Status::Success);
    EXPECT_EQ(collected, std::floor(collected));
    EXPECT_NEAR(collected, static_cast<double>(std::time(nullptr)), 5.0);

    // The fixed part, with the fresh identifiers and the time taken out.
    for (const char* key :
         {"task_id", "origination_task_id", "message_id", "correlation_id", "collection_time"}) {
        ASSERT_EQ(metadata.Remove(key), Status::Success);
    }
    EXPECT_EQ(
        document.ToJsonString(),
        R"({"body":{"x":1},"data":{},"metadata":{"chunk_id":0,"destination_plugin":"core","final":true,)"
        R"("key":"scanResult","os_type":"windows","priority":50,"result":{"local_code":0,)"
        R"("local_msg":"Success"},"semantic_version":"1.5.0","type":"response"}})");
}

TEST(MessageMetadataTest, RequestValuesAreCarriedOverAsText) {
    Map request;
    ASSERT_EQ(request.FromJson(R"({"metadata":{"task_id":7,"origination_task_id":"orig","priority":7,)"
                               R"("type":"scan","correlation_id":"corr","echo":"e","bulk_task_id":"b",)"
                               R"("investigation_id":9,"reply_to_plugin":"ui"}})"),
              Status::Success);
    Map document;
    ASSERT_EQ(KordexUtilities::WriteSendMetadata(document, request, "status", "own", false), Status::Success);
    EXPECT_EQ(Text(document, "metadata.task_id"), "7");
    EXPECT_EQ(Text(document, "metadata.origination_task_id"), "orig");
    EXPECT_EQ(Text(document, "metadata.priority"), "7");
    EXPECT_EQ(Text(document, "metadata.type"), "scan");
    EXPECT_EQ(Text(document, "metadata.correlation_id"), "corr");
    EXPECT_EQ(Text(document, "metadata.echo"), "e");
    EXPECT_EQ(Text(document, "metadata.bulk_task_id"), "b");
    EXPECT_EQ(Text(document, "metadata.investigation_id"), "9");
    EXPECT_EQ(Text(document, "metadata.destination_plugin"), "ui");
    std::string json = document.ToJsonString();
    EXPECT_NE(json.find(R"("investigation_id":"9")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("task_id":"7")"), std::string::npos) << json;

    // Without the type-from-request flag the caller's type wins.
    ASSERT_EQ(KordexUtilities::WriteResponseMetadata(document, request, "status", "own", false, false, false,
                                                     "send"),
              Status::Success);
    EXPECT_EQ(Text(document, "metadata.type"), "own");
}

TEST(MessageMetadataTest, PriorityOutOfRangeAndNewTask) {
    Map request;
    ASSERT_EQ(request.FromJson(R"({"metadata":{"task_id":"t1","priority":300}})"), Status::Success);
    Map document;
    ASSERT_EQ(KordexUtilities::WriteResponseMetadata(document, request, "k", "t", false, false, true, "send"),
              Status::Success);
    EXPECT_EQ(Text(document, "metadata.priority"), "50");
    const std::string taskId = Text(document, "metadata.task_id");
    EXPECT_NE(taskId, "t1");
    EXPECT_EQ(taskId.size(), 36u);
    // No origination in the request: the new task is its own origin.
    EXPECT_EQ(Text(document, "metadata.origination_task_id"), taskId);
    EXPECT_EQ(Text(document, "metadata.destination_plugin"), "send");

    ASSERT_EQ(request.FromJson(R"({"metadata":{"task_id":"t1","origination_task_id":"o1","priority":-1}})"),
              Status::Success);
    ASSERT_EQ(KordexUtilities::WriteResponseMetadata(document, request, "k", "t", false, false, true, "send"),
              Status::Success);
    EXPECT_NE(Text(document, "metadata.task_id"), "t1");
    EXPECT_EQ(Text(document, "metadata.origination_task_id"), "o1");
    EXPECT_EQ(Text(document, "metadata.priority"), "50");
}

TEST(MessageMetadataTest, OnlyGenericResponseCarriesTheOriginalTask) {
    Map request;
    ASSERT_EQ(request.FromJson(R"({"metadata":{"task_id":"t1"},"body":[1,2]})"), Status::Success);
    Map document;
    ASSERT_EQ(KordexUtilities::WriteResponseMetadata(document, request, "genericResponse", "t", true, false,
                                                     false, "send"),
              Status::Success);
    Map original;
    ASSERT_EQ(Map::GetMapByPath(document, "data.original_task", &original), Status::Success);
    EXPECT_EQ(original.ToJsonString(), request.ToJsonString());
    // The copy is independent of the request.
    ASSERT_EQ(request.SetString("later", "x"), Status::Success);
    EXPECT_FALSE(original.HasKey("later"));

    ASSERT_EQ(
        KordexUtilities::WriteResponseMetadata(document, request, "other", "t", true, false, false, "send"),
        Status::Success);
    Map data;
    ASSERT_EQ(document.GetMap("data", &data), Status::Success);
    EXPECT_TRUE(data.IsEmpty());
}

}  // namespace
}  // namespace gardelin
