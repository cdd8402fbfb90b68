// The paths the agent takes from driver records: the handed file's own path, however long,
// and a cut path never shown as whole.
#include "collection/KernelFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/Strings.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

std::u16string Wide(const std::string& path) { return Strings::FileNameToWide(path); }

// A directory under `base` whose absolute path is at least `length` bytes.
std::string DeepDirectory(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) path += "/" + std::string(200, 'd');
    std::filesystem::create_directories(path);
    return path;
}

TEST(KernelFileTest, AHandedFileNamesItsWholePathHoweverLong) {
    testing::TempDir temp("kernelfile");
    const std::string program = DeepDirectory(temp.Path(), 3000) + "/program";
    testing::WriteFile(program, "MZ");
    Platform::Descriptor file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.Valid());
    std::u16string path;
    ASSERT_TRUE(KernelFile::PathOf(file.Get(), &path));
    EXPECT_EQ(path, Wide(program));
    // The record's cut text gives way to the handed file's path.
    EXPECT_EQ(KernelFile::DocumentPath(Wide(program).substr(0, 1023), true, file.Get()), Wide(program));

    // Deleted since it was opened: still the file's path, without the kernel's suffix.
    ASSERT_EQ(::unlink(program.c_str()), 0);
    ASSERT_TRUE(KernelFile::PathOf(file.Get(), &path));
    EXPECT_EQ(path, Wide(program));
}

TEST(KernelFileTest, NoFileOrNoPathLeavesTheRecordsTextMarkedWhenCut) {
    testing::PipeEnds pipe;
    ASSERT_TRUE(pipe.Open(O_CLOEXEC));
    std::u16string path = u"untouched";
    EXPECT_FALSE(KernelFile::PathOf(-1, &path));
    EXPECT_FALSE(KernelFile::PathOf(pipe[0], &path)) << "a pipe is no file";
    EXPECT_EQ(path, u"untouched");

    const struct {
        const char16_t* text;
        bool cut;
        std::u16string shown;
    } cases[] = {
        {u"/short/path", false, u"/short/path"},
        {u"/long/pa", true, std::u16string(u"/long/pa") + std::u16string(KernelFile::kCutMark)},
        {u"", true, std::u16string(KernelFile::kCutMark)},
    };
    for (const auto& c : cases) {
        const std::u16string shown = KernelFile::DocumentPath(c.text, c.cut, pipe[0]);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(KernelFile::IsMarkedCut(shown), c.cut);
    }
}

}  // namespace
}  // namespace gardelin
