// PeBuilder: PE32 and PE32+ images written in code for tests.
//
// The builder lays out a DOS header (with an optional Rich header after it), the NT
// headers with all 16 data directories, the section table, the sections the test adds and
// the sections it generates from what the test asked for, in this order: imports
// (".idata"), exports (".edata"), debug directory with CodeView data (".rdata"), CLI header
// with metadata (".cli"), resources (".rsrc"), then a padding section when asked, then the
// overlay. File alignment 0x200, section alignment 0x1000.
//
// It writes what it is told: tests make unsound images by overriding a header field after
// the build (PutU16/PutU32 at the offsets the layout reports) or through the overrides
// below (machine, section count, a data directory, a resource entry's raw offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gardelin::testing {

struct PeImport {
    std::string dll;
    // Functions by name; an entry of the form "#N" imports ordinal N.
    std::vector<std::string> functions;
};

// One node of a resource tree: a directory (children) or a data leaf (data).
struct PeResourceNode {
    bool named = false;
    std::u16string name;
    uint32_t id = 0;
    std::vector<PeResourceNode> children;
    bool isData = false;
    std::vector<uint8_t> data;
    // When set, written as the entry's OffsetToData instead of the real one (a directory
    // pointing back at the root: 0x80000000).
    std::optional<uint32_t> offsetToData;

    static PeResourceNode Id(uint32_t id, std::vector<PeResourceNode> children);
    static PeResourceNode Named(std::u16string name, std::vector<PeResourceNode> children);
    static PeResourceNode Data(uint32_t id, std::vector<uint8_t> data);
};

// One translation of a version resource and its strings (key, value).
struct PeVersionTable {
    uint16_t language = 0x0409;
    uint16_t codePage = 0x04B0;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// Where the build put things.
struct PeLayout {
    size_t ntOffset = 0;
    size_t optionalOffset = 0;
    size_t sectionTableOffset = 0;
    // Section name to (RVA, file offset).
    std::map<std::string, std::pair<uint32_t, uint32_t>> sections;
    size_t overlayOffset = 0;
};

class PeBuilder {
public:
    explicit PeBuilder(bool pe64 = false);

    PeBuilder& Machine(uint16_t machine);
    PeBuilder& Dll(bool dll);
    PeBuilder& TimeStamp(uint32_t stamp);
    PeBuilder& Subsystem(uint16_t subsystem);
    PeBuilder& LinkerVersion(uint8_t major, uint8_t minor);
    // Entry point RVA; by default the first section's start.
    PeBuilder& EntryPoint(uint32_t rva);

    PeBuilder& AddSection(std::string name, std::vector<uint8_t> data, uint32_t characteristics = 0x60000020);
    PeBuilder& Import(std::string dll, std::vector<std::string> functions);
    // Export names of a DLL named `dllName`.
    PeBuilder& Exports(std::string dllName, std::vector<std::string> names);
    // A CodeView entry: RSDS (age, path) or, with nb10, an NB10 entry.
    PeBuilder& CodeView(std::string pdbPath, uint32_t age, bool nb10 = false);
    // The root directory's entries.
    PeBuilder& Resources(std::vector<PeResourceNode> root);
    // Metadata bytes behind a CLI header (the CLR data directory points at the header).
    PeBuilder& Clr(std::vector<uint8_t> metadata);
    // A Rich header of (tool id, use count) pairs, xor-ed with key, at the given DOS offset.
    PeBuilder& Rich(std::vector<std::pair<uint32_t, uint32_t>> values, uint32_t key = 0x1234ABCD,
                    size_t offset = 0x80);
    // A trailing zero-filled section of `size` bytes.
    PeBuilder& Padding(uint32_t size);
    PeBuilder& Overlay(std::vector<uint8_t> bytes);
    // Replaces a data directory entry after layout.
    PeBuilder& Directory(uint32_t index, uint32_t address, uint32_t size);
    // Writes this as NumberOfSections (the table itself is still written).
    PeBuilder& SectionCount(uint16_t count);

    std::vector<uint8_t> Build(PeLayout* layout = nullptr) const;

    // A VS_VERSIONINFO block; without translations it has no VarFileInfo.
    static std::vector<uint8_t> VersionInfo(const std::vector<PeVersionTable>& tables,
                                            bool withTranslations = true);
    // The resource tree of a version block: type 16, id 1, language of the first table.
    static PeResourceNode VersionResource(std::vector<uint8_t> block, uint16_t language = 0x0409);

    static void PutU16(std::vector<uint8_t>* image, size_t offset, uint16_t value);
    static void PutU32(std::vector<uint8_t>* image, size_t offset, uint32_t value);

private:
    struct Section {
        std::string name;
        std::vector<uint8_t> data;
        uint32_t characteristics = 0;
    };

    bool pe64_;
    uint16_t machine_;
    bool dll_ = false;
    uint32_t timeStamp_ = 0x5F000000;
    uint16_t subsystem_ = 3;
    uint8_t linkerMajor_ = 14;
    uint8_t linkerMinor_ = 0;
    std::optional<uint32_t> entryPoint_;
    std::vector<Section> sections_;
    std::vector<PeImport> imports_;
    std::string exportDll_;
    std::vector<std::string> exports_;
    struct Debug {
        std::string path;
        uint32_t age;
        bool nb10;
    };
    std::vector<Debug> debug_;
    std::vector<PeResourceNode> resources_;
    bool hasResources_ = false;
    std::vector<uint8_t> metadata_;
    bool hasClr_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> rich_;
    uint32_t richKey_ = 0;
    size_t richOffset_ = 0x80;
    uint32_t padding_ = 0;
    std::vector<uint8_t> overlay_;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> directories_;
    std::optional<uint16_t> sectionCount_;
};

}  // namespace gardelin::testing
