// The compound-file reader of DocInfo: written files read back stream for stream (checked
// against python3-olefile as an independent reader), padding of a truncated last sector,
// the header's refusals, and the hostile structures: looping DIFAT and FAT chains, an
// oversized directory, a missing mini stream and stream sizes that disagree with chains.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "fileanalysis/testing/CfbWriter.h"
#include "fileanalysis/testing/ProgramOutput.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"

namespace gardelin {
namespace {

using testing::CfbImage;
using testing::CfbWriter;
namespace Field = testing::CfbEntryField;

std::string Bytes(size_t count, char seed) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 61));
    return out;
}

SharedHandle<Buffer> ToBuffer(const std::vector<uint8_t>& bytes) {
    return MakeShared<Buffer>(bytes.data(), bytes.size());
}

// The compound-file steps that run before the VBA project is read.
Status ReadStructure(DocInfo& doc) {
    for (auto step : {&DocInfo::ParseHeader, &DocInfo::ReadDifat, &DocInfo::ReadFat, &DocInfo::ReadDirectory,
                      &DocInfo::ReadMiniStream, &DocInfo::ReadMiniFat}) {
        const Status status = (doc.*step)();
        if (status != Status::Success) return status;
    }
    return Status::Success;
}

std::string Hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

// Every stream the reader finds: name -> hexadecimal bytes.
std::map<std::string, std::string> OurStreams(const std::vector<uint8_t>& bytes) {
    DocInfo doc;
    doc.SetContent(ToBuffer(bytes));
    EXPECT_EQ(ReadStructure(doc), Status::Success);
    std::map<std::string, std::string> streams;
    for (const auto& entry : doc.Directory()) {
        if (entry->objectType != 2) continue;
        Buffer stream;
        EXPECT_EQ(doc.ReadStream(*entry, &stream), Status::Success);
        streams[Unicode(std::u16string(entry->Name())).GetUtf8(false)] = Hex(stream.Data(), stream.Size());
    }
    return streams;
}

// The same as python3-olefile reads it (leaf names; the fixtures keep them unique).
std::map<std::string, std::string> OlefileStreams(const std::vector<uint8_t>& bytes) {
    gardelin::testing::TempDir dir("cfb");
    const std::string path = dir / "doc.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const std::string script =
        "import sys, olefile\n"
        "ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
        "for path in ole.listdir(streams=True, storages=False):\n"
        "    print(path[-1] + '\\t' + ole.openstream(path).read().hex())\n";
    const std::string scriptPath = dir / "read.py";
    std::ofstream(scriptPath) << script;
    const gardelin::testing::ProgramOutput run = gardelin::testing::RunProgram({"/usr/bin/python3", scriptPath, path});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& output = run.output;
    std::map<std::string, std::string> streams;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) streams[line.substr(0, tab)] = line.substr(tab + 1);
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return streams;
}

TEST(DocInfoCompoundFile, WrittenFilesReadAsOlefileReadsThem) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> streams;
        uint32_t minFatSectors;
    };
    const std::vector<Case> cases = {
        {"mini streams only", {{"VBA/dir", Bytes(300, 'a')}, {"PROJECT", "ID=\"x\"\r\n"}}, 0},
        {"sector streams, nested storages and an empty stream",
         {{"Macros/VBA/Module1", Bytes(9000, 'b')}, {"Macros/PROJECT", Bytes(4096, 'c')},
          {"WordDocument", Bytes(513, 'd')}, {"Empty", ""}},
         0},
        {"FAT sectors reached through a DIFAT chain", {{"Big", Bytes(5000, 'e')}, {"Small", Bytes(65, 'f')}}, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter writer;
        for (const auto& [path, bytes] : c.streams) writer.AddStream(path, bytes);
        const CfbImage image = writer.Write({.minFatSectors = c.minFatSectors});
        EXPECT_EQ(image.difatSectors.empty(), c.minFatSectors <= 109);
        const auto ours = OurStreams(image.bytes);
        EXPECT_EQ(ours.size(), c.streams.size());
        EXPECT_EQ(ours, OlefileStreams(image.bytes));
    }
}

TEST(DocInfoCompoundFile, TruncatedLastSectorIsPaddedAndSizeStaysTheDocuments) {
    CfbWriter writer;
    writer.AddStream("Stream", Bytes(200, 'a'));
    CfbImage image = writer.Write();
    const std::vector<uint8_t> whole = image.bytes;

    // 600 bytes: the header and 88 bytes of the only sector.
    {
        gardelin::testing::LogCapture log;
        DocInfo doc;
        doc.SetContent(ToBuffer(std::vector<uint8_t>(whole.begin(), whole.begin() + 600)));
        ASSERT_EQ(doc.ParseHeader(), Status::Success);
        EXPECT_EQ(doc.GetSize(), 600U);
        EXPECT_EQ(doc.Padding(), 424U);
        EXPECT_EQ(doc.SectorCount(), 1U);
        EXPECT_TRUE(log.Contains("Invalid sector size (88) detected in document"));
        EXPECT_TRUE(log.Contains("Original file size is 600 bytes"));
        EXPECT_TRUE(log.Contains("New file size with zero padding to complete the final sector is 1024 bytes"));
    }
    // A written file whose zero tail is cut reads exactly as the whole one.
    size_t used = whole.size();
    while (whole[used - 1] == 0) --used;
    ASSERT_NE(used % 512, 0U);
    EXPECT_EQ(OurStreams(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(used))),
              OurStreams(whole));
}

TEST(DocInfoCompoundFile, HeaderRefusalsAndTheCutoff) {
    CfbWriter writer;
    writer.AddStream("Stream", Bytes(100, 'a'));
    const CfbImage good = writer.Write();
    struct Case {
        const char* what;
        size_t offset;
        uint16_t value;
        Status expected;
    };
    const Case cases[] = {
        {"signature", 4, 0x0000, Status::InvalidFile},
        {"4096-byte sectors", 0x1E, 12, Status::InvalidFile},
        {"128-byte mini sectors", 0x20, 7, Status::InvalidFile},
        {"cutoff 8192 (taken as 4096)", 0x38, 0x2000, Status::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbImage image = good;
        image.PutU16(c.offset, c.value);
        gardelin::testing::LogCapture log;
        DocInfo doc;
        doc.SetContent(ToBuffer(image.bytes));
        EXPECT_EQ(ReadStructure(doc), c.expected);
        if (c.expected == Status::Success) {
            EXPECT_EQ(log.Count("Document mini stream cutoff size in the header [8192] is not mandatory size "
                                "[4096]. Setting to mandatory size."),
                      1U);
            Buffer stream;
            ASSERT_EQ(doc.ReadStream(*doc.Directory().at(1), &stream), Status::Success);
            EXPECT_EQ(stream.View(), Bytes(100, 'a'));
        }
    }
    DocInfo tooShort;
    tooShort.SetContent(ToBuffer(std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + 511)));
    EXPECT_EQ(tooShort.ParseHeader(), Status::InvalidFile);
    DocInfo empty;
    EXPECT_EQ(empty.ParseHeader(), Status::UnexpectedFailure);
}

TEST(DocInfoCompoundFile, DifatChainThatLoopsOrGrowsTooLongIsRefused) {
    CfbWriter writer;
    writer.AddStream("Stream", Bytes(100, 'a'));
    const CfbImage chained = writer.Write({.minFatSectors = 120});
    ASSERT_EQ(chained.difatSectors.size(), 1U);

    CfbImage looping = chained;
    looping.PutU32(CfbImage::SectorOffset(chained.difatSectors[0]) + 127 * 4, chained.difatSectors[0]);
    {
        gardelin::testing::LogCapture log;
        DocInfo doc;
        doc.SetContent(ToBuffer(looping.bytes));
        ASSERT_EQ(doc.ParseHeader(), Status::Success);
        EXPECT_EQ(doc.ReadDifat(), Status::InvalidFile);
        EXPECT_TRUE(log.Contains("Infinite loop detected in document DIFAT"));
    }

    // Eight DIFAT sectors of non-free entries: 109 + 8 x 127 FAT sectors pass the cap of
    // 1024 before the chain ends.
    CfbImage growing = chained;
    growing.bytes.resize(512 + 16 * 512);
    for (uint32_t s = 0; s < 8; ++s) {
        const size_t base = CfbImage::SectorOffset(s);
        for (size_t k = 0; k < 127; ++k) growing.PutU32(base + k * 4, 0);
        growing.PutU32(base + 127 * 4, s + 1 < 8 ? s + 1 : testing::kCfbEndOfChain);
    }
    growing.PutU32(0x44, 0);
    {
        gardelin::testing::LogCapture log;
        DocInfo doc;
        doc.SetContent(ToBuffer(growing.bytes));
        ASSERT_EQ(doc.ParseHeader(), Status::Success);
        EXPECT_EQ(doc.ReadDifat(), Status::InvalidFile);
        EXPECT_FALSE(log.Contains("Infinite loop"));
    }
}

TEST(DocInfoCompoundFile, ChainsThatLoopOrLeaveTheTablesFail) {
    CfbWriter writer;
    writer.AddStream("Big", Bytes(100 * 512, 'a'));
    writer.AddStream("Small", Bytes(200, 'b'));
    const CfbImage good = writer.Write();
    const uint32_t big = good.EntryIndex("Big");
    const uint32_t small = good.EntryIndex("Small");
    const uint32_t bigStart = good.GetU32(good.EntryOffset(big) + Field::kStartingSector);
    const uint32_t smallStart = good.GetU32(good.EntryOffset(small) + Field::kStartingSector);
    const size_t miniFat = CfbImage::SectorOffset(good.miniFatSectors.at(0));

    struct Case {
        const char* what;
        void (*mutate)(CfbImage&, uint32_t bigStart, uint32_t smallStart, size_t miniFat);
        uint32_t entry;
        Status expected;
    };
    const Case cases[] = {
        {"FAT chain back to its start",
         [](CfbImage& i, uint32_t b, uint32_t, size_t) { i.SetFatEntry(b + 9, b); }, big, Status::InvalidFile},
        {"long FAT chain back into itself",
         [](CfbImage& i, uint32_t b, uint32_t, size_t) { i.SetFatEntry(b + 99, b + 70); }, big, Status::InvalidFile},
        {"FAT chain into a free sector",
         [](CfbImage& i, uint32_t b, uint32_t, size_t) { i.SetFatEntry(b + 3, testing::kCfbFreeSect); }, big,
         Status::InvalidFile},
        {"miniFAT chain back to its start",
         [](CfbImage& i, uint32_t, uint32_t s, size_t m) { i.PutU32(m + (s + 3) * 4, s); }, small,
         Status::InvalidFile},
        {"miniFAT chain out of the mini stream",
         [](CfbImage& i, uint32_t, uint32_t s, size_t m) { i.PutU32(m + (s + 3) * 4, 200); }, small,
         Status::InvalidFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbImage image = good;
        c.mutate(image, bigStart, smallStart, miniFat);
        DocInfo doc;
        doc.SetContent(ToBuffer(image.bytes));
        ASSERT_EQ(ReadStructure(doc), Status::Success);
        Buffer stream;
        EXPECT_EQ(doc.ReadStream(*doc.Directory().at(c.entry), &stream), c.expected);
    }

    // A directory chain that loops ends the parse.
    CfbWriter many;
    for (int i = 0; i < 10; ++i) many.AddStream("S" + std::to_string(i), "");
    CfbImage looping = many.Write();
    ASSERT_GE(looping.directorySectors.size(), 2U);
    looping.SetFatEntry(looping.directorySectors[1], looping.directorySectors[0]);
    DocInfo doc;
    doc.SetContent(ToBuffer(looping.bytes));
    EXPECT_EQ(ReadStructure(doc), Status::InvalidFile);
}

TEST(DocInfoCompoundFile, DirectoryKeepsItsFirst4096Entries) {
    CfbWriter writer;
    for (int i = 0; i < 4999; ++i) writer.AddStream("S" + std::to_string(i), "");
    const CfbImage image = writer.Write();
    gardelin::testing::LogCapture log;
    DocInfo doc;
    doc.SetContent(ToBuffer(image.bytes));
    ASSERT_EQ(ReadStructure(doc), Status::Success);
    EXPECT_EQ(doc.Directory().size(), 4096U);
    EXPECT_EQ(log.Count("Unusually high number of dir entries"), 1U);
    EXPECT_EQ(std::u16string(doc.Directory().back()->Name()), u"S4094");
}

TEST(DocInfoCompoundFile, RootAtEndOfChainLeavesNoMiniStream) {
    CfbWriter writer;
    writer.AddStream("Small", Bytes(100, 'a'));
    writer.AddStream("Big", Bytes(4096, 'b'));
    CfbImage image = writer.Write();
    image.SetEntryU32(0, Field::kStartingSector, testing::kCfbEndOfChain);
    DocInfo doc;
    doc.SetContent(ToBuffer(image.bytes));
    ASSERT_EQ(ReadStructure(doc), Status::Success);
    EXPECT_TRUE(doc.MiniStream().IsEmpty());
    Buffer stream;
    EXPECT_EQ(doc.ReadStream(*doc.Directory().at(image.EntryIndex("Small")), &stream), Status::InvalidFile);
    ASSERT_EQ(doc.ReadStream(*doc.Directory().at(image.EntryIndex("Big")), &stream), Status::Success);
    EXPECT_EQ(stream.View(), Bytes(4096, 'b'));
}

TEST(DocInfoCompoundFile, RecordedSizeCutsOrKeepsTheChain) {
    CfbWriter writer;
    writer.AddStream("Big", Bytes(5000, 'a'));
    const CfbImage good = writer.Write();
    const uint32_t big = good.EntryIndex("Big");
    struct Case {
        const char* what;
        uint32_t low;
        uint32_t high;
        size_t expected;
    };
    const Case cases[] = {
        {"smaller than the chain", 4500, 0, 4500},
        {"larger than the chain", 9000, 0, 5120},
        {"high word set", 10, 1, 5120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbImage image = good;
        image.SetEntryU32(big, Field::kSizeLow, c.low);
        image.SetEntryU32(big, Field::kSizeHigh, c.high);
        DocInfo doc;
        doc.SetContent(ToBuffer(image.bytes));
        ASSERT_EQ(ReadStructure(doc), Status::Success);
        Buffer stream;
        ASSERT_EQ(doc.ReadStream(*doc.Directory().at(big), &stream), Status::Success);
        ASSERT_EQ(stream.Size(), c.expected);
        EXPECT_EQ(stream.View().substr(0, 4500), Bytes(4500, 'a'));
    }
}

}  // namespace
}  // namespace gardelin
