// The PE image parser over images written by PeBuilder: headers, sections, imports and the
// import hash, exports, resources, debug paths, overlay, Rich header, version strings, and
// hostile tables. Debian's pefile is the oracle for import hashes, sections, export names,
// version strings and PDB paths, on builder images and on the committed fixtures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fileanalysis/PeInfo.h"
#include "fileanalysis/YaraLib.h"
#include "fileanalysis/testing/ClrMetadataBuilder.h"
#include "fileanalysis/testing/HostilePe.h"
#include "fileanalysis/testing/PeBuilder.h"
#include "fileanalysis/testing/ProgramOutput.h"
#include "foundation/Strings.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/VersionResource.h"

namespace gardelin {
namespace {

using gardelin::testing::WriteFile;
using testing::PeBuilder;
using testing::PeLayout;
using testing::PeResourceNode;
using testing::PeVersionTable;

std::vector<uint8_t> Code() {
    return std::vector<uint8_t>(0x80, 0x90);
}

Status Parse(const std::vector<uint8_t>& image, PeInfo* info, int32_t options = PeParseOptions::Full) {
    return PeInfo::ParseBuffer(image.data(), static_cast<uint32_t>(image.size()), info, options, false);
}

std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// ---- Refused buffers and header cases -----------------------------------------------------

TEST(PeInfoParse, RefusesWhatIsNoImage) {
    const std::vector<uint8_t> image = PeBuilder().AddSection(".text", Code()).Build();
    const std::vector<uint8_t> notMz{'Z', 'M', 0, 0, 0, 0, 0, 0};
    PeInfo info;
    EXPECT_EQ(PeInfo::ParseBuffer(nullptr, 10, &info, PeParseOptions::Full, false), Status::InvalidParameter);
    EXPECT_EQ(PeInfo::ParseBuffer(image.data(), 3, &info, PeParseOptions::Full, false), Status::InvalidFile);
    EXPECT_EQ(Parse(notMz, &info), Status::InvalidFile);
    EXPECT_EQ(info.architecture, PeArchitecture::None);

    // "MZ" whose e_lfanew leads outside the buffer: the NT-header locator finds nothing.
    std::vector<uint8_t> far = image;
    PeBuilder::PutU32(&far, 0x3C, 0xFFFFFFF0);
    EXPECT_EQ(Parse(far, &info), Status::InvalidState);
    EXPECT_FALSE(PeInfo::IsPeBuffer(far.data(), far.size(), nullptr));
    EXPECT_TRUE(PeInfo::IsPeBuffer(image.data(), image.size(), nullptr));
}

TEST(PeInfoParse, HeadersAndSectionsOfBothLayouts) {
    for (const bool pe64 : {false, true}) {
        SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
        PeLayout layout;
        const std::vector<uint8_t> image = PeBuilder(pe64)
                                               .Dll(true)
                                               .TimeStamp(0x61234567)
                                               .Subsystem(2)
                                               .LinkerVersion(2, 40)
                                               .AddSection(".text", Code())
                                               .AddSection(".text", std::vector<uint8_t>(0x300, 0))
                                               .Build(&layout);
        PeInfo info;
        ASSERT_EQ(Parse(image, &info), Status::Success);
        EXPECT_EQ(info.architecture, pe64 ? PeArchitecture::Amd64 : PeArchitecture::X86);
        EXPECT_EQ(info.machine, pe64 ? 0x8664u : 0x14Cu);
        EXPECT_TRUE(info.isDll);
        EXPECT_EQ(info.timeStamp, 0x61234567u);
        EXPECT_EQ(info.subsystem, 2);
        EXPECT_EQ(info.linkerVersionMajor, 2);
        EXPECT_EQ(info.linkerVersionMinor, 40);
        EXPECT_EQ(info.osVersionMajor, 6);
        EXPECT_EQ(info.entryPoint, 0x1000u);
        EXPECT_EQ(info.imageSize, 0x3000u);
        ASSERT_EQ(info.sections.size(), 2u);
        EXPECT_EQ(info.sections[0].name, ".text");
        EXPECT_EQ(info.sections[0].virtualSize, 0x80u);
        EXPECT_EQ(info.sections[0].sizeOfRawData, 0x200u);
        EXPECT_FLOAT_EQ(info.sections[1].entropy, 0.0f);
        EXPECT_GT(info.sections[0].entropy, 0.0f);
        EXPECT_EQ(info.dataDirectories.size(), 16u);
        EXPECT_EQ(info.endOfRawData, image.size());
        EXPECT_TRUE(info.fullyParsed);  // no path: signer and version strings fail, the parse still ends
        EXPECT_EQ(info.GetSize(), image.size());
    }
}

TEST(PeInfoParse, UnknownMachineAndMissingSections) {
    PeLayout layout;
    std::vector<uint8_t> image = PeBuilder()
                                     .Machine(0x1C0)
                                     .AddSection(".text", Code())
                                     .Import("KERNEL32.dll", {"ExitProcess"})
                                     .Build();
    PeInfo arm;
    EXPECT_EQ(Parse(image, &arm), Status::Success);
    EXPECT_EQ(arm.architecture, PeArchitecture::None);
    EXPECT_EQ(arm.machine, 0x1C0u);
    EXPECT_TRUE(arm.sections.empty());
    EXPECT_TRUE(arm.imports.empty());

    // No sections: the imports are read (raw translation falls back to BaseOfCode), then
    // -14 (InvalidFile).
    image = PeBuilder().Import("KERNEL32.dll", {"ExitProcess"}).SectionCount(0).Build(&layout);
    PeInfo none;
    EXPECT_EQ(Parse(image, &none), Status::InvalidFile);
    EXPECT_TRUE(none.sections.empty());
}

// ---- Imports and the import hash -----------------------------------------------------------

TEST(PeInfoImports, NamesOrdinalsAndHashEntries) {
    const std::vector<uint8_t> image = PeBuilder()
                                           .AddSection(".text", Code())
                                           .Import("KERNEL32.dll", {"ExitProcess", "GetProcAddress"})
                                           .Import("WS2_32.dll", {"#1", "#116", "#999"})
                                           .Import("other.dll", {"#1"})
                                           .Import("applet.cpl", {"CPlApplet"})
                                           .Import("OLEAUT32.dll", {"#2"})
                                           .Import("KERNEL32.dll", {"Sleep"})
                                           .Build();
    PeInfo info;
    ASSERT_EQ(Parse(image, &info, PeParseOptions::Basic), Status::Success);
    // The second descriptor of one DLL replaces the first's list; the hash keeps both.
    EXPECT_EQ(info.imports["KERNEL32.dll"], std::vector<std::string>{"Sleep"});
    EXPECT_EQ(info.imports["WS2_32.dll"], (std::vector<std::string>{"accept", "WSACleanup", "ord999"}));
    EXPECT_EQ(info.imports["other.dll"], std::vector<std::string>{"ord1"});
    EXPECT_EQ(
        info.importHashEntries,
        (std::vector<std::string>{"kernel32.exitprocess", "kernel32.getprocaddress", "ws2_32.accept",
                                  "ws2_32.wsacleanup", "ws2_32.ord999", "other.ord1", "applet.cpl.cplapplet",
                                  "oleaut32.sysallocstring", "kernel32.sleep"}));

    std::string hash;
    ASSERT_EQ(PeInfo::ComputeImpHash({"a.b", "c.d"}, &hash), Status::Success);
    EXPECT_EQ(hash, "438d9311799f5aede33404b6ceb00d37");  // MD5 of "a.b,c.d"
    ASSERT_EQ(PeInfo::ComputeImpHash({}, &hash), Status::Success);
    EXPECT_EQ(hash, "d41d8cd98f00b204e9800998ecf8427e");

    EXPECT_EQ(PeInfo::ResolveOrdinalName("wsock32.DLL", 500), "WEP");
    EXPECT_EQ(PeInfo::ResolveOrdinalName("oleaut32.dll", 443), "UnRegisterTypeLibForUser");
    EXPECT_EQ(PeInfo::ResolveOrdinalName("oleaut32.dll", 1), "ord1");
}

TEST(PeInfoImports, Pe64DllNameNearTheEndEndsTheStep) {
    PeLayout layout;
    std::vector<uint8_t> image = PeBuilder(true)
                                     .AddSection(".text", Code())
                                     .Import("first.dll", {"One"})
                                     .Import("second.dll", {"Two"})
                                     .Padding(0x1000)
                                     .Build(&layout);
    PeInfo whole;
    ASSERT_EQ(Parse(image, &whole, PeParseOptions::Basic), Status::Success);
    EXPECT_EQ(whole.imports.size(), 2u);

    // The second descriptor's name now lies 16 bytes before the end of the buffer.
    const auto [padRva, padOffset] = layout.sections.at(".pad");
    const uint32_t nameRva = padRva + static_cast<uint32_t>(image.size() - padOffset) - 16;
    const size_t idata = layout.sections.at(".idata").second;
    PeBuilder::PutU32(&image, idata + 20 + 12, nameRva);
    PeInfo cut;
    ASSERT_EQ(Parse(image, &cut, PeParseOptions::Basic), Status::Success);
    EXPECT_EQ(cut.imports.size(), 1u);
    EXPECT_EQ(cut.importHashEntries, std::vector<std::string>{"first.one"});
}

TEST(PeInfoImports, HostileNamesAreSkippedNotFollowed) {
    PeLayout layout;
    std::vector<uint8_t> image =
        PeBuilder().AddSection(".text", Code()).Import("bad.dll", {"Fine", "Next"}).Build(&layout);
    // Make the first function name unprintable: the DLL's walk stops there, its (empty)
    // list is still stored.
    const size_t idata = layout.sections.at(".idata").second;
    const std::string text(reinterpret_cast<const char*>(image.data()), image.size());
    const size_t fine = text.find("Fine", idata);
    ASSERT_NE(fine, std::string::npos);
    image[fine] = 0x07;
    testing::LogCapture log;
    PeInfo info;
    ASSERT_EQ(Parse(image, &info, PeParseOptions::Basic), Status::Success);
    EXPECT_TRUE(log.Contains("invalid import function name (invalid ascii)"));
    ASSERT_EQ(info.imports.count("bad.dll"), 1u);
    EXPECT_TRUE(info.imports["bad.dll"].empty());
}

// ---- Exports, debug entries, resources ------------------------------------------------------

TEST(PeInfoFull, ExportsAndCodeViewPaths) {
    const std::string longName(100, 'x');
    const std::vector<uint8_t> image = PeBuilder()
                                           .Dll(true)
                                           .AddSection(".text", Code())
                                           .Exports("lib.dll", {"Alpha", "Beta", longName})
                                           .CodeView("C:\\Build\\Lib.pdb", 3)
                                           .CodeView("D:\\Old\\LIB.PDB", 7, true)
                                           .Build();
    PeInfo info;
    ASSERT_EQ(Parse(image, &info), Status::Success);
    ASSERT_EQ(info.exports.size(), 3u);
    EXPECT_EQ(info.exports[0].name, "Alpha");
    EXPECT_EQ(info.exports[2].name, std::string(64, 'x'));
    EXPECT_EQ(info.exports[1].ordinal, 0);
    ASSERT_EQ(info.debugEntries.size(), 2u);
    EXPECT_EQ(info.debugEntries[0].pdbPath, "C:\\Build\\Lib.pdb");
    EXPECT_EQ(info.debugEntries[0].age, 3u);
    EXPECT_EQ(info.debugEntries[1].pdbPath, "d:\\old\\lib.pdb");  // NB10 paths are lower-cased
    EXPECT_EQ(info.debugEntries[1].age, 7u);
}

TEST(PeInfoFull, ResourceTreeLoopsAndDepth) {
    PeResourceNode loop = PeResourceNode::Id(3, {});
    loop.offsetToData = 0x80000000u;  // back to the root
    const std::vector<uint8_t> icon(300, 0xAB);
    std::vector<PeResourceNode> root = {
        PeResourceNode::Named(u"MYDATA", {PeResourceNode::Id(1, {PeResourceNode::Data(0x409, icon)})}),
        PeResourceNode::Id(14, {loop}),
    };
    const std::vector<uint8_t> image = PeBuilder().AddSection(".text", Code()).Resources(root).Build();
    testing::LogCapture log;
    PeInfo info;
    ASSERT_EQ(Parse(image, &info), Status::Success);
    ASSERT_EQ(info.resources.size(), 2u);
    const PeResourceEntry& named = *info.resources[0];
    EXPECT_TRUE(named.named);
    EXPECT_EQ(named.name, u"MYDATA");
    ASSERT_EQ(named.children.size(), 1u);
    const PeResourceEntry& data = *named.children[0]->children[0];
    EXPECT_EQ(data.kind, PeResourceEntry::Data);
    EXPECT_EQ(data.id, 0x409u);
    EXPECT_EQ(data.size, 300u);
    EXPECT_FLOAT_EQ(data.entropy, 0.0f);
    const PeResourceEntry& looped = *info.resources[1]->children[0];
    EXPECT_EQ(looped.kind, PeResourceEntry::NotWalked);
    EXPECT_TRUE(looped.children.empty());
    EXPECT_EQ(log.Count("found recursion in the resource directory! not recursing"), 1u);

    // The copy is deep: changing it leaves the original's tree alone.
    PeInfo copy(info);
    copy.resources[0]->children.clear();
    EXPECT_EQ(info.resources[0]->children.size(), 1u);

    // A chain of 40 nested directories is walked to depth 16 only.
    PeResourceNode chain = PeResourceNode::Data(1, {1, 2, 3});
    for (int i = 0; i < 40; ++i) chain = PeResourceNode::Id(static_cast<uint32_t>(i), {chain});
    const std::vector<uint8_t> deep = PeBuilder().AddSection(".text", Code()).Resources({chain}).Build();
    PeInfo nested;
    ASSERT_EQ(Parse(deep, &nested), Status::Success);
    int depth = 0;
    const PeResourceEntry* at = nested.resources.at(0).Get();
    while (!at->children.empty()) {
        at = at->children[0].Get();
        ++depth;
    }
    EXPECT_EQ(depth, 15);
    EXPECT_EQ(at->kind, PeResourceEntry::NotWalked);
}

// A crafted 8 KB image pointing every entry of its root back at the root must not log one
// error line per entry (hundreds per parse, none naming the file): one line names the file
// at the first revisit and one counts the others.
TEST(PeInfoFull, ResourceLoopsLogOneLineWithThePathAndOneCount) {
    testing::TempDir dir("peinfo");
    const struct {
        bool pe64;
        const char* first;
    } cases[] = {
        {false, "found recursion in the resource directory! not recursing"},
        {true, "found a resource directory recursion! bailing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pe64 ? "PE32+" : "PE32");
        PeResourceNode loop = PeResourceNode::Id(3, {});
        loop.offsetToData = 0x80000000u;  // back to the root
        const std::vector<PeResourceNode> root(200, loop);
        const std::string path = dir / (c.pe64 ? "loops64.exe" : "loops32.exe");
        WriteFile(path, PeBuilder(c.pe64).AddSection(".text", Code()).Resources(root).Build());
        testing::LogCapture log;
        PeInfo info;
        ASSERT_EQ(PeInfo::ParseFile(U16(path), &info, PeParseOptions::Full), Status::Success);
        EXPECT_EQ(info.resources.size(), 200u);
        EXPECT_EQ(log.Count(c.first), 1u);
        EXPECT_EQ(log.Count(std::string(c.first) + " [" + path + "]"), 1u);
        EXPECT_EQ(log.Count("199 more resource directory recursions in [" + path + "] not followed"), 1u);
    }
}

// Small images whose every table entry copies one long text: without a budget a 197 KB image
// keeps 1.1 GB and takes 36 s, and a 656 KB one ends the agent when an allocation fails. One
// parse has one budget over what it keeps; spent, the parse ends with -10 (TooBig) and has
// kept no more than the budget allowed. (The budget's fixed part is lowered to 1 MiB here so that
// small images reach it; the default is 16 MiB plus the image's length.)
TEST(PeInfoBudget, HostileTablesEndWithinTheByteBudget) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::function<size_t(const PeInfo&)> kept;  // entries of the hostile table kept
        size_t entries;
    };
    const Case cases[] = {
        {"debug entries sharing one 32 KiB path", testing::PeDebugEntriesSharingOnePath(400),
         [](const PeInfo& info) { return info.debugEntries.size(); }, 400},
        {"resource entries sharing one 65,535-unit name", testing::PeResourceEntriesSharingOneName(150),
         [](const PeInfo& info) { return info.resources.size(); }, 150},
        {"thunks sharing one 4 KiB name", testing::PeThunksSharingOneName(3000),
         [](const PeInfo& info) { return info.importHashEntries.size(); }, 3000},
    };
    constexpr uint64_t kFixed = 1u << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Under an ample budget the table is whole: the shape is what the case says.
        PeInfo whole;
        whole.SetParseBudget(uint64_t{1} << 31, PeInfo::kParseMilliseconds);
        ASSERT_EQ(Parse(c.image, &whole), Status::Success);
        EXPECT_EQ(c.kept(whole), c.entries);
        EXPECT_GT(whole.ParseBytesSpent(), 8 * kFixed);

        PeInfo info;
        info.SetParseBudget(kFixed, PeInfo::kParseMilliseconds);
        testing::LogCapture log;
        EXPECT_EQ(Parse(c.image, &info), Status::TooBig);
        EXPECT_EQ(info.ParseBytesAllowed(), kFixed + c.image.size());
        EXPECT_LE(info.ParseBytesSpent(), info.ParseBytesAllowed());
        EXPECT_LT(c.kept(info), c.entries);
        EXPECT_FALSE(info.fullyParsed);
        EXPECT_TRUE(log.Contains("bytes, ending it"));
    }
}

// The time budget ends a parse the same way; with none left, the first charge ends it.
TEST(PeInfoBudget, SpentTimeEndsTheParse) {
    const std::vector<uint8_t> image =
        PeBuilder().AddSection(".text", Code()).Import("KERNEL32.dll", {"ExitProcess"}).Build();
    PeInfo info;
    info.SetParseBudget(PeInfo::kParseBytesFixed, 0);
    EXPECT_EQ(Parse(image, &info), Status::Timeout);
    PeInfo again;
    ASSERT_EQ(Parse(image, &again), Status::Success);
    EXPECT_EQ(again.importHashEntries, std::vector<std::string>{"kernel32.exitprocess"});
    EXPECT_LT(again.ParseBytesSpent(), 4096u);
}

TEST(PeInfoFull, OverlayCases) {
    // Sections end below the file size, the certificate directory further: the overlay is
    // what lies past the certificate table.
    std::vector<uint8_t> tail(0x400, 0x41);
    tail[0x3FF] = 0x90;
    PeLayout layout;
    std::vector<uint8_t> image = PeBuilder().AddSection(".text", Code()).Overlay(tail).Build(&layout);
    const uint32_t certificates = static_cast<uint32_t>(layout.overlayOffset);
    PeBuilder::PutU32(&image, layout.optionalOffset + 96 + 4 * 8, certificates);
    PeBuilder::PutU32(&image, layout.optionalOffset + 96 + 4 * 8 + 4, 0x100);
    PeInfo info;
    ASSERT_EQ(Parse(image, &info), Status::Success);
    EXPECT_TRUE(info.hasOverlay);
    EXPECT_EQ(info.overlaySize, 0x300u);
    EXPECT_EQ(info.overlayKind, 2);
    EXPECT_GT(info.overlayEntropy, 0.0f);

    // Every end at or past the file size: the whole file counts as overlay.
    const std::vector<uint8_t> plain = PeBuilder().AddSection(".text", Code()).Build();
    PeInfo whole;
    ASSERT_EQ(Parse(plain, &whole), Status::Success);
    EXPECT_TRUE(whole.hasOverlay);
    EXPECT_EQ(whole.overlaySize, plain.size());
    EXPECT_EQ(whole.overlayKind, 2);
}

TEST(PeInfoFeatures, RichHeaderHistogramAndModelRuleHits) {
    const bool ownEngine = YaraLib::Get() == nullptr;
    ASSERT_EQ(YaraLib::Create(), Status::Success);
    YaraLib* yara = YaraLib::Get();
    ASSERT_NE(yara, nullptr);
    const char* rules =
        "rule ngram_7 { strings: $a = \"NGRAMHIT\" condition: $a }\n"
        "rule bad_260 { strings: $a = \"BADSTRING\" condition: $a }\n"
        "rule nomatch_9 { strings: $a = \"NOT-IN-THE-IMAGE\" condition: $a }\n";
    ASSERT_EQ(yara->AddRules(rules, PeInfo::kModelRuleSet, "model"), Status::Success);

    const std::vector<std::pair<uint32_t, uint32_t>> values = {{0x00010000 | 30729, 5}, {0x00FF0000 | 1, 12}};
    std::vector<uint8_t> marks(0x40, 0);
    std::memcpy(marks.data(), "NGRAMHIT", 8);
    std::memcpy(marks.data() + 0x20, "BADSTRING", 9);
    PeLayout layout;
    const std::vector<uint8_t> early =
        PeBuilder().AddSection(".text", Code()).AddSection(".data", marks).Rich(values).Build(&layout);
    const std::vector<uint8_t> late =
        PeBuilder().AddSection(".text", Code()).Rich(values, 0x55, 0x110).Build();

    PeInfo info;
    ASSERT_EQ(Parse(early, &info, PeParseOptions::Features), Status::Success);
    ASSERT_EQ(info.richCount, 4u);
    EXPECT_EQ(info.richValues[0], 0x00010000u | 30729);
    EXPECT_EQ(info.richValues[1], 5u);
    EXPECT_EQ(info.richValues[3], 12u);
    EXPECT_EQ(info.entryPointHistogram[0x90], 64u);
    const uint32_t data = layout.sections.at(".data").second;
    EXPECT_FLOAT_EQ(info.ngramSlots[7], static_cast<float>(1 + data));
    EXPECT_FLOAT_EQ(info.badStringSlots[4], static_cast<float>(1 + data + 0x20));
    EXPECT_FLOAT_EQ(info.ngramSlots[9], 0.0f);

    PeInfo lateInfo;
    ASSERT_EQ(Parse(late, &lateInfo, PeParseOptions::Features), Status::Success);
    EXPECT_EQ(lateInfo.richCount, 0u);

    // A rule number outside both slot ranges ends the parse.
    ASSERT_EQ(yara->AddRules("rule big_300 { strings: $a = \"NGRAMHIT\" condition: $a }",
                             PeInfo::kModelRuleSet, "model"),
              Status::Success);
    PeInfo outside;
    EXPECT_EQ(Parse(early, &outside, PeParseOptions::Features), Status::OutOfRange);

    (void)yara->RemoveRules(PeInfo::kModelRuleSet);
    if (ownEngine) YaraLib::Delete();
}

// ---- Version strings (read from the file on disk) ------------------------------------------

TEST(PeInfoVersion, StringsPerTranslationAndMissingTable) {
    testing::TempDir dir("peinfo");
    const std::vector<PeVersionTable> tables = {
        {0x0409,
         0x04B0,
         {{u"FileVersion", u"1.2.3.4"}, {u"CompanyName", u"Corvane Test"}, {u"Comments", u"x"}}},
        {0x0407, 0x04E4, {{u"ProductName", u"Werkzeug"}}},
    };
    const std::string withPath = dir / "with.exe";
    WriteFile(withPath, PeBuilder()
                            .AddSection(".text", Code())
                            .Resources({PeBuilder::VersionResource(PeBuilder::VersionInfo(tables))})
                            .Build());
    PeInfo info;
    ASSERT_EQ(PeInfo::ParseFile(U16(withPath), &info, PeParseOptions::Full), Status::Success);
    EXPECT_TRUE(info.fullyParsed);
    ASSERT_EQ(info.versionStrings.size(), 3u);
    // Key order of the table, translation by translation.
    EXPECT_EQ(info.versionStrings[0].key, u"CompanyName");
    EXPECT_EQ(info.versionStrings[0].value, u"Corvane Test");
    EXPECT_EQ(info.versionStrings[1].key, u"FileVersion");
    EXPECT_EQ(info.versionStrings[1].language, 0x0409);
    EXPECT_EQ(info.versionStrings[2].codePage, 0x04E4);
    EXPECT_EQ(info.versionStrings[2].value, u"Werkzeug");

    // No translation table: logged, no strings, the parse succeeds.
    const std::string withoutPath = dir / "without.exe";
    WriteFile(withoutPath, PeBuilder()
                               .AddSection(".text", Code())
                               .Resources({PeBuilder::VersionResource(PeBuilder::VersionInfo(tables, false))})
                               .Build());
    testing::LogCapture log;
    PeInfo bare;
    ASSERT_EQ(PeInfo::ParseFile(U16(withoutPath), &bare, PeParseOptions::Full), Status::Success);
    EXPECT_TRUE(bare.versionStrings.empty());
    EXPECT_TRUE(bare.fullyParsed);
    EXPECT_TRUE(log.Contains("because of system status"));

    // No version resource at all: nothing added, nothing failed.
    const std::string plainPath = dir / "plain.exe";
    WriteFile(plainPath, PeBuilder().AddSection(".text", Code()).Build());
    uint32_t handle = 7;
    EXPECT_EQ(Platform::GetFileVersionInfoSizeExW(0, U16(plainPath).c_str(), &handle), 0u);
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorResourceTypeNotFound);
    PeInfo plain;
    ASSERT_EQ(PeInfo::ParseFile(U16(plainPath), &plain, PeParseOptions::Full), Status::Success);
    EXPECT_TRUE(plain.versionStrings.empty());

    // Load refuses what is no PE file, and probing a missing file fails.
    const std::string textPath = dir / "text.txt";
    WriteFile(textPath, std::vector<uint8_t>(300, 'a'));
    PeInfo text;
    EXPECT_EQ(PeInfo::ParseFile(U16(textPath), &text, PeParseOptions::Full), Status::InvalidFile);
    bool isPe = true;
    EXPECT_NE(PeInfo::ProbePeFile(U16(dir / "missing.exe"), false, &isPe), Status::Success);
    EXPECT_FALSE(isPe);
}

TEST(PeInfoVersion, LoadReadsAtMostOneGiB) {
    // A sparse file whose headers are a PE image's and whose size is 1 GiB + 1: refused
    // before anything is read into memory.
    testing::TempDir dir("peload");
    const std::string path = dir / "huge.exe";
    WriteFile(path, PeBuilder().AddSection(".text", Code()).Build());
    std::filesystem::resize_file(path, PeInfo::kMaxLoadSize + 1);
    PeInfo info;
    EXPECT_EQ(PeInfo::ParseFile(U16(path), &info, PeParseOptions::Full), Status::TooBig);
    EXPECT_TRUE(info.sections.empty());
}

TEST(PeInfoVersion, QueriesStayInsideAHostileBlock) {
    std::vector<uint8_t> block = PeBuilder::VersionInfo({{0x0409, 0x04B0, {{u"CompanyName", u"A"}}}});
    // Child lengths that claim more than their parent: every query fails, nothing is read
    // outside the block.
    for (size_t at = 0x5C; at + 2 <= block.size(); at += 4) {
        std::vector<uint8_t> bad = block;
        PeBuilder::PutU16(&bad, at, 0xFFFF);
        void* value = nullptr;
        uint32_t length = 0;
        Platform::VerQueryValueW(bad.data(), u"\\StringFileInfo\\040904b0\\CompanyName", &value, &length);
        Platform::VerQueryValueW(bad.data(), u"\\VarFileInfo\\Translation", &value, &length);
    }
    void* value = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(
        Platform::VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\companyname", &value, &length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(*static_cast<char16_t*>(value), u'A');
}

// ---- pefile as the oracle -----------------------------------------------------------------

constexpr char kOracle[] = R"(import sys
import pefile
KEYS = {"CompanyName", "InternalName", "ProductName", "LegalCopyright", "ProductVersion",
        "FileDescription", "LegalTrademarks", "PrivateBuild", "FileVersion", "OriginalFilename",
        "SpecialBuild"}
for path in sys.argv[1:]:
    pe = pefile.PE(path)
    print("FILE " + path)
    if hasattr(pe, "DIRECTORY_ENTRY_IMPORT"):
        print("IMPHASH " + pe.get_imphash())
    for s in pe.sections:
        print("SECTION " + s.Name.rstrip(b"\0").decode("latin-1"))
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if sym.name:
                print("EXPORT " + sym.name.decode("latin-1"))
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for key, value in table.entries.items():
                    if key.decode() in KEYS:
                        print("VERSION %s %s %s" % (table.LangID.decode().lower(), key.decode(), value.decode()))
    for debug in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if debug.entry is not None and hasattr(debug.entry, "PdbFileName"):
            print("PDB " + debug.entry.PdbFileName.rstrip(b"\0").decode("latin-1"))
)";

constexpr char kPython[] = "/usr/bin/python3";

bool OracleAvailable() {
    return testing::RunProgram({kPython, "-c", "import pefile"}).exitCode == 0;
}

// Each file's facts as a set of lines, from pefile.
std::map<std::string, std::set<std::string>> OracleFacts(const std::string& script,
                                                         const std::vector<std::string>& files) {
    std::vector<std::string> command = {kPython, script};
    command.insert(command.end(), files.begin(), files.end());
    std::map<std::string, std::set<std::string>> facts;
    const testing::ProgramOutput run = testing::RunProgram(command);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        if (line.rfind("FILE ", 0) == 0) {
            current = line.substr(5);
            facts[current];
        } else {
            facts[current].insert(line);
        }
    }
    return facts;
}

// The same facts from our parse.
std::set<std::string> OurFacts(const std::string& path) {
    std::set<std::string> facts;
    PeInfo info;
    const Status status = PeInfo::ParseFile(U16(path), &info, PeParseOptions::Full);
    EXPECT_EQ(status, Status::Success) << path;
    if (!info.imports.empty()) {
        std::string hash;
        (void)PeInfo::ComputeImpHash(info.importHashEntries, &hash);
        facts.insert("IMPHASH " + hash);
    }
    for (const PeSection& section : info.sections) facts.insert("SECTION " + section.name);
    for (const PeExport& exported : info.exports) facts.insert("EXPORT " + exported.name);
    for (const PeVersionString& version : info.versionStrings) {
        char translation[16];
        std::snprintf(translation, sizeof translation, "%04x%04x", version.language, version.codePage);
        facts.insert(std::string("VERSION ") + translation + " " + Strings::ForLog(version.key) + " " +
                     Strings::ForLog(version.value));
    }
    for (const PeDebugEntry& debug : info.debugEntries) facts.insert("PDB " + debug.pdbPath);
    return facts;
}

void CompareWithOracle(const std::vector<std::string>& files, const std::string& scriptDir) {
    const std::string script = scriptDir + "/oracle.py";
    {
        std::ofstream out(script);
        out << kOracle;
    }
    const auto expected = OracleFacts(script, files);
    ASSERT_EQ(expected.size(), files.size());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(OurFacts(file), expected.at(file));
    }
}

TEST(PeInfoOracle, BuilderImagesMatchPefile) {
    if (!OracleAvailable()) GTEST_SKIP() << "python3-pefile is not installed";
    testing::TempDir dir("peoracle");
    const std::vector<PeVersionTable> tables = {
        {0x0409,
         0x04B0,
         {{u"FileVersion", u"7.1.0.2"}, {u"OriginalFilename", u"tool.exe"}, {u"Comments", u"-"}}}};
    std::vector<std::string> files;
    for (const bool pe64 : {false, true}) {
        const std::string path = dir / (pe64 ? "image64.dll" : "image32.dll");
        WriteFile(path, PeBuilder(pe64)
                            .Dll(true)
                            .AddSection(".text", Code())
                            .Import("KERNEL32.dll", {"ExitProcess", "LoadLibraryA"})
                            .Import("ws2_32.dll", {"#1", "#23", "#500"})
                            .Import("OLEAUT32.dll", {"#2", "#4000"})
                            .Import("msvcrt.dll", {"printf"})
                            .Import("control.cpl", {"CPlApplet"})
                            .Exports("image.dll", {"Start", "Stop"})
                            .CodeView("C:\\src\\image.pdb", 1)
                            .Resources({PeBuilder::VersionResource(PeBuilder::VersionInfo(tables))})
                            .Padding(0x800)
                            .Build());
        files.push_back(path);
    }
    CompareWithOracle(files, dir.Path());
}

TEST(PeInfoOracle, CommittedFixturesMatchPefile) {
    if (!OracleAvailable()) GTEST_SKIP() << "python3-pefile is not installed";
    const std::filesystem::path fixtures = std::filesystem::path(GARDELIN_SOURCE_DIR) / "fileanalysis" / "tests" / "fixtures";
    std::vector<std::string> files;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(fixtures, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string extension = it->path().extension().string();
        if (!it->is_regular_file(ignored) || (extension != ".exe" && extension != ".dll")) continue;
        bool isPe = false;
        if (PeInfo::ProbePeFile(U16(it->path().string()), false, &isPe) == Status::Success && isPe)
            files.push_back(it->path().string());
    }
    if (files.empty()) GTEST_SKIP() << "no PE fixtures under " << fixtures;
    testing::TempDir dir("peoracle");
    CompareWithOracle(files, dir.Path());
}

}  // namespace
}  // namespace gardelin
