// The value-record file format of the registry emulation: the exact bytes on disk (files
// written by earlier builds must keep loading) and the refusal of every damaged form.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/RegistryStore.h"

namespace gardelin::Platform::RegistryStore {
namespace {

// "Value", type 4, data 01 02 03 04, as every build so far has written it: magic, version,
// type, name length, data length (u32 LE each), name, data, FNV-1a of all that (u32 LE).
const std::vector<uint8_t> kStoredValue = {
    0x43, 0x47, 0x52, 0x56, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x00, 0x00, 0x56, 0x61, 0x6c, 0x75, 0x65, 0x01, 0x02, 0x03, 0x04, 0x10, 0x95, 0x1b, 0x25,
};

TEST(RegistryStoreRecord, KeepsItsBytesOnDisk) {
    const ValueRecord record{"Value", 4, {1, 2, 3, 4}};
    EXPECT_EQ(EncodeRecord(record), kStoredValue);

    ValueRecord read;
    ASSERT_TRUE(DecodeRecord(kStoredValue.data(), kStoredValue.size(), &read));
    EXPECT_EQ(read.name, "Value");
    EXPECT_EQ(read.type, 4u);
    EXPECT_EQ(read.data, (std::vector<uint8_t>{1, 2, 3, 4}));

    // The default value (empty name) with no data: a record of the header and checksum alone.
    const std::vector<uint8_t> empty = EncodeRecord(ValueRecord{"", 0, {}});
    ASSERT_EQ(empty.size(), 24u);
    ValueRecord emptyRead{"x", 9, {7}};
    ASSERT_TRUE(DecodeRecord(empty.data(), empty.size(), &emptyRead));
    EXPECT_EQ(emptyRead.name, "");
    EXPECT_EQ(emptyRead.type, 0u);
    EXPECT_TRUE(emptyRead.data.empty());
}

// Overwrites a u32 LE; FixChecksum then makes the checksum agree, so that a length fault is
// refused for the length itself and not only for the checksum.
void PutU32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void FixChecksum(std::vector<uint8_t>* bytes) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i + 4 < bytes->size(); ++i) {
        hash ^= (*bytes)[i];
        hash *= 16777619u;
    }
    PutU32(bytes, bytes->size() - 4, hash);
}

TEST(RegistryStoreRecord, RefusesDamagedRecordsWithoutTouchingTheOutput) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Cut short at every length, including inside the header and the checksum.
    for (size_t size = 0; size < kStoredValue.size(); ++size) {
        cases.push_back(
            {"truncated", std::vector<uint8_t>(kStoredValue.begin(), kStoredValue.begin() + size)});
    }
    {
        std::vector<uint8_t> bytes = kStoredValue;
        bytes.push_back(0);
        cases.push_back({"trailing byte", bytes});
        bytes.push_back(0);
        FixChecksum(&bytes);
        cases.push_back({"trailing bytes under a valid checksum", bytes});
    }
    const struct {
        const char* what;
        size_t offset;
        uint32_t value;
    } lengths[] = {
        {"name length past the end", 12, 6},
        {"data length past the end", 16, 5},
        {"name length short", 12, 4},
        {"data length short", 16, 3},
        {"name length at the limit", 12, 0xFFFFFFFFu},
        {"data length at the limit", 16, 0xFFFFFFFFu},
        {"wrong version", 4, 2},
    };
    for (const auto& length : lengths) {
        std::vector<uint8_t> bytes = kStoredValue;
        PutU32(&bytes, length.offset, length.value);
        FixChecksum(&bytes);
        cases.push_back({length.what, bytes});
    }
    {
        std::vector<uint8_t> bytes = kStoredValue;
        bytes[0] = 'X';
        FixChecksum(&bytes);
        cases.push_back({"wrong magic", bytes});
        bytes = kStoredValue;
        bytes[21] ^= 0x20;  // "VAlue": the checksum catches it
        cases.push_back({"changed name", bytes});
        bytes = kStoredValue;
        bytes.back() ^= 1;
        cases.push_back({"changed checksum", bytes});
    }

    for (const Case& c : cases) {
        ValueRecord record{"kept", 7, {9}};
        EXPECT_FALSE(DecodeRecord(c.bytes.data(), c.bytes.size(), &record))
            << c.what << ", " << c.bytes.size() << " bytes";
        EXPECT_EQ(record.name, "kept") << c.what;
        EXPECT_EQ(record.type, 7u) << c.what;
        EXPECT_EQ(record.data, std::vector<uint8_t>{9}) << c.what;
    }
    ValueRecord record;
    EXPECT_FALSE(DecodeRecord(nullptr, 24, &record));
}

}  // namespace
}  // namespace gardelin::Platform::RegistryStore
