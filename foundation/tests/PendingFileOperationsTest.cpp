#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "foundation/PendingFileOperations.h"
#include "foundation/RegistryLib.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
namespace Reg = Platform::Registry;
using testing::LogCapture;

constexpr char kKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kValue[] = "PendingFileRenameOperations";

// UTF-16LE bytes of strings, each NUL-terminated, then the closing empty string.
std::string MultiSz(const std::vector<std::u16string>& strings) {
    std::string bytes;
    auto add = [&](const std::u16string& s) {
        for (char16_t c : s) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        bytes.append(2, '\0');
    };
    for (const auto& s : strings) add(s);
    add(u"");
    return bytes;
}

class PendingFileOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        dir_ = root_ + "/quarantine";
        fs::create_directories(dir_);
        dirSource_ = u"\\??\\" + Unicode(dir_).GetUtf16LE(true);
    }
    void TearDown() override {
        Platform::SetRoot("");
    }

    void Store(const std::string& bytes) {
        Reg::Key key = 0;
        ASSERT_EQ(Reg::CreateKey(Reg::kLocalMachine, kKey, false, Reg::kKeyAllAccess, &key, nullptr), 0u);
        ASSERT_EQ(
            Reg::SetValue(key, kValue, Reg::kTypeMultiSz, bytes.data(), static_cast<uint32_t>(bytes.size())),
            0u);
        (void)Reg::CloseKey(key);
    }
    // The stored bytes; false when the value is missing.
    bool Stored(std::string* bytes) {
        Reg::Key key = 0;
        if (Reg::OpenKey(Reg::kLocalMachine, kKey, Reg::kKeyRead, &key) != 0) return false;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        const Platform::ErrorCode rc = Reg::QueryValue(key, kValue, &type, &data);
        (void)Reg::CloseKey(key);
        bytes->assign(data.begin(), data.end());
        return rc == 0;
    }

    testing::TempDir temp_{"pending"};
    std::string root_;
    std::string dir_;
    std::u16string dirSource_;
};

TEST_F(PendingFileOperationsTest, ParseAndSerialize) {
    LogCapture log;
    // A rename, then a directory deletion, then a file deletion; a source without a
    // destination at the end is dropped.
    Buffer value(MultiSz({u"\\??\\/tmp/a", u"\\??\\/tmp/b", dirSource_, u"", u"\\??\\/tmp/f", u""}));
    PendingFileOperationList list;
    ASSERT_EQ(PendingFileOperations::Parse(&list, value), Status::Success);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->source, Unicode(u"\\??\\/tmp/a"));
    EXPECT_EQ(list[0]->destination, Unicode(u"\\??\\/tmp/b"));
    EXPECT_FALSE(list[0]->sourceIsDirectory);
    EXPECT_TRUE(list[1]->sourceIsDirectory);
    EXPECT_TRUE(list[2]->destination.IsEmpty());
    EXPECT_TRUE(log.Contains("Adding item to Pending File Operations list:"));
    EXPECT_TRUE(log.Contains("    Source=\"\\??\\/tmp/a\", 22 bytes"));
    EXPECT_TRUE(log.Contains("    Destination=\"\", 2 bytes"));

    // Files before directories.
    Buffer out;
    ASSERT_EQ(PendingFileOperations::Serialize(&out, list), Status::Success);
    EXPECT_EQ(out.View(), MultiSz({u"\\??\\/tmp/a", u"\\??\\/tmp/b", u"\\??\\/tmp/f", u"", dirSource_, u""}));

    // The list must be empty; data without a final terminator still yields its string;
    // an odd trailing byte is ignored.
    EXPECT_EQ(PendingFileOperations::Parse(&list, value), Status::InvalidParameter);
    PendingFileOperationList unterminated;
    std::string raw = MultiSz({u"\\??\\/x"});
    raw.resize(raw.size() - 4);  // drop the source's terminator and the closing string
    raw += std::string("\0\0y\0z\0\x01", 7);
    ASSERT_EQ(PendingFileOperations::Parse(&unterminated, Buffer(raw)), Status::Success);
    ASSERT_EQ(unterminated.size(), 1u);
    EXPECT_EQ(unterminated[0]->destination, Unicode(u"yz"));
    EXPECT_EQ(PendingFileOperations::Parse(&list, Buffer()), Status::InvalidParameter);
}

TEST_F(PendingFileOperationsTest, RemovesOnlyOurOperationsKeepingTheOthersInOrder) {
    // Another program's directory operation comes first; ours is in the middle.
    const std::string ours = "/var/lib/ours.dmp";
    Store(
        MultiSz({dirSource_, u"", u"\\??\\/VAR/lib/OURS.dmp", u"", u"\\??\\/tmp/other", u"\\??\\/tmp/new"}));

    LogCapture log;
    bool found = false;
    ASSERT_EQ(PendingFileOperations::RemoveOperationsFor(Unicode(ours), &found, false), Status::Success);
    EXPECT_TRUE(found);
    EXPECT_TRUE(log.Contains("Removing pending file operation for \\??\\/VAR/lib/OURS.dmp"));
    std::string stored;
    ASSERT_TRUE(Stored(&stored));
    EXPECT_EQ(stored, MultiSz({dirSource_, u"", u"\\??\\/tmp/other", u"\\??\\/tmp/new"}));

    // Removing the rest leaves an empty value.
    PendingFileOperations::CancelFor(Unicode(dir_));
    ASSERT_EQ(PendingFileOperations::RemoveOperationsFor(Unicode(u"\\??\\/tmp/other"), &found, false),
              Status::Success);
    EXPECT_TRUE(found);
    ASSERT_TRUE(Stored(&stored));
    EXPECT_TRUE(stored.empty());
}

TEST_F(PendingFileOperationsTest, ReportOnlyAndNoMatchWriteNothing) {
    // A directory before a file: a rewrite would reorder them, so nothing may be written.
    const std::string original = MultiSz({dirSource_, u"", u"\\??\\/tmp/f", u""});
    Store(original);
    LogCapture log;
    bool found = false;
    ASSERT_EQ(PendingFileOperations::RemoveOperationsFor(Unicode("/tmp/f"), &found, true), Status::Success);
    EXPECT_TRUE(found);
    EXPECT_TRUE(log.Contains("Found pending file operation for \\??\\/tmp/f"));
    std::string stored;
    ASSERT_TRUE(Stored(&stored));
    EXPECT_EQ(stored, original);

    ASSERT_EQ(PendingFileOperations::RemoveOperationsFor(Unicode("/tmp/none"), &found, false),
              Status::Success);
    EXPECT_FALSE(found);
    ASSERT_TRUE(Stored(&stored));
    EXPECT_EQ(stored, original);
}

TEST_F(PendingFileOperationsTest, MissingAndOversizedValues) {
    bool found = true;
    EXPECT_EQ(PendingFileOperations::RemoveOperationsFor(Unicode("/tmp/f"), &found, false),
              Status::InvalidFile);
    EXPECT_FALSE(found);
    std::string stored;
    EXPECT_FALSE(Stored(&stored));  // nothing was written

    const std::string big = MultiSz({u"\\??\\/tmp/" + std::u16string(9000, u'a'), u""});
    Store(big);
    EXPECT_EQ(PendingFileOperations::RemoveOperationsFor(Unicode("/tmp/f"), &found, false),
              Status::RegistryGetValueFailed);
    ASSERT_TRUE(Stored(&stored));
    EXPECT_EQ(stored, big);
}

}  // namespace
}  // namespace gardelin
