// The document log's store file format: the pieces the writer (TLogStore), the reader
// (TLogStoreReader) and the storage (LogStorage) share.
//
// A store file is a 16-byte header ("ODUC", version 0x00010000, eight zero bytes, all
// big-endian), then AES-256-CBC cipher text of one LZ4 frame stream. The decompressed
// stream is a run of records: a 40-byte header (body length, data stream index, reserved,
// all big-endian, then a 24-byte id without terminator) and the body, the MessagePack form
// of one document. A record with length 0 and index 0xFFFFFFFF is a block-end marker: it
// only pushes buffered bytes through the cipher when the writer flushes.
//
// The format is big-endian; every byte of it is read and written through the shared
// little-endian ByteReader/ByteWriter and swapped here, so no second parser exists.
//
// Threads: constants and pure functions only.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "foundation/Status.h"
#include "foundation/TLogBuffer.h"
#include "platform/ByteReader.h"

namespace gardelin {

namespace LogStoreFormat {

// "ODUC" read as a big-endian number.
inline constexpr uint32_t kMagic = 0x4F445543;
inline constexpr uint32_t kVersion = 0x00010000;
inline constexpr size_t kFileHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 40;
inline constexpr size_t kIdLength = 24;
inline constexpr uint32_t kMarkerIndex = 0xFFFFFFFF;
// The compression level the storage always uses.
inline constexpr uint32_t kCompressionLevel = 3;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kIvSize = 16;
inline constexpr size_t kBlockSize = 16;
// The longest body a record may claim: a record must fit the reader's assembly buffer, so
// a larger length can only come from a damaged or hostile file.
inline constexpr size_t kMaxRecordBody = TLogBuffer::kMaxSize - kRecordHeaderSize;
// The first four bytes of every LZ4 frame (its magic number, little-endian on disk).
inline constexpr std::array<uint8_t, 4> kLz4FrameMagic = {0x04, 0x22, 0x4D, 0x18};
// The header our compressor writes when it begins a frame: magic, FLG, BD, HC.
inline constexpr size_t kLz4FrameHeaderSize = 7;

// A value stored big-endian, given as ByteReader reads it (little-endian), or the other way.
template <typename T>
constexpr T SwapBig(T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(value));
    } else {
        return static_cast<T>(__builtin_bswap64(value));
    }
}

inline bool ReadBig32(ByteReader& reader, uint32_t* out) {
    uint32_t raw = 0;
    if (!reader.ReadU32(&raw)) return false;
    *out = SwapBig(raw);
    return true;
}

inline bool ReadBig64(ByteReader& reader, uint64_t* out) {
    uint64_t raw = 0;
    if (!reader.ReadU64(&raw)) return false;
    *out = SwapBig(raw);
    return true;
}

inline bool WriteBig32(ByteWriter& writer, uint32_t value) {
    return writer.WriteU32(SwapBig(value));
}
inline bool WriteBig64(ByteWriter& writer, uint64_t value) {
    return writer.WriteU64(SwapBig(value));
}

// The file header of a new store.
inline std::array<uint8_t, kFileHeaderSize> MakeFileHeader() {
    std::array<uint8_t, kFileHeaderSize> header{};
    ByteWriter writer(header.data(), header.size());
    WriteBig32(writer, kMagic);
    WriteBig32(writer, kVersion);
    writer.WriteZeros(8);
    return header;
}

// One record header as it lies in the decompressed stream.
struct RecordHeader {
    uint32_t length = 0;
    uint32_t index = 0;
    uint64_t reserved = 0;
    const char* id = nullptr;  // 24 bytes inside the reader's span, no terminator
};

// Reads a record header from the next 40 bytes; false when fewer remain.
inline bool ReadRecordHeader(ByteReader& reader, RecordHeader* out) {
    std::span<const uint8_t> id;
    RecordHeader header;
    if (!ReadBig32(reader, &header.length) || !ReadBig32(reader, &header.index) ||
        !ReadBig64(reader, &header.reserved) || !reader.ReadSpan(kIdLength, &id)) {
        return false;
    }
    header.id = reinterpret_cast<const char*>(id.data());
    *out = header;
    return true;
}

// Writes a record header into 40 bytes; `id` must hold kIdLength bytes (null: zeros, as a
// marker has).
inline void WriteRecordHeader(uint8_t* out, uint32_t length, uint32_t index, uint64_t reserved,
                              const char* id) {
    ByteWriter writer(out, kRecordHeaderSize);
    WriteBig32(writer, length);
    WriteBig32(writer, index);
    WriteBig64(writer, reserved);
    if (id != nullptr) {
        writer.WriteBytes(id, kIdLength);
    } else {
        writer.WriteZeros(kIdLength);
    }
}

}  // namespace LogStoreFormat

// The key and IV of every store of the document log, and the text the key was derived
// from (empty for a random key). Wiped when destroyed.
struct LogKeyRecord {
    std::array<uint8_t, LogStoreFormat::kKeySize> key{};
    std::array<uint8_t, LogStoreFormat::kIvSize> iv{};
    std::string uuid;

    LogKeyRecord() = default;
    LogKeyRecord(const LogKeyRecord&) = default;
    LogKeyRecord& operator=(const LogKeyRecord&) = default;
    ~LogKeyRecord() { Wipe(); }

    // False while the key or the IV is all zero.
    bool IsSet() const noexcept {
        bool keySet = false;
        bool ivSet = false;
        for (uint8_t byte : key) keySet |= byte != 0;
        for (uint8_t byte : iv) ivSet |= byte != 0;
        return keySet && ivSet;
    }
    void Wipe() noexcept {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
    }
};

// The payload of one store record and the item of the document logging queue.
struct DocumentRecord {
    int32_t index = 0;      // the document's data stream
    std::string id;         // its "event.id": 24 characters, the store refuses others
    uint64_t reserved = 0;  // always written as 0
    std::string body;       // the MessagePack form of the whole document
};

// What every store reader hands each record to. `body` holds `length` bytes (a marker has
// length 0 and index 0xFFFFFFFF); `id` points at 24 bytes without a terminator. Setting
// *stop to RecordStop::kAfter (1) ends the reading of this store after the current record;
// RecordStop::kBefore (2) ends it before: a reader that follows the store across walks
// (TLogStoreReader::ReadMore) hands that record over again when it goes on. A failure is
// returned by the reader as it is.
namespace RecordStop {
constexpr int kAfter = 1;
constexpr int kBefore = 2;
}  // namespace RecordStop
using RecordCallback = Status (*)(const uint8_t* body, uint32_t length, uint32_t index, uint32_t reservedLow,
                                  uint32_t reservedHigh, const char* id, int* stop, void* context);

}  // namespace gardelin
