// DotNetInfo: the CLI (.NET) metadata of a PE image held in memory.
//
// Parse reads the CLI header, the metadata root and its stream headers, the table stream's
// row counts, and the Module, TypeRef, TypeDef and Assembly tables. The record keeps the
// module name, the referenced and defined type names with their SHA-256 hashes, the
// strong-name facts, and what GetFeatures turns into the 53 .NET members of the PE feature
// vector.
//
// The image is hostile input: every read goes through ByteReader, every table row is
// checked whole against the image before it is read, and every heap index against its heap
// before the heap is read. A malformed part ends the parse with its status; whatever was
// read before stays in the record (GetFeatures still reports it).
//
// The record does not keep the image: stream data and the first table row are recorded as
// byte offsets into it, so a record may outlive (and be copied away from) the bytes it was
// parsed from. The helpers that read bytes take the image again as a span.
//
// Threads: no lock; one thread parses a record, its owner guards it afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Status.h"
#include "platform/ByteReader.h"

namespace gardelin {

// One section header of the image, as read (the fields the RVA mapping uses).
struct DotNetSection {
    char name[8] = {};
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
    uint32_t characteristics = 0;
};

// The first 40 bytes of the CLI header.
struct DotNetCliHeader {
    uint32_t size = 0;
    uint16_t runtimeMajor = 0;
    uint16_t runtimeMinor = 0;
    uint32_t metadataRva = 0;
    uint32_t metadataSize = 0;
    uint32_t flags = 0;
    uint32_t entryPointToken = 0;
    uint32_t resourcesRva = 0;
    uint32_t resourcesSize = 0;
    uint32_t strongNameRva = 0;
    uint32_t strongNameSize = 0;
};

// One metadata stream header.
struct DotNetStream {
    uint32_t offset = 0;       // from the metadata root
    uint32_t size = 0;
    size_t dataOffset = 0;     // the stream's first byte, as an offset into the image
    char name[64] = {};        // zero-padded
};

// One recognised metadata table.
struct DotNetTable {
    std::string name;
    uint32_t rows = 0;
    uint32_t rowSize = 0;
};

class DotNetInfo {
public:
    // Members of the feature block.
    static constexpr size_t kFeatureCount = 53;
    // Strong-name signatures up to this size are kept.
    static constexpr uint32_t kMaxStrongNameSignature = 4096;
    // Type names kept per list; the hashes cover every row whatever the count.
    static constexpr size_t kMaxTypeNames = 65536;

    // Reads the image's CLI metadata. -2 (InvalidParameter) null bytes or size 0;
    // -8 (InvalidValue) a header, table, row or heap entry outside the image;
    // -14 (InvalidFile) not an image with CLI metadata (no "MZ", unknown machine, no CLI
    // directory, stream name too long, not exactly one Assembly row, a public key that is not
    // a proper blob); -7 (NotFound) no "#~" stream.
    Status Parse(const uint8_t* data, size_t size);

    // The 53 feature values into `features`. -2 (InvalidParameter) null block;
    // -4 (InvalidState) when no stream or no table was read (the block is left untouched);
    // otherwise the block is zeroed and filled.
    Status GetFeatures(float* features) const;

    // The table name of a valid-mask bit; -106 (NotSupported) for a bit that names no known
    // table.
    static Status TableName(uint32_t bit, std::string* name);

    // A recorded table's row size: -106 (NotSupported) for a name that is no table,
    // -7 (NotFound) when absent.
    Status RowSize(std::string_view name, uint32_t* rowSize) const;
    // The first stream of that name, without regard to case: -4 (InvalidState) no streams,
    // -7 (NotFound) absent.
    Status FindStream(std::string_view name, const DotNetStream** stream) const;
    // A recorded table by exact name: -7 (NotFound) when absent.
    Status FindTable(std::string_view name, const DotNetTable** table) const;
    // The image offset of a table's first row: the first row plus, in table order, the
    // sizes of the tables before it (summed in 64 bits). -7 (NotFound) absent;
    // -4 (InvalidState) when a table before it has no rows or no row size; -8 (InvalidValue)
    // when the offset runs past the image.
    Status FindTableRows(std::span<const uint8_t> image, std::string_view name, size_t* offset) const;
    // The file offset of an RVA through the section whose range [virtual address, virtual
    // address + raw size) holds it. -14 (InvalidFile) without sections (logged at error),
    // -7 (NotFound) no section.
    Status RvaToOffset(uint32_t rva, uint32_t* offset) const;
    // Reads a string-heap index of the string index size from the cursor (advancing it)
    // and gives the zero-terminated "#Strings" text at that index. -8 (InvalidValue) the index
    // does not fit the cursor or lies outside the heap; -7 (NotFound) no "#Strings" stream;
    // -165 (BadPointer) the string is empty or not terminated inside the image within 4,096
    // bytes. On failure the text is empty.
    Status ReadString(std::span<const uint8_t> image, ByteReader* cursor, std::string* text) const;

    // What the parse found.
    const std::vector<DotNetSection>& Sections() const { return sections_; }
    const DotNetCliHeader& CliHeader() const { return cliHeader_; }
    uint32_t CliDirectorySize() const { return cliDirectorySize_; }
    const std::vector<DotNetStream>& Streams() const { return streams_; }
    const std::vector<DotNetTable>& Tables() const { return tables_; }
    const std::string& VersionString() const { return versionString_; }
    uint32_t MetadataMajor() const { return metadataMajor_; }
    uint32_t MetadataMinor() const { return metadataMinor_; }
    const Buffer& StrongNameSignature() const { return strongNameSignature_; }
    bool HasPublicKey() const { return hasPublicKey_; }
    uint32_t PublicKeyFirstByte() const { return publicKeyFirstByte_; }
    size_t FirstRowOffset() const { return firstRow_; }
    const std::string& TypeRefHash() const { return typeRefHash_; }
    const std::string& TypeDefHash() const { return typeDefHash_; }
    const std::string& TypeDefNamespaceHash() const { return typeDefNamespaceHash_; }
    const std::string& ModuleName() const { return moduleName_; }
    const std::vector<std::string>& TypeRefNames() const { return typeRefNames_; }
    const std::vector<std::string>& TypeDefNames() const { return typeDefNames_; }

    // Index sizes (2 or 4), by the coded index or table they address.
    struct IndexSizes {
        uint8_t typeDefOrRef = 2;
        uint8_t hasConstant = 2;
        uint8_t hasCustomAttribute = 2;
        uint8_t hasFieldMarshal = 2;
        uint8_t hasDeclSecurity = 2;
        uint8_t memberRefParent = 2;
        uint8_t hasSemantics = 2;
        uint8_t methodDefOrRef = 2;
        uint8_t memberForwarded = 2;
        uint8_t implementation = 2;
        uint8_t customAttributeType = 2;
        uint8_t resolutionScope = 2;
        uint8_t field = 2;
        uint8_t param = 2;
        uint8_t methodDef = 2;
        uint8_t strings = 2;
        uint8_t guid = 2;
        uint8_t blob = 2;
    };
    const IndexSizes& Indexes() const { return indexes_; }

private:
    // Parse without its guard against a failed allocation.
    Status ParseSteps(const uint8_t* data, size_t size);
    // ParseSteps' steps over the whole image: the section table at its offset; the CLI
    // directory of the NT headers given, the CLI header it points to and the strong-name
    // signature; the metadata root with its version text and stream headers.
    Status ReadSectionTable(std::span<const uint8_t> image, size_t sectionTable, uint16_t sectionCount);
    Status ReadCliHeader(std::span<const uint8_t> image, std::span<const uint8_t> nt, size_t cliDirectory);
    Status ReadMetadataRoot(std::span<const uint8_t> image);
    Status ParseTables(std::span<const uint8_t> image);
    Status ComputeIndexSizes();
    Status ComputeRowSizes();
    Status ReadModuleTable(std::span<const uint8_t> image);
    Status ReadTypeRefTable(std::span<const uint8_t> image);
    Status ReadTypeDefTable(std::span<const uint8_t> image);
    Status ReadAssemblyTable(std::span<const uint8_t> image);
    uint32_t RowsOf(std::string_view name) const;

    std::vector<DotNetSection> sections_;
    DotNetCliHeader cliHeader_;
    uint32_t cliDirectorySize_ = 0;
    std::vector<DotNetStream> streams_;
    std::string versionString_;
    uint32_t metadataMajor_ = 0;
    uint32_t metadataMinor_ = 0;
    Buffer strongNameSignature_;
    bool hasPublicKey_ = false;
    uint32_t publicKeyFirstByte_ = 0;
    size_t firstRow_ = 0;
    IndexSizes indexes_;
    std::string typeRefHash_;
    std::string typeDefHash_;
    std::string typeDefNamespaceHash_;
    std::string moduleName_;
    std::vector<std::string> typeRefNames_;
    std::vector<std::string> typeDefNames_;
    std::vector<DotNetTable> tables_;
};

}  // namespace gardelin
