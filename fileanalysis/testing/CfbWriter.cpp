#include "fileanalysis/testing/CfbWriter.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "foundation/Unicode.h"
#include "platform/ByteReader.h"

namespace gardelin::testing {

namespace {

constexpr size_t kSector = 512;
constexpr size_t kMiniSector = 64;
constexpr size_t kCutoff = 4096;
constexpr size_t kEntrySize = 128;
constexpr size_t kHeaderDifat = 109;

size_t Ceil(size_t value, size_t unit) {
    return (value + unit - 1) / unit;
}

std::u16string Utf16Name(std::string_view name) {
    Unicode text{std::string(name)};
    std::u16string units = text.GetUtf16LE(false);
    if (units.size() > 31) throw std::invalid_argument("compound-file names hold at most 31 units");
    return units;
}

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// The order of siblings in a storage's tree: shorter names first, then unit by unit
// without regard to ASCII case.
bool NameLess(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return Upper(a[i]) < Upper(b[i]);
    }
    return false;
}

}  // namespace

size_t CfbImage::EntryOffset(uint32_t index) const {
    const size_t perSector = kSector / kEntrySize;
    const size_t sector = index / perSector;
    if (sector >= directorySectors.size()) throw std::out_of_range("no such directory entry");
    return SectorOffset(directorySectors[sector]) + (index % perSector) * kEntrySize;
}

uint32_t CfbImage::EntryIndex(std::string_view path) const {
    for (size_t i = 0; i < entryPaths.size(); ++i) {
        if (entryPaths[i] == path) return static_cast<uint32_t>(i);
    }
    throw std::out_of_range("no entry at " + std::string(path));
}

uint32_t CfbImage::GetU32(size_t offset) const {
    if (offset + 4 > bytes.size()) throw std::out_of_range("read past the image");
    return byteorder::LoadLittle<uint32_t>(bytes.data() + offset);
}

void CfbImage::PutU16(size_t offset, uint16_t value) {
    if (offset + 2 > bytes.size()) throw std::out_of_range("write past the image");
    byteorder::StoreLittle<uint16_t>(bytes.data() + offset, value);
}

void CfbImage::PutU32(size_t offset, uint32_t value) {
    if (offset + 4 > bytes.size()) throw std::out_of_range("write past the image");
    byteorder::StoreLittle<uint32_t>(bytes.data() + offset, value);
}

uint32_t CfbImage::FatEntry(uint32_t index) const {
    return GetU32(SectorOffset(fatSectors.at(index / 128)) + (index % 128) * 4);
}

void CfbImage::SetFatEntry(uint32_t index, uint32_t value) {
    PutU32(SectorOffset(fatSectors.at(index / 128)) + (index % 128) * 4, value);
}

int CfbWriter::FindOrAddStorage(std::string_view path) {
    if (path.empty()) return -1;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].path == path) {
            if (!nodes_[i].storage) throw std::invalid_argument("a stream is in the way of a storage");
            return static_cast<int>(i);
        }
    }
    const size_t slash = path.rfind('/');
    const int parent = slash == std::string_view::npos ? -1 : FindOrAddStorage(path.substr(0, slash));
    Node node;
    node.path = std::string(path);
    node.name = Utf16Name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    node.storage = true;
    node.parent = parent;
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size() - 1);
}

void CfbWriter::AddStorage(std::string_view path) {
    FindOrAddStorage(path);
}

void CfbWriter::AddStream(std::string_view path, std::span<const uint8_t> bytes) {
    const size_t slash = path.rfind('/');
    Node node;
    node.parent = slash == std::string_view::npos ? -1 : FindOrAddStorage(path.substr(0, slash));
    node.path = std::string(path);
    node.name = Utf16Name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    node.bytes.assign(bytes.begin(), bytes.end());
    nodes_.push_back(std::move(node));
}

void CfbWriter::AddStream(std::string_view path, std::string_view bytes) {
    AddStream(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

CfbImage CfbWriter::Write(const Options& options) const {
    const size_t entryCount = nodes_.size() + 1;

    // Mini stream and large streams.
    std::vector<uint32_t> miniStart(nodes_.size(), kCfbEndOfChain);
    std::vector<uint32_t> miniFat;
    std::vector<uint8_t> miniStream;
    size_t largeSectors = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Node& node = nodes_[i];
        if (node.storage || node.bytes.empty()) continue;
        if (node.bytes.size() >= kCutoff) {
            largeSectors += Ceil(node.bytes.size(), kSector);
            continue;
        }
        const size_t count = Ceil(node.bytes.size(), kMiniSector);
        const uint32_t first = static_cast<uint32_t>(miniFat.size());
        miniStart[i] = first;
        for (size_t k = 0; k < count; ++k) {
            miniFat.push_back(k + 1 == count ? kCfbEndOfChain : first + static_cast<uint32_t>(k) + 1);
        }
        miniStream.insert(miniStream.end(), node.bytes.begin(), node.bytes.end());
        miniStream.resize(static_cast<size_t>(miniFat.size()) * kMiniSector, 0);
    }

    const size_t directorySectors = Ceil(entryCount * kEntrySize, kSector);
    const size_t miniFatSectors = Ceil(miniFat.size() * 4, kSector);
    const size_t miniStreamSectors = Ceil(miniStream.size(), kSector);
    const size_t contentSectors = directorySectors + miniFatSectors + miniStreamSectors + largeSectors;

    // The FAT must describe itself and the DIFAT sectors too.
    size_t fatCount = std::max<size_t>(options.minFatSectors, 1);
    size_t difatCount = 0;
    for (;;) {
        difatCount = fatCount > kHeaderDifat ? Ceil(fatCount - kHeaderDifat, 127) : 0;
        const size_t total = fatCount + difatCount + contentSectors;
        if (fatCount * 128 >= total) break;
        ++fatCount;
    }
    const size_t totalSectors = fatCount + difatCount + contentSectors;

    CfbImage image;
    image.bytes.assign(kSector + totalSectors * kSector, 0);
    std::vector<uint32_t> fat(fatCount * 128, kCfbFreeSect);
    uint32_t next = 0;
    const auto allocate = [&](size_t count, std::vector<uint32_t>* sectors) {
        for (size_t k = 0; k < count; ++k) sectors->push_back(next++);
    };
    const auto chain = [&](const std::vector<uint32_t>& sectors) {
        for (size_t k = 0; k < sectors.size(); ++k) {
            fat[sectors[k]] = k + 1 == sectors.size() ? kCfbEndOfChain : sectors[k + 1];
        }
    };
    allocate(fatCount, &image.fatSectors);
    allocate(difatCount, &image.difatSectors);
    allocate(directorySectors, &image.directorySectors);
    allocate(miniFatSectors, &image.miniFatSectors);
    allocate(miniStreamSectors, &image.miniStreamSectors);
    for (const uint32_t sector : image.fatSectors) fat[sector] = kCfbFatSect;
    for (const uint32_t sector : image.difatSectors) fat[sector] = kCfbDifSect;
    chain(image.directorySectors);
    chain(image.miniFatSectors);
    chain(image.miniStreamSectors);

    const auto writeAt = [&](const std::vector<uint32_t>& sectors, const uint8_t* data, size_t size) {
        for (size_t k = 0; k < sectors.size() && k * kSector < size; ++k) {
            const size_t count = std::min(kSector, size - k * kSector);
            std::copy(data + k * kSector, data + k * kSector + count,
                      image.bytes.begin() + static_cast<ptrdiff_t>(CfbImage::SectorOffset(sectors[k])));
        }
    };

    std::vector<uint32_t> largeStart(nodes_.size(), kCfbEndOfChain);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Node& node = nodes_[i];
        if (node.storage || node.bytes.size() < kCutoff) continue;
        std::vector<uint32_t> sectors;
        allocate(Ceil(node.bytes.size(), kSector), &sectors);
        chain(sectors);
        largeStart[i] = sectors.front();
        writeAt(sectors, node.bytes.data(), node.bytes.size());
    }

    // miniFAT and mini stream.
    {
        std::vector<uint8_t> table;
        ByteWriter writer(&table);
        for (const uint32_t value : miniFat) writer.WriteU32(value);
        writeAt(image.miniFatSectors, table.data(), table.size());
        writeAt(image.miniStreamSectors, miniStream.data(), miniStream.size());
    }

    // Directory: siblings of each storage as a balanced tree in name order.
    struct Entry {
        std::u16string name;
        uint8_t type = 0;
        uint32_t left = kCfbNoStream, right = kCfbNoStream, child = kCfbNoStream;
        uint32_t start = kCfbEndOfChain;
        uint64_t size = 0;
    };
    std::vector<Entry> entries(entryCount);
    entries[0].name = u"Root Entry";
    entries[0].type = 5;
    entries[0].start = miniStream.empty() ? kCfbEndOfChain : image.miniStreamSectors.front();
    entries[0].size = miniStream.size();
    image.entryPaths.push_back("");
    for (size_t i = 0; i < nodes_.size(); ++i) {
        Entry& entry = entries[i + 1];
        entry.name = nodes_[i].name;
        entry.type = nodes_[i].storage ? 1 : 2;
        if (!nodes_[i].storage) {
            entry.size = nodes_[i].bytes.size();
            entry.start = nodes_[i].bytes.size() >= kCutoff ? largeStart[i] : miniStart[i];
        } else {
            entry.start = 0;
        }
        image.entryPaths.push_back(nodes_[i].path);
    }
    std::function<uint32_t(std::vector<uint32_t>&, size_t, size_t)> build =
        [&](std::vector<uint32_t>& sorted, size_t low, size_t high) -> uint32_t {
        if (low >= high) return kCfbNoStream;
        const size_t middle = low + (high - low) / 2;
        const uint32_t index = sorted[middle];
        entries[index].left = build(sorted, low, middle);
        entries[index].right = build(sorted, middle + 1, high);
        return index;
    };
    for (int storage = -1; storage < static_cast<int>(nodes_.size()); ++storage) {
        if (storage >= 0 && !nodes_[storage].storage) continue;
        std::vector<uint32_t> children;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i].parent == storage) children.push_back(static_cast<uint32_t>(i + 1));
        }
        std::sort(children.begin(), children.end(),
                  [&](uint32_t a, uint32_t b) { return NameLess(entries[a].name, entries[b].name); });
        entries[storage + 1].child = build(children, 0, children.size());
    }

    {
        std::vector<uint8_t> table;
        ByteWriter writer(&table);
        const size_t slots = directorySectors * (kSector / kEntrySize);
        for (size_t i = 0; i < slots; ++i) {
            Entry entry;
            if (i < entries.size()) entry = entries[i];
            uint8_t name[64] = {};
            for (size_t k = 0; k < entry.name.size(); ++k) byteorder::StoreLittle<uint16_t>(name + 2 * k, entry.name[k]);
            writer.WriteBytes(name, sizeof(name));
            writer.WriteU16(entry.name.empty() ? 0 : static_cast<uint16_t>((entry.name.size() + 1) * 2));
            writer.WriteU8(entry.type);
            writer.WriteU8(1);  // black
            writer.WriteU32(entry.left);
            writer.WriteU32(entry.right);
            writer.WriteU32(entry.child);
            writer.WriteZeros(16 + 4 + 8 + 8);  // CLSID, state bits, times
            writer.WriteU32(i < entries.size() ? entry.start : 0);
            writer.WriteU64(entry.size);
        }
        writeAt(image.directorySectors, table.data(), table.size());
    }

    // FAT, DIFAT chain and header.
    {
        std::vector<uint8_t> table;
        ByteWriter writer(&table);
        for (const uint32_t value : fat) writer.WriteU32(value);
        writeAt(image.fatSectors, table.data(), table.size());
    }
    for (size_t d = 0; d < image.difatSectors.size(); ++d) {
        const size_t base = CfbImage::SectorOffset(image.difatSectors[d]);
        for (size_t k = 0; k < 127; ++k) {
            const size_t slot = kHeaderDifat + d * 127 + k;
            image.PutU32(base + k * 4, slot < image.fatSectors.size() ? image.fatSectors[slot] : kCfbFreeSect);
        }
        image.PutU32(base + 127 * 4,
                     d + 1 < image.difatSectors.size() ? image.difatSectors[d + 1] : kCfbEndOfChain);
    }

    static constexpr uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(kMagic), std::end(kMagic), image.bytes.begin());
    image.PutU16(0x18, 0x003E);  // minor version
    image.PutU16(0x1A, 0x0003);  // major version: 512-byte sectors
    image.PutU16(0x1C, 0xFFFE);  // byte order
    image.PutU16(0x1E, 9);
    image.PutU16(0x20, 6);
    image.PutU32(0x2C, static_cast<uint32_t>(fatCount));
    image.PutU32(0x30, image.directorySectors.front());
    image.PutU32(0x38, static_cast<uint32_t>(kCutoff));
    image.PutU32(0x3C, image.miniFatSectors.empty() ? kCfbEndOfChain : image.miniFatSectors.front());
    image.PutU32(0x40, static_cast<uint32_t>(image.miniFatSectors.size()));
    image.PutU32(0x44, image.difatSectors.empty() ? kCfbEndOfChain : image.difatSectors.front());
    image.PutU32(0x48, static_cast<uint32_t>(image.difatSectors.size()));
    for (size_t k = 0; k < kHeaderDifat; ++k) {
        image.PutU32(0x4C + k * 4, k < image.fatSectors.size() ? image.fatSectors[k] : kCfbFreeSect);
    }
    return image;
}

}  // namespace gardelin::testing
