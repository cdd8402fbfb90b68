// Every marker of 0xc0-0xdf read through the real read buffer: the type it announces, how
// many header bytes follow it, and the error left when those bytes are missing. The reader
// decodes these markers from one table, so a wrong row shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackReadBuffer.h"

namespace gardelin {
namespace {

namespace M = MsgpackC;

struct MarkerCase {
    uint8_t marker;
    uint8_t type;
    size_t following;  // header bytes after the marker
    uint8_t cutError;  // the error when nothing follows the marker
};

constexpr MarkerCase kMarkers[] = {
    {0xc0, M::Nil, 0, M::NoError},           {0xc2, M::Boolean, 0, M::NoError},
    {0xc3, M::Boolean, 0, M::NoError},       {0xc4, M::Bin8, 1, M::LengthReading},
    {0xc5, M::Bin16, 2, M::LengthReading},   {0xc6, M::Bin32, 4, M::LengthReading},
    {0xc7, M::Ext8, 2, M::LengthReading},    {0xc8, M::Ext16, 3, M::LengthReading},
    {0xc9, M::Ext32, 5, M::LengthReading},   {0xca, M::Float, 4, M::DataReading},
    {0xcb, M::Double, 8, M::DataReading},    {0xcc, M::Uint8, 1, M::DataReading},
    {0xcd, M::Uint16, 2, M::DataReading},    {0xce, M::Uint32, 4, M::DataReading},
    {0xcf, M::Uint64, 8, M::DataReading},    {0xd0, M::Int8, 1, M::DataReading},
    {0xd1, M::Int16, 2, M::DataReading},     {0xd2, M::Int32, 4, M::DataReading},
    {0xd3, M::Int64, 8, M::DataReading},     {0xd4, M::FixExt1, 1, M::ExtTypeReading},
    {0xd5, M::FixExt2, 1, M::ExtTypeReading}, {0xd6, M::FixExt4, 1, M::ExtTypeReading},
    {0xd7, M::FixExt8, 1, M::ExtTypeReading}, {0xd8, M::FixExt16, 1, M::ExtTypeReading},
    {0xd9, M::Str8, 1, M::DataReading},      {0xda, M::Str16, 2, M::DataReading},
    {0xdb, M::Str32, 4, M::DataReading},     {0xdc, M::Array16, 2, M::DataReading},
    {0xdd, M::Array32, 4, M::DataReading},   {0xde, M::Map16, 2, M::DataReading},
    {0xdf, M::Map32, 4, M::DataReading},
};

struct Reader {
    explicit Reader(const std::vector<uint8_t>& bytes) {
        EXPECT_TRUE(buffer.Assign(bytes.data(), bytes.size()));
        M::Init(&context, &buffer, &MsgpackReadBuffer::Read, nullptr);
    }
    MsgpackReadBuffer buffer;
    M::Context context;
};

TEST(MsgpackCMarkers, EachAnnouncesItsTypeAndHeaderLength) {
    for (const MarkerCase& c : kMarkers) {
        // The header followed by one spare byte, which the read must leave in place.
        std::vector<uint8_t> bytes{c.marker};
        bytes.resize(1 + c.following + 1, 0x01);
        Reader full(bytes);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&full.context, &object)) << std::hex << int{c.marker};
        EXPECT_EQ(object.type, c.type) << std::hex << int{c.marker};
        EXPECT_EQ(full.buffer.Remaining(), 1u) << std::hex << int{c.marker};

        if (c.following == 0) continue;
        // Nothing after the marker: refused with the marker's error, the object untouched.
        Reader cut(std::vector<uint8_t>{c.marker});
        M::Object untouched;
        untouched.type = M::Nil;
        untouched.as.u64 = 0x1122334455667788u;
        EXPECT_FALSE(M::ReadObject(&cut.context, &untouched)) << std::hex << int{c.marker};
        EXPECT_EQ(cut.context.error, c.cutError) << std::hex << int{c.marker};
        EXPECT_EQ(untouched.type, M::Nil);
        EXPECT_EQ(untouched.as.u64, 0x1122334455667788u);
    }
    Reader invalid(std::vector<uint8_t>{0xc1, 0x00});
    M::Object object;
    EXPECT_FALSE(M::ReadObject(&invalid.context, &object));
    EXPECT_EQ(invalid.context.error, M::InvalidType);
}

// The payload-free values and the sign of the signed forms come from the header itself.
TEST(MsgpackCMarkers, ValuesComeFromTheHeader) {
    struct ValueCase {
        std::vector<uint8_t> bytes;
        int64_t value;
    };
    const ValueCase cases[] = {
        {{0xd0, 0x80}, -128},
        {{0xd1, 0xff, 0xfe}, -2},
        {{0xd2, 0x80, 0x00, 0x00, 0x00}, INT32_MIN},
        {{0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1},
        {{0xcd, 0xff, 0xfe}, 0xfffe},
        {{0xe0}, -32},
        {{0x7f}, 127},
    };
    for (const ValueCase& c : cases) {
        Reader reader(c.bytes);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&reader.context, &object));
        int64_t value = 0;
        ASSERT_TRUE(M::IntegerValue(object, &value));
        EXPECT_EQ(value, c.value) << std::hex << int{c.bytes[0]};
    }
    const struct {
        std::vector<uint8_t> bytes;
        int8_t extType;
        uint32_t size;
    } extensions[] = {
        {{0xd5, 0xfe}, -2, 2},
        {{0xd8, 0x05}, 5, 16},
        {{0xc8, 0x01, 0x00, 0x7f}, 127, 256},
    };
    for (const auto& c : extensions) {
        Reader reader(c.bytes);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&reader.context, &object));
        EXPECT_EQ(object.as.ext.type, c.extType);
        EXPECT_EQ(object.as.ext.size, c.size);
    }
}

}  // namespace
}  // namespace gardelin
