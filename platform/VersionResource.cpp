#include "platform/VersionResource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"

namespace gardelin::Platform {

namespace {

// A version block's length is a 16-bit word: no block describes more than this.
constexpr uint32_t kMaxVersionBlock = 0x10000;
constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kHighBit = 0x80000000u;
// Header of a version node: wLength, wValueLength, wType.
constexpr size_t kNodeHeader = 6;

bool Utf16ToUtf8Path(const char16_t* path, std::string* out) {
    for (size_t i = 0; path[i] != 0; ++i) {
        uint32_t code = path[i];
        if (code >= 0xD800 && code <= 0xDBFF) {
            const uint32_t low = path[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return true;
}

// Positioned reads of one regular file, each checked against the size seen at open.
class ImageFile {
public:
    // 0 or the Win32 code of the failure.
    ErrorCode Open(const char16_t* path) {
        if (path == nullptr || path[0] == 0) return kErrorInvalidParameter;
        std::string narrow;
        if (!Utf16ToUtf8Path(path, &narrow)) return kErrorInvalidName;
        // Non-blocking so that a FIFO cannot hold the open; such files are refused below.
        fd_.Reset(::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd_.Valid()) return Win32FromErrno(errno);
        struct stat facts {};
        if (::fstat(fd_.Get(), &facts) != 0) return Win32FromErrno(errno);
        if (!S_ISREG(facts.st_mode)) return kErrorAccessDenied;
        size_ = static_cast<uint64_t>(facts.st_size);
        return kErrorSuccess;
    }

    uint64_t Size() const { return size_; }

    bool ReadAt(uint64_t offset, size_t count, std::vector<uint8_t>* out) const {
        if (offset > size_ || count > size_ - offset) return false;
        out->resize(count);
        size_t done = 0;
        while (done < count) {
            const ssize_t got =
                ::pread(fd_.Get(), out->data() + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;  // the file shrank or failed meanwhile
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    Descriptor fd_;
    uint64_t size_ = 0;
};

struct SectionHeader {
    uint32_t virtualAddress = 0;
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
};

bool RvaToOffset(const std::vector<SectionHeader>& sections, uint32_t rva, uint64_t* offset) {
    for (const SectionHeader& section : sections) {
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.sizeOfRawData) {
            *offset = uint64_t{section.pointerToRawData} + (rva - section.virtualAddress);
            return true;
        }
    }
    return false;
}

// The OffsetToData of the first entry of the resource directory at `directory` whose Name is
// `id`, or of its first entry when `id` is negative. 0 or a Win32 code.
ErrorCode FindResourceEntry(const ImageFile& file, uint64_t directory, int64_t id, uint32_t* offsetToData) {
    std::vector<uint8_t> bytes;
    if (!file.ReadAt(directory, 16, &bytes)) return kErrorResourceDataNotFound;
    const ByteReader header(bytes.data(), bytes.size());
    uint16_t named = 0;
    uint16_t ids = 0;
    header.PeekAt(12, &named);
    header.PeekAt(14, &ids);
    const size_t count = size_t{named} + ids;
    if (count == 0) return kErrorResourceTypeNotFound;
    if (!file.ReadAt(directory + 16, count * 8, &bytes)) return kErrorResourceDataNotFound;
    const ByteReader entries(bytes.data(), bytes.size());
    for (size_t i = 0; i < count; ++i) {
        uint32_t name = 0;
        entries.PeekAt(i * 8, &name);
        if (id < 0 || (!(name & kHighBit) && name == static_cast<uint32_t>(id))) {
            entries.PeekAt(i * 8 + 4, offsetToData);
            return kErrorSuccess;
        }
    }
    return kErrorResourceTypeNotFound;
}

// Reads the version block of the image at `path` (clamped to its own length word). 0 or the
// Win32 code of the failure.
ErrorCode ReadVersionBlock(const char16_t* path, std::vector<uint8_t>* block) {
    ImageFile file;
    if (const ErrorCode code = file.Open(path); code != kErrorSuccess) return code;

    std::vector<uint8_t> bytes;
    uint16_t mz = 0;
    uint32_t lfanew = 0;
    if (!file.ReadAt(0, 64, &bytes)) return kErrorBadExeFormat;
    ByteReader dos(bytes.data(), bytes.size());
    dos.PeekAt(0, &mz);
    dos.PeekAt(0x3C, &lfanew);
    if (mz != 0x5A4D) return kErrorBadExeFormat;

    if (!file.ReadAt(lfanew, 24, &bytes)) return kErrorBadExeFormat;
    const ByteReader nt(bytes.data(), bytes.size());
    uint32_t signature = 0;
    uint16_t sectionCount = 0;
    uint16_t optionalSize = 0;
    nt.PeekAt(0, &signature);
    nt.PeekAt(6, &sectionCount);
    nt.PeekAt(20, &optionalSize);
    if (signature != 0x00004550) return kErrorBadExeFormat;

    const uint64_t optionalOffset = uint64_t{lfanew} + 24;
    std::vector<uint8_t> optional;
    if (!file.ReadAt(optionalOffset, optionalSize, &optional)) return kErrorBadExeFormat;
    const ByteReader opt(optional.data(), optional.size());
    uint16_t magic = 0;
    if (!opt.PeekAt(0, &magic) || (magic != 0x10B && magic != 0x20B)) return kErrorBadExeFormat;
    const size_t directoriesOffset = magic == 0x10B ? 96 : 112;
    uint32_t directoryCount = 0;
    uint32_t resourceRva = 0;
    if (!opt.PeekAt(directoriesOffset - 4, &directoryCount) || directoryCount <= 2 ||
        !opt.PeekAt(directoriesOffset + 2 * 8, &resourceRva) || resourceRva == 0)
        return kErrorResourceTypeNotFound;

    std::vector<uint8_t> table;
    if (!file.ReadAt(optionalOffset + optionalSize, size_t{sectionCount} * 40, &table))
        return kErrorBadExeFormat;
    const ByteReader headers(table.data(), table.size());
    std::vector<SectionHeader> sections(sectionCount);
    for (size_t i = 0; i < sectionCount; ++i) {
        headers.PeekAt(i * 40 + 12, &sections[i].virtualAddress);
        headers.PeekAt(i * 40 + 16, &sections[i].sizeOfRawData);
        headers.PeekAt(i * 40 + 20, &sections[i].pointerToRawData);
    }

    uint64_t root = 0;
    if (!RvaToOffset(sections, resourceRva, &root)) return kErrorResourceDataNotFound;
    // Type 16, then its first name, then that name's first language: a data entry.
    uint32_t next = 0;
    if (const ErrorCode code = FindResourceEntry(file, root, kResourceTypeVersion, &next);
        code != kErrorSuccess)
        return code;
    if (!(next & kHighBit)) return kErrorResourceDataNotFound;
    if (const ErrorCode code = FindResourceEntry(file, root + (next & ~kHighBit), -1, &next);
        code != kErrorSuccess)
        return code;
    if (!(next & kHighBit)) return kErrorResourceDataNotFound;
    if (const ErrorCode code = FindResourceEntry(file, root + (next & ~kHighBit), -1, &next);
        code != kErrorSuccess)
        return code;
    if (next & kHighBit) return kErrorResourceDataNotFound;

    if (!file.ReadAt(root + next, 16, &bytes)) return kErrorResourceDataNotFound;
    uint32_t dataRva = 0;
    uint32_t dataSize = 0;
    ByteReader entry(bytes.data(), bytes.size());
    entry.PeekAt(0, &dataRva);
    entry.PeekAt(4, &dataSize);
    uint64_t dataOffset = 0;
    if (!RvaToOffset(sections, dataRva, &dataOffset) || dataOffset >= file.Size())
        return kErrorResourceDataNotFound;
    uint64_t count = dataSize < kMaxVersionBlock ? dataSize : kMaxVersionBlock;
    if (count > file.Size() - dataOffset) count = file.Size() - dataOffset;
    if (count < kNodeHeader || !file.ReadAt(dataOffset, static_cast<size_t>(count), block))
        return kErrorResourceDataNotFound;
    uint16_t length = 0;
    ByteReader(block->data(), block->size()).PeekAt(0, &length);
    if (length < kNodeHeader) return kErrorResourceDataNotFound;
    if (length < block->size()) block->resize(length);
    return kErrorSuccess;
}

// One node of a version block, every part inside its parent.
struct VersionNode {
    size_t end = 0;
    uint16_t type = 0;
    std::u16string key;
    size_t valueOffset = 0;
    size_t valueBytes = 0;
    size_t childrenOffset = 0;
};

constexpr size_t Align4(size_t offset) {
    return (offset + 3) & ~size_t{3};
}

bool ReadNode(const ByteReader& block, size_t offset, size_t limit, VersionNode* node) {
    uint16_t length = 0;
    uint16_t valueLength = 0;
    if (offset > limit || limit - offset < kNodeHeader) return false;
    if (!block.PeekAt(offset, &length) || !block.PeekAt(offset + 2, &valueLength) ||
        !block.PeekAt(offset + 4, &node->type))
        return false;
    if (length < kNodeHeader || length > limit - offset) return false;
    node->end = offset + length;
    node->key.clear();
    size_t at = offset + kNodeHeader;
    for (;;) {
        char16_t unit = 0;
        if (at + 2 > node->end || !block.PeekAt(at, &unit)) return false;
        at += 2;
        if (unit == 0) break;
        node->key.push_back(unit);
    }
    node->valueOffset = Align4(at) < node->end ? Align4(at) : node->end;
    const size_t wanted = node->type == 1 ? size_t{valueLength} * 2 : valueLength;
    node->valueBytes = wanted < node->end - node->valueOffset ? wanted : node->end - node->valueOffset;
    const size_t children = Align4(node->valueOffset + node->valueBytes);
    node->childrenOffset = children < node->end ? children : node->end;
    return true;
}

bool KeyEquals(const std::u16string& key, const char16_t* part, size_t partLength) {
    if (key.size() != partLength) return false;
    for (size_t i = 0; i < partLength; ++i) {
        char16_t a = key[i];
        char16_t b = part[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

uint32_t GetFileVersionInfoSizeExW(uint32_t /*flags*/, const char16_t* path, uint32_t* handle) noexcept {
    if (handle) *handle = 0;
    try {
        std::vector<uint8_t> block;
        const ErrorCode code = ReadVersionBlock(path, &block);
        SetLastError(code);
        return code == kErrorSuccess ? static_cast<uint32_t>(block.size()) : 0;
    } catch (...) {
        SetLastError(kErrorNotEnoughMemory);
        return 0;
    }
}

int32_t GetFileVersionInfoExW(uint32_t /*flags*/, const char16_t* path, uint32_t /*handle*/, uint32_t size,
                              void* data) noexcept {
    if (data == nullptr || size < kNodeHeader) {
        SetLastError(data == nullptr ? kErrorInvalidParameter : kErrorInsufficientBuffer);
        return 0;
    }
    try {
        std::vector<uint8_t> block;
        const ErrorCode code = ReadVersionBlock(path, &block);
        if (code != kErrorSuccess) {
            SetLastError(code);
            return 0;
        }
        const size_t copied = block.size() < size ? block.size() : size;
        std::memcpy(data, block.data(), copied);
        // The walk trusts the block's own length: never let it claim more than was copied.
        byteorder::StoreLittle<uint16_t>(data, static_cast<uint16_t>(copied));
        SetLastError(kErrorSuccess);
        return 1;
    } catch (...) {
        SetLastError(kErrorNotEnoughMemory);
        return 0;
    }
}

int32_t VerQueryValueW(const void* block, const char16_t* subBlock, void** value, uint32_t* length) noexcept {
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    try {
        const uint16_t total = byteorder::LoadLittle<uint16_t>(block);
        const ByteReader bytes(block, total);
        VersionNode node;
        if (!ReadNode(bytes, 0, total, &node)) {
            SetLastError(kErrorResourceDataNotFound);
            return 0;
        }
        const char16_t* part = subBlock;
        for (;;) {
            while (*part == u'\\') ++part;
            if (*part == 0) break;
            size_t partLength = 0;
            while (part[partLength] != 0 && part[partLength] != u'\\') ++partLength;
            VersionNode child;
            bool found = false;
            for (size_t at = node.childrenOffset; at < node.end;) {
                if (!ReadNode(bytes, at, node.end, &child)) break;
                if (KeyEquals(child.key, part, partLength)) {
                    found = true;
                    break;
                }
                at = Align4(child.end);
            }
            if (!found) {
                SetLastError(kErrorResourceTypeNotFound);
                return 0;
            }
            node = std::move(child);
            part += partLength;
        }
        *value = const_cast<uint8_t*>(bytes.Data()) + node.valueOffset;
        *length = static_cast<uint32_t>(node.type == 1 ? node.valueBytes / 2 : node.valueBytes);
        SetLastError(kErrorSuccess);
        return 1;
    } catch (...) {
        SetLastError(kErrorNotEnoughMemory);
        return 0;
    }
}

}  // namespace gardelin::Platform
