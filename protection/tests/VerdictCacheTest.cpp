// The verdict cache: benign paths, bound to the version of the file that was judged.
#include "protection/VerdictCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/testing/TempDir.h"
#include "foundation/testing/WallClockAhead.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

class VerdictCacheTest : public ::testing::Test {
protected:
    Unicode Write(const std::string& name, const std::string& content) {
        const std::string path = dir_ / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return Unicode(path);
    }

    testing::TempDir dir_{"verdict-cache"};
    testing::WallClockAhead clock_;
    VerdictCache cache_;
};

TEST_F(VerdictCacheTest, RemembersBenignPathsUntilRemoved) {
    const Unicode path = Write("tool.exe", "MZ one");
    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign), Status::Success);
    EXPECT_EQ(cache_.Lookup(path), VerdictCache::kBenign);
    EXPECT_EQ(cache_.Remove(path), Status::Success);
    EXPECT_EQ(cache_.Lookup(path), 0);
    EXPECT_EQ(cache_.Hits(), 1u);
    EXPECT_EQ(cache_.Misses(), 1u);

    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign), Status::Success);
    cache_.Clear();
    EXPECT_EQ(cache_.Size(), 0u);
    EXPECT_EQ(cache_.Lookup(path), 0);
}

TEST_F(VerdictCacheTest, KeysKeepTheirLetterCase) {
    const Unicode upper = Write("A.exe", "MZ upper");
    const Unicode lower = Write("a.exe", "MZ lower");
    ASSERT_EQ(cache_.Insert(upper, VerdictCache::kBenign), Status::Success);
    EXPECT_EQ(cache_.Lookup(upper), VerdictCache::kBenign);
    EXPECT_EQ(cache_.Lookup(lower), 0) << "a benign /x/A says nothing of /x/a";
}

TEST_F(VerdictCacheTest, AnotherVersionOfTheFileIsAMiss) {
    const Unicode path = Write("tool.exe", "MZ judged");
    FileVersion judged;
    ASSERT_EQ(File::GetVersion(path, &judged), Status::Success);
    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign, judged), Status::Success);

    // Rewritten in place (another size), replaced by another file (another inode), or gone.
    Write("tool.exe", "MZ rewritten, longer");
    EXPECT_EQ(cache_.Lookup(path), 0);
    EXPECT_EQ(cache_.Size(), 0u) << "a stale entry is dropped";

    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign), Status::Success);
    const Unicode other = Write("other.exe", "MZ judged");
    ASSERT_EQ(std::rename(other.GetUtf8(true).c_str(), path.GetUtf8(true).c_str()), 0);
    EXPECT_EQ(cache_.Lookup(path), 0);

    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign), Status::Success);
    ASSERT_EQ(std::remove(path.GetUtf8(true).c_str()), 0);
    EXPECT_EQ(cache_.Lookup(path), 0);
}

// A question about an exec comes with the very file that runs: its verdict is looked up by
// that file's version, so a benign verdict of whatever the path names now (the same path
// swapped under the exec) never lets another file through.
TEST_F(VerdictCacheTest, AnOpenFileIsLookedUpByItsOwnIdentity) {
    const Unicode path = Write("tool.exe", "MZ judged");
    Platform::Descriptor judged(::open(path.GetUtf8(true).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(judged.Valid());
    FileVersion version;
    ASSERT_EQ(File::GetVersionOf(judged.Get(), &version), Status::Success);
    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign, version), Status::Success);
    EXPECT_EQ(cache_.Lookup(path, version), VerdictCache::kBenign);

    const Unicode other = Write("swapped.exe", "MZ another");
    Platform::Descriptor running(::open(other.GetUtf8(true).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(running.Valid());
    FileVersion runningVersion;
    ASSERT_EQ(File::GetVersionOf(running.Get(), &runningVersion), Status::Success);
    EXPECT_EQ(cache_.Lookup(path, runningVersion), 0) << "the path still names the judged file";
    EXPECT_EQ(File::GetVersionOf(-1, &runningVersion), Status::OpenFileFailed);
}

// A file judged while it was still being written: a write landing in the clock tick of the
// change time read would leave its version as it was, so the verdict is not kept.
TEST_F(VerdictCacheTest, AVerdictOnAFreshFileIsNotKept) {
    clock_.Set(0);
    const Unicode path = Write("tool.exe", "MZ half written");
    Platform::Descriptor judged(::open(path.GetUtf8(true).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(judged.Valid());
    FileVersion read;
    ASSERT_EQ(File::GetVersionOf(judged.Get(), &read), Status::Success);
    EXPECT_FALSE(read.settled);
    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign, read), Status::Success);
    ASSERT_EQ(cache_.Insert(Unicode(dir_ / "tool.exe"), VerdictCache::kBenign), Status::Success);
    EXPECT_EQ(cache_.Size(), 0u);

    // Later, the same version now settled: judged again, and that verdict is kept.
    clock_.Set(60);
    FileVersion now;
    ASSERT_EQ(File::GetVersionOf(judged.Get(), &now), Status::Success);
    EXPECT_EQ(now, read);
    EXPECT_EQ(cache_.Lookup(path, now), 0);
    EXPECT_EQ(cache_.Lookup(path), 0);
    ASSERT_EQ(cache_.Insert(path, VerdictCache::kBenign, now), Status::Success);
    EXPECT_EQ(cache_.Lookup(path, now), VerdictCache::kBenign);
}

TEST_F(VerdictCacheTest, RefusesEmptyPathsAndFilesItCannotExamine) {
    EXPECT_EQ(cache_.Insert(Unicode(""), VerdictCache::kBenign, FileVersion{}), Status::InvalidInput);
    EXPECT_EQ(cache_.Remove(Unicode("")), Status::InvalidInput);
    EXPECT_EQ(cache_.Lookup(Unicode("")), 0);
    EXPECT_NE(cache_.Insert(Unicode(dir_ / "missing.exe"), VerdictCache::kBenign), Status::Success);
    EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(VerdictCacheTest, AFullCacheForgetsItsLeastRecentlyUsedPath) {
    VerdictCache small(2);
    const Unicode a = Write("a", "1");
    const Unicode b = Write("b", "2");
    const Unicode c = Write("c", "3");
    ASSERT_EQ(small.Insert(a, VerdictCache::kBenign), Status::Success);
    ASSERT_EQ(small.Insert(b, VerdictCache::kBenign), Status::Success);
    EXPECT_EQ(small.Lookup(a), VerdictCache::kBenign);  // b is now the oldest
    ASSERT_EQ(small.Insert(c, VerdictCache::kBenign), Status::Success);
    EXPECT_EQ(small.Lookup(b), 0);
    EXPECT_EQ(small.Lookup(a), VerdictCache::kBenign);
    EXPECT_EQ(small.Lookup(c), VerdictCache::kBenign);
}

}  // namespace
}  // namespace gardelin
