// The VBA project of DocInfo: dir streams with every kind of reference and the system
// kinds, the faults that end a project (out of step, wrong required ids, missing streams),
// modules that are skipped, the decompression and its limits, and the normalisation behind
// the module digests and the macro hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "fileanalysis/testing/CfbWriter.h"
#include "fileanalysis/testing/OvbaCompressor.h"
#include "fileanalysis/testing/VbaProjectWriter.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::CfbWriter;
using testing::OvbaCompressor;
using testing::VbaModuleSpec;
using testing::VbaProjectSpec;
using testing::VbaProjectWriter;

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

SharedHandle<Buffer> ToBuffer(const std::vector<uint8_t>& bytes) {
    return MakeShared<Buffer>(bytes.data(), bytes.size());
}

Status ParseDocument(DocInfo& doc, const std::vector<uint8_t>& bytes) {
    doc.SetContent(ToBuffer(bytes));
    return doc.ParseCompoundFile();
}

// A compound file holding `dir` (compressed here) as the dir stream and the modules' streams.
std::vector<uint8_t> DocumentWithDir(const std::vector<uint8_t>& dir, const std::vector<VbaModuleSpec>& modules) {
    CfbWriter writer;
    writer.AddStream("VBA/dir", OvbaCompressor::Compress(std::span<const uint8_t>(dir)));
    for (const auto& module : modules) writer.AddStream("VBA/" + module.name, VbaProjectWriter::ModuleStream(module));
    return writer.Write().bytes;
}

std::string Normalised(std::string_view source) {
    Buffer out;
    EXPECT_EQ(DocInfo::NormaliseSource(Buffer(source), &out), Status::Success);
    return std::string(out.View());
}

std::string Sha256(std::string_view text) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(text.data(), text.size(), &hashes, false, false, true), Status::Success);
    return hashes.sha256;
}

const std::vector<VbaModuleSpec> kTwoModules = {
    {.name = "ThisDocument",
     .source = "Attribute VB_Name = \"ThisDocument\"\r\nSub Document_Open()\r\n  Shell \"calc\"\r\nEnd Sub\r\n",
     .cache = std::string(40, '\x07'),
     .documentModule = true},
    {.name = "Module1", .source = "Attribute VB_Name = \"Module1\"\r\nSub A()\r\nEnd Sub\r\n"},
};

TEST(DocInfoVba, ProjectsDecodeWithEveryReferenceKindAndSystemKind) {
    const std::vector<uint8_t> unknownIds = {0xAA, 0x00, 0xBB, 0x00};
    const std::vector<uint8_t> references = Join({
        VbaProjectWriter::ReferenceRegistered("*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#stdole2.tlb#OLE"),
        VbaProjectWriter::ReferenceName("stdole", true),
        VbaProjectWriter::ReferenceProject("*\\CC:\\a.dotm", "*\\Ca.dotm"),
        unknownIds,
        VbaProjectWriter::ReferenceControl("*\\G{0D452EE1-E08F-101A-852E-02608C4D0BB4}#2.0#0#FM20.DLL",
                                           "*\\G{00000000}", "*\\G{11111111}#2.0", true),
    });
    // A Macintosh project may write REFERENCENAME without its UTF-16 part, once before
    // another reference and once right before PROJECTMODULES.
    const std::vector<uint8_t> macReferences = Join({
        VbaProjectWriter::ReferenceName("stdole", false),
        VbaProjectWriter::ReferenceRegistered("*\\G{x}#2.0"),
        VbaProjectWriter::ReferenceName("Normal", false),
    });
    struct Case {
        uint32_t systemKind;
        const std::vector<uint8_t>* references;
    };
    const Case cases[] = {{0, &references}, {1, &references}, {3, &references}, {7, &references},
                          {2, &references}, {2, &macReferences}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemKind);
        const VbaProjectSpec spec{.systemKind = c.systemKind, .references = *c.references, .modules = kTwoModules};
        DocInfo doc;
        ASSERT_EQ(ParseDocument(doc, VbaProjectWriter::Document(spec)), Status::Success);
        EXPECT_EQ(doc.Features().systemKind, static_cast<int32_t>(c.systemKind));
        ASSERT_EQ(doc.Modules().size(), 2U);
        for (size_t i = 0; i < 2; ++i) {
            const NamedStream& module = *doc.Modules()[i];
            EXPECT_EQ(module.name.GetUtf8(false), kTwoModules[i].name);
            EXPECT_EQ(module.textOffset, kTwoModules[i].cache.size());
            ASSERT_TRUE(module.data);
            EXPECT_EQ(module.data->View(), kTwoModules[i].source);
            EXPECT_EQ(module.hashes.sha256, Sha256(Normalised(kTwoModules[i].source)));
        }
    }
}

// Finds `needle` in the dir stream and changes its first byte.
std::vector<uint8_t> Patched(std::vector<uint8_t> dir, std::string_view needle, uint8_t value) {
    const auto at = std::search(dir.begin(), dir.end(), needle.begin(), needle.end(),
                                [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    EXPECT_NE(at, dir.end()) << "no such bytes in the dir stream";
    if (at != dir.end()) *at = value;
    return dir;
}

// The optional PROJECTCOMPATVERSION record that current Office writes after PROJECTSYSKIND
// is read over, not taken for PROJECTLCID: otherwise every later reader falls out of step and
// the project fails with -32 (OutOfRange), leaving such documents without features or macro
// hash.
TEST(DocInfoVba, CompatVersionRecordIsReadOver) {
    const VbaProjectSpec plain{.systemKind = 3, .modules = kTwoModules};
    VbaProjectSpec compat = plain;
    compat.afterSystemKind = {0x4A, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    DocInfo without;
    ASSERT_EQ(ParseDocument(without, VbaProjectWriter::Document(plain)), Status::Success);
    DocInfo with;
    ASSERT_EQ(ParseDocument(with, VbaProjectWriter::Document(compat)), Status::Success);
    EXPECT_EQ(with.Features().systemKind, 3);
    ASSERT_EQ(with.Modules().size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(with.Modules()[i]->name.GetUtf8(false), kTwoModules[i].name);
        ASSERT_TRUE(with.Modules()[i]->data);
        EXPECT_EQ(with.Modules()[i]->data->View(), kTwoModules[i].source);
    }
    EXPECT_FALSE(with.MacroHash().sha256.empty());
    EXPECT_EQ(with.MacroHash().md5, without.MacroHash().md5);
    EXPECT_EQ(with.MacroHash().sha1, without.MacroHash().sha1);
    EXPECT_EQ(with.MacroHash().sha256, without.MacroHash().sha256);
}

TEST(DocInfoVba, ProjectFaultsEndTheParse) {
    const VbaProjectSpec good{.modules = kTwoModules};
    const std::vector<uint8_t> dir = VbaProjectWriter::DirStream(good);
    std::vector<VbaModuleSpec> renamed = kTwoModules;
    renamed[1].name = "module1";  // the directory entry's name differs in case only

    CfbWriter wrongDirName;
    wrongDirName.AddStream("VBA/Dir", OvbaCompressor::Compress(std::span<const uint8_t>(dir)));
    CfbWriter uncompressedDir;
    uncompressedDir.AddStream("VBA/dir", Join({{0x00}, dir}));

    struct Case {
        const char* what;
        std::vector<uint8_t> document;
        Status expected;
    };
    const Case cases[] = {
        {"dir stream cut inside a module record",
         DocumentWithDir(std::vector<uint8_t>(dir.begin(), dir.end() - 20), kTwoModules), Status::OutOfRange},
        {"MODULESTREAMNAME id", DocumentWithDir(Patched(dir, std::string("\x1A\x00\x07\x00\x00\x00Module1", 13), 0x1B),
                                                kTwoModules),
         Status::InvalidFile},
        {"module Terminator id",
         DocumentWithDir(Patched(dir, std::string("\x2B\x00\x00\x00\x00\x00", 6), 0x2A), kTwoModules),
         Status::InvalidFile},
        {"module stream missing from the directory", DocumentWithDir(dir, renamed), Status::InvalidFile},
        {"no entry named dir", wrongDirName.Write().bytes, Status::InvalidFile},
        {"dir stream not compressed", uncompressedDir.Write().bytes, Status::InvalidFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocInfo doc;
        EXPECT_EQ(ParseDocument(doc, c.document), c.expected);
    }
}

TEST(DocInfoVba, ModulesThatCannotBeDecodedAreSkipped) {
    std::vector<VbaModuleSpec> modules = kTwoModules;
    // The text offset equals the stream's length.
    modules[0].textOffset =
        static_cast<uint32_t>(modules[0].cache.size() + OvbaCompressor::Compress(modules[0].source).size());
    // The text offset points at bytes that are no compressed container.
    modules.push_back({.name = "Broken", .source = "Sub B()\r\nEnd Sub\r\n", .cache = "XYZ", .textOffset = 1});
    gardelin::testing::LogCapture log;
    DocInfo doc;
    ASSERT_EQ(ParseDocument(doc, VbaProjectWriter::Document({.modules = modules})), Status::Success);
    ASSERT_EQ(doc.Modules().size(), 3U);
    EXPECT_TRUE(log.Contains("Document module stream ThisDocument has reported text offset " +
                             std::to_string(*modules[0].textOffset) + " and stream size " +
                             std::to_string(*modules[0].textOffset)));
    EXPECT_TRUE(log.Contains("Skipping document module stream ThisDocument"));
    EXPECT_TRUE(log.Contains("Decompression of document module stream Broken failed; skipping this stream"));
    EXPECT_FALSE(doc.Modules()[0]->data);
    EXPECT_FALSE(doc.Modules()[2]->data);
    EXPECT_TRUE(doc.Modules()[2]->hashes.sha256.empty());
    // Only the decoded module enters the macro hash.
    EXPECT_EQ(doc.MacroHash().sha256, Sha256(Sha256(Normalised(modules[1].source))));
}

TEST(DocInfoVba, ModuleStreamReadsAreBoundedPerDocument) {
    // Seventy modules that all name one 1 MiB stream and start their text at its end: each
    // read costs a megabyte and decodes nothing, so only the read bound stops them.
    const std::string big(1 << 20, 'x');
    std::vector<VbaModuleSpec> modules(70, VbaModuleSpec{.name = "Big", .textOffset = 1U << 20});
    CfbWriter writer;
    const std::vector<uint8_t> dir = VbaProjectWriter::DirStream({.modules = modules});
    writer.AddStream("VBA/dir", OvbaCompressor::Compress(std::span<const uint8_t>(dir)));
    writer.AddStream("VBA/Big", big);
    gardelin::testing::LogCapture log(Logging::Debug);
    DocInfo doc;
    ASSERT_EQ(ParseDocument(doc, writer.Write().bytes), Status::Success);
    EXPECT_EQ(log.Count("has reported text offset"), 64U);
    EXPECT_EQ(log.Count("Skipping document module stream Big"), 70U);
}

TEST(DocInfoVba, MacroHashIgnoresCommentsCaseWhitespaceBaseLineAndOrder) {
    const std::vector<VbaModuleSpec> original = {
        {.name = "Module1",
         .source = "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n  x = \"a\"\r\n  Shell x\r\nEnd Sub\r\n"},
        {.name = "Module2", .source = "Attribute VB_Name = \"Module2\"\r\nFunction F()\r\n  F = 1\r\nEnd Function\r\n"},
    };
    const std::vector<VbaModuleSpec> restyled = {
        {.name = "Module2",
         .source = "Attribute VB_Name = \"Module2\"\r\nAttribute VB_Base = \"0{00020906-0000-0000-C000-000000000046}\"\r\n"
                   "FUNCTION F()\r\n\t\tF   =   1 REM one\r\nEnd Function\r\n"},
        {.name = "Module1",
         .source = "Attribute VB_Name = \"Module1\"\nsub autoopen()\n    X = \"A\" ' set it\nshell x ' go _\n on\nend sub\n"},
    };
    std::vector<VbaModuleSpec> changed = original;
    changed[1].source = "Attribute VB_Name = \"Module2\"\r\nFunction F()\r\n  F = 2\r\nEnd Function\r\n";

    FileHashes hashes[3];
    std::vector<std::string> moduleDigests[3];
    const std::vector<VbaModuleSpec>* sets[3] = {&original, &restyled, &changed};
    for (int i = 0; i < 3; ++i) {
        DocInfo doc;
        ASSERT_EQ(ParseDocument(doc, VbaProjectWriter::Document({.modules = *sets[i]})), Status::Success);
        hashes[i] = doc.MacroHash();
        for (const auto& module : doc.Modules()) moduleDigests[i].push_back(module->hashes.md5);
        std::sort(moduleDigests[i].begin(), moduleDigests[i].end());
    }
    EXPECT_EQ(moduleDigests[0], moduleDigests[1]);
    EXPECT_EQ(hashes[0].md5, hashes[1].md5);
    EXPECT_EQ(hashes[0].sha1, hashes[1].sha1);
    EXPECT_EQ(hashes[0].sha256, hashes[1].sha256);
    EXPECT_NE(hashes[0].sha256, hashes[2].sha256);

    // The sorted module digests, concatenated and hashed again.
    std::vector<std::string> digests = {Sha256("attribute vb_name = \"module1\" sub autoopen() x = \"a\" shell x end sub "),
                                        Sha256("attribute vb_name = \"module2\" function f() f = 1 end function ")};
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(hashes[0].sha256, Sha256(digests[0] + digests[1]));

    DocInfo none;
    ASSERT_EQ(ParseDocument(none, VbaProjectWriter::Document({})), Status::Success);
    EXPECT_EQ(none.MacroHash().sha256, Sha256(""));
}

TEST(DocInfoVba, NormalisedSource) {
    const std::pair<std::string, std::string> cases[] = {
        {"Sub  Foo()\r\n\tX = 1\r\nEnd Sub", "sub foo() x = 1 end sub"},
        {"x = 1 ' note _\r\n still note\r\ny = 2", "x = 1 y = 2"},
        {"a = \"\\'x\"", "a = \"\\'x\""},
        {"Rem note\r\nb = 1", "b = 1"},
        {"REM\rb = 1", "b = 1"},
        {"rem x\r\n", "rem x "},
        {"Remark = 1", "remark = 1"},
        {"x Rem", "x rem"},
        {"Attribute VB_Name = \"M\"\r\nattribute\tvb_base = \"0{x}\"\r\n\r\nSub A()", "attribute vb_name = \"m\" sub a()"},
        {"xAttribute VB_Base = 1", "xattribute vb_base = 1"},
        {"Attribute VB_Base=1\r\n", "attribute vb_base=1 "},
        {std::string("a\x01" "b\x80" "c \x01\x80\t d\x7F", 12), "abc d"},
    };
    for (const auto& [source, expected] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(Normalised(source), expected);
    }
}

std::vector<uint8_t> RawChunks(size_t count) {
    std::vector<uint8_t> out{0x01};
    for (size_t i = 0; i < count; ++i) {
        out.push_back(0xFF);
        out.push_back(0x3F);
        out.insert(out.end(), 4096, static_cast<uint8_t>('a' + i % 26));
    }
    return out;
}

TEST(DocInfoVba, Decompression) {
    // A raw chunk of varied bytes, then a chunk whose first token copies from offset 2: only
    // the bit count of a chunk that has produced nothing (4) splits the token that way.
    std::vector<uint8_t> copyAtChunkStart = {0x01, 0xFF, 0x3F};
    std::string copyAtChunkStartOutput;
    for (int i = 0; i < 4096; ++i) copyAtChunkStartOutput.push_back(static_cast<char>(i % 251));
    copyAtChunkStart.insert(copyAtChunkStart.end(), copyAtChunkStartOutput.begin(), copyAtChunkStartOutput.end());
    copyAtChunkStart.insert(copyAtChunkStart.end(), {0x02, 0xB0, 0x01, 0x00, 0x10});
    copyAtChunkStartOutput += {copyAtChunkStartOutput[4094], copyAtChunkStartOutput[4095], copyAtChunkStartOutput[4094]};
    const std::vector<uint8_t> copyPast4MiB = Join({RawChunks(1024), {0x02, 0xB0, 0x01, 0x00, 0x00}});
    const std::vector<uint8_t> copyBelow4MiB = Join({RawChunks(1023), {0x02, 0xB0, 0x01, 0x00, 0x00}});
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        Status expected;
        std::string output;  // checked when not empty
    };
    const Case cases[] = {
        {"literals only",
         {0x01, 0x19, 0xB0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
          0x00, 'q', 'r', 's', 't', 'u', 'v', '.'},
         Status::Success, "abcdefghijklmnopqrstuv."},
        {"a copy with bit count 4", {0x01, 0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20}, Status::Success, "abcabcabc"},
        {"a copy with bit count 5",
         {0x01, 0x15, 0xB0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
          0x02, 'q', 0x00, 0x80},
         Status::Success, "abcdefghijklmnopqabc"},
        {"a copy first in a chunk reaches into the one before", copyAtChunkStart, Status::Success,
         copyAtChunkStartOutput},
        {"a short raw chunk", {0x01, 0xFF, 0x3F, 'a', 'b', 'c'}, Status::Success, "abc"},
        {"a copy before the start", {0x01, 0x02, 0xB0, 0x01, 0x00, 0x00}, Status::UnexpectedFailure, ""},
        {"a copy token cut short", {0x01, 0x02, 0xB0, 0x01, 0x00}, Status::InvalidFile, ""},
        {"a chunk header without data", {0x01, 0x02, 0xB0}, Status::InvalidFile, ""},
        {"a wrong signature", {0x02, 0x02, 0xB0, 0x00, 'a'}, Status::InvalidFile, ""},
        {"one byte", {0x01}, Status::InvalidFile, ""},
        {"1025 raw chunks", RawChunks(1025), Status::Success, ""},
        {"a raw chunk after 4 MiB", RawChunks(1026), Status::InvalidFile, ""},
        {"a copy below 4 MiB", copyBelow4MiB, Status::Success, ""},
        {"a copy at 4 MiB", copyPast4MiB, Status::InvalidFile, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocInfo doc;
        Buffer out;
        ASSERT_EQ(doc.Decompress(Buffer(c.input.data(), c.input.size()), &out), c.expected);
        if (!c.output.empty()) {
            EXPECT_EQ(out.View(), c.output);
        }
    }

    // Round trip through the writer's compressor: repeats, raw chunks and chunk borders.
    std::string text;
    for (int i = 0; i < 900; ++i) text += "Line " + std::to_string(i * 7919 % 1000) + " Shell \"cmd\"\r\n";
    for (int i = 0; i < 5000; ++i) text.push_back(static_cast<char>((i * 2654435761U) >> 24));
    DocInfo doc;
    Buffer out;
    const std::vector<uint8_t> compressed = OvbaCompressor::Compress(text);
    ASSERT_EQ(doc.Decompress(Buffer(compressed.data(), compressed.size()), &out), Status::Success);
    EXPECT_EQ(out.View(), text);
}

TEST(DocInfoVba, DecodedBytesAreBoundedPerDocument) {
    const std::vector<uint8_t> compressed = OvbaCompressor::Compress(std::string(4000000, 'a'));
    const Buffer input(compressed.data(), compressed.size());
    DocInfo doc;
    Buffer out;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(doc.Decompress(input, &out), Status::Success) << i;
    EXPECT_EQ(doc.Decompress(input, &out), Status::InvalidFile);
    // Another document has a budget of its own.
    DocInfo other;
    EXPECT_EQ(other.Decompress(input, &out), Status::Success);
}

}  // namespace
}  // namespace gardelin
