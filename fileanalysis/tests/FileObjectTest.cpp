// The file object and its process-wide cache, over real files in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fileanalysis/FileObject.h"
#include "fileanalysis/testing/PeBuilder.h"
#include "fileanalysis/testing/VbaProjectWriter.h"
#include "foundation/Memory.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/WallClockAhead.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::WriteFile;

const fs::path kPeFixture = fs::path(GARDELIN_SOURCE_DIR) / "fileanalysis" / "tests" / "fixtures" / "pe" / "pelib32.dll";
constexpr char kComputing[] = "Computing 0x";
constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

std::u16string Wide(const std::string& text) {
    return Unicode(text).Wide();
}

struct timespec MTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void SetMTime(const std::string& path, struct timespec mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileObjectTest : public ::testing::Test {
protected:
    void SetUp() override { FileObject::ClearCache(); }
    void TearDown() override { FileObject::ClearCache(); }

    SharedHandle<FileObject> Get(const std::string& path) {
        SharedHandle<FileObject> object;
        EXPECT_EQ(FileObject::GetOrCreate(Wide(path), &object), Status::Success);
        return object;
    }

    testing::TempDir dir_{"fileobject"};
    testing::WallClockAhead clock_;
};

TEST_F(FileObjectTest, CacheSharesObjectsByExactPathAndEvictsTheOldest) {
    WriteFile(dir_ / "first", "1");
    WriteFile(dir_ / "Case", "upper");
    WriteFile(dir_ / "case", "lower");
    SharedHandle<FileObject> first = Get(dir_ / "first");
    EXPECT_EQ(Get(dir_ / "first").Get(), first.Get());
    EXPECT_NE(Get(dir_ / "Case").Get(), Get(dir_ / "case").Get());
    EXPECT_EQ(FileObject::CacheSize(), 3u);

    SharedHandle<FileObject> missing;
    EXPECT_EQ(FileObject::GetOrCreate(Wide(dir_ / "missing"), &missing), Status::InvalidFile);
    EXPECT_FALSE(missing);
    EXPECT_EQ(FileObject::CacheSize(), 3u);

    for (int i = 0; i < 500; ++i) {
        const std::string path = dir_ / ("other-" + std::to_string(i));
        WriteFile(path, "");
        ASSERT_TRUE(Get(path));
    }
    EXPECT_EQ(FileObject::CacheSize(), 500u);
    // The evicted object lives on with its holder; the path gets a new one.
    SharedHandle<FileObject> again = Get(dir_ / "first");
    EXPECT_NE(again.Get(), first.Get());
    EXPECT_EQ(first->Path(), Wide(dir_ / "first"));

    SharedHandle<FileObject> narrow;
    EXPECT_EQ(FileObject::GetOrCreateNarrow(dir_ / "first", &narrow), Status::Success);
    EXPECT_EQ(narrow.Get(), again.Get());
}

TEST_F(FileObjectTest, PeImageGetsDigestsSignatureAndPeInformationAsAsked) {
    const std::string path = dir_ / "pelib32.dll";
    fs::copy_file(kPeFixture, path);
    SharedHandle<FileObject> object = Get(path);

    FileDetails details;
    ASSERT_EQ(object->GetInfo(0x17, &details, false), Status::Success);
    EXPECT_EQ(details.hashes.md5.size(), 32u);
    EXPECT_EQ(details.hashes.sha1.size(), 40u);
    EXPECT_EQ(details.hashes.sha256.size(), 64u);
    EXPECT_TRUE(details.peInfo.signer.checked);
    EXPECT_FALSE(details.peInfo.signer.trustStatus.empty());
    EXPECT_FALSE(details.peInfoPresent);
    EXPECT_TRUE(details.importHash.empty());

    ASSERT_EQ(object->GetInfo(0x3F, &details, false), Status::Success);
    EXPECT_TRUE(details.peInfoPresent);
    EXPECT_TRUE(details.peInfo.fullyParsed);
    EXPECT_TRUE(details.peInfo.signer.checked);                         // kept across the parse
    EXPECT_EQ(details.importHash, "3ec9b3dd5b311cd77d08825db6caa7b7");  // as python3-pefile gives it
    EXPECT_EQ(details.size, fs::file_size(path));
    int32_t type = 0;
    EXPECT_EQ(object->GetFileType(&type), Status::Success);
    EXPECT_EQ(type, FileType::Pe);
}

TEST_F(FileObjectTest, TextFileKeepsItsDigestsWhenTheRestFails) {
    const std::string path = dir_ / "notes.txt";
    WriteFile(path, "abc");
    SharedHandle<FileObject> object = Get(path);
    FileDetails details;
    EXPECT_EQ(object->GetInfo(0x3F, &details, false), Status::InvalidFile);
    EXPECT_TRUE(details.hashes.md5.empty());  // nothing copied on failure

    ASSERT_EQ(object->GetInfo(0x3F, &details, true), Status::Success);
    EXPECT_EQ(details.hashes.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_FALSE(details.peInfoPresent);
    EXPECT_TRUE(details.importHash.empty());
}

TEST_F(FileObjectTest, EachNewVersionOfTheFileIsComputedOnceAgain) {
    const std::string path = dir_ / "data.bin";
    WriteFile(path, "version one");
    SharedHandle<FileObject> object = Get(path);
    testing::LogCapture log;
    FileDetails details;

    ASSERT_EQ(object->GetInfo(0x07, &details, false), Status::Success);
    const std::string firstMd5 = details.hashes.md5;
    ASSERT_EQ(object->GetInfo(0x07, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 1u);

    // A touch of the modification time.
    struct timespec mtime = MTime(path);
    SetMTime(path, {mtime.tv_sec + 5, mtime.tv_nsec});
    ASSERT_EQ(object->GetInfo(0x07, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 2u);
    EXPECT_EQ(details.hashes.md5, firstMd5);

    // A rewrite of the same size that leaves the modification time as it was.
    mtime = MTime(path);
    WriteFile(path, "version two");
    SetMTime(path, mtime);
    ASSERT_EQ(object->GetInfo(0x07, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 3u);
    const std::string secondMd5 = details.hashes.md5;
    EXPECT_NE(secondMd5, firstMd5);

    // Another file of the same size and time renamed over the path.
    WriteFile(dir_ / "replacement", "version 3!!");
    SetMTime(dir_ / "replacement", MTime(path));
    ASSERT_EQ(::rename((dir_ / "replacement").c_str(), path.c_str()), 0);
    ASSERT_EQ(object->GetInfo(0x07, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 4u);
    EXPECT_NE(details.hashes.md5, secondMd5);
    EXPECT_TRUE(object->IsUnchanged());
}

TEST_F(FileObjectTest, FactsLearntWhileTheFileWasFreshAreNotServedLater) {
    // File times move in clock ticks: a write landing in the tick of the change time read
    // would leave the version as it was, so nothing learnt then is kept.
    clock_.Set(0);
    const std::string path = dir_ / "growing.bin";
    WriteFile(path, "abc");
    SharedHandle<FileObject> object = Get(path);
    testing::LogCapture log;
    FileDetails details;
    int32_t type = -1;
    ASSERT_EQ(object->GetInfo(FileObject::RequestMd5, &details, false), Status::Success);
    EXPECT_EQ(details.hashes.md5, "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(object->GetFileType(&type), Status::Success);
    ASSERT_EQ(object->GetInfo(FileObject::RequestMd5, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 2u);
    EXPECT_FALSE(object->IsUnchanged());

    // Settled now, the same version: the facts read while it was fresh are dropped, and those
    // read from now on kept.
    clock_.Set(60);
    ASSERT_EQ(object->GetInfo(FileObject::RequestMd5, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 3u);
    ASSERT_EQ(object->GetInfo(FileObject::RequestMd5, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 3u);
    EXPECT_TRUE(object->IsUnchanged());
}

// Write scoring and a start's judgement share the object of a path. While the file was
// fresh (written moments ago), each refresh by one reader dropped the shared details, and
// GetInfo copied them only after its own compute: the other reader's answer lacked the
// SHA-256 it had just computed, the block list missed the start, and a blocked program
// written and started at once ran. Each request now answers with what it read itself.
TEST_F(FileObjectTest, EachRequestAnswersWithWhatItReadWhileAnotherReaderDropsTheFreshDetails) {
    clock_.Set(0);
    const std::string path = dir_ / "fresh.dll";
    fs::copy_file(kPeFixture, path);
    // The facts to expect, from a copy of its own.
    const std::string copy = dir_ / "expected.dll";
    fs::copy_file(kPeFixture, copy);
    FileDetails expected;
    ASSERT_EQ(Get(copy)->GetInfo(0x3F, &expected, false), Status::Success);
    SharedHandle<FileObject> object = Get(path);
    ASSERT_EQ(expected.hashes.sha256.size(), 64u);

    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) (void)object->IsUnchanged();
    });
    int lacking = 0;
    for (int i = 0; i < 100; ++i) {
        FileDetails details;
        // As malware scoring asks: the signature check after the digests is what gave the
        // other reader its time.
        ASSERT_EQ(object->GetInfo(FileObject::RequestMd5 | FileObject::RequestSha256 | FileObject::RequestImpHash |
                                      FileObject::RequestPeInfo | FileObject::RequestSignature,
                                  &details, true),
                  Status::Success);
        if (details.hashes.sha256 != expected.hashes.sha256 || details.hashes.md5 != expected.hashes.md5 ||
            !details.peInfoPresent || details.importHash != expected.importHash || !details.peInfo.signer.checked) {
            ++lacking;
        }
    }
    stop.store(true);
    other.join();
    EXPECT_EQ(lacking, 0) << "answers without the facts their own request computed, of 100";
}

TEST_F(FileObjectTest, DocumentImportHashIsThatOfNoImports) {
    const std::string path = dir_ / "doc.xml";
    WriteFile(path, "<?xml version=\"1.0\"?><w:docSuppData><w:binData>QUJD</w:binData></w:docSuppData>");
    FileDetails details;
    ASSERT_EQ(Get(path)->GetInfo(FileObject::RequestImpHash, &details, false), Status::Success);
    EXPECT_EQ(details.importHash, kEmptyMd5);
    EXPECT_FALSE(details.peInfoPresent);
}

TEST_F(FileObjectTest, MacroDocumentGetsItsFeaturesOnce) {
    const std::vector<uint8_t> document = testing::VbaProjectWriter::Document(
        {.modules = {
             {.name = "Module1",
              .source =
                  "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n  Shell \"calc\"\r\nEnd Sub\r\n"}}});
    const std::string path = dir_ / "macro.doc";
    WriteFile(path, std::string(document.begin(), document.end()));
    SharedHandle<FileObject> object = Get(path);
    testing::LogCapture log;
    FileDetails details;
    ASSERT_EQ(object->GetInfo(FileObject::RequestFeatures | FileObject::RequestImpHash, &details, false),
              Status::Success);
    EXPECT_TRUE(details.docInfoPresent);
    EXPECT_FALSE(details.peInfoPresent);
    EXPECT_EQ(details.docInfo.Modules().size(), 1u);
    EXPECT_EQ(details.importHash, kEmptyMd5);
    float* features = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(object->GetFeatures(&features, &count), Status::Success);
    EXPECT_EQ(count, DocInfo::kFeatureCount);
    Memory::Free(features);
    ASSERT_EQ(object->GetInfo(FileObject::RequestFeatures, &details, false), Status::Success);
    EXPECT_EQ(log.Count(kComputing), 1u);
}

TEST_F(FileObjectTest, ImageWhoseLastSectionEndsBeyondTheFileGetsNoPeInformation) {
    std::vector<uint8_t> image = testing::PeBuilder()
                                     .AddSection(".text", std::vector<uint8_t>(0x400, 0xC3))
                                     .Import("kernel32.dll", {"ExitProcess"})
                                     .AddSection(".tail", std::vector<uint8_t>(0x600, 0x11))
                                     .Build();
    image.resize(image.size() - 0x400);
    const std::string path = dir_ / "cut.exe";
    WriteFile(path, std::string(image.begin(), image.end()));
    SharedHandle<FileObject> object = Get(path);
    FileDetails details;
    EXPECT_EQ(object->GetInfo(FileObject::RequestPeInfo | FileObject::RequestImpHash, &details, false),
              Status::InvalidFile);
    ASSERT_EQ(object->GetInfo(FileObject::RequestPeInfo, &details, true), Status::Success);
    EXPECT_FALSE(details.peInfoPresent);
    EXPECT_TRUE(details.importHash.empty());
}

TEST_F(FileObjectTest, DirectoryHasNothingToCompute) {
    fs::create_directory(dir_ / "sub");
    testing::LogCapture log;
    FileDetails details;
    ASSERT_EQ(Get(dir_ / "sub")->GetInfo(0x7F, &details, false), Status::Success);
    EXPECT_EQ(details.path, Wide(dir_ / "sub/"));
    EXPECT_EQ(details.size, 0u);
    EXPECT_EQ(details.attributes & 0x10u, 0x10u);
    EXPECT_TRUE(details.hashes.md5.empty());
    EXPECT_EQ(log.Count(kComputing), 0u);
}

TEST_F(FileObjectTest, VanishedFileFailsItsRefresh) {
    const std::string path = dir_ / "gone";
    WriteFile(path, "x");
    SharedHandle<FileObject> object = Get(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    FileDetails details;
    EXPECT_EQ(object->GetInfo(0x01, &details, false), Status::ResolvePathFailed);
    EXPECT_EQ(object->GetCurrentInfo(&details), Status::ResolvePathFailed);
    EXPECT_FALSE(object->IsUnchanged());
}

}  // namespace
}  // namespace gardelin
