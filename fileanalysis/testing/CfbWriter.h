// CfbWriter: writes compound files (512-byte sectors) for the tests of the document
// readers: a header with its DIFAT array, a DIFAT chain when the FAT needs more than 109
// sectors (or when asked for one), the FAT, the directory as a red-black tree of storages
// and streams, the miniFAT and the mini stream for streams under 4096 bytes.
//
// The image it returns also says where everything went, so a test can break one thing
// (a FAT entry, a directory field, a header field) and see how the reader takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gardelin::testing {

inline constexpr uint32_t kCfbFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kCfbEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kCfbFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kCfbDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kCfbNoStream = 0xFFFFFFFF;

// Byte offsets of the fields of a 128-byte directory entry.
namespace CfbEntryField {
inline constexpr size_t kNameLength = 64;
inline constexpr size_t kObjectType = 66;
inline constexpr size_t kLeftSibling = 68;
inline constexpr size_t kRightSibling = 72;
inline constexpr size_t kChild = 76;
inline constexpr size_t kStartingSector = 116;
inline constexpr size_t kSizeLow = 120;
inline constexpr size_t kSizeHigh = 124;
}  // namespace CfbEntryField

// A written compound file and its layout.
struct CfbImage {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> fatSectors;
    std::vector<uint32_t> difatSectors;
    std::vector<uint32_t> directorySectors;
    std::vector<uint32_t> miniFatSectors;
    std::vector<uint32_t> miniStreamSectors;
    // Directory entries in file order (0 is the root), by their full path ("VBA/dir").
    std::vector<std::string> entryPaths;

    static size_t SectorOffset(uint32_t sector) { return 512 + static_cast<size_t>(sector) * 512; }
    // Byte offset of directory entry `index` (which must exist).
    size_t EntryOffset(uint32_t index) const;
    // The index of the entry at `path`; throws when there is none.
    uint32_t EntryIndex(std::string_view path) const;

    uint32_t GetU32(size_t offset) const;
    void PutU16(size_t offset, uint16_t value);
    void PutU32(size_t offset, uint32_t value);
    uint32_t FatEntry(uint32_t index) const;
    void SetFatEntry(uint32_t index, uint32_t value);
    void SetEntryU32(uint32_t index, size_t field, uint32_t value) { PutU32(EntryOffset(index) + field, value); }
};

class CfbWriter {
public:
    struct Options {
        // At least this many FAT sectors (the spare ones describe free sectors): more than
        // 109 puts the rest in a DIFAT chain.
        uint32_t minFatSectors = 0;
    };

    // A storage at `path` ("VBA"); the storages above it are made as needed.
    void AddStorage(std::string_view path);
    // A stream at `path` ("VBA/dir"); the storages above it are made as needed. Names are
    // ASCII or UTF-8 (written as UTF-16), at most 31 units.
    void AddStream(std::string_view path, std::span<const uint8_t> bytes);
    void AddStream(std::string_view path, std::string_view bytes);

    CfbImage Write() const { return Write(Options{}); }
    CfbImage Write(const Options& options) const;

private:
    struct Node {
        std::string path;
        std::u16string name;
        bool storage = false;
        std::vector<uint8_t> bytes;
        int parent = -1;
    };
    int FindOrAddStorage(std::string_view path);

    std::vector<Node> nodes_;
};

}  // namespace gardelin::testing
