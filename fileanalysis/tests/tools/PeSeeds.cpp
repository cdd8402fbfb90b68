// Writes the small PE images that seed the PE parsers' fuzz corpora: one image per table the
// parse reads (imports by name and ordinal, exports, CodeView entries of both kinds, nested
// and named resources, a version block, CLI metadata, a Rich header, an overlay), in PE32 and
// PE32+, each a few KiB at most so that a mutation costs little. Mutations of these reach the
// tables' own checks rather than failing at the headers.
//
//   gardelin-pe-seeds <directory>    writes every seed into the directory, by name
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fileanalysis/testing/ClrMetadataBuilder.h"
#include "fileanalysis/testing/PeBuilder.h"

namespace {

using gardelin::testing::BuildClrImage;
using gardelin::testing::ClrImageOptions;
using gardelin::testing::ClrMetadataBuilder;
using gardelin::testing::PeBuilder;
using gardelin::testing::PeResourceNode;
using gardelin::testing::PeVersionTable;
using gardelin::testing::RowBytes;

using Image = std::vector<uint8_t>;

// x86 code that the entry-point histogram and the model's n-gram rules meet: a prologue, a
// run of nops and a return.
Image Code() {
    return {0x55, 0x8B, 0xEC, 0x90, 0x90, 0x90, 0x90, 0x4D, 0x5A, 0x5D, 0xC3};
}

Image Imports(bool pe64) {
    return PeBuilder(pe64)
        .AddSection(".text", Code())
        .Import("kernel32.dll", {"CreateFileW", "WriteFile", "VirtualAlloc"})
        .Import("ws2_32.dll", {"#3", "#23", "connect"})
        .Import("oleaut32.dll", {"#2", "#6"})
        .Build();
}

Image Exports(bool pe64) {
    return PeBuilder(pe64)
        .Dll(true)
        .AddSection(".text", Code())
        .Exports("seed.dll", {"DllMain", "Start", "Stop"})
        .Build();
}

Image Debug(bool nb10) {
    return PeBuilder(false).AddSection(".text", Code()).CodeView("C:\\b\\seed.pdb", 3, nb10).Build();
}

Image Version(bool pe64) {
    PeVersionTable table;
    table.strings = {
        {u"CompanyName", u"Seed"}, {u"FileVersion", u"1.2.3.4"}, {u"OriginalFilename", u"seed.exe"}};
    return PeBuilder(pe64)
        .AddSection(".text", Code())
        .Resources({PeBuilder::VersionResource(PeBuilder::VersionInfo({table}))})
        .Build();
}

// A named type, an icon-like type with two languages, and a manifest.
Image ResourceTree() {
    const Image manifest{'<', 'a', 's', 's', 'e', 'm', 'b', 'l', 'y', '/', '>'};
    return PeBuilder(false)
        .AddSection(".text", Code())
        .Resources(
            {PeResourceNode::Named(u"SEED",
                                   {PeResourceNode::Id(1, {PeResourceNode::Data(0x409, {1, 2, 3})})}),
             PeResourceNode::Id(3, {PeResourceNode::Id(1, {PeResourceNode::Data(0x409, Image(64, 0xAA)),
                                                           PeResourceNode::Data(0x407, Image(32, 0x55))})}),
             PeResourceNode::Id(24, {PeResourceNode::Id(1, {PeResourceNode::Data(0x409, manifest)})})})
        .Build();
}

Image RichAndOverlay() {
    return PeBuilder(false)
        .AddSection(".text", Code())
        .AddSection(".data", Image(48, 0x11), 0xC0000040)
        .Rich({{0x00FF7809, 1}, {0x01047809, 12}, {0x00010000, 40}})
        .Overlay(Image(96, 0x7F))
        .Build();
}

// Every table at once, on the other machines the parse knows.
Image Everything(uint16_t machine, bool pe64) {
    return PeBuilder(pe64)
        .Machine(machine)
        .AddSection(".text", Code())
        .Import("kernel32.dll", {"LoadLibraryA", "#17"})
        .Exports("all.dll", {"Run"})
        .CodeView("all.pdb", 1)
        .Resources({PeResourceNode::Id(10, {PeResourceNode::Id(7, {PeResourceNode::Data(0x409, {9, 9})})})})
        .Rich({{0x00FF7809, 2}})
        .Overlay({0xDE, 0xAD})
        .Build();
}

Image Assembly(bool pe64) {
    ClrMetadataBuilder metadata;
    const uint32_t module = metadata.String("seed.dll");
    const uint32_t object = metadata.String("Object");
    const uint32_t system = metadata.String("System");
    const uint32_t program = metadata.String("Program");
    const uint32_t name = metadata.String("seed");
    metadata.Table(0, 1, RowBytes().U16(0).Index(module, 2).U16(1).U16(0).U16(0).Bytes());
    metadata.Table(1, 1, RowBytes().Index(6, 2).Index(object, 2).Index(system, 2).Bytes());
    metadata.Table(2, 1,
                   RowBytes()
                       .U32(0x100001)
                       .Index(program, 2)
                       .Index(system, 2)
                       .Index(5, 2)
                       .Index(1, 2)
                       .Index(1, 2)
                       .Bytes());
    metadata.Table(32, 1,
                   RowBytes()
                       .U32(0x8004)
                       .U16(1)
                       .U16(0)
                       .U16(0)
                       .U16(0)
                       .U32(0)
                       .Index(0, 2)
                       .Index(name, 2)
                       .Index(0, 2)
                       .Bytes());
    ClrImageOptions options;
    options.pe64 = pe64;
    return BuildClrImage(metadata.Build(), options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::vector<std::pair<std::string, Image>> seeds = {
        {"seed-imports-pe32", Imports(false)},
        {"seed-imports-pe64", Imports(true)},
        {"seed-exports-pe32", Exports(false)},
        {"seed-exports-pe64", Exports(true)},
        {"seed-codeview-rsds", Debug(false)},
        {"seed-codeview-nb10", Debug(true)},
        {"seed-version-pe32", Version(false)},
        {"seed-version-pe64", Version(true)},
        {"seed-resource-tree", ResourceTree()},
        {"seed-rich-overlay", RichAndOverlay()},
        {"seed-everything-ia64", Everything(0x200, true)},
        {"seed-everything-amd64", Everything(0x8664, true)},
        {"seed-assembly-pe32", Assembly(false)},
        {"seed-assembly-pe64", Assembly(true)},
    };
    for (const auto& [name, image] : seeds) {
        const std::string path = std::string(argv[1]) + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
