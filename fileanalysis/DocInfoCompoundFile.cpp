// The compound-file reader of DocInfo: header, DIFAT, FAT, directory, mini stream and
// miniFAT, and the sector, chain and stream reads over them.
//
// Only 512-byte sectors are read. Every sector and table read goes through ByteReader or
// an explicit range test, every chain is checked for loops with a bitset over the sectors
// it may visit (so a chain costs time linear in its length), and the tables a document
// controls are capped (1024 FAT sectors, 4096 directory entries).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "platform/ByteReader.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "DocInfo";

constexpr uint8_t kSignature[5] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1};
constexpr uint16_t kSectorShift = 9;
constexpr uint16_t kMiniSectorShift = 6;
constexpr size_t kHeaderDifatOffset = 0x4C;
constexpr size_t kHeaderDifatEntries = 109;
// FAT entries at or beyond this count (0x100004 bytes of table) are refused.
constexpr size_t kMaxFatEntries = 262145;
// Chains longer than this are reported (not cut).
constexpr size_t kLongChainBytes = 0x40000;
// Chains up to this many sectors are checked for loops without the bitset.
constexpr size_t kShortChainSectors = 64;
}  // namespace

Status DocInfo::ParseHeader() {
    if (data_ == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (size_ < kHeaderSize) return GLOG_FAIL(Status::InvalidFile);
    ByteReader header(data_, size_);
    uint8_t signature[sizeof(kSignature)] = {};
    uint16_t sectorShift = 0;
    uint16_t miniSectorShift = 0;
    header.ReadBytes(signature, sizeof(signature));
    header.PeekAt<uint16_t>(0x1E, &sectorShift);
    header.PeekAt<uint16_t>(0x20, &miniSectorShift);
    if (std::memcmp(signature, kSignature, sizeof(kSignature)) != 0) return GLOG_FAIL(Status::InvalidFile);
    // Larger sectors (version 4 files) are not read: every table below assumes 512 bytes.
    if (sectorShift != kSectorShift) return GLOG_FAIL(Status::InvalidFile);
    if (miniSectorShift != kMiniSectorShift) return GLOG_FAIL(Status::InvalidFile);

    sectorSize_ = kSectorSize;
    unpaddedSize_ = size_;

    const uint32_t remainder = size_ % kSectorSize;
    if (remainder != 0) {
        // A truncated last sector is completed with zeros so that every sector read below
        // can take whole sectors; GetSize still answers the document's own size.
        GLOG(Logging::Info, "Invalid sector size (%zu) detected in document", static_cast<size_t>(remainder));
        GLOG(Logging::Info, "Original file size is %zu bytes", static_cast<size_t>(size_));
        const uint32_t added = kSectorSize - remainder;
        if (Utils::AddOverflows(size_, added)) return GLOG_FAIL(Status::OutOfRange);
        SharedHandle<Buffer> padded = MakeShared<Buffer>();
        if (!padded) return GLOG_FAIL(Status::OutOfMemory);
        Status status = padded->Assign(data_, size_);
        if (status != Status::Success) return GLOG_FAIL(status);
        status = padded->Resize(static_cast<size_t>(size_) + added);
        if (status != Status::Success) return GLOG_FAIL(status);
        padding_ = added;
        currentBuffer_ = padded;
        data_ = currentBuffer_->Data();
        size_ = static_cast<uint32_t>(currentBuffer_->Size());
        GLOG(Logging::Info, "New file size with zero padding to complete the final sector is %zu bytes",
             static_cast<size_t>(size_));
    }

    ByteReader fields(data_, size_);
    uint32_t cutoff = 0;
    fields.PeekAt<uint32_t>(0x44, &firstDifatSector_);
    fields.PeekAt<uint32_t>(0x30, &firstDirectorySector_);
    fields.PeekAt<uint32_t>(0x3C, &firstMiniFatSector_);
    fields.PeekAt<uint32_t>(0x38, &cutoff);
    miniSectorSize_ = 1U << miniSectorShift;
    sectorCount_ = (size_ - kHeaderSize) / kSectorSize;

    if (cutoff != kMiniStreamCutoff) {
        GLOG(Logging::Info,
             "Document mini stream cutoff size in the header [%u] is not mandatory size [%u]. Setting to mandatory size.",
             cutoff, kMiniStreamCutoff);
    }
    miniStreamCutoff_ = kMiniStreamCutoff;

    ByteReader difat(data_, size_);
    difat.Seek(kHeaderDifatOffset);
    for (size_t i = 0; i < kHeaderDifatEntries; ++i) {
        uint32_t sector = kFreeSect;
        if (!difat.ReadU32(&sector)) return GLOG_FAIL(Status::InvalidFile);
        if (sector != kFreeSect) fatSectors_.push_back(sector);
    }
    if (fatSectors_.size() > kMaxFatSectors) return GLOG_FAIL(Status::InvalidFile);
    return Status::Success;
}

Status DocInfo::ReadDifat() {
    if (sectorSize_ <= 3 || sectorSize_ % 4 != 0) return GLOG_FAIL(Status::UnexpectedFailure);
    const size_t entries = sectorSize_ / 4 - 1;
    Buffer sector;
    uint32_t current = firstDifatSector_;
    Status result = Status::Success;
    while (current != kFreeSect && current != kEndOfChain) {
        visitedDifat_.insert(current);
        const Status status = ReadSector(current, &sector);
        if (status != Status::Success) {
            result = status;
            break;
        }
        ByteReader reader(sector.Bytes());
        uint32_t next = kEndOfChain;
        reader.PeekAt<uint32_t>(entries * 4, &next);
        for (size_t i = 0; i < entries; ++i) {
            uint32_t value = kFreeSect;
            reader.ReadU32(&value);
            if (value != kFreeSect) fatSectors_.push_back(value);
        }
        if (fatSectors_.size() > kMaxFatSectors) {
            result = GLOG_FAIL(Status::InvalidFile);
            break;
        }
        if (next != kFreeSect && next != kEndOfChain && visitedDifat_.count(next) != 0) {
            GLOG(Logging::Info, "Infinite loop detected in document DIFAT");
            result = GLOG_FAIL(Status::InvalidFile);
            break;
        }
        current = next;
    }
    // The set only serves the loop check of this walk.
    visitedDifat_.clear();
    return result;
}

Status DocInfo::ReadFat() {
    if (data_ == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    Buffer sector;
    for (const uint32_t index : fatSectors_) {
        const Status status = ReadSector(index, &sector);
        if (status != Status::Success) return status;
        if (sector.Size() != sectorSize_ || sectorSize_ % 4 != 0) return GLOG_FAIL(Status::UnexpectedFailure);
        ByteReader reader(sector.Bytes());
        for (uint32_t i = 0; i < sectorSize_ / 4; ++i) {
            uint32_t value = 0;
            reader.ReadU32(&value);
            fat_.push_back(value);
        }
    }
    if (fat_.size() >= kMaxFatEntries) {
        GLOG(Logging::Trace, "Document FAT too large");
        return GLOG_FAIL(Status::InvalidFile);
    }
    return Status::Success;
}

Status DocInfo::ReadDirectory() {
    if (data_ == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    Buffer stream;
    const Status status = ReadChain(firstDirectorySector_, false, &stream);
    if (status != Status::Success) return status;
    if (stream.Size() % kDirectoryEntrySize != 0) return GLOG_FAIL(Status::UnexpectedFailure);
    ByteReader reader(stream.Bytes());
    while (!reader.AtEnd()) {
        if (directory_.size() >= kMaxDirectoryEntries) {
            GLOG(Logging::Trace, "Unusually high number of dir entries");
            return Status::Success;
        }
        SharedHandle<DirectoryEntry> entry = MakeShared<DirectoryEntry>();
        if (!entry) return GLOG_FAIL(Status::OutOfMemory);
        // 31 units of name; the 32nd is forced to zero so the name always ends.
        for (size_t i = 0; i + 1 < entry->name.size(); ++i) {
            uint16_t unit = 0;
            reader.ReadU16(&unit);
            entry->name[i] = static_cast<char16_t>(unit);
        }
        reader.Skip(2);
        entry->name.back() = 0;
        reader.ReadU16(&entry->nameLength);
        reader.ReadU8(&entry->objectType);
        reader.ReadU8(&entry->colour);
        reader.ReadU32(&entry->leftSibling);
        reader.ReadU32(&entry->rightSibling);
        reader.ReadU32(&entry->child);
        reader.ReadBytes(entry->clsid.data(), entry->clsid.size());
        reader.ReadU32(&entry->stateBits);
        reader.ReadU64(&entry->creationTime);
        reader.ReadU64(&entry->modificationTime);
        reader.ReadU32(&entry->startingSector);
        reader.ReadU32(&entry->streamSizeLow);
        reader.ReadU32(&entry->streamSizeHigh);
        if (!reader.Ok()) return GLOG_FAIL(Status::UnexpectedFailure);
        directory_.push_back(entry);
    }
    return Status::Success;
}

Status DocInfo::ReadMiniStream() {
    if (directory_.empty() || directory_.front()->startingSector == kEndOfChain) return Status::Success;
    const DirectoryEntry& root = *directory_.front();
    const Status status = ReadChain(root.startingSector, false, &miniStream_);
    if (status != Status::Success) return status;
    if (miniStream_.IsEmpty()) return GLOG_FAIL(Status::InvalidFile);
    const uint64_t reported = (static_cast<uint64_t>(root.streamSizeHigh) << 32) | root.streamSizeLow;
    if (reported != miniStream_.Size()) {
        GLOG(Logging::Trace,
             "Document mini stream size reported in directory structure (%zu) does not match true size (%zu)",
             static_cast<size_t>(reported), miniStream_.Size());
    }
    return Status::Success;
}

Status DocInfo::ReadMiniFat() {
    if (miniStream_.IsEmpty()) return Status::Success;
    Buffer table;
    const Status status = ReadChain(firstMiniFatSector_, false, &table);
    if (status != Status::Success) return status;
    if (table.IsEmpty()) return GLOG_FAIL(Status::InvalidFile);
    if (table.Size() > kLongChainBytes) {
        GLOG(Logging::Trace, "Minifat chain longer than expected: %zu", table.Size());
    }
    if (table.Size() % 4 != 0) return GLOG_FAIL(Status::UnexpectedFailure);
    ByteReader reader(table.Bytes());
    miniFat_.reserve(miniFat_.size() + table.Size() / 4);
    while (!reader.AtEnd()) {
        uint32_t value = 0;
        reader.ReadU32(&value);
        miniFat_.push_back(value);
    }
    return Status::Success;
}

Status DocInfo::ReadSector(uint32_t index, Buffer* out) {
    if (data_ == nullptr || out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (index >= sectorCount_) return GLOG_FAIL(Status::InvalidFile);
    const uint64_t product = static_cast<uint64_t>(index) * sectorSize_;
    if (product > UINT32_MAX || Utils::AddOverflows(kHeaderSize, static_cast<uint32_t>(product))) {
        return GLOG_FAIL(Status::OutOfRange);
    }
    const uint32_t offset = kHeaderSize + static_cast<uint32_t>(product);
    std::span<const uint8_t> bytes;
    if (!ByteReader(data_, size_).SpanAt(offset, sectorSize_, &bytes)) return GLOG_FAIL(Status::InvalidValue);
    return out->Assign(bytes.data(), bytes.size());
}

Status DocInfo::ReadMiniSector(uint32_t index, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    const uint64_t offset = static_cast<uint64_t>(index) * kMiniSectorSize;
    if (offset > UINT32_MAX) return GLOG_FAIL(Status::OutOfRange);
    std::span<const uint8_t> bytes;
    if (!ByteReader(miniStream_.Bytes()).SpanAt(offset, kMiniSectorSize, &bytes)) {
        return GLOG_FAIL(Status::InvalidFile);
    }
    return out->Assign(bytes.data(), bytes.size());
}

Status DocInfo::NextSector(uint32_t index, bool mini, uint32_t* next) {
    const std::vector<uint32_t>& table = mini ? miniFat_ : fat_;
    if (next == nullptr || index >= table.size()) return GLOG_FAIL(Status::UnexpectedFailure);
    *next = table[index];
    return Status::Success;
}

Status DocInfo::ReadChain(uint32_t start, bool mini, Buffer* out) {
    if (data_ == nullptr || out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    if (start == kEndOfChain) return Status::Success;
    // Every sector a chain may read lies below this count (the reads refuse the others),
    // so one bit per sector records the visits: a revisit is a loop. Short chains, the
    // usual case, are checked against a small list and allocate nothing; a chain that
    // outgrows it moves to the bitset, so no chain costs more than linear time.
    const size_t reachable = mini ? miniStream_.Size() / kMiniSectorSize : sectorCount_;
    std::array<uint32_t, kShortChainSectors> recent{};
    size_t recentCount = 0;
    std::vector<bool> visited;
    bool useBitset = false;
    const auto seen = [&](uint32_t sector) {
        if (useBitset) return sector < reachable && visited[sector];
        return std::find(recent.begin(), recent.begin() + static_cast<ptrdiff_t>(recentCount), sector) !=
               recent.begin() + static_cast<ptrdiff_t>(recentCount);
    };
    const auto mark = [&](uint32_t sector) {
        if (!useBitset && recentCount < recent.size()) {
            recent[recentCount++] = sector;
            return;
        }
        if (!useBitset) {
            visited.assign(reachable, false);
            for (const uint32_t earlier : recent) {
                if (earlier < reachable) visited[earlier] = true;
            }
            useBitset = true;
        }
        if (sector < reachable) visited[sector] = true;
    };

    Buffer sector;
    const size_t before = out->Size();
    uint32_t current = start;
    for (;;) {
        mark(current);
        Status status = mini ? ReadMiniSector(current, &sector) : ReadSector(current, &sector);
        if (status != Status::Success) return status;
        status = out->AppendBuffer(sector);
        if (status != Status::Success) return GLOG_FAIL(status);
        uint32_t next = kEndOfChain;
        status = NextSector(current, mini, &next);
        if (status != Status::Success) return status;
        if (next == kEndOfChain) break;
        if (seen(next)) return GLOG_FAIL(Status::InvalidFile);
        current = next;
    }
    const size_t length = out->Size() - before;
    if (length > kLongChainBytes) {
        GLOG(Logging::Trace, "Document chain is larger than expected (%zu)", length);
    }
    return Status::Success;
}

Status DocInfo::ReadStream(const DirectoryEntry& entry, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    const bool mini = entry.streamSizeHigh == 0 && entry.streamSizeLow < miniStreamCutoff_;
    Buffer chain;
    const Status status = ReadChain(entry.startingSector, mini, &chain);
    if (status != Status::Success) return status;
    if (entry.streamSizeHigh != 0 || entry.streamSizeLow >= chain.Size()) {
        *out = std::move(chain);
        return Status::Success;
    }
    return out->Assign(chain.Data(), entry.streamSizeLow);
}

}  // namespace gardelin
