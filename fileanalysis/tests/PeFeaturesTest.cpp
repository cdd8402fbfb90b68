// The PE feature vector by position: hand-filled records for the blocks' rules, builder
// images through the whole road (file, parse, vector), and the text of the model's YARA
// rules with what their hits become.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fileanalysis/PeFeatures.h"
#include "fileanalysis/PeInfo.h"
#include "fileanalysis/YaraLib.h"
#include "fileanalysis/testing/ClrMetadataBuilder.h"
#include "fileanalysis/testing/PeBuilder.h"
#include "foundation/Memory.h"
#include "foundation/testing/TempDir.h"

namespace gardelin {
namespace {

using testing::PeBuilder;
using testing::PeResourceNode;

constexpr uint32_t kParsed = PeFeatures::kParsedCount;

// The parsed members (the vector from 256) of a hand-filled record.
std::vector<float> Extract(PeInfo* info, Status expected = Status::Success) {
    std::vector<float> values(kParsed, 0.0f);
    EXPECT_EQ(PeFeatures::ExtractFeatures(info, values.data(), kParsed), expected);
    return values;
}

// A vector index into the parsed members.
size_t At(uint32_t vectorIndex) { return vectorIndex - PeFeatures::kHeader; }

// What adding these texts to a zeroed range of 2^bits buckets gives.
std::vector<float> Buckets(uint32_t bits, const std::vector<std::string>& texts) {
    std::vector<float> buckets(size_t{1} << bits, 0.0f);
    for (const std::string& text : texts) PeFeatures::AddToBuckets(buckets.data(), bits, text);
    return buckets;
}

std::vector<float> Slice(const std::vector<float>& values, uint32_t vectorIndex, size_t count) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(At(vectorIndex));
    return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(count));
}

PeSection Section(std::string name, uint64_t va, uint64_t rawSize, uint32_t characteristics = 0x60000020) {
    PeSection section;
    section.name = std::move(name);
    section.virtualAddress = va;
    section.virtualSize = rawSize + 0x10;
    section.pointerToRawData = 0x400;
    section.sizeOfRawData = rawSize;
    section.entropy = 2.5f;
    section.characteristics = characteristics;
    return section;
}

TEST(PeFeaturesHashing, FnvSignAndCaseEntropy) {
    EXPECT_EQ(PeFeatures::FeatureHash(""), 0x811C9DC5u);
    EXPECT_EQ(PeFeatures::FeatureHash("a"), 0xE40C292Cu);
    EXPECT_EQ(PeFeatures::FeatureHash("foobar"), 0xBF9CF968u);
    const float sign = (PeFeatures::FeatureHash("sign_foobar") & 1) ? 1.0f : -1.0f;
    EXPECT_EQ(PeFeatures::FeatureSign("foobar"), sign);

    EXPECT_EQ(PeFeatures::CaseEntropy(0, 9), 0.0f);
    EXPECT_EQ(PeFeatures::CaseEntropy(9, 0), 0.0f);
    EXPECT_EQ(PeFeatures::CaseEntropy(9, 9), 0.0f);
    EXPECT_NEAR(PeFeatures::CaseEntropy(3, 9), 0.9182958f, 1e-6);
    EXPECT_NEAR(PeFeatures::CaseEntropy(1, 2), 1.0f, 1e-6);
}

TEST(PeFeaturesImports, ListedDllsCountAcrossLetterCase) {
    PeInfo info;
    info.imports["KERNEL32.dll"] = {"CreateFileW", "ReadFile"};
    info.imports["kernel32.dll"] = {"CreateFileW"};
    info.imports["Custom.dll"] = {"Run", "Run"};
    const std::vector<float> v = Extract(&info);

    EXPECT_EQ(std::string(PeKnownDlls::kNames[127]), "kernel32.dll");
    EXPECT_EQ(v[At(1187)], 3.0f);  // both lists of kernel32.dll
    EXPECT_EQ(v[At(1060 + 1440)], 3.0f);  // entries
    EXPECT_EQ(v[At(1060 + 1441)], 3.0f);  // distinct texts: 2 listed + 1 unlisted
    EXPECT_EQ(v[At(1060 + 1442)], 2.0f);
    EXPECT_EQ(v[At(1060 + 1443)], 2.0f);  // kernel32.dll!createfilew once, kernel32.dll!readfile
    EXPECT_EQ(v[At(1060 + 1444)], 1.0f);
    EXPECT_EQ(v[At(1060 + 1445)], 1.0f);
    EXPECT_EQ(Slice(v, 1060 + 288, 1024),
              Buckets(10, {"kernel32.dll!createfilew", "kernel32.dll!readfile", "kernel32.dll!createfilew"}));
    EXPECT_EQ(Slice(v, 1060 + 256, 32), Buckets(5, {"Custom.dll"}));
    EXPECT_EQ(Slice(v, 1060 + 1312, 128), Buckets(7, {"Custom.dll!Run", "Custom.dll!Run"}));
}

TEST(PeFeaturesImports, LetterCaseEntropyOfDllNames) {
    const double p = 1.0 / 6.0;
    const float sixth = static_cast<float>(-(p * std::log2(p)) - (1 - p) * std::log2(1 - p));
    const struct {
        const char* dll;
        float listed;
        float unlisted;
    } cases[] = {
        {"ABC.dll", 0.0f, 0.0f},          // u = v = 3: a equals b
        {"Abc.dll", 0.0f, 0.9182958f},    // p = 1/3
        {"abc.dll", 0.0f, 0.0f},          // no upper-case letters
        {"KERNEL32.dll", 0.0f, 0.0f},     // listed, every letter upper-case
        {"Kernel32.dll", sixth, 0.0f},    // listed, 1 of the 6 letters before the dot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dll);
        PeInfo info;
        info.imports[c.dll] = {"One", "Two", "Three"};
        const std::vector<float> v = Extract(&info);
        EXPECT_NEAR(v[At(1060 + 1446)], c.listed, 1e-6);
        EXPECT_NEAR(v[At(1060 + 1447)], c.unlisted, 1e-6);
    }
}

TEST(PeFeaturesSections, GroupsCountsAndOtherNames) {
    PeInfo info;
    info.entryPoint = 0x1010;
    info.sections = {Section(".text", 0x1000, 0x200), Section(".text", 0x2000, 0x200), Section("", 0x3000, 0),
                     Section("odd", 0x4000, 0, 0xE0000000), Section(".rsrc", 0x5000, 0x100, 0x48000040)};
    const std::vector<float> v = Extract(&info);
    const auto group = [&](uint32_t local) { return Slice(v, 266 + local, 5); };
    const std::vector<float> text1 = {1.0f, 0x210, 0x200, 0x10, 2.5f};
    const std::vector<float> text2 = {2.0f, 0x210, 0x200, 0x10, 2.5f};
    EXPECT_EQ(group(0), text1);   // the entry point's section
    EXPECT_EQ(group(5), text1);   // ".text", row 0
    EXPECT_EQ(group(195), text2);  // the second ".text" is the first other section
    EXPECT_EQ(group(200), (std::vector<float>{4.0f, 0x10, 0, 0x10, 2.5f}));  // "odd"
    EXPECT_EQ(group(5 + 5 * 25), (std::vector<float>{3.0f, 0x10, 0, 0x10, 2.5f}));  // the empty name, row 25
    EXPECT_EQ(group(10), (std::vector<float>{5.0f, 0x110, 0x100, 0x10, 2.5f}));  // ".rsrc", row 1
    EXPECT_EQ(Slice(v, 266 + 245, 32), Buckets(5, {".text", "odd"}));
    EXPECT_EQ(v[At(266 + 277)], 5.0f);
    EXPECT_EQ(v[At(266 + 278)], 2.0f);
    EXPECT_EQ(v[At(266 + 279)], 1.0f);
    EXPECT_EQ(v[At(266 + 280)], 1.0f);
    EXPECT_EQ(v[At(266 + 281)], 1.0f);
    EXPECT_FALSE(info.upxSections);

    // More than ten other sections: ten groups, every name in the buckets.
    PeInfo many;
    for (int i = 0; i < 12; ++i) many.sections.push_back(Section("s" + std::to_string(i), 0x1000u * (i + 1), 0x10));
    many.sections.push_back(Section("UPX0", 0x20000, 0));
    many.sections.push_back(Section("UPX1", 0x30000, 0x10));
    many.entryPoint = 0x90000;
    const std::vector<float> m = Extract(&many);
    EXPECT_EQ(Slice(m, 266, 5), std::vector<float>(5, 0.0f));  // no section holds the entry point
    EXPECT_EQ(m[At(266 + 195 + 45)], 10.0f);  // the tenth other group holds section 10
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back("s" + std::to_string(i));
    EXPECT_EQ(Slice(m, 266 + 245, 32), Buckets(5, names));
    EXPECT_TRUE(many.upxSections);
}

TEST(PeFeaturesDebug, PdbPathFacts) {
    const struct {
        const char* path;
        float separators;
        float drive;
    } cases[] = {
        {"C:\\build\\out\\app.pdb", 3, 0},  // RSDS keeps the case: no drive number
        {"c:\\build\\out\\app.pdb", 3, 3},  // NB10 paths are lower-cased when read
        {"z:/a/b\\c.pdb", 3, 26},
        {"c:", 0, 0},
        {"app.pdb", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        PeInfo info;
        info.debugEntries.push_back({7, c.path});
        info.debugEntries.push_back({9, "d:\\second.pdb"});
        const std::vector<float> v = Extract(&info);
        EXPECT_EQ(Slice(v, 3090, 4),
                  (std::vector<float>{7.0f, c.separators, c.drive, static_cast<float>(std::string(c.path).size())}));
    }
    PeInfo none;
    EXPECT_EQ(Slice(Extract(&none), 3090, 4), std::vector<float>(4, 0.0f));
}

TEST(PeFeaturesRecord, HeaderRichOverlaySlotsAndTexts) {
    PeInfo info;
    info.osVersionMajor = 6;
    info.osVersionMinor = 1;
    info.linkerVersionMajor = 14;
    info.linkerVersionMinor = 29;
    info.subsystemVersionMajor = 5;
    info.subsystemVersionMinor = 2;
    info.imageVersionMajor = 3;
    info.imageVersionMinor = 4;
    info.machine = 0x8664;
    info.timeStamp = 0x60000000;
    info.SetSize(1000);
    info.hasOverlay = true;
    info.overlayKind = 2;
    info.overlaySize = 250;
    info.overlayEntropy = 7.5f;
    info.richValues[0] = 0x00FF0041;  // odd: +1 at 1
    info.richValues[1] = 0x00000041;  // odd: +1 at 1
    info.richValues[2] = 0x00000080;  // even: -1 at 0
    info.richCount = 3;
    info.entryPointHistogram[0x90] = 60;
    info.ngramSlots[0] = 1.0f;
    info.ngramSlots[255] = 77.0f;
    info.badStringSlots[27] = 5.0f;
    info.exports.push_back({"DllMain", 0});
    info.versionStrings.push_back({0x0409, 0x04B0, u"CompanyName", u"Acme"});
    const std::vector<float> v = Extract(&info);

    EXPECT_EQ(Slice(v, 256, 10), (std::vector<float>{6, 1, 14, 29, 5, 2, 3, 4, 0x8664, 0x60000000}));
    EXPECT_EQ(v[At(2508)], 1000.0f);
    EXPECT_EQ(Slice(v, 2509, 5), (std::vector<float>{1.0f, 2.0f, 250.0f, 7.5f, 0.25f}));
    EXPECT_EQ(v[At(3026 + 1)], 2.0f);
    EXPECT_EQ(v[At(3026 + 0)], -1.0f);
    EXPECT_EQ(v[At(2770 + 0x90)], 60.0f);
    EXPECT_EQ(v[At(3147)], 1.0f);
    EXPECT_EQ(v[At(3402)], 77.0f);
    EXPECT_EQ(v[At(3403 + 27)], 5.0f);
    EXPECT_EQ(v[At(3432)], 0.0f);
    EXPECT_EQ(Slice(v, 804, 256), Buckets(8, {"DllMain"}));
    EXPECT_EQ(Slice(v, 548, 256), Buckets(8, {std::string("\x09\x04", 2), std::string("\xB0\x04", 2), "CompanyName",
                                              "Acme"}));
    // A native record has no .NET block.
    EXPECT_EQ(Slice(v, 3094, 53), std::vector<float>(53, 0.0f));
}

TEST(PeFeaturesRecord, ResourceTreeTexts) {
    PeInfo info;
    auto data = MakeShared<PeResourceEntry>();
    data->id = 0x409;
    data->kind = PeResourceEntry::Data;
    data->size = 744;
    data->entropy = 3.25f;
    auto named = MakeShared<PeResourceEntry>();
    named->named = true;
    named->name = u"MAINICON";
    named->kind = PeResourceEntry::Directory;
    named->children.push_back(data);
    auto type = MakeShared<PeResourceEntry>();
    type->id = 3;
    type->kind = PeResourceEntry::Directory;
    type->children.push_back(named);
    auto namedType = MakeShared<PeResourceEntry>();
    namedType->named = true;
    namedType->name = u"CUSTOM";
    namedType->kind = PeResourceEntry::NotWalked;
    info.resources = {type, namedType};
    const std::vector<float> v = Extract(&info);
    EXPECT_EQ(Slice(v, 2514, 256),
              Buckets(8, {"type_0x3", "lang_0x409", "size_0x2e8", "entropy_3.250000", "type_0x0"}));
}

TEST(PeFeaturesRecord, ShortCountsStopAtTheBlockThatDoesNotFit) {
    PeInfo info;
    info.machine = 0x14C;
    info.sections = {Section(".text", 0x1000, 0x200)};
    std::vector<float> values(600, 0.0f);
    EXPECT_EQ(PeFeatures::ExtractFeatures(&info, values.data(), 600), Status::OutOfRange);
    EXPECT_EQ(values[8], 0x14C);
    EXPECT_EQ(values[10 + 277], 1.0f);  // the section block fitted
    EXPECT_EQ(PeFeatures::ExtractFeatures(&info, values.data(), 9), Status::OutOfRange);
    EXPECT_EQ(PeFeatures::ExtractFeatures(nullptr, values.data(), 600), Status::InvalidParameter);
    EXPECT_EQ(PeFeatures::AddSectionFeatures(&info, values.data(), 281), Status::InvalidParameter);
    EXPECT_EQ(PeFeatures::AddImportFeatures(info, values.data(), 1447), Status::InvalidParameter);
    EXPECT_EQ(PeFeatures::AddDebugFeatures(info, values.data(), 3), Status::OutOfRange);
    EXPECT_EQ(PeFeatures::AddDebugFeatures(info, nullptr, 4), Status::InvalidInput);
}

// ---- Rule texts ---------------------------------------------------------------------------

TEST(PeFeaturesRules, NgramRuleText) {
    std::string rules = "stale";
    ASSERT_EQ(PeFeatures::BuildNgramRules("TVqQ\n", 0, &rules), Status::Success);
    EXPECT_EQ(rules, "rule NgramRule_0 { strings : $hex_string = { 4d 5a 90 } condition : $hex_string } ");

    // Blanks are removed, empty lines and lines without bytes use no number.
    ASSERT_EQ(PeFeatures::BuildNgramRules("\n T Vq Q \r\n\n \t\nAAE=\n", 7, &rules), Status::Success);
    EXPECT_EQ(rules,
              "rule NgramRule_7 { strings : $hex_string = { 4d 5a 90 } condition : $hex_string } "
              "rule NgramRule_8 { strings : $hex_string = { 00 01 } condition : $hex_string } ");

    const struct {
        std::string text;
        uint32_t first;
        Status status;
    } failures[] = {
        {"", 0, Status::InvalidInput},
        {"TVqQ", 0, Status::InvalidFormat},  // a single line without a line feed
        {"TVqQ\n@@@@\n", 0, Status::InvalidInput},
        {"TVqQ\nTVq\n", 0, Status::InvalidParameter},  // not a multiple of four characters
        {"TVqQ\nTVqQ\n", 255, Status::InvalidInput},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        rules = "stale";
        EXPECT_EQ(PeFeatures::BuildNgramRules(f.text, f.first, &rules), f.status);
        EXPECT_TRUE(rules.empty());
    }

    // 256 lines make rules 0..255; 300 fail whole.
    std::string lines;
    for (int i = 0; i < 256; ++i) lines += "TVqQ\n";
    ASSERT_EQ(PeFeatures::BuildNgramRules(lines, 0, &rules), Status::Success);
    EXPECT_NE(rules.find("rule NgramRule_255 {"), std::string::npos);
    for (int i = 256; i < 300; ++i) lines += "TVqQ\n";
    EXPECT_EQ(PeFeatures::BuildNgramRules(lines, 0, &rules), Status::InvalidInput);
    EXPECT_TRUE(rules.empty());
}

TEST(PeFeaturesRules, BadStringRuleText) {
    std::string rules;
    ASSERT_EQ(PeFeatures::BuildBadStringRules(256, &rules), Status::Success);
    EXPECT_EQ(rules.find("rule BadString_256 { strings : $search_string = \"antivirus\" wide ascii condition : "
                         "$search_string } rule BadString_257 { "),
              0u);
    EXPECT_NE(rules.find("rule BadString_268 { strings : $search_string = \"AU3!EA06\" wide ascii"), std::string::npos);
    EXPECT_NE(rules.find("rule BadString_282 { strings : $search_string = \"wireshark\" wide ascii condition : "
                         "$search_string } "),
              std::string::npos);
    const std::string last =
        "rule BadString_283 { strings : $search_string = \"[13][a-km-zA-HJ-NP-Z1-9]{25,34}\" condition : "
        "$search_string } ";
    ASSERT_GE(rules.size(), last.size());
    EXPECT_EQ(rules.substr(rules.size() - last.size()), last);
    size_t count = 0;
    for (size_t at = rules.find("rule "); at != std::string::npos; at = rules.find("rule ", at + 1)) ++count;
    EXPECT_EQ(count, 28u);
}

// ---- The whole road: file, Features parse with the model's rules, vector ----------------

// Installs the model's rules (n-grams from the list, then the string rules) in the
// process-wide engine for the test's life.
class ModelRules {
public:
    explicit ModelRules(const std::string& ngrams) {
        ownEngine_ = YaraLib::Get() == nullptr;
        EXPECT_EQ(YaraLib::Create(), Status::Success);
        std::string ngramRules;
        std::string stringRules;
        EXPECT_EQ(PeFeatures::BuildNgramRules(ngrams, 0, &ngramRules), Status::Success);
        EXPECT_EQ(PeFeatures::BuildBadStringRules(256, &stringRules), Status::Success);
        const std::string source = ngramRules + stringRules;
        EXPECT_EQ(YaraLib::Get()->AddRules(source.c_str(), PeInfo::kModelRuleSet, "model"), Status::Success);
    }
    ~ModelRules() {
        if (YaraLib::Get()) (void)YaraLib::Get()->RemoveRules(PeInfo::kModelRuleSet);
        if (ownEngine_) YaraLib::Delete();
    }

private:
    bool ownEngine_ = false;
};

struct Vector {
    float* values = nullptr;
    uint32_t count = 0;
    ~Vector() { Memory::Free(values); }
    float operator[](size_t i) const { return values[i]; }
};

std::string WriteImage(const gardelin::testing::TempDir& dir, const std::string& name,
                       const std::vector<uint8_t>& image) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

std::vector<uint8_t> Utf16(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

TEST(PeFeaturesVector, BuilderImageThroughTheWholeRoad) {
    // n-gram 0 is "MZ", n-gram 1 a run of NOPs, n-gram 2 bytes the image never holds.
    ModelRules rules("TVo=\nkJCQkA==\n/v7+/v7+\n");
    gardelin::testing::TempDir dir("pefeatures");

    std::vector<uint8_t> data(0x100, 0);
    const std::vector<uint8_t> wide = Utf16("pay btc in bitcoin");
    std::copy(wide.begin(), wide.end(), data.begin() + 0x40);
    testing::ClrMetadataBuilder metadata;
    metadata.Table(0, 1, testing::RowBytes().U16(0).U16(metadata.String("tool.exe")).U16(1).U16(0).U16(0).Bytes());
    testing::PeLayout layout;
    const std::vector<uint8_t> image =
        PeBuilder()
            .AddSection(".text", std::vector<uint8_t>(0x80, 0x90))
            .AddSection(".data", data)
            .Import("KERNEL32.dll", {"CreateFileW"})
            .Import("kernel32.dll", {"CreateFileW"})
            .Import("WS2_32.dll", {"#1"})
            .CodeView("c:/src/tool.pdb", 3, true)
            .Resources({PeResourceNode::Id(
                3, {PeResourceNode::Named(u"ICON", {PeResourceNode::Data(0x409, std::vector<uint8_t>(744, 7))})})})
            .Clr(metadata.Build())
            .Build(&layout);
    const std::string path = WriteImage(dir, "tool.exe", image);

    PeInfo info;
    Vector v;
    ASSERT_EQ(info.GetFeaturesFromPath(Unicode(path), &v.values, &v.count), Status::Success);
    ASSERT_EQ(v.count, 3433u);
    EXPECT_EQ(info.GetPath().GetUtf8(false), path);

    float total = 0;
    for (int i = 0; i < 256; ++i) total += v[i];
    EXPECT_EQ(total, static_cast<float>(image.size()));
    EXPECT_EQ(v[0x90], static_cast<float>(std::count(image.begin(), image.end(), 0x90)));
    EXPECT_EQ(v[264], 0x14C);
    EXPECT_EQ(v[266 + 5], 1.0f);  // ".text" holds the entry point and is section 1
    EXPECT_EQ(v[1187], 2.0f);
    EXPECT_EQ(v[1060 + 1443], 2.0f);  // kernel32.dll!createfilew and ws2_32.dll!accept
    EXPECT_EQ(v[2508], static_cast<float>(image.size()));
    EXPECT_EQ(v[2770 + 0x90], 64.0f);
    EXPECT_EQ(v[3090], 3.0f);
    EXPECT_EQ(v[3092], 3.0f);  // NB10 path "c:..."
    EXPECT_EQ(v[3094], 10.0f);  // the Module table of the .NET block
    ASSERT_EQ(info.resources.size(), 1u);
    const auto& leaf = info.resources[0]->children.at(0)->children.at(0);
    char entropy[32];
    std::snprintf(entropy, sizeof(entropy), "entropy_%6.6f", static_cast<double>(leaf->entropy));
    const std::vector<float> resources(v.values + 2514, v.values + 2770);
    EXPECT_EQ(resources, Buckets(8, {"type_0x3", "lang_0x409", "size_0x2e8", entropy}));

    // Model rule hits: 1 + the offset of the first match.
    EXPECT_EQ(v[3147 + 0], 1.0f);  // "MZ" at offset 0
    EXPECT_EQ(v[3147 + 1], static_cast<float>(1 + layout.sections.at(".text").second));
    EXPECT_EQ(v[3147 + 2], 0.0f);
    EXPECT_EQ(v[3403 + 1], static_cast<float>(1 + layout.sections.at(".data").second + 0x40 + 2 * 4));  // btc
    EXPECT_EQ(v[3403 + 2], static_cast<float>(1 + layout.sections.at(".data").second + 0x40 + 2 * 11));  // bitcoin
    EXPECT_EQ(v[3403 + 0], 0.0f);
}

TEST(PeFeaturesVector, RefusedInputs) {
    ModelRules rules("TVqQ\n");
    PeInfo info;
    Vector v;
    // No path: the parse could not read the signature and version data.
    auto buffer = MakeShared<Buffer>();
    const std::vector<uint8_t> image = PeBuilder().AddSection(".text", std::vector<uint8_t>(0x80, 0x90)).Build();
    ASSERT_EQ(buffer->Assign(image.data(), image.size()), Status::Success);
    EXPECT_EQ(info.GetFeaturesFromBuffer(buffer, &v.values, &v.count), Status::UnexpectedFailure);
    EXPECT_EQ(info.GetFeaturesFromBuffer(SharedHandle<Buffer>(), &v.values, &v.count), Status::UnexpectedFailure);
    EXPECT_EQ(v.values, nullptr);

    gardelin::testing::TempDir dir("pefeatures");
    info.SetPath(Unicode(WriteImage(dir, "a.exe", image)));
    ASSERT_EQ(info.GetFeaturesFromBuffer(buffer, &v.values, &v.count), Status::Success);
    EXPECT_EQ(v.count, 3433u);

    // An empty image and one that is no PE image give no vector.
    PeInfo other;
    other.SetPath(info.GetPath());
    float* none = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(other.GetFeaturesFromBuffer(MakeShared<Buffer>(), &none, &count), Status::InvalidParameter);
    auto text = MakeShared<Buffer>();
    ASSERT_EQ(text->Assign("plain text, no image", 20), Status::Success);
    EXPECT_EQ(other.GetFeaturesFromBuffer(text, &none, &count), Status::InvalidFile);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(other.GetFeaturesFromPath(Unicode(dir / "missing.exe"), &none, &count) != Status::Success, true);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace gardelin
