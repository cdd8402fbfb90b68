// Reads the CLI metadata of a PE image: headers, streams, table row counts and the Module,
// TypeRef, TypeDef and Assembly tables.
#include "fileanalysis/DotNetInfo.h"

#include <cstring>
#include <memory>
#include <new>

#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "DotNetInfo";

constexpr size_t kMinImageSize = 64;
constexpr size_t kNtHeaders32Size = 248;
constexpr size_t kNtHeaders64Size = 264;
constexpr size_t kCliDirectory32 = 232;
constexpr size_t kCliDirectory64 = 248;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kCliHeaderSize = 40;
constexpr size_t kMetadataRootSize = 16;
constexpr size_t kTableStreamHeaderSize = 24;
constexpr size_t kMaxStreamName = 64;
constexpr uint32_t kStrongNameSigned = 8;
constexpr uint8_t kPublicKeyBlobLead = 0x80;
constexpr size_t kPublicKeyBytes = 128;
// Longest heap string searched for its terminator (identifiers are far shorter).
constexpr size_t kMaxStringScan = 4096;

struct TableBit {
    uint32_t bit;
    const char* name;
};

// The tables the reader knows, by bit of the valid mask.
constexpr TableBit kTableBits[] = {
    {0, "Module"},           {1, "TypeRef"},
    {2, "TypeDef"},          {4, "Field"},
    {6, "Method"},           {8, "Param"},
    {9, "InterfaceImpl"},    {10, "MemberRef"},
    {11, "Constant"},        {12, "CustomAttribute"},
    {13, "FieldMarshal"},    {14, "DeclSecurity"},
    {15, "ClassLayout"},     {16, "FieldLayout"},
    {17, "StandAloneSig"},   {18, "EventMap"},
    {20, "Event"},           {21, "PropertyMap"},
    {23, "Property"},        {24, "MethodSemantics"},
    {25, "MethodImpl"},      {26, "ModuleRef"},
    {27, "TypeSpec"},        {28, "ImplMap"},
    {29, "FieldRVA"},        {32, "Assembly"},
    {33, "AssemblyProcessor"}, {34, "AssemblyOS"},
    {35, "AssemblyRef"},     {36, "AssemblyRefProcessor"},
    {37, "AssemblyRefOS"},   {38, "File"},
    {39, "ExportedType"},    {40, "ManifestResource"},
    {41, "NestedClass"},     {42, "GenericParam"},
    {43, "MethodSpec"},
};

// The tables whose sizes make features 0-35, in feature order ("Property" twice).
constexpr const char* kFeatureTables[36] = {
    "Module",       "Property",        "TypeRef",       "TypeDef",           "Field",
    "Method",       "Param",           "InterfaceImpl", "MemberRef",         "Constant",
    "CustomAttribute", "FieldMarshal", "DeclSecurity",  "ClassLayout",       "FieldLayout",
    "StandAloneSig", "EventMap",       "Event",         "PropertyMap",       "Property",
    "MethodSemantics", "MethodImpl",   "ModuleRef",     "TypeSpec",          "ImplMap",
    "FieldRVA",     "Assembly",        "AssemblyProcessor", "AssemblyOS",    "AssemblyRef",
    "AssemblyRefProcessor", "AssemblyRefOS", "File",   "ExportedType",      "ManifestResource",
    "NestedClass",
};

bool IsKnownTable(std::string_view name) {
    for (const TableBit& entry : kTableBits) {
        if (name == entry.name) return true;
    }
    return false;
}

// The row size of a table from the index sizes; false for a name that is no table.
bool RowSizeFor(std::string_view name, const DotNetInfo::IndexSizes& x, uint32_t* size) {
    const uint32_t s = x.strings;
    const uint32_t g = x.guid;
    const uint32_t b = x.blob;
    uint32_t r = 0;
    if (name == "Module") r = 2 + s + 3 * g;
    else if (name == "TypeRef") r = x.resolutionScope + 2 * s;
    else if (name == "TypeDef") r = 4 + 2 * s + x.typeDefOrRef + x.field + x.methodDef;
    else if (name == "Field") r = 2 + s + b;
    else if (name == "Method") r = 8 + s + b + x.param;
    else if (name == "Param") r = 4 + s;
    else if (name == "InterfaceImpl") r = 2 * x.typeDefOrRef;
    else if (name == "MemberRef") r = x.typeDefOrRef + s + b;
    else if (name == "Constant") r = 2 + x.hasConstant + b;
    else if (name == "CustomAttribute") r = 2 * x.hasCustomAttribute + b;
    else if (name == "FieldMarshal") r = x.hasFieldMarshal + b;
    else if (name == "DeclSecurity") r = 2 + x.hasDeclSecurity + b;
    else if (name == "ClassLayout") r = 6 + x.typeDefOrRef;
    else if (name == "FieldLayout") r = 4 + x.field;
    else if (name == "StandAloneSig") r = b;
    else if (name == "EventMap") r = x.hasCustomAttribute + x.typeDefOrRef;
    else if (name == "Event") r = 2 + s + x.typeDefOrRef;
    else if (name == "PropertyMap") r = x.hasCustomAttribute + x.typeDefOrRef;
    else if (name == "Property") r = 2 + s + b;
    else if (name == "MethodSemantics") r = 2 + x.methodDef + x.hasSemantics;
    else if (name == "MethodImpl") r = x.typeDefOrRef + 2 * x.methodDef;
    else if (name == "ModuleRef") r = s;
    else if (name == "TypeSpec") r = b;
    else if (name == "ImplMap") r = 2 + x.resolutionScope + s + x.methodDef;
    else if (name == "FieldRVA") r = 4 + x.field;
    else if (name == "Assembly") r = 16 + b + 2 * s;
    else if (name == "AssemblyProcessor") r = 4;
    else if (name == "AssemblyOS") r = 12;
    else if (name == "AssemblyRef") r = 12 + 2 * b + 2 * s;
    else if (name == "AssemblyRefProcessor") r = 4 + x.hasCustomAttribute;
    else if (name == "AssemblyRefOS") r = 12 + x.hasCustomAttribute;
    else if (name == "File") r = 4 + s + b;
    else if (name == "ExportedType") r = 8 + 2 * s + x.hasCustomAttribute;
    else if (name == "ManifestResource") r = 8 + s + x.hasCustomAttribute;
    else if (name == "NestedClass") r = 2 * x.typeDefOrRef;
    else if (name == "GenericParam") r = 4 + s + x.typeDefOrRef;
    else if (name == "MethodSpec") r = x.methodDefOrRef + b;
    else return false;
    *size = r;
    return true;
}

// Reads an index of 2 or 4 bytes.
bool ReadIndex(ByteReader* cursor, uint8_t size, uint32_t* value) {
    if (size == 4) return cursor->ReadU32(value);
    uint16_t narrow = 0;
    if (!cursor->ReadU16(&narrow)) return false;
    *value = narrow;
    return true;
}

// Number of the version text after its first character: the second "."-separated part,
// read as decimal digits (0 when there is no such part or it starts with no digit).
uint32_t VersionMinorFeature(const std::string& version) {
    if (version.size() < 2) return 0;
    std::vector<std::string> parts;
    if (Strings::Split(version.substr(1), '.', &parts) != Status::Success || parts.size() < 2) return 0;
    uint64_t value = 0;
    for (char c : parts[1]) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

Status DotNetInfo::TableName(uint32_t bit, std::string* name) {
    for (const TableBit& entry : kTableBits) {
        if (entry.bit == bit) {
            if (name) *name = entry.name;
            return Status::Success;
        }
    }
    return GLOG_FAIL(Status::NotSupported);
}

Status DotNetInfo::Parse(const uint8_t* data, size_t size) {
    // A failed allocation ends this parse with a status, never the agent.
    try {
        return ParseSteps(data, size);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

Status DotNetInfo::ParseSteps(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) return GLOG_FAIL(Status::InvalidParameter);
    *this = DotNetInfo();
    if (size < kMinImageSize) return GLOG_FAIL(Status::InvalidValue);
    const std::span<const uint8_t> image(data, size);
    const ByteReader reader(image);

    if (data[0] != 'M' || data[1] != 'Z') {
        GLOG(Logging::Notice, "No MZ header found");
        return GLOG_FAIL(Status::InvalidFile);
    }
    uint32_t ntOffset = 0;
    std::span<const uint8_t> nt;
    if (!reader.PeekAt<uint32_t>(0x3C, &ntOffset) || !reader.SpanAt(ntOffset, kNtHeaders32Size, &nt)) {
        return GLOG_FAIL(Status::InvalidValue);
    }
    ByteReader ntReader(nt);
    uint16_t machine = 0;
    uint16_t sectionCount = 0;
    uint16_t optionalHeaderSize = 0;
    ntReader.PeekAt<uint16_t>(4, &machine);
    ntReader.PeekAt<uint16_t>(6, &sectionCount);
    ntReader.PeekAt<uint16_t>(20, &optionalHeaderSize);

    size_t cliDirectory = 0;
    if (machine == 0x14C) {
        cliDirectory = kCliDirectory32;
    } else if (machine == 0x8664) {
        if (!reader.SpanAt(ntOffset, kNtHeaders64Size, &nt)) return GLOG_FAIL(Status::InvalidValue);
        cliDirectory = kCliDirectory64;
    } else {
        GLOG(Logging::Notice, "Unknown machine type: %hx", machine);
        return GLOG_FAIL(Status::InvalidFile);
    }

    // Section table, right after the optional header.
    Status status = ReadSectionTable(image, static_cast<size_t>(ntOffset) + 24 + optionalHeaderSize, sectionCount);
    if (status != Status::Success) return status;
    status = ReadCliHeader(image, nt, cliDirectory);
    if (status != Status::Success) return status;
    status = ReadMetadataRoot(image);
    if (status != Status::Success) return status;
    status = ParseTables(image);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DotNetInfo::ReadSectionTable(std::span<const uint8_t> image, size_t sectionTable, uint16_t sectionCount) {
    const ByteReader reader(image);
    std::span<const uint8_t> sectionBytes;
    if (!reader.SpanAt(sectionTable, static_cast<size_t>(sectionCount) * kSectionHeaderSize, &sectionBytes)) {
        return GLOG_FAIL(Status::InvalidValue);
    }
    sections_.clear();
    sections_.reserve(sectionCount);
    ByteReader sectionReader(sectionBytes);
    for (uint16_t i = 0; i < sectionCount; ++i) {
        DotNetSection section;
        sectionReader.ReadBytes(section.name, sizeof(section.name));
        sectionReader.ReadU32(&section.virtualSize);
        sectionReader.ReadU32(&section.virtualAddress);
        sectionReader.ReadU32(&section.sizeOfRawData);
        sectionReader.ReadU32(&section.pointerToRawData);
        sectionReader.Skip(12);  // relocations, line numbers and their counts
        sectionReader.ReadU32(&section.characteristics);
        sections_.push_back(section);
    }
    return Status::Success;
}

Status DotNetInfo::ReadCliHeader(std::span<const uint8_t> image, std::span<const uint8_t> nt, size_t cliDirectory) {
    const ByteReader reader(image);
    // The CLI data directory and the CLI header it points to.
    uint32_t cliRva = 0;
    uint32_t cliSize = 0;
    ByteReader(nt).PeekAt<uint32_t>(cliDirectory, &cliRva);
    ByteReader(nt).PeekAt<uint32_t>(cliDirectory + 4, &cliSize);
    if (cliRva == 0 || cliSize == 0) {
        GLOG(Logging::Notice, "No COM header found");
        return GLOG_FAIL(Status::InvalidFile);
    }
    uint32_t cliOffset = 0;
    Status status = RvaToOffset(cliRva, &cliOffset);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::span<const uint8_t> cliBytes;
    if (!reader.SpanAt(cliOffset, kCliHeaderSize, &cliBytes)) return GLOG_FAIL(Status::InvalidValue);
    ByteReader cli(cliBytes);
    cli.ReadU32(&cliHeader_.size);
    cli.ReadU16(&cliHeader_.runtimeMajor);
    cli.ReadU16(&cliHeader_.runtimeMinor);
    cli.ReadU32(&cliHeader_.metadataRva);
    cli.ReadU32(&cliHeader_.metadataSize);
    cli.ReadU32(&cliHeader_.flags);
    cli.ReadU32(&cliHeader_.entryPointToken);
    cli.ReadU32(&cliHeader_.resourcesRva);
    cli.ReadU32(&cliHeader_.resourcesSize);
    cli.ReadU32(&cliHeader_.strongNameRva);
    cli.ReadU32(&cliHeader_.strongNameSize);
    cliDirectorySize_ = cliSize;

    if ((cliHeader_.flags & kStrongNameSigned) != 0) {
        uint32_t signatureOffset = 0;
        status = RvaToOffset(cliHeader_.strongNameRva, &signatureOffset);
        if (status != Status::Success) return GLOG_FAIL(status);
        std::span<const uint8_t> signature;
        if (!reader.SpanAt(signatureOffset, cliHeader_.strongNameSize, &signature)) {
            return GLOG_FAIL(Status::InvalidValue);
        }
        if (signature.size() <= kMaxStrongNameSignature) {
            status = strongNameSignature_.Assign(signature.data(), signature.size());
            if (status != Status::Success) return GLOG_FAIL(status);
        }
    }
    return Status::Success;
}

Status DotNetInfo::ReadMetadataRoot(std::span<const uint8_t> image) {
    const ByteReader reader(image);
    // Metadata root: signature, versions, the version text, then the stream headers.
    uint32_t rootOffset = 0;
    const Status status = RvaToOffset(cliHeader_.metadataRva, &rootOffset);
    if (status != Status::Success) return GLOG_FAIL(status);
    ByteReader root;
    {
        ByteReader whole(image);
        if (!whole.Seek(rootOffset) || !whole.Has(kMetadataRootSize)) return GLOG_FAIL(Status::InvalidValue);
        root = ByteReader(image.subspan(rootOffset));
    }
    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t versionLength = 0;
    root.PeekAt<uint16_t>(4, &major);
    root.PeekAt<uint16_t>(6, &minor);
    root.PeekAt<uint32_t>(12, &versionLength);
    metadataMajor_ = major;
    metadataMinor_ = minor;
    std::span<const uint8_t> version;
    if (!root.Seek(16) || !root.ReadSpan(versionLength, &version)) return GLOG_FAIL(Status::InvalidValue);
    const void* versionEnd = std::memchr(version.data(), 0, version.size());
    const size_t versionTextLength =
        versionEnd ? static_cast<size_t>(static_cast<const uint8_t*>(versionEnd) - version.data()) : version.size();
    versionString_.assign(reinterpret_cast<const char*>(version.data()), versionTextLength);
    GLOG(Logging::Debug, ".NET version string: %s", versionString_.c_str());

    uint16_t rootFlags = 0;
    uint16_t streamCount = 0;
    if (!root.ReadU16(&rootFlags) || !root.ReadU16(&streamCount)) return GLOG_FAIL(Status::InvalidValue);
    streams_.clear();
    for (uint16_t i = 0; i < streamCount; ++i) {
        DotNetStream stream;
        if (!root.ReadU32(&stream.offset) || !root.ReadU32(&stream.size)) return GLOG_FAIL(Status::InvalidValue);
        const std::span<const uint8_t> rest = image.subspan(rootOffset + root.Offset());
        const void* nameEnd = std::memchr(rest.data(), 0, rest.size());
        if (rest.empty() || rest[0] == 0 || nameEnd == nullptr) {
            GLOG(Logging::Notice, "Invalid .NET stream name");
            break;
        }
        const size_t nameLength = static_cast<size_t>(static_cast<const uint8_t*>(nameEnd) - rest.data());
        const size_t padded = (nameLength + 1 + 3) & ~static_cast<size_t>(3);
        if (padded > kMaxStreamName) {
            GLOG(Logging::Notice, ".NET stream name too long");
            return GLOG_FAIL(Status::InvalidFile);
        }
        std::memcpy(stream.name, rest.data(), nameLength);
        if (!root.Skip(padded)) return GLOG_FAIL(Status::InvalidValue);
        std::span<const uint8_t> streamData;
        stream.dataOffset = static_cast<size_t>(rootOffset) + stream.offset;
        if (!reader.SpanAt(stream.dataOffset, stream.size, &streamData)) return GLOG_FAIL(Status::InvalidValue);
        streams_.push_back(stream);
    }
    return Status::Success;
}

Status DotNetInfo::ParseTables(std::span<const uint8_t> image) {
    const DotNetStream* tableStream = nullptr;
    Status status = FindStream("#~", &tableStream);
    if (status != Status::Success) return GLOG_FAIL(status);
    const ByteReader reader(image);
    std::span<const uint8_t> header;
    if (!reader.SpanAt(tableStream->dataOffset, kTableStreamHeaderSize, &header)) {
        return GLOG_FAIL(Status::InvalidValue);
    }
    const uint8_t heapSizes = header[6];
    indexes_.strings = (heapSizes & 0x01) ? 4 : 2;
    indexes_.guid = (heapSizes & 0x02) ? 4 : 2;
    indexes_.blob = (heapSizes & 0x04) ? 4 : 2;
    uint64_t valid = 0;
    ByteReader(header).PeekAt<uint64_t>(8, &valid);

    tables_.clear();
    size_t cursor = tableStream->dataOffset + kTableStreamHeaderSize;
    for (uint32_t bit = 0; bit < 64; ++bit) {
        if ((valid & (uint64_t{1} << bit)) == 0) continue;
        uint32_t rows = 0;
        if (!reader.PeekAt<uint32_t>(cursor, &rows)) return GLOG_FAIL(Status::InvalidValue);
        cursor += 4;
        std::string name;
        bool known = false;
        for (const TableBit& entry : kTableBits) {
            if (entry.bit == bit) {
                name = entry.name;
                known = true;
                break;
            }
        }
        if (!known) {
            GLOG(Logging::Debug, "Unknown .NET table: %d - %llx\n", static_cast<int>(bit),
                 static_cast<unsigned long long>(valid));
            continue;
        }
        GLOG(Logging::Trace, "Parsing .NET table: %s", name.c_str());
        tables_.push_back(DotNetTable{std::move(name), rows, 0});
    }
    firstRow_ = cursor;

    status = ComputeIndexSizes();
    if (status != Status::Success) return GLOG_FAIL(status);
    status = ComputeRowSizes();
    if (status != Status::Success) return GLOG_FAIL(status);

    const DotNetTable* table = nullptr;
    if (FindTable("Module", &table) == Status::Success) {
        status = ReadModuleTable(image);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (FindTable("TypeRef", &table) == Status::Success) {
        status = ReadTypeRefTable(image);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (FindTable("TypeDef", &table) == Status::Success) {
        status = ReadTypeDefTable(image);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (FindTable("Assembly", &table) == Status::Success) {
        status = ReadAssemblyTable(image);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    return Status::Success;
}

uint32_t DotNetInfo::RowsOf(std::string_view name) const {
    const DotNetTable* table = nullptr;
    return FindTable(name, &table) == Status::Success ? table->rows : 0;
}

Status DotNetInfo::ComputeIndexSizes() {
    // An index is 4 bytes when any table it can address has more rows than its limit.
    const auto size = [this](std::initializer_list<const char*> names, uint32_t limit) -> uint8_t {
        for (const char* name : names) {
            if (RowsOf(name) > limit) return 4;
        }
        return 2;
    };
    indexes_.resolutionScope = size({"Module", "ModuleRef", "AssemblyRef", "TypeRef"}, 0x3FFF);
    indexes_.typeDefOrRef = size({"TypeRef", "TypeDef", "TypeSpec"}, 0x3FFF);
    indexes_.hasConstant = size({"Field", "Param", "Property"}, 0x3FFF);
    indexes_.hasCustomAttribute =
        size({"Method", "Field", "TypeRef", "TypeDef", "Param", "InterfaceImpl", "MemberRef", "Module",
              "DeclSecurity", "Property", "Event", "StandAloneSig", "ModuleRef", "TypeSpec", "Assembly",
              "AssemblyRef", "File", "ExportedType", "ManifestResource"},
             2047);
    indexes_.hasFieldMarshal = size({"Field", "Param"}, 0x7FFF);
    indexes_.hasDeclSecurity = size({"Method", "TypeDef", "Assembly"}, 0x3FFF);
    indexes_.memberRefParent = size({"TypeRef", "ModuleRef", "Method", "TypeSpec", "TypeDef"}, 8191);
    indexes_.hasSemantics = size({"Property", "Event"}, 0x7FFF);
    indexes_.methodDefOrRef = size({"Method", "MemberRef"}, 0x7FFF);
    indexes_.memberForwarded = size({"Method"}, 0x7FFF);
    indexes_.implementation = size({"File", "AssemblyRef"}, 0x3FFF);
    indexes_.customAttributeType = size({"Method", "MemberRef"}, 8191);
    indexes_.field = size({"Field"}, 0xFFFF);
    indexes_.param = size({"Param"}, 0xFFFF);
    indexes_.methodDef = size({"Method"}, 0xFFFF);
    return Status::Success;
}

Status DotNetInfo::ComputeRowSizes() {
    for (DotNetTable& table : tables_) {
        if (!RowSizeFor(table.name, indexes_, &table.rowSize)) return GLOG_FAIL(Status::NotSupported);
    }
    return Status::Success;
}

Status DotNetInfo::RowSize(std::string_view name, uint32_t* rowSize) const {
    if (!IsKnownTable(name)) return GLOG_FAIL(Status::NotSupported);
    const DotNetTable* table = nullptr;
    const Status status = FindTable(name, &table);
    if (status != Status::Success) return status;
    if (rowSize) *rowSize = table->rowSize;
    return Status::Success;
}

Status DotNetInfo::FindStream(std::string_view name, const DotNetStream** stream) const {
    if (streams_.empty()) return GLOG_FAIL(Status::InvalidState);
    for (const DotNetStream& candidate : streams_) {
        if (Strings::EqualsNoCase(std::string_view(candidate.name, strnlen(candidate.name, sizeof(candidate.name))),
                                  name)) {
            if (stream) *stream = &candidate;
            return Status::Success;
        }
    }
    return GLOG_FAIL(Status::NotFound);
}

Status DotNetInfo::FindTable(std::string_view name, const DotNetTable** table) const {
    for (const DotNetTable& candidate : tables_) {
        if (candidate.name == name) {
            if (table) *table = &candidate;
            return Status::Success;
        }
    }
    return GLOG_FAIL(Status::NotFound);
}

Status DotNetInfo::FindTableRows(std::span<const uint8_t> image, std::string_view name, size_t* offset) const {
    uint64_t position = firstRow_;
    for (const DotNetTable& table : tables_) {
        if (table.name == name) {
            if (position > image.size()) return GLOG_FAIL(Status::InvalidValue);
            if (offset) *offset = static_cast<size_t>(position);
            return Status::Success;
        }
        if (table.rows == 0 || table.rowSize == 0) return GLOG_FAIL(Status::InvalidState);
        // Rows times row size fits 64 bits (both are 32-bit); the running sum is checked
        // against the image at every step, so it cannot wrap either.
        position += static_cast<uint64_t>(table.rows) * table.rowSize;
        if (position > image.size()) return GLOG_FAIL(Status::InvalidValue);
    }
    return GLOG_FAIL(Status::NotFound);
}

Status DotNetInfo::RvaToOffset(uint32_t rva, uint32_t* offset) const {
    if (sections_.empty()) {
        GLOG(Logging::Error, "No .NET RVA sections found");
        return GLOG_FAIL(Status::InvalidFile);
    }
    for (const DotNetSection& section : sections_) {
        const uint64_t start = section.virtualAddress;
        const uint64_t end = start + section.sizeOfRawData;
        if (rva >= start && rva < end) {
            const uint64_t mapped = static_cast<uint64_t>(section.pointerToRawData) + (rva - start);
            if (mapped > UINT32_MAX) continue;
            if (offset) *offset = static_cast<uint32_t>(mapped);
            return Status::Success;
        }
    }
    return GLOG_FAIL(Status::NotFound);
}

Status DotNetInfo::ReadString(std::span<const uint8_t> image, ByteReader* cursor, std::string* text) const {
    text->clear();
    uint32_t index = 0;
    if (cursor == nullptr || !ReadIndex(cursor, indexes_.strings, &index)) return GLOG_FAIL(Status::InvalidValue);
    const DotNetStream* heap = nullptr;
    const Status status = FindStream("#Strings", &heap);
    if (status != Status::Success) return GLOG_FAIL(status);
    // The index must address the heap itself, not whatever follows it in the image.
    if (index >= heap->size) return GLOG_FAIL(Status::InvalidValue);
    const size_t start = heap->dataOffset + index;
    if (start >= image.size()) return GLOG_FAIL(Status::InvalidValue);
    const uint8_t* first = image.data() + start;
    // Bounded scan: a hostile heap without terminators must not cost a pass over the rest
    // of the image for every row that points into it.
    const size_t room = image.size() - start;
    const void* end = std::memchr(first, 0, room < kMaxStringScan ? room : kMaxStringScan);
    if (end == nullptr || end == first) return GLOG_FAIL(Status::BadPointer);
    text->assign(reinterpret_cast<const char*>(first), static_cast<size_t>(static_cast<const uint8_t*>(end) - first));
    return Status::Success;
}

Status DotNetInfo::ReadModuleTable(std::span<const uint8_t> image) {
    const DotNetTable* table = nullptr;
    Status status = FindTable("Module", &table);
    if (status != Status::Success) return status;
    size_t offset = 0;
    status = FindTableRows(image, "Module", &offset);
    if (status != Status::Success) return GLOG_FAIL(status);
    const ByteReader reader(image);
    for (uint32_t row = 0; row < table->rows; ++row) {
        std::span<const uint8_t> bytes;
        if (!reader.SpanAt(offset, table->rowSize, &bytes)) return GLOG_FAIL(Status::InvalidValue);
        ByteReader cursor(bytes);
        cursor.Skip(2);  // generation
        std::string name;
        (void)ReadString(image, &cursor, &name);  // a bad index gives the empty text
        GLOG(Logging::Debug, ".NET info module name: %s", name.c_str());
        if (row == 0) moduleName_ = name;
        offset += table->rowSize;
    }
    return Status::Success;
}

Status DotNetInfo::ReadTypeRefTable(std::span<const uint8_t> image) {
    const DotNetTable* table = nullptr;
    Status status = FindTable("TypeRef", &table);
    if (status != Status::Success) return status;
    size_t offset = 0;
    status = FindTableRows(image, "TypeRef", &offset);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::unique_ptr<Hash> hash = Hash::Create(HashType::Sha256);
    if (!hash) return GLOG_FAIL(Status::ExternalFailure);
    const ByteReader reader(image);
    typeRefNames_.clear();
    for (uint32_t row = 0; row < table->rows; ++row) {
        std::span<const uint8_t> bytes;
        if (!reader.SpanAt(offset, table->rowSize, &bytes)) return GLOG_FAIL(Status::InvalidValue);
        ByteReader cursor(bytes);
        cursor.Skip(indexes_.resolutionScope);
        std::string name;
        std::string space;
        (void)ReadString(image, &cursor, &name);  // a bad index gives the empty text
        (void)ReadString(image, &cursor, &space);
        (void)hash->Update(space.data(), space.size());  // fails only inside the library
        (void)hash->Update(name.data(), name.size());
        if (typeRefNames_.size() < kMaxTypeNames) typeRefNames_.push_back(space + "::" + name);
        offset += table->rowSize;
    }
    status = hash->FinishHex(&typeRefHash_);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DotNetInfo::ReadTypeDefTable(std::span<const uint8_t> image) {
    const DotNetTable* table = nullptr;
    Status status = FindTable("TypeDef", &table);
    if (status != Status::Success) return status;
    size_t offset = 0;
    status = FindTableRows(image, "TypeDef", &offset);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::unique_ptr<Hash> typeHash = Hash::Create(HashType::Sha256);
    std::unique_ptr<Hash> namespaceHash = Hash::Create(HashType::Sha256);
    if (!typeHash || !namespaceHash) return GLOG_FAIL(Status::ExternalFailure);
    const ByteReader reader(image);
    typeDefNames_.clear();
    for (uint32_t row = 0; row < table->rows; ++row) {
        std::span<const uint8_t> bytes;
        if (!reader.SpanAt(offset, table->rowSize, &bytes)) return GLOG_FAIL(Status::InvalidValue);
        ByteReader cursor(bytes);
        cursor.Skip(4);  // flags
        std::string name;
        std::string space;
        (void)ReadString(image, &cursor, &name);  // a bad index gives the empty text
        (void)ReadString(image, &cursor, &space);
        (void)namespaceHash->Update(space.data(), space.size());  // fails only inside the library
        (void)typeHash->Update(space.data(), space.size());
        (void)typeHash->Update(name.data(), name.size());
        std::string full = space + "::" + name;
        GLOG(Logging::Trace, ".NET info TypeDef: %s", full.c_str());
        if (typeDefNames_.size() < kMaxTypeNames) typeDefNames_.push_back(std::move(full));
        offset += table->rowSize;
    }
    status = typeHash->FinishHex(&typeDefHash_);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = namespaceHash->FinishHex(&typeDefNamespaceHash_);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status DotNetInfo::ReadAssemblyTable(std::span<const uint8_t> image) {
    const DotNetTable* table = nullptr;
    Status status = FindTable("Assembly", &table);
    if (status != Status::Success) return status;
    if (table->rows != 1) return GLOG_FAIL(Status::InvalidFile);
    size_t offset = 0;
    status = FindTableRows(image, "Assembly", &offset);
    if (status != Status::Success) return GLOG_FAIL(status);
    const ByteReader reader(image);
    std::span<const uint8_t> bytes;
    if (!reader.SpanAt(offset, table->rowSize, &bytes)) return GLOG_FAIL(Status::InvalidValue);
    ByteReader row(bytes);
    uint32_t flags = 0;
    uint32_t publicKey = 0;
    row.Skip(12);  // hash algorithm and the four version numbers
    row.ReadU32(&flags);
    ReadIndex(&row, indexes_.blob, &publicKey);
    hasPublicKey_ = (flags & 1) != 0;
    if (!hasPublicKey_ || publicKey == 0) return Status::Success;

    const DotNetStream* blob = nullptr;
    if (FindStream("#Blob", &blob) != Status::Success || blob->size == 0) {
        hasPublicKey_ = false;
        return GLOG_FAIL(Status::InvalidFile);
    }
    // The index must address the blob heap; the key's 128 bytes must lie in the image.
    uint8_t lead = 0;
    const size_t keyOffset = blob->dataOffset + publicKey;
    if (publicKey >= blob->size || !reader.PeekAt<uint8_t>(keyOffset, &lead)) {
        hasPublicKey_ = false;
        publicKeyFirstByte_ = 0;
        return GLOG_FAIL(Status::InvalidFile);
    }
    publicKeyFirstByte_ = lead;
    std::span<const uint8_t> key;
    if (lead != kPublicKeyBlobLead || !reader.SpanAt(keyOffset, kPublicKeyBytes, &key)) {
        hasPublicKey_ = false;
        publicKeyFirstByte_ = 0;
        return GLOG_FAIL(Status::InvalidFile);
    }
    return Status::Success;
}

Status DotNetInfo::GetFeatures(float* features) const {
    if (features == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (streams_.empty() || tables_.empty()) return GLOG_FAIL(Status::InvalidState);
    for (size_t i = 0; i < kFeatureCount; ++i) features[i] = 0.0f;

    uint32_t absent = 0;
    for (size_t i = 0; i < 36; ++i) {
        const DotNetTable* table = nullptr;
        if (FindTable(kFeatureTables[i], &table) != Status::Success) {
            ++absent;
            continue;
        }
        features[i] = static_cast<float>(table->rows * table->rowSize);  // 32-bit product
    }
    features[36] = static_cast<float>(absent);
    features[37] = static_cast<float>(cliDirectorySize_);
    features[38] = static_cast<float>(cliHeader_.runtimeMajor);
    features[39] = static_cast<float>(cliHeader_.runtimeMinor);
    features[40] = static_cast<float>(cliHeader_.flags & 1);
    features[41] = static_cast<float>(cliHeader_.flags & 2);
    features[42] = static_cast<float>(cliHeader_.flags & 0x10000);
    features[43] = static_cast<float>(cliHeader_.flags & 8);
    features[44] = static_cast<float>(strongNameSignature_.Size());
    features[45] = static_cast<float>(publicKeyFirstByte_);
    features[46] = static_cast<float>(metadataMajor_);
    features[47] = static_cast<float>(metadataMinor_);
    features[48] = static_cast<float>(VersionMinorFeature(versionString_));
    // Stream sizes by exact name; a later stream of the same name wins.
    for (const DotNetStream& stream : streams_) {
        const std::string_view name(stream.name, strnlen(stream.name, sizeof(stream.name)));
        if (name == "#~") features[49] = static_cast<float>(stream.size);
        else if (name == "#Strings") features[50] = static_cast<float>(stream.size);
        else if (name == "#Blob") features[51] = static_cast<float>(stream.size);
        else if (name == "#US") features[52] = static_cast<float>(stream.size);
    }
    return Status::Success;
}

}  // namespace gardelin
