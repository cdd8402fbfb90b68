#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "datamodel/DocumentContext.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "datamodel/tests/DocumentTestSupport.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

// Replaces every occurrence of `from` by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class DocumentHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::SetDocumentContextForTesting({
            .agentId = "agent-1",
            .corvaneAgentId = "corvane-1",
            .hostId = "host-1",
            .hostName = "HOST1",
            // The repeated address must appear once.
            .ipAddresses = {"10.0.0.1", "fe80::1", "10.0.0.1"},
            .macAddresses = {"00:11:22:33:44:55"},
            .osVariant = "Windows 10 Pro",
            .osVersion = "10.0.19045",
            .osFull = "Windows 10 Pro 10.0.19045",
            .osKernel = "10.0.19045.1",
            .osFamily = "windows",
            .osName = "Debian GNU/Linux",
        });
    }
    void TearDown() override { DocumentContext::ResetForTesting(); }

    // The header's JSON with the build-dependent texts replaced by placeholders.
    static std::string HeaderJson(Map& document) {
        std::string json = document.ToJsonString();
        json = ReplaceAll(json, Kordex::BuildDescription(), "<build>");
        return ReplaceAll(json, std::string("\"architecture\":\"") + KordexHost::Architecture() + "\"",
                          "\"architecture\":\"<arch>\"");
    }
};

constexpr char kHost[] =
    R"("host":{"architecture":"<arch>","hostname":"HOST1","id":"host-1","ip":["10.0.0.1","fe80::1"],)"
    R"("mac":["00:11:22:33:44:55"],"name":"HOST1","os":{"Ext":{"variant":"Windows 10 Pro"},)"
    R"("family":"windows","full":"Windows 10 Pro 10.0.19045","kernel":"10.0.19045.1","name":"Debian GNU/Linux",)"
    R"("platform":"windows","version":"10.0.19045"}})";
constexpr char kAgent[] = R"("agent":{"id":"agent-1","type":"gardelin","version":"7.11.1"})";
constexpr char kAgentWithBuild[] =
    R"("agent":{"build":{"original":"<build>"},"id":"agent-1","type":"gardelin","version":"7.11.1"})";
constexpr char kCorvane[] = R"("corvane":{"agent":{"id":"corvane-1"}})";
constexpr char kKordex[] = R"("kordex":{"version":"1.5.0"})";

std::string EventDocument(const std::string& type, const std::string& dataset) {
    return std::string("{") + kAgent + "," + kCorvane + R"(,"data_stream":{"dataset":")" + dataset +
           R"(","namespace":"default","type":")" + type + R"("},"event":{"dataset":")" + dataset +
           R"(","kind":"event","module":"gardelin","sequence":42},)" + kHost + "," + kKordex + "}";
}

std::string AlertDocument(const std::string& type, const std::string& dataset) {
    return std::string("{") + kAgentWithBuild + "," + kCorvane + R"(,"data_stream":{"dataset":")" + dataset +
           R"(","namespace":"default","type":")" + type +
           R"("},"event":{"category":["malware","intrusion_detection"],"dataset":")" + dataset +
           R"(","kind":"alert","module":"gardelin","sequence":42,"type":["info"]},)" + kHost + "," + kKordex +
           "}";
}

std::string HostDocument(const std::string& dataset, const std::string& action, const std::string& kind,
                         const std::string& type, const std::string& message) {
    return std::string("{") + kAgentWithBuild + "," + kCorvane + R"(,"data_stream":{"dataset":")" + dataset +
           R"(","namespace":"default","type":"metrics"},"event":{"action":")" + action +
           R"(","category":["host"],"dataset":")" + dataset + R"(","kind":")" + kind +
           R"(","module":"gardelin","sequence":42,"type":[")" + type + R"("]},)" + kHost + "," + kKordex +
           R"(,"message":")" + message + R"("})";
}

TEST_F(DocumentHeaderTest, GoldenHeaderOfEveryKind) {
    const struct {
        int32_t kind;
        std::string expected;
    } cases[] = {
        {DocumentKind::Alert, AlertDocument("logs", "gardelin.alerts")},
        {DocumentKind::FileEvents, EventDocument("logs", "gardelin.events.file")},
        {DocumentKind::LibraryEvents, EventDocument("logs", "gardelin.events.library")},
        {DocumentKind::NetworkEvents, EventDocument("logs", "gardelin.events.network")},
        {DocumentKind::ProcessEvents, EventDocument("logs", "gardelin.events.process")},
        {DocumentKind::RegistryEvents, EventDocument("logs", "gardelin.events.registry")},
        {DocumentKind::SecurityEvents, EventDocument("logs", "gardelin.events.security")},
        {DocumentKind::Metadata,
         HostDocument("gardelin.metadata", "gardelin_metadata", "metric", "info", "Gardelin metadata")},
        {DocumentKind::PolicyResponse, HostDocument("gardelin.policy", "gardelin_policy_response", "state",
                                                    "change", "Gardelin policy change")},
        {DocumentKind::Metrics,
         HostDocument("gardelin.metrics", "gardelin_metrics", "metric", "info", "Gardelin metrics")},
        {DocumentKind::DiagnosticAlert, AlertDocument(".logs", "gardelin.diagnostic.collection")},
        {12, std::string("{") + kAgent + "," + kCorvane +
                 R"(,"data_stream":{"dataset":"","namespace":"","type":""},)"
                 R"("event":{"dataset":"","module":"gardelin","sequence":42},)" +
                 kHost + "," + kKordex + "}"},
        {-1, std::string("{") + kAgent + "," + kCorvane +
                 R"(,"data_stream":{"dataset":"","namespace":"","type":""},)"
                 R"("event":{"dataset":"","module":"gardelin","sequence":42},)" +
                 kHost + "," + kKordex + "}"},
    };
    for (const auto& test : cases) {
        DocumentContext::SetSequenceForTesting(41);
        Map document;
        ASSERT_EQ(Kordex::WriteHeader(document, test.kind), Status::Success) << test.kind;
        EXPECT_EQ(HeaderJson(document), test.expected) << "kind " << test.kind;
    }
}

TEST_F(DocumentHeaderTest, BuildDescriptionHasTheFixedShape) {
    const std::regex shape(
        "version: 7\\.11\\.1, compiled: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}, "
        "branch: [^,]+, commit: [0-9a-f]{40}");
    EXPECT_TRUE(std::regex_match(Kordex::BuildDescription(), shape)) << Kordex::BuildDescription();
    const std::string architecture = KordexHost::Architecture();
    EXPECT_TRUE(architecture == "x86_64" || architecture == "x86");
}

TEST_F(DocumentHeaderTest, KindZeroIsRefusedAndWritesNothing) {
    testing::LogCapture capture;
    Map document;
    ASSERT_EQ(document.SetString("keep", "me"), Status::Success);
    EXPECT_EQ(Kordex::WriteHeader(document, DocumentKind::None), Status::UnexpectedFailure);
    EXPECT_EQ(document.ToJsonString(), R"({"keep":"me"})");
    EXPECT_TRUE(capture.Contains("Kordex:"));
    EXPECT_TRUE(capture.Contains("Function returned error status (Unexpected failure)"));
    // No sequence number was drawn.
    EXPECT_EQ(DocumentContext::NextSequence(), 42);
}

TEST_F(DocumentHeaderTest, ClassificationArraysGrowWithoutDuplicates) {
    Map document;
    ASSERT_EQ(document.FromJson(R"({"event":{"category":["malware"],"kind":"x"},"agent":{"extra":1}})"),
              Status::Success);
    ASSERT_EQ(Kordex::WriteHeader(document, DocumentKind::Alert), Status::Success);
    ASSERT_EQ(Kordex::WriteHeader(document, DocumentKind::Alert), Status::Success);

    std::vector<std::string> categories, types;
    Map event;
    ASSERT_EQ(document.GetMap("event", &event), Status::Success);
    ASSERT_EQ(event.GetStringList("category", &categories), Status::Success);
    ASSERT_EQ(event.GetStringList("type", &types), Status::Success);
    EXPECT_EQ(categories, (std::vector<std::string>{"malware", "intrusion_detection"}));
    EXPECT_EQ(types, (std::vector<std::string>{"info"}));
    std::string kind;
    ASSERT_EQ(event.GetString("kind", &kind), Status::Success);
    EXPECT_EQ(kind, "alert");
    uint64_t sequence = 0;
    ASSERT_EQ(event.GetU64("sequence", &sequence), Status::Success);
    EXPECT_EQ(sequence, 43u);
    // The producer's own agent fields stay.
    std::string extra;
    EXPECT_EQ(Map::GetStringByPath(document, "agent.extra", &extra), Status::Success);
    EXPECT_EQ(extra, "1");
}

TEST_F(DocumentHeaderTest, GroupOfAnotherClassIsSkippedAndTheRestWritten) {
    testing::LogCapture capture;
    Map document;
    ASSERT_EQ(document.SetString("host", "not a map"), Status::Success);
    ASSERT_EQ(document.SetString("event", "not a map"), Status::Success);
    EXPECT_EQ(Kordex::WriteHeader(document, DocumentKind::ProcessEvents), Status::Success);

    std::string text;
    EXPECT_EQ(document.GetString("host", &text), Status::Success);
    EXPECT_EQ(text, "not a map");
    EXPECT_EQ(Map::GetStringByPath(document, "kordex.version", &text), Status::Success);
    EXPECT_EQ(text, "1.5.0");
    EXPECT_TRUE(capture.Contains("Map:"));
    // The skipped event group drew no number.
    EXPECT_EQ(DocumentContext::NextSequence(), 42);
}

TEST_F(DocumentHeaderTest, ClassificationOfAnotherClassIsLeftAlone) {
    Map document;
    ASSERT_EQ(document.FromJson(R"({"event":{"category":"malware","type":7},"host":{"ip":{"a":1}}})"),
              Status::Success);
    EXPECT_EQ(Kordex::WriteHeader(document, DocumentKind::Alert), Status::Success);
    std::string text;
    ASSERT_EQ(Map::GetStringByPath(document, "event.category", &text), Status::Success);
    EXPECT_EQ(text, "malware");
    ASSERT_EQ(Map::GetStringByPath(document, "event.type", &text), Status::Success);
    EXPECT_EQ(text, "7");
    ASSERT_EQ(Map::GetStringByPath(document, "event.sequence", &text), Status::Success);
    EXPECT_EQ(text, "42");
    ASSERT_EQ(Map::GetStringByPath(document, "host.ip.a", &text), Status::Success);
    ASSERT_EQ(Map::GetStringByPath(document, "host.mac[0]", &text), Status::Success);
    EXPECT_EQ(text, "00:11:22:33:44:55");
}

TEST_F(DocumentHeaderTest, EmptyContextWritesEmptyTextsAndNoAddressArrays) {
    DocumentContext::ResetForTesting();
    Map document;
    ASSERT_EQ(Kordex::WriteHeader(document, DocumentKind::FileEvents), Status::Success);
    const std::string json = HeaderJson(document);
    EXPECT_EQ(json,
              R"({"agent":{"id":"","type":"gardelin","version":"7.11.1"},"corvane":{"agent":{"id":""}},)"
              R"("data_stream":{"dataset":"","namespace":"","type":""},)"
              R"("event":{"dataset":"","kind":"event","module":"gardelin","sequence":1},)"
              R"("host":{"architecture":"<arch>","hostname":"","id":"","name":"","os":{"Ext":{"variant":""},)"
              R"("family":"","full":"","kernel":"","name":"Linux","platform":"","version":""}},)"
              R"("kordex":{"version":"1.5.0"}})");
}

TEST_F(DocumentHeaderTest, ConsecutiveHeadersGetConsecutiveSequences) {
    Map first, second;
    ASSERT_EQ(Kordex::WriteHeader(first, DocumentKind::NetworkEvents), Status::Success);
    ASSERT_EQ(Kordex::WriteHeader(second, DocumentKind::NetworkEvents), Status::Success);
    uint64_t a = 0, b = 0;
    Map event;
    ASSERT_EQ(first.GetMap("event", &event), Status::Success);
    ASSERT_EQ(event.GetU64("sequence", &a), Status::Success);
    ASSERT_EQ(second.GetMap("event", &event), Status::Success);
    ASSERT_EQ(event.GetU64("sequence", &b), Status::Success);
    EXPECT_EQ(a, 42u);
    EXPECT_EQ(b, 43u);

    // Beyond 2^31 documents the number keeps counting up.
    DocumentContext::SetSequenceForTesting(2147483647);
    Map third;
    ASSERT_EQ(Kordex::WriteHeader(third, DocumentKind::NetworkEvents), Status::Success);
    ASSERT_EQ(third.GetMap("event", &event), Status::Success);
    ASSERT_EQ(event.GetU64("sequence", &a), Status::Success);
    EXPECT_EQ(a, 2147483648u);
}

}  // namespace
}  // namespace gardelin
