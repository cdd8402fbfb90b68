#include <gtest/gtest.h>
#include <msgpack.h>

#include <cstring>
#include <string>

#include "datamodel/MsgpackOutputBuffer.h"
#include "datamodel/tests/MsgpackTestSupport.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::Bytes;
using testing::BytesReader;
namespace M = MsgpackC;

TEST(MsgpackOutputBuffer, GrowsByAtLeast65535AndKeepsEveryByte) {
    MsgpackOutputBuffer out;
    EXPECT_EQ(Msgpack::WriteToBuffer(&out, "abc", 3), 0);
    EXPECT_EQ(out.used, 3u);
    EXPECT_EQ(out.capacity, 65535u);
    EXPECT_EQ(Memory::SizeOf(out.data), 65535u);

    const std::string big(100000, 'z');
    EXPECT_EQ(Msgpack::WriteToBuffer(&out, big.data(), big.size()), 0);
    EXPECT_EQ(out.capacity, 65535u + 100000u);
    EXPECT_EQ(out.used, 100003u);
    EXPECT_EQ(std::memcmp(out.data, "abc", 3), 0);
    EXPECT_EQ(out.data[100002], 'z');

    // A length equal to the free room still grows (the room is never filled exactly).
    const size_t room = out.capacity - out.used;
    const std::string fill(room, 'y');
    EXPECT_EQ(Msgpack::WriteToBuffer(&out, fill.data(), fill.size()), 0);
    EXPECT_EQ(out.used, 100003u + room);
    EXPECT_GT(out.capacity, out.used);

    uint8_t* taken = out.Release();
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.used, 0u);
    Memory::Free(taken);
}

TEST(MsgpackOutputBuffer, NullArgumentsAreRefusedAndLogged) {
    testing::LogCapture log;
    MsgpackOutputBuffer out;
    EXPECT_EQ(Msgpack::WriteToBuffer(nullptr, "a", 1), -1);
    EXPECT_EQ(Msgpack::WriteToBuffer(&out, nullptr, 1), -1);
    EXPECT_EQ(log.Count("Msgpack:"), 2u);
    EXPECT_TRUE(log.Contains("(Unexpected failure)"));
    EXPECT_EQ(out.data, nullptr);
}

// The msgpack-c packer writes through the buffer, and our reader reads what it wrote.
TEST(MsgpackOutputBuffer, ServesTheMsgpackCPacker) {
    MsgpackOutputBuffer out;
    msgpack_packer packer;
    msgpack_packer_init(&packer, &out, &Msgpack::PackerWrite);
    ASSERT_EQ(msgpack_pack_map(&packer, 1), 0);
    ASSERT_EQ(msgpack_pack_str_with_body(&packer, "pid", 3), 0);
    ASSERT_EQ(msgpack_pack_uint32(&packer, 4096), 0);

    BytesReader reader(Bytes(out.data, out.data + out.used));
    M::Object o;
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_EQ(o.type, M::FixMap);
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    ASSERT_TRUE(reader.buffer.Skip(o.as.size));
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    int64_t v = 0;
    ASSERT_TRUE(M::IntegerValue(o, &v));
    EXPECT_EQ(v, 4096);
}

}  // namespace
}  // namespace gardelin
