#include <gtest/gtest.h>

#include <set>
#include <string>

#include "datamodel/DocumentContext.h"
#include "datamodel/KordexFields.h"
#include "foundation/testing/LogCapture.h"
#include "platform/ThreadId.h"

namespace gardelin {
namespace {

constexpr int64_t kFeb10 = 1612996516;  // 2021-02-10 22:35:16 UTC

class KordexFieldsTest : public ::testing::Test {
protected:
    void SetUp() override { DocumentContext::ResetForTesting(); }
    void TearDown() override { DocumentContext::ResetForTesting(); }
};

TEST_F(KordexFieldsTest, TimestampTexts) {
    const struct {
        TimeSpec time;
        const char* text;
    } cases[] = {
        {{kFeb10, 123000000}, "2021-02-10T22:35:16.123Z"},
        {{kFeb10, 0}, "2021-02-10T22:35:16.0Z"},
        {{kFeb10 + 4, 100000000}, "2021-02-10T22:35:20.1Z"},
        {{kFeb10 + 4, 0}, "2021-02-10T22:35:20.0Z"},
        {{kFeb10, 5}, "2021-02-10T22:35:16.000000005Z"},
        {{kFeb10, 999999999}, "2021-02-10T22:35:16.999999999Z"},
        {{0, 0}, "1970-01-01T00:00:00.0Z"},
        {{32535215999LL, 0}, "3000-12-31T23:59:59.0Z"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(KordexUtilities::FormatTimestamp(test.time), test.text) << test.time.seconds;
    }
}

TEST_F(KordexFieldsTest, UnrepresentableTimeGivesEmptyTextAndLogs) {
    for (const TimeSpec time : {TimeSpec{-1, 0}, TimeSpec{32535216000LL, 0}, TimeSpec{INT64_MAX, 0}}) {
        testing::LogCapture capture;
        EXPECT_EQ(KordexUtilities::FormatTimestamp(time), "");
        EXPECT_TRUE(capture.Contains("Utilities:"));
        EXPECT_TRUE(capture.Contains("(Failure in an external software component) because of system status"));
    }
}

TEST_F(KordexFieldsTest, FileTimeConversions) {
    const uint64_t feb10 = WinTime::kUnixEpochFileTime + kFeb10 * WinTime::kFileTimeUnitsPerSecond + 1230000;
    EXPECT_EQ(KordexUtilities::FormatFileTime(feb10), "2021-02-10T22:35:16.123Z");
    EXPECT_EQ(KordexUtilities::FormatFileTimeChecked(feb10), "2021-02-10T22:35:16.123Z");
    EXPECT_EQ(KordexUtilities::FormatFileTimeChecked(0), "1970-01-01T00:00:00.0Z");
    {
        // Before 1970 the raw conversion wraps to a time the calendar refuses.
        testing::LogCapture capture;
        EXPECT_EQ(KordexUtilities::FormatFileTime(0), "");
        EXPECT_TRUE(capture.Contains("Failure in an external software component"));
    }

    Map document;
    ASSERT_EQ(KordexTimestamp::Write(document, {kFeb10, 5}), Status::Success);
    ASSERT_EQ(KordexTimestamp::WriteFileTime(document, 0, "created"), Status::Success);
    ASSERT_EQ(KordexEvent::WriteCreated(document, {kFeb10, 0}), Status::Success);
    EXPECT_EQ(document.ToJsonString(),
              R"({"@timestamp":"2021-02-10T22:35:16.000000005Z","created":"1970-01-01T00:00:00.0Z",)"
              R"("event":{"created":"2021-02-10T22:35:16.0Z"}})");
    ASSERT_EQ(KordexTimestamp::WriteNow(document), Status::Success);
    std::string now;
    ASSERT_EQ(document.GetString("@timestamp", &now), Status::Success);
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_GT(now, "2021");
}

TEST_F(KordexFieldsTest, EntityIds) {
    DocumentContext::SetAgentId("a");
    // base64 of "a-4-1.500000000" and of "a-4-1.5".
    EXPECT_EQ(KordexUtilities::MakeEntityId(4, {1, 500000000}), "YS00LTEuNTAwMDAwMDAw");
    EXPECT_EQ(KordexUtilities::MakeEntityId(4, {1, 5}), "YS00LTEuNQ==");
    DocumentContext::SetAgentId("");
    EXPECT_EQ(KordexUtilities::MakeEntityId(0, {0, 0}), "LTAtMC4w");  // "-0-0.0"
}

TEST_F(KordexFieldsTest, CategoryAppendsAndUniqueAppends) {
    Map document;
    ASSERT_EQ(KordexEvent::AddCategory(document, "file"), Status::Success);
    ASSERT_EQ(KordexEvent::AddCategory(document, "file"), Status::Success);
    Map event;
    ASSERT_EQ(document.GetMap("event", &event), Status::Success);
    std::vector<std::string> list;
    ASSERT_EQ(event.GetStringList("category", &list), Status::Success);
    EXPECT_EQ(list, (std::vector<std::string>{"file", "file"}));

    Map other;
    ASSERT_EQ(other.FromJson(R"({"type":["info"]})"), Status::Success);
    std::set<std::string> set;
    Kordex::GetStringSet(other, "type", &set);
    Kordex::AppendUnique(other, "type", "info", &set);
    Kordex::AppendUnique(other, "type", "start", &set);
    Kordex::AppendUniqueCopy(other, "type", "start", &set);
    Kordex::AppendUniqueCopy(other, "type", "end", &set);
    EXPECT_EQ(other.ToJsonString(), R"({"type":["info","start","end"]})");

    // Reading an absent key creates nothing.
    std::set<std::string> none;
    Kordex::GetStringSet(other, "absent", &none);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(other.HasKey("absent"));
}

TEST_F(KordexFieldsTest, SimpleFieldWriters) {
    DocumentContext::SetAgentId("agent-1");
    DocumentContext::SetHostId("host-1");
    DocumentContext::SetOsFull("Full");
    DocumentContext::SetOsVariant("Variant");
    DocumentContext::SetOsVersion("1.2");
    DocumentContext::SetProcessId(-2);
    Map document;
    ASSERT_EQ(KordexEvent::WriteAction(document, "creation"), Status::Success);
    ASSERT_EQ(KordexEvent::WriteId(document, "id-1"), Status::Success);
    ASSERT_EQ(KordexAgent::WriteId(document), Status::Success);
    ASSERT_EQ(KordexAgent::WriteType(document), Status::Success);
    ASSERT_EQ(KordexAgent::WriteVersion(document), Status::Success);
    ASSERT_EQ(Kordex::WriteVersion(document), Status::Success);
    ASSERT_EQ(KordexHost::WriteId(document), Status::Success);
    ASSERT_EQ(KordexHost::WriteOsFull(document), Status::Success);
    ASSERT_EQ(KordexHost::WriteOsName(document), Status::Success);
    ASSERT_EQ(KordexHost::WriteOsVariant(document), Status::Success);
    ASSERT_EQ(KordexHost::WriteOsVersion(document), Status::Success);
    ASSERT_EQ(KordexProcess::WritePid(document), Status::Success);
    ASSERT_EQ(KordexLog::WriteLevel(document, "info"), Status::Success);
    ASSERT_EQ(KordexLog::WriteOrigin(document, "Main.cpp", 42), Status::Success);
    EXPECT_EQ(
        document.ToJsonString(),
        R"({"agent":{"id":"agent-1","type":"gardelin","version":"7.11.1"},)"
        R"("event":{"action":"creation","id":"id-1"},)"
        R"("host":{"id":"host-1","os":{"Ext":{"variant":"Variant"},"full":"Full","name":"Linux","version":"1.2"}},)"
        R"("kordex":{"version":"1.5.0"},)"
        R"("log":{"level":"info","origin":{"file":{"line":42,"name":"Main.cpp"}}},)"
        R"("process":{"pid":-2}})");

    ASSERT_EQ(KordexEvent::WriteNewId(document), Status::Success);
    std::string id;
    ASSERT_EQ(Map::GetStringByPath(document, "event.id", &id), Status::Success);
    EXPECT_EQ(id.size(), 24u);

    ASSERT_EQ(KordexProcess::WriteThreadId(document), Status::Success);
    std::string thread;
    ASSERT_EQ(Map::GetStringByPath(document, "process.thread.id", &thread), Status::Success);
    EXPECT_EQ(thread, std::to_string(Platform::CurrentThreadId()));
    ASSERT_EQ(KordexHost::WriteArchitecture(document), Status::Success);
    ASSERT_EQ(Map::GetStringByPath(document, "host.architecture", &id), Status::Success);
    EXPECT_EQ(id, KordexHost::Architecture());
}

TEST_F(KordexFieldsTest, EventOfAnotherClassFailsEveryEventWriter) {
    Map document;
    ASSERT_EQ(document.SetString("event", "text"), Status::Success);
    testing::LogCapture capture;
    EXPECT_EQ(KordexEvent::WriteAction(document, "a"), Status::InvalidType);
    EXPECT_EQ(KordexEvent::AddCategory(document, "a"), Status::InvalidType);
    EXPECT_EQ(KordexEvent::WriteId(document, "a"), Status::InvalidType);
    EXPECT_EQ(KordexEvent::WriteNewId(document), Status::InvalidType);
    EXPECT_EQ(KordexEvent::WriteCreated(document, {0, 0}), Status::InvalidType);
    EXPECT_EQ(capture.Count("Event:"), 5u);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid type)") >= 5, true);
    EXPECT_EQ(document.ToJsonString(), R"({"event":"text"})");
}

TEST_F(KordexFieldsTest, AppliedPolicyAndArtifacts) {
    Map document;
    // Nothing applied yet: no artifacts group at all.
    ASSERT_EQ(KordexGardelin::WritePolicyArtifacts(document), Status::Success);
    EXPECT_TRUE(document.IsEmpty());

    DocumentContext::SetAppliedPolicy("p1", "Policy", "warning", "12", "v3");
    DocumentContext::SetGlobalArtifacts("1.0.5", {});
    ASSERT_EQ(KordexGardelin::WriteAppliedPolicy(document), Status::Success);
    ASSERT_EQ(KordexGardelin::WritePolicyArtifacts(document), Status::Success);
    EXPECT_EQ(
        document.ToJsonString(),
        R"({"Gardelin":{"policy":{"applied":{"artifacts":{"global":{"identifiers":[],"version":"1.0.5"}},)"
        R"("gardelin_policy_version":"12","id":"p1","name":"Policy","status":"warning","version":"v3"}}}})");

    DocumentContext::SetUserArtifacts("", {{"zeta", "ff"}, {"alpha", "aa"}});
    Map second;
    ASSERT_EQ(KordexGardelin::WritePolicyArtifacts(second), Status::Success);
    EXPECT_EQ(
        second.ToJsonString(),
        R"({"Gardelin":{"policy":{"applied":{"artifacts":{"global":{"identifiers":[],"version":"1.0.5"},)"
        R"("user":{"identifiers":[{"name":"alpha","sha256":"aa"},{"name":"zeta","sha256":"ff"}],)"
        R"("version":""}}}}}})");

    Map broken;
    ASSERT_EQ(broken.SetString("Gardelin", "x"), Status::Success);
    testing::LogCapture capture;
    EXPECT_EQ(KordexGardelin::WriteAppliedPolicy(broken), Status::InvalidType);
    EXPECT_EQ(KordexGardelin::WritePolicyArtifacts(broken), Status::InvalidType);
    EXPECT_EQ(capture.Count("Gardelin:"), 2u);
}

TEST_F(KordexFieldsTest, HashesInTheirOrder) {
    Map file;
    ASSERT_EQ(KordexFile::WriteHash(file, FileHashes{"m", "", "s256"}), Status::Success);
    EXPECT_EQ(file.ToJsonString(), R"({"hash":{"md5":"m","sha1":"","sha256":"s256"}})");
}

TEST_F(KordexFieldsTest, CodeSignature) {
    const struct {
        FileSignatureDetails signature;
        const char* expected;
    } cases[] = {
        {{u"trusted", u"Corvane Ltd", true, true},
         R"({"code_signature":[{"exists":true,"status":"trusted","subject_name":"Corvane Ltd","trusted":true}]})"},
        // Exact comparison: "Trusted" is not trusted.
        {{u"Trusted", u"Corvane Ltd", true, true},
         R"({"code_signature":[{"exists":true,"status":"Trusted","subject_name":"Corvane Ltd","trusted":false}]})"},
        // Not checked yet: no subject, not trusted, the status is still written.
        {{u"trusted", u"Corvane Ltd", true, false},
         R"({"code_signature":[{"exists":true,"status":"trusted","subject_name":"","trusted":false}]})"},
        {{u"", u"", false, true},
         R"({"code_signature":[{"exists":false,"status":"","subject_name":"","trusted":false}]})"},
    };
    for (const auto& test : cases) {
        Map document;
        ASSERT_EQ(KordexFile::WriteCodeSignature(document, test.signature), Status::Success);
        EXPECT_EQ(document.ToJsonString(), test.expected);
    }

    Map existing;
    ASSERT_EQ(existing.FromJson(R"({"code_signature":[{"old":1,"trusted":true},{"second":2}]})"),
              Status::Success);
    ASSERT_EQ(KordexFile::WriteCodeSignature(existing, {u"bad", u"", false, true}), Status::Success);
    EXPECT_EQ(existing.ToJsonString(),
              R"({"code_signature":[{"exists":false,"status":"bad","subject_name":"","trusted":false},)"
              R"({"second":2}]})");

    Map wrong;
    ASSERT_EQ(wrong.SetString("code_signature", "x"), Status::Success);
    EXPECT_NE(KordexFile::WriteCodeSignature(wrong, {}), Status::Success);
    EXPECT_EQ(wrong.ToJsonString(), R"({"code_signature":"x"})");
}

}  // namespace
}  // namespace gardelin
