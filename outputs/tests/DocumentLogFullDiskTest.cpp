// The document log on a state filesystem that fills up and frees again, on a small tmpfs of
// the test's own. A full disk must not drop logged documents silently (with the failure
// logged only at trace), retry the key records and a new store for every record, or leave a
// 0-byte store behind for each attempt, never pruned.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/testing/LogCapture.h"
#include "foundation/testing/SmallTmpfs.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/DocumentLogging.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DocumentId;
using testing::Eventually;
using testing::OutputDocument;

// The state filesystem of a test, 512 KiB, and what the document log left on it.
class StateDisk : public testing::SmallTmpfs {
public:
    StateDisk() : SmallTmpfs("512k", "fulldisk") {}

    // Store files of the document log that are empty.
    size_t EmptyStores() const {
        size_t empty = 0;
        for (const auto& entry : fs::directory_iterator(Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("documents-2", 0) == 0 && fs::file_size(entry.path()) == 0) ++empty;
        }
        return empty;
    }
};

Status CollectIds(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id, int*,
                  void* context) {
    if (length != 0) static_cast<std::vector<std::string>*>(context)->push_back(std::string(id, 24));
    return Status::Success;
}

// A record whose body does not compress, so the store's file grows with every one.
SharedHandle<DocumentRecord> Record(unsigned n, DataStreamIndex index = DataStreamIndex::ProcessEvents) {
    auto record = MakeShared<DocumentRecord>();
    record->index = static_cast<int32_t>(index);
    record->id = DocumentId(n);
    std::mt19937 random(n);
    record->body.resize(300);
    for (char& c : record->body) c = static_cast<char>(random());
    return record;
}

class DocumentLogFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    void TearDown() override {
        if (outputStarted_) testing::StopOutputPlugins();
        if (DocumentLogging::IsRunning()) DocumentLogging::Shutdown();
    }

    // The log on the test's disk, flushed and retried at a fast pace.
    DocumentLogging::Options PacedOptions() const {
        DocumentLogging::Options options;
        options.directory = disk_.Path();
        options.flushIntervalMs = 20;
        options.retryMinMs = 20;
        options.retryMaxMs = 100;
        return options;
    }

    bool outputStarted_ = false;

    StateDisk disk_;
};

// Records the full disk refuses are held in memory and written, in order, once it has room;
// the store is tried at a pace, not once per record.
TEST_F(DocumentLogFullDiskTest, HeldRecordsAreWrittenInOrderOnceTheDiskHasRoom) {
    DocumentLogging::Options options = PacedOptions();
    DocumentLogging::SetOptions(options);
    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    for (unsigned n = 0; n < 20; ++n) ASSERT_EQ(DocumentLogging::Enqueue(Record(n)), Status::Success);
    ASSERT_TRUE(Eventually([] { return DocumentLogging::KeptCount() == 20; }));

    testing::LogCapture log;
    disk_.Fill();
    constexpr unsigned kRecords = 300;
    for (unsigned n = 20; n < kRecords; ++n) ASSERT_EQ(DocumentLogging::Enqueue(Record(n)), Status::Success);
    ASSERT_TRUE(Eventually([] { return DocumentLogging::ProcessedCount() == kRecords; }));
    EXPECT_GT(DocumentLogging::HeldCount(), 0u);
    EXPECT_EQ(DocumentLogging::LostCount(), 0u);
    EXPECT_EQ(log.Count("Document log cannot be written, holding documents in memory until it can"), 1u);
    // Paced: far fewer attempts on the store than records refused.
    EXPECT_LT(log.Count("DocumentLogging:"), size_t{kRecords / 4});
    EXPECT_EQ(disk_.EmptyStores(), 0u);

    disk_.Free();
    ASSERT_TRUE(Eventually([] { return DocumentLogging::HeldCount() == 0 && DocumentLogging::KeptCount() == kRecords; }));
    EXPECT_TRUE(log.Contains("Document log can be written again"));
    std::vector<std::string> ids;
    ASSERT_EQ(DocumentLogging::ForEachLog(CollectIds, &ids), Status::Success);
    std::vector<std::string> expected;
    for (unsigned n = 0; n < kRecords; ++n) expected.push_back(DocumentId(n));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(DocumentLogging::LostCount(), 0u);
    DocumentLogging::Shutdown();
    EXPECT_EQ(disk_.EmptyStores(), 0u);
}

// The held records stay within their bound by giving up the newest, and records of the
// streams sent outside the log (metadata, policy, metrics) are not held at all. The holding
// kept a running byte count that must agree with what is held through refusals, retries and
// drops; a count that drifted would drop records wrongly or hold beyond the bound.
TEST_F(DocumentLogFullDiskTest, HeldRecordsKeepTheOldestWithinTheirBound) {
    DocumentLogging::Options options = PacedOptions();
    options.heldLimitBytes = 10 * 300;
    DocumentLogging::SetOptions(options);
    // Full from the start: not even the key records fit, every record is held.
    disk_.Fill();
    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    for (unsigned n = 0; n < 30; ++n) {
        ASSERT_EQ(DocumentLogging::Enqueue(Record(n)), Status::Success);
        ASSERT_EQ(DocumentLogging::Enqueue(Record(1000 + n, DataStreamIndex::Metrics)), Status::Success);
    }
    ASSERT_TRUE(Eventually([] { return DocumentLogging::ProcessedCount() == 60; }));
    EXPECT_EQ(DocumentLogging::HeldCount(), 10u);
    EXPECT_EQ(DocumentLogging::LostCount(), 20u);

    disk_.Free();
    ASSERT_TRUE(Eventually([] { return DocumentLogging::HeldCount() == 0 && DocumentLogging::KeptCount() == 10; }));
    // The oldest were kept, the newest gave way.
    std::vector<std::string> ids;
    ASSERT_EQ(DocumentLogging::ForEachLog(CollectIds, &ids), Status::Success);
    std::vector<std::string> expected;
    for (unsigned n = 0; n < 10; ++n) expected.push_back(DocumentId(n));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(DocumentLogging::LostCount(), 20u);
}

// The whole output on a state filesystem that fills and frees again: while the disk is full
// the documents go straight to the store; none is lost, none arrives twice, and the resume
// point never names a document that is not in the log.
TEST_F(DocumentLogFullDiskTest, AFullStateFilesystemLosesNoDocument) {
    testing::DocumentStorePeer peer{testing::PeerOptions(1)};
    ASSERT_TRUE(peer.Start());
    testing::StartOutputPlugins(disk_.Path());
    outputStarted_ = true;
    Map response;
    ASSERT_EQ(BrindlebaseComms::OnConfig(testing::OutputSettings({peer.Url(0)}), nullptr, &response),
              Status::Success);
    auto send = [](unsigned first, unsigned count) {
        std::vector<std::string> ids;
        for (unsigned n = first; n < first + count; ++n) {
            ids.push_back(DocumentId(n));
            EXPECT_EQ(BrindlebaseComms::SendDocument(OutputDocument(ids.back())), Status::Success);
        }
        return ids;
    };
    auto delivered = [&](const std::vector<std::string>& ids) {
        return Eventually(
            [&] {
                std::map<std::string, int> counts;
                for (const auto& document : peer.Documents()) ++counts[testing::EventId(document.source)];
                for (const auto& id : ids) {
                    if (counts.count(id) == 0) return false;
                }
                return true;
            },
            20000ms);
    };
    // Full before the first store: neither the key records nor a store can be written.
    disk_.Fill();
    const auto whileFull = send(0, 250);
    std::vector<std::string> all = whileFull;
    ASSERT_TRUE(delivered(whileFull));
    EXPECT_GT(DocumentLogging::BypassedCount(), 0u);
    disk_.Free();
    // Documents keep coming until the log has written one again.
    unsigned next = 250;
    const uint64_t keptBefore = DocumentLogging::KeptCount();
    for (int tries = 0; tries < 100 && DocumentLogging::KeptCount() == keptBefore; ++tries) {
        const auto one = send(next++, 1);
        all.insert(all.end(), one.begin(), one.end());
        (void)Eventually([&] { return DocumentLogging::KeptCount() != keptBefore; }, 200ms);
    }
    ASSERT_NE(DocumentLogging::KeptCount(), keptBefore);
    const auto after = send(next, 50);
    all.insert(all.end(), after.begin(), after.end());
    ASSERT_TRUE(delivered(after));
    std::string last;
    ASSERT_TRUE(Eventually([&] {
        return BrindlebaseComms::ReadLastDocumentId(&last) == Status::Success && last == after.back();
    }));
    testing::StopOutputPlugins();
    outputStarted_ = false;

    EXPECT_EQ(DocumentLogging::LostCount(), 0u);
    std::map<std::string, int> counts;
    for (const auto& document : peer.Documents()) ++counts[testing::EventId(document.source)];
    for (const auto& id : all) EXPECT_EQ(counts[id], 1) << id;
    EXPECT_EQ(disk_.EmptyStores(), 0u);
}

}  // namespace
}  // namespace gardelin
