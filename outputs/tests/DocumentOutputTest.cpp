// The document output end to end in process: the real "documentLogging" and
// "brindlebaseComms" plugins on a private directory, SendDocument -> document log -> replay
// -> bulk queue -> "BulkConsumerThread" -> the loopback document-store peer.
#include "outputs/BrindlebaseComms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/FileAccessDropped.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/DocumentLogReplay.h"
#include "outputs/DocumentLogging.h"
#include "outputs/LogFiles.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using testing::DocumentId;
using testing::DocumentStorePeer;
using testing::EventId;
using testing::Eventually;
using testing::OutputDocument;
using testing::OutputSettings;
using testing::StaysFalse;

constexpr auto kDeliveryLimit = 20000ms;

class DocumentOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.Start());
        testing::StartOutputPlugins(dir_.Path());
        ASSERT_TRUE(DocumentLogging::IsRunning());
    }

    void TearDown() override { testing::StopOutputPlugins(); }

    // An agent restart: the producers stop, the output drains, the log closes; then both
    // plugins start again on the same directory.
    void Restart(const DocumentLogging::Options& logOptions = {}) {
        testing::StopOutputPlugins();
        testing::StartOutputPlugins(dir_.Path(), logOptions);
    }

    Map Configure(SharedHandle<BrindlebaseCommsConfig> settings) {
        Map response;
        EXPECT_EQ(BrindlebaseComms::OnConfig(settings, nullptr, &response), Status::Success);
        return response;
    }

    // A restart with a send delay of 120 s, once the run right after the start has found
    // nothing stored and the next one waits.
    void RestartWithIdleReplay(const DocumentLogging::Options& logOptions = {}) {
        testing::LogCapture capture(Logging::Info);
        Restart(logOptions);
        ConfigurePeer(120);
        ASSERT_TRUE(Eventually([&] { return capture.Count("Beginning event log iteration") >= 2; }));
    }

    void ConfigurePeer(uint32_t sendDelaySeconds = 1) { Configure(OutputSettings({peer_.Url(0)}, "http", sendDelaySeconds)); }

    // How often each event id reached the store.
    std::map<std::string, int> Delivered() {
        std::map<std::string, int> counts;
        for (const auto& document : peer_.Documents()) ++counts[EventId(document.source)];
        return counts;
    }

    bool AllDelivered(const std::vector<std::string>& ids) {
        return Eventually(
            [&] {
                const auto counts = Delivered();
                for (const auto& id : ids) {
                    if (counts.count(id) == 0) return false;
                }
                return true;
            },
            kDeliveryLimit);
    }

    std::vector<std::string> SendEvents(unsigned first, unsigned count, const std::string& dataset = "gardelin.events.process") {
        std::vector<std::string> ids;
        for (unsigned n = first; n < first + count; ++n) {
            ids.push_back(DocumentId(n));
            EXPECT_EQ(BrindlebaseComms::SendDocument(OutputDocument(ids.back(), dataset)), Status::Success);
        }
        return ids;
    }

    std::string LastDocumentId() {
        std::string id;
        (void)BrindlebaseComms::ReadLastDocumentId(&id);
        return id;
    }

    testing::TempDir dir_{"docoutput"};
    DocumentStorePeer peer_{testing::PeerOptions(2)};
};

TEST_F(DocumentOutputTest, RefusesDocumentsItCannotRoute) {
    struct Case {
        std::string json;
        std::string line;
    };
    const std::vector<Case> cases = {
        {R"({"data_stream":{"dataset":"gardelin.events.process"}})", "Failed to find event.id in document, ignoring"},
        {R"({"event":{"id":"x"}})", "Failed to find data_stream.dataset in document, ignoring"},
        {R"({"event":{"id":"x"},"data_stream":{"dataset":"no.such.dataset"}})",
         "Unknown data_stream.dataset [no.such.dataset] in document, ignoring"},
    };
    for (const Case& test : cases) {
        testing::LogCapture capture;
        Map document;
        ASSERT_EQ(document.FromJson(test.json), Status::Success);
        EXPECT_EQ(BrindlebaseComms::SendDocument(document), Status::UnexpectedFailure) << test.json;
        EXPECT_TRUE(capture.Contains(test.line)) << test.json;
        EXPECT_TRUE(capture.Contains("Dropped document ")) << test.json;
    }
    EXPECT_EQ(BrindlebaseComms::HandleMessage("anything", "{}"), Status::NotSupported);
}

TEST_F(DocumentOutputTest, DatasetsFollowTheConfigurationAndTheFirstStreamKeepsAShared) {
    auto settings = OutputSettings({peer_.Url(0)});
    // Library events claim the alerts' dataset: alerts come first, so it stays an alert.
    settings->dataStreams[2].dataset = "gardelin.alerts";
    settings->dataStreams[9].dataset = "custom.metrics";
    const Map response = Configure(settings);
    std::string json;
    ASSERT_EQ(response.ToJson(&json), Status::Success);
    EXPECT_NE(json.find("Successfully configured Brindlebase connection"), std::string::npos);

    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(DocumentId(1), "custom.metrics")), Status::Success);
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(DocumentId(2), "gardelin.alerts", "alert")), Status::Success);
    ASSERT_TRUE(peer_.WaitForDocuments(2, kDeliveryLimit));
    std::map<std::string, std::string> indexes;
    for (const auto& document : peer_.Documents()) indexes[EventId(document.source)] = document.index;
    EXPECT_EQ(indexes[DocumentId(1)], "metrics-gardelin.metrics-default");
    EXPECT_EQ(indexes[DocumentId(2)], "logs-gardelin.alerts-default");
    // The metrics document never moves the resume point.
    EXPECT_TRUE(Eventually([&] { return LastDocumentId() == DocumentId(2); }));
    EXPECT_EQ(BrindlebaseComms::SendDocument(OutputDocument(DocumentId(3), "gardelin.metrics")), Status::UnexpectedFailure);
}

TEST_F(DocumentOutputTest, HostsWithoutSchemeGetTheProtocolAndCredentialsStayOffPlainHttpUnlessAsked) {
    const std::string apiKey = "apikey-secret-7d1c";
    const std::string encoded = "YXBpa2V5LXNlY3JldC03ZDFj";  // Base64 of the key
    const std::string hostPort = "127.0.0.1:" + std::to_string(peer_.Port(0));
    testing::LogCapture capture;

    // The policy asks for https; the host names plain http itself: the key is not sent, and
    // the configuration says so (never a success, since nothing could ever be sent). Beside
    // an https host the plain one is only a warning.
    struct Case {
        std::vector<std::string> hosts;
        const char* status;
        const char* message;
    };
    const Case cases[] = {
        {{"https://" + hostPort, "http://" + hostPort}, "\"warning\"", "without TLS; the other hosts are used"},
        {{"http://" + hostPort}, "\"failure\"", "without TLS; nothing can be sent"},
    };
    auto https = OutputSettings({}, "https");
    https->apiKey = apiKey;
    for (const Case& test : cases) {
        https->hosts = test.hosts;
        std::string json;
        ASSERT_EQ(Configure(https).ToJson(&json), Status::Success);
        EXPECT_NE(json.find(test.message), std::string::npos) << json;
        EXPECT_NE(json.find(test.status), std::string::npos) << json;
        EXPECT_EQ(json.find("Successfully configured Brindlebase connection"), std::string::npos) << json;
    }
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(DocumentId(1), "gardelin.metrics")), Status::Success);
    EXPECT_TRUE(StaysFalse([&] { return peer_.DocumentCount() != 0; }, 300ms));
    for (const auto& exchange : peer_.Exchanges()) EXPECT_EQ(exchange.Header("Authorization"), "");

    // "http" said explicitly: a bare host gets "http://" and the key travels, Base64-encoded.
    auto http = OutputSettings({hostPort}, "http");
    http->apiKey = apiKey;
    Configure(http);
    ASSERT_TRUE(peer_.WaitForDocuments(1, kDeliveryLimit));
    const auto bulks = peer_.BulkExchanges();
    ASSERT_FALSE(bulks.empty());
    EXPECT_EQ(bulks.back().Header("Authorization"), "ApiKey " + encoded);
    for (const auto& line : capture.Lines()) {
        EXPECT_EQ(line.text.find(apiKey), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(encoded), std::string::npos) << line.text;
    }
}

TEST_F(DocumentOutputTest, StoreDownForAWhileThenBackLosesNothingAndARestartSendsNothingTwice) {
    ASSERT_TRUE(peer_.StopNode(0));
    ConfigurePeer();
    auto ids = SendEvents(0, 120);
    const auto files = SendEvents(120, 30, "gardelin.events.file");
    ids.insert(ids.end(), files.begin(), files.end());
    ASSERT_TRUE(Eventually([] { return DocumentLogging::KeptCount() >= 150; }));
    EXPECT_TRUE(StaysFalse([&] { return peer_.DocumentCount() != 0; }, 200ms));

    ASSERT_TRUE(peer_.StartNode(0));
    ASSERT_TRUE(AllDelivered(ids));
    for (const auto& [id, count] : Delivered()) EXPECT_EQ(count, 1) << id;
    EXPECT_TRUE(Eventually([&] { return LastDocumentId() == ids.back(); }));

    // After a restart nothing is sent again, and new documents still arrive exactly once.
    Restart();
    ConfigurePeer();
    EXPECT_TRUE(StaysFalse([&] { return peer_.DocumentCount() > ids.size(); }, 500ms));
    const auto more = SendEvents(500, 5);
    ASSERT_TRUE(AllDelivered(more));
    for (const auto& [id, count] : Delivered()) EXPECT_EQ(count, 1) << id;
}

TEST_F(DocumentOutputTest, ReplayResumesBehindTheLastDeliveredIdAfterARestartWithoutANewDocument) {
    ASSERT_TRUE(peer_.StopNode(0));
    ConfigurePeer();
    const auto ids = SendEvents(0, 6);
    ASSERT_TRUE(Eventually([] { return DocumentLogging::KeptCount() >= 6; }));
    testing::StopOutputPlugins();
    // As a consumer that had delivered the first three would have left it.
    BrindlebaseComms::WriteLastDocumentId(ids[2]);
    ASSERT_TRUE(peer_.StartNode(0));

    testing::StartOutputPlugins(dir_.Path());
    ConfigurePeer(120);
    ASSERT_TRUE(AllDelivered({ids[3], ids[4], ids[5]}));
    const auto counts = Delivered();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(counts.count(ids[i]), 0u) << ids[i];
}

// One damaged archived store does not end every walk of the replay (no event or alert would
// be delivered again until a restart): it is set aside and the stores after it still go.
// The damaged store is the one the replay's position is in (the stores before it are not
// read again), so the replay also falls back to the oldest store.
TEST_F(DocumentOutputTest, AStoreDamagedWhileRunningDoesNotStopTheStoresAfterIt) {
    ASSERT_TRUE(peer_.StopNode(0));
    ConfigurePeer();
    std::vector<std::string> later;
    for (unsigned batch = 0; batch < 2; ++batch) {
        const auto ids = SendEvents(batch * 10, 3);
        if (batch == 1) later = ids;
        const uint64_t kept = 3;
        ASSERT_TRUE(Eventually([&] { return DocumentLogging::KeptCount() >= kept; }));
        if (batch == 0) {
            Restart();
            ConfigurePeer();
        }
    }
    // Both batches pushed (not yet delivered): the position is in the newer store.
    RestartWithIdleReplay();
    ConfigurePeer();
    std::vector<std::string> stores;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        if (entry.path().filename().string().rfind("documents-2", 0) == 0) stores.push_back(entry.path().string());
    }
    std::sort(stores.begin(), stores.end());
    ASSERT_EQ(stores.size(), 2u);
    testing::LogCapture capture(Logging::Debug);
    {
        std::fstream damage(stores[1], std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(16);
        const std::string garbage(std::filesystem::file_size(stores[1]) - 16, '\x5a');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const auto fresh = SendEvents(20, 3);
    later.insert(later.end(), fresh.begin(), fresh.end());
    ASSERT_TRUE(peer_.StartNode(0));
    ASSERT_TRUE(AllDelivered(later));
    // The walk sets the damaged store aside and reports its failure only once it has read
    // the stores after it, so their documents may arrive before the lines are written.
    EXPECT_TRUE(Eventually([&] { return capture.Contains("Failed to execute callback on all logs"); }));
    EXPECT_TRUE(Eventually([&] {
        return capture.Contains("Could not read archived document log store, moving it aside: " + stores[1]);
    }));
    EXPECT_TRUE(capture.Contains("The replay position is no longer stored; replaying from the oldest"));
    // The line comes before the move itself.
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(stores[1]); }));
    for (const auto& id : later) EXPECT_EQ(Delivered().at(id), 1) << id;
}

// Records how many stores each walk of the replay opened.
struct WalkedStores {
    static inline std::mutex lock;
    static inline uint64_t last = 0;
    static inline std::vector<uint64_t> perWalk;

    static void OnWalk() {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t now = DocumentLogging::WalkedStoreCount();
        perWalk.push_back(now - last);
        last = now;
    }
    static std::vector<uint64_t> Walks() {
        std::lock_guard<std::mutex> guard(lock);
        return perWalk;
    }

    WalkedStores() {
        {
            std::lock_guard<std::mutex> guard(lock);
            last = DocumentLogging::WalkedStoreCount();
            perWalk.clear();
        }
        DocumentLoggingConsumer::SetWalkHookForTesting(OnWalk);
    }
    ~WalkedStores() { DocumentLoggingConsumer::SetWalkHookForTesting(nullptr); }
    WalkedStores(const WalkedStores&) = delete;
    WalkedStores& operator=(const WalkedStores&) = delete;
};

// Every walk decoded the whole log from its oldest store to find its place again, so a full
// log was decoded at every wake-up to send a few new documents. A walk begins with the store
// of the last document pushed (or found at start) and sends just what a full walk sends.
TEST_F(DocumentOutputTest, AWalkBeginsWithTheStoreOfTheLastDocumentPushed) {
    ConfigurePeer();
    std::vector<std::string> sent;
    for (unsigned store = 0; store < 4; ++store) {
        const auto batch = SendEvents(store * 10, 2);
        sent.insert(sent.end(), batch.begin(), batch.end());
        ASSERT_TRUE(AllDelivered(batch));
        ASSERT_TRUE(Eventually([&] { return LastDocumentId() == batch.back(); }));
        if (store < 3) {
            Restart();
            ConfigurePeer();
        }
    }
    // Four archived stores; the position found at start is in the newest.
    RestartWithIdleReplay();
    WalkedStores walked;
    auto more = SendEvents(100, 2);
    more.push_back(DocumentId(102));
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(more.back(), "gardelin.alerts", "alert")),
              Status::Success);
    ASSERT_TRUE(AllDelivered(more));
    // That store and the new current one. A walk is counted when it ends, which may be after
    // the documents it pushed have arrived.
    ASSERT_TRUE(Eventually([] { return !WalkedStores::Walks().empty(); }));
    auto walks = WalkedStores::Walks();
    for (const uint64_t stores : walks) EXPECT_EQ(stores, 2u);
    const size_t walksBefore = walks.size();
    // Now the position is in the current store.
    const std::string alert = DocumentId(103);
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(alert, "gardelin.alerts", "alert")),
              Status::Success);
    ASSERT_TRUE(AllDelivered({alert}));
    ASSERT_TRUE(Eventually([&] { return WalkedStores::Walks().size() > walksBefore; }));
    walks = WalkedStores::Walks();
    EXPECT_EQ(walks.back(), 1u);

    sent.insert(sent.end(), more.begin(), more.end());
    sent.push_back(alert);
    EXPECT_EQ(peer_.DocumentCount(), sent.size());
    for (const auto& id : sent) EXPECT_EQ(Delivered()[id], 1) << id;
}

// The store of the replay's position pruned while the replay waits: the walk finds neither
// the store nor the position and, as before, sends everything still stored, oldest first.
TEST_F(DocumentOutputTest, APositionWhoseStoreWasPrunedSendsEverythingStillStored) {
    DocumentLogging::Options small;
    small.maxTotalSize = 4000;  // rotation from 200 bytes, pruning above 3,600
    small.maintenancePeriodMs = 20;
    Restart(small);
    ConfigurePeer();
    const auto first = SendEvents(0, 3);
    ASSERT_TRUE(AllDelivered(first));
    ASSERT_TRUE(Eventually([&] { return LastDocumentId() == first.back(); }));
    // The position is found at start; the replay waits its 120 s while newer stores push out
    // every store there was.
    RestartWithIdleReplay(small);
    std::vector<std::string> early;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        if (entry.path().filename().string().rfind("documents-2", 0) == 0)
            early.push_back(entry.path().string());
    }
    ASSERT_FALSE(early.empty());
    testing::LogCapture capture(Logging::Info);
    std::vector<std::string> later;
    const auto pruned = [&] {
        return std::none_of(early.begin(), early.end(),
                            [](const std::string& path) { return std::filesystem::exists(path); });
    };
    for (unsigned round = 0; round < 200 && !pruned(); ++round) {
        const auto batch = SendEvents(100 + round * 5, 5);
        later.insert(later.end(), batch.begin(), batch.end());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pruned());
    const std::string alert = DocumentId(5000);
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(alert, "gardelin.alerts", "alert")),
              Status::Success);
    later.push_back(alert);
    ASSERT_TRUE(AllDelivered({alert}));
    EXPECT_TRUE(capture.Contains("The replay position is no longer stored; replaying from the oldest"));
    // What was still stored is the newest documents: they all went, once, and nothing older.
    const auto counts = Delivered();
    const auto oldest = std::find_if(later.begin(), later.end(),
                                     [&](const std::string& id) { return counts.count(id) != 0; });
    ASSERT_NE(oldest, later.end());
    for (auto it = oldest; it != later.end(); ++it)
        EXPECT_EQ(counts.count(*it) != 0 ? counts.at(*it) : 0, 1) << *it;
    for (const auto& id : first) EXPECT_EQ(counts.at(id), 1) << id;
}

// "last-document-id.json" that could not be read just now counted as missing, so the
// replay sent the whole log again. Only a missing file means nothing was delivered yet.
TEST_F(DocumentOutputTest, ALastDeliveredIdThatCannotBeReadNowIsNotTakenForNone) {
    const std::string path = dir_.Path() + "/last-document-id.json";
    std::string id;
    std::filesystem::remove(path);
    EXPECT_EQ(BrindlebaseComms::ReadLastDocumentId(&id), Status::NotFound);
    BrindlebaseComms::WriteLastDocumentId(DocumentId(7));
    std::filesystem::permissions(path, std::filesystem::perms::none);
    {
        testing::FileAccessDropped dropped;
        if (!dropped.Dropped()) GTEST_SKIP() << "capabilities cannot be dropped here";
        const Status status = BrindlebaseComms::ReadLastDocumentId(&id);
        EXPECT_TRUE(LogFiles::IsTransient(status)) << static_cast<int>(status);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(BrindlebaseComms::ReadLastDocumentId(&id), Status::Success);
    EXPECT_EQ(id, DocumentId(7));
}

TEST_F(DocumentOutputTest, PerItemAnswersRetryThrottledAndServerErrorsAndDropRefusals) {
    const std::string throttled = DocumentId(3);
    const std::string failing = DocumentId(5);
    const std::string timedOut = DocumentId(6);
    const std::string refused = DocumentId(7);
    peer_.SetItemRule([&](const DocumentStorePeer::BulkItem& item) {
        const std::string id = EventId(item.source);
        if (item.attempt <= 2 && id == throttled) return 429;
        if (item.attempt == 1 && id == failing) return 503;
        if (item.attempt == 1 && id == timedOut) return 408;
        if (id == refused) return 400;
        return 0;
    });
    ConfigurePeer();
    const auto ids = SendEvents(0, 10);
    std::vector<std::string> expected;
    for (const auto& id : ids) {
        if (id != refused) expected.push_back(id);
    }
    ASSERT_TRUE(AllDelivered(expected));
    EXPECT_TRUE(Eventually([&] { return LastDocumentId() == ids.back(); }));
    const auto counts = Delivered();
    EXPECT_EQ(counts.count(refused), 0u);
    for (const auto& id : expected) EXPECT_EQ(counts.at(id), 1) << id;
}

TEST_F(DocumentOutputTest, FailsOverToTheSecondHost) {
    ASSERT_TRUE(peer_.StopNode(0));
    Configure(OutputSettings({peer_.Url(0), peer_.Url(1)}));
    const auto ids = SendEvents(0, 20);
    ASSERT_TRUE(AllDelivered(ids));
    for (const auto& document : peer_.Documents()) EXPECT_EQ(document.node, 1u);
}

TEST_F(DocumentOutputTest, AlertsWakeTheReplayAtOnceWhileEventsWaitForTheSendDelay) {
    RestartWithIdleReplay();
    // Metrics go straight to the bulk queue.
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(DocumentId(90), "gardelin.metrics")), Status::Success);
    ASSERT_TRUE(AllDelivered({DocumentId(90)}));
    const auto events = SendEvents(0, 3);
    EXPECT_TRUE(StaysFalse([&] { return peer_.DocumentCount() > 1; }, 400ms));
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(DocumentId(50), "gardelin.alerts", "alert")), Status::Success);
    ASSERT_TRUE(AllDelivered({events[0], events[1], events[2], DocumentId(50)}));
}

// Holds one producer inside SendDocument, right after its document was named the newest
// logged, until the replay has walked the stores (and, when asked, until another document
// was sent meanwhile): the replay then acts on the name before the producer goes on.
struct HeldProducer {
    static inline std::string heldId;
    static inline std::atomic<int> walks{0};
    static inline std::atomic<bool> published{false};
    static inline std::atomic<bool> otherSent{true};

    static void OnWalk() { ++walks; }
    static void OnPublished(const std::string& id) {
        if (id != heldId) return;
        published = true;
        // The replay was idle when the hook was set: any walk since is one this document woke.
        (void)testing::Eventually([] { return otherSent.load() && walks.load() > 0; });
    }

    explicit HeldProducer(const std::string& id, bool waitForOther) {
        heldId = id;
        walks = 0;
        published = false;
        otherSent = !waitForOther;
        DocumentLoggingConsumer::SetWalkHookForTesting(OnWalk);
        BrindlebaseComms::SetPublishedHookForTesting(OnPublished);
    }
    ~HeldProducer() {
        BrindlebaseComms::SetPublishedHookForTesting(nullptr);
        DocumentLoggingConsumer::SetWalkHookForTesting(nullptr);
    }
};

// An alert is queued for the log before it is named the newest logged and wakes the replay:
// otherwise a replay walking in between would find nothing, end its run and wait the whole
// send delay (120 s) before it sent the alert.
TEST_F(DocumentOutputTest, AnAlertIsSentAtOnceHoweverSoonTheReplayWalks) {
    RestartWithIdleReplay();
    const std::string alert = DocumentId(70);
    HeldProducer held(alert, false);
    ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(alert, "gardelin.alerts", "alert")), Status::Success);
    EXPECT_TRUE(AllDelivered({alert}));
}

// Two documents logged at once could be queued in the other order than they were named the
// newest: the replay stopped at the newest, and the one queued behind it stayed unsent
// until another document came.
TEST_F(DocumentOutputTest, OfTwoDocumentsLoggedAtOnceNeitherIsLeftBehind) {
    RestartWithIdleReplay();
    const std::string event = DocumentId(71);
    const std::string alert = DocumentId(72);
    HeldProducer held(event, true);
    std::thread producer([&] { EXPECT_EQ(BrindlebaseComms::SendDocument(OutputDocument(event)), Status::Success); });
    ASSERT_TRUE(Eventually([&] { return HeldProducer::published.load(); }));
    EXPECT_EQ(BrindlebaseComms::SendDocument(OutputDocument(alert, "gardelin.alerts", "alert")), Status::Success);
    HeldProducer::otherSent = true;
    producer.join();
    EXPECT_TRUE(AllDelivered({event, alert}));
}

TEST_F(DocumentOutputTest, ShutdownSendsWhatIsQueuedAndKeepsWhatWasLogged) {
    ConfigurePeer(120);
    std::vector<std::string> metrics;
    for (unsigned n = 0; n < 300; ++n) {
        metrics.push_back(DocumentId(n, 'm'));
        ASSERT_EQ(BrindlebaseComms::SendDocument(OutputDocument(metrics.back(), "gardelin.metrics")), Status::Success);
    }
    // Logged just before the stop: written to the log by the shutdown, sent after the restart.
    const auto events = SendEvents(0, 200);
    testing::StopOutputPlugins();
    EXPECT_TRUE(AllDelivered(metrics));

    testing::StartOutputPlugins(dir_.Path());
    ConfigurePeer(120);
    ASSERT_TRUE(AllDelivered(events));
}

}  // namespace
}  // namespace gardelin
