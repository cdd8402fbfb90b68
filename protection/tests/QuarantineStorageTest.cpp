// Storage of one quarantined file: the scrambling, the sealed record and its loader, the
// alert accessors, and the exclusive open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"
#include "protection/ExclusiveFile.h"
#include "protection/QuarantineMetadata.h"
#include "protection/tests/QuarantineTestSupport.h"

namespace gardelin {
namespace {

using testing::HashesOf;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kKey[] = "gqK7vz2";

std::string Scrambled(std::string content, uint64_t offset = 0) {
    QuarantineStorage::Scramble(kKey, offset, reinterpret_cast<uint8_t*>(content.data()), content.size());
    return content;
}

TEST(QuarantineScrambleTest, ByteKTakesKeyByteKModSevenAndTwiceRestores) {
    const std::string eight = "ABCDEFGH";
    const std::string once = Scrambled(eight);
    EXPECT_EQ(static_cast<uint8_t>(once[7]), static_cast<uint8_t>('H' ^ kKey[0]));
    EXPECT_EQ(static_cast<uint8_t>(once[6]), static_cast<uint8_t>('G' ^ kKey[6]));
    EXPECT_EQ(Scrambled(once), eight);
    // Pieces scrambled at their own offsets give the same bytes as the whole.
    const std::string long_(1000, 'z');
    EXPECT_EQ(Scrambled(long_.substr(0, 13)) + Scrambled(long_.substr(13), 13), Scrambled(long_));
    EXPECT_EQ(Scrambled(""), "");
}

// The copy works in 1 MiB chunks, which are not a multiple of the key's length: every
// chunk must go on with the key where the one before stopped.
TEST(QuarantineScrambleTest, CopyScramblesAcrossChunksAndHashesThePlainBytes) {
    testing::TempDir dir("qstore");
    std::string content((1u << 20) * 2 + 13, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    WriteFile(dir / "plain", content);

    for (const bool scrambling : {true, false}) {
        SCOPED_TRACE(scrambling);
        const std::string input = scrambling ? content : Scrambled(content);
        WriteFile(dir / "in", input);
        Platform::Descriptor from(::open((dir / "in").c_str(), O_RDONLY));
        Platform::Descriptor to(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        FileHashes hashes;
        uint64_t size = 0;
        ASSERT_EQ(QuarantineStorage::CopyScrambled(from.Get(), to.Get(), kKey, scrambling, &hashes, &size),
                  Status::Success);
        from.Reset();
        to.Reset();
        EXPECT_EQ(size, content.size());
        EXPECT_EQ(ReadFile(dir / "out"), scrambling ? Scrambled(content) : content);
        const FileHashes expected = HashesOf(content);
        EXPECT_EQ(hashes.sha256, expected.sha256);
        EXPECT_EQ(hashes.sha1, expected.sha1);
        EXPECT_EQ(hashes.md5, expected.md5);
    }
}

QuarantineMetadata* SampleEntry(QuarantineMetadata* entry, const std::string& quarantinePath) {
    (void)entry->SetOriginalAlert(*testing::MalwareAlert("a1", "/data/x.exe", HashesOf("x")));
    entry->quarantinePath = quarantinePath;
    entry->obfuscationVersion = 2;
    entry->fileAttributes = QuarantineMetadata::kAttributeReadOnly;
    entry->ownership = {true, 1234, 5678, 04751};
    return entry;
}

// Records are sealed with a machine key kept under the agent's root: a private one here.
class QuarantineRecordTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetRoot(root_.Path()); }
    void TearDown() override { Platform::SetRoot(""); }
    testing::TempDir root_{"qroot"};
};

TEST_F(QuarantineRecordTest, SavedRecordIsSealedAndLoadsBackWhole) {
    testing::TempDir dir("qrecord");
    QuarantineMetadata saved;
    SampleEntry(&saved, dir / "0123456789abcdef0123456789abcdef01234567");
    ASSERT_EQ(saved.Save(), Status::Success);
    EXPECT_EQ(saved.metadataPath, saved.quarantinePath + ".mdata");
    const std::string onDisk = ReadFile(saved.metadataPath);
    EXPECT_EQ(onDisk.find("x.exe"), std::string::npos) << "the record must not be readable as text";
    struct stat info {};
    ASSERT_EQ(::stat(saved.metadataPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    QuarantineMetadata loaded;
    ASSERT_EQ(loaded.Load(saved.metadataPath), Status::Success);
    EXPECT_EQ(loaded.quarantinePath, saved.quarantinePath);
    EXPECT_EQ(loaded.metadataPath, saved.metadataPath);
    EXPECT_EQ(loaded.obfuscationVersion, 2u);
    EXPECT_EQ(loaded.fileAttributes, QuarantineMetadata::kAttributeReadOnly);
    EXPECT_TRUE(loaded.ownership.present);
    EXPECT_EQ(loaded.ownership.owner, 1234u);
    EXPECT_EQ(loaded.ownership.group, 5678u);
    EXPECT_EQ(loaded.ownership.mode, 04751u);
    std::string path;
    std::string id;
    ASSERT_EQ(loaded.GetOriginalPath(&path), Status::Success);
    ASSERT_EQ(loaded.GetOriginalEventId(&id), Status::Success);
    EXPECT_EQ(path, "/data/x.exe");
    EXPECT_EQ(id, testing::AlertId("a1"));

    // Saving again replaces the record; a flipped byte makes it unreadable.
    saved.obfuscationVersion = 1;
    ASSERT_EQ(saved.Save(), Status::Success);
    ASSERT_EQ(loaded.Load(saved.metadataPath), Status::Success);
    EXPECT_EQ(loaded.obfuscationVersion, 1u);
    std::string tampered = ReadFile(saved.metadataPath);
    tampered[tampered.size() / 2] ^= 0x01;
    WriteFile(saved.metadataPath, tampered, {.mode = 0600});
    EXPECT_NE(loaded.Load(saved.metadataPath), Status::Success);
    EXPECT_EQ(loaded.obfuscationVersion, 1u) << "a failed load leaves the entry as it was";

    EXPECT_EQ(loaded.Load(dir / "missing.mdata"), Status::NotFound);
    ASSERT_EQ(::symlink(saved.metadataPath.c_str(), (dir / "link.mdata").c_str()), 0);
    EXPECT_NE(loaded.Load(dir / "link.mdata"), Status::Success) << "a link is never followed";
    QuarantineMetadata empty;
    EXPECT_EQ(empty.Save(), Status::InvalidState);
}

TEST_F(QuarantineRecordTest, LoaderRefusesMalformedRecords) {
    const std::string alert = R"("original_alert":{"event":{"id":"a"}})";
    const std::string paths = R"("quarantine_path":"/q/n","metadata_path":"/q/n.mdata",)";
    struct Case {
        const char* what;
        std::string json;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"complete", "{" + paths + R"("obfuscation_version":2,"file_attributes":4294967295,)" + alert + "}", true},
        {"without owner fields (older records)", "{" + paths + R"("obfuscation_version":1,"file_attributes":0,)" + alert + "}", true},
        {"attributes negative", "{" + paths + R"("obfuscation_version":2,"file_attributes":-1,)" + alert + "}", false},
        {"attributes above 32 bits", "{" + paths + R"("obfuscation_version":2,"file_attributes":4294967296,)" + alert + "}", false},
        {"version above 32 bits", "{" + paths + R"("obfuscation_version":2147483648,"file_attributes":0,)" + alert + "}", false},
        {"version as text", "{" + paths + R"("obfuscation_version":"2","file_attributes":0,)" + alert + "}", false},
        {"no alert", "{" + paths + R"("obfuscation_version":2,"file_attributes":0})", false},
        {"alert not an object", "{" + paths + R"("obfuscation_version":2,"file_attributes":0,"original_alert":[]})", false},
        {"no quarantine path", R"({"metadata_path":"/q/n.mdata","obfuscation_version":2,"file_attributes":0,)" + alert + "}", false},
        {"owner without mode", "{" + paths + R"("obfuscation_version":2,"file_attributes":0,"original_owner":0,"original_group":0,)" + alert + "}", false},
        {"not JSON", "{", false},
    };
    for (const Case& test : cases) {
        QuarantineMetadata entry;
        EXPECT_EQ(entry.LoadJson(test.json) == Status::Success, test.loads) << test.what;
        if (!test.loads) {
            EXPECT_TRUE(entry.quarantinePath.empty()) << test.what;
        }
    }
}

TEST_F(QuarantineRecordTest, PathsThatAreNotUtf8SurviveTheAlert) {
    QuarantineMetadata entry;
    ASSERT_EQ(entry.SetOriginalAlert(*testing::MalwareAlert("a", "/x", HashesOf(""))), Status::Success);
    const std::string raw = "/data/\xff\xfe bad.exe";
    ASSERT_EQ(entry.UpdateFilePath(raw), Status::Success);
    std::string path;
    ASSERT_EQ(entry.GetOriginalPath(&path), Status::Success);
    EXPECT_EQ(path, raw);
    // A later UTF-8 path is not shadowed by the earlier raw record.
    ASSERT_EQ(entry.UpdateFilePath("/data/good.exe"), Status::Success);
    ASSERT_EQ(entry.GetOriginalPath(&path), Status::Success);
    EXPECT_EQ(path, "/data/good.exe");

    FileHashes hashes;
    ASSERT_EQ(entry.UpdateFileHashes(HashesOf("abc")), Status::Success);
    ASSERT_EQ(entry.GetOriginalHashes(&hashes), Status::Success);
    EXPECT_EQ(hashes.sha1, HashesOf("abc").sha1);
    ASSERT_EQ(entry.UpdateFileHashes(FileHashes{}), Status::Success);
    EXPECT_EQ(entry.GetOriginalHashes(&hashes), Status::UnexpectedFailure) << "an empty SHA-1";
}

TEST(ExclusiveFileTest, HoldsTheFileAgainstOtherOpeners) {
    testing::TempDir dir("qexclusive");
    WriteFile(dir / "f", "content");
    {
        // Open elsewhere: no lease, the caller retries later.
        Platform::Descriptor other(::open((dir / "f").c_str(), O_RDONLY));
        ExclusiveFile file;
        EXPECT_EQ(file.Open(dir / "f"), Status::SharingViolation);
        other.Reset();
    }
    ExclusiveFile file;
    ASSERT_EQ(file.Open(dir / "f"), Status::Success);
    EXPECT_TRUE(file.IsHeld());
    // Another open does not get through while the file is held (and the break signal
    // does not end the process).
    const int blocked = ::open((dir / "f").c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(blocked, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    std::string path;
    ASSERT_EQ(file.GetPath(&path), Status::Success);
    EXPECT_EQ(path, dir / "f");
    WriteFile(dir / "taken", "other");
    EXPECT_EQ(file.Rename(dir / "taken"), Status::RenameFailed);
    EXPECT_EQ(ReadFile(dir / "taken"), "other");
    ASSERT_EQ(file.GetPath(&path), Status::Success);
    EXPECT_EQ(path, dir / "f") << "a refused rename keeps the name";
    ASSERT_EQ(file.Rename(dir / "moved"), Status::Success);
    ASSERT_EQ(file.GetPath(&path), Status::Success);
    EXPECT_EQ(path, dir / "moved");
    file.Close();
    EXPECT_EQ(ReadFile(dir / "moved"), "content");

    struct Case {
        std::string path;
        Status status;
    };
    ASSERT_EQ(::symlink((dir / "moved").c_str(), (dir / "link").c_str()), 0);
    ::mkfifo((dir / "fifo").c_str(), 0600);
    for (const Case& test : std::vector<Case>{{"", Status::InvalidParameter},
                                              {dir / "missing", Status::NotFound},
                                              {dir / "link", Status::OpenFileFailed},
                                              {dir / "fifo", Status::OpenFileFailed}}) {
        ExclusiveFile refused;
        EXPECT_EQ(refused.Open(test.path), test.status) << test.path;
        EXPECT_FALSE(refused.IsOpen()) << test.path;
    }
    ExclusiveFile closed;
    EXPECT_EQ(closed.GetPath(&path), Status::InvalidState);
    EXPECT_EQ(closed.Rename(dir / "x"), Status::InvalidState);
}

}  // namespace
}  // namespace gardelin
