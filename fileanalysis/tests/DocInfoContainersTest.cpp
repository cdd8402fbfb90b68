// Unwrapping macro documents: the kind decision, Office Open XML packages, MHTML and Word
// 2003 XML wrappings of ActiveMime blobs, and the DocInfo record around a whole parse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "fileanalysis/testing/CfbWriter.h"
#include "fileanalysis/testing/OvbaCompressor.h"
#include "fileanalysis/testing/VbaProjectWriter.h"
#include "fileanalysis/testing/ZipWriter.h"
#include "foundation/Compression.h"
#include "foundation/Encoding.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"

namespace gardelin {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::VbaModuleSpec;
using testing::VbaProjectSpec;
using testing::VbaProjectWriter;

const char kSource[] =
    "Attribute VB_Name = \"Module1\"\r\n"
    "Sub AutoOpen()\r\n"
    "  Set s = CreateObject(\"WScript.Shell\")\r\n"
    "End Sub\r\n";

VbaProjectSpec Project(const std::string& source = kSource) {
    VbaProjectSpec spec;
    spec.modules.push_back(VbaModuleSpec{"Module1", source, "", std::nullopt, false});
    return spec;
}

// A compound file holding one module, grown with a filler stream to at least minSize.
Bytes CompoundFile(const std::string& source = kSource, size_t minSize = 0) {
    testing::CfbWriter writer;
    VbaProjectWriter::AddTo(&writer, Project(source));
    if (minSize != 0) writer.AddStream("Filler", std::string(minSize, 'f'));
    return writer.Write().bytes;
}

SharedHandle<Buffer> ToBuffer(const Bytes& bytes) {
    return MakeShared<Buffer>(bytes.data(), bytes.size());
}
SharedHandle<Buffer> ToBuffer(const std::string& text) {
    return MakeShared<Buffer>(text.data(), text.size());
}

Bytes Deflate(const Bytes& input) {
    uLongf length = compressBound(input.size());
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, input.data(), input.size(), 9), Z_OK);
    out.resize(length);
    return out;
}

// An ActiveMime blob: a header whose u16 at 0x1E announces the zlib offset (value + 46),
// filler up to the stream, then the zlib stream of the payload.
Bytes ActiveMime(const Bytes& payload, uint32_t streamOffset = 50, uint16_t announced = 4) {
    Bytes blob(streamOffset, 0);
    const char magic[] = "ActiveMime";
    std::memcpy(blob.data(), magic, std::min(sizeof(magic) - 1, blob.size()));
    if (blob.size() >= 0x20) {
        blob[0x1E] = static_cast<uint8_t>(announced);
        blob[0x1F] = static_cast<uint8_t>(announced >> 8);
    }
    const Bytes stream = Deflate(payload);
    blob.insert(blob.end(), stream.begin(), stream.end());
    return blob;
}

std::string Base64(const Bytes& bytes) {
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(Encoding::Base64Encode(bytes.data(), bytes.size(), &text, &length), Status::Success);
    std::string out(text, length);
    Memory::Free(text);
    return out;
}

// The base64 text cut into lines of 76 characters.
std::string Lines(const std::string& text, const std::string& eol) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + eol;
    return out;
}

std::string Mhtml(const Bytes& blob, const std::string& eol = "\r\n", bool blankAfterHeader = true) {
    std::string page = "MIME-Version: 1.0" + eol + "X-Document-Type: Word" + eol +
                       "Content-Type: multipart/related; boundary=\"----=_NextPart_01\"" + eol + eol +
                       "This document is a Single File Web Page, also known as a Web Archive file." + eol + eol +
                       "------=_NextPart_01" + eol + "Content-Location: file:///C:/D/editdata.mso" + eol +
                       "Content-Transfer-Encoding: base64" + eol + "Content-Type: application/x-mso" + eol;
    if (!blankAfterHeader) return page + Lines(Base64(blob), eol);
    return page + eol + Lines(Base64(blob), eol) + eol + "not base64 at all!" + eol + "------=_NextPart_01--" + eol;
}

std::string WordXml(const Bytes& blob, bool closed = true) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:wordDocument>"
        "<w:docSuppData><w:binData w:name=\"editdata.mso\">\n" +
        Lines(Base64(blob), "\r\n");
    if (closed) xml += "</w:binData></w:docSuppData></w:wordDocument>";
    return xml;
}

Bytes Zip(const std::vector<std::pair<std::string, Bytes>>& entries) {
    return testing::WriteZip(entries);
}

// Rewrites the uncompressed size an archive declares for every entry (local and central
// headers), as a hostile package would.
void ForgeDeclaredSizes(Bytes* zip, uint32_t size) {
    for (size_t i = 0; i + 46 <= zip->size(); ++i) {
        uint32_t signature = 0;
        std::memcpy(&signature, zip->data() + i, 4);
        if (signature == 0x04034b50) std::memcpy(zip->data() + i + 22, &size, 4);
        if (signature == 0x02014b50) std::memcpy(zip->data() + i + 24, &size, 4);
    }
}

// Parses a document held in a buffer and returns its features (empty on failure).
std::vector<float> Features(DocInfo* doc, Status* status) {
    float* vector = nullptr;
    uint32_t count = 0;
    *status = doc->ComputeFeatures(&vector, &count);
    std::vector<float> out;
    if (vector != nullptr) out.assign(vector, vector + count);
    Memory::Free(vector);
    return out;
}

std::string ModuleSource(const DocInfo& doc) {
    if (doc.Modules().empty() || doc.Modules()[0]->data.IsEmpty()) return {};
    return std::string(doc.Modules()[0]->data->View());
}

TEST(DocInfoContainers, EveryWrappingUnwrapsToTheSameProject) {
    const Bytes cfb = CompoundFile();
    const Bytes blob = ActiveMime(cfb);
    struct Case {
        const char* name;
        SharedHandle<Buffer> content;
        int32_t kind;
        int32_t type;
    };
    const Case cases[] = {
        {"compound file", ToBuffer(cfb), 2, FileType::OfficeVba},
        {"Office Open XML", ToBuffer(Zip({{"word/_rels/x.rels", Bytes(10, 'r')}, {"word/vbaProject.bin", cfb}})), 1,
         FileType::OfficeVba},
        {"MHTML with CRLF", ToBuffer(Mhtml(blob)), 3, FileType::Mhtml},
        {"MHTML with LF", ToBuffer(Mhtml(blob, "\n")), 3, FileType::Mhtml},
        {"Word 2003 XML with split binData", ToBuffer(WordXml(blob)), 4, FileType::Word2003Xml},
    };
    for (const Case& c : cases) {
        DocInfo doc(c.content);
        Status status;
        const auto features = Features(&doc, &status);
        ASSERT_EQ(status, Status::Success) << c.name;
        ASSERT_EQ(features.size(), 949U) << c.name;
        EXPECT_EQ(doc.GetKind(), c.kind) << c.name;
        EXPECT_EQ(doc.GetType(), c.type) << c.name;
        EXPECT_EQ(features[0], static_cast<float>(c.kind)) << c.name;
        EXPECT_EQ(features[2], static_cast<float>(cfb.size())) << c.name;
        EXPECT_EQ(features[16], 1.0F) << c.name;  // CreateObject of a quoted class name
        EXPECT_EQ(ModuleSource(doc), kSource) << c.name;
        EXPECT_FALSE(doc.HasData()) << c.name;
    }
}

TEST(DocInfoContainers, OpenXmlTakesTheLargestProjectPart) {
    const Bytes small = CompoundFile(kSource, 20000);
    const Bytes large = CompoundFile(kSource, 30000);
    ASSERT_LT(small.size(), large.size());
    {
        DocInfo doc(ToBuffer(Zip({{"word/vbaProject.bin", small}, {"xl/VBAPROJECT.BIN", large}})));
        Status status;
        const auto features = Features(&doc, &status);
        ASSERT_EQ(status, Status::Success);
        EXPECT_EQ(features[2], static_cast<float>(large.size()));
    }
    {
        // Of two equally large parts the first wins.
        std::string other = kSource;
        other.replace(other.find("AutoOpen"), 8, "AutoExec");
        const Bytes second = CompoundFile(other);
        ASSERT_EQ(second.size(), CompoundFile().size());
        DocInfo doc(ToBuffer(Zip({{"a/vbaProject.bin", CompoundFile()}, {"b/vbaProject.bin", second}})));
        Status status;
        Features(&doc, &status);
        ASSERT_EQ(status, Status::Success);
        EXPECT_EQ(ModuleSource(doc), kSource);
    }
}

TEST(DocInfoContainers, HostileZipPartsAreRefusedWithinTheirDeclaredSize) {
    SharedHandle<Buffer> out;
    // A part that inflates beyond what it declares (a zip bomb) is read one byte past
    // its declared size and refused.
    Bytes bomb = Zip({{"word/vbaProject.bin", Bytes(4 << 20, 0)}});
    ForgeDeclaredSizes(&bomb, 1000);
    EXPECT_EQ(DocInfo::ExtractProject(bomb.data(), bomb.size(), &out), Status::InvalidFile);
    // A part that declares more than the limit is never inflated.
    Bytes huge = Zip({{"word/vbaProject.bin", Bytes(1000, 0)}});
    ForgeDeclaredSizes(&huge, DocInfo::kMaxProjectPartSize + 1);
    EXPECT_EQ(DocInfo::ExtractProject(huge.data(), huge.size(), &out), Status::InvalidFile);
    // No such part; no zip at all.
    const Bytes none = Zip({{"word/document.xml", Bytes(10, 'x')}});
    EXPECT_EQ(DocInfo::ExtractProject(none.data(), none.size(), &out), Status::InvalidFile);
    const std::string text = "just some text";
    EXPECT_EQ(DocInfo::ExtractProject(text.data(), text.size(), &out), Status::DecompressFailed);
    EXPECT_TRUE(out.IsEmpty());

    // Such a package is no Office document and its parse fails, producing nothing.
    DocInfo doc(ToBuffer(bomb));
    Status status;
    EXPECT_TRUE(Features(&doc, &status).empty());
    EXPECT_NE(status, Status::Success);
}

TEST(DocInfoContainers, MhtmlPartBoundaries) {
    const Bytes blob = ActiveMime(CompoundFile());
    Buffer text;
    // The body ends at the first blank line after it.
    const std::string page = Mhtml(blob);
    ASSERT_EQ(DocInfo::ExtractMhtmlPart(page.data(), static_cast<uint32_t>(page.size()), &text), Status::Success);
    EXPECT_EQ(std::string(text.View()), Base64(blob));
    // A matching header never followed by a blank line.
    const std::string open = Mhtml(blob, "\r\n", false);
    EXPECT_EQ(DocInfo::ExtractMhtmlPart(open.data(), static_cast<uint32_t>(open.size()), &text), Status::NotFound);
    DocInfo doc(ToBuffer(open), DocInfo::kKindMhtml);
    Status status;
    Features(&doc, &status);
    EXPECT_EQ(status, Status::NotFound);
    // The test itself: the four texts in order, any letter case.
    EXPECT_TRUE(DocInfo::IsMhtml(page.data(), static_cast<uint32_t>(page.size())));
    const std::string reordered = "Content-Type: application/x-mso\nMIME-Version: 1.0\nthis document is a single file web page";
    EXPECT_FALSE(DocInfo::IsMhtml(reordered.data(), static_cast<uint32_t>(reordered.size())));
    const std::string lower = "mime-version:this document is a single file web pagecontent-typeAPPLICATION/X-MSO";
    EXPECT_TRUE(DocInfo::IsMhtml(lower.data(), static_cast<uint32_t>(lower.size())));
}

TEST(DocInfoContainers, WordXmlBinData) {
    const Bytes blob = ActiveMime(CompoundFile());
    Buffer text;
    const std::string xml = WordXml(blob);
    ASSERT_EQ(DocInfo::ExtractWordXmlBinData(xml.data(), static_cast<uint32_t>(xml.size()), &text), Status::Success);
    EXPECT_EQ(std::string(text.View()), Base64(blob));
    const std::string open = WordXml(blob, false);
    EXPECT_EQ(DocInfo::ExtractWordXmlBinData(open.data(), static_cast<uint32_t>(open.size()), &text), Status::NotFound);
    EXPECT_TRUE(text.IsEmpty());
    const std::string noSupp = "<?xml?><w:binData>AAAA</w:binData>";
    EXPECT_EQ(DocInfo::ExtractWordXmlBinData(noSupp.data(), static_cast<uint32_t>(noSupp.size()), &text),
              Status::InvalidParameter);
    EXPECT_FALSE(DocInfo::IsWord2003Xml(noSupp.data(), static_cast<uint32_t>(noSupp.size())));
    const std::string bom = "\xEF\xBB\xBF" + xml;
    EXPECT_FALSE(DocInfo::IsWord2003Xml(bom.data(), static_cast<uint32_t>(bom.size())));
    EXPECT_TRUE(DocInfo::IsWord2003Xml(xml.data(), static_cast<uint32_t>(xml.size())));
}

// Inflates a blob; the inflated bytes (empty on failure) and the status.
std::pair<Status, Bytes> Inflate(const Bytes& blob) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    const Status status = DocInfo::InflateActiveMime(blob.data(), static_cast<uint32_t>(blob.size()), &out, &length);
    Bytes bytes;
    if (out != nullptr) bytes.assign(out, out + length);
    Compression::Free(out);
    return {status, bytes};
}

TEST(DocInfoContainers, ActiveMimeStreamSearch) {
    const Bytes payload(3000, 'p');
    const std::string bruteForce = "Attempting to find document zlib blob by brute force";
    {
        // The header announces offset 4 + 46 = 50.
        testing::LogCapture capture;
        const auto [status, bytes] = Inflate(ActiveMime(payload, 50, 4));
        EXPECT_EQ(status, Status::Success);
        EXPECT_EQ(bytes, payload);
        EXPECT_FALSE(capture.Contains(bruteForce));
        EXPECT_TRUE(capture.Contains("Document zlib is offset 50 bytes within MHTML file"));
    }
    {
        // An announced offset of 0x1E's value + 46 other than 50.
        const auto [status, bytes] = Inflate(ActiveMime(payload, 300, 254));
        EXPECT_EQ(status, Status::Success);
        EXPECT_EQ(bytes, payload);
    }
    {
        // Nothing at the announced offset, 50 or 554: the first stream is searched for.
        testing::LogCapture capture;
        const auto [status, bytes] = Inflate(ActiveMime(payload, 100, 0));
        EXPECT_EQ(status, Status::Success);
        EXPECT_EQ(bytes, payload);
        EXPECT_TRUE(capture.Contains(bruteForce));
    }
    {
        // An "x" at 50 whose next byte is no zlib check byte is no candidate either.
        Bytes blob = ActiveMime(payload, 100, 0);
        blob[50] = 'x';
        blob[51] = 'x';
        const auto [status, bytes] = Inflate(blob);
        EXPECT_EQ(status, Status::Success);
        EXPECT_EQ(bytes, payload);
    }
    {
        // A candidate that fails to inflate is final, though a good stream follows.
        Bytes blob = ActiveMime(payload, 100, 0);
        blob[50] = 0x78;
        blob[51] = 0x9C;
        blob[52] = 0xFF;
        testing::LogCapture capture;
        EXPECT_NE(Inflate(blob).first, Status::Success);
        EXPECT_FALSE(capture.Contains(bruteForce));
    }
    {
        // No "x" at all.
        EXPECT_EQ(Inflate(Bytes(600, 'a')).first, Status::InvalidFile);
    }
}

TEST(DocInfoContainers, ActiveMimeInflationIsBounded) {
    {
        // Many broken candidates: at most 64 are tried.
        Bytes blob(64, 0);
        for (int i = 0; i < 200; ++i) blob.insert(blob.end(), {0x78, 0x9C, 0xFF, 0xFF});
        testing::LogCapture capture;
        EXPECT_EQ(Inflate(blob).first, Status::InvalidFile);
        EXPECT_EQ(capture.Count("Found an occurrence of 120"), DocInfo::kMaxZlibCandidates);
    }
    {
        // A zlib bomb: 16 MiB of zeros from about 16 KiB of stream. The first try has room
        // for ten times the stream, the retry for 10 MiB; both run out of room.
        testing::LogCapture capture;
        const auto [status, bytes] = Inflate(ActiveMime(Bytes(16 << 20, 0)));
        EXPECT_NE(status, Status::Success);
        EXPECT_TRUE(bytes.empty());
        EXPECT_TRUE(capture.Contains("attempting decompression with larger buffer"));
    }
}

TEST(DocInfoContainers, RecordSizesAndEntryPoints) {
    // A compound file whose size is no multiple of 512 is parsed padded; its own size stays.
    Bytes cfb = CompoundFile();
    const size_t written = cfb.size();
    cfb.resize(written + 88, 0);
    DocInfo doc(ToBuffer(cfb));
    EXPECT_EQ(doc.GetSize(), written + 88);
    Status status;
    const auto features = Features(&doc, &status);
    ASSERT_EQ(status, Status::Success);
    EXPECT_EQ(features[2], static_cast<float>(written + 88));
    EXPECT_EQ(features[17], static_cast<float>(written + 512));
    EXPECT_EQ(doc.GetSize(), written + 88);

    // An out pointer already set is refused before anything is parsed.
    DocInfo other;
    float existing = 0;
    float* vector = &existing;
    uint32_t count = 0;
    EXPECT_EQ(other.GetFeaturesFromBuffer(ToBuffer(CompoundFile()), &vector, &count), Status::InvalidParameter);
    EXPECT_EQ(other.ComputeFeatures(&vector, &count), Status::InvalidParameter);
    EXPECT_TRUE(other.Modules().empty());
    vector = nullptr;
    EXPECT_EQ(other.GetFeaturesFromBuffer(ToBuffer(CompoundFile()), &vector, nullptr), Status::InvalidParameter);
    // Neither data nor a path.
    EXPECT_EQ(other.ComputeFeatures(&vector, &count), Status::UnexpectedFailure);
    // Content above 50 MiB is not taken.
    auto large = MakeShared<Buffer>();
    ASSERT_EQ(large->Resize(DocInfo::kMaxContentSize + 1), Status::Success);
    DocInfo tooLarge(large, DocInfo::kKindMhtml);
    EXPECT_FALSE(tooLarge.HasData());
    EXPECT_EQ(tooLarge.GetKind(), DocInfo::kKindUnknown);
}

TEST(DocInfoContainers, DocumentsReadFromTheirPath) {
    testing::TempDir dir("docinfo-path");
    const Bytes cfb = CompoundFile();
    {
        // Kind 3 given by the caller: no kind test runs, the MHTML container is unwrapped.
        const std::string path = dir / "page.mht";
        std::ofstream(path, std::ios::binary) << Mhtml(ActiveMime(cfb));
        DocInfo doc(Unicode(path), DocInfo::kKindMhtml);
        EXPECT_EQ(doc.GetType(), FileType::Mhtml);
        Status status;
        const auto features = Features(&doc, &status);
        ASSERT_EQ(status, Status::Success);
        EXPECT_EQ(features[0], 3.0F);
        EXPECT_EQ(ModuleSource(doc), kSource);
    }
    {
        // No kind: a compound file becomes kind 2, file type 4, read through its view.
        const std::string path = dir / "macro.doc";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(cfb.data()),
                                                     static_cast<std::streamsize>(cfb.size()));
        DocInfo doc{Unicode(path)};
        float* vector = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(doc.GetFeaturesFromPath(Unicode(path), &vector, &count), Status::Success);
        Memory::Free(vector);
        EXPECT_EQ(doc.GetKind(), DocInfo::kKindCompoundFile);
        EXPECT_EQ(doc.GetType(), FileType::OfficeVba);
        EXPECT_FALSE(doc.HasData());

        // After the parse the decoded module is still logged, at debug level only.
        testing::LogCapture capture;
        const float values[] = {1, 0, 4096};
        ASSERT_EQ(doc.LogFeatures(values, 3), Status::Success);
        bool streamLogged = false;
        for (const auto& line : capture.Lines()) {
            if (line.text.find("Stream [name Module1] [text offset 0]: ") != std::string::npos) {
                streamLogged = true;
                EXPECT_EQ(line.level, Logging::Debug);
            }
        }
        EXPECT_TRUE(streamLogged);
        EXPECT_TRUE(capture.Contains("Macro hash: " + doc.MacroHash().sha256));
        EXPECT_EQ(doc.MacroHash().sha256.size(), 64U);
    }
    {
        DocInfo doc(Unicode(dir / "missing.doc"));
        Status status;
        EXPECT_TRUE(Features(&doc, &status).empty());
        EXPECT_NE(status, Status::Success);
    }
}

TEST(DocInfoContainers, StreamNameCounts) {
    // Root, a storage VBA, and the streams dir, Module1 and PROJECT.
    const VbaProjectSpec spec = Project();
    testing::CfbWriter writer;
    writer.AddStream("VBA/dir", testing::OvbaCompressor::Compress(VbaProjectWriter::DirStream(spec)));
    writer.AddStream("VBA/Module1", VbaProjectWriter::ModuleStream(spec.modules[0]));
    writer.AddStream("PROJECT", std::string("ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n"));
    DocInfo doc(ToBuffer(writer.Write().bytes));
    Status status;
    const auto features = Features(&doc, &status);
    ASSERT_EQ(status, Status::Success);
    EXPECT_EQ(features[3], 1.0F);  // VBA
    EXPECT_EQ(features[4], 0.0F);  // Macro
    EXPECT_EQ(features[5], 4.0F);  // other
    EXPECT_EQ(features[6], 0.0F);  // SRP
}

}  // namespace
}  // namespace gardelin
