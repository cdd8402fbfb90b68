#include <gtest/gtest.h>

#include <string>

#include "datamodel/ResultType.h"
#include "foundation/SystemStatus.h"
#include "foundation/testing/LogCapture.h"
#include "platform/LastError.h"
#include "platform/ThreadId.h"

namespace gardelin {
namespace {

class ResultTypeTest : public ::testing::Test {
protected:
    void SetUp() override { SystemStatus::ClearThread(Platform::CurrentThreadId()); }
    void TearDown() override { SystemStatus::ClearThread(Platform::CurrentThreadId()); }

    static Map WithMetadata() {
        Map document;
        EXPECT_EQ(document.FromJson(R"({"metadata":{"key":"k"}})"), Status::Success);
        return document;
    }
};

TEST_F(ResultTypeTest, SuccessCarriesNoSystemFields) {
    SystemStatus::Set(2);
    Map document = WithMetadata();
    ASSERT_EQ(ResultType::WriteResult(document, Status::Success, ""), Status::Success);
    EXPECT_EQ(document.ToJsonString(),
              R"({"metadata":{"key":"k","result":{"local_code":0,"local_msg":"Success"}}})");
}

TEST_F(ResultTypeTest, FailureCarriesTheThreadsSystemCode) {
    SystemStatus::Set(2);
    Map document = WithMetadata();
    ASSERT_EQ(ResultType::WriteResult(document, Status::ExternalFailure, ""), Status::Success);
    std::string expectedText = Platform::FormatMessage(Platform::kErrorFileNotFound);
    while (!expectedText.empty() && (expectedText.back() == '\n' || expectedText.back() == '\r')) {
        expectedText.pop_back();
    }
    ASSERT_FALSE(expectedText.empty());
    EXPECT_EQ(document.ToJsonString(),
              R"({"metadata":{"key":"k","result":{"local_code":-5,)"
              R"("local_msg":"Failure in an external software component","system_code":2,"system_msg":")" +
                  expectedText + R"("}}})");
}

TEST_F(ResultTypeTest, FailureWithoutStoredCodeAndCallerText) {
    Map document = WithMetadata();
    ASSERT_EQ(ResultType::WriteResult(document, Status::NotFound, "no such task"), Status::Success);
    EXPECT_EQ(document.ToJsonString(),
              R"({"metadata":{"key":"k","result":{"local_code":-7,"local_msg":"no such task"}}})");
}

TEST_F(ResultTypeTest, CodeWithoutTextFallsBackToUnknownError) {
    testing::LogCapture capture;
    std::string text = "old";
    ASSERT_EQ(ResultType::FormatSystemMessage(&text, 0x7ffff), Status::Success);
    EXPECT_EQ(text, "Unknown error 524287");
    EXPECT_TRUE(capture.Contains("ResultType:"));
    EXPECT_TRUE(capture.Contains("Failure in an external software component"));

    ASSERT_EQ(ResultType::FormatSystemMessage(&text, 0), Status::Success);
    EXPECT_EQ(text, "");

    SystemStatus::Set(0x7ffff);
    Map target;
    ASSERT_EQ(ResultType::FillResult(&target, Status::ExternalFailure, "", "result"), Status::Success);
    std::string message;
    ASSERT_EQ(Map::GetStringByPath(target, "result.system_msg", &message), Status::Success);
    EXPECT_EQ(message, "Unknown error 524287");
}

TEST_F(ResultTypeTest, MissingMetadataOrTarget) {
    testing::LogCapture capture;
    Map document;
    EXPECT_EQ(ResultType::WriteResult(document, Status::Success, ""), Status::NotFound);
    EXPECT_TRUE(document.IsEmpty());
    ASSERT_EQ(document.SetString("metadata", "text"), Status::Success);
    EXPECT_EQ(ResultType::WriteResult(document, Status::Success, ""), Status::InvalidType);
    EXPECT_EQ(document.ToJsonString(), R"({"metadata":"text"})");
    EXPECT_EQ(ResultType::FillResult(nullptr, Status::Success, "", "result"), Status::InvalidParameter);
    EXPECT_GE(capture.Count("ResultType:"), 3u);
}

}  // namespace
}  // namespace gardelin
