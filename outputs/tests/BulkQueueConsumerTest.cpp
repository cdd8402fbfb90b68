// "BulkConsumerThread" end to end: the real queue, client and thread against the loopback
// document-store peer.
#include "outputs/BulkQueueConsumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Thread.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using testing::DocumentStorePeer;
using testing::Eventually;
using testing::TestDocument;

class BulkQueueConsumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.Start());
        context_.queue = &queue_;
        context_.stop = &stop_;
        context_.outputCondition = &condition_;
        context_.client = &client_;
        context_.timing = {.retryWaitMs = 20, .backoffFirstMs = 10, .backoffMaxMs = 80};
        context_.writeLastDocumentId = [this](const std::string& id) {
            std::lock_guard<std::mutex> lock(idsMutex_);
            resumeIds_.push_back(id);
        };
    }

    void TearDown() override { StopConsumer(); }

    void SetClient(SharedHandle<DocumentStoreClient> client) {
        condition_.Lock();
        client_ = std::move(client);
        condition_.Unlock();
    }

    void StartConsumer(const std::vector<std::string>& hosts) {
        SetClient(testing::TestClient(hosts));
        ASSERT_EQ(thread_.Start(BulkQueueConsumer::ThreadMain, &context_), Status::Success);
    }

    void StopConsumer() {
        if (!thread_.IsRunning()) return;
        stop_.Set();
        queue_.Stop(true);
        (void)thread_.Join();
    }

    void Push(const SharedHandle<BulkDocument>& document) { ASSERT_TRUE(queue_.TryPush(document)); }

    std::vector<std::string> ResumeIds() {
        std::lock_guard<std::mutex> lock(idsMutex_);
        return resumeIds_;
    }

    // How often each document (by its JSON text) reached the store.
    std::map<std::string, int> StoredCounts() {
        std::map<std::string, int> counts;
        for (const auto& document : peer_.Documents()) ++counts[document.source];
        return counts;
    }

    DocumentStorePeer peer_{testing::PeerOptions(2)};
    BulkQueue queue_{kBulkQueueCapacity};
    Signal stop_;
    ConditionVariable condition_;
    SharedHandle<DocumentStoreClient> client_;
    BulkQueueConsumer::Context context_;
    Thread thread_{"BulkConsumerThread"};
    std::mutex idsMutex_;
    std::vector<std::string> resumeIds_;
};

TEST_F(BulkQueueConsumerTest, RetriedItemsComeBackFirstAndTheResumePointWaitsForThem) {
    // d1 accepted, d2 throttled once, d3 accepted, d4 unavailable once, m1 accepted
    // (metrics), bad refused for good, d5 times out once.
    const std::map<std::string, int> firstAnswer = {{"d2", 429}, {"d4", 503}, {"bad", 400}, {"d5", 408}};
    peer_.SetItemRule([&](const DocumentStorePeer::BulkItem& item) {
        for (const auto& [id, status] : firstAnswer) {
            if (item.source.find("\"" + id + "\"") == std::string::npos) continue;
            return id == "bad" || item.attempt == 1 ? status : 0;
        }
        return 0;
    });
    for (const char* id : {"d1", "d2", "d3", "d4"}) Push(TestDocument(id));
    Push(TestDocument("m1", DataStreamIndex::Metrics));
    Push(TestDocument("bad"));
    Push(TestDocument("d5"));
    testing::LogCapture log;
    StartConsumer({peer_.Url(0)});

    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 6; }));
    ASSERT_TRUE(Eventually([&] { return !ResumeIds().empty() && ResumeIds().back() == "d5"; }));
    for (const auto& [source, count] : StoredCounts()) EXPECT_EQ(count, 1) << source;
    // First pass: only d1 lies before the first retried document; the metrics document
    // never becomes a resume point.
    EXPECT_EQ(ResumeIds(), (std::vector<std::string>{"d1", "d5"}));
    const auto bulk = peer_.BulkExchanges();
    ASSERT_GE(bulk.size(), 2u);
    // The retried documents lead the second batch, in their order.
    EXPECT_EQ(bulk[1].body.find("\"d2\""), bulk[1].body.find('\n') + 1 + std::string("{\"event\":{\"id\":").size());
    EXPECT_LT(bulk[1].body.find("\"d2\""), bulk[1].body.find("\"d4\""));
    EXPECT_LT(bulk[1].body.find("\"d4\""), bulk[1].body.find("\"d5\""));
    EXPECT_EQ(log.Count("Dropping rejected document: ({\"event\":{\"id\":\"bad\"}})"), 1u);
    // The batch's summary lines follow its resume point: wait for the second one.
    EXPECT_TRUE(Eventually([&] { return log.Count("Sent 3 documents to Brindlebase") == 2u; }))
        << log.Count("Sent 3 documents to Brindlebase");
    EXPECT_TRUE(Eventually([&] { return log.Contains("Sent 2 documents to logs-gardelin.events.process-default"); }));
    EXPECT_TRUE(Eventually([&] { return log.Contains("Sent 1 documents to metrics-gardelin.metrics-default"); }));
    EXPECT_TRUE(Eventually([&] { return log.Contains("Sent 0 documents to logs-gardelin.alerts-default"); }));
}

TEST_F(BulkQueueConsumerTest, FullBatchWithThrottledItemsKeepsThemAheadOfNewDocuments) {
    for (int i = 0; i < 600; ++i) Push(TestDocument("doc-" + std::to_string(i), DataStreamIndex::FileEvents));
    peer_.SetItemRule([](const DocumentStorePeer::BulkItem& item) {
        return item.attempt == 1 && item.position < 10 && item.node == 0 ? 429 : 0;
    });
    StartConsumer({peer_.Url(0)});
    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 600; }));
    const auto bulk = peer_.BulkExchanges();
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(std::count(bulk[0].body.begin(), bulk[0].body.end(), '\n'), 1000);
    EXPECT_EQ(std::count(bulk[1].body.begin(), bulk[1].body.end(), '\n'), 220);
    EXPECT_NE(bulk[1].body.find("{\"event\":{\"id\":\"doc-0\"}}"), std::string::npos);
    EXPECT_LT(bulk[1].body.find("\"doc-9\""), bulk[1].body.find("\"doc-500\""));
    ASSERT_TRUE(Eventually([&] { return !ResumeIds().empty(); }));
    EXPECT_EQ(ResumeIds(), (std::vector<std::string>{"doc-599"}));
}

TEST_F(BulkQueueConsumerTest, FailsOverToTheSecondHostAndSurvivesAStoreThatGoesAndComesBack) {
    ASSERT_TRUE(peer_.StopNode(0));
    testing::LogCapture log;
    StartConsumer({peer_.Url(0), peer_.Url(1)});
    for (int i = 0; i < 20; ++i) Push(TestDocument("a" + std::to_string(i)));
    // Stored is not yet answered: the node may go only once the consumer has the answer.
    ASSERT_TRUE(Eventually([&] { return !ResumeIds().empty() && ResumeIds().back() == "a19"; }));
    EXPECT_EQ(peer_.DocumentCount(), 20u);
    for (const auto& document : peer_.Documents()) EXPECT_EQ(document.node, 1u);

    // Both nodes gone: documents wait in the consumer and the queue, nothing is lost.
    const size_t resumedBefore = log.Count("Delivery to Brindlebase resumed after ");
    ASSERT_TRUE(peer_.StopNode(1));
    for (int i = 0; i < 20; ++i) Push(TestDocument("b" + std::to_string(i)));
    ASSERT_TRUE(Eventually([&] { return log.Count("Brindlebase connection is down") >= 2; }));
    ASSERT_TRUE(peer_.StartNode(0));
    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 40; }));
    const auto counts = StoredCounts();
    EXPECT_EQ(counts.size(), 40u);
    for (const auto& [source, count] : counts) EXPECT_EQ(count, 1) << source;
    // The outage's last lines were "connection is down" and "Retrying in": one line says
    // that delivery came back, after them, and only one.
    ASSERT_TRUE(Eventually([&] { return log.Count("Delivery to Brindlebase resumed after ") > resumedBefore; }));
    EXPECT_EQ(log.Count("Delivery to Brindlebase resumed after "), resumedBefore + 1);
    size_t lastDown = 0;
    size_t resumed = 0;
    const auto lines = log.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("Brindlebase connection is down") != std::string::npos) lastDown = i;
        if (lines[i].text.find("Delivery to Brindlebase resumed") != std::string::npos) resumed = i;
    }
    EXPECT_GT(resumed, lastDown);
}

TEST_F(BulkQueueConsumerTest, OversizeAndUnindexedDocumentsAreSetAsideWithoutBlockingOthers) {
    Push(TestDocument("small1"));
    Push(TestDocument("huge", DataStreamIndex::ProcessEvents, DocumentStoreClient::kMaxBulkBytes + 100));
    Push(TestDocument("small2"));
    testing::LogCapture log;
    StartConsumer({peer_.Url(0)});
    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 2; }));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Dropping rejected document: ({\"event\":{\"id\":\"huge\""); }));
    EXPECT_TRUE(log.Contains("Setting aside document huge"));
    for (const auto& exchange : peer_.BulkExchanges()) EXPECT_LE(exchange.body.size(), DocumentStoreClient::kMaxBulkBytes);

    // Documents that can never be sent alone: no request at all.
    peer_.ClearExchanges();
    Push(TestDocument("nowhere", static_cast<DataStreamIndex>(8)));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Failed to populate index for {\"event\":{\"id\":\"nowhere\"}}"); }));
    EXPECT_TRUE(testing::StaysFalse([&] { return peer_.BulkRequestCount() != 0; }, 100ms));
}

TEST_F(BulkQueueConsumerTest, AnEmptyQueueNeverPosts) {
    testing::LogCapture log;
    StartConsumer({peer_.Url(0)});
    ASSERT_TRUE(Eventually([&] { return peer_.Exchanges().size() == 1; }));  // the health check
    EXPECT_TRUE(testing::StaysFalse([&] { return peer_.BulkRequestCount() != 0; }, 200ms));
}

TEST_F(BulkQueueConsumerTest, WaitsWithoutAClientOrWhileTheClusterIsRed) {
    testing::LogCapture log;
    peer_.SetHealthStatus("red");
    Push(TestDocument("waiting"));
    ASSERT_EQ(thread_.Start(BulkQueueConsumer::ThreadMain, &context_), Status::Success);
    ASSERT_TRUE(Eventually([&] { return log.Count("No valid comms client available") >= 2; }));
    SetClient(testing::TestClient({peer_.Url(0)}));
    ASSERT_TRUE(Eventually([&] { return log.Count("Brindlebase connection is down") >= 2; }));
    EXPECT_TRUE(log.Contains("Setting new Brindlebase client"));
    EXPECT_TRUE(log.Contains("Cluster status is red. Not connecting."));
    EXPECT_EQ(peer_.BulkRequestCount(), 0u);
    peer_.SetHealthStatus("yellow");
    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 1; }));
}

TEST_F(BulkQueueConsumerTest, ConsecutiveFailuresBackOffExponentiallyUpToTheCap) {
    peer_.EnqueueBulkReplies({500, 500, 500, 500, 500});
    testing::LogCapture log;
    Push(TestDocument("patient"));
    StartConsumer({peer_.Url(0)});
    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 1; }));
    std::vector<std::string> waits;
    for (const auto& line : log.Lines()) {
        const size_t at = line.text.find("Retrying in ");
        if (at != std::string::npos) waits.push_back(line.text.substr(at));
    }
    EXPECT_EQ(waits, (std::vector<std::string>{"Retrying in 10 ms after 1 failed attempts",
                                                "Retrying in 20 ms after 2 failed attempts",
                                                "Retrying in 40 ms after 3 failed attempts",
                                                "Retrying in 80 ms after 4 failed attempts",
                                                "Retrying in 80 ms after 5 failed attempts"}));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Delivery to Brindlebase resumed after 5 failed attempts"); }));
    EXPECT_EQ(log.Count("Delivery to Brindlebase resumed"), 1u);
    const auto bulk = peer_.BulkExchanges();
    ASSERT_EQ(bulk.size(), 6u);
    EXPECT_GE(bulk[5].time - bulk[0].time, 230ms);
    EXPECT_EQ(BulkQueueConsumer::BackoffMs({.retryWaitMs = 1, .backoffFirstMs = 1000, .backoffMaxMs = 60000}, 40), 60000u);
}

TEST_F(BulkQueueConsumerTest, BatchesTheStoreTakesNothingOfAreRetriedWithBackOff) {
    peer_.SetItemRule([](const DocumentStorePeer::BulkItem& item) { return item.attempt <= 3 ? 429 : 0; });
    testing::LogCapture log;
    Push(TestDocument("t1"));
    Push(TestDocument("t2"));
    StartConsumer({peer_.Url(0)});
    ASSERT_TRUE(Eventually([&] { return peer_.DocumentCount() == 2; }));
    EXPECT_EQ(peer_.BulkRequestCount(), 4u);
    EXPECT_TRUE(log.Contains("Retrying in 40 ms after 3 failed attempts"));
}

TEST_F(BulkQueueConsumerTest, DrainSendsWhatIsLeftThenEndsWithinItsTime) {
    for (int i = 0; i < 50; ++i) Push(TestDocument("left" + std::to_string(i)));
    StartConsumer({peer_.Url(0)});
    BulkQueueConsumer::BeginDrain(context_, 10000);
    ASSERT_EQ(thread_.Join(), Status::Success);
    EXPECT_EQ(peer_.DocumentCount(), 50u);
    EXPECT_FALSE(queue_.TryPush(TestDocument("late")));
}

TEST_F(BulkQueueConsumerTest, DrainGivesUpOnAStoreThatIsDown) {
    testing::LogCapture log;
    ASSERT_TRUE(peer_.StopNode(0));
    StartConsumer({peer_.Url(0)});
    Push(TestDocument("stranded"));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Brindlebase connection is down"); }));
    const auto started = std::chrono::steady_clock::now();
    BulkQueueConsumer::BeginDrain(context_, 300);
    ASSERT_EQ(thread_.Join(), Status::Success);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(log.Contains("Stopping with 1 documents not sent"));
    EXPECT_TRUE(log.Contains("Total documents created : 0"));
}

}  // namespace
}  // namespace gardelin
