// Writes CLI metadata and a PE image carrying it, for tests.
#include "fileanalysis/testing/ClrMetadataBuilder.h"

#include <cstring>

#include "platform/ByteReader.h"

namespace gardelin::testing {

namespace {

constexpr uint32_t kSectionRva = 0x2000;
constexpr uint32_t kSectionRaw = 0x200;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kCliHeaderSize = 72;

void Pad4(std::vector<uint8_t>* bytes) {
    while (bytes->size() % 4 != 0) bytes->push_back(0);
}

}  // namespace

RowBytes& RowBytes::U8(uint8_t value) {
    ByteWriter(&bytes_).WriteU8(value);
    return *this;
}

RowBytes& RowBytes::U16(uint16_t value) {
    ByteWriter(&bytes_).WriteU16(value);
    return *this;
}

RowBytes& RowBytes::U32(uint32_t value) {
    ByteWriter(&bytes_).WriteU32(value);
    return *this;
}

RowBytes& RowBytes::Index(uint32_t value, int width) {
    return width == 4 ? U32(value) : U16(static_cast<uint16_t>(value));
}

ClrMetadataBuilder::ClrMetadataBuilder() {
    strings_.push_back(0);  // index 0 is the empty string
    blob_.push_back(0);     // and the empty blob
}

uint32_t ClrMetadataBuilder::String(std::string_view text) {
    const auto index = static_cast<uint32_t>(strings_.size());
    strings_.insert(strings_.end(), text.begin(), text.end());
    strings_.push_back(0);
    return index;
}

uint32_t ClrMetadataBuilder::Blob(std::span<const uint8_t> bytes) {
    const auto index = static_cast<uint32_t>(blob_.size());
    blob_.insert(blob_.end(), bytes.begin(), bytes.end());
    return index;
}

void ClrMetadataBuilder::Table(uint32_t bit, uint32_t rows, std::vector<uint8_t> data) {
    tables_[bit] = {rows, std::move(data)};
}

void ClrMetadataBuilder::RenameStream(const std::string& from, const std::string& to) { renamed_[from] = to; }

void ClrMetadataBuilder::ExtraStream(std::string name, std::vector<uint8_t> data) {
    extra_.emplace_back(std::move(name), std::move(data));
}

std::vector<uint8_t> ClrMetadataBuilder::Build() const {
    // The table stream.
    std::vector<uint8_t> tables;
    ByteWriter t(&tables);
    uint64_t valid = 0;
    for (const auto& [bit, table] : tables_) valid |= uint64_t{1} << bit;
    t.WriteU32(0);
    t.WriteU8(2);
    t.WriteU8(0);
    t.WriteU8(heapSizes_);
    t.WriteU8(1);
    t.WriteU64(valid);
    t.WriteU64(0);
    for (const auto& [bit, table] : tables_) t.WriteU32(table.first);
    for (const auto& [bit, table] : tables_) t.WriteBytes(table.second.data(), table.second.size());
    Pad4(&tables);

    std::vector<uint8_t> strings = strings_;
    Pad4(&strings);
    std::vector<uint8_t> blob = blob_;
    Pad4(&blob);
    std::vector<uint8_t> userStrings{0, 0, 0, 0};
    std::vector<uint8_t> guid(16, 0x11);

    std::vector<std::pair<std::string, const std::vector<uint8_t>*>> streams = {
        {"#~", &tables}, {"#Strings", &strings}, {"#US", &userStrings}, {"#GUID", &guid}, {"#Blob", &blob}};
    for (auto& stream : streams) {
        const auto renamed = renamed_.find(stream.first);
        if (renamed != renamed_.end()) stream.first = renamed->second;
    }
    for (const auto& [name, data] : extra_) streams.emplace_back(name, &data);

    // The root: signature, versions, reserved, version text, flags, stream headers.
    std::vector<uint8_t> version(version_.begin(), version_.end());
    version.push_back(0);
    Pad4(&version);
    size_t headerSize = 16 + version.size() + 4;
    for (const auto& stream : streams) headerSize += 8 + ((stream.first.size() + 1 + 3) & ~size_t{3});

    std::vector<uint8_t> root;
    ByteWriter w(&root);
    w.WriteU32(0x424A5342);  // "BSJB"
    w.WriteU16(1);
    w.WriteU16(1);
    w.WriteU32(0);
    w.WriteU32(static_cast<uint32_t>(version.size()));
    w.WriteBytes(version.data(), version.size());
    w.WriteU16(0);
    w.WriteU16(static_cast<uint16_t>(streams.size()));
    size_t offset = headerSize;
    for (const auto& stream : streams) {
        w.WriteU32(static_cast<uint32_t>(offset));
        w.WriteU32(static_cast<uint32_t>(stream.second->size()));
        std::vector<uint8_t> name(stream.first.begin(), stream.first.end());
        name.push_back(0);
        Pad4(&name);
        w.WriteBytes(name.data(), name.size());
        offset += stream.second->size();
    }
    for (const auto& stream : streams) w.WriteBytes(stream.second->data(), stream.second->size());
    return root;
}

std::vector<uint8_t> BuildClrImage(const std::vector<uint8_t>& metadata, const ClrImageOptions& options) {
    // Section content: CLI header, strong-name signature, metadata (4-byte aligned).
    std::vector<uint8_t> section(kCliHeaderSize, 0);
    const uint32_t signatureRva = kSectionRva + kCliHeaderSize;
    section.insert(section.end(), options.strongNameSignature.begin(), options.strongNameSignature.end());
    Pad4(&section);
    const uint32_t metadataRva = kSectionRva + static_cast<uint32_t>(section.size());
    section.insert(section.end(), metadata.begin(), metadata.end());
    while (section.size() % kFileAlignment != 0) section.push_back(0);
    {
        ByteWriter cli(std::span<uint8_t>(section.data(), kCliHeaderSize));
        cli.WriteU32(kCliHeaderSize);
        cli.WriteU16(options.runtimeMajor);
        cli.WriteU16(options.runtimeMinor);
        cli.WriteU32(metadataRva);
        cli.WriteU32(static_cast<uint32_t>(metadata.size()));
        cli.WriteU32(options.flags);
        cli.WriteU32(0x06000001);
        cli.WriteU32(0);
        cli.WriteU32(0);
        cli.WriteU32(options.strongNameSignature.empty() ? 0 : signatureRva);
        cli.WriteU32(static_cast<uint32_t>(options.strongNameSignature.size()));
    }

    std::vector<uint8_t> image(kSectionRaw, 0);
    image[0] = 'M';
    image[1] = 'Z';
    const uint32_t nt = 0x80;
    byteorder::StoreLittle<uint32_t>(&image[0x3C], nt);
    ByteWriter h(std::span<uint8_t>(image.data() + nt, image.size() - nt));
    const uint16_t optionalSize = options.pe64 ? 240 : 224;
    h.WriteU32(0x00004550);  // "PE\0\0"
    h.WriteU16(options.pe64 ? 0x8664 : 0x14C);
    h.WriteU16(1);  // one section
    h.WriteU32(0x5F000000);
    h.WriteU32(0);
    h.WriteU32(0);
    h.WriteU16(optionalSize);
    h.WriteU16(0x2102);  // executable image, DLL
    // Optional header: the fields up to the data directories.
    std::vector<uint8_t> optional(optionalSize, 0);
    ByteWriter o(std::span<uint8_t>(optional.data(), optional.size()));
    o.WriteU16(options.pe64 ? 0x20B : 0x10B);
    o.WriteU8(8);
    o.WriteU8(0);
    o.WriteU32(static_cast<uint32_t>(section.size()));  // size of code
    o.WriteU32(0);
    o.WriteU32(0);
    o.WriteU32(0);            // entry point
    o.WriteU32(kSectionRva);  // base of code
    const size_t directories = options.pe64 ? 112 : 96;
    byteorder::StoreLittle<uint32_t>(&optional[32], 0x2000);  // section alignment
    byteorder::StoreLittle<uint32_t>(&optional[36], kFileAlignment);
    byteorder::StoreLittle<uint32_t>(&optional[56], kSectionRva + static_cast<uint32_t>(section.size()));
    byteorder::StoreLittle<uint32_t>(&optional[60], kSectionRaw);
    byteorder::StoreLittle<uint16_t>(&optional[68], 3);
    byteorder::StoreLittle<uint32_t>(&optional[directories - 4], 16);
    if (options.withCli) {
        byteorder::StoreLittle<uint32_t>(&optional[directories + 14 * 8], kSectionRva);
        byteorder::StoreLittle<uint32_t>(&optional[directories + 14 * 8 + 4], options.cliDirectorySize);
    }
    h.WriteBytes(optional.data(), optional.size());
    // The section header.
    const char name[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
    h.WriteBytes(name, sizeof(name));
    h.WriteU32(static_cast<uint32_t>(section.size()));
    h.WriteU32(kSectionRva);
    h.WriteU32(static_cast<uint32_t>(section.size()));
    h.WriteU32(kSectionRaw);
    h.WriteZeros(12);
    h.WriteU32(0x60000020);
    image.insert(image.end(), section.begin(), section.end());
    return image;
}

}  // namespace gardelin::testing
