// The document log's storage: store names and creation times, the key records written
// before the first store, restarts, rotation and pruning, walks with a position, and what
// happens to files the log cannot read (set aside, never deleted on that ground). The key
// records themselves: LogKeysTest.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "datamodel/DocumentContext.h"
#include "foundation/testing/FileAccessDropped.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "outputs/LogFiles.h"
#include "outputs/LogKeys.h"
#include "outputs/LogStorage.h"
#include "outputs/tests/LogStorageFixture.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using namespace logtest;

TEST(LogStorageNames, CreationTimeFromTheFileName) {
    struct Case {
        const char* name;
        Status status;
        uint32_t seconds;
    };
    const Case cases[] = {
        {"documents-2024-05-01T101212.log", Status::Success, 1714558332},
        {"documents-2024-05-01T101212_0.log", Status::Success, 1714558332},
        {"documents-2024-05-01T101212_17.log", Status::Success, 1714558332},
        {"documents-1970-01-01T000000.log", Status::Success, 0},
        {"documents-1969-12-31T235959.log", Status::InvalidInput, 0},
        {"documents-2024-13-01T101212.log", Status::InvalidInput, 0},
        {"documents-2024-05-01T241212.log", Status::InvalidInput, 0},
        {"documents-2024-05-01T101212_.log", Status::InvalidInput, 0},
        {"documents-2024-05-01T101212.txt", Status::InvalidInput, 0},
        {"documents-2024-05-01 101212.log", Status::InvalidInput, 0},
        {"last-document-id.json", Status::InvalidInput, 0},
    };
    for (const Case& c : cases) {
        uint32_t seconds = 99;
        testing::LogCapture log;
        EXPECT_EQ(LogStorage::GetCreationTime(Unicode(std::string("/state/") + c.name), &seconds), c.status)
            << c.name;
        EXPECT_EQ(seconds, c.seconds) << c.name;
        EXPECT_TRUE(log.Contains("Calculated outValue " + std::to_string(c.seconds) +
                                 " for filepath /state/" + c.name))
            << c.name;
    }
}

TEST_F(LogStorageTest, KeyRecordsAreWrittenBeforeTheFirstStoreAndStoresSurviveARestart) {
    LogKeys keys = LoadKeys();
    EXPECT_TRUE(keys.IsSet());
    EXPECT_TRUE(keys.Record().uuid.empty());  // drawn at random, not derived
    EXPECT_EQ(Names(state_), std::vector<std::string>{});

    {
        LogStorage storage;
        Open(storage, keys);
        Walk(storage, Status::NoDocumentStores);
        Append(storage, 1);
        // The system record exists (0600, no temporary file left); no host id yet, so no
        // host record.
        EXPECT_EQ(Names(state_),
                  (std::vector<std::string>{"documents-1.cfg", "documents-2024-05-01T101212.log"}));
        EXPECT_EQ(fs::status(state_ + "/documents-1.cfg").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        Append(storage, 2);
        EXPECT_EQ(Walk(storage), (std::vector<std::string>{Id(1), Id(2)}));
        ASSERT_EQ(storage.Close(), Status::Success);
    }
    // Same second: the next store takes the "_0" name; both come back in creation order.
    {
        LogKeys again = LoadKeys();
        EXPECT_EQ(again.Record().key, keys.Record().key);
        LogStorage storage;
        Open(storage, again);
        EXPECT_EQ(storage.ArchiveCount(), 1u);
        Append(storage, 3);
        EXPECT_EQ(fs::path(storage.CurrentStorePath()).filename(), "documents-2024-05-01T101212_0.log");
        ASSERT_EQ(storage.Close(), Status::Success);
    }
    LogStorage storage;
    Open(storage, LoadKeys());
    EXPECT_EQ(storage.ArchiveCount(), 2u);
    EXPECT_EQ(Walk(storage), (std::vector<std::string>{Id(1), Id(2), Id(3)}));
}

TEST_F(LogStorageTest, UnreadableKeyRecordsAndStoresAreSetAsideNotDeleted) {
    StoreOneRecord(LoadKeys(), 1);
    const std::string store = "documents-2024-05-01T101212.log";
    const auto storeBytes = fs::file_size(state_ + "/" + store);
    // Both key records unreadable (the machine's identity changed, say).
    std::ofstream(state_ + "/documents-1.cfg", std::ios::trunc) << "garbage that is not a key record!";
    std::ofstream(state_ + "/documents-0.cfg") << "more garbage";
    // A store of a newer format, a header-only store and a file that is no store.
    std::vector<char> newer(64, 0);
    std::memcpy(newer.data(), "ODUC\0\2\0\0", 8);
    std::ofstream(state_ + "/documents-2024-05-02T000000.log", std::ios::binary).write(newer.data(), 64);
    std::ofstream(state_ + "/documents-2024-05-03T000000.log", std::ios::binary)
        .write("ODUC\0\1\0\0\0\0\0\0\0\0\0\0", 16);
    std::ofstream(state_ + "/last-document-id.json") << "{\"last-document-id\":\"x\"}";

    testing::LogCapture log;
    DocumentContext::SetHostId("host-1234");  // so that the host record is tried as well
    LogKeys keys = LoadKeys(Status::DocumentLogDecryptionFailed);
    LogStorage storage;
    Open(storage, keys);
    EXPECT_EQ(storage.ArchiveCount(), 0u);
    EXPECT_TRUE(log.Contains("Could not decrypt existing store, moving it aside: " + state_ + "/" + store));
    EXPECT_TRUE(log.Contains("Log Store found, but version is incompatible. Moving aside"));

    const std::string aside = state_ + "/" + LogFiles::kAsideDirectoryName;
    EXPECT_EQ(Names(aside), (std::vector<std::string>{"documents-0.cfg", "documents-1.cfg",
                                                      "documents-2024-05-01T101212.log",
                                                      "documents-2024-05-02T000000.log"}));
    EXPECT_EQ(fs::file_size(aside + "/" + store), storeBytes);
    EXPECT_EQ(fs::status(aside).permissions() & fs::perms::all, fs::perms::owner_all);
    // Left alone: the header-only store and the file that is no store; new key records.
    EXPECT_EQ(Names(state_),
              (std::vector<std::string>{"documents-0.cfg", "documents-1.cfg", "documents-2024-05-03T000000.log",
                                        LogFiles::kAsideDirectoryName, "last-document-id.json"}));
}

// A store whose header was damaged was passed over without a line and stayed among the
// stores, read by no one. It is set aside with a line; a file of another name with the same
// bytes is no store of the log and is left alone.
TEST_F(LogStorageTest, AStoreWithADamagedHeaderIsSetAsideWithALine) {
    LogKeys keys = LoadKeys();
    StoreOneRecord(keys, 1);
    const std::string store = "documents-2024-05-01T101212.log";
    const std::string damaged = "documents-2024-05-02T000000_3.log";
    fs::copy_file(state_ + "/" + store, state_ + "/" + damaged);
    {
        std::fstream header(state_ + "/" + damaged, std::ios::in | std::ios::out | std::ios::binary);
        header.write("\0\0\0\0", 4);
    }
    fs::copy_file(state_ + "/" + damaged, state_ + "/notes.log");

    testing::LogCapture log;
    LogStorage storage;
    Open(storage, keys);
    EXPECT_EQ(storage.ArchiveCount(), 1u);
    EXPECT_EQ(log.Count("Document log store has a damaged header, moving it aside: " + state_ + "/" + damaged), 1u);
    EXPECT_EQ(Names(state_ + "/" + LogFiles::kAsideDirectoryName), (std::vector<std::string>{damaged}));
    const std::vector<std::string> names = Names(state_);
    EXPECT_EQ(std::count(names.begin(), names.end(), damaged), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "notes.log"), 1);
    EXPECT_FALSE(log.Contains("notes.log"));
    EXPECT_EQ(Walk(storage), (std::vector<std::string>{Id(1)}));
}

TEST_F(LogStorageTest, RotationAtATwentiethAndPruningSetAsideFilesFirst) {
    // A maximum of 200,000 bytes: rotation from 10,000 bytes, pruning above 180,000.
    LogKeys keys = LoadKeys();
    LogStorage storage;
    Open(storage, keys, 200000);
    const std::string aside = state_ + "/" + LogFiles::kAsideDirectoryName;
    fs::create_directories(aside);
    std::ofstream(aside + "/old-unreadable.log", std::ios::binary) << std::string(30000, 'u');

    int n = 0;
    testing::LogCapture log;
    for (int second = 0; second < 30; ++second) {
        gWallNs += 1000000000LL;
        for (int i = 0; i < 40; ++i) {
            // Incompressible bodies, so the stores grow as fast as the records.
            std::mt19937 random(static_cast<uint32_t>(n));
            std::string body(300, '\0');
            for (char& c : body) c = static_cast<char>(random());
            ASSERT_EQ(storage.Append(body.data(), body.size(), 2, 0, Id(n)), Status::Success);
            ++n;
        }
        ASSERT_EQ(storage.Maintain(), Status::Success);
    }
    EXPECT_TRUE(log.Contains("Pruned set-aside document log file: " + aside + "/old-unreadable.log"));
    EXPECT_TRUE(log.Contains("Pruned oldest document log store: "));
    EXPECT_FALSE(fs::exists(aside + "/old-unreadable.log"));
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(state_)) {
        if (entry.is_regular_file() && entry.path().extension() == ".log") total += entry.file_size();
    }
    EXPECT_LE(total, 180000u + 20000u);  // the current store may pass its threshold in between
    EXPECT_GT(storage.ArchiveCount(), 3u);
    // What remains is the newest records, in order, up to the last one.
    const std::vector<std::string> ids = Walk(storage);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), Id(n - 1));
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
}

// A store retired within the second of an archived one must not take that store's place in
// the archive, whose records would then go unwalked (and uncounted for pruning) until a restart.
// A rotation found at open in the same second, then two rotations within one second.
TEST_F(LogStorageTest, StoresRotatedWithinOneSecondAreAllWalkedInOrder) {
    LogKeys keys = LoadKeys();
    StoreOneRecord(keys, 0);
    LogStorage storage;
    // Rotation from 5,000 bytes.
    Open(storage, keys, 100000);
    std::vector<std::string> expected = {Id(0)};
    int n = 1;
    for (int rotation = 0; rotation < 2; ++rotation) {
        for (int i = 0; i < 20; ++i, ++n) {
            // Incompressible bodies, so the store grows as fast as the records.
            std::mt19937 random(static_cast<uint32_t>(n));
            std::string body(300, '\0');
            for (char& c : body) c = static_cast<char>(random());
            ASSERT_EQ(storage.Append(body.data(), body.size(), 2, 0, Id(n)), Status::Success);
            expected.push_back(Id(n));
        }
        ASSERT_EQ(storage.Maintain(), Status::Success);
    }
    Append(storage, n);
    expected.push_back(Id(n));
    EXPECT_EQ(storage.ArchiveCount(), 3u);
    EXPECT_EQ(Walk(storage), expected);
}

// After a restart the stores of one second were ordered by their names as texts ("_10"
// before "_2"), and a new store took the first free name, so the name of a store set aside
// made it sort before the older stores: the replay, meeting its position further on,
// passed the new store's records over.
TEST_F(LogStorageTest, StoresOfOneSecondComeBackInTheOrderTheyWereMade) {
    LogKeys keys = LoadKeys();
    std::vector<std::string> expected;
    for (int n = 0; n < 12; ++n) {
        StoreOneRecord(keys, n);
        expected.push_back(Id(n));
    }
    const std::string first = state_ + "/documents-2024-05-01T101212.log";
    {
        std::fstream damage(first, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(16);
        const std::string garbage(fs::file_size(first) - 16, '\x5a');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    expected.erase(expected.begin());
    {
        LogStorage storage;
        Open(storage, keys);
        // Set aside at open, as a damaged store is.
        ASSERT_FALSE(fs::exists(first));
        EXPECT_EQ(Walk(storage), expected);
        Append(storage, 12);
        expected.push_back(Id(12));
        EXPECT_EQ(fs::path(storage.CurrentStorePath()).filename(), "documents-2024-05-01T101212_11.log");
        ASSERT_EQ(storage.Close(), Status::Success);
    }
    LogStorage storage;
    Open(storage, keys);
    EXPECT_EQ(Walk(storage), expected);
}

// A store that merely could not be opened (descriptors used up, say) was taken for one
// that is not a store: the maintenance deleted every archived store and closed the live
// one, a walk gave up, and at start such stores were moved aside. Only a header that was
// read and is wrong makes a file "not a store". The opens are made to fail here by taking
// away the test thread's right to open the store files.
TEST_F(LogStorageTest, StoresThatCannotBeOpenedNowAreKeptAndReadOnceTheyCanBe) {
    LogKeys keys = LoadKeys();
    for (int n = 1; n <= 2; ++n) {
        gWallNs += 1000000000LL;
        LogStorage storage;
        Open(storage, keys);
        Append(storage, n);
        ASSERT_EQ(storage.Close(), Status::Success);
    }
    const std::vector<std::string> before = Names(state_);

    // Found at start: kept in place, taken in by a maintenance run once they open.
    {
        LogStorage storage;
        {
            Unopenable locked(StorePaths(state_));
            FileAccessDropped dropped;
            if (!dropped.Dropped()) GTEST_SKIP() << "capabilities cannot be dropped here";
            Open(storage, keys);
            EXPECT_EQ(storage.ArchiveCount(), 0u);
            EXPECT_EQ(storage.DeferredCount(), 2u);
            ASSERT_EQ(storage.Maintain(), Status::Success);
            EXPECT_EQ(storage.DeferredCount(), 2u);
        }
        EXPECT_EQ(Names(state_), before);
        ASSERT_EQ(storage.Maintain(), Status::Success);
        EXPECT_EQ(storage.ArchiveCount(), 2u);
        EXPECT_EQ(storage.DeferredCount(), 0u);
        EXPECT_EQ(Walk(storage), (std::vector<std::string>{Id(1), Id(2)}));
        ASSERT_EQ(storage.Close(), Status::Success);
    }

    // Archived and live stores that cannot be opened during maintenance and walks: nothing
    // pruned, rotated or set aside, and the walk ends at the store it could not read.
    LogStorage storage;
    Open(storage, keys);
    Append(storage, 3);
    const std::string current = storage.CurrentStorePath();
    {
        Unopenable locked(StorePaths(state_));
        FileAccessDropped dropped;
        EXPECT_EQ(storage.Maintain(), Status::Success);
        std::vector<std::string> ids;
        testing::LogCapture log;
        const Status walked = storage.ForEachRecord(CollectIds, &ids);
        EXPECT_TRUE(LogStorage::IsTransient(walked)) << static_cast<int>(walked);
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(log.Contains("it is read again by the next walk"));
    }
    EXPECT_EQ(storage.ArchiveCount(), 2u);
    EXPECT_EQ(storage.CurrentStorePath(), current);
    EXPECT_FALSE(fs::exists(state_ + "/" + LogFiles::kAsideDirectoryName));
    EXPECT_EQ(Walk(storage), (std::vector<std::string>{Id(1), Id(2), Id(3)}));
}

// One damaged archived store ended every walk, so nothing after it was ever delivered
// again. The walk sets it aside and goes on; the failure is still reported.
TEST_F(LogStorageTest, AStoreDamagedWhileTheLogIsOpenIsSetAsideAndTheWalkGoesOn) {
    LogKeys keys = LoadKeys();
    std::vector<std::string> paths;
    for (int n = 1; n <= 3; ++n) {
        gWallNs += 1000000000LL;
        LogStorage storage;
        Open(storage, keys);
        Append(storage, 2 * n);
        Append(storage, 2 * n + 1);
        paths.push_back(storage.CurrentStorePath());
        ASSERT_EQ(storage.Close(), Status::Success);
    }
    LogStorage storage;
    Open(storage, keys);
    ASSERT_EQ(storage.ArchiveCount(), 3u);
    Append(storage, 8);
    // The middle store's cipher text overwritten after its header.
    const auto size = fs::file_size(paths[1]);
    {
        std::fstream damage(paths[1], std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(16);
        const std::string garbage(size - 16, '\x5a');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    testing::LogCapture log;
    std::vector<std::string> ids;
    EXPECT_EQ(storage.ForEachRecord(CollectIds, &ids), Status::InvalidFile);
    EXPECT_EQ(ids, (std::vector<std::string>{Id(2), Id(3), Id(6), Id(7), Id(8)}));
    EXPECT_TRUE(log.Contains("Could not read archived document log store, moving it aside: " + paths[1]));
    EXPECT_EQ(storage.ArchiveCount(), 2u);
    EXPECT_TRUE(fs::exists(state_ + "/" + LogFiles::kAsideDirectoryName + "/" + fs::path(paths[1]).filename().string()));
    EXPECT_EQ(Walk(storage), (std::vector<std::string>{Id(2), Id(3), Id(6), Id(7), Id(8)}));
}

// Records seen by a walk with a position, with the store the position named for each.
struct PositionedIds {
    LogWalkPosition position;
    std::vector<std::pair<std::string, std::string>> seen;  // store path, id
};

Status CollectPositioned(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id, int*,
                         void* context) {
    auto* walk = static_cast<PositionedIds*>(context);
    if (length != 0) walk->seen.emplace_back(walk->position.currentPath, std::string(id, 24));
    return Status::Success;
}

// A walk given a position begins with the store it names (archived or current, also once the
// current store was rotated into the archive), so that the replay does not decode the stores
// before its cursor again; a store no longer held gives a walk of every store.
TEST_F(LogStorageTest, AWalkBeginsWithTheStoreItsPositionNames) {
    LogKeys keys = LoadKeys();
    LogStorage storage;
    Open(storage, keys, 100000);                           // rotation from 5,000 bytes
    std::vector<std::pair<std::string, std::string>> all;  // store path, id
    int n = 0;
    auto fill = [&](int records) {
        for (int i = 0; i < records; ++i, ++n) {
            // Incompressible bodies, so the store grows as fast as the records.
            std::mt19937 random(static_cast<uint32_t>(n));
            std::string body(300, '\0');
            for (char& c : body) c = static_cast<char>(random());
            ASSERT_EQ(storage.Append(body.data(), body.size(), 2, 0, Id(n)), Status::Success);
            all.emplace_back(storage.CurrentStorePath(), Id(n));
        }
    };
    std::vector<std::string> paths;
    for (int store = 0; store < 4; ++store) {
        gWallNs += 1000000000LL;
        fill(20);
        paths.push_back(storage.CurrentStorePath());
        ASSERT_EQ(storage.Maintain(), Status::Success);
    }
    fill(3);
    paths.push_back(storage.CurrentStorePath());
    ASSERT_EQ(storage.ArchiveCount(), 4u);

    auto walk = [&](const std::string& start, bool resumed) {
        PositionedIds ids;
        ids.position.startPath = start;
        const uint64_t before = storage.WalkedStoreCount();
        EXPECT_EQ(storage.ForEachRecord(CollectPositioned, &ids, &ids.position), Status::Success);
        EXPECT_EQ(ids.position.resumed, resumed) << start;
        return std::make_pair(ids.seen, storage.WalkedStoreCount() - before);
    };
    auto from = [&](const std::string& start) {
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& seen) { return seen.first == start; });
        return std::vector<std::pair<std::string, std::string>>(it, all.end());
    };
    struct Case {
        std::string start;
        bool resumed;
        size_t stores;
    };
    for (const Case& c : {Case{"", false, 5}, Case{paths[2], true, 3}, Case{paths[4], true, 1},
                          Case{state_ + "/documents-2024-05-01T000000.log", false, 5}}) {
        const auto [seen, stores] = walk(c.start, c.resumed);
        EXPECT_EQ(seen, c.resumed ? from(c.start) : all) << c.start;
        EXPECT_EQ(stores, c.stores) << c.start;
    }

    // The current store rotated into the archive keeps its path and its place.
    gWallNs += 1000000000LL;
    fill(20);
    ASSERT_EQ(storage.Maintain(), Status::Success);
    fill(2);
    ASSERT_EQ(storage.ArchiveCount(), 5u);
    EXPECT_EQ(walk(paths[4], true).first, from(paths[4]));

    // Pruned: every store is walked.
    LogStorageOptions smaller;
    smaller.maxTotalSize = 30000;
    storage.SetOptions(smaller);
    ASSERT_EQ(storage.Maintain(), Status::Success);
    ASSERT_FALSE(fs::exists(paths[0]));
    const auto [seen, stores] = walk(paths[0], false);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, from(seen.front().first));
    EXPECT_EQ(seen.back().second, Id(n - 1));
}

// A reader of the log in the replay's manner: it takes records behind the last one it
// took, stops at random after a record it took or before one it hands back, and begins each
// walk with the store of the last record it took.
struct FollowingReader {
    LogWalkPosition position;
    std::string last;
    std::string lastStore;
    std::vector<std::string> taken;
    bool found = false;
    bool halted = false;
    uint64_t readAgain = 0;
    std::mt19937 random{7};
    bool stops = true;
};

Status TakeRecord(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id, int* stop,
                  void* context) {
    auto* reader = static_cast<FollowingReader*>(context);
    if (length == 0) return Status::Success;
    if (reader->halted) {
        *stop = RecordStop::kBefore;
        return Status::Success;
    }
    if (reader->position.continued) reader->found = true;
    const std::string record(id, 24);
    if (!reader->found && !reader->last.empty()) {
        // Taken by an earlier walk: read again.
        ++reader->readAgain;
        reader->found = record == reader->last;
        return Status::Success;
    }
    const uint32_t draw = reader->stops ? reader->random() % 16 : 2;
    if (draw == 0) {
        reader->halted = true;
        *stop = RecordStop::kBefore;
        return Status::Success;
    }
    reader->taken.push_back(record);
    reader->last = record;
    reader->lastStore = reader->position.currentPath;
    reader->found = true;
    if (draw == 1) {
        reader->halted = true;
        *stop = RecordStop::kAfter;
    }
    return Status::Success;
}

// The replay walked its cursor's store from the first record at every wake-up, so a store
// that grows all day was decoded again and again. A walk with a kept position goes on where
// the last one stopped (also across a stop before or after a record, records that span
// decoded pieces, and the store's rotation into the archive): every record is taken once, in
// order, and few are read again.
TEST_F(LogStorageTest, AWalkGoesOnInsideItsStoreWhereTheLastWalkStopped) {
    LogKeys keys = LoadKeys();
    LogStorage storage;
    Open(storage, keys, 400000);  // rotation from 20,000 bytes
    FollowingReader reader;
    std::vector<std::string> appended;
    std::mt19937 random(11);
    int continued = 0;
    auto walk = [&] {
        reader.found = false;
        reader.halted = false;
        reader.position.startPath = reader.lastStore;
        ASSERT_EQ(storage.ForEachRecord(TakeRecord, &reader, &reader.position), Status::Success);
        if (reader.position.continued) {
            reader.found = true;
            ++continued;
        }
        // A walk that passed its whole log without meeting the last record lost its place.
        ASSERT_TRUE(reader.found || reader.halted || reader.last.empty());
    };
    for (int round = 0; round < 60; ++round) {
        const int records = static_cast<int>(random() % 12);
        for (int i = 0; i < records; ++i) {
            const int n = static_cast<int>(appended.size());
            // Incompressible bodies, some larger than what one piece of input decodes to.
            std::string body(random() % 4 == 0 ? 3000 + random() % 9000 : 100 + random() % 400, '\0');
            for (char& c : body) c = static_cast<char>(random());
            ASSERT_EQ(storage.Append(body.data(), body.size(), 2, 0, Id(n)), Status::Success);
            appended.push_back(Id(n));
        }
        if (round % 7 == 6) {
            gWallNs += 1000000000LL;
            ASSERT_EQ(storage.Maintain(), Status::Success);
        }
        walk();
        if (HasFatalFailure()) return;
    }
    ASSERT_GT(storage.ArchiveCount(), 3u);
    reader.stops = false;
    for (int i = 0; i < 3 && reader.taken.size() < appended.size(); ++i) walk();
    EXPECT_EQ(reader.taken, appended);
    // Most walks went on inside their store; the rest began a store afresh after a stop had
    // left the last record taken in an earlier one.
    EXPECT_GT(continued, 40);
    // Records taken before and read again (walks reading their store afresh read about
    // 1,100 here, four for every record appended).
    EXPECT_LT(reader.readAgain, appended.size() / 2);
}

TEST_F(LogStorageTest, MissingDirectoryLeavesTheStorageUnopened) {
    LogKeys keys = LoadKeys();
    LogStorage storage;
    testing::LogCapture log;
    ASSERT_EQ(storage.Open(Unicode(state_ + "/missing"), keys, {}), Status::Success);
    EXPECT_TRUE(log.Contains("document log directory doesn't exist (this is ok)"));
    const std::string body = Body(1);
    EXPECT_EQ(storage.Append(body.data(), body.size(), 2, 0, Id(1)), Status::InvalidState);
    EXPECT_EQ(storage.Append(nullptr, 1, 2, 0, Id(1)), Status::InvalidParameter);
    // Not opened: a later open may still find the directory.
    fs::create_directories(state_ + "/missing");
    EXPECT_EQ(storage.Open(Unicode(state_ + "/missing"), keys, {}), Status::Success);
    EXPECT_EQ(storage.Open(Unicode(state_), keys, {}), Status::InvalidState);
}

}  // namespace
}  // namespace gardelin
