// The rotating log files: opening on the newest file, rotation by size with the index
// wrapping, pruning by modification time, which names count as log files, and paths that
// must never be written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "foundation/testing/Files.h"
#include "foundation/testing/SmallTmpfs.h"
#include "foundation/testing/TempDir.h"
#include "host/LoggingWriter.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;

class LoggingWriterTest : public ::testing::Test {
protected:
    void TearDown() override { writer_.Reset(); }

    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    // A file with the content and the modification time (seconds since 1970).
    void MakeFile(const std::string& name, const std::string& content, int64_t mtime,
                  long nanoseconds = 0) const {
        const std::string path = PathOf(name);
        testing::WriteFile(path, content);
        struct timespec times[2] = {{mtime, nanoseconds}, {mtime, nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    std::string Read(const std::string& name) const { return testing::ReadFile(PathOf(name)); }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    Status Open(uint64_t sizeLimit = 1000, uint32_t keep = 4) {
        return writer_.Open(Unicode(dir_), Unicode("gardelin"), sizeLimit, keep);
    }

    testing::TempDir temp_{"logging-writer"};
    std::string dir_ = temp_.Path();
    LoggingWriter writer_;
};

TEST_F(LoggingWriterTest, EmptyDirectoryStartsAtIndexZeroWithAnOwnerOnlyFile) {
    ASSERT_EQ(Open(), Status::Success);
    EXPECT_TRUE(writer_.IsReady());
    EXPECT_EQ(writer_.CurrentIndex(), 0u);
    EXPECT_EQ(writer_.CurrentPath().GetUtf8(true), PathOf("gardelin-000000.log"));
    ASSERT_EQ(writer_.Write("one\n"), Status::Success);
    ASSERT_EQ(writer_.Write("two\n"), Status::Success);
    EXPECT_EQ(writer_.BytesInFile(), 8u);
    EXPECT_EQ(Read("gardelin-000000.log"), "one\ntwo\n");

    struct stat info {};
    ASSERT_EQ(stat(PathOf("gardelin-000000.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(LoggingWriterTest, MissingDirectoryIsCreated) {
    dir_ += "/log";
    ASSERT_EQ(Open(), Status::Success);
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_EQ(Names(), std::set<std::string>({"gardelin-000000.log"}));
    dir_.resize(dir_.size() - 4);
}

TEST_F(LoggingWriterTest, AppendsToTheNewestFileAndContinuesFromItsIndex) {
    MakeFile("gardelin-000007.log", "seven\n", 2000);
    MakeFile("gardelin-000003.log", "three\n", 1000);
    ASSERT_EQ(Open(), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 7u);
    EXPECT_EQ(writer_.BytesInFile(), 6u);
    ASSERT_EQ(writer_.Write("more\n"), Status::Success);
    EXPECT_EQ(Read("gardelin-000007.log"), "seven\nmore\n");
    EXPECT_EQ(Read("gardelin-000003.log"), "three\n");

    ASSERT_EQ(writer_.Rotate(), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 8u);
    EXPECT_FALSE(writer_.IsFileOpen());
    EXPECT_EQ(writer_.CurrentPath().GetUtf8(true), PathOf("gardelin-000008.log"));
    EXPECT_FALSE(fs::exists(PathOf("gardelin-000008.log")));  // made by the next write
    ASSERT_EQ(writer_.Write("eight\n"), Status::Success);
    EXPECT_EQ(Read("gardelin-000008.log"), "eight\n");
}

TEST_F(LoggingWriterTest, IndexWrapsAfter999999) {
    MakeFile("gardelin-999999.log", "", 1000);
    ASSERT_EQ(Open(), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 999999u);
    ASSERT_EQ(writer_.Rotate(), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 0u);
    EXPECT_EQ(writer_.CurrentPath().GetUtf8(true), PathOf("gardelin-000000.log"));
}

TEST_F(LoggingWriterTest, SizeLimitEndsTheFileWithTheCrossingLineAndTheNextLineStartsTheNewFile) {
    ASSERT_EQ(Open(10, 4), Status::Success);
    ASSERT_EQ(writer_.Write("12345\n"), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 0u);
    ASSERT_EQ(writer_.Write("67890\n"), Status::Success);  // 12 bytes: crossed, rotated
    EXPECT_EQ(writer_.CurrentIndex(), 1u);
    ASSERT_EQ(writer_.Write("next\n"), Status::Success);
    EXPECT_EQ(Read("gardelin-000000.log"), "12345\n67890\n");
    EXPECT_EQ(Read("gardelin-000001.log"), "next\n");

    // Exactly the limit rotates too.
    ASSERT_EQ(writer_.Write("abcde\n"), Status::Success);  // 11 bytes
    EXPECT_EQ(writer_.CurrentIndex(), 2u);
}

TEST_F(LoggingWriterTest, PruneKeepsTheNewestAndCountsOnlyLogFileNames) {
    // Six log files by the pattern (one written in capitals, the oldest); others that must
    // be neither counted nor deleted.
    MakeFile("GARDELIN-000000.LOG", "", 1000);
    MakeFile("gardelin-000001.log", "", 1100);
    MakeFile("gardelin-000002.log", "", 1200);
    MakeFile("gardelin-000003.log", "", 1300);
    MakeFile("gardelin-000004.log", "", 1400);
    MakeFile("gardelin-000005.log", "", 1500);
    MakeFile("gardelin-00009.log", "", 10);       // five digits
    MakeFile("gardelin-0000099.log", "", 10);     // seven digits
    MakeFile("other-000006.log", "", 10);         // another prefix
    MakeFile("gardelin-000006.log.bak", "", 10);  // something after the name
    fs::create_directory(PathOf("gardelin-000010.log"));
    MakeFile("target", "", 10);
    fs::create_symlink(PathOf("target"), PathOf("gardelin-000011.log"));

    ASSERT_EQ(Open(1000, 4), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 5u);
    std::vector<LogFileEntry> listed;
    ASSERT_EQ(writer_.ListLogFiles(&listed), Status::Success);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed.front().path.GetUtf8(true), PathOf("GARDELIN-000000.LOG"));
    EXPECT_EQ(listed.front().modificationTime, 1000);
    EXPECT_EQ(listed.back().path.GetUtf8(true), PathOf("gardelin-000005.log"));

    ASSERT_EQ(writer_.Rotate(), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 6u);
    EXPECT_EQ(Names(),
              std::set<std::string>({"gardelin-000002.log", "gardelin-000003.log", "gardelin-000004.log",
                                     "gardelin-000005.log", "gardelin-00009.log", "gardelin-0000099.log",
                                     "other-000006.log", "gardelin-000006.log.bak", "gardelin-000010.log",
                                     "target", "gardelin-000011.log"}));
    // At most keep + 1 files once the next one is written.
    ASSERT_EQ(writer_.Write("x\n"), Status::Success);
    ASSERT_EQ(writer_.ListLogFiles(&listed), Status::Success);
    EXPECT_EQ(listed.size(), 5u);
}

TEST_F(LoggingWriterTest, FilesOfOneSecondAreOrderedByTheirNanoseconds) {
    // Rotations within one second: the whole second alone would order them at random.
    MakeFile("gardelin-000004.log", "", 1000, 400);
    MakeFile("gardelin-000002.log", "", 1000, 200);
    MakeFile("gardelin-000003.log", "", 1000, 300);
    MakeFile("gardelin-000001.log", "", 1000, 100);
    ASSERT_EQ(Open(1000, 2), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 4u);
    ASSERT_EQ(writer_.Rotate(), Status::Success);
    EXPECT_EQ(Names(), std::set<std::string>({"gardelin-000003.log", "gardelin-000004.log"}));
}

TEST_F(LoggingWriterTest, UnescapedDotOfThePatternMatchesAnyCharacter) {
    MakeFile("gardelin-000001xlog", "", 1000);
    ASSERT_EQ(Open(), Status::Success);
    EXPECT_EQ(writer_.CurrentIndex(), 1u);
    EXPECT_EQ(writer_.CurrentPath().GetUtf8(true), PathOf("gardelin-000001xlog"));
}

TEST_F(LoggingWriterTest, RefusedArgumentsAndStates) {
    const Unicode dir(dir_);
    const Unicode prefix("gardelin");
    EXPECT_EQ(writer_.Open(dir, prefix, 0, 4), Status::InvalidParameter);
    EXPECT_EQ(writer_.Open(dir, prefix, 10, 0), Status::InvalidParameter);
    EXPECT_EQ(writer_.Open(dir, Unicode(""), 10, 4), Status::InvalidParameter);
    EXPECT_EQ(writer_.Open(Unicode(""), prefix, 10, 4), Status::InvalidParameter);

    std::vector<LogFileEntry> listed;
    EXPECT_EQ(writer_.ListLogFiles(&listed), Status::UnexpectedFailure);
    EXPECT_EQ(writer_.Write("x\n"), Status::InvalidState);
    EXPECT_EQ(writer_.Rotate(), Status::InvalidState);

    MakeFile("plain", "", 1000);
    EXPECT_EQ(writer_.Open(Unicode(PathOf("plain")), prefix, 10, 4), Status::NotDirectory);
    EXPECT_FALSE(writer_.IsReady());
    EXPECT_EQ(writer_.Write("x\n"), Status::InvalidState);
}

TEST_F(LoggingWriterTest, NeverWritesThroughALinkOrIntoADirectory) {
    // The current path is a link to a file elsewhere: refused, the target untouched.
    MakeFile("victim", "keep", 1000);
    fs::create_symlink(PathOf("victim"), PathOf("gardelin-000000.log"));
    EXPECT_EQ(Open(), Status::InvalidFile);
    EXPECT_FALSE(writer_.IsReady());
    EXPECT_EQ(Read("victim"), "keep");
    fs::remove(PathOf("gardelin-000000.log"));

    // The current path is a directory.
    fs::create_directory(PathOf("gardelin-000000.log"));
    EXPECT_EQ(Open(), Status::InvalidFile);
    EXPECT_FALSE(writer_.IsReady());

    // The log directory is a link to a directory: not followed.
    fs::remove(PathOf("gardelin-000000.log"));
    fs::create_directory(PathOf("real"));
    fs::create_directory_symlink(PathOf("real"), PathOf("linked"));
    EXPECT_EQ(writer_.Open(Unicode(PathOf("linked")), Unicode("gardelin"), 10, 4), Status::NotDirectory);
    EXPECT_TRUE(fs::is_empty(PathOf("real")));
}

// Regression: an existing log file was appended to whoever owned it and whatever its mode:
// a file another user planted (or linked to a file of theirs) received every record, and
// a log left 0644 stayed readable by everyone.
TEST_F(LoggingWriterTest, OnlyTheAgentsOwnSingleNamedFileIsWrittenAndItBecomesOwnerOnly) {
    struct Case {
        const char* name;
        void (*spoil)(const std::string& path, const std::string& elsewhere);
        Status open;
        bool needsRoot;
    };
    const Case cases[] = {
        {"owned by another user",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         Status::NotPermitted, true},
        {"has a second name",
         [](const std::string& path, const std::string& elsewhere) {
             ASSERT_EQ(::link(path.c_str(), elsewhere.c_str()), 0);
         },
         Status::NotPermitted, false},
        {"readable by everyone",
         [](const std::string& path, const std::string&) { ::chmod(path.c_str(), 0644); }, Status::Success,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove_all(PathOf("log"));
        fs::create_directory(PathOf("log"));
        ::chmod(PathOf("log").c_str(), 0700);
        const std::string path = PathOf("log/gardelin-000000.log");
        MakeFile("log/gardelin-000000.log", "old\n", 1000);
        fs::remove(PathOf("second-name"));
        c.spoil(path, PathOf("second-name"));
        EXPECT_EQ(writer_.Open(Unicode(PathOf("log")), Unicode("gardelin"), 1000, 4), c.open);
        if (c.open == Status::Success) {
            ASSERT_EQ(writer_.Write("new\n"), Status::Success);
            EXPECT_EQ(Read("log/gardelin-000000.log"), "old\nnew\n");
        } else {
            EXPECT_FALSE(writer_.IsReady());
            EXPECT_EQ(Read("log/gardelin-000000.log"), "old\n");
        }
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        if (c.open == Status::Success) {
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
        writer_.Reset();
    }
}

TEST_F(LoggingWriterTest, AFileThatTurnsIntoADirectoryAfterARotationFailsTheWriteOnly) {
    ASSERT_EQ(Open(4, 4), Status::Success);
    ASSERT_EQ(writer_.Write("full\n"), Status::Success);
    ASSERT_EQ(writer_.CurrentIndex(), 1u);
    fs::create_directory(PathOf("gardelin-000001.log"));
    EXPECT_EQ(writer_.Write("lost\n"), Status::InvalidFile);
    EXPECT_TRUE(writer_.IsReady());
    fs::remove(PathOf("gardelin-000001.log"));
    EXPECT_EQ(writer_.Write("kept\n"), Status::Success);
    EXPECT_EQ(Read("gardelin-000001.log"), "kept\n");
}

// The agent's log shares the state filesystem with the document log: a disk the log filled
// would cost documents. The log gives way first: its older files go, and it never writes
// into the reserve it leaves.
TEST(LoggingWriterSpace, TheLogGivesWayBeforeTheFilesystemIsFull) {
    testing::SmallTmpfs disk("1m", "logspace");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string dir = disk.Path() + "/log";
    LoggingWriter writer;
    ASSERT_EQ(writer.Open(Unicode(dir), Unicode("gardelin"), 64 * 1024, 8), Status::Success);
    const uint64_t reserve = fs::space(disk.Path()).capacity / 8;
    const std::string line(1000, 'x');
    auto written = [&](int lines) {
        int refused = 0;
        for (int i = 0; i < lines; ++i) refused += writer.Write(line + "\n") == Status::WriteFailed ? 1 : 0;
        return refused;
    };
    auto available = [&] { return fs::space(disk.Path()).available; };
    // Older files while the disk has room; then the filesystem fills from elsewhere and the
    // log goes on at the cost of its older files, never of the reserve.
    EXPECT_EQ(written(300), 0);
    disk.Fill(reserve + 100 * 1024);
    EXPECT_EQ(written(1000), 0);
    EXPECT_GE(available() + 8192, reserve);
    // Filled to the last byte, with a current file that is not rotated away: the log
    // deletes its older files, then refuses rather than take the room back.
    writer.Reset();
    ASSERT_EQ(writer.Open(Unicode(dir), Unicode("gardelin"), 16 * 1024 * 1024, 8), Status::Success);
    disk.Fill();
    EXPECT_GT(written(1000), 0);
    EXPECT_GE(available() + 8192, reserve);
    // What the log left is there for the documents.
    std::ofstream documents(disk.Path() + "/documents", std::ios::binary);
    const std::string block(reserve / 4, 'd');
    EXPECT_TRUE(documents.write(block.data(), static_cast<std::streamsize>(block.size())).flush());
    writer.Reset();
}

}  // namespace
}  // namespace gardelin
