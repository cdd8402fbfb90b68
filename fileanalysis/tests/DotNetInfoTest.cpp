// The .NET metadata reader over images written in code: the facts it keeps, the 53
// features, and what it does with malformed or hostile metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fileanalysis/DotNetInfo.h"
#include "fileanalysis/testing/ClrMetadataBuilder.h"
#include "foundation/Hash.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::BuildClrImage;
using testing::ClrImageOptions;
using testing::ClrMetadataBuilder;
using testing::RowBytes;

constexpr uint32_t kModule = 0;
constexpr uint32_t kTypeRef = 1;
constexpr uint32_t kTypeDef = 2;
constexpr uint32_t kMethod = 6;
constexpr uint32_t kProperty = 23;
constexpr uint32_t kAssembly = 32;

std::string Sha256Hex(const std::string& text) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(text.data(), text.size(), &hashes, false, false, true), Status::Success);
    return hashes.sha256;
}

// A small assembly: one module "demo.dll", TypeRefs System::Object and
// System.Runtime::Attribute, one TypeDef Demo::Program, and an Assembly row whose public
// key blob starts with `keyLead` (no key when 0).
struct Assembly {
    ClrMetadataBuilder metadata;
    uint8_t keyLead = 0x80;
    bool withProperty = false;
    uint32_t typeRefRows = 0;  // extra TypeRef rows beyond the two named ones

    std::vector<uint8_t> Image(const ClrImageOptions& options = {}) {
        const uint32_t moduleName = metadata.String("demo.dll");
        const uint32_t object = metadata.String("Object");
        const uint32_t system = metadata.String("System");
        const uint32_t attribute = metadata.String("Attribute");
        const uint32_t runtime = metadata.String("System.Runtime");
        const uint32_t program = metadata.String("Program");
        const uint32_t demo = metadata.String("Demo");
        const uint32_t assemblyName = metadata.String("demo");
        std::vector<uint8_t> key(160, 0x42);
        key[0] = keyLead;
        key[1] = 0xA0;
        const uint32_t keyIndex = keyLead ? metadata.Blob(key) : 0;

        const uint32_t typeRefs = 2 + typeRefRows;
        const int wideScope = typeRefs > 0x3FFF ? 4 : 2;
        const int wideTypeDefOrRef = typeRefs > 0x3FFF ? 4 : 2;
        metadata.Table(kModule, 1, RowBytes().U16(0).Index(moduleName, 2).U16(1).U16(0).U16(0).Bytes());
        RowBytes refs;
        refs.Index(6, wideScope).Index(object, 2).Index(system, 2);
        refs.Index(6, wideScope).Index(attribute, 2).Index(runtime, 2);
        for (uint32_t i = 0; i < typeRefRows; ++i) refs.Index(6, wideScope).Index(object, 2).Index(system, 2);
        metadata.Table(kTypeRef, typeRefs, refs.Bytes());
        metadata.Table(kTypeDef, 1,
                       RowBytes().U32(0x100001).Index(program, 2).Index(demo, 2).Index(5, wideTypeDefOrRef)
                           .Index(1, 2).Index(1, 2).Bytes());
        metadata.Table(kMethod, 1, RowBytes().U32(0x2050).U16(0).U16(0x96).Index(program, 2).Index(0, 2)
                                        .Index(1, 2).Bytes());
        if (withProperty) metadata.Table(kProperty, 2, std::vector<uint8_t>(12, 0));
        metadata.Table(kAssembly, 1, RowBytes().U32(0x8004).U16(1).U16(2).U16(3).U16(4)
                                         .U32(keyLead ? 1 : 0).Index(keyIndex, 2).Index(assemblyName, 2)
                                         .Index(0, 2).Bytes());
        return BuildClrImage(metadata.Build(), options);
    }
};

std::array<float, DotNetInfo::kFeatureCount> Features(const DotNetInfo& info) {
    std::array<float, DotNetInfo::kFeatureCount> features;
    features.fill(-1.0f);
    EXPECT_EQ(info.GetFeatures(features.data()), Status::Success);
    return features;
}

TEST(DotNetInfoTest, ReadsAssemblyFactsAndFeatures) {
    for (bool pe64 : {false, true}) {
        SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
        Assembly assembly;
        ClrImageOptions options;
        options.pe64 = pe64;
        options.flags = 1 | 8 | 0x10000;
        options.strongNameSignature.assign(128, 0x5A);
        const std::vector<uint8_t> image = assembly.Image(options);

        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_EQ(info.ModuleName(), "demo.dll");
        EXPECT_EQ(info.TypeRefNames(), (std::vector<std::string>{"System::Object", "System.Runtime::Attribute"}));
        EXPECT_EQ(info.TypeDefNames(), (std::vector<std::string>{"Demo::Program"}));
        EXPECT_EQ(info.TypeRefHash(), Sha256Hex("SystemObjectSystem.RuntimeAttribute"));
        EXPECT_EQ(info.TypeDefHash(), Sha256Hex("DemoProgram"));
        EXPECT_EQ(info.TypeDefNamespaceHash(), Sha256Hex("Demo"));
        EXPECT_TRUE(info.HasPublicKey());
        EXPECT_EQ(info.VersionString(), "v4.0.30319");

        const auto f = Features(info);
        EXPECT_EQ(f[0], 10.0f);   // Module: 1 row of 2 + 2 + 3*2
        EXPECT_EQ(f[2], 12.0f);   // TypeRef: 2 rows of 6
        EXPECT_EQ(f[3], 14.0f);   // TypeDef: 1 row of 4 + 2*2 + 3*2
        EXPECT_EQ(f[5], 14.0f);   // Method: 8 + 2 + 2 + 2
        EXPECT_EQ(f[26], 22.0f);  // Assembly: 16 + 2 + 2*2
        EXPECT_EQ(f[37], 72.0f);
        EXPECT_EQ(f[38], 2.0f);
        EXPECT_EQ(f[39], 5.0f);
        EXPECT_EQ(f[40], 1.0f);
        EXPECT_EQ(f[41], 0.0f);
        EXPECT_EQ(f[42], 65536.0f);
        EXPECT_EQ(f[43], 8.0f);
        EXPECT_EQ(f[44], 128.0f);
        EXPECT_EQ(f[45], 128.0f);
        EXPECT_EQ(f[46], 1.0f);
        EXPECT_EQ(f[47], 1.0f);
        const DotNetStream* strings = nullptr;
        ASSERT_EQ(info.FindStream("#STRINGS", &strings), Status::Success);
        EXPECT_EQ(f[50], static_cast<float>(strings->size));
        EXPECT_GT(f[49], 0.0f);
        EXPECT_GT(f[51], 0.0f);
        EXPECT_EQ(f[52], 4.0f);
    }
}

TEST(DotNetInfoTest, NativeImageHasNoFeatures) {
    ClrImageOptions options;
    options.withCli = false;
    const std::vector<uint8_t> image = BuildClrImage(ClrMetadataBuilder().Build(), options);
    gardelin::testing::LogCapture log;
    DotNetInfo info;
    EXPECT_EQ(info.Parse(image.data(), image.size()), Status::InvalidFile);
    EXPECT_TRUE(log.Contains("No COM header found"));
    float features[DotNetInfo::kFeatureCount] = {7.0f};
    EXPECT_EQ(info.GetFeatures(features), Status::InvalidState);
    EXPECT_EQ(features[0], 7.0f);
    EXPECT_EQ(info.GetFeatures(nullptr), Status::InvalidParameter);
}

TEST(DotNetInfoTest, VersionFeatureIsTheSecondPartAfterTheFirstCharacter) {
    const struct {
        const char* version;
        float feature;
    } cases[] = {
        {"v4.0.30319", 0.0f}, {"v2.1.50727", 1.0f}, {"v1.12", 12.0f}, {"v4", 0.0f}, {"", 0.0f}, {"x", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Assembly assembly;
        assembly.metadata.SetVersion(c.version);
        const std::vector<uint8_t> image = assembly.Image();
        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_EQ(Features(info)[48], c.feature);
    }
}

TEST(DotNetInfoTest, ManyTypeRefRowsWidenTheirCodedIndexes) {
    Assembly assembly;
    assembly.typeRefRows = 20000 - 2;
    const std::vector<uint8_t> image = assembly.Image();
    DotNetInfo info;
    ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
    EXPECT_EQ(info.Indexes().resolutionScope, 4);
    EXPECT_EQ(info.Indexes().typeDefOrRef, 4);
    EXPECT_EQ(info.Indexes().hasCustomAttribute, 4);
    EXPECT_EQ(info.Indexes().memberRefParent, 4);
    EXPECT_EQ(info.Indexes().hasConstant, 2);
    EXPECT_EQ(info.TypeRefNames().size(), 20000u);
    EXPECT_EQ(info.TypeRefNames().back(), "System::Object");
    // The TypeDef after the wide TypeRef rows is still found and read.
    EXPECT_EQ(info.TypeDefNames(), (std::vector<std::string>{"Demo::Program"}));
    EXPECT_EQ(Features(info)[2], 20000.0f * 8);
}

TEST(DotNetInfoTest, AbsentPropertyTableCountsTwice) {
    for (bool withProperty : {false, true}) {
        Assembly assembly;
        assembly.withProperty = withProperty;
        const std::vector<uint8_t> image = assembly.Image();
        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        const auto f = Features(info);
        // Present: Module, TypeRef, TypeDef, Method, Assembly (and Property, twice).
        EXPECT_EQ(f[36], withProperty ? 29.0f : 31.0f);
        EXPECT_EQ(f[1], withProperty ? 12.0f : 0.0f);
        EXPECT_EQ(f[19], f[1]);
    }
}

TEST(DotNetInfoTest, PublicKeyWithoutBlobLeadFailsAfterTypesWereKept) {
    Assembly assembly;
    assembly.keyLead = 0x7F;
    const std::vector<uint8_t> image = assembly.Image();
    DotNetInfo info;
    EXPECT_EQ(info.Parse(image.data(), image.size()), Status::InvalidFile);
    EXPECT_FALSE(info.HasPublicKey());
    EXPECT_EQ(info.PublicKeyFirstByte(), 0u);
    EXPECT_EQ(info.ModuleName(), "demo.dll");
    EXPECT_EQ(info.TypeRefNames().size(), 2u);
    EXPECT_EQ(info.TypeDefNames().size(), 1u);
    EXPECT_EQ(Features(info)[45], 0.0f);
}

TEST(DotNetInfoTest, StreamNamesDecideLookupsAndFeatures) {
    {
        // A lower-case strings heap serves name look-ups but is not the "#Strings" feature.
        Assembly assembly;
        assembly.metadata.RenameStream("#Strings", "#strings");
        const std::vector<uint8_t> image = assembly.Image();
        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_EQ(info.ModuleName(), "demo.dll");
        EXPECT_EQ(Features(info)[50], 0.0f);
    }
    {
        // The uncompressed table stream is not read.
        Assembly assembly;
        assembly.metadata.RenameStream("#~", "#-");
        const std::vector<uint8_t> image = assembly.Image();
        DotNetInfo info;
        EXPECT_EQ(info.Parse(image.data(), image.size()), Status::NotFound);
        EXPECT_TRUE(info.ModuleName().empty());
    }
    {
        // A later stream of a name wins for the features.
        Assembly assembly;
        assembly.metadata.ExtraStream("#US", std::vector<uint8_t>(40, 0));
        const std::vector<uint8_t> image = assembly.Image();
        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_EQ(Features(info)[52], 40.0f);
    }
}

// Hostile metadata: counts and indexes that point outside the image or the heap end the
// part with a status, never with a read outside the bytes.
TEST(DotNetInfoTest, HostileCountsAndIndexesAreRefused) {
    {
        // A TypeRef table that claims far more rows than the image holds.
        ClrMetadataBuilder metadata;
        const uint32_t name = metadata.String("Object");
        metadata.Table(kModule, 1, RowBytes().U16(0).Index(name, 2).U16(0).U16(0).U16(0).Bytes());
        metadata.Table(kTypeRef, 0x3FFF, RowBytes().U16(0).U16(name).U16(name).Bytes());
        const std::vector<uint8_t> image = BuildClrImage(metadata.Build());
        DotNetInfo info;
        EXPECT_EQ(info.Parse(image.data(), image.size()), Status::InvalidValue);
        EXPECT_EQ(info.ModuleName(), "Object");
        EXPECT_GT(info.TypeRefNames().size(), 0u);  // the rows inside the image were read
        EXPECT_LT(info.TypeRefNames().size(), 0x3FFFu);
    }
    {
        // Row counts whose sizes add up past 4 GiB: the look-up of a later table fails
        // instead of wrapping around to a small offset.
        ClrMetadataBuilder metadata;
        metadata.Table(kModule, 0xFFFFFFFF, {});
        metadata.Table(kTypeRef, 0xFFFFFFFF, {});
        metadata.Table(kAssembly, 1, std::vector<uint8_t>(22, 0));
        const std::vector<uint8_t> image = BuildClrImage(metadata.Build());
        DotNetInfo info;
        EXPECT_EQ(info.Parse(image.data(), image.size()), Status::InvalidValue);
        size_t offset = 0;
        EXPECT_EQ(info.FindTableRows(image, "Assembly", &offset), Status::InvalidValue);
    }
    {
        // String indexes past the heap give empty names, not bytes from elsewhere.
        ClrMetadataBuilder metadata;
        metadata.Table(kModule, 1, RowBytes().U16(0).U16(0xFFF0).U16(0).U16(0).U16(0).Bytes());
        const std::vector<uint8_t> image = BuildClrImage(metadata.Build());
        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_TRUE(info.ModuleName().empty());
    }
    {
        // A public-key index past the blob heap.
        ClrMetadataBuilder metadata;
        metadata.Table(kAssembly, 1,
                       RowBytes().U32(0).U16(1).U16(0).U16(0).U16(0).U32(1).U16(0xFFF0).U16(0).U16(0).Bytes());
        const std::vector<uint8_t> image = BuildClrImage(metadata.Build());
        DotNetInfo info;
        EXPECT_EQ(info.Parse(image.data(), image.size()), Status::InvalidFile);
        EXPECT_FALSE(info.HasPublicKey());
    }
}

TEST(DotNetInfoTest, TruncatedAndMalformedHeaders) {
    Assembly assembly;
    const std::vector<uint8_t> good = assembly.Image();
    DotNetInfo info;
    EXPECT_EQ(info.Parse(nullptr, 10), Status::InvalidParameter);
    EXPECT_EQ(info.Parse(good.data(), 0), Status::InvalidParameter);
    EXPECT_EQ(info.Parse(good.data(), 63), Status::InvalidValue);
    // Every truncation that cuts into the metadata ends in a status, never in a read past
    // the end (the section's zero padding after the metadata may go).
    size_t used = good.size();
    while (used > 0 && good[used - 1] == 0) --used;
    for (size_t size = 64; size < used; size += 7) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        DotNetInfo partial;
        EXPECT_NE(partial.Parse(cut.data(), cut.size()), Status::Success) << size;
    }
    std::vector<uint8_t> arm = good;
    arm[0x84] = 0xC0;
    arm[0x85] = 0x01;
    EXPECT_EQ(info.Parse(arm.data(), arm.size()), Status::InvalidFile);
    std::vector<uint8_t> noMz = good;
    noMz[0] = 'X';
    EXPECT_EQ(info.Parse(noMz.data(), noMz.size()), Status::InvalidFile);
}

TEST(DotNetInfoTest, StreamNameRules) {
    {
        // A name longer than 64 bytes with its padding ends the parse.
        Assembly assembly;
        assembly.metadata.ExtraStream(std::string(64, 'n'), {});
        const std::vector<uint8_t> image = assembly.Image();
        DotNetInfo info;
        EXPECT_EQ(info.Parse(image.data(), image.size()), Status::InvalidFile);
    }
    {
        // An empty name stops the stream headers; the streams before it are used.
        Assembly assembly;
        assembly.metadata.ExtraStream("", {});
        const std::vector<uint8_t> image = assembly.Image();
        gardelin::testing::LogCapture log;
        DotNetInfo info;
        EXPECT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_TRUE(log.Contains("Invalid .NET stream name"));
        EXPECT_EQ(info.Streams().size(), 5u);
    }
}

TEST(DotNetInfoTest, TableNamesAndLookups) {
    std::string name;
    EXPECT_EQ(DotNetInfo::TableName(43, &name), Status::Success);
    EXPECT_EQ(name, "MethodSpec");
    EXPECT_EQ(DotNetInfo::TableName(3, &name), Status::NotSupported);
    EXPECT_EQ(DotNetInfo::TableName(44, &name), Status::NotSupported);

    Assembly assembly;
    const std::vector<uint8_t> image = assembly.Image();
    DotNetInfo info;
    ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
    uint32_t rowSize = 0;
    EXPECT_EQ(info.RowSize("TypeDef", &rowSize), Status::Success);
    EXPECT_EQ(rowSize, 14u);
    EXPECT_EQ(info.RowSize("Field", &rowSize), Status::NotFound);
    EXPECT_EQ(info.RowSize("Nonsense", &rowSize), Status::NotSupported);
    const DotNetStream* stream = nullptr;
    EXPECT_EQ(info.FindStream("#guid", &stream), Status::Success);
    EXPECT_EQ(info.FindStream("#Schema", &stream), Status::NotFound);
    EXPECT_EQ(DotNetInfo().FindStream("#~", &stream), Status::InvalidState);
    uint32_t offset = 0;
    EXPECT_EQ(info.RvaToOffset(0x2000, &offset), Status::Success);
    EXPECT_EQ(offset, 0x200u);
    EXPECT_EQ(info.RvaToOffset(0x1000, &offset), Status::NotFound);
    EXPECT_EQ(DotNetInfo().RvaToOffset(0x2000, &offset), Status::InvalidFile);
}

// ---- Assemblies built by mono's compiler (fixtures/dotnet, make-fixtures.sh) ----------------

std::vector<uint8_t> ReadFixture(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(GARDELIN_SOURCE_DIR) / "fileanalysis" / "tests" / "fixtures" / "dotnet" / name;
    return testing::ReadFileBytes(path);
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DotNetInfoFixtures, CompiledAssemblies) {
    const struct {
        const char* file;
        const char* module;
        const char* typeDef;
        const char* typeRef;
        bool signed_;
    } cases[] = {
        {"greeter.dll", "greeter.dll", "Fixture.Greeting::Greeter", "System.Collections.Generic::List`1", false},
        {"greeter-x64.dll", "greeter-x64.dll", "Fixture.Greeting::IGreeter", "System::Object", false},
        {"greeter-signed.dll", "greeter-signed.dll", "Fixture.Greeting::Greeter", "System::String", true},
        {"hello.exe", "hello.exe", "Fixture::Program", "System::Console", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> image = ReadFixture(c.file);
        ASSERT_FALSE(image.empty());
        DotNetInfo info;
        ASSERT_EQ(info.Parse(image.data(), image.size()), Status::Success);
        EXPECT_EQ(info.ModuleName(), c.module);
        EXPECT_TRUE(Contains(info.TypeDefNames(), c.typeDef));
        EXPECT_TRUE(Contains(info.TypeDefNames(), "::<Module>"));
        EXPECT_TRUE(Contains(info.TypeRefNames(), c.typeRef));
        EXPECT_EQ(info.TypeRefHash().size(), 64u);
        EXPECT_EQ(info.VersionString(), "v4.0.30319");
        EXPECT_EQ(info.HasPublicKey(), c.signed_);

        const auto f = Features(info);
        EXPECT_EQ(f[0], 10.0f);  // one Module row
        EXPECT_EQ(f[26], 22.0f);  // one Assembly row
        EXPECT_EQ(f[37], 72.0f);
        EXPECT_EQ(f[38], 2.0f);
        EXPECT_EQ(f[39], 5.0f);
        EXPECT_EQ(f[40], 1.0f);  // IL only
        EXPECT_EQ(f[43], c.signed_ ? 8.0f : 0.0f);
        EXPECT_EQ(f[44], c.signed_ ? 128.0f : 0.0f);  // a 1024-bit key signs with 128 bytes
        EXPECT_EQ(f[45], c.signed_ ? 128.0f : 0.0f);
        EXPECT_EQ(f[48], 0.0f);
        EXPECT_GT(f[49], 0.0f);
        EXPECT_GT(f[50], 0.0f);
        EXPECT_GT(f[51], 0.0f);
        EXPECT_GT(f[52], 0.0f);
    }
}

}  // namespace
}  // namespace gardelin
