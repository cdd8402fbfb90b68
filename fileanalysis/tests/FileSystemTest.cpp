// Path facts and directory listings over real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileanalysis/FileSystem.h"
#include "foundation/Time.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::WriteFile;

const fs::path kPeFixtures = fs::path(GARDELIN_SOURCE_DIR) / "fileanalysis" / "tests" / "fixtures" / "pe";

std::u16string Wide(const std::string& text) {
    return Unicode(text).Wide();
}

TEST(FileSystem, DetailsOfAFileADirectoryAndALink) {
    testing::TempDir dir("filesystem");
    WriteFile(dir / "file.txt", "hello");
    ::chmod((dir / "file.txt").c_str(), 0444);
    ASSERT_EQ(::symlink("file.txt", (dir / "link").c_str()), 0);
    FileDetailsOptions withTimes;
    withTimes.times = true;

    FileDetails file;
    ASSERT_EQ(FileSystem::GetFileDetails(Wide(dir / "file.txt"), &file, withTimes), Status::Success);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "file.txt").c_str(), &st), 0);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.attributes, 0x1u);  // read-only
    EXPECT_EQ(file.lastWriteTime, WinTime::FromUnixTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    EXPECT_EQ(file.lastAccessTime, WinTime::FromUnixTime(st.st_atim.tv_sec, st.st_atim.tv_nsec));
    EXPECT_EQ(file.changeTime, WinTime::FromUnixTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
    EXPECT_NE(file.creationTime, 0u);
    EXPECT_EQ(file.inode, st.st_ino);
    EXPECT_FALSE(file.peInfoPresent);
    EXPECT_TRUE(file.hashes.md5.empty());

    for (const std::string& path : {dir.Path(), dir.Path() + "/"}) {
        SCOPED_TRACE(path);
        FileDetails directory;
        directory.size = 99;
        ASSERT_EQ(FileSystem::GetFileDetails(Wide(path), &directory, {}), Status::Success);
        EXPECT_EQ(directory.path, Wide(dir.Path() + "/"));
        EXPECT_EQ(directory.size, 0u);
        EXPECT_EQ(directory.attributes & 0x10u, 0x10u);
        EXPECT_EQ(directory.lastWriteTime, 0u);  // times not asked for
    }

    FileDetails link;
    ASSERT_EQ(FileSystem::GetFileDetails(Wide(dir / "link"), &link, {}), Status::Success);
    EXPECT_EQ(link.attributes, 0x400u);
    EXPECT_EQ(link.size, 8u);  // the link itself, not the file it names

    EXPECT_EQ(WinTime::FromUnixTime(0, 0), 116444736000000000u);
    EXPECT_EQ(WinTime::FromUnixTime(-11644473601LL, 0), 0u);
}

TEST(FileSystem, MissingPathsAndBadArguments) {
    testing::TempDir dir("filesystem");
    WriteFile(dir / "file", "x");
    for (const std::string& path : {dir / "missing", dir / "missing/below", dir / "file/below"}) {
        SCOPED_TRACE(path);
        FileDetails details;
        EXPECT_EQ(FileSystem::GetFileDetails(Wide(path), &details, {}), Status::ResolvePathFailed);
        EXPECT_EQ(details.path, Wide(path));
        EXPECT_EQ(details.attributes, 0u);
        EXPECT_EQ(details.size, 0u);
    }
    FileDetails details;
    EXPECT_EQ(FileSystem::GetFileDetails(u"", &details, {}), Status::InvalidParameter);
    EXPECT_EQ(FileSystem::GetFileDetailsU(Unicode(dir / "missing"), &details, {}), Status::ResolvePathFailed);
}

TEST(FileSystem, HashesAndPeFactsOnRequest) {
    testing::TempDir dir("filesystem");
    WriteFile(dir / "abc", "abc");
    FileDetailsOptions hashes;
    hashes.hashes = true;
    FileDetails text;
    text.hashes.sha1 = "kept";  // only empty digests are computed
    ASSERT_EQ(FileSystem::GetFileDetails(Wide(dir / "abc"), &text, hashes), Status::Success);
    EXPECT_EQ(text.hashes.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(text.hashes.sha1, "kept");
    EXPECT_EQ(text.hashes.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    FileDetailsOptions pe;
    pe.peInfo = true;
    pe.importHash = true;
    FileDetails image;
    ASSERT_EQ(FileSystem::GetFileDetails(Wide((kPeFixtures / "pelib32.dll").string()), &image, pe),
              Status::Success);
    EXPECT_TRUE(image.peInfoPresent);
    EXPECT_TRUE(image.peInfo.fullyParsed);
    // The value python3-pefile gives for this fixture.
    EXPECT_EQ(image.importHash, "3ec9b3dd5b311cd77d08825db6caa7b7");

    // A file that is no PE image: the parse fails, the call does not.
    FileDetails notPe;
    ASSERT_EQ(FileSystem::GetFileDetails(Wide(dir / "abc"), &notPe, pe), Status::Success);
    EXPECT_FALSE(notPe.peInfoPresent);
    EXPECT_TRUE(notPe.importHash.empty());
}

TEST(FileSystem, ListDirectoryGivesFilesOnlyWithOrWithoutTrailingSlash) {
    testing::TempDir dir("filesystem");
    WriteFile(dir / "a.txt", "a");
    WriteFile(dir / "b.bin", "b");
    fs::create_directory(dir / "sub");
    WriteFile(dir / "sub/inner", "i");
    ASSERT_EQ(::symlink("a.txt", (dir / "link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "link-to-dir").c_str()), 0);

    const std::vector<std::string> files = {dir / "a.txt", dir / "b.bin"};
    const std::vector<std::string> everything = {dir / "a.txt", dir / "b.bin", dir / "link-to-dir",
                                                 dir / "link-to-file", dir / "sub"};
    const struct {
        std::string path;
        bool filesOnly;
        const std::vector<std::string>* expected;
    } cases[] = {
        {dir.Path(), true, &files},
        {dir.Path() + "/", true, &files},
        {dir.Path() + "/", false, &everything},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path + (row.filesOnly ? " files only" : " all"));
        std::vector<Unicode> entries;
        ASSERT_EQ(FileSystem::ListDirectory(Unicode(row.path), &entries, row.filesOnly), Status::Success);
        std::vector<std::string> names;
        for (const Unicode& entry : entries) names.push_back(entry.GetUtf8(true));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, *row.expected);
    }

    std::vector<Unicode> entries;
    EXPECT_EQ(FileSystem::ListDirectory(Unicode(dir / "missing"), &entries, true), Status::InvalidFile);
    // A link is never followed, not even as the directory listed.
    EXPECT_EQ(FileSystem::ListDirectory(Unicode(dir / "link-to-dir"), &entries, true), Status::InvalidFile);
    EXPECT_EQ(FileSystem::ListDirectory(Unicode(dir / "a.txt"), &entries, true), Status::InvalidFile);
    EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace gardelin
