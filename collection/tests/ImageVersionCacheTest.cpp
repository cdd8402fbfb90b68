// The facts of started images kept per file version: reused while the file stays the same
// version, computed again after any change of its bytes (even one that keeps its size and
// modification time, or a file put in its place), never kept for a file changed in the last
// moments, and for a PE image the analysis is run again over the kept hashes. A file a
// user's server answers for is never reached by name.
#include "collection/ImageVersionCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "collection/LiveStart.h"
#include "foundation/FileFactsProvider.h"
#include "foundation/testing/ProgramRun.h"
#include "foundation/testing/TempDir.h"
#include "platform/Clock.h"
#include "platform/ServedFiles.h"

namespace gardelin {
namespace {

std::atomic<int> g_analyses{0};

// An analysis that finds no PE image: an answer from the bytes alone.
Status NotPeAnalyser(ModuleFile* file) {
    g_analyses.fetch_add(1);
    file->signatureResult.clear();
    return Status::InvalidFile;
}

// An analysis that finds a PE image and names the signature check's result.
Status PeAnalyser(ModuleFile* file) {
    g_analyses.fetch_add(1);
    file->importHash = "f34d5f2d4577ed6d9ceec516c1f5a744";
    file->signatureResult = "trusted";
    return Status::Success;
}

// The wall clock this far ahead of the real one: files written by the test count as settled.
std::atomic<int64_t> g_aheadNs{0};
int64_t AheadWallClock() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + g_aheadNs.load();
}

void Write(const std::string& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
}

class ImageVersionCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_analyses.store(0);
        g_aheadNs.store(60LL * 1000000000);
        Platform::SetWallClock(AheadWallClock);
        path_ = dir_ / "tool";
        Write(path_, "abc");
        wide_ = std::u16string(path_.begin(), path_.end());
    }
    void TearDown() override {
        Platform::SetWallClock(nullptr);
        SetFileAnalyser(nullptr);
    }

    testing::TempDir dir_{"imageversion"};
    std::string path_;
    std::u16string wide_;
    ImageVersionCache cache_;
};

constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kXyzSha256[] = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";

TEST_F(ImageVersionCacheTest, ReusedUntilTheBytesChangeEvenUnderTheSameSizeAndModificationTime) {
    SetFileAnalyser(NotPeAnalyser);
    const SharedHandle<ModuleFile> first = cache_.Get(wide_);
    ASSERT_FALSE(first.IsEmpty());
    EXPECT_EQ(first->hashes.sha256, kAbcSha256);
    EXPECT_EQ(first->loadStatus, Status::InvalidFile);
    EXPECT_EQ(cache_.Get(wide_), first);
    EXPECT_EQ(g_analyses.load(), 1);

    // Rewritten in place with as many bytes, its modification time set back: only the change
    // time tells.
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    Write(path_, "xyz");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    const SharedHandle<ModuleFile> rewritten = cache_.Get(wide_);
    EXPECT_EQ(rewritten->hashes.sha256, kXyzSha256);
    EXPECT_EQ(g_analyses.load(), 2);

    // Another file renamed over the path.
    const std::string other = dir_ / "other";
    Write(other, "abc");
    ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
    EXPECT_EQ(cache_.Get(wide_)->hashes.sha256, kAbcSha256);
    EXPECT_EQ(g_analyses.load(), 3);

    // Facts from before an analyser was installed, or under another one, are not reused.
    SetFileAnalyser(nullptr);
    EXPECT_EQ(cache_.Get(wide_)->signatureResult, "not analysed");
    SetFileAnalyser(NotPeAnalyser);
    EXPECT_EQ(cache_.Get(wide_)->loadStatus, Status::InvalidFile);
    EXPECT_EQ(g_analyses.load(), 4);
}

TEST_F(ImageVersionCacheTest, AFileChangedJustNowIsReadEveryTime) {
    // File times move in clock ticks: a second write in the tick of the first would leave the
    // version as it was.
    g_aheadNs.store(0);
    SetFileAnalyser(NotPeAnalyser);
    const SharedHandle<ModuleFile> first = cache_.Get(wide_);
    const SharedHandle<ModuleFile> second = cache_.Get(wide_);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->hashes.sha256, kAbcSha256);
    EXPECT_EQ(g_analyses.load(), 2);

    // Nor are facts read while it was fresh kept for later: once the file has settled, a
    // write that landed in that last tick would otherwise be served from stale hashes.
    g_aheadNs.store(60LL * 1000000000);
    const SharedHandle<ModuleFile> settled = cache_.Get(wide_);
    EXPECT_NE(settled, second);
    EXPECT_EQ(g_analyses.load(), 3);
    EXPECT_EQ(cache_.Get(wide_), settled);
    EXPECT_EQ(g_analyses.load(), 3);
}

TEST_F(ImageVersionCacheTest, APeImageIsAnalysedAgainOverItsKeptHashes) {
    SetFileAnalyser(PeAnalyser);
    const SharedHandle<ModuleFile> first = cache_.Get(wide_);
    const SharedHandle<ModuleFile> second = cache_.Get(wide_);
    ASSERT_FALSE(second.IsEmpty());
    EXPECT_NE(first, second);
    EXPECT_EQ(g_analyses.load(), 2);
    EXPECT_EQ(second->loadStatus, Status::Success);
    EXPECT_EQ(second->hashes.sha256, kAbcSha256);
    EXPECT_EQ(second->signatureResult, "trusted");
    EXPECT_EQ(second->path, wide_);
}

TEST_F(ImageVersionCacheTest, WhatCannotBeHashedIsNeverKept) {
    SetFileAnalyser(NotPeAnalyser);
    // A link to the file: the hashing follows no link, so nothing is hashed or kept.
    const std::string link = dir_ / "link";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    const std::u16string wideLink(link.begin(), link.end());
    EXPECT_TRUE(cache_.Get(wideLink)->hashes.sha256.empty());
    EXPECT_TRUE(cache_.Get(wideLink)->hashes.sha256.empty());
    const std::u16string missing = wide_ + u".missing";
    EXPECT_TRUE(cache_.Get(missing)->hashes.sha256.empty());
    EXPECT_EQ(g_analyses.load(), 3);
}

// The facts of a started image were looked up and hashed by its path on the one thread that
// builds the events: an image on a filesystem whose server never answered the agent held that
// thread at its stat, and no process document after it was ever stored. Such a path is now
// told from the mount table alone (read again once a mount came) and never reached: no facts,
// no look, its set-user-ID bit taken as unknown, each at once.
TEST_F(ImageVersionCacheTest, FilesAServerNeverAnswersForAreNeverReachedByName) {
    testing::TempDir point("imageversion-served");
    testing::TempDir logs("imageversion-served-logs");
    std::filesystem::permissions(point.Path(), std::filesystem::perms(0755));
    const std::string served = point / "tool";
    const std::u16string wideServed(served.begin(), served.end());
    EXPECT_FALSE(ServedPath(wideServed));
    // Declared before the server: a call still held when it goes is released by its unmount.
    std::vector<std::future<bool>> calls;
    testing::ProgramRun server(GARDELIN_FUSE_SERVER_PROGRAM, "/",
                               {"--ignore", std::to_string(::getpid()), point.Path(), "tool=" + path_},
                               logs / "server.txt");
    // Ended and unmounted first, whatever fails: that fails every request it left waiting.
    const struct Unmount {
        testing::ProgramRun& server;
        std::string point;
        ~Unmount() {
            server.Signal(SIGTERM);
            (void)server.Wait();
            ::umount2(point.c_str(), MNT_DETACH);
        }
    } unmount{server, point.Path()};
    if (!server.WaitForOutput("ready")) GTEST_SKIP() << "no FUSE mount here: " << server.Output();

    const std::string sibling = point.Path() + "-other/tool";
    const struct {
        std::string path;
        bool served;
    } cases[] = {
        {point.Path(), true}, {served, true}, {point / "a/b", true}, {sibling, false}, {path_, false},
        {"tool", true},       {"", true}};
    for (const auto& one : cases)
        EXPECT_EQ(Platform::PathServedByUser(one.path), one.served) << "'" << one.path << "'";

    SetFileAnalyser(NotPeAnalyser);
    calls.push_back(
        std::async(std::launch::async, [&] { return cache_.Get(wideServed)->hashes.sha256.empty(); }));
    calls.push_back(
        std::async(std::launch::async, [&] { return !ImageVersionCache::LookAt(wideServed).read; }));
    calls.push_back(std::async(std::launch::async, [&] {
        return !LiveStart::ShowsStartsUser(LiveStart::Shown::kCaller, wideServed);
    }));
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "held by the server";
        EXPECT_TRUE(call.get());
    }
    // The file beside it, on an ordinary filesystem, is hashed as before.
    EXPECT_FALSE(cache_.Get(wide_)->hashes.sha256.empty());
}

}  // namespace
}  // namespace gardelin
