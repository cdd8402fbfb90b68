// Content-type detection over small hand-made files, and the FileInfo factory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "fileanalysis/FileInfo.h"
#include "fileanalysis/PeInfo.h"
#include "fileanalysis/testing/CfbWriter.h"
#include "fileanalysis/testing/ZipWriter.h"
#include "foundation/Buffer.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"

namespace gardelin {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

SharedHandle<Buffer> ToBuffer(const Bytes& bytes) {
    return MakeShared<Buffer>(bytes.data(), bytes.size());
}

void PutU32(Bytes* bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes->data() + offset, &value, 4);
}

// "MZ", the signature offset at 0x3C and, when it fits, "PE\0\0" there.
Bytes MzImage(size_t size, uint32_t signatureOffset) {
    Bytes bytes(size, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    if (size >= 0x40) PutU32(&bytes, 0x3C, signatureOffset);
    if (signatureOffset < size && size - signatureOffset >= 4)
        std::memcpy(bytes.data() + signatureOffset, "PE\0\0", 4);
    return bytes;
}

Bytes Zip(const std::vector<std::pair<std::string, Bytes>>& entries) {
    return testing::WriteZip(entries);
}

Bytes CompoundFile(bool withAttribute) {
    testing::CfbWriter writer;
    writer.AddStream("VBA/dir", std::string_view("dir stream bytes"));
    writer.AddStream("VBA/Module1", withAttribute ? std::string_view("\0Attribut\0e VB_Name", 19)
                                                  : std::string_view("Sub Main()\r\nEnd Sub\r\n"));
    return writer.Write().bytes;
}

const std::string kMhtml =
    "MIME-Version: 1.0\r\nContent-Type: multipart/related\r\n\r\n"
    "This document is a Single File Web Page, also known as a Web Archive file.\r\n"
    "------=_NextPart\r\nContent-Type: application/x-mso\r\n\r\nQUJD\r\n";
const std::string kWordXml =
    "<?xml version=\"1.0\"?><w:wordDocument><w:docSuppData><w:binData w:name=\"editdata.mso\">QUJD"
    "</w:binData></w:docSuppData></w:wordDocument>";

struct DetectCase {
    const char* name;
    Bytes content;
    int32_t type;
    const char* logged = nullptr;  // a failure text the PE test logs
};

TEST(FileType, DetectsEachKindFromTheBytesAlone) {
    Bytes peWithXml = MzImage(68, 0x40);
    peWithXml.insert(peWithXml.end(), kWordXml.begin(), kWordXml.end());
    const DetectCase cases[] = {
        {"empty", {}, FileType::Other, "(Invalid parameter)"},
        {"7-byte MZ", FromText("MZabcde"), FileType::Other, "(Invalid file)"},
        {"signature offset past the end", MzImage(0x80, 0x1000), FileType::Other, "(Invalid value)"},
        {"signature offset straddling the end", MzImage(0x80, 0x7E), FileType::Other, "(Invalid value)"},
        {"signature offset that wraps", MzImage(0x80, 0xFFFFFFFE), FileType::Other, "(Invalid value)"},
        {"68-byte PE", MzImage(68, 0x40), FileType::Pe},
        {"PE whatever else it holds", peWithXml, FileType::Pe},
        {"zip with VBAPROJECT.BIN in a folder", Zip({{"xl/VBAPROJECT.BIN", CompoundFile(true)}}),
         FileType::OfficeVba},
        {"zip without a project", Zip({{"word/document.xml", FromText("<w:document/>")}}), FileType::Other},
        {"compound file with Attribut", CompoundFile(true), FileType::OfficeVba},
        {"compound file without Attribut", CompoundFile(false), FileType::Other},
        {"MHTML", FromText(kMhtml), FileType::Mhtml},
        {"Word 2003 XML", FromText(kWordXml), FileType::Word2003Xml},
        {"<?xml without docSuppData", FromText("<?xml version=\"1.0\"?><w:binData>QUJD</w:binData>"),
         FileType::Other},
        {"byte-order mark before <?xml", FromText("\xEF\xBB\xBF" + kWordXml), FileType::Other},
        {"blank before <?xml", FromText(" " + kWordXml), FileType::Other},
    };
    for (const DetectCase& row : cases) {
        SCOPED_TRACE(row.name);
        testing::LogCapture log;
        int32_t type = -1;
        EXPECT_EQ(FileType::Detect(ToBuffer(row.content), &type), Status::Success);
        EXPECT_EQ(type, row.type);
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.Contains(row.logged));
        }
    }
}

TEST(FileType, RefusesAMissingBufferAndReportsFileReadFailures) {
    int32_t type = 77;
    EXPECT_EQ(FileType::Detect(SharedHandle<Buffer>(), &type), Status::InvalidParameter);
    EXPECT_EQ(type, 77);
    EXPECT_EQ(FileType::DetectFile(Unicode(""), &type), Status::InvalidParameter);

    testing::TempDir dir("filetype");
    EXPECT_EQ(FileType::DetectFile(Unicode(dir.Path()), &type), Status::InvalidType);
    EXPECT_NE(FileType::DetectFile(Unicode(dir / "missing"), &type), Status::Success);
    EXPECT_EQ(type, 77);

    const Bytes pe = MzImage(68, 0x40);
    std::ofstream(dir / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pe.data()), pe.size());
    EXPECT_EQ(FileType::DetectFile(Unicode(dir / "image.bin"), &type), Status::Success);
    EXPECT_EQ(type, FileType::Pe);
}

TEST(FileType, FactoryMakesTheAnalysisObjectOfEachKind) {
    SharedHandle<FileInfo> pe = FileInfo::CreateFromBuffer(ToBuffer(MzImage(68, 0x40)));
    ASSERT_TRUE(pe.As<PeInfo>());
    EXPECT_FALSE(pe->HasPath());

    const struct {
        const char* name;
        Bytes content;
        int32_t kind;
        int32_t type;
    } documents[] = {
        {"compound file", CompoundFile(true), DocInfo::kKindUnknown, FileType::Other},
        {"MHTML", FromText(kMhtml), DocInfo::kKindMhtml, FileType::Mhtml},
        {"Word 2003 XML", FromText(kWordXml), DocInfo::kKindWord2003Xml, FileType::Word2003Xml},
    };
    for (const auto& row : documents) {
        SCOPED_TRACE(row.name);
        SharedHandle<DocInfo> doc = FileInfo::CreateFromBuffer(ToBuffer(row.content)).As<DocInfo>();
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->GetKind(), row.kind);
        EXPECT_EQ(doc->GetType(), row.type);
        EXPECT_TRUE(doc->HasData());
    }

    testing::LogCapture log;
    EXPECT_FALSE(FileInfo::CreateFromBuffer(ToBuffer(FromText("just some text\n"))));
    EXPECT_TRUE(log.Contains("Function returned error status (Invalid file)"));
    EXPECT_FALSE(FileInfo::CreateFromBuffer(SharedHandle<Buffer>()));
}

TEST(FileType, FactoryFromAPathStoresThePathOnly) {
    testing::TempDir dir("filetype");
    const Bytes pe = MzImage(68, 0x40);
    std::ofstream(dir / "a.exe", std::ios::binary).write(reinterpret_cast<const char*>(pe.data()), pe.size());
    std::ofstream(dir / "page.mht", std::ios::binary) << kMhtml;
    std::ofstream(dir / "notes.txt", std::ios::binary) << "plain text";

    SharedHandle<PeInfo> info = FileInfo::CreateFromPath(Unicode(dir / "a.exe")).As<PeInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetPath().GetUtf8(true), dir / "a.exe");
    EXPECT_EQ(info->GetSize(), 0u);
    EXPECT_TRUE(info->GetMd5().empty());
    EXPECT_TRUE(info->sections.empty());

    SharedHandle<DocInfo> doc = FileInfo::CreateFromPath(Unicode(dir / "page.mht")).As<DocInfo>();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->GetKind(), DocInfo::kKindMhtml);
    EXPECT_EQ(doc->GetPath().GetUtf8(true), dir / "page.mht");

    EXPECT_FALSE(FileInfo::CreateFromPath(Unicode(dir / "notes.txt")));
    EXPECT_FALSE(FileInfo::CreateFromPath(Unicode(dir / "missing")));
    EXPECT_FALSE(FileInfo::CreateFromPath(Unicode("")));
}

}  // namespace
}  // namespace gardelin
