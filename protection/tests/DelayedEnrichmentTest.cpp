// The alert road: completing an alert's process maps from the process cache (active,
// retired, tree-only), and the queue that holds alerts until they are complete, expired or
// over capacity, sends them at once without its thread, and sends what still waits at
// shutdown. Delivery is observed at the loopback document store through the real document
// output; the queue's ticks come from a frozen clock that the tests move.
#include "protection/DelayedEnrichment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collection/ProcessCache.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "platform/Clock.h"
#include "protection/Alerts.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using testing::DocumentId;
using testing::Eventually;

// Pids above every pid_max: the cache cannot open them, and no live process answers.
constexpr uint32_t kActivePid = 0x40000001;
constexpr uint32_t kRetiredPid = 0x40000002;
constexpr uint32_t kTreeOnlyPid = 0x40000003;
constexpr uint32_t kNoAncestryPid = 0x40000004;
constexpr uint32_t kLatePid = 0x40000005;
constexpr uint32_t kUnknownPid = 0x40000006;

std::atomic<int64_t> g_monotonicNs{5'000'000'000'000};
int64_t FrozenMonotonic() {
    return g_monotonicNs.load();
}
void AdvanceMs(int64_t milliseconds) {
    g_monotonicNs.fetch_add(milliseconds * 1'000'000);
}

SharedHandle<ProcessCacheEntry> Entry(uint32_t pid, const std::string& id, const std::vector<std::string>& ancestry) {
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(pid);
    entry->SetProcessEntityId(id);
    for (size_t n = 0; n < ancestry.size(); ++n) entry->AddProcessAncestry(ancestry[n], n);
    return entry;
}

// The cache as the tests find it: an active process with ancestry, a retired one, a pid
// the tree alone records (under two ids), and an active process without ancestry.
void FillCache() {
    Cache::Clear();
    ASSERT_EQ(Cache::AddProcess(kActivePid, Entry(kActivePid, "e-active", {"e-parent", "e-grand"})), Status::Success);
    ASSERT_EQ(Cache::AddProcess(kRetiredPid, Entry(kRetiredPid, "e-retired", {"r-parent"})), Status::Success);
    ASSERT_EQ(Cache::RetireProcess(kRetiredPid), Status::Success);
    ASSERT_EQ(Cache::Instance().Tree().Add("t-b", Entry(kTreeOnlyPid, "t-b", {})), Status::Success);
    ASSERT_EQ(Cache::Instance().Tree().Add("t-a", Entry(kTreeOnlyPid, "t-a", {})), Status::Success);
    ASSERT_EQ(Cache::AddProcess(kNoAncestryPid, Entry(kNoAncestryPid, "e-bare", {})), Status::Success);
}

std::string Pid(uint32_t pid) {
    return std::to_string(pid);
}

// An alert document as a producer hands it over, with the given `process` object (none
// when empty).
SharedHandle<Map> Alert(const std::string& id, const std::string& process) {
    auto alert = MakeShared<Map>();
    std::string json = "{\"@timestamp\":\"2026-01-01T00:00:00Z\",\"event\":{\"id\":\"" + id +
                       "\",\"kind\":\"alert\"},\"data_stream\":{\"dataset\":\"gardelin.alerts\",\"type\":\"logs\","
                       "\"namespace\":\"default\"}";
    if (!process.empty()) json += ",\"process\":" + process;
    json += "}";
    EXPECT_EQ(alert->FromJson(json), Status::Success) << json;
    return alert;
}

// The entity id at the path, "<none>" when absent.
std::string EntityAt(const Map& document, const std::string& path) {
    std::string text;
    return Map::GetStringByPath(document, path, &text) == Status::Success ? text : "<none>";
}

// The ancestry of a process map, or nothing when it has no `Ext.ancestry`.
std::optional<std::vector<std::string>> AncestryOf(const Map& process) {
    Map ext;
    std::vector<std::string> list;
    if (process.GetMap("Ext", &ext) != Status::Success || !ext.HasKey("ancestry")) return std::nullopt;
    if (ext.GetStringList("ancestry", &list) != Status::Success) return std::nullopt;
    return list;
}

class ProcessMapCompletionTest : public ::testing::Test {
protected:
    void SetUp() override { FillCache(); }
    void TearDown() override { Cache::Clear(); }
};

TEST_F(ProcessMapCompletionTest, FillsWhatIsMissingFromTheCacheAndSaysWhetherAnythingStillLacks) {
    using Ancestry = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::string process;
        bool withAncestry;
        bool ready;
        std::string entity;
        Ancestry ancestry;
    };
    const std::vector<Case> cases = {
        {"complete, no lookup", "{\"pid\":" + Pid(kUnknownPid) + ",\"entity_id\":\"x\",\"Ext\":{\"ancestry\":[\"y\"]}}", true,
         true, "x", Ancestry({"y"})},
        {"active entry", "{\"pid\":" + Pid(kActivePid) + "}", true, true, "e-active", Ancestry({"e-parent", "e-grand"})},
        {"retired entry", "{\"pid\":" + Pid(kRetiredPid) + "}", true, true, "e-retired", Ancestry({"r-parent"})},
        {"tree only: smallest id, ancestry stays empty", "{\"pid\":" + Pid(kTreeOnlyPid) + "}", true, false, "t-a",
         Ancestry(std::vector<std::string>{})},
        {"present entity kept, empty ancestry filled",
         "{\"pid\":" + Pid(kActivePid) + ",\"entity_id\":\"kept\",\"Ext\":{\"ancestry\":[]}}", true, true, "kept",
         Ancestry({"e-parent", "e-grand"})},
        {"entry without ancestry", "{\"pid\":" + Pid(kNoAncestryPid) + "}", true, false, "e-bare",
         Ancestry(std::vector<std::string>{})},
        {"parent map needs no ancestry", "{\"pid\":" + Pid(kNoAncestryPid) + "}", false, true, "e-bare", std::nullopt},
        {"no pid", "{\"name\":\"x\"}", true, false, "<none>", std::nullopt},
        {"pid not a number", "{\"pid\":\"not-a-pid\"}", true, false, "<none>", std::nullopt},
        {"pid beyond 32 bits", "{\"pid\":" + std::to_string((1ull << 32) + kActivePid) + "}", true, false, "<none>",
         Ancestry(std::vector<std::string>{})},
        {"unknown pid", "{\"pid\":" + Pid(kUnknownPid) + "}", false, false, "<none>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map process;
        ASSERT_EQ(process.FromJson(c.process), Status::Success);
        EXPECT_EQ(DelayedAlertEnrichment::EnrichProcessMap(process, c.withAncestry), c.ready);
        EXPECT_EQ(EntityAt(process, "entity_id"), c.entity);
        EXPECT_EQ(AncestryOf(process), c.ancestry);
    }
}

TEST_F(ProcessMapCompletionTest, AnAlertIsCompleteOnlyWhenProcessAndParentAre) {
    SharedHandle<Map> both = Alert(DocumentId(1, 'a'), "{\"pid\":" + Pid(kActivePid) + ",\"parent\":{\"pid\":" +
                                                           Pid(kRetiredPid) + "}}");
    EXPECT_TRUE(DelayedAlertEnrichment::Enrich(both));
    EXPECT_EQ(EntityAt(*both, "process.entity_id"), "e-active");
    EXPECT_EQ(EntityAt(*both, "process.parent.entity_id"), "e-retired");

    // Without a parent map nothing can name the parent: the process part is still completed.
    SharedHandle<Map> orphan = Alert(DocumentId(2, 'a'), "{\"pid\":" + Pid(kActivePid) + "}");
    EXPECT_FALSE(DelayedAlertEnrichment::Enrich(orphan));
    EXPECT_EQ(EntityAt(*orphan, "process.entity_id"), "e-active");
    EXPECT_FALSE(orphan->Find("process") == nullptr);

    // No process at all, and no document.
    SharedHandle<Map> bare = Alert(DocumentId(3, 'a'), "");
    EXPECT_FALSE(DelayedAlertEnrichment::Enrich(bare));
    EXPECT_EQ(bare->Find("process"), nullptr);
    EXPECT_FALSE(DelayedAlertEnrichment::Enrich(SharedHandle<Map>()));
}

// The road end to end: the real document output delivers to the loopback store.
class AlertRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetMonotonicClock(&FrozenMonotonic);
        FillCache();
        ASSERT_TRUE(peer_.Start());
        testing::StartOutputPlugins(dir_.Path());
        Map response;
        ASSERT_EQ(BrindlebaseComms::OnConfig(testing::OutputSettings({peer_.Url(0)}, "http", 1), nullptr, &response),
                  Status::Success);
    }

    void TearDown() override {
        road_.Stop();
        Alerts::PluginShutdown();
        testing::StopOutputPlugins();
        Cache::Clear();
        Platform::SetMonotonicClock(nullptr);
    }

    // The delivered document of the id, parsed; false when it has not arrived.
    bool Delivered(const std::string& id, Map* out = nullptr) {
        for (const auto& stored : peer_.Documents()) {
            if (testing::EventId(stored.source) != id) continue;
            if (out != nullptr) {
                EXPECT_EQ(out->FromJson(stored.source), Status::Success);
            }
            return true;
        }
        return false;
    }
    bool Arrives(const std::string& id, Map* out = nullptr) {
        return Eventually([&] { return Delivered(id); }, 20000ms) && Delivered(id, out);
    }

    // Waits until the thread has made `passes` more passes.
    void WaitForPasses(testing::LogCapture& capture, size_t passes) {
        const size_t target = capture.Count("DelayedAlertEnrichment thread woke up") + passes;
        ASSERT_TRUE(Eventually([&] { return capture.Count("DelayedAlertEnrichment thread woke up") >= target; }));
    }

    testing::TempDir dir_{"alertroad"};
    testing::DocumentStorePeer peer_{testing::PeerOptions(1)};
    DelayedAlertEnrichment road_;
};

// A process map that the cache can complete, with a parent it can complete too.
std::string CompletableProcess(uint32_t pid) {
    return "{\"pid\":" + Pid(pid) + ",\"parent\":{\"pid\":" + Pid(kNoAncestryPid) + "}}";
}

TEST_F(AlertRoadTest, ACompleteAlertLeavesAtTheFirstPassUnchanged) {
    testing::LogCapture capture(Logging::Debug);
    ASSERT_EQ(road_.Start(), Status::Success);
    const std::string id = DocumentId(10, 'a');
    const std::string process =
        "{\"pid\":" + Pid(kUnknownPid) +
        ",\"entity_id\":\"own\",\"Ext\":{\"ancestry\":[\"own-parent\"]},\"parent\":{\"pid\":1,\"entity_id\":\"p\"}}";
    road_.Enqueue(Alert(id, process));
    Map delivered;
    ASSERT_TRUE(Arrives(id, &delivered));
    Map expected;
    ASSERT_EQ(expected.FromJson(process), Status::Success);
    Map sentProcess;
    ASSERT_EQ(delivered.GetMap("process", &sentProcess), Status::Success);
    EXPECT_EQ(sentProcess.ToJsonString(), expected.ToJsonString());
    EXPECT_TRUE(capture.Contains("Sending alert because ready=true expired=false capacity=false"));
}

TEST_F(AlertRoadTest, AnAlertWaitsUntilTheCacheLearnsItsProcessAndThenLeavesComplete) {
    testing::LogCapture capture(Logging::Debug);
    ASSERT_EQ(road_.Start(), Status::Success);
    const std::string id = DocumentId(11, 'a');
    road_.Enqueue(Alert(id, CompletableProcess(kLatePid)));
    WaitForPasses(capture, 2);
    EXPECT_EQ(road_.PendingCount(), 1u);
    EXPECT_FALSE(Delivered(id));

    ASSERT_EQ(Cache::AddProcess(kLatePid, Entry(kLatePid, "e-late", {"e-late-parent"})), Status::Success);
    Map delivered;
    ASSERT_TRUE(Arrives(id, &delivered));
    EXPECT_EQ(EntityAt(delivered, "process.entity_id"), "e-late");
    EXPECT_EQ(EntityAt(delivered, "process.parent.entity_id"), "e-bare");
    Map process;
    ASSERT_EQ(delivered.GetMap("process", &process), Status::Success);
    EXPECT_EQ(AncestryOf(process), std::vector<std::string>{"e-late-parent"});
    EXPECT_EQ(road_.PendingCount(), 0u);
}

TEST_F(AlertRoadTest, AnIncompleteAlertLeavesOnlyAfterMoreThanOneSecondWithWhatWasKnown) {
    testing::LogCapture capture(Logging::Debug);
    ASSERT_EQ(road_.Start(), Status::Success);
    // No parent map: never complete.
    const std::string id = DocumentId(12, 'a');
    road_.Enqueue(Alert(id, "{\"pid\":" + Pid(kActivePid) + "}"));

    AdvanceMs(1000);  // exactly one second: not yet expired
    WaitForPasses(capture, 2);
    EXPECT_EQ(road_.PendingCount(), 1u);

    AdvanceMs(1);
    Map delivered;
    ASSERT_TRUE(Arrives(id, &delivered));
    EXPECT_TRUE(capture.Contains("Sending alert because ready=false expired=true capacity=false"));
    EXPECT_EQ(EntityAt(delivered, "process.entity_id"), "e-active");
    EXPECT_FALSE(delivered.HasKey("parent"));
}

TEST_F(AlertRoadTest, BeyondFiveHundredWaitingTheOldestLeaves) {
    testing::LogCapture capture(Logging::Debug);
    ASSERT_EQ(road_.Start(), Status::Success);
    for (unsigned n = 0; n < DelayedAlertEnrichment::kCapacity; ++n) road_.Enqueue(Alert(DocumentId(1000 + n, 'a'), ""));
    WaitForPasses(capture, 1);
    EXPECT_EQ(road_.PendingCount(), 500u);
    EXPECT_FALSE(capture.Contains("capacity=true"));

    road_.Enqueue(Alert(DocumentId(2000, 'a'), ""));
    ASSERT_TRUE(Arrives(DocumentId(1000, 'a')));
    EXPECT_EQ(road_.PendingCount(), 500u);
    EXPECT_EQ(capture.Count("Sending alert because ready=false expired=false capacity=true"), 1u);
    EXPECT_FALSE(Delivered(DocumentId(1001, 'a')));
}

TEST_F(AlertRoadTest, WithoutItsThreadTheRoadCompletesAndSendsAtOnceOnTheCallersThread) {
    // Before the plugin starts: the process-wide road has no thread.
    ASSERT_FALSE(DelayedAlertEnrichment::Instance().IsRunning());
    SharedHandle<Map> alert = Alert(DocumentId(20, 'a'), "{\"pid\":" + Pid(kActivePid) + "}");
    DelayedEnrichment::SendAlert(alert);
    // Completed before SendAlert returned.
    EXPECT_EQ(EntityAt(*alert, "process.entity_id"), "e-active");
    EXPECT_EQ(DelayedAlertEnrichment::Instance().PendingCount(), 0u);
    EXPECT_TRUE(Arrives(DocumentId(20, 'a')));

    DelayedEnrichment::SendAlert(SharedHandle<Map>());  // refused quietly
    road_.Enqueue(SharedHandle<Map>());
}

TEST_F(AlertRoadTest, ThePluginRunsTheRoadAndItsShutdownSendsWhatStillWaits) {
    EXPECT_STREQ(Alerts::PluginName(), "alerts");
    EXPECT_EQ(Alerts::PluginInit(nullptr, nullptr), Status::InvalidParameter);
    EXPECT_FALSE(DelayedAlertEnrichment::Instance().IsRunning());

    ASSERT_EQ(Alerts::PluginInit(nullptr, ""), Status::Success);
    ASSERT_TRUE(DelayedAlertEnrichment::Instance().IsRunning());
    std::vector<std::string> ids;
    for (unsigned n = 0; n < 3; ++n) {
        ids.push_back(DocumentId(30 + n, 'a'));
        DelayedEnrichment::SendAlert(Alert(ids.back(), "{\"pid\":" + Pid(kActivePid) + "}"));
    }
    EXPECT_EQ(DelayedAlertEnrichment::Instance().PendingCount(), 3u);

    Alerts::PluginShutdown();
    EXPECT_FALSE(DelayedAlertEnrichment::Instance().IsRunning());
    EXPECT_EQ(DelayedAlertEnrichment::Instance().PendingCount(), 0u);
    for (const std::string& id : ids) {
        Map delivered;
        ASSERT_TRUE(Arrives(id, &delivered)) << id;
        EXPECT_EQ(EntityAt(delivered, "process.entity_id"), "e-active");
    }

    // Started again, the road queues again.
    ASSERT_EQ(Alerts::PluginInit(nullptr, ""), Status::Success);
    DelayedEnrichment::SendAlert(Alert(DocumentId(40, 'a'), "{\"pid\":" + Pid(kActivePid) + "}"));
    EXPECT_EQ(DelayedAlertEnrichment::Instance().PendingCount(), 1u);
}

}  // namespace
}  // namespace gardelin
