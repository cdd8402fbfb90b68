// The document-store client against the loopback document-store peer: health, fail-over,
// bulk bodies and per-item answers, the body limit, credentials and TLS pins.
#include "outputs/DocumentStoreClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/testing/LogCapture.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "tests/peers/DocumentStorePeer.h"
#include "tests/peers/ForwardProxy.h"
#include "tests/peers/HttpsPeer.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

using testing::DocumentStorePeer;
using testing::TestClient;
using testing::TestDocument;

std::vector<std::string> Ids(const BulkDocumentList& documents) {
    std::vector<std::string> ids;
    for (const auto& document : documents) ids.push_back(document->id);
    return ids;
}

class DocumentStoreClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.Start()); }

    DocumentStorePeer peer_{testing::PeerOptions(2)};
};

TEST_F(DocumentStoreClientTest, HealthFollowsTheClusterStatusAndIsNotAskedWhileHealthy) {
    struct Case {
        const char* status;
        int code;
        bool healthy;
    };
    for (const Case& c : {Case{"green", 200, true}, Case{"yellow", 200, true}, Case{"red", 200, false},
                          Case{"green", 503, false}}) {
        SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.code));
        peer_.SetHealthStatus(c.status);
        peer_.SetHealthCode(c.code);
        peer_.ClearExchanges();
        auto client = TestClient({peer_.Url(0)});
        ASSERT_TRUE(client);
        testing::LogCapture log;
        EXPECT_EQ(client->HealthCheck(), c.healthy);
        EXPECT_EQ(client->HealthCheck(), c.healthy);
        // A healthy client sends without asking again; an unhealthy one asks every time.
        EXPECT_EQ(peer_.Exchanges().size(), c.healthy ? 1u : 2u);
        EXPECT_EQ(log.Contains("Cluster status is red. Not connecting."), std::string(c.status) == "red" && c.code == 200);
        if (c.code != 200) {
            EXPECT_TRUE(log.Contains("HTTP Status Code (503): {"));
        }
    }
}

TEST_F(DocumentStoreClientTest, FailsOverAcrossHostsAndWrapsAround) {
    testing::DeadAddress dead;
    auto client = TestClient({dead.Url(), peer_.Url(0) + "/", peer_.Url(1) + "//"});
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->HealthCheck());
    EXPECT_EQ(client->CurrentHost(), 1u);
    EXPECT_TRUE(client->HealthCheck());

    // A document refused for good moves the client on: to the third host, then the first.
    peer_.SetItemRule([](const DocumentStorePeer::BulkItem&) { return 400; });
    BulkDocumentList pending{TestDocument("a")};
    BulkDocumentList accepted;
    ASSERT_EQ(client->SendBulk(pending, accepted), Status::Success);
    EXPECT_EQ(client->CurrentHost(), 2u);
    pending = {TestDocument("b")};
    ASSERT_EQ(client->SendBulk(pending, accepted), Status::Success);
    EXPECT_EQ(client->CurrentHost(), 0u);

    const auto bulk = peer_.BulkExchanges();
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(bulk[0].node, 0u);
    EXPECT_EQ(bulk[1].node, 1u);
    // Trailing slashes of a configured host never double the one before "_bulk".
    EXPECT_EQ(bulk[1].path, "/_bulk");
}

TEST_F(DocumentStoreClientTest, PerItemAnswersAcceptRetryOrRefuse) {
    auto client = TestClient({peer_.Url(0), peer_.Url(1)});
    ASSERT_TRUE(client);
    peer_.EnqueueItemStatuses({201, 429, 503, 408, 400, 201});
    BulkDocumentList pending;
    for (const char* id : {"ok1", "throttled", "unavailable", "timeout", "bad", "ok2"}) pending.push_back(TestDocument(id));
    BulkDocumentList accepted;
    testing::LogCapture log;
    ASSERT_EQ(client->SendBulk(pending, accepted), Status::Success);

    EXPECT_EQ(Ids(accepted), (std::vector<std::string>{"ok1", "ok2"}));
    EXPECT_EQ(Ids(pending), (std::vector<std::string>{"throttled", "unavailable", "timeout", "bad"}));
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(pending[i]->rejected) << pending[i]->id;
    EXPECT_TRUE(pending[3]->rejected);
    EXPECT_EQ(client->CurrentHost(), 1u);
    EXPECT_TRUE(client->IsHealthy());
    EXPECT_TRUE(log.Contains("Failed to create in index (5) json ({\"event\":{\"id\":\"bad\"}}) reason (scripted item status 400) status (400)"));

    const auto bulk = peer_.BulkExchanges();
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].Header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(bulk[0].body.substr(0, bulk[0].body.find('\n', bulk[0].body.find('\n') + 1) + 1),
              "{\"create\":{\"_index\":\"logs-gardelin.events.process-default\"}}\n{\"event\":{\"id\":\"ok1\"}}\n");

    // Every document accepted: all of them in order, nothing left.
    BulkDocumentList more{TestDocument("x"), TestDocument("y")};
    BulkDocumentList taken;
    ASSERT_EQ(client->SendBulk(more, taken), Status::Success);
    EXPECT_EQ(Ids(taken), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(more.empty());
}

TEST_F(DocumentStoreClientTest, WholeAnswerOtherThan200FailsAndKeepsThePendingList) {
    auto client = TestClient({peer_.Url(0)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->HealthCheck());
    peer_.EnqueueBulkReplies({500});
    BulkDocumentList pending{TestDocument("a"), TestDocument("b")};
    BulkDocumentList accepted;
    testing::LogCapture log;
    EXPECT_EQ(client->SendBulk(pending, accepted), Status::HttpNon200);
    EXPECT_EQ(Ids(pending), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(accepted.empty());
    EXPECT_FALSE(client->IsHealthy());
    EXPECT_TRUE(log.Contains("HTTP Status Code (500): {\"error\":"));
}

// Whatever shape a 200 bulk answer takes, the documents go where the parsed answer sends
// them: all accepted on "errors" false, the item walk on true, and a failure (the pending list
// kept, the next host taken on unparsable text) on an answer that says neither.
TEST(DocumentStoreClientAnswerTest, EveryShapeOfBulkAnswerDecidesAsItsParse) {
    struct Case {
        const char* name;
        std::string answer;
        Status status;
        std::vector<std::string> accepted;
        std::vector<std::string> pending;
        uint32_t host;
        bool healthy;
        const char* logged;
    };
    const std::string created = "{\"create\":{\"status\":201}}";
    const std::vector<std::string> both{"a", "b"};
    const std::vector<std::string> none;
    const Case cases[] = {
        {"compact", "{\"took\":1,\"errors\":false,\"items\":[" + created + "," + created + "]}", Status::Success, both,
         none, 0, true, nullptr},
        {"fraction and text after the object", "{\"took\":1.5,\"errors\":false}  trailing", Status::Success, both,
         none, 0, true, nullptr},
        {"escaped key", "{\"err\\u006frs\":false}", Status::Success, both, none, 0, true, nullptr},
        {"errors repeated, false last", "{\"errors\":true,\"errors\":false}", Status::Success, both, none, 0, true,
         nullptr},
        {"errors true", "{\"errors\":true,\"items\":[" + created + ",{\"create\":{\"status\":429}}]}",
         Status::Success, {"a"}, {"b"}, 0, true, "reason (unknown) status (429)"},
        {"errors missing", "{\"took\":1,\"items\":[]}", Status::NotFound, none, both, 0, true, nullptr},
        {"errors a string", "{\"errors\":\"false\"}", Status::Success, both, none, 0, true, nullptr},
        {"empty array under a repeated key", "{\"errors\":false,\"items\":1,\"items\":[]}", Status::Success, both,
         none, 0, true, nullptr},
        {"array under a repeated key", "{\"errors\":false,\"items\":1,\"items\":[1]}", Status::InvalidType, none,
         both, 1, false, "Failed to parse response json : {\"errors\":false,\"items\":1,\"items\":[1]}"},
        {"truncated", "{\"errors\":false,\"items\":[{\"crea", Status::InvalidInput, none, both, 1, false,
         "Failed to parse response json : {\"errors\":false,\"items\":[{\"crea"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HttpsPeer::Options options;
        options.tls = false;
        testing::HttpsPeer peer(options);
        ASSERT_TRUE(peer.Start());
        testing::ScriptedReply reply;
        reply.body = c.answer;
        reply.contentType = "application/json";
        peer.Enqueue(reply);
        const std::string host = peer.Url("");
        auto client = TestClient({host, host});
        ASSERT_TRUE(client);
        BulkDocumentList pending{TestDocument("a"), TestDocument("b")};
        BulkDocumentList accepted;
        testing::LogCapture log;
        EXPECT_EQ(client->SendBulk(pending, accepted), c.status);
        EXPECT_EQ(Ids(accepted), c.accepted);
        EXPECT_EQ(Ids(pending), c.pending);
        for (const auto& document : pending) EXPECT_FALSE(document->rejected);
        EXPECT_EQ(client->CurrentHost(), c.host);
        EXPECT_EQ(client->IsHealthy(), c.healthy);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        }
    }
}

TEST_F(DocumentStoreClientTest, BodiesStayWithinOneMebibyteAndOversizeDocumentsAreSetAside) {
    auto client = TestClient({peer_.Url(0)});
    ASSERT_TRUE(client);
    BulkDocumentList pending{TestDocument("huge", DataStreamIndex::FileEvents, DocumentStoreClient::kMaxBulkBytes + 10)};
    for (int i = 0; i < 5; ++i) pending.push_back(TestDocument("d" + std::to_string(i), DataStreamIndex::FileEvents, 300000));
    BulkDocumentList accepted;
    BulkDocumentList setAside;
    testing::LogCapture log;
    ASSERT_EQ(client->SendBulk(pending, accepted, &setAside), Status::Success);
    EXPECT_EQ(Ids(setAside), (std::vector<std::string>{"huge"}));
    EXPECT_TRUE(setAside[0]->rejected);
    EXPECT_TRUE(log.Contains("Setting aside document huge"));
    EXPECT_TRUE(log.Contains("Not sending all documents; size ("));
    EXPECT_EQ(Ids(accepted), (std::vector<std::string>{"d0", "d1", "d2"}));
    EXPECT_EQ(Ids(pending), (std::vector<std::string>{"d3", "d4"}));
    ASSERT_EQ(client->SendBulk(pending, accepted, &setAside), Status::Success);
    EXPECT_TRUE(pending.empty());
    for (const auto& exchange : peer_.BulkExchanges()) {
        EXPECT_LE(exchange.body.size(), DocumentStoreClient::kMaxBulkBytes);
        // A body is sent at once, never held back for a "100 Continue" round trip.
        EXPECT_EQ(exchange.Header("Expect"), "");
    }
    EXPECT_EQ(peer_.DocumentCount(), 5u);
}

TEST_F(DocumentStoreClientTest, DocumentsWithoutAnIndexNeverReachTheBodyAndNoEmptyBodyIsPosted) {
    auto client = DocumentStoreClient::Create({peer_.Url(0)}, {}, {{DataStreamIndex::Alerts, "logs-a\"b"}}, {});
    ASSERT_TRUE(client);
    testing::LogCapture log;
    BulkDocumentList pending{TestDocument("unnamed", DataStreamIndex::Metrics), TestDocument("alert", DataStreamIndex::Alerts)};
    BulkDocumentList accepted;
    BulkDocumentList setAside;
    ASSERT_EQ(client->SendBulk(pending, accepted, &setAside), Status::Success);
    EXPECT_TRUE(log.Contains("Invalid index enum [11]"));
    EXPECT_TRUE(log.Contains("Failed to populate index for {\"event\":{\"id\":\"unnamed\"}}"));
    EXPECT_EQ(Ids(setAside), (std::vector<std::string>{"unnamed"}));
    EXPECT_EQ(Ids(accepted), (std::vector<std::string>{"alert"}));
    // The index name is written escaped, once.
    ASSERT_EQ(peer_.BulkRequestCount(), 1u);
    EXPECT_EQ(peer_.BulkExchanges()[0].body.rfind("{\"create\":{\"_index\":\"logs-a\\\"b\"}}\n", 0), 0u);

    pending = {TestDocument("unnamed2", DataStreamIndex::Policy)};
    ASSERT_EQ(client->SendBulk(pending, accepted, &setAside), Status::Success);
    EXPECT_EQ(peer_.BulkRequestCount(), 1u);
}

TEST_F(DocumentStoreClientTest, SingleDocumentGoesToItsIndex) {
    auto client = TestClient({peer_.Url(0)});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->SendDocument(DataStreamIndex::Policy, "{\"a\":1}"), Status::Success);
    EXPECT_TRUE(client->IsHealthy());
    const auto documents = peer_.Documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].index, "metrics-gardelin.policy-default");
    EXPECT_EQ(peer_.Exchanges().back().path, "/metrics-gardelin.policy-default/_doc/");
    EXPECT_EQ(client->SendDocument(static_cast<DataStreamIndex>(8), "{}"), Status::NotFound);
}

// Credentials: sent in their wire form over TLS, never in clear text unless the policy chose
// http, and never in a log line.
TEST(DocumentStoreClientCredentialsTest, SecretsTravelOnlyAsAllowedAndNeverReachTheLog) {
    const auto& certificates = testing::TestCertificates::Shared();
    DocumentStorePeer tlsPeer{testing::PeerOptions(1, true)};
    DocumentStorePeer plainPeer;
    ASSERT_TRUE(tlsPeer.Start());
    ASSERT_TRUE(plainPeer.Start());
    TlsConfig tls;
    tls.certificateAuthorities = certificates.ca.certificatePem;
    const std::string password = "pa55-w0rd-secret";
    const std::string apiKey = "key-id:key-secret-value";
    const std::string encodedKey = "a2V5LWlkOmtleS1zZWNyZXQtdmFsdWU=";

    struct Case {
        const char* name;
        bool tlsHost;
        bool useApiKey;
        bool allowPlainHttp;
        bool sent;
    };
    testing::LogCapture log(Logging::Trace);
    for (const Case& c : {Case{"api key over https", true, true, false, true},
                          Case{"login over https", true, false, false, true},
                          Case{"api key over http refused", false, true, false, false},
                          Case{"login over http refused", false, false, false, false},
                          Case{"api key over http when the policy says http", false, true, true, true}}) {
        SCOPED_TRACE(c.name);
        DocumentStorePeer& peer = c.tlsHost ? tlsPeer : plainPeer;
        peer.ClearExchanges();
        DocumentStoreCredentials credentials;
        credentials.allowPlainHttp = c.allowPlainHttp;
        if (c.useApiKey) {
            credentials.apiKey = apiKey;
        } else {
            credentials.username = "elastic-user";
            credentials.password = password;
        }
        auto client = testing::TestClient({peer.Url()}, credentials, tls);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->HealthCheck(), c.sent);
        BulkDocumentList pending{TestDocument("doc")};
        BulkDocumentList accepted;
        EXPECT_EQ(client->SendBulk(pending, accepted), c.sent ? Status::Success : Status::NotPermitted);
        const auto exchanges = peer.Exchanges();
        ASSERT_EQ(exchanges.size(), c.sent ? 2u : 0u);
        for (const auto& exchange : exchanges) {
            const std::string authorization = exchange.Header("Authorization");
            if (c.useApiKey) {
                EXPECT_EQ(authorization, "ApiKey " + encodedKey);
            } else {
                EXPECT_EQ(authorization.rfind("Basic ", 0), 0u);
            }
        }
        if (!c.sent) {
            EXPECT_TRUE(log.Contains("Refusing to send credentials without TLS"));
        }
    }
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("key-secret-value"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(encodedKey), std::string::npos) << line.text;
    }
}

TEST(DocumentStoreClientTlsTest, PinsAreCheckedOnlyWhileVerificationIsOn) {
    const auto& certificates = testing::TestCertificates::Shared();
    DocumentStorePeer peer{testing::PeerOptions(1, true)};
    ASSERT_TRUE(peer.Start());
    const std::string pin = certificates.serverPin;
    const std::string bare = pin.substr(std::string("sha256//").size());
    const std::string wrong = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

    struct Case {
        const char* name;
        std::string pin;
        bool withCa;
        bool verify;
        bool healthy;
    };
    for (const Case& c : {Case{"pin as configured", pin, true, true, true},
                          Case{"pin without its prefix", bare, true, true, true},
                          Case{"wrong pin", wrong, true, true, false},
                          Case{"unknown CA", "", false, true, false},
                          Case{"checks off: no CA and the wrong pin are not used", wrong, false, false, true}}) {
        SCOPED_TRACE(c.name);
        TlsConfig tls;
        tls.verifyPeer = tls.verifyHostname = c.verify;
        tls.caSha256 = c.pin;
        if (c.withCa) tls.certificateAuthorities = certificates.ca.certificatePem;
        auto client = testing::TestClient({peer.Url()}, {}, tls);
        ASSERT_TRUE(client);
        testing::LogCapture log(Logging::Error);
        std::string errors;
        const bool healthy = client->HealthCheck();
        for (const auto& line : log.Lines()) errors += line.text + "\n";
        EXPECT_EQ(healthy, c.healthy) << errors;
    }
}

// A CA or client certificate that is not PEM is not dropped from the request without a
// word (the request would go out trusting the system's CAs, or without the client
// certificate): the request fails with the setting's status and nothing is sent.
TEST(DocumentStoreClientTlsTest, ATlsSettingThatCannotBeTakenFailsTheRequest) {
    const auto& certificates = testing::TestCertificates::Shared();
    DocumentStorePeer peer{testing::PeerOptions(1, true)};
    ASSERT_TRUE(peer.Start());
    struct Case {
        const char* name;
        std::string ca;
        std::string certificate;
    };
    for (const Case& c : {Case{"CA that is not PEM", "not a certificate", ""},
                          Case{"client certificate that is not PEM", certificates.ca.certificatePem,
                               "not PEM"}}) {
        SCOPED_TRACE(c.name);
        peer.ClearExchanges();
        TlsConfig tls;
        tls.certificateAuthorities = c.ca;
        tls.certificate = c.certificate;
        tls.key = c.certificate;
        auto client = testing::TestClient({peer.Url()}, {}, tls);
        ASSERT_TRUE(client);
        BulkDocumentList pending{TestDocument("doc")};
        BulkDocumentList accepted;
        EXPECT_EQ(client->SendBulk(pending, accepted), Status::InvalidInput);
        EXPECT_TRUE(peer.Exchanges().empty());
    }
}

}  // namespace
}  // namespace gardelin
