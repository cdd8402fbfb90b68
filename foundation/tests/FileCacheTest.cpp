#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>

#include "foundation/FileCache.h"
#include "foundation/ThreadRegistry.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "foundation/tests/FileTestSupport.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

std::atomic<int64_t> g_nowNs{0};

int64_t FakeMonotonic() {
    return g_nowNs.load();
}

void SetTickMs(uint64_t milliseconds) {
    g_nowNs.store(static_cast<int64_t>(milliseconds) * 1000000);
}

SharedHandle<Buffer> BufferOf(size_t size) {
    SharedHandle<Buffer> buffer(new Buffer());
    EXPECT_EQ(buffer->Resize(size), Status::Success);
    return buffer;
}

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTickMs(1000000);
        Platform::SetMonotonicClock(FakeMonotonic);
    }
    void TearDown() override {
        cache_.StopThread();
        Platform::SetMonotonicClock(nullptr);
    }

    // Modification times are given, so no file needs to exist.
    Status Add(const char* path, size_t size = 16) {
        return cache_.Add(Unicode(path), BufferOf(size), 1700000000);
    }

    FileCache cache_;
};

TEST_F(FileCacheTest, RefusesWhileStoppedAndChecksWhatItTakes) {
    EXPECT_EQ(Add("/data/a.exe"), Status::InvalidState);
    ASSERT_EQ(cache_.StartThread(), Status::Success);
    EXPECT_EQ(cache_.StartThread(), Status::Success);  // a second start does nothing

    EXPECT_EQ(Add("/data/exact", FileCache::kMaxBufferSize), Status::Success);
    gardelin::testing::LogCapture capture;
    EXPECT_EQ(Add("/data/over", FileCache::kMaxBufferSize + 1), Status::TooBig);
    EXPECT_TRUE(capture.Contains("File cache file too big /data/over"));
    EXPECT_EQ(cache_.Add(Unicode("/data/null"), SharedHandle<Buffer>(), 1), Status::InvalidParameter);
    EXPECT_TRUE(capture.Contains("File cache cannot accept NULL buffer"));
    EXPECT_EQ(Add("C:\\System Volume Information\\Tracking.log"), Status::NotPermitted);
    // An unknown modification time is read from the file.
    EXPECT_EQ(cache_.Add(Unicode("/nonexistent/file"), BufferOf(1), 0), Status::InvalidFile);
    EXPECT_EQ(cache_.Size(), 1u);

    cache_.StopThread();
    EXPECT_EQ(Add("/data/after"), Status::InvalidState);
}

TEST_F(FileCacheTest, TakesTheModificationTimeFromTheFileWhenUnknown) {
    testing::TempDirectory dir;
    testing::WriteFile(dir / "f", "bytes");
    ASSERT_EQ(cache_.StartThread(), Status::Success);
    ASSERT_EQ(cache_.Add(Unicode(dir / "f"), BufferOf(5), 0), Status::Success);
    SharedHandle<FileCacheEntry> entry;
    ASSERT_EQ(cache_.Get(FileCache::KeyOf(Unicode(dir / "f")), &entry), Status::Success);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(entry->modificationTime, st.st_mtim.tv_sec);
}

TEST_F(FileCacheTest, EntriesExpireStrictlyAfterThreeSeconds) {
    ASSERT_EQ(cache_.StartThread(), Status::Success);
    ASSERT_EQ(Add("/data/One.exe"), Status::Success);
    SetTickMs(1000000 + 1500);
    ASSERT_EQ(Add("/data/two.exe"), Status::Success);

    SetTickMs(1000000 + 3000);
    cache_.ExpireOld();
    EXPECT_EQ(cache_.Size(), 2u);

    gardelin::testing::LogCapture capture;
    SetTickMs(1000000 + 3001);
    cache_.ExpireOld();
    EXPECT_EQ(cache_.Size(), 1u);
    EXPECT_TRUE(capture.Contains("Expiring /data/one.exe from the cache"));
    EXPECT_TRUE(capture.Contains("File cache contains 2 items"));

    SetTickMs(1000000 + 4501);
    cache_.ExpireOld();
    EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(FileCacheTest, PathsDifferingOnlyInCaseShareAnEntry) {
    ASSERT_EQ(cache_.StartThread(), Status::Success);
    ASSERT_EQ(Add("/Data/Sample.EXE"), Status::Success);
    ASSERT_EQ(Add("/data/sample.exe"), Status::Success);
    EXPECT_EQ(cache_.Size(), 1u);
    cache_.RemoveKey(Unicode("/DATA/SAMPLE.exe"));
    EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(FileCacheTest, HoldsTwentyEntriesAtMost) {
    ASSERT_EQ(cache_.StartThread(), Status::Success);
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(Add(("/data/file" + std::to_string(i)).c_str()), Status::Success);
    }
    EXPECT_EQ(cache_.Size(), 20u);
    SharedHandle<FileCacheEntry> entry;
    EXPECT_EQ(cache_.Get(u"/data/file0", &entry), Status::NotFound);
    EXPECT_EQ(cache_.Get(u"/data/file20", &entry), Status::Success);
}

TEST_F(FileCacheTest, StopEmptiesTheCacheAndAStartRunsANewThread) {
    // A new thread registers itself once it runs: wait for it rather than race it. The
    // registry also counts the threads earlier tests started, so the count to wait for is
    // taken before this test starts one (waiting for "at least one" could see only theirs).
    auto countOnceAtLeast = [](int32_t atLeast) {
        int32_t count = 0;
        testing::Eventually([&] {
            ThreadsSnapshot snapshot;
            if (ThreadRegistry::Snapshot(&snapshot) != Status::Success) {
                count = -1;
                return true;
            }
            count = snapshot.nameCounts["File Cache"];
            return count >= atLeast;
        });
        return count;
    };
    const int32_t before = countOnceAtLeast(0);
    ASSERT_GE(before, 0);
    ASSERT_EQ(cache_.StartThread(), Status::Success);
    const int32_t started = countOnceAtLeast(before + 1);
    EXPECT_EQ(started, before + 1);

    ASSERT_EQ(Add("/data/x"), Status::Success);
    SharedHandle<FileCacheEntry> entry;
    ASSERT_EQ(cache_.Get(u"/data/x", &entry), Status::Success);
    ASSERT_EQ(cache_.Get(u"/data/y", &entry), Status::NotFound);
    cache_.StopThread();  // returns at once: the wait between passes is cut short
    EXPECT_FALSE(cache_.IsRunning());
    EXPECT_EQ(cache_.Size(), 0u);
    EXPECT_EQ(cache_.Hits(), 0u);
    EXPECT_EQ(cache_.Misses(), 0u);
    cache_.RemoveKey(Unicode("/data/x"));  // removals work in any state

    ASSERT_EQ(cache_.StartThread(), Status::Success);
    EXPECT_TRUE(cache_.IsRunning());
    EXPECT_EQ(countOnceAtLeast(started + 1), started + 1);
}

TEST_F(FileCacheTest, TheProcessWideCache) {
    gardelin::testing::LogCapture capture;
    EXPECT_EQ(FileCache::AddFile(Unicode("/data/p"), BufferOf(4), 1), Status::InvalidState);
    ASSERT_EQ(FileCache::Start(), Status::Success);
    EXPECT_TRUE(capture.Contains("Starting file cache"));
    EXPECT_EQ(FileCache::AddFile(Unicode("/data/p"), BufferOf(4), 1), Status::Success);
    EXPECT_EQ(FileCache::Instance().Size(), 1u);
    FileCache::Remove(Unicode("/DATA/P"));
    EXPECT_EQ(FileCache::Instance().Size(), 0u);
    EXPECT_EQ(FileCache::AddFile(Unicode("/data/p"), BufferOf(4), 1), Status::Success);
    FileCache::Stop();
    EXPECT_TRUE(capture.Contains("Stopping file cache"));
    EXPECT_EQ(FileCache::Instance().Size(), 0u);
}

}  // namespace
}  // namespace gardelin
