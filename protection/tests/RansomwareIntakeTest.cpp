// Ransomware event intake without running protection: the resequencing of file events by
// the driver's numbers, the filters that keep events from the parse queue, the process sets,
// the bounded work queue, and the entropy of an event's bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "datamodel/FileEvent.h"
#include "datamodel/ProcessEvent.h"
#include "foundation/SharedHandle.h"
#include "platform/Clock.h"
#include "protection/RansomwareIntake.h"
#include "protection/RansomwareState.h"
#include "protection/RansomwareThreads.h"

namespace gardelin {
namespace {

SharedHandle<RansomwareFileEvent> Numbered(uint64_t sequence) {
    auto event = MakeShared<RansomwareFileEvent>();
    event->sequence = sequence;
    return event;
}

class RansomwareIntakeTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        RansomwareState& state = RansomwareState::Instance();
        RansomwareMain::ResetSequence();
        state.parseQueue.Reset();
        state.parseQueue.Clear();
        state.liveProcesses.Clear();
        state.exitedProcesses.Clear();
        state.whitelistedPids.Clear();
        Map none;
        (void)none.SetU32("clear_config", 1);
        (void)none.SetDouble("threshold", 1.0);
        (void)MonitorFunctions::ApplyScriptConfig(none);
    }
    // The sequence numbers waiting in the parse queue, in queue order.
    static std::vector<uint64_t> Queued() {
        std::vector<uint64_t> numbers;
        RansomwareState& state = RansomwareState::Instance();
        while (state.parseQueue.Size() > 0) {
            SharedHandle<RansomwareFileEvent> event;
            if (state.parseQueue.Pop(&event) != Status::Success) break;
            numbers.push_back(event->sequence);
        }
        return numbers;
    }
};

TEST_F(RansomwareIntakeTest, EventsAreDeliveredInTheDriversOrder) {
    struct Arrival {
        uint64_t sequence;
        uint64_t afterMs;  // since the start of the case
    };
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        uint64_t releaseAfterMs;  // 0: no timed release
        std::vector<uint64_t> delivered;
        size_t held;
    };
    const Case cases[] = {
        {"a late one waits for its turn", {{5, 0}, {7, 1}, {6, 2}, {8, 3}}, 0, {5, 6, 7, 8}, 0},
        {"a gap holds what follows", {{5, 0}, {7, 1}}, 0, {5}, 1},
        {"an out-of-order event after 250 ms releases everything in order",
         {{5, 0}, {7, 1}, {9, 400}}, 0, {5, 7, 9}, 0},
        {"the periodic release ends a gap nobody follows", {{5, 0}, {7, 1}}, 400, {5, 7}, 0},
        {"the periodic release waits the 250 ms", {{5, 0}, {7, 1}}, 100, {5}, 1},
        {"a lower number is a restart: delivered, the held ones dropped",
         {{5, 0}, {6, 1}, {8, 2}, {2, 3}, {3, 4}}, 0, {5, 6, 2, 3}, 0},
        {"a repeated number is held, not delivered twice at once", {{5, 0}, {5, 1}}, 0, {5}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const uint64_t start = Platform::TickCount64();
        for (const Arrival& arrival : c.arrivals) RansomwareMain::Deliver(Numbered(arrival.sequence), start + arrival.afterMs);
        if (c.releaseAfterMs != 0) RansomwareMain::ReleaseHeld(start + c.releaseAfterMs);
        EXPECT_EQ(Queued(), c.delivered);
        EXPECT_EQ(RansomwareMain::HeldCount(), c.held);
    }
}

TEST_F(RansomwareIntakeTest, FiltersKeepEventsFromTheParseQueue) {
    Map configuration;
    ASSERT_EQ(configuration.SetU32("clear_config", 1), Status::Success);
    ASSERT_EQ(configuration.SetDouble("threshold", 0.5), Status::Success);
    ASSERT_EQ(configuration.AppendCString("strings", "tmp"), Status::Success);
    ASSERT_EQ(MonitorFunctions::ApplyScriptConfig(configuration), Status::Success);
    RansomwareState::Instance().whitelistedPids.Insert(4321);

    struct Case {
        const char* what;
        uint32_t pid;
        std::u16string path;
        bool withBytes;
        bool withSize;
        uint64_t size;
        bool queued;
    };
    const Case cases[] = {
        {"an ordinary write", 1234, u"/home/user/report.docx", true, true, 3, true},
        {"the System process", 4, u"/home/user/report.docx", true, true, 3, false},
        {"a whitelisted process", 4321, u"/home/user/report.docx", true, true, 3, false},
        {"the recycle bin, any case", 1234, u"C:\\$Recycle.BIN\\S-1-5\\x.txt", true, true, 3, false},
        {"the desktop trash", 1234, u"/home/user/.local/share/Trash/files/x.txt", true, true, 3, false},
        {"no bytes", 1234, u"/home/user/a.txt", false, true, 3, false},
        {"no size", 1234, u"/home/user/a.txt", true, false, 3, false},
        {"an unknown size", 1234, u"/home/user/a.txt", true, true, ~uint64_t{0}, false},
        {"an ignored extension (lower-cased first)", 1234, u"/home/user/A.TMP", true, true, 3, false},
        {"another ordinary write", 1234, u"/home/user/notes.txt", true, true, 3, true},
    };
    uint64_t sequence = 100;
    std::vector<uint64_t> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* file = new FileEvent();
        SharedHandle<Event> event(file);
        file->SetPid(c.pid);
        file->SetOpcode(RansomwareOperation::kModification);
        file->SetFilePath(c.path);
        file->SetMonotonicId(++sequence);
        if (c.withBytes) file->SetFileData(ByteVector{'a', 'b', 'c'});
        if (c.withSize) file->SetFileSize(c.size);
        EXPECT_EQ(RansomwareMain::OnEvent(event.Get()), Status::Success);
        if (c.queued) expected.push_back(sequence);
    }
    // Skipped events still advance the numbering: nothing is held back behind them.
    EXPECT_EQ(Queued(), expected);
    EXPECT_EQ(RansomwareMain::HeldCount(), 0u);
}

TEST_F(RansomwareIntakeTest, QueuedRecordCarriesTheEventsFacts) {
    auto* file = new FileEvent();
    SharedHandle<Event> event(file);
    file->SetPid(77);
    file->SetParentPid(7);
    file->SetOpcode(RansomwareOperation::kRename);
    file->SetFilePath(u"/Data/Report.Final.DOCX");
    file->SetOldFilePath(u"/Data/Report.docx");
    file->SetMonotonicId(9);
    file->SetFileData(ByteVector{1, 2, 3, 4});
    file->SetFileSize(4096);
    ASSERT_EQ(RansomwareMain::OnEvent(event.Get()), Status::Success);
    SharedHandle<RansomwareFileEvent> record;
    ASSERT_EQ(RansomwareState::Instance().parseQueue.Pop(&record), Status::Success);
    EXPECT_EQ(record->pid, 77u);
    EXPECT_EQ(record->parentPid, 7u);
    EXPECT_EQ(record->operation, RansomwareOperation::kRename);
    EXPECT_EQ(record->lowerPath, u"/data/report.final.docx");
    EXPECT_EQ(record->extension, u"docx");
    EXPECT_EQ(record->previousPath, u"/Data/Report.docx");
    ASSERT_TRUE(record->content);
    EXPECT_EQ(record->content->bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(record->content->fileSize, 4096);
}

TEST_F(RansomwareIntakeTest, ProcessEventsKeepTheProcessSets) {
    RansomwareState& state = RansomwareState::Instance();
    const auto process = [](uint32_t pid, uint32_t opcode) {
        auto* record = new ProcessEvent();
        SharedHandle<Event> event(record);
        record->SetPid(pid);
        record->SetOpcode(opcode);
        return RansomwareMain::OnEvent(event.Get());
    };
    EXPECT_EQ(process(500, 1), Status::Success);
    EXPECT_TRUE(state.liveProcesses.Contains(500));
    EXPECT_EQ(process(500, 2), Status::Success);
    EXPECT_FALSE(state.liveProcesses.Contains(500));
    EXPECT_TRUE(state.exitedProcesses.Contains(500));
    EXPECT_EQ(process(501, 7), Status::InvalidParameter);
    EXPECT_FALSE(state.liveProcesses.Contains(501));
    EXPECT_EQ(RansomwareMain::OnEvent(nullptr), Status::InvalidInput);
}

TEST(RansomwareWorkQueueTest, HoldsCapacityPlusOneThenRefuses) {
    EventWorkQueue queue;
    queue.SetCapacity(EventWorkQueue::kRunningCapacity);
    for (uint32_t i = 0; i <= EventWorkQueue::kRunningCapacity; ++i) ASSERT_EQ(queue.Push(Numbered(i)), Status::Success);
    EXPECT_EQ(queue.Push(Numbered(0)), Status::QueueFull);
    SharedHandle<RansomwareFileEvent> item;
    ASSERT_EQ(queue.Pop(&item), Status::Success);
    EXPECT_EQ(item->sequence, 0u);
    queue.Stop();
    EXPECT_EQ(queue.Push(Numbered(1)), Status::Canceled);
    EXPECT_EQ(queue.Pop(&item), Status::Canceled);
    EXPECT_TRUE(item.IsEmpty());
    queue.Reset();
    EXPECT_EQ(queue.Pop(&item), Status::Success);
}

TEST(RansomwareFileFunctionsTest, ExtensionOfTheLastComponent) {
    struct Case {
        std::u16string path;
        std::u16string before;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"c:\\users\\a.docx", u"x", u"docx"},
        {u"/home/u/archive.tar.gz", u"x", u"gz"},
        {u"/home/u.d/README", u"x", u""},
        {u"c:\\dir.d\\noext", u"x", u""},
        {u"plain", u"kept", u"kept"},
        {u"name.", u"x", u""},
    };
    for (const Case& c : cases) {
        std::u16string out = c.before;
        FileFunctions::GetExtension(c.path, &out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(RansomwareEntropyTest, MeanOfBlockEntropies) {
    std::vector<uint8_t> spread(1024);
    for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<uint8_t>(i % 256);
    std::vector<uint8_t> spreadPlusOne = spread;
    spreadPlusOne.push_back(7);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        double entropy;
    };
    const Case cases[] = {
        {"zeros", std::vector<uint8_t>(1024, 0), 0.0},
        {"every value four times", spread, 8.0},
        {"a full block and one byte", spreadPlusOne, 4.0},
        {"no bytes", {}, -1.0},
    };
    for (const Case& c : cases) {
        FileFeatures features;
        ASSERT_EQ(ContentEntropy::Compute(c.bytes, &features), Status::Success) << c.what;
        EXPECT_NEAR(features.entropy, c.entropy, 1e-9) << c.what;
    }
}

}  // namespace
}  // namespace gardelin
